#include "devices/UInputConfig.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QEvent>
#include <QFile>
#include <QFileDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QSlider>
#include <QVBoxLayout>

#include <chrono>
#include <thread>
#include <exception>

#include "config/funcoes.h"
#include "platform/GetLocalIP.h"
#include "ui/RadioGroup.h"
#include "ui/Spinner.h"
#include "engine/InstanceState.h"
#include "ui/Dialogs.h"
#include "platform/Log.h"
#include "platform/LogResult.h"
#include "platform/Paths.h"
#include "propeditor/AttributesForm.h"

namespace {

constexpr const char* kLog = "inputconfig";
// Used when the instance key names no WebRTC signalling server.
const QString kServidorWebrtcPadrao = QStringLiteral("127.0.0.1");

std::string S(const QString& t) { return t.toStdString(); }
QString Q(const std::string& t) { return QString::fromStdString(t); }

QComboBox* novaLista(QWidget* pai, const char* nome) {
  auto* c = new QComboBox(pai);
  c->setObjectName(QString::fromLatin1(nome));
  c->setEditable(false);
  return c;
}

QPushButton* novoBotao(QWidget* pai, const char* nome, const QString& texto) {
  auto* b = new QPushButton(texto, pai);
  b->setObjectName(QString::fromLatin1(nome));
  return b;
}


}  // namespace

TInputConfig::TInputConfig(QWidget* parent, std::function<void()> reloadConfiguration)
    : QFrame(parent),
      reloadConfiguration_(std::move(reloadConfiguration)),
      connectionTest_(this, connectionTestCallbacks()) {
  setObjectName(QStringLiteral("InputConfig1"));
  montarControles();
}

TInputConfig::~TInputConfig() { destroir_filtros(); }

