#pragma once
// A source's pictures written to a V4L2 video output device (libavdevice's v4l2 muxer,
// uncompressed YUV 4:2:0 at the source's size), on its own thread. Internal to sdk/renderer.
//
// Queue policy: only the newest picture waits; a picture replaced before it was written is
// counted as dropped (an output device shows the present, it does not catch up).

#include "sdk/MPlatform.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kv::media {

// (device path, card name) of every V4L2 device that can output video.
std::vector<std::pair<std::string, std::string>> v4l2OutputDevices();

class V4l2Output {
 public:
  explicit V4l2Output(std::string path) : path_(std::move(path)) {}
  ~V4l2Output() { stop(); }
  // Checks that the device opens for writing, then starts the thread.
  MResult start(const std::shared_ptr<IMObject>& source);
  void stop();
  bool failed() const { return failed_.load(); }
  uint64_t dropped() const { return dropped_.load(); }

 private:
  void run();
  struct Gate {
    std::mutex mutex;
    V4l2Output* out = nullptr;
  };
  const std::string path_;
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
  std::weak_ptr<IMObject> source_;
  uint64_t sinkId_ = 0;
  std::mutex mutex_;
  std::condition_variable cv_;
  MFramePtr waiting_;
  bool stop_ = false;
  std::atomic<bool> failed_{false};
  std::atomic<uint64_t> dropped_{0};
  std::thread thread_;
};

}  // namespace kv::media
