// The main window driven as an operator would, offscreen, on the real media layer with the
// built-in test pattern: START and the automatic play, PLAY during the countdown, GO TO read
// back from the pictures' time strip, STOP, the lock, a malformed stored value, START without
// a device file, previews and teardown.

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QJsonArray>
#include <QJsonObject>
#include <QLineEdit>
#include <QRegularExpression>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QSlider>
#include <QTabWidget>
#include <QApplication>
#include <QStatusBar>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <vector>

#include "config/funcoes.h"
#include "skip/SkipList.h"
#include "engine/EngineRules.h"
#include "streaming/LockPassword.h"
#include "engine/TFrmPrincipal.h"
#include "platform/Paths.h"
#include "sdk/TimeStrip.h"
#include "tests/support/TestSupport.h"
#include "ui/Dialogs.h"

using kv::test::waitUntil;

namespace {

void escrever(const char* chave, const QString& valor) { registrar(QStringLiteral("escrever"), QLatin1String(chave), valor); }
QString ler(const char* chave) { return registrar(QStringLiteral("ler"), QLatin1String(chave), QString()); }

template <class T>
T* controle(QWidget& w, const char* nome) {
  T* c = w.findChild<T*>(QLatin1String(nome));
  EXPECT_NE(c, nullptr) << nome;
  return c;
}

// Lags of the pictures the player delivers, measured from their burnt-in time strip against
// the wall clock at delivery (seconds).
class MedidorAtraso {
 public:
  MFrameSink sink() {
    return [this](const MFramePtr& f) {
      const MPlaneView y = f->FrameLumaPlane();
      if (!y.data) return;
      const auto valor = kv::media::ReadTimeStrip(y.data, y.linesize, y.width, y.height);
      const int64_t nowMs = QDateTime::currentMSecsSinceEpoch();
      std::lock_guard trava(mutex_);
      if (!valor) {
        ++semFaixa_;
        long soma = 0;
        for (int x = 0; x < y.width; x += 16) soma += y.data[(y.height / 2) * y.linesize + x];
        ultimoBrilho_ = static_cast<int>(soma / std::max(1, y.width / 16));
        return;
      }
      atrasos_.push_back((nowMs - kv::media::TimeStripUnwrapMs(*valor, nowMs)) / 1000.0);
    };
  }
  void limpar() {
    std::lock_guard trava(mutex_);
    atrasos_.clear();
    semFaixa_ = 0;
  }
  std::vector<double> atrasos() const {
    std::lock_guard trava(mutex_);
    return atrasos_;
  }
  int semFaixa() const {
    std::lock_guard trava(mutex_);
    return semFaixa_;
  }
  int ultimoBrilho() const {
    std::lock_guard trava(mutex_);
    return ultimoBrilho_;
  }
  static double mediana(std::vector<double> v) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  }

 private:
  mutable std::mutex mutex_;
  std::vector<double> atrasos_;
  int semFaixa_ = 0;
  int ultimoBrilho_ = -1;
};

class MainWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    InstanceID = 1;
    RAIZINI_INSTANCIA = kProductKey;
    // No update check from a test machine.
    registrar_maquina(QStringLiteral("escrever"), QStringLiteral("verifica_atualizacao"), QStringLiteral("0"));
    kv::ui::clearShownBoxes();
    respostaSenha_.reset();
    kv::ui::setAnswerer([this](const kv::ui::BoxRequest& r) {
      kv::ui::BoxAnswer a;
      if (r.kind == kv::ui::BoxKind::InputPassword || r.kind == kv::ui::BoxKind::InputText) {
        if (respostaSenha_) a.text = *respostaSenha_;
        else a.button = QMessageBox::Cancel;
      }
      return a;
    });
    QFile::remove(DeviceFilePath(kv::paths::applicationFolder(), 1));
    // Every case starts from a never-configured instance.
    for (const char* sufixo : {"", "-wal", "-shm"}) QFile::remove(kv::paths::registryDatabase() + QLatin1String(sufixo));
    skip_flag.store(0);
    InBlack.store(false);
  }
  void TearDown() override { kv::ui::setAnswerer(nullptr); }

  // The device file that the input form would have saved: the test pattern.
  static void gravarArquivoDispositivo() {
    kv::paths::ensureFolder(kv::paths::applicationFolder());
    auto live = MLiveCreate();
    ASSERT_TRUE(live->DeviceSet("video", "Test Pattern", "").ok());
    const MResult r = live->PersistSaveToFile("", DeviceFilePath(kv::paths::applicationFolder(), 1).toStdString(), "");
    ASSERT_TRUE(r.ok()) << r.message;
  }

  static double disponivel(TFrmPrincipal& w) {
    std::string v;
    w.m_objLive->PropsGet("object::mdelay.available", v);
    return std::atof(v.c_str());
  }

  static std::vector<QString> textosMostrados() {
    std::vector<QString> t;
    for (const auto& b : kv::ui::shownBoxes()) t.push_back(b.text);
    return t;
  }

  std::optional<QString> respostaSenha_;
};

