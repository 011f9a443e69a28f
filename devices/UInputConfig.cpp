/*
 * Builds the form on which the operator picks an input source, tries it with a preview and stores
 * it. Init() creates the media objects, InitObjects() fills the lists and SelecionaEntrada() puts
 * the stored choice back. The device handlers pass a choice to the live object and refill the
 * lists that depend on it. A test runs on the worker of connectionTest_, while its callbacks and
 * FimThread() change the controls on the interface thread. BtSaveDeviceClick() writes the
 * settings, and the device file for a capture device, before it asks the owner to reload.
 */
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
#include <tuple>
#include <utility>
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

// Converts through UTF-8 in both directions, so accented device and format names survive the trip
// to the media layer and back and still match in findText().
std::string S(const QString& t) { return t.toStdString(); }
QString Q(const std::string& t) { return QString::fromStdString(t); }

QComboBox* makeList(QWidget* parent, const char* name) {
  auto* c = new QComboBox(parent);
  c->setObjectName(QString::fromLatin1(name));
  c->setEditable(false);
  return c;
}

QPushButton* makeButton(QWidget* parent, const char* name, const QString& text) {
  auto* b = new QPushButton(text, parent);
  b->setObjectName(QString::fromLatin1(name));
  return b;
}

}  // namespace

// Only the controls exist after construction. The media pointers stay null until Init() runs,
// which is why the handlers test them first. The callbacks handed to connectionTest_ capture this
// before the controls are built, which works because they touch a control only when a test runs.
TInputConfig::TInputConfig(QWidget* parent, std::function<void()> reloadConfiguration)
    : QFrame(parent),
      reloadConfiguration_(std::move(reloadConfiguration)),
      connectionTest_(this, connectionTestCallbacks()) {
  setObjectName(QStringLiteral("InputConfig1"));
  buildControls();
}

// Releases the media objects while the controls still exist. The worker is stopped first inside
// destroir_filtros(), so it cannot go on using objects that are being closed.
TInputConfig::~TInputConfig() { destroir_filtros(); }

void TInputConfig::buildControls() {
  auto* column = new QVBoxLayout(this);

  RgInputSource = new KvRadioGroup(QStringLiteral("Input Source"),
                                   {QStringLiteral("Device"), QStringLiteral("Network"), QStringLiteral("SRT")}, 3, this);
  RgInputSource->setObjectName(QStringLiteral("RgInputSource"));
  // Device is the starting source, which matches the address panels being built hidden.
  // SelecionaEntrada() compares the stored source with this index to decide whether the panels
  // need switching.
  RgInputSource->setItemIndex(0);
  column->addWidget(RgInputSource);

  buildIdRow(column);
  buildDevicePanel(column);
  buildAddressPanels(column);

  PanelPreview = new QFrame(this);
  PanelPreview->setObjectName(QStringLiteral("PanelPreview"));
  PanelPreview->setMinimumSize(320, 180);
  PanelPreview->setStyleSheet(QStringLiteral("background: black;"));
  column->addWidget(PanelPreview, 1);

  buildPreviewRow(column);
  buildButtonsAndStatus(column);

  OpenDialog = new QFileDialog(this);
  OpenDialog->setObjectName(QStringLiteral("OpenDialog"));
  OpenDialog->setFileMode(QFileDialog::ExistingFile);

  // Connected last: every control must exist by now, and the values set while building, such as
  // the volume of 50, raise no handler.
  connectHandlers();
}

void TInputConfig::buildIdRow(QBoxLayout* column) {
  auto* row = new QHBoxLayout;
  LabelID = new QLabel(QStringLiteral("ID"), this);
  LabelID->setObjectName(QStringLiteral("LabelID"));
  LabelID->setEnabled(false);
  EdInputName = new QLineEdit(this);
  EdInputName->setObjectName(QStringLiteral("EdInputName"));
  EdInputName->setReadOnly(true);
  EdInputName->setEnabled(false);
  EdCanalName = new QLineEdit(this);
  EdCanalName->setObjectName(QStringLiteral("EdCanalName"));
  row->addWidget(LabelID);
  row->addWidget(EdInputName);
  row->addWidget(EdCanalName, 1);
  column->addLayout(row);
  // Channel names are kept in capitals, as typed.
  connect(EdCanalName, &QLineEdit::textEdited, this, [this](const QString& t) {
    const QString upper = t.toUpper();
    if (upper == t) return;
    const int cursor = EdCanalName->cursorPosition();
    EdCanalName->setText(upper);
    EdCanalName->setCursorPosition(cursor);
  });
}

