// The main window over a whole monitor or a quarter of one: the design layout captured once,
// scaled to whatever rectangle the window is given, the grid shared by all running instances
// and the instance label.

#include "engine/TFrmPrincipal.h"

#include "audio/UFrameVU.h"
#include "config/funcoes.h"
#include "instances/InstanceCoordination.h"
#include "platform/InstanceEndpoint.h"
#include "platform/Log.h"
#include "update/UpdateNotice.h"

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMenuBar>
#include <QScreen>
#include <QStackedWidget>
#include <QStatusBar>
#include <QTabBar>
#include <QTabWidget>
#include <QWindow>

#include <cmath>
#include <exception>
#include <functional>

namespace {

constexpr std::string_view kLog = "grade";

// Font heights as the design keeps them: negative values are character heights in pixels.
int designFontHeight(const QFont& f, int ppi) {
  if (f.pixelSize() > 0) return -f.pixelSize();
  return -static_cast<int>(std::lround(f.pointSizeF() * (ppi > 0 ? ppi : 96) / 72.0));
}

QFont fontWithHeight(QFont f, int pixelHeight) {
  f.setPixelSize(std::max(1, std::abs(pixelHeight)));
  return f;
}

// Whether `w` is placed by one of `layout`'s items, at any depth.
bool layoutPlaces(QLayout* layout, QWidget* w) {
  if (!layout) return false;
  for (int i = 0; i < layout->count(); ++i) {
    QLayoutItem* item = layout->itemAt(i);
    if (!item) continue;
    if (item->widget() == w) return true;
    if (layoutPlaces(item->layout(), w)) return true;
  }
  return false;
}

// Widgets whose children are their own business (a tab bar's scroll buttons, a combo box's
// parts, the strips of a VU frame): the design does not reach inside them.
bool ownsItsChildren(const QWidget* w) {
  return qobject_cast<const QTabBar*>(w) || qobject_cast<const QComboBox*>(w) ||
         qobject_cast<const QAbstractSpinBox*>(w) || qobject_cast<const QAbstractScrollArea*>(w) ||
         qobject_cast<const QLineEdit*>(w) || qobject_cast<const QAbstractButton*>(w) ||
         qobject_cast<const QAbstractSlider*>(w) || qobject_cast<const TFrameVU*>(w);
}

// Parts that a Qt widget lays out itself (a tab widget's bar and pages): their owner places
// them from its own size, so they are never placed from the design.
bool placedByOwner(const QWidget* w) {
  return w->objectName().startsWith(QLatin1String("qt_")) ||
         qobject_cast<const QStackedWidget*>(w->parentWidget()) != nullptr;
}

// A tab widget places its pages below its tab bar, whose height follows its font rather than
// the window: a page's area is what the tab bar leaves. Computed the same way at capture and
// at every layout, shown or not (a hidden tab widget does not lay its pages out).
QWidget* tabsOfPage(const QWidget* w) {
  const QWidget* stack = w ? w->parentWidget() : nullptr;
  if (!qobject_cast<const QStackedWidget*>(stack)) return nullptr;
  return qobject_cast<QTabWidget*>(stack->parentWidget());
}

QSize pageArea(const QWidget* tabs) {
  const auto* t = qobject_cast<const QTabWidget*>(tabs);
  if (!t) return tabs->size();
  const int bar = t->tabBar()->isVisibleTo(t) ? t->tabBar()->sizeHint().height() : 0;
  return QSize(t->width(), std::max(1, t->height() - bar));
}

QScreen* screenOfRect(const QRect& r, QScreen* fallback) {
  if (QScreen* s = QGuiApplication::screenAt(r.center())) return s;
  return fallback ? fallback : QGuiApplication::primaryScreen();
}

QString rectText(const QRect& r) {
  return QStringLiteral("%1,%2 %3x%4").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height());
}

// Calls `action` on a double-click on the watched widget.
class DoubleClickFilter : public QObject {
 public:
  DoubleClickFilter(QObject* parent, std::function<void()> action) : QObject(parent), action_(std::move(action)) {}
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::MouseButtonDblClick) {
      action_();
      return true;
    }
    return QObject::eventFilter(watched, event);
  }

 private:
  std::function<void()> action_;
};

}  // namespace

void TFrmPrincipal::buildInstanceLabel() {
  LblInstancia = new QLabel(PanelSuperior);
  LblInstancia->setObjectName(QStringLiteral("LblInstancia"));
  LblInstancia->setGeometry(440, 10, 150, 37);
  LblInstancia->setAlignment(Qt::AlignCenter);
  QFont f(QStringLiteral("Arial Rounded MT Bold"));
  f.setPointSize(18);
  f.setBold(true);
  LblInstancia->setFont(f);
  LblInstancia->installEventFilter(new DoubleClickFilter(LblInstancia, [this] { LblInstanciaDblClick(); }));
}

