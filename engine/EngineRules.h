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

// Style of the transport and recording buttons in colour `colour`. They have a fixed size, so
// their caption gets the whole face: the style's usual side padding would clip "EDIT SKIP".
QString TransportButtonStyle(const QString& name, const QString& colour);

// The interval of the agenda timer, in seconds: the countdown drops by this much per tick.
inline constexpr double kAgendaStep = 0.8;

// What one agenda tick does to the automatic-play countdown.
struct CountdownStep {
  double waitPlay = 0;      // the countdown after the tick
  bool pressPlay = false;
  std::optional<QString> text;  // new text of lblStatus, when the tick sets one
  bool textVisible = false;
};
// `waitPlay` before the tick, `armed`: automatic play still armed (PLAY's Tag = 1).
CountdownStep AgendaTick(double waitPlay, bool armed);
// "5  segundos para o play automático ...": the seconds rounded to the nearest whole number,
// halves to even.
QString CountdownText(double waitPlay);

// The two buffer properties a clearing mode sets; none for a mode outside 0..2.
struct ClearingProps {
  QString deleteOnClose;
  QString resetOnOpen;
};
std::optional<ClearingProps> ClearingMode(int autoClear);
// "clear_storage" as a number: text that is not a whole number counts as 0.
int ReadClearingMode(const QString& text);

// The quality text sent to the buffer: a whole number above 80 becomes "80"; anything else,
// text that is not a number included, is passed unchanged.
QString LimitedQuality(const QString& quality);

// Seconds between a typed time of day and the wall-clock time of the buffer's end, which is
// `delayStart` (fraction of a day) plus `duration` seconds. Always positive.
double SecondsUntilMoment(const QTime& time, double delayStart, double duration);
// The same, as the delay edit shows it: two decimals in the user's number format ("90,00").
QString SecondsUntilMomentText(const QTime& time, double delayStart, double duration);
// A typed time of day ("14:03:27"); midnight when the text is not a valid time.
QTime ReadTypedTime(const QString& text);
// A time of day as the clocks show it and the wall-clock edit expects it.
QString LongTime(const QTime& time);
// The time of day as a fraction of a day.
double DayFraction(const QTime& time);

// The track bar (0..1000) for a position in a buffer of `duration` seconds; 0 for an empty one.
int BarPosition(double position, double duration);
// One step of the bar, clamped to 0..1000.
int BarStep(int position, int step);

// Whether the delay edit takes a typed character: digits, Backspace, and one decimal
// separator ("," or ".") when the text holds none yet.
bool DelayAcceptsKey(const QString& currentText, QChar key);

// The frame callback's test: a black skip (flag exactly 2) starts when the position, rounded
// to the millisecond, is inside [in, out).
bool EntersBlack(int flag, bool alreadyBlack, double position, double in, double out);

// Where a ByPass jump (and the end of a black phase) lands: past OUT by a frame `period` and
// at least kJumpMargin, so that the picture shown after it was captured after the span and
// the jump is not taken again from the stored picture at or just before OUT.
inline constexpr double kJumpMargin = 0.1;
double JumpTarget(double out, double period);

// Source kinds as the input form stores them in "input_source".
inline constexpr int kSourceDevice = 0;
inline constexpr int kSourceNetwork = 1;
inline constexpr int kSourceSrt = 2;

// The input as the input form stored it: "input_source", "input_url", "input_srt",
// "input_srt_port" and "srt_mode", as text.
struct StoredInput {
  QString inputSource;
  QString inputUrl;
  QString inputSrt;
  QString inputSrtPort;
  QString srtMode;
};

// A network or SRT source as the engine's live object opens it: the address and the two
// waits ("file::open_url.max_wait", "object::watch_dog.lock_maxtime").
struct NetworkSource {
  QString url;
  QString openWait;
  QString silenceWait;
};

// The stored kind: a whole number; the form's default (Device) when it is missing or not one.
int SourceKind(const StoredInput& e);
// The source the engine opens for a stored Network or SRT input, or nothing (a Device input,
// or a Network or SRT input without an address). SRT takes the address the form built and
// tested; only when that is missing is it built again from host, port and mode, Rendezvous
// with `localIp` as the local address.
std::optional<NetworkSource> StoredNetworkSource(const StoredInput& e, const QString& localIp);

// The question asked before taking over a playout device held by instance `instance`, which
// is not running.
QString ReassignQuestion(const QString& device, int instance);

}  // namespace kv::engine