void TInputConfig::buildDevicePanel(QBoxLayout* column) {
  PanelDevices = new QFrame(this);
  PanelDevices->setObjectName(QStringLiteral("PanelDevices"));
  auto* g = new QGridLayout(PanelDevices);
  // Created in this order, which is the order the Tab key follows.
  static const std::pair<QComboBox* TInputConfig::*, const char*> lists[] = {
      {&TInputConfig::comboBoxVideo, "comboBoxVideo"}, {&TInputConfig::comboBoxVL, "comboBoxVL"},
      {&TInputConfig::comboBoxVF, "comboBoxVF"},       {&TInputConfig::comboBoxAudio, "comboBoxAudio"},
      {&TInputConfig::comboBoxAL, "comboBoxAL"},       {&TInputConfig::comboBoxAF, "comboBoxAF"},
  };
  for (const auto& [member, name] : lists) this->*member = makeList(PanelDevices, name);
  static const std::tuple<QPushButton* TInputConfig::*, const char*, const char*> buttons[] = {
      {&TInputConfig::buttonVPr, "buttonVPr", "Props"}, {&TInputConfig::buttonVFPr, "buttonVFPr", "Props"},
      {&TInputConfig::buttonAPr, "buttonAPr", "Props"}, {&TInputConfig::buttonAFPr, "buttonAFPr", "Props"},
      {&TInputConfig::BtRefresh, "BtRefresh", "R"},
  };
  for (const auto& [member, name, text] : buttons) this->*member = makeButton(PanelDevices, name, QLatin1String(text));
  // Refresh is for network-discovered sources only. It stays off until comboBoxVideoChange() or
  // RgInputSourceClick() finds "NDI" in the chosen video device's name.
  BtRefresh->setEnabled(false);
  // One grid row each: its label, its list and the list's property button, if any.
  static const std::tuple<const char*, QComboBox* TInputConfig::*, QPushButton* TInputConfig::*> rows[] = {
      {"Video:", &TInputConfig::comboBoxVideo, &TInputConfig::buttonVPr},
      {"Line:", &TInputConfig::comboBoxVL, nullptr},
      {"Format:", &TInputConfig::comboBoxVF, &TInputConfig::buttonVFPr},
      {"Audio:", &TInputConfig::comboBoxAudio, &TInputConfig::buttonAPr},
      {"Line:", &TInputConfig::comboBoxAL, nullptr},
      {"Format:", &TInputConfig::comboBoxAF, &TInputConfig::buttonAFPr},
  };
  int row = 0;
  for (const auto& [label, list, button] : rows) {
    g->addWidget(new QLabel(QLatin1String(label), PanelDevices), row, 0);
    g->addWidget(this->*list, row, 1);
    if (button) g->addWidget(this->*button, row, 2);
    // The refresh button belongs to the video device, so it goes in a fourth column of the first
    // row alone.
    if (row == 0) g->addWidget(BtRefresh, row, 3);
    ++row;
  }
  column->addWidget(PanelDevices);
}

void TInputConfig::buildAddressPanels(QBoxLayout* column) {
  PanelNetwork = new QFrame(this);
  PanelNetwork->setObjectName(QStringLiteral("PanelNetwork"));
  auto* network = new QHBoxLayout(PanelNetwork);
  LblURL = new QLabel(QStringLiteral("URL TX"), PanelNetwork);
  LblURL->setObjectName(QStringLiteral("LblURL"));
  EdUrl = new QLineEdit(PanelNetwork);
  EdUrl->setObjectName(QStringLiteral("EdUrl"));
  BtFile = makeButton(PanelNetwork, "BtFile", QStringLiteral("File"));
  BtFile->setEnabled(false);
  network->addWidget(LblURL);
  network->addWidget(EdUrl, 1);
  network->addWidget(BtFile);
  PanelNetwork->setVisible(false);
  column->addWidget(PanelNetwork);

  PanelSRT = new QFrame(this);
  PanelSRT->setObjectName(QStringLiteral("PanelSRT"));
  auto* srt = new QHBoxLayout(PanelSRT);
  EdSRT = new QLineEdit(PanelSRT);
  EdSRT->setObjectName(QStringLiteral("EdSRT"));
  EdSrtPort = new QLineEdit(QStringLiteral("5555"), PanelSRT);
  EdSrtPort->setObjectName(QStringLiteral("EdSrtPort"));
  // Typing is limited to digits, and the pattern also admits an empty field. The port stays text
  // throughout: it is stored and put into the SRT address as it stands.
  EdSrtPort->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), EdSrtPort));
  RGModeSrt = new KvRadioGroup(QStringLiteral("SRT mode"),
                               {QStringLiteral("Caller"), QStringLiteral("Listener"), QStringLiteral("Rendezvous")}, 3,
                               PanelSRT);
  RGModeSrt->setObjectName(QStringLiteral("RGModeSrt"));
  RGModeSrt->setItemIndex(0);
  srt->addWidget(new QLabel(QStringLiteral("Host"), PanelSRT));
  srt->addWidget(EdSRT, 1);
  srt->addWidget(new QLabel(QStringLiteral("Port"), PanelSRT));
  srt->addWidget(EdSrtPort);
  srt->addWidget(RGModeSrt);
  PanelSRT->setVisible(false);
  column->addWidget(PanelSRT);
}

