#include "streaming/SegredoUsuario.h"

#include "platform/Log.h"
#include "platform/Paths.h"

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

namespace kv::segredo {
namespace {

constexpr std::string_view kLog = "segredo";

void iniciarSodium() {
  if (sodium_init() < 0) throw SegredoError("libsodium could not be initialised");
}

std::optional<QByteArray> base64Estrito(const QString& texto) {
  auto r = QByteArray::fromBase64Encoding(texto.trimmed().toLatin1(),
                                          QByteArray::AbortOnBase64DecodingErrors);
  if (!r || texto.trimmed().isEmpty()) return std::nullopt;
  return *r;
}

void escreverChaveNova(int fd, const QString& caminho, const QByteArray& nome) {
  unsigned char chave[crypto_secretbox_KEYBYTES];
  randombytes_buf(chave, sizeof chave);
  QByteArray texto = QByteArray(reinterpret_cast<const char*>(chave), sizeof chave).toBase64();
  sodium_memzero(chave, sizeof chave);
  texto.append('\n');
  bool ok = ::fchmod(fd, 0600) == 0;
  ok = ok && ::write(fd, texto.constData(), texto.size()) == texto.size();
  ok = (::fsync(fd) == 0) && ok;
  ::close(fd);
  if (!ok) {
    ::unlink(nome.constData());
    throw SegredoError("cannot write the key file " + caminho.toStdString());
  }
}

// Makes the key file with O_EXCL so two instances starting together cannot each write a
// different key; the loser reads the winner's file.
bool criarChave(const QString& caminho) {
  QDir().mkpath(QFileInfo(caminho).absolutePath());
  const QByteArray nome = QFile::encodeName(caminho);
  int fd = ::open(nome.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return false;
    throw SegredoError("cannot create the key file " + caminho.toStdString() + ": " +
                       std::strerror(errno));
  }
  escreverChaveNova(fd, caminho, nome);
  kv::log::info(kLog, "created the per-user key file " + caminho);
  return true;
}

// A key that others could read may have been copied: what it protects is no longer secret,
// and narrowing the mode now would not take the copy back. A new key takes its place, so the
// values protected under the old one no longer open and the operator is asked for them again.
void substituirChave(const QString& caminho) {
  const QString temporario = caminho + QStringLiteral(".new");
  const QByteArray nomeTemp = QFile::encodeName(temporario);
  ::unlink(nomeTemp.constData());
  int fd = ::open(nomeTemp.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0)
    throw SegredoError("cannot replace the key file " + caminho.toStdString() + ": " + std::strerror(errno));
  escreverChaveNova(fd, temporario, nomeTemp);
  if (::rename(nomeTemp.constData(), QFile::encodeName(caminho).constData()) != 0) {
    const int e = errno;
    ::unlink(nomeTemp.constData());
    throw SegredoError("cannot replace the key file " + caminho.toStdString() + ": " + std::strerror(e));
  }
  kv::log::warning(kLog, "the key file " + caminho +
                             " was readable by others: replaced by a new key; the streaming password must be entered again");
}

QByteArray lerChave() {
  iniciarSodium();
  const QString caminho = caminhoChave();
  const QByteArray nome = QFile::encodeName(caminho);
  for (int tentativa = 0; tentativa < 3; ++tentativa) {
    // Read and judged through one descriptor: what is checked is what is read.
    const int fd = ::open(nome.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      if (errno != ENOENT)
        throw SegredoError("cannot read the key file " + caminho.toStdString() + ": " + std::strerror(errno));
      criarChave(caminho);
      continue;
    }
    struct stat st {};
    QByteArray texto;
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::getuid() && st.st_size < 4096;
    if (ok) {
      texto.resize(static_cast<qsizetype>(st.st_size));
      ok = ::read(fd, texto.data(), static_cast<size_t>(texto.size())) == texto.size();
    }
    ::close(fd);
    if (!ok) throw SegredoError("the key file " + caminho.toStdString() + " is not a readable file of this user");
    if ((st.st_mode & 077) != 0) {
      sodium_memzero(texto.data(), static_cast<size_t>(texto.size()));
      substituirChave(caminho);
      continue;
    }
    auto chave = base64Estrito(QString::fromLatin1(texto));
    sodium_memzero(texto.data(), static_cast<size_t>(texto.size()));
    if (!chave || chave->size() != int(crypto_secretbox_KEYBYTES))
      throw SegredoError("the key file " + caminho.toStdString() +
                         " is damaged; the stored password cannot be read or protected");
    return *chave;
  }
  throw SegredoError("the key file " + caminho.toStdString() + " keeps changing; try again");
}

}  // namespace

QString caminhoChave() { return kv::paths::configFolder() + QStringLiteral("/secret.key"); }

QString proteger(const QString& claro) {
  QByteArray chave = lerChave();
  const QByteArray mensagem = claro.toUtf8();
  QByteArray saida(int(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES) + mensagem.size(),
                   '\0');
  auto* nonce = reinterpret_cast<unsigned char*>(saida.data());
  randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
  crypto_secretbox_easy(nonce + crypto_secretbox_NONCEBYTES,
                        reinterpret_cast<const unsigned char*>(mensagem.constData()),
                        mensagem.size(), nonce,
                        reinterpret_cast<const unsigned char*>(chave.constData()));
  sodium_memzero(chave.data(), chave.size());
  return QString::fromLatin1(saida.toBase64());
}

std::optional<QString> desproteger(const QString& armazenado) {
  auto bytes = base64Estrito(armazenado);
  const int minimo = int(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES);
  if (!bytes || bytes->size() < minimo) return std::nullopt;
  QByteArray chave = lerChave();
  QByteArray claro(bytes->size() - minimo, '\0');
  const auto* nonce = reinterpret_cast<const unsigned char*>(bytes->constData());
  int r = crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(claro.data()),
                                     nonce + crypto_secretbox_NONCEBYTES,
                                     bytes->size() - crypto_secretbox_NONCEBYTES, nonce,
                                     reinterpret_cast<const unsigned char*>(chave.constData()));
  sodium_memzero(chave.data(), chave.size());
  if (r != 0)
    throw SegredoError("the stored password is damaged or was protected under another key");
  return QString::fromUtf8(claro);
}

}  // namespace kv::segredo
