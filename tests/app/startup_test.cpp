// Start-up with the real program: several kestrava processes on one machine, each run
// offscreen in this test's private folders (inherited from run_isolated.sh).
#include "config/funcoes.h"
#include "platform/InstanceEndpoint.h"
#include "platform/InstanceLock.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>

#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <vector>

namespace {

// One kestrava process with everything it prints kept for inspection.
class Programa {
 public:
  Programa(const QStringList& args, bool comEsperaDoSplash, const QString& preload = {}) {
    p_.setProgram(kv::test::builtProgram(QStringLiteral("app/kestrava")));
    p_.setArguments(args);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("KV_TEST_AUTO_ANSWER"), QStringLiteral("1"));
    if (!comEsperaDoSplash) env.insert(QStringLiteral("KV_TEST_NO_SPLASH_WAIT"), QStringLiteral("1"));
    if (!preload.isEmpty()) {
      env.insert(QStringLiteral("LD_PRELOAD"), preload);
      // Under AddressSanitizer the preloaded library comes before the sanitizer's runtime.
      QString asan = env.value(QStringLiteral("ASAN_OPTIONS"));
      if (!asan.isEmpty()) asan += QLatin1Char(':');
      env.insert(QStringLiteral("ASAN_OPTIONS"), asan + QStringLiteral("verify_asan_link_order=0"));
    }
    p_.setProcessEnvironment(env);
    p_.setProcessChannelMode(QProcess::MergedChannels);
    QObject::connect(&p_, &QProcess::readyRead, [this] { saida_ += QString::fromUtf8(p_.readAll()); });
    p_.start();
  }
  ~Programa() { matar(); }

  QString saida() {
    saida_ += QString::fromUtf8(p_.readAll());
    return saida_;
  }
  bool esperarTexto(const QString& texto, int ms = 30000) {
    return kv::test::waitUntil([&] { return saida().contains(texto); }, ms);
  }
  bool esperarFim(int ms = 30000) {
    return kv::test::waitUntil([&] { return p_.state() == QProcess::NotRunning; }, ms);
  }
  bool rodando() const { return p_.state() != QProcess::NotRunning; }
  qint64 pid() const { return p_.processId(); }
  int codigo() const { return p_.exitCode(); }
  QProcess::ExitStatus status() const { return p_.exitStatus(); }
  void matar() {
    if (p_.state() != QProcess::NotRunning) {
      p_.kill();  // SIGKILL: no clean-up code runs, as in a crash
      p_.waitForFinished(10000);
    }
  }

 private:
  QProcess p_;
  QString saida_;
};

const QString kMostrada = QStringLiteral("main window shown");
const QString kFrente = QStringLiteral("coming to the front at another instance's request");

QString textoDoPasso(const QString& saida, const QString& passo) {
  for (const QString& linha : saida.split('\n')) {
    if (linha.contains(passo)) return linha;
  }
  return {};
}

TEST(Inicio, TwoProcessesForOneInstanceLeaveExactlyOne) {
  for (int rodada = 0; rodada < 3; ++rodada) {
    SCOPED_TRACE(rodada);
    Programa a({QStringLiteral("/instancia:2")}, false);
    Programa b({QStringLiteral("/instancia:2")}, false);
    ASSERT_TRUE(kv::test::waitUntil([&] { return !a.rodando() || !b.rodando(); }, 60000))
        << a.saida().toStdString() << b.saida().toStdString();
    Programa& perdedor = a.rodando() ? b : a;
    Programa& vencedor = a.rodando() ? a : b;
    EXPECT_EQ(perdedor.status(), QProcess::NormalExit);
    EXPECT_EQ(perdedor.codigo(), 0) << perdedor.saida().toStdString();
    EXPECT_TRUE(perdedor.saida().contains(QStringLiteral("instance 2 already runs")));
    EXPECT_FALSE(perdedor.saida().contains(kMostrada));
    ASSERT_TRUE(vencedor.esperarTexto(kMostrada)) << vencedor.saida().toStdString();
    EXPECT_TRUE(vencedor.rodando());
    EXPECT_TRUE(InstanciaEstaRodando(2));
    vencedor.matar();
    EXPECT_FALSE(InstanciaEstaRodando(2));
  }
}

