#include "platform/InstanceEndpoint.h"

#include "platform/InstanceLock.h"
#include "platform/Log.h"
#include "platform/Paths.h"

#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace kv {
namespace {

// Longest line a peer may send; anything longer is not ours and the connection is dropped.
constexpr qint64 kLinhaMaxima = 64;
const QByteArray kPalavraFrente = QByteArrayLiteral("FRENTE");

struct Credenciais {
  bool ok = false;
  pid_t pid = 0;
  uid_t uid = 0;
};

Credenciais credenciaisDoPar(qintptr descritor) {
  Credenciais c;
  struct ucred cred {};
  socklen_t tam = sizeof cred;
  if (descritor >= 0 &&
      ::getsockopt(static_cast<int>(descritor), SOL_SOCKET, SO_PEERCRED, &cred, &tam) == 0) {
    c.ok = true;
    c.pid = cred.pid;
    c.uid = cred.uid;
  }
  return c;
}

QString nomeDoTag(int N) {
  // "#KV1# " gives "KV1": only the letters and digits of the caption tag.
  QString nome;
  for (QChar c : PrefixoCaptionInstancia(N)) {
    if (c.isLetterOrNumber() && c.unicode() < 128) nome.append(c);
  }
  return nome;
}

}  // namespace

QString CaminhoEndpointInstancia(int N) {
  return kv::paths::runtimeFolder() + QStringLiteral("/Kestrava_Janela_") + nomeDoTag(N) +
         QStringLiteral(".sock");
}

// ---------------------------------------------------------------------------------------------
// Sender side

JanelaInstancia::JanelaInstancia(int instancia, std::unique_ptr<QLocalSocket> socket, pid_t pid)
    : instancia_(instancia), socket_(std::move(socket)), pid_(pid) {}

JanelaInstancia::~JanelaInstancia() {
  if (socket_ && socket_->state() == QLocalSocket::ConnectedState) {
    // Hand any line still queued in Qt's buffer to the kernel before the socket goes.
    if (socket_->bytesToWrite() > 0) socket_->waitForBytesWritten(500);
    socket_->disconnectFromServer();
  }
}

std::shared_ptr<JanelaInstancia> JanelaInstancia::conectar(int N, int timeoutMs) {
  const QString caminho = CaminhoEndpointInstancia(N);
  if (!QFileInfo::exists(caminho)) return nullptr;
  auto socket = std::make_unique<QLocalSocket>();
  socket->connectToServer(caminho, QIODevice::ReadWrite);
  if (!socket->waitForConnected(timeoutMs)) {
    kv::log::debug("endpoint", QStringLiteral("instance %1 has no window yet: %2")
                                   .arg(N)
                                   .arg(socket->errorString()));
    return nullptr;
  }
  const Credenciais c = credenciaisDoPar(socket->socketDescriptor());
  if (!c.ok || c.uid != ::getuid()) {
    kv::log::warning("endpoint", QStringLiteral("endpoint of instance %1 is not owned by this user; "
                                                "ignored")
                                     .arg(N));
    return nullptr;
  }
  return std::shared_ptr<JanelaInstancia>(new JanelaInstancia(N, std::move(socket), c.pid));
}

bool JanelaInstancia::enviarLinha(const QByteArray& linha) {
  if (!socket_ || socket_->state() != QLocalSocket::ConnectedState) return false;
  if (socket_->write(linha + '\n') != linha.size() + 1) return false;
  // A line this short fits the kernel's socket buffer at once, so this hands it over without
  // waiting for the receiver; the wait is only there for a receiver whose buffer is full.
  socket_->flush();
  if (socket_->bytesToWrite() > 0 && !socket_->waitForBytesWritten(1000)) return false;
  return true;
}

bool JanelaInstancia::postarMensagem(unsigned msg) { return enviarLinha(QByteArray::number(msg)); }

bool JanelaInstancia::pedirParaFrente() { return enviarLinha(kPalavraFrente); }

// ---------------------------------------------------------------------------------------------
// Receiver side

InstanceEndpoint::InstanceEndpoint(QObject* parent) : QObject(parent) {}

InstanceEndpoint::~InstanceEndpoint() { parar(); }

