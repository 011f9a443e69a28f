#pragma once
// HTTPS for the remote API where it listens on an address other than loopback: the token
// must not cross a network in clear. The certificate and key are the operator's own (named
// in the setup dialog) or, when none is named, a self-signed pair this instance makes at its
// first start off loopback and keeps in the configuration folder; a client then trusts it by
// its SHA-256 fingerprint, which the log and the setup dialog show.

#include <QHostAddress>
#include <QSslCertificate>
#include <QSslKey>
#include <QString>

#include <optional>

namespace kv::remote {

inline constexpr const char* kApiCertificateKey = "api_tls_cert";        // PEM file; empty: self-signed
inline constexpr const char* kApiPrivateKeyKey = "api_tls_key";         // PEM file; empty: self-signed
inline constexpr const char* kApiPlainHttpKey = "api_allow_plain_http";  // -1 / "0", default off

struct TlsIdentity {
  QSslCertificate certificate;
  QSslKey key;
};

// Whether the API on `address` is served over HTTPS: everywhere but loopback, unless the
// operator explicitly allowed plain HTTP there.
bool ApiNeedsTls(const QHostAddress& address, bool plainHttpAllowed);

// Where this instance keeps its self-signed pair (configuration folder, mode 0600).
QString SelfSignedCertificatePath(int instance);
QString SelfSignedKeyPath(int instance);

// The operator's pair when both paths are given; otherwise the instance's self-signed pair,
// made when it is missing. nullopt with `error` set when a file cannot be read or made, or
// the certificate and key do not belong together.
std::optional<TlsIdentity> LoadTlsIdentity(int instance, const QString& certificatePath, const QString& keyPath,
                                           QString* error);

// "AB:CD:..." SHA-256 of the certificate's DER form, as browsers and `openssl x509 -fingerprint
// -sha256` show it.
QString CertificateFingerprint(const QSslCertificate& certificate);

}  // namespace kv::remote
