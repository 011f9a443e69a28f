/*
 * Builds the skip editor's panel: a looping preview of the buffer file, the IN and OUT marks, the
 * action choice and the list of saved skips. start opens the player and copies the active skip
 * into spanIn_ and spanOut_; the mark buttons change these copies, not the active skip. Saving and
 * removing go through AddEntry and RemoveEntry, after which carregaListBox rebuilds the rows from
 * SkipArray. A 100 ms timer polls the player for its state and position and, in "Editado", jumps
 * over the marked span. CloseObject stops the timer and releases the player, at the latest in the
 * destructor.
 */
#include "skip/TFileInput.h"

#include "config/Settings.h"
#include "platform/Log.h"
#include "platform/LogResult.h"
#include "platform/TimeTexts.h"
#include "skip/SkipState.h"
#include "skip/SkipList.h"
#include "ui/Dialogs.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QEvent>
#include <QFileInfo>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpressionValidator>
#include <QSlider>
#include <QStyledItemDelegate>
#include <QTimer>
#include <QTreeWidget>

#include <cmath>

namespace {

constexpr std::string_view kLog = "skip";
// The seek bar and the volume bar run from 0 to this.
constexpr int kBarMax = 300;
// Marking IN above this position keeps one second of margin before it.
constexpr double kMargemIN = 3.0;
// "Editado" starts this long before the skip.
constexpr double kPreRollEditado = 5.0;

// A report list with grid lines: each cell's right and bottom edges drawn over what the cell
// shows, so that the selection and the red of an overlapping row stay as they are.
class GridLineDelegate final : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    QStyledItemDelegate::paint(painter, option, index);
    // The view draws the next cells with the same painter, so the pen must not stay changed.
    painter->save();
    painter->setPen(QColor::fromRgb(TFileInput::kGridLine));
    const QRect r = option.rect;
    painter->drawLine(r.topRight(), r.bottomRight());
    painter->drawLine(r.bottomLeft(), r.bottomRight());
    painter->restore();
  }
};

// The object name is more than a label for debugging: the style sheets set in the constructor
// select their widget by it, as in "#TempoAtual".
QLabel* rotulo(QWidget* pai, const char* nome, const QString& texto, const QRect& g) {
  auto* l = new QLabel(texto, pai);
  l->setObjectName(QLatin1String(nome));
  l->setGeometry(g);
  return l;
}

QPushButton* botao(QWidget* pai, const char* nome, const QString& texto, const QRect& g) {
  auto* b = new QPushButton(texto, pai);
  b->setObjectName(QLatin1String(nome));
  b->setGeometry(g);
  // A click on a button leaves the keyboard focus where it was.
  b->setFocusPolicy(Qt::NoFocus);
  return b;
}

// A read that throws is logged and answered with the key's fallback, so the editor still opens
// when the settings cannot be read.
QString readLogged(const kv::config::StoredKey& key) {
  try {
    return kv::config::readValue(key);
  } catch (const std::exception& e) {
    kv::log::warning(kLog, QStringLiteral("\"%1\" not read: %2").arg(QLatin1String(key.name), QString::fromLocal8Bit(e.what())));
    return QString::fromLatin1(key.fallback);
  }
}

