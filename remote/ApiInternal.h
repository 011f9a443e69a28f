#pragma once
// What the API's files share: the JSON answers, reading a request's body, and the process's
// own figures. Only remote/Api*.cpp include this.

#include "remote/HttpServer.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QStringList>

#include <optional>
#include <string_view>

namespace kv::remote {

inline constexpr std::string_view kApiLog = "api";

// A change of the skip list as a request asks it.
struct SkipChange {
  bool append = false;        // POST: a new entry; DELETE: one entry (index) or all
  std::optional<int> index;
  double in = 0;
  double out = 0;
  int flag = 0;
  // "last": the span from that many seconds before the newest picture in the buffer up to it,
  // measured when the request arrives (what just went out live, marked with one press).
  std::optional<double> last;
};

HttpResponse json(int status, const QJsonObject& o);
// 405, with the methods the path takes.
HttpResponse wrongMethod(const char* allowed);
// A JSON object body, or why not. An empty body is an empty object.
std::optional<QString> readBody(const QByteArray& body, QJsonObject& object);
// Why not, when `o` has a field outside `allowed`.
std::optional<QString> onlyFields(const QJsonObject& o, const QStringList& allowed);
QJsonValue optionalNumber(const std::optional<double>& v);
// A skip action's name: "ByPass" (1), "Fade" (2), "None" for anything else.
QString skipActionName(int flag);
// This process's resident memory in bytes; none when /proc cannot tell.
std::optional<qint64> residentMemory();

}  // namespace kv::remote