void TInputConfig::buildPreviewRow(QBoxLayout* column) {
  auto* row = new QHBoxLayout;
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
  row->addWidget(checkBoxAudio);
  row->addWidget(checkBoxVideo);
  row->addWidget(ChkVUREC);
  row->addWidget(Label1);
  row->addWidget(trackBarVolume, 1);
  column->addLayout(row);
}

void TInputConfig::buildButtonsAndStatus(QBoxLayout* column) {
  auto* buttons = new QHBoxLayout;
  static const std::tuple<QPushButton* TInputConfig::*, const char*, const char*, bool> rows[] = {
      {&TInputConfig::buttonInit, "buttonInit", "Inicializar", false},
      {&TInputConfig::buttonClose, "buttonClose", "Fechar", false},
      {&TInputConfig::BtExcluir, "BtExcluir", "Excluir", false},
      {&TInputConfig::BtSaveDevice, "BtSaveDevice", "Salvar", true},
      {&TInputConfig::BtCleanAll, "BtCleanAll", "Clear All", true},
  };
  // Each row gives a button's member, object name, caption and starting state. The three that
  // start disabled are switched on later by the source, test and save handlers.
  for (const auto& [member, name, text, enabled] : rows) {
    this->*member = makeButton(this, name, QString::fromUtf8(text));
    if (!enabled) (this->*member)->setEnabled(false);
    buttons->addWidget(this->*member);
  }
  column->addLayout(buttons);

  auto* status = new QHBoxLayout;
  ActivityIndicator = new KvSpinner(this);
  ActivityIndicator->setObjectName(QStringLiteral("ActivityIndicator"));
  LblStatus = new QLabel(QStringLiteral("Status"), this);
  LblStatus->setObjectName(QStringLiteral("LblStatus"));
  status->addWidget(ActivityIndicator);
  status->addWidget(LblStatus, 1);
  column->addLayout(status);
  // After a successful test: whether the recording would store the source as it comes or
  // encode it.
  LblStoragePath = new QLabel(this);
  LblStoragePath->setObjectName(QStringLiteral("LblStoragePath"));
  column->addWidget(LblStoragePath);
}

