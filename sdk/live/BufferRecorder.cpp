#include "sdk/live/BufferRecorder.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "platform/Log.h"

extern "C" {
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

namespace kv::media {

namespace {

const char* kLog = "live.buffer";
constexpr AVRational kStoreTb{1, 90000};
constexpr int kSampleRate = 48000;

int64_t steadyUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool sameStreams(const PassthroughStreams& a, const PassthroughStreams& b) {
  auto same = [](const AVCodecParameters* x, const AVCodecParameters* y) {
    if (!x || !y) return x == y;
    return x->codec_id == y->codec_id && x->width == y->width && x->height == y->height &&
           x->ch_layout.nb_channels == y->ch_layout.nb_channels && x->sample_rate == y->sample_rate;
  };
  return same(a.video.get(), b.video.get()) && same(a.audio.get(), b.audio.get());
}

}  // namespace

int64_t RecordingVideoBitRateCeiling(int width, int height, double fps, int quality) {
  const double q = std::clamp(quality, 0, 80);
  return static_cast<int64_t>(width * static_cast<double>(height) * fps * (0.05 + 0.15 * q / 80.0));
}

struct BufferRecorder::Item {
  enum class Kind { Frame, Packet, Streams } kind = Kind::Frame;
  AVFramePtr video, audio;
  AVRational rate{25, 1};
  AVPacketPtr packet;
  bool isVideo = false;
  int generation = 0;
  int64_t captureTimeUs = 0;
  std::shared_ptr<const PassthroughStreams> streams;
};

struct BufferRecorder::Encoders {
  AVCodecContextPtr video, audio;
  int width = 0, height = 0;
  SwsContext* sws = nullptr;
  AVAudioFifo* fifo = nullptr;
  int64_t audioSamples = 0;        // samples handed to the FIFO since position 0
  int64_t audioPts = 0;            // samples sent to the encoder
  int encodedChannels = 0;         // channels of the AAC stream (live channels, or padded)
  int64_t lastVideoPts = AV_NOPTS_VALUE;
  std::map<int64_t, int64_t> captureByPts;  // frames inside the encoder
  ~Encoders() {
    sws_freeContext(sws);
    if (fifo) av_audio_fifo_free(fifo);
  }
};

BufferRecorder::BufferRecorder(RecorderOptions options)
    : options_(std::move(options)), durationSec_(options_.buffer.durationSec) {
  options_.quality = std::clamp(options_.quality, 0, 80);
  options_.audioChannels = std::clamp(options_.audioChannels, 0, 16);
}

BufferRecorder::~BufferRecorder() { stop(); }

void BufferRecorder::start() {
  std::lock_guard lock(mutex_);
  if (thread_.joinable() || stopping_) return;
  thread_ = std::thread([this] { run(); });
}

void BufferRecorder::countDrop(const char* what) {
  const uint64_t n = ++dropped_;
  // Every drop is counted; the log names the first and then every hundredth.
  if (n == 1 || n % 100 == 0)
    kv::log::writef(kv::log::Level::Warning, kLog, "buffer writer behind: %s dropped (%llu so far)", what,
                    static_cast<unsigned long long>(n));
}

void BufferRecorder::pushFrame(const SourceFrame& frame) {
  std::lock_guard lock(mutex_);
  if (stopping_ || streams_) return;  // packets of a stored-as-is source carry the recording
  // Black stand-ins keep the time line going while a source that was recorded is lost; before
  // anything real came they would only open the buffer for the wrong streams.
  if (frame.placeholder && !encoding_) return;
  if (queuedFrames_ >= kMaxQueuedFrames) {
    countDrop("frame");
    return;
  }
  Item item;
  item.kind = Item::Kind::Frame;
  item.video = refFrame(frame.video.get());
  item.audio = refFrame(frame.audio.get());
  item.rate = frame.frameRate;
  item.captureTimeUs = frame.captureTimeUs;
  queue_.push_back(std::move(item));
  ++queuedFrames_;
  cv_.notify_one();
}

void BufferRecorder::setPassthrough(std::shared_ptr<const PassthroughStreams> streams) {
  std::lock_guard lock(mutex_);
  if (stopping_) return;
  streams_ = streams;
  Item item;
  item.kind = Item::Kind::Streams;
  item.streams = std::move(streams);
  queue_.push_back(std::move(item));
  cv_.notify_one();
}

void BufferRecorder::pushPacket(const AVPacket* pkt, bool video, int64_t captureTimeUs, int generation) {
  std::lock_guard lock(mutex_);
  if (stopping_ || !streams_ || streams_->generation != generation) return;
  if (video && dropUntilKeyGeneration_ == generation) {
    if (!(pkt->flags & AV_PKT_FLAG_KEY)) {
      countDrop("video packet waiting for a key frame");
      return;
    }
    dropUntilKeyGeneration_ = -1;
  }
  if (queuedPackets_ >= kMaxQueuedPackets) {
    countDrop(video ? "video packet" : "audio packet");
    if (video) dropUntilKeyGeneration_ = generation;
    return;
  }
  Item item;
  item.kind = Item::Kind::Packet;
  item.packet = makePacket();
  if (av_packet_ref(item.packet.get(), pkt) < 0) {
    countDrop("packet (out of memory)");
    return;
  }
  item.isVideo = video;
  item.generation = generation;
  item.captureTimeUs = captureTimeUs;
  queue_.push_back(std::move(item));
  ++queuedPackets_;
  cv_.notify_one();
}

MResult BufferRecorder::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    cv_.notify_all();
  }
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(mutex_);
  return lastError_.empty() ? MResult::Ok() : MResult::Fail(lastError_);
}

