/*
 * Builds and runs the capture device setup dialog, with pages for user settings, input, streaming
 * and audio remapping. The constructor creates the widgets and fills the format lists from the
 * player, and each new showing then reloads the stored values through FormShow. The input and
 * streaming pages are started the first time they are seen in a showing and released again by
 * FormClose. Most settings stay in the widgets until BtSalvarClick writes them, while the video
 * format, the delay quality, the lock and the audio map are also written by handlers of their own.
 * FConfigSalva, senhaDigitada_ and the two tag flags hold the state of one showing and are reset
 * between showings.
 */
#include "devices/USetup.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCryptographicHash>
#include <QCoreApplication>
#include <QDir>
#include <QFileDialog>
#include <QFile>
#include <QFileInfo>
#include <QGridLayout>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHostAddress>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QScreen>
#include <QShowEvent>
#include <QSignalBlocker>
#include <QSslCertificate>
#include <QSpinBox>
#include <QStringList>
#include <QTabWidget>
#include <QVBoxLayout>

#include "config/Settings.h"
#include "config/Storage.h"
#include "config/funcoes.h"
#include "devices/InstanceShortcut.h"
#include "devices/UInputConfig.h"
#include "streaming/LockPassword.h"
#include "ui/Dialogs.h"
#include "platform/Log.h"
#include "platform/LogResult.h"
#include "platform/Paths.h"
#include "sdk/MPlatform.h"
#include "streaming/MStreaming.h"
#include "ui/Dialogs.h"
#include "ui/RadioGroup.h"

TFrmSetup* FrmSetup = nullptr;