void TInputConfig::connectHandlers() {
  using Handler = void (TInputConfig::*)();
  static const std::pair<QComboBox* TInputConfig::*, Handler> lists[] = {
      {&TInputConfig::comboBoxVideo, &TInputConfig::comboBoxVideoChange},
      {&TInputConfig::comboBoxVL, &TInputConfig::comboBoxVLChange},
      {&TInputConfig::comboBoxVF, &TInputConfig::comboBoxVFChange},
      {&TInputConfig::comboBoxAudio, &TInputConfig::comboBoxAudioChange},
      {&TInputConfig::comboBoxAL, &TInputConfig::comboBoxALChange},
      {&TInputConfig::comboBoxAF, &TInputConfig::comboBoxAFChange},
  };
  // The activated signal comes from the operator's choice, not from setCurrentIndex() or from
  // refilling a list. Code that selects an entry itself must therefore call the matching handler
  // when the device has to follow, as SelecionaEntrada() does for the devices and lines.
  for (const auto& [list, handler] : lists)
    connect(this->*list, qOverload<int>(&QComboBox::activated), this, [this, h = handler] { (this->*h)(); });
  static const std::tuple<QPushButton* TInputConfig::*, const char*, const char*> pages[] = {
      {&TInputConfig::buttonVPr, "video", "device"},
      {&TInputConfig::buttonVFPr, "video", "stream"},
      {&TInputConfig::buttonAPr, "audio", "device"},
      {&TInputConfig::buttonAFPr, "audio", "stream"},
  };
  // The two words go unchanged to DeviceShowProps(): the first says video or audio, the second
  // whether the device's page or its stream format's page is opened.
  for (const auto& [button, kind, page] : pages)
    connect(this->*button, &QPushButton::clicked, this, [this, k = kind, p = page] { propriedadesSdk(k, p); });
  connect(RgInputSource, &KvRadioGroup::clicked, this, [this] { RgInputSourceClick(); });
  // A change of SRT mode runs the same handler as a change of source, because a test made with the
  // old mode no longer counts and the host field may have to show the local address.
  connect(RGModeSrt, &KvRadioGroup::clicked, this, [this] { RgInputSourceClick(); });
  static const std::pair<QPushButton* TInputConfig::*, Handler> buttons[] = {
      {&TInputConfig::buttonInit, &TInputConfig::buttonInitClick},
      {&TInputConfig::buttonClose, &TInputConfig::buttonCloseClick},
      {&TInputConfig::BtSaveDevice, &TInputConfig::BtSaveDeviceClick},
      {&TInputConfig::BtRefresh, &TInputConfig::BtRefreshClick},
      {&TInputConfig::BtCleanAll, &TInputConfig::BtCleanAllClick},
      {&TInputConfig::BtExcluir, &TInputConfig::BtExcluirClick},
      {&TInputConfig::BtFile, &TInputConfig::BtFileClick},
  };
  for (const auto& [button, handler] : buttons)
    connect(this->*button, &QPushButton::clicked, this, [this, h = handler] { (this->*h)(); });
  // Unlike textEdited, textChanged also follows setText() and clear(). Any code here that changes
  // EdUrl may therefore switch buttonInit on or off, and must set that button afterwards if it
  // wants another state.
  connect(EdUrl, &QLineEdit::textChanged, this, [this] { EdUrlChange(); });
  // Double clicks have no signal on a line edit, so they are caught in eventFilter().
  for (QLineEdit* e : {EdUrl, EdSRT, EdSrtPort}) e->installEventFilter(this);

  // Both preview boxes send the pair of states together, since PreviewEnable() takes sound and
  // picture in one call.
  auto enablePreview = [this] {
    if (m_pPreviewCamera)
      kv::log::ifFailed(kLog, "PreviewEnable",
                        m_pPreviewCamera->PreviewEnable("", checkBoxAudio->isChecked(), checkBoxVideo->isChecked()));
  };
  connect(checkBoxAudio, &QCheckBox::clicked, this, enablePreview);
  connect(checkBoxVideo, &QCheckBox::clicked, this, enablePreview);
  connect(ChkVUREC, &QCheckBox::clicked, this, [this] {
    if (!m_pPreviewCamera) return;
    kv::log::ifFailed(kLog, "PropsSet overlay_rms", m_pPreviewCamera->PropsSet("overlay_rms", ChkVUREC->isChecked() ? "1" : "0"));
    kv::log::ifFailed(kLog, "PropsSet overlay_rms.pos", m_pPreviewCamera->PropsSet("overlay_rms.pos", "0.01"));
    kv::log::ifFailed(kLog, "PropsSet overlay_rms.color", m_pPreviewCamera->PropsSet("overlay_rms.color", "blue"));
  });
  connect(trackBarVolume, &QSlider::valueChanged, this, [this](int pos) {
    if (!m_pPreviewCamera) return;
    // Maps the slider linearly to decibels, from -30 at the left end to 0 at the right. Position
    // 75 gives (1 - 75/100) * -30 = -7.5 dB, and the middle position 50 gives -15 dB.
    const double db = (1.0 - double(pos) / trackBarVolume->maximum()) * -30.0;
    kv::log::ifFailed(kLog, "PreviewAudioVolumeSet", m_pPreviewCamera->PreviewAudioVolumeSet("", -1, db));
  });
}

// The shortcuts act first and the event is then passed on, not swallowed, so the field still does
// its own handling of the double click.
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
  // Kept with a trailing slash. BtSaveDeviceClick() passes it through QDir, which drops the slash,
  // before building the device file's path.
  dir_aplicacao = (Dir_aplicacao.isEmpty() ? kv::paths::applicationFolder() : Dir_aplicacao) + QStringLiteral("/");
  QString reason = QStringLiteral("media objects");
  // A maker can fail by throwing or by returning null. Both end in the check below; an exception's
  // text replaces the general reason in the message.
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
  // The playlist is emptied and given a single live item, so that the search below finds the item
  // that was just added.
  kv::log::ifFailed(kLog, "PlaylistRemoveAll", m_objPlayLive->PlaylistRemoveAll());
  kv::log::ifFailed(kLog, "PlaylistAdd", m_objPlayLive->PlaylistAdd(nullptr, "", "live", -1));
  // Zero unless the count is read, so a failed query skips the loop instead of using an undefined
  // number.
  int n = 0;
  kv::log::ifFailed(kLog, "PlaylistGetCount", m_objPlayLive->PlaylistGetCount(n), kv::log::Level::Debug);
  for (int i = 0; i < n; ++i) {
    std::shared_ptr<IMItem> item;
    if (m_objPlayLive->PlaylistGetByIndex(i, item).failed() || !item) continue;
    // Starts at -1 so that a failed type query is not taken for a live item.
    int tipo = -1;
    kv::log::ifFailed(kLog, "ItemTypeGet", item->ItemTypeGet(tipo), kv::log::Level::Debug);
    if (tipo != eMIT_Live) continue;
    std::shared_ptr<MLive> live;
    if (item->ItemLiveGet(live).failed() || !live) continue;
    m_objLive = live;
    InitObjects();
    // InitObjects() calls destroir_filtros() when the preview cannot be made, which also resets
    // m_objPlayLive. Going on would use a null playlist in the next line.
    if (!m_objLive) return;  // said why; nothing to start
    kv::log::ifFailed(kLog, "FilePlayStart", m_objPlayLive->FilePlayStart());
  }
}

