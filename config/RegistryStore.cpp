/*
 * Keeps a tree of registry keys and values in two SQLite tables. Opening a Connection settles the
 * file, its permissions and its schema; after that, openKey and createKey turn a path into a row
 * id, and the value methods work on that id. Paths and names are compared through their folded
 * copies, while the spelling first written is kept for display. Changes to several rows run inside
 * transaction(), which relies on begin, commit, rollback and the shared depth_ counter. A reading
 * connection to an absent store has no database handle and answers as if empty.
 */
#include "config/RegistryStore.h"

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
void makePrivate(const QByteArray& name) {
  const int fd = ::open(name.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  // Checking and changing go through the same descriptor, so both concern the same file. Mode 0644
  // has bits in 077 and is narrowed; 0600 has none and is left alone. Files of another user are
  // skipped.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) != 0)
    ::fchmod(fd, 0600);
  ::close(fd);
}

// Four instances and a tool share the file; a writer holds the lock for a few milliseconds, so
// ten seconds only runs out when something is badly stuck.
constexpr int kBusyWaitMs = 10000;
// Compared with the file's user_version, which createTables sets with a literal 1; the two must
// change together, or each writing open would run the table creation again.
constexpr int kSchemaVersion = 1;

// sqlite3_errmsg describes the latest call on the handle, so this must run before any other call
// on it. Without a handle the text comes from the result code alone.
[[noreturn]] void throwUnavailable(sqlite3* db, const QString& fileName, const char* action, int rc) {
  const char* msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  throw StoreUnavailable(QStringLiteral("configuration store %1: %2 failed: %3")
                                .arg(fileName, QString::fromLatin1(action), QString::fromUtf8(msg))
                                .toStdString());
}

// One prepared statement; parameters are always bound, never pasted into the SQL.
class Statement {
 public:
  // When preparing fails the destructor does not run, but SQLite then leaves st_ null, so there is
  // nothing to finalize.
  Statement(sqlite3* db, const QString& fileName, const char* sql) : db_(db), file_(fileName) {
    int rc = sqlite3_prepare_v2(db, sql, -1, &st_, nullptr);
    if (rc != SQLITE_OK) throwUnavailable(db_, file_, "prepare", rc);
  }
  ~Statement() { sqlite3_finalize(st_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Parameters count from 1. SQLITE_TRANSIENT makes SQLite copy the bytes, which is needed because
  // `u` is gone when this returns and the statement runs later.
  Statement& text(int i, const QString& s) {
    QByteArray u = s.toUtf8();
    check(sqlite3_bind_text(st_, i, u.constData(), int(u.size()), SQLITE_TRANSIENT));
    return *this;
  }
  Statement& integer(int i, qint64 v) {
    check(sqlite3_bind_int64(st_, i, v));
    return *this;
  }
  Statement& blob(int i, const QByteArray& b) {
    check(sqlite3_bind_blob(st_, i, b.constData(), int(b.size()), SQLITE_TRANSIENT));
    return *this;
  }

  // true for a row, false when done.
  bool step() {
    int rc = sqlite3_step(st_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    // A lock that outlasts the busy time-out ends up here too, as an exception and not as "no
    // row".
    throwUnavailable(db_, file_, "statement", rc);
  }
  void run() {
    while (step()) {
    }
  }

  // Result columns count from 0, unlike the parameters above.
  qint64 integerAt(int i) const { return sqlite3_column_int64(st_, i); }
  QString textAt(int i) const {
    // The text is fetched before its length, since fetching may convert the column and the length
    // must be that of the UTF-8 form. SQL NULL becomes a null QString.
    const char* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, i));
    return p ? QString::fromUtf8(p, sqlite3_column_bytes(st_, i)) : QString();
  }
  QByteArray blobAt(int i) const {
    // SQLite gives a null pointer for a zero-length blob as well as for NULL; both come back as an
    // empty array.
    const void* p = sqlite3_column_blob(st_, i);
    return p ? QByteArray(static_cast<const char*>(p), sqlite3_column_bytes(st_, i)) : QByteArray();
  }

 private:
  void check(int rc) {
    if (rc != SQLITE_OK) throwUnavailable(db_, file_, "bind", rc);
  }
  sqlite3* db_;
  // A reference, not a copy: the file name passed in must outlive the statement. The methods below
  // pass the connection's own member.
  const QString& file_;
  sqlite3_stmt* st_ = nullptr;
};

// Splitting an empty string would give one empty part, hence the separate case.
QStringList pathParts(const QString& folded) {
  return folded.isEmpty() ? QStringList() : folded.split(QLatin1Char('\\'));
}

// Parents before children, siblings by their folded names.
bool beforeInTree(const QString& a, const QString& b) {
  // Compares part by part, because as whole strings "a b" would sort between "a" and its child
  // "a\c": a space comes before a backslash.
  const QStringList pa = pathParts(a), pb = pathParts(b);
  for (qsizetype i = 0; i < std::min(pa.size(), pb.size()); ++i) {
    int c = pa[i].compare(pb[i]);
    if (c != 0) return c < 0;
  }
  // With all common parts equal, the shorter path is the ancestor and goes first.
  return pa.size() < pb.size();
}

}  // namespace

QString TypeName(int type) {
  switch (type) {
    case REG_NONE: return QStringLiteral("REG_NONE");
    case REG_SZ: return QStringLiteral("REG_SZ");
    case REG_EXPAND_SZ: return QStringLiteral("REG_EXPAND_SZ");
    case REG_BINARY: return QStringLiteral("REG_BINARY");
    case REG_DWORD: return QStringLiteral("REG_DWORD");
    case REG_DWORD_BIG_ENDIAN: return QStringLiteral("REG_DWORD_BIG_ENDIAN");
    case REG_LINK: return QStringLiteral("REG_LINK");
    case REG_MULTI_SZ: return QStringLiteral("REG_MULTI_SZ");
    case REG_QWORD: return QStringLiteral("REG_QWORD");
    // A type number 32, for example, gives "REG_0x20".
    default: return QStringLiteral("REG_0x%1").arg(type, 0, 16);
  }
}

// Its results are stored in path_fold and name_fold and compared with again on every lookup, so a
// change to the folding would make existing rows impossible to find.
QString Fold(const QString& text) { return text.toCaseFolded(); }

QString NormalizePath(const QString& path) {
  QString c = path;
  // One leading backslash is dropped, but all trailing ones. "\Software\X\\" gives "Software\X",
  // while "\\Software" keeps an empty first part and is refused below. "\" alone gives "", the
  // root.
  if (c.startsWith(QLatin1Char('\\'))) c.remove(0, 1);
  while (c.endsWith(QLatin1Char('\\'))) c.chop(1);
  if (c.isEmpty()) return c;
  for (const QString& p : c.split(QLatin1Char('\\'))) {
    if (p.isEmpty())
      throw RegistryError(QStringLiteral("invalid key path \"%1\": empty key name").arg(path).toStdString());
  }
  return c;
}

Connection::Connection(Mode mode, const QString& fileName)
    : file_(fileName.isEmpty() ? kv::paths::registryDatabase() : fileName),
      writable_(mode == Mode::Write) {
  const QByteArray name = QFile::encodeName(file_);
  bool existed = QFileInfo::exists(file_);
  if (!writable_ && !existed) return;  // nothing stored yet: reads find nothing
  if (writable_ && !existed) {
    // SQLite can create the file but not the folder around it.
    QString folder = QFileInfo(file_).absolutePath();
    if (!kv::paths::ensureFolder(folder))
      throw StoreUnavailable(
          QStringLiteral("configuration store %1: cannot create the folder %2").arg(file_, folder).toStdString());
  }
  // A reading connection also asks for read-write first, since reading a WAL database normally
  // involves writing its shared-memory file. It leaves out the create flag, so a store that
  // vanished since the check above is an error and not a new empty file.
  int flags = SQLITE_OPEN_READWRITE | (writable_ ? SQLITE_OPEN_CREATE : 0);
  int rc = sqlite3_open_v2(name.constData(), &db_, flags, nullptr);
  if (rc != SQLITE_OK && !writable_) {
    // A store we may read but not write (copied in read-only, say) still answers reads.
    sqlite3_close(db_);
    db_ = nullptr;
    rc = sqlite3_open_v2(name.constData(), &db_, SQLITE_OPEN_READONLY, nullptr);
  }
  if (rc != SQLITE_OK) {
    // The message belongs to the handle, so it is copied before the handle is closed. SQLite
    // usually hands back a handle even when opening fails, and that one must be closed as well.
    QString msg = QString::fromUtf8(db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc));
    sqlite3_close(db_);
    db_ = nullptr;
    throw StoreUnavailable(QStringLiteral("configuration store %1: cannot open: %2").arg(file_, msg).toStdString());
  }
  // The store holds the operator's passwords (in their protected forms): the user's alone, at
  // every open and not only at creation, so a store copied in or widened by hand is narrowed too
  // (with the journal files SQLite keeps beside it).
  for (const char* suffix : {"", "-wal", "-shm"}) makePrivate(name + suffix);
  // Set before the first statement, so that reading the version already waits for a writer instead
  // of failing at once.
  sqlite3_busy_timeout(db_, kBusyWaitMs);
  sqlite3_extended_result_codes(db_, 1);
  try {
    qint64 version = 0;
    {
      // The inner scope finalizes this statement before createTables runs; left open after its
      // row, it would still be reading the database and stand in the way of the journal mode
      // change.
      Statement c(db_, file_, "PRAGMA user_version");
      if (c.step()) version = c.integerAt(0);
    }
    // A new SQLite file has version 0, so a reading connection that meets one before its tables
    // exist treats it as empty.
    hasTables_ = version >= kSchemaVersion;
    if (!hasTables_ && writable_) createTables();
  } catch (...) {
    // A constructor that throws gets no destructor call, so the handle is closed here.
    sqlite3_close(db_);
    db_ = nullptr;
    throw;
  }
}

