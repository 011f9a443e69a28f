// `kestrava --headless` as a service manager or a script runs it: its own process, no display
// at all (the platform variable asks for one that cannot work here), operated through its API;
// and the notify protocol it speaks to a socket this test binds, as the service manager would.
#include "config/funcoes.h"
#include "platform/InstanceLock.h"
#include "engine/InstanceState.h"
#include "platform/Paths.h"
#include "tests/sdk/live_support.h"
#include "tests/support/TestSupport.h"
#include "sdk/MPlatform.h"
#include "sdk/buffer/BufferIndex.h"

#include <gtest/gtest.h>

#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTcpSocket>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <memory>

namespace {

const QString kUp = QStringLiteral("headless station up");

// One headless kestrava process with a display that cannot be reached: it must not need one.
class Station {
 public:
  explicit Station(const QStringList& args, const QProcessEnvironment& extra = {}) {
    p_.setProgram(kv::test::builtProgram(QStringLiteral("app/kestrava")));
    p_.setArguments(QStringList{QStringLiteral("--headless")} + args);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.remove(QStringLiteral("DISPLAY"));
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    env.remove(QStringLiteral("KV_TEST_AUTO_ANSWER"));
    for (const QString& k : extra.keys()) env.insert(k, extra.value(k));
    p_.setProcessEnvironment(env);
    QObject::connect(&p_, &QProcess::readyReadStandardOutput, [this] { out_ += QString::fromUtf8(p_.readAllStandardOutput()); });
    QObject::connect(&p_, &QProcess::readyReadStandardError, [this] { err_ += QString::fromUtf8(p_.readAllStandardError()); });
    p_.start();
  }
  ~Station() {
    if (p_.state() != QProcess::NotRunning) {
      p_.kill();
      p_.waitForFinished(10000);
    }
  }
  QString err() {
    err_ += QString::fromUtf8(p_.readAllStandardError());
    return err_;
  }
  QString all() {
    out_ += QString::fromUtf8(p_.readAllStandardOutput());
    return out_ + err();
  }
  bool running() const { return p_.state() != QProcess::NotRunning; }
  bool waitEnd(int ms = 30000) {
    return kv::test::waitUntil([&] { return p_.state() == QProcess::NotRunning; }, ms);
  }
  // What `systemctl stop` sends.
  void terminate() { p_.terminate(); }
  int exitCode() const { return p_.exitCode(); }
  QProcess::ExitStatus exitStatus() const { return p_.exitStatus(); }

 private:
  QProcess p_;
  QString out_;
  QString err_;
};

struct Reply {
  int status = 0;
  QByteArray body;
};

Reply request(quint16 port, const QByteArray& method, const QByteArray& path, const QByteArray& token) {
  Reply r;
  QTcpSocket s;
  s.connectToHost(QHostAddress::LocalHost, port);
  if (!s.waitForConnected(3000)) return r;
  QByteArray q = method + ' ' + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nAuthorization: Bearer " + token + "\r\n";
  if (method == "POST") q += "Content-Type: application/json\r\nContent-Length: 0\r\n";
  s.write(q + "\r\n");
  QByteArray all;
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < 20000 && s.state() == QAbstractSocket::ConnectedState)
    if (s.waitForReadyRead(200)) all += s.readAll();
  all += s.readAll();
  const qsizetype end = all.indexOf("\r\n\r\n");
  if (end < 0) return r;
  r.status = all.left(end).split(' ').value(1).toInt();
  r.body = all.mid(end + 4);
  return r;
}

void writeSetting(int instance, const char* key, const QString& value) {
  EscreverValorEmOutraInstancia(instance, QLatin1String(key), value);
}

// An instance set up as a service would be: configured, API on, no update check.
quint16 configure(int instance) {
  const quint16 port = static_cast<quint16>(kv::test::unusedPort());
  writeSetting(instance, "instancia_configurada", QStringLiteral("1"));
  writeSetting(instance, "api_habilitada", QStringLiteral("-1"));
  writeSetting(instance, "api_porta", QString::number(port));
  registrar_maquina(QStringLiteral("escrever"), QStringLiteral("verifica_atualizacao"), QStringLiteral("0"));
  return port;
}

QByteArray waitForToken(Station& s, int instance, quint16 port) {
  QByteArray token;
  kv::test::waitUntil(
      [&] {
        if (!s.running()) return true;
        QFile f(kv::paths::configFolder() + QStringLiteral("/api-token-%1").arg(instance));
        if (!f.open(QIODevice::ReadOnly)) return false;
        token = f.readAll().trimmed();
        return request(port, "GET", "/api/v1/status", token).status == 200;
      },
      60000);
  return token;
}

