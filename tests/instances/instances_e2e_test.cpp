// Several instances on one machine: instance 1 is a main window in this test process (it holds
// instance 1's lock and listens like the program does), the others are real kestrava
// processes, offscreen on the same two monitors, in this test's private folders.

#include <gtest/gtest.h>

#include <QAction>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QMenu>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>

#include <csignal>
#include <memory>
#include <vector>

#include "config/funcoes.h"
#include "engine/TFrmPrincipal.h"
#include "instances/InstanceCoordination.h"
#include "platform/InstanceEndpoint.h"
#include "platform/InstanceLock.h"
#include "platform/Paths.h"
#include "remote/ApiToken.h"
#include "sdk/MPlatform.h"
#include "tests/sdk/live_support.h"
#include "tests/support/TestSupport.h"
#include "ui/Dialogs.h"

using kv::test::waitUntil;

namespace {

// The tests recognise a child's progress by these texts in its output, so they must match what the
// program prints. If the wording differs, each wait for them runs into its time limit.
const QString kMostrada = QStringLiteral("main window shown");
const QString kFrente = QStringLiteral("coming to the front at another instance's request");

// One kestrava process for instance N, everything it prints kept.
class Programa {
 public:
  // The process starts here, so its settings must be stored before the object is built. Both
  // output channels are merged into one text, and the two variables are added to a copy of the
  // environment, for the child only. The readyRead handler holds this object's address, so the
  // object has to stay in place.
  explicit Programa(int n) {
    p_.setProgram(kv::test::builtProgram(QStringLiteral("app/kestrava")));
    p_.setArguments({QStringLiteral("/instancia:") + QString::number(n)});
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("KV_TEST_AUTO_ANSWER"), QStringLiteral("1"));
    env.insert(QStringLiteral("KV_TEST_NO_SPLASH_WAIT"), QStringLiteral("1"));
    p_.setProcessEnvironment(env);
    p_.setProcessChannelMode(QProcess::MergedChannels);
    QObject::connect(&p_, &QProcess::readyRead, [this] { saida_ += QString::fromUtf8(p_.readAll()); });
    p_.start();
  }
  ~Programa() {
    // A case may have left the process halted by SIGSTOP, so it is continued before it is killed.
    // Waiting for the end here keeps the handler's target alive: saida_ is destroyed before p_,
    // and a process still running in p_'s own destructor could deliver output to a string that is
    // gone.
    if (p_.state() != QProcess::NotRunning) {
      ::kill(static_cast<pid_t>(p_.processId()), SIGCONT);
      p_.kill();
      p_.waitForFinished(10000);
    }
  }
  // Reads what is buffered now as well as what the handler has collected, and returns everything
  // since the start. Text is only appended, so a size taken earlier works as a mark: mid(mark)
  // gives what was printed after it.
  QString saida() {
    saida_ += QString::fromUtf8(p_.readAll());
    return saida_;
  }
  // Searches the whole output, so a text printed before the call succeeds at once. To see a
  // repeated line, search behind a mark in saida() instead.
  bool esperarTexto(const QString& texto, int ms = 60000) {
    return waitUntil([&] { return saida().contains(texto); }, ms);
  }
  bool esperarFim(int ms = 30000) { return waitUntil([&] { return p_.state() == QProcess::NotRunning; }, ms); }
  bool rodando() const { return p_.state() != QProcess::NotRunning; }
  // Exit status and exit code mean something only after the process has ended, so wait with
  // esperarFim first. Death by a signal gives CrashExit, a regular exit NormalExit.
  QProcess::ExitStatus status() const { return p_.exitStatus(); }
  int codigo() const { return p_.exitCode(); }
  pid_t pid() const { return static_cast<pid_t>(p_.processId()); }

 private:
  QProcess p_;
  QString saida_;
};

// A status of 0 means that no usable answer came: no connection, no complete header, or no
// readable number in the status line.
struct Resposta {
  int status = 0;
  QByteArray corpo;
};