// The station holds the API token and the stream password: it starts not dumpable (no core
// dump, no memory read by another process of its user), and stays so once its window shows.
TEST(Inicio, TheStationIsNotDumpable) {
  Programa p({QStringLiteral("/instancia:2")}, false);
  ASSERT_TRUE(p.esperarTexto(kMostrada)) << p.saida().toStdString();
  EXPECT_TRUE(p.saida().contains(QStringLiteral("core dumps off: dumpable 0"))) << p.saida().toStdString();
  if (::getuid() != 0) {
    // The kernel gives the /proc files of a process that is not dumpable to root (all but
    // its folder).
    struct stat st {};
    ASSERT_EQ(::stat(QStringLiteral("/proc/%1/environ").arg(p.pid()).toLocal8Bit().constData(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
  }
}

TEST(Inicio, SecondStartBringsTheRunningWindowForward) {
  Programa primeiro({QStringLiteral("/instancia:3")}, false);
  ASSERT_TRUE(primeiro.esperarTexto(kMostrada)) << primeiro.saida().toStdString();

  struct Caso {
    QStringList args;
    const char* porque;
  };
  const std::vector<Caso> casos = {
      {{QStringLiteral("/instancia:3")}, "the same instance asked for by name"},
      {{}, "no parameter while instance 3 runs alone: the lowest running instance is shown"},
  };
  int frentesAntes = 0;
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.porque);
    Programa segundo(c.args, false);
    ASSERT_TRUE(segundo.esperarFim()) << segundo.saida().toStdString();
    EXPECT_EQ(segundo.codigo(), 0);
    EXPECT_TRUE(segundo.saida().contains(QStringLiteral("instance 3 already runs")));
    EXPECT_FALSE(segundo.saida().contains(QStringLiteral("esta iniciando")));
    EXPECT_FALSE(segundo.saida().contains(kMostrada)) << "the second process must not open a window";
    ASSERT_TRUE(kv::test::waitUntil([&] { return primeiro.saida().count(kFrente) > frentesAntes; }, 10000))
        << primeiro.saida().toStdString();
    frentesAntes = primeiro.saida().count(kFrente);
  }
  EXPECT_TRUE(primeiro.rodando());
  EXPECT_FALSE(InstanciaEstaRodando(1)) << "nobody became instance 1 on the way";
}

TEST(Inicio, WithoutAUsableNumberTheProcessBecomesInstanceOne) {
  struct Caso {
    QStringList args;
    const char* linha;
  };
  const std::vector<Caso> casos = {
      {{}, "command line: instance 1\n"},
      {{QStringLiteral("/instancia:5")}, "command line: instance 1 (explicit)"},
      {{QStringLiteral("/instancia:x")}, "command line: instance 1 (explicit)"},
      {{QStringLiteral("/INSTANCIA")}, "command line: instance 1 (explicit)"},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.args.join(' ').toStdString());
    Programa p(c.args, false);
    ASSERT_TRUE(p.esperarTexto(kMostrada)) << p.saida().toStdString();
    EXPECT_TRUE(p.saida().contains(QLatin1String(c.linha))) << p.saida().toStdString();
    EXPECT_TRUE(InstanciaEstaRodando(1));
    for (int n = 2; n <= 4; ++n) EXPECT_FALSE(InstanciaEstaRodando(n)) << n;
    EXPECT_NE(JanelaDaInstancia(1), nullptr);
    p.matar();
  }
}

TEST(Inicio, OnlyANeverConfiguredInstanceTwoToFourIsNew) {
  const QString nova = QStringLiteral("has never been configured");
  struct Caso {
    QStringList args;
    bool configurarAntes;  // the instance key already holds "storage"
    bool esperadaNova;
  };
  const std::vector<Caso> casos = {
      {{QStringLiteral("/instancia:1")}, false, false},
      {{QStringLiteral("/instancia:3")}, false, true},
      {{QStringLiteral("/instancia:4")}, true, false},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.args.join(' ').toStdString());
    if (c.configurarAntes) {
      EscreverValorEmOutraInstancia(LerInstanciaDaLinhaDeComando(c.args), QStringLiteral("storage"),
                                    kv::test::freshFolder(QStringLiteral("storage")));
    }
    Programa p(c.args, false);
    ASSERT_TRUE(p.esperarTexto(kMostrada)) << p.saida().toStdString();
    EXPECT_EQ(p.saida().contains(nova), c.esperadaNova) << p.saida().toStdString();
    p.matar();
  }
}

