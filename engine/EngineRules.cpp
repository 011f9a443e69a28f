#include "engine/EngineRules.h"

#include <QLocale>

#include <algorithm>
#include <cmath>

namespace kv::engine {

QString TransportButtonStyle(const QString& name, const QString& colour) {
  // The font is set on the button itself: a font in a style sheet could not be scaled.
  return QStringLiteral("#%1 { color: %2; padding: 0px; }")
      .arg(name, colour);
}

QString CountdownText(double waitPlay) {
  // std::nearbyint follows the default rounding mode, which rounds halves to even.
  const auto seconds = static_cast<long long>(std::nearbyint(waitPlay));
  return QString::number(seconds) + QStringLiteral("  segundos para o play automático ...");
}

CountdownStep AgendaTick(double waitPlay, bool armed) {
  CountdownStep r;
  r.waitPlay = waitPlay;
  if (waitPlay > 0) {
    r.text = CountdownText(waitPlay);
    r.waitPlay = waitPlay - kAgendaStep;
  } else if (armed) {
    r.pressPlay = true;
    r.text = QString();
    r.waitPlay = 0;
  }
  r.textVisible = r.waitPlay > 0;
  return r;
}

std::optional<ClearingProps> ClearingMode(int autoClear) {
  switch (autoClear) {
    case 0: return ClearingProps{QStringLiteral("false"), QStringLiteral("true")};
    case 1: return ClearingProps{QStringLiteral("true"), QStringLiteral("false")};
    case 2: return ClearingProps{QStringLiteral("false"), QStringLiteral("false")};
    default: return std::nullopt;
  }
}

int ReadClearingMode(const QString& text) {
  bool ok = false;
  const int v = text.trimmed().toInt(&ok);
  return ok ? v : 0;
}

QString LimitedQuality(const QString& quality) {
  bool ok = false;
  const int v = quality.trimmed().toInt(&ok);
  // Not a number reads as 80, which is not above the limit: the text goes on unchanged.
  if (ok && v > 80) return QStringLiteral("80");
  return quality;
}

double DayFraction(const QTime& time) { return time.msecsSinceStartOfDay() / 86400000.0; }

double SecondsUntilMoment(const QTime& time, double delayStart, double duration) {
  double wholeDays = 0;
  const double end = std::modf(delayStart, &wholeDays) + duration / 86400.0;
  return std::fabs(DayFraction(time) - end) * 86400.0;
}

QString SecondsUntilMomentText(const QTime& time, double delayStart, double duration) {
  QLocale local;
  local.setNumberOptions(QLocale::OmitGroupSeparator);
  return local.toString(SecondsUntilMoment(time, delayStart, duration), 'f', 2);
}

QTime ReadTypedTime(const QString& text) {
  QTime t = QTime::fromString(text.trimmed(), QStringLiteral("HH:mm:ss"));
  if (!t.isValid()) t = QTime::fromString(text.trimmed(), QStringLiteral("H:mm:ss"));
  return t.isValid() ? t : QTime(0, 0);
}

QString LongTime(const QTime& time) {
  // 24-hour, two digits per field: the form the wall-clock edit's mask takes.
  return time.toString(QStringLiteral("HH:mm:ss"));
}

int BarPosition(double position, double duration) {
  if (duration == 0) return 0;
  return static_cast<int>(std::lround(position / duration * 1000.0));
}

int BarStep(int position, int step) {
  const int v = position + step;
  return v < 0 ? 0 : (v > 1000 ? 1000 : v);
}

bool DelayAcceptsKey(const QString& currentText, QChar key) {
  if (key == QChar(8) || key.isDigit()) return key == QChar(8) || (key >= u'0' && key <= u'9');
  if (key == u',' || key == u'.')
    return !currentText.contains(u',') && !currentText.contains(u'.');
  return false;
}

bool EntersBlack(int flag, bool alreadyBlack, double position, double in, double out) {
  if (flag < 2 || alreadyBlack) return false;
  auto ms = [](double s) { return std::round(s * 1000.0) / 1000.0; };
  const double p = ms(position);
  return p >= ms(in) && p < ms(out) && flag == 2;
}

double JumpTarget(double out, double period) {
  // The output's frame period is not always the buffer's (a 25 fps buffer played out at 29.97
  // repeats pictures): a tenth of a second is past the last stored picture at or before OUT
  // for any rate from 10 fps up.
  return out + std::max(period, kJumpMargin);
}

int SourceKind(const StoredInput& e) {
  bool ok = false;
  const int kind = e.inputSource.trimmed().toInt(&ok);
  return ok ? kind : kSourceDevice;
}

std::optional<NetworkSource> StoredNetworkSource(const StoredInput& e, const QString& localIp) {
  const int kind = SourceKind(e);
  const QString url = e.inputUrl.trimmed();
  if (kind == kSourceNetwork) {
    if (url.isEmpty()) return std::nullopt;
    // A network address may lead anywhere, far beyond this machine: it keeps the live object's
    // own, longer waits.
    return NetworkSource{url, QStringLiteral("10s"), QStringLiteral("5s")};
  }
  if (kind != kSourceSrt) return std::nullopt;
  // The waits of the input form's SRT test, so that the engine judges the link as the test did.
  NetworkSource f{url, QStringLiteral("2000"), QStringLiteral("1500")};
  if (url.startsWith(QLatin1String("srt://"), Qt::CaseInsensitive)) return f;
  const QString host = e.inputSrt.trimmed();
  const QString port = e.inputSrtPort.trimmed();
  if (host.isEmpty() || port.isEmpty()) return std::nullopt;
  const QString base = QStringLiteral("srt://") + host + QStringLiteral(":") + port;
  bool ok = false;
  const int mode = e.srtMode.trimmed().toInt(&ok);
  if (ok && mode == 1) f.url = base + QStringLiteral("?mode=listener");
  else if (ok && mode == 2) f.url = base + QStringLiteral("?mode=rendezvous&localip=") + localIp;
  else f.url = base + QStringLiteral("?mode=caller");
  return f;
}

QString ReassignQuestion(const QString& device, int instance) {
  const QString n = QString::number(instance);
  return QStringLiteral("O dispositivo \"") + device + QStringLiteral("\" esta configurado para a Instancia ") + n +
         QStringLiteral(", que nao esta em execucao agora.") + QStringLiteral("\r\n\r\n") +
         QStringLiteral("Realocar este dispositivo para esta instancia? A Instancia ") + n +
         QStringLiteral(" ficara sem saida configurada ate ser ajustada.");
}

}  // namespace kv::engine