// ---------------------------------------------------------------------------------------------
// Capture and scaling

void TFrmPrincipal::CapturarLayoutBase() {
  FLayoutBase.clear();
  // Sizes that the style sheet decides (the tab bar's padding) must be known at capture.
  ensurePolished();
  QScreen* currentScreen = screen() ? screen() : QGuiApplication::primaryScreen();
  FPPIBase = currentScreen ? static_cast<int>(std::lround(currentScreen->logicalDotsPerInch())) : 0;
  FFonteBaseForm = designFontHeight(font(), FPPIBase);
  // Layout-managed children (the client area, the status bar and its panel) must stand where
  // the window's own layout puts them before their bounds are taken.
  layout()->invalidate();
  layout()->activate();
  if (StatusBar && StatusBar->layout()) StatusBar->layout()->activate();

  std::function<void(QWidget*)> walk = [&](QWidget* parent) {
    for (QObject* o : parent->children()) {
      auto* w = qobject_cast<QWidget*>(o);
      if (!w || w->isWindow() || w == MainMenu1 || w == menuWidget()) continue;
      TLayoutBase base;
      base.Controle = w;
      base.Bounds = w->geometry();
      // A control that was only moved takes its natural size when first shown.
      if (!w->testAttribute(Qt::WA_Resized) && !layoutPlaces(parent->layout(), w) && w->sizeHint().isValid())
        base.Bounds.setSize(w->sizeHint());
      if (QWidget* tabs = tabsOfPage(w)) base.Bounds = QRect(QPoint(0, 0), pageArea(tabs));
      base.FonteAltura = w->testAttribute(Qt::WA_SetFont) ? designFontHeight(w->font(), FPPIBase) : 0;
      FLayoutBase.push_back(base);
      if (!ownsItsChildren(w)) walk(w);
    }
  };
  walk(this);
  kv::log::info(kLog, QStringLiteral("design layout captured: %1 controls on %2x%3 at %4 ppi")
                          .arg(FLayoutBase.size())
                          .arg(PW)
                          .arg(PH)
                          .arg(FPPIBase));
}

QSize TFrmPrincipal::clientSize() const {
  int menu = 0;
  if (QWidget* m = menuWidget(); m && !m->isHidden()) {
    const int h = m->heightForWidth(width());
    menu = h > 0 ? h : m->sizeHint().height();
  }
  return QSize(width(), height() - menu);
}

void TFrmPrincipal::placeWindow(const QRect& R) {
  // The frame the window system adds stays outside R's client part: R is the outer bounds.
  const QRect outer = frameGeometry();
  const QRect inner = geometry();
  const QMargins frame(inner.left() - outer.left(), inner.top() - outer.top(), outer.right() - inner.right(),
                         outer.bottom() - inner.bottom());
  setGeometry(R.marginsRemoved(frame));
}

