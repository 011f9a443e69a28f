#include "engine/TFrmPrincipal.h"

#include "config/funcoes.h"
#include "engine/Versao.h"
#include "platform/InstanceEndpoint.h"
#include "platform/InstanceLock.h"
#include "platform/Log.h"
#include "platform/Paths.h"

#include <QAction>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QLabel>
#include <QLayout>
#include <QMenu>
#include <QMenuBar>
#include <QStatusBar>
#include <QTabBar>
#include <QTabWidget>
#include <QTimer>

QString Dir_aplicacao;
QString KestravaFile;

namespace {

// Heights of the bands from top to bottom; the VU panels take what is left above LblLock.
constexpr int kAlturaSuperior = 57;
constexpr int kAlturaMonitor = 446;
constexpr int kAlturaPageControl = 159;
constexpr int kAlturaLock = 28;
constexpr int kAlturaStatusBar = 19;
constexpr int kLarguraPreview = 784;
constexpr int kAlturaPreview = 442;

QWidget* painel(QWidget* pai, const char* nome, const QRect& geometria, const char* cor) {
  auto* w = new QWidget(pai);
  w->setObjectName(QLatin1String(nome));
  w->setGeometry(geometria);
  // Panels paint their own background so that the application style sheet cannot make a
  // preview area or a meter panel light.
  w->setAttribute(Qt::WA_StyledBackground, true);
  w->setStyleSheet(QStringLiteral("#%1 { background-color: %2; }").arg(QLatin1String(nome), QLatin1String(cor)));
  return w;
}

}  // namespace

QString CaminhoArquivoDispositivo(const QString& pasta, int instancia) {
  if (instancia <= 1) return pasta + QStringLiteral("/Kestrava_Device.xml");
  return pasta + QStringLiteral("/Kestrava_Device") + QString::number(instancia) + QStringLiteral(".xml");
}

TFrmPrincipal::TFrmPrincipal(QWidget* parent) : QMainWindow(parent) {
  setObjectName(QStringLiteral("FrmPrincipal"));
  FormCreate();
}

TFrmPrincipal::~TFrmPrincipal() { FormDestroy(); }

// ---------------------------------------------------------------------------------------------
// Creation

void TFrmPrincipal::FormCreate() {
  // Other instances must not take this one for recording or started until it says so.
  escreverEstado("gravando", "0");
  escreverEstado("sessao_liberada", "0");

  setWindowTitle(kv::TituloProduto());  // no instance tag until the show step
  montarLayout();
  montarMenu();
  criarTimers();
  PW = kLarguraCliente;
  PH = kAlturaCliente;

  // The title bar's close button is refused: closing goes through the "Sair" menu, which
  // checks for recording first.
  setWindowFlags((windowFlags() | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                  Qt::WindowMinimizeButtonHint) &
                 ~(Qt::WindowCloseButtonHint | Qt::WindowMaximizeButtonHint));

  Dir_aplicacao = kv::paths::applicationFolder();
  kv::paths::ensureFolder(Dir_aplicacao);
  KestravaFile = CaminhoArquivoDispositivo(Dir_aplicacao, InstanceID);

  endpoint_ = new kv::InstanceEndpoint(this);
  connect(endpoint_, &kv::InstanceEndpoint::pedidoParaFrente, this, &TFrmPrincipal::vemParaFrente);
  connect(endpoint_, &kv::InstanceEndpoint::mensagemSincronizarGrade, this, [this] {
    kv::log::info("principal", "32869 (grid state) received");
    emit mensagemSincronizarGrade();
  });
  connect(endpoint_, &kv::InstanceEndpoint::mensagemFecharInstancia, this, [this] {
    kv::log::info("principal", "32870 (close) received");
    emit mensagemFecharInstancia();
  });
}

