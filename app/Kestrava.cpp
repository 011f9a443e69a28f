#include "app/Kestrava.h"

#include "app/LaunchOptions.h"
#include "app/ServiceNotifier.h"
#include "app/SetupOpenings.h"
#include "app/UfrmSplash.h"
#include "config/Migration.h"
#include "config/funcoes.h"
#include "devices/USetup.h"
#include "engine/TFrmPrincipal.h"
#include "instances/InstanceCoordination.h"
#include "platform/InstanceEndpoint.h"
#include "platform/InstanceLock.h"
#include "platform/Log.h"
#include "platform/StopSignals.h"
#include "remote/ApiServer.h"
#include "sdk/MPlatform.h"
#include "ui/Dialogs.h"
#include "ui/ExistingInstance.h"
#include "ui/QtTranslations.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>
#include <QTimer>

#include <QJsonObject>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

int nInstanciaAlvo = 1;
bool bParametroExplicito = false;
kv::InstanceLock* hMutexInstancia = nullptr;
bool bInstanciaNova = false;

namespace {

constexpr std::string_view kComponente = "startup";
constexpr int kEsperaSplashMs = 1000;

// Milliseconds since this process was started by the kernel, so that the time the dynamic
// loader spends before main() counts too. Falls back to the time since main() when /proc
// cannot tell.
class RelogioDoProcesso {
 public:
  RelogioDoProcesso() {
    desdeMain_.start();
    antesDoMainMs_ = msAntesDoMain();
  }
  qint64 ms() const { return antesDoMainMs_ + desdeMain_.elapsed(); }
  qint64 antesDoMainMs() const { return antesDoMainMs_; }

 private:
  static qint64 msAntesDoMain() {
    const unsigned long long ticks = kv::instances::processStartTicks(::getpid());
    const long porSegundo = ::sysconf(_SC_CLK_TCK);
    struct timespec agora {};
    if (ticks == 0 || porSegundo <= 0 || ::clock_gettime(CLOCK_BOOTTIME, &agora) != 0) return 0;
    const qint64 nowMs = qint64(agora.tv_sec) * 1000 + agora.tv_nsec / 1000000;
    const qint64 inicioMs = static_cast<qint64>(ticks) * 1000 / porSegundo;
    return nowMs > inicioMs ? nowMs - inicioMs : 0;
  }

  QElapsedTimer desdeMain_;
  qint64 antesDoMainMs_ = 0;
};

RelogioDoProcesso* g_relogio = nullptr;

void passo(const QString& texto) {
  kv::log::info(kComponente, QStringLiteral("[%1 ms] %2").arg(g_relogio ? g_relogio->ms() : 0).arg(texto));
}

bool variavelLigada(const char* nome) {
  const QByteArray v = qgetenv(nome);
  return !v.isEmpty() && v != "0";
}

// KV_TEST_AUTO_ANSWER: every box gets its first button of OK, Yes and Cancel.
kv::ui::BoxAnswer respostaAutomatica(const kv::ui::BoxRequest& r) {
  kv::ui::BoxAnswer a;
  for (QMessageBox::StandardButton b : {QMessageBox::Ok, QMessageBox::Yes, QMessageBox::Cancel}) {
    if (r.buttons.testFlag(b)) {
      a.button = b;
      break;
    }
  }
  return a;
}

// Keeps the splash painted (and clickable) while the pause runs.
void esperarProcessandoEventos(int ms) {
  QDeadlineTimer prazo(ms);
  while (!prazo.hasExpired()) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(10);
  }
}

// The setup dialog of a never-configured instance (2 to 4) opens here, modally, before the
// main window is shown and the message loop starts. The dialog stays: the first opening from
// the menu shows it again.
void MostrarSetupNovaInstancia(TFrmPrincipal& principal) {
  passo(QStringLiteral("instance %1 has never been configured: setup dialog").arg(InstanceID));
  if (variavelLigada("KV_TEST_AUTO_ANSWER")) {
    // Nobody is there to fill the dialog in: it is closed as soon as it shows, its question
    // answered No, so the instance stays as it was.
    if (!FrmSetup) FrmSetup = CreateSetupDialog(principal, &principal);
    QTimer::singleShot(0, FrmSetup, [] {
      kv::ui::setAnswerer([](const kv::ui::BoxRequest&) { return kv::ui::BoxAnswer{QMessageBox::No, {}}; });
      FrmSetup->reject();
      kv::ui::setAnswerer(respostaAutomatica);
    });
  }
  MostrarSetupPrimeiraVez(principal);
  passo(QStringLiteral("setup dialog closed"));
}

