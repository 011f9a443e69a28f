// The API token file: made once, private, kept; refused when others could read it or it is
// not a token.
#include "remote/ApiToken.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QRegularExpression>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// Uses lstat, so for a symbolic link this is the mode of the link itself, not of its target. The
// mask drops the file type bits and keeps the permissions, which lets a caller compare with plain
// 0600u.
mode_t modo(const QString& caminho) {
  struct stat st {};
  ::lstat(QFile::encodeName(caminho).constData(), &st);
  return st.st_mode & 07777;
}

// The mode is set by chmod after the file is closed, because the mode a file gets when created is
// cut down by the umask and chmod is not. With a umask of 077 the 0640 and 0644 cases would
// otherwise be created as 0600 and test nothing.
void gravar(const QString& caminho, const QByteArray& conteudo, mode_t m) {
  QFile f(caminho);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(conteudo);
  f.close();
  ::chmod(QFile::encodeName(caminho).constData(), m);
}

TEST(TokenApi, MadeOncePrivateAndKept) {
  const QString pasta = kv::test::freshFolder(QStringLiteral("token"));
  const QString caminho = pasta + QStringLiteral("/sub/api-token-1");  // the folder is made too
  QString erro;
  const auto primeiro = kv::remote::ObtainApiToken(caminho, &erro);
  ASSERT_TRUE(primeiro) << erro.toStdString();
  EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9a-f]{64}$")).match(QString::fromLatin1(*primeiro)).hasMatch());
  EXPECT_EQ(modo(caminho), 0600u);
  const auto segundo = kv::remote::ObtainApiToken(caminho, &erro);
  ASSERT_TRUE(segundo);
  EXPECT_EQ(*segundo, *primeiro) << "a second start keeps the token";
  const auto outro = kv::remote::ObtainApiToken(pasta + QStringLiteral("/sub/api-token-2"), &erro);
  ASSERT_TRUE(outro);
  EXPECT_NE(*outro, *primeiro) << "each instance has its own random token";
  // Nothing but the token file is left behind.
  EXPECT_FALSE(QFile::exists(caminho + QStringLiteral(".%1.tmp").arg(::getpid())));
}

TEST(TokenApi, FilesThatAreNoPrivateTokenAreRefusedAndLeftAlone) {
  const QString pasta = kv::test::freshFolder(QStringLiteral("token"));
  const QByteArray valido = QByteArray(64, 'a') + '\n';
  struct Caso {
    const char* nome;
    QByteArray conteudo;
    mode_t modo;
  };
  // Each case breaks one rule only: the first two hold a well-formed token under a mode that is
  // too open, the other four have mode 0600 and bad content.
  const Caso casos[] = {
      {"readable by the group", valido, 0640},
      {"readable by all", valido, 0644},
      {"empty", {}, 0600},
      {"too short", QByteArray(63, 'a'), 0600},
      {"not hex", QByteArray(64, 'z'), 0600},
      {"upper case hex", QByteArray(64, 'A'), 0600},
  };
  for (const Caso& c : casos) {
    // The index comes from the element's address, so the loop must iterate by reference. The files
    // are t-0 to t-5.
    const QString caminho = pasta + QStringLiteral("/t-") + QString::number(&c - casos);
    gravar(caminho, c.conteudo, c.modo);
    QString erro;
    EXPECT_FALSE(kv::remote::ObtainApiToken(caminho, &erro)) << c.nome;
    EXPECT_TRUE(erro.contains(caminho)) << c.nome << ": " << erro.toStdString();
    QFile f(caminho);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), c.conteudo) << c.nome << ": the file is not replaced behind the operator's back";
  }
  // A symbolic link in place of the file is not followed.
  const QString alvo = pasta + QStringLiteral("/alvo");
  // The target is a well-formed token with mode 0600, which leaves the link itself as the only
  // ground for refusal.
  gravar(alvo, valido, 0600);
  const QString link = pasta + QStringLiteral("/link");
  ASSERT_EQ(::symlink(QFile::encodeName(alvo).constData(), QFile::encodeName(link).constData()), 0);
  QString erro;
  EXPECT_FALSE(kv::remote::ObtainApiToken(link, &erro));
}

TEST(TokenApi, ComparisonNeedsTheWholeToken) {
  const QByteArray t = QByteArray(64, 'b');
  EXPECT_TRUE(kv::remote::TokenMatches(t, t));
  QByteArray ultimo = t;
  ultimo[63] = 'c';
  // Covers empty, one byte short, one byte long, wrong in the last byte only, and the right length
  // filled with zero bytes. A comparison that stops at the shorter length would accept the second
  // and third.
  for (const QByteArray& errado : {QByteArray(), QByteArray(63, 'b'), t + 'b', ultimo, QByteArray(64, '\0')})
    EXPECT_FALSE(kv::remote::TokenMatches(errado, t)) << errado.toStdString();
  EXPECT_FALSE(kv::remote::TokenMatches(QByteArray(), QByteArray())) << "no token set opens nothing";
}

}  // namespace
