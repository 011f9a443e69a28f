#include "remote/HttpServer.h"

#include "platform/Log.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSslCipher>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>
#include <memory>
#include <optional>

#include <unistd.h>

namespace kv::remote {

// What a connection has read so far. Shared by the socket's handlers, so it lives as long as
// the last of them.
struct Connection {
  QByteArray buffer;
  bool headRead = false;
  qsizetype bodySize = 0;
  bool answered = false;
  QTimer* deadline = nullptr;  // child of the socket
  QElapsedTimer since;         // since the connection was accepted
  HttpRequest request;
};

namespace {

constexpr std::string_view kLog = "api";

bool isToken(const QByteArray& s) {
  if (s.isEmpty()) return false;
  for (char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    QByteArrayView("!#$%&'*+-.^_`|~").contains(c);
    if (!ok) return false;
  }
  return true;
}

bool onlyDigits(const QByteArray& s) {
  if (s.isEmpty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool hasControl(const QByteArray& s) {
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t') || u == 0x7f) return true;
  }
  return false;
}

bool isLoopback(const QHostAddress& address) {
  bool v4 = false;
  const quint32 a = address.toIPv4Address(&v4);
  return v4 ? QHostAddress(a).isLoopback() : address.isLoopback();
}

// Hands out sockets that can speak TLS when the server does, with their handshake not yet
// begun: QSslServer would run it before the connection gets a slot, and counts connections in
// their handshake against a limit that frees only when a handshake times out, so a flood of
// connections that never shake hands stops it from accepting. Here the handshake runs while
// the connection holds an ordinary slot, under the same eviction rules as a silent peer.
class Listener : public QTcpServer {
 public:
  using QTcpServer::QTcpServer;
  bool tls = false;

 protected:
  void incomingConnection(qintptr descriptor) override {
    QTcpSocket* socket = tls ? new QSslSocket(this) : new QTcpSocket(this);
    if (!socket->setSocketDescriptor(descriptor)) {
      delete socket;
      ::close(static_cast<int>(descriptor));
      return;
    }
    addPendingConnection(socket);
  }
};

}  // namespace

std::optional<QPair<int, QString>> parseRequestHead(const QByteArray& head, HttpRequest& request,
                                                    qsizetype& bodySize) {
  const QList<QByteArray> lines = head.split('\n');
  QList<QByteArray> cleaned;
  for (QByteArray l : lines) {
    if (l.endsWith('\r')) l.chop(1);
    cleaned << l;
  }
  const QList<QByteArray> parts = cleaned.value(0).split(' ');
  if (parts.size() != 3 || !isToken(parts[0]) || !parts[1].startsWith('/') || hasControl(parts[1]))
    return QPair<int, QString>(400, QStringLiteral("malformed request line"));
  if (parts[2] != "HTTP/1.1" && parts[2] != "HTTP/1.0")
    return QPair<int, QString>(505, QStringLiteral("only HTTP/1.0 and HTTP/1.1 are served"));
  request.method = parts[0];
  const qsizetype question = parts[1].indexOf('?');
  request.path = question < 0 ? parts[1] : parts[1].left(question);

  bool hasLength = false;
  bool hasHost = false;
  for (qsizetype i = 1; i < cleaned.size(); ++i) {
    const QByteArray& l = cleaned[i];
    if (l.startsWith(' ') || l.startsWith('\t'))
      return QPair<int, QString>(400, QStringLiteral("folded header lines are not accepted"));
    const qsizetype colon = l.indexOf(':');
    if (colon <= 0) return QPair<int, QString>(400, QStringLiteral("malformed header line"));
    const QByteArray name = l.left(colon).toLower();
    const QByteArray value = l.mid(colon + 1).trimmed();
    if (!isToken(name) || hasControl(value))
      return QPair<int, QString>(400, QStringLiteral("malformed header line"));
    if (name == "transfer-encoding")
      return QPair<int, QString>(400, QStringLiteral("chunked bodies are not accepted; send Content-Length"));
    if (name == "host") {
      // Two names for one request: which one a proxy before us read is anybody's guess.
      if (hasHost) return QPair<int, QString>(400, QStringLiteral("more than one Host header"));
      hasHost = true;
    }
    if (name == "content-length") {
      if (!onlyDigits(value)) return QPair<int, QString>(400, QStringLiteral("malformed Content-Length"));
      // Beyond nine digits it is far over the limit (and might not fit a number).
      if (value.size() > 9)
        return QPair<int, QString>(413, QStringLiteral("request body too large (at most %1 bytes)").arg(HttpServer::kMaxBodyBytes));
      const qsizetype n = value.toLongLong();
      if (hasLength && n != bodySize)
        return QPair<int, QString>(400, QStringLiteral("conflicting Content-Length headers"));
      hasLength = true;
      bodySize = n;
    }
    request.headers.append({name, value});
  }
  if (bodySize > HttpServer::kMaxBodyBytes)
    return QPair<int, QString>(413, QStringLiteral("request body too large (at most %1 bytes)").arg(HttpServer::kMaxBodyBytes));
  return std::nullopt;
}

QByteArray HttpRequest::header(const QByteArray& name) const {
  for (const auto& [n, v] : headers)
    if (n == name) return v;
  return {};
}

bool HttpRequest::hasHeader(const QByteArray& name) const {
  for (const auto& h : headers)
    if (h.first == name) return true;
  return false;
}

HttpResponse errorResponse(int status, const QString& message) {
  HttpResponse r;
  r.status = status;
  r.body = QJsonDocument(QJsonObject{{QStringLiteral("ok"), false}, {QStringLiteral("error"), message}})
               .toJson(QJsonDocument::Compact) + '\n';
  return r;
}

HttpServer::HttpServer(Handler handler, QObject* parent)
    : QObject(parent),
      handler_(std::move(handler)),
      server_(new Listener(this)),
      slots_({kMaxConnections, kMaxConnectionsPerPeer, kLoopbackReserve}),
      refusedLog_(std::string(kLog), kv::log::Level::Warning, QStringLiteral("connections refused or dropped")) {
  server_->setMaxPendingConnections(kMaxConnections);
  connect(server_, &QTcpServer::newConnection, this, &HttpServer::acceptConnections);
}

HttpServer::~HttpServer() { close(); }

bool isAllowedTls12Cipher(const QString& name) {
  static const QRegularExpression aead(
      QStringLiteral("^ECDHE-(ECDSA|RSA)-(AES(128|256)-GCM-SHA(256|384)|CHACHA20-POLY1305)$"));
  return aead.match(name).hasMatch();
}

void HttpServer::useTls(const QSslCertificate& certificate, const QSslKey& key) {
  QSslConfiguration config = QSslConfiguration::defaultConfiguration();
  config.setLocalCertificate(certificate);
  config.setPrivateKey(key);
  config.setPeerVerifyMode(QSslSocket::VerifyNone);  // clients prove themselves with the token
  config.setProtocol(QSsl::TlsV1_2OrLater);
  // TLS 1.3 suites are all AEAD; of TLS 1.2, only those with forward secrecy and an AEAD cipher
  // (no CBC with its SHA-1 MAC and padding oracles, no static RSA key exchange).
  QList<QSslCipher> ciphers;
  for (const QSslCipher& c : QSslConfiguration::supportedCiphers())
    if (c.protocol() == QSsl::TlsV1_3 || (c.protocol() == QSsl::TlsV1_2 && isAllowedTls12Cipher(c.name())))
      ciphers << c;
  config.setCiphers(ciphers);
  tlsConfiguration_ = config;
  static_cast<Listener*>(server_)->tls = true;
  tls_ = true;
}

bool hostNamesServer(const QByteArray& host, const QHostAddress& bound, quint16 port) {
  if (!isLoopback(bound)) return true;
  const QByteArray h = host.toLower();
  QByteArray name = h, portText;
  bool bracketed = false;
  if (h.startsWith('[')) {
    const qsizetype close = h.indexOf(']');
    if (close < 0) return false;
    name = h.mid(1, close - 1);
    const QByteArray rest = h.mid(close + 1);
    if (!rest.isEmpty()) {
      if (!rest.startsWith(':') || rest.size() == 1) return false;
      portText = rest.mid(1);
    }
    bracketed = true;
  } else if (const qsizetype colon = h.indexOf(':'); colon >= 0) {
    name = h.left(colon);
    portText = h.mid(colon + 1);
    if (portText.isEmpty()) return false;
  }
  if (!portText.isEmpty() && (!onlyDigits(portText) || portText.size() > 5 || portText.toUInt() != port)) return false;
  if (!bracketed && name == "localhost") return true;
  QHostAddress named;
  if (name.isEmpty() || !named.setAddress(QString::fromLatin1(name))) return false;
  if (bracketed != (named.protocol() == QAbstractSocket::IPv6Protocol)) return false;
  return named.isEqual(bound, QHostAddress::ConvertV4MappedToIPv4);
}

bool HttpServer::listen(const QHostAddress& address, quint16 port, QString* error) {
  if (server_->listen(address, port)) return true;
  if (error) *error = server_->errorString();
  return false;
}

quint16 HttpServer::port() const { return server_->serverPort(); }

void HttpServer::close() { server_->close(); }

QByteArray HttpServer::reasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 100: return "Continue";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 413: return "Content Too Large";
    case 415: return "Unsupported Media Type";
    case 421: return "Misdirected Request";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    default: return "Status";
  }
}

