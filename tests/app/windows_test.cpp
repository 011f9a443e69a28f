// The splash window, the visual style and the main window's frame, in this process (offscreen).
#include "app/Kestrava.h"
#include "app/UfrmSplash.h"
#include "config/RegistryStore.h"
#include "config/funcoes.h"
#include "engine/TFrmPrincipal.h"
#include "instances/InstanceCoordination.h"
#include "platform/InstanceEndpoint.h"
#include "platform/InstanceLock.h"
#include "platform/Paths.h"
#include "tests/support/TestSupport.h"
#include "ui/Dialogs.h"
#include "ui/QtTranslations.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QFile>
#include <QGuiApplication>
#include <QScreen>
#include <QImage>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTabWidget>
#include <QTest>
#include <QTimer>
#include <QTranslator>

// Outside any namespace: the macro declares the resource's initialiser where it stands.
static void iniciarRecursos() { Q_INIT_RESOURCE(kestrava); }

namespace {

// Fixture that starts each test with no logo.bmp in the program folder, so a splash built there
// falls back to the picture in the program's resources. The file is removed before the test as
// well as after it, because a run that was cut short would leave its logo behind and change which
// picture the next test sees.
class Splash : public ::testing::Test {
 protected:
  void SetUp() override {
    iniciarRecursos();
    logo_ = kv::paths::applicationFolder() + QStringLiteral("/logo.bmp");
    // QImage::save and QFile do not create missing folders, so the folder must exist before a test
    // writes its logo.
    kv::paths::ensureFolder(kv::paths::applicationFolder());
    QFile::remove(logo_);
  }
  void TearDown() override { QFile::remove(logo_); }
  QString logo_;
};

TEST_F(Splash, FrameTextsAndBuiltInPicture) {
  TFrmSplash s;
  EXPECT_EQ(s.size(), QSize(1200, 675));
  EXPECT_TRUE(s.windowFlags().testFlag(Qt::FramelessWindowHint));
  EXPECT_TRUE(s.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
  const QPoint centroTela = QGuiApplication::primaryScreen()->geometry().center();
  // QRect::center rounds to whole pixels for even sizes, so one pixel of difference on each axis
  // is accepted.
  EXPECT_LE((s.geometry().center() - centroTela).manhattanLength(), 2);
  auto* versao = s.findChild<QLabel*>(QStringLiteral("LblVersao"));
  auto* modelo = s.findChild<QLabel*>(QStringLiteral("lblModelo"));
  auto* imagem = s.findChild<QLabel*>(QStringLiteral("SplashImage"));
  ASSERT_TRUE(versao && modelo && imagem);
  EXPECT_EQ(versao->text(), QStringLiteral("release  Vs. 20.27.11.03  - 22-44"));
  EXPECT_EQ(modelo->text(), QStringLiteral("KeSTRAVA"));
  // A border of 4 pixels on each side of the 1200 x 675 form: 1200 - 8 = 1192 and 675 - 8 = 667.
  EXPECT_EQ(imagem->geometry(), QRect(4, 4, 1192, 667));
  // An empty origin together with a non-null pixmap is how the form shows that no logo file was
  // used.
  EXPECT_TRUE(s.origemImagem().isEmpty());
  ASSERT_FALSE(imagem->pixmap().isNull()) << "the built-in picture must be linked into the program";

  // What a person would see: a black frame around the picture.
  s.show();
  const QImage tela = s.grab().toImage();
  // Both sampled points lie in the 4-pixel border: the picture covers x 4 to 1195 and y 4 to 670,
  // so (1, 1) and (1198, 673) fall just outside it.
  EXPECT_EQ(tela.pixelColor(1, 1), QColor(Qt::black));
  EXPECT_EQ(tela.pixelColor(1198, 673), QColor(Qt::black));
}

TEST_F(Splash, LogoFromTheProgramFolderWinsUnlessUnreadable) {
  // Far smaller than the 1192 x 667 picture area, so red near both of its opposite corners can
  // only come from stretching.
  QImage vermelho(64, 36, QImage::Format_RGB32);
  vermelho.fill(Qt::red);
  ASSERT_TRUE(vermelho.save(logo_, "BMP"));
  {
    // The origin is already set before show(), so the logo is chosen during construction. The
    // second half therefore needs a new form to see the changed file.
    TFrmSplash s;
    EXPECT_EQ(s.origemImagem(), logo_);
    s.show();
    // Stretched over the whole picture area.
    const QImage tela = s.grab().toImage();
    EXPECT_EQ(tela.pixelColor(10, 10), QColor(Qt::red));
    EXPECT_EQ(tela.pixelColor(1190, 665), QColor(Qt::red));
  }
  QFile f(logo_);
  // Truncating keeps the file in place but destroys its bitmap content, which tests the fallback
  // for a logo that exists and cannot be decoded. The file is closed before the next form is built
  // so that the text has reached it.
  ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  f.write("not a bitmap");
  f.close();
  TFrmSplash s;
  EXPECT_TRUE(s.origemImagem().isEmpty());
  EXPECT_FALSE(s.findChild<QLabel*>(QStringLiteral("SplashImage"))->pixmap().isNull());
}

TEST_F(Splash, ClickOnThePictureClosesIt) {
  TFrmSplash s;
  s.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&s));
  // Over the name label, which lies on the picture: still a click on the picture.
  QTest::mouseClick(s.SplashImage, Qt::LeftButton, {}, s.lblModelo->geometry().center());
  EXPECT_TRUE(kv::test::waitUntil([&] { return !s.isVisible(); }, 2000));
}

