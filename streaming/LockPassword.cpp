#include "streaming/SenhaLock.h"

#include <sodium.h>

#include <stdexcept>

namespace {

bool sodiumReady() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

}  // namespace

QString SenhaParaArmazenar(const QString& senha) {
  if (senha.isEmpty()) return {};
  if (!sodiumReady()) throw std::runtime_error("libsodium could not be initialised");
  QByteArray utf8 = senha.toUtf8();
  char out[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str(out, utf8.constData(), static_cast<unsigned long long>(utf8.size()),
                        crypto_pwhash_OPSLIMIT_INTERACTIVE,
                        crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0) {
    sodium_memzero(utf8.data(), static_cast<size_t>(utf8.size()));
    throw std::runtime_error("password hashing ran out of memory");
  }
  sodium_memzero(utf8.data(), static_cast<size_t>(utf8.size()));
  return QString::fromLatin1(out);
}

bool SenhaEstaProtegida(const QString& armazenada) {
  return armazenada.startsWith(QLatin1String("$argon2id$")) ||
         armazenada.startsWith(QLatin1String("$argon2i$"));
}

bool SenhaConfere(const QString& entrada, const QString& armazenada) {
  if (armazenada.isEmpty()) return entrada.isEmpty();
  QByteArray typed = entrada.toUtf8();
  bool match = false;
  if (SenhaEstaProtegida(armazenada)) {
    if (!sodiumReady()) return false;
    QByteArray stored = armazenada.toLatin1();
    match = crypto_pwhash_str_verify(stored.constData(), typed.constData(),
                                     static_cast<unsigned long long>(typed.size())) == 0;
  } else {
    // Legacy value kept as typed; compare without leaking where the texts differ.
    QByteArray stored = armazenada.toUtf8();
    match = stored.size() == typed.size() &&
            (typed.isEmpty() || sodium_memcmp(stored.constData(), typed.constData(),
                                              static_cast<size_t>(typed.size())) == 0);
  }
  sodium_memzero(typed.data(), static_cast<size_t>(typed.size()));
  return match;
}
