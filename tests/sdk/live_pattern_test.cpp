// The test pattern: its time strip, tone, channel ident and pacing.

#include <gtest/gtest.h>

#include <QThread>

#include <cmath>
#include <cstring>
#include <mutex>
#include <vector>

#include "sdk/Clock.h"
#include "sdk/TimeStrip.h"
#include "sdk/internal/AudioTrack.h"
#include "sdk/live/TestPattern.h"
#include "sdk/live/TestPatternSource.h"
#include "tests/support/TestSupport.h"

using namespace kv::media;

namespace {

// Milliseconds into the second at which channel c's tone is interrupted, found from the audio.
std::vector<int> silentMs(const float* samples, int64_t firstSample, int count, int rate) {
  // Walks whole blocks of 48 samples, which is 1 ms at 48 kHz; a shorter tail is ignored. A block
  // counts as silent by its peak, so a zero crossing in the tone isn't mistaken for a gap.
  std::vector<int> ms;
  for (int i = 0; i + 48 <= count; i += 48) {
    float peak = 0;
    for (int k = 0; k < 48; ++k) peak = std::max(peak, std::fabs(samples[i + k]));
    // The modulo folds the position into its second before scaling: at 48 kHz, sample 52,800
    // becomes 4,800 and is reported as 100 ms.
    if (peak < 1e-4f) ms.push_back(static_cast<int>(((firstSample + i) % rate) * 1000 / rate));
  }
  return ms;
}

}  // namespace