TEST(EstiloVisual, CobaltXEMediaIsShippedAndUnknownStylesFail) {
  iniciarRecursos();
  // The style sheet belongs to the whole application, so it is put back at the end to keep this
  // style out of later tests in the process.
  const QString antes = qApp->styleSheet();
  QString erro;
  ASSERT_TRUE(AplicarEstiloVisual("Cobalt XEMedia", &erro)) << erro.toStdString();
  EXPECT_TRUE(qApp->styleSheet().contains(QStringLiteral("QMenuBar")));
  const QString aplicado = qApp->styleSheet();
  EXPECT_FALSE(AplicarEstiloVisual("Nao Existe", &erro));
  EXPECT_TRUE(erro.contains(QStringLiteral("Nao Existe")));
  EXPECT_EQ(qApp->styleSheet(), aplicado) << "a failed style must leave the current one";
  qApp->setStyleSheet(antes);
}

// ---------------------------------------------------------------------------------------------

class Principal : public ::testing::Test {
 protected:
  // Makes this process instance 2 before any main window exists. The lock comes first, and a
  // failed ASSERT here makes GoogleTest skip the test body. The identity must be set before the
  // window is built, since the constructor derives names from it, such as Kestrava_Device2.xml.
  void SetUp() override {
    ASSERT_EQ(trava_.tryLock(), kv::InstanceLock::Result::Acquired);
    InstanceID = 2;
    RAIZINI_INSTANCIA = RaizInstancia(2);
    // What a crashed earlier run of this instance may have left behind.
    registrar(QStringLiteral("escrever"), QStringLiteral("gravando"), QStringLiteral("1"));
    // Both flags are seeded with 1, so reading 0 after construction proves that the constructor
    // reset them and not that they were merely absent.
    registrar(QStringLiteral("escrever"), QStringLiteral("sessao_liberada"), QStringLiteral("1"));
  }
  // The identity lives in globals shared by the whole test process, so it goes back to instance 1
  // and the product's own key for the tests that follow.
  void TearDown() override {
    InstanceID = 1;
    RAIZINI_INSTANCIA = kProductKey;
  }
  // Reads by instance number instead of through this process's own root, so the tests see the
  // values the way another instance would.
  static QString ler(const char* chave) {
    return LerValorDeOutraInstancia(2, QLatin1String(chave));
  }
  // GoogleTest builds a new fixture for every test, so each one takes the lock afresh and holds it
  // until the fixture is destroyed, after TearDown.
  kv::InstanceLock trava_{2};
};

