#include "platform/Log.h"
#include "platform/Paths.h"

#include <gtest/gtest.h>

#include <QFile>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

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

mode_t modeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// The log names sources and peers: only its user may read it, whether it is new, older and
// wider, or the one a rotation starts; a link planted in its place is never written through.
TEST(Log, FileIsOwnerOnly) {
  kv::log::init("log-test");
  const std::string path = kv::log::filePath();
  ASSERT_FALSE(path.empty());
  ASSERT_EQ(::unlink(path.c_str()), 0);
  kv::log::init("log-test");
  kv::log::info("mode", "a new file");
  EXPECT_EQ(modeOf(path), 0600u);

  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  kv::log::init("log-test");
  EXPECT_EQ(modeOf(path), 0600u);

  kv::log::setFileLimit(4096);
  for (int i = 0; i < 200; ++i) kv::log::info("bulk", std::string(60, 'y'));
  kv::log::setFileLimit(8LL * 1024 * 1024);
  ASSERT_TRUE(QFile::exists(QString::fromStdString(path + ".1")));
  EXPECT_EQ(modeOf(path), 0600u);

  const std::string elsewhere = path + ".target";
  { std::ofstream(elsewhere) << "untouched\n"; }
  ASSERT_EQ(::unlink(path.c_str()), 0);
  ASSERT_EQ(::symlink(elsewhere.c_str(), path.c_str()), 0);
  kv::log::init("log-test");
  kv::log::warning("mode", "never through the link");
  std::ifstream in(elsewhere);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(all, "untouched\n");
  ::unlink(path.c_str());
  ::unlink(elsewhere.c_str());
  kv::log::init("log-test");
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
      // A password holding both "@" and "/": the user information runs to the last "@", so
      // what looked like a host and a path inside the password goes with it.
      {"rtsp://u:p@ss/w0rd@host/path", "rtsp://***@host/path"},
      {"rtsp://u:p@ss/w0rd@host:554/path?x=1&latency=20", "rtsp://***@host:554/path?x=***&latency=20"},
      {"rtsp://u:pa/ss/w@rd@host/x", "rtsp://***@host/x"},
      {"rtsp://u:p#1@host/x", "rtsp://***@host/x"},
      {"rtsp://u:p@ss#x@host/x", "rtsp://***@host/x"},
      // A "?" in the password, before its only "@": the query starts after the host.
      {"rtsp://u:p?ss@host/x?key=K", "rtsp://***@host/x?key=***"},
      {"rtsp://u:p/a?b@host/x?key=K", "rtsp://***@host/x?key=***"},
      // A "?" between two "@"s (in the password, or an "@" in the query): all of it goes.
      {"rtsp://u:p@ss?x@host/y", "rtsp://***"},
      {"srt://u:p@h:9000?streamid=a@b&passphrase=P", "srt://***"},
      // Credentials and an "@" in the path: the host is hidden too, and an RTMP key left at
      // the end of what remains is still taken for one.
      {"http://u:p@host/a@b/c", "http://***@b/c"},
      {"rtmp://u:p@h/app/x@KEY9", "rtmp://***@***"},
      {"rtmp://u:p@h/a@b/KEY9", "rtmp://***@b/***"},
      // IPv6 literals are hosts, with or without credentials.
      {"rtsp://[::1]:554/a@b", "rtsp://[::1]:554/a@b"},
      {"rtsp://u:p@[::1]:554/x", "rtsp://***@[::1]:554/x"},
      {"srt://h:9000?streamid=u@x&latency=20", "srt://h:9000?streamid=***&latency=20"},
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