Connection::~Connection() {
  if (db_) sqlite3_close(db_);
}

void Connection::fail(const char* action, int rc) const { throwUnavailable(db_, file_, action, rc); }

void Connection::createTables() {
  // The journal mode needs the file to itself for a moment; a process that starts at the same
  // time as another may find it busy, which the busy handler does not always cover.
  for (int attempt = 0;; ++attempt) {
    int rc = sqlite3_exec(db_, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) break;
    // Extended result codes are on, and the basic code is their low byte: 517
    // (SQLITE_BUSY_SNAPSHOT) & 0xff is 5, SQLITE_BUSY. Other errors would not pass by waiting, so
    // they end the loop.
    if ((rc & 0xff) != SQLITE_BUSY && (rc & 0xff) != SQLITE_LOCKED) fail("journal_mode", rc);
    // Counts the sleeps below and not the time spent inside SQLite: 500 * 20 is 10000 and still
    // goes on, so attempt 501 is the one that gives up.
    if (attempt * 20 > kBusyWaitMs) fail("journal_mode", rc);
    QThread::msleep(20);
  }
  // Two processes may both find the version at 0 and get here. The second waits for the write
  // lock, and IF NOT EXISTS then lets it pass over what the first has made.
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
    // The version is set last and in the same transaction, so no other process can see version 1
    // without the tables.
    for (const char* sql : ddl) {
      int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
      if (rc != SQLITE_OK) fail("create tables", rc);
    }
  });
  hasTables_ = true;
}

