// Saving a live object's configuration to a device file and restoring it on another.

#include <gtest/gtest.h>

#include <QFile>

#include "sdk/MPlatform.h"
#include "tests/support/TestSupport.h"

namespace {

struct Snapshot {
  std::string video, videoParams, line, audio, audioLine;
  int format = -1, channels = 0;
  std::string vanc, custom, enabled;
  bool operator==(const Snapshot&) const = default;
};

Snapshot snapshot(MLive& live) {
  Snapshot s;
  int index = 0;
  std::string params, name;
  live.DeviceGet("video", s.video, s.videoParams, index);
  live.DeviceGet("video::line-in", s.line, params, index);
  live.DeviceGet("audio", s.audio, params, index);
  live.DeviceGet("audio::line-in", s.audioLine, params, index);
  M_VID_PROPS v;
  live.FormatVideoGet(eMFT_Input, v, s.format, name);
  M_AUD_PROPS a;
  live.FormatAudioGet(eMFT_Input, a, index, name);
  s.channels = a.nChannels;
  live.PropsGet("device::vanc.capture", s.vanc);
  live.PropsGet("canal.label", s.custom);
  live.PropsGet("object::mdelay.enabled", s.enabled);
  return s;
}

// A live object configured away from every default.
std::shared_ptr<MLive> configured() {
  auto live = MLiveCreate();
  EXPECT_TRUE(live->DeviceSet("video", "Test Pattern", "").ok());
  EXPECT_TRUE(live->DeviceSet("video::line-in", "Bars + noise", "").ok());
  M_VID_PROPS p;
  std::string name;
  EXPECT_TRUE(live->FormatVideoGetByIndex(eMFT_Input, 5, p, name).ok());
  EXPECT_TRUE(live->FormatVideoSet(eMFT_Input, p).ok());
  EXPECT_TRUE(live->FormatAudioSet(eMFT_Input, M_AUD_PROPS{16, 48000, 32}).ok());
  EXPECT_TRUE(live->PropsSet("device::vanc.capture", "true").ok());
  EXPECT_TRUE(live->PropsSet("canal.label", "São Paulo <1> & \"2\"").ok());
  return live;
}

QByteArray readAll(const std::string& path) {
  QFile f(QString::fromStdString(path));
  f.open(QIODevice::ReadOnly);
  return f.readAll();
}

}  // namespace

TEST(LivePersist, SaveAndLoadRoundTripInBothEncodings) {
  const std::string folder = kv::test::freshFolder("persist").toStdString();
  for (bool unicode : {true, false}) {
    SCOPED_TRACE(unicode ? "unicode" : "ascii");
    auto source = configured();
    const std::string path = folder + (unicode ? "/Kestrava_Device.xml" : "/Kestrava_Device2.xml");
    ASSERT_TRUE(source->PersistSaveToFile("", path, unicode ? "unicode=true" : "").ok());
    const QByteArray bytes = readAll(path);
    if (unicode) {
      EXPECT_TRUE(bytes.startsWith("<?xml version=\"1.0\" encoding=\"UTF-8\"?>"));
      EXPECT_TRUE(bytes.contains("São Paulo"));
    } else {
      for (char c : bytes) EXPECT_GE(static_cast<signed char>(c), 0) << "non-ASCII byte in the ASCII form";
      EXPECT_FALSE(bytes.contains("encoding="));
    }
    auto target = MLiveCreate();
    const MResult r = target->PersistLoad("", path, "");
    ASSERT_TRUE(r.ok()) << r.message;
    const Snapshot a = snapshot(*source), b = snapshot(*target);
    EXPECT_EQ(b.line, "Bars + noise");
    EXPECT_EQ(b.format, 5);
    EXPECT_EQ(b.channels, 16);
    EXPECT_EQ(b.custom, "São Paulo <1> & \"2\"");
    EXPECT_TRUE(a == b);
    // XML text loads the same way as a file.
    auto fromText = MLiveCreate();
    ASSERT_TRUE(fromText->PersistLoad("", bytes.toStdString(), "").ok());
    EXPECT_TRUE(snapshot(*fromText) == b);
  }
}

TEST(LivePersist, RecordingStateIsNotSavedSoALoadNeverStartsTheBuffer) {
  const std::string folder = kv::test::freshFolder("persist-rec").toStdString();
  auto live = MLiveCreate();
  ASSERT_TRUE(live->PropsSet("object::mdelay.buffer_path", folder + "/live.sbe").ok());
  ASSERT_TRUE(live->PropsSet("object::mdelay.enabled", "true").ok());
  ASSERT_TRUE(live->PersistSaveToFile("", folder + "/dev.xml", "unicode=true").ok());
  live->ObjectClose();
  EXPECT_FALSE(readAll(folder + "/dev.xml").contains("object::mdelay.enabled"));
  auto other = MLiveCreate();
  ASSERT_TRUE(other->PersistLoad("", folder + "/dev.xml", "").ok());
  std::string v;
  other->PropsGet("object::mdelay.enabled", v);
  EXPECT_EQ(v, "false");
  other->PropsGet("object::mdelay.buffer_path", v);
  EXPECT_EQ(v, folder + "/live.sbe");
}

