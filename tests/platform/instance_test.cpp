// Instance identity in one process: command-line rules, the instance lock and the local endpoint.
// The cross-process behaviour (two programs racing, SIGKILL, bringing a window forward) is
// tested with the real program in tests/app.
#include "platform/InstanceEndpoint.h"
#include "platform/InstanceLock.h"
#include "platform/Paths.h"
#include "tests/support/TestSupport.h"
#include "ui/Dialogs.h"
#include "ui/ExistingInstance.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>
#include <QLocalSocket>
#include <QProcess>
#include <QSignalSpy>

#include <csignal>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

struct CasoLinha {
  QStringList parametros;
  bool explicito;
  int instancia;
};

TEST(LinhaDeComando, RulesForTheInstanceParameter) {
  const std::vector<CasoLinha> casos = {
      {{}, false, 1},
      {{"/instancia:3"}, true, 3},
      {{"/INSTANCIA=2"}, true, 2},
      {{"/Instancia:4"}, true, 4},
      {{"/instancia:9"}, true, 1},
      {{"/instancia:5"}, true, 1},
      {{"/instancia:0"}, true, 1},
      {{"/instancia:-2"}, true, 1},
      {{"/instancia:x"}, true, 1},
      {{"/instancia:"}, true, 1},
      {{"/instancia"}, true, 1},
      // Only the first separator counts, and ":" is preferred over "=".
      {{"/instancia=2:3"}, true, 3},
      {{"/instancia:2=3"}, true, 1},
      // A request without a separator is skipped in favour of a later one that has one.
      {{"/instancia", "/instancia:4"}, true, 4},
      {{"/instancia:2", "/instancia:3"}, true, 2},
      // Not requests: no leading "/", the word elsewhere, a lone "/".
      {{"instancia:3"}, false, 1},
      {{"-instancia:3"}, false, 1},
      {{"/x/instancia:3"}, false, 1},
      {{"/"}, false, 1},
      {{"/inst:3"}, false, 1},
      {{"--verbose", "/instancia:2"}, true, 2},
  };
  for (const CasoLinha& c : casos) {
    SCOPED_TRACE(c.parametros.join(' ').toStdString());
    EXPECT_EQ(InstanciaFoiPedidaExplicitamente(c.parametros), c.explicito);
    EXPECT_EQ(LerInstanciaDaLinhaDeComando(c.parametros), c.instancia);
  }
}

TEST(Identidade, NamesAndTags) {
  EXPECT_EQ(NomeMutexInstancia(3), QStringLiteral("Global\\Kestrava_Orvinal_Instancia_3"));
  EXPECT_EQ(PrefixoCaptionInstancia(2), QStringLiteral("#KV2# "));
  EXPECT_EQ(kv::lockFileName(NomeMutexInstancia(1)), QStringLiteral("Kestrava_Orvinal_Instancia_1.lock"));
  // Whatever a mutex name holds, the lock file stays a plain name inside the runtime folder.
  EXPECT_EQ(kv::lockFileName(QStringLiteral("Global\\../../etc/x")), QStringLiteral(".._.._etc_x.lock"));
  EXPECT_EQ(kv::lockFileName(QStringLiteral("..")), QStringLiteral("_...lock"));
  EXPECT_TRUE(kv::instanceLockPath(4).startsWith(kv::paths::runtimeFolder() + "/"));
}

TEST(InstanceLockTest, HeldLockIsSeenAsRunningAndCannotBeTakenTwice) {
  EXPECT_FALSE(InstanciaEstaRodando(2));
  EXPECT_FALSE(QFileInfo::exists(kv::instanceLockPath(2)))
      << "asking whether an instance runs must not create its lock file";
  {
    kv::InstanceLock primeira(2);
    ASSERT_EQ(primeira.tryLock(), kv::InstanceLock::Result::Acquired) << primeira.error().toStdString();
    EXPECT_TRUE(InstanciaEstaRodando(2));
    EXPECT_FALSE(InstanciaEstaRodando(3));
    EXPECT_EQ(kv::instanceLockedByThisProcess(), 2);
    // A second holder, even in the same process, is refused: that is how two programs started
    // together for one instance are kept apart.
    kv::InstanceLock segunda(2);
    EXPECT_EQ(segunda.tryLock(), kv::InstanceLock::Result::HeldElsewhere);
    EXPECT_FALSE(segunda.isLocked());
    EXPECT_TRUE(InstanciaEstaRodando(2)) << "a refused attempt must not drop the holder's lock";
  }
  EXPECT_FALSE(InstanciaEstaRodando(2));
  EXPECT_EQ(kv::instanceLockedByThisProcess(), 0);
  kv::InstanceLock depois(2);
  EXPECT_EQ(depois.tryLock(), kv::InstanceLock::Result::Acquired);
}

