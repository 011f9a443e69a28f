/*
 * Maps an instance number to a lock file and uses a whole-file kernel lock on it as the sign that
 * the instance runs. Taking the lock and probing it follow the same path: build the file name,
 * check that the folder is private, open the file, then ask fcntl. InstanceLock keeps the
 * descriptor open for as long as it holds the lock, while the query opens and closes its own. A
 * process-wide atomic records which instance was locked last, and separate functions read the
 * wanted number from the command line.
 */
#include "platform/InstanceLock.h"

#include "platform/Log.h"
#include "platform/Paths.h"

#include <QCoreApplication>
#include <QFile>

#include <atomic>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// 0 means none, which works because instance numbers start at 1.
std::atomic<int> g_instanciaTravada{0};

struct flock travaDoArquivoInteiro(short tipo) {
  struct flock fl;
  std::memset(&fl, 0, sizeof fl);
  fl.l_type = tipo;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;  // to the end of the file, however long it grows
  fl.l_pid = 0;  // must be 0 for open-file-description locks
  return fl;
}

int abrirSemHerdar(const QString& caminho, int flags) {
  // O_CLOEXEC matters: a program started by this one (instance 1 starts the others) must not
  // inherit the descriptor, or it would keep this instance "running" after this process ends.
  const QByteArray nativo = QFile::encodeName(caminho);
  int fd;
  do {
    // The 0600 mode only counts when flags include O_CREAT; the query opens without it, so a
    // missing file stays missing.
    fd = ::open(nativo.constData(), flags | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// The locks are only as trustworthy as their folder: in a folder that another user owns or may
// write, that user could hold our instances' locks and keep them from ever starting.
bool pastaPrivada(const QString& pasta, QString* erro) {
  struct stat st {};
  // lstat judges a symbolic link itself rather than its target, so a link in the folder's place
  // fails the S_ISDIR test below.
  if (::lstat(QFile::encodeName(pasta).constData(), &st) != 0) {
    *erro = QStringLiteral("runtime folder %1: %2").arg(pasta, QString::fromLocal8Bit(std::strerror(errno)));
    return false;
  }
  // Only write bits for group and others matter: 0700 and 0755 pass, 0770 does not.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    *erro = QStringLiteral("runtime folder %1 is not a folder private to this user").arg(pasta);
    return false;
  }
  return true;
}

bool ehRequisicaoDeInstancia(const QString& p) {
  // Only the prefix is compared, so "/instanciaX=3" counts as a request too.
  return p.size() > 1 && p.at(0) == QLatin1Char('/') &&
         p.mid(1, 9).compare(QLatin1String("instancia"), Qt::CaseInsensitive) == 0;
}

QStringList parametrosDoProcesso() {
  QStringList args = QCoreApplication::arguments();
  // The program's own path may also start with "/", so it must not be parsed as a parameter.
  if (!args.isEmpty()) args.removeFirst();
  return args;
}

}  // namespace

QString NomeMutexInstancia(int N) {
  return QStringLiteral("Global\\Kestrava_Orvinal_Instancia_") + QString::number(N);
}

bool InstanciaEstaRodando(int N) {
  const QString caminho = kv::instanceLockPath(N);
  QString erro;
  if (!pastaPrivada(kv::paths::runtimeFolder(), &erro)) {
    kv::log::warning("instancia", erro);
    return false;
  }
  const int fd = abrirSemHerdar(caminho, O_RDONLY);
  if (fd < 0) return false;  // never locked since the folder was made: nobody runs it
  // A write lock conflicts with any other lock. This descriptor is a separate open file
  // description, so the probe also sees a lock held by this very process, and closing it leaves
  // that lock in place.
  struct flock fl = travaDoArquivoInteiro(F_WRLCK);
  int r;
  do {
    r = ::fcntl(fd, F_OFD_GETLK, &fl);
  } while (r < 0 && errno == EINTR);
  // Saved first because close() may overwrite errno.
  const int err = errno;
  ::close(fd);
  if (r < 0) {
    kv::log::warning("instancia", QStringLiteral("cannot query lock %1: %2")
                                      .arg(caminho, QString::fromLocal8Bit(std::strerror(err))));
    return false;
  }
  // The kernel sets l_type to F_UNLCK when the lock could have been placed; otherwise it describes
  // the lock in the way.
  return fl.l_type != F_UNLCK;
}

QString PrefixoCaptionInstancia(int N) {
  return QStringLiteral("#KV") + QString::number(N) + QStringLiteral("# ");
}

int PrimeiraInstanciaEmExecucao() {
  for (int n = kv::kFirstInstance; n <= kv::kLastInstance; ++n) {
    if (InstanciaEstaRodando(n)) return n;
  }
  return 0;
}

bool InstanciaFoiPedidaExplicitamente(const QStringList& parametros) {
  for (const QString& p : parametros) {
    if (ehRequisicaoDeInstancia(p)) return true;
  }
  return false;
}

int LerInstanciaDaLinhaDeComando(const QStringList& parametros) {
  for (const QString& p : parametros) {
    if (!ehRequisicaoDeInstancia(p)) continue;
    // ":" wins even when "=" comes earlier: "/instancia=2:3" gives 3.
    qsizetype sep = p.indexOf(QLatin1Char(':'));
    if (sep < 0) sep = p.indexOf(QLatin1Char('='));
    // A request without a separator is passed over, so "/instancia /instancia:2" gives 2.
    if (sep < 0) continue;
    bool ok = false;
    const int n = p.mid(sep + 1).toInt(&ok, 10);
    // The first request with a separator decides: "/instancia:9 /instancia:2" gives 1, not 2.
    if (!ok || n < kv::kFirstInstance || n > kv::kLastInstance) return 1;
    return n;
  }
  return 1;
}

bool InstanciaFoiPedidaExplicitamente() {
  return InstanciaFoiPedidaExplicitamente(parametrosDoProcesso());
}

int LerInstanciaDaLinhaDeComando() { return LerInstanciaDaLinhaDeComando(parametrosDoProcesso()); }

namespace kv {

QString lockFileName(const QString& mutexName) {
  QString nome = mutexName;
  const QString global = QStringLiteral("Global\\");
  if (nome.startsWith(global, Qt::CaseInsensitive)) nome.remove(0, global.size());
  for (QChar& c : nome) {
    const bool seguro = (c >= QLatin1Char('a') && c <= QLatin1Char('z')) ||
                        (c >= QLatin1Char('A') && c <= QLatin1Char('Z')) ||
                        (c >= QLatin1Char('0') && c <= QLatin1Char('9')) ||
                        c == QLatin1Char('_') || c == QLatin1Char('-') || c == QLatin1Char('.');
    // Replacing separators keeps the name inside the folder, but different names can meet: "a/b"
    // and "a_b" both become "a_b.lock".
    if (!seguro) c = QLatin1Char('_');
  }
  // A name made only of dots would point at the folder or its parent.
  if (nome.isEmpty() || nome.count(QLatin1Char('.')) == nome.size()) nome.prepend(QLatin1Char('_'));
  return nome + QStringLiteral(".lock");
}

QString instanceLockPath(int N) {
  return kv::paths::runtimeFolder() + QLatin1Char('/') + lockFileName(NomeMutexInstancia(N));
}

InstanceLock::InstanceLock(int instance) : instance_(instance) {}

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) {
    ::close(fd_);  // closing the only descriptor of the open file drops the lock
    int esperado = instance_;
    // Clears the record only if it still names this instance; had another InstanceLock stored 2
    // after this one stored 1, the 2 stays.
    g_instanciaTravada.compare_exchange_strong(esperado, 0);
  }
}