// A write that throws is logged and not passed on: the caller carries on without knowing, and the
// setting is not stored.
void writeLogged(const kv::config::StoredKey& key, const QString& value) {
  try {
    kv::config::writeValue(key, value);
  } catch (const std::exception& e) {
    kv::log::error(kLog, QStringLiteral("\"%1\" not stored: %2").arg(QLatin1String(key.name), QString::fromLocal8Bit(e.what())));
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------

SkipRadioGroup::SkipRadioGroup(const QString& title, const QStringList& items, QWidget* parent)
    : QWidget(parent), box_(new QGroupBox(title, this)), group_(new QButtonGroup(this)) {
  auto* fora = new QHBoxLayout(this);
  fora->setContentsMargins(0, 0, 0, 0);
  fora->addWidget(box_);
  auto* dentro = new QHBoxLayout(box_);
  dentro->setContentsMargins(6, 2, 6, 2);
  for (int i = 0; i < items.size(); ++i) {
    auto* r = new QRadioButton(items[i], box_);
    r->setObjectName(items[i]);
    r->setFocusPolicy(Qt::NoFocus);
    // The button's id is its place in `items`, which lets itemIndex return the checked id as the
    // index.
    group_->addButton(r, i);
    dentro->addWidget(r);
  }
  // `items` needs at least one text, since button(0) is null for an empty group. From here on one
  // button is checked, so itemIndex has a real index to return.
  group_->button(0)->setChecked(true);
  // idClicked answers clicks, not setChecked. A choice made by setItemIndex therefore raises no
  // signal, and its caller runs the click handler itself.
  connect(group_, &QButtonGroup::idClicked, this, &SkipRadioGroup::clicked);
}

int SkipRadioGroup::itemIndex() const { return group_->checkedId(); }

// True only when the choice really changed. The index already chosen and an index without a button
// both give false, which callers use to leave out the click handler.
bool SkipRadioGroup::setItemIndex(int index) {
  if (index == itemIndex() || !group_->button(index)) return false;
  group_->button(index)->setChecked(true);
  return true;
}

// ---------------------------------------------------------------------------------------------

TFileInput::TFileInput(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("FileInput1"));
  resize(kFrameWidth, kFrameHeight);
  setAttribute(Qt::WA_StyledBackground, true);

  // The top 31 pixels are covered by the editor window's edge; the preview starts below them.
  panelPreview = new QWidget(this);
  panelPreview->setObjectName(QStringLiteral("panelPreview"));
  panelPreview->setAttribute(Qt::WA_StyledBackground, true);
  panelPreview->setStyleSheet(QStringLiteral("#panelPreview { background-color: black; }"));
  constexpr int kAlturaBaixo = 268;
  panelPreview->setGeometry(0, 31, kFrameWidth, kFrameHeight - 31 - kAlturaBaixo);
  // Lets eventFilter see this widget's resizes, on which the preview has to be attached again.
  panelPreview->installEventFilter(this);

  PanelBottom = new QWidget(this);
  PanelBottom->setObjectName(QStringLiteral("PanelBottom"));
  PanelBottom->setGeometry(0, kFrameHeight - kAlturaBaixo, kFrameWidth, kAlturaBaixo);
  QWidget* p = PanelBottom;

  // Row 1: state, position, seek bar, Play, audio.
  LblState = rotulo(p, "LblState", QStringLiteral("State"), {6, 6, 70, 26});
  TempoAtual = rotulo(p, "TempoAtual", QStringLiteral("00:00:00:00"), {80, 6, 110, 26});
  TempoAtual->setStyleSheet(QStringLiteral("#TempoAtual { color: lime; background-color: black; font-family: monospace; }"));
  TempoAtual->setAlignment(Qt::AlignCenter);
  trackBarSeek = new QSlider(Qt::Horizontal, p);
  trackBarSeek->setObjectName(QStringLiteral("trackBarSeek"));
  trackBarSeek->setGeometry(196, 6, 350, 26);
  trackBarSeek->setRange(0, kBarMax);
  trackBarSeek->setValue(150);
  trackBarSeek->setFocusPolicy(Qt::NoFocus);
  // Lets eventFilter tell a drag by the operator from the timer moving the bar.
  trackBarSeek->installEventFilter(this);
  BtPlay = botao(p, "BtPlay", QStringLiteral("►"), {552, 4, 50, 30});
  BtPlay->setDefault(true);
  checkBoxAudio = new QCheckBox(QStringLiteral("audio pvw"), p);
  checkBoxAudio->setObjectName(QStringLiteral("checkBoxAudio"));
  checkBoxAudio->setGeometry(608, 6, 96, 26);
  checkBoxAudio->setFocusPolicy(Qt::NoFocus);
  trackBarVolume = new QSlider(Qt::Vertical, p);
  trackBarVolume->setObjectName(QStringLiteral("trackBarVolume"));
  trackBarVolume->setGeometry(712, 6, 26, 120);
  trackBarVolume->setRange(0, kBarMax);
  trackBarVolume->setValue(150);
  trackBarVolume->setFocusPolicy(Qt::NoFocus);
  trackBarVolume->installEventFilter(this);

  // Row 2: IN and OUT marks, fixed duration.
  btIN = botao(p, "btIN", QStringLiteral("◄"), {6, 40, 40, 30});
  // IN and OUT stay off until an action other than None is chosen; RGSkipClick switches them.
  btIN->setEnabled(false);
  LabelIN = rotulo(p, "LabelIN", QStringLiteral("00:00:00:00"), {50, 40, 110, 30});
  btOut = botao(p, "btOut", QStringLiteral("►"), {166, 40, 40, 30});
  btOut->setEnabled(false);
  LabelOUT = rotulo(p, "LabelOUT", QStringLiteral("00:00:00:00"), {210, 40, 110, 30});
  for (QLabel* l : {LabelIN, LabelOUT}) {
    l->setAlignment(Qt::AlignCenter);
    l->setStyleSheet(QStringLiteral("#%1 { color: lime; background-color: black; font-family: monospace; }").arg(l->objectName()));
  }
  rotulo(p, "LblDuracao", QStringLiteral("duração"), {330, 40, 60, 30});
  EdFileDuration = new QLineEdit(QStringLiteral("0"), p);
  EdFileDuration->setObjectName(QStringLiteral("EdFileDuration"));
  EdFileDuration->setGeometry(392, 40, 60, 30);
  EdFileDuration->setToolTip(QStringLiteral("duração"));
  // Up to six digits with no sign or separator. btINClick adds the number, as seconds, to the
  // marked position.
  EdFileDuration->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]{0,6}")), EdFileDuration));

  // Row 3: preview mode and action.
  RgIntervalo = new SkipRadioGroup(QStringLiteral("Preview"), {QStringLiteral("Completo"), QStringLiteral("Editado")}, p);
  RgIntervalo->setObjectName(QStringLiteral("RgIntervalo"));
  RgIntervalo->setGeometry(6, 78, 200, 52);
  RGSkip = new SkipRadioGroup(QStringLiteral("Ação"), {QStringLiteral("None"), QStringLiteral("ByPass"), QStringLiteral("Fade")}, p);
  RGSkip->setObjectName(QStringLiteral("RGSkip"));
  RGSkip->setGeometry(212, 78, 240, 52);

  // Row 4: Save, Cancel, Close, key help.
  BtConfirma = botao(p, "BtConfirma", QStringLiteral("Salvar"), {6, 140, 142, 34});
  BtConfirma->setEnabled(false);
  Btcancela = botao(p, "Btcancela", QStringLiteral("Cancelar"), {154, 140, 142, 34});
  Btcancela->setEnabled(false);
  BtFechar = botao(p, "BtFechar", QStringLiteral("Fechar"), {302, 140, 150, 34});
  rotulo(p, "LblAjudaQuadro", QStringLiteral("CTRL+<> move frame à frame"), {6, 184, 446, 22});
  rotulo(p, "LblAjudaVelocidade", QStringLiteral("SHIFT+<> move velocidade normal"), {6, 208, 446, 22});

  // The list, to the right of the marks.
  ListViewSKIP = new QTreeWidget(p);
  ListViewSKIP->setObjectName(QStringLiteral("ListViewSKIP"));
  ListViewSKIP->setGeometry(460, 40, 246, 220);
  ListViewSKIP->setColumnCount(3);
  ListViewSKIP->setHeaderLabels({QStringLiteral("IN"), QStringLiteral("OUT"), QStringLiteral("SKIP")});
  ListViewSKIP->setRootIsDecorated(false);
  ListViewSKIP->setSelectionBehavior(QAbstractItemView::SelectRows);
  ListViewSKIP->setSelectionMode(QAbstractItemView::SingleSelection);
  // Grid lines drawn by the cells themselves: a style sheet on the items would hide both the
  // selection and the red of overlapping rows.
  ListViewSKIP->setAlternatingRowColors(true);
  // setItemDelegate does not take ownership; the list deletes the delegate because it is its
  // parent.
  ListViewSKIP->setItemDelegate(new GridLineDelegate(ListViewSKIP));
  ListViewSKIP->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  ListViewSKIP->header()->setSectionsClickable(true);
  ListViewSKIP->header()->setStretchLastSection(true);
  ListViewSKIP->setColumnWidth(0, 86);
  ListViewSKIP->setColumnWidth(1, 86);

  TimerInputFile = new QTimer(this);
  TimerInputFile->setObjectName(QStringLiteral("TimerInputFile"));
  TimerInputFile->setInterval(100);

  connect(BtPlay, &QPushButton::clicked, this, &TFileInput::BtPlayClick);
  connect(TimerInputFile, &QTimer::timeout, this, &TFileInput::TimerInputFileTimer);
  // Both bars got their starting value of 150 before being connected, so building the panel sends
  // no seek and no volume to the player.
  connect(trackBarSeek, &QSlider::valueChanged, this, &TFileInput::trackBarSeekChange);
  connect(trackBarVolume, &QSlider::valueChanged, this, &TFileInput::trackBarVolumeChange);
  connect(checkBoxAudio, &QCheckBox::clicked, this, &TFileInput::checkBoxAudioClick);
  connect(RgIntervalo, &SkipRadioGroup::clicked, this, &TFileInput::RgIntervaloClick);
  connect(RGSkip, &SkipRadioGroup::clicked, this, &TFileInput::RGSkipClick);
  connect(btIN, &QPushButton::clicked, this, &TFileInput::btINClick);
  connect(btOut, &QPushButton::clicked, this, &TFileInput::btOutClick);
  connect(Btcancela, &QPushButton::clicked, this, &TFileInput::BtcancelaClick);
  connect(BtFechar, &QPushButton::clicked, this, &TFileInput::fecharPedido);
  connect(ListViewSKIP, &QTreeWidget::itemClicked, this, &TFileInput::ListViewSKIPClick);
  connect(ListViewSKIP->header(), &QHeaderView::sectionClicked, this, &TFileInput::ListViewSKIPColumnClick);
}