// Expects m_objLive to be set. The device, format, properties and test pointers all refer to that
// one object, so a setting made through one is seen through the others. The lists are filled
// before SelecionaEntrada(), because a stored list position can be restored only once its list has
// entries.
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
  // Each fill is followed by its handler: the fill only selects an entry, and the handler passes
  // it to the device and fills the lines and formats that belong to it.
  FillVideoDeviceList();
  comboBoxVideoChange();
  FillAudioDeviceList();
  comboBoxAudioChange();
  // Runs last, since it replaces the selections made above with the stored ones and sets the
  // buttons to their starting state.
  SelecionaEntrada(0);
}

void TInputConfig::objectsNotCreated(const QString& reason) {
  kv::log::error(kLog, QStringLiteral("the input form's media objects were not created: %1").arg(reason));
  // Releases everything before the message box opens, so handlers that run from then on find null
  // pointers and return early.
  destroir_filtros();
  MessageBox(QStringLiteral("Não foi possível criar os objetos!: \r\n") + reason);
}

// Stops the worker, then closes and releases the media objects. It can be called again at any
// time, as null pointers are skipped; after a failed Init() the destructor does just that.
void TInputConfig::destroir_filtros() {
  // Must come first: while a test runs, the worker is calling the object that is about to be
  // closed. This waits until the worker has ended.
  connectionTest_.abandon();
  // The objects have different types, so the helper is generic and closes each one through its
  // IMObject base before dropping the form's reference.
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
  // These three are further references to the live object closed above. They need no close of
  // their own, but keeping them would keep that object alive.
  m_pDevice.reset();
  m_pFormat.reset();
  m_pProps.reset();
}

// Copies the container's enabled state onto each descendant, level by level. This also switches on
// controls that had been disabled one by one, so callers must disable such exceptions again after
// the call, as RgInputSourceClick() does.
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
  // Clearing first drops the old entries, so a device with nothing to offer does not go on showing
  // those of the previous one.
  lista->clear();
  int n = 0;
  contar(n);
  if (n <= 0) {
    lista->setEnabled(false);
    // With desativarSemParar set, an empty list is disabled but the current name is still queried.
    // The search then finds nothing and the selection stays at -1.
    if (!desativarSemParar) return;
  } else {
    lista->setEnabled(true);
    // Adds one entry for each index, even when a name comes back empty. List positions therefore
    // equal the media layer's indexes, which the format handlers and the stored settings rely on.
    for (int i = 0; i < n; ++i) lista->addItem(Q(nome(i)));
  }
  // The first entry is the fallback when the current name is unknown, empty or not in the list.
  lista->setCurrentIndex(lista->count() > 0 ? 0 : -1);
  std::string corrente;
  if (atual(corrente).failed()) {
    if (lista->count() > 0) lista->setCurrentIndex(0);
    return;
  }
  if (!corrente.empty()) {
    // The whole name must match, letter case included. With entries "SDI" and "HDMI", a current
    // "HDMI" selects 1, while "hdmi" finds nothing and leaves 0 selected.
    const int i = lista->findText(Q(corrente), Qt::MatchExactly | Qt::MatchCaseSensitive);
    if (i >= 0) lista->setCurrentIndex(i);
  }
}

}  // namespace

// Expands to the whole body of a fill method, including an early return, so it belongs alone in a
// void member function. The device kind is the only thing that differs between the queries for
// count, name and current entry.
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
// The only caller that passes true: an empty list of video lines is disabled, but the rest of the
// fill procedure still runs.
void TInputConfig::FillVideoInputLines() { KV_FILL_DEVICE(comboBoxVL, "video::line-in", true) }
void TInputConfig::FillAudioInputLines() { KV_FILL_DEVICE(comboBoxAL, "audio::line-in", false) }

// Fills the list with the input formats of the chosen device. The properties are read only because
// the call returns them with the name; comboBoxVFChange() reads them again by list position.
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

// Same procedure for sound: the list position is again the index that comboBoxAFChange() hands
// back to the format interface.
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

