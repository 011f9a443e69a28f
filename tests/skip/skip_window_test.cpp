// Skips on the main window with the real media layer: a recorded delay buffer played by the
// window's own player (ByPass, the list advancing, Fade), the skip editor on that buffer (marks,
// keys, the list frozen while it is open), and from the outside: the remote API adding a skip
// while the test pattern is recorded and played, with the pictures that leave the player read
// back by their time strip.

#include <gtest/gtest.h>

#include <QApplication>
#include <QDateTime>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QHeaderView>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>

#include <mutex>
#include <vector>

#include "config/funcoes.h"
#include "engine/TFrmPrincipal.h"
#include "platform/Paths.h"
#include "remote/ApiServer.h"
#include "remote/HttpServer.h"
#include "sdk/TimeStrip.h"
#include "skip/SkipState.h"
#include "skip/SkipList.h"
#include "skip/TFileInput.h"
#include "skip/TFrmSkip.h"
#include "tests/sdk/MediaGen.h"
#include "tests/support/TestSupport.h"
#include "ui/Dialogs.h"

using kv::test::waitUntil;

namespace {

// Writes one setting through registrar; its reading counterpart in these tests is a call with
// "ler" and an empty third argument.
void escrever(const char* chave, const QString& valor) { registrar(QStringLiteral("escrever"), QLatin1String(chave), valor); }

// The pictures the player delivers: their place on the time line and their capture time.
class Saida {
 public:
  // One delivered picture, seen two ways: where the player puts it on the buffer's time line, and
  // when it was captured.
  struct Quadro {
    double tempo;
    // In microseconds, unlike faixaMs beside it; 0 when the picture carries no capture time.
    int64_t capturaUs;
    int64_t faixaMs;  // capture time read from the time strip, -1 when unreadable
  };
  MFrameSink sink(bool lerFaixa = false) {
    // The lambda keeps a bare `this`, so the Saida has to stay alive until FrameSinkRemove.
    // Without lerFaixa, pictures that lack a capture time are dropped; with it they are kept, so
    // an unreadable strip shows up as -1 and the reader has to pass over it.
    return [this, lerFaixa](const MFramePtr& f) {
      if (f->FrameCaptureTimeUs() == 0 && !lerFaixa) return;  // black
      int64_t faixa = -1;
      if (lerFaixa) {
        const MPlaneView y = f->FrameLumaPlane();
        if (y.data) {
          // The strip's value is unwrapped against the present wall clock, which puts it on the
          // same epoch millisecond scale as the in_captured and out_captured times it is later
          // compared with.
          if (const auto v = kv::media::ReadTimeStrip(y.data, y.linesize, y.width, y.height))
            faixa = kv::media::TimeStripUnwrapMs(*v, QDateTime::currentMSecsSinceEpoch());
        }
      }
      // Taken after the strip has been read, so a test copying the list waits for a push_back at
      // most, not for the picture work.
      std::lock_guard t(m_);
      quadros_.push_back({f->FrameTime(), f->FrameCaptureTimeUs(), faixa});
    };
  }
  // Returns a copy made under the lock, so a caller can loop over it while the sink goes on adding
  // pictures.
  std::vector<Quadro> quadros() const {
    std::lock_guard t(m_);
    return quadros_;
  }
  void limpar() {
    std::lock_guard t(m_);
    quadros_.clear();
  }