namespace {

// A label that hands the focus to `control` (its shortcut key, a click).
QLabel* buddyLabel(QWidget* parent, const QString& text, QWidget* control) {
  auto* l = new QLabel(text, parent);
  l->setBuddy(control);
  return l;
}

constexpr std::string_view kComponente = "setup";
const QString kTitulo = QStringLiteral("KESTRAVA");

// An instance's default API port is this base plus its number, so instance 1 gets 8701 and
// instance 2 gets 8702.
constexpr int kApiBasePort = 8700;
// These two limits bound the port spin box and also decide in FormShow whether a stored port is
// usable.
constexpr int kPortaApiMinima = 1024;
constexpr int kPortaApiMaxima = 65535;

// The stored values' table, with their reader and writer.
using namespace kv::config;

// Channels count from 1 here, so callers looping from 0 pass k + 1 and the keys run from
// "AudioMap1" to "AudioMap16".
QString chaveAudioMap(int canal) { return QStringLiteral("AudioMap%1").arg(canal); }

// A stored list index: an index the list does not have leaves it without a selection.
void selecionarIndice(QComboBox* lista, int indice) {
  // Index -1 is how a combo box shows no selection. With two entries, a stored 1 selects the
  // second, while 2 or -3 clears the selection.
  lista->setCurrentIndex(indice >= 0 && indice < lista->count() ? indice : -1);
}

// The folder chooser used when no EscolherPasta callback is set. An empty optional means the
// operator cancelled or nothing was selected, and BtStorageClick then leaves the current folder
// alone.
std::optional<QString> escolherPastaQt(QWidget* parent, const QString& inicio) {
  QFileDialog dialogo(parent, QStringLiteral("Storage"), inicio);
  dialogo.setFileMode(QFileDialog::Directory);
  dialogo.setOption(QFileDialog::ShowDirsOnly, true);
  if (dialogo.exec() != QDialog::Accepted) return std::nullopt;
  const QStringList escolhidas = dialogo.selectedFiles();
  if (escolhidas.isEmpty()) return std::nullopt;
  return escolhidas.first();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Construction

TFrmSetup::TFrmSetup(const std::shared_ptr<MFile>& player, std::function<void()> reloadConfiguration, QWidget* parent)
    : QDialog(parent), player_(player), reloadConfiguration_(std::move(reloadConfiguration)) {
  setObjectName(QStringLiteral("FrmSetup"));
  setWindowTitle(QStringLiteral("Configuração do dispositivo de captura"));
  // With CustomizeWindowHint the default title bar buttons are dropped, so each one the dialog
  // needs has to be listed here.
  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                 Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);

  auto* raiz = new QVBoxLayout(this);
  // The window size follows the layout's size hint, so the operator cannot resize it and it adapts
  // when the contents change.
  raiz->setSizeConstraint(QLayout::SetFixedSize);
  PageControl1 = new QTabWidget(this);
  PageControl1->setObjectName(QStringLiteral("PageControl1"));
  PageControl1->setDocumentMode(true);
  raiz->addWidget(PageControl1);

  TabUserConfig = new QWidget;
  TabUserConfig->setObjectName(QStringLiteral("TabUserConfig"));
  montarUserConfig();
  PageControl1->addTab(TabUserConfig, QStringLiteral("User Config"));

  TabInput = new QWidget;
  TabInput->setObjectName(QStringLiteral("TabInput"));
  auto* layInput = new QVBoxLayout(TabInput);
  InputConfig1 = new TInputConfig(TabInput, reloadConfiguration_);
  InputConfig1->setObjectName(QStringLiteral("InputConfig1"));
  layInput->addWidget(InputConfig1);
  PageControl1->addTab(TabInput, QStringLiteral("Input "));

  Streaming = new QWidget;
  Streaming->setObjectName(QStringLiteral("Streaming"));
  auto* layStreaming = new QVBoxLayout(Streaming);
  MStreamer1 = new TMStreamer(Streaming);
  MStreamer1->setObjectName(QStringLiteral("MStreamer1"));
  layStreaming->addWidget(MStreamer1);
  PageControl1->addTab(Streaming, QStringLiteral("Streaming"));

  TabAudioRemap = new QWidget;
  TabAudioRemap->setObjectName(QStringLiteral("TabAudioRemap"));
  montarAudioRemap();
  PageControl1->addTab(TabAudioRemap, QStringLiteral("Audio Remap"));

  PageControl1->setCurrentWidget(TabUserConfig);
  // Connected only after the pages are added and the first one is selected, so building the tabs
  // does not reach paginaMostrada.
  connect(PageControl1, &QTabWidget::currentChanged, this, &TFrmSetup::paginaMostrada);

  // Must come last: it fills widgets that the montar methods create, and the format lists have to
  // exist before FormShow can select a stored index in them.
  FormCreate();
}

// Clears the global pointer so it does not outlive the dialog. The comparison leaves the pointer
// alone when it refers to a different dialog.
TFrmSetup::~TFrmSetup() {
  if (FrmSetup == this) FrmSetup = nullptr;
}

// Lays the page out row by row. `linha` is the next free grid row, and only the last widget of a
// row advances it, so the order of these blocks is the order on screen.
void TFrmSetup::montarUserConfig() {
  auto* grade = new QGridLayout(TabUserConfig);
  int linha = 0;
  auto rotulo = [this](const QString& texto, QWidget* controle) { return buddyLabel(TabUserConfig, texto, controle); };

  comboBoxVFOut = new QComboBox(TabUserConfig);
  comboBoxVFOut->setObjectName(QStringLiteral("comboBoxVFOut"));
  grade->addWidget(rotulo(QStringLiteral("Output video format:"), comboBoxVFOut), linha, 0);
  grade->addWidget(comboBoxVFOut, linha++, 1, 1, 3);

  comboBoxAF = new QComboBox(TabUserConfig);
  comboBoxAF->setObjectName(QStringLiteral("comboBoxAF"));
  grade->addWidget(rotulo(QStringLiteral("Output Audio format:"), comboBoxAF), linha, 0);
  grade->addWidget(comboBoxAF, linha++, 1, 1, 3);

  EdStorage = new QLineEdit(TabUserConfig);
  EdStorage->setObjectName(QStringLiteral("EdStorage"));
  // Read-only, so the path changes only through BtStorageClick or a load, and a typed path cannot
  // skip the folder checks made there.
  EdStorage->setReadOnly(true);
  EdStorage->setMinimumWidth(320);
  BtStorage = new QPushButton(QStringLiteral("Storage"), TabUserConfig);
  BtStorage->setObjectName(QStringLiteral("BtStorage"));
  grade->addWidget(rotulo(QStringLiteral("Armazenamento de clipes:"), EdStorage), linha, 0);
  grade->addWidget(EdStorage, linha, 1, 1, 2);
  grade->addWidget(BtStorage, linha++, 3);

  ComboBoxMonitor = new QComboBox(TabUserConfig);
  ComboBoxMonitor->setObjectName(QStringLiteral("ComboBoxMonitor"));
  grade->addWidget(rotulo(QStringLiteral("Monitor desta inst.:"), ComboBoxMonitor), linha, 0);
  grade->addWidget(ComboBoxMonitor, linha++, 1);

  numericDelayQuality = new QSpinBox(TabUserConfig);
  numericDelayQuality->setObjectName(QStringLiteral("numericDelayQuality"));
  numericDelayQuality->setRange(0, 100);
  numericDelayQuality->setSingleStep(10);
  EdDelayMaximo = new QSpinBox(TabUserConfig);
  EdDelayMaximo->setObjectName(QStringLiteral("EdDelayMaximo"));
  EdDelayMaximo->setRange(10, 86400);
  grade->addWidget(rotulo(QStringLiteral("Q-Factor"), numericDelayQuality), linha, 0);
  grade->addWidget(numericDelayQuality, linha, 1);
  grade->addWidget(rotulo(QStringLiteral("Max Delay "), EdDelayMaximo), linha, 2);
  grade->addWidget(EdDelayMaximo, linha++, 3);

  RGClearStorage = new KvRadioGroup(QStringLiteral("Auto Clear Storage"),
                                    {QStringLiteral("Begin"), QStringLiteral("End"), QStringLiteral("Never")}, 3,
                                    TabUserConfig);
  RGClearStorage->setObjectName(QStringLiteral("RGClearStorage"));
  grade->addWidget(RGClearStorage, linha++, 0, 1, 4);

  ChkAutoLoad = new QCheckBox(QStringLiteral("Carregar automaticamente com a instancia principal"), TabUserConfig);
  ChkAutoLoad->setObjectName(QStringLiteral("ChkAutoLoad"));
  grade->addWidget(ChkAutoLoad, linha++, 0, 1, 4);

  RGVisualizacao = new KvRadioGroup(QStringLiteral("Visualizacao ao iniciar"),
                                    {QStringLiteral("Multi-monitor (tela cheia)"), QStringLiteral("Grade (monitor da inst. 1)")},
                                    1, TabUserConfig);
  RGVisualizacao->setObjectName(QStringLiteral("RGVisualizacao"));
  RGVisualizacao->setToolTip(
      QStringLiteral("Vale para todas as instancias, a partir da proxima vez que o sistema for aberto"));
  grade->addWidget(RGVisualizacao, linha++, 0, 1, 4);

  ChkVerificaAtualizacao = new QCheckBox(QStringLiteral("Verificar atualizacoes ao iniciar"), TabUserConfig);
  ChkVerificaAtualizacao->setObjectName(QStringLiteral("ChkVerificaAtualizacao"));
  ChkVerificaAtualizacao->setToolTip(QStringLiteral("Avisa quando houver versao nova (consulta so' na abertura)"));
  grade->addWidget(ChkVerificaAtualizacao, linha++, 0, 1, 4);

  // Takes `linha` by reference and moves it past the rows it adds, so the API group lands below
  // the password fields.
  addLockRows(grade, linha);
  buildRemoteApiGroup();
  grade->addWidget(GroupApiRemota, linha++, 0, 1, 4);

  BtSalvar = new QPushButton(QStringLiteral("Salvar"), TabUserConfig);
  BtSalvar->setObjectName(QStringLiteral("BtSalvar"));
  // Push buttons in a dialog are auto-default, so without this Enter pressed in a field could
  // trigger a save.
  BtSalvar->setAutoDefault(false);
  grade->addWidget(BtSalvar, linha++, 3);

  connectUserConfig();
}

// The operator lock and its password, from `row` of the grid on.
void TFrmSetup::addLockRows(QGridLayout* grid, int& row) {
  ChkLock = new QCheckBox(QStringLiteral("Habilitar cerceamento"), TabUserConfig);
  ChkLock->setObjectName(QStringLiteral("ChkLock"));
  grid->addWidget(ChkLock, row++, 0, 1, 4);
  // Creates one password field and its label on the current row and then advances the row. The
  // field is passed as a reference to the member pointer, so the member is set here.
  auto password = [&](QLineEdit*& ed, const char* nome, const QString& texto) {
    ed = new QLineEdit(TabUserConfig);
    ed->setObjectName(QLatin1String(nome));
    ed->setEchoMode(QLineEdit::Password);
    ed->setStyleSheet(QStringLiteral("QLineEdit { lineedit-password-character: 42; }"));
    grid->addWidget(buddyLabel(TabUserConfig, texto, ed), row, 0);
    grid->addWidget(ed, row++, 1, 1, 2);
  };
  password(EdSenha, "EdSenha", QStringLiteral("Senha Lock"));
  password(EdSenha2, "EdSenha2", QStringLiteral("Confirmação Senha Lock "));
  BtSenhaLock = new QPushButton(QStringLiteral("Salvar senha lock"), TabUserConfig);
  BtSenhaLock->setObjectName(QStringLiteral("BtSenhaLock"));
  BtSenhaLock->setEnabled(false);
  // The row was already advanced past the confirmation field, so row - 1 puts the button beside
  // that field.
  grid->addWidget(BtSenhaLock, row - 1, 3);
}

// Remote control of the instance (read by the instance's API server).
void TFrmSetup::buildRemoteApiGroup() {
  // The labels and fields share a four-column grid: address and port sit side by side, while the
  // certificate and key fields span the three columns right of their labels.
  GroupApiRemota = new QGroupBox(QStringLiteral("API remota"), TabUserConfig);
  GroupApiRemota->setObjectName(QStringLiteral("GroupApiRemota"));
  auto* api = new QGridLayout(GroupApiRemota);
  ChkApiRemota = new QCheckBox(QStringLiteral("Habilitar API remota (HTTP)"), GroupApiRemota);
  ChkApiRemota->setObjectName(QStringLiteral("ChkApiRemota"));
  EdApiEndereco = new QLineEdit(GroupApiRemota);
  EdApiEndereco->setObjectName(QStringLiteral("EdApiEndereco"));
  EdApiPorta = new QSpinBox(GroupApiRemota);
  EdApiPorta->setObjectName(QStringLiteral("EdApiPorta"));
  EdApiPorta->setRange(kPortaApiMinima, kPortaApiMaxima);
  api->addWidget(ChkApiRemota, 0, 0, 1, 4);
  api->addWidget(new QLabel(QStringLiteral("Endereço:"), GroupApiRemota), 1, 0);
  api->addWidget(EdApiEndereco, 1, 1);
  api->addWidget(new QLabel(QStringLiteral("Porta:"), GroupApiRemota), 1, 2);
  api->addWidget(EdApiPorta, 1, 3);
  EdApiCertificate = new QLineEdit(GroupApiRemota);
  EdApiCertificate->setObjectName(QStringLiteral("EdApiCertificate"));
  EdApiCertificate->setPlaceholderText(QStringLiteral("vazio: certificado autoassinado"));
  EdApiKey = new QLineEdit(GroupApiRemota);
  EdApiKey->setObjectName(QStringLiteral("EdApiKey"));
  EdApiKey->setPlaceholderText(QStringLiteral("vazio: chave do certificado autoassinado"));
  ChkApiPlainHttp = new QCheckBox(QStringLiteral("Permitir HTTP sem TLS fora do loopback (o token trafega em claro)"),
                                  GroupApiRemota);
  ChkApiPlainHttp->setObjectName(QStringLiteral("ChkApiPlainHttp"));
  LblApiFingerprint = new QLabel(GroupApiRemota);
  LblApiFingerprint->setObjectName(QStringLiteral("LblApiFingerprint"));
  LblApiFingerprint->setTextInteractionFlags(Qt::TextSelectableByMouse);
  LblApiFingerprint->setWordWrap(true);
  api->addWidget(new QLabel(QStringLiteral("Certificado HTTPS (PEM):"), GroupApiRemota), 2, 0);
  api->addWidget(EdApiCertificate, 2, 1, 1, 3);
  api->addWidget(new QLabel(QStringLiteral("Chave privada (PEM):"), GroupApiRemota), 3, 0);
  api->addWidget(EdApiKey, 3, 1, 1, 3);
  api->addWidget(ChkApiPlainHttp, 4, 0, 1, 4);
  api->addWidget(LblApiFingerprint, 5, 0, 1, 4);
}

// Wired after the widgets of the page exist. The signals chosen decide whether loading a value
// from code also runs the handler: activated fires only on the operator's choice, while
// valueChanged, toggled and textChanged fire on any change.
void TFrmSetup::connectUserConfig() {
  // Lists and spin boxes loaded from code must not act: only the operator's changes do.
  connect(comboBoxVFOut, &QComboBox::activated, this, [this](int) { comboBoxVFOutChange(); });
  connect(comboBoxAF, &QComboBox::activated, this, [this](int) { comboBoxAFChange(); });
  // valueChanged also fires for setValue, so FormShow blocks this signal while it loads the field.
  connect(numericDelayQuality, &QSpinBox::valueChanged, this, [this](int) { numericDelayQualityChange(); });
  connect(BtStorage, &QPushButton::clicked, this, &TFrmSetup::BtStorageClick);
  connect(BtSalvar, &QPushButton::clicked, this, &TFrmSetup::BtSalvarClick);
  // The lock box acts on every change of its state, loading included.
  connect(ChkLock, &QCheckBox::toggled, this, [this](bool) { ChkLockClick(); });
  connect(EdSenha, &QLineEdit::textChanged, this, [this](const QString&) { EdSenhaChange(); });
  connect(EdSenha2, &QLineEdit::textChanged, this, [this](const QString&) { EdSenha2Change(); });
  // textEdited comes only from the operator's input, not from clear() or setText(), so the flag
  // tells a typed password from fields the dialog emptied itself.
  connect(EdSenha, &QLineEdit::textEdited, this, [this](const QString&) { senhaDigitada_ = true; });
  connect(EdSenha2, &QLineEdit::textEdited, this, [this](const QString&) { senhaDigitada_ = true; });
  connect(BtSenhaLock, &QPushButton::clicked, this, &TFrmSetup::BtSenhaLockClick);
}

void TFrmSetup::montarAudioRemap() {
  auto* raiz = new QVBoxLayout(TabAudioRemap);
  auto* titulo = new QLabel(QStringLiteral("Audio mapping"), TabAudioRemap);
  titulo->setObjectName(QStringLiteral("LblAudioMapping"));
  raiz->addWidget(titulo);
  auto* grade = new QGridLayout;
  // One validator serves all the fields and belongs to the page. It filters typing only: text put
  // in with setText is not checked, and an empty field passes.
  const auto* soDigitos = new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), TabAudioRemap);
  // Fields are kept in EdCH by zero-based index, while their names, labels and default values
  // count from 1. Each starts out mapped to its own channel.
  for (int k = 0; k < 16; ++k) {
    auto* ed = new QLineEdit(QString::number(k + 1), TabAudioRemap);
    ed->setObjectName(QStringLiteral("EdCH%1").arg(k + 1));
    ed->setValidator(soDigitos);
    ed->setMaximumWidth(60);
    EdCH[k] = ed;
    auto* l = new QLabel(QStringLiteral("CH%1").arg(k + 1), TabAudioRemap);
    l->setBuddy(ed);
    // Two blocks of eight rows, each with a label column and a field column. Channel 11 has k =
    // 10, so it sits in row 2 with its label in column 2 and its field in column 3.
    grade->addWidget(l, k % 8, (k / 8) * 2);
    grade->addWidget(ed, k % 8, (k / 8) * 2 + 1);
  }
  // Column 4 is empty and takes the spare width, which keeps the fields packed to the left.
  grade->setColumnStretch(4, 1);
  raiz->addLayout(grade);
  auto* botoes = new QHBoxLayout;
  BtMuteAll = new QPushButton(QStringLiteral("Mute all"), TabAudioRemap);
  BtMuteAll->setObjectName(QStringLiteral("BtMuteAll"));
  BtAudioReset = new QPushButton(QStringLiteral("Audio reset"), TabAudioRemap);
  BtAudioReset->setObjectName(QStringLiteral("BtAudioReset"));
  BtSalvarAudioMap = new QPushButton(QStringLiteral("Save audio map"), TabAudioRemap);
  BtSalvarAudioMap->setObjectName(QStringLiteral("BtSalvarAudioMap"));
  for (QPushButton* b : {BtMuteAll, BtAudioReset, BtSalvarAudioMap}) {
    b->setAutoDefault(false);
    botoes->addWidget(b);
  }
  botoes->addStretch();
  raiz->addLayout(botoes);
  raiz->addStretch();
  connect(BtMuteAll, &QPushButton::clicked, this, &TFrmSetup::BtMuteAllClick);
  connect(BtAudioReset, &QPushButton::clicked, this, &TFrmSetup::BtAudioResetClick);
  connect(BtSalvarAudioMap, &QPushButton::clicked, this, &TFrmSetup::BtSalvarAudioMapClick);
}

