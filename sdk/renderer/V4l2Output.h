#pragma once
// A source's pictures written to a V4L2 video output device (libavdevice's v4l2 muxer,
// uncompressed YUV 4:2:0 at the source's size), on its own thread. Internal to sdk/renderer.
//
// Queue policy: only the newest picture waits; a picture replaced before it was written is
// counted as dropped (an output device shows the present, it does not catch up).

#include "sdk/MPlatform.h"
#include "sdk/internal/DeviceOutputThread.h"
#include "sdk/internal/FFmpeg.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kv::media {

// (device path, card name) of every V4L2 device that can output video.
std::vector<std::pair<std::string, std::string>> v4l2OutputDevices();

class V4l2Output {
 public:
  explicit V4l2Output(std::string path) : path_(std::move(path)) {}
  ~V4l2Output() { stop(); }
  V4l2Output(const V4l2Output&) = delete;
  V4l2Output& operator=(const V4l2Output&) = delete;
  // Checks that the device opens for writing, then starts the thread.
  MResult start(const std::shared_ptr<IMObject>& source);
  void stop();
  bool failed() const { return failed_.load(); }
  uint64_t dropped() const { return dropped_.load(); }

 private:
  // The newest picture; one replaced before it was written counts as dropped.
  struct Newest {
    MFramePtr waiting;
    bool empty() const { return !waiting; }
    MFramePtr take() { return std::move(waiting); }
    void clear() { waiting.reset(); }
    void abandon() {}
  };
  struct PictureSize {
    int width = 0, height = 0;
    bool operator==(const PictureSize&) const = default;
  };
  // The device of one run of the thread.
  class Device {
   public:
    explicit Device(V4l2Output& owner) : owner_(owner) {}
    std::optional<PictureSize> formatOf(const MFramePtr& f) const;
    DeviceOutputPtr open(const PictureSize& size);
    DeviceWrite write(AVFormatContext* oc, const MFramePtr& f, const PictureSize& size);

   private:
    V4l2Output& owner_;
    SwsContextPtr sws_;
    AVPacketPtr pkt_ = makePacket();
    int64_t pts_ = 0;
  };

  struct Gate {
    std::mutex mutex;
    V4l2Output* out = nullptr;
  };
  const std::string path_;
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
  std::weak_ptr<IMObject> source_;
  uint64_t sinkId_ = 0;
  std::atomic<bool> failed_{false};
  std::atomic<uint64_t> dropped_{0};
  // Last: the thread ends before the state its device reads goes away.
  DeviceOutputThread<Newest, Device> thread_{[this] { return Device(*this); }};
};

}  // namespace kv::media
