#pragma once
// The remote-control API of one instance: status, the operator's commands, an event stream of
// state changes and Prometheus metrics over HTTP, every request with the instance's bearer
// token. Lives on the user-interface thread beside the main window: commands run the window's
// own button handlers there (through the operator commands it offers) and answer once the
// handler has returned.
//
//   GET  /api/v1/status                 the state as JSON
//   GET  /api/v1/events                 text/event-stream of "status" events (at most 10 a second)
//                                       and "message" events (a box the station answered alone)
//   GET  /metrics                       Prometheus text format
//   GET  /api/v1/preview/in.jpg|out.jpg the confidence monitor's pictures (ConfidenceMonitor.h);
//                                       its meters are in the status and the event stream
//   POST /api/v1/recording/start|stop   START / STOP of the delay recording
//   POST /api/v1/transport/play|pause|stop|rewind|forward
//   POST /api/v1/transport/goto         {"delay": "5,00"} or {"time": "14:03:27"}
//   POST /api/v1/transport/step         {"direction": "forward"|"back", "frames": 1..250}
//   POST /api/v1/dump                   DUMP: {} for the stored length, or {"seconds": 0.1..3600}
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
// Every path is one row of the route table in ApiServer.cpp.
//
// A command the window would refuse answers 409 with the text the window would show (or, for a
// button the window has disabled, why it is disabled) and the state.

#include "engine/OperatorCommands.h"
#include "remote/LogThrottle.h"

#include <QByteArray>
#include <QHostAddress>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

class QSslCertificate;
class QSslKey;
class QTcpSocket;
class QTimer;
class TSystemSampler;

namespace kv::remote {

class ConfidenceMonitor;
class HttpServer;
struct HttpRequest;
struct HttpResponse;
struct SkipChange;

// The instance keys of the API.
inline constexpr const char* kApiEnabledKey = "api_habilitada";  // -1 / "0", default off
inline constexpr const char* kApiAddressKey = "api_endereco";    // default "127.0.0.1"
inline constexpr const char* kApiPortKey = "api_porta";          // default 8700 + instance
inline constexpr int kApiBasePort = 8700;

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
  // The longest DUMP one command may ask for.
  static constexpr int kMaxDumpSeconds = 3600;

  // `commands` are the main window's, which must outlive the server.
  ApiServer(kv::engine::OperatorCommands commands, QByteArray token, QObject* parent = nullptr);
  ~ApiServer() override;

  bool listen(const QHostAddress& address, quint16 port, QString* error);
  // HTTPS from the next listen() on.
  void useTls(const QSslCertificate& certificate, const QSslKey& key);
  quint16 port() const;

  // Requests refused for a missing or wrong token since start.
  std::uint64_t unauthorizedCount() const { return unauthorized_; }

  // The state as GET /api/v1/status gives it.
  QJsonObject status() const;
  // The Prometheus text of GET /metrics.
  QByteArray metrics();

  // The whole answer to one request (also what the tests drive without a socket).
  HttpResponse handle(const HttpRequest& request);

  // Sends one event of its own name to every event stream client now; a client that does not
  // read is dropped (ApiEvents.cpp).
  void publishEvent(const QByteArray& name, const QJsonObject& data);
  bool hasEventClients() const { return !eventClients_.isEmpty(); }

 private:
  struct Route;
  // Answers a whole request on its route.
  using RequestHandler = HttpResponse (ApiServer::*)(const HttpRequest& request, const Route& route);
  // Runs one command: a POST whose body was already read as a JSON object.
  using CommandHandler = HttpResponse (ApiServer::*)(const Route& route, const QJsonObject& body);
  // One route of the API (the table is in ApiServer.cpp): the path, the methods it takes, and
  // either the handler of the whole request or the command it runs.
  struct Route {
    const char* path;
    const char* methods;                  // as the Allow header lists them
    bool needsToken = true;               // only the operator page's files go without it
    bool indexed = false;                 // the path is followed by an entry's index
    RequestHandler request = nullptr;
    CommandHandler command = nullptr;
    // A button command's button and its caption in refusals and the log.
    kv::engine::ButtonCommand kv::engine::OperatorCommands::*button = nullptr;
    const char* caption = nullptr;
    // An operator page file: the resource it comes from and its type.
    const char* resource = nullptr;
    const char* contentType = nullptr;
  };
  static const Route kRoutes[];
  // The route of `path`; null when none.
  static const Route* findRoute(const QByteArray& path);