TEST(Headless, WithTheApiOffItRefusesWithExitCodeTwo) {
  writeSetting(3, "instancia_configurada", QStringLiteral("1"));
  writeSetting(3, "api_habilitada", QStringLiteral("0"));
  Station s({QStringLiteral("/instancia:3")});
  ASSERT_TRUE(s.waitEnd()) << s.all().toStdString();
  EXPECT_EQ(s.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(s.exitCode(), 2) << s.all().toStdString();
  EXPECT_TRUE(s.err().contains(QStringLiteral("api_habilitada"))) << s.err().toStdString();
  EXPECT_TRUE(s.err().contains(QStringLiteral("instance 3"))) << s.err().toStdString();
  EXPECT_FALSE(InstanciaEstaRodando(3)) << "a refused start must not hold the instance";
}

// The whole station comes up without a display, its API answers, boxes reach the event stream
// with the answer taken, and a second process for the same instance is refused.
TEST(Headless, RunsWithoutADisplayAndIsOperatedThroughItsApi) {
  const quint16 port = configure(2);
  QFile::remove(DeviceFilePath(kv::paths::applicationFolder(), 2));  // no capture device
  Station s({QStringLiteral("/instancia:2")});
  const QByteArray token = waitForToken(s, 2, port);
  ASSERT_TRUE(s.running()) << s.all().toStdString();
  // What it printed reaches this test a moment after the API answers.
  EXPECT_TRUE(kv::test::waitUntil([&] { return s.all().contains(kUp); }, 5000)) << s.all().toStdString();
  EXPECT_TRUE(s.all().contains(QStringLiteral("offscreen"))) << s.all().toStdString();
  EXPECT_FALSE(s.all().contains(QStringLiteral("main window shown")));
  EXPECT_TRUE(InstanciaEstaRodando(2));

  // The event stream, then a command whose box (no capture device) nobody is there to see.
  QTcpSocket events;
  events.connectToHost(QHostAddress::LocalHost, port);
  ASSERT_TRUE(events.waitForConnected(3000));
  events.write("GET /api/v1/events HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token + "\r\n\r\n");
  QByteArray stream;
  ASSERT_TRUE(kv::test::waitUntil([&] {
    if (events.waitForReadyRead(50)) stream += events.readAll();
    return stream.contains("event: status");
  }, 10000)) << stream.toStdString();
  const Reply start = request(port, "POST", "/api/v1/recording/start", token);
  EXPECT_EQ(start.status, 409) << start.body.toStdString();
  ASSERT_TRUE(kv::test::waitUntil([&] {
    if (events.waitForReadyRead(50)) stream += events.readAll();
    return stream.contains("event: message");
  }, 10000)) << stream.toStdString();
  const qsizetype at = stream.indexOf("event: message\ndata: ") + qsizetype(sizeof("event: message\ndata: ") - 1);
  const QJsonObject message = QJsonDocument::fromJson(stream.mid(at, stream.indexOf('\n', at) - at)).object();
  EXPECT_TRUE(message[QStringLiteral("text")].toString().contains(QStringLiteral("captura"))) << stream.toStdString();
  EXPECT_EQ(message[QStringLiteral("answer")].toString(), QStringLiteral("OK"));

  // The instance rules: a second headless process for instance 2 says so and ends.
  Station second({QStringLiteral("/instancia:2")});
  ASSERT_TRUE(second.waitEnd()) << second.all().toStdString();
  EXPECT_EQ(second.exitCode(), 1);
  EXPECT_TRUE(second.err().contains(QStringLiteral("instance 2 already runs"))) << second.all().toStdString();
  EXPECT_TRUE(s.running());
  EXPECT_EQ(request(port, "GET", "/api/v1/status", token).status, 200);
}

// A datagram socket in this test's folder, as the service manager gives $NOTIFY_SOCKET.
class NotifySocket {
 public:
  NotifySocket() {
    path_ = kv::test::freshFolder(QStringLiteral("notify")) + QStringLiteral("/notify.sock");
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    const QByteArray p = QFile::encodeName(path_);
    std::memcpy(a.sun_path, p.constData(), std::min<size_t>(p.size(), sizeof(a.sun_path) - 1));
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  }
  ~NotifySocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool bound() const { return bound_; }
  QString path() const { return path_; }
  // Every datagram that arrives within `ms`, appended to the ones read before.
  const QStringList& read(int ms) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n > 0) messages_ << QString::fromUtf8(buf, static_cast<int>(n));
    }
    return messages_;
  }
  bool waitFor(const QString& line, int ms) {
    return kv::test::waitUntil([&] {
      read(50);
      for (const QString& m : messages_)
        if (m.split(QLatin1Char('\n')).contains(line)) return true;
      return false;
    }, ms);
  }

 private:
  QString path_;
  int fd_ = -1;
  bool bound_ = false;
  QStringList messages_;
};

