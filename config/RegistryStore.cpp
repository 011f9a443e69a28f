#include "config/Registro.h"

#include "platform/Paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <sqlite3.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace kv::reg {
namespace {

// Narrows a file of this user to 0600 through a descriptor, never through a symbolic link
// (a link's target may not be ours to change). A file that is absent is left so.
void tornarPrivado(const QByteArray& nome) {
  const int fd = ::open(nome.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) != 0)
    ::fchmod(fd, 0600);
  ::close(fd);
}

// Four instances and a tool share the file; a writer holds the lock for a few milliseconds, so
// ten seconds only runs out when something is badly stuck.
constexpr int kEsperaOcupadoMs = 10000;
constexpr int kVersaoEsquema = 1;

[[noreturn]] void lancar(sqlite3* db, const QString& arquivo, const char* acao, int rc) {
  const char* msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  throw StoreUnavailable(QStringLiteral("configuration store %1: %2 failed: %3")
                                .arg(arquivo, QString::fromLatin1(acao), QString::fromUtf8(msg))
                                .toStdString());
}

// One prepared statement; parameters are always bound, never pasted into the SQL.
class Comando {
 public:
  Comando(sqlite3* db, const QString& arquivo, const char* sql) : db_(db), file_(arquivo) {
    int rc = sqlite3_prepare_v2(db, sql, -1, &st_, nullptr);
    if (rc != SQLITE_OK) lancar(db_, file_, "prepare", rc);
  }
  ~Comando() { sqlite3_finalize(st_); }
  Comando(const Comando&) = delete;
  Comando& operator=(const Comando&) = delete;

  Comando& texto(int i, const QString& s) {
    QByteArray u = s.toUtf8();
    check(sqlite3_bind_text(st_, i, u.constData(), int(u.size()), SQLITE_TRANSIENT));
    return *this;
  }
  Comando& inteiro(int i, qint64 v) {
    check(sqlite3_bind_int64(st_, i, v));
    return *this;
  }
  Comando& blob(int i, const QByteArray& b) {
    check(sqlite3_bind_blob(st_, i, b.constData(), int(b.size()), SQLITE_TRANSIENT));
    return *this;
  }

  // true for a row, false when done.
  bool passo() {
    int rc = sqlite3_step(st_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    lancar(db_, file_, "statement", rc);
  }
  void executar() {
    while (passo()) {
    }
  }

  qint64 colInteiro(int i) const { return sqlite3_column_int64(st_, i); }
  QString colTexto(int i) const {
    const char* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, i));
    return p ? QString::fromUtf8(p, sqlite3_column_bytes(st_, i)) : QString();
  }
  QByteArray colBlob(int i) const {
    const void* p = sqlite3_column_blob(st_, i);
    return p ? QByteArray(static_cast<const char*>(p), sqlite3_column_bytes(st_, i)) : QByteArray();
  }

 private:
  void check(int rc) {
    if (rc != SQLITE_OK) lancar(db_, file_, "bind", rc);
  }
  sqlite3* db_;
  const QString& file_;
  sqlite3_stmt* st_ = nullptr;
};

QStringList partes(const QString& dobrado) {
  return dobrado.isEmpty() ? QStringList() : dobrado.split(QLatin1Char('\\'));
}

// Parents before children, siblings by their folded names.
bool antesNaArvore(const QString& a, const QString& b) {
  const QStringList pa = partes(a), pb = partes(b);
  for (qsizetype i = 0; i < std::min(pa.size(), pb.size()); ++i) {
    int c = pa[i].compare(pb[i]);
    if (c != 0) return c < 0;
  }
  return pa.size() < pb.size();
}

}  // namespace

QString TypeName(int tipo) {
  switch (tipo) {
    case REG_NONE: return QStringLiteral("REG_NONE");
    case REG_SZ: return QStringLiteral("REG_SZ");
    case REG_EXPAND_SZ: return QStringLiteral("REG_EXPAND_SZ");
    case REG_BINARY: return QStringLiteral("REG_BINARY");
    case REG_DWORD: return QStringLiteral("REG_DWORD");
    case REG_DWORD_BIG_ENDIAN: return QStringLiteral("REG_DWORD_BIG_ENDIAN");
    case REG_LINK: return QStringLiteral("REG_LINK");
    case REG_MULTI_SZ: return QStringLiteral("REG_MULTI_SZ");
    case REG_QWORD: return QStringLiteral("REG_QWORD");
    default: return QStringLiteral("REG_0x%1").arg(tipo, 0, 16);
  }
}