const QString kTextoSdkNaoRegistrado =
    QStringLiteral("bibliotecas nao registradas!") + QStringLiteral("\n\r") +
    QStringLiteral(" O KeSTRAVA vai tentar efetuar o registro automaticamente") + QStringLiteral("\n\r") +
    QStringLiteral(" Reinicie o sistema ou contate o suporte tecnico");

int iniciarInstancia(QApplication& app, bool headless);

QString nomeDoBotao(QMessageBox::StandardButton b) {
  switch (b) {
    case QMessageBox::Ok: return QStringLiteral("OK");
    case QMessageBox::Yes: return QStringLiteral("Yes");
    case QMessageBox::No: return QStringLiteral("No");
    case QMessageBox::Cancel: return QStringLiteral("Cancel");
    case QMessageBox::Save: return QStringLiteral("Save");
    case QMessageBox::Open: return QStringLiteral("Open");
    default: return QString::number(static_cast<int>(b));
  }
}

QString nomeDoTipo(kv::ui::BoxKind k) {
  switch (k) {
    case kv::ui::BoxKind::Information: return QStringLiteral("information");
    case kv::ui::BoxKind::Warning: return QStringLiteral("warning");
    case kv::ui::BoxKind::Critical: return QStringLiteral("critical");
    case kv::ui::BoxKind::Question: return QStringLiteral("question");
    case kv::ui::BoxKind::InputText: return QStringLiteral("input");
    case kv::ui::BoxKind::InputPassword: return QStringLiteral("password");
  }
  return {};
}

// Said on standard error as well as in the log: whoever started a headless station (a service
// manager, a script) reads that first.
void avisoSemTela(const QString& texto) {
  kv::log::error(kComponente, texto);
  std::fprintf(stderr, "kestrava: %s\n", texto.toLocal8Bit().constData());
}

}  // namespace

bool AplicarEstiloVisual(const char* nome, QString* erro) {
  QFile folha(QStringLiteral(":/estilos/") + QLatin1String(nome) + QStringLiteral(".qss"));
  if (!folha.open(QIODevice::ReadOnly)) {
    if (erro) *erro = QStringLiteral("Style '%1' not found").arg(QLatin1String(nome));
    return false;
  }
  qApp->setStyleSheet(QString::fromUtf8(folha.readAll()));
  return true;
}

