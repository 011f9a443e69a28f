// The main window over two offscreen monitors (1920 x 1080 at the origin, 1280 x 720 to its
// right): monitor mode on "monitor_index", the grid quarter with scaled fonts, the instance
// label, Esc in grid mode and the grid switched off again.

#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QScreen>
#include <QStatusBar>
#include <QTest>

#include <vector>

#include "audio/UFrameVU.h"
#include "config/funcoes.h"
#include "engine/TFrmPrincipal.h"
#include "instances/InstanceCoordination.h"
#include "platform/Paths.h"
#include "tests/support/TestSupport.h"
#include "ui/Dialogs.h"

namespace {

const QRect kMonitor1(0, 0, 1920, 1080);
const QRect kMonitor2(1920, 0, 1280, 720);

void produto(const char* chave, const QString& valor) {
  registrar_maquina(QStringLiteral("escrever"), QLatin1String(chave), valor);
}
QString lerProduto(const char* chave) { return registrar_maquina(QStringLiteral("ler"), QLatin1String(chave), QString()); }

// Height of a font as the layout keeps it (negative: character height in pixels, 96 ppi here).
int altura(const QFont& f) {
  return f.pixelSize() > 0 ? -f.pixelSize() : -static_cast<int>(std::lround(f.pointSizeF() * 96 / 72.0));
}

// Every captured control lies inside its parent, and no control of the window (its menu
// excepted) reaches past the client area.
void conferirDentroDaJanela(TFrmPrincipal& w) {
  for (const TLayoutBase& b : w.FLayoutBase) {
    QWidget* c = b.Controle;
    ASSERT_NE(c, nullptr);
    if (!c->isVisibleTo(&w) || !c->parentWidget()) continue;
    const QRect dentro = c->parentWidget()->rect();
    EXPECT_TRUE(dentro.contains(c->geometry()))
        << c->objectName().toStdString() << " at " << c->geometry().x() << "," << c->geometry().y() << " "
        << c->geometry().width() << "x" << c->geometry().height() << " outside its parent "
        << dentro.width() << "x" << dentro.height();
  }
}

class GridWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(QGuiApplication::screens().size(), 2) << "the two-monitor offscreen configuration";
    InstanceID = 1;
    RAIZINI_INSTANCIA = kProductKey;
    for (const char* sufixo : {"", "-wal", "-shm"}) QFile::remove(kv::paths::registryDatabase() + QLatin1String(sufixo));
    produto("verifica_atualizacao", QStringLiteral("0"));
    kv::ui::clearShownBoxes();
    kv::ui::setAnswerer([](const kv::ui::BoxRequest&) { return kv::ui::BoxAnswer{}; });
  }
  void TearDown() override { kv::ui::setAnswerer(nullptr); }
};

TEST_F(GridWindow, MonitorModeFillsTheChosenMonitorAtDesignFontSizes) {
  struct Caso {
    int instancia;
    const char* monitorIndex;  // nullptr: no value stored
    QRect esperado;
    const char* porque;
  };
  const std::vector<Caso> casos = {
      {1, "1", kMonitor2, "monitor 1 is the second monitor"},
      {1, "0", kMonitor1, "monitor 0"},
      {1, "7", kMonitor2, "beyond the monitors present: the last one"},
      {1, "-2", kMonitor1, "negative: the first one"},
      {1, "x", kMonitor1, "unreadable: this instance's number minus 1"},
      {2, nullptr, kMonitor2, "instance 2's default is monitor 1"},
      {3, nullptr, kMonitor2, "instance 3's default of 2 is limited to the last monitor"},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.porque);
    for (const char* sufixo : {"", "-wal", "-shm"}) QFile::remove(kv::paths::registryDatabase() + QLatin1String(sufixo));
    produto("verifica_atualizacao", QStringLiteral("0"));
    InstanceID = c.instancia;
    RAIZINI_INSTANCIA = RaizInstancia(c.instancia);
    if (c.monitorIndex)
      registrar(QStringLiteral("escrever"), QStringLiteral("monitor_index"), QLatin1String(c.monitorIndex));
    produto("visualizacao_padrao", QStringLiteral("monitor"));
    TFrmPrincipal w;
    w.show();
    EXPECT_FALSE(w.FEmGrade);
    EXPECT_EQ(lerProduto("grade_ativa"), QStringLiteral("0"));
    EXPECT_EQ(w.frameGeometry(), c.esperado);
    EXPECT_EQ(w.FRetanguloAtual, c.esperado);
    EXPECT_FALSE(w.windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_EQ(w.PW, TFrmPrincipal::kClientWidth);
    EXPECT_EQ(w.PH, TFrmPrincipal::kClientHeight);
    // Positions spread over the monitor; fonts keep their design size.
    for (const TLayoutBase& b : w.FLayoutBase)
      if (b.Controle && b.FonteAltura != 0) {
      EXPECT_EQ(altura(b.Controle->font()), b.FonteAltura) << b.Controle->objectName().toStdString();
    }
    EXPECT_EQ(w.LblInstancia->text(), QStringLiteral("CH#") + QString::number(c.instancia));
    EXPECT_TRUE(w.LblInstancia->toolTip().isEmpty());
    conferirDentroDaJanela(w);
  }
}