// One HTTP request to an instance's API on 127.0.0.1, waiting for the whole answer.
Resposta pedir(quint16 porta, const QByteArray& metodo, const QByteArray& caminho, const QByteArray& token) {
  Resposta r;
  QTcpSocket s;
  s.connectToHost(QHostAddress::LocalHost, porta);
  if (!s.waitForConnected(5000)) return r;
  s.write(metodo + ' ' + caminho + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
          "\r\nContent-Type: application/json\r\nContent-Length: 0\r\n\r\n");
  s.waitForBytesWritten(5000);
  QByteArray tudo;
  QElapsedTimer t;
  t.start();
  // The end of the answer is taken from the closing of the connection; Content-Length is not read.
  // If the server keeps the connection open the loop lasts the full 20 s, and what has arrived is
  // still evaluated. The last readAll picks up bytes that came together with the close.
  while (t.elapsed() < 20000) {
    if (s.waitForReadyRead(200)) tudo += s.readAll();
    if (s.state() != QAbstractSocket::ConnectedState) {
      tudo += s.readAll();
      break;
    }
  }
  const qsizetype fim = tudo.indexOf("\r\n\r\n");
  if (fim < 0) return r;
  // "HTTP/1.1 200 OK" split at the spaces has "200" at index 1. value() and toInt() turn a missing
  // or unreadable part into 0 instead of failing.
  r.status = tudo.left(fim).split('\n').value(0).split(' ').value(1).toInt();
  r.corpo = tudo.mid(fim + 4);
  return r;
}

// The program takes its API port from its settings and cannot be told to bind port 0: a port
// outside the ephemeral range, free now.
quint16 portaLivre() { return static_cast<quint16>(kv::test::unusedPort()); }

// An instance with the API on and the test pattern as its input, so that it can record.
struct ApiInstancia {
  quint16 porta = 0;
  QByteArray token;
  int n = 0;
  Resposta post(const QByteArray& caminho) const { return pedir(porta, "POST", caminho, token); }
};