void TInputConfig::montarControles() {
  auto* raiz = new QVBoxLayout(this);

  RgInputSource = new KvRadioGroup(QStringLiteral("Input Source"),
                                   {QStringLiteral("Device"), QStringLiteral("Network"), QStringLiteral("SRT")}, 3, this);
  RgInputSource->setObjectName(QStringLiteral("RgInputSource"));
  RgInputSource->setItemIndex(0);
  raiz->addWidget(RgInputSource);

  auto* linhaId = new QHBoxLayout;
  LabelID = new QLabel(QStringLiteral("ID"), this);
  LabelID->setObjectName(QStringLiteral("LabelID"));
  LabelID->setEnabled(false);
  EdInputName = new QLineEdit(this);
  EdInputName->setObjectName(QStringLiteral("EdInputName"));
  EdInputName->setReadOnly(true);
  EdInputName->setEnabled(false);
  EdCanalName = new QLineEdit(this);
  EdCanalName->setObjectName(QStringLiteral("EdCanalName"));
  linhaId->addWidget(LabelID);
  linhaId->addWidget(EdInputName);
  linhaId->addWidget(EdCanalName, 1);
  raiz->addLayout(linhaId);
  // Channel names are kept in capitals, as typed.
  connect(EdCanalName, &QLineEdit::textEdited, this, [this](const QString& t) {
    const QString maiusc = t.toUpper();
    if (maiusc == t) return;
    const int cursor = EdCanalName->cursorPosition();
    EdCanalName->setText(maiusc);
    EdCanalName->setCursorPosition(cursor);
  });

  PanelDevices = new QFrame(this);
  PanelDevices->setObjectName(QStringLiteral("PanelDevices"));
  auto* g = new QGridLayout(PanelDevices);
  comboBoxVideo = novaLista(PanelDevices, "comboBoxVideo");
  comboBoxVL = novaLista(PanelDevices, "comboBoxVL");
  comboBoxVF = novaLista(PanelDevices, "comboBoxVF");
  comboBoxAudio = novaLista(PanelDevices, "comboBoxAudio");
  comboBoxAL = novaLista(PanelDevices, "comboBoxAL");
  comboBoxAF = novaLista(PanelDevices, "comboBoxAF");
  buttonVPr = novoBotao(PanelDevices, "buttonVPr", QStringLiteral("Props"));
  buttonVFPr = novoBotao(PanelDevices, "buttonVFPr", QStringLiteral("Props"));
  buttonAPr = novoBotao(PanelDevices, "buttonAPr", QStringLiteral("Props"));
  buttonAFPr = novoBotao(PanelDevices, "buttonAFPr", QStringLiteral("Props"));
  BtRefresh = novoBotao(PanelDevices, "BtRefresh", QStringLiteral("R"));
  BtRefresh->setEnabled(false);
  g->addWidget(new QLabel(QStringLiteral("Video:"), PanelDevices), 0, 0);
  g->addWidget(comboBoxVideo, 0, 1);
  g->addWidget(buttonVPr, 0, 2);
  g->addWidget(BtRefresh, 0, 3);
  g->addWidget(new QLabel(QStringLiteral("Line:"), PanelDevices), 1, 0);
  g->addWidget(comboBoxVL, 1, 1);
  g->addWidget(new QLabel(QStringLiteral("Format:"), PanelDevices), 2, 0);
  g->addWidget(comboBoxVF, 2, 1);
  g->addWidget(buttonVFPr, 2, 2);
  g->addWidget(new QLabel(QStringLiteral("Audio:"), PanelDevices), 3, 0);
  g->addWidget(comboBoxAudio, 3, 1);
  g->addWidget(buttonAPr, 3, 2);
  g->addWidget(new QLabel(QStringLiteral("Line:"), PanelDevices), 4, 0);
  g->addWidget(comboBoxAL, 4, 1);
  g->addWidget(new QLabel(QStringLiteral("Format:"), PanelDevices), 5, 0);
  g->addWidget(comboBoxAF, 5, 1);
  g->addWidget(buttonAFPr, 5, 2);
  raiz->addWidget(PanelDevices);

  PanelNetwork = new QFrame(this);
  PanelNetwork->setObjectName(QStringLiteral("PanelNetwork"));
  auto* ln = new QHBoxLayout(PanelNetwork);
  LblURL = new QLabel(QStringLiteral("URL TX"), PanelNetwork);
  LblURL->setObjectName(QStringLiteral("LblURL"));
  EdUrl = new QLineEdit(PanelNetwork);
  EdUrl->setObjectName(QStringLiteral("EdUrl"));
  BtFile = novoBotao(PanelNetwork, "BtFile", QStringLiteral("File"));
  BtFile->setEnabled(false);
  ln->addWidget(LblURL);
  ln->addWidget(EdUrl, 1);
  ln->addWidget(BtFile);
  PanelNetwork->setVisible(false);
  raiz->addWidget(PanelNetwork);

  PanelSRT = new QFrame(this);
  PanelSRT->setObjectName(QStringLiteral("PanelSRT"));
  auto* ls = new QHBoxLayout(PanelSRT);
  EdSRT = new QLineEdit(PanelSRT);
  EdSRT->setObjectName(QStringLiteral("EdSRT"));
  EdSrtPort = new QLineEdit(QStringLiteral("5555"), PanelSRT);
  EdSrtPort->setObjectName(QStringLiteral("EdSrtPort"));
  EdSrtPort->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), EdSrtPort));
  RGModeSrt = new KvRadioGroup(QStringLiteral("SRT mode"),
                               {QStringLiteral("Caller"), QStringLiteral("Listener"), QStringLiteral("Rendezvous")}, 3,
                               PanelSRT);
  RGModeSrt->setObjectName(QStringLiteral("RGModeSrt"));
  RGModeSrt->setItemIndex(0);
  ls->addWidget(new QLabel(QStringLiteral("Host"), PanelSRT));
  ls->addWidget(EdSRT, 1);
  ls->addWidget(new QLabel(QStringLiteral("Port"), PanelSRT));
  ls->addWidget(EdSrtPort);
  ls->addWidget(RGModeSrt);
  PanelSRT->setVisible(false);
  raiz->addWidget(PanelSRT);

  PanelPreview = new QFrame(this);
  PanelPreview->setObjectName(QStringLiteral("PanelPreview"));
  PanelPreview->setMinimumSize(320, 180);
  PanelPreview->setStyleSheet(QStringLiteral("background: black;"));
  raiz->addWidget(PanelPreview, 1);

  auto* lp = new QHBoxLayout;
  checkBoxAudio = new QCheckBox(QStringLiteral("Audio Preview"), this);
  checkBoxAudio->setObjectName(QStringLiteral("checkBoxAudio"));
  checkBoxVideo = new QCheckBox(QStringLiteral("Video Preview"), this);
  checkBoxVideo->setObjectName(QStringLiteral("checkBoxVideo"));
  checkBoxVideo->setChecked(true);
  ChkVUREC = new QCheckBox(QStringLiteral("VU"), this);
  ChkVUREC->setObjectName(QStringLiteral("ChkVUREC"));
  Label1 = new QLabel(QStringLiteral("audio level"), this);
  Label1->setObjectName(QStringLiteral("Label1"));
  trackBarVolume = new QSlider(Qt::Horizontal, this);
  trackBarVolume->setObjectName(QStringLiteral("trackBarVolume"));
  trackBarVolume->setRange(0, 100);
  trackBarVolume->setValue(50);
  lp->addWidget(checkBoxAudio);
  lp->addWidget(checkBoxVideo);
  lp->addWidget(ChkVUREC);
  lp->addWidget(Label1);
  lp->addWidget(trackBarVolume, 1);
  raiz->addLayout(lp);

  auto* lb = new QHBoxLayout;
  buttonInit = novoBotao(this, "buttonInit", QStringLiteral("Inicializar"));
  buttonInit->setEnabled(false);
  buttonClose = novoBotao(this, "buttonClose", QStringLiteral("Fechar"));
  buttonClose->setEnabled(false);
  BtExcluir = novoBotao(this, "BtExcluir", QStringLiteral("Excluir"));
  BtExcluir->setEnabled(false);
  BtSaveDevice = novoBotao(this, "BtSaveDevice", QStringLiteral("Salvar"));
  BtCleanAll = novoBotao(this, "BtCleanAll", QStringLiteral("Clear All"));
  lb->addWidget(buttonInit);
  lb->addWidget(buttonClose);
  lb->addWidget(BtExcluir);
  lb->addWidget(BtSaveDevice);
  lb->addWidget(BtCleanAll);
  raiz->addLayout(lb);

  auto* lst = new QHBoxLayout;
  ActivityIndicator = new KvSpinner(this);
  ActivityIndicator->setObjectName(QStringLiteral("ActivityIndicator"));
  LblStatus = new QLabel(QStringLiteral("Status"), this);
  LblStatus->setObjectName(QStringLiteral("LblStatus"));
  lst->addWidget(ActivityIndicator);
  lst->addWidget(LblStatus, 1);
  raiz->addLayout(lst);
  // After a successful test: whether the recording would store the source as it comes or
  // encode it.
  LblStoragePath = new QLabel(this);
  LblStoragePath->setObjectName(QStringLiteral("LblStoragePath"));
  raiz->addWidget(LblStoragePath);

  OpenDialog = new QFileDialog(this);
  OpenDialog->setObjectName(QStringLiteral("OpenDialog"));
  OpenDialog->setFileMode(QFileDialog::ExistingFile);

  connect(comboBoxVideo, qOverload<int>(&QComboBox::activated), this, [this] { comboBoxVideoChange(); });
  connect(comboBoxVL, qOverload<int>(&QComboBox::activated), this, [this] { comboBoxVLChange(); });
  connect(comboBoxVF, qOverload<int>(&QComboBox::activated), this, [this] { comboBoxVFChange(); });
  connect(comboBoxAudio, qOverload<int>(&QComboBox::activated), this, [this] { comboBoxAudioChange(); });
  connect(comboBoxAL, qOverload<int>(&QComboBox::activated), this, [this] { comboBoxALChange(); });
  connect(comboBoxAF, qOverload<int>(&QComboBox::activated), this, [this] { comboBoxAFChange(); });
  connect(buttonVPr, &QPushButton::clicked, this, [this] { propriedadesSdk("video", "device"); });
  connect(buttonVFPr, &QPushButton::clicked, this, [this] { propriedadesSdk("video", "stream"); });
  connect(buttonAPr, &QPushButton::clicked, this, [this] { propriedadesSdk("audio", "device"); });
  connect(buttonAFPr, &QPushButton::clicked, this, [this] { propriedadesSdk("audio", "stream"); });
  connect(RgInputSource, &KvRadioGroup::clicked, this, [this] { RgInputSourceClick(); });
  connect(RGModeSrt, &KvRadioGroup::clicked, this, [this] { RgInputSourceClick(); });
  connect(buttonInit, &QPushButton::clicked, this, [this] { buttonInitClick(); });
  connect(buttonClose, &QPushButton::clicked, this, [this] { buttonCloseClick(); });
  connect(BtSaveDevice, &QPushButton::clicked, this, [this] { BtSaveDeviceClick(); });
  connect(BtRefresh, &QPushButton::clicked, this, [this] { BtRefreshClick(); });
  connect(BtCleanAll, &QPushButton::clicked, this, [this] { BtCleanAllClick(); });
  connect(BtExcluir, &QPushButton::clicked, this, [this] { BtExcluirClick(); });
  connect(BtFile, &QPushButton::clicked, this, [this] { BtFileClick(); });
  connect(EdUrl, &QLineEdit::textChanged, this, [this] { EdUrlChange(); });
  EdUrl->installEventFilter(this);
  EdSRT->installEventFilter(this);
  EdSrtPort->installEventFilter(this);

  connect(checkBoxAudio, &QCheckBox::clicked, this, [this] {
    if (m_pPreviewCamera) kv::log::ifFailed(kLog, "PreviewEnable", m_pPreviewCamera->PreviewEnable("", checkBoxAudio->isChecked(), checkBoxVideo->isChecked()));
  });
  connect(checkBoxVideo, &QCheckBox::clicked, this, [this] {
    if (m_pPreviewCamera) kv::log::ifFailed(kLog, "PreviewEnable", m_pPreviewCamera->PreviewEnable("", checkBoxAudio->isChecked(), checkBoxVideo->isChecked()));
  });
  connect(ChkVUREC, &QCheckBox::clicked, this, [this] {
    if (!m_pPreviewCamera) return;
    kv::log::ifFailed(kLog, "PropsSet overlay_rms", m_pPreviewCamera->PropsSet("overlay_rms", ChkVUREC->isChecked() ? "1" : "0"));
    kv::log::ifFailed(kLog, "PropsSet overlay_rms.pos", m_pPreviewCamera->PropsSet("overlay_rms.pos", "0.01"));
    kv::log::ifFailed(kLog, "PropsSet overlay_rms.color", m_pPreviewCamera->PropsSet("overlay_rms.color", "blue"));
  });
  connect(trackBarVolume, &QSlider::valueChanged, this, [this](int pos) {
    if (!m_pPreviewCamera) return;
    const double db = (1.0 - double(pos) / trackBarVolume->maximum()) * -30.0;
    kv::log::ifFailed(kLog, "PreviewAudioVolumeSet", m_pPreviewCamera->PreviewAudioVolumeSet("", -1, db));
  });
}