// Shared by loading, validation and saving. The text is logged before the box opens, so it is on
// record while the box still waits for an answer.
void TFrmSetup::mostrarErro(const QString& texto) {
  kv::log::warning(kComponente, texto);
  kv::ui::messageBox(this, kv::ui::BoxKind::Warning, kTitulo, texto);
}

// ---------------------------------------------------------------------------------------------
// Creation and showing

void TFrmSetup::FormCreate() {
  // One-time preparation, run from the constructor. The values read here are only a starting
  // point, because FormShow reads the storage root again at each new showing.
  registraMedialooks();
  try {
    EdStorage->setText(readValue(kStorageRoot, RaizStoragePadrao()));
  } catch (const std::exception& e) {
    mostrarErro(QString::fromStdString(e.what()));
  }
  ComboBoxMonitor->clear();
  const int monitores = static_cast<int>(QGuiApplication::screens().size());
  // The entries read from 1 but their indexes start at 0, and it is the index that is stored.
  for (int i = 1; i <= monitores; ++i) ComboBoxMonitor->addItem(QString::number(i));
  FillOutputVideoFormats();
  FillAudioFormats();
}

// Fills the list with the player's output formats. Without a player, or when the count fails or is
// zero, the list stays empty and disabled.
void TFrmSetup::FillOutputVideoFormats() {
  comboBoxVFOut->clear();
  const auto& player = player_;
  int n = 0;
  if (!player || player->FormatVideoGetCount(eMFT_Convert, n).failed()) n = 0;
  if (n <= 0) {
    comboBoxVFOut->setEnabled(false);
    return;
  }
  comboBoxVFOut->setEnabled(true);
  // One entry is added per player index, even when the lookup fails and the name is blank. That
  // keeps the list index equal to the player's format index, which comboBoxVFOutChange and the
  // stored value rely on.
  for (int i = 0; i < n; ++i) {
    M_VID_PROPS props;
    std::string nome;
    kv::log::ifFailed(kComponente, "FormatVideoGetByIndex", player->FormatVideoGetByIndex(eMFT_Convert, i, props, nome), kv::log::Level::Debug);
    comboBoxVFOut->addItem(QString::fromStdString(nome));
    // The station format is where the dialog starts, on the player too; the configuration
    // load that follows the dialog puts the stored format back.
    if (props.eVideoFormat == eMVF_HD1080_5994i) {
      kv::log::ifFailed(kComponente, "FormatVideoSet", player->FormatVideoSet(eMFT_Convert, props));
      comboBoxVFOut->setCurrentIndex(i);
    }
  }
}