// Fixture that makes the test process instance 1. A case first stores the settings of the other
// instances with configurar or configurarComApi, then starts them through Programa or the window's
// menu. Programa objects end their own process when the case's body is left; TearDown handles
// those started from the menu.
class InstancesE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    InstanceID = 1;
    RAIZINI_INSTANCIA = kProductKey;
    // Every case starts with no instance configured; no process of an earlier case runs.
    for (const char* sufixo : {"", "-wal", "-shm"}) QFile::remove(kv::paths::registryDatabase() + QLatin1String(sufixo));
    registrar_maquina(QStringLiteral("escrever"), QStringLiteral("verifica_atualizacao"), QStringLiteral("0"));
    registrar_maquina(QStringLiteral("escrever"), QStringLiteral("visualizacao_padrao"), QStringLiteral("monitor"));
    registrar(QStringLiteral("escrever"), QStringLiteral("monitor_index"), QStringLiteral("0"));
    // Held until the fixture is destroyed, which is after TearDown, so instance 1 stays taken
    // throughout the case. If another process holds it, the case stops here.
    trava_ = std::make_unique<kv::InstanceLock>(1);
    ASSERT_EQ(trava_->tryLock(), kv::InstanceLock::Result::Acquired);
    // This process's own executable is the test, so starts from the menu need to be pointed at the
    // built program.
    kv::instances::setProgramPath(kv::test::builtProgram(QStringLiteral("app/kestrava")));
    // Processes this window starts inherit these.
    qputenv("KV_TEST_AUTO_ANSWER", "1");
    qputenv("KV_TEST_NO_SPLASH_WAIT", "1");
    kv::ui::clearShownBoxes();
    // Answers Yes wherever Yes is offered and otherwise leaves the default answer. The case's hook
    // runs afterwards, so it can override the choice or only watch.
    kv::ui::setAnswerer([this](const kv::ui::BoxRequest& r) {
      kv::ui::BoxAnswer a;
      if (r.buttons.testFlag(QMessageBox::Yes)) a.button = QMessageBox::Yes;
      if (responder_) responder_(r, a);
      return a;
    });
  }
  void TearDown() override {
    // The answerer captures this fixture and must not outlive it.
    kv::ui::setAnswerer(nullptr);
    // Whatever this test started without a handle (from the menu) goes the way it would.
    for (int n = 2; n <= 4; ++n) {
      if (!InstanciaEstaRodando(n)) continue;
      if (auto j = JanelaDaInstancia(n)) {
        const pid_t pid = j->processo();
        j->postarMensagem(kv::kMsgFecharInstancia);
        // The process number was read before the close request, because the window may no longer
        // be found afterwards. The check for a positive number matters: kill with 0 would signal
        // the test's own process group, and with -1 every process it may signal.
        if (!waitUntil([n] { return !InstanciaEstaRodando(n); }, 20000) && pid > 0) ::kill(pid, SIGKILL);
      }
    }
  }

  // A stored "storage" folder is enough for an instance to count as configured. The assertion
  // leaves only this function, so the calling case goes on after a failure.
  static void configurar(int n) {
    EscreverValorEmOutraInstancia(n, QStringLiteral("storage"), kv::test::freshFolder(QStringLiteral("storage%1").arg(n)));
    ASSERT_TRUE(InstanciaConfigurada(n));
  }

  // Instance n configured with the test pattern and its API on; started and answering.
  ApiInstancia configurarComApi(int n, std::unique_ptr<Programa>& p) {
    configurar(n);
    ApiInstancia api;
    api.n = n;
    api.porta = portaLivre();
    EscreverValorEmOutraInstancia(n, QStringLiteral("api_habilitada"), QStringLiteral("-1"));
    EscreverValorEmOutraInstancia(n, QStringLiteral("api_porta"), QString::number(api.porta));
    // The folder must exist before the device file is saved into it, and both before the process
    // starts.
    kv::paths::ensureFolder(kv::paths::applicationFolder());
    auto live = MLiveCreate();
    // EXPECT instead of ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value.
    EXPECT_TRUE(live->DeviceSet("video", "Test Pattern", "").ok());
    EXPECT_TRUE(live->PersistSaveToFile("", DeviceFilePath(kv::paths::applicationFolder(), n).toStdString(), "").ok());
    p = std::make_unique<Programa>(n);
    const bool pronto = waitUntil(
        [&] {
          // A process that has died ends the wait early instead of using up 90 s, which is why
          // rodando() is checked again below. The token file is read anew on each try, since it
          // may not exist yet; only a 200 shows that port and token both work.
          if (!p->rodando()) return true;
          QFile f(kv::remote::ApiTokenPath(n));
          if (!f.open(QIODevice::ReadOnly)) return false;
          api.token = f.readAll().trimmed();
          return pedir(api.porta, "GET", "/api/v1/status", api.token).status == 200;
        },
        90000);
    EXPECT_TRUE(pronto && p->rodando()) << p->saida().toStdString();
    EXPECT_TRUE(p->esperarTexto(kMostrada)) << p->saida().toStdString();
    return api;
  }

  // Texts of the boxes shown in this process since the last clearShownBoxes, in order. Boxes of
  // the child processes do not appear here.
  static std::vector<QString> textos() {
    std::vector<QString> t;
    for (const auto& b : kv::ui::shownBoxes()) t.push_back(b.text);
    return t;
  }

  std::unique_ptr<kv::InstanceLock> trava_;
  // Optional hook of a single case, called after the default answer is filled in. Empty unless the
  // case sets it.
  std::function<void(const kv::ui::BoxRequest&, kv::ui::BoxAnswer&)> responder_;
};

