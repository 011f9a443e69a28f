// The writer streams a generated source on 127.0.0.1 to each protocol, with the ffmpeg command
// as the peer, and the peer decodes what was sent.

#include "sdk/MWriter.h"
#include "sdk/MPlatform.h"
#include "tests/sdk/writer_test_source.h"
#include "tests/support/TestSupport.h"
#include "platform/Log.h"
#include "streaming/MStreaming.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include <fstream>
#include <numeric>

namespace {

using kv::test::freePort;
using kv::test::makeSource;
using kv::test::SourceOptions;

// 0x3050E0 in limited-range luma is about 90; the gray the receiver writes is near that.
const char* kColour = "color=c=0x3050E0:s=320x180:r=25";

bool portOpen(int port, bool udp) {
  QFile f(udp ? "/proc/net/udp" : "/proc/net/tcp");
  if (!f.open(QIODevice::ReadOnly)) return false;
  QString hex = QString(":%1 ").arg(port, 4, 16, QChar('0')).toUpper();
  for (const QByteArray& line : f.readAll().split('\n')) {
    QString l = QString::fromLatin1(line);
    int local = l.indexOf(hex);
    if (local < 0 || local > 40) continue;  // the local address column only
    if (udp || l.mid(local + hex.size() + 14, 2) == "0A") return true;  // 0A: listening
  }
  return false;
}

// The ffmpeg command reading `input`, writing `frames` decoded pictures as small gray images.
class Receiver {
 public:
  void start(const QStringList& inputArgs, int frames = 15) {
    QStringList args = {"-hide_banner", "-loglevel", "error", "-nostdin"};
    args += inputArgs;
    args += {"-frames:v", QString::number(frames), "-vf", "scale=32:18", "-f", "rawvideo",
             "-pix_fmt", "gray", "-"};
    proc_.start("ffmpeg", args);
    ASSERT_TRUE(proc_.waitForStarted(5000));
  }
  // Waits for the receiver to finish; returns the mean luma of each decoded picture.
  std::vector<double> finish(int timeoutMs = 40000) {
    if (!proc_.waitForFinished(timeoutMs)) {
      proc_.kill();
      proc_.waitForFinished(3000);
    }
    QByteArray out = proc_.readAllStandardOutput();
    err_ = proc_.readAllStandardError();
    std::vector<double> means;
    const int size = 32 * 18;
    for (int i = 0; i + size <= out.size(); i += size) {
      double sum = 0;
      for (int j = 0; j < size; ++j) sum += static_cast<uint8_t>(out[i + j]);
      means.push_back(sum / size);
    }
    return means;
  }
  QString errors() const { return QString::fromUtf8(err_); }
  ~Receiver() {
    if (proc_.state() != QProcess::NotRunning) {
      proc_.kill();
      proc_.waitForFinished(3000);
    }
  }

 private:
  QProcess proc_;
  QByteArray err_;
};

void expectColourFrames(const std::vector<double>& means, size_t wanted, const QString& errors) {
  ASSERT_GE(means.size(), wanted) << errors.toStdString();
  for (double m : means) {
    EXPECT_GT(m, 75.0);
    EXPECT_LT(m, 105.0);
  }
}

eMState stateOf(MWriter& w) {
  eMState s = eMS_Error;
  w.ObjectStateGet(s);
  return s;
}

struct Streaming {
  std::shared_ptr<kv::test::GeneratedSource> source;
  std::shared_ptr<MWriter> writer = MWriterCreate();

