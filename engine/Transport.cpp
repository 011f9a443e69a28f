// Delayed playback: automatic play, the transport buttons, GO TO, the wall-clock search, the
// track bar, frame steps, and the play and agenda timers.

#include "config/funcoes.h"
#include "engine/EngineRules.h"
#include "engine/TFrmPrincipal.h"
#include "platform/TimeTexts.h"
#include "platform/Log.h"
#include "platform/LogResult.h"
#include "skip/SkipList.h"
#include "skip/TFrmSkip.h"

#include <QDateTime>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSlider>
#include <QStringList>
#include <QTime>
#include <QTimer>

#include <algorithm>
#include <cmath>

namespace {

constexpr std::string_view kLog = "principal";

// How far one frame step moves the player, in seconds.
constexpr double kFrameStep = 0.033;

}  // namespace

void TFrmPrincipal::syncBypass(qint64 nowMs) {
  if (!m_pFile) return;
  const QString span = skip_flag.load() == 1 ? QStringLiteral("%1,%2").arg(Skip_IN.load(), 0, 'f', 6).arg(Skip_OUT.load(), 0, 'f', 6)
                                             : QString();
  if (span != playerBypassSpan_) {
    kv::log::ifFailed(kLog, "PropsSet object::bypass", m_pFile->PropsSet("object::bypass", span.toStdString()));
    playerBypassSpan_ = span;
  }
  std::string v;
  if (m_pFile->PropsGet("object::bypass.jumps", v).ok()) {
    const unsigned long long jumps = std::strtoull(v.c_str(), nullptr, 10);
    if (jumps > playerJumps_ && skip_flag.load() == 1) noteBypassApplied(nowMs);
    playerJumps_ = jumps;
  }
}

void TFrmPrincipal::noteBypassApplied(qint64 nowMs) {
  const QString span = QStringLiteral("%1,%2").arg(Skip_IN.load(), 0, 'f', 6).arg(Skip_OUT.load(), 0, 'f', 6);
  if (span == lastBypassNoteSpan_ && nowMs - lastBypassNoteMs_ < 1000) return;
  lastBypassNoteSpan_ = span;
  lastBypassNoteMs_ = nowMs;
  kv::skip::NoteApplied(1, Skip_IN.load(), Skip_OUT.load(), nowMs, nowMs);
  // The player jumped on its own before this tick saw it: the resume may be in already, and is
  // told from the count of the last tick.
  awaitedLanding_ = AwaitedLanding{kv::skip::Jump::ByPass, kv::engine::JumpTarget(Skip_OUT.load(), 0), nowMs};
}

void TFrmPrincipal::noteLanding(qint64 nowMs) {
  // The writer belongs to the stream's worker while one runs.
  if (myThreadStream || !m_WriterStream) return;
  std::string v;
  if (!m_WriterStream->PropsGet("stat::copy.resumed", v).ok()) return;
  const QStringList parts = QString::fromStdString(v).split(QLatin1Char(','));
  if (!v.empty() && parts.size() != 3) return;
  // Empty before the first resume (and always for an encoded stream).
  const unsigned long long resumes = v.empty() ? 0 : parts[0].toULongLong();
  if (resumesWriter_.lock() != m_WriterStream) {
    // Another stream, counting from zero again: what it has resumed so far is its own start.
    resumesWriter_ = m_WriterStream;
    writerResumes_ = resumes;
    awaitedLanding_.reset();
    return;
  }
  if (resumes <= writerResumes_) return;
  writerResumes_ = resumes;
  // A resume long after the jump is not its landing (an input coming back).
  if (!awaitedLanding_ || nowMs - awaitedLanding_->atMs > 5000) return;
  const double landed = parts[1].toDouble();
  // Half a frame or less is where it was asked.
  if (landed - awaitedLanding_->asked > 0.02)
    kv::skip::NoteLanded(awaitedLanding_->jump, awaitedLanding_->asked, landed, parts[2].toLongLong());
  awaitedLanding_.reset();
}

