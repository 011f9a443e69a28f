#pragma once
// The encoding side of a stream run: opens the picture and sound encoders from the writer's
// settings and the first picture, converts each frame to what they take (scaler, resampler,
// the sound FIFO that cuts encoder-sized blocks) and hands every packet to the output.
// Internal to sdk/writer; used only by the session's worker thread.

#include "sdk/internal/FFmpeg.h"
#include "sdk/internal/Frame.h"
#include "sdk/writer/StreamOutput.h"
#include "sdk/writer/WriterConfig.h"

#include <cstdint>
#include <vector>

namespace kv::media::writer {

class StreamEncoder {
 public:
  explicit StreamEncoder(const WriterConfig& config) : config_(config) {}
  StreamEncoder(const StreamEncoder&) = delete;
  StreamEncoder& operator=(const StreamEncoder&) = delete;

  // Opens both encoders; the picture size and rate come from `first` unless the settings say.
  MResult open(const Frame& first);
  AVRational frameRate() const { return frameRate_; }
  const AVCodecContext* video() const { return venc_.get(); }
  const AVCodecContext* audio() const { return aenc_.get(); }

  // Encodes one picture period: its picture (if any) and its sound (silence when it has none).
  MResult encode(const Frame& frame, StreamOutput& output);
  // Frames that were dropped: the picture time moves on and silence keeps the sound in step.
  void skip(int64_t frames);
  // Drains both encoders, the sound left in the FIFO included.
  MResult flush(StreamOutput& output);

 private:
  MResult openVideo(const Frame& first, bool& globalHeader);
  MResult openAudio(const Frame& first, bool globalHeader);
  MResult encodePicture(const AVFrame* pic, StreamOutput& output);
  MResult resampleSound(const AVFrame* snd);
  void pushSilence(int64_t frames);
  MResult encodeAudioFifo(bool flush, StreamOutput& output);
  MResult writePackets(AVCodecContext* enc, StreamOutput::Track track, StreamOutput& output);

  const WriterConfig& config_;
  AVCodecContextPtr venc_, aenc_;
  SwsContextPtr sws_;
  SwrContextPtr swr_;
  AVAudioFifoPtr fifo_;
  AVFramePtr scaled_;
  AVPacketPtr pkt_ = makePacket();
  AVRational frameRate_{25, 1};
  int outChannels_ = 2;
  int srcRate_ = 48000;
  int frameSize_ = 1024;
  int64_t videoPts_ = 0;
  int64_t audioPts_ = 0;
  double silenceCarry_ = 0;
  std::vector<float> zeros_;
};

}  // namespace kv::media::writer
