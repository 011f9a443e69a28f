// The API's routes and its token: which path runs what, and who may ask. The handlers live
// in a file per job: ApiCommands.cpp, ApiStatus.cpp, ApiMetrics.cpp, ApiSkips.cpp,
// ApiEvents.cpp; ApiStart.cpp starts the server from the instance's keys.
#include "remote/ApiServer.h"

#include "remote/ApiInternal.h"
#include "remote/ApiToken.h"
#include "remote/ConfidenceMonitor.h"
#include "remote/HttpServer.h"
#include "sysmon/SystemMonitor.h"

#include <QFile>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTimer>

#include <mutex>

// The page's files live in this library's resources; a static library's resource object is
// linked only when something names it, and the macro may not be used inside a namespace.
static void registerOperatorPage() { Q_INIT_RESOURCE(operator_page); }

namespace kv::remote {

namespace {

// The page may load only its own files and talk only to this server: no inline script, no
// other origin, no frame around it (clickjacking of the transport buttons).
constexpr const char* kPagePolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' blob:; connect-src 'self'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// Whether the route takes `method` (its list is "GET" or "GET, POST, DELETE").
bool takes(const char* methods, const QByteArray& method) {
  for (const QByteArray& m : QByteArray(methods).split(','))
    if (m.trimmed() == method) return true;
  return false;
}

}  // namespace

using kv::engine::OperatorCommands;

// Every path the API answers. The operator page carries no secret: a browser loads it without
// the token, which the page then asks for. Everything else needs the token.
const ApiServer::Route ApiServer::kRoutes[] = {
    {.path = "/", .methods = "GET", .needsToken = false, .request = &ApiServer::pageFile,
     .resource = ":/operator/index.html", .contentType = "text/html; charset=utf-8"},
    {.path = "/kestrava.js", .methods = "GET", .needsToken = false, .request = &ApiServer::pageFile,
     .resource = ":/operator/kestrava.js", .contentType = "text/javascript; charset=utf-8"},
    {.path = "/kestrava.css", .methods = "GET", .needsToken = false, .request = &ApiServer::pageFile,
     .resource = ":/operator/kestrava.css", .contentType = "text/css; charset=utf-8"},
    {.path = "/kestrava.svg", .methods = "GET", .needsToken = false, .request = &ApiServer::pageFile,
     .resource = ":/operator/kestrava.svg", .contentType = "image/svg+xml"},

    {.path = "/api/v1/status", .methods = "GET", .request = &ApiServer::statusRequest},
    {.path = "/metrics", .methods = "GET", .request = &ApiServer::metricsRequest},
    {.path = "/api/v1/events", .methods = "GET", .request = &ApiServer::eventsRequest},
    {.path = "/api/v1/preview/in.jpg", .methods = "GET", .request = &ApiServer::previewRequest},
    {.path = "/api/v1/preview/out.jpg", .methods = "GET", .request = &ApiServer::previewRequest},

    {.path = "/api/v1/skips", .methods = "GET, POST, DELETE", .request = &ApiServer::skipsRequest},
    {.path = "/api/v1/skip", .methods = "POST", .request = &ApiServer::skipsRequest},
    {.path = "/api/v1/skips/record", .methods = "GET", .request = &ApiServer::skipRecordRequest},
    {.path = "/api/v1/skips/", .methods = "DELETE", .indexed = true, .request = &ApiServer::skipEntryRequest},

    {.path = "/api/v1/recording/start", .methods = "POST", .command = &ApiServer::buttonCommand,
     .button = &OperatorCommands::record, .caption = "START"},
    {.path = "/api/v1/recording/stop", .methods = "POST", .command = &ApiServer::buttonCommand,
     .button = &OperatorCommands::stopRecording, .caption = "STOP (recording)"},
    {.path = "/api/v1/transport/play", .methods = "POST", .command = &ApiServer::buttonCommand,
     .button = &OperatorCommands::play, .caption = "PLAY"},
    {.path = "/api/v1/transport/pause", .methods = "POST", .command = &ApiServer::buttonCommand,
     .button = &OperatorCommands::pause, .caption = "PAUSE"},
    {.path = "/api/v1/transport/stop", .methods = "POST", .command = &ApiServer::buttonCommand,
     .button = &OperatorCommands::stop, .caption = "STOP"},
    {.path = "/api/v1/transport/rewind", .methods = "POST", .command = &ApiServer::buttonCommand,
     .button = &OperatorCommands::rewind, .caption = "<<"},
    {.path = "/api/v1/transport/forward", .methods = "POST", .command = &ApiServer::buttonCommand,
     .button = &OperatorCommands::forward, .caption = ">>"},
    {.path = "/api/v1/transport/goto", .methods = "POST", .command = &ApiServer::goToCommand},
    {.path = "/api/v1/transport/step", .methods = "POST", .command = &ApiServer::stepCommand},
    {.path = "/api/v1/dump", .methods = "POST", .command = &ApiServer::dumpCommand},
    {.path = "/api/v1/stream/start", .methods = "POST", .command = &ApiServer::streamCommand},
    {.path = "/api/v1/stream/stop", .methods = "POST", .command = &ApiServer::streamCommand},
};

const ApiServer::Route* ApiServer::findRoute(const QByteArray& path) {
  // An entry's index: at most six digits.
  static const QRegularExpression index(QStringLiteral("^[0-9]{1,6}$"));
  for (const Route& route : kRoutes) {
    if (!route.indexed) {
      if (path == route.path) return &route;
    } else if (path.startsWith(route.path) &&
               index.match(QString::fromLatin1(path.mid(qstrlen(route.path)))).hasMatch()) {
      return &route;
    }
  }
  return nullptr;
}

ApiServer::ApiServer(kv::engine::OperatorCommands commands, QByteArray token, QObject* parent)
    : QObject(parent),
      commands_(std::move(commands)),
      token_(std::move(token)),
      http_(new HttpServer([this](const HttpRequest& r) { return handle(r); }, this)),
      eventTimer_(new QTimer(this)),
      systemSampler_(std::make_unique<TSystemSampler>(LinuxSystemSource())),
      monitor_(new ConfidenceMonitor(commands_.pictureSource, this, commands_.previewsEnabled)) {
  static std::once_flag page;
  std::call_once(page, registerOperatorPage);
  // The token is checked as soon as a request's headers are in, so a request without it is
  // answered and closed before its body could hold a slot.
  http_->setHeadCheck([this](const HttpRequest& r) -> std::optional<HttpResponse> {
    const Route* route = findRoute(r.path);
    if (route && !route->needsToken) return std::nullopt;
    return refuseWithoutToken(r);
  });
  eventTimer_->setInterval(kEventIntervalMs);
  connect(eventTimer_, &QTimer::timeout, this, &ApiServer::sendEvents);
  // The automatic reconnection announces each rebuild in the status edit and nowhere else.
  if (commands_.watchStreamStatus)
    commands_.watchStreamStatus(this, [this](const QString& text) {
      if (text.compare(QLatin1String("ReInicializando"), Qt::CaseInsensitive) == 0) ++streamReconnects_;
    });
}

ApiServer::~ApiServer() {
  for (QTcpSocket* s : std::as_const(eventClients_)) s->abort();
}

bool ApiServer::listen(const QHostAddress& address, quint16 port, QString* error) {
  return http_->listen(address, port, error);
}

void ApiServer::useTls(const QSslCertificate& certificate, const QSslKey& key) { http_->useTls(certificate, key); }

quint16 ApiServer::port() const { return http_->port(); }

std::optional<HttpResponse> ApiServer::refuseWithoutToken(const HttpRequest& r) {
  const QByteArray authorization = r.header("authorization");
  const bool hasBearer = authorization.size() > 7 && authorization.left(7).toLower() == "bearer ";
  if (hasBearer && TokenMatches(authorization.mid(7).trimmed(), token_)) return std::nullopt;
  ++unauthorized_;
  unauthorizedLog_.note(QStringLiteral("request %1 %2 from %3 refused: %4 token")
                             .arg(QString::fromLatin1(r.method), QString::fromLatin1(r.path.left(80)),
                                  r.peer.toString(), hasBearer ? QStringLiteral("wrong") : QStringLiteral("no")));
  HttpResponse response = errorResponse(401, QStringLiteral("a valid bearer token is required"));
  response.headers.append(qMakePair(QByteArray("WWW-Authenticate"), QByteArray("Bearer realm=\"kestrava\"")));
  return response;
}

HttpResponse ApiServer::handle(const HttpRequest& r) {
  const Route* route = findRoute(r.path);
  // Before anything else: a request without the token learns nothing, not even which paths exist.
  if (!route || route->needsToken)
    if (std::optional<HttpResponse> refusal = refuseWithoutToken(r)) return *refusal;
  if (!route) return errorResponse(404, QStringLiteral("no such endpoint: %1").arg(QString::fromLatin1(r.path).left(200)));
  if (!takes(route->methods, r.method)) return wrongMethod(route->methods);
  if (route->command) {
    QJsonObject body;
    if (const auto error = readBody(r.body, body)) return errorResponse(400, *error);
    return command(*route, body);
  }
  return (this->*route->request)(r, *route);
}

HttpResponse ApiServer::pageFile(const HttpRequest&, const Route& route) {
  QFile f{QString::fromLatin1(route.resource)};
  if (!f.open(QIODevice::ReadOnly)) return errorResponse(500, QStringLiteral("the operator page is missing from this build"));
  HttpResponse response;
  response.contentType = route.contentType;
  response.body = f.readAll();
  response.headers.append(qMakePair(QByteArray("Content-Security-Policy"), QByteArray(kPagePolicy)));
  response.headers.append(qMakePair(QByteArray("X-Content-Type-Options"), QByteArray("nosniff")));
  response.headers.append(qMakePair(QByteArray("X-Frame-Options"), QByteArray("DENY")));
  response.headers.append(qMakePair(QByteArray("Referrer-Policy"), QByteArray("no-referrer")));
  return response;
}

}  // namespace kv::remote
