// The live object writing the delay buffer: the test pattern (encoded) and network sources
// from an ffmpeg peer on 127.0.0.1 (stored as they come), read back with the buffer reader;
// sources that never answer, and sources that come back.

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QFile>
#include <QThread>
#include <QUrl>

#include <algorithm>
#include <cmath>
#include <set>

#include "sdk/MPlatform.h"
#include "sdk/TimeStrip.h"
#include "sdk/buffer/DelayBuffer.h"
#include "sdk/internal/AudioTrack.h"
#include "sdk/live/TestPattern.h"
#include "tests/sdk/live_support.h"
#include "tests/support/TestSupport.h"

extern "C" {
#include <libavutil/frame.h>
}

using kv::test::waitUntil;

namespace {

double available(MLive& live) {
  std::string v;
  live.PropsGet("object::mdelay.available", v);
  return std::atof(v.c_str());
}

std::string startRecording(MLive& live, const char* name) {
  const std::string path = kv::test::freshFolder(name).toStdString() + "/live.sbe";
  EXPECT_TRUE(live.PropsSet("object::mdelay.buffer_path", path).ok());
  EXPECT_TRUE(live.PropsSet("object::mdelay.buffer_duration", "60").ok());
  EXPECT_TRUE(live.PropsSet("object::mdelay.quality", "50").ok());
  EXPECT_TRUE(live.PropsSet("object::mdelay.reset_on_open", "true").ok());
  EXPECT_TRUE(live.PropsSet("object::mdelay.delete_on_close", "false").ok());
  MResult r = live.PropsSet("object::mdelay.enabled", "true");
  EXPECT_TRUE(r.ok()) << r.message;
  return path;
}

// Records until `seconds` are buffered, stops, and waits for the buffer to be closed.
void recordFor(MLive& live, double seconds) {
  EXPECT_TRUE(waitUntil([&] { return available(live) >= seconds; }, 30000)) << available(live);
  ASSERT_TRUE(live.PropsSet("object::mdelay.enabled", "false").ok());
}

struct ReadBack {
  int frames = 0, width = 0, height = 0;
  std::vector<int64_t> captureTimes;
  int stripsRead = 0, stripsMatching = 0;
  int audioChannels = 0;
  std::vector<std::vector<float>> audio;  // first seconds of each channel
};

ReadBack readBuffer(const std::string& path) {
  ReadBack out;
  MResult r;
  auto reader = kv::media::DelayBufferReader::Open(path, 10.0, r);
  EXPECT_TRUE(reader) << r.message;
  if (!reader) return out;
  double in = 0, end = 0;
  reader->Range(in, end);
  EXPECT_GT(end - in, 1.0);
  EXPECT_TRUE(reader->Seek(in).ok());
  out.audioChannels = reader->HasAudio() ? reader->AudioChannels() : 0;
  out.audio.resize(out.audioChannels);
  int idle = 0;
  while (idle < 3) {
    kv::media::BufferVideoFrame f;
    MResult rr = reader->ReadVideo(f, 0.5);
    if (rr.failed()) break;
    if (!f.frame) {
      ++idle;
      continue;
    }
    ++out.frames;
    out.width = f.frame->width;
    out.height = f.frame->height;
    out.captureTimes.push_back(f.captureTimeUs);
    auto strip = kv::media::ReadTimeStrip(f.frame->data[0], f.frame->linesize[0], f.frame->width, f.frame->height);
    if (strip) {
      ++out.stripsRead;
      out.stripsMatching += *strip == kv::media::TimeStripValue(f.captureTimeUs);
    }
    double t = 0;
    while (AVFrame* a = reader->ReadAudio(t)) {
      for (int c = 0; c < out.audioChannels && c < a->ch_layout.nb_channels; ++c) {
        const float* s = reinterpret_cast<const float*>(a->extended_data[c]);
        if (out.audio[c].size() < 48000 * 4) out.audio[c].insert(out.audio[c].end(), s, s + a->nb_samples);
      }
    }
  }
  return out;
}

// Where in the second a channel's ident gap sits, in samples: the median over every run of
// silence of about the gap's length after the first second (skips the encoder's start-up).
// Longer silences (frames a loaded machine had to skip) are not gaps.
int gapStart(const std::vector<float>& s) {
  std::vector<int> starts;
  int run = 0;
  for (size_t i = 48000; i < s.size(); ++i) {
    if (std::fabs(s[i]) < 0.003f) {
      ++run;
      continue;
    }
    if (run >= 48 * 15 && run <= 48 * 25) starts.push_back(static_cast<int>((i - run) % 48000));
    run = 0;
  }
  if (starts.empty()) return -1;
  std::nth_element(starts.begin(), starts.begin() + starts.size() / 2, starts.end());
  return starts[starts.size() / 2];
}

// Median RMS level of 100 ms blocks, dBFS: the ident gap and any skipped frames touch only a
// few blocks.
double medianBlockRmsDb(const std::vector<float>& s, size_t from) {
  std::vector<double> levels;
  for (size_t b = from; b + 4800 <= s.size(); b += 4800) {
    double sum = 0;
    for (size_t i = b; i < b + 4800; ++i) sum += static_cast<double>(s[i]) * s[i];
    levels.push_back(10 * std::log10(sum / 4800 + 1e-12));
  }
  if (levels.empty()) return -200;
  std::nth_element(levels.begin(), levels.begin() + levels.size() / 2, levels.end());
  return levels[levels.size() / 2];
}

}  // namespace