// Same filling as the video list, except that nothing is set on the player: the entry it is
// already using is selected.
void TFrmSetup::FillAudioFormats() {
  comboBoxAF->clear();
  const auto& player = player_;
  int n = 0;
  if (!player || player->FormatAudioGetCount(eMFT_Convert, n).failed()) n = 0;
  if (n < 1) {
    comboBoxAF->setEnabled(false);
    return;
  }
  comboBoxAF->setEnabled(true);
  for (int i = 0; i < n; ++i) {
    M_AUD_PROPS props;
    std::string nome;
    kv::log::ifFailed(kComponente, "FormatAudioGetByIndex", player->FormatAudioGetByIndex(eMFT_Convert, i, props, nome), kv::log::Level::Debug);
    comboBoxAF->addItem(QString::fromStdString(nome));
  }
  M_AUD_PROPS atual;
  int indice = -1;
  std::string nome;
  // The current format is matched by its name rather than by the returned index. If the player
  // gives no name, or one that is not in the list, the first entry is selected.
  const int achado = player->FormatAudioGet(eMFT_Convert, atual, indice, nome).ok() && !nome.empty()
                         ? comboBoxAF->findText(QString::fromStdString(nome))
                         : -1;
  comboBoxAF->setCurrentIndex(achado >= 0 ? achado : 0);
}

