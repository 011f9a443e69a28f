// GET /api/v1/events: a text/event-stream of the status, sent when it changes (at most ten
// times a second) and a comment line now and then so a dead connection is noticed; events of
// other names (a box the station answered alone, the meters) are sent when they happen.
#include "remote/ApiServer.h"

#include "platform/Log.h"
#include "remote/ApiInternal.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QTcpSocket>
#include <QTimer>

namespace kv::remote {

namespace {

// A slow event reader may have this much waiting to be sent before it is dropped.
constexpr qint64 kMaxPendingEventBytes = 1 << 20;
// A comment line every so often lets a client (and we) notice a dead connection.
constexpr qint64 kPingIntervalMs = 15000;

}  // namespace

HttpResponse ApiServer::eventsRequest(const HttpRequest&, const Route&) {
  if (eventClients_.size() >= kMaxEventClients)
    return errorResponse(503, QStringLiteral("too many event stream clients (at most %1)").arg(kMaxEventClients));
  HttpResponse response;
  response.contentType = "text/event-stream; charset=utf-8";
  response.adopt = [this](QTcpSocket* s) { adoptEventClient(s); };
  return response;
}

void ApiServer::adoptEventClient(QTcpSocket* socket) {
  eventClients_.append(socket);
  connect(socket, &QObject::destroyed, this, [this, socket] { eventClients_.removeAll(socket); });
  const QByteArray state = QJsonDocument(status()).toJson(QJsonDocument::Compact);
  socket->write("retry: 2000\nevent: status\ndata: " + state + "\n\n");
  if (!eventTimer_->isActive()) {
    lastEvent_ = state;
    lastSentMs_ = QDateTime::currentMSecsSinceEpoch();
    eventTimer_->start();
  }
}

void ApiServer::sendEvents() {
  if (eventClients_.isEmpty()) {
    eventTimer_->stop();
    return;
  }
  const qint64 now = QDateTime::currentMSecsSinceEpoch();
  const QByteArray state = QJsonDocument(status()).toJson(QJsonDocument::Compact);
  QByteArray message;
  if (state != lastEvent_) message = "event: status\ndata: " + state + "\n\n";
  else if (now - lastSentMs_ >= kPingIntervalMs) message = ": ping\n\n";
  if (message.isEmpty()) return;
  lastEvent_ = state;
  lastSentMs_ = now;
  sendToEventClients(message);
}

void ApiServer::publishEvent(const QByteArray& name, const QJsonObject& data) {
  if (eventClients_.isEmpty()) return;
  sendToEventClients("event: " + name + "\ndata: " + QJsonDocument(data).toJson(QJsonDocument::Compact) + "\n\n");
}

void ApiServer::sendToEventClients(const QByteArray& message) {
  for (QTcpSocket* s : QList<QTcpSocket*>(eventClients_)) {
    if (s->bytesToWrite() > kMaxPendingEventBytes) {
      kv::log::warning(kApiLog, QStringLiteral("event client %1 does not read: dropped").arg(s->peerAddress().toString()));
      s->abort();
      continue;
    }
    s->write(message);
  }
}

}  // namespace kv::remote
