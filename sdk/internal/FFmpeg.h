#pragma once
// RAII owners for FFmpeg handles and the error helpers every media-layer file uses. Internal to
// sdk/: nothing outside the media layer includes this.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/error.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/dict.h>
#include <libavutil/frame.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <memory>
#include <string>

#include "sdk/MPlatform.h"

namespace kv::media {

struct AVFrameDeleter {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct AVPacketDeleter {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct AVCodecContextDeleter {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct AVFormatInputDeleter {
  void operator()(AVFormatContext* f) const { avformat_close_input(&f); }
};

struct SwsContextDeleter {
  void operator()(SwsContext* c) const { sws_freeContext(c); }
};
struct SwrContextDeleter {
  void operator()(SwrContext* c) const { swr_free(&c); }
};
struct AVAudioFifoDeleter {
  void operator()(AVAudioFifo* f) const { av_audio_fifo_free(f); }
};
struct AVDictionaryDeleter {
  void operator()(AVDictionary* d) const { av_dict_free(&d); }
};
// An output context owns the I/O it opened itself; a format that opens none (AVFMT_NOFILE) or a
// caller-supplied custom pb is left alone.
struct AVFormatOutputDeleter {
  void operator()(AVFormatContext* c) const {
    if (!c) return;
    if (c->oformat && !(c->oformat->flags & AVFMT_NOFILE) && !(c->flags & AVFMT_FLAG_CUSTOM_IO))
      avio_closep(&c->pb);
    avformat_free_context(c);
  }
};

struct AVCodecParametersDeleter {
  void operator()(AVCodecParameters* p) const { avcodec_parameters_free(&p); }
};
// A custom I/O context with the buffer it reads through (the context may have replaced the one
// it was given, so the buffer is freed through the context).
struct AVIOContextDeleter {
  void operator()(AVIOContext* c) const {
    if (c) av_freep(&c->buffer);
    avio_context_free(&c);
  }
};
// An I/O context that avio_open2 opened, closed with the protocol under it.
struct AVIOOpenedDeleter {
  void operator()(AVIOContext* c) const { avio_closep(&c); }
};
// Sample planes from av_samples_alloc_array_and_samples: one allocation for the samples, one
// for the array of plane pointers.
struct SamplePlanesDeleter {
  void operator()(uint8_t** planes) const {
    if (planes) av_freep(&planes[0]);
    av_freep(&planes);
  }
};

using AVFramePtr = std::unique_ptr<AVFrame, AVFrameDeleter>;
using AVPacketPtr = std::unique_ptr<AVPacket, AVPacketDeleter>;
using AVCodecContextPtr = std::unique_ptr<AVCodecContext, AVCodecContextDeleter>;
using AVFormatInputPtr = std::unique_ptr<AVFormatContext, AVFormatInputDeleter>;
using AVFormatOutputPtr = std::unique_ptr<AVFormatContext, AVFormatOutputDeleter>;
using SwsContextPtr = std::unique_ptr<SwsContext, SwsContextDeleter>;
using SwrContextPtr = std::unique_ptr<SwrContext, SwrContextDeleter>;
using AVAudioFifoPtr = std::unique_ptr<AVAudioFifo, AVAudioFifoDeleter>;
using AVDictionaryPtr = std::unique_ptr<AVDictionary, AVDictionaryDeleter>;
using AVCodecParametersPtr = std::unique_ptr<AVCodecParameters, AVCodecParametersDeleter>;
using AVIOContextPtr = std::unique_ptr<AVIOContext, AVIOContextDeleter>;
using AVIOOpenedPtr = std::unique_ptr<AVIOContext, AVIOOpenedDeleter>;
using SamplePlanesPtr = std::unique_ptr<uint8_t*, SamplePlanesDeleter>;

inline AVFramePtr makeFrame() { return AVFramePtr(av_frame_alloc()); }
inline AVPacketPtr makePacket() { return AVPacketPtr(av_packet_alloc()); }
inline AVCodecParametersPtr makeCodecParameters() { return AVCodecParametersPtr(avcodec_parameters_alloc()); }

// A reading I/O context over a buffer of `size` bytes that calls `read` (and `seek`, when not
// null) with `opaque`; null when memory runs out.
inline AVIOContextPtr makeReadContext(int size, void* opaque, int (*read)(void*, uint8_t*, int),
                                      int64_t (*seek)(void*, int64_t, int)) {
  auto* buffer = static_cast<unsigned char*>(av_malloc(size));
  if (!buffer) return {};
  AVIOContext* c = avio_alloc_context(buffer, size, 0, opaque, read, nullptr, seek);
  if (!c) av_free(buffer);
  return AVIOContextPtr(c);
}

// Planes for `samples` samples of `channels` channels in `format`; null when they cannot be had.
inline SamplePlanesPtr makeSamplePlanes(int channels, int samples, AVSampleFormat format) {
  uint8_t** planes = nullptr;
  if (av_samples_alloc_array_and_samples(&planes, nullptr, channels, samples, format, 0) < 0) return {};
  return SamplePlanesPtr(planes);
}

// A new reference to `src` (shares the buffers), or null.
inline AVFramePtr refFrame(const AVFrame* src) {
  if (!src) return {};
  AVFramePtr f = makeFrame();
  if (av_frame_ref(f.get(), src) < 0) return {};
  return f;
}

// Threads of a picture decoder, set before it is opened. One thread up to 1080p: frame threads
// add a frame of delay per thread, and slice threads cost more CPU than they save on pictures
// this size (the player's decoder at 720p29.97 3 Mbit/s, a slice per x264 thread: 0.053
// CPU s/s with two, 0.043 with one), while most sources send one slice a picture, which they
// cannot split anyway. Above 1080p one thread may not keep up (2160p59.94): two slice threads.
inline void setPictureDecoderThreads(AVCodecContext* ctx) {
  const bool large = int64_t(ctx->width) * ctx->height > int64_t(1920) * 1080;
  ctx->thread_type = FF_THREAD_SLICE;
  ctx->thread_count = large ? 2 : 1;
}

inline std::string avErrorText(int err) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(err, buf, sizeof buf);
  return buf;
}

// The failure of an FFmpeg call as an MResult naming the call: "avformat_open_input: Connection
// refused".
inline MResult avFail(const char* call, int err) {
  return MResult::Fail(std::string(call) + ": " + avErrorText(err), err < 0 ? err : -1);
}

}  // namespace kv::media

// Runs an FFmpeg call; on a negative result returns its failure from the enclosing function
// (which must return MResult).
#define KV_AV_CHECK(call)                                   \
  do {                                                      \
    int kv_av_rc_ = (call);                                 \
    if (kv_av_rc_ < 0) return ::kv::media::avFail(#call, kv_av_rc_); \
  } while (0)