QByteArray HttpServer::serialize(const HttpResponse& r) {
  QByteArray out = "HTTP/1.1 " + QByteArray::number(r.status) + ' ' + reasonPhrase(r.status) + "\r\n";
  out += "Content-Type: " + r.contentType + "\r\n";
  if (!r.adopt) out += "Content-Length: " + QByteArray::number(r.body.size()) + "\r\n";
  out += "Cache-Control: no-store\r\nConnection: close\r\n";
  for (const auto& [n, v] : r.headers) out += n + ": " + v + "\r\n";
  out += "\r\n";
  if (!r.adopt) out += r.body;
  return out;
}

void HttpServer::acceptConnections() {
  while (QTcpSocket* socket = server_->nextPendingConnection()) {
    const auto id = reinterpret_cast<std::uintptr_t>(socket);
    const QHostAddress peer = socket->peerAddress();
    const ConnectionSlots::Admission a = slots_.admit(id, peer);
    if (!a.accepted) {
      refusedLog_.note(QStringLiteral("too many connections: one from %1 refused").arg(peer.toString()));
      socket->abort();
      socket->deleteLater();
      continue;
    }
    if (a.evict) {
      // Still alive: a socket gives its slot back only when it is destroyed.
      auto* idle = reinterpret_cast<QTcpSocket*>(a.evict);
      refusedLog_.note(QStringLiteral("idle connection from %1 dropped for a newer one").arg(idle->peerAddress().toString()));
      idle->abort();
      idle->deleteLater();
    }
    auto c = std::make_shared<Connection>();
    c->request.peer = peer;
    c->since.start();
    connect(socket, &QObject::destroyed, this, [this, id] { slots_.release(id); });
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QTcpSocket::readyRead, this, [this, socket, c] { readFrom(socket, *c); });
    c->deadline = new QTimer(socket);
    c->deadline->setSingleShot(true);
    auto* ssl = tls_ ? static_cast<QSslSocket*>(socket) : nullptr;
    connect(c->deadline, &QTimer::timeout, this, [this, socket, ssl, c] {
      if (ssl && !ssl->isEncrypted()) {
        // No HTTP answer can reach a peer that has not finished its handshake.
        refusedLog_.note(QStringLiteral("TLS handshake with %1 did not end in time").arg(socket->peerAddress().toString()));
        socket->abort();
        socket->deleteLater();
        return;
      }
      if (!c->answered) refuse(socket, *c, 408, QStringLiteral("the request did not arrive in time"));
    });
    if (ssl) {
      connect(ssl, &QSslSocket::encrypted, c->deadline, [c] { c->deadline->start(kHeaderTimeoutMs); });
      connect(ssl, &QAbstractSocket::errorOccurred, this, [this, ssl](QAbstractSocket::SocketError) {
        if (ssl->isEncrypted()) return;  // a peer closing after its answer, or while it sends
        refusedLog_.note(QStringLiteral("TLS handshake with %1 failed: %2").arg(ssl->peerAddress().toString(), ssl->errorString()));
        ssl->abort();
        ssl->deleteLater();
      });
      ssl->setSslConfiguration(tlsConfiguration_);
      ssl->startServerEncryption();
      c->deadline->start(kHandshakeTimeoutMs);
    } else {
      c->deadline->start(kHeaderTimeoutMs);
    }
  }
}

