/*
 * Loads the Brazilian Portuguese catalogue of Qt's base library into a translator and installs it
 * on the application, or logs a warning and returns null.
 */
#include "ui/QtTranslations.h"

#include "platform/Log.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

namespace kv::ui {

QTranslator* installQtTranslations(QCoreApplication& app) {
  const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
  auto* translator = new QTranslator(&app);
  // "qtbase" holds the widgets' texts; the locale picks qtbase_pt_BR.qm.
  if (!translator->load(QLocale(QLocale::Portuguese, QLocale::Brazil), QStringLiteral("qtbase"), QStringLiteral("_"),
                        folder)) {
    kv::log::warning("ui", QStringLiteral("Qt's Portuguese texts not found in %1 (package qt6-translations-l10n): "
                                          "Qt's own buttons and dialogs stay in English")
                               .arg(folder));
    // Deleted here because its parent would otherwise keep the unused object until the application
    // ends.
    delete translator;
    return nullptr;
  }
  // Installing does not transfer ownership; the parent given above keeps the translator alive
  // while Qt consults it.
  app.installTranslator(translator);
  return translator;
}

}  // namespace kv::ui
