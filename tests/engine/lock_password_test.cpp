/*
 * Checks how the lock password is stored and compared: a new one becomes a salted hash, while a
 * stored value that is not a hash is matched as plain text.
 */
#include "streaming/LockPassword.h"

#include <gtest/gtest.h>

namespace {

TEST(LockPassword, StoredFormIsASaltedHashThatVerifies) {
  QString a = LockPasswordToStore("s3nh@ forte");
  QString b = LockPasswordToStore("s3nh@ forte");
  EXPECT_TRUE(LockPasswordIsHashed(a));
  EXPECT_FALSE(a.contains("s3nh@"));
  EXPECT_NE(a, b) << "two hashes of one password must differ by their salt";
  EXPECT_TRUE(LockPasswordMatches("s3nh@ forte", a));
  // Both hashes accept the same entry although they differ, so matching has to use the salt kept
  // in each stored value.
  EXPECT_TRUE(LockPasswordMatches("s3nh@ forte", b));
  EXPECT_FALSE(LockPasswordMatches("s3nh@ forte ", a));
  EXPECT_FALSE(LockPasswordMatches("", a));
}

TEST(LockPassword, EmptyPasswordStoresNothing) {
  // Empty stays empty, which the table below treats as no password set.
  EXPECT_TRUE(LockPasswordToStore("").isEmpty());
}

struct Case {
  const char* entrada;
  const char* armazenada;
  bool confere;
};

TEST(LockPassword, LegacyAndEmptyStoredValues) {
  const Case cases[] = {
      {"", "", true},            // no password set: only an empty entry unlocks
      {"x", "", false},
      {"admin", "admin", true},  // kept as typed by an earlier version
      {"Admin", "admin", false},
      {"", "admin", false},
      {"ação", "ação", true},
      {"$argon2id$", "$argon2id$garbage", false},  // a damaged hash never matches
  };
  // Each row runs even after a mismatch, since EXPECT does not end the test.
  for (const auto& c : cases) {
    EXPECT_EQ(LockPasswordMatches(QString::fromUtf8(c.entrada), QString::fromUtf8(c.armazenada)), c.confere)
        << c.entrada << " vs " << c.armazenada;
  }
  EXPECT_FALSE(LockPasswordIsHashed("admin"));
  EXPECT_FALSE(LockPasswordIsHashed(""));
}

}  // namespace
