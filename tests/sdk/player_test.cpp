// The player on real media: files, the delay buffer (also while it is written), black, the
// output formats, the channel map, gain and mute, loop and in/out points, and the lag after a
// GO TO-style seek read from the pictures' time strip.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <mutex>
#include <thread>

#include "sdk/Formats.h"
#include "sdk/TimeStrip.h"
#include "sdk/buffer/DelayBuffer.h"
#include "sdk/internal/FFmpeg.h"
#include "sdk/internal/Frame.h"
#include "sdk/player/FilePlayer.h"
#include "tests/sdk/live_support.h"
#include "tests/sdk/MediaGen.h"
#include "tests/sdk/player_support.h"
#include "tests/support/TestSupport.h"

using namespace kv::media;
using kv::test::GenOptions;
using kv::test::MediaGen;
using namespace kv::test;

namespace {

TEST(Player, PlaysAGeneratedFileInOrderAndStopsAtItsEnd) {
  std::string path = tempFile("file", "clip.mp4");
  GenOptions o;
  ASSERT_TRUE(kv::test::WriteMediaFile(path, o, 45).ok());
  MediaGen g(o);
  auto player = MFileCreate();
  Collector c;
  player->FrameSinkAdd(c.sink());
  ASSERT_TRUE(player->FileNameSet(path, "").ok());
  ASSERT_TRUE(player->FilePlayStart().ok());
  ASSERT_TRUE(kv::test::waitUntil([&] {
    eMState s;
    player->ObjectStateGet(s);
    return s == eMS_Paused;
  }, 20000)) << "a file without loop ends paused on its last picture";
  double in = -1, out = -1, duration = 0;
  player->FileInOutGet(in, out, duration);
  EXPECT_NEAR(duration, 45 * kFrame, 0.05);
  std::lock_guard l(c.m);
  ASSERT_GE(c.frames.size(), 40u);
  int64_t last = -1;
  int distinct = 0;
  for (auto& f : c.frames) {
    auto s = stripOf(f);
    ASSERT_TRUE(s);
    int64_t n = (static_cast<int64_t>(*s) - static_cast<int64_t>(TimeStripValue(g.captureUs(0))) + 16) / 33;
    EXPECT_GE(n, last) << "pictures went backwards";
    if (n != last) ++distinct;
    last = n;
  }
  EXPECT_EQ(last, 44);
  EXPECT_GE(distinct, 40);  // a loaded machine may skip one now and then, never reorder
}

TEST(Player, RejectsWhatItCannotPlayWithAMessage) {
  auto player = MFileCreate();
  MResult r = player->FileNameSet("/nonexistent/clip.mp4", "");
  EXPECT_TRUE(r.failed());
  EXPECT_NE(r.message.find("/nonexistent/clip.mp4"), std::string::npos);

  ASSERT_TRUE(player->PropsSet("object::audio_channels", "1,0").ok());
  for (const char* bad : {"", "a,b", "0,,1", "40", "-2", "1;0"}) {
    SCOPED_TRACE(bad);
    EXPECT_TRUE(player->PropsSet("object::audio_channels", bad).failed());
  }
  std::string v;
  ASSERT_TRUE(player->PropsGet("object::audio_channels", v).ok());
  EXPECT_EQ(v, "1,0");  // a bad map leaves the good one in place
  EXPECT_TRUE(player->PropsGet("no.such.property", v).failed());

  // Not a media file at all: the player goes to its error state, nothing crashes.
  std::string junk = tempFile("junk", "junk.mp4");
  FILE* f = std::fopen(junk.c_str(), "w");
  std::fputs("this is not media", f);
  std::fclose(f);
  ASSERT_TRUE(player->FileNameSet(junk, "").ok());
  EXPECT_TRUE(kv::test::waitUntil([&] {
    eMState s;
    player->ObjectStateGet(s);
    return s == eMS_Error;
  }, 10000));
}

TEST(Player, PlaysANetworkStreamGivenByUrl) {
  const int port = kv::test::freeUdpPort();
  const QString url = QStringLiteral("udp://127.0.0.1:%1").arg(port);
  auto player = MFileCreate();
  Collector c;
  player->FrameSinkAdd(c.sink());
  // Listening before the sender starts; packets sent earlier would only be lost, not fail.
  MResult r = player->FileNameSet((url + "?fifo_size=1000000&overrun_nonfatal=1").toStdString(), "");
  ASSERT_TRUE(r.ok()) << r.message;
  ASSERT_TRUE(player->FilePlayStart().ok());
  kv::test::FfmpegPeer peer;
  peer.sendTs(url + "?pkt_size=1316", 30);
  EXPECT_TRUE(kv::test::waitUntil([&] {
    std::lock_guard l(c.m);
    return c.frames.size() >= 10;
  }, 30000)) << "no pictures from the stream";
  player->ObjectClose();
}

TEST(Player, FormatTablesHoldTheStationFormats) {
  auto player = MFileCreate();
  int count = 0;
  ASSERT_TRUE(player->FormatVideoGetCount(eMFT_Convert, count).ok());
  ASSERT_GT(count, 15);
  M_VID_PROPS v;
  std::string name;
  ASSERT_TRUE(player->FormatVideoGetByIndex(eMFT_Convert, 15, v, name).ok());
  EXPECT_EQ(v.eVideoFormat, eMVF_HD1080_5994i);
  EXPECT_EQ(v.nWidth, 1920);
  EXPECT_EQ(v.nHeight, 1080);
  EXPECT_TRUE(v.bInterlaced);
  EXPECT_NEAR(v.dblRate, 29.97, 0.01);
  ASSERT_TRUE(player->FormatAudioGetCount(eMFT_Convert, count).ok());
  ASSERT_GT(count, 16);
  for (int i : {8, 16}) {
    M_AUD_PROPS a;
    ASSERT_TRUE(player->FormatAudioGetByIndex(eMFT_Convert, i, a, name).ok());
    EXPECT_EQ(a.nChannels, 16);
    EXPECT_EQ(a.nSamplesPerSec, 48000);
  }
  M_AUD_PROPS a;
  EXPECT_TRUE(player->FormatAudioGetByIndex(eMFT_Convert, count, a, name).failed());
  // Set by the entry, read back by name and index as the setup dialog does.
  ASSERT_TRUE(player->FormatVideoSet(eMFT_Convert, v).ok());
  int index = -1;
  M_VID_PROPS back;
  std::string backName;
  ASSERT_TRUE(player->FormatVideoGet(eMFT_Convert, back, index, backName).ok());
  EXPECT_EQ(index, 15);
  EXPECT_EQ(backName, name == backName ? name : OutputVideoFormats()[15].name);
}

TEST(Player, BlackIsBlackWithSilenceAtTheOutputFormat) {
  auto player = MFileCreate();
  M_VID_PROPS v;
  std::string name;
  ASSERT_TRUE(player->FormatVideoGetByIndex(eMFT_Convert, 15, v, name).ok());
  ASSERT_TRUE(player->FormatVideoSet(eMFT_Convert, v).ok());
  M_AUD_PROPS a;
  ASSERT_TRUE(player->FormatAudioGetByIndex(eMFT_Convert, 8, a, name).ok());
  ASSERT_TRUE(player->FormatAudioSet(eMFT_Convert, a).ok());
  Collector c;
  player->FrameSinkAdd(c.sink());
  ASSERT_TRUE(player->FileNameSet("black", "").ok());
  ASSERT_TRUE(player->FilePlayPause(0).ok());  // black shows while paused, as at start-up
  ASSERT_TRUE(c.waitFor(30));
  std::lock_guard l(c.m);
  int64_t samples = 0;
  for (size_t i = 0; i < 30; ++i) {
    auto* frame = dynamic_cast<Frame*>(c.frames[i].get());
    ASSERT_NE(frame, nullptr);
    const AVFrame* pic = frame->video();
    ASSERT_EQ(pic->width, 1920);
    ASSERT_EQ(pic->height, 1080);
    EXPECT_EQ(pic->data[0][pic->linesize[0] * 540 + 960], 16);
    const AVFrame* snd = frame->audio();
    ASSERT_EQ(snd->ch_layout.nb_channels, 16);
    EXPECT_EQ(snd->sample_rate, 48000);
    EXPECT_TRUE(snd->nb_samples == 1601 || snd->nb_samples == 1602) << snd->nb_samples;
    samples += snd->nb_samples;
    M_AV_PROPS props;
    frame->FrameAVPropsGet(props);
    EXPECT_EQ(props.ancData.audOutput.nValidChannels, 16);
    EXPECT_LE(props.ancData.audOutput.arrVUMeter[0], -99.0f);
  }
  // 30 frames at 29.97 carry 30 * 48000 * 1001 / 30000 samples, give or take one.
  EXPECT_NEAR(static_cast<double>(samples), 30 * 48000 * 1001 / 30000.0, 1.0);
  MFramePtr last;
  EXPECT_TRUE(player->ObjectFrameGet(last, "").ok());
  EXPECT_TRUE(last);
}

// Pacing reads the injected clock only: with time standing still nothing more is delivered,
// and each period the clock moves on delivers exactly one more frame.
TEST(Player, IsPacedByTheInjectedClock) {
  auto clock = std::make_shared<ManualClock>();
  auto player = MFileCreateWithClock(clock);
  Collector c;
  c.clock = clock;
  player->FrameSinkAdd(c.sink());
  ASSERT_TRUE(player->FileNameSet("black", "").ok());
  ASSERT_TRUE(player->FilePlayStart().ok());
  ASSERT_TRUE(c.waitFor(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  size_t before = c.count();
  EXPECT_LE(before, 2u);
  const int64_t period = 1'000'000 * 1001 / 30000 + 1;
  for (int i = 1; i <= 10; ++i) {
    clock->advance(period);
    ASSERT_TRUE(c.waitFor(before + i, 5000)) << "step " << i;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(c.count(), before + 10);
}

// Channel c of the generated clip carries a tone at ToneAmplitude(c); the map, gain and mute
// are checked on the levels of real decoded samples.
TEST(Player, ChannelMapGainAndMuteActOnRealSamples) {
  std::string path = tempFile("map", "tones.mp4");
  GenOptions o;
  o.audioChannels = 2;
  ASSERT_TRUE(kv::test::WriteMediaFile(path, o, 300).ok());
  auto player = MFileCreate();
  M_AUD_PROPS four{4, 48000, 24};
  ASSERT_TRUE(player->FormatAudioSet(eMFT_Convert, four).ok());
  ASSERT_TRUE(player->PropsSet("object::audio_channels", "1,0,-1").ok());
  std::shared_ptr<IMAudioTrack> track;
  int tracks = 0;
  ASSERT_TRUE(player->AudioTracksGetCount(tracks).ok());
  ASSERT_EQ(tracks, 1);
  ASSERT_TRUE(player->AudioTrackGetByIndex(0, track).ok());
  Collector c;
  player->FrameSinkAdd(c.sink());
  ASSERT_TRUE(player->FileNameSet(path, "loop=true").ok());
  ASSERT_TRUE(player->FilePlayStart().ok());

  const float amp0 = 20 * std::log10(kv::test::ToneAmplitude(0));  // about -26 dB
  const float amp1 = 20 * std::log10(kv::test::ToneAmplitude(1));  // about -20 dB
  auto levelsAfter = [&](size_t skip) {
    c.clear();
    EXPECT_TRUE(c.waitFor(skip + 1));
    std::lock_guard l(c.m);
    M_AV_PROPS p;
    c.frames.back()->FrameAVPropsGet(p);
    return p.ancData;
  };
  M_ANC_DATA lv = levelsAfter(10);
  ASSERT_EQ(lv.audOutput.nValidChannels, 4);
  EXPECT_NEAR(lv.audOutput.arrVUMeter[0], amp1, 1.0);  // output 0 takes source 1
  EXPECT_NEAR(lv.audOutput.arrVUMeter[1], amp0, 1.0);  // output 1 takes source 0
  EXPECT_LE(lv.audOutput.arrVUMeter[2], -99.0f);       // -1: silent
  EXPECT_LE(lv.audOutput.arrVUMeter[3], -99.0f);       // beyond the map: source 3 does not exist

  ASSERT_TRUE(track->TrackGainSet(0, -6, 0).ok());
  ASSERT_TRUE(track->TrackMuteSet(1, true, 0).ok());
  lv = levelsAfter(3);
  EXPECT_NEAR(lv.audOriginal.arrVUMeter[0], amp1, 1.0);
  EXPECT_NEAR(lv.audOutput.arrVUMeter[0], amp1 - 6, 1.0);
  EXPECT_NEAR(lv.audOriginal.arrVUMeter[1], amp0, 1.0);
  EXPECT_LE(lv.audOutput.arrVUMeter[1], -99.0f);
  {
    // The samples themselves follow the levels.
    std::lock_guard l(c.m);
    auto* frame = dynamic_cast<Frame*>(c.frames.back().get());
    const AVFrame* snd = frame->audio();
    float peak0 = 0, peak1 = 0;
    for (int i = 0; i < snd->nb_samples; ++i) {
      peak0 = std::max(peak0, std::fabs(reinterpret_cast<const float*>(snd->extended_data[0])[i]));
      peak1 = std::max(peak1, std::fabs(reinterpret_cast<const float*>(snd->extended_data[1])[i]));
    }
    EXPECT_NEAR(peak0, kv::test::ToneAmplitude(1) / 2, 0.015);
    EXPECT_EQ(peak1, 0.0f);
  }
  // All channels at once, as the master level does; each channel reads the new gain back.
  ASSERT_TRUE(track->TrackGainSet(-1, 3, 0.1).ok());
  double gain = 0;
  ASSERT_TRUE(track->TrackGainGet(2, gain).ok());
  EXPECT_DOUBLE_EQ(gain, 3);
  ASSERT_TRUE(track->TrackMuteSet(1, false, 0).ok());
  lv = levelsAfter(10);  // past the 0.1 s ramp
  EXPECT_NEAR(lv.audOutput.arrVUMeter[0], amp1 + 3, 1.0);
  EXPECT_NEAR(lv.audOutput.arrVUMeter[1], amp0 + 3, 1.0);
  EXPECT_TRUE(track->TrackGainSet(40, 0, 0).failed());
}

TEST(Player, LoopsBetweenInAndOutPoints) {
  std::string path = tempFile("loop", "clip.mp4");
  GenOptions o;
  o.audioChannels = 0;
  ASSERT_TRUE(kv::test::WriteMediaFile(path, o, 120).ok());
  auto player = MFileCreate();
  Collector c;
  player->FrameSinkAdd(c.sink());
  ASSERT_TRUE(player->FileNameSet(path, "loop=true").ok());
  ASSERT_TRUE(player->FileInOutSet(1.0, 1.6).ok());
  double in = 0, out = 0, duration = 0;
  ASSERT_TRUE(player->FileInOutGet(in, out, duration).ok());
  EXPECT_DOUBLE_EQ(in, 1.0);
  EXPECT_DOUBLE_EQ(out, 1.6);
  ASSERT_TRUE(player->FilePosSet(1.0, 0).ok());
  ASSERT_TRUE(player->FilePlayStart().ok());
  // Two passes at least: 0.6 s each.
  ASSERT_TRUE(c.waitFor(50));
  std::lock_guard l(c.m);
  int wraps = 0;
  double prev = -1;
  for (auto& f : c.frames) {
    double t = f->FrameTime();
    EXPECT_GE(t, 1.0 - kFrame);  // the picture shown at 1.0 started just before it
    EXPECT_LT(t, 1.6 + kFrame);
    if (prev >= 0 && t < prev) ++wraps;
    prev = t;
  }
  EXPECT_GE(wraps, 1);
}

TEST(Player, SeeksOnTheBufferAreFrameAccurate) {
  std::string path = tempFile("pseek", "live.sbe");
  GenOptions o;
  ASSERT_TRUE(kv::test::RecordBuffer(path, o, 240).ok());
  MediaGen g(o);
  auto player = MFileCreate();
  Collector c;
  player->FrameSinkAdd(c.sink());
  ASSERT_TRUE(player->FileNameSet(path, "").ok());
  ASSERT_TRUE(player->FilePlayPause(0).ok());
  // Mid-GOP, on key frames, just before them, and backwards.
  for (int n : {0, 17, 29, 30, 31, 95, 150, 239, 60, 1}) {
    SCOPED_TRACE(n);
    MFramePtr f = frameAfterSeek(*player, c, n * kFrame);
    ASSERT_TRUE(f);
    auto s = stripOf(f);
    ASSERT_TRUE(s);
    EXPECT_EQ(*s, TimeStripValue(g.captureUs(n)));
    EXPECT_EQ(f->FrameCaptureTimeUs(), g.captureUs(n));
    double pos = -1;
    player->FilePosGet(pos);
    EXPECT_NEAR(pos, n * kFrame, 0.001);
  }
  // "<<": the file name again, position 0, paused: the first picture shows.
  ASSERT_TRUE(player->FileNameSet(path, "").ok());
  MFramePtr f = frameAfterSeek(*player, c, 0);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->FrameCaptureTimeUs(), g.captureUs(0));
}

// Recording in real time while the player runs d seconds behind, as GO TO sets it: every
// picture presented carries a capture time d before the moment it is presented.
TEST(Player, GoToKeepsTheLagFromCaptureTimes) {
  PlayingBuffer p("lag");
  ASSERT_TRUE(p.start(3000));
  const double d = 2.0;
  const double L = p.length();
  EXPECT_GT(L, 2.5);
  ASSERT_TRUE(p.goTo(L - d));
  std::vector<double> lags = p.nextLags(60);
  ASSERT_GE(lags.size(), 60u) << "pictures missing or without a readable strip";
  double median = lags[lags.size() / 2];
  EXPECT_NEAR(median, d, kFrame) << "lags from " << lags.front() << " to " << lags.back();
  // A loaded machine may deliver a frame late now and then; never early, never far.
  EXPECT_GT(lags.front(), d - kFrame);
  EXPECT_LT(lags[lags.size() * 9 / 10], d + 3 * kFrame);

  // The player's own reading agrees while pictures go out, and is withdrawn once none has gone
  // out for two periods: paused, the last reading is no longer the output's delay.
  const auto lagRead = [&] {
    std::string v;
    return p.player->PropsGet("stat::lag", v).ok() ? v : std::string("?");
  };
  ASSERT_FALSE(lagRead().empty());
  EXPECT_NEAR(std::stod(lagRead()), d, 3 * kFrame);
  ASSERT_TRUE(p.player->FilePlayPause(0).ok());
  EXPECT_TRUE(kv::test::waitUntil([&] { return lagRead().empty(); }, 2000)) << "paused, still reads " << lagRead();
  ASSERT_TRUE(p.player->FilePlayStart().ok());
  EXPECT_TRUE(kv::test::waitUntil([&] { return !lagRead().empty(); }, 5000)) << "playing again, no reading";
}

// The lag set while stopped is kept however long the stop lasts: on PLAY every picture older
// than it is skipped, seconds of them with their sound, and playback still starts.
TEST(Player, GoToAfterALongStopSkipsSecondsOfPicturesAndStillPlays) {
  PlayingBuffer p("longstop");
  ASSERT_TRUE(p.start(3000));
  const double d = 1.0;
  // Three seconds of pictures (and their sound) become older than the lag while stopped.
  ASSERT_TRUE(p.goTo(p.length() - d, 3000));
  std::vector<double> lags = p.nextLags(30);
  ASSERT_FALSE(lags.empty()) << "nothing presented after the skip";
  EXPECT_NEAR(lags[lags.size() / 2], d, kFrame) << "lags from " << lags.front() << " to " << lags.back();
}

// Asking for the newest picture, from a stop (a lag of zero, which no picture can meet) or
// while playing, shows the live end closely and keeps showing it.
TEST(Player, PlaysAtTheLiveEndWhenAskedForTheNewestPicture) {
  PlayingBuffer p("liveend");
  ASSERT_TRUE(p.start(2500));
  for (bool fromStop : {true, false}) {
    SCOPED_TRACE(fromStop ? "from a stop" : "while playing");
    if (fromStop) {
      ASSERT_TRUE(p.goTo(p.length()));
    } else {
      ASSERT_TRUE(p.seek(p.length()));
    }
    std::vector<double> lags = p.nextLags(30);
    ASSERT_FALSE(lags.empty()) << "nothing presented at the live end";
    // The figure itself is the benchmark's; here only: the live end, not a second behind it.
    EXPECT_LT(lags[lags.size() / 2], 0.5) << "lags from " << lags.front() << " to " << lags.back();
  }
}

}  // namespace

namespace {

// The whole road: the live object's test pattern recorded into the buffer, played d seconds
// behind after a GO TO, the lag read from the strip of every picture presented.
TEST(PlayerEndToEnd, LiveTestPatternThroughTheBufferKeepsTheDelay) {
  std::string path = tempFile("e2e", "live.sbe");
  auto live = MLiveCreate();
  ASSERT_TRUE(live->ObjectStart(nullptr).ok());
  ASSERT_TRUE(live->PropsSet("object::mdelay.buffer_path", path).ok());
  ASSERT_TRUE(live->PropsSet("object::mdelay.buffer_duration", "60").ok());
  ASSERT_TRUE(live->PropsSet("object::mdelay.reset_on_open", "true").ok());
  ASSERT_TRUE(live->PropsSet("object::mdelay.enabled", "true").ok());
  auto available = [&] {
    std::string v;
    live->PropsGet("object::mdelay.available", v);
    return std::atof(v.c_str());
  };
  ASSERT_TRUE(kv::test::waitUntil([&] { return available() >= 3.0; }, 30000)) << available();

  const double d = 2.0;
  auto player = MFileCreate();
  Collector c;
  player->FrameSinkAdd(c.sink());
  ASSERT_TRUE(player->FileNameSet(path, "").ok());
  ASSERT_TRUE(player->FilePlayStart().ok());
  ASSERT_TRUE(c.waitFor(5));
  double in = 0, out = 0, L = 0;
  ASSERT_TRUE(player->FileInOutGet(in, out, L).ok());
  ASSERT_TRUE(player->FilePlayStop(0).ok());
  ASSERT_TRUE(player->FilePosSet(L - d, 0).ok());
  ASSERT_TRUE(player->FilePlayStart().ok());
  ASSERT_TRUE(waitForSeekLanded(c, L - d));
  ASSERT_TRUE(c.waitFor(60));
  player->ObjectClose();
  live->PropsSet("object::mdelay.enabled", "false");
  live->ObjectClose();

  std::vector<double> lags;
  std::lock_guard l(c.m);
  for (size_t i = 0; i < c.frames.size(); ++i) {
    auto s = stripOf(c.frames[i]);
    ASSERT_TRUE(s) << "picture " << i << " has no readable strip";
    int64_t capMs = TimeStripUnwrapMs(*s, c.deliveredAtUs[i] / 1000);
    EXPECT_EQ(capMs, c.frames[i]->FrameCaptureTimeUs() / 1000) << "capture time lost on the way";
    lags.push_back((c.deliveredAtUs[i] / 1000 - capMs) / 1000.0);
  }
  std::sort(lags.begin(), lags.end());
  EXPECT_NEAR(lags[lags.size() / 2], d, kFrame) << "lags from " << lags.front() << " to " << lags.back();
  EXPECT_GT(lags.front(), d - kFrame);
}

}  // namespace
