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
#include <QSslCipher>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include <sys/stat.h>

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

const QByteArray kGet = "GET /api/v1/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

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
  s.write("GET /api/v1/status HTTP/1.1\r\nHost: 127.0.0.1\r\n");  // never finished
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

// An HTTPS server of the instance's self-signed pair whose handler answers only requests that
// carry "Bearer right", as the API does, checked when the headers are in.
struct TlsServer {
  explicit TlsServer(int instance) {
    QString erro;
    const auto id = kv::remote::LoadTlsIdentity(instance, {}, {}, &erro);
    EXPECT_TRUE(id) << erro.toStdString();
    server = std::make_unique<HttpServer>([](const kv::remote::HttpRequest&) {
      HttpResponse r;
      r.body = "{\"ok\":true}\n";
      return r;
    });
    server->setHeadCheck([](const kv::remote::HttpRequest& r) -> std::optional<HttpResponse> {
      if (r.header("authorization") == "Bearer right") return std::nullopt;
      return kv::remote::errorResponse(401, QStringLiteral("no token"));
    });
    if (id) server->useTls(id->certificate, id->key);
    EXPECT_TRUE(server->listen(QHostAddress::LocalHost, 0, &erro)) << erro.toStdString();
  }
  std::unique_ptr<HttpServer> server;
};

const QByteArray kGetWithToken = "GET /api/v1/status HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer right\r\n\r\n";

// One request over TLS (the server's certificate not verified); the status line, or "" when
// the handshake failed or no answer came.
QByteArray askTls(quint16 port, const QByteArray& request, const QSslConfiguration& config, int timeoutMs = 5000) {
  QSslSocket s;
  s.setSslConfiguration(config);
  s.setPeerVerifyMode(QSslSocket::VerifyNone);
  s.connectToHostEncrypted(QStringLiteral("127.0.0.1"), port);
  if (!kv::test::waitUntil([&] { return s.isEncrypted() || s.state() == QAbstractSocket::UnconnectedState; },
                           timeoutMs) ||
      !s.isEncrypted())
    return {};
  s.write(request);
  QByteArray got;
  kv::test::waitUntil([&] {
    got += s.readAll();
    return got.contains("\r\n") || s.state() == QAbstractSocket::UnconnectedState;
  }, timeoutMs);
  return got.left(got.indexOf("\r\n"));
}

// Connections that close before their TLS handshake, all at once, must not leave the server
// refusing: the next request is answered at once, and again a little later.
TEST(HttpsUnderLoad, ConnectionsClosedBeforeTheirHandshakeLeaveItAccepting) {
  TlsServer srv(11);
  const QSslConfiguration client = QSslConfiguration::defaultConfiguration();
  ASSERT_EQ(askTls(srv.server->port(), kGetWithToken, client), "HTTP/1.1 200 OK");
  std::vector<std::unique_ptr<QTcpSocket>> flood;
  for (int i = 0; i < 40; ++i) {
    flood.push_back(std::make_unique<QTcpSocket>());
    flood.back()->connectToHost(QHostAddress::LocalHost, srv.server->port());
  }
  kv::test::waitUntil([&] {
    for (auto& s : flood)
      if (s->state() == QAbstractSocket::ConnectingState) return false;
    return true;
  }, 5000);
  for (auto& s : flood) s->abort();
  kv::test::waitUntil([] { return false; }, 100);
  for (int round = 0; round < 2; ++round) {
    QElapsedTimer t;
    t.start();
    EXPECT_EQ(askTls(srv.server->port(), kGetWithToken, client), "HTTP/1.1 200 OK") << "round " << round;
    EXPECT_LT(t.elapsed(), 1500) << "round " << round;
    kv::test::waitUntil([] { return false; }, 2500);  // past the handshake limit
  }
}

// A peer that connects and never starts its handshake is dropped after its limit, not kept.
TEST(HttpsUnderLoad, SilentPeerIsDroppedAfterTheHandshakeLimit) {
  TlsServer srv(12);
  QTcpSocket s;
  s.connectToHost(QHostAddress::LocalHost, srv.server->port());
  ASSERT_TRUE(kv::test::waitUntil([&] { return s.state() == QAbstractSocket::ConnectedState; }, 5000));
  QElapsedTimer t;
  t.start();
  EXPECT_TRUE(kv::test::waitUntil([&] { return s.state() == QAbstractSocket::UnconnectedState; }, 6000));
  EXPECT_GE(t.elapsed(), 1500);
  EXPECT_LT(t.elapsed(), 4000);
}

