#pragma once
// The engine's rules that need no window: the automatic-play countdown, the buffer clearing
// modes, the quality limit, the wall-clock search, the track bar arithmetic and the skip
// trigger. The main window calls these; tests call them directly.
//
// The skip values shared with the player's frame callback live with the skip list (skip/).

#include <QString>
#include <QTime>

#include <atomic>
#include <optional>

#include "skip/SkipState.h"

namespace kv::engine {

// Style of the transport and recording buttons in colour `cor`. They have a fixed size, so
// their caption gets the whole face: the style's usual side padding would clip "EDIT SKIP".
QString EstiloBotaoTransporte(const QString& nome, const QString& cor);

// The interval of the agenda timer, in seconds: the countdown drops by this much per tick.
inline constexpr double kPassoAgenda = 0.8;

// What one agenda tick does to the automatic-play countdown.
struct PassoContagem {
  double waitPlay = 0;      // the countdown after the tick
  bool pressionaPlay = false;
  std::optional<QString> texto;  // new text of lblStatus, when the tick sets one
  bool textoVisivel = false;
};
// `waitPlay` before the tick, `armado`: automatic play still armed (PLAY's Tag = 1).
PassoContagem PassoAgenda(double waitPlay, bool armado);
// "5  segundos para o play automático ...": the seconds rounded to the nearest whole number,
// halves to even.
QString TextoContagem(double waitPlay);

// The two buffer properties a clearing mode sets; none for a mode outside 0..2.
struct PropsLimpeza {
  QString deleteOnClose;
  QString resetOnOpen;
};
std::optional<PropsLimpeza> ModoLimpeza(int autoClear);
// "clear_storage" as a number: text that is not a whole number counts as 0.
int LerModoLimpeza(const QString& texto);

// The quality text sent to the buffer: a whole number above 80 becomes "80"; anything else,
// text that is not a number included, is passed unchanged.
QString QualidadeLimitada(const QString& quality);

// Seconds between a typed time of day and the wall-clock time of the buffer's end, which is
// `inicioDelay` (fraction of a day) plus `duracao` seconds. Always positive.
double SegundosAteMomento(const QTime& hora, double inicioDelay, double duracao);
// The same, as the delay edit shows it: two decimals in the user's number format ("90,00").
QString TextoSegundosAteMomento(const QTime& hora, double inicioDelay, double duracao);
// A typed time of day ("14:03:27"); midnight when the text is not a valid time.
QTime LerHoraDigitada(const QString& texto);
// A time of day as the clocks show it and the wall-clock edit expects it.
QString HoraLonga(const QTime& hora);
// The time of day as a fraction of a day.
double FracaoDoDia(const QTime& hora);

// The track bar (0..1000) for a position in a buffer of `duracao` seconds; 0 for an empty one.
int PosicaoBarra(double posicao, double duracao);
// One step of the bar, clamped to 0..1000.
int PassoBarra(int posicao, int passo);

// Whether the delay edit takes a typed character: digits, Backspace, and one decimal
// separator ("," or ".") when the text holds none yet.
bool AceitaTeclaDelay(const QString& textoAtual, QChar tecla);

// The frame callback's test: a black skip (flag exactly 2) starts when the position, rounded
// to the millisecond, is inside [in, out).
bool EntraEmBlack(int flag, bool jaEmBlack, double posicao, double in, double out);

// Where a ByPass jump (and the end of a black phase) lands: past OUT by a frame `periodo` and
// at least kMargemSalto, so that the picture shown after it was captured after the span and
// the jump is not taken again from the stored picture at or just before OUT.
inline constexpr double kMargemSalto = 0.1;
double AlvoDoSalto(double out, double periodo);

// Source kinds as the input form stores them in "input_source".
inline constexpr int kFonteDispositivo = 0;
inline constexpr int kFonteRede = 1;
inline constexpr int kFonteSrt = 2;

// The input as the input form stored it: "input_source", "input_url", "input_srt",
// "input_srt_port" and "srt_mode", as text.
struct EntradaArmazenada {
  QString inputSource;
  QString inputUrl;
  QString inputSrt;
  QString inputSrtPort;
  QString srtMode;
};

// A network or SRT source as the engine's live object opens it: the address and the two
// waits ("file::open_url.max_wait", "object::watch_dog.lock_maxtime").
struct FonteDeRede {
  QString url;
  QString esperaAbertura;
  QString esperaSilencio;
};

// The stored kind: a whole number; the form's default (Device) when it is missing or not one.
int TipoDeFonte(const EntradaArmazenada& e);
// The source the engine opens for a stored Network or SRT input, or nothing (a Device input,
// or a Network or SRT input without an address). SRT takes the address the form built and
// tested; only when that is missing is it built again from host, port and mode, Rendezvous
// with `ipLocal` as the local address.
std::optional<FonteDeRede> FonteDeRedeArmazenada(const EntradaArmazenada& e, const QString& ipLocal);

// The question asked before taking over a playout device held by instance `instancia`, which
// is not running.
QString PerguntaRealocacao(const QString& dispositivo, int instancia);

}  // namespace kv::engine