// The player is released while panelPreview, the window it draws in, still exists: child widgets
// are deleted later, in QWidget's destructor.
TFileInput::~TFileInput() { CloseObject(); }

// May be called again for another file: the old file object is closed and replaced, while the
// preview object is made once and kept. Failed player calls are logged and do not stop the rest,
// so the marks and the list are filled even when the file does not open.
void TFileInput::start(const QString& replay_file) {
  if (m_pFile) kv::log::ifFailed("skip", "ObjectClose", m_pFile->ObjectClose());
  videofile = replay_file;
  m_pFile = MFileCreate();
  // Further handles on the object m_pFile holds. They have to change together with it, here and in
  // CloseObject.
  m_pObject = m_pFile;
  m_pFormat = m_pFile;
  m_pProps = m_pFile;
  if (!m_pPreview) {
    m_pPreview = MPreviewCreate();
    kv::log::ifFailed("skip", "PropsSet maintain_ar", m_pPreview->PropsSet("maintain_ar", "none"));
  }
  const MResult r = m_pFile->FileNameSet(videofile.toStdString(), "loop=true");
  if (r.failed()) kv::log::warning(kLog, QStringLiteral("editor player: %1").arg(QString::fromStdString(r.message)));
  kv::log::ifFailed("skip", "PreviewWindowSet", m_pPreview->PreviewWindowSet("", panelPreview));
  kv::log::ifFailed("skip", "FileInOutSet", m_pFile->FileInOutSet(0, 0));
  kv::log::ifFailed("skip", "FilePlayPause", m_pFile->FilePlayPause(0));
  kv::log::ifFailed("skip", "PreviewEnable", m_pPreview->PreviewEnable("", checkBoxAudio->isChecked(), true));
  kv::log::ifFailed("skip", "ObjectStart", m_pPreview->ObjectStart(m_pFile));
  TimerInputFile->start();

  // The marks start from the active skip, as a copy.
  spanIn_ = Skip_IN.load();
  spanOut_ = Skip_OUT.load();
  setLabels();
  bool ok = false;
  int modo = readLogged(kv::config::kSkipMode).trimmed().toInt(&ok);
  // Stored text that is not a number from 0 to 2 counts as None.
  if (!ok || modo < 0 || modo > 2) modo = 0;
  // The stored action is taken up only when there is a span to go with it. With OUT at 50 and "2"
  // stored, Fade is chosen and RGSkipClick enables the mark buttons; with OUT at 0 the choice is
  // None.
  setRGSkipFromCode(spanOut_ > 0 ? modo : 0);
  carregaListBox();
}