TEST(Inicio, KilledInstanceIsGoneAtOnceAndCanBeStartedAgain) {
  Programa antigo({QStringLiteral("/instancia:4")}, false);
  ASSERT_TRUE(antigo.esperarTexto(kMostrada)) << antigo.saida().toStdString();
  ASSERT_TRUE(InstanciaEstaRodando(4));
  ASSERT_NE(JanelaDaInstancia(4), nullptr);

  antigo.matar();
  // No waiting: the kernel dropped the lock with the process.
  EXPECT_FALSE(InstanciaEstaRodando(4));
  // The killed process could not remove its socket file; it must neither pass for a window nor
  // stop the next process from listening.
  EXPECT_TRUE(QFileInfo::exists(kv::CaminhoEndpointInstancia(4)));
  EXPECT_EQ(JanelaDaInstancia(4), nullptr);

  Programa novo({QStringLiteral("/instancia:4")}, false);
  ASSERT_TRUE(novo.esperarTexto(kMostrada)) << novo.saida().toStdString();
  EXPECT_TRUE(novo.saida().contains(QStringLiteral("instance 4 locked")));
  kv::HJanelaInstancia janela = JanelaDaInstancia(4);
  ASSERT_NE(janela, nullptr);
  EXPECT_TRUE(janela->pedirParaFrente());
  EXPECT_TRUE(novo.esperarTexto(kFrente, 10000));
}

TEST(Inicio, WindowCannotBeFoundBeforeItsShowStep) {
  // With the real 1000 ms splash pause the process holds its lock well before its main window
  // exists; during that time it runs but has no window.
  Programa p({QStringLiteral("/instancia:2")}, true);
  ASSERT_TRUE(p.esperarTexto(QStringLiteral("splash shown"))) << p.saida().toStdString();
  QElapsedTimer desdeOSplash;
  desdeOSplash.start();
  EXPECT_TRUE(InstanciaEstaRodando(2));
  const bool semJanela = JanelaDaInstancia(2) == nullptr;
  // The pause leaves a full second; only a test process stalled for most of it could miss it.
  if (desdeOSplash.elapsed() < 800) {
    EXPECT_TRUE(semJanela);
    EXPECT_FALSE(p.saida().contains(QStringLiteral("listening on")));
  }
  ASSERT_TRUE(p.esperarTexto(kMostrada)) << p.saida().toStdString();
  EXPECT_NE(JanelaDaInstancia(2), nullptr);

  // The splash pause is measured and left out of the reported start-up time.
  const QString pausa = textoDoPasso(p.saida(), QStringLiteral("splash pause over"));
  const QRegularExpression ms(QStringLiteral("over \\((\\d+) ms\\)"));
  const auto m = ms.match(pausa);
  ASSERT_TRUE(m.hasMatch()) << pausa.toStdString();
  EXPECT_GE(m.captured(1).toInt(), 1000);
}

TEST(Inicio, InstanceWithoutWindowGetsTheStartingMessage) {
  // This test holds instance 1's lock the way a process that is still starting does.
  kv::InstanceLock trava(1);
  ASSERT_EQ(trava.tryLock(), kv::InstanceLock::Result::Acquired);
  QElapsedTimer t;
  t.start();
  Programa p({}, false);
  ASSERT_TRUE(p.esperarFim()) << p.saida().toStdString();
  EXPECT_GE(t.elapsed(), 900) << "five attempts 200 ms apart";
  EXPECT_EQ(p.codigo(), 0);
  EXPECT_TRUE(p.saida().contains(
      QStringLiteral("A instancia 1 esta iniciando -- aguarde um momento e tente novamente.")))
      << p.saida().toStdString();
  EXPECT_FALSE(p.saida().contains(kMostrada));
}

TEST(Inicio, UnusableMediaLayerEndsTheProcessBeforeAnyWindow) {
  Programa p({QStringLiteral("/instancia:2")}, false, QStringLiteral(KV_SEM_X264_LIB));
  ASSERT_TRUE(p.esperarFim()) << p.saida().toStdString();
  EXPECT_EQ(p.status(), QProcess::NormalExit);
  EXPECT_NE(p.codigo(), 0);
  const QString saida = p.saida();
  EXPECT_TRUE(saida.contains(QStringLiteral("libx264"))) << "the log names what is missing";
  EXPECT_TRUE(saida.contains(QStringLiteral("bibliotecas nao registradas!\n\r O KeSTRAVA vai tentar efetuar o "
                                            "registro automaticamente\n\r Reinicie o sistema ou contate o "
                                            "suporte tecnico")))
      << saida.toStdString();
  EXPECT_FALSE(saida.contains(QStringLiteral("locked")));
  EXPECT_FALSE(saida.contains(QStringLiteral("splash shown")));
  EXPECT_FALSE(InstanciaEstaRodando(2));
}

}  // namespace
