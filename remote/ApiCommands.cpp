// The operator's commands: each runs the window's own handler through the operator commands,
// with any box it would open answered here, and answers with the state.
#include "remote/ApiServer.h"

#include "platform/Log.h"
#include "platform/TimeTexts.h"
#include "remote/ApiInternal.h"
#include "ui/Dialogs.h"

#include <QApplication>
#include <QRegularExpression>
#include <QTime>

#include <cmath>

namespace kv::remote {

namespace {

// The delay as the delay edit would take it: digits with one decimal separator, at most the
// edit's eight characters. A JSON number is written with a point.
std::optional<QString> delayText(const QJsonValue& v, QString* error) {
  QString text;
  if (v.isDouble()) {
    const double d = v.toDouble();
    if (!std::isfinite(d) || d < 0 || d > 99999) {
      *error = QStringLiteral("\"delay\" must be between 0 and 99999 seconds");
      return std::nullopt;
    }
    text = QString::number(d, 'f', 2);
  } else if (v.isString()) {
    text = v.toString();
  } else {
    *error = QStringLiteral("\"delay\" must be a text such as \"5,00\" or a number of seconds");
    return std::nullopt;
  }
  static const QRegularExpression shape(QStringLiteral("^[0-9]+([.,][0-9]*)?$"));
  if (text.size() > 8 || !shape.match(text).hasMatch()) {
    *error = QStringLiteral("\"delay\" must be seconds with at most one decimal separator and 8 characters, such as \"5,00\"");
    return std::nullopt;
  }
  return text;
}

}  // namespace

HttpResponse ApiServer::command(const Route& route, const QJsonObject& body) {
  if (!commands_.acceptsCommands()) return errorResponse(503, QStringLiteral("the instance is starting or closing"));
  // A handler that waits (a dialog, a worker) lets the event loop run: a second command then
  // would run inside the first.
  if (inCommand_) return errorResponse(503, QStringLiteral("another command is running"));
  if (QApplication::activeModalWidget())
    return errorResponse(409, QStringLiteral("a dialog is open on the station; commands wait until it is closed"));

  inCommand_ = true;
  struct Done {
    bool& flag;
    ~Done() { flag = false; }
  } done{inCommand_};
  return (this->*route.command)(route, body);
}

HttpResponse ApiServer::refusal(const QString& text) const {
  return json(409, QJsonObject{{QStringLiteral("ok"), false}, {QStringLiteral("error"), text}, {QStringLiteral("status"), status()}});
}

HttpResponse ApiServer::success() const {
  return json(200, QJsonObject{{QStringLiteral("ok"), true}, {QStringLiteral("status"), status()}});
}

std::optional<QString> ApiServer::buttonRefusal(const kv::engine::ControlState& button, const QString& caption) const {
  if (!button.exists || button.enabled) return std::nullopt;
  const kv::engine::LockState lock = commands_.lock();
  if (!lock.transportEnabledItself || !lock.setupTabsEnabledItself)
    if (button.enabledItself) return QStringLiteral("the transport is locked (%1)").arg(lock.text);
  return QStringLiteral("%1 is not available now").arg(caption);
}

HttpResponse ApiServer::buttonCommand(const Route& route, const QJsonObject& body) {
  const kv::engine::ButtonCommand& button = commands_.*(route.button);
  if (const auto error = onlyFields(body, {})) return errorResponse(400, *error);
  if (const auto reason = buttonRefusal(button.state(), QLatin1String(route.caption))) return refusal(*reason);
  const QStringList boxes = runCapturingBoxes(button.press);
  if (!boxes.isEmpty()) return refusal(boxes.join(QLatin1Char('\n')));
  // PLAY without a buffer file does nothing on screen; a script must not take that for a start.
  if (route.button == &kv::engine::OperatorCommands::play && commands_.play.state().enabledItself)
    return refusal(QStringLiteral("nothing to play: the delay buffer does not exist yet"));
  kv::log::info(kApiLog, QStringLiteral("%1 by the remote API").arg(QLatin1String(route.caption)));
  return success();
}

HttpResponse ApiServer::goToCommand(const Route&, const QJsonObject& body) {
  if (const auto error = onlyFields(body, {QStringLiteral("delay"), QStringLiteral("time")})) return errorResponse(400, *error);
  const bool hasDelay = body.contains(QStringLiteral("delay"));
  const bool hasTime = body.contains(QStringLiteral("time"));
  if (hasDelay == hasTime) return errorResponse(400, QStringLiteral("give exactly one of \"delay\" and \"time\""));
  QString delay;
  QString timeOfDay;
  if (hasDelay) {
    QString error;
    const auto t = delayText(body.value(QStringLiteral("delay")), &error);
    if (!t) return errorResponse(400, error);
    delay = *t;
  } else {
    const QJsonValue v = body.value(QStringLiteral("time"));
    timeOfDay = v.toString();
    if (!v.isString() || timeOfDay.size() != 8 || !QTime::fromString(timeOfDay, QStringLiteral("HH:mm:ss")).isValid())
      return errorResponse(400, QStringLiteral("\"time\" must be a time of day as hh:mm:ss, such as \"14:03:27\""));
  }
  if (const auto reason = buttonRefusal(commands_.goTo.state(), QStringLiteral("Go TO"))) return refusal(*reason);
  const QStringList boxes = runCapturingBoxes([&] {
    // The same clicks as the operator's: the edit first, then its text, then Go TO.
    if (hasDelay) commands_.typeDelay(delay);
    else commands_.typeTime(timeOfDay);
    commands_.goTo.press();
  });
  if (!boxes.isEmpty()) return refusal(boxes.join(QLatin1Char('\n')));
  kv::log::info(kApiLog, QStringLiteral("Go TO %1 by the remote API").arg(hasDelay ? delay : timeOfDay));
  return success();
}

HttpResponse ApiServer::stepCommand(const Route&, const QJsonObject& body) {
  if (const auto error = onlyFields(body, {QStringLiteral("direction"), QStringLiteral("frames")})) return errorResponse(400, *error);
  const QString direction = body.value(QStringLiteral("direction")).toString();
  if (direction != QLatin1String("forward") && direction != QLatin1String("back"))
    return errorResponse(400, QStringLiteral("\"direction\" must be \"forward\" or \"back\""));
  int frames = 1;
  if (body.contains(QStringLiteral("frames"))) {
    const QJsonValue v = body.value(QStringLiteral("frames"));
    const double d = v.toDouble(-1);
    if (!v.isDouble() || d != std::floor(d) || d < 1 || d > kMaxFrameSteps)
      return errorResponse(400, QStringLiteral("\"frames\" must be a whole number from 1 to %1").arg(kMaxFrameSteps));
    frames = static_cast<int>(d);
  }
  // The steps are keyboard actions of the transport panel: the lock stops them like the buttons.
  const kv::engine::LockState lock = commands_.lock();
  if (!lock.transportEnabled) return refusal(QStringLiteral("the transport is locked (%1)").arg(lock.text));
  const std::function<void()>& step = direction == QLatin1String("forward") ? commands_.stepForward : commands_.stepBack;
  for (int i = 0; i < frames; ++i) step();
  return success();
}

HttpResponse ApiServer::dumpCommand(const Route&, const QJsonObject& body) {
  if (const auto error = onlyFields(body, {QStringLiteral("seconds")})) return errorResponse(400, *error);
  std::optional<double> seconds;  // none: the length stored in the settings
  if (body.contains(QStringLiteral("seconds"))) {
    const QJsonValue v = body.value(QStringLiteral("seconds"));
    const double d = v.toDouble();
    // The player dumps in tenths: a length that rounds to nothing is no dump.
    const double tenths = std::round(d * 10) / 10;
    if (!v.isDouble() || !std::isfinite(d) || d <= 0 || d > kMaxDumpSeconds || tenths < 0.1)
      return errorResponse(400, QStringLiteral("\"seconds\" must be a number from 0.1 to %1 (taken in steps of 0.1 s)")
                                    .arg(kMaxDumpSeconds));
    seconds = tenths;
  }
  // Bound by the window; a build whose window has no DUMP must not fall over on the call.
  if (!commands_.dump.state || !commands_.dump.press) return refusal(QStringLiteral("DUMP is not available on this station"));
  if (const auto reason = buttonRefusal(commands_.dump.state(), QStringLiteral("DUMP"))) return refusal(*reason);
  kv::engine::DumpOutcome outcome;
  const QStringList boxes = runCapturingBoxes([&] { outcome = commands_.dump.press(seconds); });
  if (!outcome.done) {
    QString reason = !outcome.refusal.isEmpty() ? outcome.refusal : boxes.join(QLatin1Char('\n'));
    return refusal(reason.isEmpty() ? QStringLiteral("the dump was not done") : reason);
  }
  kv::log::info(kApiLog, QStringLiteral("DUMP of %1 s by the remote API").arg(outcome.seconds, 0, 'f', 1));
  return json(200, QJsonObject{{QStringLiteral("ok"), true},
                               {QStringLiteral("seconds"), outcome.seconds},
                               {QStringLiteral("status"), status()}});
}

HttpResponse ApiServer::streamCommand(const Route& route, const QJsonObject& body) {
  if (const auto error = onlyFields(body, {})) return errorResponse(400, *error);
  if (const auto reason = toggleStream(QByteArray(route.path).endsWith("start"))) return refusal(*reason);
  return success();
}

std::optional<QString> ApiServer::toggleStream(bool start) {
  const kv::engine::StreamControl stream = commands_.streamControl();
  if (stream.working) return QStringLiteral("the stream is being started or stopped; try again when it is done");
  if (!commands_.stream.state().enabled) {
    const kv::engine::LockState lock = commands_.lock();
    if (!lock.setupTabsEnabledItself) return QStringLiteral("the station is locked (%1)").arg(lock.text);
    return QStringLiteral("the stream button is not available now");
  }
  // The button toggles: a writer in any state but closed is stopped by it, so each command
  // clicks only when the click does what it names.
  const bool on = stream.writerExists && stream.state != eMS_Closed;
  if (start && on) return QStringLiteral("already streaming (%1)").arg(GetStateTXString(static_cast<uint32_t>(stream.state)));
  if (!start && !on) return QStringLiteral("not streaming");
  const QStringList boxes = runCapturingBoxes(commands_.stream.press);
  if (!boxes.isEmpty()) return boxes.join(QLatin1Char('\n'));
  kv::log::info(kApiLog, start ? "stream started by the remote API" : "stream stopped by the remote API");
  return std::nullopt;
}

QStringList ApiServer::runCapturingBoxes(const std::function<void()>& handler) {
  QStringList texts;
  const kv::ui::Answerer previous = kv::ui::currentAnswerer();
  // Whatever a handler asks, the remote caller cannot answer: the cautious button is taken
  // (Cancel, No), and a plain message is only reported.
  kv::ui::setAnswerer([&texts](const kv::ui::BoxRequest& request) {
    texts << request.text;
    kv::ui::BoxAnswer answer;
    answer.button = QMessageBox::Ok;
    for (QMessageBox::StandardButton b : {QMessageBox::Cancel, QMessageBox::No, QMessageBox::Ok}) {
      if (request.buttons.testFlag(b)) {
        answer.button = b;
        break;
      }
    }
    if (request.kind == kv::ui::BoxKind::InputText || request.kind == kv::ui::BoxKind::InputPassword)
      answer.button = QMessageBox::Cancel;
    return answer;
  });
  struct Restore {
    kv::ui::Answerer a;
    ~Restore() { kv::ui::setAnswerer(std::move(a)); }
  } restore{previous};
  handler();
  return texts;
}

}  // namespace kv::remote
