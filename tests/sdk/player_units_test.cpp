// The player's pieces that hold the delay to the frame, without media: the schedule that maps
// the time line to the wall clock (also slowed down while the delay is rebuilt), the samples
// per picture period, the mixer's stretched and cross-faded sound, and the readers' bounded
// queue of decoded audio.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <deque>
#include <vector>

#include "sdk/internal/DecodedAudioQueue.h"
#include "sdk/internal/AudioTrack.h"
#include "sdk/player/Presenter.h"

extern "C" {
#include <libavutil/channel_layout.h>
}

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

// The audio of each picture period comes from one running count, so that the sum over the
// periods is the sum at the exact rate, with the counts alternating where the rate is not whole.
// At 29.97 and 44.1 kHz every 100th period's ends fall on a half sample, where rounding each end
// from its own time gains or loses a sample.
TEST(PlayerSchedule, SamplesPerPeriodNeverDriftFromThePictureRate) {
  struct Case {
    const char* what;
    double period;
    int rate;
    int fewest, most;
  };
  const Case cases[] = {
      {"29.97 at 48 kHz", kNtscPeriod, 48000, 1601, 1602},
      {"29.97 at 44.1 kHz", kNtscPeriod, 44100, 1471, 1472},
      {"59.94 at 44.1 kHz", 1001 / 60000.0, 44100, 735, 736},
      {"59.94 at 48 kHz", 1001 / 60000.0, 48000, 800, 801},
      {"25 at 48 kHz", 1 / 25.0, 48000, 1920, 1920},
      {"25 at 44.1 kHz", 1 / 25.0, 44100, 1764, 1764},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (double start : {0.0, 3600.0 + 0.25, 12345.678}) {
      const int periods = 30000;
      PeriodSampleCount count;
      int64_t total = 0;
      int fewest = INT32_MAX, most = 0;
      for (int k = 0; k < periods; ++k) {
        const int n = count.next(start + k * c.period, c.period, c.rate);
        total += n;
        fewest = std::min(fewest, n);
        most = std::max(most, n);
      }
      EXPECT_EQ(total, std::llround((start + periods * c.period) * c.rate) - std::llround(start * c.rate))
          << "from " << start;
      EXPECT_EQ(fewest, c.fewest);
      EXPECT_EQ(most, c.most);
    }
  }
}

// A period that does not follow on from the last one starts the count at its own time; one
// that follows within a sample runs on from where the last ended.
TEST(PlayerSchedule, SampleCountStartsAgainAfterAJumpOrAnotherRate) {
  PeriodSampleCount count;
  EXPECT_EQ(count.next(0.0, 0.04, 48000), 1920);
  // Starting 0.9 sample late rounds to sample 1921; the count runs on from 1920 instead, to the
  // end rounded from this period's time (3841).
  EXPECT_EQ(count.next(0.04 + 0.9 / 48000, 0.04, 48000), 1921);
  EXPECT_EQ(count.next(10.0, 0.04, 48000), 1920) << "a jump";
  PeriodSampleCount other;
  EXPECT_EQ(other.next(0.0, 0.5, 44100), 22050) << "a first period";
  EXPECT_EQ(other.next(0.5, 0.5, 48000), 24000) << "another rate: counted from its own time";
}