// Runs the load once per real showing and then starts the page that is on top.
void TFrmSetup::showEvent(QShowEvent* evento) {
  QDialog::showEvent(evento);
  // Un-minimising is not a new showing.
  if (evento->spontaneous()) return;
  FormShow();
  // Reopening on the tab that was left selected emits no currentChanged, so the page has to be
  // started explicitly.
  paginaMostrada(PageControl1->currentIndex());
}

// Loads the stored values into the widgets and starts a fresh showing: unsaved, with no password
// typed. The reads share one try block, so an exception ends the load at that point and the
// remaining widgets keep what they had.
void TFrmSetup::FormShow() {
  FConfigSalva = false;
  senhaDigitada_ = false;
  {
    // Never show a password, not even one typed in an earlier showing.
    const QSignalBlocker b1(EdSenha);
    const QSignalBlocker b2(EdSenha2);
    EdSenha->clear();
    EdSenha2->clear();
  }
  try {
    EdStorage->setText(readValue(kStorageRoot, RaizStoragePadrao()));

    // Without a stored value an instance gets the screen that matches its number: instance 2
    // defaults to index 1, shown as "2". If there is only one screen, that index is out of the
    // list and nothing is selected.
    const int monitorPadrao = InstanceID - 1;
    selecionarIndice(ComboBoxMonitor,
                     LenientInt(readValue(kMonitorIndex, QString::number(monitorPadrao)), monitorPadrao));

    if (InstanceID == 1) {
      // Instance 1 is the one that starts the others: it always loads.
      ChkAutoLoad->setChecked(true);
      ChkAutoLoad->setEnabled(false);
    } else {
      ChkAutoLoad->setEnabled(true);
      ChkAutoLoad->setChecked(LenientBool(readValue(kAutoLoadInSetup), false));
    }

    selecionarIndice(comboBoxVFOut, LenientInt(readValue(kVideoFormatOutInSetup), 0));
    selecionarIndice(comboBoxAF, LenientInt(readValue(kAudioFormatOutInSetup), 0));

    // The spin box clamps to its range, so a stored 5 is shown as 10.
    EdDelayMaximo->setValue(LenientInt(readValue(kMaxDelay), 14400));
    {
      // Without the blocker, loading would run numericDelayQualityChange and write the shown value
      // to the store, even when it is only the fallback of 80.
      const QSignalBlocker b(numericDelayQuality);
      numericDelayQuality->setValue(LenientInt(readValue(kDelayQualityInSetup), 80));
    }

    const int limpeza = LenientInt(readValue(kClearStorage), 0);
    // The index follows the order of the buttons: 0 Begin, 1 End, 2 Never. A larger stored number,
    // such as 5, is taken as Never.
    RGClearStorage->setItemIndex(std::min(limpeza, 2));

    // Only the exact text "grade" selects the grid view. A missing or unknown value falls back to
    // the multi-monitor view.
    RGVisualizacao->setItemIndex(
        readProductValue(kDefaultView) == QLatin1String("grade") ? 1 : 0);
    ChkVerificaAtualizacao->setChecked(
        LenientBool(readProductValue(kCheckUpdates), true));

    const int portaPadrao = kApiBasePort + InstanceID;
    ChkApiRemota->setChecked(LenientBool(readValue(kApiEnabled), false));
    EdApiEndereco->setText(readValue(kApiAddress));
    const int porta = LenientInt(readValue(kApiPort, QString::number(portaPadrao)), portaPadrao);
    // Checked here because the spin box would clamp instead: for instance 2, a stored 80 becomes
    // the default 8702 and not 1024.
    EdApiPorta->setValue(porta >= kPortaApiMinima && porta <= kPortaApiMaxima ? porta : portaPadrao);
    EdApiCertificate->setText(readValue(kApiCertificate));
    EdApiKey->setText(readValue(kApiKey));
    ChkApiPlainHttp->setChecked(LenientBool(readValue(kApiPlainHttp), false));
    // Must follow the loading of the certificate field, since it reads the path from that widget.
    showApiFingerprint();

    // Strict: a value that is not a boolean stops the loading here, with its message.
    ChkLock->setChecked(StrictBool(readValue(kLockInSetup)));

    for (int k = 0; k < 16; ++k) EdCH[k]->setText(readValue(chaveAudioMap(k + 1), QString::number(k + 1)));
  } catch (const std::exception& e) {
    mostrarErro(QString::fromStdString(e.what()));
  }
}