TEST_F(InstancesE2e, MenuListsRunningInstancesSwitchesAndStarts) {
  configurar(2);
  configurar(3);
  configurar(4);
  Programa tres(3);
  ASSERT_TRUE(tres.esperarTexto(kMostrada)) << tres.saida().toStdString();
  TFrmPrincipal w;
  w.show();
  ASSERT_TRUE(w.showStepDone());

  // The menu is not really opened, so its signal is sent by hand to bring the entries up to date.
  // It has to be sent again after each change of state that the case wants to see in them.
  emit w.MenuInstancias->aboutToShow();
  struct Entrada {
    const char* texto;
    bool habilitada;
  };
  // Index i belongs to instance i + 1. A running instance reads "Comutar para", one that is not
  // running has the plain name, and the window's own entry is disabled: 1 and 3 run here, 2 and 4
  // do not.
  const Entrada esperadas[] = {{"Comutar para Instancia 1", false},
                               {"Instancia 2", true},
                               {"Comutar para Instancia 3", true},
                               {"Instancia 4", true}};
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i + 1);
    EXPECT_EQ(w.MenuInstancia[static_cast<size_t>(i)]->text(), QLatin1String(esperadas[i].texto));
    EXPECT_EQ(w.MenuInstancia[static_cast<size_t>(i)]->isEnabled(), esperadas[i].habilitada);
  }
  EXPECT_FALSE(w.NovaInstancia1->isVisible()) << "instances 2 to 4 are all configured";
  EXPECT_TRUE(w.MenuFecharTodas->isVisible());

  // The entry of a running instance brings its window forward, in its own process.
  w.MenuInstancia[2]->trigger();
  EXPECT_TRUE(tres.esperarTexto(kFrente, 10000)) << tres.saida().toStdString();
  EXPECT_FALSE(InstanciaEstaRodando(2));

  // The entry of one that does not run starts it.
  w.MenuInstancia[1]->trigger();
  // No Programa object owns this process, so TearDown has to close it.
  ASSERT_TRUE(waitUntil([] { return JanelaDaInstancia(2) != nullptr; }, 90000)) << "instance 2 started from the menu";
  emit w.MenuInstancias->aboutToShow();
  EXPECT_EQ(w.MenuInstancia[1]->text(), QStringLiteral("Comutar para Instancia 2"));
  EXPECT_TRUE(w.MenuInstancia[1]->isEnabled());
}

TEST_F(InstancesE2e, NovaInstanciaStartsTheLowestFreeOneOrSaysAllAreConfigured) {
  configurar(2);
  configurar(4);
  TFrmPrincipal w;
  w.show();
  emit w.MenuInstancias->aboutToShow();
  EXPECT_TRUE(w.NovaInstancia1->isVisible());
  w.NovaInstancia1->trigger();
  // A never-configured instance shows its setup first (closed unanswered here), then its window.
  ASSERT_TRUE(waitUntil([] { return JanelaDaInstancia(3) != nullptr; }, 90000)) << "instance 3 started";
  // Instances 2 and 4 are configured but not running, so the new one is 3, the lowest unconfigured
  // number, and starting it leaves them alone.
  EXPECT_FALSE(InstanciaEstaRodando(2));
  EXPECT_FALSE(InstanciaEstaRodando(4));
  EXPECT_TRUE(textos().empty());

  configurar(3);
  emit w.MenuInstancias->aboutToShow();
  EXPECT_FALSE(w.NovaInstancia1->isVisible());
  w.NovaInstancia1->trigger();  // hidden now, but a menu opened before the last save still offers it
  EXPECT_EQ(textos(), std::vector<QString>{QStringLiteral("As 4 instancias ja estao configuradas.\r\n"
                                                          "Use o menu \"Instancias\" pra abrir a que deseja.")});
}

