/*
 * Seals short texts with a libsodium secret box and opens them again, under a per-user key kept in
 * a file. Both directions go through lerChave, which makes the key file on first use and reads it
 * afresh on each call, since nothing is cached. The sealed form is Base64 of the nonce, then the
 * authentication tag and ciphertext. Text that cannot have that form gives nullopt, while a value
 * that has it but fails authentication throws.
 */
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

// Trimming lets the newline at the end of the key file through. The abort flag makes a foreign
// character fail the decoding instead of being skipped, and empty text, which would decode to an
// empty array without error, is turned away separately.
std::optional<QByteArray> base64Estrito(const QString& texto) {
  auto r = QByteArray::fromBase64Encoding(texto.trimmed().toLatin1(),
                                          QByteArray::AbortOnBase64DecodingErrors);
  if (!r || texto.trimmed().isEmpty()) return std::nullopt;
  return *r;
}

// Makes the key file with O_EXCL so two instances starting together cannot each write a
// different key; the loser reads the winner's file.
bool criarChave(const QString& caminho) {
  QDir().mkpath(QFileInfo(caminho).absolutePath());
  const QByteArray nome = QFile::encodeName(caminho);
  int fd = ::open(nome.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    // Losing the race is not an error: lerChave ignores the result and opens whatever file is now
    // there.
    if (errno == EEXIST) return false;
    throw SegredoError("cannot create the key file " + caminho.toStdString() + ": " +
                       std::strerror(errno));
  }
  unsigned char chave[crypto_secretbox_KEYBYTES];
  randombytes_buf(chave, sizeof chave);
  // The 32 key bytes become 44 Base64 characters, 45 with the newline.
  QByteArray texto = QByteArray(reinterpret_cast<const char*>(chave), sizeof chave).toBase64();
  sodium_memzero(chave, sizeof chave);
  texto.append('\n');
  bool ok = ::write(fd, texto.constData(), texto.size()) == texto.size();
  // The sync runs even after a short write, and `&& ok` keeps the earlier failure from being
  // forgotten.
  ok = (::fsync(fd) == 0) && ok;
  ::close(fd);
  // A partly written file is removed, or later starts would find it and report a damaged key
  // instead of making one.
  if (!ok) {
    ::unlink(nome.constData());
    throw SegredoError("cannot write the key file " + caminho.toStdString());
  }
  kv::log::info(kLog, "created the per-user key file " + caminho);
  return true;
}

QByteArray lerChave() {
  iniciarSodium();
  const QString caminho = caminhoChave();
  if (!QFile::exists(caminho)) criarChave(caminho);
  QFile f(caminho);
  if (!f.open(QIODevice::ReadOnly))
    throw SegredoError("cannot read the key file " + caminho.toStdString());
  const QByteArray texto = f.readAll();
  auto chave = base64Estrito(QString::fromLatin1(texto));
  if (!chave || chave->size() != int(crypto_secretbox_KEYBYTES))
    throw SegredoError("the key file " + caminho.toStdString() +
                       " is damaged; the stored password cannot be read or protected");
  // A key others can read protects nothing; narrow it rather than refuse to work.
  struct stat st{};
  // The mask picks the group and other bits: 0644 leaves 044 and is narrowed, 0600 leaves 0 and is
  // not touched.
  if (::stat(QFile::encodeName(caminho).constData(), &st) == 0 && (st.st_mode & 077) != 0) {
    ::chmod(QFile::encodeName(caminho).constData(), 0600);
    kv::log::warning(kLog, "the key file " + caminho + " was readable by others; set to 0600");
  }
  return *chave;
}

}  // namespace

QString caminhoChave() { return kv::paths::configFolder() + QStringLiteral("/secret.key"); }

QString proteger(const QString& claro) {
  QByteArray chave = lerChave();
  const QByteArray mensagem = claro.toUtf8();
  // Room for a 24-byte nonce, a 16-byte tag and the UTF-8 text: "abc" takes 43 bytes, stored as 60
  // Base64 characters.
  QByteArray saida(int(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES) + mensagem.size(),
                   '\0');
  auto* nonce = reinterpret_cast<unsigned char*>(saida.data());
  // A nonce must not repeat under one key, so each call draws a new one; the same text therefore
  // seals differently each time.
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
  // Tested before the key is read, so plain text never causes a key file to be made. Exactly 40
  // bytes is valid: it is a sealed empty text.
  if (!bytes || bytes->size() < minimo) return std::nullopt;
  QByteArray chave = lerChave();
  QByteArray claro(bytes->size() - minimo, '\0');
  const auto* nonce = reinterpret_cast<const unsigned char*>(bytes->constData());
  int r = crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(claro.data()),
                                     nonce + crypto_secretbox_NONCEBYTES,
                                     bytes->size() - crypto_secretbox_NONCEBYTES, nonce,
                                     reinterpret_cast<const unsigned char*>(chave.constData()));
  // The key is wiped before the result is tested, so the throwing path clears it too.
  sodium_memzero(chave.data(), chave.size());
  if (r != 0)
    throw SegredoError("the stored password is damaged or was protected under another key");
  return QString::fromUtf8(claro);
}

}  // namespace kv::segredo