TEST(InstanceLockTest, FirstRunningInstanceIsTheLowest) {
  EXPECT_EQ(PrimeiraInstanciaEmExecucao(), 0);
  kv::InstanceLock quatro(4), tres(3);
  ASSERT_EQ(quatro.tryLock(), kv::InstanceLock::Result::Acquired);
  EXPECT_EQ(PrimeiraInstanciaEmExecucao(), 4);
  ASSERT_EQ(tres.tryLock(), kv::InstanceLock::Result::Acquired);
  EXPECT_EQ(PrimeiraInstanciaEmExecucao(), 3);
}

TEST(InstanceLockTest, ProgramStartedByTheHolderDoesNotKeepTheInstanceAlive) {
  // Instance 1 starts the other instances; if they inherited its lock descriptor, instance 1
  // would still look running after it ends.
  qint64 pid = 0;
  {
    kv::InstanceLock trava(1);
    ASSERT_EQ(trava.tryLock(), kv::InstanceLock::Result::Acquired);
    ASSERT_TRUE(QProcess::startDetached(QStringLiteral("sleep"), {QStringLiteral("20")}, {}, &pid));
  }
  EXPECT_FALSE(InstanciaEstaRodando(1));
  if (pid > 0) ::kill(static_cast<pid_t>(pid), SIGKILL);
}

TEST(InstanceLockTest, UnusableRuntimeFolderIsAFailureNotARunningInstance) {
  const QByteArray antes = qgetenv("XDG_RUNTIME_DIR");
  const QString arquivo = kv::test::freshFolder("runtime-file") + "/not-a-folder";
  QFile f(arquivo);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.close();
  qputenv("XDG_RUNTIME_DIR", arquivo.toUtf8());
  kv::InstanceLock trava(1);
  EXPECT_EQ(trava.tryLock(), kv::InstanceLock::Result::Failed);
  EXPECT_FALSE(trava.error().isEmpty());
  EXPECT_FALSE(InstanciaEstaRodando(1));
  qputenv("XDG_RUNTIME_DIR", antes);
}

TEST(InstanceLockTest, RuntimeFolderOfAnotherUserIsNotTrusted) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to hand a folder to another user";
  const QByteArray antes = qgetenv("XDG_RUNTIME_DIR");
  const QString base = kv::test::freshFolder("runtime-alheio");
  qputenv("XDG_RUNTIME_DIR", base.toUtf8());
  const QString pasta = kv::paths::runtimeFolder();
  ASSERT_EQ(::chown(QFile::encodeName(pasta).constData(), 65534, 65534), 0);
  kv::InstanceLock trava(1);
  EXPECT_EQ(trava.tryLock(), kv::InstanceLock::Result::Failed);
  EXPECT_TRUE(trava.error().contains(QStringLiteral("not a folder private"))) << trava.error().toStdString();
  qputenv("XDG_RUNTIME_DIR", antes);
}