TEST_F(InstancesE2e, GridOnInOneInstanceMovesAllRunningOnesToTheirQuarters) {
  configurar(2);
  configurar(3);
  Programa dois(2), tres(3);
  ASSERT_TRUE(dois.esperarTexto(kMostrada)) << dois.saida().toStdString();
  ASSERT_TRUE(tres.esperarTexto(kMostrada)) << tres.saida().toStdString();
  // Monitor mode: instance 2's default monitor is 1, instance 3's default of 2 is limited to 1.
  EXPECT_TRUE(dois.saida().contains(QStringLiteral("layout applied: monitor window 1920,0 1280x720")));
  EXPECT_TRUE(tres.saida().contains(QStringLiteral("layout applied: monitor window 1920,0 1280x720")));
  TFrmPrincipal w;
  w.show();
  ASSERT_EQ(w.frameGeometry(), QRect(0, 0, 1920, 1080));

  // Marks taken before the click, so the searches below see only output that the click caused.
  const int antes2 = dois.saida().size(), antes3 = tres.saida().size();
  w.MenuOrganizarGrade->trigger();
  EXPECT_EQ(w.frameGeometry(), QRect(0, 0, 960, 540));
  // Each one is told at once (message 32869); the instance timer is only the fallback.
  EXPECT_TRUE(waitUntil([&] { return dois.saida().mid(antes2).contains(QStringLiteral("layout applied: grid window 960,0 960x540")); }, 15000))
      << dois.saida().mid(antes2).toStdString();
  // Half of 1920 x 1080 is 960 x 540, which puts instance 2 at 960,0 and instance 3 at 0,540. The
  // grid lies on monitor 0, where the initiating window stands, although both were on monitor 1.
  EXPECT_TRUE(waitUntil([&] { return tres.saida().mid(antes3).contains(QStringLiteral("layout applied: grid window 0,540 960x540")); }, 15000))
      << tres.saida().mid(antes3).toStdString();
  EXPECT_TRUE(dois.saida().mid(antes2).contains(QStringLiteral("32869 (grid state) received")));
  EXPECT_TRUE(tres.saida().mid(antes3).contains(QStringLiteral("32869 (grid state) received")));
  EXPECT_TRUE(dois.saida().mid(antes2).contains(QStringLiteral("window above the desktop panels")));

  // Undone from instance 1: everyone back on their own monitor.
  const int meio2 = dois.saida().size(), meio3 = tres.saida().size();
  w.MenuOrganizarGrade->trigger();
  EXPECT_EQ(w.frameGeometry(), QRect(0, 0, 1920, 1080));
  // The same line was already printed at start-up, so without the mark this wait would succeed
  // before anything had moved.
  EXPECT_TRUE(waitUntil([&] { return dois.saida().mid(meio2).contains(QStringLiteral("layout applied: monitor window 1920,0 1280x720")); }, 15000));
  EXPECT_TRUE(waitUntil([&] { return tres.saida().mid(meio3).contains(QStringLiteral("layout applied: monitor window 1920,0 1280x720")); }, 15000));
  EXPECT_TRUE(dois.saida().mid(meio2).contains(QStringLiteral("desktop panels given back")));
}