void TFileInput::setLabels() {
  LabelIN->setText(DBLTime2Timecode(spanIn_));
  LabelOUT->setText(DBLTime2Timecode(spanOut_));
}

// Chooses an action from code and, as setItemIndex raises no click, runs the handler by hand, but
// only when the choice changed.
void TFileInput::setRGSkipFromCode(int index) {
  if (RGSkip->setItemIndex(index)) RGSkipClick();
}

// Switches between playing and paused. Both ways the file is named again and the position set
// first, so a pause too leaves the player at the start position of the preview mode.
void TFileInput::BtPlayClick() {
  if (!m_pFile) return;
  eMState estado = eMS_Closed;
  kv::log::ifFailed("skip", "ObjectStateGet", m_pFile->ObjectStateGet(estado), kv::log::Level::Debug);
  // The state is kept from before the file is named again; the choice between pause and play below
  // must rest on what the player was doing at the click.
  pState = estado;
  // RgIntervaloClick or a timer tick that met an error may have closed the file, so it is named
  // again before playing. If it is gone from the disk, this step is left out.
  if (QFileInfo::exists(videofile)) kv::log::ifFailed("skip", "FileNameSet", m_pFile->FileNameSet(videofile.toStdString(), "loop=true"));
  if (RgIntervalo->itemIndex() == 1) {
    // With IN at 62 playback starts at 57, and the timer then jumps to OUT when the position
    // reaches the span.
    kv::log::ifFailed("skip", "FilePosSet", m_pFile->FilePosSet(spanIn_ - kPreRollEditado, 0));
  } else {
    // "Completo" plays from the delay in effect, used both as the in point and as the position.
    kv::log::ifFailed("skip", "FileInOutSet", m_pFile->FileInOutSet(delay.load(), 0));
    kv::log::ifFailed("skip", "FilePosSet", m_pFile->FilePosSet(delay.load(), 0));
  }
  if (pState == eMS_Running) {
    kv::log::ifFailed("skip", "FilePlayPause", m_pFile->FilePlayPause(0));
    BtPlay->setText(QStringLiteral("►"));
  } else {
    kv::log::ifFailed("skip", "FilePlayStart", m_pFile->FilePlayStart());
    BtPlay->setText(QStringLiteral("║"));
  }
}