TEST_F(MainWindow, LayoutControlsTimersAndCreatedObjects) {
  TFrmPrincipal w;
  w.show();
  ASSERT_FALSE(w.creationFailed());
  struct Texto {
    const char* nome;
    QString texto;
  };
  const std::vector<Texto> botoes = {{"BtRec", "START"}, {"BtStopRec", "STOP"}, {"btSkip", "EDIT SKIP"},
                                     {"BtRew", "<<"},    {"BtPlay", "PLAY"},    {"BtPausa", "PAUSE"},
                                     {"BtStop", "STOP"},  {"BTFwd", ">>"},       {"BtGOTO", "Go TO"}};
  for (const Texto& b : botoes) {
    if (auto* c = controle<QPushButton>(w, b.nome)) {
      EXPECT_EQ(c->text(), b.texto) << b.nome;
    }
  }
  EXPECT_TRUE(w.BtRec->isEnabled());
  EXPECT_FALSE(w.BtStopRec->isEnabled());
  EXPECT_FALSE(w.btSkip->isEnabled() && w.pStatePlay != eMS_Running);
  const std::vector<Texto> caixas = {{"checkBoxAudio", "Audio Preview"}, {"checkBoxVideo", "Video Preview"},
                                     {"CheckBoxAR", "AR"}, {"CheckBoxDeinterlace", "Deinterlace"},
                                     {"ChkAudioPlayPreview", "Audio Preview"}, {"ChkVidepPlayPreview", "Video Preview"},
                                     {"ChkBoxARPlay", "AR"}, {"ChKCC", "PVW C.C. IN"}, {"ChKCC2", "PVW C.C. OUT"}};
  for (const Texto& c : caixas) {
    if (auto* x = controle<QCheckBox>(w, c.nome)) {
      EXPECT_EQ(x->text(), c.texto) << c.nome;
    }
  }
  EXPECT_TRUE(w.checkBoxVideo->isChecked());
  EXPECT_TRUE(w.ChkVidepPlayPreview->isChecked());
  const std::vector<Texto> rotulos = {{"PanelStatusRec", "STATUS"}, {"PanelStatusPlay", "STATUS"},
                                      {"Label12", "KESTRAVA"},     {"LblStartDelay", "00:00:00"},
                                      {"LabelTempoIngest", "00:00:00:00"}, {"Label3", "Start Time"}};
  for (const Texto& r : rotulos) {
    if (auto* x = controle<QLabel>(w, r.nome)) {
      EXPECT_EQ(x->text(), r.texto) << r.nome;
    }
  }
  // The start time and the buffer length with their labels, all in the display font.
  for (const char* nome : {"Label3", "LblStartDelay", "LabelTempoIngest"}) {
    if (auto* x = controle<QLabel>(w, nome)) {
      EXPECT_EQ(x->font().family(), QStringLiteral("Terminal")) << nome;
      EXPECT_EQ(x->font().pointSize(), 19) << nome;
    }
  }
  EXPECT_EQ(controle<QLineEdit>(w, "LblDuracao")->text(), QStringLiteral("00:00:00:00"));
  EXPECT_EQ(controle<QLineEdit>(w, "KestravaSec")->text(), QStringLiteral("5")) << "delay_default at the show step";
  EXPECT_EQ(controle<QSlider>(w, "TBPlay")->maximum(), 1000);
  EXPECT_EQ(controle<QSlider>(w, "TrackBarMasterLive")->minimum(), -20);
  EXPECT_EQ(controle<QSlider>(w, "TrackBarMasterPlay")->maximum(), 20);

  struct Relogio {
    const char* nome;
    int intervalo;
    bool ativo;
  };
  for (const Relogio& r : std::vector<Relogio>{{"TimerDelay", 33, false}, {"TimerAgenda", 800, false},
                                               {"TimerPlay", 33, true},   {"TimerInstancias", 2000, true},
                                               {"TimerStreaming", 10000, false}, {"TimerSystemMonitor", 1000, true}}) {
    auto* t = w.findChild<QTimer*>(QLatin1String(r.nome));
    ASSERT_NE(t, nullptr) << r.nome;
    EXPECT_EQ(t->interval(), r.intervalo) << r.nome;
    EXPECT_EQ(t->isActive(), r.ativo) << r.nome;
  }

  // The player shows black, paused, once shown; the live object runs the test pattern.
  std::string arquivo;
  w.m_pFile->FileNameGet(arquivo);
  EXPECT_EQ(arquivo, "black");
  eMState estado = eMS_Closed;
  ASSERT_TRUE(waitUntil([&] { w.m_objLive->ObjectStateGet(estado); return estado == eMS_Running; }, 10000));
  EXPECT_GT(w.ComboBoxCaptura->count(), 0);
  EXPECT_EQ(w.ComboBoxCaptura->currentText(), QStringLiteral("Test Pattern"));
  EXPECT_TRUE(kv::ui::shownBoxes().empty());
}

TEST_F(MainWindow, StartWithoutDeviceFileShowsItsMessageAndChangesNothing) {
  TFrmPrincipal w;
  w.show();
  const QString inicio = w.LblStartDelay->text();
  const QString tempo = w.TempoAtual->text();
  w.BtRec->click();
  EXPECT_EQ(textosMostrados(), std::vector<QString>{QStringLiteral(" Dispositivo de captura não configurado!")});
  EXPECT_TRUE(w.BtRec->isEnabled());
  EXPECT_FALSE(w.BtStopRec->isEnabled());
  EXPECT_EQ(w.LblStartDelay->text(), inicio);
  EXPECT_EQ(w.TempoAtual->text(), tempo);
  EXPECT_EQ(w.PanelStatusRec->text(), QStringLiteral("STATUS"));
  EXPECT_FALSE(w.TimerAgenda->isActive());
  EXPECT_EQ(ler("gravando"), QStringLiteral("0"));
  // No writer left running behind an idle window.
  std::string ligado;
  w.m_objLive->PropsGet("object::mdelay.enabled", ligado);
  EXPECT_NE(ligado, "true");
}