// Applies the chosen video device and refills the lists that depend on it. The WebRTC settings are
// read from the store on each call, so a changed server, port or room takes effect at the next
// selection without reopening the form.
void TInputConfig::comboBoxVideoChange() {
  const QString servidor = registrar(QStringLiteral("ler"), QStringLiteral("server_Webrtc"), kServidorWebrtcPadrao);
  const QString porta = registrar(QStringLiteral("ler"), QStringLiteral("port_Webrtc"), QStringLiteral("8889"));
  const QString sala = registrar(QStringLiteral("ler"), QStringLiteral("room_Webrtc"), QStringLiteral("ORVINAL"));
  webrtcParams_ = QStringLiteral("signaling_server=") + servidor + QStringLiteral(":") + porta + QStringLiteral(" room=") + sala;
  // Counts as a change worth saving even when called from code. SelecionaEntrada() and
  // RgInputSourceClick() therefore disable the button again at their end.
  BtSaveDevice->setEnabled(true);
  if (!m_objLive) return;

  if (comboBoxVideo->currentIndex() < 0) {
    MessageBox(QStringLiteral("Can't set this device: \r\n") + QStringLiteral("no device selected"));
    return;
  }
  const QString entrada = comboBoxVideo->currentText();
  const bool ndi = entrada.contains(QLatin1String("NDI"), Qt::CaseInsensitive);
  BtRefresh->setEnabled(ndi);
  // A WebRTC entry is chosen by the fixed name "WebRTC" plus the connection text. Other devices
  // are chosen by their list name with no parameters.
  MResult r = entrada.contains(QLatin1String("WebRTC"), Qt::CaseInsensitive)
                  ? m_pDevice->DeviceSet("video", "WebRTC", S(webrtcParams_))
                  : m_pDevice->DeviceSet("video", S(entrada), "");
  (void)r;
  // A network-discovered device needs a moment to find its sources before its lines exist.
  if (ndi) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Must follow DeviceSet(), because lines and formats are read from the device now selected.
  // Refilling the audio list raises no handler, so a caller that needs the audio lines and formats
  // brought up to date calls comboBoxAudioChange() as well.
  FillVideoInputLines();
  FillVideoFormats();
  FillAudioDeviceList();
}

// Also called by buttonInitClick(), so that the line shown in the list is the one in force when a
// test begins.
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
  // The list position serves as the format index, since FillVideoFormats() adds one entry for each
  // index. The properties found there are what FormatVideoSet() takes, not the name.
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
  // The device is set before the two fills, which ask it for its own lines and formats.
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
  // As for video, the position in the list is the index of the format, and its properties are
  // looked up again and then applied.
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
    // Name and value are joined in index order, so two snapshots are equal only when the same
    // attributes hold the same values in the same order.
    out.push_back(nome + "=" + valor);
  }
  return out;
}

}  // namespace

// Opens one property page of the device and finds out by comparison whether anything was changed.
// How the editor was left does not matter: the snapshot taken before exec() is compared with the
// attributes as they stand after it.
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
  // The preview is closed before the object it draws from. Both pointers are kept, so the same
  // objects can be started again by the next test.
  if (m_pPreviewCamera) kv::log::ifFailed(kLog, "ObjectClose", m_pPreviewCamera->ObjectClose());
  if (m_pObject) kv::log::ifFailed(kLog, "ObjectClose", m_pObject->ObjectClose());
}

// Switches the panels to the chosen source and returns the buttons to the state before a test. It
// is called by both radio groups and from code, and it reads the choice from RgInputSource, so the
// index must be set first.
void TInputConfig::RgInputSourceClick() {
  fecharTeste();
  const int tipo = RgInputSource->itemIndex();
  switch (tipo) {
    // No source is chosen, which is the state BtSaveDeviceClick() leaves behind. The address
    // panels are put away and the device panel is left as it was.
    case -1:
      PanelNetwork->setEnabled(false);
      PanelNetwork->setVisible(false);
      PanelSRT->setVisible(false);
      PanelSRT->setEnabled(false);
      break;
    case 0:
      PanelDevices->setEnabled(true);
      // Enables the whole device panel, so the line list and the refresh button must be set again
      // afterwards by their own conditions.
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
      // The device panel stays visible but greyed out, so the operator still sees which device is
      // selected while a network address is in use.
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
      // Comes after EnabledAsParent(), which would switch both controls on again. For SRT the
      // address is put together by the test from host, port and mode, and this field only displays
      // it.
      BtFile->setEnabled(false);
      EdUrl->clear();
      EdUrl->setEnabled(false);
      break;
    default:
      break;
  }
  // Must come after the panels are set: clearing a filled EdUrl runs EdUrlChange(), which disables
  // this button because the field is empty.
  buttonInit->setEnabled(true);
  // A newly chosen source cannot be saved yet. A successful test enables the button, and so does
  // choosing a device or changing its properties.
  BtSaveDevice->setEnabled(false);
  // Index 1 is Listener, where this machine waits for the other side, so the host shown is its own
  // address.
  if (RGModeSrt->itemIndex() == 1) EdSRT->setText(GetLocalIP());
}