// One poll of the player. It stores the position in dblatual, which btINClick and btOutClick read
// afresh for themselves, so a mark is not up to a tick old.
void TFileInput::TimerInputFileTimer() {
  if (!m_pFile) return;
  eMState estado = eMS_Closed;
  kv::log::ifFailed("skip", "ObjectStateGet", m_pFile->ObjectStateGet(estado), kv::log::Level::Debug);
  pState = estado;
  LblState->setText(GetStateString(static_cast<uint32_t>(estado)));
  if (estado == eMS_Error) {
    // The rest of this tick is left out after an error, but the timer keeps running and the state
    // label goes on following the player.
    kv::log::ifFailed("skip", "ObjectClose", m_pFile->ObjectClose());
    return;
  }
  double in = 0, out = 0, duracao = 0;
  kv::log::ifFailed("skip", "FileInOutGet", m_pFile->FileInOutGet(in, out, duracao), kv::log::Level::Debug);
  kv::log::ifFailed("skip", "FilePosGet", m_pFile->FilePosGet(dblatual), kv::log::Level::Debug);
  // With marks 62 and 70, a tick that finds the position at 62.04 moves it to 70. As this is
  // checked only once per tick, up to about a tick of the span can show before the jump.
  if (RgIntervalo->itemIndex() == 1 && spanIn_ <= dblatual && dblatual <= spanOut_)
    kv::log::ifFailed("skip", "FilePosSet", m_pFile->FilePosSet(spanOut_, 0));
  else
    kv::log::ifFailed("skip", "FileInOutSet", m_pFile->FileInOutSet(delay.load(), 0));
  TempoAtual->setText(DBLTime2Timecode(dblatual));
  // The bar follows playback only while no bar is held, or it would be pulled from under the
  // operator's mouse. A length of 0 is kept out of the division. Position 30 of 120 puts the bar
  // at 300 * 30 / 120 = 75.
  if (estado == eMS_Running && !flag_shuttle && duracao > 0)
    trackBarSeek->setValue(static_cast<int>(std::lround((trackBarSeek->maximum() - trackBarSeek->minimum()) * dblatual / duracao)));
}

