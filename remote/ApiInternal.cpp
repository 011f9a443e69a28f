/*
 * Builds JSON and 405 answers, checks request bodies and reads the process's resident memory. The
 * body helpers return the text of a refusal, and nullopt means success, so callers test the result
 * as an error. ApiServer::handle, for one, turns readBody's text into a 400.
 */
#include "remote/ApiInternal.h"

#include <QFile>
#include <QJsonDocument>
#include <QList>

#include <unistd.h>

namespace kv::remote {

HttpResponse json(int status, const QJsonObject& o) {
  HttpResponse r;
  r.status = status;
  r.body = QJsonDocument(o).toJson(QJsonDocument::Compact) + '\n';
  return r;
}

HttpResponse wrongMethod(const char* allowed) {
  HttpResponse response = errorResponse(405, QStringLiteral("use %1").arg(QLatin1String(allowed)));
  response.headers.append(qMakePair(QByteArray("Allow"), QByteArray(allowed)));
  return response;
}

// `object` is written only after a successful parse; an empty or blank body leaves it untouched,
// so pass in an empty one.
std::optional<QString> readBody(const QByteArray& body, QJsonObject& object) {
  if (body.trimmed().isEmpty()) return std::nullopt;
  QJsonParseError error{};
  const QJsonDocument doc = QJsonDocument::fromJson(body, &error);
  if (error.error != QJsonParseError::NoError)
    return QStringLiteral("malformed JSON body: %1 at offset %2").arg(error.errorString()).arg(error.offset);
  if (!doc.isObject()) return QStringLiteral("the body must be a JSON object");
  object = doc.object();
  return std::nullopt;
}

std::optional<QString> onlyFields(const QJsonObject& o, const QStringList& allowed) {
  for (auto it = o.begin(); it != o.end(); ++it)
    if (!allowed.contains(it.key())) return QStringLiteral("unexpected field \"%1\"").arg(it.key());
  return std::nullopt;
}

// No value becomes JSON null, so the key stays in the answer and cannot be mistaken for 0.
QJsonValue optionalNumber(const std::optional<double>& v) { return v ? QJsonValue(*v) : QJsonValue(); }

QString skipActionName(int flag) {
  switch (flag) {
    case 1: return QStringLiteral("ByPass");
    case 2: return QStringLiteral("Fade");
    default: return QStringLiteral("None");
  }
}

std::optional<qint64> residentMemory() {
  QFile f(QStringLiteral("/proc/self/statm"));
  if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
  // The second field of statm counts resident pages, not bytes: 2560 pages of 4096 bytes give
  // 10485760.
  const QList<QByteArray> fields = f.readAll().split(' ');
  if (fields.size() < 2) return std::nullopt;
  bool ok = false;
  const qint64 pages = fields[1].toLongLong(&ok);
  if (!ok) return std::nullopt;
  return pages * ::sysconf(_SC_PAGESIZE);
}

}  // namespace kv::remote
