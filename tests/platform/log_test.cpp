#include "platform/Log.h"
#include "platform/Paths.h"

#include <gtest/gtest.h>

#include <QFile>

extern "C" {
#include <libavutil/log.h>
}

namespace {

QString readLog() {
  QFile f(QString::fromStdString(kv::log::filePath()));
  if (!f.open(QIODevice::ReadOnly)) return {};
  return QString::fromUtf8(f.readAll());
}

TEST(Log, WritesLevelAndComponentToTheStateFolder) {
  kv::log::init("log-test");
  ASSERT_TRUE(QString::fromStdString(kv::log::filePath()).startsWith(kv::paths::stateFolder()));
  kv::log::warning("config", "value ARPlay unreadable");
  EXPECT_TRUE(readLog().contains("[warning] config: value ARPlay unreadable"));
}

TEST(Log, LevelFilterDropsLowerMessages) {
  kv::log::init("log-test");
  kv::log::setLevel(kv::log::Level::Warning);
  kv::log::info("engine", "hidden-info-line");
  kv::log::setLevel(kv::log::Level::Info);
  EXPECT_FALSE(readLog().contains("hidden-info-line"));
}

TEST(Log, FfmpegMessagesArriveWithoutSecrets) {
  kv::log::init("log-test");
  kv::log::routeFfmpeg();
  av_log(nullptr, AV_LOG_ERROR, "Connection to srt://10.0.0.1:9000?passphrase=hunter22 failed\n");
  QString log = readLog();
  EXPECT_TRUE(log.contains("ffmpeg: Connection to srt://10.0.0.1:9000?passphrase=*** failed"));
  EXPECT_FALSE(log.contains("hunter22"));
}

TEST(Log, FileIsRotatedAtItsLimit) {
  kv::log::init("log-test");
  kv::log::setFileLimit(8192);
  for (int i = 0; i < 400; ++i) kv::log::info("bulk", std::string(60, 'x'));
  EXPECT_LT(QFile(QString::fromStdString(kv::log::filePath())).size(), 8192 + 200);
  EXPECT_TRUE(QFile::exists(QString::fromStdString(kv::log::filePath()) + ".1"));
  kv::log::setFileLimit(8LL * 1024 * 1024);
}

struct RedactCase {
  const char* in;
  const char* out;
};

TEST(Log, RedactUrlHidesCredentials) {
  const RedactCase cases[] = {
      {"rtmp://user:secret@live.example.com/app/key", "rtmp://***@live.example.com/app/key"},
      {"srt://1.2.3.4:9000?mode=caller&passphrase=abc123", "srt://1.2.3.4:9000?mode=caller&passphrase=***"},
      {"udp://127.0.0.1:5000", "udp://127.0.0.1:5000"},
      {"opening http://a:b@h/x and rtsp://c@h2/y", "opening http://***@h/x and rtsp://***@h2/y"},
  };
  for (const auto& c : cases) EXPECT_EQ(kv::log::RedactUrl(c.in), c.out) << c.in;
}

}  // namespace