TEST(InstanceLockTest, WithoutXdgRuntimeDirTheFolderIsPrivateUnderHome) {
  const QByteArray antes = qgetenv("XDG_RUNTIME_DIR");
  qunsetenv("XDG_RUNTIME_DIR");
  const QString pasta = kv::paths::runtimeFolder();
  EXPECT_TRUE(pasta.startsWith(kv::paths::homeFolder() + "/")) << pasta.toStdString();
  struct stat st {};
  ASSERT_EQ(::lstat(QFile::encodeName(pasta).constData(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  {
    kv::InstanceLock trava(2);
    EXPECT_EQ(trava.tryLock(), kv::InstanceLock::Result::Acquired) << trava.error().toStdString();
    EXPECT_TRUE(InstanciaEstaRodando(2));
  }
  qputenv("XDG_RUNTIME_DIR", antes);
}

TEST(InstanceLockTest, ALinkInPlaceOfTheRuntimeFolderIsNeitherFollowedNorTrusted) {
  const QByteArray antes = qgetenv("XDG_RUNTIME_DIR");
  const QString base = kv::test::freshFolder("runtime-link");
  const QString alvo = kv::test::freshFolder("runtime-link-target");
  ASSERT_EQ(::chmod(QFile::encodeName(alvo).constData(), 0755), 0);
  ASSERT_EQ(::symlink(QFile::encodeName(alvo).constData(), QFile::encodeName(base + "/Orvinal").constData()), 0);
  qputenv("XDG_RUNTIME_DIR", base.toUtf8());
  kv::paths::runtimeFolder();
  struct stat st {};
  ASSERT_EQ(::stat(QFile::encodeName(alvo).constData(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);  // the folder it names keeps its mode
  kv::InstanceLock trava(1);
  EXPECT_EQ(trava.tryLock(), kv::InstanceLock::Result::Failed);
  qputenv("XDG_RUNTIME_DIR", antes);
}

// ---------------------------------------------------------------------------------------------

class Endpoint : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(trava_.tryLock(), kv::InstanceLock::Result::Acquired);
  }
  kv::InstanceLock trava_{3};
};

TEST_F(Endpoint, NoWindowUntilTheEndpointListens) {
  EXPECT_EQ(JanelaDaInstancia(3), nullptr);
  kv::InstanceEndpoint endpoint;
  ASSERT_TRUE(endpoint.iniciar(3)) << endpoint.erro().toStdString();
  kv::HJanelaInstancia janela = JanelaDaInstancia(3);
  ASSERT_NE(janela, nullptr);
  EXPECT_EQ(janela->processo(), ::getpid());
  EXPECT_EQ(JanelaDaInstancia(2), nullptr);
  EXPECT_EQ(JanelaDaInstancia(0), nullptr);
  endpoint.parar();
  EXPECT_FALSE(QFileInfo::exists(endpoint.caminho()));
  EXPECT_EQ(JanelaDaInstancia(3), nullptr);
}

TEST_F(Endpoint, MessagesArriveAsSignalsInOrder) {
  kv::InstanceEndpoint endpoint;
  ASSERT_TRUE(endpoint.iniciar(3)) << endpoint.erro().toStdString();
  std::vector<std::string> chegadas;
  QObject::connect(&endpoint, &kv::InstanceEndpoint::syncGridMessage, [&] { chegadas.push_back("32869"); });
  QObject::connect(&endpoint, &kv::InstanceEndpoint::closeInstanceMessage, [&] { chegadas.push_back("32870"); });
  QObject::connect(&endpoint, &kv::InstanceEndpoint::pedidoParaFrente, [&] { chegadas.push_back("frente"); });
  {
    kv::HJanelaInstancia janela = JanelaDaInstancia(3);
    ASSERT_NE(janela, nullptr);
    EXPECT_TRUE(janela->postarMensagem(kv::kMsgSincronizarGrade));
    EXPECT_TRUE(janela->postarMensagem(12345));  // unknown numbers are ignored by the receiver
    EXPECT_TRUE(janela->pedirParaFrente());
    EXPECT_TRUE(janela->postarMensagem(kv::kMsgFecharInstancia));
    // Posting returned before the receiver ran: nothing has been handled yet.
    EXPECT_TRUE(chegadas.empty());
  }  // the handle is dropped at once; what was posted must still arrive
  ASSERT_TRUE(kv::test::waitUntil([&] { return chegadas.size() >= 3; }, 5000));
  EXPECT_EQ(chegadas, (std::vector<std::string>{"32869", "frente", "32870"}));
}

TEST_F(Endpoint, GarbageAndOverlongLinesAreDroppedWithoutAffectingOthers) {
  kv::InstanceEndpoint endpoint;
  ASSERT_TRUE(endpoint.iniciar(3)) << endpoint.erro().toStdString();
  QSignalSpy fechar(&endpoint, &kv::InstanceEndpoint::closeInstanceMessage);
  QSignalSpy frente(&endpoint, &kv::InstanceEndpoint::pedidoParaFrente);

  QLocalSocket ruim;
  ruim.connectToServer(endpoint.caminho());
  ASSERT_TRUE(ruim.waitForConnected(2000));
  ruim.write(QByteArray(4096, 'A'));  // no line end: must not be buffered without bound
  ruim.write("32870 please\n");
  ruim.flush();
  ASSERT_TRUE(kv::test::waitUntil([&] { return ruim.state() == QLocalSocket::UnconnectedState; }, 5000))
      << "an overlong line should cost the sender its connection";

  kv::HJanelaInstancia janela = JanelaDaInstancia(3);
  ASSERT_NE(janela, nullptr);
  EXPECT_TRUE(janela->pedirParaFrente());
  ASSERT_TRUE(kv::test::waitUntil([&] { return frente.count() == 1; }, 5000));
  EXPECT_EQ(fechar.count(), 0);
}

TEST_F(Endpoint, StaleSocketFileDoesNotBlockTheNextHolder) {
  // What a crashed holder leaves: a socket file nobody listens on.
  const QString caminho = kv::CaminhoEndpointInstancia(3);
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const QByteArray nativo = QFile::encodeName(caminho);
  std::memcpy(addr.sun_path, nativo.constData(), nativo.size());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  ASSERT_TRUE(QFileInfo::exists(caminho));
  EXPECT_EQ(JanelaDaInstancia(3), nullptr) << "a dead socket file is not a window";

  kv::InstanceEndpoint endpoint;
  ASSERT_TRUE(endpoint.iniciar(3)) << endpoint.erro().toStdString();
  EXPECT_NE(JanelaDaInstancia(3), nullptr);
}

TEST_F(Endpoint, OnlyTheLockHolderMayListen) {
  // Instance 2 is not ours: its endpoint file (perhaps a live one of another process) must be
  // left alone.
  const QString alheio = kv::CaminhoEndpointInstancia(2);
  QFile f(alheio);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.close();
  kv::InstanceEndpoint endpoint;
  EXPECT_FALSE(endpoint.iniciar(2));
  EXPECT_FALSE(endpoint.erro().isEmpty());
  EXPECT_TRUE(QFileInfo::exists(alheio));
  EXPECT_FALSE(endpoint.escutando());
  QFile::remove(alheio);
}

TEST(MostrarInstancia, GivesUpAfterFiveAttemptsWithTheStartingMessage) {
  kv::ui::clearShownBoxes();
  kv::ui::setAnswerer([](const kv::ui::BoxRequest&) { return kv::ui::BoxAnswer{}; });
  kv::InstanceLock trava(4);
  ASSERT_EQ(trava.tryLock(), kv::InstanceLock::Result::Acquired);
  QElapsedTimer t;
  t.start();
  EXPECT_FALSE(MostrarInstanciaExistente(4));
  EXPECT_GE(t.elapsed(), 900) << "five attempts 200 ms apart";
  ASSERT_EQ(kv::ui::shownBoxes().size(), 1u);
  EXPECT_EQ(kv::ui::shownBoxes()[0].text,
            QStringLiteral("A instancia 4 esta iniciando -- aguarde um momento e tente novamente."));
  kv::ui::setAnswerer({});
}

TEST(MostrarInstancia, AsksAListeningWindowToComeForward) {
  kv::ui::clearShownBoxes();
  kv::InstanceLock trava(1);
  ASSERT_EQ(trava.tryLock(), kv::InstanceLock::Result::Acquired);
  kv::InstanceEndpoint endpoint;
  ASSERT_TRUE(endpoint.iniciar(1)) << endpoint.erro().toStdString();
  QSignalSpy frente(&endpoint, &kv::InstanceEndpoint::pedidoParaFrente);
  EXPECT_TRUE(MostrarInstanciaExistente(1));
  EXPECT_TRUE(frente.wait(5000) || frente.count() == 1);
  EXPECT_TRUE(kv::ui::shownBoxes().empty());
}

}  // namespace
