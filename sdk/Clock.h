#pragma once
// The time source that paces players and generators. Injected so that tests can drive pacing
// deterministically (ManualClock) instead of waiting in real time.
//
// now() is microseconds on the Unix epoch's scale: the same scale as a frame's capture time, so
// a player can compare "now" with the capture time of the frame it presents. It never steps:
// pacing, the buffer's time line and retention run on it, while a wall-clock step (an operator
// setting the time, NTP) changes only wallNow(), which is a label.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace kv::media {

// The machine's monotonic clock in microseconds, on an epoch of its own: for intervals,
// deadlines and retries that a wall-clock step must not stretch or cut short.
int64_t monotonicUs();

class Clock {
 public:
  virtual ~Clock() = default;
  virtual int64_t now() const = 0;
  // The wall clock as it reads now, for labels only.
  virtual int64_t wallNow() const { return now(); }
  // Returns when now() >= timeUs, or after at most maxWait of real time (so that the caller
  // can look at its stop flag), whichever comes first.
  virtual void sleepUntil(int64_t timeUs, std::chrono::microseconds maxWait) = 0;
  // Wakes every sleepUntil() at once (used when stopping a thread).
  virtual void wakeAll() {}

  // The process-wide wall clock.
  static std::shared_ptr<Clock> system();
};

// The monotonic clock, put on the epoch's scale by reading the wall clock once, when the clock
// is made; wallNow() reads the wall clock each time.
class SystemClock final : public Clock {
 public:
  SystemClock();
  // For tests: the wall clock to read instead of the system's (us since the epoch).
  explicit SystemClock(std::function<int64_t()> wallSource);
  int64_t now() const override;
  int64_t wallNow() const override;
  void sleepUntil(int64_t timeUs, std::chrono::microseconds maxWait) override;
  void wakeAll() override;

 private:
  std::function<int64_t()> wall_;
  int64_t offsetUs_ = 0;  // wall clock minus the monotonic clock, when made
  std::mutex mutex_;
  std::condition_variable cv_;
  uint64_t wakeGeneration_ = 0;
};

// Time moves only when a test moves it. Sleepers wake as soon as set()/advance() reach their
// target.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(int64_t startUs = 1'700'000'000'000'000) : now_(startUs) {}
  int64_t now() const override;
  void sleepUntil(int64_t timeUs, std::chrono::microseconds maxWait) override;
  void wakeAll() override;
  void set(int64_t timeUs);
  void advance(int64_t deltaUs);

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  int64_t now_;
  uint64_t wakeGeneration_ = 0;
};

}  // namespace kv::media