 private:
  mutable std::mutex m_;
  std::vector<Quadro> quadros_;
};

// Shares one recorded buffer between the tests, since 130 s of media is too much to make for each,
// and puts the process-wide skip state back before every test. A test that records must first
// point "storage" at another folder, as the API test does, or it would write into the shared one.
class SkipWindow : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pastaBuffer_ = kv::test::freshFolder(QStringLiteral("skip-buffer"));
    kv::test::GenOptions o;
    o.width = 160;
    o.height = 96;
    o.fpsNum = 25;
    o.fpsDen = 1;
    o.gop = 25;
    o.audioChannels = 2;
    // 130 s: spans from 100 s on, as an operator marks them well behind the start.
    const MResult r = kv::test::RecordBuffer((pastaBuffer_ + QStringLiteral("/live.sbe")).toStdString(), o, 130 * 25);
    ASSERT_TRUE(r.ok()) << r.message;
  }

  void SetUp() override {
    InstanceID = 1;
    RAIZINI_INSTANCIA = kProductKey;
    registrar_maquina(QStringLiteral("escrever"), QStringLiteral("verifica_atualizacao"), QStringLiteral("0"));
    // The registry files go before "storage" is written below; the other way round the setting
    // would be deleted with them.
    for (const char* sufixo : {"", "-wal", "-shm"}) QFile::remove(kv::paths::registryDatabase() + QLatin1String(sufixo));
    kv::ui::clearShownBoxes();
    // Stands in for the person at the screen: a box request gets a default BoxAnswer. TearDown
    // takes the answerer off again.
    kv::ui::setAnswerer([](const kv::ui::BoxRequest&) { return kv::ui::BoxAnswer{}; });
    escrever("storage", pastaBuffer_);
    // The buffer's folder outlives a single test, so the record in it is removed here; the tests
    // count its lines and need to start from none.
    QFile::remove(pastaBuffer_ + QStringLiteral("/skip-record.jsonl"));
    SkipArray.clear();
    skip_disable = false;
    skip_flag.store(0);
    Skip_IN.store(0);
    Skip_OUT.store(0);
    Skip_Time.store(0);
    InBlack.store(false);
    delay.store(0);
  }
  void TearDown() override {
    SkipArray.clear();
    skip_flag.store(0);
    kv::ui::setAnswerer(nullptr);
  }

  // Fills the list directly instead of through AddEntry, so no "added" line reaches the record,
  // then makes entry 0 the active skip. Tests that count "added" lines depend on this.
  static void lista(std::initializer_list<SkipEntry> entradas) {
    SkipArray.assign(entradas);
    kv::skip::LoadActiveFromFirst();
  }

  // PLAY on the recorded buffer, then to `pos`, playing.
  static void tocarDe(TFrmPrincipal& w, double pos) {
    // The seek waits until the player reports running, up to 10 s; PLAY itself starts wherever the
    // window starts it, so pictures from before `pos` can reach a sink that is already attached.
    w.BtPlayClick();
    eMState e = eMS_Closed;
    ASSERT_TRUE(waitUntil([&] { w.m_pFile->ObjectStateGet(e); return e == eMS_Running; }, 10000));
    w.m_pFile->FilePosSet(pos, 0);
  }

  // Asks the given player itself. The global dblFilePos is a separate value, which a test may set
  // by hand, and the editor has a player of its own.
  static double posicao(const std::shared_ptr<MFile>& f) {
    double p = 0;
    f->FilePosGet(p);
    return p;
  }

  static QJsonArray registro() { return kv::skip::ReadRecord(); }
  // Counts record lines that match both event and action. The action is the caption, "ByPass" or
  // "Fade", not the number given to MakeEntry.
  static int contar(const QJsonArray& r, const char* evento, const char* acao) {
    int n = 0;
    for (const QJsonValue& v : r)
      if (v.toObject().value("event").toString() == QLatin1String(evento) &&
          v.toObject().value("action").toString() == QLatin1String(acao))
        ++n;
    return n;
  }

  static inline QString pastaBuffer_;
};

// Plays from one second before a 100 to 110 span to one second past it, and judges by the pictures
// that left the player, not by its position alone.
TEST_F(SkipWindow, ByPassJumpsOverTheSpanAndTheEntryStays) {
  TFrmPrincipal w;
  w.show();
  lista({kv::skip::MakeEntry(100, 110, 1)});
  Saida saida;
  const uint64_t id = w.m_pFile->FrameSinkAdd(saida.sink());
  tocarDe(w, 99.0);
  ASSERT_TRUE(waitUntil([&] { return dblFilePos.load() > 111.0; }, 15000)) << "at " << dblFilePos.load();
  // Detached before the pictures are looked at, so the list is complete and no longer grows.
  w.m_pFile->FrameSinkRemove(id);

  int antes = 0, depois = 0;
  for (const auto& q : saida.quadros()) {
    // Both ends count as inside: a picture at exactly 100.0 or 110.0 fails too.
    EXPECT_FALSE(q.tempo >= 100.0 && q.tempo <= 110.0) << "a picture of the span left the player: " << q.tempo;
    // The lower bound leaves out pictures delivered between PLAY and the seek to 99.
    if (q.tempo > 99.0 && q.tempo < 100.0) ++antes;
    if (q.tempo > 110.0) ++depois;
  }
  // At 25 pictures a second, the second before the span and the one after it hold about 25 each.
  // Asking for more than 10 leaves room for a slow start, yet an empty output cannot pass as a
  // successful skip.
  EXPECT_GT(antes, 10) << "the output played up to the span";
  EXPECT_GT(depois, 10) << "and on after it";
  ASSERT_EQ(SkipArray.size(), 1u) << "the last entry stays in the list";
  // With no second entry to move on to, the list step leaves this one loaded, so the flag stays at
  // 1 although the position is past OUT.
  EXPECT_EQ(skip_flag.load(), 1);
  EXPECT_GE(contar(registro(), "applied", "ByPass"), 1);

  // The play timer on its own, with no frame flowing: paused at 100.02, its next tick jumps.
  w.m_pFile->FilePlayPause(0);
  ASSERT_TRUE(waitUntil([&] { eMState e; w.m_pFile->ObjectStateGet(e); return e == eMS_Paused; }, 5000));
  w.m_pFile->FilePosSet(100.02, 0);
  // Called by hand straight after the seek, with no turn of the event loop between them, so the
  // jump has to come from this one tick.
  w.TimerPlayTimer();
  EXPECT_GT(posicao(w.m_pFile), 110.0);
  // The landing may be late by less than 0.15 s, under four pictures at 0.04 s each.
  EXPECT_LT(posicao(w.m_pFile), 110.15);
}

