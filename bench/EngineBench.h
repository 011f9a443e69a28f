#pragma once
// What the benchmarks that drive a whole main window share: a private home (so the station's
// real settings and storage are never touched), the pattern instance they start from, the
// process's CPU time, and waiting while the window's events run.

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QThread>

#include <cstdio>

#include "config/funcoes.h"
#include "engine/TFrmPrincipal.h"
#include "platform/Paths.h"
#include "sysmon/SystemMonitor.h"

namespace kv::bench {

// Points HOME and the XDG folders at a temporary folder for the life of the object. Make it
// before the QApplication, which reads them.
class PrivateHome {
 public:
  PrivateHome() {
    for (const char* v : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR"}) {
      const QString pasta = dir_.path() + QLatin1Char('/') + QLatin1String(v);
      QDir().mkpath(pasta);
      QFile::setPermissions(pasta, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
      qputenv(v, pasta.toLocal8Bit());
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  }

 private:
  QTemporaryDir dir_;
};

// Instance 1 with the test pattern as its input and the output in the pattern's own size and
// rate (HD720 25p), so the time strip is read unscaled. False (with the reason printed) when
// the device file cannot be written.
inline bool PrepareTestPatternInstance() {
  InstanceID = 1;
  RAIZINI_INSTANCIA = kProductKey;
  registrar_maquina(QStringLiteral("escrever"), QStringLiteral("verifica_atualizacao"), QStringLiteral("0"));
  registrar(QStringLiteral("escrever"), QStringLiteral("video_format_out"), QStringLiteral("23"));
  kv::paths::ensureFolder(kv::paths::applicationFolder());
  auto live = MLiveCreate();
  live->DeviceSet("video", "Test Pattern", "");
  const MResult r =
      live->PersistSaveToFile("", DeviceFilePath(kv::paths::applicationFolder(), 1).toStdString(), "");
  if (r.failed()) std::fprintf(stderr, "device file: %s\n", r.message.c_str());
  return r.ok();
}

inline double ProcessCpuSeconds() {
  static const std::unique_ptr<SystemSource> sistema = LinuxSystemSource();
  const std::optional<ProcessTimes> t = sistema->ReadProcessTimes();
  return t ? static_cast<double>(t->kernel + t->user) / 1e7 : 0.0;  // 100 ns units
}

// Waits `ms` milliseconds with the window's events running.
inline void PumpEvents(int ms) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(5);
  }
}

// START, PLAY if the automatic play has not come, and GO TO `delay` once the buffer holds it.
inline void RecordAndGoTo(TFrmPrincipal& w, const QString& delay) {
  w.KestravaSec->setText(delay);
  w.BtRecClick();
  // The automatic play comes at 6.4 s; GO TO follows once the buffer holds more than 5 s.
  PumpEvents(8000);
  if (w.BtPlay->isEnabled()) w.BtPlayClick();
  w.KestravaSec->setText(delay);
  w.BtGOTOClick();
  PumpEvents(1500);
}

}  // namespace kv::bench