QString Fold(const QString& texto) { return texto.toCaseFolded(); }

QString NormalizePath(const QString& caminho) {
  QString c = caminho;
  if (c.startsWith(QLatin1Char('\\'))) c.remove(0, 1);
  while (c.endsWith(QLatin1Char('\\'))) c.chop(1);
  if (c.isEmpty()) return c;
  for (const QString& p : c.split(QLatin1Char('\\'))) {
    if (p.isEmpty())
      throw RegistryError(QStringLiteral("invalid key path \"%1\": empty key name").arg(caminho).toStdString());
  }
  return c;
}

Connection::Connection(Mode modo, const QString& arquivo)
    : file_(arquivo.isEmpty() ? kv::paths::registryDatabase() : arquivo),
      writable_(modo == Mode::Write) {
  const QByteArray nome = QFile::encodeName(file_);
  bool existia = QFileInfo::exists(file_);
  if (!writable_ && !existia) return;  // nothing stored yet: reads find nothing
  if (writable_ && !existia) {
    QString pasta = QFileInfo(file_).absolutePath();
    if (!kv::paths::ensureFolder(pasta))
      throw StoreUnavailable(
          QStringLiteral("configuration store %1: cannot create the folder %2").arg(file_, pasta).toStdString());
  }
  int flags = SQLITE_OPEN_READWRITE | (writable_ ? SQLITE_OPEN_CREATE : 0);
  int rc = sqlite3_open_v2(nome.constData(), &db_, flags, nullptr);
  if (rc != SQLITE_OK && !writable_) {
    // A store we may read but not write (copied in read-only, say) still answers reads.
    sqlite3_close(db_);
    db_ = nullptr;
    rc = sqlite3_open_v2(nome.constData(), &db_, SQLITE_OPEN_READONLY, nullptr);
  }
  if (rc != SQLITE_OK) {
    QString msg = QString::fromUtf8(db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc));
    sqlite3_close(db_);
    db_ = nullptr;
    throw StoreUnavailable(QStringLiteral("configuration store %1: cannot open: %2").arg(file_, msg).toStdString());
  }
  // The store holds the operator's passwords (in their protected forms): the user's alone, at
  // every open and not only at creation, so a store copied in or widened by hand is narrowed too
  // (with the journal files SQLite keeps beside it).
  for (const char* sufixo : {"", "-wal", "-shm"}) tornarPrivado(nome + sufixo);
  sqlite3_busy_timeout(db_, kEsperaOcupadoMs);
  sqlite3_extended_result_codes(db_, 1);
  try {
    qint64 versao = 0;
    {
      Comando c(db_, file_, "PRAGMA user_version");
      if (c.passo()) versao = c.colInteiro(0);
    }
    hasTables_ = versao >= kVersaoEsquema;
    if (!hasTables_ && writable_) createTables();
  } catch (...) {
    sqlite3_close(db_);
    db_ = nullptr;
    throw;
  }
}

Connection::~Connection() {
  if (db_) sqlite3_close(db_);
}

void Connection::fail(const char* acao, int rc) const { lancar(db_, file_, acao, rc); }

void Connection::createTables() {
  // The journal mode needs the file to itself for a moment; a process that starts at the same
  // time as another may find it busy, which the busy handler does not always cover.
  for (int tentativa = 0;; ++tentativa) {
    int rc = sqlite3_exec(db_, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) break;
    if ((rc & 0xff) != SQLITE_BUSY && (rc & 0xff) != SQLITE_LOCKED) fail("journal_mode", rc);
    if (tentativa * 20 > kEsperaOcupadoMs) fail("journal_mode", rc);
    QThread::msleep(20);
  }
  transaction([&] {
    static const char* const ddl[] = {
        "CREATE TABLE IF NOT EXISTS reg_keys("
        " id INTEGER PRIMARY KEY,"
        " path TEXT NOT NULL,"
        " path_fold TEXT NOT NULL UNIQUE)",
        "CREATE TABLE IF NOT EXISTS reg_values("
        " id INTEGER PRIMARY KEY,"
        " key_id INTEGER NOT NULL REFERENCES reg_keys(id) ON DELETE CASCADE,"
        " name TEXT NOT NULL,"
        " name_fold TEXT NOT NULL,"
        " type INTEGER NOT NULL DEFAULT 1,"
        " data,"
        " UNIQUE(key_id, name_fold))",
        "PRAGMA user_version = 1",
    };
    for (const char* sql : ddl) {
      int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
      if (rc != SQLITE_OK) fail("create tables", rc);
    }
  });
  hasTables_ = true;
}

