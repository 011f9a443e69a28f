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

#include "config/funcoes.h"
#include "engine/TFrmPrincipal.h"
#include "platform/Paths.h"
#include "sdk/TimeStrip.h"

namespace {

double cpuSegundos() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void esperar(int ms) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(5);
  }
}

}  // namespace

int main(int argc, char** argv) {
  QTemporaryDir casa;
  for (const char* v : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR"}) {
    const QString pasta = casa.path() + QLatin1Char('/') + QLatin1String(v);
    QDir().mkpath(pasta);
    QFile::setPermissions(pasta, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    qputenv(v, pasta.toLocal8Bit());
  }
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  const int segundos = argc > 1 ? std::max(5, std::atoi(argv[1])) : 60;

  InstanceID = 1;
  RAIZINI_INSTANCIA = kChaveProduto;
  registrar_maquina(QStringLiteral("escrever"), QStringLiteral("verifica_atualizacao"), QStringLiteral("0"));
  // Output in the pattern's own size and rate (HD720 25p): the time strip is read unscaled.
  registrar(QStringLiteral("escrever"), QStringLiteral("video_format_out"), QStringLiteral("23"));
  {
    kv::paths::ensureFolder(kv::paths::applicationFolder());
    auto live = MLiveCreate();
    live->DeviceSet("video", "Test Pattern", "");
    const MResult r = live->PersistSaveToFile("", CaminhoArquivoDispositivo(kv::paths::applicationFolder(), 1).toStdString(), "");
    if (r.failed()) {
      std::fprintf(stderr, "device file: %s\n", r.message.c_str());
      return 1;
    }
  }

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

  w.KestravaSec->setText(QStringLiteral("5,00"));
  w.BtRecClick();
  // The automatic play comes at 6.4 s; GO TO follows once the buffer holds more than 5 s.
  esperar(8000);
  if (w.BtPlay->isEnabled()) w.BtPlayClick();
  w.KestravaSec->setText(QStringLiteral("5,00"));
  w.BtGOTOClick();
  esperar(1500);

  const double cpu0 = cpuSegundos();
  QElapsedTimer relogio;
  relogio.start();
  {
    std::lock_guard trava(mutex);
    medindo = true;
  }
  if (argc > 2) {
    esperar(segundos * 500);
    const bool salvo = w.grab().save(QString::fromLocal8Bit(argv[2]));
    std::printf("screenshot %s: %s\n", argv[2], salvo ? "saved" : "FAILED");
    esperar(segundos * 500);
  } else {
    esperar(segundos * 1000);
  }
  {
    std::lock_guard trava(mutex);
    medindo = false;
  }
  const double decorrido = relogio.elapsed() / 1000.0;
  const double cpu = cpuSegundos() - cpu0;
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