// A reader read without a player keeps the newest audio: the oldest frames make room, and each
// one dropped is counted.
// Slowing the schedule keeps the tick where it was and then shows the time line (1 − r) periods
// a tick: the delay on air grows by r periods a tick, measured from the anchor's capture time,
// and speeding up again moves nothing either.
TEST(PlayerSchedule, ChangingSpeedKeepsTheTickAndGrowsTheDelayAtTheRate) {
  for (double r : {0.05, 0.2}) {
    SCOPED_TRACE(r);
    Schedule s;
    const int64_t capture = 1'700'000'000'000'000;
    s.anchor(capture + 3'000'000, 40.0, capture);  // on air 3 s after capture
    s.tick = 100;
    const int64_t wall = s.dueUs(kNtscPeriod);
    const double time = s.tickTime(kNtscPeriod);
    ASSERT_EQ(*s.lagUs(kNtscPeriod), 3'000'000);
    s.setSpeed(1 - r, kNtscPeriod);
    EXPECT_EQ(s.dueUs(kNtscPeriod), wall);
    EXPECT_NEAR(s.tickTime(kNtscPeriod), time, 1e-9);
    EXPECT_NEAR(*s.lagUs(kNtscPeriod), 3'000'000, 1);
    s.tick = 300;  // ten seconds on air
    EXPECT_NEAR(*s.lagUs(kNtscPeriod) - 3e6, 300 * kNtscPeriod * r * 1e6, 2);
    const int64_t lag = *s.lagUs(kNtscPeriod);
    const int64_t wall2 = s.dueUs(kNtscPeriod);
    s.setSpeed(1, kNtscPeriod);
    EXPECT_EQ(s.dueUs(kNtscPeriod), wall2);
    s.tick = 1000;
    EXPECT_NEAR(*s.lagUs(kNtscPeriod), lag, 2) << "real time again: the delay stays";
  }
  Schedule unknown;
  unknown.anchor(5, 1.0);
  EXPECT_FALSE(unknown.lagUs(kNtscPeriod)) << "no capture time, no delay to tell";
}

// The mixer's output of a 1 kHz tone, period by period, at the given speed per tick.
struct MixRun {
  std::shared_ptr<AudioTrack> track = std::make_shared<AudioTrack>();
  AudioMixer mixer{track};
  std::optional<M_VID_PROPS> video;
  std::optional<M_AUD_PROPS> audio = M_AUD_PROPS{2, 48000, 32};
  std::vector<int> map;
  std::deque<Sound> sounds;
  double fed = 0;  // time line seconds of tone handed to the mixer
  uint64_t serial = 1;
  std::vector<float> out;  // channel 0 of everything mixed
  std::vector<float> right;

  // Tone on the time line from `from` to `to`, in 1024-sample frames as a decoder gives them.
  void feedTone(double from, double to, double freq = 1000, float amplitude = 0.5f) {
    for (double t = from; t < to; t += 1024 / 48000.0) {
      AVFramePtr f = makeFrame();
      f->format = AV_SAMPLE_FMT_FLTP;
      av_channel_layout_default(&f->ch_layout, 2);
      f->sample_rate = 48000;
      f->nb_samples = 1024;
      if (av_frame_get_buffer(f.get(), 0) < 0) return;
      for (int c = 0; c < 2; ++c) {
        float* p = reinterpret_cast<float*>(f->extended_data[c]);
        for (int i = 0; i < 1024; ++i) {
          const double at = std::llround(t * 48000) + i;
          p[i] = amplitude * static_cast<float>(std::sin(2 * M_PI * freq * at / 48000.0));
        }
      }
      sounds.push_back({std::move(f), t, serial});
    }
  }
  // One tick at `time`; returns the samples it made.
  int tick(double time, double speed) {
    const OutputLayout layout{video, M_VID_PROPS{}, audio, 2, 640, 360, map};
    M_ANC_DATA levels{};
    AVFramePtr a = mixer.mix(sounds, serial, false, layout, time, kNtscPeriod, speed, levels);
    if (!a) return 0;
    const float* p0 = reinterpret_cast<const float*>(a->extended_data[0]);
    const float* p1 = reinterpret_cast<const float*>(a->extended_data[1]);
    out.insert(out.end(), p0, p0 + a->nb_samples);
    right.insert(right.end(), p1, p1 + a->nb_samples);
    return a->nb_samples;
  }
};

