#include "update/Manifesto.h"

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

template <typename T, void (*Free)(T*)>
struct Liberador {
  void operator()(T* p) const { Free(p); }
};
using BigNum = std::unique_ptr<BIGNUM, Liberador<BIGNUM, BN_free>>;
using ParamBld = std::unique_ptr<OSSL_PARAM_BLD, Liberador<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using Params = std::unique_ptr<OSSL_PARAM, Liberador<OSSL_PARAM, OSSL_PARAM_free>>;
using PKeyCtx = std::unique_ptr<EVP_PKEY_CTX, Liberador<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using PKey = std::unique_ptr<EVP_PKEY, Liberador<EVP_PKEY, EVP_PKEY_free>>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, Liberador<EVP_MD_CTX, EVP_MD_CTX_free>>;

std::mutex g_ambienteMutex;
std::unique_ptr<kv::update::Ambiente> g_ambiente;  // null: the build's own settings

BigNum BigNumDe(const QByteArray& bytes) {
  return BigNum(BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.constData()),
                          static_cast<int>(bytes.size()), nullptr));
}

// The public key from its big-endian modulus and exponent, as the key blob of the original
// platform carries them.
PKey ChavePublica(const QByteArray& modulo, const QByteArray& expoente) {
  if (modulo.isEmpty() || expoente.isEmpty()) return nullptr;
  BigNum n = BigNumDe(modulo);
  BigNum e = BigNumDe(expoente);
  if (!n || !e) return nullptr;
  ParamBld bld(OSSL_PARAM_BLD_new());
  if (!bld || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1)
    return nullptr;
  Params params(OSSL_PARAM_BLD_to_param(bld.get()));
  if (!params) return nullptr;
  PKeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) return nullptr;
  EVP_PKEY* chave = nullptr;
  if (EVP_PKEY_fromdata(ctx.get(), &chave, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) return nullptr;
  return PKey(chave);
}

// A string member; false when it is missing or not a string.
bool LeTexto(const QJsonObject& obj, const char* nome, QString& destino) {
  const QJsonValue v = obj.value(QLatin1String(nome));
  if (!v.isString()) return false;
  destino = v.toString();
  return true;
}

// An integral number member that fits 64 bits. JSON numbers arrive as doubles; a fraction or
// a value beyond the range is a mistyped member, not something to round.
bool LeInteiro64(const QJsonObject& obj, const char* nome, std::int64_t& destino) {
  const QJsonValue v = obj.value(QLatin1String(nome));
  if (!v.isDouble()) return false;
  const double d = v.toDouble();
  if (!std::isfinite(d) || std::trunc(d) != d) return false;
  // 2^63 is exactly representable; anything at or above it does not fit.
  if (d >= 9223372036854775808.0 || d < -9223372036854775808.0) return false;
  destino = static_cast<std::int64_t>(d);
  return true;
}

QByteArray DecodificaBase64(const QString& texto, bool& ok) {
  const auto r = QByteArray::fromBase64Encoding(texto.toLatin1(),
                                                QByteArray::AbortOnBase64DecodingErrors);
  // Latin-1 conversion turns anything outside it into '?', which the strict decoder rejects.
  ok = static_cast<bool>(r);
  return ok ? *r : QByteArray();
}

}  // namespace

namespace kv::update {

QString VersaoInstalada() { return QStringLiteral(KV_VERSAO_INSTALADA); }

Ambiente AmbienteDaCompilacao() {
  return Ambiente{QStringLiteral("https://" KV_UPDATE_HOST "/updates/"),
                  QStringLiteral(KV_UPDATE_KEY_MODULUS), QStringLiteral(KV_UPDATE_KEY_EXPONENT)};
}

Ambiente AmbienteAtual() {
  std::lock_guard lock(g_ambienteMutex);
  return g_ambiente ? *g_ambiente : AmbienteDaCompilacao();
}

void DefineAmbiente(const Ambiente& ambiente) {
  std::lock_guard lock(g_ambienteMutex);
  g_ambiente = std::make_unique<Ambiente>(ambiente);
}

void RestauraAmbiente() {
  std::lock_guard lock(g_ambienteMutex);
  g_ambiente.reset();
}

}  // namespace kv::update

QByteArray HexParaBytes(const QString& Hex) {
  QByteArray bytes;
  bytes.reserve(Hex.size() / 2);
  auto valor = [](QChar c) -> int {
    const char16_t u = c.unicode();
    if (u >= u'0' && u <= u'9') return u - u'0';
    if (u >= u'a' && u <= u'f') return u - u'a' + 10;
    if (u >= u'A' && u <= u'F') return u - u'A' + 10;
    return -1;
  };
  for (qsizetype i = 0; i + 1 < Hex.size(); i += 2) {
    const int alto = valor(Hex[i]);
    const int baixo = valor(Hex[i + 1]);
    if (alto < 0 || baixo < 0) return {};
    bytes.append(static_cast<char>(alto * 16 + baixo));
  }
  return bytes;
}

