#pragma once
// Each test gets its own empty store, home and program folders, and starts as instance 1.

#include "config/Registro.h"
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
    kv::reg::Conexao c(kv::reg::Conexao::Modo::Leitura);
    return c.abrirChave(caminho).has_value();
  }
  static std::optional<kv::reg::Valor> valorGuardado(const QString& caminho, const QString& nome) {
    kv::reg::Conexao c(kv::reg::Conexao::Modo::Leitura);
    auto k = c.abrirChave(caminho);
    if (!k) return std::nullopt;
    return c.lerValor(k->id, nome);
  }
  // A value of another type, as a hand edit of the file could leave it.
  static void gravarDword(const QString& caminho, const QString& nome, quint32 v) {
    kv::reg::Conexao c(kv::reg::Conexao::Modo::Escrita);
    kv::reg::Chave k = c.criarChave(caminho);
    kv::reg::Valor val;
    val.nome = nome;
    val.tipo = kv::reg::REG_DWORD;
    val.dados = QByteArray(reinterpret_cast<const char*>(&v), 4);
    c.gravarValor(k.id, val);
  }

  QString raiz_;
};
