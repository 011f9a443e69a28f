/*
 * Creates a throwaway certificate chain with the openssl command and serves canned HTTPS answers
 * with it. Each connection becomes an encrypted socket that gathers one request head, records its
 * first line, sends the configured answer and closes. All of this happens in Qt signal handlers,
 * so the server's thread must run its event loop while a client waits.
 */
#include "tests/update/TestHttpsServer.h"

#include <QFile>
#include <QProcess>
#include <QSslSocket>

namespace kv::test {

namespace {

bool Openssl(const QString& pasta, const QStringList& argumentos) {
  QProcess p;
  p.setWorkingDirectory(pasta);
  p.setProcessChannelMode(QProcess::MergedChannels);
  p.start(QStringLiteral("openssl"), argumentos);
  // The wait also returns false when openssl cannot be started, so a missing program is reported
  // like a failed one.
  if (!p.waitForFinished(60000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
    qWarning("openssl %s: %s", qPrintable(argumentos.join(' ')), p.readAll().constData());
    return false;
  }
  return true;
}

// An unreadable file gives empty bytes, which parse to a null certificate or key and so leave ok
// false in CriaCertificados.
QByteArray Le(const QString& caminho) {
  QFile f(caminho);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QByteArray Razao(int status) {
  switch (status) {
    case 200: return "OK";
    case 304: return "Not Modified";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

}  // namespace

TestCertificates CriaCertificados(const QString& pasta) {
  TestCertificates c;
  QFile ext(pasta + "/servidor.ext");
  if (!ext.open(QIODevice::WriteOnly)) return c;
  // Clients connect by IP address, so the certificate must name it as an IP entry for the host
  // check to pass.
  ext.write("basicConstraints=CA:FALSE\n"
            "keyUsage=digitalSignature,keyEncipherment\n"
            "extendedKeyUsage=serverAuth\n"
            "subjectAltName=IP:127.0.0.1\n");
  ext.close();
  // The order is fixed: the last step signs servidor.csr with ca.key, both made by the earlier
  // ones. The first failure skips the rest.
  const bool ok =
      Openssl(pasta, {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out",
                      "ca.pem", "-days", "2", "-subj", "/CN=Kestrava Test CA", "-addext",
                      "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"}) &&
      Openssl(pasta, {"req", "-newkey", "rsa:2048", "-nodes", "-keyout", "servidor.key", "-out",
                      "servidor.csr", "-subj", "/CN=127.0.0.1"}) &&
      Openssl(pasta, {"x509", "-req", "-in", "servidor.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                      "-CAcreateserial", "-out", "servidor.pem", "-days", "2", "-extfile", "servidor.ext"});
  if (!ok) return c;
  c.ca = QSslCertificate(Le(pasta + "/ca.pem"));
  c.servidor = QSslCertificate(Le(pasta + "/servidor.pem"));
  c.chaveServidor = QSslKey(Le(pasta + "/servidor.key"), QSsl::Rsa);
  c.ok = !c.ca.isNull() && !c.servidor.isNull() && !c.chaveServidor.isNull();
  return c;
}

TestHttpsServer::TestHttpsServer(const TestCertificates& certificados) : m_cert(certificados) {}

bool TestHttpsServer::inicia() { return listen(QHostAddress::LocalHost, 0); }

// Call it after inicia(), since the port is 0 until the server listens.
QString TestHttpsServer::urlBase() const {
  return QStringLiteral("https://127.0.0.1:%1/updates/").arg(serverPort());
}

void TestHttpsServer::incomingConnection(qintptr descritor) {
  auto* socket = new QSslSocket(this);
  if (!socket->setSocketDescriptor(descritor)) {
    delete socket;
    return;
  }
  socket->setLocalCertificate(m_cert.servidor);
  socket->setPrivateKey(m_cert.chaveServidor);
  socket->setPeerVerifyMode(QSslSocket::VerifyNone);  // the client presents no certificate
  // Shared by both handlers below and freed on disconnection.
  auto* pedido = new QByteArray;
  connect(socket, &QSslSocket::disconnected, socket, [socket, pedido] {
    delete pedido;
    socket->deleteLater();
  });
  connect(socket, &QSslSocket::readyRead, this, [this, socket, pedido] {
    pedido->append(socket->readAll());
    // A request head may arrive in pieces, so nothing is answered until its closing blank line is
    // in the buffer.
    const qsizetype fim = pedido->indexOf("\r\n\r\n");
    if (fim < 0) return;
    m_pedidos << QString::fromLatin1(pedido->left(pedido->indexOf("\r\n")));
    pedido->clear();
    // The request is already recorded and the connection stays open, leaving the client to run
    // into its own timeout.
    if (m_modo == Modo::Mudo) return;
    QByteArray resposta = "HTTP/1.1 " + QByteArray::number(m_status) + ' ' + Razao(m_status) + "\r\n";
    resposta += "Content-Type: application/json\r\nConnection: close\r\n";
    // A 304 answer carries no body, whatever m_corpo holds.
    const QByteArray corpo = m_status == 304 ? QByteArray() : m_corpo;
    resposta += "Content-Length: " + QByteArray::number(corpo.size()) + "\r\n\r\n";
    resposta += corpo;
    socket->write(resposta);
    // Closes only after the pending answer has been written.
    socket->disconnectFromHost();
  });
  // Started last, once certificate, key and handlers are in place.
  socket->startServerEncryption();
}

}  // namespace kv::test