// Starts the input or streaming page on first sight. The tags limit this to once per showing, so
// switching back and forth does not start a page again, and FormClose resets them.
void TFrmSetup::paginaMostrada(int indice) {
  // A page change on a hidden dialog starts nothing. showEvent calls this again for the current
  // page when the dialog appears.
  if (!isVisible()) return;
  QWidget* pagina = PageControl1->widget(indice);
  if (pagina == TabInput && !tagInput_) {
    tagInput_ = true;
    TabInputShow();
  } else if (pagina == Streaming && !tagStreaming_) {
    tagStreaming_ = true;
    StreamingShow();
  }
}

void TFrmSetup::TabInputShow() { InputConfig1->Init(0); }

void TFrmSetup::StreamingShow() {
  MStreamer1->SetControlledObject(std::shared_ptr<IMObject>(player_), QStringLiteral("StreamingTx"));
}

// ---------------------------------------------------------------------------------------------
// Output formats and buffer quality

void TFrmSetup::comboBoxVFOutChange() {
  const int i = comboBoxVFOut->currentIndex();
  // Nothing is applied or stored without a selection or a player.
  if (i < 0 || !player_) return;
  M_VID_PROPS props;
  std::string nome;
  kv::log::ifFailed(kComponente, "FormatVideoGetByIndex", player_->FormatVideoGetByIndex(eMFT_Convert, i, props, nome), kv::log::Level::Debug);
  kv::log::ifFailed(kComponente, "FormatVideoSet", player_->FormatVideoSet(eMFT_Convert, props));
  try {
    writeValue(kVideoFormatOut, QString::number(i));
  } catch (const std::exception& e) {
    mostrarErro(QString::fromStdString(e.what()));
  }
}

// Applies the chosen format to the player at once, but its index is stored only by BtSalvarClick.
void TFrmSetup::comboBoxAFChange() {
  const int i = comboBoxAF->currentIndex();
  if (i < 0 || !player_) return;
  M_AUD_PROPS props;
  std::string nome;
  kv::log::ifFailed(kComponente, "FormatAudioGetByIndex", player_->FormatAudioGetByIndex(eMFT_Convert, i, props, nome), kv::log::Level::Debug);
  kv::log::ifFailed(kComponente, "FormatAudioSet", player_->FormatAudioSet(eMFT_Convert, props));
}

void TFrmSetup::numericDelayQualityChange() {
  try {
    writeValue(kDelayQuality, numericDelayQuality->cleanText());
  } catch (const std::exception& e) {
    mostrarErro(QString::fromStdString(e.what()));
  }
}

// ---------------------------------------------------------------------------------------------
// Storage root

void TFrmSetup::BtStorageClick() {
  const QString inicio = RaizStoragePadrao();
  // A failure here is only logged, because the chooser can still be opened and another folder
  // picked.
  if (!kv::paths::ensureFolder(inicio)) {
    kv::log::warning(kComponente, QStringLiteral("starting folder %1 cannot be created").arg(inicio));
  }
  // The EscolherPasta callback, when set, replaces the Qt dialog and receives the same parent and
  // starting folder.
  const std::optional<QString> escolha = EscolherPasta ? EscolherPasta(this, inicio) : escolherPastaQt(this, inicio);
  if (!escolha || escolha->trimmed().isEmpty()) return;
  // A relative answer is resolved against the starting folder and then normalised: "clips/../a"
  // becomes the folder "a" inside it. An absolute path keeps its own location.
  const QString pasta = QDir::cleanPath(QDir(inicio).absoluteFilePath(escolha->trimmed()));
  const QFileInfo info(pasta);
  if (!info.isDir()) {
    // Something that exists but is not a folder is refused outright, since a folder cannot be
    // created over it. Only a missing path leads to the question below.
    if (info.exists()) {
      mostrarErro(QStringLiteral("\"%1\" não é uma pasta.").arg(pasta));
      return;
    }
    const auto resposta = kv::ui::messageBox(this, kv::ui::BoxKind::Question, kTitulo,
                                             QStringLiteral("A pasta \"%1\" não existe.\r\n\r\nCriar a pasta?").arg(pasta),
                                             QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes);
    if (resposta != QMessageBox::Yes) return;
    if (!kv::paths::ensureFolder(pasta)) {
      mostrarErro(QStringLiteral("Não foi possível criar a pasta \"%1\".").arg(pasta));
      return;
    }
  }
  EdStorage->setText(pasta);
}

