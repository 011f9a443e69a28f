/*
 * Lets one instance message, count, start and end the others, and works out the sizes of windows,
 * controls and fonts. The loops that message instances or read their values ask
 * InstanciaEstaRodando first, so an instance that is not running costs no connection and no read.
 * To end a process, the caller notes its processStartTicks beforehand and hands them to
 * endProcess, which reads them again and compares. The layout functions keep no state and work
 * from their arguments alone.
 */
#include "instances/InstanceCoordination.h"

#include "config/funcoes.h"
#include "platform/InstanceEndpoint.h"
#include "platform/InstanceLock.h"
#include "platform/Log.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <exception>

#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr std::string_view kLog = "instancias";

// A local static is built on first use, so it is ready whatever the order of static
// initialisation.
QString& configuredProgram() {
  static QString configured;
  return configured;
}

}  // namespace

void AvisarOutrasInstancias(unsigned Msg) {
  for (int n = kv::kFirstInstance; n <= kv::kLastInstance; ++n) {
    if (n == InstanceID || !InstanciaEstaRodando(n)) continue;
    if (kv::HJanelaInstancia window = JanelaDaInstancia(n)) {
      // A failed post is only logged, and the loop goes on to the remaining instances.
      if (!window->postarMensagem(Msg))
        kv::log::info(kLog, QStringLiteral("message %1 not delivered to instance %2").arg(Msg).arg(n));
    }
  }
}

bool OutraInstanciaLiberada() {
  for (int n = kv::kFirstInstance; n <= kv::kLastInstance; ++n) {
    if (n == InstanceID) continue;
    // The running test comes first, so a value left in the store by an ended instance does not
    // count.
    if (InstanciaEstaRodando(n) && FlagIsOn(LerValorDeOutraInstancia(n, QStringLiteral("sessao_liberada"))))
      return true;
  }
  return false;
}

