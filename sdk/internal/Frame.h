#pragma once
// The media layer's frame: one picture and the audio samples of that picture's period, with
// the picture's capture time and the loudness of its audio. Filled once by the object that
// makes it, then shared read-only (std::shared_ptr<const ...> in practice: nobody mutates a
// frame after it has been delivered).

#include "sdk/MPlatform.h"
#include "sdk/internal/FFmpeg.h"

#include <cstdint>
#include <vector>

namespace kv::media {

// The coded streams a delay buffer holds, as its demuxer found them: what a copying stream
// declares to its container. Shared by every picture read through one reader.
struct CodedStreams {
  CodedStreams() = default;
  CodedStreams(const CodedStreams&) = delete;
  CodedStreams& operator=(const CodedStreams&) = delete;
  ~CodedStreams() {
    avcodec_parameters_free(&video);
    avcodec_parameters_free(&audio);
  }
  AVCodecParameters* video = nullptr;
  AVCodecParameters* audio = nullptr;  // null when the buffer has no sound
  AVRational videoTb{1, 90000};
  AVRational audioTb{1, 90000};
  AVRational frameRate{25, 1};
};

// One stored packet, as it was read. `seq` counts the packets one reader read, one by one;
// `resume` marks the first packet after the reader moved (a seek, a reader opened again): it
// does not follow the packet before it, whatever the count says.
struct CodedPacket {
  AVPacketPtr packet;
  bool video = false;
  uint64_t seq = 0;
  bool resume = false;
};

// The stored packets a picture brought with it: those read since the picture before it was
// given out (sound included), in the order they were stored.
struct CodedMedia {
  std::shared_ptr<const CodedStreams> streams;
  std::vector<CodedPacket> packets;
};

class Frame final : public IMFrame {
 public:
  // video: a picture in any pixel format (null for audio-only); audio: planar float
  // (AV_SAMPLE_FMT_FLTP) samples of the same period, or null. captureTimeUs: microseconds since
  // the Unix epoch when the picture was captured (carried through the delay buffer); time: the
  // frame's position in its source's time line, seconds.
  Frame(AVFramePtr video, AVFramePtr audio, int64_t captureTimeUs, double time)
      : video_(std::move(video)), audio_(std::move(audio)), captureTimeUs_(captureTimeUs), time_(time) {}

  const AVFrame* video() const { return video_.get(); }
  const AVFrame* audio() const { return audio_.get(); }

  // Filled by the maker before delivery.
  M_AV_PROPS props;
  // The stored packets behind this frame, the first time its picture leaves the player (a
  // picture shown again brings an empty list); null for black and for sources that keep none.
  std::shared_ptr<const CodedMedia> coded;
  // Time-line seconds per wall second when the frame was made: below 1 while the player
  // rebuilds its delay, when the sound is stretched to the slower pace (pitch kept) and
  // pictures are shown again now and then.
  double speed = 1.0;

  MResult FrameAVPropsGet(M_AV_PROPS& out) override {
    out = props;
    return MResult::Ok();
  }
  int64_t FrameCaptureTimeUs() const override { return captureTimeUs_; }
  double FrameTime() const override { return time_; }
  MPlaneView FrameLumaPlane() const override {
    if (!video_) return {};
    // Luma is plane 0 of every YUV and gray format the layer produces.
    return {video_->data[0], video_->linesize[0], video_->width, video_->height};
  }

 private:
  AVFramePtr video_;
  AVFramePtr audio_;
  int64_t captureTimeUs_ = 0;
  double time_ = 0.0;
};

}  // namespace kv::media
