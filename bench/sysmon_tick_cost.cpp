// CPU and memory monitor: cost of one status-line tick (machine times, process times, memory
// status, the formatted text) on this machine. Prints microseconds per tick and the share of
// one processor that the 1000 ms timer spends on it.

#include "platform/TimeTexts.h"
#include "sysmon/SystemMonitor.h"

#include <QCoreApplication>
#include <QString>

#include <chrono>
#include <cstdio>

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  constexpr int kTicks = 5000;
  QString ultima;
  TSystemMonitor monitor(nullptr, [&](const QString& texto) { ultima = texto; }, &FormatBytes);
  monitor.Stop();
  monitor.TimerSystemMonitorTimer();  // first sample: nothing to compare with yet

  const auto inicio = std::chrono::steady_clock::now();
  for (int i = 0; i < kTicks; ++i) monitor.TimerSystemMonitorTimer();
  const double us =
      std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - inicio).count() / kTicks;

  std::printf("sysmon tick: %.1f us per tick over %d ticks\n", us, kTicks);
  std::printf("sysmon tick: %.4f %% of one processor at one tick per second\n", us / 1e6 * 100.0);
  std::printf("last line: %s\n", qPrintable(ultima));
  return 0;
}