// ---------------------------------------------------------------------------------------------
// Saving

void TFrmSetup::showApiFingerprint() {
  // The certificate the API serves off loopback: the one named, or the self-signed one once
  // the API has made it.
  const QString nomeado = EdApiCertificate->text().trimmed();
  const QString caminho = nomeado.isEmpty() ? kv::paths::apiCertificateFile(InstanceID) : nomeado;
  QFile f(caminho);
  // A file that cannot be opened and one without a PEM certificate both end as a null certificate
  // and take the same branch below.
  const QSslCertificate cert = f.open(QIODevice::ReadOnly) ? QSslCertificate(f.readAll(), QSsl::Pem) : QSslCertificate();
  if (cert.isNull()) {
    LblApiFingerprint->setText(nomeado.isEmpty()
                                   ? QStringLiteral("Fora do loopback a API usa HTTPS; o certificado autoassinado é criado no primeiro início.")
                                   : QStringLiteral("Certificado não encontrado: %1").arg(caminho));
    return;
  }
  const QByteArray hex = cert.digest(QCryptographicHash::Sha256).toHex().toUpper();
  QStringList pares;
  // Splits the digest into bytes for reading: "AB12CD" becomes "AB:12:CD". A SHA-256 digest has 64
  // hex digits, which gives 32 pairs.
  for (qsizetype i = 0; i < hex.size(); i += 2) pares << QString::fromLatin1(hex.mid(i, 2));
  LblApiFingerprint->setText(QStringLiteral("Impressão digital SHA-256 do certificado: ") + pares.join(QLatin1Char(':')));
}

// Checks the API fields before a save, whether or not the API is enabled. On a refusal it shows
// the reason and puts the focus on the field to correct.
bool TFrmSetup::validarApi() {
  // The comparison is true when exactly one of the two fields is filled. Both empty selects the
  // self-signed certificate, and both filled names a pair.
  if (EdApiCertificate->text().trimmed().isEmpty() != EdApiKey->text().trimmed().isEmpty()) {
    mostrarErro(QStringLiteral("Informe o certificado e a chave privada da API remota, ou nenhum dos dois."));
    (EdApiCertificate->text().trimmed().isEmpty() ? EdApiCertificate : EdApiKey)->setFocus();
    return false;
  }
  const QString endereco = EdApiEndereco->text().trimmed();
  QHostAddress ip;
  // Only a literal IPv4 or IPv6 address is accepted. No name lookup is made, so "localhost" is
  // refused, and so is an empty field.
  if (ip.setAddress(endereco)) return true;
  mostrarErro(QStringLiteral("Endereço da API remota inválido: \"%1\".\r\nInforme um endereço IP, como 127.0.0.1.")
                  .arg(endereco));
  EdApiEndereco->setFocus();
  return false;
}

void TFrmSetup::BtSalvarClick() {
  // Checked before anything is written, so a refused address leaves the store as it was.
  if (!validarApi()) return;
  // Taken before "storage" is written: that value alone already marks an instance configured.
  const bool configuradaAntes = InstanciaConfigurada(InstanceID);
  try {
    // Both the root the operator chose and the folder derived from it are stored, under separate
    // keys, so the dialog can show the root again unchanged.
    const QString raizStorage = EdStorage->text();
    const QString pasta = PastaFinalStorage(raizStorage);
    // A folder that cannot be made now is tried again by the main window; the keys are stored.
    if (!kv::paths::ensureFolder(pasta)) {
      kv::log::warning(kComponente, QStringLiteral("storage folder %1 cannot be created").arg(pasta));
    }
    // The values are written one by one. If a write throws, those already written stay in the
    // store, and the shortcut, the reload and the saved flag below are skipped.
    writeValue(kStorageRoot, raizStorage);
    writeValue(kStorage, pasta);
    writeValue(kVideoFormatOut, QString::number(comboBoxVFOut->currentIndex()));
    writeValue(kAudioFormatOut, QString::number(comboBoxAF->currentIndex()));
    writeValue(kMaxDelay, EdDelayMaximo->cleanText());
    writeValue(kDelayQuality, numericDelayQuality->cleanText());
    writeValue(kClearStorage, QString::number(RGClearStorage->itemIndex()));
    writeProductValue(kDefaultView,
                      RGVisualizacao->itemIndex() == 1 ? QStringLiteral("grade") : QStringLiteral("monitor"));
    writeProductValue(kCheckUpdates, FlagText(ChkVerificaAtualizacao->isChecked()));
    if (ComboBoxMonitor->currentIndex() >= 0)
      writeValue(kMonitorIndex, QString::number(ComboBoxMonitor->currentIndex()));
    writeValue(kAutoLoadInSetup, CheckBoxText(ChkAutoLoad->isChecked()));
    writeValue(kApiEnabled, CheckBoxText(ChkApiRemota->isChecked()));
    writeValue(kApiAddress, EdApiEndereco->text().trimmed());
    writeValue(kApiPort, EdApiPorta->cleanText());
    writeValue(kApiCertificate, EdApiCertificate->text().trimmed());
    writeValue(kApiKey, EdApiKey->text().trimmed());
    writeValue(kApiPlainHttp, CheckBoxText(ChkApiPlainHttp->isChecked()));
    writeValue(kConfigured, QStringLiteral("1"));
  } catch (const std::exception& e) {
    mostrarErro(QString::fromStdString(e.what()));
    return;
  }
  // The shortcut is made only on the save that first configures the instance, so later saves do
  // not create it again.
  if (!configuradaAntes) CriarAtalhoInstancia(InstanceID);
  if (reloadConfiguration_) reloadConfiguration_();
  // Set only once the whole save has gone through. After a refusal or an exception it keeps its
  // earlier value, which is false if nothing was saved in this showing.
  FConfigSalva = true;
}

