// Creation, layout, show step, configuration load and teardown of the main window.

#include "engine/TFrmPrincipal.h"

#include "audio/MasterLevel.h"
#include "audio/UFrameVU.h"
#include "config/Settings.h"
#include "config/Storage.h"
#include "config/funcoes.h"
#include "engine/EngineRules.h"
#include "platform/TimeTexts.h"
#include "platform/ProductVersion.h"
#include "instances/InstanceCoordination.h"
#include "skip/SkipList.h"
#include "skip/TFrmSkip.h"
#include "ui/Dialogs.h"
#include "platform/InstanceEndpoint.h"
#include "platform/InstanceLock.h"
#include "platform/Log.h"
#include "platform/LogResult.h"
#include "platform/Paths.h"
#include "sysmon/SystemMonitor.h"
#include "update/UpdateNotice.h"

#include <QAction>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QGroupBox>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QApplication>
#include <QPushButton>
#include <QSlider>
#include <QStatusBar>
#include <QTabBar>
#include <QTabWidget>
#include <QThread>
#include <QTimer>

#include <cfenv>
#include <stdexcept>

QString Dir_aplicacao;
QString KestravaFile;
QString storage;
QString arquivo_rec;
int video_formatIN = 0;
int audio_formatIN = 0;
int video_formatOUT = 0;
int audio_formatOUT = 0;
QString audiomap;
QString DeLay_Maximo;
int auto_clear = 0;
double Inicio_Delay = 0;
double Wait_Play = 0;
double dblFileLen = 0;
double dblStopPos = 0;

namespace {

constexpr std::string_view kLog = "principal";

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

// Fonts are the widgets' own, not the style sheets': the layout scales them with the window.
void fonte(QWidget* w, const char* familia, int pontos, bool negrito = false, bool italico = false) {
  QFont f;
  f.setFamily(QString::fromLatin1(familia));
  f.setPointSize(pontos);
  f.setBold(negrito);
  f.setItalic(italico);
  w->setFont(f);
}

QLabel* rotulo(QWidget* pai, const char* nome, const QString& texto, const QRect& geometria,
               const QString& estilo) {
  auto* l = new QLabel(texto, pai);
  l->setObjectName(QLatin1String(nome));
  l->setGeometry(geometria);
  l->setStyleSheet(QStringLiteral("#%1 { %2 }").arg(QLatin1String(nome), estilo));
  return l;
}

QPushButton* botao(QWidget* pai, const char* nome, const QString& texto, const QRect& geometria,
                   const char* cor) {
  auto* b = new QPushButton(texto, pai);
  b->setObjectName(QLatin1String(nome));
  b->setGeometry(geometria);
  b->setFocusPolicy(Qt::NoFocus);
  // No padding: the caption is centred on a button of fixed size, which in a grid quarter is
  // little larger than its text. The font is the widget's own, so that the grid can scale it.
  b->setStyleSheet(kv::engine::TransportButtonStyle(QLatin1String(nome), QLatin1String(cor)));
  fonte(b, "Arial", 13, true);
  return b;
}

QCheckBox* caixa(QWidget* pai, const char* nome, const QString& texto, const QRect& geometria, bool marcada) {
  auto* c = new QCheckBox(texto, pai);
  c->setObjectName(QLatin1String(nome));
  c->setGeometry(geometria);
  c->setChecked(marcada);
  return c;
}

QLineEdit* visor(QWidget* pai, const char* nome, const QString& texto, const QRect& geometria) {
  auto* e = new QLineEdit(texto, pai);
  e->setObjectName(QLatin1String(nome));
  e->setGeometry(geometria);
  e->setReadOnly(true);
  e->setFocusPolicy(Qt::NoFocus);
  e->setAlignment(Qt::AlignCenter);
  e->setStyleSheet(QStringLiteral("#%1 { background-color: black; color: lime; border: none; }")
                       .arg(QLatin1String(nome)));
  fonte(e, "Terminal", 16);
  return e;
}

// A failure in the creation of the media objects ends the guard of the creation step.
void exigir(const MResult& r, const char* oQue) {
  if (r.failed()) throw std::runtime_error(std::string(oQue) + ": " + r.message);
}

bool NenhumaOutraInstanciaRodando() {
  for (int n = kv::kFirstInstance; n <= kv::kLastInstance; ++n)
    if (n != InstanceID && InstanciaEstaRodando(n)) return false;
  return true;
}

// The stored values' table, with their reader.
using namespace kv::config;

}  // namespace

QString DeviceFilePath(const QString& pasta, int instancia) {
  if (instancia <= 1) return pasta + QStringLiteral("/Kestrava_Device.xml");
  return pasta + QStringLiteral("/Kestrava_Device") + QString::number(instancia) + QStringLiteral(".xml");
}

int TEvents::OnEvent(int, const std::string&, const std::string&, const std::string&, void*) { return 0; }

int TEvents::OnFrame(int, const std::string&, const MFramePtr&) {
  // The player's media thread: only the atomic skip values, never a control.
  if (kv::engine::EntersBlack(skip_flag.load(), InBlack.load(), dblFilePos.load(), Skip_IN.load(),
                               Skip_OUT.load()))
    InBlack.store(true);
  return 0;
}

TFrmPrincipal::TFrmPrincipal(QWidget* parent) : QMainWindow(parent) {
  setObjectName(QStringLiteral("FrmPrincipal"));
  FormCreate();
}

TFrmPrincipal::~TFrmPrincipal() { FormDestroy(); }

void TFrmPrincipal::MessageBox(const QString& Text) {
  kv::ui::messageBox(this, kv::ui::BoxKind::Warning, kv::ProductTitle(), Text);
}

bool TFrmPrincipal::autoPlayArmed() const { return BtPlay->property("Tag").toInt() == 1; }

// ---------------------------------------------------------------------------------------------
// Creation

