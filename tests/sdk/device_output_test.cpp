// The thread shared by the device outputs, driven by a stand-in device that writes to
// FFmpeg's null muxer and records what it was asked to do.

#include "sdk/internal/DeviceOutputThread.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace {

using kv::media::DeviceOutputPtr;
using kv::media::DeviceWrite;

// (format, value); a negative format is an item the device skips.
using Item = std::pair<int, int>;

// What the test thread and the output's thread share. The mutex guards every field, and shared_ptr
// copies keep the record alive after a device or queue is gone. The -1 in failOn and holdOn
// matches no item, as the tests use values from 10 up.
struct Record {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<int> opens;      // the format of every open
  std::vector<int> written;    // the value of every item written
  int devices = 0;             // runs of the thread (a device each)
  int clears = 0, abandons = 0, failures = 0;
  bool openFails = false;
  int failOn = -1;             // the value whose write fails
  DeviceWrite failure = DeviceWrite::Reopen;
  int holdOn = -1;             // the value whose write waits for release()
  bool holding = false;

  // Changing holdOn is what ends the wait in write(); the notification alone would find the
  // condition still false.
  void release() {
    std::lock_guard lock(mutex);
    holdOn = -1;
    cv.notify_all();
  }
  // Returns a copy made under the lock, so a test can compare a vector while the output's thread
  // goes on appending to the original.
  template <typename T>
  T read(T Record::*field) {
    std::lock_guard lock(mutex);
    return this->*field;
  }
};

// The record stays null until Output::push sets it, so clears before the first push are not
// counted.
struct TestQueue {
  std::shared_ptr<Record> record;
  std::deque<Item> items;
  bool empty() const { return items.empty(); }
  Item take() {
    Item i = items.front();
    items.pop_front();
    return i;
  }
  void clear() {
    items.clear();
    if (!record) return;  // never pushed to
    std::lock_guard lock(record->mutex);
    ++record->clears;
  }
  void abandon() {
    items.clear();
    std::lock_guard lock(record->mutex);
    ++record->abandons;
  }
};

class TestDevice {
 public:
  // The body must use record_, because r is empty once moved from.
  explicit TestDevice(std::shared_ptr<Record> r) : record_(std::move(r)) {
    std::lock_guard lock(record_->mutex);
    ++record_->devices;
  }
  std::optional<int> formatOf(const Item& item) const {
    if (item.first < 0) return std::nullopt;
    return item.first;
  }
  // The attempt is noted before openFails is looked at, so failed opens count too. The lock covers
  // only the record, not the muxer set-up.
  DeviceOutputPtr open(const int& format) {
    {
      std::lock_guard lock(record_->mutex);
      record_->opens.push_back(format);
      if (record_->openFails) return nullptr;
    }
    AVFormatContext* raw = nullptr;
    if (avformat_alloc_output_context2(&raw, nullptr, "null", nullptr) < 0 || !raw) return nullptr;
    // Owns the context through the early return below; ownership passes to the DeviceOutputPtr
    // only once the header is written.
    kv::media::AVFormatOutputPtr c(raw);
    AVStream* st = avformat_new_stream(c.get(), nullptr);
    st->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
    st->codecpar->codec_id = AV_CODEC_ID_PCM_S16LE;
    st->codecpar->sample_rate = 48000;
    av_channel_layout_default(&st->codecpar->ch_layout, 1);
    st->time_base = {1, 48000};
    if (avformat_write_header(c.get(), nullptr) < 0) return nullptr;
    return DeviceOutputPtr(c.release());
  }
  // The order is hold, fail, write: a failing item is counted in failures and never reaches
  // written.
  DeviceWrite write(AVFormatContext* oc, const Item& item, const int&) {
    std::unique_lock lock(record_->mutex);
    if (item.second == record_->holdOn) {
      record_->holding = true;
      // Waiting gives up the mutex, so the test can still read the record and the queue's clear()
      // can count itself during a held write.
      record_->cv.wait(lock, [&] { return record_->holdOn != item.second; });
    }
    if (item.second == record_->failOn) {
      ++record_->failures;
      return record_->failure;
    }
    kv::media::AVPacketPtr pkt = kv::media::makePacket();
    // Two bytes are one mono 16-bit sample, which is why pts goes up by one in the 1/48000 time
    // base.
    if (av_new_packet(pkt.get(), 2) < 0) return DeviceWrite::Stop;
    pkt->pts = pkt->dts = pts_++;
    if (av_write_frame(oc, pkt.get()) < 0) return DeviceWrite::Stop;
    record_->written.push_back(item.second);
    return DeviceWrite::Done;
  }

 private:
  std::shared_ptr<Record> record_;
  int64_t pts_ = 0;
};

// The record is declared before the thread, so it exists when the factory copies it and is
// destroyed after the thread. The factory makes a new TestDevice per call, which is what devices
// counts.
struct Output {
  std::shared_ptr<Record> record = std::make_shared<Record>();
  kv::media::DeviceOutputThread<TestQueue, TestDevice> thread{[r = record] { return TestDevice(r); }};
  void push(Item item) {
    thread.push([&](TestQueue& q) {
      q.record = record;
      q.items.push_back(item);
    });
  }
  bool waitWritten(size_t n) {
    return kv::test::waitUntil([&] { return record->read(&Record::written).size() >= n; }, 5000);
  }
};

