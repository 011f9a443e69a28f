/*
 * Keeps time in microseconds and lets threads sleep until a moment on that scale. SystemClock adds
 * a fixed offset to the steady clock, while ManualClock holds a number under its mutex. Both sleep
 * on a condition variable and compare a generation counter, which wakeAll() raises under the same
 * mutex before it notifies.
 */
#include "sdk/Clock.h"

#include <algorithm>

namespace kv::media {

std::shared_ptr<Clock> Clock::system() {
  static std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
  return clock;
}

namespace {
int64_t systemWallUs() {
  using namespace std::chrono;
  return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}
}  // namespace

SystemClock::SystemClock() : SystemClock(&systemWallUs) {}

// wall_ has to stay declared before offsetUs_, whose initialiser calls it. With the wall at 1000
// and the steady clock at 300 the offset is 700, so now() gives 1050 once the steady clock reads
// 350.
SystemClock::SystemClock(std::function<int64_t()> wallSource)
    : wall_(std::move(wallSource)), offsetUs_(wall_() - monotonicUs()) {}

int64_t monotonicUs() {
  using namespace std::chrono;
  return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

int64_t SystemClock::now() const { return monotonicUs() + offsetUs_; }

int64_t SystemClock::wallNow() const { return wall_(); }

void SystemClock::sleepUntil(int64_t timeUs, std::chrono::microseconds maxWait) {
  int64_t delta = timeUs - now();
  if (delta <= 0) return;
  auto wait = std::min(std::chrono::microseconds(delta), maxWait);
  std::unique_lock lock(mutex_);
  // Remembered under the lock so that a spurious wake-up, which leaves the counter unchanged, goes
  // back to waiting.
  uint64_t gen = wakeGeneration_;
  cv_.wait_for(lock, wait, [&] { return wakeGeneration_ != gen; });
}

void SystemClock::wakeAll() {
  {
    std::lock_guard lock(mutex_);
    ++wakeGeneration_;
  }
  cv_.notify_all();
}

int64_t ManualClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

void ManualClock::sleepUntil(int64_t timeUs, std::chrono::microseconds maxWait) {
  std::unique_lock lock(mutex_);
  uint64_t gen = wakeGeneration_;
  // maxWait runs in real time even though now_ does not. A target already reached returns at once,
  // as the predicate is tested before the first wait.
  cv_.wait_for(lock, maxWait, [&] { return now_ >= timeUs || wakeGeneration_ != gen; });
}

void ManualClock::wakeAll() {
  {
    std::lock_guard lock(mutex_);
    ++wakeGeneration_;
  }
  cv_.notify_all();
}

void ManualClock::set(int64_t timeUs) {
  {
    std::lock_guard lock(mutex_);
    now_ = timeUs;
  }
  cv_.notify_all();
}

void ManualClock::advance(int64_t deltaUs) {
  {
    std::lock_guard lock(mutex_);
    now_ += deltaUs;
  }
  cv_.notify_all();
}

}  // namespace kv::media