void TFrmPrincipal::FormCreate() {
  // Other instances must not take this one for recording or started until it says so.
  writeState("gravando", "0");
  writeState("sessao_liberada", "0");

  setWindowTitle(kv::ProductTitle());  // no instance tag until the show step
  buildLayout();
  buildMenu();
  createTimers();
  createActions();
  PW = clientSize().width();
  PH = clientSize().height();
  CapturarLayoutBase();

  // The view mode: the first instance to start decides whether the grid is on.
  try {
    if (NenhumaOutraInstanciaRodando()) {
      if (registrar_maquina(QStringLiteral("ler"), QStringLiteral("visualizacao_padrao"), QStringLiteral("monitor")) ==
          QLatin1String("grade")) {
        const int monitor =
            LenientInt(LerValorDeOutraInstancia(1, QStringLiteral("monitor_index")), 0);
        registrar_maquina(QStringLiteral("escrever"), QStringLiteral("grade_monitor"), QString::number(monitor));
        registrar_maquina(QStringLiteral("escrever"), QStringLiteral("grade_ativa"), QStringLiteral("1"));
      } else {
        registrar_maquina(QStringLiteral("escrever"), QStringLiteral("grade_ativa"), QStringLiteral("0"));
      }
    }
    FEmGrade = registrar_maquina(QStringLiteral("ler"), QStringLiteral("grade_ativa"), QStringLiteral("0")) ==
               QLatin1String("1");
  } catch (const std::exception& e) {
    kv::log::error(kLog, QStringLiteral("view mode not decided: %1").arg(QString::fromLocal8Bit(e.what())));
  }
  AplicarModoVisualizacao();

  // Floating-point faults in media arithmetic must not end the program.
  std::fenv_t ambiente;
  std::feholdexcept(&ambiente);

  // The title bar's close button is refused: closing goes through the "Sair" menu, which
  // checks for recording first.
  setWindowFlags((windowFlags() | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                  Qt::WindowMinimizeButtonHint) &
                 ~(Qt::WindowCloseButtonHint | Qt::WindowMaximizeButtonHint));
  // In grid mode the window stands above the desktop's panels from the start.
  setAboveDesktopPanels(FEmGrade);

  Dir_aplicacao = kv::paths::applicationFolder();
  kv::paths::ensureFolder(Dir_aplicacao);
  KestravaFile = DeviceFilePath(Dir_aplicacao, InstanceID);

  endpoint_ = new kv::InstanceEndpoint(this);
  connect(endpoint_, &kv::InstanceEndpoint::pedidoParaFrente, this, &TFrmPrincipal::comeForward);
  connect(endpoint_, &kv::InstanceEndpoint::syncGridMessage, this, [this] {
    kv::log::info(kLog, "32869 (grid state) received");
    emit syncGridMessage();
  });
  connect(this, &TFrmPrincipal::syncGridMessage, this, &TFrmPrincipal::WMSincronizarGrade);
  connect(endpoint_, &kv::InstanceEndpoint::closeInstanceMessage, this, [this] {
    kv::log::info(kLog, "32870 (close) received");
    emit closeInstanceMessage();
  });
  connect(this, &TFrmPrincipal::closeInstanceMessage, this, &TFrmPrincipal::WMFecharInstancia);

  monitor_ = new TSystemMonitor(this, StatusPanel0, [](std::int64_t bytes) { return FormatBytes(bytes); });
  monitor_->UseTimer(TimerSystemMonitor);

  try {
    createMediaObjects();
  } catch (const std::exception& e) {
    FCreationFailed = true;
    kv::log::error(kLog, QStringLiteral("media objects not created: %1").arg(QString::fromStdString(e.what())));
    MessageBox(QStringLiteral("Não foi possível criar os objetos do sistema: \r\n") + QString::fromStdString(e.what()));
    QMetaObject::invokeMethod(QCoreApplication::instance(), [] { QCoreApplication::exit(1); }, Qt::QueuedConnection);
  }
}

void TFrmPrincipal::createMediaObjects() {
  m_objLive = MLiveCreate();
  m_pPreview = MPreviewCreate();
  if (!m_objLive || !m_pPreview) throw std::runtime_error("the live object or its preview cannot be created");

  M_VID_PROPS video;
  std::string nome;
  kv::log::ifFailed(kLog, "FormatVideoGetByIndex", m_objLive->FormatVideoGetByIndex(eMFT_Input, video_formatIN, video, nome), kv::log::Level::Debug);
  M_AUD_PROPS audio;
  // Sixteen channels: the meters and the buffer carry every channel the source may have.
  if (m_objLive->FormatAudioGetByIndex(eMFT_Convert, 16, audio, nome).ok())
    kv::log::ifFailed(kLog, "FormatAudioSet", m_objLive->FormatAudioSet(eMFT_Input, audio));
  exigir(m_objLive->ObjectStart(nullptr), "live object start");
  kv::log::ifFailed(kLog, "FormatVideoSet", m_objLive->FormatVideoSet(eMFT_Input, video));
  askForVanc(*m_objLive);

  // A station that only streams may leave both previews off: then they take no frames at all.
  // Headless, nobody could see the window's previews: they stay off, and the page's pictures
  // (which previews_enabled still governs) are the station's only ones.
  previewsEnabled_ = kv::config::readValue(kv::config::kPreviewsEnabled).trimmed() != QLatin1String("0");
  const bool previews = previewsEnabled_ && !Headless;
  if (!previewsEnabled_) kv::log::info(kLog, "previews off (stored previews_enabled = 0)");
  else if (!previews) kv::log::info(kLog, "the window's previews off: headless");
  exigir(m_pPreview->PreviewWindowSet("", panelPreview), "live preview window");
  kv::log::ifFailed(kLog, "PreviewEnable", m_pPreview->PreviewEnable("", checkBoxAudio->isChecked() && previews, previews));
  if (previews) exigir(m_pPreview->ObjectStart(m_objLive), "live preview start");
  myPlugREC = m_pPreview;

  FrameVU1->SetControlledObject(m_objLive);
  FMasterGainReadyLive = true;
  masterLive_->FrameBound();

  m_pFile = MFileCreate();
  if (!m_pFile) throw std::runtime_error("the player cannot be created");
  // No buffer yet is the usual case here: nothing to open.
  kv::log::ifFailed(kLog, "FileNameSet", m_pFile->FileNameSet(arquivo_rec.toStdString(), "loop=true"),
                    kv::log::Level::Debug);
  m_objEvents = std::make_shared<TEvents>();
  exigir(m_pFile->ObjectCallbackSet(m_objEvents, 0), "player callback");

  m_pPreviewPLAY = MPreviewCreate();
  if (!m_pPreviewPLAY) throw std::runtime_error("the output preview cannot be created");
  exigir(m_pPreviewPLAY->PreviewWindowSet("", panelPreviewPLAY), "output preview window");
  kv::log::ifFailed(kLog, "PreviewEnable", m_pPreviewPLAY->PreviewEnable("", ChkAudioPlayPreview->isChecked() && previews, previews));
  if (previews) exigir(m_pPreviewPLAY->ObjectStart(m_pFile), "output preview start");
  myPlugPGM = m_pPreviewPLAY;

  exigir(m_pFile->FileNameSet("black", ""), "player black");
  kv::log::ifFailed(kLog, "PropsSet duration.recalc_on_open", m_pFile->PropsSet("duration.recalc_on_open", "true"));

  FrameVU2->SetControlledObject(m_pFile);
  FMasterGainReadyPlay = true;
  masterPlay_->FrameBound();

  m_objRenderer = MRendererCreate();
  if (!m_objRenderer) throw std::runtime_error("the renderer cannot be created");
  kv::log::ifFailed(kLog, "PropsSet output.10bit", m_objRenderer->PropsSet("output.10bit", "true"));
  kv::log::ifFailed(kLog, "PropsSet bmd.new_api", m_objRenderer->PropsSet("bmd.new_api", "true"));

  fillDeviceLists();
}

