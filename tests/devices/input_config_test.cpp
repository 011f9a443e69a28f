// The input configuration frame on the real media layer (offscreen).
#include "config/funcoes.h"
#include "platform/GetLocalIP.h"
#include "ui/RadioGroup.h"
#include "ui/Spinner.h"
#include "devices/UInputConfig.h"
#include "engine/TFrmPrincipal.h"
#include "ui/Dialogs.h"
#include "tests/sdk/live_support.h"
#include "tests/support/TestSupport.h"

#include <QApplication>
#include <QComboBox>
#include <QTableWidget>
#include <QTimer>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTcpServer>

#include <gtest/gtest.h>

#include <memory>

namespace {

const QString L = QStringLiteral("ler");

// Holds one form at a time, together with the globals it depends on: the instance number, its
// registry path and the program folder. A test that needs another instance calls usarInstancia
// before abrir, so that the form loads with the right values.
class InputConfig : public ::testing::Test {
 protected:
  void SetUp() override { usarInstancia(1); }
  // The form is destroyed while the answerer is still installed, and only then are the boxes
  // cleared. The globals return to instance 1 because they outlive the fixture.
  void TearDown() override {
    form.reset();
    kv::ui::setAnswerer(nullptr);
    kv::ui::clearShownBoxes();
    InstanceID = 1;
    RAIZINI_INSTANCIA = kProductKey;
  }
  // InstanceID and RAIZINI_INSTANCIA must change together, or the number and the settings path
  // would refer to different instances. The answerer replies to every message box with a default
  // answer, so no box waits for an operator.
  void usarInstancia(int n) {
    InstanceID = n;
    RAIZINI_INSTANCIA = RaizInstancia(n);
    pasta = kv::test::freshFolder(QStringLiteral("prog%1").arg(n));
    Dir_aplicacao = pasta;
    kv::ui::setAnswerer([](const kv::ui::BoxRequest&) { return kv::ui::BoxAnswer{}; });
  }
  // Opening again builds the new form before the assignment destroys the old one, so references
  // and pointers into the earlier form are no longer valid afterwards. The window is really shown
  // because the tests ask whether its panels are visible.
  TInputConfig& abrir() {
    form = std::make_unique<TInputConfig>();
    form->resize(800, 600);
    form->show();
    form->Init(0);
    return *form;
  }
  // Clicks the button instead of setting the index, so that the form reacts as it would to an
  // operator. A failed ASSERT ends only this helper.
  void escolherFonte(int tipo) {
    form->RgInputSource->botao(tipo)->click();
    ASSERT_EQ(form->RgInputSource->itemIndex(), tipo);
  }
  // Returns false if the connection test is still running after 30 seconds; callers assert the
  // result before looking at the outcome.
  bool esperarFimDoTeste() {
    return kv::test::waitUntil([&] { return !form->connectionTestRunning(); }, 30000);
  }
  template <typename T>
  T* achar(const char* nome) {
    // Gives null both when no child has that name and when the child is of another type.
    return form->findChild<T*>(QString::fromLatin1(nome));
  }