namespace kv::instances {

bool recordingByValue(int N) {
  try {
    return LerValorDeOutraInstancia(N, QStringLiteral("gravando")) == QLatin1String("1");
  } catch (const std::exception& e) {
    // Unknown counts as recording: a close-all must not take a buffer down on a guess.
    kv::log::warning(kLog, QStringLiteral("instance %1's recording state unreadable (%2): taken as recording")
                               .arg(N)
                               .arg(QString::fromLocal8Bit(e.what())));
    return true;
  }
}

int runningCount() {
  int n = 0;
  for (int i = kv::kFirstInstance; i <= kv::kLastInstance; ++i)
    if (i == InstanceID || InstanciaEstaRodando(i)) ++n;
  return n;
}

QString programPath() {
  const QString& c = configuredProgram();
  return c.isEmpty() ? QCoreApplication::applicationFilePath() : c;
}

void setProgramPath(const QString& path) { configuredProgram() = path; }

bool startInstance(int N, qint64* pid) {
  const QString program = programPath();
  qint64 newPid = 0;
  const bool ok = QProcess::startDetached(program, {QStringLiteral("/instancia:") + QString::number(N)}, QString(), &newPid);
  if (ok) {
    kv::log::info(kLog, QStringLiteral("instance %1 started (pid %2)").arg(N).arg(newPid));
  } else {
    kv::log::warning(kLog, QStringLiteral("instance %1 could not be started from %2").arg(N).arg(program));
  }
  // On failure the caller's pid is set to 0 rather than left as it was.
  if (pid) *pid = ok ? newPid : 0;
  return ok;
}

unsigned long long processStartTicks(pid_t pid) {
  if (pid <= 0) return 0;
  QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
  if (!stat.open(QIODevice::ReadOnly)) return 0;
  const QByteArray line = stat.readAll();
  // Field 22 counts from after the ")" that closes the command name, which may hold blanks.
  const qsizetype commandEnd = line.lastIndexOf(')');
  if (commandEnd < 0) return 0;
  // Skipping ") " makes index 0 the third field, so field 22, the start time, is at index 19.
  const QList<QByteArray> fields = line.mid(commandEnd + 2).split(' ');
  if (fields.size() < 20) return 0;
  bool ok = false;
  const unsigned long long ticks = fields.at(19).toULongLong(&ok);
  return ok ? ticks : 0;
}

bool endProcess(pid_t pid, unsigned long long startTicks) {
  // 0 is what processStartTicks gives for a missing process; accepted here, it would match 0 for a
  // pid that no longer exists.
  if (pid <= 0 || pid == ::getpid() || startTicks == 0) return false;
  if (processStartTicks(pid) != startTicks) return false;  // gone, or the pid now names another
  struct stat st {};
  if (::stat(QStringLiteral("/proc/%1").arg(pid).toLocal8Bit().constData(), &st) != 0 || st.st_uid != ::getuid())
    return false;
  if (::kill(pid, SIGKILL) != 0) {
    kv::log::warning(kLog, QStringLiteral("process %1 not ended: %2").arg(pid).arg(QString::fromLocal8Bit(std::strerror(errno))));
    return false;
  }
  kv::log::info(kLog, QStringLiteral("process %1 ended by force").arg(pid));
  // True means the signal was sent; the process may take a moment longer to disappear.
  return true;
}

int mulDivRound(int a, int b, int c) {
  if (c == 0) return 0;
  // Widened before multiplying, since the product of two ints can exceed 32 bits.
  const std::int64_t num = std::int64_t(a) * b;
  std::int64_t q = num / c;
  const std::int64_t remainder = num % c;
  const bool negative = (num < 0) != (c < 0);
  const std::int64_t absRemainder = remainder < 0 ? -remainder : remainder;
  const std::int64_t absC = c < 0 ? -std::int64_t(c) : std::int64_t(c);
  // Division truncates toward zero, so a remainder of half or more moves q one step away from it:
  // 7 * 1 / 2 gives 3, then 4, and -7 gives -3, then -4.
  if (2 * absRemainder >= absC) q += negative ? -1 : 1;
  return static_cast<int>(q);
}

QRect scaleBounds(const QRect& design, int cw, int ch, int pw, int ph) {
  const int l = mulDivRound(design.left(), cw, pw);
  const int t = mulDivRound(design.top(), ch, ph);
  // QRect's right() and bottom() are the last pixel inside; the scaled edges are the ones
  // just outside, as the design's were.
  const int r = mulDivRound(design.left() + design.width(), cw, pw);
  const int b = mulDivRound(design.top() + design.height(), ch, ph);
  // The width is the distance between rounded edges, not a scaled width: at 3/2, left 5 and width
  // 5 give edges 8 and 15, so 7, where scaling 5 alone would give 8.
  return QRect(l, t, r - l, b - t);
}

double fontFactor(int cw, int ch, int pw, int ph, bool scaleFonts, double ppiNow, double ppiBase) {
  double f = 1.0;
  if (scaleFonts && pw > 0 && ph > 0) {
    f = std::min(double(cw) / pw, double(ch) / ph);
    if (f > 1.0) f = 1.0;
  }
  // Applied after the cap, so the result can exceed 1: 1.0 * 120 / 96 is 1.25.
  if (ppiBase > 0) f = f * ppiNow / ppiBase;
  return f;
}

QRect gridCell(const QRect& monitor, int instance) {
  const int qW = monitor.width() / 2;
  const int qH = monitor.height() / 2;
  int x = 0, y = 0;
  switch (instance) {
    case 2: x = qW; break;
    case 3: y = qH; break;
    case 4: x = qW; y = qH; break;
    default: break;
  }
  return QRect(monitor.left() + x, monitor.top() + y, qW, qH);
}

}  // namespace kv::instances

int EscalaFonte(int nAltura, double fator) {
  const double v = nAltura * fator;
  double whole = std::floor(v);
  const double fraction = v - whole;
  // An exact half goes up only from an odd floor: 2.5 stays 2, 3.5 becomes 4.
  if (fraction > 0.5 || (fraction == 0.5 && std::fmod(whole, 2.0) != 0.0)) whole += 1.0;
  const int r = static_cast<int>(whole);
  return r == 0 ? nAltura : r;
}

int MonitorValido(int n, int count) {
  // Without this, a count of 0 would give -1 below.
  if (count <= 0 || n < 0) return 0;
  return n > count - 1 ? count - 1 : n;
}
