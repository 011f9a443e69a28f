#include "platform/TimeTexts.h"

#include <QLocale>

#include <cmath>
#include <limits>

namespace {

// Whole seconds and the fraction of a time, as the display splits it; a value that no clock
// can show (NaN, infinite, beyond 64 bits) shows as zero rather than as undefined behaviour.
void separar(double s, long long& inteiro, double& fracao) {
  if (!std::isfinite(s) || std::fabs(s) >= 9.0e18) s = 0.0;
  double i = std::trunc(s);
  inteiro = static_cast<long long>(i);
  fracao = s - i;
}

QString quatroCampos(double DblSec, double porSegundo) {
  long long sec = 0;
  double fracao = 0.0;
  separar(DblSec, sec, fracao);
  long long horas = sec / 3600;
  long long minutos = sec / 60 - horas * 60;
  long long segundos = sec - horas * 3600 - minutos * 60;
  long long ultimo = static_cast<long long>(std::trunc(fracao * porSegundo + 0.5));
  // "%.2lld": at least two digits after the sign, so -1 shows as "-01".
  return QString::asprintf("%.2lld:%.2lld:%.2lld:%.2lld", horas, minutos, segundos, ultimo);
}

// Digits grouped by three with the locale's separator, as the "#,##0" patterns do.
QString agrupar(QString digitos) {
  const QString separador = QLocale().groupSeparator();
  for (qsizetype i = digitos.size() - 3; i > 0; i -= 3) digitos.insert(i, separador);
  return digitos;
}

// value / unit with two decimals, rounded half up, in the "#,##0.00" pattern. Bytes is
// positive here; the quotient is computed in integers so no binary fraction moves a tie.
QString duasCasas(int64_t bytes, int64_t unidade) {
  __int128 centesimos = (static_cast<__int128>(bytes) * 100 + unidade / 2) / unidade;
  long long inteiro = static_cast<long long>(centesimos / 100);
  int resto = static_cast<int>(centesimos % 100);
  return agrupar(QString::number(inteiro)) + QLocale().decimalPoint() +
         QStringLiteral("%1").arg(resto, 2, 10, QLatin1Char('0'));
}

}  // namespace

QString DBLTime2Timecode(double DblSec) { return quatroCampos(DblSec, 30.0); }

QString DblToPosStr(double DblSec) { return quatroCampos(DblSec, 1000.0); }

double StrToFloat_Universal(const QString& pText) {
  QString texto = pText;
  QChar encontrado;
  for (qsizetype i = texto.size() - 1; i >= 0; --i) {
    if (texto[i] == QLatin1Char('.') || texto[i] == QLatin1Char(',')) {
      encontrado = texto[i];
      break;
    }
  }
  if (encontrado == QLatin1Char('.'))
    texto.remove(QLatin1Char(','));
  else if (encontrado == QLatin1Char(','))
    texto.remove(QLatin1Char('.'));

  const QLocale local;
  const QString decimalLocal = local.decimalPoint();
  if (!encontrado.isNull() && decimalLocal != QString(encontrado)) texto.replace(encontrado, decimalLocal);

  bool ok = false;
  double v = local.toDouble(texto, &ok);
  // "inf" and "nan" are words, not numbers an operator types.
  if (!ok || !std::isfinite(v)) return 0.0;
  return v;
}

QString GetStateString(uint32_t State) {
  switch (static_cast<int32_t>(State)) {
    case -1: return QStringLiteral("ERROR");
    case 0: return QStringLiteral("CLOSED");
    case 1: return QStringLiteral("STOP");
    case 2: return QStringLiteral("PAUSE");
    case 3: return QStringLiteral("PLAY");
    case 4: return QStringLiteral("BBREAK");
    default: return QString();
  }
}

QString GetStateTXString(uint32_t State) {
  switch (static_cast<int32_t>(State)) {
    case -1: return QStringLiteral("ERRO");
    case 0: return QStringLiteral("CLOSE");
    case 1: return QStringLiteral("STOP");
    case 2: return QStringLiteral("PAUSA");
    case 3: return QStringLiteral("TX OK");
    case 4: return QStringLiteral("BREAK");
    default: return QString();
  }
}

QString FormatBytes(int64_t Bytes) {
  constexpr int64_t kGB = 1073741824, kMB = 1048576, kKB = 1024;
  if (Bytes >= kGB) return duasCasas(Bytes, kGB) + QStringLiteral(" GB");
  if (Bytes >= kMB) return duasCasas(Bytes, kMB) + QStringLiteral(" MB");
  if (Bytes < kKB) {
    // Negative counts keep their sign in front of the grouped digits.
    QString digitos = QString::number(Bytes);
    if (Bytes < 0) return QLatin1Char('-') + agrupar(digitos.mid(1)) + QStringLiteral(" bytes");
    return agrupar(digitos) + QStringLiteral(" bytes");
  }
  return duasCasas(Bytes, kKB) + QStringLiteral(" KB");
}
