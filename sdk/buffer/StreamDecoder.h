#pragma once
// Decoding shared by the buffer reader and the media-file reader: one video and one audio
// decoder fed with demuxed packets, pictures queued as they come out, audio converted to planar
// float at its own rate and channel count. Used by one thread at a time.

#include <atomic>
#include <cstdint>
#include <deque>
#include <string>

#include "sdk/internal/FFmpeg.h"

namespace kv::media {

class StreamDecoder {
 public:
  StreamDecoder() = default;
  ~StreamDecoder() = default;
  StreamDecoder(const StreamDecoder&) = delete;
  StreamDecoder& operator=(const StreamDecoder&) = delete;

  // Opens decoders for the given streams of `fmt` (audioIndex may be -1).
  MResult open(AVFormatContext* fmt, int videoIndex, int audioIndex);

  // Feeds one packet of either stream (others are ignored); null flushes both at the end.
  MResult feed(const AVPacket* pkt);
  // Drops everything in flight (after a seek).
  void flush();
  // Drops the pictures in flight only (the pictures are no longer decoded; the sound goes on).
  void flushVideo();
  // Pictures the video decoder gave out since it opened. Any thread.
  uint64_t decodedPictures() const { return decodedPictures_.load(); }

  // Decoded pictures in presentation order, with their best-effort timestamps in the video
  // stream's time base.
  std::deque<AVFramePtr> video;
  // Decoded audio, planar float, pts in the audio stream's time base.
  std::deque<AVFramePtr> audio;

  int videoIndex() const { return videoIndex_; }
  int audioIndex() const { return audioIndex_; }
  int audioChannels() const;
  int audioRate() const;
  AVCodecContext* videoCodec() const { return vdec_.get(); }

 private:
  MResult receiveVideo();
  MResult receiveAudio();

  int videoIndex_ = -1;
  int audioIndex_ = -1;
  AVCodecContextPtr vdec_;
  AVCodecContextPtr adec_;
  SwrContextPtr swr_;
  int swrRate_ = 0, swrChannels_ = 0, swrFormat_ = -1;
  std::atomic<uint64_t> decodedPictures_{0};
};

}  // namespace kv::media