// TLS 1.2 only with forward-secret AEAD suites; TLS 1.3 as it comes.
TEST(HttpsUnderLoad, OnlyAeadSuitesAreOffered) {
  TlsServer srv(13);
  const struct {
    const char* cipher;  // the client's only suite under TLS 1.2; null: TLS 1.3 with its defaults
    bool handshakes;
  } cases[] = {
      {"ECDHE-ECDSA-AES128-SHA", false},        // CBC with a SHA-1 MAC
      {"ECDHE-ECDSA-AES256-SHA", false},
      {"ECDHE-ECDSA-AES128-SHA256", false},     // CBC
      {"ECDHE-ECDSA-AES128-GCM-SHA256", true},
      {"ECDHE-ECDSA-AES256-GCM-SHA384", true},
      {"ECDHE-ECDSA-CHACHA20-POLY1305", true},
      {nullptr, true},
  };
  for (const auto& c : cases) {
    QSslConfiguration client = QSslConfiguration::defaultConfiguration();
    if (c.cipher) {
      const QSslCipher cipher(QString::fromLatin1(c.cipher));
      ASSERT_FALSE(cipher.isNull()) << c.cipher << " is not in this OpenSSL";
      client.setProtocol(QSsl::TlsV1_2);
      client.setCiphers({cipher});
    } else {
      client.setProtocol(QSsl::TlsV1_3);
    }
    const QByteArray status = askTls(srv.server->port(), kGetWithToken, client);
    EXPECT_EQ(status == "HTTP/1.1 200 OK", c.handshakes) << (c.cipher ? c.cipher : "TLS 1.3") << ": " << status.toStdString();
  }
}

// The private key is refused when others may read it, or when it is not a plain file of this
// user; the message says what to do.
TEST(ApiTls, PrivateKeyMustBeThisUsersAlone) {
  QString erro;
  ASSERT_TRUE(kv::remote::LoadTlsIdentity(14, {}, {}, &erro)) << erro.toStdString();
  const QString folder = kv::test::freshFolder(QStringLiteral("tls-key"));
  const QString cert = kv::paths::apiCertificateFile(14);
  QFile source(kv::paths::apiKeyFile(14));
  ASSERT_TRUE(source.open(QIODevice::ReadOnly));
  const QByteArray pem = source.readAll();
  const auto writeKey = [&](const QString& path, mode_t mode) {
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(pem);
    f.close();
    EXPECT_EQ(::chmod(QFile::encodeName(path).constData(), mode), 0);
  };
  writeKey(folder + "/key-0600.pem", 0600);
  writeKey(folder + "/key-0644.pem", 0644);
  writeKey(folder + "/key-0640.pem", 0640);
  writeKey(folder + "/key-0604.pem", 0604);
  ASSERT_TRUE(QFile::link(folder + "/key-0600.pem", folder + "/linked.pem"));
  ASSERT_EQ(::mkfifo(QFile::encodeName(folder + "/fifo.pem").constData(), 0600), 0);
  ASSERT_TRUE(QFile::link(folder + "/key-0644.pem", folder + "/linked-0644.pem"));
  const struct {
    const char* file;
    const char* error;  // null: accepted
  } cases[] = {
      {"key-0600.pem", nullptr},
      {"linked.pem", nullptr},  // judged by the file it names
      {"key-0644.pem", "can be read by others (mode 0644)"},
      {"key-0640.pem", "can be read by others (mode 0640)"},
      {"key-0604.pem", "can be read by others (mode 0604)"},
      {"linked-0644.pem", "can be read by others (mode 0644)"},
      {"fifo.pem", "must be a regular file of this user"},
  };
  for (const auto& c : cases) {
    erro.clear();
    QElapsedTimer t;
    t.start();
    const auto id = kv::remote::LoadTlsIdentity(1, cert, folder + "/" + c.file, &erro);
    EXPECT_LT(t.elapsed(), 2000) << c.file;  // a FIFO is never waited on
    if (!c.error) {
      EXPECT_TRUE(id) << c.file << ": " << erro.toStdString();
      continue;
    }
    EXPECT_FALSE(id) << c.file;
    EXPECT_TRUE(erro.contains(QLatin1String(c.error))) << c.file << ": " << erro.toStdString();
    EXPECT_TRUE(erro.contains(c.file)) << erro.toStdString();
  }
  erro.clear();
  EXPECT_FALSE(kv::remote::LoadTlsIdentity(1, cert, folder + "/key-0644.pem", &erro));
  EXPECT_TRUE(erro.contains("chmod 600")) << erro.toStdString();
}