void TFrmPrincipal::AplicarLayout(const QRect& R, bool bEscalarFonte) {
  if (FLayoutBase.empty()) return;
  FRetanguloAtual = R;
  if (windowState() & (Qt::WindowMinimized | Qt::WindowMaximized | Qt::WindowFullScreen))
    setWindowState(windowState() & ~(Qt::WindowMinimized | Qt::WindowMaximized | Qt::WindowFullScreen));

  // The window keeps a fixed size between layouts (a fixed border); free it to take R.
  setMinimumSize(0, 0);
  setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
  for (int attempt = 0; attempt < 3; ++attempt) {
    placeWindow(R);
    if (frameGeometry() == R) break;
  }
  setFixedSize(size());

  const QSize client = clientSize();
  const int cw = client.width();
  const int ch = client.height();
  if (cw < 1 || ch < 1 || PW < 1 || PH < 1) return;

  QScreen* currentScreen = screenOfRect(R, screen());
  const double ppi = currentScreen ? currentScreen->logicalDotsPerInch() : FPPIBase;
  const double f = kv::instances::fontFactor(cw, ch, PW, PH, bEscalarFonte, ppi, FPPIBase);

  const int formHeight = EscalaFonte(FFonteBaseForm, f);
  if (designFontHeight(font(), FPPIBase) != formHeight) setFont(fontWithHeight(font(), formHeight));
  for (const TLayoutBase& base : FLayoutBase) {
    if (!base.Controle) continue;
    QWidget* w = base.Controle;
    // A control that takes its parent's font follows it. Style sheets stop Qt from passing a
    // parent's later font on by itself, so it is passed on here (parents come first).
    const int pixelHeight = base.FonteAltura != 0 ? EscalaFonte(base.FonteAltura, f)
                                             : designFontHeight(w->parentWidget()->font(), FPPIBase);
    if (designFontHeight(w->font(), FPPIBase) != pixelHeight) w->setFont(fontWithHeight(w->font(), pixelHeight));
  }

  auto designOf = [this](const QWidget* w) {
    for (const TLayoutBase& b : FLayoutBase)
      if (b.Controle == w) return b.Bounds;
    return QRect();
  };
  for (const TLayoutBase& base : FLayoutBase) {
    QWidget* w = base.Controle;
    if (!w || placedByOwner(w)) continue;
    QRect scaled = kv::instances::scaleBounds(base.Bounds, cw, ch, PW, PH);
    // On a tab page (at any depth) the page's own area decides: the tab bar above it does not
    // scale with the window, so the form's ratios would push the page's controls past its foot.
    QWidget* enclosingPage = w->parentWidget();
    while (enclosingPage && enclosingPage != this && !tabsOfPage(enclosingPage)) enclosingPage = enclosingPage->parentWidget();
    if (QWidget* tabs = enclosingPage ? tabsOfPage(enclosingPage) : nullptr) {
      const QRect page = designOf(enclosingPage);
      const QSize area = pageArea(tabs);
      if (page.width() > 0 && page.height() > 0)
        scaled = kv::instances::scaleBounds(base.Bounds, area.width(), area.height(), page.width(), page.height());
    }
    if (layoutPlaces(w->parentWidget() ? w->parentWidget()->layout() : nullptr, w)) {
      // Its parent's layout places it; what the design fixed (the status bar's height, its
      // panel's width) is scaled, the rest follows the layout.
      if (w->minimumWidth() == w->maximumWidth()) w->setFixedWidth(scaled.width());
      // A designed least width (the status line's panel, which widens for a longer line)
      // scales too, or it would overflow a grid quarter.
      else if (w->minimumWidth() > 0) w->setMinimumWidth(scaled.width());
      if (w->minimumHeight() == w->maximumHeight()) w->setFixedHeight(scaled.height());
      continue;
    }
    w->setGeometry(scaled);
  }
  if (labelAutoSize_ && LblInstancia) LblInstancia->adjustSize();
  layout()->invalidate();
  layout()->activate();

  if (FrameVU1) FrameVU1->Relayout();
  if (FrameVU2) FrameVU2->Relayout();
  kv::log::info(kLog, QStringLiteral("layout applied: %1 window %2, client %3x%4, font factor %5")
                          .arg(bEscalarFonte ? QStringLiteral("grid") : QStringLiteral("monitor"),
                               rectText(frameGeometry()))
                          .arg(cw)
                          .arg(ch)
                          .arg(f, 0, 'f', 5));
}

// ---------------------------------------------------------------------------------------------
// Monitor and grid

QRect TFrmPrincipal::RetanguloMonitorInstancia() const {
  const QList<QScreen*> allScreens = QGuiApplication::screens();
  const int fallback = InstanceID - 1;
  int n = fallback;
  try {
    n = LenientInt(registrar(QStringLiteral("ler"), QStringLiteral("monitor_index"), QString::number(fallback)),
                            fallback);
  } catch (const std::exception& e) {
    kv::log::warning(kLog, QStringLiteral("monitor_index unreadable: %1").arg(QString::fromLocal8Bit(e.what())));
  }
  if (allScreens.isEmpty()) return QRect(0, 0, PW, PH);
  return allScreens.at(MonitorValido(n, static_cast<int>(allScreens.size())))->geometry();
}

QRect TFrmPrincipal::RetanguloGradeInstancia() const {
  const QList<QScreen*> allScreens = QGuiApplication::screens();
  int n = 0;
  try {
    n = LenientInt(registrar_maquina(QStringLiteral("ler"), QStringLiteral("grade_monitor"), QStringLiteral("0")), 0);
  } catch (const std::exception& e) {
    kv::log::warning(kLog, QStringLiteral("grade_monitor unreadable: %1").arg(QString::fromLocal8Bit(e.what())));
  }
  const QRect monitor = allScreens.isEmpty() ? QRect(0, 0, PW, PH)
                                        : allScreens.at(MonitorValido(n, static_cast<int>(allScreens.size())))->geometry();
  return kv::instances::gridCell(monitor, InstanceID);
}

void TFrmPrincipal::AplicarModoVisualizacao() {
  AjustarRotuloInstancia();
  if (FEmGrade)
    AplicarLayout(RetanguloGradeInstancia(), true);
  else
    AplicarLayout(RetanguloMonitorInstancia(), false);
}

