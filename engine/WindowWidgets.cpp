// The main window's controls: where each stands at the design size, how it looks and which
// handler it calls. FormCreate builds them once; the view mode then scales them from these
// positions. The stream panel is built beside the stream's logic (Streaming.cpp), the instance
// label beside the grid that scales it (GridLayout.cpp).

#include "engine/TFrmPrincipal.h"

#include "audio/MasterLevel.h"
#include "audio/UFrameVU.h"
#include "engine/EngineRules.h"
#include "platform/InstanceLock.h"
#include "update/UpdateNotice.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QSlider>
#include <QStatusBar>
#include <QTabBar>
#include <QTabWidget>
#include <QTimer>

#include <utility>

namespace {

// Heights of the bands from top to bottom; the VU panels take what is left above LblLock.
constexpr int kTopBandHeight = 57;
// Four pixels more than kPreviewHeight, so buildMonitor centres the previews with 2 pixels free
// above and below: (446 - 442) / 2. A taller preview needs a taller band, and that height comes
// out of the VU panels.
constexpr int kMonitorHeight = 446;
constexpr int kPageControlHeight = 159;
constexpr int kLockHeight = 28;
constexpr int kStatusBarHeight = 19;
// Two previews stand side by side and need 2 * 784 = 1568 pixels. A narrower client area would
// make the margin in buildMonitor negative.
constexpr int kPreviewWidth = 784;
constexpr int kPreviewHeight = 442;

// Bare declarations without a selector, because makeLabel wraps them in the label's own "#name {
// }" rule.
const QString kReadoutStyle = QStringLiteral("color: lime; background-color: black;");

// A control of type W (made from `args`, then the parent) with its name and design place.
template <class W, class... Args>
W* makePlaced(QWidget* parent, const char* name, const QRect& geometry, Args&&... args) {
  // The parent goes last, as in Qt constructors such as QLabel(text, parent) and
  // QSlider(orientation, parent). The parent then owns the widget, so callers keep plain pointers
  // and delete nothing.
  auto* w = new W(std::forward<Args>(args)..., parent);
  // The style rules in this file select by "#name", so a name that differs from the one in the
  // rule leaves the widget unstyled.
  w->setObjectName(QLatin1String(name));
  w->setGeometry(geometry);
  return w;
}

// Makes a plain coloured container whose children are placed in its own coordinates.
QWidget* makePanel(QWidget* parent, const char* name, const QRect& geometry, const char* colour) {
  auto* w = makePlaced<QWidget>(parent, name, geometry);
  // Panels paint their own background so that the application style sheet cannot make a
  // preview area or a meter panel light.
  w->setAttribute(Qt::WA_StyledBackground, true);
  // The id selector keeps the colour on this panel. A rule without a selector would be inherited
  // by the labels and check boxes placed inside it.
  w->setStyleSheet(QStringLiteral("#%1 { background-color: %2; }").arg(QLatin1String(name), QLatin1String(colour)));
  return w;
}

// Fonts are the widgets' own, not the style sheets': the layout scales them with the window.
void applyFont(QWidget* w, const char* family, int points, bool bold = false, bool italic = false) {
  // Starts from the application's default font, so whatever is not set here follows it. A family
  // that is not installed is replaced by Qt's nearest match, with different text widths.
  QFont f;
  f.setFamily(QString::fromLatin1(family));
  f.setPointSize(points);
  f.setBold(bold);
  f.setItalic(italic);
  w->setFont(f);
}

// `style` holds declarations only, such as "color: silver;", and is wrapped here in a rule for
// this one label. An empty string gives an empty rule, which leaves the look as it was (LblCaptura
// uses this).
QLabel* makeLabel(QWidget* parent, const char* name, const QString& text, const QRect& geometry,
                  const QString& style) {
  auto* l = makePlaced<QLabel>(parent, name, geometry, text);
  l->setStyleSheet(QStringLiteral("#%1 { %2 }").arg(QLatin1String(name), style));
  return l;
}

// A black field in the terminal font, green text: the panel's clocks and lengths.
QLabel* makeReadoutLabel(QWidget* parent, const char* name, const QString& text, const QRect& geometry) {
  QLabel* l = makeLabel(parent, name, text, geometry, kReadoutStyle);
  applyFont(l, "Terminal", 19);
  return l;
}

// Every button made here refuses the keyboard focus, so a click leaves the focus where it was and
// the space bar cannot press the last button used.
QPushButton* makeButton(QWidget* parent, const char* name, const QString& text, const QRect& geometry,
                        const char* colour) {
  auto* b = makePlaced<QPushButton>(parent, name, geometry, text);
  b->setFocusPolicy(Qt::NoFocus);
  // No padding: the caption is centred on a button of fixed size, which in a grid quarter is
  // little larger than its text. The font is the widget's own, so that the grid can scale it.
  b->setStyleSheet(kv::engine::TransportButtonStyle(QLatin1String(name), QLatin1String(colour)));
  applyFont(b, "Arial", 13, true);
  return b;
}

// The initial state is set before any handler is connected. The handlers listen to clicked, which
// setChecked does not emit, so building a ticked box starts nothing.
QCheckBox* makeCheckBox(QWidget* parent, const char* name, const QString& text, const QRect& geometry, bool checked) {
  auto* c = makePlaced<QCheckBox>(parent, name, geometry, text);
  c->setChecked(checked);
  return c;
}

// A line edit used purely as a display: read-only, and without focus so that no cursor appears in
// it. The program changes it through setText.
QLineEdit* makeReadoutEdit(QWidget* parent, const char* name, const QString& text, const QRect& geometry) {
  auto* e = makePlaced<QLineEdit>(parent, name, geometry, text);
  e->setReadOnly(true);
  e->setFocusPolicy(Qt::NoFocus);
  e->setAlignment(Qt::AlignCenter);
  e->setStyleSheet(QStringLiteral("#%1 { background-color: black; color: lime; border: none; }")
                       .arg(QLatin1String(name)));
  applyFont(e, "Terminal", 16);
  return e;
}

using Handler = void (TFrmPrincipal::*)();

// One row of a button table. `member` is a pointer to a member of the window, not to a button, so
// a static table can serve any window: the loop applies it with this->* and stores the new button
// there. `text` is read as UTF-8.
struct ButtonRow {
  QPushButton* TFrmPrincipal::*member;
  const char* name;
  const char* text;
  QRect geometry;
  const char* colour;
};

// The check box counterpart of ButtonRow, with the initial tick in place of a colour.
struct CheckBoxRow {
  QCheckBox* TFrmPrincipal::*member;
  const char* name;
  const char* text;
  QRect geometry;
  bool checked;
};

}  // namespace