bool TInputConfig::eventFilter(QObject* alvo, QEvent* evento) {
  if (evento->type() == QEvent::MouseButtonDblClick) {
    if (alvo == EdUrl) EdUrlDblClick();
    else if (alvo == EdSRT) EdSRTDblClick();
    else if (alvo == EdSrtPort) EdSrtPortDblClick();
  }
  return QFrame::eventFilter(alvo, evento);
}

void TInputConfig::MessageBox(const QString& Text) {
  kv::ui::messageBox(this, kv::ui::BoxKind::Warning, QStringLiteral("ZELVOR-MASTER input config"), Text);
}

// ---------------------------------------------------------------------------------------------
// Objects

void TInputConfig::Init(int /*Input*/) {
  dir_aplicacao = (Dir_aplicacao.isEmpty() ? kv::paths::applicationFolder() : Dir_aplicacao) + QStringLiteral("/");
  QString reason = QStringLiteral("media objects");
  try {
    m_objPlayLive = makers.playlist();
    m_pFile = makers.file();
  } catch (const std::exception& e) {
    reason = QString::fromLocal8Bit(e.what());
  }
  if (!m_objPlayLive || !m_pFile) {
    objectsNotCreated(reason);
    return;
  }
  kv::log::ifFailed(kLog, "PlaylistRemoveAll", m_objPlayLive->PlaylistRemoveAll());
  kv::log::ifFailed(kLog, "PlaylistAdd", m_objPlayLive->PlaylistAdd(nullptr, "", "live", -1));
  int n = 0;
  kv::log::ifFailed(kLog, "PlaylistGetCount", m_objPlayLive->PlaylistGetCount(n), kv::log::Level::Debug);
  for (int i = 0; i < n; ++i) {
    std::shared_ptr<IMItem> item;
    if (m_objPlayLive->PlaylistGetByIndex(i, item).failed() || !item) continue;
    int tipo = -1;
    kv::log::ifFailed(kLog, "ItemTypeGet", item->ItemTypeGet(tipo), kv::log::Level::Debug);
    if (tipo != eMIT_Live) continue;
    std::shared_ptr<MLive> live;
    if (item->ItemLiveGet(live).failed() || !live) continue;
    m_objLive = live;
    InitObjects();
    if (!m_objLive) return;  // said why; nothing to start
    kv::log::ifFailed(kLog, "FilePlayStart", m_objPlayLive->FilePlayStart());
  }
}