  QString pasta;
  std::unique_ptr<TInputConfig> form;
};

TEST_F(InputConfig, FreshInstanceShowsDeviceWithTestPatternFirstAndEmptySrtFields) {
  abrir();
  auto* rg = achar<KvRadioGroup>("RgInputSource");
  ASSERT_NE(rg, nullptr);
  EXPECT_EQ(rg->itemIndex(), 0);
  auto* video = achar<QComboBox>("comboBoxVideo");
  ASSERT_NE(video, nullptr);
  ASSERT_GT(video->count(), 0);
  EXPECT_EQ(video->itemText(0), QStringLiteral("Test Pattern"));
  EXPECT_EQ(video->currentIndex(), 0);
  EXPECT_TRUE(video->isEnabled());
  // The stored port, absent, replaces the form's starting "5555".
  EXPECT_TRUE(achar<QLineEdit>("EdSRT")->text().isEmpty());
  EXPECT_TRUE(achar<QLineEdit>("EdSrtPort")->text().isEmpty());
  EXPECT_FALSE(achar<QWidget>("PanelNetwork")->isVisible());
  EXPECT_FALSE(achar<QWidget>("PanelSRT")->isVisible());
  // With nothing stored, both names start as the instance number.
  EXPECT_EQ(achar<QLineEdit>("EdInputName")->text(), QStringLiteral("1"));
  EXPECT_EQ(achar<QLineEdit>("EdCanalName")->text(), QStringLiteral("1"));
  EXPECT_TRUE(achar<QPushButton>("buttonInit")->isEnabled());
  EXPECT_FALSE(achar<QPushButton>("buttonClose")->isEnabled());
  EXPECT_FALSE(achar<QPushButton>("BtSaveDevice")->isEnabled());
  EXPECT_FALSE(achar<KvSpinner>("ActivityIndicator")->isAnimating());
  EXPECT_TRUE(kv::ui::shownBoxes().empty());
}

TEST_F(InputConfig, SavingDeviceWritesTheInstanceFileAndNetworkOrSrtDeletesIt) {
  // Instance 3 shows the number in the file name, Kestrava_Device3.xml; instance 1 saves to
  // Kestrava_Device.xml.
  usarInstancia(3);
  abrir();
  const QString arquivo = pasta + QStringLiteral("/Kestrava_Device3.xml");
  form->EdCanalName->setText(QStringLiteral("CANAL"));
  // "Salvar" is off after loading; choosing a device turns it on.
  emit form->comboBoxVideo->activated(0);
  ASSERT_TRUE(form->BtSaveDevice->isEnabled());
  form->BtSaveDevice->click();
  ASSERT_TRUE(QFile::exists(arquivo));
  EXPECT_GT(QFile(arquivo).size(), 0);
  // The store keeps the full path of the file, while the source and the video device are kept as
  // their positions in the lists.
  EXPECT_EQ(registrar(L, QStringLiteral("Kestrava_Device"), {}), arquivo);
  EXPECT_EQ(registrar(L, QStringLiteral("input_source"), {}), QStringLiteral("0"));
  EXPECT_EQ(registrar(L, QStringLiteral("dispositivo_video"), {}), QStringLiteral("0"));
  EXPECT_EQ(registrar(L, QStringLiteral("canal_name"), {}), QStringLiteral("CANAL"));
  // After a save no kind is selected and the test cannot be started again until one is.
  EXPECT_EQ(form->RgInputSource->itemIndex(), -1);
  EXPECT_FALSE(form->buttonInit->isEnabled());

  struct Caso {
    int tipo;
    const char* fonte;
  };
  for (const Caso& c : {Caso{1, "1"}, Caso{2, "2"}}) {
    SCOPED_TRACE(c.tipo);
    QFile f(arquivo);
    // The first round deletes the file, so the second puts a one-byte file in its place. Otherwise
    // the SRT round would pass without deleting anything.
    if (!f.exists()) {
      ASSERT_TRUE(f.open(QIODevice::WriteOnly));
      f.write("x");
      f.close();
    }
    escolherFonte(c.tipo);
    // The comma in the else branch keeps both SRT assignments inside it; as two statements without
    // braces, the port would be set in the network round too.
    if (c.tipo == 1) form->EdUrl->setText(QStringLiteral("udp://127.0.0.1:9999"));
    else form->EdSRT->setText(QStringLiteral("127.0.0.1")), form->EdSrtPort->setText(QStringLiteral("7001"));
    // Enabled by hand to save without running a connection test first, which is not what this test
    // is about.
    form->BtSaveDevice->setEnabled(true);
    form->BtSaveDevice->click();
    EXPECT_FALSE(QFile::exists(arquivo));
    EXPECT_EQ(registrar(L, QStringLiteral("input_source"), {}), QString::fromLatin1(c.fonte));
  }
  EXPECT_EQ(registrar(L, QStringLiteral("input_srt"), {}), QStringLiteral("127.0.0.1"));
  EXPECT_EQ(registrar(L, QStringLiteral("input_srt_port"), {}), QStringLiteral("7001"));
  // No mode button was clicked, so the mode saved is the initial one, 0.
  EXPECT_EQ(registrar(L, QStringLiteral("srt_mode"), {}), QStringLiteral("0"));

  // What was saved comes back when the form is opened again.
  abrir();
  // This form was built anew, so the values below can only have come from the store.
  EXPECT_EQ(form->RgInputSource->itemIndex(), 2);
  EXPECT_EQ(form->EdSRT->text(), QStringLiteral("127.0.0.1"));
  EXPECT_EQ(form->EdSrtPort->text(), QStringLiteral("7001"));
  EXPECT_EQ(form->EdCanalName->text(), QStringLiteral("CANAL"));
  EXPECT_TRUE(form->PanelSRT->isVisible());
}

TEST_F(InputConfig, ListenerModeFillsTheHostWithTheLocalAddress) {
  abrir();
  escolherFonte(2);
  // Choosing mode 1 replaces the host field, which was empty until then, with this machine's own
  // address.
  form->RGModeSrt->botao(1)->click();
  EXPECT_EQ(form->EdSRT->text(), GetLocalIP());
}

// Nothing listens on the port: each mode must fail with its text, build its address, and the
// window must keep running its event loop meanwhile.
TEST_F(InputConfig, SrtTestAgainstClosedPortFailsWithoutBlockingTheWindow) {
  // Listening without naming a port lets the system pick an unused one. Closing the server then
  // leaves a port number on which this test has nothing listening.
  QTcpServer reserva;
  ASSERT_TRUE(reserva.listen(QHostAddress::LocalHost));
  const QString porta = QString::number(reserva.serverPort());
  reserva.close();

  struct Caso {
    int modo;
    QString sufixo;
  };
  const Caso casos[] = {
      {0, QStringLiteral("?mode=caller")},
      {2, QStringLiteral("?mode=rendezvous&localip=") + GetLocalIP()},
  };
  abrir();
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.modo);
    // The same form serves both cases, so a failed attempt must leave it able to start another.
    escolherFonte(2);
    form->RGModeSrt->botao(c.modo)->click();
    form->EdSRT->setText(QStringLiteral("127.0.0.1"));
    form->EdSrtPort->setText(porta);
    form->buttonInit->click();
    // The click has returned and the attempt is still pending, which is what keeps the window
    // responsive. Closing is already allowed at this point.
    EXPECT_TRUE(form->connectionTestRunning());
    EXPECT_TRUE(form->buttonClose->isEnabled());
    // An SRT open against nothing takes seconds: the spinner turns meanwhile, on a window that
    // keeps running its event loop.
    EXPECT_TRUE(kv::test::waitUntil([&] { return form->ActivityIndicator->isAnimating(); }, 5000))
        << "the spinner never turned while the connection was tried";
    ASSERT_TRUE(esperarFimDoTeste());
    EXPECT_EQ(form->LblStatus->text(), QStringLiteral("Não foi possível realizar esta conexão!"));
    // The address is built from host, port and mode, and is left in the network URL field, where
    // it can be compared.
    EXPECT_EQ(form->EdUrl->text(), QStringLiteral("srt://127.0.0.1:") + porta + c.sufixo);
    EXPECT_FALSE(form->ActivityIndicator->isAnimating());
    EXPECT_FALSE(form->BtSaveDevice->isEnabled());
  }
}