// Stacks the bands from top to bottom and keeps the order the parts depend on: the central widget
// comes before buildVuPanels, which asks for centralWidget(), and both tab pages come before the
// functions that fill them. The bands have fixed places and no layout of their own, so a new band
// must also advance y.
void TFrmPrincipal::buildLayout() {
  auto* central = new QWidget(this);
  central->setObjectName(QStringLiteral("ClientArea"));
  // The status bar belongs to the main window and lies outside the central widget, so its height
  // is taken off first.
  const int centralHeight = kClientHeight - kStatusBarHeight;
  central->resize(kClientWidth, centralHeight);
  setCentralWidget(central);

  // y is the top edge of the next band. It runs 0, 57, 503 (57 + 446) and 662 (503 + 159), where
  // the VU panels start.
  int y = 0;
  buildTopBand(central);
  y += kTopBandHeight;

  buildMonitor(central, y);
  y += kMonitorHeight;

  PageControlSetup = makePlaced<QTabWidget>(central, "PageControlSetup", {0, y, kClientWidth, kPageControlHeight});
  PageControlSetup->setDocumentMode(true);  // button-style tabs
  PageControlSetup->tabBar()->setDrawBase(false);
  // Made without a parent: addTab below hands the page to the tab widget, which owns it from then
  // on.
  TabPanel = new QWidget;
  TabPanel->setObjectName(QStringLiteral("TabPanel"));
  TabSetUp = new QWidget;
  TabSetUp->setObjectName(QStringLiteral("TabSetUp"));
  PageControlSetup->addTab(TabPanel, QStringLiteral("Panel"));
  PageControlSetup->addTab(TabSetUp, QStringLiteral("SetUp"));
  buildOperatorPanel();
  buildSetupPanel();
  y += kPageControlHeight;

  // What is left after the fixed bands: the client height less 19 for the status bar, 28 for the
  // lock bar and 662 for the bands above, that is kClientHeight - 709. Raising any band height
  // shrinks the meters by the same amount.
  const int vuHeight = centralHeight - kLockHeight - y;
  buildVuPanels(y, vuHeight);
  y += vuHeight;

  LblLock = makePlaced<QLabel>(central, "LblLock", {0, y, kClientWidth, kLockHeight}, QStringLiteral("Lock"));
  LblLock->setAlignment(Qt::AlignCenter);
  // Green agrees with the enabled transport panel the window starts with. mostrarTrava later
  // replaces the whole sheet and the text, so a declaration added only here is lost at the first
  // change of state.
  LblLock->setStyleSheet(QStringLiteral("#LblLock { color: white; background-color: green; }"));
  applyFont(LblLock, "Arial", 19);
  // A QLabel has no clicked signal, so the window watches the label's mouse events through its
  // event filter.
  LblLock->installEventFilter(this);

  buildStatusBar();

  // The selector in the next line matches the window by object name, so renaming the window would
  // drop its background.
  setAttribute(Qt::WA_StyledBackground, true);
  setStyleSheet(QStringLiteral("#FrmPrincipal { background-color: #101418; }"));
  // The window is designed at this client size; the layout of the view mode scales every
  // control from it to the rectangle the window gets, so the window's own layout must not
  // hold it to its children's sizes.
  layout()->setSizeConstraint(QLayout::SetNoConstraint);
  // Comes after every control is placed, and brings the window to the size those places were
  // computed for.
  resize(kClientWidth, kClientHeight);
}