void TFrmPrincipal::buildLayout() {
  auto* central = new QWidget(this);
  central->setObjectName(QStringLiteral("ClientArea"));
  const int alturaCentral = kClientHeight - kAlturaStatusBar;
  central->resize(kClientWidth, alturaCentral);
  setCentralWidget(central);

  int y = 0;
  PanelSuperior = painel(central, "PanelSuperior", {0, y, kClientWidth, kAlturaSuperior}, "#101418");
  Label12 = rotulo(PanelSuperior, "Label12", QStringLiteral("KESTRAVA"), {(kClientWidth - 300) / 2, 8, 300, 42},
                   QStringLiteral("color: silver;"));
  fonte(Label12, "Pirulen Rg", 24);
  Label12->setAlignment(Qt::AlignCenter);
  LedPlay = rotulo(PanelSuperior, "LedPlay", QString(), {(kClientWidth - 300) / 2 - 40, 16, 24, 24},
                   QStringLiteral("background-color: red; border-radius: 12px;"));
  const QString estiloStatus = QStringLiteral(
      "color: yellow; background-color: black;");
  PanelStatusRec = rotulo(PanelSuperior, "PanelStatusRec", QStringLiteral("STATUS"), {8, 6, 420, 45}, estiloStatus);
  PanelStatusPlay = rotulo(PanelSuperior, "PanelStatusPlay", QStringLiteral("STATUS"),
                           {kClientWidth - 428, 6, 420, 45}, estiloStatus);
  PanelStatusRec->setAlignment(Qt::AlignCenter);
  PanelStatusPlay->setAlignment(Qt::AlignCenter);
  fonte(PanelStatusRec, "Arial", 21, false, true);
  fonte(PanelStatusPlay, "Arial", 21, false, true);
  buildInstanceLabel();
  y += kAlturaSuperior;

  PanelMonitor = painel(central, "PanelMonitor", {0, y, kClientWidth, kAlturaMonitor}, "#101418");
  const int margem = (kClientWidth - 2 * kLarguraPreview) / 4;
  const int topo = (kAlturaMonitor - kAlturaPreview) / 2;
  panelPreview = painel(PanelMonitor, "panelPreview", {margem, topo, kLarguraPreview, kAlturaPreview}, "#000000");
  const int xPlay = kClientWidth - margem - kLarguraPreview;
  panelPreviewPLAY = painel(PanelMonitor, "panelPreviewPLAY", {xPlay, topo, kLarguraPreview, kAlturaPreview}, "#000000");
  // The two readouts sit over the foot of their preview, above the picture.
  LblDuracao = visor(PanelMonitor, "LblDuracao", QStringLiteral("00:00:00:00"),
                     {margem + (kLarguraPreview - 220) / 2, topo + kAlturaPreview - 30, 220, 28});
  TempoAtual = visor(PanelMonitor, "TempoAtual", QStringLiteral("00:00:00"),
                     {xPlay + (kLarguraPreview - 220) / 2, topo + kAlturaPreview - 30, 220, 28});
  LblDuracao->raise();
  TempoAtual->raise();
  y += kAlturaMonitor;

  PageControlSetup = new QTabWidget(central);
  PageControlSetup->setObjectName(QStringLiteral("PageControlSetup"));
  PageControlSetup->setGeometry(0, y, kClientWidth, kAlturaPageControl);
  PageControlSetup->setDocumentMode(true);  // button-style tabs
  PageControlSetup->tabBar()->setDrawBase(false);
  TabPanel = new QWidget;
  TabPanel->setObjectName(QStringLiteral("TabPanel"));
  TabSetUp = new QWidget;
  TabSetUp->setObjectName(QStringLiteral("TabSetUp"));
  PageControlSetup->addTab(TabPanel, QStringLiteral("Panel"));
  PageControlSetup->addTab(TabSetUp, QStringLiteral("SetUp"));
  buildOperatorPanel();
  buildSetupPanel();
  y += kAlturaPageControl;

  const int alturaVu = alturaCentral - kAlturaLock - y;
  buildVuPanels(y, alturaVu);
  y += alturaVu;

  LblLock = new QLabel(QStringLiteral("Lock"), central);
  LblLock->setObjectName(QStringLiteral("LblLock"));
  LblLock->setGeometry(0, y, kClientWidth, kAlturaLock);
  LblLock->setAlignment(Qt::AlignCenter);
  LblLock->setStyleSheet(QStringLiteral("#LblLock { color: white; background-color: green; }"));
  fonte(LblLock, "Arial", 19);
  LblLock->installEventFilter(this);

  StatusBar = new QStatusBar(this);
  StatusBar->setObjectName(QStringLiteral("StatusBar"));
  StatusBar->setSizeGripEnabled(false);
  StatusBar->setFixedHeight(kAlturaStatusBar);
  StatusPanel0 = new QLabel(QStringLiteral("Status"), StatusBar);
  StatusPanel0->setObjectName(QStringLiteral("StatusPanel0"));
  // 500 pixels at least, wider when the line needs it: a fixed panel cut the centred line at
  // both ends once fonts are wider than the designer's.
  StatusPanel0->setMinimumWidth(500);
  StatusPanel0->setAlignment(Qt::AlignCenter);
  StatusBar->addWidget(StatusPanel0);
  LblStorageWarning = new QLabel(StatusBar);
  LblStorageWarning->setObjectName(QStringLiteral("LblStorageWarning"));
  LblStorageWarning->setStyleSheet(QStringLiteral("#LblStorageWarning { color: white; background-color: red; }"));
  LblStorageWarning->hide();
  StatusBar->addPermanentWidget(LblStorageWarning);
  setStatusBar(StatusBar);

  setAttribute(Qt::WA_StyledBackground, true);
  setStyleSheet(QStringLiteral("#FrmPrincipal { background-color: #101418; }"));
  // The window is designed at this client size; the layout of the view mode scales every
  // control from it to the rectangle the window gets, so the window's own layout must not
  // hold it to its children's sizes.
  layout()->setSizeConstraint(QLayout::SetNoConstraint);
  resize(kClientWidth, kClientHeight);
}