void TFrmPrincipal::settleLanding(qint64 nowMs) {
  noteLanding(nowMs);
  awaitedLanding_.reset();
}

void TFrmPrincipal::BtPlayClick() { playFromTheStart(); }

bool TFrmPrincipal::playFromTheStart() {
  BtPlay->setProperty("Tag", 0);
  if (!m_pFile || !QFileInfo::exists(arquivo_rec)) return false;
  settleLanding(QDateTime::currentMSecsSinceEpoch());
  // From the start of the buffer the delay is the time since START: nothing to keep (the
  // automatic play sets its own right after).
  releaseDelay();
  kv::log::ifFailed(kLog, "FileNameSet", m_pFile->FileNameSet(arquivo_rec.toStdString(), ""));
  kv::log::ifFailed(kLog, "FilePlayStart", m_pFile->FilePlayStart());
  askForVanc(*m_pFile);
  BtPausa->setEnabled(true);
  BtStop->setEnabled(true);
  BtPlay->setEnabled(false);
  TimerPlay->start();
  showStatus(PanelStatusPlay, PanelStatusPlay->text(), "lime");
  return true;
}

void TFrmPrincipal::BtPausaClick() {
  if (!m_pFile) return;
  eMState state = eMS_Closed;
  kv::log::ifFailed(kLog, "ObjectStateGet", m_pFile->ObjectStateGet(state), kv::log::Level::Debug);
  if (state == eMS_Paused)
    kv::log::ifFailed(kLog, "FilePlayStart", m_pFile->FilePlayStart());
  else
    kv::log::ifFailed(kLog, "FilePlayPause", m_pFile->FilePlayPause(0));
  BtPausa->setEnabled(true);
  BtStop->setEnabled(true);
}

void TFrmPrincipal::PlayPauseExecute() {
  if (!PanelCTLOUT->isEnabled()) return;
  BtPausaClick();
}

void TFrmPrincipal::BtStopClick() {
  TempoAtual->setText(QStringLiteral("00:00:00:00"));
  LblDuracao->setText(QStringLiteral("00:00:00:00"));
  BtPausa->setEnabled(false);
  BtStop->setEnabled(false);
  BtPlay->setEnabled(true);
  dblStopPos = dblFilePos.load();
  TimerPlay->stop();
  showStatus(PanelStatusPlay, QStringLiteral("STOP"), "yellow");
  if (m_pFile) kv::log::ifFailed(kLog, "FileNameSet black", m_pFile->FileNameSet("black", ""));
  TBPlay->setValue(0);
  // The play timer is off now: it would leave DUMP enabled and the rebuild shown.
  showRebuild(false);
}

void TFrmPrincipal::BtRewClick() {
  if (!m_pFile) return;
  settleLanding(QDateTime::currentMSecsSinceEpoch());
  releaseDelay();
  kv::log::ifFailed(kLog, "FileNameSet", m_pFile->FileNameSet(arquivo_rec.toStdString(), ""));
  kv::log::ifFailed(kLog, "FilePosSet", m_pFile->FilePosSet(0, 0));
  kv::log::ifFailed(kLog, "FilePlayPause", m_pFile->FilePlayPause(0.01));
}

void TFrmPrincipal::BTFwdClick() {
  if (!m_pFile) return;
  settleLanding(QDateTime::currentMSecsSinceEpoch());
  // The operator asked for the live end: no rebuild pulls the output away from it.
  releaseDelay();
  double in = 0, out = 0, duration = 0;
  kv::log::ifFailed(kLog, "FileInOutGet", m_pFile->FileInOutGet(in, out, duration), kv::log::Level::Debug);
  kv::log::ifFailed(kLog, "FilePosSet", m_pFile->FilePosSet(duration, 0));
}