void TInputConfig::InitObjects() {
  m_pDevice = m_objLive;
  m_pObject = m_objLive;
  kv::log::ifFailed(kLog, "PropsSet device::vanc.capture", m_objLive->PropsSet("device::vanc.capture", "true"));
  kv::log::ifFailed(kLog, "PropsSet device::vanc.capture_cc", m_objLive->PropsSet("device::vanc.capture_cc", "true"));
  kv::log::ifFailed(kLog, "PropsSet device::vanc.capture_anc", m_objLive->PropsSet("device::vanc.capture_anc", "true"));
  QString reason = QStringLiteral("preview");
  try {
    m_pPreviewCamera = makers.preview();
  } catch (const std::exception& e) {
    reason = QString::fromLocal8Bit(e.what());
  }
  m_pFormat = m_objLive;
  m_pProps = m_objLive;
  if (!m_pPreviewCamera) {
    objectsNotCreated(reason);
    return;
  }
  FillVideoDeviceList();
  comboBoxVideoChange();
  FillAudioDeviceList();
  comboBoxAudioChange();
  SelecionaEntrada(0);
}

void TInputConfig::objectsNotCreated(const QString& reason) {
  kv::log::error(kLog, QStringLiteral("the input form's media objects were not created: %1").arg(reason));
  destroir_filtros();
  MessageBox(QStringLiteral("Não foi possível criar os objetos!: \r\n") + reason);
}

void TInputConfig::destroir_filtros() {
  connectionTest_.abandon();
  auto fechar = [](auto& p) {
    if (p) {
      kv::log::ifFailed(kLog, "ObjectClose", std::shared_ptr<IMObject>(p)->ObjectClose());
      p.reset();
    }
  };
  fechar(m_pObject);
  fechar(m_objPlayLive);
  fechar(m_objLive);
  fechar(m_pPreviewCamera);
  fechar(m_pFile);
  m_pDevice.reset();
  m_pFormat.reset();
  m_pProps.reset();
}

void TInputConfig::EnabledAsParent(QWidget* container) {
  for (QWidget* w : container->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
    w->setEnabled(container->isEnabled());
    EnabledAsParent(w);
  }
}

// ---------------------------------------------------------------------------------------------
// Lists

namespace {

// The shared fill procedure: `obter` gives the count and the names, `atual` the current name.
template <typename Contar, typename Nome, typename Atual>
void preencher(QComboBox* lista, bool desativarSemParar, Contar contar, Nome nome, Atual atual) {
  lista->clear();
  int n = 0;
  contar(n);
  if (n <= 0) {
    lista->setEnabled(false);
    if (!desativarSemParar) return;
  } else {
    lista->setEnabled(true);
    for (int i = 0; i < n; ++i) lista->addItem(Q(nome(i)));
  }
  lista->setCurrentIndex(lista->count() > 0 ? 0 : -1);
  std::string corrente;
  if (atual(corrente).failed()) {
    if (lista->count() > 0) lista->setCurrentIndex(0);
    return;
  }
  if (!corrente.empty()) {
    const int i = lista->findText(Q(corrente), Qt::MatchExactly | Qt::MatchCaseSensitive);
    if (i >= 0) lista->setCurrentIndex(i);
  }
}

}  // namespace

#define KV_FILL_DEVICE(lista, tipo, semParar)                                                     \
  if (!m_objLive) return;                                                                         \
  auto dev = m_pDevice;                                                                           \
  preencher(                                                                                      \
      lista, semParar,                                                                            \
      [&](int& n) { kv::log::ifFailed(kLog, "DeviceGetCount", dev->DeviceGetCount(tipo, n), kv::log::Level::Debug); }, \
      [&](int i) {                                                                                \
        std::string nome, desc;                                                                   \
        kv::log::ifFailed(kLog, "DeviceGetByIndex", dev->DeviceGetByIndex(tipo, i, nome, desc), kv::log::Level::Debug); \
        return nome;                                                                              \
      },                                                                                          \
      [&](std::string& atual) {                                                                   \
        std::string params;                                                                       \
        int idx = 0;                                                                              \
        return dev->DeviceGet(tipo, atual, params, idx);                                          \
      });

