/*
 * Builds the streaming setup form and runs its own writer. SetControlledObject creates the writer,
 * fills the format and codec lists from it and loads the stored settings. From then on an
 * operator's choice goes into the writer's configuration, which is read back as one text into
 * MemoConfig_; that text is what gets saved and what a start hands to the writer. formatsTouched_
 * separates the two phases: until the operator touches a list, the handlers leave the loaded text
 * as it is. closeObjects gives the writer to a background thread, and those threads must be joined
 * before the process ends.
 */
#include "streaming/MStreaming.h"

#include "config/funcoes.h"
#include "platform/Log.h"
#include "platform/LogResult.h"
#include "platform/TimeTexts.h"
#include "propeditor/AttributesForm.h"
#include "streaming/StreamButton.h"
#include "streaming/UserSecret.h"
#include "ui/Dialogs.h"

#include <QButtonGroup>
#include <QCoreApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpressionValidator>
#include <QSpinBox>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <netinet/in.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <tuple>
#include <thread>
#include <vector>

#include "platform/GetLocalIP.h"

namespace {

constexpr std::string_view kLog = "streaming";
// The codec entry that sends the delay buffer's stored stream without encoding it.
constexpr const char* kCopyCodecName = "copy";

int indiceGuardado(const QString& texto) { return LenientInt(texto, 0); }

QLabel* rotulo(const QString& texto, QWidget* pai) { return new QLabel(texto, pai); }

// The threads that close the form's writers, joined before the process ends: at the
// application's teardown, and at the latest when this file's statics go.
class Closers {
 public:
  // One shared instance for the process, built on first use, so its destructor runs with the other
  // statics at exit.
  static Closers& instance() {
    static Closers c;
    return c;
  }
  // Runs `close` on a thread of its own.
  void add(std::function<void()> close) {
    std::lock_guard lock(mutex_);
    // Without an application object there is nothing to hook yet, so the flag stays false and the
    // next add tries again. The destructor still joins if no hook was ever set.
    if (!hooked_ && QCoreApplication::instance()) {
      hooked_ = true;
      qAddPostRoutine([] { Closers::instance().joinAll(); });
    }
    // Threads already done are joined now: a finished thread keeps its stack until then.
    for (auto it = threads_.begin(); it != threads_.end();) {
      // The flag is set as the thread's last step, so this join returns almost at once even though
      // the mutex is held.
      if (it->done->load()) {
        it->thread.join();
        it = threads_.erase(it);
      } else {
        ++it;
      }
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    // An exception leaving close() on this thread would end the process through std::terminate, so
    // whatever is passed in must not throw. The flag is stored after close() returns, which is
    // what lets a later add tell a finished thread from a waiting one.
    threads_.push_back({std::thread([close = std::move(close), done] {
                          close();
                          done->store(true);
                        }),
                        done});
  }
  // Takes the whole list under the lock and joins outside it, so a slow close does not block
  // another caller of add. A second call finds an empty list and returns, which lets the
  // application hook, the tests and the destructor all call it.
  void joinAll() {
    std::vector<Closer> t;
    {
      std::lock_guard lock(mutex_);
      t.swap(threads_);
    }
    for (Closer& x : t)
      if (x.thread.joinable()) x.thread.join();
  }
  // Destroying a std::thread that is still joinable calls std::terminate, so the list has to be
  // emptied before the members go.
  ~Closers() { joinAll(); }

 private:
  // The flag is shared between this entry and its thread, because entries move when the vector
  // grows or erases while the thread may still be running.
  struct Closer {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  // Guards both threads_ and hooked_.
  std::mutex mutex_;
  std::vector<Closer> threads_;
  bool hooked_ = false;
};

}  // namespace

// Works on the text of the address and returns it untouched whenever a condition fails. With user
// "ana" and password "p/1", the part after "//" goes from "host/app" to "ana:p%2F1@host/app".
QString UrlWithCredentials(const QString& url, bool autentica, const QString& usuario,
                           const QString& senha) {
  if (!autentica || usuario.isEmpty() || senha.isEmpty()) return url;
  // The colon is part of the test, so an "rtmps:" address does not match and comes back unchanged.
  if (!url.contains(QLatin1String("rtmp:"), Qt::CaseInsensitive)) return url;
  const QString credenciais = usuario + QLatin1Char(':') + senha + QLatin1Char('@');
  // This compares with the unencoded text. An address that already carries the encoded form passes
  // this test but has its user information replaced further down, so applying the function twice
  // gives the same result.
  if (url.contains(credenciais, Qt::CaseInsensitive)) return url;
  const int barras = url.indexOf(QLatin1String("//"));
  if (barras < 0) return url;
  // User and password go in as URL components, percent-encoded: a "/", "#", "?" or "@" in a
  // password would otherwise end the host part early and send the credentials (and the stream)
  // to another host. Only the user information comes from QUrl; the rest of the address stays
  // as the operator typed it (QUrl would lower-case the scheme and the host).
  QUrl partes;
  partes.setUserName(usuario, QUrl::DecodedMode);
  partes.setPassword(senha, QUrl::DecodedMode);
  const QString userInfo = partes.userInfo(QUrl::FullyEncoded);
  // An address that already carries other user information gets ours in its place.
  QString resto = url.mid(barras + 2);
  // Finds where the host part ends: the first "/", "?" or "#", or the end of the text. An "@"
  // beyond that point belongs to the path or query and must not be taken for the end of a user
  // name.
  int fimAutoridade = resto.size();
  for (QChar c : {QLatin1Char('/'), QLatin1Char('?'), QLatin1Char('#')}) {
    const int i = resto.indexOf(c);
    if (i >= 0 && i < fimAutoridade) fimAutoridade = i;
  }
  // For "old:x@host/app" the host part ends at 10, the search back from 9 finds "@" at 5, and
  // removing 6 characters leaves "host/app". When the host part is empty the start position is -1,
  // which Qt reads as the last character, so the next line also requires fimAutoridade above 0.
  const int arroba = resto.lastIndexOf(QLatin1Char('@'), fimAutoridade - 1);
  if (fimAutoridade > 0 && arroba >= 0) resto.remove(0, arroba + 1);
  return url.left(barras + 2) + userInfo + QLatin1Char('@') + resto;
}

QString ReadStreamingPassword(const QString& prefixo) {
  const QString guardada = registrar(QStringLiteral("ler"), prefixo + QStringLiteral("senha"), {});
  // The test is on whether a result exists, not on its text, so a protected empty password comes
  // back empty and not as its stored form.
  if (auto clara = kv::secret::unprotect(guardada)) return *clara;
  return guardada;
}

// Creates the groups from top to bottom and connects the signals last. The initial values set
// while building therefore run no handler, and by the time a handler can run the controls of the
// other groups exist: EdXChange, for one, reads the aspect buttons and both codec lists.
TMStreamer::TMStreamer(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("MStreamer"));
  auto* raiz = new QVBoxLayout(this);