void TFrmPrincipal::buildOperatorPanel() {
  const QString estiloVisor = QStringLiteral("color: lime; background-color: black;");

  Panel3 = new QGroupBox(TabPanel);
  Panel3->setObjectName(QStringLiteral("Panel3"));
  Panel3->setGeometry(8, 4, 340, 118);
  BtRec = botao(Panel3, "BtRec", QStringLiteral("START"), {8, 10, 104, 44}, "red");
  BtStopRec = botao(Panel3, "BtStopRec", QStringLiteral("STOP"), {118, 10, 104, 44}, "white");
  BtStopRec->setEnabled(false);
  btSkip = botao(Panel3, "btSkip", QStringLiteral("EDIT SKIP"), {228, 10, 104, 44}, "lime");
  btSkip->setEnabled(false);
  Label3 = rotulo(Panel3, "Label3", QStringLiteral("Start Time"), {8, 64, 160, 40},
                  QStringLiteral("color: lime; background-color: black;"));
  fonte(Label3, "Terminal", 19);
  LblStartDelay = rotulo(Panel3, "LblStartDelay", QStringLiteral("00:00:00"), {172, 64, 160, 40}, estiloVisor);
  LblStartDelay->setAlignment(Qt::AlignCenter);
  fonte(LblStartDelay, "Terminal", 19);

  LblDuration = rotulo(TabPanel, "LblDuration", QStringLiteral("Duração"), {358, 8, 200, 36}, estiloVisor);
  LabelTempoIngest = rotulo(TabPanel, "LabelTempoIngest", QStringLiteral("00:00:00:00"), {358, 48, 200, 40}, estiloVisor);
  LabelTempoIngest->setAlignment(Qt::AlignCenter);
  fonte(LblDuration, "Terminal", 19);
  fonte(LabelTempoIngest, "Terminal", 19);

  PanelCTLOUT = new QWidget(TabPanel);
  PanelCTLOUT->setObjectName(QStringLiteral("PanelCTLOUT"));
  PanelCTLOUT->setGeometry(570, 4, 440, 50);
  BtRew = botao(PanelCTLOUT, "BtRew", QStringLiteral("<<"), {0, 2, 84, 44}, "white");
  BtPlay = botao(PanelCTLOUT, "BtPlay", QStringLiteral("PLAY"), {88, 2, 84, 44}, "white");
  BtPausa = botao(PanelCTLOUT, "BtPausa", QStringLiteral("PAUSE"), {176, 2, 84, 44}, "white");
  BtStop = botao(PanelCTLOUT, "BtStop", QStringLiteral("STOP"), {264, 2, 84, 44}, "white");
  BTFwd = botao(PanelCTLOUT, "BTFwd", QStringLiteral(">>"), {352, 2, 84, 44}, "white");
  BtPlay->setProperty("Tag", 0);

  TBPlay = new QSlider(Qt::Horizontal, TabPanel);
  TBPlay->setObjectName(QStringLiteral("TBPlay"));
  TBPlay->setGeometry(570, 58, 440, 28);
  TBPlay->setRange(0, 1000);
  TBPlay->setToolTip(QStringLiteral("CTRL+ setas < ou > retrocede ou avança quadro a quadro"));
  TBPlay->setFocusPolicy(Qt::NoFocus);

  lblStatus = rotulo(TabPanel, "lblStatus", QString(), {570, 90, 440, 28},
                     QStringLiteral("color: grey;"));
  fonte(lblStatus, "Arial", 16);
  lblStatus->setVisible(false);

  GBSetKestrava = new QGroupBox(QStringLiteral("Kestrava"), TabPanel);
  GBSetKestrava->setObjectName(QStringLiteral("GBSetKestrava"));
  GBSetKestrava->setGeometry(1020, 4, 300, 118);
  Edpesquisain = new QLineEdit(GBSetKestrava);
  Edpesquisain->setObjectName(QStringLiteral("Edpesquisain"));
  Edpesquisain->setGeometry(8, 24, 120, 32);
  Edpesquisain->setInputMask(QStringLiteral("99:99:99;_"));
  Edpesquisain->setText(QStringLiteral("00:00:00"));
  Edpesquisain->setAlignment(Qt::AlignCenter);
  Edpesquisain->setMaxLength(8);
  KestravaSec = new QLineEdit(QStringLiteral("3,3"), GBSetKestrava);
  KestravaSec->setObjectName(QStringLiteral("KestravaSec"));
  KestravaSec->setGeometry(140, 24, 100, 32);
  KestravaSec->setMaxLength(8);
  KestravaSec->setReadOnly(true);
  KestravaSec->setToolTip(QStringLiteral("Formato Segundos , Frames ( SS,FF)"));
  KestravaSec->setStyleSheet(QStringLiteral("#KestravaSec { background-color: silver; }"));
  auto* sec = new QLabel(QStringLiteral("sec"), GBSetKestrava);
  sec->setObjectName(QStringLiteral("LblSec"));
  sec->setGeometry(246, 24, 40, 32);
  BtGOTO = new QPushButton(QStringLiteral("Go TO"), GBSetKestrava);
  BtGOTO->setObjectName(QStringLiteral("BtGOTO"));
  BtGOTO->setGeometry(8, 64, 280, 44);
  BtGOTO->setFocusPolicy(Qt::NoFocus);
  Edpesquisain->installEventFilter(this);
  KestravaSec->installEventFilter(this);

  PanelRegressivo = new QWidget(TabPanel);
  PanelRegressivo->setObjectName(QStringLiteral("PanelRegressivo"));
  PanelRegressivo->setGeometry(1330, 4, 256, 118);
  LBLSKIP = rotulo(PanelRegressivo, "LBLSKIP", QStringLiteral("Fade regressivo"), {0, 4, 256, 40}, estiloVisor);
  LblRegressivo = rotulo(PanelRegressivo, "LblRegressivo", QStringLiteral("00:00:00:00"), {0, 50, 256, 40}, estiloVisor);
  fonte(LBLSKIP, "Terminal", 19);
  fonte(LblRegressivo, "Terminal", 19);
  PanelRegressivo->setVisible(false);

  // Under the buffer's length, where no other control sits: nothing of the panel moves.
  btDump = botao(TabPanel, "btDump", QStringLiteral("DUMP"), {358, 92, 80, 28}, "red");
  btDump->setEnabled(false);
  btDump->setToolTip(QStringLiteral("F9"));
  LblRebuild = rotulo(TabPanel, "LblRebuild", QString(), {442, 92, 116, 28},
                      QStringLiteral("color: yellow; background-color: black;"));
  LblRebuild->setAlignment(Qt::AlignCenter);
  fonte(LblRebuild, "Arial", 10, true);
  LblRebuild->setVisible(false);

  connect(BtRec, &QPushButton::clicked, this, &TFrmPrincipal::BtRecClick);
  connect(btSkip, &QPushButton::clicked, this, &TFrmPrincipal::btSkipClick);
  connect(btDump, &QPushButton::clicked, this, &TFrmPrincipal::btDumpClick);
  connect(BtStopRec, &QPushButton::clicked, this, &TFrmPrincipal::BtStopRecClick);
  connect(BtRew, &QPushButton::clicked, this, &TFrmPrincipal::BtRewClick);
  connect(BtPlay, &QPushButton::clicked, this, &TFrmPrincipal::BtPlayClick);
  connect(BtPausa, &QPushButton::clicked, this, &TFrmPrincipal::BtPausaClick);
  connect(BtStop, &QPushButton::clicked, this, &TFrmPrincipal::BtStopClick);
  connect(BTFwd, &QPushButton::clicked, this, &TFrmPrincipal::BTFwdClick);
  connect(BtGOTO, &QPushButton::clicked, this, &TFrmPrincipal::BtGOTOClick);
  connect(TBPlay, &QSlider::valueChanged, this, &TFrmPrincipal::TBPlayChange);
  connect(Edpesquisain, &QLineEdit::textChanged, this, &TFrmPrincipal::EdpesquisainChange);
  for (QPushButton* b : {BtRec, BtStopRec, btSkip, BtRew, BtPlay, BtPausa, BtStop, BTFwd}) b->installEventFilter(this);
}