TEST_F(MainWindow, StartArmsAutomaticPlayCountingDownThenPlays) {
  gravarArquivoDispositivo();
  escrever("delay_maximo", QStringLiteral("600"));
  escrever("delay_quality", QStringLiteral("100"));
  escrever("clear_storage", QStringLiteral("7"));
  TFrmPrincipal w;
  w.show();
  // The storage folder went away since the show step: START makes it again.
  ASSERT_TRUE(QDir(storage).removeRecursively());
  w.KestravaSec->setText(QStringLiteral("5"));
  w.BtRec->click();
  ASSERT_TRUE(w.TimerAgenda->isActive());
  EXPECT_TRUE(QFileInfo(storage).isDir());
  w.TimerAgenda->stop();  // the test runs the ticks itself

  EXPECT_FALSE(w.BtRec->isEnabled());
  EXPECT_TRUE(w.BtStopRec->isEnabled());
  EXPECT_FALSE(w.Sair1->menuAction()->isEnabled());
  EXPECT_EQ(ler("gravando"), QStringLiteral("1"));
  EXPECT_EQ(w.PanelStatusRec->text(), QStringLiteral("RECORD"));
  EXPECT_TRUE(w.autoPlayArmed());
  EXPECT_TRUE(w.TimerDelay->isActive());
  std::string v;
  w.m_objLive->PropsGet("object::mdelay.buffer_duration", v);
  EXPECT_EQ(v, "600") << "the configured maximum delay reaches the buffer";
  w.m_objLive->PropsGet("object::mdelay.quality", v);
  EXPECT_EQ(v, "80");
  w.m_objLive->PropsGet("object::mdelay.buffer_path", v);
  EXPECT_EQ(QString::fromStdString(v), arquivo_rec);

  ASSERT_TRUE(waitUntil([&] { return QFileInfo::exists(arquivo_rec) && disponivel(w) > 0.5; }, 30000));
  std::vector<QString> contagem;
  for (int tick = 1; tick <= 7; ++tick) {
    w.TimerAgendaTimer();
    EXPECT_TRUE(w.BtPlay->isEnabled()) << "no playback before the eighth tick, tick " << tick;
    if (tick <= 6) {
      EXPECT_TRUE(w.lblStatus->isVisibleTo(&w)) << tick;
      contagem.push_back(w.lblStatus->text().section(QLatin1Char(' '), 0, 0));
    } else {
      EXPECT_FALSE(w.lblStatus->isVisibleTo(&w));
    }
  }
  EXPECT_EQ(contagem, (std::vector<QString>{"5", "4", "3", "3", "2", "1"}));
  w.TimerAgendaTimer();
  EXPECT_FALSE(w.BtPlay->isEnabled());
  EXPECT_FALSE(w.autoPlayArmed());
  EXPECT_TRUE(w.lblStatus->text().isEmpty());
  std::string arquivo;
  w.m_pFile->FileNameGet(arquivo);
  EXPECT_EQ(QString::fromStdString(arquivo), arquivo_rec);
  eMState estado = eMS_Closed;
  EXPECT_TRUE(waitUntil([&] { w.m_pFile->ObjectStateGet(estado); return estado == eMS_Running; }, 10000));
  EXPECT_TRUE(waitUntil([&] { return w.PanelStatusPlay->text() == QLatin1String("PLAY"); }, 5000));

  w.BtStopRec->click();
  EXPECT_TRUE(w.BtRec->isEnabled());
  EXPECT_FALSE(w.BtStopRec->isEnabled());
  EXPECT_FALSE(w.btSkip->isEnabled());
  EXPECT_EQ(ler("gravando"), QStringLiteral("0"));
  EXPECT_EQ(w.PanelStatusRec->text(), QStringLiteral("STOP"));
  EXPECT_EQ(w.LblStartDelay->text(), QStringLiteral("00:00:00"));
  w.m_objLive->PropsGet("object::mdelay.enabled", v);
  EXPECT_EQ(v, "false");
  EXPECT_TRUE(kv::ui::shownBoxes().empty());
}

TEST_F(MainWindow, PlayDuringCountdownStartsAtOnceAndNoSecondPlayFollows) {
  gravarArquivoDispositivo();
  TFrmPrincipal w;
  w.show();
  w.KestravaSec->setText(QStringLiteral("5"));
  w.BtRec->click();
  w.TimerAgenda->stop();
  ASSERT_TRUE(waitUntil([&] { return QFileInfo::exists(arquivo_rec) && disponivel(w) > 0.5; }, 30000));
  w.TimerAgendaTimer();
  w.TimerAgendaTimer();
  w.BtPlay->click();
  EXPECT_FALSE(w.autoPlayArmed());
  EXPECT_FALSE(w.BtPlay->isEnabled());
  // Let playback get under way, then run out the countdown.
  ASSERT_TRUE(waitUntil([&] { double p = 0; w.m_pFile->FilePosGet(p); return p > 1.0; }, 20000));
  double antes = 0;
  w.m_pFile->FilePosGet(antes);
  for (int tick = 3; tick <= 10; ++tick) w.TimerAgendaTimer();
  EXPECT_FALSE(w.lblStatus->isVisibleTo(&w));
  double depois = 0;
  w.m_pFile->FilePosGet(depois);
  EXPECT_GE(depois, antes) << "a second PLAY would reopen the buffer at its start";
  w.BtStopRec->click();
}