TEST_F(GridWindow, GridStartsFromTheDefaultViewAndScalesFonts) {
  // The first instance to start with "grade" takes instance 1's monitor for the grid.
  produto("visualizacao_padrao", QStringLiteral("grade"));
  registrar(QStringLiteral("escrever"), QStringLiteral("monitor_index"), QStringLiteral("1"));
  TFrmPrincipal w;
  w.show();
  EXPECT_EQ(lerProduto("grade_monitor"), QStringLiteral("1"));
  EXPECT_EQ(lerProduto("grade_ativa"), QStringLiteral("1"));
  ASSERT_TRUE(w.FEmGrade);
  EXPECT_EQ(w.frameGeometry(), QRect(1920, 0, 640, 360)) << "instance 1's quarter of monitor 1";
  EXPECT_TRUE(w.windowFlags() & Qt::WindowStaysOnTopHint);
  EXPECT_TRUE(w.windowFlags() & Qt::FramelessWindowHint);

  // Fonts shrink with the cell; controls keep their proportions and stay inside the window.
  const int cw = w.width();
  const int ch = w.height() - w.menuWidget()->height();
  const double f = kv::instances::fontFactor(cw, ch, w.PW, w.PH, true, 96, 96);
  EXPECT_LT(f, 0.45);
  int fontesConferidas = 0;
  for (const TLayoutBase& b : w.FLayoutBase) {
    if (!b.Controle || b.FonteAltura == 0) continue;
    EXPECT_EQ(altura(b.Controle->font()), EscalaFonte(b.FonteAltura, f)) << b.Controle->objectName().toStdString();
    ++fontesConferidas;
  }
  EXPECT_GT(fontesConferidas, 15);
  EXPECT_LT(std::abs(altura(w.BtRec->font())), 17 * 0.5) << "START shrank with the cell";
  for (const TLayoutBase& b : w.FLayoutBase) {
    if (b.Controle != w.panelPreview) continue;
    EXPECT_EQ(b.Bounds, QRect(6, 2, 784, 442)) << "the live preview as designed";
    EXPECT_EQ(w.panelPreview->geometry(), kv::instances::scaleBounds(b.Bounds, cw, ch, w.PW, w.PH));
  }
  EXPECT_EQ(w.StatusBar->height(), w.height() - w.StatusBar->y()) << "the status bar reaches the window's foot";
  EXPECT_EQ(w.LblLock->mapTo(&w, QPoint(0, w.LblLock->height())).y(), w.StatusBar->y())
      << "the lock bar still touches the status bar";
  conferirDentroDaJanela(w);

  // The VU strips were laid out again over their smaller frame.
  for (TFrameVU* vu : {w.FrameVU1, w.FrameVU2}) {
    TAudioChannel* ultima = vu->GetChannel(vu->ChannelCount() - 1);
    ASSERT_NE(ultima, nullptr);
    EXPECT_EQ(ultima->height(), vu->height());
    EXPECT_LE(ultima->geometry().right(), vu->width());
  }

  // The label reads "SHOW CH-1", white on black, with its hint.
  EXPECT_EQ(w.LblInstancia->text(), QStringLiteral("SHOW CH-1"));
  EXPECT_EQ(w.LblInstancia->toolTip(), QStringLiteral("Duplo-clique pra assumir esta instancia em tela cheia"));
  EXPECT_TRUE(w.LblInstancia->styleSheet().contains(QLatin1String("#FFFFFF")));
  EXPECT_EQ(w.LblInstancia->cursor().shape(), Qt::PointingHandCursor);

  // Esc puts a moved window back on its cell.
  w.move(100, 100);
  QTest::keyClick(&w, Qt::Key_Escape);
  EXPECT_EQ(w.frameGeometry(), QRect(1920, 0, 640, 360));

  // The menu shows the grid: every running entry reads "(em grade)" and is disabled.
  emit w.MenuInstancias->aboutToShow();
  EXPECT_EQ(w.MenuInstancia[0]->text(), QStringLiteral("Instancia 1 (em grade)"));
  EXPECT_FALSE(w.MenuInstancia[0]->isEnabled());
  EXPECT_EQ(w.MenuInstancia[1]->text(), QStringLiteral("Instancia 2"));
  EXPECT_TRUE(w.MenuInstancia[1]->isEnabled());
  EXPECT_EQ(w.MenuOrganizarGrade->text(), QStringLiteral("Desfazer Grade"));

  // A double-click on the label undoes the grid: back to the full monitor, design fonts.
  QTest::mouseDClick(w.LblInstancia, Qt::LeftButton);
  EXPECT_EQ(lerProduto("grade_ativa"), QStringLiteral("0"));
  EXPECT_FALSE(w.FEmGrade);
  EXPECT_EQ(w.MenuOrganizarGrade->text(), QStringLiteral("Organizar em Grade"));
  EXPECT_EQ(w.frameGeometry(), kMonitor2);
  EXPECT_FALSE(w.windowFlags() & (Qt::WindowStaysOnTopHint | Qt::FramelessWindowHint));
  EXPECT_TRUE(w.isVisible());
  for (const TLayoutBase& b : w.FLayoutBase)
    if (b.Controle && b.FonteAltura != 0) {
      EXPECT_EQ(altura(b.Controle->font()), b.FonteAltura) << b.Controle->objectName().toStdString();
    }
  EXPECT_EQ(w.LblInstancia->text(), QStringLiteral("CH#1"));
  conferirDentroDaJanela(w);

  // Outside the grid a double-click on the label does nothing.
  QTest::mouseDClick(w.LblInstancia, Qt::LeftButton);
  EXPECT_EQ(lerProduto("grade_ativa"), QStringLiteral("0"));

  // Switched on from the menu, the grid goes to the monitor the window stands on.
  registrar(QStringLiteral("escrever"), QStringLiteral("monitor_index"), QStringLiteral("0"));
  w.AplicarModoVisualizacao();
  ASSERT_EQ(w.frameGeometry(), kMonitor1);
  w.MenuOrganizarGrade->trigger();
  EXPECT_EQ(lerProduto("grade_monitor"), QStringLiteral("0"));
  EXPECT_TRUE(w.FEmGrade);
  EXPECT_EQ(w.frameGeometry(), QRect(0, 0, 960, 540));
}