  buildCodecRows(raiz);

  MemoConfig_ = new QPlainTextEdit(this);
  MemoConfig_->setObjectName(QStringLiteral("MemoConfig"));
  MemoConfig_->setPlainText(QStringLiteral(
      "format='mpegts' protocol='udp://' \nvideo::codec='mpeg2video' video::b='2M' \n"
      "audio::codec='libmp3lame' audio::b='128K'"));
  raiz->addWidget(rotulo(QStringLiteral("Config"), this));
  raiz->addWidget(MemoConfig_);

  EdStreamUrl_ = new QLineEdit(urlInicial(), this);
  EdStreamUrl_->setObjectName(QStringLiteral("EdStreamUrl"));
  // QLineEdit has no signal for a mouse click, so eventFilter watches for presses and double
  // clicks.
  EdStreamUrl_->installEventFilter(this);
  auto* linhaUrl = new QHBoxLayout;
  linhaUrl->addWidget(rotulo(QStringLiteral("URL"), this));
  linhaUrl->addWidget(EdStreamUrl_);
  raiz->addLayout(linhaUrl);

  buildSizeGroup(raiz);
  buildBitRateGroup(raiz);
  buildAuthenticationGroup(raiz);
  buildSrtPanel(raiz);

  // Buttons, state and auto-connect.
  auto* BtSaveConfig = new QPushButton(QStringLiteral("Save config"), this);
  BtSaveConfig->setObjectName(QStringLiteral("BtSaveConfig"));
  auto* BtLoadConfig = new QPushButton(QStringLiteral("Load config"), this);
  BtLoadConfig->setObjectName(QStringLiteral("BtLoadConfig"));
  BtStreaming_ = new QPushButton(QStringLiteral("Start Streaming"), this);
  BtStreaming_->setObjectName(QStringLiteral("BtStreaming"));
  EdStatus_ = new QLineEdit(QStringLiteral("STATUS"), this);
  EdStatus_->setObjectName(QStringLiteral("EdStatus"));
  EdStatus_->setReadOnly(true);
  EdStatus_->setStyleSheet(QStringLiteral("QLineEdit { color: white; background: navy; }"));
  {
    QFont f = EdStatus_->font();
    f.setCapitalization(QFont::AllUppercase);
    EdStatus_->setFont(f);
  }
  ChkAuto_ = new QCheckBox(QStringLiteral("Auto connect"), this);
  ChkAuto_->setObjectName(QStringLiteral("ChkAuto"));
  TimerStreaming_ = new QTimer(this);
  TimerStreaming_->setObjectName(QStringLiteral("TimerStreaming"));
  // Ten seconds between automatic checks. The timer does not start here; ticking ChkAuto_, or a
  // press of the streaming button while it is ticked, starts it.
  TimerStreaming_->setInterval(10000);
  auto* layBt = new QHBoxLayout;
  layBt->addWidget(BtSaveConfig);
  layBt->addWidget(BtLoadConfig);
  layBt->addWidget(BtStreaming_);
  layBt->addWidget(EdStatus_);
  layBt->addWidget(ChkAuto_);
  raiz->addLayout(layBt);

