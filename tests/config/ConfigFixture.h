#pragma once
// Each test gets its own empty store, home and program folders, and starts as instance 1.

#include "config/RegistryStore.h"
#include "config/funcoes.h"
#include "platform/Paths.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <QDir>

#include <ostream>

// Readable failure messages.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    raiz_ = kv::test::freshFolder(QStringLiteral("config"));
    for (const char* pasta : {"home", "config", "data"}) QDir().mkpath(raiz_ + "/" + pasta);
    qputenv("HOME", QFile::encodeName(raiz_ + "/home"));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(raiz_ + "/config"));
    qputenv("XDG_DATA_HOME", QFile::encodeName(raiz_ + "/data"));
    comoInstancia(1);
  }
  void TearDown() override { comoInstancia(1); }

  static void comoInstancia(int n) {
    InstanceID = n;
    RAIZINI_INSTANCIA = RaizInstancia(n);
  }

  // What is stored, looked at without going through the functions under test.
  static bool chaveExiste(const QString& caminho) {
    kv::reg::Connection c(kv::reg::Connection::Mode::Read);
    return c.openKey(caminho).has_value();
  }
  static std::optional<kv::reg::Value> valorGuardado(const QString& caminho, const QString& nome) {
    kv::reg::Connection c(kv::reg::Connection::Mode::Read);
    auto k = c.openKey(caminho);
    if (!k) return std::nullopt;
    return c.readValue(k->id, nome);
  }
  // A value of another type, as a hand edit of the file could leave it.
  static void gravarDword(const QString& caminho, const QString& nome, quint32 v) {
    kv::reg::Connection c(kv::reg::Connection::Mode::Write);
    kv::reg::Key k = c.createKey(caminho);
    kv::reg::Value val;
    val.name = nome;
    val.type = kv::reg::REG_DWORD;
    val.data = QByteArray(reinterpret_cast<const char*>(&v), 4);
    c.writeValue(k.id, val);
  }

  QString raiz_;
};
