#pragma once
// Instance identity: which of the four instances this process is, and whether an instance runs.
//
// An instance is "running" while some process holds its lock: a write lock on a lock file in
// kv::paths::runtimeFolder(), taken with an open-file-description lock (F_OFD_SETLK). The kernel
// drops that lock when the last descriptor of the open file goes away, which happens when the
// process ends for any reason, a crash or SIGKILL included. That is the one test, used
// everywhere, of whether instance N runs; nothing is ever written into the lock file and it is
// never deleted (deleting a lock file that another process is about to lock splits the lock).

#include <QString>
#include <QStringList>

namespace kv {

constexpr int kFirstInstance = 1;
constexpr int kLastInstance = 4;

}  // namespace kv

// "Global\Kestrava_Orvinal_Instancia_" followed by N.
QString NomeMutexInstancia(int N);

// True while some process (this one included) holds instance N's lock. Never takes the lock
// and never creates the lock file.
bool InstanciaEstaRodando(int N);

// "#KV" followed by N and "# ": the start of a main window's caption.
QString PrefixoCaptionInstancia(int N);

// The lowest N from 1 to 4 that runs, or 0.
int PrimeiraInstanciaEmExecucao();

// Command-line rules. `parametros` are the arguments without the program's own path.
// A parameter is an instance request when it is longer than one character, starts with "/"
// and has "instancia" (any letter case) from its second character on. The number is taken
// from the first request that holds ":" (or, failing that, "="): everything after the first
// such separator as a decimal integer; anything unreadable or outside 1..4 gives 1.
bool InstanciaFoiPedidaExplicitamente(const QStringList& parametros);
int LerInstanciaDaLinhaDeComando(const QStringList& parametros);
// The same on this process's own command line (QCoreApplication::arguments()).
bool InstanciaFoiPedidaExplicitamente();
int LerInstanciaDaLinhaDeComando();

namespace kv {

// The lock file's name made from a mutex name: the "Global\" namespace dropped and every
// character that is not a letter, a digit, "_", "-" or "." replaced by "_", plus ".lock".
QString lockFileName(const QString& mutexName);

// Full path of instance N's lock file (the runtime folder is created if missing).
QString instanceLockPath(int N);

// The lock of one instance, held from a successful tryLock() until the object is
// destroyed or the process ends. Not copyable: the lock lives on its file descriptor.
class InstanceLock {
 public:
  explicit InstanceLock(int instance);
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  enum class Result {
    Acquired,       // this process is now the instance
    HeldElsewhere,  // another holder has it (the mutex already existed)
    Failed,         // the lock file could not be opened or locked (see error())
  };

  // Takes the lock without waiting. Safe to call again once it is held (returns Acquired).
  Result tryLock();
  bool isLocked() const { return fd_ >= 0; }
  int instance() const { return instance_; }
  QString error() const { return error_; }

 private:
  int instance_;
  int fd_ = -1;
  QString error_;
};

// The instance whose lock this process holds through an InstanceLock, or 0. Lets code that must
// only act for its own instance (removing a stale endpoint file) check that it really owns it.
int instanceLockedByThisProcess();

}  // namespace kv