  // Routing and the token (ApiServer.cpp).
  // The 401 answer (counted and logged) to a request without the right token; nothing when it
  // has it.
  std::optional<HttpResponse> refuseWithoutToken(const HttpRequest& request);
  // One file of the operator page, with the headers that keep it to itself.
  HttpResponse pageFile(const HttpRequest& request, const Route& route);

  // Commands (ApiCommands.cpp).
  HttpResponse command(const Route& route, const QJsonObject& body);
  HttpResponse buttonCommand(const Route& route, const QJsonObject& body);
  HttpResponse goToCommand(const Route& route, const QJsonObject& body);
  HttpResponse stepCommand(const Route& route, const QJsonObject& body);
  HttpResponse dumpCommand(const Route& route, const QJsonObject& body);
  HttpResponse streamCommand(const Route& route, const QJsonObject& body);
  // The answers of a command: refused with the window's text (409), or done (200); both carry
  // the state.
  HttpResponse refusal(const QString& text) const;
  HttpResponse success() const;
  // Why the window would not take a click on `button`, if it would not.
  std::optional<QString> buttonRefusal(const kv::engine::ControlState& button, const QString& caption) const;
  // Runs `handler` with every modal box it would open answered here, not shown; the texts of
  // those boxes are returned.
  QStringList runCapturingBoxes(const std::function<void()>& handler);
  // Starts or stops the stream through its button; the refusal text when it would not.
  std::optional<QString> toggleStream(bool start);

  // Status and metrics (ApiStatus.cpp, ApiMetrics.cpp).
  HttpResponse statusRequest(const HttpRequest& request, const Route& route);
  HttpResponse previewRequest(const HttpRequest& request, const Route& route);
  HttpResponse metricsRequest(const HttpRequest& request, const Route& route);
  QJsonObject statusOf(const kv::engine::StatusSnapshot& snapshot) const;

  // The skip list (ApiSkips.cpp).
  HttpResponse skipsRequest(const HttpRequest& request, const Route& route);
  HttpResponse skipEntryRequest(const HttpRequest& request, const Route& route);
  HttpResponse skipRecordRequest(const HttpRequest& request, const Route& route);
  HttpResponse changeSkips(const HttpRequest& request, SkipChange change);
  HttpResponse applySkipChange(SkipChange change);
  // A change of the list refused (409), with the list as it stays.
  HttpResponse skipRefusal(const QString& text) const;
  QJsonObject skipList() const;

  // The event stream (ApiEvents.cpp).
  HttpResponse eventsRequest(const HttpRequest& request, const Route& route);
  void adoptEventClient(QTcpSocket* socket);
  void sendEvents();
  // Writes `message` to every event stream client; one that does not read is dropped.
  void sendToEventClients(const QByteArray& message);

  kv::engine::OperatorCommands commands_;
  QByteArray token_;
  HttpServer* http_;
  std::uint64_t unauthorized_ = 0;
  LogThrottle unauthorizedLog_{"api", kv::log::Level::Warning, QStringLiteral("requests without a valid token refused")};
  std::uint64_t streamReconnects_ = 0;
  bool inCommand_ = false;
  QList<QTcpSocket*> eventClients_;
  QTimer* eventTimer_;
  QByteArray lastEvent_;
  qint64 lastSentMs_ = 0;
  std::unique_ptr<TSystemSampler> systemSampler_;
  ConfidenceMonitor* monitor_;  // a child of this server
};

// Starts the API of this instance when its keys enable it: reads the keys, obtains the token
// file and listens. Nothing when the API is off or cannot start (the reason is logged and the
// instance runs on without it).
std::unique_ptr<ApiServer> StartApiIfEnabled(kv::engine::OperatorCommands commands);

}  // namespace kv::remote
