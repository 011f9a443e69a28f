// Dump and rebuild on a delay buffer written in real time: the delay a dump takes off the air,
// the slower play that earns it back and the return to real time, read from the capture time
// strip of every picture presented and from the sound that goes with it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "sdk/internal/Frame.h"
#include "tests/sdk/player_support.h"

using namespace kv::media;
using namespace kv::test;

namespace {

// What each presented frame showed: its strip's capture time, when it left, and its sound.
struct Presented {
  int64_t captureMs = 0;
  double deliveredS = 0;
  double lag = 0;
  size_t firstSample = 0;  // where its sound starts in `sound`
  int samples = 0;
};

struct Timeline {
  std::vector<Presented> frames;
  std::vector<float> sound;  // channel 0 of every frame, end to end: the output's own time line
};

Timeline timeline(Collector& c) {
  Timeline t;
  std::lock_guard l(c.m);
  for (size_t i = 0; i < c.frames.size(); ++i) {
    auto s = stripOf(c.frames[i]);
    auto* f = dynamic_cast<Frame*>(c.frames[i].get());
    if (!s || !f || !f->audio()) continue;
    Presented p;
    p.captureMs = TimeStripUnwrapMs(*s, c.deliveredAtUs[i] / 1000);
    p.deliveredS = c.deliveredAtUs[i] / 1e6;
    p.lag = (c.deliveredAtUs[i] / 1000 - p.captureMs) / 1000.0;
    p.firstSample = t.sound.size();
    p.samples = f->audio()->nb_samples;
    const float* a = reinterpret_cast<const float*>(f->audio()->extended_data[0]);
    t.sound.insert(t.sound.end(), a, a + p.samples);
    t.frames.push_back(p);
  }
  return t;
}

std::string prop(MFile& player, const char* name) {
  std::string v;
  return player.PropsGet(name, v).ok() ? v : std::string("?");
}

// A player d seconds behind a growing buffer, as GO TO leaves it, with the delay to keep.
struct Delayed : PlayingBuffer {
  using PlayingBuffer::PlayingBuffer;
  bool begin(double d, const char* percent, int recordMs) {
    if (!start(recordMs) || !goTo(length() - d)) return false;
    if (player->PropsSet("object::delay.target", std::to_string(d)).failed()) return false;
    if (player->PropsSet("object::delay.rebuild_percent", percent).failed()) return false;
    return waitForSeekLanded(c, target) && c.waitFor(15);
  }
  bool rebuilding() { return prop(*player, "stat::rebuild.active") == "1"; }
};

// The dump takes its seconds off at once, the rebuild earns them back at r per second with
// pictures repeated one at a time, never two in a row, and then the output runs at real time
// again on exactly the delay set: never a jump, never a hole in the cadence.
TEST(Rebuild, DumpTakesSecondsOffAndRebuildBringsThemBackAtTheRate) {
  const double d = 2.5, n = 1.0, r = 0.2;
  Delayed p("rebuild");
  ASSERT_TRUE(p.begin(d, "20", 4000));
  EXPECT_NEAR(std::atof(prop(*p.player, "stat::delay.on_air").c_str()), d, kFrame);
  ASSERT_TRUE(p.player->PropsSet("object::dump", "1").ok());
  ASSERT_TRUE(kv::test::waitUntil([&] { return p.rebuilding(); }, 3000)) << "no rebuild after the dump";
  const double remaining = std::atof(prop(*p.player, "stat::rebuild.remaining").c_str());
  EXPECT_NEAR(remaining, n / r, 0.5);
  ASSERT_TRUE(kv::test::waitUntil([&] { return !p.rebuilding(); }, static_cast<int>((n / r + 5) * 1000)))
      << "still rebuilding";
  ASSERT_TRUE(p.c.waitFor(p.c.count() + 30));
  Timeline t = timeline(p.c);
  ASSERT_GT(t.frames.size(), 150u);

  // Before: d. Right after: d − n, to the frame.
  EXPECT_NEAR(t.frames.front().lag, d, 2 * kFrame);
  size_t jump = 0;
  while (jump < t.frames.size() && t.frames[jump].lag > d - n / 2) ++jump;
  ASSERT_LT(jump, t.frames.size()) << "the dump never reached the output";
  EXPECT_NEAR(t.frames[jump].lag, d - n, kFrame);
  EXPECT_NEAR(t.frames.back().lag, d, kFrame) << "the delay set is not back";

  // The rebuild: lag grows at r per second of wall time.
  size_t end = jump;
  while (end < t.frames.size() && t.frames[end].lag < d - kFrame / 2) ++end;
  ASSERT_LT(end, t.frames.size());
  const double slope = (t.frames[end].lag - t.frames[jump].lag) / (t.frames[end].deliveredS - t.frames[jump].deliveredS);
  EXPECT_NEAR(slope, r, 0.02);

  // Repeats during the rebuild: about r of the pictures, one at a time.
  int repeats = 0, inARow = 0, most = 0, gapsOver = 0;
  for (size_t i = jump + 1; i <= end; ++i) {
    const bool again = t.frames[i].captureMs == t.frames[i - 1].captureMs;
    repeats += again;
    inARow = again ? inARow + 1 : 0;
    most = std::max(most, inARow);
  }
  EXPECT_EQ(most, 1) << "two repeats in a row";
  EXPECT_NEAR(repeats / double(end - jump), r, 0.04);
  // Nothing jumps after the dump: a picture is the one before or the one after it.
  for (size_t i = jump + 1; i < t.frames.size(); ++i) {
    const int64_t step = t.frames[i].captureMs - t.frames[i - 1].captureMs;
    EXPECT_TRUE(step >= 0 && step <= 40) << "picture " << i << " moved " << step << " ms";
    if (t.frames[i].deliveredS - t.frames[i - 1].deliveredS > 2 * kFrame) ++gapsOver;
  }
  EXPECT_LE(gapsOver, 1) << "the cadence stalled";
  auto last = std::string(prop(*p.player, "object::dump.last"));
  EXPECT_EQ(std::count(last.begin(), last.end(), ','), 4) << last;
}

// A dump is cut to what lies between the picture on air and the live end, and refused with a
// reason when nothing of the buffer is on air; at a rate of 0 the delay stays where the dump
// left it; bad values are refused.
TEST(Rebuild, DumpIsCutToTheDelayRefusedOffAirAndRateZeroKeepsWhatIsLeft) {
  Delayed p("dumpcap");
  auto idle = MFileCreate();
  EXPECT_TRUE(idle->PropsSet("object::dump", "1").failed()) << "nothing loaded";
  for (const char* bad : {"25", "-1", "x"}) EXPECT_TRUE(p.player->PropsSet("object::delay.rebuild_percent", bad).failed()) << bad;
  for (const char* bad : {"0", "-2", "abc", ""}) EXPECT_TRUE(p.player->PropsSet("object::dump", bad).failed()) << bad;

  ASSERT_TRUE(p.begin(2.0, "0", 3000));
  ASSERT_TRUE(p.player->FilePlayPause(0).ok());
  MResult paused = p.player->PropsSet("object::dump", "1");
  EXPECT_TRUE(paused.failed());
  EXPECT_NE(paused.message.find("not playing"), std::string::npos) << paused.message;
  ASSERT_TRUE(p.goTo(p.length() - 2.0));
  ASSERT_TRUE(waitForSeekLanded(p.c, p.target));

  const double onAir = std::atof(prop(*p.player, "stat::delay.on_air").c_str());
  ASSERT_TRUE(p.player->PropsSet("object::dump", "30").ok());
  std::string last = prop(*p.player, "object::dump.last");
  const double from = std::atof(last.c_str());
  const double to = std::atof(last.substr(last.find(',') + 1).c_str());
  EXPECT_GT(to - from, 1.5);
  EXPECT_LE(to - from, onAir + 0.001) << "cut to the delay on air (" << onAir << "): " << last;
  p.c.clear();
  ASSERT_TRUE(p.c.waitFor(90));
  Timeline t = timeline(p.c);
  EXPECT_LT(t.frames.back().lag, 0.5) << "at the live end";
  EXPECT_FALSE(p.rebuilding()) << "a rate of 0 rebuilds nothing";
}

// A jump to the live end while the delay is being rebuilt (a ByPass whose span reaches the
// newest picture does that): the rebuild goes on from there at its rate. Following the live
// end after the jump used to take the newest picture whenever two waited, and the delay stayed
// at what the decoding takes.
TEST(Rebuild, AJumpToTheLiveEndDuringTheRebuildKeepsRebuilding) {
  const double d = 2.0, r = 0.2;
  Delayed p("rebuild_live");
  ASSERT_TRUE(p.begin(d, "20", 3000));
  ASSERT_TRUE(p.player->PropsSet("object::dump", "1").ok());
  ASSERT_TRUE(kv::test::waitUntil([&] { return p.rebuilding(); }, 3000)) << "no rebuild after the dump";
  ASSERT_TRUE(p.seek(p.length()));
  ASSERT_TRUE(p.c.waitFor(30));
  p.c.clear();
  ASSERT_TRUE(p.c.waitFor(90));  // three seconds of pictures
  EXPECT_TRUE(p.rebuilding());
  Timeline t = timeline(p.c);
  ASSERT_GT(t.frames.size(), 60u);
  const Presented& first = t.frames.front();
  const Presented& last = t.frames.back();
  const double slope = (last.lag - first.lag) / (last.deliveredS - first.deliveredS);
  EXPECT_NEAR(slope, r, 0.05) << "the lag went from " << first.lag << " to " << last.lag << " s";
}

// Started at the live end with a delay to keep (build mode), the output builds it up from
// nothing and then holds it.
TEST(Rebuild, StartingAtTheLiveEndBuildsTheDelayUp) {
  const double d = 0.8;
  PlayingBuffer p("build");
  ASSERT_TRUE(p.start(1500));
  ASSERT_TRUE(p.player->PropsSet("object::delay.rebuild_percent", "20").ok());
  ASSERT_TRUE(p.player->PropsSet("object::delay.target", "0.8").ok());
  ASSERT_TRUE(p.seek(p.length()));
  ASSERT_TRUE(kv::test::waitUntil([&] { return prop(*p.player, "stat::rebuild.active") == "1"; }, 3000));
  ASSERT_TRUE(kv::test::waitUntil([&] { return prop(*p.player, "stat::rebuild.active") == "0"; }, 8000));
  p.c.clear();
  ASSERT_TRUE(p.c.waitFor(30));
  Timeline t = timeline(p.c);
  for (const Presented& f : t.frames) EXPECT_NEAR(f.lag, d, kFrame);
}

// Where a burst of tone starts with the picture of its frame, the sound of the burst leaves
// with that picture: within a frame before, during and after a rebuild. Started at the live
// end nothing is decoded ahead for the stretcher at first: the sound stays silent until there
// is, and then comes in where the pictures are rather than late.
TEST(Rebuild, LipSyncHoldsThroughTheRebuild) {
  struct Case {
    const char* name;
    bool fromLiveEnd;
    double settleS;  // seconds after the rebuild starts from which sync is checked
    bool hole;       // a second of the recording missing, pictures and sound, met while rebuilding
  };
  for (const Case& k : {Case{"after a dump", false, 0.0, false}, Case{"from the live end", true, 0.5, false},
                        Case{"over a hole in the pictures", false, 0.0, true}}) {
    SCOPED_TRACE(k.name);
    GenOptions o;
    o.burstEvery = 10;
    Delayed p(k.fromLiveEnd ? "lipsync_live" : k.hole ? "lipsync_hole" : "lipsync", o);
    // An input lost and back: the stand-ins end some time before the returning source's
    // first picture and sound. The hole ends on a key frame, as the source's return does.
    if (k.hole) p.buffer.keepPicture = p.buffer.keepSound = [](int64_t frame) { return frame < 150 || frame >= 180; };
    if (k.hole) {
      ASSERT_TRUE(p.begin(2.0, "20", 3000));
      ASSERT_TRUE(p.player->PropsSet("object::dump", "1.5").ok());
    } else if (k.fromLiveEnd) {
      ASSERT_TRUE(p.start(1500));
      ASSERT_TRUE(p.player->PropsSet("object::delay.rebuild_percent", "20").ok());
      ASSERT_TRUE(p.player->PropsSet("object::delay.target", "1.2").ok());
      ASSERT_TRUE(p.seek(p.length()));
    } else {
      ASSERT_TRUE(p.begin(2.0, "20", 3000));
      ASSERT_TRUE(p.player->PropsSet("object::dump", "0.6").ok());
    }
    ASSERT_TRUE(kv::test::waitUntil([&] { return p.rebuilding(); }, 3000));
    const double startedS = Clock::system()->now() / 1e6;
    ASSERT_TRUE(kv::test::waitUntil([&] { return !p.rebuilding(); }, 9000));
    const double endedS = Clock::system()->now() / 1e6;
    ASSERT_TRUE(p.c.waitFor(p.c.count() + 90));
    const int64_t first = p.buffer.gen.captureUs(0) / 1000;
    Timeline t = timeline(p.c);
    const double rate = 48000;
    int checked = 0, inRebuild = 0;
    double worst = 0;
    for (size_t i = 1; i < t.frames.size(); ++i) {
      const int64_t n = std::llround((t.frames[i].captureMs - first) / (kFrame * 1000));
      if (n % o.burstEvery != 0 || t.frames[i].captureMs == t.frames[i - 1].captureMs) continue;
      if (t.frames[i].deliveredS < startedS + k.settleS) continue;
      // The burst's first sound within two frames either side of its picture.
      const double pictureAt = t.frames[i].firstSample / rate;
      const size_t from = t.frames[i].firstSample > 3200 ? t.frames[i].firstSample - 3200 : 0;
      // The onset: the first sample at half the burst's level after 10 ms below it (the
      // encoder's pre-echo stays far below).
      const float half = static_cast<float>(ToneAmplitude(0) / 2);
      size_t onset = 0;
      for (size_t s = from + 480; s < std::min(t.sound.size(), from + 6400) && onset == 0; ++s) {
        if (std::fabs(t.sound[s]) < half) continue;
        bool quietBefore = true;
        for (size_t q = s - 480; q < s && quietBefore; ++q) quietBefore = std::fabs(t.sound[q]) < half;
        if (quietBefore) onset = s;
      }
      if (onset == 0) continue;
      ++checked;
      if (t.frames[i].deliveredS < endedS) ++inRebuild;
      worst = std::max(worst, std::fabs(onset / rate - pictureAt));
      EXPECT_NEAR(onset / rate, pictureAt, kFrame) << "burst of frame " << n << " at lag " << t.frames[i].lag;
    }
    EXPECT_GT(checked, 10);
    EXPECT_GT(inRebuild, 3) << "too few bursts seen while rebuilding";
    RecordProperty(k.fromLiveEnd ? "worst_sync_ms_live_end" : "worst_sync_ms_dump", static_cast<int>(worst * 1000));
  }
}

}  // namespace
