/*
 * Paces generated frames on a thread of its own: each pass waits until the next frame index is
 * due, draws its picture and sound and hands them to the sink. Due times all count from one start
 * time, so a late wake-up does not shift later frames.
 */
#include "sdk/live/TestPatternSource.h"

#include "platform/Log.h"
#include "platform/ThreadName.h"

namespace kv::media {

namespace {
// A late frame is still produced up to this much behind; beyond it the pattern jumps to the
// present, as a camera would, so the capture time never lags the clock by more.
constexpr int64_t kMaxLateUs = 500'000;
}  // namespace

TestPatternSource::TestPatternSource(const TestPatternConfig& config, std::shared_ptr<Clock> clock)
    : pattern_(config), clock_(std::move(clock)) {}

TestPatternSource::~TestPatternSource() { stop(); }

// The sink is kept as a bare pointer and called from the new thread, so it must stay valid until
// stop() has joined.
MResult TestPatternSource::start(LiveSourceSink* sink) {
  if (thread_.joinable()) return MResult::Fail("test pattern already running");
  sink_ = sink;
  stop_ = false;
  thread_ = std::thread([this] {
    platform::nameThisThread("kv-pattern");
    run();
  });
  return MResult::Ok();
}

void TestPatternSource::stop() {
  stop_ = true;
  // Comes after the flag is set, so a loop woken here sees it and ends.
  if (clock_) clock_->wakeAll();
  if (thread_.joinable()) thread_.join();
}

void TestPatternSource::run() {
  const TestPatternConfig& cfg = pattern_.config();
  sink_->onSourceState(true, "test pattern running");
  const int64_t startUs = clock_->now();
  int64_t index = 0;
  while (!stop_) {
    const int64_t due = startUs + pattern_.frameOffsetUs(index);
    if (clock_->now() < due) {
      clock_->sleepUntil(due, std::chrono::milliseconds(20));
      continue;
    }
    const int64_t late = clock_->now() - due;
    if (late > kMaxLateUs) {
      // Index due now, rounded to nearest: at 25 fps, 2 s after the start gives 50, so a loop
      // stuck at 30 skips 20.
      const int64_t target = av_rescale(clock_->now() - startUs, cfg.frameRate.num,
                                        int64_t{1000000} * cfg.frameRate.den);
      const int64_t jumped = target - index;
      skipped_ += static_cast<uint64_t>(jumped);
      kv::log::writef(kv::log::Level::Warning, "live", "test pattern %lld ms behind the clock: %lld frames skipped",
                      static_cast<long long>(late / 1000), static_cast<long long>(jumped));
      index = target;
      continue;
    }
    SourceFrame frame;
    frame.video = pattern_.video(index, due);
    frame.audio = pattern_.audio(index);
    frame.captureTimeUs = due;
    frame.frameRate = cfg.frameRate;
    // Without a picture the frame's sound is dropped too, but the index still advances.
    if (frame.video) sink_->onFrame(std::move(frame));
    ++index;
  }
}

}  // namespace kv::media