  // Operator actions. List boxes react only to the operator (activated); loads from code
  // run nothing, exactly as the stored values expect.
  connect(formats_, &QComboBox::activated, this, [this] { formatsTouched_ = true; formatsChange(); });
  connect(videocodec_, &QComboBox::activated, this, [this] { formatsTouched_ = true; videocodecChange(); });
  connect(CBVideoBitRate_, &QComboBox::activated, this, [this] { formatsTouched_ = true; videocodecChange(); });
  connect(audiocodec_, &QComboBox::activated, this, [this] { formatsTouched_ = true; audiocodecChange(); });
  connect(CBAudioBitRate_, &QComboBox::activated, this, [this] { formatsTouched_ = true; audiocodecChange(); });
  // Stepping writes the edit, whose textChanged then recalculates the height. Nothing runs the
  // other way: a width typed in EdX_ leaves the spin box where it was.
  connect(UpDownX_, &QSpinBox::valueChanged, this, [this](int v) { EdX_->setText(QString::number(v)); });
  connect(EdX_, &QLineEdit::textChanged, this, [this] { EdXChange(); });
  // idClicked and the check boxes' clicked fire for the operator, not for setChecked, so carregar
  // has to call the matching handlers itself after restoring them.
  connect(RgAspecto_, &QButtonGroup::idClicked, this, [this] { EdXChange(); });
  connect(EdSRT_, &QLineEdit::textChanged, this, [this] { EdSRTChange(); });
  connect(EdSrtPort_, &QLineEdit::textChanged, this, [this] { EdSRTChange(); });
  connect(RGModeSrt_, &QButtonGroup::idClicked, this, [this] { RGModeSrtClick(); });
  connect(ChkAutentica_, &QCheckBox::clicked, this, [this] { ChkAutenticaClick(); });
  // textEdited ignores changes made by code, so clearing the field after a failed read does not
  // drop the mark that protects the stored password.
  connect(EdSenha_, &QLineEdit::textEdited, this, [this] { senhaIlegivel_ = false; });
  connect(BtSaveConfig, &QPushButton::clicked, this, [this] { BtSaveConfigClick(); });
  connect(BtLoadConfig, &QPushButton::clicked, this, [this] { BtLoadConfigClick(); });
  connect(BtStreaming_, &QPushButton::clicked, this, [this] { BtStreamingClick(); });
  connect(ChkAuto_, &QCheckBox::clicked, this, [this] { ChkAutoClick(); });
  connect(TimerStreaming_, &QTimer::timeout, this, [this] { TimerStreamingTimer(); });
}

// Format and codecs, each with its property button.
void TMStreamer::buildCodecRows(QVBoxLayout* column) {
  auto* grade = new QGridLayout;
  // Builds one row and stores the new list through the reference to the member pointer. The list
  // gets the event filter so that a press on it counts as touching the settings.
  auto linha = [&](int r, const QString& texto, QComboBox*& combo, const char* nomeCombo,
                   const char* nomeBotao, const char* tipo) {
    combo = new QComboBox(this);
    combo->setObjectName(QLatin1String(nomeCombo));
    combo->setEditable(false);
    combo->installEventFilter(this);
    auto* bt = new QPushButton(QStringLiteral("Props"), this);
    bt->setObjectName(QLatin1String(nomeBotao));
    // Captures the pointer and not a copy of the text, so tipo must outlive the button. The string
    // literals passed below do.
    connect(bt, &QPushButton::clicked, this, [this, tipo] { BtPropsClick(tipo); });
    grade->addWidget(rotulo(texto, this), r, 0);
    grade->addWidget(combo, r, 1);
    grade->addWidget(bt, r, 2);
  };
  linha(0, QStringLiteral("Format"), formats_, "formats", "BTFormatProps", "format");
  linha(1, QStringLiteral("Video"), videocodec_, "videocodec", "BTVideoCodecProps", "format::video");
  linha(2, QStringLiteral("Audio"), audiocodec_, "audiocodec", "BTAudioCodecProps", "format::audio");
  column->addLayout(grade);
}

// Picture size: the aspect, the width typed or stepped, the height that follows.
void TMStreamer::buildSizeGroup(QVBoxLayout* column) {
  auto* GroupBox1 = new QGroupBox(QStringLiteral("Video size"), this);
  GroupBox1->setObjectName(QStringLiteral("GroupBox1"));
  auto* caixaAspecto = new QGroupBox(QStringLiteral("R.A"), GroupBox1);
  caixaAspecto->setObjectName(QStringLiteral("RgAspecto"));
  RgAspecto_ = new QButtonGroup(caixaAspecto);
  auto* layAspecto = new QHBoxLayout(caixaAspecto);
  for (const QString& t : {QStringLiteral("16:9"), QStringLiteral("4:3")}) {
    auto* rb = new QRadioButton(t, caixaAspecto);
    // The id is the number of buttons already in the group, so they become 0 for 16:9 and 1 for
    // 4:3. EdXChange tests these ids and they are also what gets stored, so reordering the list
    // changes the meaning of saved settings.
    RgAspecto_->addButton(rb, RgAspecto_->buttons().size());
    layAspecto->addWidget(rb);
  }
  RgAspecto_->button(0)->setChecked(true);
  EdX_ = new QLineEdit(QStringLiteral("1280"), GroupBox1);
  EdX_->setObjectName(QStringLiteral("EdX"));
  EdX_->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), EdX_));
  UpDownX_ = new QSpinBox(GroupBox1);
  UpDownX_->setObjectName(QStringLiteral("UpDownX"));
  // The range applies to the arrows and to a loaded width, not to what is typed in EdX_, whose
  // validator accepts any digits.
  UpDownX_->setRange(80, 1920);
  UpDownX_->setSingleStep(80);
  UpDownX_->setValue(1280);
  UpDownX_->setButtonSymbols(QAbstractSpinBox::UpDownArrows);
  UpDownX_->setFixedWidth(24);
  EdY_ = new QLineEdit(QStringLiteral("720"), GroupBox1);
  EdY_->setObjectName(QStringLiteral("EdY"));
  EdY_->setReadOnly(true);
  auto* layTam = new QHBoxLayout(GroupBox1);
  layTam->addWidget(caixaAspecto);
  layTam->addWidget(rotulo(QStringLiteral("X"), GroupBox1));
  layTam->addWidget(EdX_);
  layTam->addWidget(UpDownX_);
  layTam->addWidget(rotulo(QStringLiteral("Y"), GroupBox1));
  layTam->addWidget(EdY_);
  column->addWidget(GroupBox1);
}