// The stored previews_enabled: on (and when missing) both previews take the live and the
// output pictures; "0" leaves them without a single frame while recording and playing.
TEST_F(MainWindow, PreviewsEnabledDecidesWhetherThePreviewsTakeFrames) {
  gravarArquivoDispositivo();
  const struct { const char* stored; bool frames; } casos[] = {{nullptr, true}, {"1", true}, {"0", false}};
  for (const auto& caso : casos) {
    SCOPED_TRACE(caso.stored ? caso.stored : "missing");
    if (caso.stored) escrever("previews_enabled", QString::fromLatin1(caso.stored));
    TFrmPrincipal w;
    w.show();
    w.KestravaSec->setText(QStringLiteral("1"));
    w.BtRec->click();
    ASSERT_TRUE(waitUntil([&] { return QFileInfo::exists(arquivo_rec) && disponivel(w) > 1.5; }, 30000));
    w.BtPlay->click();
    ASSERT_TRUE(waitUntil([&] { double p = 0; w.m_pFile->FilePosGet(p); return p > 0.5; }, 20000));
    auto quadros = [](const std::shared_ptr<MPreview>& p) {
      std::string v;
      p->PropsGet("stat::frames", v);
      return std::atoll(v.c_str());
    };
    if (caso.frames) {
      EXPECT_TRUE(waitUntil([&] { return quadros(w.m_pPreview) > 10 && quadros(w.m_pPreviewPLAY) > 10; }, 10000));
    } else {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      EXPECT_EQ(quadros(w.m_pPreview), 0);
      EXPECT_EQ(quadros(w.m_pPreviewPLAY), 0);
    }
    w.BtStopRec->click();
  }
}

TEST_F(MainWindow, GoToRetimesTheLagAndStopLeavesBlack) {
  gravarArquivoDispositivo();
  // Output in the pattern's own size and rate (HD720 25p), so the time strip survives intact.
  escrever("video_format_out", QStringLiteral("23"));
  TFrmPrincipal w;
  w.show();
  MedidorAtraso medidor;
  w.m_pFile->FrameSinkAdd(medidor.sink());
  w.KestravaSec->setText(QStringLiteral("1"));
  w.BtRec->click();
  w.TimerAgenda->stop();
  ASSERT_TRUE(waitUntil([&] { return QFileInfo::exists(arquivo_rec) && disponivel(w) > 4.5; }, 40000));
  w.BtPlayClick();
  ASSERT_FALSE(w.BtPlay->isEnabled());

  // The operator types 2,5 s and presses GO TO.
  w.KestravaSecClick();
  EXPECT_FALSE(w.KestravaSec->isReadOnly());
  w.KestravaSec->setText(QStringLiteral("2,5"));
  w.BtGOTO->click();
  EXPECT_EQ(ler("delay_default"), QStringLiteral("2,5"));
  EXPECT_EQ(w.Edpesquisain->text(), QStringLiteral("00:00:00"));
  // The seek is done once the player's own lag figure reads the new delay; only the pictures
  // after that are measured from their strips.
  const auto lagDoPlayer = [&] {
    std::string v;
    std::dynamic_pointer_cast<IMProps>(w.m_pFile)->PropsGet("stat::lag", v);
    return v.empty() ? 0.0 : std::stod(v);
  };
  EXPECT_TRUE(waitUntil([&] { return std::abs(lagDoPlayer() - 2.5) < 0.1; }, 15000))
      << "player lag " << lagDoPlayer();
  medidor.limpar();
  waitUntil([] { return false; }, 3000);
  const std::vector<double> atrasos = medidor.atrasos();
  ASSERT_GT(atrasos.size(), 30u) << "pictures with a readable time strip; without: " << medidor.semFaixa();
  EXPECT_NEAR(MedidorAtraso::mediana(atrasos), 2.5, 0.25);

  // The displays follow the player.
  EXPECT_TRUE(waitUntil([&] { return w.PanelStatusPlay->text() == QLatin1String("PLAY"); }, 3000));
  EXPECT_NE(w.TempoAtual->text(), QStringLiteral("00:00:00:00"));
  EXPECT_GT(w.TBPlay->value(), 0);

  // Paused, the track bar seeks and a frame step moves to the bar's next thousandth.
  w.BtPausa->click();
  eMState estado = eMS_Closed;
  ASSERT_TRUE(waitUntil([&] { w.m_pFile->ObjectStateGet(estado); return estado == eMS_Paused; }, 5000));
  w.TimerPlayTimer();
  ASSERT_EQ(w.pStatePlay, eMS_Paused);
  double in = 0, out = 0, duracao = 0, pos = 0;
  w.TBPlay->setValue(500);
  w.m_pFile->FileInOutGet(in, out, duracao);
  w.m_pFile->FilePosGet(pos);
  EXPECT_NEAR(pos, (out > in ? out : duracao) * 0.5, 0.1);
  w.ForwardExecute();
  EXPECT_EQ(w.TBPlay->value(), 501);
  w.m_pFile->FileInOutGet(in, out, duracao);
  w.m_pFile->FilePosGet(pos);
  EXPECT_NEAR(pos, (out > in ? out : duracao) * 0.501, 0.1);
  w.BtPausa->click();  // and on again
  EXPECT_TRUE(waitUntil([&] { w.m_pFile->ObjectStateGet(estado); return estado == eMS_Running; }, 5000));

  w.BtStop->click();
  EXPECT_EQ(w.TempoAtual->text(), QStringLiteral("00:00:00:00"));
  EXPECT_EQ(w.LblDuracao->text(), QStringLiteral("00:00:00:00"));
  EXPECT_EQ(w.PanelStatusPlay->text(), QStringLiteral("STOP"));
  EXPECT_TRUE(w.BtPlay->isEnabled());
  EXPECT_FALSE(w.BtPausa->isEnabled());
  EXPECT_FALSE(w.BtStop->isEnabled());
  EXPECT_FALSE(w.TimerPlay->isActive());
  EXPECT_EQ(w.TBPlay->value(), 0);
  std::string arquivo;
  w.m_pFile->FileNameGet(arquivo);
  EXPECT_EQ(arquivo, "black");
  // What reaches the output is black: no time strip, dark pictures.
  medidor.limpar();
  EXPECT_TRUE(waitUntil([&] { return medidor.semFaixa() > 5; }, 10000));
  EXPECT_TRUE(medidor.atrasos().empty() || medidor.atrasos().size() < 3u);
  EXPECT_LT(medidor.ultimoBrilho(), 40);
  w.BtStopRec->click();
}

