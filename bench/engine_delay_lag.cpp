// End to end through the main window: the test pattern in, START, GO TO 5,00, then for 60 s
// the lag of every picture the player hands to the output preview, read from the picture's
// time strip against the wall clock at delivery. Prints the mean and worst lag, the share of
// pictures within one frame period of 5.000 s, the process's CPU seconds per second and its
// peak memory. Runs offscreen in a private HOME and XDG folders.
//
//   engine_delay_lag [seconds [screenshot.png]]     (default 60 s; the picture of the window is
//   taken half way through the measurement)

#include <QApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>

#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <vector>

#include "bench/EngineBench.h"
#include "config/funcoes.h"
#include "engine/TFrmPrincipal.h"
#include "platform/Paths.h"
#include "sdk/TimeStrip.h"

using namespace kv::bench;

int main(int argc, char** argv) {
  PrivateHome casa;
  QApplication app(argc, argv);
  const int segundos = argc > 1 ? std::max(5, std::atoi(argv[1])) : 60;

  if (!PrepareTestPatternInstance()) return 1;

  TFrmPrincipal w;
  w.show();
  std::mutex mutex;
  std::vector<double> atrasos;
  bool medindo = false;
  int semFaixa = 0;
  w.m_pFile->FrameSinkAdd([&](const MFramePtr& f) {
    const MPlaneView y = f->FrameLumaPlane();
    if (!y.data) return;
    const auto valor = kv::media::ReadTimeStrip(y.data, y.linesize, y.width, y.height);
    const int64_t agora = QDateTime::currentMSecsSinceEpoch();
    std::lock_guard trava(mutex);
    if (!medindo) return;
    if (!valor) {
      ++semFaixa;
      return;
    }
    atrasos.push_back((agora - kv::media::TimeStripUnwrapMs(*valor, agora)) / 1000.0);
  });

  RecordAndGoTo(w, QStringLiteral("5,00"));

  const double cpu0 = ProcessCpuSeconds();
  QElapsedTimer relogio;
  relogio.start();
  {
    std::lock_guard trava(mutex);
    medindo = true;
  }
  if (argc > 2) {
    PumpEvents(segundos * 500);
    const bool salvo = w.grab().save(QString::fromLocal8Bit(argv[2]));
    std::printf("screenshot %s: %s\n", argv[2], salvo ? "saved" : "FAILED");
    PumpEvents(segundos * 500);
  } else {
    PumpEvents(segundos * 1000);
  }
  {
    std::lock_guard trava(mutex);
    medindo = false;
  }
  const double decorrido = relogio.elapsed() / 1000.0;
  const double cpu = ProcessCpuSeconds() - cpu0;
  rusage u{};
  getrusage(RUSAGE_SELF, &u);

  std::vector<double> a;
  {
    std::lock_guard trava(mutex);
    a = atrasos;
  }
  if (a.empty()) {
    std::printf("no picture with a readable time strip reached the output\n");
    return 1;
  }
  double soma = 0, pior = a.front();
  int dentro = 0;
  M_VID_PROPS props;
  int indice = 0;
  std::string nome;
  w.m_pFile->FormatVideoGet(eMFT_Convert, props, indice, nome);
  const double periodo = props.dblRate > 0 ? 1.0 / props.dblRate : 1.0 / 30.0;
  for (double x : a) {
    soma += x;
    if (std::fabs(x - 5.0) > std::fabs(pior - 5.0)) pior = x;
    dentro += std::fabs(x - 5.0) <= periodo;
  }
  std::printf("engine_delay_lag: %d s measured, %zu pictures (%d without a time strip)\n", segundos, a.size(), semFaixa);
  std::printf("  lag mean %.3f s, worst %.3f s, within one frame period (%.1f ms) of 5.000 s: %.1f %%\n",
              soma / a.size(), pior, periodo * 1000, 100.0 * dentro / a.size());
  std::printf("  CPU %.3f s per second, peak memory %.1f MB\n", cpu / decorrido, u.ru_maxrss / 1024.0);
  w.BtStopRecClick();
  w.FEncerrando = true;
  return 0;
}