// Bit rates of picture and sound.
void TMStreamer::buildBitRateGroup(QVBoxLayout* column) {
  auto* GroupBox4 = new QGroupBox(QStringLiteral("Bitrate"), this);
  GroupBox4->setObjectName(QStringLiteral("GroupBox4"));
  CBVideoBitRate_ = new QComboBox(GroupBox4);
  CBVideoBitRate_->setObjectName(QStringLiteral("CBVideoBitRate"));
  // Kilobits per second, turned into the codec's text form by videocodecChange. Saving and loading
  // go by the text and not the position, so entries can be inserted without upsetting stored
  // settings.
  CBVideoBitRate_->addItems({"100", "150", "200", "300", "400", "500", "750", "1000", "2000",
                             "3000", "4000", "5000", "6000", "7000", "8000", "9000", "10000",
                             "15000", "20000", "30000", "50000", "75000", "10000"});
  CBVideoBitRate_->setCurrentIndex(CBVideoBitRate_->findText(QStringLiteral("5000")));
  CBVideoBitRate_->installEventFilter(this);
  CBAudioBitRate_ = new QComboBox(GroupBox4);
  CBAudioBitRate_->setObjectName(QStringLiteral("CBAudioBitRate"));
  // audiocodecChange sends the chosen number as the audio codec's "b" attribute with a K after it:
  // 64 becomes "64K".
  CBAudioBitRate_->addItems({"32", "44", "48", "64", "128", "256"});
  CBAudioBitRate_->setCurrentIndex(CBAudioBitRate_->findText(QStringLiteral("64")));
  CBAudioBitRate_->installEventFilter(this);
  auto* layBit = new QHBoxLayout(GroupBox4);
  layBit->addWidget(rotulo(QStringLiteral("vídeo-Kbp/s"), GroupBox4));
  layBit->addWidget(CBVideoBitRate_);
  layBit->addWidget(rotulo(QStringLiteral("audio-Khz"), GroupBox4));
  layBit->addWidget(CBAudioBitRate_);
  column->addWidget(GroupBox4);
}

// The destination's user and password.
void TMStreamer::buildAuthenticationGroup(QVBoxLayout* column) {
  GrAutentica_ = new QGroupBox(QStringLiteral("Streaming"), this);
  GrAutentica_->setObjectName(QStringLiteral("GrAutentica"));
  ChkAutentica_ = new QCheckBox(QStringLiteral("Autenticado"), GrAutentica_);
  ChkAutentica_->setObjectName(QStringLiteral("ChkAutentica"));
  EdUsuario_ = new QLineEdit(GrAutentica_);
  EdUsuario_->setObjectName(QStringLiteral("EdUsuario"));
  EdSenha_ = new QLineEdit(GrAutentica_);
  EdSenha_->setObjectName(QStringLiteral("EdSenha"));
  EdSenha_->setEchoMode(QLineEdit::Password);
  // Both fields follow the check box, which starts unticked; ChkAutenticaClick opens and closes
  // them.
  EdUsuario_->setEnabled(false);
  EdSenha_->setEnabled(false);
  auto* layAut = new QHBoxLayout(GrAutentica_);
  layAut->addWidget(ChkAutentica_);
  layAut->addWidget(rotulo(QStringLiteral("Usuário"), GrAutentica_));
  layAut->addWidget(EdUsuario_);
  layAut->addWidget(rotulo(QStringLiteral("Senha"), GrAutentica_));
  layAut->addWidget(EdSenha_);
  column->addWidget(GrAutentica_);
}

// The SRT address, shown only for SRT formats.
void TMStreamer::buildSrtPanel(QVBoxLayout* column) {
  PanelSRT_ = new QWidget(this);
  PanelSRT_->setObjectName(QStringLiteral("PanelSRT"));
  EdSRT_ = new QLineEdit(PanelSRT_);
  EdSRT_->setObjectName(QStringLiteral("EdSRT"));
  EdSrtPort_ = new QLineEdit(QStringLiteral("5555"), PanelSRT_);
  EdSrtPort_->setObjectName(QStringLiteral("EdSrtPort"));
  EdSrtPort_->setValidator(
      new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), EdSrtPort_));
  auto* caixaModo = new QGroupBox(QStringLiteral("SRT mode"), PanelSRT_);
  caixaModo->setObjectName(QStringLiteral("RGModeSrt"));
  RGModeSrt_ = new QButtonGroup(caixaModo);
  auto* layModo = new QHBoxLayout(caixaModo);
  for (const QString& t : {QStringLiteral("Caller"), QStringLiteral("Listener"),
                           QStringLiteral("Rendezvous")}) {
    auto* rb = new QRadioButton(t, caixaModo);
    // Ids 0, 1 and 2 in this order; EdSRTChange picks the URL's mode by them and they are stored
    // as srt_mode_tx.
    RGModeSrt_->addButton(rb, RGModeSrt_->buttons().size());
    layModo->addWidget(rb);
  }
  RGModeSrt_->button(0)->setChecked(true);
  auto* laySrt = new QHBoxLayout(PanelSRT_);
  laySrt->addWidget(rotulo(QStringLiteral("SRT"), PanelSRT_));
  laySrt->addWidget(rotulo(QStringLiteral("Host"), PanelSRT_));
  laySrt->addWidget(EdSRT_);
  laySrt->addWidget(rotulo(QStringLiteral("Port"), PanelSRT_));
  laySrt->addWidget(EdSrtPort_);
  laySrt->addWidget(caixaModo);
  // formatsChange shows the panel when the writer's current format name contains "SRT".
  PanelSRT_->setVisible(false);
  column->addWidget(PanelSRT_);
}

// Does not call closeObjects(). A writer still held is released on the thread that destroys the
// form, so call closeObjects() first when that wait must not happen here.
TMStreamer::~TMStreamer() = default;

QString TMStreamer::urlInicial() const {
  return QStringLiteral("rtmp://live.example.com/app/stream-key");
}

// Only observes: each event still goes on to the control. Qt sends a press before a double click,
// so a double click on an empty URL first fills it, then clears and fills it again. A press on a
// list sets formatsTouched_ even if the operator then picks nothing new.
bool TMStreamer::eventFilter(QObject* watched, QEvent* event) {
  const auto tipo = event->type();
  if (watched == EdStreamUrl_) {
    if (tipo == QEvent::MouseButtonPress) EdStreamUrlClick();
    if (tipo == QEvent::MouseButtonDblClick) EdStreamUrlDblClick();
  } else if (tipo == QEvent::MouseButtonPress &&
             (watched == formats_ || watched == videocodec_ || watched == audiocodec_ ||
              watched == CBVideoBitRate_ || watched == CBAudioBitRate_)) {
    formatsTouched_ = true;
  }
  return QWidget::eventFilter(watched, event);
}

