/*
 * Decides whether a manifest announces a newer version of this product. The outer JSON carries a
 * payload and a signature in Base64; the signature is checked over the decoded payload with the
 * current environment's RSA key, and only then is the payload parsed and its fields, product,
 * versions and installer address examined. The environment, which supplies the key and the base
 * address, is either the build's or a replacement held under a mutex. A failed check ends the
 * validation with false.
 */
#include "update/Manifest.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <cmath>
#include <limits>
#include <memory>
#include <mutex>

#ifndef KV_UPDATE_HOST
#error "KV_UPDATE_HOST must come from the build (update/CMakeLists.txt)"
#endif

namespace {

// Turns an OpenSSL free function into a unique_ptr deleter, so each early return below releases
// what was allocated so far.
template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using BigNum = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using ParamBld = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using Params = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM, OSSL_PARAM_free>>;
using PKeyCtx = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using PKey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;

std::mutex g_environmentMutex;
std::unique_ptr<kv::update::UpdateEnvironment> g_environment;  // null: the build's own settings

BigNum BigNumFrom(const QByteArray& bytes) {
  return BigNum(BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.constData()),
                          static_cast<int>(bytes.size()), nullptr));
}

// The public key from its big-endian modulus and exponent, as the key blob of the original
// platform carries them.
PKey PublicKey(const QByteArray& modulus, const QByteArray& exponent) {
  // HexParaBytes gives an empty array for bad hex, so a mistyped key setting ends here as a null
  // key.
  if (modulus.isEmpty() || exponent.isEmpty()) return nullptr;
  BigNum n = BigNumFrom(modulus);
  BigNum e = BigNumFrom(exponent);
  if (!n || !e) return nullptr;
  // The builder refers to n and e without copying them, so both must live until the parameters are
  // produced from it.
  ParamBld bld(OSSL_PARAM_BLD_new());
  if (!bld || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1)
    return nullptr;
  Params params(OSSL_PARAM_BLD_to_param(bld.get()));
  if (!params) return nullptr;
  PKeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) return nullptr;
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) return nullptr;
  // From here the returned pointer owns the key that OpenSSL allocated.
  return PKey(key);
}

// A string member; false when it is missing or not a string.
bool ReadText(const QJsonObject& obj, const char* name, QString& target) {
  const QJsonValue v = obj.value(QLatin1String(name));
  if (!v.isString()) return false;
  target = v.toString();
  return true;
}

// An integral number member that fits 64 bits. JSON numbers arrive as doubles; a fraction or
// a value beyond the range is a mistyped member, not something to round.
bool ReadInt64(const QJsonObject& obj, const char* name, std::int64_t& target) {
  const QJsonValue v = obj.value(QLatin1String(name));
  if (!v.isDouble()) return false;
  const double d = v.toDouble();
  // 12.5 truncates to 12 and is refused, while 12.0 passes as 12.
  if (!std::isfinite(d) || std::trunc(d) != d) return false;
  // 2^63 is exactly representable; anything at or above it does not fit.
  if (d >= 9223372036854775808.0 || d < -9223372036854775808.0) return false;
  target = static_cast<std::int64_t>(d);
  return true;
}

// The ok flag tells a decoding error apart from a result that is merely empty.
QByteArray DecodeBase64(const QString& text, bool& ok) {
  const auto r = QByteArray::fromBase64Encoding(text.toLatin1(),
                                                QByteArray::AbortOnBase64DecodingErrors);
  // Latin-1 conversion turns anything outside it into '?', which the strict decoder rejects.
  ok = static_cast<bool>(r);
  return ok ? *r : QByteArray();
}

}  // namespace

