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
      {"rtmp://user:secret@live.example.com/app/key", "rtmp://***@live.example.com/app/***"},
      {"srt://1.2.3.4:9000?mode=caller&passphrase=abc123", "srt://1.2.3.4:9000?mode=caller&passphrase=***"},
      {"udp://127.0.0.1:5000", "udp://127.0.0.1:5000"},
      {"udp://127.0.0.1:5000?pkt_size=1316&fifo_size=100", "udp://127.0.0.1:5000?pkt_size=1316&fifo_size=100"},
      {"opening http://a:b@h/x and rtsp://c@h2/y", "opening http://***@h/x and rtsp://***@h2/y"},
      // The RTMP stream key is the last path element, whatever the variant and letter case.
      {"rtmp://a.rtmp.example.com/live/live_1234_SeCrEt", "rtmp://a.rtmp.example.com/live/***"},
      {"RTMPS://h:443/app/inst/KEY1/", "RTMPS://h:443/app/inst/***/"},
      {"rtmp://h/live", "rtmp://h/live"},
      {"rtmp://h:1935/live/KEY?mode=x&token=T", "rtmp://h:1935/live/***?mode=x&token=***"},
      // SRT: the stream id often names the resource with "#!::"; its whole value goes.
      {"srt://h:9000?streamid=#!::r=live/ID,m=publish&passphrase=P&latency=200",
       "srt://h:9000?streamid=***&passphrase=***&latency=200"},
      // Unknown or signed query values, and a bare value, go too; an empty one stays empty.
      {"https://cdn.example/up/playlist.m3u8?key=K&auth=A&sig=S&expires=99&x=",
       "https://cdn.example/up/playlist.m3u8?key=***&auth=***&sig=***&expires=***&x="},
      {"http://h/ingest?SECRET", "http://h/ingest?***"},
      // A password holding "/" or "@" goes entirely; an "@" in the path stays.
      {"rtmp://u:pa/ss@w0rd@h/app/k", "rtmp://***@h/app/***"},
      {"rtmp://u:p@ss@h:1935/app/k", "rtmp://***@h:1935/app/***"},
      {"http://host:8080/a@b/c", "http://host:8080/a@b/c"},
      {"rtmp://host/nome@dominio/k", "rtmp://host/nome@dominio/***"},
      // Outside an address: option lists and quoted values.
      {"Failed: passphrase=hunter2 streamid=ID7", "Failed: passphrase=*** streamid=***"},
      {"Opening 'rtmp://h/app/KEY9' for writing", "Opening 'rtmp://h/app/***' for writing"},
      {"no address here: 3://x, ://y", "no address here: 3://x, ://y"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kv::log::RedactUrl(c.in), c.out) << c.in;
    // Redacting twice changes nothing more.
    EXPECT_EQ(kv::log::RedactUrl(kv::log::RedactUrl(c.in)), c.out) << c.in;
  }
}

TEST(Log, CredentialsProperAreToldApartFromKeys) {
  EXPECT_TRUE(kv::log::CarriesCredentials("rtmp://u:p@h/app/k"));
  EXPECT_TRUE(kv::log::CarriesCredentials("rtsp://u@h/x"));
  EXPECT_TRUE(kv::log::CarriesCredentials("srt://h:1?mode=caller&passphrase=abcdefghij"));
  EXPECT_FALSE(kv::log::CarriesCredentials("rtmp://h/live/stream1"));
  EXPECT_FALSE(kv::log::CarriesCredentials("srt://h:1?streamid=abc"));
  EXPECT_FALSE(kv::log::CarriesCredentials("/home/op/clip.mp4"));
}

TEST(Log, EveryLineIsRedactedOnTheWayIn) {
  kv::log::init("log-test");
  kv::log::info("live", "source opened: rtmp://h/live/KEY-in-a-line and srt://h:1?streamid=SID-in-a-line");
  kv::log::warning("player", QStringLiteral("cannot play rtmp://u:pw-in-a-line@h/app/x"));
  QFile f(QString::fromStdString(kv::log::filePath()));
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  const QByteArray log = f.readAll();
  for (const char* secret : {"KEY-in-a-line", "SID-in-a-line", "pw-in-a-line"}) EXPECT_FALSE(log.contains(secret)) << secret;
  EXPECT_TRUE(log.contains("source opened: rtmp://h/live/*** and srt://h:1?streamid=***"));
}

}  // namespace

#include "ui/Dialogs.h"

namespace {

TEST(Dialogs, TheHistoryOfBoxesIsBounded) {
  kv::ui::clearShownBoxes();
  kv::ui::setAnswerer([](const kv::ui::BoxRequest&) { return kv::ui::BoxAnswer{}; });
  const size_t n = kv::ui::kMaxShownBoxes * 4 + 3;
  for (size_t i = 0; i < n; ++i)
    kv::ui::messageBox(nullptr, kv::ui::BoxKind::Warning, QStringLiteral("c"), QStringLiteral("box %1").arg(i));
  kv::ui::setAnswerer(nullptr);
  const auto& boxes = kv::ui::shownBoxes();
  ASSERT_EQ(boxes.size(), kv::ui::kMaxShownBoxes);
  EXPECT_EQ(boxes.back().text, QStringLiteral("box %1").arg(n - 1));  // the latest stay, in order
  EXPECT_EQ(boxes.front().text, QStringLiteral("box %1").arg(n - kv::ui::kMaxShownBoxes));
  kv::ui::clearShownBoxes();
}

}  // namespace