void HttpServer::readFrom(QTcpSocket* socket, Connection& connection) {
  Connection* c = &connection;
  if (c->answered) {
    socket->readAll();  // a peer that goes on sending after its answer is ignored
    return;
  }
  c->buffer += socket->readAll();
  if (!c->headRead) {
    const qsizetype end = c->buffer.indexOf("\r\n\r\n");
    if (end < 0) {
      if (c->buffer.size() > kMaxHeaderBytes) refuse(socket, *c, 431, QStringLiteral("request headers too large"));
      return;
    }
    if (end > kMaxHeaderBytes) {
      refuse(socket, *c, 431, QStringLiteral("request headers too large"));
      return;
    }
    if (const auto error = parseRequestHead(c->buffer.left(end), c->request, c->bodySize)) {
      refuse(socket, *c, error->first, error->second);
      return;
    }
    // No Host at all is no browser's request (they always name one); a wrong one may be.
    if (const QByteArray host = c->request.header("host");
        c->request.hasHeader("host") && !hostNamesServer(host, server_->serverAddress(), server_->serverPort())) {
      refuse(socket, *c, 421, QStringLiteral("this server does not answer for the host \"%1\"")
                                  .arg(QString::fromLatin1(host.left(100))));
      return;
    }
    // Refused before its body: a request that will be refused anyway holds no slot while the
    // peer takes its time sending it.
    if (headCheck_) {
      if (const std::optional<HttpResponse> refusal = headCheck_(c->request)) {
        answer(socket, *c, *refusal);
        return;
      }
    }
    c->headRead = true;
    c->buffer.remove(0, end + 4);
    slots_.requestArrived(reinterpret_cast<std::uintptr_t>(socket));
    if (c->deadline) c->deadline->start(std::max<qint64>(0, kRequestTimeoutMs - c->since.elapsed()));
    if (c->bodySize > 0 && c->buffer.isEmpty() &&
        c->request.header("expect").toLower() == "100-continue")
      socket->write("HTTP/1.1 100 Continue\r\n\r\n");
  }
  if (c->buffer.size() < c->bodySize) return;
  if (c->buffer.size() > c->bodySize) {
    // One request per connection: anything after the body is a second request we do not serve.
    refuse(socket, *c, 400, QStringLiteral("one request per connection"));
    return;
  }
  c->request.body = c->buffer;
  c->buffer.clear();
  c->answered = true;
  HttpResponse response;
  try {
    response = handler_(c->request);
  } catch (const std::exception& e) {
    kv::log::error(kLog, QStringLiteral("request failed: %1").arg(QString::fromLocal8Bit(e.what())));
    response = errorResponse(500, QStringLiteral("internal error"));
  }
  answer(socket, *c, response);
}

void HttpServer::answer(QTcpSocket* socket, Connection& c, const HttpResponse& response) {
  c.answered = true;
  if (c.deadline) c.deadline->stop();
  socket->write(serialize(response));
  if (response.adopt) {
    // The stream's owner holds the socket from here, and bounds how many it keeps: an event
    // stream no longer takes one of its peer's slots.
    slots_.release(reinterpret_cast<std::uintptr_t>(socket));
    response.adopt(socket);
    return;
  }
  socket->disconnectFromHost();
}

void HttpServer::refuse(QTcpSocket* socket, Connection& c, int status, const QString& message) {
  answer(socket, c, errorResponse(status, message));
}

}  // namespace kv::remote
