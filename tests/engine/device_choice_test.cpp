// Capture and playout device choice on the main window against other instances, and the live
// input from a stored SRT source.
//
// Other instances are real processes: a helper holds instance N's lock, which is what makes N
// count as running, while the store holds N's "interface_decklink". The playout devices are
// three offscreen screens (see output_screens.json), so the lists have real entries.

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "config/funcoes.h"
#include "engine/TFrmPrincipal.h"
#include "platform/InstanceLock.h"
#include "platform/Paths.h"
#include "sdk/MRenderer.h"
#include "tests/sdk/live_support.h"
#include "tests/support/TestSupport.h"
#include "ui/Dialogs.h"

using kv::test::waitUntil;

namespace {

// Compared with the whole box text, so a change of wording in the window has to be made here as
// well.
const QString kRecusaSaida =
    QStringLiteral("Este dispositivo esta em uso por outra instancia do Kestrava que esta rodando agora. Escolha outro.");
const QString kRecusaCaptura = QStringLiteral(
    "Este dispositivo esta em uso como SAIDA por outra instancia do Kestrava que esta rodando agora. Escolha outro.");

void escrever(const char* chave, const QString& valor) { registrar(QStringLiteral("escrever"), QLatin1String(chave), valor); }
// The last argument comes back when the key was not stored, so "<nenhum>" tells a missing key from
// one stored empty.
QString ler(const char* chave) { return registrar(QStringLiteral("ler"), QLatin1String(chave), QStringLiteral("<nenhum>")); }
// Reads another instance's stored output; after a takeover the tests expect an empty string here.
QString saidaDe(int n) { return LerValorDeOutraInstancia(n, QStringLiteral("interface_decklink")); }

// The playout device shown for the offscreen screen called `tela`.
QString dispositivoDaTela(const QString& tela) {
  auto r = MRendererCreate();
  int total = 0;
  r->DeviceGetCount("renderer", total);
  for (int i = 0; i < total; ++i) {
    std::string nome, descricao;
    // Matching the end of the name lets the device carry a prefix before the screen's name. A
    // device that cannot be read is skipped.
    if (r->DeviceGetByIndex("renderer", i, nome, descricao).ok() && QString::fromStdString(nome).endsWith(tela))
      return QString::fromStdString(nome);
  }
  // ADD_FAILURE marks the test failed but does not return, so the caller goes on with an empty
  // name.
  ADD_FAILURE() << "no playout device for screen " << tela.toStdString();
  return {};
}

// Keeps the list's order, so a test can compare the result with an exact sequence of entries.
QStringList itens(const QComboBox* c) {
  QStringList l;
  for (int i = 0; i < c->count(); ++i) l << c->itemText(i);
  return l;
}

// What the operator does: picks an entry, which activates the list.
void escolher(QComboBox* c, const QString& texto) {
  const int i = c->findText(texto);
  // A failed ASSERT leaves this helper but not the test that called it; the checks after the call
  // still run.
  ASSERT_GE(i, 0) << texto.toStdString();
  c->setCurrentIndex(i);
  // Qt emits activated for a user's action and not for setCurrentIndex, so the signal is sent by
  // hand. Without it the window would see a selection made by the program and would not treat it
  // as a choice.
  emit c->activated(i);
}

// The luma of a picture's middle area: mean and spread, to tell a solid colour from the
// test pattern's bars and from black.
struct Luma {
  double media = 0;
  // The extremes start the wrong way round so that the first sample replaces both.
  int minimo = 255;
  int maximo = 0;
};
// Gives no value for a missing or tiny picture, which ehCinzaUniforme then takes as "not grey".
// Polling can therefore start before the first frame has arrived.
std::optional<Luma> lumaCentral(const MFramePtr& f) {
  if (!f) return std::nullopt;
  const MPlaneView y = f->FrameLumaPlane();
  // The minimum size guarantees samples for the division below: at 16 x 16 the loops read row 4 at
  // columns 2 and 10, so n is 2.
  if (!y.data || y.width < 16 || y.height < 16) return std::nullopt;
  Luma l;
  long soma = 0, n = 0;
  // Takes the middle half of the rows and the middle three quarters of the columns, one sample in
  // 8 both ways. A 640 x 360 picture gives 23 rows of 60 samples, 1380 in total.
  for (int row = y.height / 4; row < y.height * 3 / 4; row += 8) {
    for (int x = y.width / 8; x < y.width * 7 / 8; x += 8) {
      // Rows are stepped by linesize, because a row in memory can be longer than the visible
      // width.
      const int v = y.data[row * y.linesize + x];
      soma += v;
      ++n;
      l.minimo = std::min(l.minimo, v);
      l.maximo = std::max(l.maximo, v);
    }
  }
  l.media = static_cast<double>(soma) / static_cast<double>(n);
  return l;
}
// Mid grey (0x808080) as sent by the peer, whatever the range conversion on the way.
bool ehCinzaUniforme(const std::optional<Luma>& l) {
  // Grey 128 becomes luma 126 in limited range and stays 128 in full range, both well inside 105
  // to 150. The spread below 16 leaves room for coding noise but rejects bars, and black fails on
  // the mean.
  return l && l->maximo - l->minimo < 16 && l->media > 105 && l->media < 150;
}

// Gives each test an empty store as instance 1, scripted answers to message boxes and the names of
// the three playout screens. Other instances started with rodando live until TearDown, so their
// locks hold for the rest of the test body.
class DeviceChoice : public ::testing::Test {
 protected:
  void SetUp() override {
    InstanceID = 1;
    RAIZINI_INSTANCIA = kProductKey;
    // The -wal and -shm files belong to the SQLite database and go with it; a leftover log must
    // not meet a new database.
    for (const char* sufixo : {"", "-wal", "-shm"}) QFile::remove(kv::paths::registryDatabase() + QLatin1String(sufixo));
    // Some tests check that no device file exists, so one from an earlier test must not remain.
    QFile::remove(DeviceFilePath(kv::paths::applicationFolder(), 1));
    registrar_maquina(QStringLiteral("escrever"), QStringLiteral("verifica_atualizacao"), QStringLiteral("0"));
    kv::ui::clearShownBoxes();
    // Questions get resposta_ as it stands when the box appears, so a test can set it just before
    // the action. Other kinds of box get the default answer. The lambda holds this, which is why
    // TearDown takes it off before the fixture goes away.
    kv::ui::setAnswerer([this](const kv::ui::BoxRequest& r) {
      kv::ui::BoxAnswer a;
      if (r.kind == kv::ui::BoxKind::Question) a.button = resposta_;
      return a;
    });
    duo_ = dispositivoDaTela(QStringLiteral("DeckLink Duo (1)"));
    mini_ = dispositivoDaTela(QStringLiteral("DeckLink Mini Monitor"));
    tres_ = dispositivoDaTela(QStringLiteral("Saida Tres"));
  }
  void TearDown() override {
    kv::ui::setAnswerer(nullptr);
    for (auto& [n, p] : donos_) {
      // Closing the helper's input is the request to end; it is killed if it is still there after
      // 5 seconds. The second wait collects a killed process, so its lock is gone before the next
      // test starts.
      p->closeWriteChannel();
      if (!p->waitForFinished(5000)) p->kill();
      p->waitForFinished(5000);
    }
  }

