// The API's HTTP server under abuse: idle connections, a slow peer, floods of refusals.

#include "platform/Log.h"
#include "platform/Paths.h"
#include "remote/ApiTls.h"
#include "remote/ConnectionSlots.h"
#include "remote/HttpServer.h"
#include "remote/LogThrottle.h"
#include "tests/support/TestSupport.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QSslSocket>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

using kv::remote::ConnectionSlots;
using kv::remote::HttpResponse;
using kv::remote::HttpServer;

struct Server {
  Server() {
    server = std::make_unique<HttpServer>([](const kv::remote::HttpRequest&) {
      HttpResponse r;
      r.body = "{\"ok\":true}\n";
      return r;
    });
    QString erro;
    EXPECT_TRUE(server->listen(QHostAddress::LocalHost, 0, &erro)) << erro.toStdString();
  }
  std::unique_ptr<HttpServer> server;
};

// Sends one request on a new connection and returns the status line ("" when none came).
QByteArray ask(quint16 port, const QByteArray& request, int timeoutMs = 5000) {
  QTcpSocket s;
  s.connectToHost(QHostAddress::LocalHost, port);
  if (!kv::test::waitUntil([&] { return s.state() == QAbstractSocket::ConnectedState; }, timeoutMs)) return {};
  s.write(request);
  QByteArray got;
  kv::test::waitUntil([&] {
    got += s.readAll();
    return got.contains("\r\n") || s.state() == QAbstractSocket::UnconnectedState;
  }, timeoutMs);
  return got.left(got.indexOf("\r\n"));
}

const QByteArray kGet = "GET /api/v1/status HTTP/1.1\r\nHost: x\r\n\r\n";

TEST(HttpServerAbuse, IdleConnectionsDoNotLockOutTheNextRequest) {
  Server srv;
  std::vector<std::unique_ptr<QTcpSocket>> idle;
  int connected = 0;
  for (int i = 0; i < 45; ++i) {
    idle.push_back(std::make_unique<QTcpSocket>());
    QObject::connect(idle.back().get(), &QTcpSocket::connected, [&connected] { ++connected; });
    idle.back()->connectToHost(QHostAddress::LocalHost, srv.server->port());
  }
  ASSERT_TRUE(kv::test::waitUntil([&] { return connected == 45; }, 5000)) << connected << " of 45 connected";
  // The server has taken them all once it holds every connection still open on this side:
  // one it has not accepted yet is open here and missing there.
  const auto stillOpen = [&] {
    int n = 0;
    for (auto& s : idle) n += s->state() == QAbstractSocket::ConnectedState ? 1 : 0;
    return n;
  };
  ASSERT_TRUE(kv::test::waitUntil([&] { return stillOpen() == srv.server->openConnections(); }, 5000))
      << stillOpen() << " open here, " << srv.server->openConnections() << " held by the server";
  EXPECT_GT(srv.server->openConnections(), 0);
  QElapsedTimer t;
  t.start();
  EXPECT_EQ(ask(srv.server->port(), kGet), "HTTP/1.1 200 OK");
  EXPECT_LT(t.elapsed(), 1500);
}

TEST(HttpServerAbuse, HeadersMustArriveWithinTwoSeconds) {
  Server srv;
  QTcpSocket s;
  s.connectToHost(QHostAddress::LocalHost, srv.server->port());
  ASSERT_TRUE(kv::test::waitUntil([&] { return s.state() == QAbstractSocket::ConnectedState; }, 5000));
  s.write("GET /api/v1/status HTTP/1.1\r\nHost: x\r\n");  // never finished
  QElapsedTimer t;
  t.start();
  QByteArray got;
  kv::test::waitUntil([&] {
    got += s.readAll();
    return got.contains("\r\n");
  }, 8000);
  EXPECT_TRUE(got.startsWith("HTTP/1.1 408")) << got.toStdString();
  EXPECT_GE(t.elapsed(), 1500);
  EXPECT_LT(t.elapsed(), 4000);
}