TEST(LiveRecord, TestPatternIsEncodedIntoTheBufferWithCaptureTimesAndSixteenChannels) {
  auto live = MLiveCreate();
  ASSERT_TRUE(live->FormatAudioSet(eMFT_Input, M_AUD_PROPS{16, 48000, 32}).ok());
  kv::test::FrameCollector delivered(1000);
  live->FrameSinkAdd(delivered.sink());
  ASSERT_TRUE(live->ObjectStart(nullptr).ok());
  const std::string path = startRecording(*live, "pattern");
  recordFor(*live, 4.0);
  live->ObjectClose();  // waits for the buffer to be closed
  EXPECT_GE(available(*live), 4.0);

  const ReadBack back = readBuffer(path);
  EXPECT_GE(back.frames, 75);  // 4 s at 25 fps, less what a loaded machine made the pattern skip
  EXPECT_EQ(back.width, 1280);
  EXPECT_EQ(back.height, 720);
  // Every picture read back carries the capture time it was stamped with, and that time is
  // one the live object delivered.
  EXPECT_EQ(back.stripsRead, back.frames);
  EXPECT_EQ(back.stripsMatching, back.frames);
  std::set<int64_t> deliveredTimes;
  for (const auto& f : delivered.frames()) deliveredTimes.insert(f->FrameCaptureTimeUs());
  int known = 0;
  for (int64_t t : back.captureTimes) known += deliveredTimes.count(t) != 0;
  EXPECT_EQ(known, back.frames);

  // Sixteen channels of tone at -20 dBFS, each with its ident gap 40 ms after the previous.
  ASSERT_EQ(back.audioChannels, 16);
  std::vector<int> gaps;
  for (int c = 0; c < 16; ++c) {
    ASSERT_GT(back.audio[c].size(), 48000u * 2) << c;
    // A -20 dBFS sine has an RMS level of -23 dBFS; the RMS survives AAC far better than the
    // peak does.
    EXPECT_NEAR(medianBlockRmsDb(back.audio[c], 48000), -23.0, 0.5) << "channel " << c;
    gaps.push_back(gapStart(back.audio[c]));
    ASSERT_GE(gaps.back(), 0) << "channel " << c;
  }
  for (int c = 1; c < 16; ++c) {
    const int step = (gaps[c] - gaps[c - 1] + 48000) % 48000;
    EXPECT_NEAR(step, 2 * kv::media::kToneGapMs * 48, 48 * 3) << "channel " << c;
  }
}