void TFrmPrincipal::buildTopBand(QWidget* central) {
  // The other controls made in this function are children of this panel, so their coordinates
  // count from its corner.
  PanelSuperior = makePanel(central, "PanelSuperior", {0, 0, kClientWidth, kTopBandHeight}, "#101418");
  Label12 = makeLabel(PanelSuperior, "Label12", QStringLiteral("KESTRAVA"), {(kClientWidth - 300) / 2, 8, 300, 42},
                      QStringLiteral("color: silver;"));
  applyFont(Label12, "Pirulen Rg", 24);
  Label12->setAlignment(Qt::AlignCenter);
  // A round lamp: the radius of 12 is half of the 24-pixel side. It starts 40 pixels left of the
  // title's box, which leaves a gap of 16.
  LedPlay = makeLabel(PanelSuperior, "LedPlay", QString(), {(kClientWidth - 300) / 2 - 40, 16, 24, 24},
                      QStringLiteral("background-color: red; border-radius: 12px;"));
  const QString statusStyle = QStringLiteral("color: yellow; background-color: black;");
  PanelStatusRec = makeLabel(PanelSuperior, "PanelStatusRec", QStringLiteral("STATUS"), {8, 6, 420, 45}, statusStyle);
  // Mirrors PanelStatusRec: 428 is the width of 420 plus the same 8-pixel margin, measured from
  // the right edge.
  PanelStatusPlay = makeLabel(PanelSuperior, "PanelStatusPlay", QStringLiteral("STATUS"),
                              {kClientWidth - 428, 6, 420, 45}, statusStyle);
  for (QLabel* status : {PanelStatusRec, PanelStatusPlay}) status->setAlignment(Qt::AlignCenter);
  for (QLabel* status : {PanelStatusRec, PanelStatusPlay}) applyFont(status, "Arial", 21, false, true);
  buildInstanceLabel();
}

void TFrmPrincipal::buildMonitor(QWidget* central, int y) {
  PanelMonitor = makePanel(central, "PanelMonitor", {0, y, kClientWidth, kMonitorHeight}, "#101418");
  // A quarter of the free width goes outside each preview and the other half lies between them.
  // For example, a client 1600 wide leaves 1600 - 1568 = 32, so the margin is 8, xPlay is 1600 - 8
  // - 784 = 808 and the gap between the pictures is 16.
  const int margin = (kClientWidth - 2 * kPreviewWidth) / 4;
  const int top = (kMonitorHeight - kPreviewHeight) / 2;
  panelPreview = makePanel(PanelMonitor, "panelPreview", {margin, top, kPreviewWidth, kPreviewHeight}, "#000000");
  const int xPlay = kClientWidth - margin - kPreviewWidth;
  panelPreviewPLAY = makePanel(PanelMonitor, "panelPreviewPLAY", {xPlay, top, kPreviewWidth, kPreviewHeight}, "#000000");
  // The two readouts sit over the foot of their preview, above the picture.
  LblDuracao = makeReadoutEdit(PanelMonitor, "LblDuracao", QStringLiteral("00:00:00:00"),
                               {margin + (kPreviewWidth - 220) / 2, top + kPreviewHeight - 30, 220, 28});
  // Centred on its preview: (784 - 220) / 2 = 282 pixels in. It starts 30 pixels above the
  // preview's foot and is 28 high, so 2 pixels of picture show below it.
  TempoAtual = makeReadoutEdit(PanelMonitor, "TempoAtual", QStringLiteral("00:00:00"),
                               {xPlay + (kPreviewWidth - 220) / 2, top + kPreviewHeight - 30, 220, 28});
  // The readouts are siblings of the previews, not children, so the stacking order decides which
  // is seen. Raising them keeps them on top even if the creation order above changes.
  LblDuracao->raise();
  TempoAtual->raise();
}

void TFrmPrincipal::buildStatusBar() {
  StatusBar = new QStatusBar(this);
  StatusBar->setObjectName(QStringLiteral("StatusBar"));
  StatusBar->setSizeGripEnabled(false);
  // Must stay equal to the height buildLayout subtracts for the central widget, or the bands no
  // longer fit the client area.
  StatusBar->setFixedHeight(kStatusBarHeight);
  StatusPanel0 = new QLabel(QStringLiteral("Status"), StatusBar);
  StatusPanel0->setObjectName(QStringLiteral("StatusPanel0"));
  // 500 pixels at least, wider when the line needs it: a fixed panel cut the centred line at
  // both ends once fonts are wider than the designer's.
  StatusPanel0->setMinimumWidth(500);
  StatusPanel0->setAlignment(Qt::AlignCenter);
  StatusBar->addWidget(StatusPanel0);
  // Added as a permanent widget, it sits at the right end and stays visible while a temporary
  // showMessage text covers StatusPanel0. It starts hidden.
  LblStorageWarning = new QLabel(StatusBar);
  LblStorageWarning->setObjectName(QStringLiteral("LblStorageWarning"));
  LblStorageWarning->setStyleSheet(QStringLiteral("#LblStorageWarning { color: white; background-color: red; }"));
  LblStorageWarning->hide();
  StatusBar->addPermanentWidget(LblStorageWarning);
  setStatusBar(StatusBar);
}

