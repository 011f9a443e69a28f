#pragma once
// Qt's own texts in the station's language: the buttons of the standard boxes ("Sim", "Não",
// "Cancelar"), the file and input dialogs, the edits' context menus.

class QCoreApplication;
class QTranslator;

namespace kv::ui {

// Loads Qt's Brazilian Portuguese translations from Qt's translations folder and installs them
// on `app`, which owns them. Null, with a warning in the log, when they are not installed
// (Debian's qt6-translations-l10n): Qt's English texts stay.
QTranslator* installQtTranslations(QCoreApplication& app);

}  // namespace kv::ui
