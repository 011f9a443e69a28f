#include "sdk/writer/StreamSession.h"

#include "platform/Log.h"
#include "sdk/internal/FFmpeg.h"
#include "sdk/internal/Frame.h"

extern "C" {
#include <libavutil/audio_fifo.h>
#include <libavutil/opt.h>
#include <libavutil/parseutils.h>
#include <libavutil/samplefmt.h>
#include <libavutil/time.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cmath>
#include <vector>

namespace kv::media::writer {

namespace {

constexpr const char* kLog = "writer";

struct SwsDeleter {
  void operator()(SwsContext* c) const { sws_freeContext(c); }
};
struct SwrDeleter {
  void operator()(SwrContext* c) const { swr_free(&c); }
};
struct FifoDeleter {
  void operator()(AVAudioFifo* f) const { av_audio_fifo_free(f); }
};

AVDictionary* toDict(const Values& values, const std::vector<std::string>& skip = {}) {
  AVDictionary* d = nullptr;
  for (const auto& [k, v] : values) {
    if (std::find(skip.begin(), skip.end(), k) != skip.end()) continue;
    av_dict_set(&d, k.c_str(), v.c_str(), 0);
  }
  return d;
}

void logUnused(AVDictionary* d, const char* what) {
  const AVDictionaryEntry* e = nullptr;
  while ((e = av_dict_get(d, "", e, AV_DICT_IGNORE_SUFFIX)))
    kv::log::warning(kLog, std::string(what) + " did not use the attribute '" + e->key + "'");
}

}  // namespace

// Everything the worker thread owns; touched by no other thread.
struct StreamSession::Impl {
  AVCodecContextPtr venc, aenc;
  std::unique_ptr<AVFormatContext, void (*)(AVFormatContext*)> oc{nullptr, [](AVFormatContext* c) {
    if (!c) return;
    if (!(c->oformat->flags & AVFMT_NOFILE)) avio_closep(&c->pb);
    avformat_free_context(c);
  }};
  AVStream* vst = nullptr;
  AVStream* ast = nullptr;
  std::unique_ptr<SwsContext, SwsDeleter> sws;
  std::unique_ptr<SwrContext, SwrDeleter> swr;
  std::unique_ptr<AVAudioFifo, FifoDeleter> fifo;
  AVFramePtr scaled;
  AVPacketPtr pkt = makePacket();
  AVRational frameRate{25, 1};
  int outChannels = 2;
  int srcRate = 48000;
  int frameSize = 1024;
  int64_t videoPts = 0;
  int64_t audioPts = 0;
  double silenceCarry = 0;
  bool headerWritten = false;
  // Packets go to the muxer as they are encoded, without its interleaving queue.
  bool writeAsEncoded = false;
};

StreamSession::StreamSession(std::string url, WriterConfig config, double ioTimeoutSeconds)
    : url_(std::move(url)), config_(std::move(config)),
      ioTimeoutUs_(static_cast<int64_t>(std::max(0.5, ioTimeoutSeconds) * 1e6)) {}

StreamSession::~StreamSession() { stop(); }

void StreamSession::start(const std::shared_ptr<IMObject>& source) {
  source_ = source;
  thread_ = std::thread([this] { run(); });
  // The sink holds no strong reference to the session: stop() removes it before the session
  // goes away.
  gate_->session = this;
  sinkId_ = source->FrameSinkAdd([gate = gate_](const MFramePtr& f) {
    std::lock_guard lock(gate->mutex);
    if (gate->session) gate->session->push(f);
  });
}

void StreamSession::stop() {
  if (auto src = source_.lock(); src && sinkId_) src->FrameSinkRemove(sinkId_);
  sinkId_ = 0;
  {
    std::lock_guard lock(gate_->mutex);
    gate_->session = nullptr;
  }
  source_.reset();
  if (!thread_.joinable()) return;
  // Grace time for the flush and trailer; after it every blocked call is interrupted.
  stopDeadlineUs_.store(av_gettime_relative() + 1500000);
  stopping_.store(true);
  cv_.notify_all();
  thread_.join();
}

std::string StreamSession::message() const {
  std::lock_guard lock(mutex_);
  return message_;
}

void StreamSession::push(const MFramePtr& frame) {
  if (!frame) return;
  {
    std::lock_guard lock(mutex_);
    if (stopping_.load()) return;
    eMState s = state_.load();
    if (s == eMS_Error || s == eMS_Break) return;
    if (queue_.size() >= queueLimit_) {
      queue_.pop_front();
      if (s == eMS_Running) {
        dropped_.fetch_add(1);
        ++gapFrames_;
      }
    }
    queue_.push_back(frame);
  }
  cv_.notify_one();
}

bool StreamSession::interrupted() const {
  int64_t now = av_gettime_relative();
  if (stopping_.load() && (state_.load() != eMS_Running || now > stopDeadlineUs_.load())) return true;
  int64_t io = ioStartUs_.load();
  return io != 0 && now - io > ioTimeoutUs_;
}

int StreamSession::interruptCallback(void* opaque) {
  return static_cast<StreamSession*>(opaque)->interrupted() ? 1 : 0;
}

void StreamSession::fail(eMState s, const std::string& message) {
  {
    std::lock_guard lock(mutex_);
    message_ = message;
    queue_.clear();
  }
  state_.store(s);
  kv::log::warning(kLog, kv::log::RedactUrl(url_) + ": " + message);
}

void StreamSession::run() {
  Impl im;
  // Wait for the first picture: the encoders take their size and rate from it.
  MFramePtr first;
  const Frame* f = nullptr;
  while (!f) {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return stopping_.load() || !queue_.empty(); });
    if (stopping_.load()) return;
    first = queue_.front();
    queue_.pop_front();
    f = dynamic_cast<const Frame*>(first.get());
    if (f && !f->video()) f = nullptr;
  }

  auto openEncoders = [&]() -> MResult {
    const AVFrame* pic = f->video();
    // Video.
    const AVCodec* vc = avcodec_find_encoder_by_name(config_.videoCodec.c_str());
    if (!vc) return MResult::Fail("video encoder '" + config_.videoCodec + "' is not available");
    im.venc.reset(avcodec_alloc_context3(vc));
    AVCodecContext* v = im.venc.get();
    int w = pic->width, h = pic->height;
    std::string size = config_.get(Section::Video, "video_size");
    if (!size.empty() && av_parse_video_size(&w, &h, size.c_str()) < 0)
      return MResult::Fail("video_size '" + size + "' is not a picture size");
    v->width = w;
    v->height = h;
    double rate = f->props.vidProps.dblRate;
    im.frameRate = rate > 0 ? av_d2q(rate, 1001000) : AVRational{25, 1};
    v->framerate = im.frameRate;
    v->time_base = av_inv_q(im.frameRate);
    v->sample_aspect_ratio = pic->sample_aspect_ratio.num ? pic->sample_aspect_ratio : AVRational{1, 1};
    AVPixelFormat src = static_cast<AVPixelFormat>(pic->format);
    v->pix_fmt = AV_PIX_FMT_YUV420P;
    if (vc->pix_fmts) {
      v->pix_fmt = vc->pix_fmts[0];
      for (const AVPixelFormat* p = vc->pix_fmts; *p != AV_PIX_FMT_NONE; ++p)
        if (*p == AV_PIX_FMT_YUV420P) v->pix_fmt = *p;
      for (const AVPixelFormat* p = vc->pix_fmts; *p != AV_PIX_FMT_NONE; ++p)
        if (*p == src) v->pix_fmt = *p;
    }
    // Receivers join a live stream at a key frame: unless told otherwise, one every 2 s.
    if (config_.get(Section::Video, "g").empty())
      v->gop_size = std::max(1, static_cast<int>(std::lround(2 * av_q2d(im.frameRate))));
    const AVOutputFormat* of = av_guess_format(config_.formatEntry().container, nullptr, nullptr);
    if (!of) return MResult::Fail(std::string("container '") + config_.formatEntry().container + "' is not available");
    if (of->flags & AVFMT_GLOBALHEADER) v->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    // The libraries default to one encoding thread, which cannot keep up with HD in real time;
    // let the encoder choose for the machine unless told.
    if (config_.get(Section::Video, "threads").empty()) v->thread_count = 0;
    AVDictionary* vopts = toDict(config_.video, {"video_size"});
    int rc = avcodec_open2(v, vc, &vopts);
    logUnused(vopts, vc->name);
    av_dict_free(&vopts);
    if (rc < 0) return avFail("avcodec_open2 (video)", rc);

    // Audio: the first two channels of the source (a capture may carry sixteen).
    const AVCodec* ac = avcodec_find_encoder_by_name(config_.audioCodec.c_str());
    if (!ac) return MResult::Fail("audio encoder '" + config_.audioCodec + "' is not available");
    im.aenc.reset(avcodec_alloc_context3(ac));
    AVCodecContext* a = im.aenc.get();
    const AVFrame* snd = f->audio();
    im.srcRate = snd && snd->sample_rate > 0 ? snd->sample_rate : 48000;
    int srcCh = snd ? std::max(1, snd->ch_layout.nb_channels) : 2;
    im.outChannels = std::min(srcCh, 2);
    std::string acText = config_.get(Section::Audio, "ac");
    if (!acText.empty()) im.outChannels = std::clamp(std::atoi(acText.c_str()), 1, 2);
    int outRate = im.srcRate;
    std::string arText = config_.get(Section::Audio, "ar");
    if (!arText.empty() && std::atoi(arText.c_str()) > 0) outRate = std::atoi(arText.c_str());
    if (ac->supported_samplerates) {
      int best = ac->supported_samplerates[0];
      for (const int* r = ac->supported_samplerates; *r; ++r)
        if (std::abs(*r - outRate) < std::abs(best - outRate)) best = *r;
      outRate = best;
    }
    a->sample_rate = outRate;
    a->time_base = AVRational{1, outRate};
    a->sample_fmt = ac->sample_fmts ? ac->sample_fmts[0] : AV_SAMPLE_FMT_FLTP;
    if (ac->sample_fmts)
      for (const AVSampleFormat* s = ac->sample_fmts; *s != AV_SAMPLE_FMT_NONE; ++s)
        if (*s == AV_SAMPLE_FMT_FLTP) a->sample_fmt = *s;
    av_channel_layout_default(&a->ch_layout, im.outChannels);
    if (of->flags & AVFMT_GLOBALHEADER) a->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    AVDictionary* aopts = toDict(config_.audio, {"ac", "ar"});
    rc = avcodec_open2(a, ac, &aopts);
    logUnused(aopts, ac->name);
    av_dict_free(&aopts);
    if (rc < 0) return avFail("avcodec_open2 (audio)", rc);
    im.frameSize = (a->frame_size > 0 && !(ac->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE))
                       ? a->frame_size : 1024;
    AVChannelLayout inLayout;
    av_channel_layout_default(&inLayout, im.outChannels);
    SwrContext* swr = nullptr;
    rc = swr_alloc_set_opts2(&swr, &a->ch_layout, a->sample_fmt, a->sample_rate, &inLayout,
                             AV_SAMPLE_FMT_FLTP, im.srcRate, 0, nullptr);
    im.swr.reset(swr);
    if (rc < 0) return avFail("swr_alloc_set_opts2", rc);
    if ((rc = swr_init(swr)) < 0) return avFail("swr_init", rc);
    im.fifo.reset(av_audio_fifo_alloc(a->sample_fmt, im.outChannels, im.frameSize * 4));
    if (!im.fifo) return MResult::Fail("av_audio_fifo_alloc failed");
    return MResult::Ok();
  };

  if (MResult r = openEncoders(); r.failed()) return fail(eMS_Error, r.message);
  {
    std::lock_guard lock(mutex_);
    queueLimit_ = static_cast<size_t>(std::max(8.0, std::ceil(2 * av_q2d(im.frameRate))));
  }

  auto openOutput = [&]() -> MResult {
    AVFormatContext* oc = nullptr;
    int rc = avformat_alloc_output_context2(&oc, nullptr, config_.formatEntry().container, url_.c_str());
    if (rc < 0 || !oc) return avFail("avformat_alloc_output_context2", rc);
    im.oc.reset(oc);
    oc->interrupt_callback = {&StreamSession::interruptCallback, this};
    im.vst = avformat_new_stream(oc, nullptr);
    im.ast = avformat_new_stream(oc, nullptr);
    if (!im.vst || !im.ast) return MResult::Fail("avformat_new_stream failed");
    KV_AV_CHECK(avcodec_parameters_from_context(im.vst->codecpar, im.venc.get()));
    KV_AV_CHECK(avcodec_parameters_from_context(im.ast->codecpar, im.aenc.get()));
    im.vst->time_base = im.venc->time_base;
    im.vst->avg_frame_rate = im.frameRate;
    im.ast->time_base = im.aenc->time_base;
    // MPEG-TS carries every packet's time, and each period's picture and sound are encoded
    // together, so they are interleaved already; the muxer's interleaving would hold each
    // picture back until a later sound packet passed it (tens of milliseconds of lag).
    // Other containers keep it: FLV receivers refuse packets out of order.
    im.writeAsEncoded = std::string_view(oc->oformat->name) == "mpegts";
    // Without the queue nothing moves timestamps up front, so start them a second in: the
    // sound encoder's priming and any reordered pictures stay positive.
    if (im.writeAsEncoded) oc->output_ts_offset = AV_TIME_BASE;
    AVDictionary* opts = toDict(config_.format);
    if (!(oc->oformat->flags & AVFMT_NOFILE)) {
      // The protocol takes its own options from the set and leaves the muxer's.
      rc = avio_open2(&oc->pb, url_.c_str(), AVIO_FLAG_WRITE, &oc->interrupt_callback, &opts);
      if (rc < 0) {
        av_dict_free(&opts);
        return avFail("avio_open2", rc);
      }
    }
    rc = avformat_write_header(oc, &opts);
    logUnused(opts, oc->oformat->name);
    av_dict_free(&opts);
    if (rc < 0) return avFail("avformat_write_header", rc);
    im.headerWritten = true;
    return MResult::Ok();
  };

  kv::log::info(kLog, "opening " + kv::log::RedactUrl(url_) + " (" + config_.formatEntry().name + ")");
  if (MResult r = openOutput(); r.failed()) {
    if (stopping_.load()) return;
    return fail(eMS_Error, r.message);
  }
  state_.store(eMS_Running);
  kv::log::info(kLog, "transmitting to " + kv::log::RedactUrl(url_));

  auto writePackets = [&](AVCodecContext* enc, AVStream* st) -> MResult {
    while (true) {
      int rc = avcodec_receive_packet(enc, im.pkt.get());
      if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return MResult::Ok();
      if (rc < 0) return avFail("avcodec_receive_packet", rc);
      im.pkt->stream_index = st->index;
      av_packet_rescale_ts(im.pkt.get(), enc->time_base, st->time_base);
      ioStartUs_.store(av_gettime_relative());
      rc = im.writeAsEncoded ? av_write_frame(im.oc.get(), im.pkt.get())
                             : av_interleaved_write_frame(im.oc.get(), im.pkt.get());
      ioStartUs_.store(0);
      av_packet_unref(im.pkt.get());
      if (rc < 0) return avFail("av_write_frame", rc);
    }
  };

  auto encodeAudioFifo = [&](bool flush) -> MResult {
    AVCodecContext* a = im.aenc.get();
    while (av_audio_fifo_size(im.fifo.get()) >= (flush ? 1 : im.frameSize)) {
      int n = std::min(im.frameSize, av_audio_fifo_size(im.fifo.get()));
      AVFramePtr out = makeFrame();
      out->nb_samples = n;
      out->format = a->sample_fmt;
      out->sample_rate = a->sample_rate;
      av_channel_layout_copy(&out->ch_layout, &a->ch_layout);
      KV_AV_CHECK(av_frame_get_buffer(out.get(), 0));
      av_audio_fifo_read(im.fifo.get(), reinterpret_cast<void**>(out->data), n);
      out->pts = im.audioPts;
      im.audioPts += n;
      KV_AV_CHECK(avcodec_send_frame(a, out.get()));
      if (MResult r = writePackets(a, im.ast); r.failed()) return r;
    }
    return MResult::Ok();
  };

  auto pushSilence = [&](int64_t frames) {
    // Samples of `frames` picture periods at the encoder's rate, carrying the fraction on.
    im.silenceCarry += frames * im.aenc->sample_rate / av_q2d(im.frameRate);
    int n = static_cast<int>(im.silenceCarry);
    im.silenceCarry -= n;
    if (n <= 0) return;
    uint8_t** data = nullptr;
    if (av_samples_alloc_array_and_samples(&data, nullptr, im.outChannels, n, im.aenc->sample_fmt, 0) < 0)
      return;
    av_samples_set_silence(data, 0, n, im.outChannels, im.aenc->sample_fmt);
    av_audio_fifo_write(im.fifo.get(), reinterpret_cast<void**>(data), n);
    av_freep(&data[0]);
    av_freep(&data);
  };

  std::vector<float> zeros;
  auto encodeFrame = [&](const MFramePtr& holder, const Frame& fr) -> MResult {
    // Picture.
    if (const AVFrame* pic = fr.video()) {
      AVCodecContext* v = im.venc.get();
      AVFramePtr in;
      if (pic->width == v->width && pic->height == v->height && pic->format == v->pix_fmt) {
        in = refFrame(pic);
      } else {
        im.sws.reset(sws_getCachedContext(im.sws.release(), pic->width, pic->height,
                                          static_cast<AVPixelFormat>(pic->format), v->width,
                                          v->height, v->pix_fmt, SWS_BICUBIC, nullptr, nullptr, nullptr));
        if (!im.sws) return MResult::Fail("sws_getCachedContext: conversion not supported");
        if (!im.scaled) {
          im.scaled = makeFrame();
          im.scaled->format = v->pix_fmt;
          im.scaled->width = v->width;
          im.scaled->height = v->height;
          KV_AV_CHECK(av_frame_get_buffer(im.scaled.get(), 0));
        }
        // The encoder may still hold the previous picture: never scale into a shared buffer.
        KV_AV_CHECK(av_frame_make_writable(im.scaled.get()));
        sws_scale(im.sws.get(), pic->data, pic->linesize, 0, pic->height, im.scaled->data,
                  im.scaled->linesize);
        in = refFrame(im.scaled.get());
      }
      if (!in) return MResult::Fail("av_frame_ref failed");
      in->pts = im.videoPts;
      in->pict_type = AV_PICTURE_TYPE_NONE;
      KV_AV_CHECK(avcodec_send_frame(v, in.get()));
      if (MResult r = writePackets(v, im.vst); r.failed()) return r;
    }
    ++im.videoPts;
    // Sound of the same period.
    const AVFrame* snd = fr.audio();
    if (snd && snd->nb_samples > 0 && snd->format == AV_SAMPLE_FMT_FLTP) {
      if (snd->sample_rate != im.srcRate) {
        // A source that changes rate mid-stream: follow it.
        im.srcRate = snd->sample_rate;
        av_opt_set_int(im.swr.get(), "in_sample_rate", im.srcRate, 0);
        swr_init(im.swr.get());
      }
      int n = snd->nb_samples;
      if (zeros.size() < static_cast<size_t>(n)) zeros.assign(n, 0.f);
      const uint8_t* planes[2];
      for (int c = 0; c < im.outChannels; ++c)
        planes[c] = c < snd->ch_layout.nb_channels ? snd->extended_data[c]
                                                    : reinterpret_cast<const uint8_t*>(zeros.data());
      int cap = swr_get_out_samples(im.swr.get(), n);
      uint8_t** out = nullptr;
      if (av_samples_alloc_array_and_samples(&out, nullptr, im.outChannels, cap, im.aenc->sample_fmt, 0) >= 0) {
        int got = swr_convert(im.swr.get(), out, cap, planes, n);
        if (got > 0) av_audio_fifo_write(im.fifo.get(), reinterpret_cast<void**>(out), got);
        av_freep(&out[0]);
        av_freep(&out);
      }
    } else {
      pushSilence(1);
    }
    if (MResult r = encodeAudioFifo(false); r.failed()) return r;
    sent_.fetch_add(1);
    if (onSent) onSent(holder);
    return MResult::Ok();
  };

  MResult r = encodeFrame(first, *f);
  while (r.ok()) {
    MFramePtr next;
    int64_t gap = 0;
    {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [&] { return stopping_.load() || !queue_.empty(); });
      if (stopping_.load()) break;
      next = queue_.front();
      queue_.pop_front();
      gap = gapFrames_;
      gapFrames_ = 0;
    }
    if (gap > 0) {
      im.videoPts += gap;
      pushSilence(gap);
    }
    if (const Frame* fr = dynamic_cast<const Frame*>(next.get())) r = encodeFrame(next, *fr);
  }

  if (r.failed()) {
    // Stopping interrupts a blocked write on purpose; that is not a broken connection.
    if (!stopping_.load()) fail(eMS_Break, r.message);
    return;
  }
  // Orderly end: drain the encoders and close the stream properly (HLS writes its last
  // playlist here) within the grace time.
  avcodec_send_frame(im.venc.get(), nullptr);
  MResult fr = writePackets(im.venc.get(), im.vst);
  if (fr.ok()) fr = encodeAudioFifo(true);
  if (fr.ok()) {
    avcodec_send_frame(im.aenc.get(), nullptr);
    fr = writePackets(im.aenc.get(), im.ast);
  }
  if (fr.ok() && im.headerWritten) av_write_trailer(im.oc.get());
  kv::log::info(kLog, "stopped " + kv::log::RedactUrl(url_) + ": " + std::to_string(sent_.load()) +
                          " frames sent, " + std::to_string(dropped_.load()) + " dropped");
}

}  // namespace kv::media::writer
