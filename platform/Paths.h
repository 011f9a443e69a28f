#pragma once
// The per-user folders that stand in for the registry hive, the program folder, the runtime
// folder of the instance locks and the user's desktop. Every path is computed from the
// environment at each call, so tests can point HOME and XDG_* at temporary folders.

#include <QString>

namespace kv::paths {

QString homeFolder();              // $HOME
QString configFolder();            // $XDG_CONFIG_HOME/Orvinal (~/.config/Orvinal)
QString registryDatabase();        // configFolder()/registry.db
QString applicationFolder();       // $XDG_DATA_HOME/Orvinal/KeSTRAVA-2027, no trailing "/"
QString previousApplicationFolder();  // its sibling .../Orvinal/KeSTRAVA
QString stateFolder();             // $XDG_STATE_HOME/Orvinal/KeSTRAVA-2027
QString runtimeFolder();           // $XDG_RUNTIME_DIR/Orvinal, or ~/.cache/Orvinal/runtime-<host> (mode 0700)
QString desktopFolder();
// The remote API's self-signed certificate and key of an instance: configFolder()/api-cert-N.pem
// and api-key-N.pem.
QString apiCertificateFile(int instance);
QString apiKeyFile(int instance);           // $XDG_DESKTOP_DIR, or ~/Desktop

// Creates the folder with all missing parents; true when it exists afterwards.
bool ensureFolder(const QString& path);

}  // namespace kv::paths
