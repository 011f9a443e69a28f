/*
 * Turns a password into a salted hash for storage and later checks an entry against the stored
 * text. The prefix test picks the check: libsodium's verifier for a hash, a byte comparison for
 * anything else.
 */
#include "streaming/LockPassword.h"

#include <sodium.h>

#include <stdexcept>

namespace {

bool sodiumReady() {
  // sodium_init returns 1 when the library is already initialised, so only a negative result is a
  // failure. The static keeps the first result, failure included, for the whole process.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

}  // namespace

QString LockPasswordToStore(const QString& password) {
  if (password.isEmpty()) return {};
  if (!sodiumReady()) throw std::runtime_error("libsodium could not be initialised");
  QByteArray utf8 = password.toUtf8();
  char out[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str(out, utf8.constData(), static_cast<unsigned long long>(utf8.size()),
                        crypto_pwhash_OPSLIMIT_INTERACTIVE,
                        crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0) {
    // The throw below would skip the wipe after the block, so the UTF-8 copy is cleared here too.
    sodium_memzero(utf8.data(), static_cast<size_t>(utf8.size()));
    throw std::runtime_error("password hashing ran out of memory");
  }
  sodium_memzero(utf8.data(), static_cast<size_t>(utf8.size()));
  return QString::fromLatin1(out);
}

bool LockPasswordIsHashed(const QString& storedValue) {
  return storedValue.startsWith(QLatin1String("$argon2id$")) ||
         storedValue.startsWith(QLatin1String("$argon2i$"));
}

bool LockPasswordMatches(const QString& entry, const QString& storedValue) {
  if (storedValue.isEmpty()) return entry.isEmpty();
  QByteArray typed = entry.toUtf8();
  bool match = false;
  if (LockPasswordIsHashed(storedValue)) {
    if (!sodiumReady()) return false;
    QByteArray stored = storedValue.toLatin1();
    match = crypto_pwhash_str_verify(stored.constData(), typed.constData(),
                                     static_cast<unsigned long long>(typed.size())) == 0;
  } else {
    // Legacy value kept as typed; compare without leaking where the texts differ.
    QByteArray stored = storedValue.toUtf8();
    // sodium_memcmp takes one length for both buffers, so sizes must agree first: 3 bytes against
    // 4 is already a mismatch.
    match = stored.size() == typed.size() &&
            (typed.isEmpty() || sodium_memcmp(stored.constData(), typed.constData(),
                                              static_cast<size_t>(typed.size())) == 0);
  }
  sodium_memzero(typed.data(), static_cast<size_t>(typed.size()));
  return match;
}