TEST_F(Principal, CreationShowAndDestroyStepsInOrder) {
  QString tituloEsperado = QStringLiteral("#KV2# KESTRAVA-2027     - release  Vs. 20.27.11.03  - 22-44");
  {
    // The inner scope ends the window's life before the last three checks, which look at what its
    // destructor leaves behind.
    TFrmPrincipal w;
    // Created: not yet findable, not yet started.
    EXPECT_EQ(ler("gravando"), QStringLiteral("0"));
    EXPECT_EQ(ler("sessao_liberada"), QStringLiteral("0"));
    EXPECT_FALSE(w.windowTitle().startsWith(QStringLiteral("#KV")));
    EXPECT_EQ(w.menuWidget(), nullptr);
    EXPECT_FALSE(w.endpoint()->escutando());
    EXPECT_EQ(JanelaDaInstancia(2), nullptr);
    EXPECT_EQ(KestravaFile, kv::paths::applicationFolder() + QStringLiteral("/Kestrava_Device2.xml"));

    // The spy is attached before show() because the signal is emitted inside that call: the count
    // is already 1 on return, with no event loop run in between.
    QSignalSpy shown(&w, &TFrmPrincipal::shown);
    w.show();
    EXPECT_EQ(shown.count(), 1);
    EXPECT_EQ(w.windowTitle(), tituloEsperado);
    EXPECT_TRUE(w.windowTitle().startsWith(PrefixoCaptionInstancia(2)));
    EXPECT_EQ(w.menuWidget(), w.MainMenu1);
    EXPECT_EQ(ler("sessao_liberada"), QStringLiteral("1"));
    EXPECT_EQ(ler("gravando"), QStringLiteral("0"));
    EXPECT_NE(JanelaDaInstancia(2), nullptr);

    // A second show (after a hide) is not a second show step.
    w.hide();
    w.show();
    EXPECT_EQ(shown.count(), 1);
  }
  EXPECT_EQ(ler("sessao_liberada"), QStringLiteral("0"));
  EXPECT_EQ(ler("gravando"), QStringLiteral("0"));
  EXPECT_EQ(JanelaDaInstancia(2), nullptr) << "a destroyed window must not be findable";
}

TEST_F(Principal, TitleBarCloseIsRefused) {
  TFrmPrincipal w;
  w.show();
  EXPECT_FALSE(w.windowFlags().testFlag(Qt::WindowCloseButtonHint));
  // QWidget::close returns false when the close event is ignored, so the refusal shows in the
  // result as well as in the window staying visible and its session flag staying at 1.
  EXPECT_FALSE(w.close());
  EXPECT_TRUE(w.isVisible());
  EXPECT_EQ(ler("sessao_liberada"), QStringLiteral("1"));
  // The closing path sets FEncerrando first; then the window goes.
  w.FEncerrando = true;
  EXPECT_TRUE(w.close());
}