namespace kv::update {

QString InstalledVersion() { return QStringLiteral(KV_INSTALLED_VERSION); }

// The literals are joined at compile time, so the host macro must itself be a string literal.
UpdateEnvironment BuildEnvironment() {
  return UpdateEnvironment{QStringLiteral("https://" KV_UPDATE_HOST "/updates/"),
                  QStringLiteral(KV_UPDATE_KEY_MODULUS), QStringLiteral(KV_UPDATE_KEY_EXPONENT)};
}

// Hands out a copy made under the lock, so the caller's address and key stay consistent even if
// another thread replaces the environment meanwhile.
UpdateEnvironment CurrentEnvironment() {
  std::lock_guard lock(g_environmentMutex);
  return g_environment ? *g_environment : BuildEnvironment();
}

void SetEnvironment(const UpdateEnvironment& environment) {
  std::lock_guard lock(g_environmentMutex);
  g_environment = std::make_unique<UpdateEnvironment>(environment);
}

void RestoreEnvironment() {
  std::lock_guard lock(g_environmentMutex);
  g_environment.reset();
}

}  // namespace kv::update

// Two digits of either case make one byte: "1F" gives 1 * 16 + 15 = 31. One invalid digit within a
// pair empties the whole result, and a last digit without a partner is not read.
QByteArray HexParaBytes(const QString& Hex) {
  QByteArray bytes;
  bytes.reserve(Hex.size() / 2);
  auto digitValue = [](QChar c) -> int {
    const char16_t u = c.unicode();
    if (u >= u'0' && u <= u'9') return u - u'0';
    if (u >= u'a' && u <= u'f') return u - u'a' + 10;
    if (u >= u'A' && u <= u'F') return u - u'A' + 10;
    return -1;
  };
  for (qsizetype i = 0; i + 1 < Hex.size(); i += 2) {
    const int high = digitValue(Hex[i]);
    const int low = digitValue(Hex[i + 1]);
    if (high < 0 || low < 0) return {};
    bytes.append(static_cast<char>(high * 16 + low));
  }
  return bytes;
}

bool AssinaturaValida(const QByteArray& Dados, const QByteArray& Assinatura) {
  if (Dados.isEmpty() || Assinatura.isEmpty()) return false;
  // One copy serves both key parts, so modulus and exponent cannot come from different
  // environments.
  const kv::update::UpdateEnvironment env = kv::update::CurrentEnvironment();
  PKey key = PublicKey(HexParaBytes(env.modulusHex), HexParaBytes(env.exponentHex));
  if (!key) return false;
  MdCtx md(EVP_MD_CTX_new());
  if (!md) return false;
  EVP_PKEY_CTX* pctx = nullptr;  // owned by md
  // Has to precede the padding call, because it creates the context that pctx points to.
  if (EVP_DigestVerifyInit(md.get(), &pctx, EVP_sha256(), nullptr, key.get()) != 1) return false;
  if (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1) return false;
  // Only 1 means the signature matches; 0 is a mismatch and negative values are errors, so a plain
  // truth test would accept those errors.
  return EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(Assinatura.constData()),
                          static_cast<size_t>(Assinatura.size()),
                          reinterpret_cast<const unsigned char*>(Dados.constData()),
                          static_cast<size_t>(Dados.size())) == 1;
}

bool DecompoeVersao(const QString& Versao, VersionParts& Partes) {
  QString text = Versao.trimmed();
  for (qsizetype i = 0; i < text.size(); ++i) {
    if (text[i].isSpace()) {
      text.truncate(i);
      break;
    }
  }
  // Empty fields are kept by the split, so "20..3.1" still counts four and is refused by the
  // empty-field test below.
  const QStringList fields = text.split(QLatin1Char('.'));
  if (fields.size() != 4) return false;
  VersionParts read{};
  for (int i = 0; i < 4; ++i) {
    const QString& field = fields[i];
    // Digits only: a sign, blanks or a radix prefix are not part of a version field.
    if (field.isEmpty()) return false;
    for (QChar c : field)
      if (c < QLatin1Char('0') || c > QLatin1Char('9')) return false;
    bool ok = false;
    const int v = field.toInt(&ok, 10);
    if (!ok) return false;  // too large for an int
    read[i] = v;
  }
  // Versions whose first field is not 20 are refused, however well formed.
  if (read[0] != 20) return false;
  Partes = read;
  return true;
}

