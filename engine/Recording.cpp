// START and STOP of the delay recording, and the buffer length display.

#include "config/Storage.h"
#include "config/funcoes.h"
#include "engine/EngineRules.h"
#include "engine/TFrmPrincipal.h"
#include "platform/TimeTexts.h"
#include "platform/Log.h"
#include "platform/LogResult.h"
#include "platform/Paths.h"
#include "platform/PrivateFile.h"

#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTime>
#include <QTimer>

namespace {

constexpr std::string_view kLog = "principal";

}  // namespace

void TFrmPrincipal::BtRecClick() {
  if (!m_objLive) return;
  // Without a configured input (a device file, or a stored Network or SRT source) nothing is
  // sent: a writer enabled behind a window that stays idle could be neither seen nor stopped.
  if (!inputConfigured()) {
    MessageBox(QStringLiteral(" Dispositivo de captura não configurado!"));
    return;
  }
  // The operator's maximum delay is what the buffer keeps: DeLay_Maximo as loaded reaches the
  // writer unchanged.
  kv::paths::ensureFolder(storage);
  checkStorageFolder();
  kv::log::ifFailed(kLog, "PropsSet object::mdelay.buffer_path", m_objLive->PropsSet("object::mdelay.buffer_path", DelayBufferFile(storage).toStdString()));
  kv::log::ifFailed(kLog, "PropsSet object::mdelay.buffer_duration", m_objLive->PropsSet("object::mdelay.buffer_duration", DeLay_Maximo.toStdString()));

  quality = kv::engine::LimitedQuality(quality);
  kv::log::ifFailed(kLog, "PropsSet object::mdelay.quality", m_objLive->PropsSet("object::mdelay.quality", quality.toStdString()));

  auto_clear = kv::engine::ReadClearingMode(registrar(QStringLiteral("ler"), QStringLiteral("clear_storage"), QStringLiteral("0")));
  if (const auto clearing = kv::engine::ClearingMode(auto_clear)) {
    kv::log::ifFailed(kLog, "PropsSet object::mdelay.delete_on_close", m_objLive->PropsSet("object::mdelay.delete_on_close", clearing->deleteOnClose.toStdString()));
    kv::log::ifFailed(kLog, "PropsSet object::mdelay.reset_on_open", m_objLive->PropsSet("object::mdelay.reset_on_open", clearing->resetOnOpen.toStdString()));
  }

  // A writer that refuses to start (the folder not writable, too small for the buffer, the
  // buffer held by another instance) leaves the window idle, says why, and arms nothing.
  const MResult r = m_objLive->PropsSet("object::mdelay.enabled", "true");
  if (r.failed()) {
    kv::log::error(kLog, QStringLiteral("buffer writer not enabled: %1").arg(QString::fromStdString(r.message)));
    MessageBox(QStringLiteral("Não foi possível iniciar a gravação!\n") + QString::fromStdString(r.message));
    return;
  }

  const QTime now = QTime::currentTime();
  Inicio_Delay = kv::engine::DayFraction(now);
  LblStartDelay->setText(kv::engine::LongTime(now));
  TempoAtual->setText(QStringLiteral("00:00:00:00"));

  askForVanc(*m_objLive);
  BtRec->setEnabled(false);
  BtStopRec->setEnabled(true);
  Sair1->menuAction()->setEnabled(false);
  writeState("gravando", "1");
  dblStopPos = 0;
  BtPlay->setProperty("Tag", 1);
  delayAtStart_ = StrToFloat_Universal(KestravaSec->text());
  Wait_Play = delayAtStart_ - 0.01;
  delay.store(Wait_Play);
  TimerDelay->start();
  TimerAgenda->start();
  InBlack.store(false);
  skip_flag.store(0);
  showStatus(PanelStatusRec, QStringLiteral("RECORD"), "red");
}

void TFrmPrincipal::BtStopRecClick() {
  BtStopClick();
  TimerAgenda->stop();
  if (m_objLive) kv::log::ifFailed(kLog, "PropsSet object::mdelay.enabled", m_objLive->PropsSet("object::mdelay.enabled", "false"));
  horaEntradaClock->setText(kv::engine::LongTime(QTime(0, 0)));
  LblStartDelay->setText(QStringLiteral("00:00:00"));
  TempoAtual->setText(QStringLiteral("00:00:00:00"));
  BtRec->setEnabled(true);
  BtStopRec->setEnabled(false);
  Sair1->menuAction()->setEnabled(true);
  writeState("gravando", "0");
  btSkip->setEnabled(!BtRec->isEnabled());
  showStatus(PanelStatusRec, QStringLiteral("STOP"), "yellow");
  PanelStatusRec->setToolTip(QString());
  LabelTempoIngest->setText(QStringLiteral("00:00:00:00"));
}

void TFrmPrincipal::TimerDelayTimer() {
  if (!m_objLive) return;
  showRecordingFailure();
  std::string available;
  if (m_objLive->PropsGet("object::mdelay.available", available).failed()) return;
  LblDuracao->setText(DBLTime2Timecode(StrToFloat_Universal(QString::fromStdString(available))));
}

// While recording, a buffer that cannot be written (a full or failing disk, a buffer that
// would not open) shows in the recording state at once, with the reason in its tool tip; the
// state returns to RECORD when writing resumes.
void TFrmPrincipal::showRecordingFailure() {
  if (!BtStopRec->isEnabled()) return;
  std::string error;
  if (m_objLive->PropsGet("object::mdelay.error", error).failed()) return;
  const QString reason = QString::fromStdString(error);
  const QString text = reason.isEmpty() ? QStringLiteral("RECORD")
                        : reason.startsWith(QLatin1String("storage full")) ? QStringLiteral("DISCO CHEIO")
                                                                            : QStringLiteral("ERRO DE GRAVAÇÃO");
  if (PanelStatusRec->text() != text) showStatus(PanelStatusRec, text, "red");
  if (PanelStatusRec->toolTip() != reason) PanelStatusRec->setToolTip(reason);
}

void TFrmPrincipal::checkStorageFolder() {
  const bool exposed = !storage.isEmpty() && kv::files::writableByOthers(QFile::encodeName(storage).toStdString());
  if (exposed == !LblStorageWarning->isHidden() && (!exposed || LblStorageWarning->toolTip().contains(storage))) return;
  if (exposed) {
    kv::log::warning(kLog, QStringLiteral("the storage folder %1 can be written by other users").arg(storage));
    LblStorageWarning->setText(QStringLiteral(" ATENÇÃO: outros usuários podem gravar na pasta do buffer "));
    LblStorageWarning->setToolTip(QStringLiteral("A pasta %1 pode ser alterada por outros usuários deste computador. "
                                                 "Restrinja as permissões da pasta.").arg(storage));
  } else {
    LblStorageWarning->setToolTip(QString());
  }
  LblStorageWarning->setVisible(exposed);
}