TEST_F(Principal, LayoutMenuAndTimers) {
  TFrmPrincipal w;
  w.show();
  // The window covers its monitor; the client area is everything below the menu bar, and the
  // controls designed on 1594 x 873 are placed in proportion to it.
  const int alturaMenu = w.menuWidget()->height();
  // The height of the menu can only be read after show(), because the menu widget is null until
  // the show step installs it.
  EXPECT_EQ(w.frameGeometry(), QGuiApplication::primaryScreen()->geometry());
  const int cw = w.width();
  const int ch = w.height() - alturaMenu;
  // Maps a rectangle of the 1594 x 873 design onto the real client area. The three bands checked
  // below touch each other in the design: 0 + 57 = 57, 57 + 446 = 503 and 503 + 159 = 662.
  auto escala = [&](const QRect& r) { return kv::instances::scaleBounds(r, cw, ch, 1594, 873); };
  const QSize tamanho = w.size();
  w.resize(800, 600);
  EXPECT_EQ(w.size(), tamanho) << "fixed size";

  struct Painel {
    const char* nome;
    QRect esperado;  // in the client area's coordinates; empty: only that it exists
  };
  const std::vector<Painel> paineis = {
      {"PanelSuperior", escala(QRect(0, 0, 1594, 57))},
      {"PanelMonitor", escala(QRect(0, 57, 1594, 446))},
      {"PageControlSetup", escala(QRect(0, 503, 1594, 159))},
      {"panelPreview", {}},
      {"panelPreviewPLAY", {}},
      {"PanelVuLeft", {}},
      {"PanelVURight", {}},
      {"LblLock", {}},
      {"StatusBar", {}},
  };
  for (const Painel& p : paineis) {
    SCOPED_TRACE(p.nome);
    auto* widget = w.findChild<QWidget*>(QLatin1String(p.nome));
    ASSERT_NE(widget, nullptr);
    EXPECT_TRUE(widget->isVisible());
    // A default QRect is empty, so entries written with {} skip the geometry check and only have
    // to exist and be visible.
    if (!p.esperado.isEmpty()) {
      EXPECT_EQ(widget->geometry(), p.esperado);
    }
  }
  EXPECT_EQ(w.panelPreview->geometry(), escala(QRect(6, 2, 784, 442)));
  EXPECT_EQ(w.panelPreviewPLAY->size(), escala(QRect(804, 2, 784, 442)).size());
  // In the design the left preview ends at 6 + 784 = 790 and the right one starts at 804. Only the
  // order of the edges is checked, so that rounding during scaling does not matter.
  EXPECT_LT(w.panelPreview->geometry().right(), w.panelPreviewPLAY->geometry().left());
  // The configuration load of the show step puts the lock state on the bar.
  EXPECT_EQ(w.LblLock->text(), QStringLiteral("Unlocked"));
  // The bottom bands fill the client area exactly down to the status bar.
  EXPECT_EQ(w.PanelVuLeft->geometry().bottom() + 1, w.LblLock->geometry().top());
  // The label's geometry is relative to its parent, so it is mapped to the window before being
  // compared with the status bar. A y equal to the label's height is the first row below it, so
  // equality means neither gap nor overlap.
  EXPECT_EQ(w.LblLock->mapTo(&w, QPoint(0, w.LblLock->height())).y(), w.StatusBar->geometry().top());
  EXPECT_EQ(w.StatusBar->geometry().bottom() + 1, w.height());
  EXPECT_EQ(w.StatusPanel0->text(), QStringLiteral("Status"));
  // The status line's panel: its designed least width, scaled; a longer line widens it.
  EXPECT_NEAR(w.StatusPanel0->minimumWidth(), 500.0 * cw / 1594, 1.0);
  EXPECT_GE(w.StatusPanel0->width(), w.StatusPanel0->minimumWidth());
  EXPECT_EQ(w.PageControlSetup->count(), 2);
  EXPECT_EQ(w.PageControlSetup->tabText(0), QStringLiteral("Panel"));
  EXPECT_EQ(w.PageControlSetup->tabText(1), QStringLiteral("SetUp"));

  QStringList topo;
  for (QAction* a : w.MainMenu1->actions()) {
    if (a->isVisible()) topo << a->text();  // the update entry stays hidden until announced
  }
  EXPECT_EQ(topo, (QStringList{"Setup", "Nova Instancia...", "Instancias", "Sair"}));
  QStringList instancias;
  for (QAction* a : w.MenuInstancias->actions()) instancias << a->text();
  // Refreshed by the show step: this window is instance 2, alone.
  EXPECT_EQ(instancias, (QStringList{"Instancia 1", "Comutar para Instancia 2", "Instancia 3", "Instancia 4",
                                     "Organizar em Grade"}));
  for (int n = 1; n <= 4; ++n) {
    auto* item = w.findChild<QAction*>(QStringLiteral("MenuInstancia%1").arg(n));
    ASSERT_NE(item, nullptr);
    // The action carries its instance number as data, which stays the same while the visible text
    // changes between "Instancia 2" and "Comutar para Instancia 2".
    EXPECT_EQ(item->data().toInt(), n);
  }
  QStringList sair;
  for (QAction* a : w.Sair1->actions()) sair << a->text();
  EXPECT_EQ(sair, (QStringList{"Fechar Instancia", "Fechar todas as Instancias"}));

  struct Timer {
    const char* nome;
    int intervalo;
    bool ligado;
  };
  // State of the timers right after the show step, with intervals in milliseconds. Idle timers
  // have their interval checked too: TimerDelay and TimerPlay both use 33, but only TimerPlay is
  // running.
  for (const Timer& t : std::vector<Timer>{{"TimerDelay", 33, false},
                                           {"TimerAgenda", 800, false},
                                           {"TimerPlay", 33, true},
                                           {"TimerInstancias", 2000, true},
                                           {"TimerStreaming", 10000, false},
                                           {"TimerSystemMonitor", 1000, true}}) {
    SCOPED_TRACE(t.nome);
    auto* timer = w.findChild<QTimer*>(QLatin1String(t.nome));
    ASSERT_NE(timer, nullptr);
    EXPECT_EQ(timer->interval(), t.intervalo);
    EXPECT_EQ(timer->isActive(), t.ligado);
  }
}

