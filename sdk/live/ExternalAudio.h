#pragma once
// Sound from a capture device of its own (ALSA, PulseAudio) under the pictures of another
// source: the device is read on its own thread into a short FIFO, and each picture takes the
// samples of its period from it. The two clocks drift apart slowly; the FIFO absorbs that:
// beyond kMaxBufferedSec the oldest samples are dropped (counted), and when it runs dry the
// picture gets silence for what is missing (counted).

#include <atomic>
#include <memory>
#include <mutex>

#include "sdk/Clock.h"
#include "sdk/internal/FFmpeg.h"
#include "sdk/live/DemuxSource.h"
#include "sdk/live/LiveDevices.h"

namespace kv::media {

class ExternalAudio final : private LiveSourceSink {
 public:
  static constexpr double kMaxBufferedSec = 0.5;

  ExternalAudio(const CaptureDevice& device, int channels, std::shared_ptr<Clock> clock);
  // Any source libavdevice or libavformat opens (tests use a lavfi tone).
  ExternalAudio(const std::string& url, const std::string& inputFormat, int channels, std::shared_ptr<Clock> clock);
  ~ExternalAudio() override;

  MResult start();
  void stop();

  // `samples` samples of the live channel count, planar float, 48 kHz.
  AVFramePtr take(int samples);
  // The next picture period's samples at `frameRate`. A period is rarely a whole number of
  // samples (1601.6 at 29.97): each takes what the running total owes (1601 and 1602 in turn),
  // where rounding every period alike would take 12 samples a second too many and leave the
  // sound ever further behind the pictures. Another rate starts the count again.
  AVFramePtr takePeriod(AVRational frameRate);

  bool connected() const { return connected_.load(); }
  uint64_t droppedSamples() const { return dropped_.load(); }
  uint64_t missingSamples() const { return missing_.load(); }

 private:
  void onFrame(SourceFrame&& frame) override;
  void onPassthrough(std::shared_ptr<const PassthroughStreams>) override {}
  void onPacket(const AVPacket*, bool, int64_t, int) override {}
  void onSourceState(bool connected, const std::string& message) override;

  int channels_;
  DemuxSource source_;
  std::mutex mutex_;
  AVAudioFifoPtr fifo_;
  bool primed_ = false;  // the FIFO filled once: from then on an empty FIFO is an underrun
  std::atomic<bool> connected_{false};
  std::atomic<uint64_t> dropped_{0}, missing_{0};
  AVRational periodRate_{0, 1};  // takePeriod's running count (the capture thread's only)
  int64_t periodsTaken_ = 0;
};

}  // namespace kv::media
