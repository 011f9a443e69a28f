/*
 * Encodes drawn pictures with libx264 and, if asked, tones with an audio encoder, passing the
 * packets with their capture times to callbacks. open() must come first; next() then makes one
 * picture and enough audio to cover its period, and flush() ends the stream by emptying the
 * encoders. Time comes from the picture and sample counters in Impl, not from a clock, so material
 * can be made faster than real time. The two functions at the end run this sequence into a delay
 * buffer or a media file.
 */
#include "tests/sdk/MediaGen.h"

#include <cmath>
#include <cstring>
#include <random>

#include "sdk/TimeStrip.h"
#include "sdk/buffer/DelayBuffer.h"
#include "sdk/internal/FFmpeg.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

namespace kv::test {
using namespace kv::media;

struct MediaGen::Impl {
  GenOptions o;
  AVCodecContextPtr venc, aenc;
  AVFramePtr vframe, aframe;
  // Pictures made so far, and so the pts of the next one.
  int64_t n = 0;
  // Samples per channel sent so far. Audio goes out in whole encoder frames, so this may pass the
  // end of the picture's period by less than one frame.
  int64_t samples = 0;
  std::mt19937 rng{1234};
};

MediaGen::MediaGen(const GenOptions& o) : d(new Impl) { d->o = o; }
MediaGen::~MediaGen() = default;

MResult MediaGen::open() {
  const AVCodec* vc = avcodec_find_encoder_by_name("libx264");
  if (!vc) return MResult::Fail("no libx264");
  d->venc.reset(avcodec_alloc_context3(vc));
  AVCodecContext* v = d->venc.get();
  v->width = d->o.width;
  v->height = d->o.height;
  v->pix_fmt = AV_PIX_FMT_YUV420P;
  // One tick is one frame period, so a picture's pts is simply its index.
  v->time_base = {d->o.fpsDen, d->o.fpsNum};
  v->framerate = {d->o.fpsNum, d->o.fpsDen};
  v->gop_size = d->o.gop;
  v->max_b_frames = d->o.bFrames;
  v->bit_rate = d->o.bitRate;
  v->rc_max_rate = d->o.bitRate;
  v->rc_buffer_size = static_cast<int>(d->o.bitRate);
  v->thread_count = 1;
  av_opt_set(v->priv_data, "preset", "ultrafast", 0);
  // Zero latency would take the B-pictures away again: a reordering encoder looks ahead.
  if (d->o.bFrames == 0) av_opt_set(v->priv_data, "tune", "zerolatency", 0);
  // Several slices per picture, as the live recorder's x264 makes with its threads, so that
  // decoding can use slice threads.
  av_opt_set(v->priv_data, "x264-params", "scenecut=0:slices=4", 0);
  KV_AV_CHECK(avcodec_open2(v, vc, nullptr));
  d->vframe = makeFrame();
  d->vframe->format = AV_PIX_FMT_YUV420P;
  d->vframe->width = d->o.width;
  d->vframe->height = d->o.height;
  KV_AV_CHECK(av_frame_get_buffer(d->vframe.get(), 0));

  if (d->o.audioChannels > 0) {
    const AVCodec* ac = avcodec_find_encoder_by_name(d->o.audioCodec);
    if (!ac) return MResult::Fail(std::string("no encoder ") + d->o.audioCodec);
    d->aenc.reset(avcodec_alloc_context3(ac));
    AVCodecContext* a = d->aenc.get();
    a->sample_rate = 48000;
    a->sample_fmt = AV_SAMPLE_FMT_FLTP;
    av_channel_layout_default(&a->ch_layout, d->o.audioChannels);
    a->bit_rate = 64000 * d->o.audioChannels;
    a->time_base = {1, 48000};
    KV_AV_CHECK(avcodec_open2(a, ac, nullptr));
    d->aframe = makeFrame();
    d->aframe->format = AV_SAMPLE_FMT_FLTP;
    av_channel_layout_copy(&d->aframe->ch_layout, &a->ch_layout);
    d->aframe->sample_rate = 48000;
    // The encoder sets frame_size when it is opened, so the audio frame can be sized only now.
    d->aframe->nb_samples = a->frame_size;
    KV_AV_CHECK(av_frame_get_buffer(d->aframe.get(), 0));
  }
  return MResult::Ok();
}

const AVCodecParameters* MediaGen::videoParams() const {
  // The result is shared by all generators on this thread: the next call refills it, so copy what
  // must last.
  static thread_local AVCodecParameters* p = nullptr;
  if (!p) p = avcodec_parameters_alloc();
  avcodec_parameters_from_context(p, d->venc.get());
  return p;
}
const AVCodecParameters* MediaGen::audioParams() const {
  if (!d->aenc) return nullptr;
  static thread_local AVCodecParameters* p = nullptr;
  if (!p) p = avcodec_parameters_alloc();
  avcodec_parameters_from_context(p, d->aenc.get());
  return p;
}
int MediaGen::videoTbNum() const { return d->o.fpsDen; }
int MediaGen::videoTbDen() const { return d->o.fpsNum; }
int MediaGen::audioTbDen() const { return 48000; }
int64_t MediaGen::frameDurationUs() const { return int64_t(1'000'000) * d->o.fpsDen / d->o.fpsNum; }
// Multiplies before dividing, so rounding does not add up: at 30000/1001 frame 30 lies 1001000 us
// after the first, while 30 truncated durations of 33366 us would give 1000980.
int64_t MediaGen::captureUs(int64_t n) const {
  return d->o.firstCaptureUs + n * int64_t(1'000'000) * d->o.fpsDen / d->o.fpsNum;
}
int64_t MediaGen::framesMade() const { return d->n; }

static void drain(AVCodecContext* c, const MediaGen::PacketFn& fn, const MediaGen& g, bool video) {
  AVPacketPtr p = makePacket();
  while (avcodec_receive_packet(c, p.get()) >= 0) {
    // Taken from the packet's own pts, which stays right when B-pictures come out in decoding
    // order. Audio pts count samples, and a negative one from encoder priming gives a time before
    // frame 0.
    int64_t cap = video ? g.captureUs(p->pts) : g.captureUs(0) + p->pts * 1'000'000 / 48000;
    fn(p.get(), cap);
    // The packet's data is released here, so a callback that keeps it needs its own reference.
    av_packet_unref(p.get());
  }
}

MResult MediaGen::next(const PacketFn& video, const PacketFn& audio) {
  AVFrame* f = d->vframe.get();
  // The encoder may still hold the previous picture's buffer; this gives a fresh one in that case,
  // so drawing cannot change a queued picture.
  KV_AV_CHECK(av_frame_make_writable(f));
  int64_t n = d->n;
  for (int y = 0; y < f->height; ++y) {
    uint8_t* row = f->data[0] + y * f->linesize[0];
    // Luma runs from 60 to at most 159 and the bar is 200, so noise of up to 15 cannot overflow a
    // byte.
    std::memset(row, 60 + (y * 100 / f->height), f->width);
    // a moving bar
    int x0 = static_cast<int>((n * 8) % f->width);
    for (int x = x0; x < std::min(f->width, x0 + 40); ++x) row[x] = 200;
    if (d->o.noise)
      for (int x = 0; x < f->width; x += 1) row[x] = static_cast<uint8_t>(row[x] + (d->rng() & 15));
  }
  for (int p = 1; p < 3; ++p)
    for (int y = 0; y < f->height / 2; ++y) std::memset(f->data[p] + y * f->linesize[p], 128, f->width / 2);
  // Drawn last, so that neither bar nor noise covers it. It encodes the same capture time that
  // drain() reports for this picture's packet.
  WriteTimeStrip(f->data[0], f->linesize[0], f->width, f->height, TimeStripValue(captureUs(n)));
  f->pts = n;
  KV_AV_CHECK(avcodec_send_frame(d->venc.get(), f));
  drain(d->venc.get(), video, *this, true);
  ++d->n;

  if (d->aenc) {
    // Audio up to the end of this frame's period.
    int64_t until = d->n * 48000 * d->o.fpsDen / d->o.fpsNum;
    // At 30000/1001 with 1024-sample frames, the first three pictures need 1601, 3203 and 4804
    // samples, so they send two, two and one audio frames.
    while (d->samples < until) {
      AVFrame* a = d->aframe.get();
      KV_AV_CHECK(av_frame_make_writable(a));
      for (int c = 0; c < d->o.audioChannels; ++c) {
        float* s = reinterpret_cast<float*>(a->data[c]);
        for (int i = 0; i < a->nb_samples; ++i) {
          // Position in the whole stream, which keeps the sine's phase continuous across audio
          // frames. With burstEvery 30 at 30000/1001, sample 48048 maps to picture 30 and starts a
          // burst.
          const int64_t at = d->samples + i;
          // A burst starts with the picture of its frame: what a lip sync check looks for.
          const bool on = d->o.burstEvery <= 0 ||
                          (at * d->o.fpsNum / (48000LL * d->o.fpsDen)) % d->o.burstEvery == 0;
          s[i] = on ? static_cast<float>(ToneAmplitude(c) * std::sin(2 * M_PI * 1000.0 * at / 48000.0)) : 0.0f;
        }
      }
      a->pts = d->samples;
      d->samples += a->nb_samples;
      KV_AV_CHECK(avcodec_send_frame(d->aenc.get(), a));
      drain(d->aenc.get(), audio, *this, false);
    }
  }
  return MResult::Ok();
}

MResult MediaGen::flush(const PacketFn& video, const PacketFn& audio) {
  // A null frame starts draining; the encoder takes no more pictures afterwards, so next() cannot
  // follow.
  avcodec_send_frame(d->venc.get(), nullptr);
  drain(d->venc.get(), video, *this, true);
  if (d->aenc) {
    avcodec_send_frame(d->aenc.get(), nullptr);
    drain(d->aenc.get(), audio, *this, false);
  }
  return MResult::Ok();
}

MResult RecordBuffer(const std::string& path, const GenOptions& o, int frames, double durationSec, bool resetOnOpen) {
  MediaGen g(o);
  MResult r = g.open();
  if (r.failed()) return r;
  DelayBufferOptions bo;
  bo.path = path;
  bo.durationSec = durationSec;
  bo.resetOnOpen = resetOnOpen;
  auto w = DelayBufferWriter::Open(bo, g.videoParams(), {g.videoTbNum(), g.videoTbDen()}, g.audioParams(),
                                   {1, 48000}, r);
  if (!w) return r;
  // The callbacks return nothing, so a failed write is kept here and stops the loop before the
  // next picture.
  MResult err;
  auto v = [&](const AVPacket* p, int64_t c) { if (MResult x = w->WriteVideo(p, c); x.failed()) err = x; };
  auto a = [&](const AVPacket* p, int64_t c) { if (MResult x = w->WriteAudio(p, c); x.failed()) err = x; };
  for (int i = 0; i < frames && err.ok(); ++i) {
    r = g.next(v, a);
    if (r.failed()) return r;
  }
  g.flush(v, a);
  if (err.failed()) return err;
  return w->Close();
}

MResult WriteMediaFile(const std::string& path, const GenOptions& o, int frames) {
  MediaGen g(o);
  MResult r = g.open();
  if (r.failed()) return r;
  AVFormatContext* oc = nullptr;
  KV_AV_CHECK(avformat_alloc_output_context2(&oc, nullptr, nullptr, path.c_str()));
  // Closes the file and frees the context on every return path; pb is still null if the file was
  // never opened.
  std::unique_ptr<AVFormatContext, void (*)(AVFormatContext*)> guard(oc, [](AVFormatContext* c) {
    if (c->pb) avio_closep(&c->pb);
    avformat_free_context(c);
  });
  AVStream* vs = avformat_new_stream(oc, nullptr);
  avcodec_parameters_copy(vs->codecpar, g.videoParams());
  vs->time_base = {g.videoTbNum(), g.videoTbDen()};
  AVStream* as = nullptr;
  if (g.audioParams()) {
    as = avformat_new_stream(oc, nullptr);
    avcodec_parameters_copy(as->codecpar, g.audioParams());
    as->time_base = {1, 48000};
  }
  KV_AV_CHECK(avio_open(&oc->pb, path.c_str(), AVIO_FLAG_WRITE));
  KV_AV_CHECK(avformat_write_header(oc, nullptr));
  AVRational vtb{g.videoTbNum(), g.videoTbDen()};
  auto v = [&](const AVPacket* p, int64_t) {
    // The muxer takes over the reference it is given and the timestamps are rewritten, so the
    // generator's packet is left alone.
    AVPacketPtr c = makePacket();
    av_packet_ref(c.get(), p);
    c->stream_index = 0;
    // The stream's time base is read at each packet because writing the header may have replaced
    // the one requested. In a 1/90000 base, picture 1 at 30000/1001 becomes 3003.
    av_packet_rescale_ts(c.get(), vtb, vs->time_base);
    av_interleaved_write_frame(oc, c.get());
  };
  auto a = [&](const AVPacket* p, int64_t) {
    AVPacketPtr c = makePacket();
    av_packet_ref(c.get(), p);
    c->stream_index = 1;
    av_packet_rescale_ts(c.get(), {1, 48000}, as->time_base);
    av_interleaved_write_frame(oc, c.get());
  };
  for (int i = 0; i < frames; ++i) {
    r = g.next(v, a);
    if (r.failed()) return r;
  }
  // Delayed packets must reach the muxer before the trailer finishes the file.
  g.flush(v, a);
  KV_AV_CHECK(av_write_trailer(oc));
  return MResult::Ok();
}

}  // namespace kv::test