double TFrmPrincipal::goToDelay(double seconds) {
  double in = 0, out = 0, duration = 0;
  kv::log::ifFailed(kLog, "FileInOutGet", m_pFile->FileInOutGet(in, out, duration), kv::log::Level::Debug);
  kv::log::ifFailed(kLog, "FilePlayStop", m_pFile->FilePlayStop(0));
  kv::log::ifFailed(kLog, "FilePosSet", m_pFile->FilePosSet(duration - seconds, 0));
  kv::log::ifFailed(kLog, "FilePlayStart", m_pFile->FilePlayStart());
  // The delay asked for is the one to keep: what a skip or a dump spends of it is earned back.
  keepDelay(seconds);
  // More delay than the buffer holds: the player goes to its oldest picture.
  return std::max(duration - seconds, in);
}

void TFrmPrincipal::BtGOTOClick() {
  if (!m_pFile) return;
  const qint64 nowMs = QDateTime::currentMSecsSinceEpoch();
  settleLanding(nowMs);
  const double asked = goToDelay(StrToFloat_Universal(KestravaSec->text()));
  // While a worker starts or stops the stream, its first picture could not be told from this
  // landing.
  if (!myThreadStream) awaitedLanding_ = AwaitedLanding{kv::skip::Jump::GoTo, asked, nowMs};
  {
    // Going back to the zero text is not a search.
    const QSignalBlocker noSeek(Edpesquisain);
    Edpesquisain->setText(QStringLiteral("00:00:00"));
  }
  try {
    registrar(QStringLiteral("escrever"), QStringLiteral("delay_default"), KestravaSec->text());
  } catch (const std::exception& e) {
    kv::log::error(kLog, QStringLiteral("delay not stored: %1").arg(QString::fromStdString(e.what())));
  }
}

void TFrmPrincipal::TBPlayChange(int Position) {
  if (!m_pFile || pStatePlay != eMS_Paused) return;
  double in = 0, out = 0, duration = 0;
  kv::log::ifFailed(kLog, "FileInOutGet", m_pFile->FileInOutGet(in, out, duration), kv::log::Level::Debug);
  if (out > in) duration = out;
  settleLanding(QDateTime::currentMSecsSinceEpoch());
  releaseDelay();
  kv::log::ifFailed(kLog, "FilePosSet", m_pFile->FilePosSet(duration * Position / 1000.0, 0));
}

void TFrmPrincipal::ForwardExecute() {
  if (!m_pFile || !PanelCTLOUT->isEnabled()) return;
  settleLanding(QDateTime::currentMSecsSinceEpoch());
  double p = 0;
  kv::log::ifFailed(kLog, "FilePosGet", m_pFile->FilePosGet(p), kv::log::Level::Debug);
  kv::log::ifFailed(kLog, "FilePosSet", m_pFile->FilePosSet(p + kFrameStep, 0));
  TBPlay->setValue(kv::engine::BarStep(TBPlay->value(), 1));
}

void TFrmPrincipal::RewindExecute() {
  if (!m_pFile || !PanelCTLOUT->isEnabled()) return;
  settleLanding(QDateTime::currentMSecsSinceEpoch());
  double p = 0;
  kv::log::ifFailed(kLog, "FilePosGet", m_pFile->FilePosGet(p), kv::log::Level::Debug);
  kv::log::ifFailed(kLog, "FilePosSet", m_pFile->FilePosSet(p - kFrameStep, 0));
  TBPlay->setValue(kv::engine::BarStep(TBPlay->value(), -1));
}

