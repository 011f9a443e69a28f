/*
 * Forwards each read and write to registrar or registrar_maquina as an operation word, a name and
 * a text; the StoredKey overloads unpack the table entry and go through the QString ones.
 */
#include "config/Settings.h"

#include "config/funcoes.h"

namespace kv::config {

namespace {

// Both functions compare this word exactly and treat one they don't know as a write, so a
// misspelling here would store the fallback over the value.
const QString kRead = QStringLiteral("ler");
const QString kWrite = QStringLiteral("escrever");

}  // namespace

QString readValue(const QString& name, const QString& fallback) { return registrar(kRead, name, fallback); }

QString readValue(const StoredKey& key) {
  return readValue(QString::fromLatin1(key.name), QString::fromLatin1(key.fallback));
}

// Ignores key.fallback, which is empty for entries such as kStorage.
QString readValue(const StoredKey& key, const QString& fallback) {
  return readValue(QString::fromLatin1(key.name), fallback);
}

void writeValue(const QString& name, const QString& value) { registrar(kWrite, name, value); }

void writeValue(const StoredKey& key, const QString& value) { writeValue(QString::fromLatin1(key.name), value); }

QString readProductValue(const QString& name, const QString& fallback) {
  return registrar_maquina(kRead, name, fallback);
}

QString readProductValue(const StoredKey& key) {
  return readProductValue(QString::fromLatin1(key.name), QString::fromLatin1(key.fallback));
}

void writeProductValue(const QString& name, const QString& value) { registrar_maquina(kWrite, name, value); }

void writeProductValue(const StoredKey& key, const QString& value) {
  writeProductValue(QString::fromLatin1(key.name), value);
}

}  // namespace kv::config
