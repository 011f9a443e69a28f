/*
 * Obtains the API's bearer token from a per-instance file and checks offered tokens against it. A
 * missing file is first filled by a helper that links a finished temporary file into place. After
 * that, a new file and an old one take the same path: open, check owner and mode on the
 * descriptor, read, validate the format. Failures return nothing, with the reason in `error` when
 * the caller passed one.
 */
#include "remote/ApiToken.h"

#include "platform/Paths.h"
#include "platform/PrivateFile.h"

#include <QFile>
#include <QFileInfo>

#include <sodium.h>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kv::remote {
namespace {

constexpr qsizetype kTokenBytes = 32;

// Upper-case digits are refused too: sodium_bin2hex writes lower case, and TokenMatches compares
// bytes, not values.
bool validToken(const QByteArray& t) {
  if (t.size() != kTokenBytes * 2) return false;
  for (char c : t)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Reads errno, so call it before anything else can change it.
QString systemError(const QString& what, const QString& path) {
  return QStringLiteral("%1 %2: %3").arg(what, path, QString::fromLocal8Bit(std::strerror(errno)));
}

// Writes a new token into a private temporary file and links it into place, so that the
// token file either does not exist or is whole, and is never readable by others for an
// instant. Losing the race to another process is fine: its token is then read.
bool createToken(const QString& path, QString* error) {
  // sodium_init returns 1 when already initialised; only a negative result is a failure.
  if (sodium_init() < 0) {
    if (error) *error = QStringLiteral("the random source cannot be initialised");
    return false;
  }
  unsigned char bytes[kTokenBytes];
  randombytes_buf(bytes, sizeof bytes);
  char hex[kTokenBytes * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
  sodium_memzero(bytes, sizeof bytes);

  // The pid keeps two processes off each other's file; the unlink clears a leftover that would
  // make O_EXCL fail.
  const QByteArray temp = QFile::encodeName(path + QStringLiteral(".%1.tmp").arg(::getpid()));
  ::unlink(temp.constData());
  const int fd = ::open(temp.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    if (error) *error = systemError(QStringLiteral("cannot create"), QFile::decodeName(temp));
    return false;
  }
  const QByteArray content = QByteArray(hex, kTokenBytes * 2) + '\n';
  sodium_memzero(hex, sizeof hex);
  // fchmod sets the exact mode whatever the umask took away, and fsync puts the content on disk
  // before the name appears.
  const bool written = ::fchmod(fd, 0600) == 0 &&
                       ::write(fd, content.constData(), content.size()) == content.size() &&
                       ::fsync(fd) == 0;
  ::close(fd);
  if (!written) {
    if (error) *error = systemError(QStringLiteral("cannot write"), QFile::decodeName(temp));
    ::unlink(temp.constData());
    return false;
  }
  // link() fails with EEXIST where rename() would replace the file, so a token another process has
  // just made survives.
  const int linked = ::link(temp.constData(), QFile::encodeName(path).constData());
  // Saved because the unlink may overwrite errno.
  const int errnoLink = errno;
  ::unlink(temp.constData());
  if (linked != 0 && errnoLink != EEXIST) {
    errno = errnoLink;
    if (error) *error = systemError(QStringLiteral("cannot create"), path);
    return false;
  }
  return true;
}

}  // namespace

QString ApiTokenPath(int instance) {
  return kv::paths::configFolder() + QStringLiteral("/api-token-%1").arg(instance);
}

std::optional<QByteArray> ObtainApiToken(const QString& path, QString* error) {
  kv::paths::ensureFolder(QFileInfo(path).absolutePath());
  const QByteArray name = QFile::encodeName(path);
  struct stat st {};
  // lstat sees a symbolic link itself, so even a dangling one counts as present; the open below
  // then refuses it through O_NOFOLLOW.
  if (::lstat(name.constData(), &st) != 0) {
    if (errno != ENOENT) {
      if (error) *error = systemError(QStringLiteral("cannot read"), path);
      return std::nullopt;
    }
    if (!createToken(path, error)) return std::nullopt;
  }
  const int fd = ::open(name.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (error) *error = systemError(QStringLiteral("cannot open"), path);
    return std::nullopt;
  }
  // Judged on the open descriptor, so the file checked is the one read even if the path is
  // replaced meanwhile.
  if (::fstat(fd, &st) != 0 || kv::files::judgeSecretFile(st) != kv::files::SecretFileState::Private) {
    ::close(fd);
    if (error)
      *error = QStringLiteral("%1 must be a regular file of this user readable by nobody else (mode 0600); "
                             "delete it and a new token is made at the next start")
                  .arg(path);
    return std::nullopt;
  }
  char data[256];
  const ssize_t n = ::read(fd, data, sizeof data);
  ::close(fd);
  // A failed read or an empty file gives an empty token, which validToken rejects; trimming drops
  // the newline createToken wrote.
  QByteArray token = n > 0 ? QByteArray(data, static_cast<qsizetype>(n)).trimmed() : QByteArray();
  sodium_memzero(data, sizeof data);
  if (!validToken(token)) {
    if (error) *error = QStringLiteral("%1 does not hold a token; delete it and a new one is made at the next start").arg(path);
    return std::nullopt;
  }
  return token;
}

// Two empty values have equal sizes and would compare equal, hence the separate refusal of an
// empty `expected`.
bool TokenMatches(const QByteArray& offered, const QByteArray& expected) {
  // The length is no secret (always 64); only the content is compared in constant time.
  if (offered.size() != expected.size() || expected.isEmpty()) return false;
  return sodium_memcmp(offered.constData(), expected.constData(), static_cast<size_t>(expected.size())) == 0;
}

}  // namespace kv::remote
