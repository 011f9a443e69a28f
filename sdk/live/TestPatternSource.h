#pragma once
// Runs the test pattern in real time (or in a test's manual time): one frame per frame period
// of the injected clock, each stamped with its scheduled capture time.
//
// Threads: start and stop come from the owner; the pattern is drawn and the sink called on the
// source's own thread only, so the sink needs no lock against this source.

#include <atomic>
#include <memory>
#include <thread>

#include "sdk/Clock.h"
#include "sdk/live/LiveSource.h"
#include "sdk/live/TestPattern.h"

namespace kv::media {

class TestPatternSource final : public LiveSource {
 public:
  TestPatternSource(const TestPatternConfig& config, std::shared_ptr<Clock> clock);
  ~TestPatternSource() override;

  MResult start(LiveSourceSink* sink) override;
  void stop() override;

  // Frames skipped because the thread fell more than half a second behind the clock.
  uint64_t skippedFrames() const { return skipped_.load(); }

 private:
  void run();

  TestPattern pattern_;
  std::shared_ptr<Clock> clock_;
  LiveSourceSink* sink_ = nullptr;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> skipped_{0};
  std::thread thread_;
};

}  // namespace kv::media
