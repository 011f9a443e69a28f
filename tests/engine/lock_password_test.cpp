#include "streaming/SenhaLock.h"

#include <gtest/gtest.h>

namespace {

TEST(SenhaLock, StoredFormIsASaltedHashThatVerifies) {
  QString a = SenhaParaArmazenar("s3nh@ forte");
  QString b = SenhaParaArmazenar("s3nh@ forte");
  EXPECT_TRUE(SenhaEstaProtegida(a));
  EXPECT_FALSE(a.contains("s3nh@"));
  EXPECT_NE(a, b) << "two hashes of one password must differ by their salt";
  EXPECT_TRUE(SenhaConfere("s3nh@ forte", a));
  EXPECT_TRUE(SenhaConfere("s3nh@ forte", b));
  EXPECT_FALSE(SenhaConfere("s3nh@ forte ", a));
  EXPECT_FALSE(SenhaConfere("", a));
}

TEST(SenhaLock, EmptyPasswordStoresNothing) {
  EXPECT_TRUE(SenhaParaArmazenar("").isEmpty());
}

struct Case {
  const char* entrada;
  const char* armazenada;
  bool confere;
};

TEST(SenhaLock, LegacyAndEmptyStoredValues) {
  const Case cases[] = {
      {"", "", true},            // no password set: only an empty entry unlocks
      {"x", "", false},
      {"admin", "admin", true},  // kept as typed by an earlier version
      {"Admin", "admin", false},
      {"", "admin", false},
      {"ação", "ação", true},
      {"$argon2id$", "$argon2id$garbage", false},  // a damaged hash never matches
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SenhaConfere(QString::fromUtf8(c.entrada), QString::fromUtf8(c.armazenada)), c.confere)
        << c.entrada << " vs " << c.armazenada;
  }
  EXPECT_FALSE(SenhaEstaProtegida("admin"));
  EXPECT_FALSE(SenhaEstaProtegida(""));
}

}  // namespace