int KestravaMain(int argc, char** argv) {
  const LaunchOptions opcoes = ReadLaunchOptions(argc, argv);
  if (opcoes.help) {
    std::fputs(LaunchUsageText().toLocal8Bit().constData(), stdout);
    return 0;
  }
  // Headless, the offscreen platform is chosen here, whatever the environment says: there is
  // no display to ask for. Qt takes "-platform" from the command line over the environment.
  std::vector<char*> argumentos(argv, argv + argc);
  static char kOpcaoPlataforma[] = "-platform";
  static char kPlataformaSemTela[] = "offscreen";
  if (opcoes.headless) {
    argumentos.push_back(kOpcaoPlataforma);
    argumentos.push_back(kPlataformaSemTela);
  }
  argumentos.push_back(nullptr);
  int argcQt = static_cast<int>(argumentos.size()) - 1;

  // The process comes to hold the remote API's token and the decrypted stream password: no
  // core dump of it, and no other process of this user reads its memory.
  const int dumpsOffError = ::prctl(PR_SET_DUMPABLE, 0) == 0 ? 0 : errno;
  RelogioDoProcesso relogio;
  g_relogio = &relogio;

  // 1. The application object.
  QApplication app(argcQt, argumentos.data());
  Q_INIT_RESOURCE(kestrava);
  kv::log::init("kestrava");
  kv::log::routeFfmpeg();
  // Qt's own buttons and dialogs in the language of the rest of the station.
  kv::ui::installQtTranslations(app);
  if (variavelLigada("KV_TEST_AUTO_ANSWER")) kv::ui::setAnswerer(respostaAutomatica);
  // Headless, nobody could answer a box: each takes its default (and is logged and published).
  if (opcoes.headless) kv::ui::setAnswerer(kv::ui::defaultAnswer);
  passo(QStringLiteral("application object ready (pid %1; %2 ms of it before main)")
            .arg(QCoreApplication::applicationPid())
            .arg(relogio.antesDoMainMs()));
  if (dumpsOffError != 0)
    kv::log::warning(kComponente, QStringLiteral("core dumps could not be turned off: %1").arg(QString::fromLocal8Bit(std::strerror(dumpsOffError))));
  passo(QStringLiteral("core dumps off: dumpable %1").arg(::prctl(PR_GET_DUMPABLE)));

  try {
    return iniciarInstancia(app, opcoes.headless);
  } catch (const std::exception& e) {
    // A store that cannot be read or written at start-up leaves nothing sensible to run.
    kv::log::error(kComponente, QStringLiteral("start-up failed: %1").arg(QString::fromLocal8Bit(e.what())));
    kv::ui::messageBox(nullptr, kv::ui::BoxKind::Critical, QStringLiteral("KESTRAVA"),
                       QString::fromLocal8Bit(e.what()));
    return 1;
  }
}