void TFrmPrincipal::montarLayout() {
  auto* central = new QWidget(this);
  central->setObjectName(QStringLiteral("ClientArea"));
  const int alturaCentral = kAlturaCliente - kAlturaStatusBar;
  central->setFixedSize(kLarguraCliente, alturaCentral);
  setCentralWidget(central);

  int y = 0;
  PanelSuperior = painel(central, "PanelSuperior", {0, y, kLarguraCliente, kAlturaSuperior}, "#101418");
  y += kAlturaSuperior;

  PanelMonitor = painel(central, "PanelMonitor", {0, y, kLarguraCliente, kAlturaMonitor}, "#101418");
  const int margem = (kLarguraCliente - 2 * kLarguraPreview) / 4;
  const int topo = (kAlturaMonitor - kAlturaPreview) / 2;
  panelPreview = painel(PanelMonitor, "panelPreview",
                        {margem, topo, kLarguraPreview, kAlturaPreview}, "#000000");
  panelPreviewPLAY = painel(PanelMonitor, "panelPreviewPLAY",
                            {kLarguraCliente - margem - kLarguraPreview, topo, kLarguraPreview, kAlturaPreview},
                            "#000000");
  y += kAlturaMonitor;

  PageControlSetup = new QTabWidget(central);
  PageControlSetup->setObjectName(QStringLiteral("PageControlSetup"));
  PageControlSetup->setGeometry(0, y, kLarguraCliente, kAlturaPageControl);
  PageControlSetup->setDocumentMode(true);  // button-style tabs
  PageControlSetup->tabBar()->setDrawBase(false);
  TabPanel = new QWidget;
  TabPanel->setObjectName(QStringLiteral("TabPanel"));
  TabSetUp = new QWidget;
  TabSetUp->setObjectName(QStringLiteral("TabSetUp"));
  PageControlSetup->addTab(TabPanel, QStringLiteral("Panel"));
  PageControlSetup->addTab(TabSetUp, QStringLiteral("SetUp"));
  y += kAlturaPageControl;

  const int alturaVu = alturaCentral - kAlturaLock - y;
  const int meia = kLarguraCliente / 2;
  PanelVuLeft = painel(central, "PanelVuLeft", {0, y, meia, alturaVu}, "#000000");
  PanelVURight = painel(central, "PanelVURight", {meia, y, kLarguraCliente - meia, alturaVu}, "#000000");
  y += alturaVu;

  LblLock = new QLabel(QStringLiteral("Lock"), central);
  LblLock->setObjectName(QStringLiteral("LblLock"));
  LblLock->setGeometry(0, y, kLarguraCliente, kAlturaLock);
  LblLock->setAlignment(Qt::AlignCenter);
  LblLock->setStyleSheet(QStringLiteral(
      "#LblLock { color: white; background-color: green; font-family: Arial; font-size: 19pt; }"));

  StatusBar = new QStatusBar(this);
  StatusBar->setObjectName(QStringLiteral("StatusBar"));
  StatusBar->setSizeGripEnabled(false);
  StatusBar->setFixedHeight(kAlturaStatusBar);
  StatusPanel0 = new QLabel(QStringLiteral("Status"), StatusBar);
  StatusPanel0->setObjectName(QStringLiteral("StatusPanel0"));
  StatusPanel0->setFixedWidth(500);
  StatusPanel0->setAlignment(Qt::AlignCenter);
  StatusBar->addWidget(StatusPanel0);
  setStatusBar(StatusBar);

  setAttribute(Qt::WA_StyledBackground, true);
  setStyleSheet(QStringLiteral("#FrmPrincipal { background-color: #101418; }"));
  // The client area never changes size; the window grows only by the menu bar once attached.
  layout()->setSizeConstraint(QLayout::SetFixedSize);
}

void TFrmPrincipal::montarMenu() {
  // Kept hidden and out of the window until the show step attaches it.
  MainMenu1 = new QMenuBar(this);
  MainMenu1->setObjectName(QStringLiteral("MainMenu1"));
  MainMenu1->setNativeMenuBar(false);
  MainMenu1->hide();

  Setup1 = MainMenu1->addAction(QStringLiteral("Setup"));
  Setup1->setObjectName(QStringLiteral("Setup1"));
  NovaInstancia1 = MainMenu1->addAction(QStringLiteral("Nova Instancia..."));
  NovaInstancia1->setObjectName(QStringLiteral("NovaInstancia1"));

  MenuInstancias = MainMenu1->addMenu(QStringLiteral("Instancias"));
  MenuInstancias->setObjectName(QStringLiteral("MenuInstancias"));
  MenuInstancias->menuAction()->setObjectName(QStringLiteral("MenuInstancias"));
  for (int n = kv::kInstanciaMinima; n <= kv::kInstanciaMaxima; ++n) {
    QAction* item = MenuInstancias->addAction(QStringLiteral("Instancia ") + QString::number(n));
    item->setObjectName(QStringLiteral("MenuInstancia") + QString::number(n));
    item->setData(n);  // the instance the entry stands for
    MenuInstancia[static_cast<size_t>(n - 1)] = item;
  }
  MenuOrganizarGrade = MenuInstancias->addAction(QStringLiteral("Organizar em Grade"));
  MenuOrganizarGrade->setObjectName(QStringLiteral("MenuOrganizarGrade"));

  Sair1 = MainMenu1->addMenu(QStringLiteral("Sair"));
  Sair1->setObjectName(QStringLiteral("Sair1"));
  Sair1->menuAction()->setObjectName(QStringLiteral("Sair1"));
  MenuFecharInstancia = Sair1->addAction(QStringLiteral("Fechar Instancia"));
  MenuFecharInstancia->setObjectName(QStringLiteral("MenuFecharInstancia"));
  MenuFecharTodas = Sair1->addAction(QStringLiteral("Fechar todas as Instancias"));
  MenuFecharTodas->setObjectName(QStringLiteral("MenuFecharTodas"));
}

