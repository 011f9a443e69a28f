// The operator lock: the lock bar at the foot of the window and the password asked before the
// transport, the tabs or the setup dialog are given back.

#include "streaming/LockPassword.h"
#include "engine/TFrmPrincipal.h"
#include "config/funcoes.h"
#include "ui/Dialogs.h"
#include "platform/Log.h"

#include <QCoreApplication>
#include <QLabel>
#include <QTabWidget>

void TFrmPrincipal::showLock(bool locked, bool includeTabs) {
  LblLock->setText(locked ? QStringLiteral("Locked") : QStringLiteral("Unlocked"));
  LblLock->setStyleSheet(QStringLiteral(
                             "#LblLock { color: white; background-color: %1; }")
                             .arg(locked ? QStringLiteral("red") : QStringLiteral("green")));
  PanelCTLOUT->setEnabled(!locked);
  if (includeTabs) PageControlSetup->setEnabled(!locked);
}

bool TFrmPrincipal::passwordAccepted() {
  const std::optional<QString> entry = kv::ui::inputBox(
      this, QStringLiteral("Senha do administrador"), QStringLiteral("Informe a senha do administrador"), true);
  // Cancel counts as an empty entry, which is what opens a lock without a password.
  const QString typed = entry.value_or(QString());
  if (!LockPasswordMatches(typed, senha)) return false;
  if (!senha.isEmpty() && !LockPasswordIsHashed(senha)) {
    // A password an earlier version kept as typed is replaced by its hash the first time it is
    // entered right, instead of waiting for the operator to choose a password again.
    try {
      const QString hashed = LockPasswordToStore(typed);
      registrar(QStringLiteral("escrever"), QStringLiteral("senha_lock"), hashed);
      senha = hashed;
      kv::log::info("lock", "the lock password kept as plain text is now stored hashed");
    } catch (const std::exception& e) {
      kv::log::warning("lock", std::string("the lock password stays as it was stored: ") + e.what());
    }
  }
  return true;
}

void TFrmPrincipal::LblLockClick() {
  if (lock && !passwordAccepted()) return;  // a wrong password changes nothing and says nothing
  showLock(PanelCTLOUT->isEnabled(), true);
}

void TFrmPrincipal::Setup1Click() {
  if (lock && !passwordAccepted()) return;
  if (!OpenSetup) return;
  OpenSetup(*this);
  // The dialog may end because the instance is closing; a load then would reopen what the
  // teardown is releasing.
  if (FEncerrando || QCoreApplication::closingDown()) return;
  leconfig();
  // A monitor chosen in the dialog takes effect at once.
  AplicarModoVisualizacao();
}