void TFrmPrincipal::buildSetupPanel() {
  GroupInput = new QGroupBox(QStringLiteral("Input"), TabSetUp);
  GroupInput->setObjectName(QStringLiteral("GroupInput"));
  GroupInput->setGeometry(8, 4, 520, 118);
  checkBoxAudio = caixa(GroupInput, "checkBoxAudio", QStringLiteral("Audio Preview"), {10, 24, 120, 24}, false);
  checkBoxVideo = caixa(GroupInput, "checkBoxVideo", QStringLiteral("Video Preview"), {135, 24, 120, 24}, true);
  CheckBoxAR = caixa(GroupInput, "CheckBoxAR", QStringLiteral("AR"), {260, 24, 60, 24}, false);
  CheckBoxDeinterlace = caixa(GroupInput, "CheckBoxDeinterlace", QStringLiteral("Deinterlace"), {325, 24, 120, 24}, false);
  LblCaptura = rotulo(GroupInput, "LblCaptura", QStringLiteral("Capture device:"), {10, 62, 130, 28}, QString());
  ComboBoxCaptura = new QComboBox(GroupInput);
  ComboBoxCaptura->setObjectName(QStringLiteral("ComboBoxCaptura"));
  ComboBoxCaptura->setGeometry(145, 62, 360, 28);

  GroupOutput = new QGroupBox(QStringLiteral("Output"), TabSetUp);
  GroupOutput->setObjectName(QStringLiteral("GroupOutput"));
  GroupOutput->setGeometry(536, 4, 520, 118);
  ChkAudioPlayPreview = caixa(GroupOutput, "ChkAudioPlayPreview", QStringLiteral("Audio Preview"), {10, 24, 120, 24}, false);
  ChkVidepPlayPreview = caixa(GroupOutput, "ChkVidepPlayPreview", QStringLiteral("Video Preview"), {135, 24, 120, 24}, true);
  ChkBoxARPlay = caixa(GroupOutput, "ChkBoxARPlay", QStringLiteral("AR"), {260, 24, 60, 24}, false);
  checkBoxOutput = caixa(GroupOutput, "checkBoxOutput", QStringLiteral("Output to device:"), {10, 62, 140, 28}, false);
  ComboBoxRenderer = new QComboBox(GroupOutput);
  ComboBoxRenderer->setObjectName(QStringLiteral("ComboBoxRenderer"));
  ComboBoxRenderer->setGeometry(155, 62, 350, 28);

  buildStreamingPanel();

  // Clicks only: a state set by the program runs the handler where the load asks for it.
  connect(checkBoxAudio, &QCheckBox::clicked, this, &TFrmPrincipal::checkBoxAudioClick);
  connect(checkBoxVideo, &QCheckBox::clicked, this, &TFrmPrincipal::checkBoxVideoClick);
  connect(CheckBoxAR, &QCheckBox::clicked, this, &TFrmPrincipal::CheckBoxARClick);
  connect(CheckBoxDeinterlace, &QCheckBox::clicked, this, &TFrmPrincipal::CheckBoxDeinterlaceClick);
  connect(ChkAudioPlayPreview, &QCheckBox::clicked, this, &TFrmPrincipal::ChkAudioPlayPreviewClick);
  connect(ChkVidepPlayPreview, &QCheckBox::clicked, this, &TFrmPrincipal::ChkVidepPlayPreviewClick);
  connect(ChkBoxARPlay, &QCheckBox::clicked, this, &TFrmPrincipal::ChkBoxARPlayClick);
  connect(checkBoxOutput, &QCheckBox::clicked, this, &TFrmPrincipal::checkBoxOutputClick);
  // Activation is the operator's choice; the load's own selections must not take devices over.
  connect(ComboBoxCaptura, &QComboBox::activated, this, &TFrmPrincipal::ComboBoxCapturaClick);
  connect(ComboBoxRenderer, &QComboBox::activated, this, &TFrmPrincipal::ComboBoxRendererClick);
}

void TFrmPrincipal::buildVuPanels(int y, int panelHeight) {
  const int meia = kClientWidth / 2;
  PanelVuLeft = painel(centralWidget(), "PanelVuLeft", {0, y, meia, panelHeight}, "#000000");
  PanelVURight = painel(centralWidget(), "PanelVURight", {meia, y, kClientWidth - meia, panelHeight}, "#000000");
  const QString estiloRotulo = QStringLiteral("color: white;");
  const QString estiloRelogio = QStringLiteral("color: lime;");
  auto montar = [&](QWidget* p, TFrameVU*& vu, const char* nomeVu, QSlider*& barra, const char* nomeBarra,
                    QLabel*& titulo, const char* nomeTitulo, const QString& textoTitulo, QLabel*& relogio,
                    const char* nomeRelogio, QCheckBox*& cc, const char* nomeCc, const QString& textoCc,
                    QCheckBox*& chkVu, const char* nomeChkVu) {
    vu = new TFrameVU(p);
    vu->setObjectName(QLatin1String(nomeVu));
    vu->setGeometry(4, 4, 520, panelHeight - 8);
    barra = new QSlider(Qt::Vertical, p);
    barra->setObjectName(QLatin1String(nomeBarra));
    barra->setGeometry(530, 4, 26, panelHeight - 8);
    barra->setFocusPolicy(Qt::NoFocus);
    titulo = rotulo(p, nomeTitulo, textoTitulo, {566, 6, 220, 22}, estiloRotulo);
    fonte(titulo, "Arial", 11);
    relogio = rotulo(p, nomeRelogio, QStringLiteral("00:00:00"), {566, 30, 225, 44}, estiloRelogio);
    fonte(relogio, "Courier New", 24, true);
    cc = caixa(p, nomeCc, textoCc, {566, 88, 200, 24}, false);
    cc->setStyleSheet(QStringLiteral("color: white;"));
    chkVu = caixa(p, nomeChkVu, QStringLiteral("VU"), {566, 118, 200, 24}, false);
    chkVu->setStyleSheet(QStringLiteral("color: white;"));
  };
  montar(PanelVuLeft, FrameVU1, "FrameVU1", TrackBarMasterLive, "TrackBarMasterLive", LblInputTime, "LblInputTime",
         QStringLiteral("Input Time"), HoraSaidaClock, "HoraSaidaClock", ChKCC, "ChKCC", QStringLiteral("PVW C.C. IN"),
         ChkVUREC, "ChkVUREC");
  montar(PanelVURight, FrameVU2, "FrameVU2", TrackBarMasterPlay, "TrackBarMasterPlay", LblOutputTime, "LblOutputTime",
         QStringLiteral("OutPut Time"), horaEntradaClock, "horaEntradaClock", ChKCC2, "ChKCC2",
         QStringLiteral("PVW C.C. OUT"), ChkVUPlay, "ChkVUPlay");
  masterLive_ = new TMasterLevel(TrackBarMasterLive, FrameVU1, kChaveMasterLevelLive, this);
  masterPlay_ = new TMasterLevel(TrackBarMasterPlay, FrameVU2, kChaveMasterLevelPlay, this);
  connect(ChKCC, &QCheckBox::clicked, this, &TFrmPrincipal::ChKCCClick);
  connect(ChKCC2, &QCheckBox::clicked, this, &TFrmPrincipal::ChKCC2Click);
  connect(ChkVUREC, &QCheckBox::clicked, this, [this](bool ligado) {
    AplicarOverlayVU(m_pPreview.get(), ligado, kCorOverlayEntrada);
  });
  connect(ChkVUPlay, &QCheckBox::clicked, this, [this](bool ligado) {
    AplicarOverlayVU(m_pPreviewPLAY.get(), ligado, kCorOverlaySaida);
  });
  panelPreview->installEventFilter(this);
  panelPreviewPLAY->installEventFilter(this);
}