// Fills the Panel tab and then connects it. The recording and go-to boxes are built first because
// the connections at the end use their buttons and edits, which must exist by then.
void TFrmPrincipal::buildOperatorPanel() {
  buildRecordingBox();

  LblDuration = makeReadoutLabel(TabPanel, "LblDuration", QStringLiteral("Duração"), {358, 8, 200, 36});
  LabelTempoIngest = makeReadoutLabel(TabPanel, "LabelTempoIngest", QStringLiteral("00:00:00:00"), {358, 48, 200, 40});
  LabelTempoIngest->setAlignment(Qt::AlignCenter);

  // One parent for the five transport buttons, so mostrarTrava locks them with a single
  // setEnabled. LblLockClick also reads this panel's enabled state as the lock state and turns it
  // over; disabling the panel for another reason would make the window count as locked.
  PanelCTLOUT = makePlaced<QWidget>(TabPanel, "PanelCTLOUT", {570, 4, 440, 50});
  // Each button is 84 wide at a step of 88, which leaves gaps of 4; the last ends at 352 + 84 =
  // 436 within the panel's 440.
  static const ButtonRow transportButtons[] = {
      {&TFrmPrincipal::BtRew, "BtRew", "<<", {0, 2, 84, 44}, "white"},
      {&TFrmPrincipal::BtPlay, "BtPlay", "PLAY", {88, 2, 84, 44}, "white"},
      {&TFrmPrincipal::BtPausa, "BtPausa", "PAUSE", {176, 2, 84, 44}, "white"},
      {&TFrmPrincipal::BtStop, "BtStop", "STOP", {264, 2, 84, 44}, "white"},
      {&TFrmPrincipal::BTFwd, "BTFwd", ">>", {352, 2, 84, 44}, "white"},
  };
  for (const ButtonRow& r : transportButtons)
    this->*r.member = makeButton(PanelCTLOUT, r.name, QString::fromUtf8(r.text), r.geometry, r.colour);
  BtPlay->setProperty("Tag", 0);

  TBPlay = makePlaced<QSlider>(TabPanel, "TBPlay", {570, 58, 440, 28}, Qt::Horizontal);
  TBPlay->setRange(0, 1000);
  TBPlay->setToolTip(QStringLiteral("CTRL+ setas < ou > retrocede ou avança quadro a quadro"));
  TBPlay->setFocusPolicy(Qt::NoFocus);

  lblStatus = makeLabel(TabPanel, "lblStatus", QString(), {570, 90, 440, 28}, QStringLiteral("color: grey;"));
  applyFont(lblStatus, "Arial", 16);
  lblStatus->setVisible(false);

  buildGoToBox();

  // Hidden as a whole. The two readouts inside are not hidden themselves, so showing the panel
  // brings both up.
  PanelRegressivo = makePlaced<QWidget>(TabPanel, "PanelRegressivo", {1330, 4, 256, 118});
  LBLSKIP = makeReadoutLabel(PanelRegressivo, "LBLSKIP", QStringLiteral("Fade regressivo"), {0, 4, 256, 40});
  LblRegressivo = makeReadoutLabel(PanelRegressivo, "LblRegressivo", QStringLiteral("00:00:00:00"), {0, 50, 256, 40});
  PanelRegressivo->setVisible(false);

  // Under the buffer's length, where no other control sits: nothing of the panel moves.
  btDump = makeButton(TabPanel, "btDump", QStringLiteral("DUMP"), {358, 92, 80, 28}, "red");
  // Governs clicks on the button only. The F9 action made in createActions has its own connection
  // to btDumpClick and its own enabled state.
  btDump->setEnabled(false);
  btDump->setToolTip(QStringLiteral("F9"));
  // Fills the rest of the row beside btDump: it starts 4 pixels after the button's end at 438 and
  // ends at 442 + 116 = 558, level with the readouts above.
  LblRebuild = makeLabel(TabPanel, "LblRebuild", QString(), {442, 92, 116, 28},
                         QStringLiteral("color: yellow; background-color: black;"));
  LblRebuild->setAlignment(Qt::AlignCenter);
  applyFont(LblRebuild, "Arial", 10, true);
  LblRebuild->setVisible(false);

  static const std::pair<QPushButton* TFrmPrincipal::*, Handler> clicks[] = {
      {&TFrmPrincipal::BtRec, &TFrmPrincipal::BtRecClick},
      {&TFrmPrincipal::btSkip, &TFrmPrincipal::btSkipClick},
      {&TFrmPrincipal::btDump, &TFrmPrincipal::btDumpClick},
      {&TFrmPrincipal::BtStopRec, &TFrmPrincipal::BtStopRecClick},
      {&TFrmPrincipal::BtRew, &TFrmPrincipal::BtRewClick},
      {&TFrmPrincipal::BtPlay, &TFrmPrincipal::BtPlayClick},
      {&TFrmPrincipal::BtPausa, &TFrmPrincipal::BtPausaClick},
      {&TFrmPrincipal::BtStop, &TFrmPrincipal::BtStopClick},
      {&TFrmPrincipal::BTFwd, &TFrmPrincipal::BTFwdClick},
      {&TFrmPrincipal::BtGOTO, &TFrmPrincipal::BtGOTOClick},
  };
  // The members are read here, while connecting, so each button in the table must already have
  // been created. A button replaced later would have to be connected again.
  for (const auto& [button, handler] : clicks) connect(this->*button, &QPushButton::clicked, this, handler);
  // valueChanged fires for program changes as well as for the operator's, unlike clicked. Code
  // that moves the slider therefore runs TBPlayChange too, unless it blocks the signals. The same
  // holds for textChanged below; the initial text was set before the connection and calls nothing.
  connect(TBPlay, &QSlider::valueChanged, this, &TFrmPrincipal::TBPlayChange);
  connect(Edpesquisain, &QLineEdit::textChanged, this, &TFrmPrincipal::EdpesquisainChange);
  // The window's eventFilter sees the events of these eight buttons before the buttons do. btDump
  // and BtGOTO are not among them.
  for (QPushButton* b : {BtRec, BtStopRec, btSkip, BtRew, BtPlay, BtPausa, BtStop, BTFwd}) b->installEventFilter(this);
}