// Selects the stored position, or nothing when it does not fit the list. With three entries, "2"
// selects the last, "3" and "-1" give no selection, and a missing or unreadable value gives 0. No
// handler runs, so the caller must call it when the device has to follow.
void TInputConfig::selecionarIndice(QComboBox* c, const QString& chave) {
  const int i = LenientInt(registrar(QStringLiteral("ler"), chave, QStringLiteral("0")), 0);
  c->setCurrentIndex(i >= 0 && i < c->count() ? i : -1);
}

// Puts the stored settings into the form without starting anything. The order matters throughout:
// the source handler clears fields and the device handlers refill lists, so each stored value is
// written after the step that would wipe it.
void TInputConfig::SelecionaEntrada(int /*entrada*/) {
  const QString ler = QStringLiteral("ler");
  // A missing, empty or unreadable source is read as 0, the capture device. The SRT mode works the
  // same way, which is why a device save can store it as empty text and get Caller back.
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
  // Written only now because RgInputSourceClick() clears the address for the device and SRT
  // sources.
  if (tipo != 0) EdUrl->setText(registrar(ler, QStringLiteral("input_url"), QString()));
  if (tipo == 0) {
    selecionarIndice(comboBoxVideo, QStringLiteral("dispositivo_video"));
    // Selecting the video device refills its lines, its formats and the audio device list. The
    // stored positions of those lists can therefore be restored only after this call.
    comboBoxVideoChange();
    selecionarIndice(comboBoxVL, QStringLiteral("video_in"));
    comboBoxVLChange();
    selecionarIndice(comboBoxVF, QStringLiteral("video_format_in"));
    selecionarIndice(comboBoxAudio, QStringLiteral("dispositivo_audio"));
    // Refills the audio lines and formats, so their stored positions follow it.
    comboBoxAudioChange();
    selecionarIndice(comboBoxAL, QStringLiteral("audio_in"));
    comboBoxALChange();
    selecionarIndice(comboBoxAF, QStringLiteral("audio_format_in"));
    EdUrl->clear();
  }
  // Replaces whatever RgInputSourceClick() left in the host field, such as the local address in
  // Listener mode, with the stored host.
  EdSRT->setText(registrar(ler, QStringLiteral("input_srt"), QString()));
  EdSrtPort->setText(registrar(ler, QStringLiteral("input_srt_port"), QString()));
  buttonClose->setEnabled(false);
  // The device handlers above enabled this button although the operator has changed nothing, so it
  // is switched off after them.
  BtSaveDevice->setEnabled(false);
  buttonInit->setEnabled(true);
  BtExcluir->setEnabled(!EdUrl->text().isEmpty());
  // No object is under test until buttonInitClick() chooses one. Until then fecharTeste() closes
  // only the preview, and the live object stays as prepared.
  m_pObject.reset();
}

// ---------------------------------------------------------------------------------------------
// Connection test