// The frequency of a tone in samples [from, from + n), from its zero crossings (interpolated).
double toneFrequency(const std::vector<float>& s, size_t from, size_t n) {
  double first = -1, last = -1;
  int crossings = 0;
  for (size_t i = from + 1; i < from + n && i < s.size(); ++i) {
    if (s[i - 1] < 0 && s[i] >= 0) {
      const double at = static_cast<double>(i - 1) + s[i - 1] / (s[i - 1] - s[i]);
      if (first < 0) first = at;
      else ++crossings;
      last = at;
    }
  }
  return crossings > 0 ? crossings * 48000.0 / (last - first) : 0;
}

// Slowed down by up to a fifth, a tone keeps its pitch in every 50 ms and on the whole, both
// channels stay in step, and the output still comes at the picture rate; going into and out of
// the stretch does not click.
TEST(PlayerAudioMixer, StretchedToneKeepsItsPitchWithoutClicks) {
  for (double speed : {0.95, 0.8}) {
    SCOPED_TRACE(speed);
    MixRun run;
    run.feedTone(0, 12);
    double time = 0;
    int made = 0;
    const int plainTicks = 30, slowTicks = 240;
    for (int k = 0; k < plainTicks; ++k, time += kNtscPeriod) made += run.tick(time, 1);
    const size_t slowFrom = run.out.size();
    for (int k = 0; k < slowTicks; ++k, time += kNtscPeriod * speed) made += run.tick(time, speed);
    const size_t slowTo = run.out.size();
    for (int k = 0; k < plainTicks; ++k, time += kNtscPeriod) made += run.tick(time, 1);

    // The output's own rate: samples per picture, whatever the speed.
    EXPECT_NEAR(made, (2 * plainTicks + slowTicks) * kNtscPeriod * 48000, 2);
    // Skip the first window of the stretch, which fades in.
    const size_t window = 2400;
    for (size_t at = slowFrom + window; at + window <= slowTo; at += window) {
      const double f = toneFrequency(run.out, at, window);
      EXPECT_NEAR(f, 1000, 50) << "window at " << (at - slowFrom) / 48000.0 << " s into the stretch";
    }
    EXPECT_NEAR(toneFrequency(run.out, slowFrom + window, slowTo - slowFrom - 2 * window), 1000, 5);
    for (size_t i = slowFrom; i < slowTo; ++i) ASSERT_EQ(run.out[i], run.right[i]) << "channels out of step at " << i;
    // A click is a step no 1 kHz tone at 0.5 makes between two samples (at most 0.065).
    float step = 0;
    for (size_t i = 1; i < run.out.size(); ++i) step = std::max(step, std::fabs(run.out[i] - run.out[i - 1]));
    EXPECT_LT(step, 0.1) << "a click";
  }
}

// A jump asked to be smooth (a dump) fades from the old place into the new one in 10 ms; any
// other jump cuts, as before.
TEST(PlayerAudioMixer, ACrossfadedJumpHasNoStepAndAPlainJumpCuts) {
  for (bool smooth : {true, false}) {
    SCOPED_TRACE(smooth);
    MixRun run;
    run.feedTone(0, 1);
    double time = 0;
    for (int k = 0; k < 10; ++k, time += kNtscPeriod) run.tick(time, 1);
    // The new place five seconds on has the tone upside down: a cut there steps by twice
    // what the tone is at that moment.
    if (smooth) run.mixer.crossfadeNextJump();
    run.serial = 2;
    run.sounds.clear();
    run.feedTone(time + 5, time + 6, 1000, -0.5f);
    const size_t at = run.out.size();
    run.tick(time + 5, 1);
    ASSERT_GT(std::fabs(run.out[at - 1]), 0.2) << "the old tone must be away from zero for a cut to show";
    float step = 0;
    for (size_t i = at - 1; i < at + 480; ++i) step = std::max(step, std::fabs(run.out[i + 1] - run.out[i]));
    if (smooth) EXPECT_LT(step, 0.1);
    else EXPECT_GT(step, 0.1);
  }
}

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