double BufferRecorder::availableSeconds() const {
  std::lock_guard lock(mutex_);
  return writer_ ? writer_->AvailableSeconds() : lastAvailable_;
}

void BufferRecorder::setDurationSec(double seconds) {
  durationSec_ = seconds;
  std::lock_guard lock(mutex_);
  if (writer_) writer_->SetDurationSec(seconds);
}

std::string BufferRecorder::lastError() const {
  std::lock_guard lock(mutex_);
  if (lastError_.empty() && writer_) return writer_->WriteError();
  return lastError_;
}

uint64_t BufferRecorder::writeFailures() const {
  std::lock_guard lock(mutex_);
  return closedWriteFailures_ + (writer_ ? writer_->WriteFailures() : 0);
}

void BufferRecorder::fail(const std::string& message) {
  kv::log::error(kLog, message);
  std::lock_guard lock(mutex_);
  lastError_ = message;
}

void BufferRecorder::run() {
  for (;;) {
    Item item;
    {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) break;  // stopping and drained
      item = std::move(queue_.front());
      queue_.pop_front();
      if (item.kind == Item::Kind::Frame) --queuedFrames_;
      if (item.kind == Item::Kind::Packet) --queuedPackets_;
    }
    process(item);
  }
  closeAll();
}

void BufferRecorder::process(Item& item) {
  switch (item.kind) {
    case Item::Kind::Streams: {
      // A new connection of a stored-as-is source: streams of the same kind go on in the open
      // buffer; anything else (or a switch to encoding) needs the buffer reopened.
      const bool keep = writer_ && storing_ && item.streams && sameStreams(*item.streams, *storing_);
      if (writer_ && !keep) closeAll();
      current_ = item.streams;
      if (keep) storing_ = current_;
      storedKey_ = false;  // a new connection may begin mid-GOP
      break;
    }
    case Item::Kind::Packet:
      if (current_ && item.generation == current_->generation) storePacket(item);
      break;
    case Item::Kind::Frame:
      if (!current_) encodeFrame(item);
      break;
  }
}

MResult BufferRecorder::openWriter(const AVCodecParameters* v, const AVCodecParameters* a, AVRational audioTb) {
  DelayBufferOptions opts = options_.buffer;
  opts.durationSec = durationSec_.load();
  // A reopen within one recording (the source changed its streams) continues the buffer.
  if (writerOpenedOnce_) opts.resetOnOpen = false;
  MResult result;
  auto writer = DelayBufferWriter::Open(opts, v, kStoreTb, a, audioTb, result);
  if (!writer) {
    retryAfterUs_ = steadyUs() + 2'000'000;
    return result.failed() ? result : MResult::Fail("the delay buffer could not be opened");
  }
  writerOpenedOnce_ = true;
  std::lock_guard lock(mutex_);
  writer_ = std::move(writer);
  lastError_.clear();
  return MResult::Ok();
}