void TFrmPrincipal::criarTimers() {
  auto timer = [this](const char* nome, int intervaloMs) {
    auto* t = new QTimer(this);
    t->setObjectName(QLatin1String(nome));
    t->setInterval(intervaloMs);
    return t;
  };
  TimerDelay = timer("TimerDelay", 33);
  TimerAgenda = timer("TimerAgenda", 800);
  TimerPlay = timer("TimerPlay", 33);
  TimerInstancias = timer("TimerInstancias", 2000);
  TimerStreaming = timer("TimerStreaming", 10000);
  TimerSystemMonitor = timer("TimerSystemMonitor", 1000);
  TimerPlay->start();
  TimerInstancias->start();
  TimerSystemMonitor->start();
}

// ---------------------------------------------------------------------------------------------
// First show

void TFrmPrincipal::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  if (!FMostrado && !event->spontaneous()) FormShow();
}

void TFrmPrincipal::FormShow() {
  if (FMostrado) return;
  FMostrado = true;
  leconfig();

  if (FEncerrando || QCoreApplication::closingDown()) return;

  // From here on other instances can find this window: its caption carries the instance tag
  // and its endpoint listens. Messages they post are handled after this step returns.
  setWindowTitle(PrefixoCaptionInstancia(InstanceID) + kv::TituloProduto() +
                 QStringLiteral("     - release ") + kv::VersaoCaption());
  if (!endpoint_->iniciar(InstanceID)) {
    kv::log::error("principal", QStringLiteral("other instances cannot reach this window: %1")
                                    .arg(endpoint_->erro()));
  }
  MainMenu1->show();
  setMenuBar(MainMenu1);
  layout()->activate();  // grow by the menu bar now, not on a later layout pass

  if (FEncerrando || QCoreApplication::closingDown()) return;
  escreverEstado("sessao_liberada", "1");
  emit mostrada();
}

void TFrmPrincipal::leconfig() {
  // The configuration is loaded here once the media objects exist; nothing to load into the
  // bare window yet.
}

// ---------------------------------------------------------------------------------------------
// Messages from other instances

void TFrmPrincipal::vemParaFrente() {
  kv::log::info("principal", "coming to the front at another instance's request");
  if (isMinimized()) setWindowState(windowState() & ~Qt::WindowMinimized);
  show();
  raise();
  activateWindow();
}

// ---------------------------------------------------------------------------------------------
// Close and destroy

void TFrmPrincipal::closeEvent(QCloseEvent* event) {
  if (!FEncerrando) {
    kv::log::info("principal", "close from the title bar refused; use the Sair menu");
    event->ignore();
    return;
  }
  FormClose();
  event->accept();
}

void TFrmPrincipal::FormClose() {
  // Media teardown runs here once the media objects exist.
}

void TFrmPrincipal::FormDestroy() {
  FEncerrando = true;
  pararTimers();
  // Nobody should find a window that is going away.
  if (endpoint_) endpoint_->parar();
  escreverEstado("sessao_liberada", "0");
  escreverEstado("gravando", "0");
}

void TFrmPrincipal::pararTimers() {
  for (QTimer* t : {TimerDelay, TimerAgenda, TimerInstancias, TimerPlay, TimerStreaming,
                    TimerSystemMonitor}) {
    if (t) t->stop();
  }
}

void TFrmPrincipal::escreverEstado(const char* chave, const char* valor) {
  try {
    registrar(QStringLiteral("escrever"), QLatin1String(chave), QLatin1String(valor));
  } catch (const std::exception& e) {
    // The window goes on: another instance may then misjudge this one's state for a while,
    // which is better than a main window that fails to open or to close.
    kv::log::error("principal", QStringLiteral("cannot write \"%1\" = \"%2\": %3")
                                    .arg(QLatin1String(chave), QLatin1String(valor),
                                         QString::fromLocal8Bit(e.what())));
  }
}