void TFrmPrincipal::buildMenu() {
  // Kept hidden and out of the window until the show step attaches it.
  MainMenu1 = new QMenuBar(this);
  MainMenu1->setObjectName(QStringLiteral("MainMenu1"));
  MainMenu1->setNativeMenuBar(false);
  MainMenu1->hide();

  Setup1 = MainMenu1->addAction(QStringLiteral("Setup"));
  Setup1->setObjectName(QStringLiteral("Setup1"));
  connect(Setup1, &QAction::triggered, this, &TFrmPrincipal::Setup1Click);
  NovaInstancia1 = MainMenu1->addAction(QStringLiteral("Nova Instancia..."));
  NovaInstancia1->setObjectName(QStringLiteral("NovaInstancia1"));
  connect(NovaInstancia1, &QAction::triggered, this, &TFrmPrincipal::NovaInstancia1Click);

  MenuInstancias = MainMenu1->addMenu(QStringLiteral("Instancias"));
  MenuInstancias->setObjectName(QStringLiteral("MenuInstancias"));
  MenuInstancias->menuAction()->setObjectName(QStringLiteral("MenuInstancias"));
  for (int n = kv::kFirstInstance; n <= kv::kLastInstance; ++n) {
    QAction* item = MenuInstancias->addAction(QStringLiteral("Instancia ") + QString::number(n));
    item->setObjectName(QStringLiteral("MenuInstancia") + QString::number(n));
    item->setData(n);  // the instance the entry stands for
    MenuInstancia[static_cast<size_t>(n - 1)] = item;
    connect(item, &QAction::triggered, this, &TFrmPrincipal::InstanciaMenuClick);
  }
  MenuOrganizarGrade = MenuInstancias->addAction(QStringLiteral("Organizar em Grade"));
  MenuOrganizarGrade->setObjectName(QStringLiteral("MenuOrganizarGrade"));
  connect(MenuInstancias, &QMenu::aboutToShow, this, &TFrmPrincipal::AtualizaMenuInstancias);
  connect(MenuOrganizarGrade, &QAction::triggered, this, &TFrmPrincipal::OrganizarEmGradeClick);

  Sair1 = MainMenu1->addMenu(QStringLiteral("Sair"));
  Sair1->setObjectName(QStringLiteral("Sair1"));
  Sair1->menuAction()->setObjectName(QStringLiteral("Sair1"));
  MenuFecharInstancia = Sair1->addAction(QStringLiteral("Fechar Instancia"));
  MenuFecharInstancia->setObjectName(QStringLiteral("MenuFecharInstancia"));
  MenuFecharTodas = Sair1->addAction(QStringLiteral("Fechar todas as Instancias"));
  MenuFecharTodas->setObjectName(QStringLiteral("MenuFecharTodas"));
  connect(Sair1, &QMenu::aboutToShow, this, &TFrmPrincipal::AtualizaMenuSair);
  connect(MenuFecharInstancia, &QAction::triggered, this, &TFrmPrincipal::Sair1Click);
  connect(MenuFecharTodas, &QAction::triggered, this, &TFrmPrincipal::FecharTodasInstanciasClick);
  // The menu keeps the system's font: the grid scales the window's fonts, not its menu.
  MainMenu1->setFont(QApplication::font(MainMenu1));

  updateNotice_ = new TUpdateNotice(this);
  MenuAtualizacao = updateNotice_->CreateUpdateMenu(MainMenu1, Sair1->menuAction());
  updateNotice_->SetWindowClosing([this] { return FEncerrando; });
}

void TFrmPrincipal::createTimers() {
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
  connect(TimerDelay, &QTimer::timeout, this, &TFrmPrincipal::TimerDelayTimer);
  connect(TimerAgenda, &QTimer::timeout, this, &TFrmPrincipal::TimerAgendaTimer);
  connect(TimerPlay, &QTimer::timeout, this, &TFrmPrincipal::TimerPlayTimer);
  connect(TimerStreaming, &QTimer::timeout, this, &TFrmPrincipal::TimerStreamingTimer);
  connect(TimerInstancias, &QTimer::timeout, this, &TFrmPrincipal::TimerInstanciasTimer);
  TimerPlay->start();
  TimerInstancias->start();
  TimerSystemMonitor->start();
}

void TFrmPrincipal::createActions() {
  auto acao = [this](const char* nome, std::initializer_list<QKeySequence> teclas, void (TFrmPrincipal::*slot)()) {
    auto* a = new QAction(this);
    a->setObjectName(QLatin1String(nome));
    a->setShortcuts(QList<QKeySequence>(teclas));
    a->setShortcutContext(Qt::WindowShortcut);
    addAction(a);
    connect(a, &QAction::triggered, this, slot);
    return a;
  };
  Forward = acao("Forward", {QKeySequence(Qt::CTRL | Qt::Key_Right)}, &TFrmPrincipal::ForwardExecute);
  Rewind = acao("Rewind", {QKeySequence(Qt::CTRL | Qt::Key_Left)}, &TFrmPrincipal::RewindExecute);
  PlayPause = acao("PlayPause", {QKeySequence(Qt::CTRL | Qt::Key_Space), QKeySequence(Qt::Key_F10)},
                   &TFrmPrincipal::PlayPauseExecute);
  // F9 means nothing to a line edit, so it reaches the window from whichever control has the
  // focus (a letter or Ctrl+D would be taken by the edit first).
  dumpAction_ = acao("DumpAction", {QKeySequence(Qt::Key_F9)}, &TFrmPrincipal::btDumpClick);
}