void TInputConfig::FillVideoDeviceList() { KV_FILL_DEVICE(comboBoxVideo, "video", false) }
void TInputConfig::FillAudioDeviceList() { KV_FILL_DEVICE(comboBoxAudio, "ext_audio", false) }
void TInputConfig::FillVideoInputLines() { KV_FILL_DEVICE(comboBoxVL, "video::line-in", true) }
void TInputConfig::FillAudioInputLines() { KV_FILL_DEVICE(comboBoxAL, "audio::line-in", false) }

void TInputConfig::FillVideoFormats() {
  if (!m_objLive) return;
  auto fmt = m_pFormat;
  preencher(
      comboBoxVF, false, [&](int& n) { kv::log::ifFailed(kLog, "FormatVideoGetCount", fmt->FormatVideoGetCount(eMFT_Input, n), kv::log::Level::Debug); },
      [&](int i) {
        M_VID_PROPS p{};
        std::string nome;
        kv::log::ifFailed(kLog, "FormatVideoGetByIndex", fmt->FormatVideoGetByIndex(eMFT_Input, i, p, nome), kv::log::Level::Debug);
        return nome;
      },
      [&](std::string& atual) {
        M_VID_PROPS p{};
        int idx = 0;
        return fmt->FormatVideoGet(eMFT_Input, p, idx, atual);
      });
}

void TInputConfig::FillAudioFormats() {
  if (!m_objLive) return;
  auto fmt = m_pFormat;
  preencher(
      comboBoxAF, false, [&](int& n) { kv::log::ifFailed(kLog, "FormatAudioGetCount", fmt->FormatAudioGetCount(eMFT_Input, n), kv::log::Level::Debug); },
      [&](int i) {
        M_AUD_PROPS p{};
        std::string nome;
        kv::log::ifFailed(kLog, "FormatAudioGetByIndex", fmt->FormatAudioGetByIndex(eMFT_Input, i, p, nome), kv::log::Level::Debug);
        return nome;
      },
      [&](std::string& atual) {
        M_AUD_PROPS p{};
        int idx = 0;
        return fmt->FormatAudioGet(eMFT_Input, p, idx, atual);
      });
}

QString TInputConfig::textoSelecionado(QComboBox* c) const { return c->currentIndex() >= 0 ? c->currentText() : QString(); }

void TInputConfig::comboBoxVideoChange() {
  const QString servidor = registrar(QStringLiteral("ler"), QStringLiteral("server_Webrtc"), kServidorWebrtcPadrao);
  const QString porta = registrar(QStringLiteral("ler"), QStringLiteral("port_Webrtc"), QStringLiteral("8889"));
  const QString sala = registrar(QStringLiteral("ler"), QStringLiteral("room_Webrtc"), QStringLiteral("ORVINAL"));
  webrtcParams_ = QStringLiteral("signaling_server=") + servidor + QStringLiteral(":") + porta + QStringLiteral(" room=") + sala;
  BtSaveDevice->setEnabled(true);
  if (!m_objLive) return;

  if (comboBoxVideo->currentIndex() < 0) {
    MessageBox(QStringLiteral("Can't set this device: \r\n") + QStringLiteral("no device selected"));
    return;
  }
  const QString entrada = comboBoxVideo->currentText();
  const bool ndi = entrada.contains(QLatin1String("NDI"), Qt::CaseInsensitive);
  BtRefresh->setEnabled(ndi);
  MResult r = entrada.contains(QLatin1String("WebRTC"), Qt::CaseInsensitive)
                  ? m_pDevice->DeviceSet("video", "WebRTC", S(webrtcParams_))
                  : m_pDevice->DeviceSet("video", S(entrada), "");
  (void)r;
  // A network-discovered device needs a moment to find its sources before its lines exist.
  if (ndi) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  FillVideoInputLines();
  FillVideoFormats();
  FillAudioDeviceList();
}

void TInputConfig::comboBoxVLChange() {
  if (!m_objLive) return;
  if (comboBoxVL->currentIndex() < 0) {
    MessageBox(QStringLiteral("Can't set this line: \r\n") + QStringLiteral("no line selected"));
    return;
  }
  kv::log::ifFailed(kLog, "DeviceSet video::line-in", m_pDevice->DeviceSet("video::line-in", S(comboBoxVL->currentText()), ""));
}

void TInputConfig::comboBoxVFChange() {
  if (!m_objLive) return;
  M_VID_PROPS p{};
  std::string nome;
  if (comboBoxVF->currentIndex() < 0) {
    MessageBox(QStringLiteral("Can't set this format: \r\n") + QStringLiteral("no format selected"));
    return;
  }
  kv::log::ifFailed(kLog, "FormatVideoGetByIndex", m_pFormat->FormatVideoGetByIndex(eMFT_Input, comboBoxVF->currentIndex(), p, nome), kv::log::Level::Debug);
  kv::log::ifFailed(kLog, "FormatVideoSet", m_pFormat->FormatVideoSet(eMFT_Input, p));
}

void TInputConfig::comboBoxAudioChange() {
  BtSaveDevice->setEnabled(true);
  if (!m_objLive) return;
  if (comboBoxAudio->currentIndex() < 0) {
    MessageBox(QStringLiteral("Can't set this device: \r\n") + QStringLiteral("no device selected"));
    return;
  }
  kv::log::ifFailed(kLog, "DeviceSet audio", m_pDevice->DeviceSet("audio", S(comboBoxAudio->currentText()), ""));
  FillAudioInputLines();
  FillAudioFormats();
}

