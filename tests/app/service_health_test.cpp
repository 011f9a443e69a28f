// When the station counts as healthy for the service manager's watchdog: a sequence of
// readings one second apart for each case.
#include "app/ServiceNotifier.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// A default-constructed sample stands for a station that neither plays nor records, so it has no
// movement to show.
HealthSample idle() { return {}; }
HealthSample playing(double position) {
  HealthSample h;
  h.playing = true;
  h.position = position;
  return h;
}
// `std::nullopt` means the recorder reported no length at all, which differs from a length of 0.
// An empty `error` means the buffer can be written.
HealthSample recording(std::optional<double> available, const QString& error = {}) {
  HealthSample h;
  h.recording = true;
  h.bufferAvailable = available;
  h.bufferError = error;
  return h;
}

TEST(StationHealth, EachActivityMustKeepMoving) {
  struct Case {
    const char* what;
    std::vector<HealthSample> samples;  // one a second
    // The verdict expected right after the sample at the same index, so both lists need the same
    // length.
    std::vector<bool> healthy;
  };
  // The stall is timed from the last change, not from the first sample. Positions 1, 2, 2, 2, 2, 2
  // last change at 1 s: 4 s is still healthy (3 s stalled), 5 s is not (4 s stalled). A buffer
  // error gets no such grace: it fails its own sample, and the next one without an error passes.
  const std::vector<Case> cases = {
      {"idle stays healthy", {idle(), idle(), idle(), idle(), idle(), idle()}, {1, 1, 1, 1, 1, 1}},
      {"a player that advances",
       {playing(1), playing(2), playing(3), playing(4), playing(5), playing(6)}, {1, 1, 1, 1, 1, 1}},
      {"a player stuck for longer than the grace",
       {playing(1), playing(2), playing(2), playing(2), playing(2), playing(2)}, {1, 1, 1, 1, 1, 0}},
      {"a player that moves again is healthy again",
       {playing(2), playing(2), playing(2), playing(2), playing(2), playing(3)}, {1, 1, 1, 1, 0, 1}},
      {"a rewind is movement too", {playing(9), playing(9), playing(9), playing(1), playing(1), playing(1)}, {1, 1, 1, 1, 1, 1}},
      {"stopping a stuck player ends the stall",
       {playing(2), playing(2), playing(2), playing(2), playing(2), idle()}, {1, 1, 1, 1, 0, 1}},
      {"a recorder whose buffer grows", {recording(1), recording(2), recording(3), recording(4), recording(5)}, {1, 1, 1, 1, 1}},
      {"a recorder that writes nothing",
       {recording(1), recording(1), recording(1), recording(1), recording(1)}, {1, 1, 1, 1, 0}},
      {"a recorder that never reports a length",
       {recording(std::nullopt), recording(std::nullopt), recording(std::nullopt), recording(std::nullopt),
        recording(std::nullopt)},
       {1, 1, 1, 1, 0}},
      {"a buffer that cannot be written, though its length grows",
       {recording(1), recording(2, QStringLiteral("disco cheio")), recording(3)}, {1, 0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Must hold before the loop, which indexes `healthy` by the position in `samples`.
    ASSERT_EQ(c.samples.size(), c.healthy.size());
    // A new object for each case, because it remembers earlier readings and a stall would
    // otherwise carry over.
    StationHealth health;
    for (size_t i = 0; i < c.samples.size(); ++i) {
      // The clock is an argument in milliseconds, so sample 4 is at 4000 and the test never
      // sleeps.
      const bool ok = health.update(c.samples[i], static_cast<qint64>(i) * 1000);
      EXPECT_EQ(ok, c.healthy[i]) << "second " << i << ": " << health.problem().toStdString();
      // A problem text is present exactly while the verdict is unhealthy, so recovery must clear
      // it.
      EXPECT_EQ(health.problem().isEmpty(), ok);
    }
  }
}

TEST(StationHealth, TheStatusLineNamesTheProblem) {
  kv::engine::StatusSnapshot s;
  s.recording = true;
  s.playingBuffer = true;
  s.playerState = eMS_Running;
  s.delayOnAir = 5.0;
  const QString fine = ServiceStatusLine(s, {});
  EXPECT_TRUE(fine.startsWith(QStringLiteral("recording, player"))) << fine.toStdString();
  EXPECT_TRUE(fine.contains(QStringLiteral("5.0 s behind"))) << fine.toStdString();
  // Same snapshot as above: the problem text alone turns the line into an unhealthy one, and it
  // comes first.
  const QString bad = ServiceStatusLine(s, QStringLiteral("the player has not advanced for 4 s"));
  EXPECT_TRUE(bad.startsWith(QStringLiteral("UNHEALTHY: the player has not advanced"))) << bad.toStdString();
}

}  // namespace