void TFrmPrincipal::AjustarRotuloInstancia() {
  if (!LblInstancia) return;
  const QString n = QString::number(InstanceID);
  if (FEmGrade) {
    labelAutoSize_ = true;
    LblInstancia->setText(QStringLiteral("SHOW CH-") + n);
    LblInstancia->setAutoFillBackground(true);
    LblInstancia->setStyleSheet(QStringLiteral("#LblInstancia { background-color: #000000; color: #FFFFFF; }"));
    LblInstancia->setCursor(Qt::PointingHandCursor);
    LblInstancia->setToolTip(QStringLiteral("Duplo-clique pra assumir esta instancia em tela cheia"));
    LblInstancia->adjustSize();
  } else {
    labelAutoSize_ = false;
    LblInstancia->setText(QStringLiteral("CH#") + n);
    LblInstancia->setStyleSheet(QStringLiteral("#LblInstancia { background-color: #000000; color: #808080; }"));
    LblInstancia->unsetCursor();
    LblInstancia->setToolTip(QString());
  }
  LblInstancia->update();
}

void TFrmPrincipal::setAboveDesktopPanels(bool above) {
  const Qt::WindowFlags coverFlags = Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint;
  // Qt drops the frameless hint while title and buttons are asked for: they go with the frame.
  const Qt::WindowFlags frame = Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint;
  const Qt::WindowFlags current = windowFlags();
  if (((current & coverFlags) == coverFlags) == above) return;
  const Qt::WindowFlags wanted = above ? ((current & ~frame) | coverFlags) : ((current & ~coverFlags) | frame);
  kv::log::info(kLog, above ? QStringLiteral("window above the desktop panels")
                            : QStringLiteral("desktop panels given back"));
  QWindow* handle = windowHandle();
  if (!handle || !isVisible()) {
    setWindowFlags(wanted);  // taken when the window is shown
    return;
  }
  // A shown window changes its flags in place: setWindowFlags would hide and map it again,
  // which puts it above the window that the operator just brought to the front.
  overrideWindowFlags(wanted);
  handle->setFlags(wanted);
  // Without its frame (or with it back) the same outer rectangle holds another client area.
  if (FRetanguloAtual.isValid()) AplicarLayout(FRetanguloAtual, FEmGrade);
}

void TFrmPrincipal::SincronizarGrade(bool bGradeAtiva) {
  if (FEncerrando) return;
  if (bGradeAtiva != FEmGrade) {
    kv::log::info(kLog, bGradeAtiva ? QStringLiteral("grid on") : QStringLiteral("grid off"));
    FEmGrade = bGradeAtiva;
    // The frame goes (or comes back) first, so that the layout is computed once on it.
    const QRect previous = FRetanguloAtual;
    FRetanguloAtual = QRect();
    setAboveDesktopPanels(FEmGrade);
    FRetanguloAtual = previous;
    AplicarModoVisualizacao();
  }
  setAboveDesktopPanels(FEmGrade);
}

void TFrmPrincipal::WMSincronizarGrade() {
  if (FEncerrando) return;
  try {
    SincronizarGrade(FlagIsOn(registrar_maquina(QStringLiteral("ler"), QStringLiteral("grade_ativa"), QStringLiteral("0"))));
  } catch (const std::exception& e) {
    kv::log::warning(kLog, QStringLiteral("grid state unreadable: %1").arg(QString::fromLocal8Bit(e.what())));
  }
  if (updateNotice_) updateNotice_->AtualizaMenuAtualizacao();
}

void TFrmPrincipal::OrganizarEmGradeClick() {
  bool bAtivar = false;
  try {
    bAtivar = !FlagIsOn(registrar_maquina(QStringLiteral("ler"), QStringLiteral("grade_ativa"), QStringLiteral("0")));
    if (bAtivar) {
      // The grid goes to the monitor this window stands on.
      const QList<QScreen*> allScreens = QGuiApplication::screens();
      QScreen* here = screenOfRect(frameGeometry(), screen());
      for (int i = 0; i < allScreens.size(); ++i) {
        if (allScreens.at(i) == here)
          registrar_maquina(QStringLiteral("escrever"), QStringLiteral("grade_monitor"), QString::number(i));
      }
      registrar_maquina(QStringLiteral("escrever"), QStringLiteral("grade_ativa"), QStringLiteral("1"));
      MenuOrganizarGrade->setText(QStringLiteral("Desfazer Grade"));
    } else {
      registrar_maquina(QStringLiteral("escrever"), QStringLiteral("grade_ativa"), QStringLiteral("0"));
      MenuOrganizarGrade->setText(QStringLiteral("Organizar em Grade"));
    }
  } catch (const std::exception& e) {
    kv::log::error(kLog, QStringLiteral("grid state not stored: %1").arg(QString::fromLocal8Bit(e.what())));
    MessageBox(QString::fromLocal8Bit(e.what()));
    return;
  }
  SincronizarGrade(bAtivar);
  AvisarOutrasInstancias(kv::kMsgSincronizarGrade);
  if (!bAtivar) {
    // The instance the grid was undone from is the one in front on its monitor.
    raise();
    activateWindow();
  }
}

void TFrmPrincipal::LblInstanciaDblClick() {
  if (FEmGrade) OrganizarEmGradeClick();
}
