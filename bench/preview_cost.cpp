// Preview cost: CPU per second of two previews at 784x442 (the main window's panels) showing
// 1920x1080 29.97 sources, on an offscreen display.

#include "bench/ReplaySource.h"
#include "sdk/MPreview.h"

#include <QApplication>
#include <QEventLoop>
#include <QTimer>
#include <QWidget>

#include <sys/resource.h>

#include <cstdio>
#include <thread>

namespace {
// The cost is found by subtraction: the two sources first run alone for 4 s to give a baseline,
// then the previews are attached and CPU time is sampled around a timed spin. Both figures are CPU
// seconds per wall second, user plus system time over all threads of the process, so they can
// exceed 1.
double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}
// Runs the event loop (painting) for a while without busy waiting.
void spin(double seconds) {
  QEventLoop loop;
  QTimer::singleShot(static_cast<int>(seconds * 1000), &loop, &QEventLoop::quit);
  loop.exec();
}
}  // namespace

int main(int argc, char** argv) {
  // Has to come before QApplication, whose constructor picks the platform; a value already set
  // wins.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  const double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
  const double rate = 30000.0 / 1001.0;
  auto live = std::make_shared<kv::bench::ReplaySource>(1920, 1080, rate, 15);
  auto played = std::make_shared<kv::bench::ReplaySource>(1920, 1080, rate, 15);
  QWidget window;
  window.resize(1600, 460);
  // Declared after window, so destroyed first and detached from it before it would delete its
  // children.
  QWidget left(&window), right(&window);
  left.setGeometry(0, 0, 784, 442);
  right.setGeometry(800, 0, 784, 442);
  window.show();
  live->ObjectStart(nullptr);
  played->ObjectStart(nullptr);

  double c0 = cpuSeconds();
  spin(4);
  double baseline = (cpuSeconds() - c0) / 4;

  auto p1 = MPreviewCreate();
  auto p2 = MPreviewCreate();
  p1->PreviewWindowSet("", &left);
  p2->PreviewWindowSet("", &right);
  p1->PreviewEnable("", false, true);
  p2->PreviewEnable("", false, true);
  p1->ObjectStart(live);
  p2->ObjectStart(played);
  // Keeps the previews' start-up work out of the measured window.
  spin(1);
  std::string painted0, painted1;
  p1->PropsGet("stat::painted", painted0);
  c0 = cpuSeconds();
  spin(seconds);
  // With 10 s, 3.0 CPU s used and a baseline of 0.05: 3.0 / 10 - 0.05 = 0.25.
  double perSecond = (cpuSeconds() - c0) / seconds - baseline;
  std::string painted, dropped, converted;
  p1->PropsGet("stat::painted", painted1);
  // Read only at the end, with no earlier reading to subtract, unlike painted.
  p1->PropsGet("stat::dropped", dropped);
  p1->PropsGet("stat::converted", converted);
  p1->ObjectClose();
  p2->ObjectClose();
  live->ObjectClose();
  played->ObjectClose();
  std::printf("two previews 784x442 of 1920x1080 29.97 sources, %.0f s\n", seconds);
  std::printf("CPU s per s (both previews, sources subtracted): %.3f\n", perSecond);
  std::printf("preview 1: painted %.1f pictures/s, %s dropped in total, %s converted\n",
              (std::stod(painted1) - std::stod(painted0)) / seconds, dropped.c_str(), converted.c_str());
  return 0;
}