// ---------------------------------------------------------------------------------------------
// Closing

void TFrmSetup::done(int resultado) {
  // A dialog already hidden has been through its closing.
  if (!fechando_ && isVisible()) {
    // FormClose can open a message box, and another close request may arrive while it waits. The
    // flag keeps that request from running the cleanup a second time.
    fechando_ = true;
    FormClose();
    fechando_ = false;
  }
  QDialog::done(resultado);
}

// Offers a last save and then releases what the input and streaming pages hold.
void TFrmSetup::FormClose() {
  // The flag records whether a save succeeded in this showing, not whether a field changed, so the
  // question also appears when nothing was edited.
  if (!FConfigSalva) {
    const auto resposta = kv::ui::messageBox(
        this, kv::ui::BoxKind::Question, kTitulo,
        QStringLiteral("As configuracoes desta aba (armazenamento, formatos, monitor etc.) ainda nao foram salvas.") +
            QStringLiteral("\r\n\r\n") + QStringLiteral("Salvar agora antes de fechar?"),
        QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes);
    if (resposta == QMessageBox::Yes) BtSalvarClick();
  }
  MStreamer1->closeObjects();
  InputConfig1->destroir_filtros();
  // With the tags cleared, both pages are started again at the next showing, which they need after
  // being released above.
  tagInput_ = false;
  tagStreaming_ = false;
}

// ---------------------------------------------------------------------------------------------
// Operator lock

void TFrmSetup::ChkLockClick() {
  if (BtSenhaLock->isEnabled()) return;
  EdSenha->clear();
  EdSenha2->clear();
  // Must come after the clearing: emptying the first field can run EdSenhaChange while the second
  // still holds text, and that would disable the button again.
  BtSenhaLock->setEnabled(true);
}

// While the lock is ticked, the button is enabled only when both fields agree. Two empty fields
// agree as well, which is why BtSenhaLockClick also looks at senhaDigitada_.
void TFrmSetup::EdSenhaChange() {
  if (ChkLock->isChecked()) BtSenhaLock->setEnabled(EdSenha->text() == EdSenha2->text());
}

void TFrmSetup::EdSenha2Change() { EdSenhaChange(); }

// Stores the lock state and, when one was typed, the password. BtSalvarClick does not write either
// of them.
void TFrmSetup::BtSenhaLockClick() {
  try {
    writeValue(kLock, CheckBoxText(ChkLock->isChecked()));
    // FormShow empties the password fields, so without senhaDigitada_ pressing the button just
    // after opening would replace the stored password with an empty one.
    if (ChkLock->isChecked() && EdSenha->text() == EdSenha2->text() && senhaDigitada_) {
      writeValue(kLockPassword, LockPasswordToStore(EdSenha->text()));
    }
  } catch (const std::exception& e) {
    mostrarErro(QString::fromStdString(e.what()));
  }
}

// ---------------------------------------------------------------------------------------------
// Audio map

void TFrmSetup::BtSalvarAudioMapClick() {
  try {
    // The entries are stored as typed, before the player is asked, so they come back at the next
    // showing even if it refuses the map.
    for (int k = 0; k < 16; ++k) writeValue(chaveAudioMap(k + 1), EdCH[k]->text());
    // Entry k names the source channel (from 1, 0 for none) of output channel k; the player
    // counts source channels from 0, with -1 for none.
    QStringList mapa;
    // Entries "2", "1", "0" become "1", "0", "-1": output 1 takes the second source channel,
    // output 2 the first, and output 3 none. The untouched default gives 0 to 15.
    for (int k = 0; k < 16; ++k) mapa << QString::number(StrictInt(EdCH[k]->text()) - 1);
    const QString combinado = mapa.join(QLatin1Char(','));
    // The player checks the map first: a channel it cannot take must not be stored as the map
    // the engine loads at every start.
    if (player_) {
      const MResult r = player_->PropsSet("object::audio_channels", combinado.toStdString());
      if (r.failed()) {
        mostrarErro(QStringLiteral("Mapa de áudio recusado pelo player (canais contados a partir de 0):\r\n") +
                    QString::fromStdString(r.message));
        return;
      }
    }
    // Reached when the player took the map, or when there is no player to ask.
    writeValue(kAudioMap, combinado);
  } catch (const std::exception& e) {
    mostrarErro(QString::fromStdString(e.what()));
  }
}

// Puts each channel back on itself, in the fields only. The player and the store change when the
// map is saved.
void TFrmSetup::BtAudioResetClick() {
  for (int k = 0; k < 16; ++k) EdCH[k]->setText(QString::number(k + 1));
}

// Entry 0 means no source and becomes -1 in the player's map. As with the reset, nothing is muted
// until the map is saved.
void TFrmSetup::BtMuteAllClick() {
  for (QLineEdit* ed : EdCH) ed->setText(QStringLiteral("0"));
}