TEST(HttpServerAbuse, RefusalsFloodingDoNotFloodTheLog) {
  kv::log::init("http-test");
  const qint64 before = QFile(QString::fromStdString(kv::log::filePath())).size();
  {
    kv::remote::LogThrottle refused("api", kv::log::Level::Warning, QStringLiteral("flood-kind"));
    for (int i = 0; i < 5000; ++i) refused.note(QStringLiteral("flood-line %1").arg(i));
  }
  QFile f(QString::fromStdString(kv::log::filePath()));
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  f.seek(before);
  const QByteArray written = f.readAll();
  EXPECT_EQ(written.count("flood-line"), 1);
  EXPECT_TRUE(written.contains("flood-kind: 4999 more in the last")) << written.toStdString();
  EXPECT_LT(written.size(), 600);
}

TEST(HttpServerAbuse, ThrottleWritesOneLineAndACountPerWindow) {
  kv::log::init("http-test");
  auto now = std::chrono::steady_clock::time_point{};
  const qint64 before = QFile(QString::fromStdString(kv::log::filePath())).size();
  {
    kv::remote::LogThrottle t("api", kv::log::Level::Warning, QStringLiteral("window-kind"),
                              std::chrono::seconds(60), [&] { return now; });
    for (int i = 0; i < 3; ++i) t.note(QStringLiteral("window-line A%1").arg(i));
    now += std::chrono::seconds(61);
    t.note(QStringLiteral("window-line B"));  // a new window: the count of the last, then the line
  }
  QFile f(QString::fromStdString(kv::log::filePath()));
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  f.seek(before);
  const QByteArray written = f.readAll();
  EXPECT_TRUE(written.contains("window-line A0"));
  EXPECT_FALSE(written.contains("window-line A1"));
  EXPECT_TRUE(written.contains("window-kind: 2 more in the last 61 s"));
  EXPECT_TRUE(written.contains("window-line B"));
  EXPECT_EQ(written.count("more in the last"), 1);  // nothing to count after B
}