void Connection::begin() {
  if (!db_) throw StoreUnavailable("configuration store is not open");
  // A writer takes the write lock at the start, so it waits here and not between its reads and its
  // first change, where another writer could have come first.
  int rc = sqlite3_exec(db_, writable_ ? "BEGIN IMMEDIATE" : "BEGIN", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) fail("begin", rc);
  ++depth_;
}

// If COMMIT fails, depth_ stays as it was and the transaction may still be open; rollback() clears
// both.
void Connection::commit() {
  int rc = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) fail("commit", rc);
  --depth_;
}

void Connection::rollback() {
  // After some errors, such as a full disk, SQLite has already rolled back by itself, and a second
  // ROLLBACK would be an error. Autocommit is 0 only while a transaction is open. The result is
  // ignored so that the first error is the one reported.
  if (sqlite3_get_autocommit(db_) == 0) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  depth_ = 0;
}

std::optional<Key> Connection::openKey(const QString& path) {
  QString c = NormalizePath(path);
  // The path is checked first, so a malformed one throws even on an empty store. The root has no
  // row and is reported as not found.
  if (isEmpty() || c.isEmpty()) return std::nullopt;
  Statement q(db_, file_, "SELECT id, path FROM reg_keys WHERE path_fold = ?1");
  q.text(1, Fold(c));
  if (!q.step()) return std::nullopt;
  return Key{q.integerAt(0), q.textAt(1)};
}

