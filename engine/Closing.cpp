// Closing this instance: only through the "Sair" menu or another instance's close message,
// and never while it records into its delay buffer.
#include "engine/TFrmPrincipal.h"

#include "platform/InstanceLock.h"
#include "platform/Log.h"
#include "ui/Dialogs.h"

#include <QApplication>
#include <QMenu>
#include <QPushButton>

#include "config/funcoes.h"

namespace {

constexpr std::string_view kLog = "principal";

}  // namespace

void TFrmPrincipal::AtualizaMenuSair() {
  MenuFecharInstancia->setText(QStringLiteral("Fechar Instancia ") + QString::number(InstanceID));
  int running = 0;
  for (int n = 1; n <= 4; ++n) {
    if (n == InstanceID || InstanciaEstaRodando(n)) ++running;
  }
  MenuFecharTodas->setVisible(running > 1);
}

void TFrmPrincipal::Sair1Click() {
  if (BtStopRec->isEnabled()) {
    MessageBox(QStringLiteral("Nao e possivel sair enquanto esta instancia esta gravando.\r\n"
                              "Pare a gravacao (STOP) antes de sair."));
    return;
  }
  EncerrarInstancia();
}

void TFrmPrincipal::WMFecharInstancia() {
  // A recording instance ignores the request silently: its buffer matters more than the
  // other instance's wish to close everything.
  if (BtStopRec->isEnabled()) {
    kv::log::info(kLog, "close request ignored: recording");
    return;
  }
  EncerrarInstancia();
}

void TFrmPrincipal::EncerrarInstancia() {
  kv::log::info(kLog, "closing the instance");
  FEncerrando = true;
  stopTimers();
  // The window accepts the close now that FEncerrando is set; its teardown runs once, then the
  // message loop ends and the process leaves, releasing the instance lock.
  close();
  QApplication::quit();
}
