// The player's pieces that hold the delay to the frame, without media: the schedule that maps
// the time line to the wall clock, the samples per picture period, and the readers' bounded
// queue of decoded audio.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

#include "sdk/internal/DecodedAudioQueue.h"
#include "sdk/player/Presenter.h"

using namespace kv::media;

namespace {

constexpr double kNtscPeriod = 1001 / 30000.0;

// The exact wall time of tick k at 29.97, in microseconds from the anchor.
double exactOffsetUs(int64_t k) { return static_cast<double>(k) * 1001.0 * 1e6 / 30000.0; }

// Every tick is placed from the anchor: a rounded period added tick after tick would drift by a
// third of a microsecond a frame, 36 ms over an hour on air.
TEST(PlayerSchedule, TicksStayOnTheExactRateOverAnHour) {
  Schedule s;
  s.anchor(1'700'000'000'000'000, 12.5);
  for (int64_t k : {int64_t{1}, int64_t{2}, int64_t{30}, int64_t{1001}, int64_t{107'892}}) {
    SCOPED_TRACE(k);
    s.tick = k;
    EXPECT_LE(std::fabs(static_cast<double>(s.dueUs(kNtscPeriod) - s.anchorWallUs) - exactOffsetUs(k)), 1.0);
    // The picture shown at a tick is the one that far along the time line.
    EXPECT_NEAR(s.tickTime(kNtscPeriod) - 12.5, exactOffsetUs(k) / 1e6, 1e-9);
  }
}

// Anchoring again on the schedule's own point of a tick moves nothing: the later ticks fall on
// the same wall times and show the same times as without it. Anchoring on another point starts
// the count there.
TEST(PlayerSchedule, AnchoringAgainOnItsOwnPointKeepsTheMapping) {
  Schedule kept;
  kept.anchor(5'000'000, 100.0);
  for (int i = 0; i < 250; ++i) kept.advance();

  Schedule again = kept;
  again.anchor(kept.dueUs(kNtscPeriod), kept.tickTime(kNtscPeriod));
  EXPECT_EQ(again.tick, 0);
  for (int i = 0; i < 5000; ++i) {
    ASSERT_LE(std::llabs(again.dueUs(kNtscPeriod) - kept.dueUs(kNtscPeriod)), 1) << "tick " << i;
    ASSERT_NEAR(again.tickTime(kNtscPeriod), kept.tickTime(kNtscPeriod), 1e-6) << "tick " << i;
    again.advance();
    kept.advance();
  }

  Schedule moved = kept;
  moved.anchor(9'000'000, 42.0);
  EXPECT_EQ(moved.dueUs(kNtscPeriod), 9'000'000);
  EXPECT_EQ(moved.tickTime(kNtscPeriod), 42.0);
  moved.advance();
  EXPECT_EQ(moved.dueUs(kNtscPeriod), 9'000'000 + 33'367);
}

// The audio of each picture period is counted from the period's ends, so that the sum over the
// periods is the sum at the exact rate, with the counts alternating where the rate is not whole.
TEST(PlayerSchedule, SamplesPerPeriodNeverDriftFromThePictureRate) {
  struct Case {
    const char* what;
    double period;
    int rate;
    int fewest, most;
  };
  const Case cases[] = {
      {"29.97 at 48 kHz", kNtscPeriod, 48000, 1601, 1602},
      {"59.94 at 48 kHz", 1001 / 60000.0, 48000, 800, 801},
      {"25 at 48 kHz", 1 / 25.0, 48000, 1920, 1920},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (double start : {0.0, 3600.0 + 0.25}) {
      const int periods = 30000;
      int64_t total = 0;
      int fewest = INT32_MAX, most = 0;
      for (int k = 0; k < periods; ++k) {
        const int n = AudioMixer::periodSamples(start + k * c.period, c.period, c.rate);
        total += n;
        fewest = std::min(fewest, n);
        most = std::max(most, n);
      }
      EXPECT_LE(std::llabs(total - std::llround(periods * c.period * c.rate)), 1) << "from " << start;
      EXPECT_EQ(fewest, c.fewest);
      EXPECT_EQ(most, c.most);
    }
  }
}

// A reader read without a player keeps the newest audio: the oldest frames make room, and each
// one dropped is counted.
TEST(DecodedAudioQueue, KeepsTheNewestWithinItsBoundAndCountsWhatItDrops) {
  DecodedAudioQueue q(3);
  double t = -1;
  EXPECT_EQ(q.pop(t), nullptr);
  for (int i = 0; i < 5; ++i) {
    AVFramePtr f = makeFrame();
    f->nb_samples = 100 + i;
    q.push(i * 0.5, std::move(f));
  }
  EXPECT_EQ(q.depth(), 3u);
  EXPECT_EQ(q.pushed(), 5u);
  EXPECT_EQ(q.dropped(), 2u);
  for (int i = 2; i < 5; ++i) {
    AVFramePtr f = q.pop(t);
    ASSERT_TRUE(f);
    EXPECT_EQ(t, i * 0.5);
    EXPECT_EQ(f->nb_samples, 100 + i);
  }
  EXPECT_EQ(q.depth(), 0u);
  q.push(9.0, makeFrame());
  q.clear();
  EXPECT_EQ(q.pop(t), nullptr);
  EXPECT_EQ(q.pushed(), 6u) << "a seek empties the queue, not its counts";
}

}  // namespace