void Connection::begin() {
  if (!db_) throw StoreUnavailable("configuration store is not open");
  int rc = sqlite3_exec(db_, writable_ ? "BEGIN IMMEDIATE" : "BEGIN", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) fail("begin", rc);
  ++depth_;
}

void Connection::commit() {
  int rc = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) fail("commit", rc);
  --depth_;
}

void Connection::rollback() {
  if (sqlite3_get_autocommit(db_) == 0) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  depth_ = 0;
}

std::optional<Key> Connection::openKey(const QString& caminho) {
  QString c = NormalizePath(caminho);
  if (isEmpty() || c.isEmpty()) return std::nullopt;
  Comando q(db_, file_, "SELECT id, path FROM reg_keys WHERE path_fold = ?1");
  q.texto(1, Fold(c));
  if (!q.passo()) return std::nullopt;
  return Key{q.colInteiro(0), q.colTexto(1)};
}

Key Connection::createKey(const QString& caminho) {
  const QString c = NormalizePath(caminho);
  if (c.isEmpty()) throw RegistryError("the root of the store is not a key that can be written");
  if (!writable_ || !db_) throw StoreUnavailable("configuration store opened for reading only");
  return transaction([&] {
    Key atual;
    QString dado;  // path as the caller wrote it, up to the current part
    for (const QString& parte : c.split(QLatin1Char('\\'))) {
      dado = dado.isEmpty() ? parte : dado + QLatin1Char('\\') + parte;
      if (auto existe = openKey(dado)) {
        atual = *existe;
        continue;
      }
      QString guardado = atual.path.isEmpty() ? parte : atual.path + QLatin1Char('\\') + parte;
      Comando ins(db_, file_, "INSERT INTO reg_keys(path, path_fold) VALUES(?1, ?2)");
      ins.texto(1, guardado).texto(2, Fold(dado)).executar();
      atual = Key{sqlite3_last_insert_rowid(db_), guardado};
    }
    return atual;
  });
}

QList<Key> Connection::tree(const QString& caminho) {
  QList<Key> r;
  const QString c = NormalizePath(caminho);
  if (isEmpty()) return r;
  QList<std::pair<QString, Key>> lista;
  if (c.isEmpty()) {
    Comando q(db_, file_, "SELECT id, path, path_fold FROM reg_keys");
    while (q.passo()) lista.append({q.colTexto(2), Key{q.colInteiro(0), q.colTexto(1)}});
  } else {
    // Every descendant's folded path starts with the folded path and "\"; "]" is the character
    // right after "\", so the range is exactly the subtree and uses the unique index.
    const QString d = Fold(c);
    Comando q(db_, file_,
              "SELECT id, path, path_fold FROM reg_keys"
              " WHERE path_fold = ?1 OR (path_fold >= ?2 AND path_fold < ?3)");
    q.texto(1, d).texto(2, d + QLatin1Char('\\')).texto(3, d + QLatin1Char(']'));
    while (q.passo()) lista.append({q.colTexto(2), Key{q.colInteiro(0), q.colTexto(1)}});
  }
  std::sort(lista.begin(), lista.end(),
            [](const auto& a, const auto& b) { return antesNaArvore(a.first, b.first); });
  for (auto& [dobrado, chave] : lista) r.append(chave);
  return r;
}

QList<Key> Connection::subkeys(const QString& caminho) {
  const QString c = NormalizePath(caminho);
  const qsizetype profundidade = c.isEmpty() ? 1 : c.count(QLatin1Char('\\')) + 2;
  QList<Key> r;
  for (const Key& k : tree(c)) {
    if (k.path.count(QLatin1Char('\\')) + 1 == profundidade) r.append(k);
  }
  return r;
}

