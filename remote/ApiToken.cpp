#include "remote/ApiToken.h"

#include "platform/Paths.h"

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

constexpr qsizetype kBytesToken = 32;

bool tokenValido(const QByteArray& t) {
  if (t.size() != kBytesToken * 2) return false;
  for (char c : t)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

QString erroSistema(const QString& oQue, const QString& caminho) {
  return QStringLiteral("%1 %2: %3").arg(oQue, caminho, QString::fromLocal8Bit(std::strerror(errno)));
}

// Writes a new token into a private temporary file and links it into place, so that the
// token file either does not exist or is whole, and is never readable by others for an
// instant. Losing the race to another process is fine: its token is then read.
bool criarToken(const QString& caminho, QString* erro) {
  if (sodium_init() < 0) {
    if (erro) *erro = QStringLiteral("the random source cannot be initialised");
    return false;
  }
  unsigned char bytes[kBytesToken];
  randombytes_buf(bytes, sizeof bytes);
  char hex[kBytesToken * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
  sodium_memzero(bytes, sizeof bytes);

  const QByteArray temp = QFile::encodeName(caminho + QStringLiteral(".%1.tmp").arg(::getpid()));
  ::unlink(temp.constData());
  const int fd = ::open(temp.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    if (erro) *erro = erroSistema(QStringLiteral("cannot create"), QFile::decodeName(temp));
    return false;
  }
  const QByteArray conteudo = QByteArray(hex, kBytesToken * 2) + '\n';
  sodium_memzero(hex, sizeof hex);
  const bool escrito = ::fchmod(fd, 0600) == 0 &&
                       ::write(fd, conteudo.constData(), conteudo.size()) == conteudo.size() &&
                       ::fsync(fd) == 0;
  ::close(fd);
  if (!escrito) {
    if (erro) *erro = erroSistema(QStringLiteral("cannot write"), QFile::decodeName(temp));
    ::unlink(temp.constData());
    return false;
  }
  const int ligado = ::link(temp.constData(), QFile::encodeName(caminho).constData());
  const int errnoLink = errno;
  ::unlink(temp.constData());
  if (ligado != 0 && errnoLink != EEXIST) {
    errno = errnoLink;
    if (erro) *erro = erroSistema(QStringLiteral("cannot create"), caminho);
    return false;
  }
  return true;
}

}  // namespace

QString CaminhoTokenApi(int instancia) {
  return kv::paths::configFolder() + QStringLiteral("/api-token-%1").arg(instancia);
}

std::optional<QByteArray> ObterTokenApi(const QString& caminho, QString* erro) {
  kv::paths::ensureFolder(QFileInfo(caminho).absolutePath());
  const QByteArray nome = QFile::encodeName(caminho);
  struct stat st {};
  if (::lstat(nome.constData(), &st) != 0) {
    if (errno != ENOENT) {
      if (erro) *erro = erroSistema(QStringLiteral("cannot read"), caminho);
      return std::nullopt;
    }
    if (!criarToken(caminho, erro)) return std::nullopt;
  }
  const int fd = ::open(nome.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (erro) *erro = erroSistema(QStringLiteral("cannot open"), caminho);
    return std::nullopt;
  }
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0) {
    ::close(fd);
    if (erro)
      *erro = QStringLiteral("%1 must be a regular file of this user readable by nobody else (mode 0600); "
                             "delete it and a new token is made at the next start")
                  .arg(caminho);
    return std::nullopt;
  }
  char dados[256];
  const ssize_t n = ::read(fd, dados, sizeof dados);
  ::close(fd);
  QByteArray token = n > 0 ? QByteArray(dados, static_cast<qsizetype>(n)).trimmed() : QByteArray();
  sodium_memzero(dados, sizeof dados);
  if (!tokenValido(token)) {
    if (erro) *erro = QStringLiteral("%1 does not hold a token; delete it and a new one is made at the next start").arg(caminho);
    return std::nullopt;
  }
  return token;
}

bool TokenConfere(const QByteArray& oferecido, const QByteArray& esperado) {
  // The length is no secret (always 64); only the content is compared in constant time.
  if (oferecido.size() != esperado.size() || esperado.isEmpty()) return false;
  return sodium_memcmp(oferecido.constData(), esperado.constData(), static_cast<size_t>(esperado.size())) == 0;
}

}  // namespace kv::remote