// Refills both codec lists from the writer as it is currently set, so the callers set the format
// first. If the count fails, n stays 0 and the list is left empty with no selection. Otherwise the
// first codec is selected, which discards any earlier choice. No handler runs, since these changes
// do not emit activated.
void TMStreamer::encherCodecs() {
  for (auto [combo, tipo] : {std::pair{videocodec_, "format::video"},
                             std::pair{audiocodec_, "format::audio"}}) {
    combo->clear();
    if (!myConfig) continue;
    int n = 0;
    kv::log::ifFailed(kLog, "ConfigGetCount", myConfig->ConfigGetCount(tipo, n), kv::log::Level::Debug);
    for (int i = 0; i < n; ++i) {
      std::string nome, descricao;
      if (myConfig->ConfigGetByIndex(tipo, i, nome, descricao).ok())
        combo->addItem(QString::fromStdString(nome));
    }
    combo->setCurrentIndex(combo->count() > 0 ? 0 : -1);
  }
}

void TMStreamer::SetControlledObject(const std::shared_ptr<IMObject>& Obj,
                                     const QString& PlayListName) {
  // Set outside the try, so the stored settings are still read under the right keys if creating
  // the writer fails. The name "Canal" makes keys such as "Canal_format".
  m_PlayListName = PlayListName + QLatin1Char('_');
  try {
    m_objPlaylist = Obj;
    myWriterObj_ = MWriterCreate();
    myWriter = myWriterObj_.get();
    // The interface pointers share ownership of one writer, while myWriter is a plain pointer that
    // keeps nothing alive and must be cleared by hand.
    myObject = myWriterObj_;
    myConfig = myWriterObj_;
    formats_->clear();
    int n = 0;
    kv::log::ifFailed(kLog, "ConfigGetCount format", myConfig->ConfigGetCount("format", n), kv::log::Level::Debug);
    for (int i = 0; i < n; ++i) {
      std::string nome, descricao;
      if (myConfig->ConfigGetByIndex("format", i, nome, descricao).failed()) continue;
      MAttributesPtr atributos;
      if (myConfig->ConfigSet("format", nome, atributos).failed() || !atributos) continue;
      // Stays false when the attribute cannot be read, so such a format is left out unless its
      // name contains "Apple".
      bool rede = false;
      kv::log::ifFailed(kLog, "AttributesBoolGet network", atributos->AttributesBoolGet("network", rede), kv::log::Level::Debug);
      const QString texto = QString::fromStdString(nome);
      if (rede || texto.contains(QLatin1String("Apple"), Qt::CaseInsensitive))
        formats_->addItem(texto);
    }
    if (formats_->count() > 0) {
      // The loop above made each format current in turn to read its attributes, so the writer is
      // left on the last one tried. Setting the first listed format brings it back in line with
      // the list before the codecs are read.
      formats_->setCurrentIndex(0);
      MAttributesPtr atributos;
      kv::log::ifFailed(kLog, "ConfigSet format", myConfig->ConfigSet("format", formats_->currentText().toStdString(), atributos));
    }
    encherCodecs();
  } catch (const std::exception& e) {
    kv::log::warning(kLog, std::string("filling the streaming lists: ") + e.what());
  }
  carregar(true);
}

// Restores the controls in an order that matters, because several steps overwrite what others set.
// naLigacao is true for the first load and false for the Load button; it changes the default width
// (1920 or 320) and the moment the URL is restored.
void TMStreamer::carregar(bool naLigacao) {
  auto ler = [this](const char* campo, const QString& padrao = {}) {
    return registrar(QStringLiteral("ler"), m_PlayListName + QLatin1String(campo), padrao);
  };
  auto selecionarTexto = [](QComboBox* c, const QString& t) { c->setCurrentIndex(c->findText(t)); };
  // A stored position outside the list, for example 12 in a list of 10, selects nothing instead of
  // a wrong entry.
  auto selecionarIndice = [](QComboBox* c, int i) {
    c->setCurrentIndex(i >= 0 && i < c->count() ? i : -1);
  };
  try {
    // The bit rates come first because formatsChange may pass them on to the codecs.
    selecionarTexto(CBVideoBitRate_, ler("video_bitrate", QStringLiteral("5000")));
    selecionarTexto(CBAudioBitRate_, ler("audio_bitrate", QStringLiteral("64")));
    selecionarIndice(formats_, indiceGuardado(ler("format")));
    // Selecting by code does not run this handler. It must come before the codec positions are
    // restored, since it refills both lists and selects their first entries, and before the stored
    // text, since it rewrites MemoConfig_.
    formatsChange();
    selecionarIndice(videocodec_, indiceGuardado(ler("video_codec")));
    selecionarIndice(audiocodec_, indiceGuardado(ler("audio_codec")));
    MemoConfig_->setPlainText(ler("codec_config"));
    selecionarRadio(RGModeSrt_, indiceGuardado(ler("srt_mode_tx")));
    // In listener mode this puts the machine's own address in the host field, so the stored host
    // is restored after it. Host and port in turn rebuild the URL for SRT formats, so the stored
    // URL comes later still.
    RGModeSrtClick();
    EdSRT_->setText(ler("srt_host"));
    EdSrtPort_->setText(ler("srt_port"));
    selecionarRadio(RgAspecto_, indiceGuardado(ler("aspectRatio")));
    EdXChange();
    if (naLigacao) {
      // The range turns 0 into 80, so the stored width that follows normally counts as a change
      // and signals even if the box already held it.
      UpDownX_->setValue(0);
      UpDownX_->setValue(LenientInt(ler("largura"), 1920));
      EdStreamUrl_->setText(ler("stream_url"));
    } else {
      UpDownX_->setValue(LenientInt(ler("largura"), 320));
    }
    // The up-down stays put when it already holds the value; the edit must follow anyway.
    EdX_->setText(QString::number(UpDownX_->value()));
    ChkAutentica_->setChecked(LenientBool(ler("autentica_stream"), false));
    // Must run before the user and password are filled in, because it clears both when the box is
    // unticked.
    ChkAutenticaClick();
    EdUsuario_->setText(ler("usuario"));
    senhaIlegivel_ = false;
    // A try of its own, so that an unreadable password does not stop the steps after it.
    try {
      EdSenha_->setText(ReadStreamingPassword(m_PlayListName));
    } catch (const kv::secret::SecretError& e) {
      // Leave the stored value alone (see BtSaveConfigClick) and say why the field is empty.
      EdSenha_->clear();
      senhaIlegivel_ = true;
      kv::log::warning(kLog, std::string("stored streaming password: ") + e.what());
      kv::ui::messageBox(this, kv::ui::BoxKind::Warning, QStringLiteral("Streaming"),
                         QStringLiteral("Não foi possível ler a senha de streaming guardada.\n") +
                             QString::fromUtf8(e.what()));
    }
    if (!naLigacao) EdStreamUrl_->setText(ler("stream_url"));
  } catch (const std::exception& e) {
    kv::log::error(kLog, std::string("loading the streaming settings: ") + e.what());
    kv::ui::messageBox(this, kv::ui::BoxKind::Critical, QStringLiteral("Streaming"),
                       QStringLiteral("Erro ao ler a configuração de streaming.\n") +
                           QString::fromUtf8(e.what()));
  }
}