void TFrmPrincipal::TimerPlayTimer() {
  if (!m_pFile) return;
  eMState state = eMS_Closed;
  kv::log::ifFailed(kLog, "ObjectStateGet", m_pFile->ObjectStateGet(state), kv::log::Level::Debug);
  pStatePlay = state;
  // Only the word changes here; the colour is PLAY's and STOP's to set.
  if (state == eMS_Paused) PanelStatusPlay->setText(QStringLiteral("PAUSA"));
  else if (state == eMS_Stopped) PanelStatusPlay->setText(QStringLiteral("STOP"));
  else if (state == eMS_Running) PanelStatusPlay->setText(QStringLiteral("PLAY"));
  btSkip->setEnabled(state == eMS_Running);
  showRebuild(state == eMS_Running && PanelCTLOUT->isEnabled());

  double in = 0, out = 0, duration = 0, position = 0;
  kv::log::ifFailed(kLog, "FileInOutGet", m_pFile->FileInOutGet(in, out, duration), kv::log::Level::Debug);
  kv::log::ifFailed(kLog, "FilePosGet", m_pFile->FilePosGet(position), kv::log::Level::Debug);
  dblFileLen = duration;
  dblFilePos.store(position);

  // The player itself holds the ByPass span and never delivers a picture of it (this timer sees
  // the position only every 33 ms, later under load, when pictures of the span would have gone
  // out already). The timer's own jump stays for a position set into the span between ticks.
  // It lands past OUT: on the stored picture at or before OUT it would be inside the span
  // again and sent back to it on every tick, frozen there.
  const qint64 nowMs = QDateTime::currentMSecsSinceEpoch();
  if (skip_flag.load() == 1 && Skip_IN.load() <= position && position <= Skip_OUT.load()) {
    kv::log::ifFailed(kLog, "FilePosSet", m_pFile->FilePosSet(kv::engine::JumpTarget(Skip_OUT.load(), 0), 0));
    noteBypassApplied(nowMs);
  }
  syncBypass(nowMs);
  noteLanding(nowMs);

  LabelTempoIngest->setText(DBLTime2Timecode(dblFileLen));
  if (out > in) dblFileLen = out;

  if (state != eMS_Paused) {
    const QSignalBlocker noSeek(TBPlay);  // a move by the timer is not a seek
    TBPlay->setValue(kv::engine::BarPosition(position, dblFileLen));
  }
  TempoAtual->setText(DBLTime2Timecode(position));

  const QTime now = QTime::currentTime();
  FHoraSaidaClockTime = now;
  HoraSaidaClock->setText(kv::engine::LongTime(now));
  horaEntradaClock->setText(
      kv::engine::LongTime(now.addSecs(-static_cast<int>(std::lround(dblFileLen - position)))));

  PanelRegressivo->setVisible(skip_flag.load() == 2);

  // The black period of a skip: the output stays black while Skip_Time runs up to the
  // interval's length, then the buffer resumes after the interval.
  if (InBlack.load()) {
    if (Skip_OUT.load() >= Skip_Time.load()) {
      Skip_Time.store(Skip_Time.load() + 0.5);
      kv::log::ifFailed(kLog, "FileNameSet black", m_pFile->FileNameSet("black", ""));
      if (blackSinceMs_ == 0) blackSinceMs_ = nowMs;
    }
    if (Skip_Time.load() >= Skip_OUT.load() - Skip_IN.load()) {
      InBlack.store(false);
      Skip_Time.store(0);
      kv::log::ifFailed(kLog, "FileNameSet", m_pFile->FileNameSet(arquivo_rec.toStdString(), ""));
      // Past OUT, as a ByPass lands: on the frame at or before OUT the frame callback would find
      // the position inside the span and start the black phase all over again.
      kv::log::ifFailed(kLog, "FilePosSet", m_pFile->FilePosSet(kv::engine::JumpTarget(Skip_OUT.load(), 0), 0));
      kv::skip::NoteApplied(2, Skip_IN.load(), Skip_OUT.load(), blackSinceMs_ ? blackSinceMs_ : nowMs,
                            QDateTime::currentMSecsSinceEpoch());
      awaitedLanding_ = AwaitedLanding{kv::skip::Jump::Fade, kv::engine::JumpTarget(Skip_OUT.load(), 0), nowMs};
      blackSinceMs_ = 0;
    }
  }
  if (InBlack.load()) {
    LblRegressivo->setText(DBLTime2Timecode(Skip_OUT.load() - Skip_IN.load() - Skip_Time.load()));
    LBLSKIP->setText(QStringLiteral("Regressivo FadeOUT"));
  } else if (skip_flag.load() == 2) {
    if (Skip_IN.load() > position) {
      LblRegressivo->setText(DBLTime2Timecode(Skip_IN.load() - position));
      LBLSKIP->setText(QStringLiteral("Regressivo FadeIN"));
    }
    if (position > Skip_OUT.load()) {
      LblRegressivo->setText(DBLTime2Timecode(position - Skip_OUT.load()));
      LBLSKIP->setText(QStringLiteral("Após Intervalo"));
    }
  }
}