// Goes to a fraction of the playable length, counted from the in point: with the in point at 10, a
// length of 120 and dblValue 0.25, the position is 10 + 30 = 40.
void TFileInput::SetPos(double dblValue, double dblPreroll) {
  if (!m_pFile) return;
  double in = 0, out = 0, comprimento = 0;
  kv::log::ifFailed("skip", "FileInOutGet", m_pFile->FileInOutGet(in, out, comprimento), kv::log::Level::Debug);
  // Written as a negation so that NaN is caught as well as 0 and below. The position then lands
  // practically on the in point.
  if (!(comprimento > 0)) comprimento = 0.001;
  kv::log::ifFailed("skip", "FilePosSet", m_pFile->FilePosSet(in + comprimento * dblValue, dblPreroll));
}

void TFileInput::trackBarSeekChange(int position) {
  // The timer's setValue raises valueChanged too. Without this check each move of the bar during
  // playback would send a seek back to the player.
  if (!flag_shuttle) return;
  SetPos(static_cast<double>(position) / trackBarSeek->maximum(), 0);
}

void TFileInput::trackBarVolumeChange(int position) {
  if (!m_pPreview) return;
  // Maps the bar linearly to a level from -30 at the bottom to 0 at the top: 150 of 300 gives (1 -
  // 0.5) * -30 = -15.
  kv::log::ifFailed("skip", "PreviewAudioVolumeSet", m_pPreview->PreviewAudioVolumeSet("", -1, (1.0 - static_cast<double>(position) / trackBarVolume->maximum()) * -30.0));
}

void TFileInput::checkBoxAudioClick() {
  if (m_pPreview) kv::log::ifFailed("skip", "PreviewEnable", m_pPreview->PreviewEnable("", checkBoxAudio->isChecked(), true));
}

// Watches the two bars for the mouse and the preview for resizes. It passes the event on and does
// not consume it, so the sliders still work as usual.
bool TFileInput::eventFilter(QObject* watched, QEvent* event) {
  if (watched == trackBarSeek || watched == trackBarVolume) {
    // The filter runs before the slider handles the press, so the flag is already up when the
    // first valueChanged arrives. Either bar raises it: holding the volume bar also stops the
    // timer from moving the seek bar.
    if (event->type() == QEvent::MouseButtonPress) flag_shuttle = true;
    else if (event->type() == QEvent::MouseButtonRelease) flag_shuttle = false;
  } else if (watched == panelPreview && event->type() == QEvent::Resize && m_pPreview) {
    // Handed over again so that the preview takes the window's new size.
    kv::log::ifFailed("skip", "PreviewWindowSet", m_pPreview->PreviewWindowSet("", panelPreview));
  }
  return QWidget::eventFilter(watched, event);
}

// A change of preview mode closes the file and shows the play sign again; BtPlayClick reopens the
// file in the new mode.
void TFileInput::RgIntervaloClick() {
  if (m_pFile) kv::log::ifFailed("skip", "ObjectClose", m_pFile->ObjectClose());
  BtPlay->setText(QStringLiteral("►"));
  // In "Editado" Play stays off until a click on a list row has supplied a span to play around
  // (ListViewSKIPClick).
  BtPlay->setEnabled(RgIntervalo->itemIndex() == 0);
}

