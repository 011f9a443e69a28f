#pragma once
// The one pair of readers and writers that forms and the window use for stored values: this
// instance's key (what registrar works on) and the product key (registrar_maquina). Same
// behaviour as those functions: a read returns its default when the value is missing or the
// store cannot be read, and creates the key if it is missing; a failing write throws
// RegistryError.

#include "config/StoredKeys.h"

#include <QString>

namespace kv::config {

QString readValue(const QString& name, const QString& fallback);
// With the table's default, or with one computed at run time.
QString readValue(const StoredKey& key);
QString readValue(const StoredKey& key, const QString& fallback);
void writeValue(const QString& name, const QString& value);
void writeValue(const StoredKey& key, const QString& value);

QString readProductValue(const QString& name, const QString& fallback);
QString readProductValue(const StoredKey& key);
void writeProductValue(const QString& name, const QString& value);
void writeProductValue(const StoredKey& key, const QString& value);

}  // namespace kv::config