// Network sources: the ffmpeg command sends H.264 + AAC in MPEG-TS; the live object receives
// it in the role the URL names, delivers its frames and stores it.
TEST(LiveRecord, NetworkSourcesAreReceivedAndRecorded) {
  struct Case {
    const char* what;
    bool peerFirst;  // the peer must be listening before the live object calls it
    QString peerUrl;
    std::string liveUrl;
    QStringList peerArgs = {};
    QString peerFormat = "mpegts";
    std::string liveParams = "";  // demuxer options handed with the device
  };
  const int udp = kv::test::freeUdpPort(), srt1 = kv::test::freeUdpPort(), srt2 = kv::test::freeUdpPort();
  const int rtmp = kv::test::freeTcpPort(), http = kv::test::freeTcpPort(), rtsp = kv::test::freeTcpPort();
  const Case cases[] = {
      {"RTSP pushed to the live object", false, QString("rtsp://127.0.0.1:%1/live").arg(rtsp),
       "rtsp://127.0.0.1:" + std::to_string(rtsp) + "/live", {}, "rtsp", "rtsp_flags=listen"},
      // FLV's length-prefixed H.264 is stored as it comes, turned into Annex B.
      {"RTMP from a listening peer", true, QString("rtmp://127.0.0.1:%1/live/feed").arg(rtmp),
       "rtmp://127.0.0.1:" + std::to_string(rtmp) + "/live/feed", {"-listen", "1"}, "flv"},
      {"HTTP from a listening peer", true, QString("http://127.0.0.1:%1/feed.ts").arg(http),
       "http://127.0.0.1:" + std::to_string(http) + "/feed.ts", {"-listen", "1"}},
      {"UDP", false, QString("udp://127.0.0.1:%1?pkt_size=1316").arg(udp), "udp://127.0.0.1:" + std::to_string(udp)},
      {"SRT listener", false, QString("srt://127.0.0.1:%1?mode=caller").arg(srt1),
       "srt://127.0.0.1:" + std::to_string(srt1) + "?mode=listener"},
      {"SRT caller", true, QString("srt://127.0.0.1:%1?mode=listener").arg(srt2),
       "srt://127.0.0.1:" + std::to_string(srt2) + "?mode=caller"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto live = MLiveCreate();
    auto events = std::make_shared<kv::test::EventLog>();
    live->ObjectCallbackSet(events, 0);
    ASSERT_TRUE(live->DeviceSet("video", c.liveUrl, c.liveParams).ok());
    ASSERT_TRUE(live->PropsSet("file::open_url.max_wait", "5").ok());
    kv::test::FfmpegPeer peer;
    // The listening side first: the other calls it as soon as its port is open.
    const bool tcp = c.liveUrl.rfind("udp", 0) != 0 && c.liveUrl.rfind("srt", 0) != 0;
    const int port = QUrl(QString::fromStdString(c.liveUrl)).port();
    if (c.peerFirst) {
      peer.sendTs(c.peerUrl, 60, c.peerArgs, c.peerFormat);
      ASSERT_TRUE(waitUntil([&] { return kv::test::portListening(port, tcp); }, 10000)) << "the peer does not listen";
    }
    ASSERT_TRUE(live->ObjectStart(nullptr).ok());
    if (!c.peerFirst) {
      ASSERT_TRUE(waitUntil([&] { return kv::test::portListening(port, tcp); }, 10000)) << "the live object does not listen";
      peer.sendTs(c.peerUrl, 60, c.peerArgs, c.peerFormat);
    }
    ASSERT_TRUE(waitUntil([&] { return events->count("source.connected") > 0; }, 20000));
    const std::string path = startRecording(*live, "net");
    recordFor(*live, 3.0);
    MFramePtr last;
    ASSERT_TRUE(live->ObjectFrameGet(last, "").ok());
    EXPECT_EQ(last->FrameLumaPlane().width, 640);
    live->ObjectClose();
    peer.stop();
    const ReadBack back = readBuffer(path);
    EXPECT_GE(back.frames, 50);
    EXPECT_EQ(back.width, 640);
    EXPECT_EQ(back.height, 360);
    EXPECT_EQ(back.audioChannels, 2);
    // The peer's tone is there, not silence: ffmpeg's sine (peak 1/8, -21 dBFS RMS) spread
    // from mono to two channels at -3 dB each.
    if (back.audioChannels > 0 && back.audio[0].size() > 48000) {
      double sum = 0;
      const auto& a = back.audio[0];
      for (size_t i = 24000; i < a.size(); ++i) sum += static_cast<double>(a[i]) * a[i];
      EXPECT_NEAR(10 * std::log10(sum / (a.size() - 24000) + 1e-12), -24.1, 1.0);
    } else {
      ADD_FAILURE() << "too little audio read back";
    }
    for (size_t i = 1; i < back.captureTimes.size(); ++i) EXPECT_GT(back.captureTimes[i], back.captureTimes[i - 1]);
  }
}

TEST(LiveSources, ASourceThatNeverAnswersFailsWithinItsWaitAndShowsBlack) {
  const int quietUdp = kv::test::freeUdpPort(), quietSrt = kv::test::freeUdpPort(), closedTcp = kv::test::freeTcpPort();
  const std::string urls[] = {
      "udp://127.0.0.1:" + std::to_string(quietUdp),
      "srt://127.0.0.1:" + std::to_string(quietSrt) + "?mode=caller",
      "rtmp://127.0.0.1:" + std::to_string(closedTcp) + "/live/x",
  };
  for (const std::string& url : urls) {
    SCOPED_TRACE(url);
    auto live = MLiveCreate();
    auto events = std::make_shared<kv::test::EventLog>();
    live->ObjectCallbackSet(events, 0);
    kv::test::FrameCollector frames;
    live->FrameSinkAdd(frames.sink());
    ASSERT_TRUE(live->DeviceSet("video", url, "").ok());
    ASSERT_TRUE(live->PropsSet("file::open_url.max_wait", "1500").ok());  // forms pass milliseconds
    QElapsedTimer timer;
    timer.start();
    ASSERT_TRUE(live->ObjectStart(nullptr).ok());
    EXPECT_LT(timer.elapsed(), 500);  // starting never waits on the network
    ASSERT_TRUE(waitUntil([&] { return events->count("source.lost") > 0; }, 10000));
    EXPECT_LT(timer.elapsed(), 1500 + 3000);
    EXPECT_FALSE(events->lastParam("source.lost").empty());
    // Meanwhile the output is black, not frozen or absent.
    ASSERT_TRUE(waitUntil([&] { return frames.total() >= 5; }, 5000));
    const MPlaneView luma = frames.frames().back()->FrameLumaPlane();
    ASSERT_TRUE(luma.data);
    EXPECT_EQ(luma.data[luma.linesize * (luma.height / 2) + luma.width / 2], 16);
    timer.restart();
    live->ObjectClose();
    EXPECT_LT(timer.elapsed(), 3000);
  }
}

TEST(LiveSources, ALostSourceReconnectsByItself) {
  const int port = kv::test::freeUdpPort();
  auto live = MLiveCreate();
  auto events = std::make_shared<kv::test::EventLog>();
  live->ObjectCallbackSet(events, 0);
  kv::test::FrameCollector frames;
  live->FrameSinkAdd(frames.sink());
  ASSERT_TRUE(live->DeviceSet("video", "udp://127.0.0.1:" + std::to_string(port), "").ok());
  ASSERT_TRUE(live->PropsSet("object::watch_dog.lock_maxtime", "1").ok());
  ASSERT_TRUE(live->ObjectStart(nullptr).ok());
  const QString url = QString("udp://127.0.0.1:%1?pkt_size=1316").arg(port);
  {
    kv::test::FfmpegPeer peer;
    peer.sendTs(url, 4);
    ASSERT_TRUE(waitUntil([&] { return events->count("source.connected") >= 1; }, 15000));
    ASSERT_TRUE(waitUntil([&] { return events->count("source.lost") >= 1; }, 15000));
  }
  kv::test::FfmpegPeer again;
  again.sendTs(url, 30);
  ASSERT_TRUE(waitUntil([&] { return events->count("source.connected") >= 2; }, 20000));
  frames.clear();
  ASSERT_TRUE(waitUntil([&] { return frames.total() >= 10; }, 10000));
  EXPECT_EQ(frames.frames().back()->FrameLumaPlane().width, 640);
  live->ObjectClose();
}

TEST(LiveRecord, RecordingStartedBeforeTheSourceAnswersHoldsOnlyWhatArrives) {
  // The black shown while nothing is connected is not recorded: the buffer starts with the
  // source's own pictures, stored as they come.
  const int port = kv::test::freeUdpPort();
  auto live = MLiveCreate();
  auto events = std::make_shared<kv::test::EventLog>();
  live->ObjectCallbackSet(events, 0);
  kv::test::FrameCollector frames;
  live->FrameSinkAdd(frames.sink());
  ASSERT_TRUE(live->DeviceSet("video", "udp://127.0.0.1:" + std::to_string(port), "").ok());
  ASSERT_TRUE(live->PropsSet("file::open_url.max_wait", "1").ok());
  ASSERT_TRUE(live->ObjectStart(nullptr).ok());
  const std::string path = startRecording(*live, "early");
  ASSERT_TRUE(waitUntil([&] { return frames.total() >= 25; }, 10000));  // black stand-ins
  EXPECT_EQ(available(*live), 0.0);
  kv::test::FfmpegPeer peer;
  peer.sendTs(QString("udp://127.0.0.1:%1?pkt_size=1316").arg(port));
  recordFor(*live, 3.0);
  live->ObjectClose();
  peer.stop();
  const ReadBack back = readBuffer(path);
  EXPECT_GE(back.frames, 50);
  EXPECT_EQ(back.width, 640);
  EXPECT_EQ(back.height, 360);
}

TEST(LiveSources, AFileIsPlayedInRealTimeAndLoops) {
  const QString clip = kv::test::freshFolder("clip") + "/clip.mp4";
  QProcess gen;
  gen.start("ffmpeg", {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:duration=2",
                       "-f", "lavfi", "-i", "sine=frequency=1000:sample_rate=44100:duration=2", "-c:v", "libx264",
                       "-preset", "ultrafast", "-c:a", "aac", "-shortest", clip});
  ASSERT_TRUE(gen.waitForFinished(30000));
  ASSERT_EQ(gen.exitCode(), 0);

  auto live = MLiveCreate();
  auto events = std::make_shared<kv::test::EventLog>();
  live->ObjectCallbackSet(events, 0);
  kv::test::FrameCollector frames(2000);
  live->FrameSinkAdd(frames.sink());
  ASSERT_TRUE(live->DeviceSet("video", clip.toStdString(), "").ok());
  ASSERT_TRUE(live->ObjectStart(nullptr).ok());
  ASSERT_TRUE(waitUntil([&] { return events->count("source.connected") >= 1; }, 10000));
  QElapsedTimer timer;
  timer.start();
  const size_t atStart = frames.total();
  QThread::msleep(1500);
  // Read as fast as the disk allows it would be thousands of frames; paced it is 25 a second.
  EXPECT_LE(frames.total() - atStart, 1.5 * 25 + 20);
  ASSERT_TRUE(waitUntil([&] { return events->count("source.connected") >= 2; }, 10000)) << "no second pass";
  EXPECT_NE(events->lastParam("source.lost").find("end of input"), std::string::npos);
  live->ObjectClose();
  // Within one pass, capture times follow the file's own frame spacing; audio is 48 kHz.
  int spaced = 0, pairs = 0;
  const auto all = frames.frames();
  for (size_t i = 1; i < all.size(); ++i) {
    if (all[i]->FrameLumaPlane().width != 320 || all[i - 1]->FrameLumaPlane().width != 320) continue;
    ++pairs;
    spaced += std::llabs(all[i]->FrameCaptureTimeUs() - all[i - 1]->FrameCaptureTimeUs() - 40'000) < 1000;
  }
  EXPECT_GT(pairs, 30);
  EXPECT_GE(spaced, pairs - 4);
  M_AV_PROPS props;
  all.back()->FrameAVPropsGet(props);
  EXPECT_EQ(props.audProps.nSamplesPerSec, 48000);
}

TEST(LiveRecord, ClearingModesContinueOrDeleteTheBuffer) {
  auto live = MLiveCreate();
  ASSERT_TRUE(live->ObjectStart(nullptr).ok());
  const std::string path = startRecording(*live, "modes");  // reset on open, keep on close
  recordFor(*live, 2.0);
  ASSERT_TRUE(waitUntil([&] { return QFile::exists(QString::fromStdString(path)); }, 5000));
  // The stopped recorder closes the buffer in the background: read it once its writer is gone.
  const auto closedBuffer = [&] {
    MResult r;
    std::unique_ptr<kv::media::DelayBufferReader> reader;
    EXPECT_TRUE(waitUntil([&] {
      reader = kv::media::DelayBufferReader::Open(path, 5.0, r);
      return reader && !reader->Live();
    }, 10000)) << r.message;
    reader.reset();
    return readBuffer(path);
  };
  const ReadBack first = closedBuffer();
  ASSERT_FALSE(first.captureTimes.empty());

  // Clearing "Never": the next recording continues what is there.
  ASSERT_TRUE(live->PropsSet("object::mdelay.reset_on_open", "false").ok());
  ASSERT_TRUE(live->PropsSet("object::mdelay.delete_on_close", "false").ok());
  ASSERT_TRUE(live->PropsSet("object::mdelay.enabled", "true").ok());
  recordFor(*live, 3.5);
  // The buffer holds both recordings: it still begins with pictures captured before the first
  // recording ended (a buffer started afresh begins after it).
  {
    const ReadBack both = closedBuffer();
    ASSERT_FALSE(both.captureTimes.empty());
    EXPECT_LT(both.captureTimes.front(), first.captureTimes.back());
    EXPECT_GT(both.captureTimes.back(), first.captureTimes.back());
  }
  // Clearing "End": continue, and delete the buffer when recording stops.
  ASSERT_TRUE(live->PropsSet("object::mdelay.delete_on_close", "true").ok());
  ASSERT_TRUE(live->PropsSet("object::mdelay.enabled", "true").ok());
  recordFor(*live, 4.0);
  EXPECT_TRUE(waitUntil([&] { return !QFile::exists(QString::fromStdString(path)); }, 10000));
  live->ObjectClose();
}
