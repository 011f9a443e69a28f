#pragma once
// The setup dialog bound to the main window: the dialog configures the window's delayed player
// and reloads the window's configuration after a save, and knows the window no further.

class TFrmPrincipal;
class TFrmSetup;
class QWidget;

// A setup dialog working on `principal`'s player and reloading `principal`'s configuration.
TFrmSetup* CreateSetupDialog(TFrmPrincipal& principal, QWidget* parent);

// "Setup" of the main menu: shows the dialog (the one start-up left, or a new one) modally and,
// unless the main window or the application is closing, destroys it afterwards. The caller
// reloads the configuration.
void AbrirSetupDoMenu(TFrmPrincipal& principal);

// Start-up of a never-configured instance: shows the dialog modally and keeps it; the next
// opening from the menu shows it again and destroys it.
void MostrarSetupPrimeiraVez(TFrmPrincipal& principal);