Key Connection::createKey(const QString& path) {
  const QString c = NormalizePath(path);
  if (c.isEmpty()) throw RegistryError("the root of the store is not a key that can be written");
  if (!writable_ || !db_) throw StoreUnavailable("configuration store opened for reading only");
  // One transaction for the whole chain, so a failure half-way leaves no ancestors behind; inside
  // a caller's transaction it joins that one.
  return transaction([&] {
    Key current;
    QString typedPath;  // path as the caller wrote it, up to the current part
    for (const QString& part : c.split(QLatin1Char('\\'))) {
      typedPath = typedPath.isEmpty() ? part : typedPath + QLatin1Char('\\') + part;
      if (auto existing = openKey(typedPath)) {
        current = *existing;
        continue;
      }
      // New parts are added to the stored spelling of the parent. With "Software\Orvinal" present,
      // "software\orvinal\New" is stored as "Software\Orvinal\New", and its folded form is the
      // same from either spelling.
      QString stored = current.path.isEmpty() ? part : current.path + QLatin1Char('\\') + part;
      Statement ins(db_, file_, "INSERT INTO reg_keys(path, path_fold) VALUES(?1, ?2)");
      ins.text(1, stored).text(2, Fold(typedPath)).run();
      current = Key{sqlite3_last_insert_rowid(db_), stored};
    }
    return current;
  });
}

QList<Key> Connection::tree(const QString& path) {
  QList<Key> r;
  const QString c = NormalizePath(path);
  if (isEmpty()) return r;
  QList<std::pair<QString, Key>> list;
  if (c.isEmpty()) {
    Statement q(db_, file_, "SELECT id, path, path_fold FROM reg_keys");
    while (q.step()) list.append({q.textAt(2), Key{q.integerAt(0), q.textAt(1)}});
  } else {
    // Every descendant's folded path starts with the folded path and "\"; "]" is the character
    // right after "\", so the range is exactly the subtree and uses the unique index.
    const QString d = Fold(c);
    Statement q(db_, file_,
              "SELECT id, path, path_fold FROM reg_keys"
              " WHERE path_fold = ?1 OR (path_fold >= ?2 AND path_fold < ?3)");
    // For "software\x" the range takes in "software\x\a" but not "software\xy", because "y" sorts
    // after "]".
    q.text(1, d).text(2, d + QLatin1Char('\\')).text(3, d + QLatin1Char(']'));
    while (q.step()) list.append({q.textAt(2), Key{q.integerAt(0), q.textAt(1)}});
  }
  std::sort(list.begin(), list.end(),
            [](const auto& a, const auto& b) { return beforeInTree(a.first, b.first); });
  for (auto& [folded, key] : list) r.append(key);
  return r;
}

QList<Key> Connection::subkeys(const QString& path) {
  const QString c = NormalizePath(path);
  // Levels count from 1. Below "Software" the wanted depth is 0 + 2 = 2, and "Software\X", with
  // one backslash, matches; the key itself has depth 1 and drops out. The whole subtree is read
  // and then filtered.
  const qsizetype depth = c.isEmpty() ? 1 : c.count(QLatin1Char('\\')) + 2;
  QList<Key> r;
  for (const Key& k : tree(c)) {
    if (k.path.count(QLatin1Char('\\')) + 1 == depth) r.append(k);
  }
  return r;
}