// The player's own figures of the delay (seconds; -1 when it gives none).
double playerFigure(TFrmPrincipal& w, const char* name) {
  std::string v;
  std::dynamic_pointer_cast<IMProps>(w.m_pFile)->PropsGet(name, v);
  return v.empty() ? -1.0 : std::stod(v);
}

// DUMP from its button and from F9 with a line edit holding the focus: each takes the stored
// length off the air at once, is written to the skip record, and the rebuild that follows is
// shown near the delay until the delay typed is back; STOP leaves DUMP off.
TEST_F(MainWindow, DumpFromTheButtonAndF9IsRecordedAndTheRebuildIsShown) {
  gravarArquivoDispositivo();
  escrever("video_format_out", QStringLiteral("23"));
  escrever("rebuild_percent", QStringLiteral("20"));
  escrever("dump_seconds", QStringLiteral("0,7"));
  TFrmPrincipal w;
  w.show();
  EXPECT_FALSE(w.btDump->isEnabled()) << "nothing on air yet";
  EXPECT_FALSE(w.LblRebuild->isVisible());
  w.KestravaSec->setText(QStringLiteral("3"));
  w.BtRec->click();
  w.TimerAgenda->stop();
  ASSERT_TRUE(waitUntil([&] { return QFileInfo::exists(arquivo_rec) && disponivel(w) > 4.5; }, 40000));
  w.BtPlayClick();
  w.BtGOTO->click();
  ASSERT_TRUE(waitUntil([&] { return std::abs(playerFigure(w, "stat::delay.on_air") - 3) < 0.05; }, 15000))
      << playerFigure(w, "stat::delay.on_air");
  ASSERT_TRUE(waitUntil([&] { return w.btDump->isEnabled(); }, 2000));

  const qsizetype recordBefore = kv::skip::ReadRecord().size();
  w.btDump->click();
  EXPECT_TRUE(waitUntil([&] { return std::abs(playerFigure(w, "stat::delay.on_air") - 2.3) < 0.05; }, 3000))
      << playerFigure(w, "stat::delay.on_air");
  EXPECT_TRUE(waitUntil([&] { return w.LblRebuild->isVisible(); }, 2000));
  EXPECT_TRUE(QRegularExpression(QStringLiteral("^REBUILD \\d+,\\d s$")).match(w.LblRebuild->text()).hasMatch())
      << w.LblRebuild->text().toStdString();

  w.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&w));
  w.KestravaSecClick();  // the delay edit has the focus
  ASSERT_EQ(QApplication::focusWidget(), w.KestravaSec);
  QTest::keyClick(w.KestravaSec, Qt::Key_F9);
  // Measured, not the -1 of a player between pictures: the second dump took 0,7 s more.
  EXPECT_TRUE(waitUntil([&] { return std::abs(playerFigure(w, "stat::delay.on_air") - 1.6) < 0.05; }, 3000))
      << "F9 did not dump: " << playerFigure(w, "stat::delay.on_air");

  // The record is kept across starts: only what this case wrote counts.
  int dumps = 0;
  const QJsonArray record = kv::skip::ReadRecord();
  for (qsizetype i = recordBefore; i < record.size(); ++i) {
    const QJsonObject o = record[i].toObject();
    if (o.value(QStringLiteral("action")).toString() != QLatin1String("Dump")) continue;
    ++dumps;
    EXPECT_EQ(o.value(QStringLiteral("origin")).toString(), QStringLiteral("window"));
    EXPECT_NEAR(o.value(QStringLiteral("out")).toDouble() - o.value(QStringLiteral("in")).toDouble(), 0.7, 0.01);
    EXPECT_TRUE(o.value(QStringLiteral("in_captured")).isString());
  }
  EXPECT_EQ(dumps, 2);

  // 1,4 s at a fifth of real time: 7 s, then the delay typed again and nothing shown.
  EXPECT_TRUE(waitUntil([&] { return !w.LblRebuild->isVisible(); }, 12000)) << w.LblRebuild->text().toStdString();
  EXPECT_NEAR(playerFigure(w, "stat::delay.on_air"), 3.0, 0.035);

  w.BtStop->click();
  EXPECT_FALSE(w.btDump->isEnabled());
  w.BtStopRec->click();
}

// Build mode: the automatic play goes to air at once at the live end, with no countdown, and
// the delay typed is built up behind it.
TEST_F(MainWindow, BuildModeGoesToAirAtOnceAndBuildsTheDelayUp) {
  gravarArquivoDispositivo();
  escrever("video_format_out", QStringLiteral("23"));
  escrever("rebuild_percent", QStringLiteral("20"));
  escrever("build_on_start", QStringLiteral("1"));
  TFrmPrincipal w;
  w.show();
  w.KestravaSec->setText(QStringLiteral("1"));
  w.BtRec->click();
  ASSERT_TRUE(waitUntil([&] { return !w.BtPlay->isEnabled(); }, 5000)) << "not on air at once";
  EXPECT_FALSE(w.lblStatus->isVisible()) << "no countdown in build mode";
  EXPECT_TRUE(waitUntil([&] { return w.LblRebuild->isVisible(); }, 3000));
  const double early = playerFigure(w, "stat::delay.on_air");
  EXPECT_LT(early, 0.9);
  EXPECT_TRUE(waitUntil([&] { return std::abs(playerFigure(w, "stat::delay.on_air") - 1.0) < 0.035; }, 10000))
      << playerFigure(w, "stat::delay.on_air");
  w.BtStopRec->click();
}

