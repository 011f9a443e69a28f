/*
 * Seals and opens short texts with a libsodium secret box, and vets the key file before using it.
 * Both protect and unprotect begin with readKey, which loops until it holds a usable key: a
 * missing file is created, an exposed one is replaced, and a good one is decoded and returned.
 * Creation and replacement share writeNewKey and differ in how the file gets its final name. Since
 * a read may replace the key, even a call to protect can leave earlier values unopenable.
 */
#include "streaming/UserSecret.h"

#include "platform/Log.h"
#include "platform/Paths.h"
#include "platform/PrivateFile.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sodium.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kv::secret {
namespace {

constexpr std::string_view kLog = "segredo";

void initSodium() {
  if (sodium_init() < 0) throw SecretError("libsodium could not be initialised");
}

// Surrounding white space is dropped, so the key file's final newline is accepted, but a foreign
// character inside the text fails the decoding. Empty text would decode successfully to nothing,
// hence its own test.
std::optional<QByteArray> strictBase64(const QString& text) {
  auto r = QByteArray::fromBase64Encoding(text.trimmed().toLatin1(),
                                          QByteArray::AbortOnBase64DecodingErrors);
  if (!r || text.trimmed().isEmpty()) return std::nullopt;
  return *r;
}

// Takes over `fd`: it is closed on success and on failure alike, so callers must not close it. On
// failure the file at `encodedPath` is removed too, and no partial key stays behind.
void writeNewKey(int fd, const QString& path, const QByteArray& encodedPath) {
  unsigned char key[crypto_secretbox_KEYBYTES];
  randombytes_buf(key, sizeof key);
  QByteArray text = QByteArray(reinterpret_cast<const char*>(key), sizeof key).toBase64();
  sodium_memzero(key, sizeof key);
  text.append('\n');
  // The mode given to open is filtered by the umask; this sets exactly 0600 whatever the umask is.
  bool ok = ::fchmod(fd, 0600) == 0;
  ok = ok && ::write(fd, text.constData(), text.size()) == text.size();
  // The content is flushed before the caller goes on, so replaceKey renames only a file whose key
  // has been synced.
  ok = (::fsync(fd) == 0) && ok;
  ::close(fd);
  if (!ok) {
    ::unlink(encodedPath.constData());
    throw SecretError("cannot write the key file " + path.toStdString());
  }
}

// Makes the key file with O_EXCL so two instances starting together cannot each write a
// different key; the loser reads the winner's file.
bool createKey(const QString& path) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  const QByteArray encodedPath = QFile::encodeName(path);
  int fd = ::open(encodedPath.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    // Another instance made the file first; readKey goes round again and reads that one.
    if (errno == EEXIST) return false;
    throw SecretError("cannot create the key file " + path.toStdString() + ": " +
                       std::strerror(errno));
  }
  writeNewKey(fd, path, encodedPath);
  kv::log::info(kLog, "created the per-user key file " + path);
  return true;
}

// A key that others could read may have been copied: what it protects is no longer secret,
// and narrowing the mode now would not take the copy back. A new key takes its place, so the
// values protected under the old one no longer open and the operator is asked for them again.
void replaceKey(const QString& path) {
  // Kept in the same folder so the rename stays within one file system and swaps the file in a
  // single step. A leftover from an interrupted run is removed first, because O_EXCL would refuse
  // it.
  const QString temporaryPath = path + QStringLiteral(".new");
  const QByteArray encodedTemporary = QFile::encodeName(temporaryPath);
  ::unlink(encodedTemporary.constData());
  int fd = ::open(encodedTemporary.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0)
    throw SecretError("cannot replace the key file " + path.toStdString() + ": " + std::strerror(errno));
  writeNewKey(fd, temporaryPath, encodedTemporary);
  if (::rename(encodedTemporary.constData(), QFile::encodeName(path).constData()) != 0) {
    // Saved first, since unlink may overwrite errno before the message is built.
    const int e = errno;
    ::unlink(encodedTemporary.constData());
    throw SecretError("cannot replace the key file " + path.toStdString() + ": " + std::strerror(e));
  }
  kv::log::warning(kLog, "the key file " + path +
                             " was readable by others: replaced by a new key; the streaming password must be entered again");
}

