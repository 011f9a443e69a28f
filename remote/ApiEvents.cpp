// Events of the event stream that are not the status: each is sent when it happens.
#include "remote/ApiServer.h"

#include "platform/Log.h"

#include <QJsonDocument>
#include <QTcpSocket>

namespace kv::remote {

namespace {
// As for the status events: a reader this far behind is dropped.
constexpr qint64 kMaxPendingBytes = 1 << 20;
}  // namespace

void ApiServer::publishEvent(const QByteArray& name, const QJsonObject& data) {
  if (eventClients_.isEmpty()) return;
  const QByteArray message = "event: " + name + "\ndata: " + QJsonDocument(data).toJson(QJsonDocument::Compact) + "\n\n";
  for (QTcpSocket* s : QList<QTcpSocket*>(eventClients_)) {
    if (s->bytesToWrite() > kMaxPendingBytes) {
      kv::log::warning("api", QStringLiteral("event client %1 does not read: dropped").arg(s->peerAddress().toString()));
      s->abort();
      continue;
    }
    s->write(message);
  }
}

}  // namespace kv::remote
