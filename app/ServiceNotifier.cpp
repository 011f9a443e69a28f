/*
 * Turns successive engine snapshots into messages for systemd. Each snapshot is reduced to a
 * health sample, compared with the remembered progress of the recorder and the player, and
 * rendered as a status line; the watchdog sign goes out only when that comparison finds no
 * problem. Progress is judged between calls, so tick has to be called repeatedly, and it does
 * nothing until ready has run.
 */
#include "app/ServiceNotifier.h"

#include "platform/Log.h"
#include "platform/TimeTexts.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <systemd/sd-daemon.h>

#include <cmath>
#include <cstring>

namespace {
constexpr std::string_view kLog = "service";

// Counts from its own first call, so a change of the system's date cannot fake or hide a stall;
// only differences between readings matter.
qint64 steadyMs() {
  static QElapsedTimer clock = [] {
    QElapsedTimer t;
    t.start();
    return t;
  }();
  return clock.elapsed();
}
}  // namespace

HealthSample SampleOf(const kv::engine::StatusSnapshot& s) {
  HealthSample h;
  h.recording = s.recording;
  h.bufferAvailable = s.bufferAvailable;
  h.bufferError = s.bufferError;
  h.playing = s.playingBuffer && s.playerState == eMS_Running;
  h.position = s.position;
  return h;
}

bool StationHealth::moving(Progress& p, bool active, std::optional<double> value, qint64 nowMs) {
  if (!active) {
    // Forgetting the progress gives the next start a fresh grace instead of measuring from the
    // previous run.
    p = Progress{};
    return true;
  }
  if (!p.active) {
    // Just started: it has the grace to show its first movement.
    p.active = true;
    p.known = value.has_value();
    p.value = value.value_or(0);
    p.sinceMs = nowMs;
    return true;
  }
  // Any change counts, backwards too, so a seek is movement. A missing value leaves sinceMs alone
  // and the grace keeps running; the first value to appear counts as movement even when it is 0.
  if (value && (!p.known || *value != p.value)) {
    p.known = true;
    p.value = *value;
    p.sinceMs = nowMs;
  }
  // A last movement at 10000 ms still passes at 13000 and fails at 13001.
  return nowMs - p.sinceMs <= kGraceMs;
}

bool StationHealth::update(const HealthSample& s, qint64 nowMs) {
  problem_.clear();
  const bool recorderMoves = moving(recorder_, s.recording, s.bufferAvailable, nowMs);
  const bool playerMoves = moving(player_, s.playing, s.position, nowMs);
  QStringList problems;
  // A write error is reported at once, without any grace, and takes the place of the recorder's
  // stall text.
  if (s.recording && !s.bufferError.isEmpty()) problems << QStringLiteral("the buffer cannot be written: %1").arg(s.bufferError);
  else if (!recorderMoves) problems << QStringLiteral("the recorder has written nothing for %1 s").arg((nowMs - recorder_.sinceMs) / 1000);
  if (!playerMoves) problems << QStringLiteral("the player has not advanced for %1 s").arg((nowMs - player_.sinceMs) / 1000);
  problem_ = problems.join(QStringLiteral("; "));
  return problem_.isEmpty();
}

QString ServiceStatusLine(const kv::engine::StatusSnapshot& s, const QString& problem) {
  QStringList parts;
  parts << (s.recording ? QStringLiteral("recording") : QStringLiteral("not recording"));
  if (s.inputLost) parts << QStringLiteral("input lost");
  if (s.playingBuffer) {
    QString p = QStringLiteral("player %1").arg(GetStateString(static_cast<uint32_t>(s.playerState)).toLower());
    if (s.delayOnAir) p += QStringLiteral(", %1 s behind").arg(*s.delayOnAir, 0, 'f', 1);
    parts << p;
  } else {
    parts << QStringLiteral("player stopped");
  }
  if (s.stream.writerExists && !s.stream.working && s.stream.state == eMS_Running) parts << QStringLiteral("streaming");
  QString line = parts.join(QStringLiteral(", "));
  // tick recognises an unhealthy line by this prefix, so the two must change together.
  if (!problem.isEmpty()) line = QStringLiteral("UNHEALTHY: %1 (%2)").arg(problem, line);
  return line;
}

ServiceNotifier::ServiceNotifier(std::function<kv::engine::StatusSnapshot()> snapshot, QObject* parent)
    : QObject(parent), snapshot_(std::move(snapshot)) {
  uint64_t usec = 0;
  watchdog_ = sd_watchdog_enabled(0, &usec) > 0;
  if (watchdog_)
    kv::log::info(kLog, QStringLiteral("the service manager's watchdog expects a sign every %1 s").arg(usec / 1e6, 0, 'f', 1));
}

bool ServiceNotifier::managed() { return !qEnvironmentVariableIsEmpty("NOTIFY_SOCKET"); }

void ServiceNotifier::send(const QByteArray& text) {
  // The 0 keeps NOTIFY_SOCKET in the environment; without it later messages would go nowhere.
  const int r = sd_notify(0, text.constData());
  if (r < 0) kv::log::warning(kLog, QStringLiteral("service manager not told \"%1\": %2").arg(QString::fromUtf8(text.left(60)), QString::fromLocal8Bit(std::strerror(-r))));
}

void ServiceNotifier::ready() {
  const kv::engine::StatusSnapshot s = snapshot_();
  health_.update(SampleOf(s), steadyMs());
  lastStatus_ = ServiceStatusLine(s, health_.problem());
  send("READY=1\nSTATUS=" + lastStatus_.toUtf8());
  ready_ = true;
  kv::log::info(kLog, QStringLiteral("ready: %1").arg(lastStatus_));
}

void ServiceNotifier::tick() {
  if (!ready_) return;
  const kv::engine::StatusSnapshot s = snapshot_();
  const bool healthy = health_.update(SampleOf(s), steadyMs());
  const QString line = ServiceStatusLine(s, health_.problem());
  QByteArray message;
  if (line != lastStatus_) {
    // The seconds in a stall text keep changing the line, so the previous line's prefix is tested
    // to log only the turn from healthy to unhealthy.
    if (!healthy && lastStatus_.startsWith(QLatin1String("UNHEALTHY")) == false)
      kv::log::error(kLog, QStringLiteral("the watchdog is no longer fed: %1").arg(health_.problem()));
    lastStatus_ = line;
    message = "STATUS=" + line.toUtf8();
  }
  // Assignments sent together are separated by a newline, needed only when a status precedes this
  // one.
  if (healthy && watchdog_) message += QByteArray(message.isEmpty() ? "" : "\n") + "WATCHDOG=1";
  if (!message.isEmpty()) send(message);
}

void ServiceNotifier::stopping() {
  if (ready_) send("STOPPING=1");
}