void TFrmPrincipal::buildRecordingBox() {
  Panel3 = makePlaced<QGroupBox>(TabPanel, "Panel3", {8, 4, 340, 118});
  // Three buttons of 104 at a step of 110, which leaves gaps of 6; the last ends at 332 within the
  // box's 340.
  static const ButtonRow recordingButtons[] = {
      {&TFrmPrincipal::BtRec, "BtRec", "START", {8, 10, 104, 44}, "red"},
      {&TFrmPrincipal::BtStopRec, "BtStopRec", "STOP", {118, 10, 104, 44}, "white"},
      {&TFrmPrincipal::btSkip, "btSkip", "EDIT SKIP", {228, 10, 104, 44}, "lime"},
  };
  for (const ButtonRow& r : recordingButtons)
    this->*r.member = makeButton(Panel3, r.name, QString::fromUtf8(r.text), r.geometry, r.colour);
  // At the start only START can be pressed in this box; STOP and EDIT SKIP wait until the program
  // enables them.
  BtStopRec->setEnabled(false);
  btSkip->setEnabled(false);
  Label3 = makeReadoutLabel(Panel3, "Label3", QStringLiteral("Start Time"), {8, 64, 160, 40});
  LblStartDelay = makeReadoutLabel(Panel3, "LblStartDelay", QStringLiteral("00:00:00"), {172, 64, 160, 40});
  LblStartDelay->setAlignment(Qt::AlignCenter);
}

void TFrmPrincipal::buildGoToBox() {
  GBSetKestrava = makePlaced<QGroupBox>(TabPanel, "GBSetKestrava", {1020, 4, 300, 118}, QStringLiteral("Kestrava"));
  Edpesquisain = makePlaced<QLineEdit>(GBSetKestrava, "Edpesquisain", {8, 24, 120, 32});
  // Takes six digits and keeps the colons in place, with "_" for a position not yet filled. It
  // checks digits, not ranges: 00:75:00 fits the mask. It is set before the text so that the text
  // is laid into it.
  Edpesquisain->setInputMask(QStringLiteral("99:99:99;_"));
  Edpesquisain->setText(QStringLiteral("00:00:00"));
  Edpesquisain->setAlignment(Qt::AlignCenter);
  Edpesquisain->setMaxLength(8);
  // The comma separates seconds from frames, as the tooltip says: "3,3" is 3 seconds and 3 frames,
  // not 3.3 seconds.
  KestravaSec = makePlaced<QLineEdit>(GBSetKestrava, "KestravaSec", {140, 24, 100, 32}, QStringLiteral("3,3"));
  KestravaSec->setMaxLength(8);
  KestravaSec->setReadOnly(true);
  KestravaSec->setToolTip(QStringLiteral("Formato Segundos , Frames ( SS,FF)"));
  KestravaSec->setStyleSheet(QStringLiteral("#KestravaSec { background-color: silver; }"));
  // No member keeps this label; the group box owns it, and it can be found only by its object
  // name.
  makePlaced<QLabel>(GBSetKestrava, "LblSec", {246, 24, 40, 32}, QStringLiteral("sec"));
  BtGOTO = makePlaced<QPushButton>(GBSetKestrava, "BtGOTO", {8, 64, 280, 44}, QStringLiteral("Go TO"));
  // Set by hand because this button does not come from makeButton, which would also have given it
  // the transport look and font.
  BtGOTO->setFocusPolicy(Qt::NoFocus);
  Edpesquisain->installEventFilter(this);
  KestravaSec->installEventFilter(this);
}