void TInputConfig::comboBoxALChange() {
  if (!m_objLive) return;
  if (comboBoxAL->currentIndex() < 0) {
    MessageBox(QStringLiteral("Can't set this line: \r\n") + QStringLiteral("no line selected"));
    return;
  }
  kv::log::ifFailed(kLog, "DeviceSet audio::line-in", m_pDevice->DeviceSet("audio::line-in", S(comboBoxAL->currentText()), ""));
}

void TInputConfig::comboBoxAFChange() {
  if (!m_objLive) return;
  M_AUD_PROPS p{};
  std::string nome;
  if (comboBoxAF->currentIndex() < 0) {
    MessageBox(QStringLiteral("Can't set this format: \r\n") + QStringLiteral("no format selected"));
    return;
  }
  kv::log::ifFailed(kLog, "FormatAudioGetByIndex", m_pFormat->FormatAudioGetByIndex(eMFT_Input, comboBoxAF->currentIndex(), p, nome), kv::log::Level::Debug);
  kv::log::ifFailed(kLog, "FormatAudioSet", m_pFormat->FormatAudioSet(eMFT_Input, p));
}

namespace {

// Every value of an attribute set, to tell whether the operator changed any.
std::vector<std::string> valoresDe(IMAttributes& a) {
  std::vector<std::string> out;
  int n = 0;
  kv::log::ifFailed(kLog, "AttributesInfoGetCount", a.AttributesInfoGetCount(n), kv::log::Level::Debug);
  for (int i = 0; i < n; ++i) {
    std::string nome, valor;
    kv::log::ifFailed(kLog, "AttributesInfoGetByIndex", a.AttributesInfoGetByIndex(i, nome), kv::log::Level::Debug);
    kv::log::ifFailed(kLog, "AttributesStringGet", a.AttributesStringGet(nome, valor), kv::log::Level::Debug);
    out.push_back(nome + "=" + valor);
  }
  return out;
}

}  // namespace

void TInputConfig::propriedadesSdk(const char* tipo, const char* pagina) {
  if (!m_pDevice) return;
  MAttributesPtr propriedades;
  if (m_pDevice->DeviceShowProps(tipo, pagina, propriedades).failed() || !propriedades) return;
  const auto antes = valoresDe(*propriedades);
  TFRmAttributes editor(this);
  editor.setObjectName(QStringLiteral("PropsDialog"));
  editor.setWindowTitle(QString::fromLatin1(tipo) + QStringLiteral(" - ") + QString::fromLatin1(pagina));
  editor.WriterProps = propriedades;
  editor.UpdateList();
  editor.exec();
  if (valoresDe(*propriedades) == antes) return;
  // A changed format shows in its list; any change is the device's to save.
  if (std::string_view(pagina) == "stream") {
    if (std::string_view(tipo) == "video") FillVideoFormats();
    else FillAudioFormats();
  }
  BtSaveDevice->setEnabled(true);
}

// ---------------------------------------------------------------------------------------------
// Sources

void TInputConfig::fecharTeste() {
  if (m_pPreviewCamera) kv::log::ifFailed(kLog, "ObjectClose", m_pPreviewCamera->ObjectClose());
  if (m_pObject) kv::log::ifFailed(kLog, "ObjectClose", m_pObject->ObjectClose());
}

void TInputConfig::RgInputSourceClick() {
  fecharTeste();
  const int tipo = RgInputSource->itemIndex();
  switch (tipo) {
    case -1:
      PanelNetwork->setEnabled(false);
      PanelNetwork->setVisible(false);
      PanelSRT->setVisible(false);
      PanelSRT->setEnabled(false);
      break;
    case 0:
      PanelDevices->setEnabled(true);
      EnabledAsParent(PanelDevices);
      // The line list of a device without lines stays disabled.
      if (comboBoxVL->count() == 0) comboBoxVL->setEnabled(false);
      BtRefresh->setEnabled(comboBoxVideo->currentText().contains(QLatin1String("NDI"), Qt::CaseInsensitive));
      PanelNetwork->setEnabled(false);
      PanelNetwork->setVisible(false);
      EnabledAsParent(PanelNetwork);
      PanelSRT->setVisible(false);
      PanelSRT->setEnabled(false);
      EdUrl->clear();
      EdSRT->clear();
      EdUrl->setEnabled(false);
      BtFile->setEnabled(false);
      break;
    case 1:
      PanelDevices->setEnabled(false);
      EnabledAsParent(PanelDevices);
      PanelNetwork->setVisible(true);
      PanelNetwork->setEnabled(true);
      EnabledAsParent(PanelNetwork);
      PanelSRT->setEnabled(false);
      PanelSRT->setVisible(false);
      EdSRT->clear();
      EdUrl->setEnabled(true);
      BtFile->setEnabled(true);
      break;
    case 2:
      PanelDevices->setEnabled(false);
      EnabledAsParent(PanelDevices);
      PanelNetwork->setVisible(true);
      PanelNetwork->setEnabled(true);
      EnabledAsParent(PanelNetwork);
      PanelSRT->setEnabled(true);
      PanelSRT->setVisible(true);
      BtFile->setEnabled(false);
      EdUrl->clear();
      EdUrl->setEnabled(false);
      break;
    default:
      break;
  }
  buttonInit->setEnabled(true);
  BtSaveDevice->setEnabled(false);
  if (RGModeSrt->itemIndex() == 1) EdSRT->setText(GetLocalIP());
}