  explicit Streaming(SourceOptions o = {}) {
    if (o.video == SourceOptions{}.video) o.video = kColour;
    source = makeSource(o);
    EXPECT_TRUE(source->ObjectStart(nullptr).ok());
  }
  MResult start(const std::string& url, const std::string& config) {
    MResult r = writer->WriterNameSet(url, config);
    if (r.failed()) return r;
    return writer->ObjectStart(source);
  }
  ~Streaming() {
    writer->ObjectClose();
    source->ObjectClose();
  }
};

// Short key-frame distance so the receiver can start decoding quickly.
const std::string kVideo = " video::codec='libx264' video::g='10' video::b='1M'";

struct ProtocolCase {
  const char* name;
  bool receiverListens;      // receiver started first and waited for, else writer first
  bool udpPort;
  std::string config;        // without the codec part
  std::function<std::string(int)> writerUrl;
  std::function<QStringList(int)> receiverInput;
};

class WriterProtocols : public ::testing::TestWithParam<ProtocolCase> {};

TEST_P(WriterProtocols, ReceiverDecodesTheFramesSent) {
  const ProtocolCase& c = GetParam();
  int port = freePort(c.udpPort);
  Streaming s;
  Receiver rx;
  if (c.receiverListens) {
    rx.start(c.receiverInput(port));
    ASSERT_TRUE(kv::test::waitUntil([&] { return portOpen(port, c.udpPort); }, 10000))
        << "receiver did not listen on " << port;
    ASSERT_TRUE(s.start(c.writerUrl(port), c.config + kVideo).ok());
  } else {
    ASSERT_TRUE(s.start(c.writerUrl(port), c.config + kVideo).ok());
    ASSERT_TRUE(kv::test::waitUntil([&] { return portOpen(port, c.udpPort); }, 10000));
    rx.start(c.receiverInput(port));
  }
  EXPECT_TRUE(kv::test::waitUntil([&] { return stateOf(*s.writer) == eMS_Running; }, 15000));
  auto means = rx.finish();
  expectColourFrames(means, 15, rx.errors());
  // The receiver hangs up after its frames: a writer that was sending to it may see that.
  eMState after = stateOf(*s.writer);
  EXPECT_TRUE(after == eMS_Running || after == eMS_Break) << after;
  std::string sent;
  s.writer->PropsGet("stat::frames", sent);
  EXPECT_GT(std::stoi(sent), 15);
  QElapsedTimer t;
  t.start();
  s.writer->ObjectClose();
  EXPECT_LT(t.elapsed(), 5000);
  EXPECT_EQ(stateOf(*s.writer), eMS_Closed);
}

QString local(int port) { return QString("127.0.0.1:%1").arg(port); }

INSTANTIATE_TEST_SUITE_P(
    Loopback, WriterProtocols,
    ::testing::Values(
        ProtocolCase{"udp", true, true, "format='mpegts' protocol='udp://'",
                     [](int p) { return "udp://127.0.0.1:" + std::to_string(p) + "?pkt_size=1316"; },
                     [](int p) { return QStringList{"-i", "udp://" + local(p) + "?fifo_size=100000&overrun_nonfatal=1"}; }},
        ProtocolCase{"rtmp", true, false, "format='flv' protocol='rtmp://'",
                     [](int p) { return "rtmp://127.0.0.1:" + std::to_string(p) + "/live/key"; },
                     [](int p) { return QStringList{"-listen", "1", "-i", "rtmp://" + local(p) + "/live/key"}; }},
        ProtocolCase{"rtsp", true, false, "format='rtsp' protocol='rtsp://' rtsp_transport='tcp'",
                     [](int p) { return "rtsp://127.0.0.1:" + std::to_string(p) + "/live"; },
                     [](int p) { return QStringList{"-rtsp_flags", "listen", "-i", "rtsp://" + local(p) + "/live"}; }},
        ProtocolCase{"http_post", true, false, "format='mpegts' protocol='http://'",
                     [](int p) { return "http://127.0.0.1:" + std::to_string(p) + "/live.ts"; },
                     [](int p) { return QStringList{"-listen", "1", "-i", "http://" + local(p) + "/live.ts"}; }},
        ProtocolCase{"http_serve", false, false, "format='mpegts' protocol='http://' listen='1'",
                     [](int p) { return "http://127.0.0.1:" + std::to_string(p) + "/live.ts"; },
                     [](int p) { return QStringList{"-i", "http://" + local(p) + "/live.ts"}; }},
        ProtocolCase{"srt_caller", true, true, "format='mpegts' protocol='srt://' mode='caller'",
                     [](int p) { return "srt://127.0.0.1:" + std::to_string(p) + "?mode=caller"; },
                     [](int p) { return QStringList{"-i", "srt://" + local(p) + "?mode=listener"}; }},
        ProtocolCase{"srt_listener", false, true, "format='mpegts' protocol='srt://' mode='listener'",
                     [](int p) { return "srt://127.0.0.1:" + std::to_string(p) + "?mode=listener"; },
                     [](int p) { return QStringList{"-i", "srt://" + local(p) + "?mode=caller"}; }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WriterHls, PlaylistAndSegmentsDecode) {
  QString dir = kv::test::freshFolder("hls");
  std::string playlist = (dir + "/live.m3u8").toStdString();
  {
    Streaming s;
    ASSERT_TRUE(s.start(playlist, "format='hls' hls_time='1'" + kVideo).ok());
    ASSERT_TRUE(kv::test::waitUntil([&] { return stateOf(*s.writer) == eMS_Running; }, 10000));
    ASSERT_TRUE(kv::test::waitUntil([&] { return QDir(dir).entryList({"*.ts"}).size() >= 2; }, 20000));
  }
  QFile f(dir + "/live.m3u8");
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  QByteArray text = f.readAll();
  EXPECT_TRUE(text.contains("#EXTINF")) << text.toStdString();
  EXPECT_TRUE(text.contains("#EXT-X-ENDLIST")) << "closing finishes the playlist";
  Receiver rx;
  rx.start({"-i", dir + "/live.m3u8"}, 25);
  expectColourFrames(rx.finish(), 25, rx.errors());
}

TEST(WriterFailures, RefusingDestinationsLeaveTransmittingWithinSeconds) {
  for (std::string url : {"rtmp://127.0.0.1:" + std::to_string(freePort()) + "/live/key",
                          "http://127.0.0.1:" + std::to_string(freePort()) + "/x.ts",
                          "srt://127.0.0.1:" + std::to_string(freePort(true)) + "?mode=caller&connect_timeout=1500"}) {
    Streaming s;
    std::string config = url.rfind("rtmp", 0) == 0 ? "format='flv' protocol='rtmp://'"
                         : url.rfind("http", 0) == 0 ? "format='mpegts' protocol='http://'"
                                                     : "format='mpegts' protocol='srt://'";
    ASSERT_TRUE(s.start(url, config).ok()) << url;
    EXPECT_NE(stateOf(*s.writer), eMS_Running) << "not transmitting before the peer answered";
    ASSERT_TRUE(kv::test::waitUntil([&] { return stateOf(*s.writer) == eMS_Error; }, 15000)) << url;
    std::string message;
    s.writer->PropsGet("stat::message", message);
    EXPECT_FALSE(message.empty()) << url;
  }
}

TEST(WriterFailures, CloseReturnsPromptlyWhilePeerHangs) {
  // A peer that accepts the connection and never answers: the RTMP handshake waits forever.
  QTcpServer server;
  ASSERT_TRUE(server.listen(QHostAddress::LocalHost));
  Streaming s;
  ASSERT_TRUE(s.start("rtmp://127.0.0.1:" + std::to_string(server.serverPort()) + "/live/key",
                      "format='flv' protocol='rtmp://'").ok());
  ASSERT_TRUE(kv::test::waitUntil([&] { return server.hasPendingConnections(); }, 10000));
  // The writer has sent its half of the handshake (C0 and C1, 1 + 1536 bytes) and now waits
  // for an answer that never comes.
  QTcpSocket* peer = server.nextPendingConnection();
  ASSERT_TRUE(kv::test::waitUntil([&] { return peer->bytesAvailable() >= 1 + 1536; }, 10000));
  EXPECT_EQ(stateOf(*s.writer), eMS_Stopped) << "still connecting";
  QElapsedTimer t;
  t.start();
  s.writer->ObjectClose();
  EXPECT_LT(t.elapsed(), 3000);
  EXPECT_EQ(stateOf(*s.writer), eMS_Closed);
}

TEST(WriterFailures, PeerThatGoesAwayBreaksTheStream) {
  QTcpServer server;
  ASSERT_TRUE(server.listen(QHostAddress::LocalHost));
  Streaming s;
  s.writer->PropsSet("io_timeout", "2");
  ASSERT_TRUE(s.start("http://127.0.0.1:" + std::to_string(server.serverPort()) + "/live.ts",
                      "format='mpegts' protocol='http://'").ok());
  ASSERT_TRUE(server.waitForNewConnection(10000));
  QTcpSocket* peer = server.nextPendingConnection();
  ASSERT_TRUE(kv::test::waitUntil([&] { return stateOf(*s.writer) == eMS_Running; }, 10000));
  // The stream flows (the peer reads it) before the peer goes away.
  qint64 received = 0;
  ASSERT_TRUE(kv::test::waitUntil([&] {
    received += peer->readAll().size();
    std::string sent;
    s.writer->PropsGet("stat::frames", sent);
    return received > 0 && std::stoi(sent) >= 25;
  }, 10000));
  peer->abort();
  server.close();
  EXPECT_TRUE(kv::test::waitUntil([&] { return stateOf(*s.writer) == eMS_Break; }, 15000))
      << "state " << stateOf(*s.writer);
}

TEST(WriterEncoder, AttributesReachTheEncoderAndThePictureSize) {
  // x264 writes its settings into the stream: the key-frame distance set as "g" shows there.
  QString dir = kv::test::freshFolder("ts");
  std::string file = (dir + "/out.ts").toStdString();
  {
    Streaming s;
    MAttributesPtr v;
    ASSERT_TRUE(s.writer->ConfigSet("format", "MPEG-TS File", v).ok());
    ASSERT_TRUE(s.writer->ConfigSet("format::video", "libx264", v).ok());
    ASSERT_TRUE(v->AttributesStringSet("g", "13").ok());
    ASSERT_TRUE(v->AttributesStringSet("video_size", "160X90").ok());
    ASSERT_TRUE(v->AttributesStringSet("preset", "ultrafast").ok());
    ASSERT_TRUE(s.start(file, "").ok());
    ASSERT_TRUE(kv::test::waitUntil([&] {
      std::string n;
      s.writer->PropsGet("stat::frames", n);
      return std::stoi(n) > 30;
    }, 20000));
  }
  QFile f(QString::fromStdString(file));
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  QByteArray bytes = f.readAll();
  EXPECT_TRUE(bytes.contains("keyint=13 ")) << "x264 settings not found";
  EXPECT_TRUE(bytes.contains("subme=0")) << "preset ultrafast not applied";
  QProcess probe;
  probe.start("ffprobe", {"-v", "error", "-select_streams", "v:0", "-show_entries",
                          "stream=width,height", "-of", "csv=p=0", QString::fromStdString(file)});
  ASSERT_TRUE(probe.waitForFinished(20000));
  EXPECT_EQ(probe.readAllStandardOutput().trimmed().split('\n').value(0), "160,90");
}

TEST(WriterSecrets, CredentialsNeverReachTheLog) {
  std::string url = "rtmp://operator:s3cr3t-pw@127.0.0.1:" + std::to_string(freePort()) + "/live/key";
  {
    Streaming s;
    ASSERT_TRUE(s.start(url, "format='flv' protocol='rtmp://'").ok());
    // The checks below mean something only on the message of a real failure.
    ASSERT_TRUE(kv::test::waitUntil([&] { return stateOf(*s.writer) == eMS_Error; }, 10000));
    std::string message, shown;
    s.writer->PropsGet("stat::message", message);
    s.writer->WriterNameGet(shown);
    ASSERT_FALSE(message.empty());
    ASSERT_FALSE(shown.empty());
    EXPECT_NE(shown.find("127.0.0.1"), std::string::npos) << shown;
    EXPECT_EQ(message.find("s3cr3t-pw"), std::string::npos);
    EXPECT_EQ(shown.find("s3cr3t-pw"), std::string::npos);
  }
  QFile log(QString::fromStdString(kv::log::filePath()));
  ASSERT_TRUE(log.open(QIODevice::ReadOnly));
  QByteArray text = log.readAll();
  EXPECT_TRUE(text.contains("127.0.0.1"));
  EXPECT_FALSE(text.contains("s3cr3t-pw"));
}

// A password holding the characters that end a URL's host part ("/", "#", "?", "@") must still
// send the stream to the server named after it, not to a host made of part of the password.
TEST(WriterSecrets, PasswordWithReservedCharactersReachesTheRightServer) {
  const int port = freePort();
  Receiver rx;
  rx.start({"-listen", "1", "-i", "rtmp://" + QString("127.0.0.1:%1").arg(port) + "/live/key"}, 10);
  ASSERT_TRUE(kv::test::waitUntil([&] { return portOpen(port, false); }, 10000));
  const QString url = UrlWithCredentials(QString("rtmp://127.0.0.1:%1/live/key").arg(port), true,
                                         QStringLiteral("op@er"), QStringLiteral("p/#?@w:rd"));
  EXPECT_TRUE(url.startsWith(QString("rtmp://op%40er:p%2F%23%3F%40w:rd@127.0.0.1:%1/").arg(port))) << url.toStdString();
  Streaming s;
  ASSERT_TRUE(s.start(url.toStdString(), "format='flv' protocol='rtmp://'" + kVideo).ok());
  expectColourFrames(rx.finish(), 10, rx.errors());
}

}  // namespace

namespace {

// The real live object's test pattern at its smallest format.
std::shared_ptr<MLive> startPattern() {
  auto live = MLiveCreate();
  int count = 0;
  live->FormatVideoGetCount(eMFT_Input, count);
  M_VID_PROPS best;
  for (int i = 0; i < count; ++i) {
    M_VID_PROPS p;
    std::string name;
    if (live->FormatVideoGetByIndex(eMFT_Input, i, p, name).ok() && p.nHeight > 0 &&
        (best.nHeight == 0 || p.nHeight * p.dblRate < best.nHeight * best.dblRate))
      best = p;
  }
  if (best.nHeight > 0) live->FormatVideoSet(eMFT_Input, best);
  EXPECT_TRUE(live->ObjectStart(nullptr).ok());
  return live;
}

TEST(WriterLive, TheLiveObjectsPatternReachesTheReceiver) {
  auto live = startPattern();
  int port = freePort(true);
  Receiver rx;
  rx.start({"-i", QString("udp://127.0.0.1:%1?fifo_size=100000&overrun_nonfatal=1").arg(port)}, 10);
  ASSERT_TRUE(kv::test::waitUntil([&] { return portOpen(port, true); }, 10000));
  auto writer = MWriterCreate();
  ASSERT_TRUE(writer->WriterNameSet("udp://127.0.0.1:" + std::to_string(port) + "?pkt_size=1316",
                                    "format='mpegts' protocol='udp://' video::codec='libx264' "
                                    "video::preset='ultrafast' video::g='10' video::b='2M'").ok());
  ASSERT_TRUE(writer->ObjectStart(live).ok());
  auto means = rx.finish();
  EXPECT_GE(means.size(), 10u) << rx.errors().toStdString();
  // Colour bars: neither black nor flat white.
  for (double m : means) {
    EXPECT_GT(m, 30.0);
    EXPECT_LT(m, 230.0);
  }
  writer->ObjectClose();
  live->ObjectClose();
}

}  // namespace