TEST(LivePersist, MissingOrBadFilesFailAndChangeNothing) {
  const std::string folder = kv::test::freshFolder("persist-bad").toStdString();
  auto good = configured();
  ASSERT_TRUE(good->PersistSaveToFile("", folder + "/good.xml", "unicode=true").ok());
  const std::string valid = readAll(folder + "/good.xml").toStdString();
  auto replace = [&](const std::string& from, const std::string& to) {
    std::string s = valid;
    const auto at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) s.replace(at, from.size(), to);
    return s;
  };
  struct Case {
    const char* what;
    std::string content;  // empty: no file at all
    const char* expectInMessage;
  };
  const Case cases[] = {
      {"missing file", "", "not found"},
      {"truncated", valid.substr(0, valid.size() / 2), "XML"},
      {"not XML", "this is not a device file", "XML"},
      {"other root", "<?xml version=\"1.0\"?><Other version=\"1\"/>", "not a device file"},
      {"newer version", replace("version=\"1\"", "version=\"9\""), "newer version"},
      {"device gone", replace("device=\"Test Pattern\" params=\"\" line=\"Bars", "device=\"Camera 9\" params=\"\" line=\"Bars"), "Camera 9"},
      {"line gone", replace("line=\"Bars + noise\"", "line=\"S-Video\""), "S-Video"},
      {"17 channels", replace("channels=\"16\"", "channels=\"17\""), "17"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = folder + "/case.xml";
    QFile::remove(QString::fromStdString(path));
    if (!c.content.empty()) {
      QFile f(QString::fromStdString(path));
      ASSERT_TRUE(f.open(QIODevice::WriteOnly));
      f.write(c.content.data(), static_cast<qint64>(c.content.size()));
    }
    auto live = MLiveCreate();
    live->DeviceSet("video::line-in", "Bars", "");
    live->PropsSet("canal.label", "unchanged");
    const Snapshot before = snapshot(*live);
    const MResult r = live->PersistLoad("", path, "");
    EXPECT_TRUE(r.failed());
    EXPECT_NE(r.message.find(c.expectInMessage), std::string::npos) << r.message;
    EXPECT_TRUE(snapshot(*live) == before);
  }
}

TEST(LivePersist, AFailedSaveKeepsTheOldFile) {
  const std::string folder = kv::test::freshFolder("persist-keep").toStdString();
  auto live = configured();
  const std::string path = folder + "/dev.xml";
  ASSERT_TRUE(live->PersistSaveToFile("", path, "unicode=true").ok());
  const QByteArray before = readAll(path);
  EXPECT_TRUE(live->PersistSaveToFile("", folder + "/no/such/folder/dev.xml", "unicode=true").failed());
  EXPECT_TRUE(live->PersistSaveToFile("", "", "").failed());
  EXPECT_EQ(readAll(path), before);
}

TEST(LivePersist, AddressesWithPasswordsAreNotWrittenInTheClear) {
  const std::string folder = kv::test::freshFolder("persist-secret").toStdString();
  const std::pair<std::string, std::string> sources[] = {
      {"rtmp://user:s3cret@127.0.0.1:1935/live/x", ""},
      {"srt://127.0.0.1:9000?mode=caller&passphrase=s3cretphrase", ""},
      {"srt://127.0.0.1:9000?mode=caller", "passphrase=s3cretphrase"},
  };
  for (const auto& [url, params] : sources) {
    SCOPED_TRACE(url + " " + params);
    auto live = MLiveCreate();
    ASSERT_TRUE(live->DeviceSet("video", url, params).ok());
    const std::string path = folder + "/dev.xml";
    const MResult r = live->PersistSaveToFile("", path, "unicode=true");
    EXPECT_TRUE(r.failed());
    EXPECT_NE(r.message.find("password"), std::string::npos);
    EXPECT_FALSE(QFile::exists(QString::fromStdString(path)));
  }
  // Without a secret, a network address is saved and restored like any device.
  auto live = MLiveCreate();
  ASSERT_TRUE(live->DeviceSet("video", "srt://127.0.0.1:9000?mode=listener", "latency=200000").ok());
  ASSERT_TRUE(live->PersistSaveToFile("", folder + "/net.xml", "unicode=true").ok());
  auto other = MLiveCreate();
  ASSERT_TRUE(other->PersistLoad("", folder + "/net.xml", "").ok());
  std::string name, params;
  int index = 0;
  other->DeviceGet("video", name, params, index);
  EXPECT_EQ(name, "srt://127.0.0.1:9000?mode=listener");
  EXPECT_EQ(params, "latency=200000");
  EXPECT_EQ(index, -1);
}
