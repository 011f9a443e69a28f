#pragma once
// Decoded audio waiting for the player, in decoding order, each frame with its place on the
// reader's time line (seconds). Both readers (the delay buffer's and a media file's) hold one.
//
// Bounded by frames: when full, the oldest frame is dropped and counted. The player takes audio
// as it presents pictures; a reader read without one keeps only the newest few seconds.
// Not thread-safe: its reader's thread alone touches it.

#include <cstddef>
#include <cstdint>
#include <atomic>
#include <deque>
#include <utility>

#include "sdk/internal/FFmpeg.h"

namespace kv::media {

class DecodedAudioQueue {
 public:
  explicit DecodedAudioQueue(size_t capacity) : capacity_(capacity) {}

  void push(double timeSec, AVFramePtr frame) {
    frames_.emplace_back(timeSec, std::move(frame));
    ++pushed_;
    while (frames_.size() > capacity_) {
      frames_.pop_front();
      ++dropped_;
    }
  }

  // The oldest frame and its time, or null when empty.
  AVFramePtr pop(double& timeSec) {
    if (frames_.empty()) return {};
    timeSec = frames_.front().first;
    AVFramePtr f = std::move(frames_.front().second);
    frames_.pop_front();
    return f;
  }

  // A seek: what was queued belongs to the old position. The counters keep counting.
  void clear() { frames_.clear(); }

  size_t depth() const { return frames_.size(); }
  size_t capacity() const { return capacity_; }
  uint64_t pushed() const { return pushed_; }
  // Any thread: the player reports it while its reading thread pushes.
  uint64_t dropped() const { return dropped_.load(); }

 private:
  std::deque<std::pair<double, AVFramePtr>> frames_;
  size_t capacity_;
  uint64_t pushed_ = 0;
  std::atomic<uint64_t> dropped_{0};
};

}  // namespace kv::media