namespace {

// A stop asked by the system (systemctl stop, a shutdown) or a terminal closes the instance as
// the Sair menu does, also while it records: refusing would only end in the service manager's
// SIGKILL, with the buffer's last records half written.
void closeOnStopSignals(kv::platform::StopSignals& stop, TFrmPrincipal& principal) {
  QObject::connect(&stop, &kv::platform::StopSignals::received, &principal, [&principal](int n) {
    const char* name = sigabbrev_np(n);
    kv::log::info(kComponente, QStringLiteral("SIG%1 received: closing the instance").arg(QLatin1String(name ? name : "?")));
    principal.EncerrarInstancia();
  });
}

// The station without a window: created and loaded as with one (the window's show step runs
// without showing anything), then operated through its API alone.
int rodarSemTela(QApplication& app) {
  if (bInstanciaNova)
    passo(QStringLiteral("instance %1 has never been configured: it runs with the defaults (no setup dialog headless)")
              .arg(InstanceID));
  TFrmPrincipal::Headless = true;
  TFrmPrincipal::OpenSetup = AbrirSetupDoMenu;
  auto principal = std::make_unique<TFrmPrincipal>();
  passo(QStringLiteral("engine created"));
  principal->FormShow();
  if (principal->creationFailed()) {
    avisoSemTela(QStringLiteral("the station's media objects could not be created (see the log)"));
    return 1;
  }
  passo(QStringLiteral("engine loaded"));
  const std::unique_ptr<kv::remote::ApiServer> api = kv::remote::StartApiIfEnabled(principal->operatorCommands());
  if (!api) {
    avisoSemTela(QStringLiteral("the remote API of instance %1 did not start (the reason is in the log): nothing "
                                "could operate the station")
                     .arg(InstanceID));
    return 1;
  }
  kv::remote::ApiServer* publicador = api.get();
  kv::ui::setBoxObserver([publicador](const kv::ui::BoxRequest& r, const kv::ui::BoxAnswer& a) {
    kv::log::info("ui", QStringLiteral("box answered alone: %1").arg(nomeDoBotao(a.button)));
    publicador->publishEvent("message", QJsonObject{{QStringLiteral("kind"), nomeDoTipo(r.kind)},
                                                    {QStringLiteral("caption"), r.caption},
                                                    {QStringLiteral("text"), r.text},
                                                    {QStringLiteral("answer"), nomeDoBotao(a.button)}});
  });
  struct SemObservador {
    ~SemObservador() { kv::ui::setBoxObserver({}); }
  } semObservador;
  passo(QStringLiteral("headless station up: %1 ms from process start").arg(g_relogio ? g_relogio->ms() : 0));
  // Under a service manager: ready now, then the state and the watchdog from the engine's own
  // once-a-second timer.
  ServiceNotifier servico([janela = principal.get()] { return janela->statusSnapshot(); });
  if (ServiceNotifier::managed()) {
    QObject::connect(principal->TimerSystemMonitor, &QTimer::timeout, &servico, &ServiceNotifier::tick);
    QObject::connect(&app, &QCoreApplication::aboutToQuit, &servico, &ServiceNotifier::stopping);
    servico.ready();
  }
  kv::platform::StopSignals stopSignals;
  closeOnStopSignals(stopSignals, *principal);
  const int rc = app.exec();
  passo(QStringLiteral("message loop ended (%1)").arg(rc));
  return rc;
}

void migratePreviousVersion() {
  // 2. Take over the previous yearly version: its settings first, then its files. Neither may
  // stop the program.
  try {
    MigraConfigVersaoAnterior();
  } catch (const std::exception& e) {
    kv::log::warning(kComponente, QStringLiteral("settings migration: %1").arg(QString::fromLocal8Bit(e.what())));
  }
  try {
    MigraDadosVersaoAnterior();
  } catch (const std::exception& e) {
    kv::log::warning(kComponente, QStringLiteral("data migration: %1").arg(QString::fromLocal8Bit(e.what())));
  }
  passo(QStringLiteral("migration done"));
}

// Steps 5 and 6: this process takes the instance, or another already runs it. Gives the exit
// code when this process is to end.
std::optional<int> lockInstance(bool headless) {
  // Without a parameter, a running instance is only brought forward. Headless there
  // is no window to bring forward: the process is instance 1 unless told otherwise.
  if (!bParametroExplicito && !headless) {
    const int rodando = PrimeiraInstanciaEmExecucao();
    if (rodando != 0) {
      passo(QStringLiteral("instance %1 already runs; bringing it forward").arg(rodando));
      MostrarInstanciaExistente(rodando);
      return 0;
    }
  }
  // Held until the process ends: the kernel releases it then, whatever way the process ends.
  hMutexInstancia = new kv::InstanceLock(nInstanciaAlvo);
  switch (hMutexInstancia->tryLock()) {
    case kv::InstanceLock::Result::Acquired:
      break;
    case kv::InstanceLock::Result::HeldElsewhere:
      if (headless) {
        avisoSemTela(QStringLiteral("instance %1 already runs; this process ends").arg(nInstanciaAlvo));
        return 1;
      }
      passo(QStringLiteral("instance %1 already runs; bringing it forward").arg(nInstanciaAlvo));
      MostrarInstanciaExistente(nInstanciaAlvo);
      return 0;
    case kv::InstanceLock::Result::Failed:
      kv::log::error(kComponente, QStringLiteral("instance %1's lock cannot be taken: %2")
                                      .arg(nInstanciaAlvo)
                                      .arg(hMutexInstancia->error()));
      if (headless) {
        avisoSemTela(QStringLiteral("instance %1's lock cannot be taken: %2").arg(nInstanciaAlvo).arg(hMutexInstancia->error()));
        return 1;
      }
      MostrarInstanciaExistente(nInstanciaAlvo);
      return 1;
  }
  passo(QStringLiteral("instance %1 locked").arg(nInstanciaAlvo));
  return std::nullopt;
}

// Steps 9 to 13: the splash, the style, the main window and the message loop.
int runWindow(QApplication& app) {
  // 9. Splash, painted at once.
  auto splash = std::make_unique<TFrmSplash>();
  splash->show();
  splash->repaint();
  QCoreApplication::processEvents();
  passo(QStringLiteral("splash shown"));

  // 10. Visual style and title.
  QString erroEstilo;
  if (!AplicarEstiloVisual("Cobalt XEMedia", &erroEstilo)) {
    kv::ui::messageBox(nullptr, kv::ui::BoxKind::Critical, QStringLiteral("KESTRAVA"), erroEstilo);
  }
  QGuiApplication::setApplicationDisplayName(QStringLiteral("KESTRAVA"));
  passo(QStringLiteral("visual style applied"));

  // 11. The pause that lets the splash be seen, then the main window's creation.
  QElapsedTimer espera;
  espera.start();
  if (!variavelLigada("KV_TEST_NO_SPLASH_WAIT")) esperarProcessandoEventos(kEsperaSplashMs);
  const qint64 esperaMs = espera.elapsed();
  passo(QStringLiteral("splash pause over (%1 ms)").arg(esperaMs));

  // The menu's "Setup" opens the dialog of the devices folder.
  TFrmPrincipal::OpenSetup = AbrirSetupDoMenu;
  auto principal = std::make_unique<TFrmPrincipal>();
  passo(QStringLiteral("main window created"));

  // 12. Splash away; a new instance is set up before its window appears.
  splash->hide();
  splash.reset();
  if (bInstanciaNova) MostrarSetupNovaInstancia(*principal);

  // 13. The message loop shows the main window and runs until the instance closes.
  QObject::connect(principal.get(), &TFrmPrincipal::shown, principal.get(), [esperaMs] {
    const qint64 total = g_relogio ? g_relogio->ms() : 0;
    passo(QStringLiteral("main window shown: %1 ms from process start without the splash pause")
              .arg(total - esperaMs));
  });
  principal->show();
  // Declared after the window, so it goes first: its commands act on the window.
  const std::unique_ptr<kv::remote::ApiServer> api = kv::remote::StartApiIfEnabled(principal->operatorCommands());
  kv::platform::StopSignals stopSignals;
  closeOnStopSignals(stopSignals, *principal);
  const int rc = app.exec();
  passo(QStringLiteral("message loop ended (%1)").arg(rc));
  return rc;
}

int iniciarInstancia(QApplication& app, bool headless) {
  migratePreviousVersion();

  // 3. The media layer must work before any window exists.
  const MResult sonda = MPlatformProbe();
  if (sonda.failed()) {
    kv::log::error(kComponente, QStringLiteral("media layer unusable: %1").arg(QString::fromStdString(sonda.message)));
    kv::log::info(kComponente, "there is no registration script to run on this platform: the media "
                               "libraries are linked into the program; install the missing FFmpeg "
                               "libraries or codecs and start again");
    kv::ui::messageBox(nullptr, kv::ui::BoxKind::Critical, QStringLiteral("KESTRAVA"), kTextoSdkNaoRegistrado);
    return 1;
  }
  passo(QStringLiteral("media layer probed"));

  // 4. Which instance was asked for.
  bParametroExplicito = InstanciaFoiPedidaExplicitamente();
  nInstanciaAlvo = LerInstanciaDaLinhaDeComando();
  passo(QStringLiteral("command line: instance %1%2")
            .arg(nInstanciaAlvo)
            .arg(bParametroExplicito ? QStringLiteral(" (explicit)") : QString()));

  if (headless) {
    passo(QStringLiteral("headless: no window, offscreen platform \"%1\"").arg(QGuiApplication::platformName()));
    // Nothing but the API could operate a station without a window.
    if (!LenientBool(LerValorDeOutraInstancia(nInstanciaAlvo, QLatin1String(kv::remote::kApiEnabledKey)), false)) {
      avisoSemTela(QStringLiteral("--headless needs the remote API of instance %1, and it is off: nothing could "
                                  "operate the station. Turn it on with: kestrava-reg add '%2' /v %3 /d -1 /f")
                       .arg(nInstanciaAlvo)
                       .arg(QStringLiteral("HKCU") + RaizInstancia(nInstanciaAlvo))
                       .arg(QLatin1String(kv::remote::kApiEnabledKey)));
      return kExitHeadlessWithoutApi;
    }
  }

  if (const std::optional<int> rc = lockInstance(headless)) return *rc;

  // 7 and 8. From here on this process is instance N for its whole life.
  InstanceID = nInstanciaAlvo;
  RAIZINI_INSTANCIA = RaizInstancia(nInstanciaAlvo);
  bInstanciaNova = nInstanciaAlvo >= 2 && !InstanciaConfigurada(nInstanciaAlvo);
  passo(QStringLiteral("instance key %1%2").arg(RAIZINI_INSTANCIA, bInstanciaNova ? QStringLiteral(" (new)") : QString()));

  if (headless) return rodarSemTela(app);

  return runWindow(app);
}

}  // namespace