// Fills the SetUp tab with an input group, an output group and the stream panel, then connects the
// boxes. Both device lists are created empty here.
void TFrmPrincipal::buildSetupPanel() {
  GroupInput = makePlaced<QGroupBox>(TabSetUp, "GroupInput", {8, 4, 520, 118}, QStringLiteral("Input"));
  static const CheckBoxRow inputBoxes[] = {
      {&TFrmPrincipal::checkBoxAudio, "checkBoxAudio", "Audio Preview", {10, 24, 120, 24}, false},
      {&TFrmPrincipal::checkBoxVideo, "checkBoxVideo", "Video Preview", {135, 24, 120, 24}, true},
      {&TFrmPrincipal::CheckBoxAR, "CheckBoxAR", "AR", {260, 24, 60, 24}, false},
      {&TFrmPrincipal::CheckBoxDeinterlace, "CheckBoxDeinterlace", "Deinterlace", {325, 24, 120, 24}, false},
  };
  for (const CheckBoxRow& r : inputBoxes)
    this->*r.member = makeCheckBox(GroupInput, r.name, QString::fromUtf8(r.text), r.geometry, r.checked);
  LblCaptura = makeLabel(GroupInput, "LblCaptura", QStringLiteral("Capture device:"), {10, 62, 130, 28}, QString());
  ComboBoxCaptura = makePlaced<QComboBox>(GroupInput, "ComboBoxCaptura", {145, 62, 360, 28});

  GroupOutput = makePlaced<QGroupBox>(TabSetUp, "GroupOutput", {536, 4, 520, 118}, QStringLiteral("Output"));
  static const CheckBoxRow outputBoxes[] = {
      {&TFrmPrincipal::ChkAudioPlayPreview, "ChkAudioPlayPreview", "Audio Preview", {10, 24, 120, 24}, false},
      {&TFrmPrincipal::ChkVidepPlayPreview, "ChkVidepPlayPreview", "Video Preview", {135, 24, 120, 24}, true},
      {&TFrmPrincipal::ChkBoxARPlay, "ChkBoxARPlay", "AR", {260, 24, 60, 24}, false},
      {&TFrmPrincipal::checkBoxOutput, "checkBoxOutput", "Output to device:", {10, 62, 140, 28}, false},
  };
  for (const CheckBoxRow& r : outputBoxes)
    this->*r.member = makeCheckBox(GroupOutput, r.name, QString::fromUtf8(r.text), r.geometry, r.checked);
  ComboBoxRenderer = makePlaced<QComboBox>(GroupOutput, "ComboBoxRenderer", {155, 62, 350, 28});

  buildStreamingPanel();

  // Clicks only: a state set by the program runs the handler where the load asks for it.
  static const std::pair<QCheckBox* TFrmPrincipal::*, Handler> clicks[] = {
      {&TFrmPrincipal::checkBoxAudio, &TFrmPrincipal::checkBoxAudioClick},
      {&TFrmPrincipal::checkBoxVideo, &TFrmPrincipal::checkBoxVideoClick},
      {&TFrmPrincipal::CheckBoxAR, &TFrmPrincipal::CheckBoxARClick},
      {&TFrmPrincipal::CheckBoxDeinterlace, &TFrmPrincipal::CheckBoxDeinterlaceClick},
      {&TFrmPrincipal::ChkAudioPlayPreview, &TFrmPrincipal::ChkAudioPlayPreviewClick},
      {&TFrmPrincipal::ChkVidepPlayPreview, &TFrmPrincipal::ChkVidepPlayPreviewClick},
      {&TFrmPrincipal::ChkBoxARPlay, &TFrmPrincipal::ChkBoxARPlayClick},
      {&TFrmPrincipal::checkBoxOutput, &TFrmPrincipal::checkBoxOutputClick},
  };
  // The handlers take no argument, so Qt drops the checked flag that clicked carries.
  for (const auto& [box, handler] : clicks) connect(this->*box, &QCheckBox::clicked, this, handler);
  // Activation is the operator's choice; the load's own selections must not take devices over.
  connect(ComboBoxCaptura, &QComboBox::activated, this, &TFrmPrincipal::ComboBoxCapturaClick);
  connect(ComboBoxRenderer, &QComboBox::activated, this, &TFrmPrincipal::ComboBoxRendererClick);
}

