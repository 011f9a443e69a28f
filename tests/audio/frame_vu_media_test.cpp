// The VU frame bound to real media objects playing a generated clip: a 1 kHz tone at -20 dBFS
// on channel 1 and silence on channel 2. The strips must show those levels, and gain and mute
// set on a strip must change the object's output accordingly.
#include <gtest/gtest.h>

#include <QDir>
#include <QProcess>
#include <QTest>

#include <cmath>
#include <functional>

#include "audio/UFrameVU.h"
#include "sdk/MPlatform.h"
#include "tests/support/TestSupport.h"

namespace {

constexpr double kTolerance = 0.5;  // dB
constexpr int kWaitMs = 20000;     // generous: a loaded 2-core machine

// A clip of `seconds` with a 1 kHz tone of peak 0.1 (-20 dBFS) on the first channel and
// silence on the second, in PCM so that no codec changes the level.
QString MakeToneClip(int seconds) {
  const QString path = kv::test::freshFolder("vu_media") + "/tone.mkv";
  QProcess ff;
  ff.start("ffmpeg", {"-nostdin", "-loglevel", "error", "-y",
                      "-f", "lavfi", "-i", QString("color=c=gray:s=320x240:r=25:d=%1").arg(seconds),
                      "-f", "lavfi", "-i",
                      QString("aevalsrc=0.1*sin(2*PI*1000*t)|0:s=48000:c=stereo:d=%1").arg(seconds),
                      "-c:v", "libx264", "-preset", "ultrafast", "-g", "25", "-c:a", "pcm_s16le",
                      "-shortest", path});
  if (!ff.waitForFinished(60000) || ff.exitCode() != 0) {
    ADD_FAILURE() << "ffmpeg failed: " << ff.readAllStandardError().toStdString();
    return {};
  }
  return path;
}

struct MediaFrame {
  MediaFrame() {
    // A 100-pixel bar area: a press at row 101 - 35 asks for -6 dB exactly.
    frame.resize(400, 123);
    frame.show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&frame));
  }
  TAudioChannel* ch(int i) { return frame.GetChannel(i); }
  bool Near(int i, double out, double org) {
    return ch(i) && std::fabs(ch(i)->Level() - out) <= kTolerance &&
           std::fabs(ch(i)->LevelOrg() - org) <= kTolerance;
  }
  std::string Show(int i) {
    if (!ch(i)) return "no strip";
    return "strip " + std::to_string(i) + ": level " + std::to_string(ch(i)->Level()) +
           " dB, before gain " + std::to_string(ch(i)->LevelOrg()) + " dB";
  }
  TFrameVU frame;
};

// The checks shared by every kind of object: `object` is already delivering frames of the clip.
void CheckLevelsGainAndMute(const std::shared_ptr<IMObject>& object) {
  MediaFrame m;
  m.frame.SetControlledObject(object);
  ASSERT_TRUE(kv::test::waitUntil([&] { return m.frame.RealChannelCount() == 2 && m.Near(0, -20, -20); }, kWaitMs))
      << m.Show(0) << ", valid channels " << m.frame.RealChannelCount();
  EXPECT_LE(m.ch(1)->Level(), -60.0) << m.Show(1);
  EXPECT_LE(m.ch(1)->LevelOrg(), -60.0) << m.Show(1);
  EXPECT_TRUE(m.ch(0)->isEnabled());
  EXPECT_FALSE(m.ch(2)->isEnabled());
  EXPECT_TRUE(m.ch(0)->ChannelEnabled());

  // A left press sets channel 1 alone to -6 dB: its output drops, its input stays.
  QTest::mouseClick(m.ch(0), Qt::LeftButton, Qt::NoModifier, QPoint(m.ch(0)->width() / 2, 101 - 35));
  EXPECT_NEAR(m.ch(0)->Gain(), -6.0, 1e-9);
  ASSERT_TRUE(kv::test::waitUntil([&] { return m.Near(0, -26, -20); }, kWaitMs)) << m.Show(0);
  auto audio = std::dynamic_pointer_cast<IMAudio>(object);
  ASSERT_TRUE(audio);
  int tracks = 0;
  ASSERT_TRUE(audio->AudioTracksGetCount(tracks).ok());
  std::shared_ptr<IMAudioTrack> track;
  ASSERT_TRUE(audio->AudioTrackGetByIndex(tracks - 1, track).ok());
  double g = 99;
  ASSERT_TRUE(track->TrackGainGet(0, g).ok());
  EXPECT_NEAR(g, -6.0, 1e-6);
  ASSERT_TRUE(track->TrackGainGet(1, g).ok());
  EXPECT_NEAR(g, 0.0, 1e-6);

  // The toggle mutes the channel's output, and a second press brings it back.
  QTest::mouseClick(m.ch(0), Qt::LeftButton, Qt::NoModifier, QPoint(m.ch(0)->width() / 2, 115));
  EXPECT_FALSE(m.ch(0)->ChannelEnabled());
  ASSERT_TRUE(kv::test::waitUntil([&] { return m.ch(0)->Level() <= -60.0; }, kWaitMs)) << m.Show(0);
  EXPECT_NEAR(m.ch(0)->LevelOrg(), -20.0, kTolerance);
  QTest::mouseClick(m.ch(0), Qt::LeftButton, Qt::NoModifier, QPoint(m.ch(0)->width() / 2, 115));
  ASSERT_TRUE(kv::test::waitUntil([&] { return m.Near(0, -26, -20); }, kWaitMs)) << m.Show(0);

  // The master gain sets every channel.
  m.frame.ApplyMasterGain(-10);
  ASSERT_TRUE(kv::test::waitUntil([&] { return m.Near(0, -30, -20); }, kWaitMs)) << m.Show(0);
  EXPECT_NEAR(m.ch(0)->Gain(), -10.0, 1e-9);
  EXPECT_NEAR(m.ch(1)->Gain(), -10.0, 1e-9);
  EXPECT_NEAR(m.ch(2)->Gain(), 0.0, 1e-9);

  m.frame.SetControlledObject(nullptr);
}

}  // namespace

TEST(FrameVUMedia, LiveObjectReadingAGeneratedClip) {
  const QString clip = MakeToneClip(60);
  ASSERT_FALSE(clip.isEmpty());
  auto live = MLiveCreate();
  ASSERT_TRUE(live);
  const MResult set = live->DeviceSet("video", clip.toStdString(), "");
  ASSERT_TRUE(set.ok()) << set.message;
  const MResult start = live->ObjectStart(nullptr);
  ASSERT_TRUE(start.ok()) << start.message;
  CheckLevelsGainAndMute(live);
  live->ObjectClose();
}

TEST(FrameVUMedia, PlayerPlayingAGeneratedClip) {
  // Looped, so that a slow machine that outlasts the clip still hears the tone.
  const QString clip = MakeToneClip(4);
  ASSERT_FALSE(clip.isEmpty());
  auto player = MFileCreate();
  ASSERT_TRUE(player);
  const MResult name = player->FileNameSet(clip.toStdString(), "loop=true");
  ASSERT_TRUE(name.ok()) << name.message;
  const MResult play = player->FilePlayStart();
  ASSERT_TRUE(play.ok()) << play.message;
  CheckLevelsGainAndMute(player);
  player->ObjectClose();
}