TEST_F(MainWindow, PlayWithoutBufferFileStartsNothingAndDisarms) {
  TFrmPrincipal w;
  w.show();
  QFile::remove(arquivo_rec);
  w.BtPlay->setProperty("Tag", 1);
  w.BtPlay->click();
  EXPECT_FALSE(w.autoPlayArmed());
  EXPECT_TRUE(w.BtPlay->isEnabled());
  std::string arquivo;
  w.m_pFile->FileNameGet(arquivo);
  EXPECT_EQ(arquivo, "black");
}

// The automatic play when the buffer file is gone by its tick: nothing starts, neither the
// buffer nor the player on black, and the play tick shows no PLAY and no EDIT SKIP.
TEST_F(MainWindow, AutomaticPlayWithoutBufferFileStartsNothing) {
  gravarArquivoDispositivo();
  escrever("clear_storage", QStringLiteral("1"));  // "End": STOP deletes the buffer
  TFrmPrincipal w;
  w.show();
  w.KestravaSec->setText(QStringLiteral("5"));
  w.BtRec->click();
  w.TimerAgenda->stop();
  ASSERT_TRUE(waitUntil([&] { return QFileInfo::exists(arquivo_rec) && disponivel(w) > 0.2; }, 30000));
  w.BtStopRec->click();
  ASSERT_TRUE(waitUntil([&] { return !QFileInfo::exists(arquivo_rec); }, 10000));
  ASSERT_TRUE(w.autoPlayArmed());
  Wait_Play = 0;
  w.TimerAgendaTimer();
  EXPECT_FALSE(w.autoPlayArmed());
  EXPECT_TRUE(w.BtPlay->isEnabled());
  std::string arquivo;
  w.m_pFile->FileNameGet(arquivo);
  EXPECT_EQ(arquivo, "black");
  QTest::qWait(300);
  eMState estado = eMS_Closed;
  w.m_pFile->ObjectStateGet(estado);
  EXPECT_NE(estado, eMS_Running) << "the player was started on black";
  w.TimerPlayTimer();
  EXPECT_NE(w.PanelStatusPlay->text(), QStringLiteral("PLAY"));
  EXPECT_FALSE(w.btSkip->isEnabled());
}

// The automatic play keeps the delay of START: the edit changed during the countdown waits for
// GO TO or the next START.
TEST_F(MainWindow, AutomaticPlayKeepsTheDelayTakenAtStart) {
  gravarArquivoDispositivo();
  escrever("video_format_out", QStringLiteral("23"));
  TFrmPrincipal w;
  w.show();
  w.KestravaSec->setText(QStringLiteral("3"));
  w.BtRec->click();
  w.TimerAgenda->stop();
  w.KestravaSecClick();
  w.KestravaSec->setText(QStringLiteral("1"));
  ASSERT_TRUE(waitUntil([&] { return disponivel(w) > 3.5; }, 30000));
  for (int tick = 0; tick < 10 && w.autoPlayArmed(); ++tick) w.TimerAgendaTimer();
  ASSERT_FALSE(w.BtPlay->isEnabled());
  EXPECT_TRUE(waitUntil([&] { return std::abs(playerFigure(w, "stat::delay.on_air") - 3.0) < 0.1; }, 10000))
      << playerFigure(w, "stat::delay.on_air");
  EXPECT_EQ(w.KestravaSec->text(), QStringLiteral("1")) << "the edit keeps what was typed";
  w.BtStopRec->click();
}

TEST_F(MainWindow, ALockPasswordKeptAsPlainTextIsHashedAtItsFirstRightEntry) {
  escrever("lock", QStringLiteral("-1"));
  escrever("senha_lock", QStringLiteral("antiga"));
  TFrmPrincipal w;
  w.show();
  // A wrong entry leaves the stored value alone.
  respostaSenha_ = QStringLiteral("outra");
  w.LblLockClick();
  EXPECT_EQ(ler("senha_lock"), QStringLiteral("antiga"));
  // The right one opens the lock and replaces the plain text with its hash.
  respostaSenha_ = QStringLiteral("antiga");
  w.LblLockClick();
  EXPECT_EQ(w.LblLock->text(), QStringLiteral("Unlocked"));
  const QString guardada = ler("senha_lock");
  EXPECT_TRUE(LockPasswordIsHashed(guardada)) << guardada.toStdString();
  EXPECT_TRUE(LockPasswordMatches(QStringLiteral("antiga"), guardada));
  // The same password goes on working, in this window and after a new load.
  w.LblLockClick();
  EXPECT_EQ(w.LblLock->text(), QStringLiteral("Locked"));
  w.LblLockClick();
  EXPECT_EQ(w.LblLock->text(), QStringLiteral("Unlocked"));
  TFrmPrincipal w2;
  w2.show();
  respostaSenha_ = QStringLiteral("antiga");
  w2.LblLockClick();
  EXPECT_EQ(w2.LblLock->text(), QStringLiteral("Unlocked"));
}

