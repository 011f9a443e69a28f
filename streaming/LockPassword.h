#pragma once
// The operator lock's administrator password at rest: an Argon2id hash in libsodium's
// crypto_pwhash_str text form, which carries its salt and parameters, so one text value holds
// all that a later check needs.

#include <QString>

// The text to store for a newly chosen password; empty for an empty password (no password set).
// Throws std::runtime_error when hashing cannot run (out of memory).
QString LockPasswordToStore(const QString& password);

// Whether `entry` matches the stored value. An empty stored value accepts only an empty
// entry. A stored value that is not a hash is a password an earlier version kept as typed:
// it matches an equal text.
bool LockPasswordMatches(const QString& entry, const QString& storedValue);

// Whether a stored value is already in the hashed form (false for legacy plain text and empty).
bool LockPasswordIsHashed(const QString& storedValue);
