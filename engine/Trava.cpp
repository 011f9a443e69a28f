// The operator lock: the lock bar at the foot of the window and the password asked before the
// transport, the tabs or the setup dialog are given back.

#include "engine/SenhaLock.h"
#include "engine/TFrmPrincipal.h"
#include "platform/Dialogs.h"

#include <QCoreApplication>
#include <QLabel>
#include <QTabWidget>

void TFrmPrincipal::mostrarTrava(bool travado, bool mexeNasAbas) {
  LblLock->setText(travado ? QStringLiteral("Locked") : QStringLiteral("Unlocked"));
  LblLock->setStyleSheet(QStringLiteral(
                             "#LblLock { color: white; background-color: %1; font-family: Arial; font-size: 19pt; }")
                             .arg(travado ? QStringLiteral("red") : QStringLiteral("green")));
  PanelCTLOUT->setEnabled(!travado);
  if (mexeNasAbas) PageControlSetup->setEnabled(!travado);
}

bool TFrmPrincipal::senhaAceita() {
  const std::optional<QString> entrada = kv::ui::inputBox(
      this, QStringLiteral("Senha do administrador"), QStringLiteral("Informe a senha do administrador"), true);
  // Cancel counts as an empty entry, which is what opens a lock without a password.
  return SenhaConfere(entrada.value_or(QString()), senha);
}

void TFrmPrincipal::LblLockClick() {
  if (lock && !senhaAceita()) return;  // a wrong password changes nothing and says nothing
  mostrarTrava(PanelCTLOUT->isEnabled(), true);
}

void TFrmPrincipal::Setup1Click() {
  if (lock && !senhaAceita()) return;
  if (!AbrirSetup) return;
  AbrirSetup(*this);
  // The dialog may end because the instance is closing; a load then would reopen what the
  // teardown is releasing.
  if (FEncerrando || QCoreApplication::closingDown()) return;
  leconfig();
}