TEST_F(MainWindow, LockTogglesWithAndWithoutPassword) {
  const QString hash = LockPasswordToStore(QStringLiteral("segredo"));
  struct Caso {
    const char* nome;
    QString lock, senha;
    std::optional<QString> resposta;  // nullopt: Cancel
    bool abre;
  };
  const std::vector<Caso> casos = {
      {"no password set, Cancel", "-1", "", std::nullopt, true},
      {"no password set, empty", "-1", "", QString(), true},
      {"no password set, text", "-1", "", QStringLiteral("x"), false},
      {"hashed, right", "-1", hash, QStringLiteral("segredo"), true},
      {"hashed, wrong", "-1", hash, QStringLiteral("Segredo"), false},
      {"hashed, the stored text itself", "-1", hash, hash, false},
      {"legacy plain text, equal", "-1", "antiga", QStringLiteral("antiga"), true},
      {"legacy plain text, different", "-1", "antiga", QStringLiteral("antig"), false},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nome);
    escrever("lock", c.lock);
    escrever("senha_lock", c.senha);
    TFrmPrincipal w;
    w.show();
    EXPECT_EQ(w.LblLock->text(), QStringLiteral("Locked"));
    EXPECT_FALSE(w.PanelCTLOUT->isEnabled());
    EXPECT_TRUE(w.PageControlSetup->isEnabled()) << "the load locks only the transport";
    kv::ui::clearShownBoxes();
    respostaSenha_ = c.resposta;
    w.LblLockClick();
    ASSERT_EQ(kv::ui::shownBoxes().size(), 1u);
    EXPECT_EQ(kv::ui::shownBoxes()[0].kind, kv::ui::BoxKind::InputPassword);
    EXPECT_EQ(kv::ui::shownBoxes()[0].caption, QStringLiteral("Senha do administrador"));
    EXPECT_EQ(w.PanelCTLOUT->isEnabled(), c.abre);
    EXPECT_EQ(w.LblLock->text(), c.abre ? QStringLiteral("Unlocked") : QStringLiteral("Locked"));
    EXPECT_TRUE(w.PageControlSetup->isEnabled());
    if (c.abre) {
      // Locking again with the password takes the tabs too.
      w.LblLockClick();
      EXPECT_FALSE(w.PanelCTLOUT->isEnabled());
      EXPECT_FALSE(w.PageControlSetup->isEnabled());
      EXPECT_EQ(w.LblLock->text(), QStringLiteral("Locked"));
    }
  }

  // Lock disabled: the bar alternates without asking.
  escrever("lock", QStringLiteral("0"));
  TFrmPrincipal w;
  w.show();
  EXPECT_EQ(w.LblLock->text(), QStringLiteral("Unlocked"));
  kv::ui::clearShownBoxes();
  w.LblLockClick();
  EXPECT_EQ(w.LblLock->text(), QStringLiteral("Locked"));
  EXPECT_FALSE(w.PanelCTLOUT->isEnabled());
  EXPECT_FALSE(w.PageControlSetup->isEnabled());
  // The keyboard's transport is locked with the buttons.
  double antes = 0, depois = 0;
  w.m_pFile->FilePosGet(antes);
  const int barra = w.TBPlay->value();
  w.ForwardExecute();
  w.m_pFile->FilePosGet(depois);
  EXPECT_EQ(w.TBPlay->value(), barra);
  w.LblLockClick();
  EXPECT_EQ(w.LblLock->text(), QStringLiteral("Unlocked"));
  EXPECT_TRUE(w.PanelCTLOUT->isEnabled());
  EXPECT_TRUE(w.PageControlSetup->isEnabled());
  EXPECT_TRUE(kv::ui::shownBoxes().empty());
}

TEST_F(MainWindow, MalformedStoredBooleanStopsTheLoadAtThatValue) {
  escrever("ARRec", QStringLiteral("-1"));
  escrever("ARPLAY", QStringLiteral("talvez"));
  escrever("lock", QStringLiteral("-1"));
  TFrmPrincipal w;
  w.show();
  const auto textos = textosMostrados();
  ASSERT_EQ(textos.size(), 1u);
  EXPECT_TRUE(textos[0].contains(QStringLiteral("talvez"))) << textos[0].toStdString();
  EXPECT_EQ(kv::ui::shownBoxes()[0].caption, QStringLiteral("KESTRAVA-2027"));
  // Before the bad value: applied. After it: not read.
  EXPECT_TRUE(w.CheckBoxAR->isChecked());
  EXPECT_NE(w.LblLock->text(), QStringLiteral("Locked"));
  EXPECT_TRUE(w.PanelCTLOUT->isEnabled());
  // The window still gets its menu, so the setup can put the value right.
  EXPECT_EQ(w.menuWidget(), w.MainMenu1);
  EXPECT_FALSE(w.leconfig());

  escrever("ARPLAY", QStringLiteral("-1"));
  kv::ui::clearShownBoxes();
  EXPECT_TRUE(w.leconfig());
  EXPECT_TRUE(w.ChkBoxARPlay->isChecked());
  EXPECT_EQ(w.LblLock->text(), QStringLiteral("Locked"));
  EXPECT_TRUE(kv::ui::shownBoxes().empty());
}

TEST_F(MainWindow, PreviewOptionsAreAppliedStoredAndReadBack) {
  {
    TFrmPrincipal w;
    w.show();
    w.ChkBoxARPlay->click();
    std::string v;
    w.m_pPreviewPLAY->PropsGet("maintain_ar", v);
    EXPECT_EQ(v, "letter-box");
    EXPECT_EQ(ler("ARPlay"), QStringLiteral("-1"));
    w.CheckBoxDeinterlace->click();
    w.m_pPreview->PropsGet("deinterlace", v);
    EXPECT_EQ(v, "1");

    // Caption overlay: on, off, on again gives a fresh display.
    w.ChKCC2->click();
    ASSERT_NE(w.m_CCDisplay2, nullptr);
    std::weak_ptr<MCCDisplay> primeiro = w.m_CCDisplay2;
    w.ChKCC2->click();
    EXPECT_EQ(w.m_CCDisplay2, nullptr);
    EXPECT_TRUE(primeiro.expired());
    w.ChKCC2->click();
    EXPECT_NE(w.m_CCDisplay2, nullptr);
  }
  TFrmPrincipal w;
  w.show();
  EXPECT_TRUE(w.ChkBoxARPlay->isChecked()) << "AR stored as -1 comes back checked";
  EXPECT_TRUE(w.CheckBoxDeinterlace->isChecked());
  EXPECT_FALSE(w.CheckBoxAR->isChecked());
  std::string v;
  w.m_pPreviewPLAY->PropsGet("maintain_ar", v);
  EXPECT_EQ(v, "letter-box");
}

