#pragma once
// What the instances of one machine know of each other, and the arithmetic of their layout.
//
// Instances meet only through their locks (is instance N running), the store (its values) and
// their main windows' endpoints (posted messages). Everything here runs on the user-interface
// thread of its process.

#include <QRect>
#include <QString>

#include <sys/types.h>

// Posts `Msg` (32869 or 32870) to the main window of every other running instance. An instance
// whose window cannot be found (still starting) is skipped; nothing waits, nothing is reported.
void AvisarOutrasInstancias(unsigned Msg);

// Whether some other running instance has finished starting ("sessao_liberada" = "1").
bool OutraInstanciaLiberada();

namespace kv::instances {

// Whether another instance records, as its own "gravando" value says ("1" exactly).
bool recordingByValue(int N);

// Number of running instances, this one included.
int runningCount();

// Starts instance N as a new process of this program ("/instancia:N"), detached. `pid`, when
// given, receives the new process id. False when the process could not be started.
bool startInstance(int N, qint64* pid = nullptr);
// The program that startInstance runs: this process's own executable unless set (a host that
// is not the program itself, such as a test, points it at the program).
QString programPath();
void setProgramPath(const QString& path);

// Start time of a process (clock ticks since boot, from /proc), 0 when it does not exist. With
// the pid it names one process for good, so that a pid reused by a newer process is never
// taken for the one noted earlier.
unsigned long long processStartTicks(pid_t pid);
// Ends process `pid` at once (SIGKILL), only if it is still the process that started at
// `startTicks` and belongs to this user. False when it was not ended.
bool endProcess(pid_t pid, unsigned long long startTicks);

// ---- Layout arithmetic

// a * b / c rounded to the nearest integer, halves away from zero, in 64 bits; 0 when c is 0.
int mulDivRound(int a, int b, int c);

// A control's bounds at design size (pw x ph) placed on a client area of cw x ch: each edge
// scaled on its own, so that controls that touched at design time still touch.
QRect scaleBounds(const QRect& design, int cw, int ch, int pw, int ph);

// The font factor: in grid mode the smaller of cw/pw and ch/ph, at most 1; otherwise 1; then
// times ppiNow / ppiBase when ppiBase > 0.
double fontFactor(int cw, int ch, int pw, int ph, bool scaleFonts, double ppiNow, double ppiBase);

// Instance N's quarter of a monitor: 1 top left, 2 top right, 3 bottom left, 4 bottom right,
// anything else top left; half the width and height, remainders dropped.
QRect gridCell(const QRect& monitor, int instance);

}  // namespace kv::instances

// nAltura x fator rounded to the nearest integer (ties to even); nAltura itself when that is 0.
int EscalaFonte(int nAltura, double fator);

// n limited to the monitors present: 0 to count - 1 (0 when there are none).
int MonitorValido(int n, int count);
