// Writes into keys outside the product's own tree. The media layer keeps its settings under
// "\Software\Medialooks\MPlatform", so the program needs to reach a key path it does not build
// from an instance number.

#include "config/RegistryStore.h"
#include "config/funcoes.h"
#include "platform/Log.h"

void WriteValueAtKey(const QString& keyPath, const QString& name, const QString& value) {
  try {
    kv::reg::Connection c(kv::reg::Connection::Mode::Write);
    c.transaction([&] {
      const kv::reg::Key k = c.createKey(keyPath);
      c.writeText(k.id, name, value);
    });
  } catch (const kv::reg::StoreUnavailable& e) {
    // Never the value itself in the log: a caller may one day write something private.
    kv::log::error("config", QStringLiteral("cannot write \"%1\" in %2: %3")
                                 .arg(name, keyPath, QString::fromStdString(e.what())));
    throw;
  }
}

void registraMedialooks() {
  try {
    WriteValueAtKey(QStringLiteral("\\Software\\Medialooks\\MPlatform\\MLive"),
                         QStringLiteral("bmd.new_api"), QStringLiteral("true"));
    WriteValueAtKey(QStringLiteral("\\Software\\Medialooks\\MPlatform\\MRenderer"),
                         QStringLiteral("bmd.new_api"), QStringLiteral("true"));
  } catch (const std::exception& e) {
    // Reports nothing to its caller: the setting only selects the newer playout-card interface.
    kv::log::warning("config", QStringLiteral("media layer setting not written: %1")
                                   .arg(QString::fromStdString(e.what())));
  }
}