// ---------------------------------------------------------------------------------------------
// First show

void TFrmPrincipal::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  if (!FShown && !event->spontaneous()) FormShow();
}

void TFrmPrincipal::FormShow() {
  if (FShown) return;
  FShown = true;
  storage = ConfiguredStorageFolder();
  arquivo_rec = DelayBufferFile(storage);
  kv::skip::SetStorage(storage, arquivo_rec);
  // A list marked on a buffer that this start continues comes back with it: a crash must not
  // put a marked span back on air.
  kv::skip::RestoreList();
  try {
    checkBoxAudio->setChecked(StrictBool(readValue(kPreviewAudioIn)));
    checkBoxAudioClick();
  } catch (const std::exception& e) {
    MessageBox(QString::fromStdString(e.what()));
  }
  // A value that cannot be read stops the load with its message; the window still gets its
  // caption and menu so that the operator can reach the setup and correct it.
  leconfig();
  AtualizaMenuInstancias();
  AplicarModoVisualizacao();

  const bool outraLiberada = OutraInstanciaLiberada();
  if (FCreationFailed || FEncerrando || QCoreApplication::closingDown()) return;

  // From here on other instances can find this window: its caption carries the instance tag
  // and its endpoint listens. Messages they post are handled after this step returns.
  setWindowTitle(PrefixoCaptionInstancia(InstanceID) + kv::ProductTitle() +
                 QStringLiteral("     - release ") + kv::CaptionVersion());
  if (!endpoint_->iniciar(InstanceID)) {
    kv::log::error(kLog, QStringLiteral("other instances cannot reach this window: %1")
                                    .arg(endpoint_->erro()));
  }
  AjustarRotuloInstancia();
  MainMenu1->show();
  setMenuBar(MainMenu1);
  // The menu bar takes the top of the same outer rectangle: the controls fit what is left.
  if (FRetanguloAtual.isValid()) AplicarLayout(FRetanguloAtual, FEmGrade);

  if (m_pFile) kv::log::ifFailed(kLog, "FilePlayPause", m_pFile->FilePlayPause(0));
  CHKAutoTX1->setChecked(LenientBool(readValue(kAutoStream), false));
  KestravaSec->setText(readValue(kDefaultDelay));
  if (m_pFile) kv::log::ifFailed(kLog, "PropsSet object::audio_channels", m_pFile->PropsSet("object::audio_channels", audiomap.toStdString()));

  if (FEncerrando || QCoreApplication::closingDown()) return;
  writeState("sessao_liberada", "1");

  // Headless, each instance is a service of its own: starting the others here would run them
  // under this one's supervision (and with a window).
  if (InstanceID == 1 && Headless) kv::log::info(kLog, "headless: instances with auto_load are not started from here");
  if (InstanceID == 1 && !Headless) {
    for (int n = 2; n <= kv::kLastInstance; ++n) {
      if (!InstanciaConfigurada(n) || InstanciaEstaRodando(n)) continue;
      if (!LenientBool(LerValorDeOutraInstancia(n, QStringLiteral("auto_load")), false)) continue;
      kv::instances::startInstance(n);
      QThread::msleep(1500);
    }
  }
  updateNotice_->AtualizaMenuAtualizacao();
  if (!outraLiberada) updateNotice_->IniciaVerificacaoAtualizacao();
  emit shown();
}

bool TFrmPrincipal::leconfig() {
  try {
    if (m_objLive && QFileInfo::exists(KestravaFile)) {
      const MResult r = m_objLive->PersistLoad("", KestravaFile.toStdString(), "");
      if (r.failed())
        kv::log::warning(kLog, QStringLiteral("device file not loaded: %1").arg(QString::fromStdString(r.message)));
      kv::log::ifFailed(kLog, "ObjectNameSet LiveInput", m_objLive->ObjectNameSet("LiveInput"));
    }
    // A stored Network or SRT input has no device file: the engine opens its address itself.
    openNetworkSource();

    CheckBoxAR->setChecked(StrictBool(readValue(kAspectIn)));
    ChkBoxARPlay->setChecked(StrictBool(readValue(kAspectOut)));
    CheckBoxDeinterlace->setChecked(StrictBool(readValue(kDeinterlaceIn)));
    CheckBoxARClick();
    ChkBoxARPlayClick();
    CheckBoxDeinterlaceClick();

    video_formatOUT = LenientInt(readValue(kVideoFormatOut), 0);
    audio_formatOUT = LenientInt(readValue(kAudioFormatOut), 0);
    audio_formatIN = LenientInt(readValue(kAudioFormatIn), 0);
    video_formatIN = StrictInt(readValue(kVideoFormatIn));
    formata_videoIN();
    formata_audioIN();
    formata_videoOUT();
    formata_audioOUT();

    const int i = ComboBoxRenderer->findText(readValue(kOutputDevice));
    ComboBoxRenderer->setCurrentIndex(i);

    const bool saida = StrictBool(readValue(kOutputOn));
    if (saida != checkBoxOutput->isChecked()) {
      checkBoxOutput->setChecked(saida);
      checkBoxOutputClick();
    }

    kv::paths::ensureFolder(storage);
    arquivo_rec = DelayBufferFile(storage);
    kv::skip::SetStorage(storage, arquivo_rec);
    checkStorageFolder();

    DeLay_Maximo = readValue(kMaxDelay);
    quality = readValue(kDelayQuality);

    lock = StrictBool(readValue(kLock));
    senha = readValue(kLockPassword);
    showLock(lock, false);

    audiomap = readValue(kAudioMap);
    applyRebuildRate();
    return true;
  } catch (const std::exception& e) {
    kv::log::error(kLog, QStringLiteral("configuration load stopped: %1").arg(QString::fromStdString(e.what())));
    MessageBox(QString::fromStdString(e.what()));
    return false;
  }
}

void TFrmPrincipal::formata_videoIN() {
  if (!m_objLive) return;
  M_VID_PROPS p;
  std::string nome;
  kv::log::ifFailed(kLog, "FormatVideoGetByIndex", m_objLive->FormatVideoGetByIndex(eMFT_Input, video_formatIN, p, nome), kv::log::Level::Debug);
  kv::log::ifFailed(kLog, "FormatVideoSet", m_objLive->FormatVideoSet(eMFT_Input, p));
}