// On loopback only the bound address or localhost names the server; elsewhere any name does.
TEST(HostHeader, LoopbackAnswersOnlyToItsOwnNames) {
  const QHostAddress v4("127.0.0.1"), v6("::1"), lan("192.0.2.10"), any("0.0.0.0");
  const struct {
    const char* host;
    QHostAddress bound;
    bool accepted;
  } cases[] = {
      {"127.0.0.1", v4, true},
      {"127.0.0.1:8701", v4, true},
      {"localhost", v4, true},
      {"LocalHost:8701", v4, true},
      {"localhost:8702", v4, false},   // another port: another server
      {"127.0.0.1:", v4, false},
      {"127.0.0.1:8701x", v4, false},
      {"127.0.0.2", v4, false},
      {"[::1]", v4, false},
      {"evil.example", v4, false},     // a name made to point here
      {"evil.example:8701", v4, false},
      {"localhost.", v4, false},
      {"localhost.evil.example", v4, false},
      {"", v4, false},
      {"[127.0.0.1]", v4, false},
      {"[::1]", v6, true},
      {"[::1]:8701", v6, true},
      {"[::1]:", v6, false},
      {"::1", v6, false},               // an IPv6 address only in brackets
      {"[::1", v6, false},
      {"localhost:8701", v6, true},
      {"127.0.0.1", v6, false},
      {"evil.example", lan, true},      // off loopback: the token and TLS guard it
      {"192.0.2.10:8701", lan, true},
      {"station.local", any, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(kv::remote::hostNamesServer(c.host, c.bound, 8701), c.accepted) << c.host << " on " << c.bound.toString().toStdString();
}

// Over a socket: a foreign Host is answered 421 without reaching the handler; none at all
// (no browser sends that) and the server's own name are served; two are a malformed request.
TEST(HostHeader, ForeignHostIsMisdirected) {
  int handled = 0;
  HttpServer server([&](const kv::remote::HttpRequest&) {
    ++handled;
    HttpResponse r;
    r.body = "{\"ok\":true}\n";
    return r;
  });
  QString erro;
  ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0, &erro)) << erro.toStdString();
  const QByteArray port = QByteArray::number(server.port());
  const struct {
    QByteArray headers;
    QByteArray status;
  } cases[] = {
      {"Host: rebound.example:" + port + "\r\n", "HTTP/1.1 421 Misdirected Request"},
      {"Host: 127.0.0.1:" + port + "\r\n", "HTTP/1.1 200 OK"},
      {"Host: localhost:" + port + "\r\n", "HTTP/1.1 200 OK"},
      {"", "HTTP/1.1 200 OK"},
      {"Host: 127.0.0.1\r\nHost: rebound.example\r\n", "HTTP/1.1 400 Bad Request"},
  };
  int served = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(ask(server.port(), "GET /api/v1/status HTTP/1.1\r\n" + c.headers + "\r\n"), c.status) << c.headers.toStdString();
    if (c.status.contains("200")) ++served;
  }
  EXPECT_EQ(handled, served);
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

// Who counts as one peer: an IPv4 address, this machine whatever its address, an IPv6 /64.
TEST(ConnectionSlots, PeersAreAddressesLoopbackAndIpv6Networks) {
  const struct {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"192.0.2.1", "::ffff:192.0.2.1", true},
      {"192.0.2.1", "192.0.2.2", false},
      {"127.0.0.1", "127.0.0.2", true},
      {"127.0.0.1", "127.255.1.9", true},
      {"127.0.0.1", "::1", true},
      {"::ffff:127.0.0.5", "127.0.0.1", true},
      {"2001:db8:1:2::1", "2001:db8:1:2:ffff:ffff:ffff:fffe", true},
      {"2001:db8:1:2::1", "2001:db8:1:3::1", false},
      {"fe80::1", "fe80::2", true},
      {"::2", "::1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ConnectionSlots::peerKey(QHostAddress(QString::fromLatin1(c.a))) ==
                  ConnectionSlots::peerKey(QHostAddress(QString::fromLatin1(c.b))),
              c.same)
        << c.a << " / " << c.b;
  }
  // Counted together: this machine's addresses share one peer's slots.
  ConnectionSlots table({32, 8, 4});
  for (int i = 1; i <= 8; ++i) {
    EXPECT_TRUE(table.admit(static_cast<std::uintptr_t>(i), QHostAddress(QStringLiteral("127.0.0.%1").arg(i))).accepted);
    table.requestArrived(static_cast<std::uintptr_t>(i));
  }
  EXPECT_FALSE(table.admit(9, QHostAddress("127.0.0.9")).accepted);
}

}  // namespace