void TInputConfig::selecionarIndice(QComboBox* c, const QString& chave) {
  const int i = LenientInt(registrar(QStringLiteral("ler"), chave, QStringLiteral("0")), 0);
  c->setCurrentIndex(i >= 0 && i < c->count() ? i : -1);
}

void TInputConfig::SelecionaEntrada(int /*entrada*/) {
  const QString ler = QStringLiteral("ler");
  const int tipo = LenientInt(registrar(ler, QStringLiteral("input_source"), QString()), 0);
  const int modo = LenientInt(registrar(ler, QStringLiteral("srt_mode"), QString()), 0);
  if (RgInputSource->itemIndex() != tipo) {
    RgInputSource->setItemIndex(tipo);
    if (RgInputSource->itemIndex() >= 0) RgInputSourceClick();
  }
  if (RGModeSrt->itemIndex() != modo) {
    RGModeSrt->setItemIndex(modo);
    if (RGModeSrt->itemIndex() >= 0) RgInputSourceClick();
  }
  EdInputName->setText(QString::number(InstanceID));
  EdCanalName->setText(registrar(ler, QStringLiteral("canal_name"), QString::number(InstanceID)));
  if (tipo != 0) EdUrl->setText(registrar(ler, QStringLiteral("input_url"), QString()));
  if (tipo == 0) {
    selecionarIndice(comboBoxVideo, QStringLiteral("dispositivo_video"));
    comboBoxVideoChange();
    selecionarIndice(comboBoxVL, QStringLiteral("video_in"));
    comboBoxVLChange();
    selecionarIndice(comboBoxVF, QStringLiteral("video_format_in"));
    selecionarIndice(comboBoxAudio, QStringLiteral("dispositivo_audio"));
    comboBoxAudioChange();
    selecionarIndice(comboBoxAL, QStringLiteral("audio_in"));
    comboBoxALChange();
    selecionarIndice(comboBoxAF, QStringLiteral("audio_format_in"));
    EdUrl->clear();
  }
  EdSRT->setText(registrar(ler, QStringLiteral("input_srt"), QString()));
  EdSrtPort->setText(registrar(ler, QStringLiteral("input_srt_port"), QString()));
  buttonClose->setEnabled(false);
  BtSaveDevice->setEnabled(false);
  buttonInit->setEnabled(true);
  BtExcluir->setEnabled(!EdUrl->text().isEmpty());
  m_pObject.reset();
}

// ---------------------------------------------------------------------------------------------
// Connection test

void TInputConfig::buttonInitClick() {
  if (connectionTest_.running()) return;
  comboBoxVLChange();
  buttonClose->setEnabled(true);

  InputConnectionTest::Request request;
  request.source = RgInputSource->itemIndex();
  request.srtHost = EdSRT->text();
  request.srtPort = EdSrtPort->text();
  request.srtMode = RGModeSrt->itemIndex();
  request.url = EdUrl->text();
  request.audio = checkBoxAudio->isChecked();
  request.video = checkBoxVideo->isChecked();
  // The object under test is chosen here so that only this thread ever replaces it.
  if (request.source == 0) m_pObject = m_objLive;
  else if (request.source == 1 || request.source == 2) m_pObject = m_pFile;
  else m_pObject.reset();
  connectionTest_.start(request, m_objLive, m_pFile);
}

InputConnectionTest::Callbacks TInputConfig::connectionTestCallbacks() {
  InputConnectionTest::Callbacks c;
  c.started = [this] {
    LblStoragePath->clear();
    LblStatus->setText(QStringLiteral(" Aguarde o estabelecimento da conexão...."));
    ActivityIndicator->startAnimation();
  };
  c.status = [this](const QString& text) { LblStatus->setText(text); };
  c.urlResolved = [this](const QString& url) { EdUrl->setText(url); };
  // The preview draws into a widget, so it is set up here, on the interface thread.
  c.objectStarted = [this](const std::shared_ptr<IMObject>& object, bool audio, bool video) {
    if (!m_pPreviewCamera || m_pObject != object) return;
    kv::log::ifFailed(kLog, "PreviewEnable", m_pPreviewCamera->PreviewEnable("", false, false));
    kv::log::ifFailed(kLog, "PreviewWindowSet", m_pPreviewCamera->PreviewWindowSet("", PanelPreview));
    kv::log::ifFailed(kLog, "PreviewEnable", m_pPreviewCamera->PreviewEnable("", audio, video));
    kv::log::ifFailed(kLog, "ObjectStart", m_pPreviewCamera->ObjectStart(object));
  };
  c.firstFrame = [this](bool storedAsItComes) {
    LblStoragePath->setText(storedAsItComes ? QStringLiteral("Gravação: como chega, sem recodificar")
                                            : QStringLiteral("Gravação: recodificada (H.264 + AAC)"));
  };
  c.finished = [this] { FimThread(); };
  return c;
}

void TInputConfig::FimThread() {
  ActivityIndicator->stopAnimation();
  if (m_pObject) {
    eMState estado = eMS_Closed;
    kv::log::ifFailed(kLog, "ObjectStateGet", m_pObject->ObjectStateGet(estado), kv::log::Level::Debug);
    if (estado == eMS_Running && connectionTest_.frameReceived()) {
      buttonClose->setEnabled(true);
      BtSaveDevice->setEnabled(true);
      buttonInit->setEnabled(false);
      LblStatus->setText(QStringLiteral("Conexão realizada com sucesso!!"));
    } else {
      LblStoragePath->clear();
      LblStatus->setText(QStringLiteral("Não foi possível realizar esta conexão!"));
      fecharTeste();
    }
  }
  connectionTest_.join();
}