int ComparaVersao(const VersionParts& A, const VersionParts& B) {
  for (int i = 0; i < 4; ++i) {
    if (A[i] == B[i]) continue;
    // Fields may be as large as INT_MAX: subtract wide and keep the sign when clamping.
    const long long d = static_cast<long long>(A[i]) - B[i];
    if (d > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
    if (d < std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
    return static_cast<int>(d);
  }
  return 0;
}

bool ConfereManifesto(const QString& Conteudo, const QString& VersaoInstalada,
                      TInfoAtualizacao& Info) {
  Info.Clear();

  QJsonParseError parseError{};
  const QJsonDocument outer = QJsonDocument::fromJson(Conteudo.toUtf8(), &parseError);
  if (parseError.error != QJsonParseError::NoError || !outer.isObject()) return false;

  // Base64 keeps the payload's exact bytes through the conversions to and from QString, and the
  // signature depends on those bytes.
  QString payload64, signature64;
  if (!ReadText(outer.object(), "payload", payload64) ||
      !ReadText(outer.object(), "signature", signature64))
    return false;
  bool ok = false;
  const QByteArray payload = DecodeBase64(payload64, ok);
  if (!ok) return false;
  const QByteArray signature = DecodeBase64(signature64, ok);
  if (!ok) return false;

  // Nothing inside the payload is interpreted before this point.
  if (!AssinaturaValida(payload, signature)) return false;

  // The signed bytes themselves are parsed; the parser also rejects malformed UTF-8.
  const QJsonDocument inner = QJsonDocument::fromJson(payload, &parseError);
  if (parseError.error != QJsonParseError::NoError || !inner.isObject()) return false;
  const QJsonObject doc = inner.object();

  const QJsonValue schema = doc.value(QLatin1String("schema"));
  // The number 1 is required; the string "1" fails the type test.
  if (!schema.isDouble() || schema.toDouble() != 1.0) return false;

  // Fields go straight into Info, so a later failure can leave it partly filled; its contents
  // alone do not show that a manifest passed.
  if (!ReadText(doc, "product", Info.Produto)) return false;
  if (!ReadText(doc, "version", Info.Versao)) return false;
  if (!ReadText(doc, "published", Info.Publicada)) return false;
  if (!ReadText(doc, "notes", Info.Notas)) return false;
  const QJsonValue installerValue = doc.value(QLatin1String("installer"));
  if (!installerValue.isObject()) return false;
  const QJsonObject installer = installerValue.toObject();
  if (!ReadText(installer, "filename", Info.Arquivo)) return false;
  if (!ReadText(installer, "url", Info.Url)) return false;
  if (!ReadInt64(installer, "size", Info.Tamanho)) return false;
  if (!ReadText(installer, "sha256", Info.Sha256)) return false;
  if (!ReadText(installer, "signer_sha256", Info.AssinanteSha256)) return false;

  // Only the leading name part of the product code is compared, ignoring case; the product's last
  // two characters are checked further down against the announced version.
  const QString productName =
      QString::fromLatin1(kv::update::kProductCode).left(kv::update::kProductNameLength);
  if (Info.Produto.size() < productName.size() ||
      QString::compare(Info.Produto.left(productName.size()), productName, Qt::CaseInsensitive) != 0)
    return false;

  VersionParts announced{}, installed{};
  if (!DecompoeVersao(Info.Versao, announced) || !DecompoeVersao(VersaoInstalada, installed))
    return false;

  // The second version field is padded to two digits, so 5 becomes "05" and 26 stays "26". A field
  // of three or more digits can never equal the two characters taken from the product.
  const QString year = QStringLiteral("%1").arg(announced[1], 2, 10, QLatin1Char('0'));
  if (Info.Produto.right(2) != year) return false;

  // A valid signature is not enough: the installer must also lie under the update base address.
  if (!Info.Url.startsWith(kv::update::CurrentEnvironment().urlBase, Qt::CaseSensitive)) return false;

  Info.OutroAno = announced[1] != installed[1];
  // An equal or older version returns false but leaves Info filled, including OutroAno.
  Info.Disponivel = ComparaVersao(announced, installed) > 0;
  return Info.Disponivel;
}