TEST_F(InputConfig, SrtTestAgainstALiveStreamSucceeds) {
  const int porta = kv::test::freeTcpPort();
  kv::test::FfmpegPeer emissor;
  // The ffmpeg command listens; the form calls it, as an operator pointing at an encoder would.
  emissor.sendTs(QStringLiteral("srt://127.0.0.1:%1?mode=listener").arg(porta), 60);
  abrir();
  escolherFonte(2);
  // Button 0 is caller mode, which must be paired with the listener started above: two callers
  // would never connect.
  form->RGModeSrt->botao(0)->click();
  form->EdSRT->setText(QStringLiteral("127.0.0.1"));
  form->EdSrtPort->setText(QString::number(porta));
  form->buttonInit->click();
  ASSERT_TRUE(esperarFimDoTeste());
  EXPECT_EQ(form->LblStatus->text(), QStringLiteral("Conexão realizada com sucesso!!"));
  EXPECT_TRUE(form->BtSaveDevice->isEnabled());
  // H.264 and AAC: the recording would store them as they come.
  auto* caminho = form->findChild<QLabel*>(QStringLiteral("LblStoragePath"));
  ASSERT_TRUE(caminho);
  EXPECT_EQ(caminho->text(), QStringLiteral("Gravação: como chega, sem recodificar"));
  // Closing also clears the storage label, since it describes only the stream that was being
  // tested.
  form->buttonClose->click();
  EXPECT_TRUE(caminho->text().isEmpty());
}