InstanceLock::Result InstanceLock::tryLock() {
  // Opening the file again would make a second open file description, which would conflict with
  // the lock already held here.
  if (fd_ >= 0) return Result::Acquired;
  error_.clear();
  const QString caminho = instanceLockPath(instance_);
  if (!pastaPrivada(kv::paths::runtimeFolder(), &error_)) return Result::Failed;
  const int fd = abrirSemHerdar(caminho, O_RDWR | O_CREAT);
  if (fd < 0) {
    error_ = QStringLiteral("cannot open %1: %2")
                .arg(caminho, QString::fromLocal8Bit(std::strerror(errno)));
    return Result::Failed;
  }
  struct flock fl = travaDoArquivoInteiro(F_WRLCK);
  int r;
  do {
    r = ::fcntl(fd, F_OFD_SETLK, &fl);
  } while (r < 0 && errno == EINTR);
  if (r < 0) {
    const int err = errno;
    ::close(fd);
    // These two codes mean a conflicting lock, an expected outcome, so error_ stays empty.
    if (err == EAGAIN || err == EACCES) return Result::HeldElsewhere;
    error_ = QStringLiteral("cannot lock %1: %2")
                .arg(caminho, QString::fromLocal8Bit(std::strerror(err)));
    return Result::Failed;
  }
  // From here the destructor owns the descriptor; the failure paths above leave fd_ at -1.
  fd_ = fd;
  g_instanciaTravada.store(instance_);
  return Result::Acquired;
}

int instanceLockedByThisProcess() { return g_instanciaTravada.load(); }

}  // namespace kv
