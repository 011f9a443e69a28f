#pragma once
// A tiny HTTPS server on 127.0.0.1 for the update tests: one canned answer per request, with a
// certificate chain made for the test (a CA that the client is told to trust, and a server
// certificate for IP 127.0.0.1 signed by it).

#include <QByteArray>
#include <QList>
#include <QSslCertificate>
#include <QSslKey>
#include <QString>
#include <QStringList>
#include <QTcpServer>

#include <atomic>

namespace kv::test {

struct TestCertificates {
  QSslCertificate ca;
  QSslCertificate servidor;
  QSslKey chaveServidor;
  bool ok = false;
};

// Makes a CA and a server certificate for 127.0.0.1 with the openssl command in `pasta`.
TestCertificates CriaCertificados(const QString& pasta);

class TestHttpsServer : public QTcpServer {
  Q_OBJECT
 public:
  enum class Modo { Responde, Mudo };  // Mudo: completes TLS, reads the request, never answers

  explicit TestHttpsServer(const TestCertificates& certificados);

  bool inicia();  // listens on 127.0.0.1, any free port
  QString urlBase() const;  // "https://127.0.0.1:<port>/updates/"

  void defineResposta(int status, const QByteArray& corpo) {
    m_status = status;
    m_corpo = corpo;
  }
  void defineModo(Modo modo) { m_modo = modo; }

  // Request lines received ("GET /updates/... HTTP/1.1"), in order.
  QStringList pedidos() const { return m_pedidos; }
  void limpaPedidos() { m_pedidos.clear(); }

 protected:
  void incomingConnection(qintptr descritor) override;

 private:
  TestCertificates m_cert;
  int m_status = 200;
  QByteArray m_corpo;
  Modo m_modo = Modo::Responde;
  QStringList m_pedidos;
};

}  // namespace kv::test