void TFrmPrincipal::formata_audioIN() {
  if (!m_objLive) return;
  M_AUD_PROPS p;
  std::string nome;
  kv::log::ifFailed(kLog, "FormatAudioGetByIndex", m_objLive->FormatAudioGetByIndex(eMFT_Input, audio_formatIN, p, nome), kv::log::Level::Debug);
  kv::log::ifFailed(kLog, "FormatAudioSet", m_objLive->FormatAudioSet(eMFT_Input, p));
}

void TFrmPrincipal::formata_videoOUT() {
  if (!m_pFile) return;
  M_VID_PROPS p;
  std::string nome;
  kv::log::ifFailed(kLog, "FormatVideoGetByIndex", m_pFile->FormatVideoGetByIndex(eMFT_Convert, video_formatOUT, p, nome), kv::log::Level::Debug);
  kv::log::ifFailed(kLog, "FormatVideoSet", m_pFile->FormatVideoSet(eMFT_Convert, p));
}

void TFrmPrincipal::formata_audioOUT() {
  if (!m_pFile) return;
  M_AUD_PROPS p;
  std::string nome;
  kv::log::ifFailed(kLog, "FormatAudioGetByIndex", m_pFile->FormatAudioGetByIndex(eMFT_Convert, audio_formatOUT, p, nome), kv::log::Level::Debug);
  kv::log::ifFailed(kLog, "FormatAudioSet", m_pFile->FormatAudioSet(eMFT_Convert, p));
}

// ---------------------------------------------------------------------------------------------
// Messages from other instances

void TFrmPrincipal::comeForward() {
  if (Headless) {
    kv::log::info(kLog, "another instance asked this one to come forward: it has no window");
    return;
  }
  kv::log::info(kLog, "coming to the front at another instance's request");
  if (isMinimized()) setWindowState(windowState() & ~Qt::WindowMinimized);
  show();
  raise();
  activateWindow();
}

// ---------------------------------------------------------------------------------------------
// Close and destroy

void TFrmPrincipal::closeEvent(QCloseEvent* event) {
  if (!FEncerrando) {
    kv::log::info(kLog, "close from the title bar refused; use the Sair menu");
    event->ignore();
    return;
  }
  FormClose();
  event->accept();
}

void TFrmPrincipal::FormClose() { destroir_filtros(); }

void TFrmPrincipal::FormDestroy() {
  FEncerrando = true;
  stopTimers();
  // Nobody should find a window that is going away.
  if (endpoint_) endpoint_->parar();
  writeState("sessao_liberada", "0");
  writeState("gravando", "0");
  // The last instance to go gives the desktop's panels back. Here each grid window covers
  // them on its own, so a window that is already hidden only drops its flags.
  if (NenhumaOutraInstanciaRodando() && !isVisible()) setAboveDesktopPanels(false);
  destroir_filtros();
}

void TFrmPrincipal::destroir_filtros() {
  if (FFiltrosDestruidos) return;
  FFiltrosDestruidos = true;
  FEncerrando = true;
  stopTimers();
  if (monitor_) monitor_->Stop();
  if (FrmSkip && FrmSkip->parent() == this) FrmSkip->reject();
  // Each step on its own: a failing one must not keep the others from closing their object.
  auto passo = [](const char* nome, const std::function<void()>& f) {
    try {
      f();
    } catch (const std::exception& e) {
      kv::log::warning(kLog, QStringLiteral("teardown step %1: %2").arg(QLatin1String(nome), QString::fromStdString(e.what())));
    }
  };
  passo("vu", [this] {
    if (FrameVU1) FrameVU1->SetControlledObject(std::shared_ptr<IMObject>());
    if (FrameVU2) FrameVU2->SetControlledObject(std::shared_ptr<IMObject>());
  });
  passo("stream", [this] { closeStream(); });
  passo("renderer", [this] { if (m_objRenderer) kv::log::ifFailed(kLog, "ObjectClose", m_objRenderer->ObjectClose()); });
  passo("output captions", [this] {
    if (m_CCDisplay2 && myPlugPGM) kv::log::ifFailed(kLog, "PluginsRemove", myPlugPGM->PluginsRemove(m_CCDisplay2));
  });
  auto fecharPreview = [](const std::shared_ptr<MPreview>& p) {
    if (!p) return;
    kv::log::ifFailed(kLog, "PreviewFullScreen", p->PreviewFullScreen("", false, 1));
    kv::log::ifFailed(kLog, "PreviewEnable", p->PreviewEnable("", false, false));
    kv::log::ifFailed(kLog, "ObjectClose", p->ObjectClose());
  };
  passo("output preview", [&] { fecharPreview(m_pPreviewPLAY); });
  passo("live preview", [&] { fecharPreview(m_pPreview); });
  passo("player", [this] { if (m_pFile) kv::log::ifFailed(kLog, "ObjectClose", m_pFile->ObjectClose()); });
  passo("live", [this] { if (m_objLive) kv::log::ifFailed(kLog, "ObjectClose", m_objLive->ObjectClose()); });
  m_CCDisplay.reset();
  m_CCDisplay2.reset();
  myPlugREC.reset();
  myPlugPGM.reset();
  m_pPreview.reset();
  m_pPreviewPLAY.reset();
  m_objRenderer.reset();
  m_pFile.reset();
  m_objEvents.reset();
  m_objLive.reset();
}

void TFrmPrincipal::stopTimers() {
  for (QTimer* t : {TimerDelay, TimerAgenda, TimerInstancias, TimerPlay, TimerStreaming,
                    TimerSystemMonitor}) {
    if (t) t->stop();
  }
}

void TFrmPrincipal::writeState(const char* key, const char* value) {
  try {
    registrar(QStringLiteral("escrever"), QLatin1String(key), QLatin1String(value));
  } catch (const std::exception& e) {
    // The window goes on: another instance may then misjudge this one's state for a while,
    // which is better than a main window that fails to open or to close.
    kv::log::error(kLog, QStringLiteral("cannot write \"%1\" = \"%2\": %3")
                                    .arg(QLatin1String(key), QLatin1String(value),
                                         QString::fromLocal8Bit(e.what())));
  }
}

void TFrmPrincipal::showStatus(QLabel* label, const QString& text, const char* colour) {
  label->setText(text);
  label->setProperty("cor", QLatin1String(colour));
  label->setStyleSheet(QStringLiteral("#%1 { color: %2; background-color: black; }")
                            .arg(label->objectName(), QLatin1String(colour)));
}

void TFrmPrincipal::askForVanc(IMProps& object) {
  for (const char* p : {"device::vanc.capture", "device::vanc.capture_cc", "device::vanc.capture_anc"})
    kv::log::ifFailed(kLog, "PropsSet", object.PropsSet(p, "true"));
}