// Builds both meter panels from one table, so the two sides share the same geometry. It must run
// after buildMonitor, because the preview panels get their event filters at the end.
void TFrmPrincipal::buildVuPanels(int y, int panelHeight) {
  // The right panel takes kClientWidth - half rather than half again, so an odd width leaves no
  // uncovered column.
  const int half = kClientWidth / 2;
  PanelVuLeft = makePanel(centralWidget(), "PanelVuLeft", {0, y, half, panelHeight}, "#000000");
  PanelVURight = makePanel(centralWidget(), "PanelVURight", {half, y, kClientWidth - half, panelHeight}, "#000000");
  // One side's controls: the meter, its master level, the side's clock and its two overlays.
  struct Side {
    QWidget* panel;
    TFrameVU* TFrmPrincipal::*meter;
    const char* meterName;
    QSlider* TFrmPrincipal::*level;
    const char* levelName;
    QLabel* TFrmPrincipal::*title;
    const char* titleName;
    const char* titleText;
    QLabel* TFrmPrincipal::*clock;
    const char* clockName;
    QCheckBox* TFrmPrincipal::*captions;
    const char* captionsName;
    const char* captionsText;
    QCheckBox* TFrmPrincipal::*overlay;
    const char* overlayName;
  };
  // Not static, unlike the other tables: the rows hold this window's own panels, which a static
  // table would keep from the first call. Go by the side, not the member names: HoraSaidaClock
  // stands under "Input Time" and horaEntradaClock under "OutPut Time".
  const Side sides[] = {
      {PanelVuLeft, &TFrmPrincipal::FrameVU1, "FrameVU1", &TFrmPrincipal::TrackBarMasterLive, "TrackBarMasterLive",
       &TFrmPrincipal::LblInputTime, "LblInputTime", "Input Time", &TFrmPrincipal::HoraSaidaClock, "HoraSaidaClock",
       &TFrmPrincipal::ChKCC, "ChKCC", "PVW C.C. IN", &TFrmPrincipal::ChkVUREC, "ChkVUREC"},
      {PanelVURight, &TFrmPrincipal::FrameVU2, "FrameVU2", &TFrmPrincipal::TrackBarMasterPlay, "TrackBarMasterPlay",
       &TFrmPrincipal::LblOutputTime, "LblOutputTime", "OutPut Time", &TFrmPrincipal::horaEntradaClock,
       "horaEntradaClock", &TFrmPrincipal::ChKCC2, "ChKCC2", "PVW C.C. OUT", &TFrmPrincipal::ChkVUPlay, "ChkVUPlay"},
  };
  for (const Side& s : sides) {
    auto* vu = new TFrameVU(s.panel);
    vu->setObjectName(QLatin1String(s.meterName));
    // The columns from left to right: the meter ends at 524, the level slider runs from 530 to
    // 556, and the texts start at 566. The 8 taken off the height leaves 4 pixels above and below.
    vu->setGeometry(4, 4, 520, panelHeight - 8);
    this->*s.meter = vu;
    auto* level = new QSlider(Qt::Vertical, s.panel);
    level->setObjectName(QLatin1String(s.levelName));
    level->setGeometry(530, 4, 26, panelHeight - 8);
    level->setFocusPolicy(Qt::NoFocus);
    this->*s.level = level;
    QLabel* title = makeLabel(s.panel, s.titleName, QLatin1String(s.titleText), {566, 6, 220, 22},
                              QStringLiteral("color: white;"));
    applyFont(title, "Arial", 11);
    this->*s.title = title;
    QLabel* clock = makeLabel(s.panel, s.clockName, QStringLiteral("00:00:00"), {566, 30, 225, 44},
                              QStringLiteral("color: lime;"));
    applyFont(clock, "Courier New", 24, true);
    this->*s.clock = clock;
    QCheckBox* captions = makeCheckBox(s.panel, s.captionsName, QLatin1String(s.captionsText), {566, 88, 200, 24}, false);
    captions->setStyleSheet(QStringLiteral("color: white;"));
    this->*s.captions = captions;
    QCheckBox* overlay = makeCheckBox(s.panel, s.overlayName, QStringLiteral("VU"), {566, 118, 200, 24}, false);
    overlay->setStyleSheet(QStringLiteral("color: white;"));
    this->*s.overlay = overlay;
  }
  // Made after the loop because each takes the slider and the meter the loop has just stored. Its
  // own key keeps the two sides' levels apart.
  masterLive_ = new TMasterLevel(TrackBarMasterLive, FrameVU1, kChaveMasterLevelLive, this);
  masterPlay_ = new TMasterLevel(TrackBarMasterPlay, FrameVU2, kChaveMasterLevelPlay, this);
  connect(ChKCC, &QCheckBox::clicked, this, &TFrmPrincipal::ChKCCClick);
  connect(ChKCC2, &QCheckBox::clicked, this, &TFrmPrincipal::ChKCC2Click);
  // The lambda asks for the preview at the moment of the click, so it works on the current object
  // even if that was created or replaced after the window was built.
  connect(ChkVUREC, &QCheckBox::clicked, this, [this](bool on) {
    AplicarOverlayVU(m_pPreview.get(), on, kCorOverlayEntrada);
  });
  connect(ChkVUPlay, &QCheckBox::clicked, this, [this](bool on) {
    AplicarOverlayVU(m_pPreviewPLAY.get(), on, kCorOverlaySaida);
  });
  // Plain widgets have no click signal, so the window follows events on the two pictures through
  // its event filter.
  panelPreview->installEventFilter(this);
  panelPreviewPLAY->installEventFilter(this);
}

void TFrmPrincipal::buildMenu() {
  // Kept hidden and out of the window until the show step attaches it.
  MainMenu1 = new QMenuBar(this);
  MainMenu1->setObjectName(QStringLiteral("MainMenu1"));
  // Keeps the bar inside the window on platforms that would move it to a system-wide menu bar, so
  // that hiding and attaching it work the same everywhere.
  MainMenu1->setNativeMenuBar(false);
  MainMenu1->hide();

  Setup1 = MainMenu1->addAction(QStringLiteral("Setup"));
  Setup1->setObjectName(QStringLiteral("Setup1"));
  // The lock bar disables the transport panel and the tabs, not this menu, so Setup1Click asks for
  // the password itself.
  connect(Setup1, &QAction::triggered, this, &TFrmPrincipal::Setup1Click);
  NovaInstancia1 = MainMenu1->addAction(QStringLiteral("Nova Instancia..."));
  NovaInstancia1->setObjectName(QStringLiteral("NovaInstancia1"));
  connect(NovaInstancia1, &QAction::triggered, this, &TFrmPrincipal::NovaInstancia1Click);

  MenuInstancias = MainMenu1->addMenu(QStringLiteral("Instancias"));
  MenuInstancias->setObjectName(QStringLiteral("MenuInstancias"));
  // The menu and the action that opens it are two objects. Both get the name, so a lookup by name
  // finds either kind.
  MenuInstancias->menuAction()->setObjectName(QStringLiteral("MenuInstancias"));
  for (int n = kv::kFirstInstance; n <= kv::kLastInstance; ++n) {
    QAction* item = MenuInstancias->addAction(QStringLiteral("Instancia ") + QString::number(n));
    item->setObjectName(QStringLiteral("MenuInstancia") + QString::number(n));
    item->setData(n);  // the instance the entry stands for
    // Instances count from 1 and the array from 0: instance 1 is kept in slot 0.
    MenuInstancia[static_cast<size_t>(n - 1)] = item;
    connect(item, &QAction::triggered, this, &TFrmPrincipal::InstanciaMenuClick);
  }
  MenuOrganizarGrade = MenuInstancias->addAction(QStringLiteral("Organizar em Grade"));
  MenuOrganizarGrade->setObjectName(QStringLiteral("MenuOrganizarGrade"));
  // aboutToShow comes just before the menu opens, so its entries can be refreshed at that moment.
  // The Sair menu does the same below.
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
  // Sair1 itself only opens the submenu; Sair1Click belongs to its "Fechar Instancia" entry.
  connect(MenuFecharInstancia, &QAction::triggered, this, &TFrmPrincipal::Sair1Click);
  connect(MenuFecharTodas, &QAction::triggered, this, &TFrmPrincipal::FecharTodasInstanciasClick);
  // The menu keeps the system's font: the grid scales the window's fonts, not its menu.
  MainMenu1->setFont(QApplication::font(MainMenu1));

  updateNotice_ = new TUpdateNotice(this);
  // Comes after the Sair menu is built because its action is passed in.
  MenuAtualizacao = updateNotice_->CreateUpdateMenu(MainMenu1, Sair1->menuAction());
  // Passes a question, not a value: FEncerrando is read each time the function is called, so a
  // close that begins later is noticed.
  updateNotice_->SetWindowClosing([this] { return FEncerrando; });
}