TEST(DeviceOutputThread, OpensForEachNewFormatAndWritesEveryItemInOrder) {
  Output out;
  out.thread.open(false);
  // Six items give five writes: 99 has a negative format and is skipped without an open. Going
  // back to format 1 for 14 opens again, hence 1, 2, 1.
  for (Item i : {Item{1, 10}, Item{1, 11}, Item{-1, 99}, Item{2, 12}, Item{2, 13}, Item{1, 14}}) out.push(i);
  ASSERT_TRUE(out.waitWritten(5));
  EXPECT_EQ(out.record->read(&Record::written), (std::vector<int>{10, 11, 12, 13, 14}));
  EXPECT_EQ(out.record->read(&Record::opens), (std::vector<int>{1, 2, 1}));
  EXPECT_EQ(out.record->read(&Record::devices), 1);
}

TEST(DeviceOutputThread, AFailedWriteReopensOrEndsTheRunAsTheDeviceSays) {
  struct Case {
    DeviceWrite failure;
    std::vector<int> writtenAfter;  // of the items 20, 21 (fails), 22, 23
    std::vector<int> opens;
  };
  // With Reopen, 21 is lost rather than retried and 22 goes out after a second open of format 1.
  // With Stop, 22 and 23 are never written and no second open follows.
  for (const Case& c : {Case{DeviceWrite::Reopen, {20, 22, 23}, {1, 1}},
                        Case{DeviceWrite::Stop, {20}, {1}}}) {
    Output out;
    {
      std::lock_guard lock(out.record->mutex);
      out.record->failOn = 21;
      out.record->failure = c.failure;
    }
    out.thread.open(true);
    for (int v : {20, 21, 22, 23}) out.push({1, v});
    if (c.failure == DeviceWrite::Reopen) {
      ASSERT_TRUE(out.waitWritten(3));
    } else {
      ASSERT_TRUE(kv::test::waitUntil([&] { return out.record->read(&Record::failures) == 1; }, 5000));
      // Nothing more is written once the run has ended.
      kv::test::waitUntil([] { return false; }, 300);
    }
    EXPECT_EQ(out.record->read(&Record::written), c.writtenAfter);
    EXPECT_EQ(out.record->read(&Record::opens), c.opens);
    // Closed and opened again, the output writes with a fresh device.
    out.thread.close();
    out.thread.open(false);
    out.push({1, 30});
    // Waits for the last value rather than a count, since the cases differ: 20, 22, 23, 30 against
    // 20, 30.
    ASSERT_TRUE(kv::test::waitUntil([&] {
      auto w = out.record->read(&Record::written);
      return !w.empty() && w.back() == 30;
    }, 5000));
    // Reopening kept the first device, so both cases end with two.
    EXPECT_EQ(out.record->read(&Record::devices), 2);
  }
}

TEST(DeviceOutputThread, ADeviceThatCannotOpenEndsTheRunAndAbandonsTheQueue) {
  Output out;
  {
    std::lock_guard lock(out.record->mutex);
    out.record->openFails = true;
  }
  out.thread.open(false);
  for (int v : {40, 41, 42}) out.push({1, v});
  // Nothing is ever written here, so the abandon is the only sign that the run has ended.
  ASSERT_TRUE(kv::test::waitUntil([&] { return out.record->read(&Record::abandons) == 1; }, 5000));
  // The run is over: later items wait, and no new attempt is made until the output restarts.
  out.push({1, 43});
  kv::test::waitUntil([] { return false; }, 300);
  EXPECT_EQ(out.record->read(&Record::opens), (std::vector<int>{1}));
  EXPECT_TRUE(out.record->read(&Record::written).empty());
  EXPECT_EQ(out.record->read(&Record::devices), 1);
}

TEST(DeviceOutputThread, CloseDropsWaitingItemsAndIgnoresPushesUntilOpened) {
  Output out;
  {
    std::lock_guard lock(out.record->mutex);
    out.record->holdOn = 50;
  }
  out.thread.open(false);
  out.push({1, 50});
  // Once holding is set, 50 has left the queue and sits in write(), so 51 and 52 are sure to be
  // still waiting when close() comes.
  ASSERT_TRUE(kv::test::waitUntil([&] { return out.record->read(&Record::holding); }, 5000));
  out.push({1, 51});
  out.push({1, 52});
  const int clearsBefore = out.record->read(&Record::clears);
  // close() blocks until the held write ends, and this thread is the one that releases it, so
  // calling it here would deadlock.
  std::thread closer([&] { out.thread.close(); });
  // close() empties the queue before it waits for the write in progress.
  const bool cleared =
      kv::test::waitUntil([&] { return out.record->read(&Record::clears) > clearsBefore; }, 5000);
  // Release and join come before the assertion: returning with a joinable std::thread would
  // terminate the program.
  out.record->release();
  closer.join();
  ASSERT_TRUE(cleared);
  out.push({1, 53});  // ignored: closed
  out.thread.open(false);
  out.push({1, 54});
  ASSERT_TRUE(out.waitWritten(2));
  kv::test::waitUntil([] { return false; }, 200);
  // The write in progress is finished, not cancelled, so 50 is there; 51 and 52 were dropped and
  // 53 ignored.
  EXPECT_EQ(out.record->read(&Record::written), (std::vector<int>{50, 54}));
}

}  // namespace