TEST(Headless, TellsTheServiceManagerItIsReadyItsStateAndFeedsTheWatchdog) {
  const quint16 port = configure(4);
  NotifySocket socket;
  ASSERT_TRUE(socket.bound());
  QProcessEnvironment env;
  env.insert(QStringLiteral("NOTIFY_SOCKET"), socket.path());
  env.insert(QStringLiteral("WATCHDOG_USEC"), QStringLiteral("10000000"));
  Station s({QStringLiteral("/instancia:4")}, env);
  ASSERT_TRUE(socket.waitFor(QStringLiteral("READY=1"), 60000)) << s.all().toStdString();
  // Ready means operable: the API answers by then.
  QFile f(kv::paths::configFolder() + QStringLiteral("/api-token-4"));
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  EXPECT_EQ(request(port, "GET", "/api/v1/status", f.readAll().trimmed()).status, 200);
  // An idle station (not recording, not playing) is healthy: pinged every second.
  ASSERT_TRUE(socket.waitFor(QStringLiteral("WATCHDOG=1"), 5000)) << socket.read(0).join('|').toStdString();
  const QStringList all = socket.read(3000);
  EXPECT_GE(all.filter(QStringLiteral("WATCHDOG=1")).size(), 3) << all.join('|').toStdString();
  const QStringList statuses = all.filter(QStringLiteral("STATUS="));
  ASSERT_FALSE(statuses.isEmpty());
  EXPECT_TRUE(statuses.first().contains(QStringLiteral("STATUS=not recording, player stopped"))) << statuses.first().toStdString();
}

// Without $WATCHDOG_USEC nobody watches: readiness and state are said, no ping is sent.
TEST(Headless, NoWatchdogPingsWhenNoWatchdogIsSet) {
  configure(1);
  NotifySocket socket;
  ASSERT_TRUE(socket.bound());
  QProcessEnvironment env;
  env.insert(QStringLiteral("NOTIFY_SOCKET"), socket.path());
  Station s({QStringLiteral("/instancia:1")}, env);
  ASSERT_TRUE(socket.waitFor(QStringLiteral("READY=1"), 60000)) << s.all().toStdString();
  EXPECT_TRUE(socket.read(2500).filter(QStringLiteral("WATCHDOG=1")).isEmpty());
}

// `systemctl stop` (SIGTERM) while the station records: it closes as the Sair menu does, tells
// the service manager it is stopping, and leaves its buffer closed cleanly (the index's last
// record ends the session) and the instance free. The default action of the signal ended the
// process on the spot, with the buffer's last records half written.
TEST(Headless, SigtermWhileRecordingClosesTheBufferCleanly) {
  const quint16 port = configure(1);
  const QString storage = kv::test::freshFolder(QStringLiteral("sigterm_storage"));
  writeSetting(1, "storage", storage);
  kv::paths::ensureFolder(kv::paths::applicationFolder());
  {
    auto live = MLiveCreate();
    ASSERT_TRUE(live->DeviceSet("video", "Test Pattern", "").ok());
    ASSERT_TRUE(live->PersistSaveToFile("", DeviceFilePath(kv::paths::applicationFolder(), 1).toStdString(), "").ok());
  }
  NotifySocket socket;
  ASSERT_TRUE(socket.bound());
  QProcessEnvironment env;
  env.insert(QStringLiteral("NOTIFY_SOCKET"), socket.path());
  Station s({QStringLiteral("/instancia:1")}, env);
  const QByteArray token = waitForToken(s, 1, port);
  ASSERT_TRUE(s.running()) << s.all().toStdString();
  const Reply start = request(port, "POST", "/api/v1/recording/start", token);
  ASSERT_EQ(start.status, 200) << start.body.toStdString();
  ASSERT_TRUE(kv::test::waitUntil([&] {
    const QJsonObject o = QJsonDocument::fromJson(request(port, "GET", "/api/v1/status", token).body).object();
    return o[QStringLiteral("buffer")][QStringLiteral("available_seconds")].toDouble() >= 3.0;
  }, 30000)) << request(port, "GET", "/api/v1/status", token).body.toStdString();

  s.terminate();
  ASSERT_TRUE(s.waitEnd(30000)) << "still running 30 s after SIGTERM";
  EXPECT_EQ(s.exitStatus(), QProcess::NormalExit) << s.all().toStdString();
  EXPECT_EQ(s.exitCode(), 0);
  EXPECT_TRUE(s.all().contains(QStringLiteral("SIGTERM received"))) << s.all().toStdString();
  EXPECT_TRUE(socket.waitFor(QStringLiteral("STOPPING=1"), 2000)) << socket.read(0).join('|').toStdString();
  EXPECT_FALSE(InstanciaEstaRodando(1));

  QStringList indexes;
  for (QDirIterator it(storage, {QStringLiteral("*.sbe")}, QDir::Files, QDirIterator::Subdirectories); it.hasNext();)
    indexes << it.next();
  ASSERT_EQ(indexes.size(), 1) << indexes.join(' ').toStdString();
  QFile index(indexes.first());
  ASSERT_TRUE(index.open(QIODevice::ReadOnly));
  const QByteArray bytes = index.readAll();
  ASSERT_GE(bytes.size(), qsizetype(sizeof(kv::media::sbe::LogHeader) + sizeof(kv::media::sbe::LogRecord)));
  kv::media::sbe::LogRecord last{};
  std::memcpy(&last, bytes.constData() + bytes.size() - sizeof last, sizeof last);
  EXPECT_EQ(last.type, kv::media::sbe::kWriterClosed) << "the recording session did not end cleanly";
}

}  // namespace
