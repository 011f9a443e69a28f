#pragma once
// Per-user protection of secrets kept in the configuration store (the streaming password):
// a libsodium secret box under a random key that only this user can read. The key lives in
// "secret.key" in the configuration folder (mode 0600, Base64 text) and is made on first use.
// A key file found readable by others is taken as leaked and replaced by a new key: values
// protected under the old one then fail to open (SecretError), and the operator enters them
// again.
// A protected value is the Base64 text of nonce + ciphertext.

#include <QString>

#include <optional>
#include <stdexcept>

namespace kv::secret {

// The key file cannot be made, read or used, or a protected value is damaged. The message
// names the file or the problem and never carries the secret.
class SecretError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

QString keyFilePath();

// Protects `clear`; throws SecretError when the key cannot be had.
QString protect(const QString& clear);

// The clear text of a protected value. nullopt when `stored` is not a protected value at
// all (a plain text written by an earlier installation). Throws SecretError when the key
// file is damaged, or when the value has the protected form but does not open under this
// user's key (damaged, or protected under another key): guessing it to be plain text would
// replace the real password with garbage at the next save.
std::optional<QString> unprotect(const QString& stored);

}  // namespace kv::secret
