#pragma once
// The thread behind an output device written through libavdevice (the machine's sound output,
// a V4L2 video output): a bounded queue filled by the media threads, and one thread that opens
// the device for the format of what it is given, reopens it when that format changes, and
// writes one item at a time. Internal to sdk/.
//
// What differs between outputs comes in two small types, both used only as described:
//
//   Queue  (touched only under the thread's lock; its drop policy is the output's)
//     bool empty() const;      Item take();      void clear();
//     void abandon();          // the device could not be opened and the thread ended
//
//   Device (constructed at the start of each run and used only by the thread)
//     std::optional<Format> formatOf(const Item&);   // nullopt: the item is skipped
//     DeviceOutputPtr open(const Format&);           // null: cannot open (the device logs why);
//                                                    // the thread ends
//     DeviceWrite write(AVFormatContext*, const Item&, const Format&);

#include "sdk/internal/FFmpeg.h"
#include "platform/ThreadName.h"

extern "C" {
#include <libavdevice/avdevice.h>
}

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace kv::media {

// A device muxer releases the device in its trailer, so closing one writes it first.
struct DeviceOutputDeleter {
  void operator()(AVFormatContext* c) const {
    if (!c) return;
    av_write_trailer(c);
    avformat_free_context(c);
  }
};
using DeviceOutputPtr = std::unique_ptr<AVFormatContext, DeviceOutputDeleter>;

enum class DeviceWrite {
  Done,    // written, or skipped by the output
  Reopen,  // the device failed: open it again for the next item
  Stop,    // the device failed for good: the thread ends
};

template <typename Queue, typename Device>
class DeviceOutputThread {
 public:
  explicit DeviceOutputThread(std::function<Device()> makeDevice) : makeDevice_(std::move(makeDevice)) {}
  ~DeviceOutputThread() { close(); }
  DeviceOutputThread(const DeviceOutputThread&) = delete;
  DeviceOutputThread& operator=(const DeviceOutputThread&) = delete;

  // From now on pushes are taken; with `startNow` the thread starts at once, else with the
  // first item.
  void open(bool startNow) {
    std::lock_guard lock(mutex_);
    accepting_ = true;
    if (startNow) launchLocked();
  }

  // Pushes are ignored again, waiting items are dropped, and the thread ends (joined).
  // open() may follow.
  void close() {
    std::thread t;
    {
      std::lock_guard lock(mutex_);
      accepting_ = false;
      stop_ = true;
      queue_.clear();
      t = std::move(thread_);
    }
    cv_.notify_all();
    if (t.joinable()) t.join();
  }

  // Runs `fill(queue)` under the lock if pushes are taken (it applies the output's drop
  // policy and queues the item), starting the thread if it is not running, then wakes it.
  template <typename Fill>
  void push(Fill&& fill) {
    {
      std::lock_guard lock(mutex_);
      if (!accepting_) return;
      if (!thread_.joinable()) launchLocked();
      fill(queue_);
    }
    cv_.notify_one();
  }

 private:
  using Item = decltype(std::declval<Queue&>().take());
  using Format = typename decltype(std::declval<Device&>().formatOf(std::declval<const Item&>()))::value_type;

  void launchLocked() {
    if (thread_.joinable()) return;
    stop_ = false;
    thread_ = std::thread([this] {
      platform::nameThisThread("kv-device-out");
      run();
    });
  }

  void run() {
    static std::once_flag registered;
    std::call_once(registered, [] { avdevice_register_all(); });
    Device device = makeDevice_();
    DeviceOutputPtr oc;
    Format format{};
    while (true) {
      Item item;
      {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
        if (stop_) return;
        item = queue_.take();
      }
      std::optional<Format> wanted = device.formatOf(item);
      if (!wanted) continue;
      if (!oc || !(*wanted == format)) {
        oc.reset();
        format = *wanted;
        oc = device.open(format);
        if (!oc) {
          std::lock_guard lock(mutex_);
          queue_.abandon();
          return;
        }
      }
      switch (device.write(oc.get(), item, format)) {
        case DeviceWrite::Done: break;
        case DeviceWrite::Reopen: oc.reset(); break;
        case DeviceWrite::Stop: return;
      }
    }
  }

  const std::function<Device()> makeDevice_;
  std::mutex mutex_;
  std::condition_variable cv_;
  Queue queue_;
  bool accepting_ = false;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace kv::media
