#include "app/SetupOpenings.h"

#include "devices/USetup.h"
#include "engine/TFrmPrincipal.h"

#include <QCoreApplication>

TFrmSetup* CreateSetupDialog(TFrmPrincipal& principal, QWidget* parent) {
  return new TFrmSetup(principal.m_pFile, [&principal] { principal.leconfig(); }, parent);
}

void AbrirSetupDoMenu(TFrmPrincipal& principal) {
  if (!FrmSetup) FrmSetup = CreateSetupDialog(principal, &principal);
  FrmSetup->exec();
  // A closing window or application tears the dialog down with itself.
  if (principal.FEncerrando || QCoreApplication::closingDown()) return;
  delete FrmSetup;  // its destructor empties FrmSetup
}

void MostrarSetupPrimeiraVez(TFrmPrincipal& principal) {
  if (!FrmSetup) FrmSetup = CreateSetupDialog(principal, &principal);
  FrmSetup->exec();
}
