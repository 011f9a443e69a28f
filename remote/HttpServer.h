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

  using Handler = std::function<HttpResponse(const HttpRequest&)>;

  explicit HttpServer(Handler handler, QObject* parent = nullptr);
  ~HttpServer() override;

  // Serves HTTPS with this certificate and key from the next listen() on (call before it).
  // A peer has kHeaderTimeoutMs for its handshake as for its headers.
  void useTls(const QSslCertificate& certificate, const QSslKey& key);
  bool usesTls() const { return tls_; }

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
  QTcpServer* server_;
  ConnectionSlots slots_;
  LogThrottle refusedLog_;
  bool tls_ = false;
};

// Reads the request line and headers in `head` (without the blank line that ends them) into
// `request` and the announced body size. Empty when the request is good so far; otherwise the
// status and message to refuse it with.
std::optional<QPair<int, QString>> parseRequestHead(const QByteArray& head, HttpRequest& request,
                                                    qsizetype& bodySize);

// The JSON body of an error answer: {"ok": false, "error": message}.
HttpResponse errorResponse(int status, const QString& message);

}  // namespace kv::remote