// A preview made full screen covers the window: Esc and a double-click on the full-screen
// window itself bring both previews back into the window.
TEST_F(MainWindow, FullScreenPreviewIsLeftFromInsideIt) {
  TFrmPrincipal w;
  w.show();
  auto telaCheia = [] {
    QWidget* cheia = nullptr;
    for (QWidget* t : QApplication::topLevelWidgets())
      if (t->isVisible() && t->isFullScreen() && !qobject_cast<TFrmPrincipal*>(t)) cheia = t;
    return cheia;
  };
  enum class Saida { Esc, DuploClique };
  for (Saida saida : {Saida::Esc, Saida::DuploClique}) {
    for (QWidget* painel : {w.panelPreview, w.panelPreviewPLAY}) {
      SCOPED_TRACE(painel->objectName().toStdString() + (saida == Saida::Esc ? " Esc" : " double-click"));
      QTest::mouseDClick(painel, Qt::LeftButton, {}, painel->rect().center());
      QWidget* cheia = nullptr;
      ASSERT_TRUE(waitUntil([&] { return (cheia = telaCheia()) != nullptr; }, 5000));
      if (saida == Saida::Esc) QTest::keyClick(cheia, Qt::Key_Escape);
      else QTest::mouseDClick(cheia, Qt::LeftButton, {}, cheia->rect().center());
      EXPECT_TRUE(waitUntil([&] { return telaCheia() == nullptr; }, 5000));
    }
  }
}

// Texts whose font is wider than the designer's must still fit: the caption of EDIT SKIP on
// its button, and the whole status line of the CPU and memory monitor.
TEST_F(MainWindow, ButtonCaptionsAndTheStatusLineAreWhole) {
  TFrmPrincipal w;
  w.show();
  for (QPushButton* b : {w.BtRec, w.BtStopRec, w.btSkip, w.BtRew, w.BtPlay, w.BtPausa, w.BtStop, w.BTFwd}) {
    QStyleOptionButton opcao;
    opcao.initFrom(b);
    const QRect face = b->style()->subElementRect(QStyle::SE_PushButtonContents, &opcao, b);
    EXPECT_LE(b->fontMetrics().horizontalAdvance(b->text()), face.width())
        << b->objectName().toStdString() << " \"" << b->text().toStdString() << "\" in " << face.width() << " px";
  }
  const QString linha = QStringLiteral(
      "System Monitor ==> Total CPU: 100.0% -- Process CPU: 100.0% -- Memory Load: 100% -- Available Phys: "
      "1,023.99 GB");
  w.StatusPanel0->setText(linha);
  EXPECT_TRUE(waitUntil([&] {
    return w.StatusPanel0->width() >= w.StatusPanel0->fontMetrics().horizontalAdvance(linha) &&
           w.StatusPanel0->geometry().left() >= 0 &&
           w.StatusPanel0->geometry().right() < w.StatusBar->width();
  }, 3000)) << w.StatusPanel0->width() << " px for "
            << w.StatusPanel0->fontMetrics().horizontalAdvance(linha) << " px of text";
}

TEST_F(MainWindow, CloseThenDestroyTearsDownOnce) {
  TFrmPrincipal w;
  w.show();
  std::weak_ptr<MLive> live = w.m_objLive;
  std::weak_ptr<MFile> player = w.m_pFile;
  w.FEncerrando = true;
  EXPECT_TRUE(w.close());
  EXPECT_TRUE(w.FFiltrosDestruidos);
  EXPECT_EQ(w.m_objLive, nullptr);
  EXPECT_TRUE(live.expired());
  EXPECT_TRUE(player.expired());
  EXPECT_FALSE(w.TimerPlay->isActive());
  w.destroir_filtros();  // a second run does nothing
  w.FormDestroy();
  EXPECT_EQ(ler("sessao_liberada"), QStringLiteral("0"));
}

TEST_F(MainWindow, FecharInstanciaRefusedWhileRecordingThenCloses) {
  gravarArquivoDispositivo();
  TFrmPrincipal w;
  w.show();
  w.Sair1->popup(QPoint(0, 0));  // opening the menu names this instance in the entry
  w.Sair1->hide();
  EXPECT_EQ(w.MenuFecharInstancia->text(), QStringLiteral("Fechar Instancia 1"));
  EXPECT_FALSE(w.MenuFecharTodas->isVisible());

  w.BtRec->click();
  ASSERT_TRUE(w.BtStopRec->isEnabled());
  kv::ui::clearShownBoxes();
  w.MenuFecharInstancia->trigger();
  EXPECT_EQ(textosMostrados(),
            std::vector<QString>{QStringLiteral("Nao e possivel sair enquanto esta instancia esta gravando.\r\n"
                                                "Pare a gravacao (STOP) antes de sair.")});
  EXPECT_FALSE(w.FEncerrando);
  // Another instance's close message is ignored silently while recording.
  kv::ui::clearShownBoxes();
  emit w.closeInstanceMessage();
  EXPECT_FALSE(w.FEncerrando);
  EXPECT_TRUE(textosMostrados().empty());
  EXPECT_TRUE(w.isVisible());

  w.BtStopRec->click();
  w.MenuFecharInstancia->trigger();
  EXPECT_TRUE(w.FEncerrando);
  EXPECT_TRUE(w.FFiltrosDestruidos);
  EXPECT_FALSE(w.isVisible());
  EXPECT_FALSE(w.TimerPlay->isActive());
}

}  // namespace