TEST_F(Principal, MessagesFromAnotherInstanceReachTheWindow) {
  TFrmPrincipal w;
  w.show();
  // Minimised first, so that the later request to come to the front has an effect that can be
  // observed.
  w.showMinimized();
  QSignalSpy grade(&w, &TFrmPrincipal::syncGridMessage);
  QSignalSpy fechar(&w, &TFrmPrincipal::closeInstanceMessage);
  kv::HJanelaInstancia janela = JanelaDaInstancia(2);
  ASSERT_NE(janela, nullptr);
  // A true result only says that the message was accepted. Delivery needs the event loop, which is
  // why the signals are awaited below.
  EXPECT_TRUE(janela->postarMensagem(kv::kMsgSincronizarGrade));
  EXPECT_TRUE(janela->postarMensagem(kv::kMsgFecharInstancia));
  EXPECT_TRUE(janela->pedirParaFrente());
  ASSERT_TRUE(kv::test::waitUntil([&] { return fechar.count() == 1; }, 5000));
  // The grid message was posted before the close message, so once the close has arrived the grid
  // signal must have been counted already; this check relies on delivery in order.
  EXPECT_EQ(grade.count(), 1);
  EXPECT_TRUE(kv::test::waitUntil([&] { return !w.isMinimized(); }, 5000));
  // The close message reaches the window as a signal and does not by itself take the window off
  // the screen.
  EXPECT_TRUE(w.isVisible());
}

TEST(RegistraMedialooks, WritesTheSettingIntoBothKeys) {
  registraMedialooks();
  kv::reg::Connection c(kv::reg::Connection::Mode::Read);
  for (const char* chave : {"\\Software\\Medialooks\\MPlatform\\MLive",
                            "\\Software\\Medialooks\\MPlatform\\MRenderer"}) {
    SCOPED_TRACE(chave);
    auto k = c.openKey(QLatin1String(chave));
    ASSERT_TRUE(k.has_value());
    // A missing value becomes an empty string and fails the comparison, instead of an empty
    // optional being dereferenced.
    EXPECT_EQ(c.readText(*k, QStringLiteral("bmd.new_api")).value_or(QString()), QStringLiteral("true"));
  }
}

}  // namespace

// A question box of the station, as the operator sees it: Qt's own buttons read in Portuguese
// once Qt's translations are loaded, as start-up does.
TEST(QtTexts, QuestionBoxButtonsReadInPortuguese) {
  QTranslator* traducao = kv::ui::installQtTranslations(*qApp);
  ASSERT_NE(traducao, nullptr) << "Qt's Portuguese texts (qt6-translations-l10n) are not installed";
  // The answerer is process-wide. It is saved here, cleared so that a real box appears, and put
  // back before the final checks.
  const kv::ui::Answerer antes = kv::ui::currentAnswerer();
  kv::ui::setAnswerer(nullptr);
  QStringList botoes;
  // Queued before the box opens, because messageBox blocks: the callback runs inside the box's own
  // event loop. Capturing locals by reference works since messageBox returns only after the
  // callback has dismissed the box.
  QTimer::singleShot(0, qApp, [&] {
    QWidget* modal = QApplication::activeModalWidget();
    auto* caixa = qobject_cast<QMessageBox*>(modal);
    if (!caixa) {
      ADD_FAILURE() << "no question box on screen";
      // Any other modal widget is closed, since leaving it open would keep the blocked call from
      // returning and hang the test.
      if (modal) modal->close();
      return;
    }
    // Labels may carry an ampersand marking the shortcut key, which is removed before comparing.
    // They are collected before the click because the click ends the box.
    for (QAbstractButton* b : caixa->buttons()) botoes << b->text().remove(QLatin1Char('&'));
    caixa->button(QMessageBox::No)->click();
  });
  const QMessageBox::StandardButton resposta =
      kv::ui::messageBox(nullptr, kv::ui::BoxKind::Question, QStringLiteral("KESTRAVA"),
                         QStringLiteral("Deseja realmente fechar?"), QMessageBox::Yes | QMessageBox::No);
  kv::ui::setAnswerer(antes);
  // The test owns the translator returned to it, so it detaches it from the application and then
  // deletes it.
  qApp->removeTranslator(traducao);
  delete traducao;
  EXPECT_EQ(resposta, QMessageBox::No);
  // The order of buttons in a message box depends on the platform, so the labels are sorted before
  // they are compared.
  botoes.sort();
  EXPECT_EQ(botoes, QStringList({QStringLiteral("Não"), QStringLiteral("Sim")}));
}
