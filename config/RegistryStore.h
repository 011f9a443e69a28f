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
// A Connection lives for one call of the functions above it and is closed at its end.

#include "config/StoreErrors.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>
#include <type_traits>

struct sqlite3;

namespace kv::reg {

enum ValueType : int {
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
QString TypeName(int type);

struct Value {
  QString name;        // as first written; "" for the default value
  int type = REG_SZ;
  QString text;        // REG_SZ data
  QByteArray data;     // raw data of any other type
};

struct Key {
  qint64 id = 0;
  QString path;        // as stored, no leading "\"
};

// A key path as the program and the tool write it ("\Software\X", "Software\X\"), reduced to
// the stored form "Software\X". Throws RegistryError for an empty component ("A\\B").
QString NormalizePath(const QString& path);

// Case-folded form used to compare key paths and value names.
QString Fold(const QString& text);

class Connection {
 public:
  enum class Mode {
    // Opens an existing store only; never creates the file or its tables. A missing store
    // reads as empty.
    Read,
    // Creates the store (folder, file, tables) when missing.
    Write,
  };

  // Throws StoreUnavailable when the store cannot be opened in the mode asked for. A
  // Read connection on a store that does not exist yet opens "empty" instead.
  explicit Connection(Mode mode, const QString& file = QString());
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool isEmpty() const { return db_ == nullptr || !hasTables_; }

  // Runs `body` inside BEGIN IMMEDIATE ... COMMIT; rolls back and rethrows on any exception.
  // Nested calls join the outer transaction.
  template <typename F>
  auto transaction(F&& body) -> decltype(body()) {
    if (depth_ > 0) return body();
    begin();
    try {
      if constexpr (std::is_void_v<decltype(body())>) {
        body();
        commit();
      } else {
        auto r = body();
        commit();
        return r;
      }
    } catch (...) {
      rollback();
      throw;
    }
  }

  std::optional<Key> openKey(const QString& path);
  // Creates the key and its missing ancestors; keeps the case of parts that already exist.
  Key createKey(const QString& path);
  // Deletes the key, its subkeys and all their values; false when it did not exist.
  bool deleteKey(const QString& path);
  // The key itself (when it exists) and every key below it, parents before children, siblings
  // in case-insensitive order. An empty path means the whole hive.
  QList<Key> tree(const QString& path);
  // Direct subkeys only, in case-insensitive order.
  QList<Key> subkeys(const QString& path);

  std::optional<Value> readValue(qint64 key, const QString& name);
  // The stored text of a REG_SZ value; throws RegistryError for a value of another type.
  std::optional<QString> readText(const Key& key, const QString& name);
  // Values in the order they were first written.
  QList<Value> values(qint64 key);
  void writeValue(qint64 key, const Value& value);
  void writeText(qint64 key, const QString& name, const QString& text);
  bool deleteValue(qint64 key, const QString& name);

  const QString& file() const { return file_; }

 private:
  void begin();
  void commit();
  void rollback();
  void createTables();
  [[noreturn]] void fail(const char* action, int rc) const;

  QString file_;
  sqlite3* db_ = nullptr;
  bool hasTables_ = false;
  bool writable_ = false;
  int depth_ = 0;
};

}  // namespace kv::reg
