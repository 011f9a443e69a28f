#pragma once
// The signed update manifest: its format, the signature check and the version rules.
//
// The outer document is {"payload": Base64(inner bytes), "signature": Base64(RSA signature)}.
// The signature is RSASSA-PKCS1-v1_5 with SHA-256 over the payload bytes exactly as decoded,
// so the inner document is never re-serialised before it is checked. Only a manifest whose
// signature verifies against the built-in key, and whose product, version and download
// address fit this product, is believed.
//
// Everything here is pure and thread-safe; it runs on the update worker thread.

#include <QByteArray>
#include <QString>

#include <array>
#include <cstdint>

// The result of an update check. Every field is cleared at the start of a check.
struct TInfoAtualizacao {
  bool Disponivel = false;  // valid manifest announcing a version newer than the installed one
  bool OutroAno = false;    // the announced version's year (second field) differs
  QString Produto;          // "product"
  QString Versao;           // "version"
  QString Publicada;        // "published" (kept as text, not interpreted)
  QString Notas;            // "notes"
  QString Url;              // "installer"."url"
  QString Arquivo;          // "installer"."filename"
  QString Sha256;           // "installer"."sha256" (kept, not checked)
  QString AssinanteSha256;  // "installer"."signer_sha256" (kept, not checked)
  std::int64_t Tamanho = 0; // "installer"."size", bytes

  void Clear() { *this = TInfoAtualizacao{}; }
  bool operator==(const TInfoAtualizacao&) const = default;
};

using VersionParts = std::array<int, 4>;

// Validates a manifest text against the installed version and fills `Info` with what it
// could read (also when the result is false). True exactly when the manifest is valid and
// announces a newer version.
bool ConfereManifesto(const QString& Conteudo, const QString& VersaoInstalada,
                      TInfoAtualizacao& Info);

// Whether `Assinatura` is an RSASSA-PKCS1-v1_5 / SHA-256 signature of `Dados` under the
// verification key in force (see kv::update::UpdateEnvironment).
bool AssinaturaValida(const QByteArray& Dados, const QByteArray& Assinatura);

// A version text is trimmed, cut at its first blank, split at "."; valid with exactly four
// non-negative integer fields, the first being 20.
bool DecompoeVersao(const QString& Versao, VersionParts& Partes);

// A[i] - B[i] at the first differing field, 0 when all four are equal. Only the sign counts.
int ComparaVersao(const VersionParts& A, const VersionParts& B);

// One byte per pair of hexadecimal digits; a trailing odd digit is ignored. Empty when the
// text holds anything but hexadecimal digits.
QByteArray HexParaBytes(const QString& Hex);

namespace kv::update {

// The version of this build ("20.27.11.03"), the same text the splash shows.
QString InstalledVersion();

// Product code of this build and the length of its name part ("KESTRAVA-", the code without
// its four-digit year).
inline constexpr const char* kProductCode = "KESTRAVA-2027";
inline constexpr int kProductNameLength = 9;

// The update base address and the verification key in force. By default they come from the
// build settings (KV_UPDATE_HOST, KV_UPDATE_KEY_MODULUS, KV_UPDATE_KEY_EXPONENT); tests that
// sign their own manifests and serve them on 127.0.0.1 replace them with SetEnvironment.
struct UpdateEnvironment {
  QString urlBase;      // "https://<host>/updates/"
  QString modulusHex;    // 512 hex digits, most significant first
  QString exponentHex;  // 6 hex digits, most significant first
};

UpdateEnvironment BuildEnvironment();
UpdateEnvironment CurrentEnvironment();
void SetEnvironment(const UpdateEnvironment& environment);
void RestoreEnvironment();

}  // namespace kv::update
