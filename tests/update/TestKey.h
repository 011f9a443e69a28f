#pragma once
// A throw-away RSA-2048 key pair for signing manifests in tests (and in the fuzz target), with
// the public half in the hex form the update check is configured with.

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <memory>

namespace kv::test {

class TestKey {
 public:
  TestKey();  // generates a fresh key; aborts the test program if OpenSSL cannot
  ~TestKey();
  TestKey(const TestKey&) = delete;
  TestKey& operator=(const TestKey&) = delete;

  QString modulusHex() const { return m_modulo; }     // 512 hex digits
  QString exponentHex() const { return m_expoente; } // 6 hex digits

  // RSASSA-PKCS1-v1_5 / SHA-256 signature of `dados`.
  QByteArray assina(const QByteArray& dados) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
  QString m_modulo;
  QString m_expoente;
};

// The outer manifest document around `payload`, signed with `assinatura`.
QString ManifestoExterno(const QByteArray& payload, const QByteArray& assinatura);

// A complete inner document for `produto` and `versao` whose installer lives under `urlBase`.
QJsonObject DocumentoInterno(const QString& produto, const QString& versao, const QString& urlBase);

}  // namespace kv::test
