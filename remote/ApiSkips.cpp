// The skip list's endpoints: read it, change it, read the skip record. The list changes only
// through the operator commands, and never while the operator is editing it.
#include "remote/ApiServer.h"

#include "platform/Log.h"
#include "platform/TimeTexts.h"
#include "remote/ApiInternal.h"

#include <QApplication>
#include <QJsonArray>

#include <algorithm>
#include <cmath>

namespace kv::remote {

namespace {

// Reads the fields of `body` into `change`; why not, when they are not a valid change.
std::optional<QString> readSkipChange(const QJsonObject& body, SkipChange& change) {
  // Only an append takes fields; for a removal or a clear the allowed set is empty, so a body with
  // "in" or "last" meant for another call is refused instead of ignored.
  if (!change.append) return onlyFields(body, {});
  if (const auto error = onlyFields(body, {QStringLiteral("in"), QStringLiteral("out"), QStringLiteral("last"),
                                           QStringLiteral("action")}))
    return error;
  // "last" excludes "in" and "out" because its range is worked out later, in applySkipChange(),
  // which would overwrite both.
  if (body.contains(QStringLiteral("last"))) {
    if (body.contains(QStringLiteral("in")) || body.contains(QStringLiteral("out")))
      return QStringLiteral("give either \"last\" or \"in\" and \"out\"");
    const QJsonValue v = body.value(QStringLiteral("last"));
    if (!v.isDouble() || !std::isfinite(v.toDouble()) || v.toDouble() <= 0 || v.toDouble() > ApiServer::kMaxLastSeconds)
      return QStringLiteral("\"last\" must be seconds, more than 0 and at most %1").arg(ApiServer::kMaxLastSeconds);
    change.last = v.toDouble();
  } else {
    const QJsonValue vin = body.value(QStringLiteral("in"));
    const QJsonValue vout = body.value(QStringLiteral("out"));
    if (!vin.isDouble() || !vout.isDouble()) return QStringLiteral("\"in\" and \"out\" must be positions in seconds");
    change.in = vin.toDouble();
    change.out = vout.toDouble();
    // No upper test on "in" is needed: "out" is at most 604800 (7 * 86400) and must be greater
    // than "in", so 604800 to 604801 fails here and 604800 to 604800 fails on the next test.
    if (!std::isfinite(change.in) || !std::isfinite(change.out) || change.in < 0 || change.out > 7 * 86400.0)
      return QStringLiteral("\"in\" and \"out\" must be positions from 0 to 604800 seconds");
    if (change.out <= change.in) return QStringLiteral("\"out\" must be after \"in\"");
  }
  // A missing action, or one that is not text, becomes an empty string, matches neither name and
  // is refused; there is no default action.
  const QString action = body.value(QStringLiteral("action")).toString();
  if (action.compare(QLatin1String("ByPass"), Qt::CaseInsensitive) == 0) change.flag = 1;
  else if (action.compare(QLatin1String("Fade"), Qt::CaseInsensitive) == 0) change.flag = 2;
  else return QStringLiteral("\"action\" must be \"ByPass\" or \"Fade\"");
  return std::nullopt;
}

}  // namespace

// Calls skips.list without testing that it is set, so the request handlers here test it before
// taking any path that ends in this method.
QJsonObject ApiServer::skipList() const {
  const kv::engine::SkipListView v = commands_.skips.list();
  const kv::engine::SkipStatus& s = v.status;
  QJsonObject active;
  // Null, not 0, when no skip is active: 0 is a real index, the first entry.
  active[QStringLiteral("index")] = s.activeIndex ? QJsonValue(*s.activeIndex) : QJsonValue();
  active[QStringLiteral("action")] = skipActionName(s.action);
  active[QStringLiteral("in")] = s.in;
  active[QStringLiteral("out")] = s.out;
  active[QStringLiteral("in_timecode")] = DBLTime2Timecode(s.in);
  active[QStringLiteral("out_timecode")] = DBLTime2Timecode(s.out);
  active[QStringLiteral("in_captured")] = v.activeInCaptured;
  active[QStringLiteral("out_captured")] = v.activeOutCaptured;
  active[QStringLiteral("black")] = s.black;
  // The applied values go out as doubles because a JSON number in Qt is built from a double, which
  // is exact for whole numbers up to 2^53.
  return QJsonObject{{QStringLiteral("skips"), v.entries},
                     {QStringLiteral("length"), s.listLength},
                     {QStringLiteral("active"), active},
                     {QStringLiteral("editor_open"), s.editorOpen},
                     {QStringLiteral("applied_bypass"), static_cast<double>(s.appliedBypass)},
                     {QStringLiteral("applied_fade"), static_cast<double>(s.appliedFade)}};
}

// A refusal carries the whole current list beside the error, so a client whose view is out of date
// can correct it without a second request.
HttpResponse ApiServer::skipRefusal(const QString& text) const {
  QJsonObject o = skipList();
  o[QStringLiteral("ok")] = false;
  o[QStringLiteral("error")] = text;
  return json(409, o);
}

HttpResponse ApiServer::skipsRequest(const HttpRequest& r, const Route&) {
  if (!commands_.skips.list) return errorResponse(409, QStringLiteral("the skip list is not available on this station"));
  if (r.method == "GET") return json(200, skipList());
  SkipChange change;
  // GET has already returned, so a method other than POST leaves both append and index unset,
  // which applySkipChange() takes as clearing the whole list. A further method routed here would
  // clear it too unless it gets its own branch.
  change.append = r.method == "POST";
  return changeSkips(r, change);
}

HttpResponse ApiServer::skipEntryRequest(const HttpRequest& r, const Route& route) {
  if (!commands_.skips.list) return errorResponse(409, QStringLiteral("the skip list is not available on this station"));
  SkipChange change;
  // The index is the part of the path that follows the route's own path: with a route path ending
  // in "/", a tail of "3" selects entry 3. Setting index is what separates this removal from a
  // clear.
  change.index = QString::fromLatin1(r.path.mid(qstrlen(route.path))).toInt();
  return changeSkips(r, change);
}

HttpResponse ApiServer::skipRecordRequest(const HttpRequest&, const Route&) {
  if (!commands_.skips.record) return errorResponse(409, QStringLiteral("the skip list is not available on this station"));
  return json(200, QJsonObject{{QStringLiteral("record"), commands_.skips.record()}});
}

// The common gate for add, remove and clear. The body is judged first, so a malformed request gets
// 400 whatever the station is doing; then come 503 while commands are not accepted and 409 while
// the operator is busy. Nothing is changed before all of these pass.
HttpResponse ApiServer::changeSkips(const HttpRequest& r, SkipChange change) {
  QJsonObject body;
  if (const auto error = readBody(r.body, body)) return errorResponse(400, *error);
  if (const auto error = readSkipChange(body, change)) return errorResponse(400, *error);
  if (!commands_.acceptsCommands()) return errorResponse(503, QStringLiteral("the instance is starting or closing"));
  // The operator is editing the list: it stays as the editor shows it until the editor closes.
  if (commands_.skips.editing())
    return skipRefusal(QStringLiteral("the skip editor (EDIT SKIP) is open on the station: the skip list cannot change until it is closed"));
  // QApplication's widget calls belong to the GUI thread, so this method must run there.
  if (QApplication::activeModalWidget())
    return skipRefusal(QStringLiteral("a dialog is open on the station; commands wait until it is closed"));
  return applySkipChange(change);
}

HttpResponse ApiServer::applySkipChange(SkipChange change) {
  if (change.last) {
    // The player holds the buffer's time line only from PLAY to STOP, as for EDIT SKIP.
    const kv::engine::PlayerTimeline t = commands_.timeline();
    // An out point not beyond the in point counts as unset, and the duration then marks the end.
    const double end = t.outPoint > t.inPoint ? t.outPoint : t.duration;
    // Written as a negated "greater than" so that a NaN end is refused as well as an empty range.
    if (!t.playingBuffer || !(end > t.inPoint))
      return skipRefusal(QStringLiteral("the delayed output is not playing the buffer: there is nothing to mark yet"));
    change.out = end;
    // The start is held at the buffer's in point. With in point 100 and end 120, a "last" of 5
    // gives 115 to 120, while 30 would give 90 and is cut to 100 to 120.
    change.in = std::max(t.inPoint, end - *change.last);
  }
  // Each change leaves entry 0 the active skip at once, as when the editor closes, and a list
  // emptied leaves no skip applied.
  if (change.append) {
    commands_.skips.add(change.in, change.out, change.flag);
    kv::log::info(kApiLog, QStringLiteral("skip %1 %2 to %3 added by the remote API")
                            .arg(skipActionName(change.flag))
                            .arg(change.in)
                            .arg(change.out));
  } else if (change.index) {
    // The removal itself reports whether the index existed; the length in the 404 text is read
    // afterwards, from the unchanged list.
    if (!commands_.skips.remove(*change.index))
      return errorResponse(404, QStringLiteral("no skip at index %1 (the list has %2)")
                                    .arg(*change.index)
                                    .arg(commands_.skips.list().status.listLength));
    kv::log::info(kApiLog, QStringLiteral("skip %1 removed by the remote API").arg(*change.index));
  } else {
    commands_.skips.clear();
    kv::log::info(kApiLog, QStringLiteral("skip list cleared by the remote API"));
  }
  // Read after the change, so the reply shows the list as it now stands, and the client need not
  // ask again.
  QJsonObject o = skipList();
  o[QStringLiteral("ok")] = true;
  o[QStringLiteral("status")] = status();
  return json(200, o);
}

}  // namespace kv::remote