TEST_F(SkipWindow, NextEntryBecomesActiveWithinOneAgendaTickOfPassingOut) {
  TFrmPrincipal w;
  w.show();
  lista({kv::skip::MakeEntry(100, 101, 1), kv::skip::MakeEntry(104, 105, 1)});
  w.TimerAgenda->start();  // as while recording; no countdown is armed
  qint64 passouMs = 0, ativouMs = 0;
  // Samples both moments on the play timer, so each is known to within one of its ticks. The
  // passing of OUT is noted first, and the activation counts only after it; both may fall on the
  // same tick, for a difference of 0. Comparing Skip_IN with == works because 104 is a whole
  // number that a double holds exactly.
  QObject::connect(w.TimerPlay, &QTimer::timeout, &w, [&] {
    const qint64 agora = QDateTime::currentMSecsSinceEpoch();
    if (!passouMs && dblFilePos.load() > 101.0) passouMs = agora;
    if (passouMs && !ativouMs && Skip_IN.load() == 104.0) ativouMs = agora;
  });
  tocarDe(w, 99.5);
  ASSERT_TRUE(waitUntil([&] { return ativouMs != 0; }, 15000)) << "B never became active";
  EXPECT_LE(ativouMs - passouMs, 800 + 250) << "one agenda tick, with the timers' own slack";
  EXPECT_EQ(SkipArray.size(), 1u);
  ASSERT_TRUE(waitUntil([&] { return dblFilePos.load() > 105.5; }, 15000));
  // One removal, not two: A goes because B follows it, while B, now the last entry, stays after it
  // has been passed.
  EXPECT_EQ(contar(registro(), "removed", "ByPass"), 1) << "A left the list through the list step";
  EXPECT_GE(contar(registro(), "applied", "ByPass"), 2) << "both spans were jumped";
}

TEST_F(SkipWindow, FadeOfTenSecondsGivesTwentyTicksOfBlackThenOut) {
  TFrmPrincipal w;
  w.show();
  lista({kv::skip::MakeEntry(100, 110, 2)});
  int ticksPretos = 0;
  double anterior = 0;
  bool terminou = false;
  // Follows Skip_Time from tick to tick. It climbs during the black and falls back to 0 when the
  // black ends, so each rise counts one tick and the fall counts the last: 19 rises and one fall
  // make 20. A tick on which the value stands still adds nothing, and `terminou` closes the count
  // for good.
  QObject::connect(w.TimerPlay, &QTimer::timeout, &w, [&] {
    if (terminou) return;
    const double t = Skip_Time.load();
    if (t > anterior) ++ticksPretos;                     // the black phase went on a tick
    else if (anterior > 0 && t == 0) {                   // and ended on this one
      ++ticksPretos;
      terminou = true;
    }
    // Has to come last, since the comparisons above need the value of the tick before.
    anterior = t;
  });
  tocarDe(w, 99.3);
  ASSERT_TRUE(waitUntil([&] { return terminou; }, 20000));
  EXPECT_EQ(ticksPretos, 20);
  EXPECT_FALSE(InBlack.load());
  std::string arquivo;
  w.m_pFile->FileNameGet(arquivo);
  // The name is read from the player, so this tells which file it really holds, not merely that
  // InBlack has fallen.
  EXPECT_EQ(QString::fromStdString(arquivo), arquivo_rec) << "back on the buffer";
  const double p = posicao(w.m_pFile);
  EXPECT_GT(p, 110.0);
  EXPECT_LT(p, 110.2);
  // Once, not again from the frame just before OUT: the output plays on for more than half a
  // second of media (a few play-timer ticks) without going black again.
  ASSERT_TRUE(waitUntil([&] { return dblFilePos.load() > 110.7; }, 10000)) << "at " << dblFilePos.load();
  EXPECT_FALSE(InBlack.load());
  EXPECT_GT(dblFilePos.load(), 110.2);
  // Checked after the output has run on to 110.7, so a second fade set off near OUT would make
  // this 2.
  EXPECT_EQ(contar(registro(), "applied", "Fade"), 1);
  EXPECT_TRUE(w.PanelRegressivo->isVisibleTo(&w));
  EXPECT_EQ(w.LBLSKIP->text(), QStringLiteral("Após Intervalo"));
}