void TFileInput::RGSkipClick() {
  const bool acao = RGSkip->itemIndex() != 0;
  btIN->setEnabled(acao);
  btOut->setEnabled(acao);
  // Save is enabled for None as well, because BtConfirmaClick then clears the marks and stores the
  // choice. It is enabled without looking at the marks, which BtConfirmaClick checks itself.
  BtConfirma->setEnabled(true);
}

void TFileInput::btINClick() {
  if (!m_pFile) return;
  kv::log::ifFailed("skip", "FilePosGet", m_pFile->FilePosGet(dblatual), kv::log::Level::Debug);
  // At position 10 the span starts at 9; at 2.5 it starts at 2.5, as the margin is kept only above
  // 3.
  spanIn_ = dblatual > kMargemIN ? dblatual - 1.0 : dblatual;
  // Shows the position that was marked, without the margin. BtConfirmaClick saves this text as the
  // entry's IN time code, while the seconds come from spanIn_.
  LabelIN->setText(DBLTime2Timecode(dblatual));
  if (EdFileDuration->text() != QLatin1String("0")) {
    // The fixed duration counts from the marked position, not from the IN with its margin: marking
    // at 10 with 30 entered gives a span from 9 to 40.
    spanOut_ = dblatual + StrToFloat_Universal(EdFileDuration->text());
    LabelOUT->setText(DBLTime2Timecode(spanOut_));
  }
  BtConfirma->setEnabled(spanOut_ > spanIn_);
  // Save and Close exclude each other here: once the marks form a valid span, Close stays off
  // until the span is saved or cancelled.
  BtFechar->setEnabled(!BtConfirma->isEnabled());
  Btcancela->setEnabled(true);
}

void TFileInput::btOutClick() {
  if (!m_pFile) return;
  kv::log::ifFailed("skip", "FilePosGet", m_pFile->FilePosGet(dblatual), kv::log::Level::Debug);
  // OUT is taken exactly where the player stands, with no margin. Marking it at or before IN turns
  // Save off.
  spanOut_ = dblatual;
  LabelOUT->setText(DBLTime2Timecode(spanOut_));
  BtConfirma->setEnabled(spanOut_ > spanIn_);
  BtFechar->setEnabled(!BtConfirma->isEnabled());
}

// Saves the marks as a new entry at the end of the list. With None nothing is added or removed:
// the marks are cleared and only the choices are stored.
void TFileInput::BtConfirmaClick() {
  const int acao = RGSkip->itemIndex();
  if (acao != 0) {
    // A span that ends before it starts cannot be skipped: the entry would never apply, or
    // apply to the wrong material. The marks stay so that the operator can correct them.
    if (!(spanOut_ > spanIn_)) {
      kv::ui::messageBox(window(), kv::ui::BoxKind::Warning, QStringLiteral("KESTRAVA-2027"),
                         QStringLiteral("Marque IN e OUT (OUT depois de IN) antes de salvar o trecho."));
      return;
    }
    // The label texts go along so that the entry shows the time codes the operator saw. Without
    // them MakeEntry would work them out from the seconds, margin included.
    kv::skip::AddEntry(kv::skip::MakeEntry(spanIn_, spanOut_, acao, LabelIN->text(), LabelOUT->text()),
                       kv::skip::Origin::Window);
    carregaListBox();
  } else {
    spanIn_ = spanOut_ = 0;
    setLabels();
  }
  BtConfirma->setEnabled(false);
  Btcancela->setEnabled(true);
  BtFechar->setEnabled(true);
  writeLogged(kv::config::kPreviewSpan, QString::number(RgIntervalo->itemIndex()));
  // start reads this back to choose the action when the editor opens again.
  writeLogged(kv::config::kSkipMode, QString::number(RGSkip->itemIndex()));
}