TEST_F(InstancesE2e, CloseAllIsRefusedWhileOneRecordsThenClosesEveryone) {
  std::unique_ptr<Programa> dois;
  const ApiInstancia api = configurarComApi(2, dois);
  configurar(4);
  Programa quatro(4);
  ASSERT_TRUE(quatro.esperarTexto(kMostrada)) << quatro.saida().toStdString();
  TFrmPrincipal w;
  w.show();

  ASSERT_EQ(api.post("/api/v1/recording/start").status, 200) << dois->saida().toStdString();
  // Waiting for the stored flag keeps the refusal below from depending on how soon the recording
  // state is written.
  ASSERT_TRUE(waitUntil([] { return LerValorDeOutraInstancia(2, QStringLiteral("gravando")) == QLatin1String("1"); }, 10000));
  kv::ui::clearShownBoxes();
  w.MenuFecharTodas->trigger();
  EXPECT_EQ(textos(), std::vector<QString>{QStringLiteral("Nao e possivel fechar todas as instancias: a(s) Instancia(s) 2 "
                                                          "esta(ao) gravando.\r\nPare a gravacao antes de fechar todas de uma vez.")});
  // The condition is never true, so this is a plain pause of one second. A close request sent by
  // mistake gets time to take effect before the checks that everyone still runs.
  waitUntil([] { return false; }, 1000);
  EXPECT_TRUE(dois->rodando());
  EXPECT_TRUE(quatro.rodando());
  EXPECT_FALSE(w.FEncerrando);

  // Stopped, everyone closes on the question's Yes, well before the 20 s limit.
  ASSERT_EQ(api.post("/api/v1/recording/stop").status, 200);
  ASSERT_TRUE(waitUntil([] { return LerValorDeOutraInstancia(2, QStringLiteral("gravando")) == QLatin1String("0"); }, 10000));
  kv::ui::clearShownBoxes();
  QElapsedTimer t;
  t.start();
  w.MenuFecharTodas->trigger();
  EXPECT_LT(t.elapsed(), TFrmPrincipal::PRAZO_MS) << "the wait ends as soon as the others are gone";
  // The count of 3 is instances 2 and 4 plus this one.
  EXPECT_EQ(textos(), std::vector<QString>{QStringLiteral("Deseja realmente fechar as 3 instancias em execucao?")});
  ASSERT_TRUE(dois->esperarFim()) << dois->saida().toStdString();
  ASSERT_TRUE(quatro.esperarFim()) << quatro.saida().toStdString();
  EXPECT_EQ(dois->status(), QProcess::NormalExit);
  EXPECT_EQ(dois->codigo(), 0);
  EXPECT_EQ(quatro.codigo(), 0);
  EXPECT_TRUE(w.FEncerrando) << "the initiating instance closes last";
}

TEST_F(InstancesE2e, ForcedEndSparesTheInstanceThatRecords) {
  std::unique_ptr<Programa> dois;
  const ApiInstancia api = configurarComApi(2, dois);
  configurar(3);
  Programa tres(3);
  ASSERT_TRUE(tres.esperarTexto(kMostrada)) << tres.saida().toStdString();
  TFrmPrincipal w;
  w.show();

  // Instance 3 stops answering; instance 2 starts recording once the operator has confirmed.
  ASSERT_EQ(::kill(tres.pid(), SIGSTOP), 0);
  QString aviso;
  // The question comes only after the check for recording instances has passed, so starting the
  // recording inside it hits the gap between that check and the close requests. Yes is already
  // filled in, and the warning that follows gets Yes as well if it offers it.
  responder_ = [&](const kv::ui::BoxRequest& r, kv::ui::BoxAnswer&) {
    if (r.kind == kv::ui::BoxKind::Question) {
      EXPECT_EQ(api.post("/api/v1/recording/start").status, 200);
    }
    if (r.kind == kv::ui::BoxKind::Warning) aviso = r.text;
  };
  QElapsedTimer t;
  t.start();
  w.MenuFecharTodas->trigger();
  // Neither instance closes, 2 because it records and 3 because it is halted, so the whole limit
  // is used and both are named in the warning.
  EXPECT_GE(t.elapsed(), TFrmPrincipal::PRAZO_MS);
  EXPECT_EQ(aviso, QStringLiteral("A(s) Instancia(s) 2, 3 nao terminou(aram) de fechar.\r\nDeseja forcar o encerramento?"));
  ASSERT_TRUE(tres.esperarFim(10000)) << "the hung instance was ended";
  // CrashExit shows that a signal ended it; the halted process could not have left by itself.
  EXPECT_EQ(tres.status(), QProcess::CrashExit);
  EXPECT_FALSE(InstanciaEstaRodando(3));
  waitUntil([] { return false; }, 1000);
  EXPECT_TRUE(dois->rodando()) << "a recording instance is never ended";
  EXPECT_TRUE(InstanciaEstaRodando(2));
  EXPECT_TRUE(dois->saida().contains(QStringLiteral("close request ignored: recording")));
  EXPECT_TRUE(w.FEncerrando);
  // Ends the recording before the destructor of dois kills the process.
  api.post("/api/v1/recording/stop");
}

}  // namespace
