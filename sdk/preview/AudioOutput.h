#pragma once
// Sound of a preview or screen output on the machine's default audio output (PulseAudio,
// else ALSA, through libavdevice), on its own thread. A machine without an audio output is
// normal: the first attempt fails, the output stays silent and reports nothing further.
//
// Queue policy: at most half a second of sound waits; older blocks are dropped (a preview's
// sound follows its picture, it never falls behind).

#include "sdk/internal/FFmpeg.h"

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace kv::media {

class AudioOutput {
 public:
  ~AudioOutput() { stop(); }
  // Sound on: blocks pushed from now on are played. Off: the queue is emptied, the thread
  // ends, and pushes are ignored until the next enable().
  void enable();
  void stop();
  // Queues a block of planar float samples (takes a reference); starts the thread on first use.
  void push(const AVFrame* audio);
  void setGainDb(double db) { gain_.store(static_cast<float>(std::pow(10.0, db / 20.0))); }
  // False once opening the audio output has failed (no device).
  bool available() const { return !unavailable_.load(); }

 private:
  void run();
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<AVFramePtr> queue_;
  bool stop_ = false;
  bool enabled_ = false;
  std::thread thread_;
  std::atomic<float> gain_{1.0f};
  std::atomic<bool> unavailable_{false};
};

}  // namespace kv::media