void BufferRecorder::storePacket(Item& item) {
  if (!writer_) {
    if (steadyUs() < retryAfterUs_) {
      countDrop("packet (buffer not open)");
      return;
    }
    MResult r = openWriter(current_->video.get(), current_->audio.get(), kStoreTb);
    if (r.failed()) {
      fail("delay buffer: " + r.message);
      return;
    }
    storing_ = current_;
  }
  AVPacket* pkt = item.packet.get();
  // Joining a stream mid-GOP: what comes before its next key frame cannot be decoded, so it is
  // not offered to the buffer at all (the buffer would refuse and count it).
  if (!storedKey_) {
    if (!item.isVideo || !(pkt->flags & AV_PKT_FLAG_KEY)) return;
    storedKey_ = true;
  }
  if (startUs_ == AV_NOPTS_VALUE) startUs_ = item.captureTimeUs;
  const AVRational srcTb = item.isVideo ? current_->videoTb : current_->audioTb;
  // The capture time carries the source's own spacing (it is derived from the packet's
  // timestamp), so retiming onto it keeps frame durations and A/V offsets exact.
  const int64_t pts = av_rescale_q(item.captureTimeUs - startUs_, AVRational{1, 1000000}, kStoreTb);
  int64_t dts = pts;
  if (pkt->pts != AV_NOPTS_VALUE && pkt->dts != AV_NOPTS_VALUE)
    dts = pts - av_rescale_q(pkt->pts - pkt->dts, srcTb, kStoreTb);
  int64_t& last = item.isVideo ? lastVideoDts_ : lastAudioDts_;
  if (last != AV_NOPTS_VALUE && dts <= last) dts = last + 1;
  last = dts;
  pkt->pts = std::max(pts, dts);
  pkt->dts = dts;
  pkt->duration = av_rescale_q(pkt->duration, srcTb, kStoreTb);
  pkt->time_base = kStoreTb;
  MResult r = item.isVideo ? writer_->WriteVideo(pkt, item.captureTimeUs) : writer_->WriteAudio(pkt, item.captureTimeUs);
  if (r.code == 0 && item.isVideo) ++videoPackets_;
}

MResult BufferRecorder::openEncoders(const AVFrame* video, AVRational rate) {
  auto enc = std::make_unique<Encoders>();
  const AVCodec* x264 = avcodec_find_encoder_by_name("libx264");
  if (!x264) return MResult::Fail("encoder libx264 not available");
  enc->video.reset(avcodec_alloc_context3(x264));
  AVCodecContext* v = enc->video.get();
  const double fps = rate.num > 0 && rate.den > 0 ? av_q2d(rate) : 25.0;
  v->width = enc->width = video->width;
  v->height = enc->height = video->height;
  v->pix_fmt = AV_PIX_FMT_YUV420P;
  v->time_base = kStoreTb;
  v->framerate = rate;
  v->sample_aspect_ratio = video->sample_aspect_ratio.num > 0 ? video->sample_aspect_ratio : AVRational{1, 1};
  v->gop_size = static_cast<int>(std::ceil(fps));
  v->max_b_frames = 0;
  v->thread_count = 2;
  v->color_range = AVCOL_RANGE_MPEG;
  v->colorspace = AVCOL_SPC_BT709;
  v->color_primaries = AVCOL_PRI_BT709;
  v->color_trc = AVCOL_TRC_BT709;
  const double q = options_.quality;
  const int64_t maxrate = RecordingVideoBitRateCeiling(video->width, video->height, fps, options_.quality);
  v->rc_max_rate = maxrate;
  v->rc_buffer_size = static_cast<int>(std::min<int64_t>(maxrate, INT32_MAX));
  av_opt_set(v->priv_data, "preset", options_.preset.c_str(), 0);
  av_opt_set(v->priv_data, "tune", "zerolatency", 0);
  av_opt_set_double(v->priv_data, "crf", 40.0 - q / 4.0, 0);
  KV_AV_CHECK(avcodec_open2(v, x264, nullptr));

  if (options_.audioChannels > 0) {
    const AVCodec* aac = avcodec_find_encoder(AV_CODEC_ID_AAC);
    if (!aac) return MResult::Fail("encoder aac not available");
    // Layouts the AAC encoder knows; other counts are padded to 16 silent-extra channels.
    int channels = options_.audioChannels;
    for (int attempt = 0; attempt < 2; ++attempt) {
      enc->audio.reset(avcodec_alloc_context3(aac));
      AVCodecContext* a = enc->audio.get();
      a->sample_fmt = AV_SAMPLE_FMT_FLTP;
      a->sample_rate = kSampleRate;
      a->time_base = {1, kSampleRate};
      if (channels == 16) {
        AVChannelLayout hexadecagonal = AV_CHANNEL_LAYOUT_HEXADECAGONAL;
        av_channel_layout_copy(&a->ch_layout, &hexadecagonal);
      } else {
        av_channel_layout_default(&a->ch_layout, channels);
      }
      a->bit_rate = 64000LL * channels;
      const int rc = avcodec_open2(a, aac, nullptr);
      if (rc >= 0) break;
      if (channels == 16) return avFail("avcodec_open2 (aac)", rc);
      channels = 16;
    }
    enc->encodedChannels = channels;
    enc->fifo = av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, channels, kSampleRate / 10);
    if (!enc->fifo) return MResult::Fail("av_audio_fifo_alloc: out of memory");
  }

  AVCodecParameters* vpar = avcodec_parameters_alloc();
  AVCodecParameters* apar = enc->audio ? avcodec_parameters_alloc() : nullptr;
  avcodec_parameters_from_context(vpar, enc->video.get());
  if (apar) avcodec_parameters_from_context(apar, enc->audio.get());
  MResult r = openWriter(vpar, apar, AVRational{1, kSampleRate});
  avcodec_parameters_free(&vpar);
  avcodec_parameters_free(&apar);
  if (r.failed()) return r;
  enc_ = std::move(enc);
  encoding_ = true;
  kv::log::writef(kv::log::Level::Info, kLog, "recording %dx%d at %.3f fps, quality %d, %d audio channels",
                  video->width, video->height, fps, options_.quality, enc_->encodedChannels);
  return MResult::Ok();
}