bool AssinaturaValida(const QByteArray& Dados, const QByteArray& Assinatura) {
  if (Dados.isEmpty() || Assinatura.isEmpty()) return false;
  const kv::update::Ambiente amb = kv::update::AmbienteAtual();
  PKey chave = ChavePublica(HexParaBytes(amb.moduloHex), HexParaBytes(amb.expoenteHex));
  if (!chave) return false;
  MdCtx md(EVP_MD_CTX_new());
  if (!md) return false;
  EVP_PKEY_CTX* pctx = nullptr;  // owned by md
  if (EVP_DigestVerifyInit(md.get(), &pctx, EVP_sha256(), nullptr, chave.get()) != 1) return false;
  if (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1) return false;
  return EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(Assinatura.constData()),
                          static_cast<size_t>(Assinatura.size()),
                          reinterpret_cast<const unsigned char*>(Dados.constData()),
                          static_cast<size_t>(Dados.size())) == 1;
}

bool DecompoeVersao(const QString& Versao, PartesVersao& Partes) {
  QString texto = Versao.trimmed();
  for (qsizetype i = 0; i < texto.size(); ++i) {
    if (texto[i].isSpace()) {
      texto.truncate(i);
      break;
    }
  }
  const QStringList campos = texto.split(QLatin1Char('.'));
  if (campos.size() != 4) return false;
  PartesVersao lidas{};
  for (int i = 0; i < 4; ++i) {
    const QString& campo = campos[i];
    // Digits only: a sign, blanks or a radix prefix are not part of a version field.
    if (campo.isEmpty()) return false;
    for (QChar c : campo)
      if (c < QLatin1Char('0') || c > QLatin1Char('9')) return false;
    bool ok = false;
    const int v = campo.toInt(&ok, 10);
    if (!ok) return false;  // too large for an int
    lidas[i] = v;
  }
  if (lidas[0] != 20) return false;
  Partes = lidas;
  return true;
}

int ComparaVersao(const PartesVersao& A, const PartesVersao& B) {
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
  Info.Limpa();

  QJsonParseError erro{};
  const QJsonDocument externo = QJsonDocument::fromJson(Conteudo.toUtf8(), &erro);
  if (erro.error != QJsonParseError::NoError || !externo.isObject()) return false;

  QString payload64, assinatura64;
  if (!LeTexto(externo.object(), "payload", payload64) ||
      !LeTexto(externo.object(), "signature", assinatura64))
    return false;
  bool ok = false;
  const QByteArray payload = DecodificaBase64(payload64, ok);
  if (!ok) return false;
  const QByteArray assinatura = DecodificaBase64(assinatura64, ok);
  if (!ok) return false;

  if (!AssinaturaValida(payload, assinatura)) return false;

  // The signed bytes themselves are parsed; the parser also rejects malformed UTF-8.
  const QJsonDocument interno = QJsonDocument::fromJson(payload, &erro);
  if (erro.error != QJsonParseError::NoError || !interno.isObject()) return false;
  const QJsonObject doc = interno.object();

  const QJsonValue schema = doc.value(QLatin1String("schema"));
  if (!schema.isDouble() || schema.toDouble() != 1.0) return false;

  if (!LeTexto(doc, "product", Info.Produto)) return false;
  if (!LeTexto(doc, "version", Info.Versao)) return false;
  if (!LeTexto(doc, "published", Info.Publicada)) return false;
  if (!LeTexto(doc, "notes", Info.Notas)) return false;
  const QJsonValue instaladorValor = doc.value(QLatin1String("installer"));
  if (!instaladorValor.isObject()) return false;
  const QJsonObject instalador = instaladorValor.toObject();
  if (!LeTexto(instalador, "filename", Info.Arquivo)) return false;
  if (!LeTexto(instalador, "url", Info.Url)) return false;
  if (!LeInteiro64(instalador, "size", Info.Tamanho)) return false;
  if (!LeTexto(instalador, "sha256", Info.Sha256)) return false;
  if (!LeTexto(instalador, "signer_sha256", Info.AssinanteSha256)) return false;

  const QString nomeProduto =
      QString::fromLatin1(kv::update::kCodigoProduto).left(kv::update::kTamanhoNomeProduto);
  if (Info.Produto.size() < nomeProduto.size() ||
      QString::compare(Info.Produto.left(nomeProduto.size()), nomeProduto, Qt::CaseInsensitive) != 0)
    return false;

  PartesVersao nova{}, instalada{};
  if (!DecompoeVersao(Info.Versao, nova) || !DecompoeVersao(VersaoInstalada, instalada))
    return false;

  const QString ano = QStringLiteral("%1").arg(nova[1], 2, 10, QLatin1Char('0'));
  if (Info.Produto.right(2) != ano) return false;

  if (!Info.Url.startsWith(kv::update::AmbienteAtual().urlBase, Qt::CaseSensitive)) return false;

  Info.OutroAno = nova[1] != instalada[1];
  Info.Disponivel = ComparaVersao(nova, instalada) > 0;
  return Info.Disponivel;
}