// Removes the selected entry, if there is one, and in either case clears the marks and lets the
// editor be closed again.
void TFileInput::BtcancelaClick() {
  // The current item can remain set while no row is selected, so both are checked before an entry
  // is removed.
  if (QTreeWidgetItem* item = ListViewSKIP->currentItem(); item && item->isSelected()) {
    kv::skip::RemoveEntry(ListViewSKIP->indexOfTopLevelItem(item), kv::skip::Origin::Window);
    carregaListBox();
  }
  spanIn_ = spanOut_ = 0;
  setLabels();
  Btcancela->setEnabled(false);
  BtFechar->setEnabled(true);
  // Back to "Completo". The handler is called by hand, and only on a real change, so the file is
  // not closed when the mode was "Completo" already.
  if (RgIntervalo->setItemIndex(0)) RgIntervaloClick();
}

void TFileInput::ListViewSKIPClick() {
  QTreeWidgetItem* item = ListViewSKIP->currentItem();
  if (!item || !item->isSelected()) return;
  Btcancela->setEnabled(true);
  BtPlay->setEnabled(true);
  const int linha = ListViewSKIP->indexOfTopLevelItem(item);
  // A row moved by a header click no longer sits at its entry's index.
  if (linha < 0 || static_cast<size_t>(linha) >= SkipArray.size()) return;
  // The seconds are read from the entry itself, since the row holds only time codes and the
  // caption.
  spanIn_ = kv::skip::EntryIn(SkipArray[static_cast<size_t>(linha)]);
  spanOut_ = kv::skip::EntryOut(SkipArray[static_cast<size_t>(linha)]);
}

// A click on a column header acts on the selected row: IN and OUT mark the current position, SKIP
// moves the action on. Without a selected row nothing happens.
void TFileInput::ListViewSKIPColumnClick(int column) {
  QTreeWidgetItem* item = ListViewSKIP->currentItem();
  if (!item || !item->isSelected()) return;
  // The action goes round in a circle: from Fade, (2 + 1) % 3 gives 0, None.
  if (column == 0) btINClick();
  else if (column == 1) btOutClick();
  else if (column == 2) setRGSkipFromCode((RGSkip->itemIndex() + 1) % 3);
  // takeTopLevelItem hands the item over to the caller, so it has to be deleted here.
  delete ListViewSKIP->takeTopLevelItem(ListViewSKIP->indexOfTopLevelItem(item));
  // Built with the list as parent, the new row is added at the end. Only the display changes:
  // SkipArray is not touched here.
  auto* novo = new QTreeWidgetItem(ListViewSKIP, {LabelIN->text(), LabelOUT->text(), kv::skip::ActionCaption(RGSkip->itemIndex())});
  (void)novo;
}

// Builds the rows anew from SkipArray, which puts each row at its entry's index again and drops
// changes made only to the display. The selection is lost with the old rows.
void TFileInput::carregaListBox() {
  ListViewSKIP->clear();
  for (size_t i = 0; i < SkipArray.size(); ++i) {
    const SkipEntry& e = SkipArray[i];
    auto* item = new QTreeWidgetItem(ListViewSKIP, {e[0], e[1], e[2]});
    if (i >= 1 && CheckIntegrigadeArray(static_cast<int>(i))) {
      // A tree item has no background for the row as a whole, so it is set for each of the three
      // columns.
      for (int c = 0; c < 3; ++c) item->setBackground(c, QColor(Qt::red));
    }
  }
}

// Can be called more than once: the handles are empty after the first time and the checks skip
// them. Handlers that need the player return early once it is gone.
void TFileInput::CloseObject() {
  // First of all, so that no further tick polls a player that is being taken down.
  if (TimerInputFile) TimerInputFile->stop();
  if (m_pPreview) {
    // The preview was started on the file object, so it is switched off and closed before the file
    // is.
    kv::log::ifFailed("skip", "PreviewEnable", m_pPreview->PreviewEnable("", false, false));
    kv::log::ifFailed("skip", "ObjectClose", m_pPreview->ObjectClose());
    m_pPreview.reset();
  }
  if (m_pFile) kv::log::ifFailed("skip", "ObjectClose", m_pFile->ObjectClose());
  m_pFile.reset();
  m_pObject.reset();
  m_pFormat.reset();
  m_pProps.reset();
}
