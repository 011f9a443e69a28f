// The delay holds on inputs nobody here wrote: the ffmpeg command sends H.264 + AAC in MPEG-TS
// over UDP to the live object, which records the delay buffer while a player plays it a set
// delay behind. A picture's capture time is when it reached the program (not when the demuxer's
// probe let it go), an input lost while recording leaves black on the buffer's time line and
// the output keeps its cadence and its delay through it, and a wall-clock step moves nothing.

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <cmath>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "sdk/Clock.h"
#include "sdk/MPlatform.h"
#include "sdk/buffer/BufferIndex.h"
#include "tests/sdk/live_support.h"
#include "tests/support/TestSupport.h"

using kv::test::waitUntil;

namespace {

int64_t nowUs() { return kv::media::Clock::system()->now(); }

double prop(IMProps& p, const char* name) {
  std::string v;
  if (p.PropsGet(name, v).failed()) return NAN;
  return std::atof(v.c_str());
}

std::string startRecording(MLive& live, const char* name) {
  const std::string path = kv::test::freshFolder(name).toStdString() + "/live.sbe";
  EXPECT_TRUE(live.PropsSet("object::mdelay.buffer_path", path).ok());
  EXPECT_TRUE(live.PropsSet("object::mdelay.buffer_duration", "120").ok());
  EXPECT_TRUE(live.PropsSet("object::mdelay.quality", "30").ok());
  const MResult r = live.PropsSet("object::mdelay.enabled", "true");
  EXPECT_TRUE(r.ok()) << r.message;
  return path;
}

// A frame that left an object: when, and what it carried.
struct Seen {
  int64_t atUs;
  int64_t captureUs;
  bool black;
};

class Timeline {
 public:
  MFrameSink sink() {
    return [this](const MFramePtr& f) {
      const MPlaneView y = f->FrameLumaPlane();
      const bool black = y.data && y.data[y.linesize * (y.height / 2) + y.width / 2] <= 20 &&
                         y.data[y.linesize * (y.height / 3) + y.width / 5] <= 20;
      std::lock_guard lock(mutex_);
      seen_.push_back({nowUs(), f->FrameCaptureTimeUs(), black});
    };
  }
  std::vector<Seen> since(int64_t fromUs) const {
    std::lock_guard lock(mutex_);
    std::vector<Seen> out;
    for (const Seen& s : seen_)
      if (s.atUs >= fromUs) out.push_back(s);
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Seen> seen_;
};

double median(std::vector<double> v) {
  if (v.empty()) return NAN;
  std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
  return v[v.size() / 2];
}

// GO TO `delay` as the window does it: stop, seek to the length minus the delay, play.
void goTo(MFile& player, double delay) {
  double in = 0, out = 0, length = 0;
  player.FileInOutGet(in, out, length);
  player.FilePlayStop(0);
  ASSERT_TRUE(player.FilePosSet(length - delay, 0).ok());
  player.FilePlayStart();
}

}  // namespace

// A 3-second GOP makes the demuxer's probe hold the first pictures back for up to 3 s; their
// capture times must still be when they arrived, or every later picture is stamped that much
// in the future and the delay grows by it.
TEST(DelayIntegrity, CaptureTimeIsWhenThePictureArrivedNotWhenTheProbeEnded) {
  const int port = kv::test::freeUdpPort();
  auto live = MLiveCreate();
  Timeline frames;
  live->FrameSinkAdd(frames.sink());
  ASSERT_TRUE(live->DeviceSet("video", "udp://127.0.0.1:" + std::to_string(port), "").ok());
  ASSERT_TRUE(live->ObjectStart(nullptr).ok());
  kv::test::FfmpegPeer peer;
  peer.sendTs(QString("udp://127.0.0.1:%1?pkt_size=1316").arg(port), 30, {"-g", "75"});
  const int64_t sent = nowUs();
  ASSERT_TRUE(waitUntil([&] {
    auto s = frames.since(sent);
    return std::count_if(s.begin(), s.end(), [](const Seen& f) { return !f.black; }) > 100;
  }, 20000));
  std::vector<double> waits;
  for (const Seen& f : frames.since(sent))
    if (!f.black && f.captureUs > 0) waits.push_back((f.atUs - f.captureUs) / 1e6);
  live->ObjectClose();
  // Decoding and pairing a picture with its sound take a little after its arrival; a capture
  // time after the picture has been decoded is one from the end of the probe.
  const double typical = median(waits);
  EXPECT_GE(typical, -0.005) << "capture times lie in the future";
  EXPECT_LT(typical, 0.6);
}

// Two live inputs fed the same flat grey pictures at once, each a grey level of its own
// (encoded at the finest quantiser, so the level reads back exact): the difference of their capture times for the
// same picture, in ms, once the arrival clocks have settled.
class SamePicturesTwoWays {
 public:
  SamePicturesTwoWays() {
    for (int which = 0; which < 2; ++which) {
      inputs_[which] = MLiveCreate();
      inputs_[which]->FrameSinkAdd([this, which](const MFramePtr& f) {
        const MPlaneView y = f->FrameLumaPlane();
        if (!y.data || f->FrameCaptureTimeUs() <= 0) return;
        const int level = y.data[y.linesize * (y.height / 2) + y.width / 2];
        std::lock_guard lock(mutex_);
        seen_[which].push_back({f->FrameCaptureTimeUs(), (level - 16 + 1) / 2});
      });
    }
  }
  MLive& input(int which) { return *inputs_[which]; }
  // The capture times of the source's pictures from its first on (as the grey levels count
  // them; the black stand-ins before it are left out), by their number in the source; empty
  // when fewer than `n` came.
  std::vector<std::pair<int, int64_t>> firstPictures(int which, size_t n) {
    std::vector<std::pair<int, int64_t>> out;
    waitUntil([&] {
      std::lock_guard lock(mutex_);
      out.clear();
      // The source's first picture is the black one just before the first of its greys.
      const auto second = std::find_if(seen_[which].begin(), seen_[which].end(), [](const Picture& p) { return p.mark == 1; });
      if (second == seen_[which].begin() || second == seen_[which].end()) return false;
      for (auto it = std::prev(second); it != seen_[which].end() && out.size() < n; ++it)
        if (it->mark == static_cast<int>(out.size())) out.emplace_back(it->mark, it->captureUs);
      return out.size() >= n;
    }, 30000);
    if (out.size() < n) out.clear();
    return out;
  }
  static QStringList source() {
    return {"-re", "-f", "lavfi", "-i",
            "color=c=black:size=320x240:rate=25:duration=30,format=yuv420p,geq=lum='16+2*mod(N,100)':cb=128:cr=128"};
  }
  // How much later the second input stamps a picture than the first; NAN when too few came.
  double secondLaterMs() {
    if (!waitUntil([&] {
          std::lock_guard lock(mutex_);
          return seen_[0].size() > 200 && seen_[1].size() > 200;
        }, 30000)) {
      ADD_FAILURE() << "pictures: " << seen_[0].size() << " and " << seen_[1].size();
      return NAN;
    }
    for (auto& in : inputs_) in->ObjectClose();
    // The last 150 pictures, each against the first input's picture of the same level nearest to it.
    std::vector<double> later;
    for (size_t i = seen_[1].size() - 150; i < seen_[1].size(); ++i) {
      const Picture& p = seen_[1][i];
      double best = INFINITY;
      for (const Picture& u : seen_[0])
        if (u.mark == p.mark && std::fabs(p.captureUs - u.captureUs) < std::fabs(best)) best = p.captureUs - u.captureUs;
      if (std::isfinite(best)) later.push_back(best / 1000.0);
    }
    EXPECT_GT(later.size(), 100u);
    return median(later);
  }

