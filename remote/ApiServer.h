#pragma once
// The remote-control API of one instance: status, the operator's commands, an event stream of
// state changes and Prometheus metrics over HTTP, every request with the instance's bearer
// token. Lives on the user-interface thread beside the main window: commands run the window's
// own button handlers there and answer once the handler has returned.
//
//   GET  /api/v1/status                 the state as JSON
//   GET  /api/v1/events                 text/event-stream of "status" events (at most 10 a second)
//   GET  /metrics                       Prometheus text format
//   POST /api/v1/recording/start|stop   START / STOP of the delay recording
//   POST /api/v1/transport/play|pause|stop|rewind|forward
//   POST /api/v1/transport/goto         {"delay": "5,00"} or {"time": "14:03:27"}
//   POST /api/v1/transport/step         {"direction": "forward"|"back", "frames": 1..250}
//   GET  /api/v1/skips                  the skip list, the active skip, capture times
//   POST /api/v1/skips                  {"in": s, "out": s, "action": "ByPass"|"Fade"} appended
//                                       (also POST /api/v1/skip), or {"last": s, "action": ...}:
//                                       the newest s seconds of the buffer
//   DELETE /api/v1/skips[/{index}]      the whole list, or one entry
//   GET  /api/v1/skips/record           the skip record
//   POST /api/v1/stream/start|stop      the stream of the delayed output
//
//   GET  /, /kestrava.js, /kestrava.css, /kestrava.svg   the operator page (no token needed)
//
// A command the window would refuse answers 409 with the text the window would show (or, for a
// button the window has disabled, why it is disabled) and the state.

#include "remote/LogThrottle.h"

#include <QByteArray>
#include <QHostAddress>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

class IMProps;
class QSslCertificate;
class QSslKey;
class QTcpSocket;
class QTimer;
class TAmostradorSistema;
class TFrmPrincipal;

namespace kv::remote {

class HttpServer;
struct HttpRequest;
struct HttpResponse;

// The instance keys of the API.
inline constexpr const char* kChaveApiHabilitada = "api_habilitada";  // -1 / "0", default off
inline constexpr const char* kChaveApiEndereco = "api_endereco";      // default "127.0.0.1"
inline constexpr const char* kChaveApiPorta = "api_porta";            // default 8700 + instance
inline constexpr int kPortaApiBase = 8700;

class ApiServer : public QObject {
  Q_OBJECT
 public:
  // Event stream clients at one time; more are answered 503.
  static constexpr int kMaxEventClients = 8;
  // The event stream's pace: state changes are sent at most this often.
  static constexpr int kEventIntervalMs = 100;
  // Frame steps one command may ask for.
  static constexpr int kMaxFrameSteps = 250;
  // The longest span a skip "from now back N seconds" may mark.
  static constexpr int kMaxLastSeconds = 3600;

  ApiServer(TFrmPrincipal& janela, QByteArray token, QObject* parent = nullptr);
  ~ApiServer() override;

  bool listen(const QHostAddress& address, quint16 port, QString* erro);
  // HTTPS from the next listen() on.
  void useTls(const QSslCertificate& certificate, const QSslKey& key);
  quint16 port() const;

  // Requests refused for a missing or wrong token since start.
  std::uint64_t unauthorizedCount() const { return naoAutorizados_; }

  // The state as GET /api/v1/status gives it.
  QJsonObject status() const;
  // The Prometheus text of GET /metrics.
  QByteArray metrics();

  // The whole answer to one request (also what the tests drive without a socket).
  HttpResponse handle(const HttpRequest& request);

 private:
  HttpResponse command(const QByteArray& path, const QJsonObject& body);
  // One file of the operator page, with the headers that keep it to itself.
  static HttpResponse pageFile(const char* resource, const char* contentType);
  // The skip list's endpoints.
  HttpResponse skipsRequest(const HttpRequest& request, const QString& path);
  // Runs `handler` with every modal box it would open answered here, not shown; the texts of
  // those boxes are returned.
  QStringList runCapturingBoxes(const std::function<void()>& handler);
  // The stream's part of the status; the writer itself only while no worker drives it.
  QJsonObject streamStatus() const;
  std::shared_ptr<IMProps> streamWriterProps() const;
  // Starts or stops the stream through its button; the refusal text when it would not.
  std::optional<QString> streamCommand(bool iniciar);
  void adoptEventClient(QTcpSocket* socket);
  void sendEvents();

  TFrmPrincipal& janela_;
  QByteArray token_;
  HttpServer* http_;
  std::uint64_t naoAutorizados_ = 0;
  LogThrottle unauthorizedLog_{"api", kv::log::Level::Warning, QStringLiteral("requests without a valid token refused")};
  std::uint64_t reconexoesStream_ = 0;
  bool emComando_ = false;
  QList<QTcpSocket*> clientes_;
  QTimer* eventos_;
  QByteArray ultimoEvento_;
  qint64 ultimoEnvioMs_ = 0;
  std::unique_ptr<TAmostradorSistema> amostrador_;
  mutable QString destino_;  // the stream's destination as shown, and when it was read
  mutable qint64 destinoLidoMs_ = -1000000;
};

// Starts the API of this instance when its keys enable it: reads the keys, obtains the token
// file and listens. Nothing when the API is off or cannot start (the reason is logged and the
// instance runs on without it).
std::unique_ptr<ApiServer> IniciarApiSeHabilitada(TFrmPrincipal& janela);

}  // namespace kv::remote