bool InstanceEndpoint::iniciar(int N) {
  erro_.clear();
  if (escutando()) return true;
  if (instanceLockedByThisProcess() != N) {
    erro_ = QStringLiteral("instance %1's lock is not held by this process").arg(N);
    return false;
  }
  caminho_ = CaminhoEndpointInstancia(N);
  if (QFile::encodeName(caminho_).size() >= static_cast<int>(sizeof(sockaddr_un::sun_path))) {
    erro_ = QStringLiteral("endpoint path too long for a local socket: %1").arg(caminho_);
    return false;
  }
  // We hold the lock, so a socket file here was left by a holder that died without cleaning up.
  if (QFileInfo::exists(caminho_) || QFileInfo(caminho_).isSymLink()) {
    kv::log::info("endpoint", QStringLiteral("removing stale endpoint %1").arg(caminho_));
    QLocalServer::removeServer(caminho_);
  }
  if (!server_) {
    server_ = new QLocalServer(this);
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    connect(server_, &QLocalServer::newConnection, this, &InstanceEndpoint::aceitarConexoes);
  }
  if (!server_->listen(caminho_)) {
    erro_ = QStringLiteral("cannot listen on %1: %2").arg(caminho_, server_->errorString());
    return false;
  }
  kv::log::info("endpoint", QStringLiteral("instance %1 listening on %2").arg(N).arg(caminho_));
  return true;
}

void InstanceEndpoint::parar() {
  if (server_ && server_->isListening()) server_->close();  // also removes the socket file
}

bool InstanceEndpoint::escutando() const { return server_ && server_->isListening(); }

void InstanceEndpoint::aceitarConexoes() {
  while (server_->hasPendingConnections()) {
    QLocalSocket* s = server_->nextPendingConnection();
    const Credenciais c = credenciaisDoPar(s->socketDescriptor());
    if (!c.ok || c.uid != ::getuid()) {
      kv::log::warning("endpoint", QStringLiteral("refused a connection from uid %1")
                                       .arg(c.ok ? QString::number(c.uid) : QStringLiteral("?")));
      s->abort();
      s->deleteLater();
      continue;
    }
    connect(s, &QLocalSocket::readyRead, this, [this, s] { lerDe(s); });
    connect(s, &QLocalSocket::disconnected, s, &QObject::deleteLater);
    // Lines may already be waiting when the connection is accepted.
    if (s->bytesAvailable() > 0) lerDe(s);
  }
}

void InstanceEndpoint::lerDe(QLocalSocket* s) {
  bool longaDemais = false;
  while (!longaDemais && s->canReadLine()) {
    const QByteArray linha = s->readLine(kLinhaMaxima + 2);
    // Longer than any message: the rest of it must not be taken for a line of its own.
    longaDemais = !linha.endsWith('\n');
    if (!longaDemais) tratarLinha(linha.trimmed());
  }
  if (!longaDemais && s->bytesAvailable() > kLinhaMaxima) longaDemais = true;
  if (longaDemais) {
    kv::log::warning("endpoint", "dropped a connection that sent an overlong line");
    s->abort();
  }
}

void InstanceEndpoint::tratarLinha(const QByteArray& linha) {
  if (linha == QByteArray::number(kMsgSincronizarGrade)) {
    kv::log::info("endpoint", "message 32869 received");
    emit syncGridMessage();
  } else if (linha == QByteArray::number(kMsgFecharInstancia)) {
    kv::log::info("endpoint", "message 32870 received");
    emit closeInstanceMessage();
  } else if (linha == kPalavraFrente) {
    kv::log::info("endpoint", "request to come to the front received");
    emit pedidoParaFrente();
  } else if (!linha.isEmpty()) {
    kv::log::warning("endpoint", QStringLiteral("unknown message ignored: %1")
                                     .arg(QString::fromLatin1(linha.left(kLinhaMaxima).toHex())));
  }
}

}  // namespace kv

kv::HJanelaInstancia JanelaDaInstancia(int N) {
  if (N < kv::kFirstInstance || N > kv::kLastInstance) return nullptr;
  return kv::JanelaInstancia::conectar(N, 250);
}