 private:
  struct Picture {
    int64_t captureUs;
    int mark;  // which picture of the source's hundred, read from its grey level
  };
  std::shared_ptr<MLive> inputs_[2];
  std::mutex mutex_;
  std::vector<Picture> seen_[2];
};

// RTP brings a picture in fragments without saying where it ends, so FFmpeg's parser lets it go
// only when the next one begins. The same pictures, sent at once in MPEG-TS over UDP (whose
// reads are watched byte by byte) and over RTSP, must get the same capture times: the RTSP ones
// a frame period later would make that input's delay a frame longer.
TEST(DelayIntegrity, AnRtspPictureIsStampedWhenItCameNotWhenTheParserLetItGo) {
  const int udpPort = kv::test::freeUdpPort();
  const int rtspPort = kv::test::freeTcpPort();
  SamePicturesTwoWays two;
  ASSERT_TRUE(two.input(0).DeviceSet("video", "udp://127.0.0.1:" + std::to_string(udpPort), "").ok());
  ASSERT_TRUE(two.input(1).DeviceSet("video", "rtsp://127.0.0.1:" + std::to_string(rtspPort) + "/live", "rtsp_flags=listen").ok());
  ASSERT_TRUE(two.input(0).ObjectStart(nullptr).ok());
  ASSERT_TRUE(two.input(1).ObjectStart(nullptr).ok());
  ASSERT_TRUE(waitUntil([&] { return kv::test::portListening(rtspPort, true); }, 10000));
  // One encoding sent both ways.
  kv::test::FfmpegPeer peer;
  peer.run(SamePicturesTwoWays::source() +
           QStringList{"-c:v", "libx264", "-preset", "ultrafast", "-qp", "0", "-g", "25", "-map", "0:v", "-f", "tee",
                       QString("[f=mpegts]udp://127.0.0.1:%1?pkt_size=1316|[f=rtsp:rtsp_transport=tcp]rtsp://127.0.0.1:%2/live")
                           .arg(udpPort)
                           .arg(rtspPort)});
  EXPECT_NEAR(two.secondLaterMs(), 0.0, 12.0) << "ms by which RTSP pictures are stamped later than the same pictures over UDP";
}

// Most broadcast encoders reorder pictures (B-frames): a picture others are shown before comes
// up to a few periods ahead of when it is shown. The same pictures encoded with and without
// B-frames, sent at once over UDP, must get the same capture times: stamped by when they came
// rather than when they are shown, the reordered ones would be early, and the delay on air
// short, by that many periods.
TEST(DelayIntegrity, PicturesWithBFramesAreStampedWhenTheyAreShownNotWhenTheyCame) {
  const int plainPort = kv::test::freeUdpPort();
  const int reorderedPort = kv::test::freeUdpPort();
  SamePicturesTwoWays two;
  ASSERT_TRUE(two.input(0).DeviceSet("video", "udp://127.0.0.1:" + std::to_string(plainPort), "").ok());
  ASSERT_TRUE(two.input(1).DeviceSet("video", "udp://127.0.0.1:" + std::to_string(reorderedPort), "").ok());
  ASSERT_TRUE(two.input(0).ObjectStart(nullptr).ok());
  ASSERT_TRUE(two.input(1).ObjectStart(nullptr).ok());
  kv::test::FfmpegPeer peer;
  peer.run(SamePicturesTwoWays::source() +
           QStringList{"-map", "0:v", "-map", "0:v", "-c:v", "libx264", "-preset", "veryfast", "-qp", "1", "-g", "25",
                       "-bf:v:0", "0", "-bf:v:1", "3", "-b_strategy:v:1", "0", "-f", "tee",
                       QString("[select=0:f=mpegts]udp://127.0.0.1:%1?pkt_size=1316|"
                               "[select=1:f=mpegts]udp://127.0.0.1:%2?pkt_size=1316")
                           .arg(plainPort)
                           .arg(reorderedPort)});
  EXPECT_NEAR(two.secondLaterMs(), 0.0, 12.0) << "ms by which pictures with B-frames are stamped later than without";
}

// A source that starts while the input listens for it, as one does when it comes back after a
// loss: its first bytes are read while the streams are probed, before the first picture is
// given out. Stamped when it was given out instead of when its bytes came, the first picture
// would be late by the probe's time, and the pictures after it squeezed to half their spacing
// while the stamps caught up: the first second of a returning source played at double speed.
TEST(DelayIntegrity, ASourceThatStartsWhileListenedForKeepsItsSpacingFromTheFirstPicture) {
  const int port = kv::test::freeUdpPort();
  SamePicturesTwoWays two;
  ASSERT_TRUE(two.input(0).DeviceSet("video", "udp://127.0.0.1:" + std::to_string(port), "").ok());
  ASSERT_TRUE(two.input(0).ObjectStart(nullptr).ok());
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  kv::test::FfmpegPeer peer;
  peer.run(SamePicturesTwoWays::source() +
           QStringList{"-c:v", "libx264", "-preset", "ultrafast", "-qp", "1", "-g", "25", "-f", "mpegts",
                       QString("udp://127.0.0.1:%1?pkt_size=1316").arg(port)});
  const auto first = two.firstPictures(0, 50);
  ASSERT_EQ(first.size(), 50u) << "the source's pictures did not come";
  two.input(0).ObjectClose();
  std::string steps;
  int squeezed = 0;
  for (size_t i = 1; i < first.size(); ++i) {
    const double stepMs = (first[i].second - first[i - 1].second) / 1000.0;
    steps += " " + std::to_string(static_cast<int>(stepMs));
    if (stepMs < 30) ++squeezed;  // the source's period is 40 ms
  }
  EXPECT_EQ(squeezed, 0) << "steps between the first pictures (ms):" << steps;
}

// The input stops for 4 s while the buffer records and a player plays it 3 s behind: the
// output never stops sending pictures, shows black where the input was lost, and after the
// input returns it is as far behind as before. Stored as it comes (MPEG-TS over UDP, and FLV
// over RTMP from a listening peer; the stand-ins then in the source's codecs) and encoded
// (Sorenson H.263 in FLV, which the buffer cannot carry).
enum class Route { UdpAsItComes, RtmpAsItComes, RtmpEncoded };
class InputLoss : public testing::TestWithParam<Route> {};

TEST_P(InputLoss, AnInputLostAndRegainedKeepsTheOutputGoingAndTheDelay) {
  constexpr double kDelay = 3.0;
  constexpr double kPeriodUs = 40'000;  // the peer's 25 fps
  const bool rtmp = GetParam() != Route::UdpAsItComes;
  const int port = rtmp ? kv::test::freeTcpPort() : kv::test::freeUdpPort();
  const QString url = rtmp ? QString("rtmp://127.0.0.1:%1/live/feed").arg(port)
                           : QString("udp://127.0.0.1:%1?pkt_size=1316").arg(port);
  const auto startPeer = [&] {
    auto p = std::make_unique<kv::test::FfmpegPeer>();
    if (GetParam() == Route::RtmpEncoded) p->sendTs(url, 60, {"-listen", "1", "-c:v", "flv"}, "flv");
    else if (rtmp) p->sendTs(url, 60, {"-listen", "1"}, "flv");
    else p->sendTs(url, 60);
    return p;
  };
  auto live = MLiveCreate();
  auto peer = startPeer();
  // The peer listens first: the live object calls it.
  if (rtmp) {
    ASSERT_TRUE(waitUntil([&] { return kv::test::portListening(port, true); }, 10000)) << "the peer does not listen";
  }
  ASSERT_TRUE(live->DeviceSet("video", url.section('?', 0, 0).toStdString(), "").ok());
  ASSERT_TRUE(live->PropsSet("object::watch_dog.lock_maxtime", "2").ok());
  ASSERT_TRUE(live->ObjectStart(nullptr).ok());
  const std::string path = startRecording(*live, "input_loss");
  IMProps* liveProps = live.get();
  ASSERT_TRUE(waitUntil([&] { return prop(*liveProps, "object::mdelay.available") > kDelay + 1; }, 30000));

  auto player = MFileCreate();
  Timeline out;
  player->FrameSinkAdd(out.sink());
  ASSERT_TRUE(player->FileNameSet(path, "").ok());
  goTo(*player, kDelay);
  ASSERT_TRUE(waitUntil([&] { return out.since(0).size() > 25; }, 15000));
  const int64_t playing = nowUs() + 500'000;
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));

  peer.reset();  // the input is lost
  const int64_t lostUs = nowUs();
  std::this_thread::sleep_for(std::chrono::milliseconds(4000));
  peer = startPeer();
  const int64_t backUs = nowUs();
  // The return reaches the output the delay later, plus the first key frame: wait for four
  // seconds of pictures captured after it has settled (the lags "after" below).
  const auto shownSinceReturn = [&] {
    const std::vector<Seen> s = out.since(backUs);
    return std::count_if(s.begin(), s.end(),
                         [&](const Seen& f) { return !f.black && f.captureUs > backUs + 1'000'000; });
  };
  EXPECT_TRUE(waitUntil([&] { return shownSinceReturn() >= 100; }, 30000))
      << shownSinceReturn() << " pictures from after the return on air";
  const std::vector<Seen> seen = out.since(playing);
  const double losses = prop(*liveProps, "stat::input_losses");
  std::string storedAsItComes;
  (void)liveProps->PropsGet("stat::input.stored_as_it_comes", storedAsItComes);
  player->ObjectClose();
  live->ObjectClose();

  ASSERT_GT(seen.size(), 200u);
  // A loaded machine may hold a thread back for a few periods; what must never happen is the
  // output waiting for the input (before, it stopped for seconds).
  int64_t longest = 0, longestAt = 0;
  for (size_t i = 1; i < seen.size(); ++i)
    if (seen[i].atUs - seen[i - 1].atUs > longest) {
      longest = seen[i].atUs - seen[i - 1].atUs;
      longestAt = seen[i].atUs;
    }
  EXPECT_LT(longest, 12 * kPeriodUs) << "the output stopped for " << longest / 1000 << " ms, "
                                     << (longestAt - lostUs) / 1e6 - kDelay << " s from the loss on air";

  std::vector<double> before, after;
  bool blackOnAir = false;
  for (const Seen& s : seen) {
    if (s.atUs > lostUs + kDelay * 1e6 + 1.5e6 && s.atUs < backUs + kDelay * 1e6) blackOnAir |= s.black;
    if (s.black || s.captureUs <= 0) continue;
    const double lag = (s.atUs - s.captureUs) / 1e6;
    if (s.atUs < lostUs + kDelay * 1e6) before.push_back(lag);
    if (s.captureUs > backUs + 1'000'000) after.push_back(lag);
  }
  EXPECT_TRUE(blackOnAir) << "the loss did not reach the output as black";
  ASSERT_FALSE(before.empty());
  ASSERT_FALSE(after.empty()) << "the input's return never reached the output";
  EXPECT_NEAR(median(before), kDelay, kPeriodUs / 1e6);
  std::cerr << "lag before " << median(before) << " after " << median(after) << "\n";
  EXPECT_NEAR(median(after), kDelay, kPeriodUs / 1e6) << "lags after the return: " << [&] {
    std::string t;
    for (size_t i = 0; i < after.size(); i += std::max<size_t>(1, after.size() / 40)) t += std::to_string(after[i]).substr(0, 5) + " ";
    return t;
  }();
  EXPECT_EQ(losses, 1);
  EXPECT_EQ(storedAsItComes, GetParam() != Route::RtmpEncoded ? "true" : "false");

  // The stand-ins are on the buffer, marked, between the source's own pictures.
  kv::media::sbe::IndexView index(path);
  ASSERT_TRUE(index.refresh());
  int standIns = 0, real = 0;
  for (const auto& seg : index.state.segments)
    for (const auto& rec : index.records(seg.seq)) (rec.flags & kv::media::sbe::kStandIn ? standIns : real)++;
  EXPECT_GT(standIns, 50);  // at least two of the four seconds
  EXPECT_GT(real, 100);
}