TEST_F(GridWindow, TheTimerFollowsTheStoredGridState) {
  produto("visualizacao_padrao", QStringLiteral("monitor"));
  registrar(QStringLiteral("escrever"), QStringLiteral("monitor_index"), QStringLiteral("0"));
  TFrmPrincipal w;
  w.show();
  ASSERT_FALSE(w.FEmGrade);
  // Another instance switched the grid on and its message got lost: the timer catches up.
  produto("grade_ativa", QStringLiteral("1"));
  produto("grade_monitor", QStringLiteral("0"));
  ASSERT_TRUE(kv::test::waitUntil([&] { return w.FEmGrade; }, 3000));
  EXPECT_EQ(w.frameGeometry(), QRect(0, 0, 960, 540));
  produto("grade_ativa", QStringLiteral("0"));
  emit w.syncGridMessage();  // the message makes it immediate
  EXPECT_FALSE(w.FEmGrade);
  EXPECT_EQ(w.frameGeometry(), kMonitor1);
  // A closing window no longer follows.
  w.FEncerrando = true;
  produto("grade_ativa", QStringLiteral("1"));
  emit w.syncGridMessage();
  w.TimerInstanciasTimer();
  EXPECT_FALSE(w.FEmGrade);
}

TEST_F(GridWindow, CloseAllWithOnlyThisInstanceDoesNothing) {
  TFrmPrincipal w;
  w.show();
  emit w.Sair1->aboutToShow();
  EXPECT_FALSE(w.MenuFecharTodas->isVisible());
  emit w.MenuInstancias->aboutToShow();
  EXPECT_FALSE(w.MenuFecharTodas->isVisible());
  w.FecharTodasInstanciasClick();
  EXPECT_FALSE(w.FEncerrando);
  EXPECT_TRUE(kv::ui::shownBoxes().empty());
  EXPECT_TRUE(w.TimerInstancias->isActive());
}

}  // namespace
