// The setup dialog offscreen, on the real store and a real main window (its delayed player is
// the media layer's), and the desktop shortcut of a new instance.
#include "app/SetupOpenings.h"
#include "config/Storage.h"
#include "config/funcoes.h"
#include "devices/InstanceShortcut.h"
#include "devices/UInputConfig.h"
#include "devices/USetup.h"
#include "streaming/LockPassword.h"
#include "engine/TFrmPrincipal.h"
#include "platform/Paths.h"
#include "sdk/TimeStrip.h"
#include "streaming/MStreaming.h"
#include "tests/support/TestSupport.h"
#include "ui/Dialogs.h"
#include "ui/RadioGroup.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QSpinBox>
#include <QTabWidget>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

namespace {

// Passed as the default of a read, so a key that isn't stored comes back as this text. That keeps
// "not stored" apart from "stored as an empty string", which the audio map test relies on.
const QString kAusente = QStringLiteral("<ausente>");

// The third argument is the default for "ler" and the value for "escrever". A missing key
// therefore shows up as kAusente and not as an error.
QString ler(const char* chave) { return registrar(QStringLiteral("ler"), QLatin1String(chave), kAusente); }
// Same reading, but from the product-wide settings that the instances share, such as
// visualizacao_padrao and verifica_atualizacao.
QString lerProduto(const char* chave) {
  return registrar_maquina(QStringLiteral("ler"), QLatin1String(chave), kAusente);
}
// Puts a value in the store behind the dialog's back, either to prepare what it will load or to
// prove that a later click really writes.
void escrever(const char* chave, const QString& valor) {
  registrar(QStringLiteral("escrever"), QLatin1String(chave), valor);
}

// Compared as a whole with the box shown, so the wording and the \r\n line ends must match the
// dialog's exactly.
const QString kPerguntaFechar = QStringLiteral(
    "As configuracoes desta aba (armazenamento, formatos, monitor etc.) ainda nao foram salvas.\r\n\r\n"
    "Salvar agora antes de fechar?");

// lstat describes a symbolic link itself and not its target. The mask keeps the permission bits
// plus setuid, setgid and sticky, so comparing with 0755 also fails on an extra special bit. A
// path that can't be examined gives -1, which no mode equals.
int modoDoArquivo(const QString& caminho) {
  struct stat st {};
  if (::lstat(QFile::encodeName(caminho).constData(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

// Asks the player itself, not the combo box or the store, which format its output converts to. The
// index starts at -1, so a call that fills nothing in can't pass for a real format.
int formatoVideoDoPlayer(TFrmPrincipal& w) {
  M_VID_PROPS p;
  int indice = -1;
  std::string nome;
  w.m_pFile->FormatVideoGet(eMFT_Convert, p, indice, nome);
  return indice;
}

int formatoAudioDoPlayer(TFrmPrincipal& w) {
  M_AUD_PROPS p;
  int indice = -1;
  std::string nome;
  w.m_pFile->FormatAudioGet(eMFT_Convert, p, indice, nome);
  return indice;
}

// The channel map the player holds, as comma-separated zero-based channels, in the same form as
// the stored AudioMap value, so the two can be compared directly.
std::string mapaDoPlayer(TFrmPrincipal& w) {
  std::string v;
  w.m_pFile->PropsGet("object::audio_channels", v);
  return v;
}

// Builds the main window on demand and one dialog on top of it, and answers message boxes without
// an operator. The boxes' record, the folder chooser, the menu hook and the instance globals
// outlive a test, so TearDown puts them back for the next one.
class SetupDialog : public ::testing::Test {
 protected:
  void SetUp() override {
    kv::ui::clearShownBoxes();
    // The answer is read from respostaPergunta when the box appears, so a test can change it
    // between two actions. Boxes that are not questions get the default answer.
    kv::ui::setAnswerer([this](const kv::ui::BoxRequest& r) {
      kv::ui::BoxAnswer a;
      if (r.kind == kv::ui::BoxKind::Question) a.button = respostaPergunta;
      return a;
    });
    // Tests that expect a folder choice install their own function. For the others, a call fails
    // the test and then acts like a cancelled chooser.
    TFrmSetup::EscolherPasta = [](QWidget*, const QString&) -> std::optional<QString> {
      ADD_FAILURE() << "no folder chooser expected";
      return std::nullopt;
    };
  }
  void TearDown() override {
    // The dialog goes before the main window it was created on. FrmSetup is the dialog the
    // first-run opening leaves alive, and deleting it when null does nothing.
    dialogo.reset();
    delete FrmSetup;
    principal.reset();
    // The answerer holds this fixture's pointer, so it must be gone before the fixture is.
    kv::ui::setAnswerer(nullptr);
    kv::ui::clearShownBoxes();
    TFrmSetup::EscolherPasta = nullptr;
    TFrmPrincipal::OpenSetup = nullptr;
    InstanceID = 1;
    RAIZINI_INSTANCIA = kProductKey;
  }

  // A never-configured instance N with an empty store and no desktop shortcuts.
  void usarInstancia(int n) {
    // Dialog and window are destroyed first, so that neither works on while the store is removed
    // beneath them. References obtained earlier from janela() or abrir() are invalid after this
    // call.
    dialogo.reset();
    principal.reset();
    // The database's write-ahead log and shared-memory files go with it. Left behind, they could
    // bring old rows into the new store.
    for (const char* sufixo : {"", "-wal", "-shm"}) QFile::remove(kv::paths::registryDatabase() + QLatin1String(sufixo));
    QDir(kv::paths::desktopFolder()).removeRecursively();
    // The instance number and the store root derived from it must change together, or the dialog
    // would act for one instance and read the settings of another.
    InstanceID = n;
    RAIZINI_INSTANCIA = RaizInstancia(n);
  }
  // The window is built at the first call. Settings or device files that it must find when it is
  // constructed have to be written between usarInstancia() and that call.
  TFrmPrincipal& janela() {
    if (!principal) principal = std::make_unique<TFrmPrincipal>();
    return *principal;
  }
  // The new dialog is built first and only then does reset() destroy the previous one, so a
  // reference returned by an earlier call is dangling from here on. The main window is created too
  // if the test has none yet.
  TFrmSetup& abrir() {
    dialogo.reset(CreateSetupDialog(janela(), nullptr));
    dialogo->show();
    return *dialogo;
  }
  // Closes the dialog the way the title bar's button does.
  void fechar() { dialogo->close(); }

  // Returns copies, so a result stays usable after clearShownBoxes() empties the record.
  std::vector<kv::ui::BoxRequest> caixas(kv::ui::BoxKind tipo) const {
    std::vector<kv::ui::BoxRequest> r;
    for (const auto& b : kv::ui::shownBoxes())
      if (b.kind == tipo) r.push_back(b);
    return r;
  }

  // With No as the default, a test that closes an unsaved dialog without caring about the question
  // stores none of its user settings.
  QMessageBox::StandardButton respostaPergunta = QMessageBox::No;
  std::unique_ptr<TFrmPrincipal> principal;
  // Declared after principal, so it is also destroyed before it when the members go.
  std::unique_ptr<TFrmSetup> dialogo;
};

// ---------------------------------------------------------------------------------------------

TEST_F(SetupDialog, FreshInstanceShowsItsDefaultsAndStartsThePlayerOnTheStationFormat) {
  usarInstancia(2);
  {
    // The player plays out 720p50 before the dialog opens.
    M_VID_PROPS p;
    std::string nome;
    // Puts the player on a format other than the default first. Without this, finding index 15 at
    // the end could simply mean that the player had started there.
    ASSERT_TRUE(janela().m_pFile->FormatVideoGetByIndex(eMFT_Convert, 4, p, nome).ok());
    ASSERT_TRUE(janela().m_pFile->FormatVideoSet(eMFT_Convert, p).ok());
  }
  TFrmSetup& d = abrir();

  ASSERT_EQ(d.PageControl1->count(), 4);
  const QStringList abas = {"User Config", "Input ", "Streaming", "Audio Remap"};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(d.PageControl1->tabText(i), abas[i]);
  EXPECT_EQ(d.PageControl1->currentWidget(), d.TabUserConfig);
  // The frames are looked up by object name, so this checks both that they exist and that they
  // keep the names the other lookups need.
  EXPECT_NE(d.findChild<TInputConfig*>(QStringLiteral("InputConfig1")), nullptr);
  EXPECT_NE(d.findChild<TMStreamer*>(QStringLiteral("MStreamer1")), nullptr);

  QWidget* aba = d.TabUserConfig;
  auto* storage = aba->findChild<QLineEdit*>(QStringLiteral("EdStorage"));
  ASSERT_NE(storage, nullptr);
  EXPECT_EQ(storage->text(), RaizStoragePadrao());
  EXPECT_TRUE(storage->isReadOnly());
  auto* vf = aba->findChild<QComboBox*>(QStringLiteral("comboBoxVFOut"));
  ASSERT_NE(vf, nullptr);
  EXPECT_TRUE(vf->isEnabled());
  // Index 15 is 1080i 59.94, the format the player is expected to have taken over at the end of
  // this test.
  EXPECT_EQ(vf->currentIndex(), 15);
  EXPECT_EQ(aba->findChild<QComboBox*>(QStringLiteral("comboBoxAF"))->currentIndex(), 8);
  EXPECT_EQ(aba->findChild<KvRadioGroup*>(QStringLiteral("RGClearStorage"))->itemIndex(), 0);
  EXPECT_EQ(aba->findChild<QSpinBox*>(QStringLiteral("EdDelayMaximo"))->value(), 14400);
  auto* q = aba->findChild<QSpinBox*>(QStringLiteral("numericDelayQuality"));
  EXPECT_EQ(q->value(), 80);
  EXPECT_EQ(q->singleStep(), 10);
  auto* autoLoad = aba->findChild<QCheckBox*>(QStringLiteral("ChkAutoLoad"));
  EXPECT_TRUE(autoLoad->isChecked());
  EXPECT_TRUE(autoLoad->isEnabled());
  EXPECT_EQ(aba->findChild<KvRadioGroup*>(QStringLiteral("RGVisualizacao"))->itemIndex(), 0);
  EXPECT_TRUE(aba->findChild<QCheckBox*>(QStringLiteral("ChkVerificaAtualizacao"))->isChecked());
  EXPECT_FALSE(aba->findChild<QCheckBox*>(QStringLiteral("ChkLock"))->isChecked());
  EXPECT_FALSE(aba->findChild<QPushButton*>(QStringLiteral("BtSenhaLock"))->isEnabled());
  for (const char* nome : {"EdSenha", "EdSenha2"}) {
    auto* ed = aba->findChild<QLineEdit*>(QLatin1String(nome));
    ASSERT_NE(ed, nullptr) << nome;
    EXPECT_TRUE(ed->text().isEmpty());
    EXPECT_EQ(ed->echoMode(), QLineEdit::Password);
  }
  EXPECT_FALSE(aba->findChild<QCheckBox*>(QStringLiteral("ChkApiRemota"))->isChecked());
  EXPECT_EQ(aba->findChild<QLineEdit*>(QStringLiteral("EdApiEndereco"))->text(), QStringLiteral("127.0.0.1"));
  // The default port depends on the instance: 8702 here for instance 2, and 8703 for instance 3 in
  // the lenient reading test.
  EXPECT_EQ(aba->findChild<QSpinBox*>(QStringLiteral("EdApiPorta"))->value(), 8702);
  // The default map is the identity: entry k shows channel k, counted from 1 as the operator sees
  // it.
  for (int k = 1; k <= 16; ++k) {
    auto* ed = d.TabAudioRemap->findChild<QLineEdit*>(QStringLiteral("EdCH%1").arg(k));
    ASSERT_NE(ed, nullptr) << k;
    EXPECT_EQ(ed->text(), QString::number(k));
  }

  // One entry per monitor; the instance's own (index 1) is missing on a one-monitor machine.
  auto* monitor = aba->findChild<QComboBox*>(QStringLiteral("ComboBoxMonitor"));
  const int telas = static_cast<int>(QGuiApplication::screens().size());
  EXPECT_EQ(monitor->count(), telas);
  EXPECT_EQ(monitor->currentIndex(), telas >= 2 ? 1 : -1);

  // Opening starts the player on 1080i 59.94 as well; nothing is stored, so the configuration
  // load after the dialog gives the stored format back.
  EXPECT_EQ(formatoVideoDoPlayer(janela()), 15);
  // Showing defaults must not write them. If it did, an instance that was merely looked at would
  // hold settings nobody had chosen.
  for (const char* chave : {"video_format_out", "delay_quality", "storage", "monitor_index"})
    EXPECT_EQ(ler(chave), kAusente) << chave;
  EXPECT_TRUE(kv::ui::shownBoxes().empty());
  EXPECT_FALSE(d.FConfigSalva);
}

// Changes every control away from its default, so a setting that is not stored or not loaded again
// can't hide behind a value that was right anyway.
TEST_F(SetupDialog, SaveStoresEveryUserSettingAndReloadsTheMainWindow) {
  usarInstancia(2);
  TFrmSetup& d = abrir();
  const QString raiz = kv::test::freshFolder(QStringLiteral("raiz"));
  d.EdStorage->setText(raiz);
  d.comboBoxVFOut->setCurrentIndex(4);
  d.comboBoxAF->setCurrentIndex(2);
  d.RGClearStorage->botao(2)->click();
  d.EdDelayMaximo->setValue(600);
  d.numericDelayQuality->setValue(50);
  d.ChkAutoLoad->setChecked(false);
  d.RGVisualizacao->botao(1)->click();
  d.ChkVerificaAtualizacao->setChecked(false);
  d.ChkApiRemota->setChecked(true);
  d.EdApiEndereco->setText(QStringLiteral(" 0.0.0.0 "));
  d.EdApiPorta->setValue(9001);
  d.BtSalvar->click();

  EXPECT_TRUE(kv::ui::shownBoxes().empty());
  EXPECT_TRUE(d.FConfigSalva);
  // Two keys come from the one folder typed: storage_raiz keeps it as entered, storage holds the
  // working folder below it, which saving must also create. The last part is Storage1 for instance
  // 2 as well.
  const QString pasta = raiz + QStringLiteral("/Kestrava/Storage1");
  EXPECT_TRUE(QFileInfo(pasta).isDir());
  struct Valor {
    const char* chave;
    QString esperado;
  };
  // Everything is stored as text. A checked box is "-1" and an unchecked one "0", combo boxes and
  // the clearing choice store their index, and the spin boxes store their number.
  const std::vector<Valor> valores = {
      {"storage_raiz", raiz},       {"storage", pasta},          {"video_format_out", "4"},
      {"audio_format_out", "2"},    {"delay_maximo", "600"},     {"delay_quality", "50"},
      {"clear_storage", "2"},       {"auto_load", "0"},          {"api_habilitada", "-1"},
      {"api_endereco", "0.0.0.0"},  {"api_porta", "9001"},       {"instancia_configurada", "1"},
  };
  for (const Valor& v : valores) EXPECT_EQ(ler(v.chave), v.esperado) << v.chave;
  // The view choice is stored as a word and not as an index: item 1 is "grade". This and the
  // update check go to the product-wide settings, so they are read with lerProduto.
  EXPECT_EQ(lerProduto("visualizacao_padrao"), QStringLiteral("grade"));
  EXPECT_EQ(lerProduto("verifica_atualizacao"), QStringLiteral("0"));
  // One monitor and none selected for instance 2: nothing to store.
  if (QGuiApplication::screens().size() < 2) {
    EXPECT_EQ(ler("monitor_index"), kAusente);
  }
  EXPECT_TRUE(InstanciaConfigurada(2));
  // The main window's configuration load ran.
  EXPECT_EQ(DeLay_Maximo, QStringLiteral("600"));

  // Saved: closing asks nothing. A new dialog shows what was stored.
  fechar();
  EXPECT_TRUE(caixas(kv::ui::BoxKind::Question).empty());
  // This destroys the first dialog, so d must not be used below. What e shows can only come from
  // the store.
  TFrmSetup& e = abrir();
  EXPECT_EQ(e.EdStorage->text(), raiz);
  EXPECT_EQ(e.comboBoxVFOut->currentIndex(), 4);
  EXPECT_EQ(e.comboBoxAF->currentIndex(), 2);
  EXPECT_EQ(e.RGClearStorage->itemIndex(), 2);
  EXPECT_EQ(e.EdDelayMaximo->value(), 600);
  EXPECT_EQ(e.numericDelayQuality->value(), 50);
  EXPECT_FALSE(e.ChkAutoLoad->isChecked());
  EXPECT_EQ(e.RGVisualizacao->itemIndex(), 1);
  EXPECT_FALSE(e.ChkVerificaAtualizacao->isChecked());
  EXPECT_TRUE(e.ChkApiRemota->isChecked());
  EXPECT_EQ(e.EdApiEndereco->text(), QStringLiteral("0.0.0.0"));
  EXPECT_EQ(e.EdApiPorta->value(), 9001);
}

// Bad stored values must not stop the dialog from opening or raise a box. Each kind of control has
// its own fallback, and the values below reach them one by one.
TEST_F(SetupDialog, StoredValuesOutsideTheControlsAreReadLeniently) {
  usarInstancia(3);
  struct Caso {
    const char* chave;
    const char* valor;
  };
  for (const Caso& c : std::vector<Caso>{{"video_format_out", "99"},
                                         {"audio_format_out", "oito"},
                                         {"clear_storage", "7"},
                                         {"auto_load", "talvez"},
                                         {"api_porta", "80"},
                                         {"api_habilitada", "sim"}})
    escrever(c.chave, QLatin1String(c.valor));
  registrar_maquina(QStringLiteral("escrever"), QStringLiteral("visualizacao_padrao"), QStringLiteral("Grade!"));
  TFrmSetup& d = abrir();
  EXPECT_EQ(d.comboBoxVFOut->currentIndex(), -1) << "an index the list lacks selects nothing";
  EXPECT_EQ(d.comboBoxAF->currentIndex(), 0) << "text that is not a number reads as 0";
  EXPECT_EQ(d.RGClearStorage->itemIndex(), 2) << "beyond the last item: the last item";
  // Text that is no boolean counts as off here and for api_habilitada. The lock setting is
  // stricter: the same "talvez" there stops the loading.
  EXPECT_FALSE(d.ChkAutoLoad->isChecked());
  // Port 80 is replaced and not raised to 1024: instance 3 gets its own default, 8703.
  EXPECT_EQ(d.EdApiPorta->value(), 8703) << "a port below 1024 gives the instance's default";
  EXPECT_FALSE(d.ChkApiRemota->isChecked());
  // "Grade!" is close to the stored word "grade" but not equal to it, so the first view stays
  // selected.
  EXPECT_EQ(d.RGVisualizacao->itemIndex(), 0);
  EXPECT_TRUE(kv::ui::shownBoxes().empty());
}

TEST_F(SetupDialog, InstanceOneAlwaysLoadsAutomaticallyAndMakesNoShortcut) {
  usarInstancia(1);
  // A stored "0" that instance 1 must override: the box still shows checked and disabled, and
  // saving writes "-1" over it.
  escrever("auto_load", QStringLiteral("0"));
  TFrmSetup& d = abrir();
  EXPECT_TRUE(d.ChkAutoLoad->isChecked());
  EXPECT_FALSE(d.ChkAutoLoad->isEnabled());
  EXPECT_EQ(d.ComboBoxMonitor->currentIndex(), 0) << "instance 1's monitor is the first";
  d.BtSalvar->click();
  EXPECT_EQ(ler("auto_load"), QStringLiteral("-1"));
  EXPECT_EQ(ler("monitor_index"), QStringLiteral("0"));
  // Passes when the desktop folder doesn't exist or is empty. Hidden entries count too, so a
  // leftover temporary file would also be noticed.
  EXPECT_FALSE(QFileInfo::exists(kv::paths::desktopFolder()) &&
               !QDir(kv::paths::desktopFolder()).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot));
}

TEST_F(SetupDialog, ClosingUnsavedAsksAndOnlyYesSavesTheUserSettings) {
  // Both answers run the same steps on a freshly emptied store, so the differences further down
  // come from the answer alone.
  for (QMessageBox::StandardButton resposta : {QMessageBox::No, QMessageBox::Yes}) {
    SCOPED_TRACE(resposta == QMessageBox::Yes ? "Yes" : "No");
    usarInstancia(2);
    // The first pass leaves its question in the record. Uncleared, the second pass would count
    // two.
    kv::ui::clearShownBoxes();
    respostaPergunta = resposta;
    TFrmSetup& d = abrir();
    d.EdDelayMaximo->setValue(900);
    d.ChkAutoLoad->setChecked(false);
    // Stored at once, whatever the closing answer.
    d.numericDelayQuality->setValue(30);
    d.comboBoxVFOut->setCurrentIndex(5);
    // Qt emits activated only when a user picks an item, not for setCurrentIndex, so the
    // operator's choice has to be signalled by hand.
    emit d.comboBoxVFOut->activated(5);
    d.EdCH[0]->setText(QStringLiteral("2"));
    d.BtSalvarAudioMap->click();
    EXPECT_FALSE(d.FConfigSalva) << "the audio map is not the user settings' save";
    fechar();

    EXPECT_FALSE(d.isVisible());
    const auto perguntas = caixas(kv::ui::BoxKind::Question);
    ASSERT_EQ(perguntas.size(), 1u);
    EXPECT_EQ(perguntas[0].text, kPerguntaFechar);
    EXPECT_EQ(perguntas[0].buttons, QMessageBox::Yes | QMessageBox::No);
    const bool salvou = resposta == QMessageBox::Yes;
    EXPECT_EQ(ler("delay_maximo"), salvou ? QStringLiteral("900") : kAusente);
    EXPECT_EQ(ler("auto_load"), salvou ? QStringLiteral("0") : kAusente);
    EXPECT_EQ(ler("storage") != kAusente, salvou);
    // The values stored at once don't make the instance count as configured. Only a save of the
    // user settings does, so after No it is still a new one.
    EXPECT_EQ(InstanciaConfigurada(2), salvou);
    EXPECT_EQ(ler("delay_quality"), QStringLiteral("30"));
    EXPECT_EQ(ler("video_format_out"), QStringLiteral("5"));
    // Entries are typed from 1 and the map counts from 0: the "2" typed in entry 1 becomes 1, and
    // entries 2 to 16 keep 1 to 15.
    EXPECT_EQ(ler("AudioMap"), QStringLiteral("1,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15"));
  }
}

TEST_F(SetupDialog, FirstSaveOfANewInstanceCreatesItsShortcutOnlyOnce) {
  usarInstancia(3);
  const QString atalho = InstanceShortcutPath(3);
  EXPECT_EQ(QFileInfo(atalho).fileName(), QStringLiteral("KeSTRAVA - Instancia 3.desktop"));
  EXPECT_EQ(QFileInfo(atalho).absolutePath(), kv::paths::desktopFolder());
  TFrmSetup& d = abrir();
  d.BtSalvar->click();
  ASSERT_TRUE(QFileInfo::exists(atalho));
  // The mode is compared exactly, so a missing execute bit fails just as an extra write bit would.
  EXPECT_EQ(modoDoArquivo(atalho), 0755);
  QFile f(atalho);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  const QString texto = QString::fromUtf8(f.readAll());
  EXPECT_TRUE(texto.startsWith(QStringLiteral("[Desktop Entry]\n")));
  EXPECT_TRUE(texto.contains(QStringLiteral("\nName=KeSTRAVA - Instancia 3\n")));
  // The line break after the number matters: the argument must end the Exec line, and
  // "/instancia:3" must not be matched inside a longer number.
  EXPECT_TRUE(texto.contains(QStringLiteral(" /instancia:3\n")));
  f.close();

  // Later saves, in this dialog or the next, leave the desktop alone.
  QFile::remove(atalho);
  d.BtSalvar->click();
  fechar();
  // The second dialog works on the store the first one marked as configured, so its save is no
  // longer the instance's first.
  abrir().BtSalvar->click();
  EXPECT_FALSE(QFileInfo::exists(atalho));
}

TEST_F(SetupDialog, AudioMapIsStoredAndSetOnThePlayerOnlyWhenEveryEntryIsUsable) {
  usarInstancia(2);
  TFrmSetup& d = abrir();
  TFrmPrincipal& w = janela();

  // Zero is the operator's way to mute a channel. In the combined map it becomes -1 while the
  // others lose one, so the start 1, 2, 0, 4 turns into 0, 1, -1, 3.
  d.EdCH[2]->setText(QStringLiteral("0"));
  d.BtSalvarAudioMap->click();
  const QString mapa = QStringLiteral("0,1,-1,3,4,5,6,7,8,9,10,11,12,13,14,15");
  EXPECT_EQ(ler("AudioMap"), mapa);
  // The single entries are stored as typed, counted from 1, next to the combined map counted from
  // 0.
  EXPECT_EQ(ler("AudioMap3"), QStringLiteral("0"));
  EXPECT_EQ(ler("AudioMap16"), QStringLiteral("16"));
  EXPECT_EQ(QString::fromStdString(mapaDoPlayer(w)), mapa);
  EXPECT_TRUE(kv::ui::shownBoxes().empty());

  // Buttons that only change the entries.
  d.BtMuteAll->click();
  for (QLineEdit* ed : d.EdCH) EXPECT_EQ(ed->text(), QStringLiteral("0"));
  d.BtAudioReset->click();
  for (int k = 0; k < 16; ++k) EXPECT_EQ(d.EdCH[k]->text(), QString::number(k + 1));
  // The entry on screen is back to 3 while the store still says 0, which shows that the two
  // buttons leave the store alone.
  EXPECT_EQ(ler("AudioMap3"), QStringLiteral("0"));

  struct Falha {
    int entrada;
    const char* texto;
    const char* mensagem;  // part of the message shown
  };
  // The first case empties entry 5, which is no number. The second types 99 in entry 2, which
  // becomes channel 98 once counted from 0, the number the message must show.
  for (const Falha& f : std::vector<Falha>{{4, "", "not a valid integer"}, {1, "99", "invalid channel \"98\""}}) {
    SCOPED_TRACE(f.texto);
    kv::ui::clearShownBoxes();
    // Back to 1 to 16 first, so the entry set next is the only wrong one and exactly one warning
    // is due.
    d.BtAudioResetClick();
    d.EdCH[f.entrada]->setText(QLatin1String(f.texto));
    d.BtSalvarAudioMap->click();
    const auto avisos = caixas(kv::ui::BoxKind::Warning);
    ASSERT_EQ(avisos.size(), 1u);
    EXPECT_TRUE(avisos[0].text.contains(QLatin1String(f.mensagem))) << avisos[0].text.toStdString();
    // The list counts entries from 0 and the keys from 1, so entrada 4 is AudioMap5. In the empty
    // case the key must exist with empty text, which differs from kAusente.
    EXPECT_EQ(ler(QStringLiteral("AudioMap%1").arg(f.entrada + 1).toLatin1().constData()), QLatin1String(f.texto));
    // Entry 3 was stored as "0" above. Reading "3" now shows that the single entries were written
    // even though the map as a whole was refused.
    EXPECT_EQ(ler("AudioMap3"), QStringLiteral("3")) << "every entry is stored as typed";
    EXPECT_EQ(ler("AudioMap"), mapa) << "the combined map keeps its last good value";
    // The player, like the store, keeps the previous map. A refused map must not reach the sound
    // on air.
    EXPECT_EQ(QString::fromStdString(mapaDoPlayer(w)), mapa);
  }

  // Muting everything is a valid map and not an error: sixteen times -1.
  d.BtMuteAllClick();
  d.BtSalvarAudioMapClick();
  EXPECT_EQ(ler("AudioMap"), QStringLiteral("-1,-1,-1,-1,-1,-1,-1,-1,-1,-1,-1,-1,-1,-1,-1,-1"));
}

TEST_F(SetupDialog, LockPasswordIsStoredHashedOnlyWhenTypedAndConfirmed) {
  usarInstancia(2);
  // The old password is stored in its protected form, as the dialog would have left it, so keeping
  // it can be checked by plain comparison.
  const QString antiga = LockPasswordToStore(QStringLiteral("antiga"));
  escrever("lock", QStringLiteral("-1"));
  escrever("senha_lock", antiga);
  TFrmSetup& d = abrir();
  // Loading switched the box on, which readied the button.
  EXPECT_TRUE(d.ChkLock->isChecked());
  EXPECT_TRUE(d.BtSenhaLock->isEnabled());
  EXPECT_TRUE(d.EdSenha->text().isEmpty());

  // Nothing typed: the lock is stored, the password stays.
  escrever("lock", QStringLiteral("0"));
  d.BtSenhaLock->click();
  EXPECT_EQ(ler("lock"), QStringLiteral("-1"));
  EXPECT_EQ(ler("senha_lock"), antiga);

  // Typed and confirmed: stored in its protected form only.
  QTest::keyClicks(d.EdSenha, QStringLiteral("nova senha"));
  EXPECT_FALSE(d.BtSenhaLock->isEnabled()) << "entries differ";
  QTest::keyClicks(d.EdSenha2, QStringLiteral("nova senha"));
  // Must hold before going on, because a click on a disabled button does nothing and the checks
  // below would then look at the old password.
  ASSERT_TRUE(d.BtSenhaLock->isEnabled());
  d.BtSenhaLock->click();
  const QString guardada = ler("senha_lock");
  EXPECT_NE(guardada, QStringLiteral("nova senha"));
  EXPECT_FALSE(guardada.contains(QStringLiteral("nova senha")));
  EXPECT_TRUE(LockPasswordIsHashed(guardada));
  // The new password is checked through the matching function, and the old one must stop matching,
  // so the stored value has been replaced.
  EXPECT_TRUE(LockPasswordMatches(QStringLiteral("nova senha"), guardada));
  EXPECT_FALSE(LockPasswordMatches(QStringLiteral("antiga"), guardada));

  // Unequal entries store the lock and nothing more, silently.
  QTest::keyClicks(d.EdSenha2, QStringLiteral("x"));
  // The handler is called directly because unequal entries disable the button, and a click would
  // not get through to it.
  d.BtSenhaLockClick();
  EXPECT_EQ(ler("senha_lock"), guardada);

  // Lock switched off: "0" stored, the password kept.
  d.ChkLock->setChecked(false);
  // The entries still differ here, yet the click has to work: switching the lock off needs no
  // password.
  d.BtSenhaLock->click();
  EXPECT_EQ(ler("lock"), QStringLiteral("0"));
  EXPECT_EQ(ler("senha_lock"), guardada);
  EXPECT_TRUE(kv::ui::shownBoxes().empty());
}

TEST_F(SetupDialog, LockSwitchedOnByTheOperatorClearsTheEntriesAndReadiesTheButton) {
  usarInstancia(2);
  TFrmSetup& d = abrir();
  ASSERT_FALSE(d.BtSenhaLock->isEnabled());
  QTest::keyClicks(d.EdSenha, QStringLiteral("abc"));
  // A real click, as the operator does it. Both entries are empty afterwards and therefore equal,
  // which is why the button is ready.
  d.ChkLock->click();
  EXPECT_TRUE(d.EdSenha->text().isEmpty());
  EXPECT_TRUE(d.BtSenhaLock->isEnabled());
  // Typed after the clearing, matching: the password is stored.
  QTest::keyClicks(d.EdSenha, QStringLiteral("abc"));
  QTest::keyClicks(d.EdSenha2, QStringLiteral("abc"));
  d.BtSenhaLock->click();
  EXPECT_EQ(ler("lock"), QStringLiteral("-1"));
  EXPECT_TRUE(LockPasswordMatches(QStringLiteral("abc"), ler("senha_lock")));
}

// Loading has an order, and a lock value that can't be read ends it with one warning while the
// dialog stays usable. The settings stored here lie on both sides of that point, to pin down what
// is loaded before it.
TEST_F(SetupDialog, NonBooleanStoredLockStopsLoadingWithTheConversionError) {
  usarInstancia(2);
  escrever("lock", QStringLiteral("talvez"));
  escrever("AudioMap1", QStringLiteral("7"));
  escrever("api_porta", QStringLiteral("9100"));
  registrar_maquina(QStringLiteral("escrever"), QStringLiteral("visualizacao_padrao"), QStringLiteral("grade"));
  TFrmSetup& d = abrir();
  const auto avisos = caixas(kv::ui::BoxKind::Warning);
  ASSERT_EQ(avisos.size(), 1u);
  EXPECT_TRUE(avisos[0].text.contains(QStringLiteral("'talvez' is not a valid boolean value"))) << avisos[0].text.toStdString();
  // Loaded before the lock: shown. After it: not read.
  EXPECT_EQ(d.RGVisualizacao->itemIndex(), 1);
  EXPECT_EQ(d.EdApiPorta->value(), 9100);
  EXPECT_FALSE(d.ChkLock->isChecked());
  // The stored "7" was not reached, so the entry still shows its default of 1.
  EXPECT_EQ(d.EdCH[0]->text(), QStringLiteral("1"));
}

TEST_F(SetupDialog, FormatChoicesReachThePlayerAtOnceAndOnlyVideoIsStored) {
  usarInstancia(2);
  TFrmSetup& d = abrir();
  TFrmPrincipal& w = janela();
  d.comboBoxVFOut->setCurrentIndex(4);
  emit d.comboBoxVFOut->activated(4);
  // Taken from the player, so it proves that the choice took effect without a save.
  EXPECT_EQ(formatoVideoDoPlayer(w), 4);
  EXPECT_EQ(ler("video_format_out"), QStringLiteral("4"));

  d.comboBoxAF->setCurrentIndex(2);
  emit d.comboBoxAF->activated(2);
  EXPECT_EQ(formatoAudioDoPlayer(w), 2);
  // The audio format reaches the player at once but is written only by the Salvar button. The
  // video format and the delay quality are stored immediately.
  EXPECT_EQ(ler("audio_format_out"), kAusente);

  d.numericDelayQuality->setValue(40);
  EXPECT_EQ(ler("delay_quality"), QStringLiteral("40"));
  EXPECT_FALSE(d.FConfigSalva);
}

TEST_F(SetupDialog, StorageChooserStartsAtTheDefaultRootAndCreatesATypedFolderOnlyWhenConfirmed) {
  usarInstancia(2);
  TFrmSetup& d = abrir();
  const QString inicial = d.EdStorage->text();
  const QString existente = kv::test::freshFolder(QStringLiteral("existente"));
  // Two levels are missing below the existing base, so confirming has to create the whole path and
  // not just its last folder.
  const QString nova = kv::test::freshFolder(QStringLiteral("base")) + QStringLiteral("/nova/pasta");
  struct Caso {
    const char* nome;
    std::optional<QString> escolha;
    QMessageBox::StandardButton resposta;
    QString mostrado;
    int perguntas;
  };
  // The cases build on each other in this order. The refused one must still show the folder
  // accepted just before it, and the confirmed one comes last because it creates the folder whose
  // absence the earlier cases check.
  const std::vector<Caso> casos = {
      {"cancelled", std::nullopt, QMessageBox::No, inicial, 0},
      {"existing folder", existente, QMessageBox::No, existente, 0},
      {"new folder refused", nova, QMessageBox::No, existente, 1},
      {"new folder confirmed", nova, QMessageBox::Yes, nova, 1},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nome);
    kv::ui::clearShownBoxes();
    respostaPergunta = c.resposta;
    QString inicio;
    // Captures this pass's locals by reference, so it is good only until the pass ends. The next
    // pass replaces it and TearDown clears it.
    TFrmSetup::EscolherPasta = [&](QWidget*, const QString& pasta) {
      inicio = pasta;
      return c.escolha;
    };
    d.BtStorage->click();
    // The chooser opens at the default root even when the dialog already shows another folder from
    // an earlier case.
    EXPECT_EQ(inicio, RaizStoragePadrao());
    EXPECT_EQ(d.EdStorage->text(), c.mostrado);
    EXPECT_EQ(static_cast<int>(caixas(kv::ui::BoxKind::Question).size()), c.perguntas);
    EXPECT_EQ(QFileInfo(nova).isDir(), c.resposta == QMessageBox::Yes);
  }
  EXPECT_EQ(ler("storage_raiz"), kAusente) << "nothing is stored before Salvar";
}

TEST_F(SetupDialog, AnInvalidRemoteApiAddressRefusesTheWholeSave) {
  usarInstancia(2);
  TFrmSetup& d = abrir();
  // Text that holds an address but isn't one as a whole. It must be refused, not cut down to the
  // part that fits.
  d.EdApiEndereco->setText(QStringLiteral("127.0.0.1; rm -rf /"));
  d.EdDelayMaximo->setValue(700);
  d.BtSalvar->click();
  const auto avisos = caixas(kv::ui::BoxKind::Warning);
  ASSERT_EQ(avisos.size(), 1u);
  EXPECT_TRUE(avisos[0].text.contains(QStringLiteral("127.0.0.1; rm -rf /")));
  EXPECT_FALSE(d.FConfigSalva);
  // None of these keys may exist, not even the valid delay of 700: the address is checked before
  // anything is written, so a refused save leaves no half-stored settings.
  for (const char* chave : {"api_endereco", "delay_maximo", "storage", "instancia_configurada"})
    EXPECT_EQ(ler(chave), kAusente) << chave;
  // Put right, the same dialog saves.
  d.EdApiEndereco->setText(QStringLiteral("::1"));
  d.BtSalvar->click();
  EXPECT_TRUE(d.FConfigSalva);
  EXPECT_EQ(ler("api_endereco"), QStringLiteral("::1"));
  EXPECT_EQ(ler("api_porta"), QStringLiteral("8702"));
  // Address and port are stored even while the remote API is switched off.
  EXPECT_EQ(ler("api_habilitada"), QStringLiteral("0"));
}

TEST_F(SetupDialog, FrameTabsAreSetUpWhenFirstShownAndAgainAfterTheDialogClosed) {
  usarInstancia(2);
  TFrmSetup& d = abrir();
  auto* formatos = d.MStreamer1->findChild<QComboBox*>(QStringLiteral("formats"));
  ASSERT_NE(formatos, nullptr);
  // Opening the dialog fills neither frame. Each waits until its tab is shown.
  EXPECT_EQ(d.InputConfig1->comboBoxVideo->count(), 0);
  EXPECT_EQ(formatos->count(), 0);
  for (int vez = 0; vez < 2; ++vez) {
    SCOPED_TRACE(vez);
    d.PageControl1->setCurrentWidget(d.TabInput);
    EXPECT_GT(d.InputConfig1->comboBoxVideo->count(), 0);
    d.PageControl1->setCurrentWidget(d.Streaming);
    EXPECT_GT(formatos->count(), 0);
    // Emptied by hand so that a second setup would be seen: coming back to the tab must leave the
    // list empty.
    formatos->clear();
    d.PageControl1->setCurrentWidget(d.TabUserConfig);
    d.PageControl1->setCurrentWidget(d.Streaming);
    EXPECT_EQ(formatos->count(), 0) << "once per showing of the dialog";
    fechar();
    // Cleared while the dialog is closed. The next pass then finds entries only if the frame was
    // set up anew.
    d.InputConfig1->comboBoxVideo->clear();
    d.PageControl1->setCurrentWidget(d.TabUserConfig);
    d.show();
  }
}

// The input form that cannot make its media objects says why and leaves the station as it is:
// the recording goes on and nothing asks the application to end (run inside the application's
// own event loop, where such a request would take effect).
TEST_F(SetupDialog, InputObjectsThatCannotBeMadeAreReportedAndTheRecordingGoesOn) {
  usarInstancia(2);
  {
    // Saves the test pattern as instance 2's input before the main window is created, so that the
    // window has something to record.
    kv::paths::ensureFolder(kv::paths::applicationFolder());
    auto live = MLiveCreate();
    ASSERT_TRUE(live->DeviceSet("video", "Test Pattern", "").ok());
    ASSERT_TRUE(live->PersistSaveToFile("", DeviceFilePath(kv::paths::applicationFolder(), 2).toStdString(), "").ok());
  }
  TFrmPrincipal& w = janela();
  w.show();
  w.BtRec->click();
  ASSERT_TRUE(w.BtStopRec->isEnabled()) << "not recording";

  // Each case spoils one maker and names the reason expected in the warning. The first returns a
  // null object and the second throws, and both must end in the same message with a different
  // reason.
  struct Falha {
    const char* caso;
    std::function<void(TInputConfig::ObjectMakers&)> estragar;
    QString motivo;
  };
  const std::vector<Falha> falhas = {
      {"no player", [](TInputConfig::ObjectMakers& m) { m.file = [] { return std::shared_ptr<MFile>(); }; },
       QStringLiteral("media objects")},
      {"the preview throws",
       [](TInputConfig::ObjectMakers& m) {
         m.preview = []() -> std::shared_ptr<MPreview> { throw std::runtime_error("no preview on this display"); };
       },
       QStringLiteral("no preview on this display")},
  };

  // Installed on the application object, so it sees the events of all objects in the main thread.
  // It only counts the quit requests and lets every event through.
  struct VigiaDoFim : QObject {
    int pedidos = 0;
    bool eventFilter(QObject*, QEvent* e) override {
      if (e->type() == QEvent::Quit) ++pedidos;
      return false;
    }
  } vigia;
  qApp->installEventFilter(&vigia);
  // An ASSERT that fails in here returns from this lambda alone, so the timer that ends the event
  // loop is still started and the test can't hang.
  auto cenario = [&] {
    for (const Falha& f : falhas) {
      SCOPED_TRACE(f.caso);
      kv::ui::clearShownBoxes();
      TFrmSetup& d = abrir();
      // Must come before the tab is shown, because the frame makes its objects at that moment.
      f.estragar(d.InputConfig1->makers);
      d.PageControl1->setCurrentWidget(d.TabInput);
      QCoreApplication::processEvents();
      const auto avisos = caixas(kv::ui::BoxKind::Warning);
      ASSERT_EQ(avisos.size(), 1u);
      EXPECT_EQ(avisos[0].text, QStringLiteral("Não foi possível criar os objetos!: \r\n") + f.motivo);
      EXPECT_EQ(d.InputConfig1->comboBoxVideo->count(), 0) << "no device list without the objects";
      EXPECT_TRUE(d.isVisible()) << "the dialog stays for the operator";
      fechar();
      // The next case needs a dialog of its own, with makers that are not yet spoiled.
      dialogo.reset();
    }
  };
  // Queued now and run once exec() is going, so the scenario takes place inside the event loop.
  QTimer::singleShot(0, &w, [&] {
    cenario();
    // Time for a request to end the application to take effect.
    QTimer::singleShot(300, qApp, [] { QCoreApplication::exit(7); });
  });
  const int fim = QCoreApplication::exec();
  qApp->removeEventFilter(&vigia);
  EXPECT_EQ(fim, 7);
  EXPECT_EQ(vigia.pedidos, 0) << "the form asked the application to end";
  EXPECT_TRUE(w.BtStopRec->isEnabled());
  std::string gravando;
  // Asks the recording object itself, since the enabled stop button alone would not prove that the
  // recording is still running.
  w.m_objLive->PropsGet("object::mdelay.enabled", gravando);
  EXPECT_EQ(gravando, "true");
  w.BtStopRec->click();
  // The device file lies in the application folder, which usarInstancia() does not empty, so it
  // would otherwise stay for later tests of instance 2.
  QFile::remove(DeviceFilePath(kv::paths::applicationFolder(), 2));
}

TEST_F(SetupDialog, MenuOpeningShowsTheFirstRunDialogAgainAndThenDestroysIt) {
  usarInstancia(4);
  TFrmPrincipal& w = janela();
  TFrmSetup* mostrado = nullptr;
  // The openings below block until the dialog is closed. The timer is queued beforehand and fires
  // in the dialog's own event loop, where it notes which dialog is up and closes it.
  auto fecharQuandoAberto = [&] {
    QTimer::singleShot(0, &w, [&] {
      mostrado = FrmSetup;
      ASSERT_NE(FrmSetup, nullptr);
      EXPECT_TRUE(FrmSetup->isVisible());
      FrmSetup->close();
    });
  };

  fecharQuandoAberto();
  MostrarSetupPrimeiraVez(w);
  TFrmSetup* primeiro = mostrado;
  // The first-run dialog is hidden and not destroyed, so the global still points to it.
  EXPECT_EQ(FrmSetup, primeiro) << "start-up keeps its dialog";
  EXPECT_FALSE(primeiro->isVisible());

  TFrmPrincipal::OpenSetup = AbrirSetupDoMenu;
  fecharQuandoAberto();
  w.Setup1Click();
  // The first opening from the menu shows that kept dialog again and destroys it afterwards, so
  // primeiro is dangling from here on and may only be compared.
  EXPECT_EQ(mostrado, primeiro);
  EXPECT_EQ(FrmSetup, nullptr);

  fecharQuandoAberto();
  w.Setup1Click();
  EXPECT_NE(mostrado, nullptr);
  EXPECT_EQ(FrmSetup, nullptr) << "each opening from the menu makes and destroys its own dialog";
  // Three closings without a save, so three questions, each answered No by default.
  EXPECT_EQ(caixas(kv::ui::BoxKind::Question).size(), 3u);
}

// ---------------------------------------------------------------------------------------------
// The desktop shortcut

// The arguments a desktop reads from an Exec value as written in the file: the string escapes
// first, then the quoting rules, then "%%".
QStringList argumentosExec(const QString& valor) {
  QString s;
  for (int i = 0; i < valor.size(); ++i) {
    if (valor[i] == QLatin1Char('\\') && i + 1 < valor.size()) {
      const QChar c = valor[++i];
      s += c == QLatin1Char('n') ? QChar('\n') : c == QLatin1Char('t') ? QChar('\t') : c == QLatin1Char('r') ? QChar('\r') : c;
    } else {
      s += valor[i];
    }
  }
  QStringList args;
  QString atual;
  bool temArg = false;
  for (int i = 0; i < s.size(); ++i) {
    const QChar c = s[i];
    if (c == QLatin1Char('"')) {
      // An opening quote alone starts an argument, so "" counts as an empty argument and is not
      // lost.
      temArg = true;
      for (++i; i < s.size() && s[i] != QLatin1Char('"'); ++i) {
        if (s[i] == QLatin1Char('\\') && i + 1 < s.size()) ++i;
        atual += s[i];
      }
    } else if (c == QLatin1Char(' ')) {
      if (temArg) args << atual;
      atual.clear();
      temArg = false;
    } else {
      atual += c;
      temArg = true;
    }
  }
  if (temArg) args << atual;
  // Done after the splitting, on the finished arguments: "100%%" becomes "100%".
  for (QString& a : args) a.replace(QStringLiteral("%%"), QStringLiteral("%"));
  return args;
}

// The value of the first line that starts with the name and "=". Later equals signs stay in the
// value, and a missing field gives an empty string.
QString campo(const QString& conteudo, const QString& nome) {
  for (const QString& linha : conteudo.split(QLatin1Char('\n')))
    if (linha.startsWith(nome + QLatin1Char('='))) return linha.mid(nome.size() + 1);
  return {};
}

TEST(AtalhoInstancia, ExecLineGivesBackTheProgramAndTheInstanceArgument) {
  struct Caso {
    QString executavel;
    QString exec;  // the Exec line as written, when the case pins it
  };
  // Each path needs different treatment: nothing, quotes for a blank, escapes for characters
  // special inside quotes, an escaped line break, and a doubled percent sign that needs no quotes.
  // The two without a pinned line are checked by reading them back.
  const std::vector<Caso> casos = {
      {QStringLiteral("/opt/kestrava/bin/kestrava"), QStringLiteral("/opt/kestrava/bin/kestrava /instancia:2")},
      {QStringLiteral("/home/op/Meus Programas/kestrava"), QStringLiteral("\"/home/op/Meus Programas/kestrava\" /instancia:2")},
      {QStringLiteral("/tmp/a$b\"c\\d%e/k`x`"), {}},
      {QStringLiteral("/tmp/linha\nquebrada/k"), {}},
      {QStringLiteral("/tmp/100%/kestrava"), QStringLiteral("/tmp/100%%/kestrava /instancia:2")},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.executavel.toStdString());
    const QString conteudo = InstanceShortcutContent(2, c.executavel);
    // A line break in the path must not start a line of its own.
    for (const QString& linha : conteudo.split(QLatin1Char('\n'), Qt::SkipEmptyParts))
      EXPECT_TRUE(linha.startsWith(QLatin1Char('[')) || linha.contains(QLatin1Char('='))) << linha.toStdString();
    const QString exec = campo(conteudo, QStringLiteral("Exec"));
    if (!c.exec.isEmpty()) {
      EXPECT_EQ(exec, c.exec);
    }
    // Exactly two arguments must come back, the path unchanged and the instance argument apart
    // from it.
    EXPECT_EQ(argumentosExec(exec), (QStringList{c.executavel, QStringLiteral("/instancia:2")}));
    EXPECT_EQ(campo(conteudo, QStringLiteral("Name")), QStringLiteral("KeSTRAVA - Instancia 2"));
    EXPECT_EQ(campo(conteudo, QStringLiteral("Type")), QStringLiteral("Application"));
  }
}

TEST(AtalhoInstancia, ReplacesAnExistingFileOrLinkWithoutWritingThroughIt) {
  // This test has no fixture, so it clears the desktop folder itself before counting what is in
  // it.
  QDir(kv::paths::desktopFolder()).removeRecursively();
  ASSERT_TRUE(kv::paths::ensureFolder(kv::paths::desktopFolder()));
  const QString vitima = kv::test::freshFolder(QStringLiteral("vitima")) + QStringLiteral("/arquivo");
  {
    QFile f(vitima);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("intacto");
  }
  const QString atalho = InstanceShortcutPath(4);
  // Opening the shortcut's path for writing would follow this link and overwrite the other file.
  // The shortcut must take the link's place instead.
  ASSERT_TRUE(QFile::link(vitima, atalho));
  CriarAtalhoInstancia(4);
  EXPECT_FALSE(QFileInfo(atalho).isSymLink());
  EXPECT_EQ(modoDoArquivo(atalho), 0755);
  QFile v(vitima);
  ASSERT_TRUE(v.open(QIODevice::ReadOnly));
  EXPECT_EQ(v.readAll(), QByteArray("intacto"));

  // Written again over the regular file; no temporary file is left behind.
  CriarAtalhoInstancia(4);
  // The list must hold the shortcut alone. Hidden entries are included because temporary files
  // often begin with a dot.
  EXPECT_EQ(QDir(kv::paths::desktopFolder()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
            QStringList{QFileInfo(atalho).fileName()});
  QFile a(atalho);
  ASSERT_TRUE(a.open(QIODevice::ReadOnly));
  EXPECT_TRUE(QString::fromUtf8(a.readAll()).contains(QStringLiteral("/instancia:4")));

  // Instance 1 and numbers outside 2 to 4 get none.
  for (int n : {0, 1, 5}) {
    CriarAtalhoInstancia(n);
    EXPECT_FALSE(QFileInfo::exists(InstanceShortcutPath(n))) << n;
  }
}

}  // namespace

namespace {

// The lag of every picture the player hands out, read from its time strip; alive as long as the
// player may deliver into it.
struct LagDaSaida {
  std::mutex m;
  std::vector<double> atrasos;
  int semFaixa = 0;
};

}  // namespace

// A new user's road: Setup, the "Input " tab, the test pattern saved as the input, the
// settings saved, then START and GO TO in the main window, and the delayed output is that
// pattern, the delay behind.
TEST_F(SetupDialog, NewUserPicksThePatternInSetupAndSeesItDelayedAfterStart) {
  usarInstancia(2);
  // Output in the pattern's own size and rate, so the time strip is read unscaled.
  escrever("video_format_out", QStringLiteral("23"));
  TFrmPrincipal& w = janela();
  w.show();
  TFrmSetup& d = abrir();
  // Showing the tab is what fills the device list, so this has to come before the list is used.
  d.PageControl1->setCurrentWidget(d.TabInput);
  TInputConfig* entrada = d.InputConfig1;
  ASSERT_NE(entrada, nullptr);
  ASSERT_GT(entrada->comboBoxVideo->count(), 0);
  EXPECT_EQ(entrada->comboBoxVideo->itemText(0), QStringLiteral("Test Pattern"));
  entrada->comboBoxVideo->setCurrentIndex(0);
  emit entrada->comboBoxVideo->activated(0);
  ASSERT_TRUE(entrada->BtSaveDevice->isEnabled());
  entrada->BtSaveDevice->click();
  d.PageControl1->setCurrentWidget(d.TabUserConfig);
  d.BtSalvar->click();
  EXPECT_TRUE(d.FConfigSalva);
  fechar();
  ASSERT_TRUE(w.leconfig());
  EXPECT_TRUE(caixas(kv::ui::BoxKind::Warning).empty());

  auto lag = std::make_shared<LagDaSaida>();
  // The lambda holds its own share of the record, so a late picture still finds it alive. A
  // picture without luma data is skipped and not even counted as lacking a strip.
  const uint64_t sink = w.m_pFile->FrameSinkAdd([lag](const MFramePtr& f) {
    const MPlaneView y = f->FrameLumaPlane();
    if (!y.data) return;
    const auto valor = kv::media::ReadTimeStrip(y.data, y.linesize, y.width, y.height);
    // The strip's value is unwrapped against the present time to a full time in milliseconds. A
    // picture stamped 2000 ms ago gives a lag of 2.0.
    const int64_t nowMs = QDateTime::currentMSecsSinceEpoch();
    std::lock_guard trava(lag->m);
    if (valor)
      lag->atrasos.push_back((nowMs - kv::media::TimeStripUnwrapMs(*valor, nowMs)) / 1000.0);
    else
      ++lag->semFaixa;
  });
  w.KestravaSec->setText(QStringLiteral("2"));
  // Emptied so that the check after the click sees only boxes raised by START.
  kv::ui::clearShownBoxes();
  w.BtRec->click();
  EXPECT_TRUE(kv::ui::shownBoxes().empty()) << "START refused";
  ASSERT_FALSE(w.BtRec->isEnabled());
  // The automatic play comes after the countdown; GO TO then sets the lag to the delay.
  ASSERT_TRUE(kv::test::waitUntil([&] { return !w.autoPlayArmed(); }, 30000));
  w.KestravaSec->setText(QStringLiteral("2"));
  w.BtGOTO->click();
  // GO TO has landed once a picture of the new place is on air: the player then tells the
  // delay on air, which it withholds from the stop until that picture.
  ASSERT_TRUE(kv::test::waitUntil([&] {
    std::string onAir;
    auto* props = dynamic_cast<IMProps*>(w.m_pFile.get());
    return props && props->PropsGet("stat::delay.on_air", onAir).ok() && !onAir.empty();
  }, 10000)) << "GO TO never reached the air";
  {
    std::lock_guard trava(lag->m);
    // The lags gathered up to here include the time before GO TO and would distort the median.
    lag->atrasos.clear();
  }
  // The condition is never true, so this simply lets three seconds of output go by. The result is
  // ignored on purpose.
  kv::test::waitUntil([] { return false; }, 3000);
  std::vector<double> atrasos;
  {
    std::lock_guard trava(lag->m);
    // Copied under the lock, because the sink is still installed and may be adding to the list.
    atrasos = lag->atrasos;
  }
  w.m_pFile->FrameSinkRemove(sink);
  w.BtStopRec->click();
  ASSERT_GT(atrasos.size(), 30u) << "the output is not the pattern; pictures without its strip: " << lag->semFaixa;
  // The median is used because a few late or repeated pictures hardly move it, while they would
  // shift an average. With 91 lags it is the 46th in order, and it must lie between 1.5 and 2.5
  // seconds.
  std::sort(atrasos.begin(), atrasos.end());
  EXPECT_NEAR(atrasos[atrasos.size() / 2], 2.0, 0.5);
}