QByteArray readKey() {
  initSodium();
  const QString path = keyFilePath();
  const QByteArray encodedPath = QFile::encodeName(path);
  // Each pass returns, throws, or changes the file and looks again. First use takes two passes,
  // create then read; three cover a file that is missing, then found exposed, then good. The limit
  // stops an endless loop when the file keeps being altered.
  for (int attempt = 0; attempt < 3; ++attempt) {
    // Read and judged through one descriptor: what is checked is what is read.
    const int fd = ::open(encodedPath.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      // Only a missing file leads to creation. A symbolic link at this path fails under O_NOFOLLOW
      // with another error and is reported, not followed.
      if (errno != ENOENT)
        throw SecretError("cannot read the key file " + path.toStdString() + ": " + std::strerror(errno));
      createKey(path);
      continue;
    }
    struct stat st {};
    QByteArray text;
    const bool stated = ::fstat(fd, &st) == 0;
    // A failed fstat is treated as a file of someone else, so the zeroed `st` never counts as a
    // good answer.
    const auto state = stated ? kv::files::judgeSecretFile(st) : kv::files::SecretFileState::NotOwnFile;
    // A key file is 45 bytes; the bound keeps a wrong, large file from being loaded into memory.
    bool ok = state != kv::files::SecretFileState::NotOwnFile && st.st_size < 4096;
    if (ok) {
      text.resize(static_cast<qsizetype>(st.st_size));
      // Fewer bytes than fstat reported counts as a failure. An empty file passes here and is
      // rejected below as damaged.
      ok = ::read(fd, text.data(), static_cast<size_t>(text.size())) == text.size();
    }
    ::close(fd);
    if (!ok) throw SecretError("the key file " + path.toStdString() + " is not a readable file of this user");
    // The exposed key is wiped without being decoded, and the next pass reads its replacement.
    if (state == kv::files::SecretFileState::OpenToOthers) {
      sodium_memzero(text.data(), static_cast<size_t>(text.size()));
      replaceKey(path);
      continue;
    }
    auto key = strictBase64(QString::fromLatin1(text));
    // Wiped before the checks, so the encoded text is also cleared when they throw.
    sodium_memzero(text.data(), static_cast<size_t>(text.size()));
    if (!key || key->size() != int(crypto_secretbox_KEYBYTES))
      throw SecretError("the key file " + path.toStdString() +
                         " is damaged; the stored password cannot be read or protected");
    return *key;
  }
  throw SecretError("the key file " + path.toStdString() + " keeps changing; try again");
}

}  // namespace

QString keyFilePath() { return kv::paths::configFolder() + QStringLiteral("/secret.key"); }

QString protect(const QString& clear) {
  QByteArray key = readKey();
  const QByteArray message = clear.toUtf8();
  // Laid out as nonce (24), tag (16), ciphertext (as long as the UTF-8 text). An empty text still
  // gives 40 bytes, or 56 Base64 characters.
  QByteArray out(int(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES) + message.size(),
                   '\0');
  auto* nonce = reinterpret_cast<unsigned char*>(out.data());
  // Drawn anew for each value, because reusing a nonce under the same key would break the secrecy
  // of both texts.
  randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
  crypto_secretbox_easy(nonce + crypto_secretbox_NONCEBYTES,
                        reinterpret_cast<const unsigned char*>(message.constData()),
                        message.size(), nonce,
                        reinterpret_cast<const unsigned char*>(key.constData()));
  sodium_memzero(key.data(), key.size());
  return QString::fromLatin1(out.toBase64());
}

std::optional<QString> unprotect(const QString& stored) {
  auto bytes = strictBase64(stored);
  const int minimum = int(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES);
  // Decided before readKey, so looking at a plain text neither creates nor replaces a key. A plain
  // text that happens to be Base64 of 40 bytes or more goes on and throws below.
  if (!bytes || bytes->size() < minimum) return std::nullopt;
  QByteArray key = readKey();
  QByteArray clear(bytes->size() - minimum, '\0');
  const auto* nonce = reinterpret_cast<const unsigned char*>(bytes->constData());
  int r = crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(clear.data()),
                                     nonce + crypto_secretbox_NONCEBYTES,
                                     bytes->size() - crypto_secretbox_NONCEBYTES, nonce,
                                     reinterpret_cast<const unsigned char*>(key.constData()));
  sodium_memzero(key.data(), key.size());
  // Nonzero means the tag did not verify, so `clear` must not be used.
  if (r != 0)
    throw SecretError("the stored password is damaged or was protected under another key");
  return QString::fromUtf8(clear);
}

}  // namespace kv::secret