// Checks the button with this id, or none when the id does not exist, such as the -1 that
// checkedId() gives for an empty choice.
void TMStreamer::selecionarRadio(QButtonGroup* grupo, int indice) {
  if (auto* b = grupo->button(indice)) {
    b->setChecked(true);
    return;
  }
  // An exclusive group does not let its checked button be unchecked, so exclusivity is lifted
  // while they are cleared.
  grupo->setExclusive(false);
  for (auto* b : grupo->buttons()) b->setChecked(false);
  grupo->setExclusive(true);
}

// Makes the selected format current in the writer, refills the codec lists for it and rewrites the
// configuration text. Returns at once when there is no configuration object, as after
// closeObjects().
void TMStreamer::formatsChange() {
  if (!myConfig) return;
  MAttributesPtr atributos;
  kv::log::ifFailed(kLog, "ConfigSet format", myConfig->ConfigSet("format", formats_->currentText().toStdString(), atributos));
  encherCodecs();
  std::string tudo;
  kv::log::ifFailed(kLog, "ConfigGetAll", myConfig->ConfigGetAll(1, tudo), kv::log::Level::Debug);
  MemoConfig_->setPlainText(QString::fromStdString(tudo));
  std::string nome;
  // The name is read back from the writer, so the SRT and Apple tests follow the format it really
  // holds.
  kv::log::ifFailed(kLog, "ConfigGet format", myConfig->ConfigGet("format", nome, atributos), kv::log::Level::Debug);
  const QString strFormat = QString::fromStdString(nome);
  if (EdStreamUrl_->text().isEmpty() && strFormat.contains(QLatin1String("Apple"), Qt::CaseInsensitive))
    EdStreamUrl_->setText(QStringLiteral("live.m3u8"));
  videocodecChange();
  const bool srt = strFormat.contains(QLatin1String("SRT"), Qt::CaseInsensitive);
  PanelSRT_->setVisible(srt);
  // For SRT the URL is composed from the host, port and mode fields, so it cannot be typed
  // directly.
  EdStreamUrl_->setEnabled(!srt);
}

void TMStreamer::videocodecChange() {
  // carregar reaches this point through EdXChange after restoring the stored text. Without the
  // formatsTouched_ test that text would be replaced by one built from the controls.
  if (!formatsTouched_ || !myConfig) return;
  bool ok = false;
  int n = CBVideoBitRate_->currentText().toInt(&ok);
  if (!ok) n = 512;
  // Up to 1000 the number keeps its unit, above that it becomes whole megabits: 750 gives "750K",
  // 1000 gives "1000K" and 5000 gives "5M". The division drops any remainder, so a new entry such
  // as 2500 would be sent as "2M".
  const QString taxa = n <= 1000 ? CBVideoBitRate_->currentText() + QLatin1Char('K')
                                 : QString::number(n / 1000) + QLatin1Char('M');
  const QString tamanho = EdX_->text() + QLatin1Char('X') + EdY_->text();
  MAttributesPtr atributos;
  kv::log::ifFailed(kLog, "ConfigSet format::video", myConfig->ConfigSet("format::video", videocodec_->currentText().toStdString(), atributos));
  // A copied stream keeps the buffer's own rate and size: there is nothing to set.
  if (atributos && videocodec_->currentText() != QLatin1String(kCopyCodecName)) {
    kv::log::ifFailed(kLog, "AttributesStringSet b", atributos->AttributesStringSet("b", taxa.toStdString()));
    kv::log::ifFailed(kLog, "AttributesStringSet video_size", atributos->AttributesStringSet("video_size", tamanho.toStdString()));
  }
  std::string tudo;
  kv::log::ifFailed(kLog, "ConfigGetAll", myConfig->ConfigGetAll(1, tudo), kv::log::Level::Debug);
  MemoConfig_->setPlainText(QString::fromStdString(tudo));
  // The audio codec is applied again after each video change, so the text ends up holding both.
  audiocodecChange();
}

