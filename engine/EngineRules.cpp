#include "engine/RegrasMotor.h"

#include <QLocale>

#include <algorithm>
#include <cmath>

namespace kv::engine {

QString EstiloBotaoTransporte(const QString& nome, const QString& cor) {
  // The font is set on the button itself: a font in a style sheet could not be scaled.
  return QStringLiteral("#%1 { color: %2; padding: 0px; }")
      .arg(nome, cor);
}

QString TextoContagem(double waitPlay) {
  // std::nearbyint follows the default rounding mode, which rounds halves to even.
  const auto segundos = static_cast<long long>(std::nearbyint(waitPlay));
  return QString::number(segundos) + QStringLiteral("  segundos para o play automático ...");
}

PassoContagem PassoAgenda(double waitPlay, bool armado) {
  PassoContagem r;
  r.waitPlay = waitPlay;
  if (waitPlay > 0) {
    r.texto = TextoContagem(waitPlay);
    r.waitPlay = waitPlay - kPassoAgenda;
  } else if (armado) {
    r.pressionaPlay = true;
    r.texto = QString();
    r.waitPlay = 0;
  }
  r.textoVisivel = r.waitPlay > 0;
  return r;
}

std::optional<PropsLimpeza> ModoLimpeza(int autoClear) {
  switch (autoClear) {
    case 0: return PropsLimpeza{QStringLiteral("false"), QStringLiteral("true")};
    case 1: return PropsLimpeza{QStringLiteral("true"), QStringLiteral("false")};
    case 2: return PropsLimpeza{QStringLiteral("false"), QStringLiteral("false")};
    default: return std::nullopt;
  }
}

int LerModoLimpeza(const QString& texto) {
  bool ok = false;
  const int v = texto.trimmed().toInt(&ok);
  return ok ? v : 0;
}

QString QualidadeLimitada(const QString& quality) {
  bool ok = false;
  const int v = quality.trimmed().toInt(&ok);
  // Not a number reads as 80, which is not above the limit: the text goes on unchanged.
  if (ok && v > 80) return QStringLiteral("80");
  return quality;
}

double FracaoDoDia(const QTime& hora) { return hora.msecsSinceStartOfDay() / 86400000.0; }

double SegundosAteMomento(const QTime& hora, double inicioDelay, double duracao) {
  double inteiro = 0;
  const double fim = std::modf(inicioDelay, &inteiro) + duracao / 86400.0;
  return std::fabs(FracaoDoDia(hora) - fim) * 86400.0;
}

QString TextoSegundosAteMomento(const QTime& hora, double inicioDelay, double duracao) {
  QLocale local;
  local.setNumberOptions(QLocale::OmitGroupSeparator);
  return local.toString(SegundosAteMomento(hora, inicioDelay, duracao), 'f', 2);
}

QTime LerHoraDigitada(const QString& texto) {
  QTime t = QTime::fromString(texto.trimmed(), QStringLiteral("HH:mm:ss"));
  if (!t.isValid()) t = QTime::fromString(texto.trimmed(), QStringLiteral("H:mm:ss"));
  return t.isValid() ? t : QTime(0, 0);
}

QString HoraLonga(const QTime& hora) {
  // 24-hour, two digits per field: the form the wall-clock edit's mask takes.
  return hora.toString(QStringLiteral("HH:mm:ss"));
}

int PosicaoBarra(double posicao, double duracao) {
  if (duracao == 0) return 0;
  return static_cast<int>(std::lround(posicao / duracao * 1000.0));
}

int PassoBarra(int posicao, int passo) {
  const int v = posicao + passo;
  return v < 0 ? 0 : (v > 1000 ? 1000 : v);
}

bool AceitaTeclaDelay(const QString& textoAtual, QChar tecla) {
  if (tecla == QChar(8) || tecla.isDigit()) return tecla == QChar(8) || (tecla >= u'0' && tecla <= u'9');
  if (tecla == u',' || tecla == u'.')
    return !textoAtual.contains(u',') && !textoAtual.contains(u'.');
  return false;
}

bool EntraEmBlack(int flag, bool jaEmBlack, double posicao, double in, double out) {
  if (flag < 2 || jaEmBlack) return false;
  auto ms = [](double s) { return std::round(s * 1000.0) / 1000.0; };
  const double p = ms(posicao);
  return p >= ms(in) && p < ms(out) && flag == 2;
}

double AlvoDoSalto(double out, double periodo) {
  // The output's frame period is not always the buffer's (a 25 fps buffer played out at 29.97
  // repeats pictures): a tenth of a second is past the last stored picture at or before OUT
  // for any rate from 10 fps up.
  return out + std::max(periodo, kMargemSalto);
}

int TipoDeFonte(const EntradaArmazenada& e) {
  bool ok = false;
  const int tipo = e.inputSource.trimmed().toInt(&ok);
  return ok ? tipo : kFonteDispositivo;
}

std::optional<FonteDeRede> FonteDeRedeArmazenada(const EntradaArmazenada& e, const QString& ipLocal) {
  const int tipo = TipoDeFonte(e);
  const QString url = e.inputUrl.trimmed();
  if (tipo == kFonteRede) {
    if (url.isEmpty()) return std::nullopt;
    // A network address may lead anywhere, far beyond this machine: it keeps the live object's
    // own, longer waits.
    return FonteDeRede{url, QStringLiteral("10s"), QStringLiteral("5s")};
  }
  if (tipo != kFonteSrt) return std::nullopt;
  // The waits of the input form's SRT test, so that the engine judges the link as the test did.
  FonteDeRede f{url, QStringLiteral("2000"), QStringLiteral("1500")};
  if (url.startsWith(QLatin1String("srt://"), Qt::CaseInsensitive)) return f;
  const QString host = e.inputSrt.trimmed();
  const QString porta = e.inputSrtPort.trimmed();
  if (host.isEmpty() || porta.isEmpty()) return std::nullopt;
  const QString base = QStringLiteral("srt://") + host + QStringLiteral(":") + porta;
  bool ok = false;
  const int modo = e.srtMode.trimmed().toInt(&ok);
  if (ok && modo == 1) f.url = base + QStringLiteral("?mode=listener");
  else if (ok && modo == 2) f.url = base + QStringLiteral("?mode=rendezvous&localip=") + ipLocal;
  else f.url = base + QStringLiteral("?mode=caller");
  return f;
}

QString PerguntaRealocacao(const QString& dispositivo, int instancia) {
  const QString n = QString::number(instancia);
  return QStringLiteral("O dispositivo \"") + dispositivo + QStringLiteral("\" esta configurado para a Instancia ") + n +
         QStringLiteral(", que nao esta em execucao agora.") + QStringLiteral("\r\n\r\n") +
         QStringLiteral("Realocar este dispositivo para esta instancia? A Instancia ") + n +
         QStringLiteral(" ficara sem saida configurada ate ser ajustada.");
}

}  // namespace kv::engine
