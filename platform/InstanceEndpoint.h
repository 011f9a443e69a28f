#pragma once
// How instances reach each other's main window.
//
// From the end of its show step, each main window listens on a local socket in the runtime
// folder, named from its caption tag ("#KV" N "# " gives "Kestrava_Janela_KV<N>.sock"). A
// "window handle" of an instance is a connection to that socket, so there is none before the
// window's caption is set. Over the connection go the two window messages, 32869 and 32870, and
// a request to come to the front, each as one text line; the receiving process acts on them on
// its own user-interface thread in its own time. Posting never waits for the receiver to act.
//
// Only processes of the same user may talk to an endpoint: the folder is private (0700), the
// socket is owner-only, and the receiver checks the peer's user id of every connection.

#include <QObject>
#include <QString>

#include <memory>

#include <sys/types.h>

class QLocalServer;
class QLocalSocket;

namespace kv {

// Grid (and update) state may have changed: read it again.
constexpr unsigned kMsgSincronizarGrade = 32869;  // $8065
// Close unless recording.
constexpr unsigned kMsgFecharInstancia = 32870;   // $8066

// Full path of instance N's endpoint socket.
QString CaminhoEndpointInstancia(int N);

// A connection to another instance's main window. Cheap to create; close it by dropping it.
class JanelaInstancia {
 public:
  ~JanelaInstancia();
  JanelaInstancia(const JanelaInstancia&) = delete;
  JanelaInstancia& operator=(const JanelaInstancia&) = delete;

  int instancia() const { return instancia_; }
  // Process id of the window's process (from the socket's peer credentials), 0 when unknown.
  pid_t processo() const { return pid_; }

  // Posts a window message (32869, 32870). False when the connection is gone.
  bool postarMensagem(unsigned msg);
  // Asks the window to show itself, restore if minimised, raise and take the focus.
  bool pedirParaFrente();

  // Connects to instance N's endpoint, waiting at most `timeoutMs` for the connection itself;
  // null when there is no endpoint or its owner is another user.
  static std::shared_ptr<JanelaInstancia> conectar(int N, int timeoutMs);

 private:
  JanelaInstancia(int instancia, std::unique_ptr<QLocalSocket> socket, pid_t pid);
  bool enviarLinha(const QByteArray& linha);

  int instancia_;
  std::unique_ptr<QLocalSocket> socket_;
  pid_t pid_;
};
using HJanelaInstancia = std::shared_ptr<JanelaInstancia>;

}  // namespace kv

// Instance N's main window, or null when the instance has none (not running, or still starting).
// One pass: never retries; the connection itself takes at most a short moment.
kv::HJanelaInstancia JanelaDaInstancia(int N);

namespace kv {

// The receiving side: one per main window. Emits its signals on the thread that owns it.
class InstanceEndpoint : public QObject {
  Q_OBJECT
 public:
  explicit InstanceEndpoint(QObject* parent = nullptr);
  ~InstanceEndpoint() override;

  // Starts listening for instance N. Only the holder of instance N's lock may do this: a socket
  // file left by a crashed holder is removed first, which would be wrong for anyone else.
  // False with erro() set when the lock is not this process's or the socket cannot listen.
  bool iniciar(int N);
  void parar();
  bool escutando() const;
  QString caminho() const { return caminho_; }
  QString erro() const { return erro_; }

 signals:
  void syncGridMessage();  // 32869
  void closeInstanceMessage();   // 32870
  void pedidoParaFrente();

 private:
  void aceitarConexoes();
  void lerDe(QLocalSocket* socket);
  void tratarLinha(const QByteArray& linha);

  QLocalServer* server_ = nullptr;
  QString caminho_;
  QString erro_;
};

}  // namespace kv