// Creates all six timers, connects those that have a handler here, and starts three. TimerDelay,
// TimerAgenda and TimerStreaming are left stopped with their intervals set, for the code that
// needs them to start.
void TFrmPrincipal::createTimers() {
  struct TimerRow {
    QTimer* TFrmPrincipal::*member;
    const char* name;
    int intervalMs;
    Handler handler;  // null: another part of the window listens (the system monitor)
  };
  // Intervals are in milliseconds; 33 gives about 30 ticks a second.
  static const TimerRow timers[] = {
      {&TFrmPrincipal::TimerDelay, "TimerDelay", 33, &TFrmPrincipal::TimerDelayTimer},
      {&TFrmPrincipal::TimerAgenda, "TimerAgenda", 800, &TFrmPrincipal::TimerAgendaTimer},
      {&TFrmPrincipal::TimerPlay, "TimerPlay", 33, &TFrmPrincipal::TimerPlayTimer},
      {&TFrmPrincipal::TimerInstancias, "TimerInstancias", 2000, &TFrmPrincipal::TimerInstanciasTimer},
      {&TFrmPrincipal::TimerStreaming, "TimerStreaming", 10000, &TFrmPrincipal::TimerStreamingTimer},
      {&TFrmPrincipal::TimerSystemMonitor, "TimerSystemMonitor", 1000, nullptr},
  };
  for (const TimerRow& r : timers) {
    auto* t = new QTimer(this);
    t->setObjectName(QLatin1String(r.name));
    t->setInterval(r.intervalMs);
    this->*r.member = t;
  }
  // A second pass, so that all timer members are set before any connection is made. Rows with a
  // null handler are skipped.
  for (const TimerRow& r : timers)
    if (r.handler) connect(this->*r.member, &QTimer::timeout, this, r.handler);
  // No tick arrives during this call: timeouts are delivered by the event loop, once the running
  // code has returned to it.
  TimerPlay->start();
  TimerInstancias->start();
  TimerSystemMonitor->start();
}

// Creates the keyboard shortcuts. They are actions of the window, not of the buttons, and call
// their handlers directly.
void TFrmPrincipal::createActions() {
  auto action = [this](const char* name, std::initializer_list<QKeySequence> keys, Handler slot) {
    auto* a = new QAction(this);
    a->setObjectName(QLatin1String(name));
    a->setShortcuts(QList<QKeySequence>(keys));
    a->setShortcutContext(Qt::WindowShortcut);
    // Needed for the keys to work: a shortcut is live only while its action is attached to a
    // widget. WindowShortcut then makes it answer whenever this window is the active one.
    addAction(a);
    connect(a, &QAction::triggered, this, slot);
    return a;
  };
  Forward = action("Forward", {QKeySequence(Qt::CTRL | Qt::Key_Right)}, &TFrmPrincipal::ForwardExecute);
  Rewind = action("Rewind", {QKeySequence(Qt::CTRL | Qt::Key_Left)}, &TFrmPrincipal::RewindExecute);
  // Two key sequences on one action, so both reach the same handler and enabling or disabling the
  // action affects both.
  PlayPause = action("PlayPause", {QKeySequence(Qt::CTRL | Qt::Key_Space), QKeySequence(Qt::Key_F10)},
                     &TFrmPrincipal::PlayPauseExecute);
  // F9 means nothing to a line edit, so it reaches the window from whichever control has the
  // focus (a letter or Ctrl+D would be taken by the edit first).
  dumpAction_ = action("DumpAction", {QKeySequence(Qt::Key_F9)}, &TFrmPrincipal::btDumpClick);
}