// The countdown ends on an agenda tick and the first picture reached the buffer some time
// after START: playing from the start would put the output that much off the delay typed. The
// player holds the delay instead, as GO TO does (the first picture waits for its moment).
void TFrmPrincipal::holdDelayAtAutomaticPlay() {
  if (!m_pFile || !(delayAtStart_ > 0)) return;
  goToDelay(delayAtStart_);
}

void TFrmPrincipal::TimerAgendaTimer() {
  // Build mode has no countdown: on air as soon as the buffer holds a picture.
  const bool building = autoPlayArmed() && buildModeAutomaticPlay();
  const kv::engine::CountdownStep step =
      building ? kv::engine::CountdownStep{} : kv::engine::AgendaTick(Wait_Play, autoPlayArmed());
  if (step.text && !step.pressPlay) lblStatus->setText(*step.text);
  Wait_Play = step.waitPlay;
  if (building) lblStatus->setText(QString());
  if (step.pressPlay) {
    // Without a buffer file nothing starts: the player stays on black, stopped.
    if (playFromTheStart()) holdDelayAtAutomaticPlay();
    lblStatus->setText(QString());
    Wait_Play = 0;
  }
  lblStatus->setVisible(Wait_Play > 0);

  const bool wasActive = FLedPlayActive;
  FLedPlayActive = !FLedPlayActive;
  LedPlay->setProperty("cor", wasActive ? QStringLiteral("#ff8000") : QStringLiteral("aqua"));
  LedPlay->setStyleSheet(QStringLiteral("#LedPlay { background-color: %1; border-radius: 12px; }")
                             .arg(LedPlay->property("cor").toString()));

  processaArray();
}

void TFrmPrincipal::btSkipClick() {
  if (!FrmSkip) FrmSkip = new TFrmSkip(arquivo_rec, this);
  TFrmSkip* editor = FrmSkip;
  editor->exec();
  // Closing discarded the editor: the next opening creates a new one.
  editor->deleteLater();
}

void TFrmPrincipal::KestravaSecClick() {
  KestravaSec->setReadOnly(false);
  KestravaSec->setStyleSheet(QString());
  Edpesquisain->setReadOnly(true);
  Edpesquisain->setStyleSheet(QStringLiteral("#Edpesquisain { background-color: silver; }"));
  {
    const QSignalBlocker noSeek(Edpesquisain);
    Edpesquisain->setText(QStringLiteral("00:00:00"));
  }
  KestravaSec->setFocus();
}

void TFrmPrincipal::EdpesquisainClick() {
  Edpesquisain->setReadOnly(false);
  Edpesquisain->setStyleSheet(QString());
  KestravaSec->setReadOnly(true);
  KestravaSec->setStyleSheet(QStringLiteral("#KestravaSec { background-color: silver; }"));
  if (m_objLive) kv::log::ifFailed(kLog, "ObjectStateGet", m_objLive->ObjectStateGet(myState), kv::log::Level::Debug);
  Edpesquisain->clear();
  const QTime start = QTime::fromMSecsSinceStartOfDay(static_cast<int>(std::lround(Inicio_Delay * 86400000.0)) % 86400000);
  Edpesquisain->setText(kv::engine::LongTime(start));
  Edpesquisain->setFocus();
}

void TFrmPrincipal::EdpesquisainChange(const QString& text) {
  if (text == QLatin1String("00:00:00")) return;
  double duration = dblFileLen;
  if (m_pFile) {
    double in = 0, out = 0;
    kv::log::ifFailed(kLog, "FileInOutGet", m_pFile->FileInOutGet(in, out, duration), kv::log::Level::Debug);
  }
  KestravaSec->setText(kv::engine::SecondsUntilMomentText(kv::engine::ReadTypedTime(text), Inicio_Delay, duration));
}
