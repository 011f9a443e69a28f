/*
 * Generates an RSA key for the tests, exposes its public half as hex text and builds signed update
 * manifests. The inner document from DocumentoInterno is serialised by the caller, signed with
 * assina, and wrapped with its signature by ManifestoExterno. Signing and wrapping must get the
 * same bytes, or the signature will not match. An OpenSSL failure aborts the whole test program.
 */
#include "tests/update/TestKey.h"

#include <QJsonDocument>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <cstdlib>

namespace kv::test {

struct TestKey::Impl {
  EVP_PKEY* chave = nullptr;
  ~Impl() { EVP_PKEY_free(chave); }
};

namespace {

[[noreturn]] void Falha(const char* onde) {
  std::fprintf(stderr, "test key: %s failed\n", onde);
  std::abort();
}

// Returns the number as upper-case hex of fixed width, two digits per byte, padded with zeros on
// the left. A number too large for the width aborts: 65537 in 3 bytes gives 010001.
QString HexDe(EVP_PKEY* chave, const char* nome, int bytes) {
  // Starting from null makes OpenSSL allocate the number, so it has to be freed below.
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(chave, nome, &bn) != 1) Falha("EVP_PKEY_get_bn_param");
  QByteArray bin(bytes, '\0');
  if (BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(bin.data()), bytes) != bytes) Falha("BN_bn2binpad");
  BN_free(bn);
  return QString::fromLatin1(bin.toHex().toUpper());
}

}  // namespace

TestKey::TestKey() : m_impl(std::make_unique<Impl>()) {
  m_impl->chave = EVP_RSA_gen(2048);
  if (!m_impl->chave) Falha("EVP_RSA_gen");
  // 2048 bits are 256 bytes, hence 512 hex digits.
  m_modulo = HexDe(m_impl->chave, OSSL_PKEY_PARAM_RSA_N, 256);
  m_expoente = HexDe(m_impl->chave, OSSL_PKEY_PARAM_RSA_E, 3);
}

TestKey::~TestKey() = default;

QByteArray TestKey::assina(const QByteArray& dados) const {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Owned by ctx and released with it, so it is not freed separately.
  EVP_PKEY_CTX* pctx = nullptr;
  if (!ctx || EVP_DigestSignInit(ctx, &pctx, EVP_sha256(), nullptr, m_impl->chave) != 1)
    Falha("EVP_DigestSignInit");
  if (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1) Falha("set_rsa_padding");
  size_t tamanho = 0;
  const auto* d = reinterpret_cast<const unsigned char*>(dados.constData());
  // With no buffer this call only reports the largest signature size; the second call signs and
  // sets the actual length, to which the array is then cut.
  if (EVP_DigestSign(ctx, nullptr, &tamanho, d, static_cast<size_t>(dados.size())) != 1) Falha("EVP_DigestSign");
  QByteArray assinatura(static_cast<qsizetype>(tamanho), '\0');
  if (EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(assinatura.data()), &tamanho, d,
                     static_cast<size_t>(dados.size())) != 1)
    Falha("EVP_DigestSign");
  EVP_MD_CTX_free(ctx);
  assinatura.resize(static_cast<qsizetype>(tamanho));
  return assinatura;
}

QString ManifestoExterno(const QByteArray& payload, const QByteArray& assinatura) {
  QJsonObject externo;
  // Base64 carries the signed bytes through JSON unchanged, whatever line breaks or quotes they
  // contain.
  externo.insert(QStringLiteral("payload"), QString::fromLatin1(payload.toBase64()));
  externo.insert(QStringLiteral("signature"), QString::fromLatin1(assinatura.toBase64()));
  return QString::fromUtf8(QJsonDocument(externo).toJson());
}

QJsonObject DocumentoInterno(const QString& produto, const QString& versao, const QString& urlBase) {
  QJsonObject instalador;
  instalador.insert(QStringLiteral("filename"), QStringLiteral("Kestrava-setup.exe"));
  // Plain concatenation, so urlBase must end in a slash, as the one from TestHttpsServer does.
  instalador.insert(QStringLiteral("url"), urlBase + QStringLiteral("kestrava-2027/Kestrava-setup.exe"));
  instalador.insert(QStringLiteral("size"), 73400320);
  instalador.insert(QStringLiteral("sha256"), QString(64, QLatin1Char('a')));
  instalador.insert(QStringLiteral("signer_sha256"), QString(64, QLatin1Char('b')));
  QJsonObject doc;
  doc.insert(QStringLiteral("schema"), 1);
  doc.insert(QStringLiteral("product"), produto);
  doc.insert(QStringLiteral("version"), versao);
  doc.insert(QStringLiteral("published"), QStringLiteral("2027-03-01"));
  doc.insert(QStringLiteral("notes"), QStringLiteral("Correções de estabilidade.\nNovo medidor."));
  doc.insert(QStringLiteral("installer"), instalador);
  return doc;
}

}  // namespace kv::test