// Walks one editor through a whole session in order; each step builds on the list, marks and bar
// position left by the one before, so moving a block changes the numbers expected after it.
TEST_F(SkipWindow, EditorMarksSavesAndMovesItsPlayerByKey) {
  TFrmPrincipal w;
  w.show();
  // An active skip the output is applying while the operator edits.
  lista({kv::skip::MakeEntry(20, 30, 1)});
  dblFilePos.store(40);  // past it
  // Declared after `w`, which it is given, so that it is destroyed before the window.
  TFrmSkip ed(arquivo_rec, &w);
  ed.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&ed));
  TFileInput& f = *ed.FileInput1;
  EXPECT_EQ(ed.windowTitle(), QStringLiteral("Edição de trecho a suprimir"));
  EXPECT_TRUE(skip_disable);
  // The controls are looked up by object name, so renaming one breaks this lookup even if the
  // member keeps its name.
  for (const char* nome : {"panelPreview", "LblState", "TempoAtual", "LabelIN", "LabelOUT", "trackBarSeek", "BtPlay",
                           "checkBoxAudio", "trackBarVolume", "btIN", "btOut", "BtConfirma", "Btcancela", "BtFechar",
                           "EdFileDuration", "RgIntervalo", "RGSkip", "ListViewSKIP", "TimerInputFile"})
    EXPECT_NE(ed.findChild<QObject*>(QLatin1String(nome)), nullptr) << nome;
  EXPECT_EQ(f.LabelIN->text(), QStringLiteral("00:00:20:00")) << "the marks start from the active skip";
  EXPECT_EQ(f.ListViewSKIP->topLevelItemCount(), 1);
  // Marking is closed until a skip mode is chosen; clicking ByPass further down opens it.
  EXPECT_FALSE(f.btIN->isEnabled());
  EXPECT_EQ(f.LblState->text(), QStringLiteral("State"));
  ASSERT_TRUE(waitUntil([&] { return f.LblState->text() != QLatin1String("State"); }, 5000));

  // The list is frozen: entry 0 is past and another follows, yet it stays while editing.
  kv::skip::AddEntry(kv::skip::MakeEntry(50, 60, 2), kv::skip::Origin::Api);
  // With the position at 40, entry 0 (20 to 30) has been passed and now has a follower, so this
  // step would cut the list to one entry if skip_disable were not set.
  processaArray();
  EXPECT_EQ(SkipArray.size(), 2u);

  // Ctrl+Right: 0.033 s; Shift+Right: the next of the seek bar's 300 steps of the player's range.
  f.m_pFile->FilePosSet(50.0, 0);
  ASSERT_TRUE(waitUntil([&] { return std::abs(posicao(f.m_pFile) - 50.0) < 1e-6; }, 5000));
  // The base for the bar checks below, which expect +1, +2 and then +1 again from this value.
  const int barra = f.trackBarSeek->value();
  QTest::keyClick(&ed, Qt::Key_Right, Qt::ControlModifier);
  // One bar step is about 0.43 s on a 130 s range, so if moving the bar also caused a seek, the
  // position would be far from 50.033.
  EXPECT_NEAR(posicao(f.m_pFile), 50.033, 1e-6);
  EXPECT_EQ(f.trackBarSeek->value(), barra + 1) << "the bar follows, without seeking";
  double in = 0, out = 0, dur = 0;
  f.m_pFile->FileInOutGet(in, out, dur);
  // Makes sure the range is the whole recorded buffer before it is used to turn bar steps into
  // seconds.
  ASSERT_GT(dur, 129.0);
  QTest::keyClick(&ed, Qt::Key_Right, Qt::ShiftModifier);
  EXPECT_EQ(f.trackBarSeek->value(), barra + 2);
  // Shift moves to the place the bar's value stands for, not by an offset from the current
  // position. With IN at 0 and a range of 130 s, a bar value of 120 would be 52 s.
  EXPECT_NEAR(posicao(f.m_pFile), in + dur * (barra + 2) / 300.0, 1e-6);
  QTest::keyClick(&ed, Qt::Key_Left, Qt::ShiftModifier);
  EXPECT_NEAR(posicao(f.m_pFile), in + dur * (barra + 1) / 300.0, 1e-6);

  // Marking: IN at 10 s keeps a second of margin; with a fixed duration OUT follows.
  f.RGSkip->findChild<QRadioButton*>(QStringLiteral("ByPass"))->click();
  EXPECT_TRUE(f.btIN->isEnabled());
  f.m_pFile->FilePosSet(10.0, 0);
  f.btIN->click();
  // The margin goes into the span but not into the label: marked at 10 s, the span starts at 9
  // while the label still reads 10.
  EXPECT_DOUBLE_EQ(f.spanIn(), 9.0);
  EXPECT_EQ(f.LabelIN->text(), QStringLiteral("00:00:10:00"));
  f.m_pFile->FilePosSet(2.5, 0);
  f.btIN->click();
  EXPECT_DOUBLE_EQ(f.spanIn(), 2.5) << "no margin at 3 s or less";
  f.EdFileDuration->setText(QStringLiteral("30"));
  f.m_pFile->FilePosSet(100.0, 0);
  f.btIN->click();
  // OUT is counted from the marked position, 100 + 30, and not from the span's start at 99, which
  // would give 129.
  EXPECT_DOUBLE_EQ(f.spanOut(), 130.0);
  EXPECT_TRUE(f.BtConfirma->isEnabled());
  EXPECT_FALSE(f.BtFechar->isEnabled()) << "a valid unsaved span holds the editor open";
  EXPECT_DOUBLE_EQ(Skip_IN.load(), 20.0) << "marking does not touch the skip on air";
  f.BtConfirma->click();
  ASSERT_EQ(SkipArray.size(), 3u);
  // The cell shows the mark as the operator set it, 1 min 40 s, while the numeric IN checked below
  // is 99, one second earlier.
  EXPECT_EQ(SkipArray[2][0], QStringLiteral("00:01:40:00"));
  EXPECT_EQ(SkipArray[2][2], QStringLiteral("ByPass"));
  EXPECT_DOUBLE_EQ(kv::skip::EntryIn(SkipArray[2]), 99.0);
  EXPECT_EQ(registrar(QStringLiteral("ler"), QStringLiteral("skip_mode"), QString()), QStringLiteral("1"));
  EXPECT_EQ(registrar(QStringLiteral("ler"), QStringLiteral("intervalo"), QString()), QStringLiteral("0"));
  EXPECT_EQ(f.ListViewSKIP->topLevelItemCount(), 3);
  // An entry that starts inside the one before turns that one's row red.
  SkipArray.push_back(kv::skip::MakeEntry(120, 140, 2));
  // The entry was pushed into SkipArray behind the editor's back, so the view has to be filled
  // again before its rows are checked.
  f.carregaListBox();
  EXPECT_NE(f.ListViewSKIP->topLevelItem(1)->background(0).color(), QColor(Qt::red)) << "50-60 ends before 99";
  EXPECT_EQ(f.ListViewSKIP->topLevelItem(2)->background(0).color(), QColor(Qt::red)) << "99-130 runs past 120";
  // Saving "None" adds nothing and clears the marks.
  f.RGSkip->findChild<QRadioButton*>(QStringLiteral("None"))->click();
  f.BtConfirma->click();
  // The four are 20-30, 50-60, 99-130 and 120-140; "None" did not add a fifth.
  EXPECT_EQ(SkipArray.size(), 4u);
  EXPECT_EQ(f.LabelIN->text(), QStringLiteral("00:00:00:00"));

  // Cancel with row 0 selected deletes that entry.
  f.ListViewSKIP->setCurrentItem(f.ListViewSKIP->topLevelItem(0));
  // Selecting a row from code sends no click signal, so the click handler is called by hand.
  f.ListViewSKIPClick();
  f.Btcancela->click();
  EXPECT_EQ(SkipArray.size(), 3u);
  EXPECT_DOUBLE_EQ(Skip_IN.load(), 20.0) << "the active skip changes only when the editor closes";

  f.BtFechar->click();
  EXPECT_FALSE(ed.isVisible());
  EXPECT_FALSE(skip_disable);
  // The global pointer is cleared by closing, although `ed` itself lives on to the end of the
  // test.
  EXPECT_EQ(FrmSkip, nullptr);
  EXPECT_DOUBLE_EQ(Skip_IN.load(), 50.0) << "entry 0 is active after the editor closed";
  EXPECT_EQ(skip_flag.load(), 2);
  // Just the span saved with BtConfirma counts: lista and push_back write no record, and the entry
  // added as the API is a Fade.
  EXPECT_EQ(contar(registro(), "added", "ByPass"), 1);
  EXPECT_EQ(contar(registro(), "removed", "ByPass"), 1);
}