void TInputConfig::buttonCloseClick() {
  fecharTeste();
  ActivityIndicator->stopAnimation();
  buttonClose->setEnabled(false);
  BtSaveDevice->setEnabled(false);
  buttonInit->setEnabled(true);
  LblStatus->clear();
  LblStoragePath->clear();
}

// ---------------------------------------------------------------------------------------------
// Save and the other buttons

void TInputConfig::BtSaveDeviceClick() {
  const QString esc = QStringLiteral("escrever");
  const QString ler = QStringLiteral("ler");
  const int tipo = RgInputSource->itemIndex();
  const QString caminho = DeviceFilePath(
      dir_aplicacao.isEmpty() ? kv::paths::applicationFolder() : QDir(dir_aplicacao).path(), InstanceID);
  try {
    registrar(esc, QStringLiteral("input_name"), EdInputName->text());
    registrar(esc, QStringLiteral("canal_name"), EdCanalName->text());
    if (tipo == 0) {
      EdUrl->clear();
      registrar(esc, QStringLiteral("input_url"), QString());
      registrar(esc, QStringLiteral("input_srt"), QString());
      registrar(esc, QStringLiteral("srt_mode"), QString());
      registrar(esc, QStringLiteral("dispositivo_video"), QString::number(comboBoxVideo->currentIndex()));
      registrar(esc, QStringLiteral("video_in"), QString::number(comboBoxVL->currentIndex()));
      registrar(esc, QStringLiteral("video_format_in"), QString::number(comboBoxVF->currentIndex()));
      registrar(esc, QStringLiteral("dispositivo_audio"), QString::number(comboBoxAudio->currentIndex()));
      registrar(esc, QStringLiteral("audio_in"), QString::number(comboBoxAL->currentIndex()));
      registrar(esc, QStringLiteral("audio_format_in"), QString::number(comboBoxAF->currentIndex()));
      if (m_objLive) {
        // The engine takes the device over from this file alone: a save that did not reach
        // the disk must not look like one that did.
        MResult r = m_objLive->PersistSaveToFile("", S(caminho), "unicode=true");
        if (r.failed()) {
          kv::log::error(kLog, "device file not saved: " + r.message);
          MessageBox(QStringLiteral("Não foi possível salvar o dispositivo: \r\n") + Q(r.message));
          return;
        }
      }
      registrar(esc, QStringLiteral("Kestrava_Device"), caminho);
    } else if (tipo == 1) {
      registrar(esc, QStringLiteral("input_url"), EdUrl->text());
      registrar(esc, QStringLiteral("input_srt"), QString());
      registrar(esc, QStringLiteral("srt_mode"), QString());
      if (QFile::exists(caminho)) QFile::remove(caminho);
    } else if (tipo == 2) {
      registrar(esc, QStringLiteral("input_srt"), EdSRT->text());
      registrar(esc, QStringLiteral("input_srt_port"), EdSrtPort->text());
      registrar(esc, QStringLiteral("srt_mode"), QString::number(RGModeSrt->itemIndex()));
      registrar(esc, QStringLiteral("input_url"), EdUrl->text());
      if (QFile::exists(caminho)) QFile::remove(caminho);
    }
    registrar(esc, QStringLiteral("input_source"), QString::number(tipo));
  } catch (const RegistryError& e) {
    MessageBox(QString::fromUtf8(e.what()));
    return;
  }
  BtSaveDevice->setEnabled(false);
  EdCanalName->setText(registrar(ler, QStringLiteral("canal_name"), QString::number(InstanceID)));
  BtExcluir->setEnabled(true);
  buttonInit->setEnabled(false);
  fecharTeste();
  RgInputSource->setItemIndex(-1);
  buttonClose->setEnabled(false);
  BtSaveDevice->setEnabled(false);
  LblStatus->clear();
  if (reloadConfiguration_) reloadConfiguration_();
}

void TInputConfig::BtRefreshClick() {
  comboBoxVideoChange();
  selecionarIndice(comboBoxVL, QStringLiteral("video_in"));
}

void TInputConfig::BtCleanAllClick() {
  fecharTeste();
  comboBoxVideo->setCurrentIndex(-1);
  if (RgInputSource->itemIndex() != 1) {
    RgInputSource->setItemIndex(1);
    RgInputSourceClick();
  }
  BtExcluir->setEnabled(false);
}

void TInputConfig::BtExcluirClick() {
  fecharTeste();
  kv::ui::messageBox(this, kv::ui::BoxKind::Information, QString(), QStringLiteral(" Selecione um canal de  entrada"));
}

void TInputConfig::BtFileClick() {
  OpenDialog->setDirectory(storage.isEmpty() ? QDir::homePath() : storage);
  if (OpenDialog->exec() == QDialog::Accepted && !OpenDialog->selectedFiles().isEmpty()) {
    EdUrl->setText(QDir::toNativeSeparators(OpenDialog->selectedFiles().first()));
  } else {
    kv::ui::messageBox(this, kv::ui::BoxKind::Information, QString(), QStringLiteral("Operação cancelada"));
  }
}

void TInputConfig::EdUrlChange() { buttonInit->setEnabled(!EdUrl->text().isEmpty()); }
void TInputConfig::EdUrlDblClick() { EdUrl->clear(); }
void TInputConfig::EdSRTDblClick() { EdSRT->setText(GetLocalIP()); }
void TInputConfig::EdSrtPortDblClick() { EdSrtPort->clear(); }