TEST(ApiTls, OnlyLoopbackServesPlainHttpUnlessTheOperatorAllowsIt) {
  const struct { const char* address; bool allowed; bool tls; } cases[] = {
      {"127.0.0.1", false, false}, {"127.8.9.10", false, false}, {"::1", false, false},
      {"::ffff:127.0.0.1", false, false}, {"0.0.0.0", false, true}, {"192.168.1.20", false, true},
      {"::", false, true}, {"192.168.1.20", true, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(kv::remote::ApiNeedsTls(QHostAddress(QString::fromLatin1(c.address)), c.allowed), c.tls) << c.address;
}

// The self-signed pair is made once, privately, and then served: a client that pins its
// fingerprint gets its answer; a client speaking plain HTTP gets none.
TEST(ApiTls, SelfSignedPairIsMadeOnceAndServed) {
  QString erro;
  const auto id = kv::remote::LoadTlsIdentity(7, {}, {}, &erro);
  ASSERT_TRUE(id) << erro.toStdString();
  for (const QString& f : {kv::paths::apiCertificateFile(7), kv::paths::apiKeyFile(7)})
    EXPECT_EQ(QFileInfo(f).permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther), QFileDevice::Permissions()) << f.toStdString();
  const QString fingerprint = kv::remote::CertificateFingerprint(id->certificate);
  EXPECT_EQ(fingerprint.size(), 32 * 3 - 1);
  const auto again = kv::remote::LoadTlsIdentity(7, {}, {}, &erro);
  ASSERT_TRUE(again);
  EXPECT_EQ(kv::remote::CertificateFingerprint(again->certificate), fingerprint);  // kept, not remade

  // useTls must come before listen: a fresh server.
  HttpServer tls([](const kv::remote::HttpRequest&) {
    HttpResponse r;
    r.body = "{\"ok\":true}\n";
    return r;
  });
  tls.useTls(id->certificate, id->key);
  ASSERT_TRUE(tls.listen(QHostAddress::LocalHost, 0, &erro)) << erro.toStdString();

  QSslSocket s;
  s.setPeerVerifyMode(QSslSocket::VerifyNone);  // pinned below instead
  s.connectToHostEncrypted(QStringLiteral("127.0.0.1"), tls.port());
  ASSERT_TRUE(kv::test::waitUntil([&] { return s.isEncrypted(); }, 10000)) << s.errorString().toStdString();
  EXPECT_EQ(kv::remote::CertificateFingerprint(s.peerCertificate()), fingerprint);
  s.write(kGet);
  QByteArray got;
  kv::test::waitUntil([&] {
    got += s.readAll();
    return got.contains("\r\n\r\n");
  }, 5000);
  EXPECT_TRUE(got.startsWith("HTTP/1.1 200 OK")) << got.toStdString();

  EXPECT_EQ(ask(tls.port(), kGet, 4000), QByteArray());  // plain HTTP: no HTTP answer
}

TEST(ApiTls, OperatorsPairMustBelongTogether) {
  QString erro;
  const auto a = kv::remote::LoadTlsIdentity(5, {}, {}, &erro);
  const auto b = kv::remote::LoadTlsIdentity(6, {}, {}, &erro);
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(kv::remote::LoadTlsIdentity(1, kv::paths::apiCertificateFile(5), kv::paths::apiKeyFile(5), &erro));
  EXPECT_FALSE(kv::remote::LoadTlsIdentity(1, kv::paths::apiCertificateFile(5), kv::paths::apiKeyFile(6), &erro));
  EXPECT_TRUE(erro.contains("is not for the key")) << erro.toStdString();
  EXPECT_FALSE(kv::remote::LoadTlsIdentity(1, kv::paths::apiCertificateFile(5), {}, &erro));
  EXPECT_FALSE(kv::remote::LoadTlsIdentity(1, "/nonexistent/cert.pem", "/nonexistent/key.pem", &erro));
}

// Verdicts of the slot bookkeeping, step by step, with small limits.
TEST(ConnectionSlots, PeersLimitsEvictionAndTheLoopbackReserve) {
  ConnectionSlots table({/*total*/ 6, /*perPeer*/ 3, /*loopbackReserve*/ 2});
  const QHostAddress a("192.0.2.1"), b("192.0.2.2"), c("192.0.2.3"), lo("127.0.0.1");
  std::uintptr_t next = 1;
  // A peer fills its share; its next connection replaces its oldest idle one.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(table.admit(next++, a).accepted);
  auto r = table.admit(next++, a);
  EXPECT_TRUE(r.accepted);
  EXPECT_EQ(r.evict, 1u);
  EXPECT_EQ(table.openFrom(a), 3);
  // Once all of its connections carry a request, a fourth is refused instead.
  for (std::uintptr_t id : {2u, 3u, 4u}) table.requestArrived(id);
  EXPECT_FALSE(table.admit(next++, a).accepted);
  // The network may take total - reserve slots; the last ones are this machine's.
  EXPECT_TRUE(table.admit(next++, b).accepted);
  EXPECT_FALSE(table.admit(next++, c).accepted);
  EXPECT_TRUE(table.admit(next++, lo).accepted);
  EXPECT_TRUE(table.admit(next++, lo).accepted);
  EXPECT_EQ(table.open(), 6);
  // Full: this machine still gets in, pushing out the oldest idle connection of anyone.
  r = table.admit(next++, lo);
  EXPECT_TRUE(r.accepted);
  EXPECT_EQ(r.evict, 6u);  // b's, the only idle one of the network's
  // An IPv4 address mapped into IPv6 is the same peer.
  EXPECT_EQ(ConnectionSlots::peerKey(QHostAddress("::ffff:192.0.2.1")), "192.0.2.1");
  table.release(2);
  EXPECT_EQ(table.openFrom(a), 2);
}

}  // namespace