// The frame and shuttle keys with the focus where the operator leaves it, in the duration
// edit: the keys reach the editor's actions, and the edit keeps its text.
TEST_F(SkipWindow, EditorKeysWorkWithTheFocusInTheDurationEdit) {
  TFrmPrincipal w;
  w.show();
  TFrmSkip ed(arquivo_rec, &w);
  ed.show();
  ed.activateWindow();
  // A widget has the application's focus only in an active window, so the focus checks below
  // depend on this wait.
  ASSERT_TRUE(QTest::qWaitForWindowActive(&ed));
  TFileInput& f = *ed.FileInput1;
  QTest::mouseClick(f.EdFileDuration, Qt::LeftButton);
  f.EdFileDuration->setFocus();  // where a click leaves it, also on platforms that do not click
  ASSERT_EQ(QApplication::focusWidget(), f.EdFileDuration);
  f.EdFileDuration->setText(QStringLiteral("30"));
  // Set between the two digits, where an arrow key handled by the edit would show: the cursor
  // would move, or with Shift a digit would be selected.
  f.EdFileDuration->setCursorPosition(1);

  f.m_pFile->FilePosSet(50.0, 0);
  ASSERT_TRUE(waitUntil([&] { return std::abs(posicao(f.m_pFile) - 50.0) < 1e-6; }, 5000));
  double in = 0, out = 0, dur = 0;
  f.m_pFile->FileInOutGet(in, out, dur);
  const int barra = f.trackBarSeek->value();
  struct Tecla {
    Qt::Key tecla;
    Qt::KeyboardModifier mod;
    int barra;  // the seek bar after the key, from `barra`
  };
  // The keys build on each other, but `barra` in each row is the distance from the starting value:
  // the bar goes +1, 0, +1, +2, +1.
  for (const Tecla& t : {Tecla{Qt::Key_Right, Qt::ControlModifier, 1}, Tecla{Qt::Key_Left, Qt::ControlModifier, 0},
                         Tecla{Qt::Key_Right, Qt::ShiftModifier, 1}, Tecla{Qt::Key_Right, Qt::ShiftModifier, 2},
                         Tecla{Qt::Key_Left, Qt::ShiftModifier, 1}}) {
    SCOPED_TRACE(QKeySequence(t.tecla | t.mod).toString().toStdString());
    const double antes = posicao(f.m_pFile);
    // Sent to the focused edit rather than to the dialog, so the key takes the path it would take
    // from the operator's keyboard.
    QTest::keyClick(QApplication::focusWidget(), t.tecla, t.mod);
    EXPECT_EQ(f.trackBarSeek->value(), barra + t.barra);
    // Ctrl is checked against the position just before the key, Shift against the place the bar's
    // value stands for.
    if (t.mod == Qt::ControlModifier)
      EXPECT_NEAR(posicao(f.m_pFile), antes + (t.tecla == Qt::Key_Right ? 0.033 : -0.033), 1e-6);
    else
      EXPECT_NEAR(posicao(f.m_pFile), in + dur * (barra + t.barra) / 300.0, 1e-6);
  }
  EXPECT_EQ(QApplication::focusWidget(), f.EdFileDuration);
  EXPECT_EQ(f.EdFileDuration->text(), QStringLiteral("30"));
  EXPECT_EQ(f.EdFileDuration->cursorPosition(), 1) << "the edit moved its cursor";
  EXPECT_FALSE(f.EdFileDuration->hasSelectedText()) << "the edit selected text";
}