bool Connection::deleteKey(const QString& caminho) {
  const QString c = NormalizePath(caminho);
  if (c.isEmpty()) throw RegistryError("the root of the store cannot be deleted");
  if (isEmpty()) return false;
  const QString d = Fold(c);
  return transaction([&] {
    static const char* const filtro =
        "path_fold = ?1 OR (path_fold >= ?2 AND path_fold < ?3)";
    Comando v(db_, file_,
              (QByteArray("DELETE FROM reg_values WHERE key_id IN (SELECT id FROM reg_keys WHERE ") +
               filtro + ")")
                  .constData());
    v.texto(1, d).texto(2, d + QLatin1Char('\\')).texto(3, d + QLatin1Char(']')).executar();
    Comando k(db_, file_, (QByteArray("DELETE FROM reg_keys WHERE ") + filtro).constData());
    k.texto(1, d).texto(2, d + QLatin1Char('\\')).texto(3, d + QLatin1Char(']')).executar();
    return sqlite3_changes(db_) > 0;
  });
}

std::optional<Value> Connection::readValue(qint64 chave, const QString& nome) {
  if (isEmpty()) return std::nullopt;
  Comando q(db_, file_,
            "SELECT name, type, data FROM reg_values WHERE key_id = ?1 AND name_fold = ?2");
  q.inteiro(1, chave).texto(2, Fold(nome));
  if (!q.passo()) return std::nullopt;
  Value v;
  v.name = q.colTexto(0);
  v.type = int(q.colInteiro(1));
  if (v.type == REG_SZ)
    v.text = q.colTexto(2);
  else
    v.data = q.colBlob(2);
  return v;
}

std::optional<QString> Connection::readText(const Key& chave, const QString& nome) {
  auto v = readValue(chave.id, nome);
  if (!v) return std::nullopt;
  if (v->type != REG_SZ)
    throw RegistryError(QStringLiteral("the value \"%1\" of key \"\\%2\" is %3, not a text (REG_SZ)")
                            .arg(v->name, chave.path, TypeName(v->type))
                            .toStdString());
  return v->text;
}

QList<Value> Connection::values(qint64 chave) {
  QList<Value> r;
  if (isEmpty()) return r;
  Comando q(db_, file_, "SELECT name, type, data FROM reg_values WHERE key_id = ?1 ORDER BY id");
  q.inteiro(1, chave);
  while (q.passo()) {
    Value v;
    v.name = q.colTexto(0);
    v.type = int(q.colInteiro(1));
    if (v.type == REG_SZ)
      v.text = q.colTexto(2);
    else
      v.data = q.colBlob(2);
    r.append(v);
  }
  return r;
}

void Connection::writeValue(qint64 chave, const Value& valor) {
  if (!writable_ || !db_) throw StoreUnavailable("configuration store opened for reading only");
  // The name keeps the case it was first written with, as the registry does.
  Comando q(db_, file_,
            "INSERT INTO reg_values(key_id, name, name_fold, type, data) VALUES(?1, ?2, ?3, ?4, ?5)"
            " ON CONFLICT(key_id, name_fold) DO UPDATE SET type = excluded.type, data = excluded.data");
  q.inteiro(1, chave).texto(2, valor.name).texto(3, Fold(valor.name)).inteiro(4, valor.type);
  if (valor.type == REG_SZ)
    q.texto(5, valor.text);
  else
    q.blob(5, valor.data);
  q.executar();
}

void Connection::writeText(qint64 chave, const QString& nome, const QString& texto) {
  Value v;
  v.name = nome;
  v.type = REG_SZ;
  v.text = texto;
  writeValue(chave, v);
}

bool Connection::deleteValue(qint64 chave, const QString& nome) {
  if (!writable_ || !db_) throw StoreUnavailable("configuration store opened for reading only");
  Comando q(db_, file_, "DELETE FROM reg_values WHERE key_id = ?1 AND name_fold = ?2");
  q.inteiro(1, chave).texto(2, Fold(nome)).executar();
  return sqlite3_changes(db_) > 0;
}

}  // namespace kv::reg