void TMStreamer::audiocodecChange() {
  if (!formatsTouched_ || !myConfig) return;
  MAttributesPtr atributos;
  kv::log::ifFailed(kLog, "ConfigSet format::audio", myConfig->ConfigSet("format::audio", audiocodec_->currentText().toStdString(), atributos));
  if (atributos && audiocodec_->currentText() != QLatin1String(kCopyCodecName))
    kv::log::ifFailed(kLog, "AttributesStringSet b", atributos->AttributesStringSet("b", (CBAudioBitRate_->currentText() + QLatin1Char('K')).toStdString()));
  std::string tudo;
  kv::log::ifFailed(kLog, "ConfigGetAll", myConfig->ConfigGetAll(1, tudo), kv::log::Level::Debug);
  MemoConfig_->setPlainText(QString::fromStdString(tudo));
}

// Divides before multiplying, so the height is a multiple of 9 or 3: 1280 gives 80 * 9 = 720, 1000
// gives 62 * 9 = 558, and 640 at 4:3 gives 160 * 3 = 480. With no aspect selected, 16:9 applies.
void TMStreamer::EdXChange() {
  const int x = LenientInt(EdX_->text(), 0);
  EdY_->setText(QString::number(RgAspecto_->checkedId() == 1 ? (x / 4) * 3 : (x / 16) * 9));
  videocodecChange();
}

// Rewrites the whole URL at each change of host, port or mode, but only while an SRT format is
// selected. With no mode selected the URL stays as it is.
void TMStreamer::EdSRTChange() {
  if (!formats_->currentText().contains(QLatin1String("SRT"), Qt::CaseInsensitive)) return;
  const QString base = QStringLiteral("srt://") + EdSRT_->text() + QLatin1Char(':') + EdSrtPort_->text();
  switch (RGModeSrt_->checkedId()) {
    case 0: EdStreamUrl_->setText(base + QStringLiteral("?mode=caller")); break;
    case 1: EdStreamUrl_->setText(base + QStringLiteral("?mode=listener")); break;
    case 2:
      EdStreamUrl_->setText(base + QStringLiteral("?mode=rendezvous&localip=") + GetLocalIP({}));
      break;
    default: break;
  }
}

// Listener mode fills in this machine's address. Setting the host already rebuilds the URL if the
// text changed; the explicit call covers the other modes and an unchanged host.
void TMStreamer::RGModeSrtClick() {
  if (RGModeSrt_->checkedId() == 1) EdSRT_->setText(GetLocalIP({}));
  EdSRTChange();
}

void TMStreamer::ChkAutenticaClick() {
  const bool marcado = ChkAutentica_->isChecked();
  EdUsuario_->setEnabled(marcado);
  EdSenha_->setEnabled(marcado);
  if (!marcado) {
    EdUsuario_->clear();
    EdSenha_->clear();
    // Unticking ends the protection of an unreadable password: the next save writes the now empty
    // field over the stored value.
    senhaIlegivel_ = false;
  }
}

// Pushes the text into the writer first, so that edits made by hand are in force when the
// attributes open. If the writer refuses the text, a warning is logged and the editor shows the
// writer's own settings. The text is read back however the dialog was closed.
void TMStreamer::BtPropsClick(const char* tipo) {
  if (!myConfig) return;
  const MResult r = myConfig->ConfigSetAll(MemoConfig_->toPlainText().toStdString());
  if (r.failed()) kv::log::warning(kLog, "configuration string not taken: " + r.message);
  std::string nome;
  MAttributesPtr atributos;
  kv::log::ifFailed(kLog, "ConfigGet", myConfig->ConfigGet(tipo, nome, atributos), kv::log::Level::Debug);
  TFRmAttributes editor(this);
  editor.setWindowTitle(QString::fromStdString(nome));
  editor.WriterProps = atributos;
  editor.UpdateList();
  editor.exec();
  std::string tudo;
  kv::log::ifFailed(kLog, "ConfigGetAll", myConfig->ConfigGetAll(1, tudo), kv::log::Level::Debug);
  MemoConfig_->setPlainText(QString::fromStdString(tudo));
}

void TMStreamer::EdStreamUrlClick() {
  if (!EdStreamUrl_->text().isEmpty()) return;
  // Goes by position in the filtered list and not by name, so changing which formats
  // SetControlledObject lists also shifts these prefixes. Other positions leave the field empty.
  switch (formats_->currentIndex()) {
    case 0: case 3: case 4: EdStreamUrl_->setText(QStringLiteral("rtmp://")); break;
    case 1: EdStreamUrl_->setText(QStringLiteral("udp://")); break;
    case 2: EdStreamUrl_->setText(QStringLiteral("rtsp://")); break;
    case 5: EdStreamUrl_->setText(QStringLiteral("http://")); break;
    // The playlist goes into the working folder: a drive path means nothing here.
    case 9: EdStreamUrl_->setText(QStringLiteral("live.m3u8")); break;
    default: break;
  }
}

void TMStreamer::EdStreamUrlDblClick() {
  // Cleared first because EdStreamUrlClick fills only an empty field.
  EdStreamUrl_->clear();
  EdStreamUrlClick();
}

QString TMStreamer::UrlWithCredentials(const QString& url) const {
  // The leading :: selects the free function; without it the name would find this one-argument
  // member and the call would not compile.
  return ::UrlWithCredentials(url, ChkAutentica_->isChecked(), EdUsuario_->text(), EdSenha_->text());
}