// The skip list draws its grid: every cell's right and bottom edge, on plain, alternate and red
// (overlapping) rows alike.
TEST_F(SkipWindow, SkipListShowsGridLines) {
  // Row 1 ends at 30, after row 2 starts at 20, so it turns red. Row 0 ends before its successor
  // and row 2 has none, which leaves one plain and one alternate row to compare.
  SkipArray.assign({kv::skip::MakeEntry(5, 8, 1), kv::skip::MakeEntry(10, 30, 2), kv::skip::MakeEntry(20, 40, 1)});
  TFileInput f;
  f.carregaListBox();
  f.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&f));
  ASSERT_EQ(f.ListViewSKIP->topLevelItemCount(), 3);
  ASSERT_EQ(f.ListViewSKIP->topLevelItem(1)->background(0).color(), QColor(Qt::red)) << "the fixture's red row";
  // The viewport is grabbed, not the whole widget, because visualItemRect and
  // sectionViewportPosition both give viewport coordinates.
  const QImage tela = f.ListViewSKIP->viewport()->grab().toImage();
  const QColor grade = QColor::fromRgb(TFileInput::kGridLine);
  for (int linha = 0; linha < 3; ++linha) {
    for (int coluna = 0; coluna < 2; ++coluna) {
      SCOPED_TRACE(testing::Message() << "row " << linha << ", column " << coluna);
      // The item's rectangle spans the whole row; cutting it with the header section leaves the
      // one cell.
      const QRect celula = f.ListViewSKIP->visualItemRect(f.ListViewSKIP->topLevelItem(linha))
                               .intersected(QRect(f.ListViewSKIP->header()->sectionViewportPosition(coluna), 0,
                                                  f.ListViewSKIP->header()->sectionSize(coluna), tela.height()));
      ASSERT_FALSE(celula.isEmpty());
      // QRect's right() and bottom() are the last pixels inside the rectangle, so the lines are
      // looked for within the cell, not beside it.
      EXPECT_EQ(QColor(tela.pixel(celula.right(), celula.center().y())), grade) << "no line between the columns";
      EXPECT_EQ(QColor(tela.pixel(celula.left() + 3, celula.bottom())), grade) << "no line under the row";
      // Guards against a cell painted entirely in the grid colour, which would satisfy the two
      // checks above.
      EXPECT_NE(QColor(tela.pixel(celula.left() + 3, celula.top() + 1)), grade) << "the cell itself is grid";
    }
  }
}

