#pragma once
// A source read through libavformat: network streams (SRT, UDP, RTMP, RTSP, HTTP, HLS), local
// files, and capture devices of libavdevice (v4l2, x11grab, alsa, pulse).
//
// Nothing blocks past its limit: opening and probing give up after openWaitSec, and a source
// that sends nothing for stallSec counts as lost (both through the interrupt callback). A lost
// source reconnects by itself with a bounded back-off; meanwhile the source delivers black
// frames with silence at its last frame rate, so the live output never freezes on a stale
// picture without telling.
//
// A source stored as it comes decodes its pictures only while someone looks at them (see
// LiveSourceSink::picturesWanted): otherwise each stored picture gives a frame without one,
// at its decoding time, with the sound of its period (the sound is always decoded: the meters
// read it). Decoding starts again at a key frame.

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "sdk/Clock.h"
#include "sdk/live/LiveSource.h"

namespace kv::media {

struct DemuxSourceConfig {
  std::string url;          // URL, file path, or device name for inputFormat
  std::string inputFormat;  // empty to probe; "v4l2", "x11grab", "alsa", "pulse", ...
  std::map<std::string, std::string> options;  // demuxer and protocol options
  double openWaitSec = 10;
  double stallSec = 5;
  int channels = 2;         // audio channels delivered (source channels beyond are dropped)
  bool allowPassthrough = true;
  // Stand-in picture while nothing is connected.
  int placeholderWidth = 1280, placeholderHeight = 720;
  AVRational placeholderRate{25, 1};
};

class DemuxSource final : public LiveSource {
 public:
  DemuxSource(DemuxSourceConfig config, std::shared_ptr<Clock> clock);
  ~DemuxSource() override;

  MResult start(LiveSourceSink* sink) override;
  void stop() override;
  uint64_t droppedAudioSamples() const override { return droppedAudioSamples_.load(); }
  uint64_t lostPictures() const override { return lostPictures_.load(); }
  uint64_t decodedPictures() const override { return decodedPictures_.load(); }

  // How many sessions opened the source, for tests and the log.
  int connections() const { return connections_.load(); }

 private:
  class Session;
  friend class Session;
  static int interruptCallback(void* opaque);

  void run();
  void runPlaceholder();
  void emitFrame(SourceFrame&& frame);
  void wakeStandIn();
  void setDeadline(double seconds);

  DemuxSourceConfig config_;
  std::shared_ptr<Clock> clock_;
  LiveSourceSink* sink_ = nullptr;
  // Serialises onFrame and onSourceState, which both the capture and the placeholder threads
  // call. onPassthrough and onPacket come from the capture thread alone and are made without
  // it, so the sink orders them against the other two itself.
  std::mutex sinkMutex_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> connected_{false};
  // Wakes the stand-in thread when the input is lost or the source stops: while connected it
  // has nothing to do and sleeps on this rather than looking every few frames.
  std::mutex connectionMutex_;
  std::condition_variable connectionChanged_;
  std::atomic<int64_t> deadlineUs_{0};  // steady clock, for the interrupt callback
  // Set when the callback has cut a read short since the last deadline. FFmpeg then flushes
  // its parsers, handing back as a whole packet a picture whose end never came.
  std::atomic<bool> interrupted_{false};
  std::atomic<int> connections_{0};
  std::atomic<int> generations_{0};  // sets of streams announced to the sink
  std::atomic<uint64_t> droppedAudioSamples_{0}, lostPictures_{0}, decodedPictures_{0};
  std::atomic<int> lastRateNum_{25}, lastRateDen_{1}, lastWidth_{1280}, lastHeight_{720};
  std::thread thread_, placeholderThread_;
};

}  // namespace kv::media