  // Instance N runs from now on, in a process of its own.
  void rodando(int n) {
    // QProcess can be neither copied nor moved, so the map holds pointers. If a check below fails,
    // the local pointer destroys the process, which also ends it.
    auto p = std::make_unique<QProcess>();
    p->start(QStringLiteral(KV_HOLD_INSTANCE), {QString::number(n)});
    ASSERT_TRUE(p->waitForStarted(10000));
    // Also stops waiting when the helper has died, so that a failed start is reported at once and
    // not after 15 seconds.
    ASSERT_TRUE(waitUntil([&] { return p->canReadLine() || p->state() == QProcess::NotRunning; }, 15000));
    // The helper prints this word once it has the lock. Going on earlier would race with the check
    // of whether N is running.
    ASSERT_EQ(p->readLine().trimmed(), QByteArray("travada")) << p->readAllStandardError().toStdString();
    donos_[n] = std::move(p);
    ASSERT_TRUE(InstanciaEstaRodando(n));
  }

  static std::vector<kv::ui::BoxRequest> caixas() { return kv::ui::shownBoxes(); }

  // No is the starting answer, so an unexpected question does not move a device away from another
  // instance.
  QMessageBox::StandardButton resposta_ = QMessageBox::No;
  QString duo_, mini_, tres_;
  std::map<int, std::unique_ptr<QProcess>> donos_;
};

// Instances 2 and 4 run and instance 3 does not, which separates "stored by another instance" from
// "in use". The locks are taken before the window is built, because its lists are filled while it
// opens.
TEST_F(DeviceChoice, ListsLeaveOutDevicesHeldByRunningInstances) {
  EscreverValorEmOutraInstancia(2, QStringLiteral("interface_decklink"), duo_.toUpper());
  EscreverValorEmOutraInstancia(3, QStringLiteral("interface_decklink"), mini_);  // not running: offered
  EscreverValorEmOutraInstancia(4, QStringLiteral("interface_decklink"), QStringLiteral("test pattern"));
  rodando(2);
  rodando(4);
  TFrmPrincipal w;
  w.show();
  ASSERT_FALSE(w.creationFailed());
  const QStringList saidas = itens(w.ComboBoxRenderer);
  EXPECT_FALSE(saidas.contains(duo_)) << "held by running instance 2, in other letter case";
  EXPECT_TRUE(saidas.contains(mini_)) << "held by instance 3, which does not run";
  EXPECT_TRUE(saidas.contains(tres_));
  EXPECT_TRUE(w.checkBoxOutput->isEnabled());
  // A capture device is checked against the playout devices of running instances.
  EXPECT_FALSE(itens(w.ComboBoxCaptura).contains(QStringLiteral("Test Pattern")));
  EXPECT_TRUE(caixas().empty());
}

// The device named under "dispositivo" in this instance's own store is left out of the playout
// list, with no other instance involved.
TEST_F(DeviceChoice, PlayoutDeviceNamedByDispositivoIsNotOffered) {
  escrever("dispositivo", tres_);
  TFrmPrincipal w;
  w.show();
  // The whole list is compared, so a wrong order or an extra entry fails too.
  EXPECT_EQ(itens(w.ComboBoxRenderer), (QStringList{duo_, mini_}));
  EXPECT_EQ(w.ComboBoxCaptura->currentText(), QStringLiteral("Test Pattern")) << "no saved capture device: the first";
}

// The window opens while both devices are still free, so they are listed. The other instances
// start afterwards, and the refusal must therefore come from a check made at the moment of choice,
// not from the lists.
TEST_F(DeviceChoice, ChoicesOfADeviceHeldByARunningInstanceAreRefused) {
  escrever("interface_decklink", tres_);
  escrever("interface_decklink_input", QStringLiteral("Test Pattern"));
  TFrmPrincipal w;
  w.show();
  ASSERT_TRUE(itens(w.ComboBoxRenderer).contains(duo_));
  ASSERT_TRUE(itens(w.ComboBoxCaptura).contains(QStringLiteral("Test Pattern")));
  // Started after this window filled its lists; the stored names differ in letter case.
  EscreverValorEmOutraInstancia(2, QStringLiteral("interface_decklink"), duo_.toLower());
  EscreverValorEmOutraInstancia(4, QStringLiteral("interface_decklink"), QStringLiteral("TEST PATTERN"));
  rodando(2);
  rodando(4);

  // A selection made by the program is no choice: nothing is checked, asked or stored.
  kv::ui::clearShownBoxes();
  // Does not emit activated, in contrast to escolher.
  w.ComboBoxRenderer->setCurrentIndex(w.ComboBoxRenderer->findText(duo_));
  EXPECT_TRUE(caixas().empty());

  // One row for each list: the entry picked, the expected refusal, the key that must not change
  // and the value it had before.
  struct Caso {
    QComboBox* lista;
    QString item;
    QString texto;
    const char* chave;
    QString antes;
  };
  const std::vector<Caso> casos = {
      {w.ComboBoxRenderer, duo_, kRecusaSaida, "interface_decklink", tres_},
      {w.ComboBoxCaptura, QStringLiteral("Test Pattern"), kRecusaCaptura, "interface_decklink_input",
       QStringLiteral("Test Pattern")},
  };
  for (const Caso& c : casos) {
    kv::ui::clearShownBoxes();
    escolher(c.lista, c.item);
    // ASSERT rather than EXPECT, because the next lines index the first box.
    ASSERT_EQ(caixas().size(), 1u) << c.chave;
    EXPECT_EQ(caixas()[0].text, c.texto);
    EXPECT_EQ(caixas()[0].buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    EXPECT_EQ(ler(c.chave), c.antes) << "nothing stored";
    EXPECT_EQ(c.lista->currentText(), c.item) << "the list keeps showing the refused entry";
  }
  // The refusal must leave the other instances' values as they were, down to the letter case.
  EXPECT_EQ(saidaDe(2), duo_.toLower());
  EXPECT_EQ(saidaDe(4), QStringLiteral("TEST PATTERN"));
}

// The answer decides both stores together: Yes empties instance 3's output and stores the device
// here, while No leaves both values alone.
TEST_F(DeviceChoice, DeviceOfAnIdleInstanceIsTakenOverOnlyWhenTheOperatorSaysYes) {
  for (const QMessageBox::StandardButton resposta : {QMessageBox::No, QMessageBox::Yes}) {
    SCOPED_TRACE(resposta == QMessageBox::Yes ? "Yes" : "No");
    // Both values are written again on each pass, so the Yes pass does not depend on what the No
    // pass left.
    escrever("interface_decklink", tres_);
    EscreverValorEmOutraInstancia(3, QStringLiteral("interface_decklink"), mini_);
    TFrmPrincipal w;
    w.show();
    kv::ui::clearShownBoxes();
    // Set before the pick, since the box is answered while escolher is still running.
    resposta_ = resposta;
    escolher(w.ComboBoxRenderer, mini_);
    ASSERT_EQ(caixas().size(), 1u);
    EXPECT_EQ(caixas()[0].kind, kv::ui::BoxKind::Question);
    EXPECT_EQ(caixas()[0].buttons, QMessageBox::Yes | QMessageBox::No);
    EXPECT_EQ(caixas()[0].text, QStringLiteral("O dispositivo \"") + mini_ +
                                    QStringLiteral("\" esta configurado para a Instancia 3, que nao esta em execucao "
                                                   "agora.\r\n\r\nRealocar este dispositivo para esta instancia? A "
                                                   "Instancia 3 ficara sem saida configurada ate ser ajustada."));
    if (resposta == QMessageBox::Yes) {
      EXPECT_EQ(saidaDe(3), QString());
      EXPECT_EQ(ler("interface_decklink"), mini_);
    } else {
      EXPECT_EQ(saidaDe(3), mini_);
      EXPECT_EQ(ler("interface_decklink"), tres_);
    }
  }
}

TEST_F(DeviceChoice, TwoIdleHoldersTheQuestionNamesTheLowest) {
  EscreverValorEmOutraInstancia(2, QStringLiteral("interface_decklink"), mini_);
  EscreverValorEmOutraInstancia(4, QStringLiteral("interface_decklink"), mini_.toUpper());
  // The result is the number of the idle holder, and 0 means that nobody idle holds the device.
  // Instances 2 and 4 both hold it, and the lower number wins.
  EXPECT_EQ(InstanciaDonaOciosaDoDispositivo(mini_), 2);
  EXPECT_EQ(InstanciaDonaOciosaDoDispositivo(duo_), 0);
  TFrmPrincipal w;
  w.show();
  kv::ui::clearShownBoxes();
  resposta_ = QMessageBox::Yes;
  escolher(w.ComboBoxRenderer, mini_);
  ASSERT_EQ(caixas().size(), 1u);
  EXPECT_TRUE(caixas()[0].text.contains(QStringLiteral("configurado para a Instancia 2, que nao")));
  EXPECT_EQ(saidaDe(2), QString());
  EXPECT_EQ(saidaDe(4), mini_.toUpper()) << "only the named holder is emptied";
  EXPECT_EQ(ler("interface_decklink"), mini_);
}

// The stored values stay the same throughout; taking the locks is what moves instance 2 from idle
// holder to active user. Instance 3 stores an empty value, which must not match anything in either
// state.
TEST_F(DeviceChoice, IdleAndRunningHoldersAreToldApartByTheLock) {
  EscreverValorEmOutraInstancia(2, QStringLiteral("interface_decklink"), mini_);
  EscreverValorEmOutraInstancia(3, QStringLiteral("interface_decklink"), QString());
  EXPECT_FALSE(DispositivoEmUsoPorInstanciaAtiva(mini_));
  EXPECT_EQ(InstanciaDonaOciosaDoDispositivo(mini_), 2);
  EXPECT_EQ(InstanciaDonaOciosaDoDispositivo(QString()), 0) << "an empty value holds nothing";
  rodando(2);
  rodando(3);
  // Asked in upper case to show that the comparison ignores letter case here too.
  EXPECT_TRUE(DispositivoEmUsoPorInstanciaAtiva(mini_.toUpper()));
  EXPECT_EQ(InstanciaDonaOciosaDoDispositivo(mini_), 0);
  EXPECT_FALSE(DispositivoEmUsoPorInstanciaAtiva(duo_));
}

TEST_F(DeviceChoice, OutputSwitchWithoutAPlayoutDeviceIsReportedAndStillStored) {
  // No offscreen screen has this name, so the list opens with nothing selected.
  escrever("interface_decklink", QStringLiteral("Placa que saiu"));
  TFrmPrincipal w;
  w.show();
  ASSERT_EQ(w.ComboBoxRenderer->currentIndex(), -1) << "the stored device is not listed";
  ASSERT_TRUE(w.checkBoxOutput->isEnabled());
  kv::ui::clearShownBoxes();
  // click() toggles the box and emits clicked, as a real mouse click would.
  w.checkBoxOutput->click();
  ASSERT_EQ(caixas().size(), 1u);
  EXPECT_EQ(caixas()[0].kind, kv::ui::BoxKind::Warning);
  EXPECT_EQ(caixas()[0].caption, QStringLiteral("KESTRAVA-2027"));
  EXPECT_TRUE(caixas()[0].text.startsWith(QStringLiteral("Placa Decklik não pode ser inicializada: \r\n")));
  EXPECT_GT(caixas()[0].text.size(), 42) << "the failure's message follows";
  EXPECT_FALSE(w.checkBoxOutput->isEnabled());
  // "-1" is the stored form of switched on, and "0" of switched off. The wish to have output is
  // kept although the device could not start, and so is the name of the missing device.
  EXPECT_EQ(ler("saida_decklink"), QStringLiteral("-1"));
  EXPECT_EQ(ler("interface_decklink"), QStringLiteral("Placa que saiu"));
}

TEST_F(DeviceChoice, OutputSwitchStartsAndClosesThePlayoutDevice) {
  TFrmPrincipal w;
  w.show();
  // Selecting from code stores nothing. The device gets into the store when the output is switched
  // on, which is checked below.
  w.ComboBoxRenderer->setCurrentIndex(w.ComboBoxRenderer->findText(mini_));
  kv::ui::clearShownBoxes();
  w.checkBoxOutput->click();
  EXPECT_TRUE(caixas().empty());
  // Starts as closed, so a state call that leaves it untouched cannot pass for a running output.
  eMState estado = eMS_Closed;
  w.m_objRenderer->ObjectStateGet(estado);
  EXPECT_EQ(estado, eMS_Running);
  EXPECT_EQ(ler("saida_decklink"), QStringLiteral("-1"));
  EXPECT_EQ(ler("interface_decklink"), mini_);
  std::string nome, params;
  int indice = -1;
  w.m_objRenderer->DeviceGet("renderer", nome, params, indice);
  EXPECT_EQ(QString::fromStdString(nome), mini_);

  // Choosing another device records it and leaves the running output where it is.
  escolher(w.ComboBoxRenderer, tres_);
  EXPECT_EQ(ler("interface_decklink"), tres_);
  w.m_objRenderer->DeviceGet("renderer", nome, params, indice);
  EXPECT_EQ(QString::fromStdString(nome), mini_);

  // The second click unchecks the box. estado still holds Running from before, so Closed has to
  // come from the call that follows.
  w.checkBoxOutput->click();
  w.m_objRenderer->ObjectStateGet(estado);
  EXPECT_EQ(estado, eMS_Closed);
  EXPECT_EQ(ler("saida_decklink"), QStringLiteral("0"));
  EXPECT_TRUE(w.checkBoxOutput->isEnabled());
}

TEST_F(DeviceChoice, CaptureChoiceSetsTheLiveObjectOrReportsTheFailure) {
  escrever("interface_decklink_input", QStringLiteral("Camera antiga"));
  TFrmPrincipal w;
  w.show();
  EXPECT_EQ(w.ComboBoxCaptura->currentText(), QStringLiteral("Test Pattern")) << "a saved device that is gone";
  kv::ui::clearShownBoxes();
  escolher(w.ComboBoxCaptura, QStringLiteral("Test Pattern"));
  EXPECT_TRUE(caixas().empty());
  EXPECT_EQ(ler("interface_decklink_input"), QStringLiteral("Test Pattern"));
  // With no network source stored there is nothing to switch back from, so neither input_source
  // nor the device file is written. The SRT test below shows the opposite case.
  EXPECT_EQ(ler("input_source"), QStringLiteral("<nenhum>")) << "a device input stays as the input form left it";
  EXPECT_FALSE(QFileInfo::exists(KestravaFile));

  // A device that disappeared after the list was filled.
  w.ComboBoxCaptura->addItem(QStringLiteral("Placa de captura removida"));
  escolher(w.ComboBoxCaptura, QStringLiteral("Placa de captura removida"));
  ASSERT_EQ(caixas().size(), 1u);
  EXPECT_TRUE(caixas()[0].text.startsWith(QStringLiteral("Nao foi possivel usar este dispositivo de entrada: \r\n")));
  // The fixed opening is 53 characters long, so a text above 55 also carries the reason for the
  // failure.
  EXPECT_GT(caixas()[0].text.size(), 55);
  EXPECT_EQ(ler("interface_decklink_input"), QStringLiteral("Test Pattern")) << "the stored device stays";
  std::string nome, params;
  int indice = -1;
  // After the failed choice the live object still has the device that worked before, in step with
  // the store.
  w.m_objLive->DeviceGet("video", nome, params, indice);
  EXPECT_EQ(nome, "Test Pattern");
}

// ---------------------------------------------------------------------------------------------
// The stored SRT source feeds the engine

// An ffmpeg listener sending mid grey over SRT. A listener serves one caller and then ends, so
// it is started again whenever it has gone.
class EmissorSrt {
 public:
  explicit EmissorSrt(int porta) : porta_(porta) { manter(); }
  ~EmissorSrt() {
    // Nothing to stop when ffmpeg has already ended by itself or did not start.
    if (p_.state() == QProcess::NotRunning) return;
    p_.terminate();
    if (!p_.waitForFinished(3000)) p_.kill();
    p_.waitForFinished(3000);
  }
  // Cheap enough to call on each poll: it returns at once while ffmpeg runs, and starts it again
  // after its caller has left or a start has failed.
  void manter() {
    if (p_.state() != QProcess::NotRunning) return;
    // -re sends at playing speed instead of as fast as possible. With 25 pictures a second, -g 25
    // puts a key frame in each second, so a receiver that loses its place can soon decode again.
    p_.start(QStringLiteral("ffmpeg"),
             {"-hide_banner", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
              "color=c=0x808080:size=640x360:rate=25:duration=240", "-f", "lavfi", "-i",
              "sine=frequency=1000:sample_rate=48000:duration=240", "-c:v", "libx264", "-preset", "ultrafast",
              "-tune", "zerolatency", "-g", "25", "-pix_fmt", "yuv420p", "-c:a", "aac", "-ac", "2", "-f", "mpegts",
              QStringLiteral("srt://127.0.0.1:%1?mode=listener").arg(porta_)});
    p_.waitForStarted(5000);
  }

 private:
  int porta_;
  QProcess p_;
};

// Follows one source from the store to the live object, the recording and the delayed output, then
// changes to a capture device while recording. Each stage needs the one before it, hence the
// ASSERTs on the live picture and on the start of recording.
TEST_F(DeviceChoice, StoredSrtSourceIsRecordedAndPlayedThenACaptureDeviceTakesOver) {
  // SRT runs over UDP, so the port has to be free there and not on TCP.
  const int porta = kv::test::freeUdpPort();
  EmissorSrt emissor(porta);
  // What the input form stores for a tested SRT caller; its save deleted the device file.
  const QString url = QStringLiteral("srt://127.0.0.1:%1?mode=caller").arg(porta);
  // 2 goes with the SRT keys below, 1 is used by the tests with other network addresses, and 0
  // stands for a capture device.
  escrever("input_source", QStringLiteral("2"));
  escrever("input_srt", QStringLiteral("127.0.0.1"));
  escrever("input_srt_port", QString::number(porta));
  escrever("srt_mode", QStringLiteral("0"));
  escrever("input_url", url);
  // A saved capture device must not win over the network source; the empty selection checked below
  // depends on this.
  escrever("interface_decklink_input", QStringLiteral("Test Pattern"));

  TFrmPrincipal w;
  w.show();
  ASSERT_FALSE(QFileInfo::exists(KestravaFile));
  std::string nome, params;
  int indice = -1;
  w.m_objLive->DeviceGet("video", nome, params, indice);
  EXPECT_EQ(QString::fromStdString(nome), url);
  std::string espera;
  w.m_objLive->PropsGet("file::open_url.max_wait", espera);
  EXPECT_EQ(espera, "2000");
  w.m_objLive->PropsGet("object::watch_dog.lock_maxtime", espera);
  EXPECT_EQ(espera, "1500");
  EXPECT_EQ(w.ComboBoxCaptura->currentIndex(), -1) << "no capture device is in use";

  auto quadroAoVivo = [&] {
    MFramePtr f;
    w.m_objLive->ObjectFrameGet(f, "");
    return lumaCentral(f);
  };
  // Each poll calls manter first, because a listener that has lost its caller is gone and the live
  // object would have nothing to connect to again.
  ASSERT_TRUE(waitUntil([&] { emissor.manter(); return ehCinzaUniforme(quadroAoVivo()); }, 60000))
      << "the live object shows the SRT picture";

  // START takes the stored source for a configured input.
  // The window outlives this test and its player may be delivering at any moment: the sink
  // keeps the collector alive, and is taken off at the end.
  auto saidaViva = std::make_shared<kv::test::FrameCollector>(50);
  kv::test::FrameCollector& saida = *saidaViva;
  const uint64_t sinkSaida = w.m_pFile->FrameSinkAdd([saidaViva, s = saidaViva->sink()](const MFramePtr& f) { s(f); });
  // Takes the sink off in a destructor, so it also happens when an ASSERT leaves the test early.
  // Declared after w, it is destroyed before it, while the player can still be reached.
  struct TirarSink {
    MFile& player;
    uint64_t id;
    ~TirarSink() { player.FrameSinkRemove(id); }
  } tirarSink{*w.m_pFile, sinkSaida};
  w.KestravaSec->setText(QStringLiteral("2"));
  kv::ui::clearShownBoxes();
  w.BtRec->click();
  EXPECT_TRUE(caixas().empty()) << (caixas().empty() ? std::string() : caixas()[0].text.toStdString());
  ASSERT_FALSE(w.BtRec->isEnabled());
  EXPECT_EQ(ler("gravando"), QStringLiteral("1"));

  // Automatic play after the delay; the delayed output carries the SRT picture.
  auto saidaCinza = [&] {
    int cinzas = 0;
    // The check adds 1 for a grey picture and 0 for another one, so black pictures before playback
    // do no harm.
    for (const auto& f : saida.frames()) cinzas += ehCinzaUniforme(lumaCentral(f));
    return cinzas;
  };
  EXPECT_TRUE(waitUntil([&] { emissor.manter(); return !w.autoPlayArmed(); }, 30000));
  EXPECT_TRUE(waitUntil([&] { emissor.manter(); return saidaCinza() >= 10; }, 30000))
      << "grey pictures at the output: " << saidaCinza();
  std::string arquivo;
  w.m_pFile->FileNameGet(arquivo);
  // Shows that the grey pictures come from playing the file being recorded, not straight from the
  // live input.
  EXPECT_EQ(QString::fromStdString(arquivo), arquivo_rec);

  // The operator picks the test pattern: the live object switches, and the choice outlives the
  // next configuration load.
  kv::ui::clearShownBoxes();
  escolher(w.ComboBoxCaptura, QStringLiteral("Test Pattern"));
  EXPECT_TRUE(caixas().empty());
  w.m_objLive->DeviceGet("video", nome, params, indice);
  EXPECT_EQ(nome, "Test Pattern");
  // The source goes from 2 to 0 and a device file is written. Without both, the next load would go
  // back to the SRT address.
  EXPECT_EQ(ler("input_source"), QStringLiteral("0"));
  EXPECT_TRUE(QFileInfo::exists(KestravaFile));
  EXPECT_EQ(ler("Kestrava_Device"), KestravaFile);
  EXPECT_TRUE(waitUntil([&] {
    const auto l = quadroAoVivo();
    // Bars spread over more than 100 luma steps, far from the limit of 16 for plain grey, so a
    // late SRT picture cannot pass.
    return l && l->maximo - l->minimo > 100;
  }, 20000)) << "the live object shows the pattern's bars";
  // Loads the configuration again from the store, which would undo a switch made in the live
  // object alone.
  ASSERT_TRUE(w.leconfig());
  w.m_objLive->DeviceGet("video", nome, params, indice);
  EXPECT_EQ(nome, "Test Pattern");
  w.BtStopRec->click();
  EXPECT_EQ(ler("gravando"), QStringLiteral("0"));
}

// In both cases the live object falls back to the test pattern and the list shows it, yet START
// must refuse. A picture on the live object is therefore no proof of a configured input.
TEST_F(DeviceChoice, NetworkSourceWithoutAUsableAddressIsNoConfiguredInput) {
  struct Caso {
    const char* nome;
    QString url;
    // An empty address is passed over silently on load, while one that was tried and refused
    // raises a box.
    bool avisoAoCarregar;
  };
  // The leading space is part of the expected text.
  const QString naoConfigurado = QStringLiteral(" Dispositivo de captura não configurado!");
  for (const Caso& c : std::vector<Caso>{{"no address", QString(), false},
                                         {"address the live object refuses", QStringLiteral("camera-sem-endereco"), true}}) {
    SCOPED_TRACE(c.nome);
    escrever("input_source", QStringLiteral("1"));
    escrever("input_url", c.url);
    kv::ui::clearShownBoxes();
    TFrmPrincipal w;
    w.show();
    if (c.avisoAoCarregar) {
      ASSERT_EQ(caixas().size(), 1u);
      EXPECT_TRUE(caixas()[0].text.startsWith(QStringLiteral("Nao foi possivel usar este dispositivo de entrada: \r\n")));
    } else {
      EXPECT_TRUE(caixas().empty());
    }
    std::string nome, params;
    int indice = -1;
    w.m_objLive->DeviceGet("video", nome, params, indice);
    EXPECT_EQ(nome, "Test Pattern");
    EXPECT_EQ(w.ComboBoxCaptura->currentText(), QStringLiteral("Test Pattern"));
    kv::ui::clearShownBoxes();
    w.BtRec->click();
    ASSERT_EQ(caixas().size(), 1u);
    EXPECT_EQ(caixas()[0].text, naoConfigurado) << "START must not record the test pattern in its place";
    EXPECT_TRUE(w.BtRec->isEnabled());
  }
}

TEST_F(DeviceChoice, InputSavedAsADeviceAgainIsWhatTheNextLoadShows) {
  const QString url = QStringLiteral("udp://127.0.0.1:%1?overrun_nonfatal=1").arg(kv::test::freeUdpPort());
  escrever("input_source", QStringLiteral("1"));
  escrever("input_url", url);
  TFrmPrincipal w;
  w.show();
  std::string nome, params;
  int indice = -1;
  w.m_objLive->DeviceGet("video", nome, params, indice);
  EXPECT_EQ(QString::fromStdString(nome), url);
  EXPECT_EQ(w.ComboBoxCaptura->currentIndex(), -1);
  // With no entry selected the combo box shows its placeholder, which tells the operator that the
  // input is a network one.
  EXPECT_EQ(w.ComboBoxCaptura->placeholderText(), QStringLiteral("Network"));

  // What the input form's save of a Device source leaves, then its call of leconfig.
  {
    // The block ends this second live object before the window loads the file it has saved.
    auto live = MLiveCreate();
    ASSERT_TRUE(live->DeviceSet("video", "Test Pattern", "").ok());
    ASSERT_TRUE(live->PersistSaveToFile("", KestravaFile.toStdString(), "unicode=true").ok());
  }
  // The source type and the address change together with the file, since leconfig takes its
  // decision from the stored values.
  escrever("input_source", QStringLiteral("0"));
  escrever("input_url", QString());
  ASSERT_TRUE(w.leconfig());
  w.m_objLive->DeviceGet("video", nome, params, indice);
  EXPECT_EQ(nome, "Test Pattern");
  EXPECT_EQ(w.ComboBoxCaptura->currentText(), QStringLiteral("Test Pattern"));
  EXPECT_TRUE(w.ComboBoxCaptura->placeholderText().isEmpty());
}

}  // namespace