void BufferRecorder::encodeFrame(Item& item) {
  if (!item.video) return;
  if (!enc_) {
    if (steadyUs() < retryAfterUs_) {
      countDrop("frame (buffer not open)");
      return;
    }
    MResult r = openEncoders(item.video.get(), item.rate);
    if (r.failed()) {
      retryAfterUs_ = steadyUs() + 2'000'000;
      fail("delay buffer: " + r.message);
      return;
    }
  }
  if (startUs_ == AV_NOPTS_VALUE) startUs_ = item.captureTimeUs;
  Encoders& e = *enc_;
  AVFramePtr pic;
  if (item.video->width != e.width || item.video->height != e.height || item.video->format != AV_PIX_FMT_YUV420P) {
    // A source that changed its picture size mid-recording is scaled to the recording's.
    pic = makeFrame();
    pic->format = AV_PIX_FMT_YUV420P;
    pic->width = e.width;
    pic->height = e.height;
    if (av_frame_get_buffer(pic.get(), 32) < 0) return;
    e.sws = sws_getCachedContext(e.sws, item.video->width, item.video->height,
                                 static_cast<AVPixelFormat>(item.video->format), e.width, e.height,
                                 AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (!e.sws) return;
    sws_scale(e.sws, item.video->data, item.video->linesize, 0, item.video->height, pic->data, pic->linesize);
  } else {
    pic = std::move(item.video);
  }
  int64_t pts = av_rescale_q(item.captureTimeUs - startUs_, AVRational{1, 1000000}, kStoreTb);
  if (e.lastVideoPts != AV_NOPTS_VALUE && pts <= e.lastVideoPts) pts = e.lastVideoPts + 1;
  e.lastVideoPts = pts;
  pic->pts = pts;
  pic->pict_type = AV_PICTURE_TYPE_NONE;
  e.captureByPts[pts] = item.captureTimeUs;
  if (avcodec_send_frame(e.video.get(), pic.get()) >= 0) writeEncoded(e.video.get(), true);
  feedAudio(item.audio.get(), item.captureTimeUs);
}

void BufferRecorder::feedAudio(const AVFrame* audio, int64_t captureTimeUs) {
  Encoders& e = *enc_;
  if (!e.audio) return;
  const int ch = e.encodedChannels;
  // Keep the audio on the pictures' time line: frames dropped upstream or a source without
  // audio would otherwise shift the sound against the picture.
  const int64_t expected = av_rescale(captureTimeUs - startUs_, kSampleRate, 1000000);
  const int64_t tolerance = kSampleRate / 25;
  if (e.audioSamples < expected - tolerance) {
    const int gap = static_cast<int>(std::min<int64_t>(expected - e.audioSamples, 2 * kSampleRate));
    std::vector<std::vector<float>> zeros(ch, std::vector<float>(gap, 0.0f));
    std::vector<void*> ptrs(ch);
    for (int c = 0; c < ch; ++c) ptrs[c] = zeros[c].data();
    av_audio_fifo_write(e.fifo, ptrs.data(), gap);
    e.audioSamples += gap;
  }
  if (audio && audio->nb_samples > 0) {
    int skip = 0;
    if (e.audioSamples > expected + tolerance)
      skip = static_cast<int>(std::min<int64_t>(e.audioSamples - expected, audio->nb_samples));
    const int n = audio->nb_samples - skip;
    if (n > 0) {
      std::vector<float> zero(n, 0.0f);
      std::vector<void*> ptrs(ch);
      for (int c = 0; c < ch; ++c)
        ptrs[c] = c < audio->ch_layout.nb_channels ? reinterpret_cast<float*>(audio->extended_data[c]) + skip
                                                   : zero.data();
      av_audio_fifo_write(e.fifo, ptrs.data(), n);
      e.audioSamples += n;
    }
  }
  const int frameSize = e.audio->frame_size > 0 ? e.audio->frame_size : 1024;
  while (av_audio_fifo_size(e.fifo) >= frameSize) {
    AVFramePtr f = makeFrame();
    f->format = AV_SAMPLE_FMT_FLTP;
    f->sample_rate = kSampleRate;
    f->nb_samples = frameSize;
    av_channel_layout_copy(&f->ch_layout, &e.audio->ch_layout);
    if (av_frame_get_buffer(f.get(), 0) < 0) return;
    av_audio_fifo_read(e.fifo, reinterpret_cast<void**>(f->extended_data), frameSize);
    f->pts = e.audioPts;
    e.audioPts += frameSize;
    if (avcodec_send_frame(e.audio.get(), f.get()) >= 0) writeEncoded(e.audio.get(), false);
  }
}

void BufferRecorder::writeEncoded(AVCodecContext* enc, bool video) {
  AVPacketPtr pkt = makePacket();
  while (avcodec_receive_packet(enc, pkt.get()) >= 0) {
    int64_t capture = 0;
    if (video) {
      auto& map = enc_->captureByPts;
      auto it = map.find(pkt->pts);
      capture = it != map.end() ? it->second : startUs_ + av_rescale_q(pkt->pts, kStoreTb, AVRational{1, 1000000});
      map.erase(map.begin(), it == map.end() ? map.lower_bound(pkt->pts) : std::next(it));
      pkt->time_base = kStoreTb;
      if (writer_ && writer_->WriteVideo(pkt.get(), capture).code == 0) ++videoPackets_;
    } else {
      capture = startUs_ + av_rescale(pkt->pts, 1000000, kSampleRate);
      pkt->time_base = AVRational{1, kSampleRate};
      if (writer_) writer_->WriteAudio(pkt.get(), capture);
    }
    av_packet_unref(pkt.get());
  }
}

void BufferRecorder::closeAll() {
  if (enc_) {
    if (enc_->video && avcodec_send_frame(enc_->video.get(), nullptr) >= 0) writeEncoded(enc_->video.get(), true);
    if (enc_->audio && avcodec_send_frame(enc_->audio.get(), nullptr) >= 0) writeEncoded(enc_->audio.get(), false);
    enc_.reset();
    encoding_ = false;
  }
  std::unique_ptr<DelayBufferWriter> writer;
  {
    std::lock_guard lock(mutex_);
    writer = std::move(writer_);
    if (writer) {
      lastAvailable_ = writer->AvailableSeconds();
      closedWriteFailures_ += writer->WriteFailures();
    }
  }
  if (writer) {
    MResult r = writer->Close();
    if (r.failed()) fail("closing the delay buffer: " + r.message);
    if (writer->DroppedPackets() > 0)
      kv::log::writef(kv::log::Level::Info, kLog, "delay buffer closed; %llu packets refused by the buffer",
                      static_cast<unsigned long long>(writer->DroppedPackets()));
  }
  storing_.reset();
  storedKey_ = false;
  lastVideoDts_ = lastAudioDts_ = AV_NOPTS_VALUE;
}

}  // namespace kv::media