TEST(TestPattern, EveryFrameCarriesItsCaptureTimeInTheStrip) {
  struct Case {
    int w, h;
    AVRational rate;
    bool noise;
  };
  const Case cases[] = {{1280, 720, {25, 1}, false}, {1920, 1080, {30000, 1001}, true}, {1280, 720, {60000, 1001}, true}};
  for (const Case& c : cases) {
    TestPatternConfig cfg;
    cfg.width = c.w;
    cfg.height = c.h;
    cfg.frameRate = c.rate;
    cfg.noise = c.noise;
    TestPattern pattern(cfg);
    const int64_t t0 = 1'765'000'000'123'456;
    // The last index is a day of frames at 25 fps, so rounding that builds up over a long run
    // would show here too.
    for (int64_t i : {int64_t{0}, int64_t{1}, int64_t{29}, int64_t{86'400} * 25}) {
      const int64_t cap = t0 + pattern.frameOffsetUs(i);
      AVFramePtr f = pattern.video(i, cap);
      ASSERT_TRUE(f);
      EXPECT_EQ(f->width, c.w);
      EXPECT_EQ(f->height, c.h);
      auto v = ReadTimeStrip(f->data[0], f->linesize[0], f->width, f->height);
      ASSERT_TRUE(v.has_value()) << c.w << "x" << c.h << " frame " << i;
      // Both sides go through the strip's own encoding of the time, so the raw microsecond value
      // is never compared directly.
      EXPECT_EQ(*v, TimeStripValue(cap));
    }
  }
}

TEST(TestPattern, ConsecutiveFramesDiffer) {
  // The moving box and the counter change the picture every frame, so a frozen output shows.
  TestPattern pattern(TestPatternConfig{});
  AVFramePtr a = pattern.video(10, 0), b = pattern.video(11, 40'000);
  int differing = 0;
  // Differences in the top 40 rows don't count. Only the visible width of each row is compared,
  // because bytes beyond it up to linesize are padding.
  for (int y = 40; y < a->height; ++y)
    differing += std::memcmp(a->data[0] + y * a->linesize[0], b->data[0] + y * b->linesize[0], a->width) != 0;
  EXPECT_GT(differing, 10);
}

TEST(TestPattern, ToneIsMinus20dBFSOnEveryChannelWithItsOwnGap) {
  for (int channels : {2, 16}) {
    TestPatternConfig cfg;
    cfg.channels = channels;
    // At this rate a frame lasts 1601.6 samples, so frame sizes have to vary, and pts is checked
    // against the running sum of nb_samples.
    cfg.frameRate = {30000, 1001};
    TestPattern pattern(cfg);
    // One second and a bit of audio, frame by frame, must be gapless in sample numbering.
    std::vector<std::vector<float>> all(channels);
    int64_t expectStart = 0;
    // 31 frames give about 49,650 samples, enough for the full 48,000 that the gap search reads
    // below.
    for (int64_t i = 0; i < 31; ++i) {
      AVFramePtr a = pattern.audio(i);
      ASSERT_TRUE(a);
      EXPECT_EQ(a->pts, expectStart);
      expectStart += a->nb_samples;
      EXPECT_EQ(a->ch_layout.nb_channels, channels);
      for (int c = 0; c < channels; ++c) {
        const float* s = reinterpret_cast<const float*>(a->extended_data[c]);
        all[c].insert(all[c].end(), s, s + a->nb_samples);
      }
    }
    EXPECT_EQ(pattern.sampleStart(30000), int64_t{48000} * 1001);  // exact over a 29.97 cycle
    for (int c = 0; c < channels; ++c) {
      EXPECT_NEAR(PeakDb(all[c].data(), static_cast<int>(all[c].size())), -20.0, 0.05) << "channel " << c;
      const auto gaps = silentMs(all[c].data(), 0, 48000, 48000);
      ASSERT_FALSE(gaps.empty()) << "channel " << c << " has no ident gap";
      // Channel c may be silent only from 2c to 2c + 1 gap lengths into the second. Channel 3 gets
      // 6 to 7 and channel 4 starts at 8, so neighbours never overlap.
      EXPECT_GE(gaps.front(), 2 * kToneGapMs * c) << "channel " << c;
      EXPECT_LE(gaps.back(), 2 * kToneGapMs * c + kToneGapMs) << "channel " << c;
    }
  }
}

TEST(TestPatternSource, PacedByTheInjectedClock) {
  auto clock = std::make_shared<ManualClock>(1'765'000'000'000'000);
  TestPatternConfig cfg;
  cfg.width = 640;
  cfg.height = 360;
  cfg.frameRate = {25, 1};
  // The mutex guards times because frames may arrive on another thread while the test polls
  // count().
  struct Sink : LiveSourceSink {
    std::mutex m;
    std::vector<int64_t> times;
    void onFrame(SourceFrame&& f) override {
      std::lock_guard lock(m);
      times.push_back(f.captureTimeUs);
    }
    void onPassthrough(std::shared_ptr<const PassthroughStreams>) override {}
    void onPacket(const AVPacket*, bool, int64_t, int) override {}
    void onSourceState(bool, const std::string&) override {}
    size_t count() {
      std::lock_guard lock(m);
      return times.size();
    }
  } sink;
  TestPatternSource source(cfg, clock);
  ASSERT_TRUE(source.start(&sink).ok());
  ASSERT_TRUE(kv::test::waitUntil([&] { return sink.count() == 1; }, 5000));
  // Without the clock moving, no second frame comes.
  QThread::msleep(100);
  EXPECT_EQ(sink.count(), 1u);
  // One frame is already there, so step i waits for i + 2 in total, ending at 11. Waiting before
  // the next advance keeps the source from falling behind.
  for (int i = 0; i < 10; ++i) {
    clock->advance(40'000);
    ASSERT_TRUE(kv::test::waitUntil([&] { return sink.count() == static_cast<size_t>(i + 2); }, 5000));
  }
  // Falling far behind skips to the present instead of replaying the past.
  clock->advance(10'000'000);
  ASSERT_TRUE(kv::test::waitUntil([&] { return sink.count() >= 12; }, 5000));
  source.stop();
  std::lock_guard lock(sink.m);
  // Covers only the 11 paced frames, indexes 0 to 10; the jump comes after them.
  for (size_t i = 1; i < 11; ++i) EXPECT_EQ(sink.times[i] - sink.times[i - 1], 40'000);
  EXPECT_GE(sink.times.back(), sink.times[10] + 9'500'000);
  // Ten seconds at 25 fps is 250 frame slots, so more than 200 skipped means the backlog was
  // dropped.
  EXPECT_GT(source.skippedFrames(), 200u);
}
