#pragma once
// A small HTTP/1.1 server for the remote-control API: one request per connection, bodies only
// with Content-Length, and hard limits on what a peer may make it hold in memory. It runs on
// the thread that creates it (the user-interface thread for the API), so the handler may touch
// widgets directly.
//
// Why not QHttpServer: the Qt 6.4 one reads a whole request body, whatever its size, before
// any handler can refuse it, and has no way to keep a response open for an event stream.

#include "remote/ConnectionSlots.h"
#include "remote/LogThrottle.h"

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QPair>
#include <QSslConfiguration>
#include <QString>

#include <functional>
#include <optional>

class QSslCertificate;
class QSslKey;
class QTcpServer;
class QTcpSocket;

namespace kv::remote {

struct Connection;

struct HttpRequest {
  QByteArray method;  // as sent ("GET", "POST")
  QByteArray path;    // the target up to any "?", not decoded
  QList<QPair<QByteArray, QByteArray>> headers;  // names in lower case, values trimmed
  QByteArray body;
  QHostAddress peer;

  // The value of the first header called `name` (lower case), empty when absent.
  QByteArray header(const QByteArray& name) const;
  bool hasHeader(const QByteArray& name) const;
};

struct HttpResponse {
  int status = 200;
  QByteArray contentType = "application/json";
  QByteArray body;
  QList<QPair<QByteArray, QByteArray>> headers;
  // Set for a response that stays open (an event stream): the status line and headers are
  // written, then the socket is handed over; whoever adopts it writes to it and closes it.
  std::function<void(QTcpSocket*)> adopt;
};

class HttpServer : public QObject {
  Q_OBJECT
 public:
  // A request line with its headers may take this many bytes; more is refused with 431.
  static constexpr int kMaxHeaderBytes = 8 * 1024;
  // A body larger than this is refused with 413 before any of it is read.
  static constexpr int kMaxBodyBytes = 16 * 1024;
  // Connections open at one time, and from one peer address; see ConnectionSlots for who
  // gets a slot when they run out. The last kLoopbackReserve are kept for this machine.
  static constexpr int kMaxConnections = 32;
  static constexpr int kMaxConnectionsPerPeer = 8;
  static constexpr int kLoopbackReserve = 4;
  // The request line and headers (which carry the token) must arrive within this time, and
  // the whole request within kRequestTimeoutMs: an idle connection holds its slot briefly.
  static constexpr int kHeaderTimeoutMs = 2000;
  static constexpr int kRequestTimeoutMs = 10000;
  // A TLS handshake must end within this time; the headers then have kHeaderTimeoutMs more.
  static constexpr int kHandshakeTimeoutMs = 2000;

  using Handler = std::function<HttpResponse(const HttpRequest&)>;
  // Looks at a request as soon as its line and headers are in, before its body is read: a
  // response refuses it there (the connection is answered and closed), nothing lets it go on.
  using HeadCheck = std::function<std::optional<HttpResponse>(const HttpRequest&)>;

  explicit HttpServer(Handler handler, QObject* parent = nullptr);
  ~HttpServer() override;

  // Serves HTTPS with this certificate and key from the next listen() on (call before it):
  // TLS 1.3, or TLS 1.2 with forward-secret AEAD suites only. A peer has kHandshakeTimeoutMs for
  // its handshake, which runs while the connection holds an ordinary slot.
  void useTls(const QSslCertificate& certificate, const QSslKey& key);

  void setHeadCheck(HeadCheck check) { headCheck_ = std::move(check); }

  // False with `error` set when the address cannot be bound.
  bool listen(const QHostAddress& address, quint16 port, QString* error);
  quint16 port() const;
  // Connections holding a slot now.
  int openConnections() const { return slots_.open(); }
  void close();

  // The text of a status code ("Not Found"), for the status line.
  static QByteArray reasonPhrase(int status);
  // A whole response as bytes, with Content-Length and "Connection: close".
  static QByteArray serialize(const HttpResponse& response);

 private:
  void acceptConnections();
  void readFrom(QTcpSocket* socket, Connection& connection);
  void answer(QTcpSocket* socket, Connection& connection, const HttpResponse& response);
  void refuse(QTcpSocket* socket, Connection& connection, int status, const QString& message);

  Handler handler_;
  HeadCheck headCheck_;
  QTcpServer* server_;
  ConnectionSlots slots_;
  LogThrottle refusedLog_;
  bool tls_ = false;
  QSslConfiguration tlsConfiguration_;
};

// Whether a request whose Host header says `host` may be served by a server listening on
// `bound`:`port`. On loopback only the bound address or "localhost" (with or without the port;
// an IPv6 address in brackets) are, so that a web page whose name was made to point at this
// machine cannot reach the server from a browser; anywhere else any name is, since the operator
// reaches it by whatever name and the token and TLS guard it there.
bool hostNamesServer(const QByteArray& host, const QHostAddress& bound, quint16 port);

// The TLS 1.2 suites HTTPS offers (OpenSSL names): ECDHE with AES-GCM or ChaCha20-Poly1305.
bool isAllowedTls12Cipher(const QString& name);

// Reads the request line and headers in `head` (without the blank line that ends them) into
// `request` and the announced body size. Empty when the request is good so far; otherwise the
// status and message to refuse it with.
std::optional<QPair<int, QString>> parseRequestHead(const QByteArray& head, HttpRequest& request,
                                                    qsizetype& bodySize);

// The JSON body of an error answer: {"ok": false, "error": message}.
HttpResponse errorResponse(int status, const QString& message);

}  // namespace kv::remote