void TMStreamer::BtSaveConfigClick() {
  // The prefix is empty only until SetControlledObject runs, since that adds an underscore even to
  // an empty name.
  if (m_PlayListName.isEmpty()) return;
  try {
    // Protect first: when the key is unusable nothing is written, so nothing is half-saved.
    std::optional<QString> senha;
    // Left without a value when the stored password could not be read, and then the "senha" key is
    // skipped below.
    if (!senhaIlegivel_) senha = kv::secret::protect(EdSenha_->text());
    auto gravar = [this](const char* campo, const QString& valor) {
      registrar(QStringLiteral("escrever"), m_PlayListName + QLatin1String(campo), valor);
    };
    gravar("srt_mode_tx", QString::number(RGModeSrt_->checkedId()));
    gravar("format", QString::number(formats_->currentIndex()));
    gravar("video_codec", QString::number(videocodec_->currentIndex()));
    gravar("audio_codec", QString::number(audiocodec_->currentIndex()));
    gravar("codec_config", MemoConfig_->toPlainText());
    gravar("stream_url", EdStreamUrl_->text());
    gravar("video_bitrate", CBVideoBitRate_->currentText());
    gravar("audio_bitrate", CBAudioBitRate_->currentText());
    gravar("autentica_stream", CheckBoxText(ChkAutentica_->isChecked()));
    gravar("usuario", EdUsuario_->text());
    if (senha) gravar("senha", *senha);
    gravar("aspectRatio", QString::number(RgAspecto_->checkedId()));
    // Saves the typed width, not the spin box's. On loading it passes through the spin box, which
    // holds it between 80 and 1920.
    gravar("largura", EdX_->text());
    gravar("srt_host", EdSRT_->text());
    gravar("srt_port", EdSrtPort_->text());
  } catch (const std::exception& e) {
    kv::log::error(kLog, std::string("saving the streaming settings: ") + e.what());
    kv::ui::messageBox(this, kv::ui::BoxKind::Critical, QStringLiteral("Streaming"),
                       QStringLiteral("Erro ao gravar a configuração de streaming.\n") +
                           QString::fromUtf8(e.what()));
  }
}

void TMStreamer::BtLoadConfigClick() {
  if (m_PlayListName.isEmpty()) return;
  carregar(false);
}

void TMStreamer::mostrarEstado() {
  // What is shown when there is no writer.
  eMState estado = eMS_Closed;
  if (myObject) kv::log::ifFailed(kLog, "ObjectStateGet", myObject->ObjectStateGet(estado), kv::log::Level::Debug);
  EdStatus_->setText(GetStateTXString(static_cast<uint32_t>(estado)));
}

// One button for both start and stop: PressStops decides from the writer's state. Stopping drops
// the writer, so the next press creates a fresh one.
void TMStreamer::BtStreamingClick() {
  if (!myWriter) {
    // myConfig is not renewed here. The lists go on working with the writer they were filled from,
    // and the new one gets its settings from the text passed to StartWriter.
    myWriterObj_ = MWriterCreate();
    myWriter = myWriterObj_.get();
    myObject = myWriterObj_;
  }
  mostrarEstado();
  if (kv::streaming::PressStops(*myObject)) {
    kv::streaming::StopWriter(*myWriterObj_);
    myWriter = nullptr;
    myObject.reset();
    myWriterObj_.reset();
    BtStreaming_->setText(QStringLiteral("Start streaming"));
    EdStatus_->setText(QStringLiteral("Encerrado"));
  } else {
    const QString url = EdStreamUrl_->text();
    // Takes the address twice, with the credentials and as typed. The field itself is not changed,
    // so the password does not end up on screen or in the saved stream_url.
    kv::streaming::StartWriter(*myWriterObj_, UrlWithCredentials(url), MemoConfig_->toPlainText(), m_objPlaylist, url);
    BtStreaming_->setText(QStringLiteral("Stop Streaming"));
    mostrarEstado();
  }
  TimerStreaming_->setInterval(10000);
  // start() begins a new ten-second count, so the next check comes a full interval after this
  // press. After a manual stop the timer may keep running, but without a writer its handler does
  // nothing, so the stream stays stopped until the next press.
  if (ChkAuto_->isChecked())
    TimerStreaming_->start();
  else
    TimerStreaming_->stop();
}

void TMStreamer::ChkAutoClick() {
  if (ChkAuto_->isChecked())
    TimerStreaming_->start();
  else
    TimerStreaming_->stop();
}

void TMStreamer::TimerStreamingTimer() {
  // A null writer means the operator stopped the stream or the form was closed, and neither is to
  // be undone automatically.
  if (!myObject || !kv::streaming::CloseWhenNotTransmitting(*myObject, EdStatus_)) return;
  // Rebuilt as the window's stream is: a fresh writer, started by the next press.
  myWriter = nullptr;
  myObject.reset();
  myWriterObj_.reset();
  BtStreamingClick();
}

// Moving the pointers out leaves the members null, so the handlers that test myConfig return early
// from here on.
void TMStreamer::closeObjects() {
  // The close may wait on the network; the dialog closing must not. The thread is joined at
  // the end of the process, so it never runs on while the libraries it uses are torn down.
  auto objetos = std::make_shared<std::tuple<decltype(myWriterObj_), decltype(myObject), decltype(myConfig)>>(
      std::move(myWriterObj_), std::move(myObject), std::move(myConfig));
  // The closure holds the tuple through a shared pointer, so copies made by std::function refer to
  // the same objects. Emptying it at the end releases them on this thread, which keeps a slow
  // destructor away from the interface. After a manual stop there may be no object to close, only
  // references to release.
  Closers::instance().add([objetos] {
    if (auto& o = std::get<1>(*objetos)) kv::log::ifFailed(kLog, "ObjectClose", o->ObjectClose());
    *objetos = {};
  });
  // The moves do not touch this plain pointer. Left set, it would make BtStreamingClick skip
  // creating a writer and then dereference the null myObject.
  myWriter = nullptr;
  TimerStreaming_->stop();
}

// Can be called repeatedly; a later call waits only for the forms closed since the previous one.
void JoinStreamingClosers() { Closers::instance().joinAll(); }