void TInputConfig::buttonInitClick() {
  // True from the start of a test until FimThread() has joined the worker, so a second click
  // cannot swap m_pObject during a test.
  if (connectionTest_.running()) return;
  comboBoxVLChange();
  buttonClose->setEnabled(true);

  // The controls are read here, on the interface thread. The worker gets its own copy and is not
  // affected by later edits.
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

// Gives the test its reports to the form. They arrive on the interface thread, so they may change
// controls directly.
InputConnectionTest::Callbacks TInputConfig::connectionTestCallbacks() {
  InputConnectionTest::Callbacks c;
  c.started = [this] {
    LblStoragePath->clear();
    LblStatus->setText(QStringLiteral(" Aguarde o estabelecimento da conexão...."));
    ActivityIndicator->startAnimation();
  };
  c.status = [this](const QString& text) { LblStatus->setText(text); };
  // Setting the text also runs EdUrlChange(), which enables buttonInit during the test; the check
  // for a running test in buttonInitClick() ignores a click made then.
  c.urlResolved = [this](const QString& url) { EdUrl->setText(url); };
  // The preview draws into a widget, so it is set up here, on the interface thread.
  c.objectStarted = [this](const std::shared_ptr<IMObject>& object, bool audio, bool video) {
    // A report waits in the event queue, so by the time it runs the form may have no preview or
    // another object under test. Such a late report is dropped.
    if (!m_pPreviewCamera || m_pObject != object) return;
    // The preview is switched off while it is given its widget, then enabled with the choices made
    // at the start of the test, and finally started on the tested object.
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

// Judges the test once the worker has posted its last report. The verdict can be read before the
// join, because the worker set it before posting.
void TInputConfig::FimThread() {
  ActivityIndicator->stopAnimation();
  if (m_pObject) {
    eMState estado = eMS_Closed;
    kv::log::ifFailed(kLog, "ObjectStateGet", m_pObject->ObjectStateGet(estado), kv::log::Level::Debug);
    // Both are needed: a picture must have arrived and the object must still be running. A source
    // that delivered one picture and then stopped counts as failed.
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
  // The wait is short, as finished is the last thing the worker does. Without the join running()
  // would stay true and no further test could start.
  connectionTest_.join();
}

void TInputConfig::buttonCloseClick() {
  // Closes the objects but keeps them, so that the connection can be tried again with buttonInit.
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
  // The path depends on the instance number, so each instance of the program saves its device to a
  // path of its own.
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
      // Lists are stored by position, not by name. A list without a selection is stored as -1,
      // which selecionarIndice() restores as no selection.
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
      // The file describes a capture device. One left from an earlier save would not fit the
      // network source now being stored.
      if (QFile::exists(caminho)) QFile::remove(caminho);
    } else if (tipo == 2) {
      registrar(esc, QStringLiteral("input_srt"), EdSRT->text());
      registrar(esc, QStringLiteral("input_srt_port"), EdSrtPort->text());
      registrar(esc, QStringLiteral("srt_mode"), QString::number(RGModeSrt->itemIndex()));
      // For SRT this field is disabled, so its text is the address reported by urlResolved or
      // loaded from the store, not something typed with this source selected.
      registrar(esc, QStringLiteral("input_url"), EdUrl->text());
      if (QFile::exists(caminho)) QFile::remove(caminho);
    }
    // Written last, so a save that stops earlier, at a store error or an unsaved device file,
    // leaves the previously stored source in force.
    registrar(esc, QStringLiteral("input_source"), QString::number(tipo));
  } catch (const RegistryError& e) {
    // A failed write ends the save with its message. Values written before it remain in the store,
    // and the form keeps its state so that the operator can try again.
    MessageBox(QString::fromUtf8(e.what()));
    return;
  }
  BtSaveDevice->setEnabled(false);
  EdCanalName->setText(registrar(ler, QStringLiteral("canal_name"), QString::number(InstanceID)));
  BtExcluir->setEnabled(true);
  buttonInit->setEnabled(false);
  fecharTeste();
  // Leaves no source selected. A later SelecionaEntrada() then sees a difference from the stored
  // source and sets the panels up again.
  RgInputSource->setItemIndex(-1);
  buttonClose->setEnabled(false);
  BtSaveDevice->setEnabled(false);
  LblStatus->clear();
  // Called at the very end, when all values are stored and the test objects are closed, so that a
  // reload reads the new settings.
  if (reloadConfiguration_) reloadConfiguration_();
}

void TInputConfig::BtRefreshClick() {
  // Sets the same device again, which includes the pause for NDI sources, and rebuilds its lines.
  // The stored line is then selected if the new list is long enough, otherwise none.
  comboBoxVideoChange();
  selecionarIndice(comboBoxVL, QStringLiteral("video_in"));
}

void TInputConfig::BtCleanAllClick() {
  fecharTeste();
  comboBoxVideo->setCurrentIndex(-1);
  if (RgInputSource->itemIndex() != 1) {
    // The index is set before the handler, which reads it to lay out the network panel. Nothing is
    // written to the store here; that happens only on saving.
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
  // Starts in the recording folder when one is set, otherwise in the user's home folder.
  OpenDialog->setDirectory(storage.isEmpty() ? QDir::homePath() : storage);
  // The list is checked before first() is used, because first() on an empty list is undefined.
  if (OpenDialog->exec() == QDialog::Accepted && !OpenDialog->selectedFiles().isEmpty()) {
    EdUrl->setText(QDir::toNativeSeparators(OpenDialog->selectedFiles().first()));
  } else {
    kv::ui::messageBox(this, kv::ui::BoxKind::Information, QString(), QStringLiteral("Operação cancelada"));
  }
}

// An address is needed for a test, so an empty field disables the button. Sources that leave the
// field empty enable it again after clearing, as RgInputSourceClick() does.
void TInputConfig::EdUrlChange() { buttonInit->setEnabled(!EdUrl->text().isEmpty()); }
void TInputConfig::EdUrlDblClick() { EdUrl->clear(); }
// Offers this machine's own address, the same value that Listener mode fills in.
void TInputConfig::EdSRTDblClick() { EdSRT->setText(GetLocalIP()); }
void TInputConfig::EdSrtPortDblClick() { EdSrtPort->clear(); }