bool Connection::deleteKey(const QString& path) {
  const QString c = NormalizePath(path);
  if (c.isEmpty()) throw RegistryError("the root of the store cannot be deleted");
  if (isEmpty()) return false;
  const QString d = Fold(c);
  return transaction([&] {
    static const char* const filter =
        "path_fold = ?1 OR (path_fold >= ?2 AND path_fold < ?3)";
    // Values go first, since they are found through the key rows that the second statement
    // removes. They are deleted explicitly because SQLite follows ON DELETE CASCADE only while
    // foreign key enforcement is switched on.
    Statement v(db_, file_,
              (QByteArray("DELETE FROM reg_values WHERE key_id IN (SELECT id FROM reg_keys WHERE ") +
               filter + ")")
                  .constData());
    v.text(1, d).text(2, d + QLatin1Char('\\')).text(3, d + QLatin1Char(']')).run();
    Statement k(db_, file_, (QByteArray("DELETE FROM reg_keys WHERE ") + filter).constData());
    k.text(1, d).text(2, d + QLatin1Char('\\')).text(3, d + QLatin1Char(']')).run();
    // Counts the rows of the latest DELETE, the one on keys, so a key without values still reports
    // true.
    return sqlite3_changes(db_) > 0;
  });
}

std::optional<Value> Connection::readValue(qint64 key, const QString& name) {
  if (isEmpty()) return std::nullopt;
  Statement q(db_, file_,
            "SELECT name, type, data FROM reg_values WHERE key_id = ?1 AND name_fold = ?2");
  q.integer(1, key).text(2, Fold(name));
  if (!q.step()) return std::nullopt;
  Value v;
  v.name = q.textAt(0);
  v.type = int(q.integerAt(1));
  if (v.type == REG_SZ)
    v.text = q.textAt(2);
  else
    v.data = q.blobAt(2);
  return v;
}

// nullopt means that the value is absent; one that exists but holds no characters comes back as an
// empty text.
std::optional<QString> Connection::readText(const Key& key, const QString& name) {
  auto v = readValue(key.id, name);
  if (!v) return std::nullopt;
  if (v->type != REG_SZ)
    throw RegistryError(QStringLiteral("the value \"%1\" of key \"\\%2\" is %3, not a text (REG_SZ)")
                            .arg(v->name, key.path, TypeName(v->type))
                            .toStdString());
  return v->text;
}

QList<Value> Connection::values(qint64 key) {
  QList<Value> r;
  if (isEmpty()) return r;
  // Overwriting a value updates its row and keeps the id, so it also keeps its place in this
  // order.
  Statement q(db_, file_, "SELECT name, type, data FROM reg_values WHERE key_id = ?1 ORDER BY id");
  q.integer(1, key);
  while (q.step()) {
    Value v;
    v.name = q.textAt(0);
    v.type = int(q.integerAt(1));
    if (v.type == REG_SZ)
      v.text = q.textAt(2);
    else
      v.data = q.blobAt(2);
    r.append(v);
  }
  return r;
}

void Connection::writeValue(qint64 key, const Value& value) {
  if (!writable_ || !db_) throw StoreUnavailable("configuration store opened for reading only");
  // The name keeps the case it was first written with, as the registry does.
  Statement q(db_, file_,
            "INSERT INTO reg_values(key_id, name, name_fold, type, data) VALUES(?1, ?2, ?3, ?4, ?5)"
            " ON CONFLICT(key_id, name_fold) DO UPDATE SET type = excluded.type, data = excluded.data");
  // `key` must be an id from openKey or createKey. No transaction is opened here, so a caller who
  // needs several writes to stand or fall together wraps them in one.
  q.integer(1, key).text(2, value.name).text(3, Fold(value.name)).integer(4, value.type);
  // The type decides which field is stored; the other one is ignored. The reading methods make the
  // same choice.
  if (value.type == REG_SZ)
    q.text(5, value.text);
  else
    q.blob(5, value.data);
  q.run();
}

void Connection::writeText(qint64 key, const QString& name, const QString& text) {
  Value v;
  v.name = name;
  v.type = REG_SZ;
  v.text = text;
  writeValue(key, v);
}

bool Connection::deleteValue(qint64 key, const QString& name) {
  // Unlike the reading methods, which answer "nothing there" on an absent store, this throws
  // unless the connection was opened for writing.
  if (!writable_ || !db_) throw StoreUnavailable("configuration store opened for reading only");
  Statement q(db_, file_, "DELETE FROM reg_values WHERE key_id = ?1 AND name_fold = ?2");
  q.integer(1, key).text(2, Fold(name)).run();
  // False when the key had no value of that name.
  return sqlite3_changes(db_) > 0;
}

}  // namespace kv::reg
