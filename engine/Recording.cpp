// START and STOP of the delay recording, and the buffer length display.

#include "config/Storage.h"
#include "config/funcoes.h"
#include "engine/RegrasMotor.h"
#include "engine/TFrmPrincipal.h"
#include "platform/TimeTexts.h"
#include "platform/Log.h"
#include "platform/LogResult.h"
#include "platform/Paths.h"

#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTime>
#include <QTimer>

void TFrmPrincipal::BtRecClick() {
  if (!m_objLive) return;
  // Without a configured input (a device file, or a stored Network or SRT source) nothing is
  // sent: a writer enabled behind a window that stays idle could be neither seen nor stopped.
  if (!entradaConfigurada()) {
    MessageBox(QStringLiteral(" Dispositivo de captura não configurado!"));
    return;
  }
  // The operator's maximum delay is what the buffer keeps: DeLay_Maximo as loaded reaches the
  // writer unchanged.
  kv::paths::ensureFolder(storage);
  kv::log::ifFailed("principal", "PropsSet object::mdelay.buffer_path", m_objLive->PropsSet("object::mdelay.buffer_path", DelayBufferFile(storage).toStdString()));
  kv::log::ifFailed("principal", "PropsSet object::mdelay.buffer_duration", m_objLive->PropsSet("object::mdelay.buffer_duration", DeLay_Maximo.toStdString()));

  quality = kv::engine::QualidadeLimitada(quality);
  kv::log::ifFailed("principal", "PropsSet object::mdelay.quality", m_objLive->PropsSet("object::mdelay.quality", quality.toStdString()));

  auto_clear = kv::engine::LerModoLimpeza(registrar(QStringLiteral("ler"), QStringLiteral("clear_storage"), QStringLiteral("0")));
  if (const auto limpeza = kv::engine::ModoLimpeza(auto_clear)) {
    kv::log::ifFailed("principal", "PropsSet object::mdelay.delete_on_close", m_objLive->PropsSet("object::mdelay.delete_on_close", limpeza->deleteOnClose.toStdString()));
    kv::log::ifFailed("principal", "PropsSet object::mdelay.reset_on_open", m_objLive->PropsSet("object::mdelay.reset_on_open", limpeza->resetOnOpen.toStdString()));
  }

  // A writer that refuses to start (the folder not writable, too small for the buffer, the
  // buffer held by another instance) leaves the window idle, says why, and arms nothing.
  const MResult r = m_objLive->PropsSet("object::mdelay.enabled", "true");
  if (r.failed()) {
    kv::log::error("principal", QStringLiteral("buffer writer not enabled: %1").arg(QString::fromStdString(r.message)));
    MessageBox(QStringLiteral("Não foi possível iniciar a gravação!\n") + QString::fromStdString(r.message));
    return;
  }

  const QTime agora = QTime::currentTime();
  Inicio_Delay = kv::engine::FracaoDoDia(agora);
  LblStartDelay->setText(kv::engine::HoraLonga(agora));
  TempoAtual->setText(QStringLiteral("00:00:00:00"));

  for (const char* p : {"device::vanc.capture", "device::vanc.capture_cc", "device::vanc.capture_anc"})
    kv::log::ifFailed("principal", "PropsSet", m_objLive->PropsSet(p, "true"));
  BtRec->setEnabled(false);
  BtStopRec->setEnabled(true);
  Sair1->menuAction()->setEnabled(false);
  escreverEstado("gravando", "1");
  dblStopPos = 0;
  BtPlay->setProperty("Tag", 1);
  Wait_Play = StrToFloat_Universal(KestravaSec->text()) - 0.01;
  delay.store(Wait_Play);
  TimerDelay->start();
  TimerAgenda->start();
  InBlack.store(false);
  skip_flag.store(0);
  mostrarStatus(PanelStatusRec, QStringLiteral("RECORD"), "red");
}

void TFrmPrincipal::BtStopRecClick() {
  BtStopClick();
  TimerAgenda->stop();
  if (m_objLive) kv::log::ifFailed("principal", "PropsSet object::mdelay.enabled", m_objLive->PropsSet("object::mdelay.enabled", "false"));
  horaEntradaClock->setText(kv::engine::HoraLonga(QTime(0, 0)));
  LblStartDelay->setText(QStringLiteral("00:00:00"));
  TempoAtual->setText(QStringLiteral("00:00:00:00"));
  BtRec->setEnabled(true);
  BtStopRec->setEnabled(false);
  Sair1->menuAction()->setEnabled(true);
  escreverEstado("gravando", "0");
  btSkip->setEnabled(!BtRec->isEnabled());
  mostrarStatus(PanelStatusRec, QStringLiteral("STOP"), "yellow");
  PanelStatusRec->setToolTip(QString());
  LabelTempoIngest->setText(QStringLiteral("00:00:00:00"));
}

void TFrmPrincipal::TimerDelayTimer() {
  if (!m_objLive) return;
  mostrarFalhaGravacao();
  std::string disponivel;
  if (m_objLive->PropsGet("object::mdelay.available", disponivel).failed()) return;
  LblDuracao->setText(DBLTime2Timecode(StrToFloat_Universal(QString::fromStdString(disponivel))));
}

// While recording, a buffer that cannot be written (a full or failing disk, a buffer that
// would not open) shows in the recording state at once, with the reason in its tool tip; the
// state returns to RECORD when writing resumes.
void TFrmPrincipal::mostrarFalhaGravacao() {
  if (!BtStopRec->isEnabled()) return;
  std::string erro;
  if (m_objLive->PropsGet("object::mdelay.error", erro).failed()) return;
  const QString motivo = QString::fromStdString(erro);
  const QString texto = motivo.isEmpty() ? QStringLiteral("RECORD")
                        : motivo.startsWith(QLatin1String("storage full")) ? QStringLiteral("DISCO CHEIO")
                                                                            : QStringLiteral("ERRO DE GRAVAÇÃO");
  if (PanelStatusRec->text() != texto) mostrarStatus(PanelStatusRec, texto, "red");
  if (PanelStatusRec->toolTip() != motivo) PanelStatusRec->setToolTip(motivo);
}
