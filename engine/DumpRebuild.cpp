// DUMP and the rebuild of the delay: the delay the output keeps (set by GO TO and the automatic
// play, released by the moves that choose another place on purpose), the rate at which the
// player earns back what a skip or a dump spends, the dump itself, build mode's start, and
// what the window shows of them.

#include "config/Settings.h"
#include "config/funcoes.h"
#include "engine/TFrmPrincipal.h"
#include "platform/Log.h"
#include "platform/LogResult.h"
#include "platform/TimeTexts.h"
#include "skip/SkipList.h"
#include "ui/Dialogs.h"

#include <QDateTime>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QWidget>

#include <algorithm>
#include <cmath>
#include <string_view>

using namespace kv::config;

namespace {

constexpr std::string_view kLog = "principal";
constexpr double kMaxRebuildPercent = 20;

// Seconds as the player reads them: a point, whatever the user's locale.
std::string secondsText(double v) { return QString::number(v, 'f', 3).toStdString(); }

double playerNumber(IMProps* p, const char* name) {
  std::string v;
  if (!p || p->PropsGet(name, v).failed() || v.empty()) return 0;
  return StrToFloat_Universal(QString::fromStdString(v));
}

}  // namespace

void TFrmPrincipal::keepDelay(double seconds) {
  if (!m_pFile || !(seconds >= 0)) return;
  kv::log::ifFailed(kLog, "PropsSet object::delay.target", m_pFile->PropsSet("object::delay.target", secondsText(seconds)));
}

void TFrmPrincipal::releaseDelay() {
  if (m_pFile) kv::log::ifFailed(kLog, "PropsSet object::delay.target", m_pFile->PropsSet("object::delay.target", ""));
}

void TFrmPrincipal::applyRebuildRate() {
  if (!m_pFile) return;
  const QString stored = readValue(kRebuildPercent).trimmed();
  bool ok = false;
  double percent = stored.toDouble(&ok);
  if (!ok || !(percent >= 0 && percent <= kMaxRebuildPercent)) {
    // A wrong value must not leave the station without a rebuild: the default holds.
    kv::log::warning(kLog, QStringLiteral("\"rebuild_percent\" %1 is not 0 to 20: %2 is used")
                               .arg(stored, QLatin1String(kRebuildPercent.fallback)));
    percent = QString::fromLatin1(kRebuildPercent.fallback).toDouble();
  }
  kv::log::ifFailed(kLog, "PropsSet object::delay.rebuild_percent",
                    m_pFile->PropsSet("object::delay.rebuild_percent", secondsText(percent)));
}

kv::engine::DumpOutcome TFrmPrincipal::dumpDelay(std::optional<double> seconds, bool fromApi) {
  kv::engine::DumpOutcome outcome;
  if (!m_pFile) {
    outcome.refusal = QStringLiteral("the output is not playing the delay buffer");
    return outcome;
  }
  double asked = seconds ? *seconds : StrToFloat_Universal(readValue(kDumpSeconds));
  asked = std::round(asked * 10) / 10;  // a dump goes in tenths of a second
  if (!(asked > 0) || asked > 3600) {
    outcome.refusal = QStringLiteral("the dump length must be above 0 and at most 3600 seconds (\"dump_seconds\")");
    return outcome;
  }
  // A dump is written with its span, not with where it landed: a landing awaited before it is
  // settled first, and none is awaited for it.
  settleLanding(QDateTime::currentMSecsSinceEpoch());
  const MResult r = m_pFile->PropsSet("object::dump", secondsText(asked));
  if (r.failed()) {
    outcome.refusal = QString::fromStdString(r.message);
    return outcome;
  }
  std::string span;
  kv::log::ifFailed(kLog, "PropsGet object::dump.last", m_pFile->PropsGet("object::dump.last", span), kv::log::Level::Debug);
  const QStringList parts = QString::fromStdString(span).split(QLatin1Char(','));
  if (parts.size() >= 4) {
    const double from = parts[0].toDouble(), to = parts[1].toDouble();
    outcome.seconds = to - from;
    kv::skip::NoteDump(from, to, parts[2].toLongLong(), parts[3].toLongLong(),
                       fromApi ? kv::skip::Origin::Api : kv::skip::Origin::Window);
  } else {
    outcome.seconds = asked;
  }
  outcome.done = true;
  return outcome;
}

void TFrmPrincipal::btDumpClick() {
  // The shortcut reaches here whatever the button's state: it takes what the button takes.
  if (!btDump || !btDump->isEnabled()) return;
  const kv::engine::DumpOutcome outcome = dumpDelay(std::nullopt, false);
  if (!outcome.done) MessageBox(QStringLiteral("DUMP recusado.\r\n") + outcome.refusal);
}

bool TFrmPrincipal::buildModeAutomaticPlay() {
  if (readValue(kBuildOnStart).trimmed() != QLatin1String("1")) return false;
  // Nothing to put on air yet: stay armed for the next tick instead of disarming as PLAY would.
  double available = 0;
  if (m_objLive) available = playerNumber(m_objLive.get(), "object::mdelay.available");
  if (!QFileInfo::exists(arquivo_rec) || !(available > 0)) return true;
  if (!playFromTheStart()) return true;
  double in = 0, out = 0, duration = 0;
  kv::log::ifFailed(kLog, "FileInOutGet", m_pFile->FileInOutGet(in, out, duration), kv::log::Level::Debug);
  // At the live end the player shows the newest picture as closely as it comes, and the
  // rebuild then grows the delay to the one typed.
  kv::log::ifFailed(kLog, "FilePosSet", m_pFile->FilePosSet(duration, 0));
  keepDelay(delayAtStart_);
  return true;
}

void TFrmPrincipal::showRebuild(bool dumpTakesClicks) {
  if (btDump) btDump->setEnabled(dumpTakesClicks);
  if (!LblRebuild) return;
  IMProps* player = m_pFile.get();
  std::string active;
  const bool rebuilding = player && player->PropsGet("stat::rebuild.active", active).ok() && active == "1";
  if (rebuilding) {
    const double left = playerNumber(player, "stat::rebuild.remaining");
    // Written as the delay edit writes seconds: "REBUILD 3,2 s".
    LblRebuild->setText(QStringLiteral("REBUILD %1 s").arg(QString::number(left, 'f', 1).replace(QLatin1Char('.'), QLatin1Char(','))));
  }
  LblRebuild->setVisible(rebuilding);
}