// No source is chosen here, because a fresh form already stands on the device source with Test
// Pattern selected.
TEST_F(InputConfig, DeviceTestWithTestPatternSucceeds) {
  abrir();
  form->buttonInit->click();
  ASSERT_TRUE(esperarFimDoTeste());
  EXPECT_EQ(form->LblStatus->text(), QStringLiteral("Conexão realizada com sucesso!!"));
  EXPECT_TRUE(form->BtSaveDevice->isEnabled());
  // A successful test stays open until buttonClose is clicked, and a second one cannot be started
  // before then.
  EXPECT_FALSE(form->buttonInit->isEnabled());
  // The test pattern's pictures are encoded.
  EXPECT_EQ(form->findChild<QLabel*>(QStringLiteral("LblStoragePath"))->text(),
            QStringLiteral("Gravação: recodificada (H.264 + AAC)"));
  form->buttonClose->click();
  EXPECT_TRUE(form->LblStatus->text().isEmpty());
  EXPECT_TRUE(form->buttonInit->isEnabled());
}

// "Props" opens the property editor on the device's page; what the operator picks there
// reaches the device, shows in the form and is saved with the device.
TEST_F(InputConfig, PropsButtonsEditTheDeviceAndItsFormat) {
  abrir();
  struct Caso {
    const char* botao;
    const char* atributo;
    const char* valor;
  };
  // Each row names the button to click, the attribute to look for in the editor and the choice to
  // make there.
  for (const Caso& c : {Caso{"buttonVFPr", "format", "1080p 29.97"}, Caso{"buttonVPr", "test_pattern.noise", "true"}}) {
    SCOPED_TRACE(c.botao);
    // Switched off in each round, otherwise the button left on by the first edit would hide a
    // second edit that failed to turn it on.
    form->BtSaveDevice->setEnabled(false);
    bool editado = false;
    QString titulo;
    // The editor is modal: it is answered from the event loop it runs.
    QTimer::singleShot(0, [&] {
      QWidget* editor = QApplication::activeModalWidget();
      ASSERT_NE(editor, nullptr);
      titulo = editor->windowTitle();
      auto* grade = editor->findChild<QTableWidget*>(QStringLiteral("propsEditorList"));
      ASSERT_NE(grade, nullptr);
      for (int linha = 0; linha < grade->rowCount(); ++linha) {
        // Column 0 holds the attribute name and column 1 the list of its values. If no row
        // matches, editado stays false and the check after the click fails.
        if (grade->item(linha, 0)->text() != QLatin1String(c.atributo)) continue;
        auto* lista = qobject_cast<QComboBox*>(grade->cellWidget(linha, 1));
        ASSERT_NE(lista, nullptr) << "a list for " << c.atributo;
        // findText gives -1 when the choice is not offered, so the index is checked before it is
        // used.
        const int i = lista->findText(QLatin1String(c.valor));
        ASSERT_GE(i, 0) << c.valor;
        lista->setCurrentIndex(i);
        editado = true;
      }
      // Ends the modal loop, which lets the click below return.
      editor->close();
    });
    achar<QPushButton>(c.botao)->click();
    EXPECT_TRUE(editado);
    EXPECT_FALSE(titulo.isEmpty());
    EXPECT_TRUE(form->BtSaveDevice->isEnabled()) << "a change is the device's to save";
  }
  // The format picked in the editor must also appear in the form's own list, not just in the
  // device.
  EXPECT_EQ(form->comboBoxVF->currentText(), QStringLiteral("1080p 29.97"));
  form->BtSaveDevice->click();
  QFile arquivo(pasta + QStringLiteral("/Kestrava_Device.xml"));
  ASSERT_TRUE(arquivo.open(QIODevice::ReadOnly));
  const QByteArray xml = arquivo.readAll();
  EXPECT_TRUE(xml.contains(R"(name="test_pattern.noise" value="true")")) << xml.toStdString();
  // The height comes from the chosen format, 1080p 29.97, so this shows that the format edit
  // reached the saved file as well.
  EXPECT_TRUE(xml.contains(R"(height="1080")")) << xml.toStdString();
}

// Without an argument GetLocalIP gives one address, and with a separator it gives the whole list.
// The list must begin with that same address, so both forms have to keep the same order.
TEST(GetLocalIPTest, FirstAddressIsDottedIPv4AndStartsTheFullList) {
  const QString primeiro = GetLocalIP();
  const QString todos = GetLocalIP(QStringLiteral(","));
  // An empty result is a property of the host, so the test is skipped rather than failed.
  if (primeiro.isEmpty()) GTEST_SKIP() << "host name does not resolve here";
  EXPECT_EQ(primeiro.count(QLatin1Char('.')), 3);
  EXPECT_TRUE(todos.startsWith(primeiro));
}

}  // namespace