// Builds a request in memory for ApiServer::handle, so no socket is involved. The bearer value has
// to equal the token the test gives to ApiServer.
kv::remote::HttpRequest pedido(const QByteArray& metodo, const QByteArray& caminho, const QByteArray& corpo = {}) {
  kv::remote::HttpRequest r;
  r.method = metodo;
  r.path = caminho;
  r.body = corpo;
  r.headers.append({"authorization", "Bearer " + QByteArray(64, '7')});
  return r;
}

TEST_F(SkipWindow, ApiSkipOnTheLiveOutputKeepsEveryPictureOfTheSpanOffAir) {
  // The test pattern as capture device, recorded into a fresh storage folder.
  escrever("storage", kv::test::freshFolder(QStringLiteral("skip-live")));
  kv::paths::ensureFolder(kv::paths::applicationFolder());
  {
    // Kept in a block of its own so the device object is released before the window is built; the
    // choice of device passes on through the saved file.
    auto live = MLiveCreate();
    ASSERT_TRUE(live->DeviceSet("video", "Test Pattern", "").ok());
    ASSERT_TRUE(live->PersistSaveToFile("", DeviceFilePath(kv::paths::applicationFolder(), 1).toStdString(), "").ok());
  }
  // Output in the pattern's own size and rate (HD720 25p), so the time strip survives intact.
  escrever("video_format_out", QStringLiteral("23"));
  TFrmPrincipal w;
  w.show();
  kv::remote::ApiServer api(w.operatorCommands(), QByteArray(64, '7'));
  auto corpo = [](const kv::remote::HttpResponse& r) { return QJsonDocument::fromJson(r.body).object(); };

  // Malformed skips are refused and change nothing.
  struct Ruim {
    const char* corpo;
    int status;
  };
  // In turn: an empty span, a reversed one, an unknown action, a number sent as a string and an
  // unknown field.
  for (const Ruim& c : {Ruim{R"({"in":10,"out":10,"action":"ByPass"})", 400}, Ruim{R"({"in":10,"out":5,"action":"Fade"})", 400},
                        Ruim{R"({"in":1,"out":5,"action":"Mute"})", 400}, Ruim{R"({"in":"1","out":5,"action":"Fade"})", 400},
                        Ruim{R"({"in":1,"out":5,"action":"Fade","x":1})", 400}})
    EXPECT_EQ(api.handle(pedido("POST", "/api/v1/skips", c.corpo)).status, c.status) << c.corpo;
  EXPECT_EQ(api.handle(pedido("DELETE", "/api/v1/skips/0")).status, 404);
  EXPECT_EQ(api.handle(pedido("PUT", "/api/v1/skips")).status, 405);
  EXPECT_TRUE(SkipArray.empty());

  w.KestravaSec->setText(QStringLiteral("4"));
  w.BtRec->click();
  ASSERT_FALSE(w.BtRec->isEnabled());
  // Waits until the delayed output is really moving, so `pos` below is a place in playback and not
  // the initial 0.
  ASSERT_TRUE(waitUntil([&] { return !w.BtPlay->isEnabled() && dblFilePos.load() > 1.0; }, 30000));

  Saida saida;
  const uint64_t id = w.m_pFile->FrameSinkAdd(saida.sink(true));
  const double pos = dblFilePos.load();
  // IN lies a second ahead, to have the skip in the list before the output gets there. The span is
  // 1.5 s long.
  const double in = pos + 1.0, out = pos + 2.5;
  auto r = api.handle(pedido("POST", "/api/v1/skips",
                             QStringLiteral(R"({"in":%1,"out":%2,"action":"ByPass"})").arg(in, 0, 'f', 3).arg(out, 0, 'f', 3).toUtf8()));
  ASSERT_EQ(r.status, 200) << r.body.toStdString();
  EXPECT_EQ(corpo(r).value("status").toObject().value("skip").toObject().value("list_length").toInt(), 1);
  const QJsonObject l = corpo(api.handle(pedido("GET", "/api/v1/skips")));
  ASSERT_EQ(l.value("length").toInt(), 1);
  // The default of -1 keeps a missing index from passing as entry 0.
  EXPECT_EQ(l.value("active").toObject().value("index").toInt(-1), 0);
  const QJsonObject e = l.value("skips").toArray().at(0).toObject();
  const qint64 inMs = QDateTime::fromString(e.value("in_captured").toString(), Qt::ISODateWithMs).toMSecsSinceEpoch();
  const qint64 outMs = QDateTime::fromString(e.value("out_captured").toString(), Qt::ISODateWithMs).toMSecsSinceEpoch();
  ASSERT_GT(inMs, 0) << "the span was recorded already: " << QJsonDocument(e).toJson().toStdString();
  // Capture times should lie as far apart as the positions, 1.5 s; 120 ms allows three pictures at
  // 25 a second.
  EXPECT_NEAR(outMs - inMs, 1500, 120);
  // Eight digits and three colons, as in 00:01:40:00.
  EXPECT_EQ(e.value("in_timecode").toString().size(), 11);

  ASSERT_TRUE(waitUntil([&] { return dblFilePos.load() > out + 1.5; }, 20000));
  w.m_pFile->FrameSinkRemove(id);
  int lidos = 0, antes = 0, depois = 0;
  for (const auto& q : saida.quadros()) {
    // Black or otherwise unreadable pictures have no strip time to judge by.
    if (q.faixaMs < 0) continue;
    ++lidos;
    // Judged by the time drawn into the picture, so an error in the player's own time line cannot
    // hide a picture of the span. One captured 40 ms after IN fails; one exactly on either edge
    // does not.
    EXPECT_FALSE(q.faixaMs > inMs && q.faixaMs < outMs)
        << "a picture captured inside the span left the player, " << q.faixaMs - inMs << " ms after IN, at " << q.tempo
        << " (span " << in << " to " << out << ")";
    if (q.faixaMs < inMs) ++antes;
    if (q.faixaMs > outMs) ++depois;
  }
  EXPECT_GT(antes, 5);
  EXPECT_GT(depois, 5);
  int comCaptura = 0;
  for (const auto& q : saida.quadros()) comCaptura += q.capturaUs != 0;
  // Keeps the loop above from passing for lack of evidence, since unreadable strips are skipped
  // there.
  EXPECT_GT(lidos, 40) << saida.quadros().size() << " pictures, " << comCaptura << " with a capture time";

  const QJsonArray rec = corpo(api.handle(pedido("GET", "/api/v1/skips/record"))).value("record").toArray();
  ASSERT_GE(rec.size(), 2);
  // The storage folder is new and the refused requests changed nothing, so the accepted skip is
  // the record's first line.
  EXPECT_EQ(rec[0].toObject().value("origin").toString(), QStringLiteral("api"));
  EXPECT_EQ(rec[0].toObject().value("in_captured"), e.value("in_captured"));
  EXPECT_EQ(contar(rec, "applied", "ByPass"), 1) << QJsonDocument(rec).toJson().toStdString();
  EXPECT_TRUE(QString::fromUtf8(api.metrics()).contains(QStringLiteral("kestrava_skips_applied_total{action=\"ByPass\"} ")));

  // While the editor is open the list is frozen for the API too.
  {
    // Never shown: constructing the editor is enough to freeze the list, and leaving the block
    // releases it for the requests that follow.
    TFrmSkip ed(arquivo_rec, &w);
    r = api.handle(pedido("POST", "/api/v1/skips", R"({"in":1,"out":2,"action":"Fade"})"));
    EXPECT_EQ(r.status, 409);
    EXPECT_TRUE(corpo(r).value("error").toString().contains(QStringLiteral("editor"))) << r.body.toStdString();
    EXPECT_EQ(api.handle(pedido("DELETE", "/api/v1/skips")).status, 409);
    EXPECT_EQ(api.handle(pedido("GET", "/api/v1/skips")).status, 200);
  }
  EXPECT_EQ(api.handle(pedido("POST", "/api/v1/skip", R"({"in":1,"out":2,"action":"Fade"})")).status, 200) << "the old path appends";
  // Checked before the event loop runs again: the first entry has been passed and now has a
  // follower, so a list step could drop it.
  EXPECT_EQ(SkipArray.size(), 2u);
  EXPECT_EQ(api.handle(pedido("DELETE", "/api/v1/skips/1")).status, 200);
  EXPECT_EQ(api.handle(pedido("DELETE", "/api/v1/skips")).status, 200);
  EXPECT_TRUE(SkipArray.empty());
  EXPECT_EQ(skip_flag.load(), 0) << "an emptied list applies nothing";
  // Recording is still running here and is stopped before the window is destroyed.
  w.BtStopRecClick();
}

}  // namespace
