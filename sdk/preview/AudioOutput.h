#pragma once
// Sound of a preview or screen output on the machine's default audio output (PulseAudio,
// else ALSA, through libavdevice), on its own thread. A machine without an audio output is
// normal: the first attempt fails, the output stays silent and reports nothing further.
//
// Queue policy: at most half a second of sound waits; older blocks are dropped (a preview's
// sound follows its picture, it never falls behind).

#include "sdk/internal/DeviceOutputThread.h"
#include "sdk/internal/FFmpeg.h"

#include <atomic>
#include <cmath>
#include <deque>
#include <optional>
#include <vector>

namespace kv::media {

class AudioOutput {
 public:
  AudioOutput() = default;
  ~AudioOutput() { stop(); }
  AudioOutput(const AudioOutput&) = delete;
  AudioOutput& operator=(const AudioOutput&) = delete;
  // Sound on: blocks pushed from now on are played. Off: the queue is emptied, the thread
  // ends, and pushes are ignored until the next enable().
  void enable() { thread_.open(false); }
  void stop() { thread_.close(); }
  // Queues a block of planar float samples (takes a reference); starts the thread on first use.
  void push(const AVFrame* audio);
  void setGainDb(double db) { gain_.store(static_cast<float>(std::pow(10.0, db / 20.0))); }
  // False once opening the audio output has failed (no device).
  bool available() const { return !unavailable_.load(); }

 private:
  struct Blocks {
    std::deque<AVFramePtr> frames;
    bool empty() const { return frames.empty(); }
    AVFramePtr take() {
      AVFramePtr f = std::move(frames.front());
      frames.pop_front();
      return f;
    }
    void clear() { frames.clear(); }
    void abandon() { frames.clear(); }
  };
  struct SoundFormat {
    int channels = 0, rate = 0;
    bool operator==(const SoundFormat&) const = default;
  };
  // The sound device of one run of the thread.
  class Device {
   public:
    explicit Device(AudioOutput& owner) : owner_(owner) {}
    std::optional<SoundFormat> formatOf(const AVFramePtr& f) const;
    DeviceOutputPtr open(const SoundFormat& format);
    DeviceWrite write(AVFormatContext* oc, const AVFramePtr& f, const SoundFormat& format);

   private:
    AudioOutput& owner_;
    AVPacketPtr pkt_ = makePacket();
    std::vector<float> packed_;
    int64_t pts_ = 0;
  };

  std::atomic<float> gain_{1.0f};
  std::atomic<bool> unavailable_{false};
  // Last: the thread ends before the state its device reads goes away.
  DeviceOutputThread<Blocks, Device> thread_{[this] { return Device(*this); }};
};

}  // namespace kv::media