INSTANTIATE_TEST_SUITE_P(StoredAndEncoded, InputLoss,
                         testing::Values(Route::UdpAsItComes, Route::RtmpAsItComes, Route::RtmpEncoded),
                         [](const testing::TestParamInfo<Route>& p) {
                           return p.param == Route::UdpAsItComes    ? "UdpAsItComes"
                                  : p.param == Route::RtmpAsItComes ? "RtmpAsItComes"
                                                                    : "RtmpEncoded";
                         });

// The monotonic clock: a wall-clock step changes only the label.
TEST(DelayIntegrity, AWallClockStepMovesNeitherNowNorItsPace) {
  std::atomic<int64_t> wall{1'800'000'000'000'000};
  kv::media::SystemClock clock([&] { return wall.load(); });
  const int64_t start = clock.now();
  EXPECT_NEAR(static_cast<double>(start), static_cast<double>(wall.load()), 1000.0);
  for (int64_t step : {int64_t{-60'000'000}, int64_t{15 * 60 * 1'000'000LL}}) {
    const int64_t before = clock.now();
    wall += step;
    const int64_t after = clock.now();
    EXPECT_GE(after, before);
    EXPECT_LT(after - before, 50'000) << "a step of " << step / 1e6 << " s moved now()";
    EXPECT_EQ(clock.wallNow(), wall.load());
  }
  // Sleeping to a moment 30 ms away takes about 30 ms whatever the wall clock did.
  const auto t0 = std::chrono::steady_clock::now();
  clock.sleepUntil(clock.now() + 30'000, std::chrono::seconds(2));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  EXPECT_GE(took.count(), 25);
  EXPECT_LT(took.count(), 1000);
}
