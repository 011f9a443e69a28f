#pragma once
// The store under the configuration functions, the migration and kestrava-reg: one SQLite
// database per user (kv::paths::registryDatabase()) laid out like the registry hive
// HKEY_CURRENT_USER.
//
// Layout, for administrators who open the file by hand:
//   reg_keys(id, path, path_fold)
//     path:      "Software\Orvinal\KESTRAVA-2027\Instancia2", as first written, no leading "\"
//     path_fold: the same case-folded; lookups and uniqueness go through it
//   reg_values(id, key_id, name, name_fold, type, data)
//     type: the registry's type numbers (1 REG_SZ, 2 REG_EXPAND_SZ, 3 REG_BINARY, 4 REG_DWORD,
//           7 REG_MULTI_SZ, 11 REG_QWORD); the program writes and reads only REG_SZ (text data)
//     name "" is the key's default value ("@" in .reg files)
// Every ancestor of a key exists as a row of its own, as in the registry.
//
// Concurrency: WAL journal and a busy time-out, so up to four processes read and write at once;
// every change runs in an immediate transaction, so a writer never fails half-way on a lock.
// A Conexao lives for one call of the functions above it and is closed at its end.

#include "config/StoreErrors.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>
#include <type_traits>

struct sqlite3;

namespace kv::reg {

enum TipoValor : int {
  REG_NONE = 0,
  REG_SZ = 1,
  REG_EXPAND_SZ = 2,
  REG_BINARY = 3,
  REG_DWORD = 4,
  REG_DWORD_BIG_ENDIAN = 5,
  REG_LINK = 6,
  REG_MULTI_SZ = 7,
  REG_QWORD = 11,
};

// "REG_SZ", "REG_DWORD", ... or "REG_0x<n>" for a number without a name.
QString NomeTipo(int tipo);

struct Valor {
  QString nome;        // as first written; "" for the default value
  int tipo = REG_SZ;
  QString texto;       // REG_SZ data
  QByteArray dados;    // raw data of any other type
};

struct Chave {
  qint64 id = 0;
  QString caminho;     // as stored, no leading "\"
};

// A key path as the program and the tool write it ("\Software\X", "Software\X\"), reduced to
// the stored form "Software\X". Throws RegistryError for an empty component ("A\\B").
QString NormalizarCaminho(const QString& caminho);

// Case-folded form used to compare key paths and value names.
QString Dobrar(const QString& texto);

class Conexao {
 public:
  enum class Modo {
    // Opens an existing store only; never creates the file or its tables. A missing store
    // reads as empty.
    Leitura,
    // Creates the store (folder, file, tables) when missing.
    Escrita,
  };

  // Throws StoreUnavailable when the store cannot be opened in the mode asked for. A
  // Leitura connection on a store that does not exist yet opens "empty" instead.
  explicit Conexao(Modo modo, const QString& arquivo = QString());
  ~Conexao();
  Conexao(const Conexao&) = delete;
  Conexao& operator=(const Conexao&) = delete;

  bool vazio() const { return db_ == nullptr || !temTabelas_; }

  // Runs `corpo` inside BEGIN IMMEDIATE ... COMMIT; rolls back and rethrows on any exception.
  // Nested calls join the outer transaction.
  template <typename F>
  auto transacao(F&& corpo) -> decltype(corpo()) {
    if (nivel_ > 0) return corpo();
    iniciar();
    try {
      if constexpr (std::is_void_v<decltype(corpo())>) {
        corpo();
        confirmar();
      } else {
        auto r = corpo();
        confirmar();
        return r;
      }
    } catch (...) {
      desfazer();
      throw;
    }
  }

  std::optional<Chave> abrirChave(const QString& caminho);
  // Creates the key and its missing ancestors; keeps the case of parts that already exist.
  Chave criarChave(const QString& caminho);
  // Deletes the key, its subkeys and all their values; false when it did not exist.
  bool excluirChave(const QString& caminho);
  // The key itself (when it exists) and every key below it, parents before children, siblings
  // in case-insensitive order. An empty path means the whole hive.
  QList<Chave> arvore(const QString& caminho);
  // Direct subkeys only, in case-insensitive order.
  QList<Chave> subchaves(const QString& caminho);

  std::optional<Valor> lerValor(qint64 chave, const QString& nome);
  // The stored text of a REG_SZ value; throws RegistryError for a value of another type.
  std::optional<QString> lerTexto(const Chave& chave, const QString& nome);
  // Values in the order they were first written.
  QList<Valor> valores(qint64 chave);
  void gravarValor(qint64 chave, const Valor& valor);
  void gravarTexto(qint64 chave, const QString& nome, const QString& texto);
  bool excluirValor(qint64 chave, const QString& nome);

  const QString& arquivo() const { return arquivo_; }

 private:
  void iniciar();
  void confirmar();
  void desfazer();
  void criarTabelas();
  [[noreturn]] void falha(const char* acao, int rc) const;

  QString arquivo_;
  sqlite3* db_ = nullptr;
  bool temTabelas_ = false;
  bool escrita_ = false;
  int nivel_ = 0;
};

}  // namespace kv::reg
