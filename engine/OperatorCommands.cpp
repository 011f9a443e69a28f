/*
 * Binds one main window to the callables and the status record through which a remote operator
 * works it. operatorCommands() returns lambdas that capture the window's pointer, so they read
 * widgets and media objects as they stand at the call and must not be used once the window is
 * gone. Button commands run the window's own click handlers, while a status request goes through
 * statusSnapshot(), which gathers widget texts, player figures and media properties. skipStatus()
 * and streamControl() fill parts of that snapshot and are also served on their own. The skip
 * commands work on the global skip list and capture no window.
 */
#include "engine/OperatorCommands.h"

#include "engine/TFrmPrincipal.h"
#include "engine/InstanceState.h"
#include "platform/LogResult.h"
#include "platform/PrivateFile.h"
#include "config/funcoes.h"
#include "skip/SkipList.h"
#include "skip/TFrmSkip.h"

#include <QCheckBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>

#include <QDateTime>

#include <cmath>
#include <memory>
#include <string>

namespace {

constexpr std::string_view kLog = "principal";

// Enabled by its own state, whatever its parents (a disabled parent is the lock).
bool enabledItself(const QWidget* w) { return w && !w->testAttribute(Qt::WA_ForceDisabled); }

// A null widget gives all three flags false, so a button that does not exist reads as one that
// takes no click. The two enabled flags part when a parent is disabled: an enabled button in a
// locked panel gives enabled false and enabledItself true.
kv::engine::ControlState controlState(const QWidget* w) {
  kv::engine::ControlState s;
  s.exists = w != nullptr;
  s.enabled = w && w->isEnabled();
  s.enabledItself = enabledItself(w);
  return s;
}

// A missing widget reads as empty text, which spares statusSnapshot() a null test for each label.
QString textOf(const QLabel* l) { return l ? l->text() : QString(); }
QString textOf(const QLineEdit* e) { return e ? e->text() : QString(); }

// A numeric property of a media object; empty when it has none, or not a finite number.
std::optional<double> numericProp(IMProps* props, const char* name) {
  if (!props) return std::nullopt;
  std::string value;
  if (props->PropsGet(name, value).failed() || value.empty()) return std::nullopt;
  bool ok = false;
  const double v = QString::fromStdString(value).toDouble(&ok);
  if (!ok || !std::isfinite(v)) return std::nullopt;
  return v;
}

template <typename T>
IMProps* propsOf(const std::shared_ptr<T>& object) {
  // Null when the object is null or has no IMProps, which numericProp() turns into an empty value.
  // The raw pointer owns nothing: it is good only while someone still holds `object`.
  return std::dynamic_pointer_cast<IMProps>(object).get();
}

// Slot i belongs to name i, so the order of kPreviewStatistics fixes the meaning of each slot:
// index 3, "dropped", is read as "stat::dropped" into out[3]. With null props each slot becomes
// empty.
void fillPreview(std::array<std::optional<double>, kv::engine::kPreviewStatistics.size()>& out, IMProps* props) {
  for (size_t i = 0; i < kv::engine::kPreviewStatistics.size(); ++i)
    out[i] = numericProp(props, (std::string("stat::") + kv::engine::kPreviewStatistics[i]).c_str());
}

// Entry 0 when it is the skip being applied (the list step or an editor close made it so).
std::optional<int> activeSkipIndex() {
  // front() on an empty list is undefined, so emptiness is tested before the entry is touched.
  if (SkipArray.empty() || skip_flag.load() == 0) return std::nullopt;
  const SkipEntry& e = SkipArray.front();
  // Positions are compared exactly, without a tolerance, so the active values must be unaltered
  // copies of the entry's. An entry 10 to 20 with action 2 does not match an active skip 10 to 20
  // with action 1.
  if (kv::skip::EntryIn(e) == Skip_IN.load() && kv::skip::EntryOut(e) == Skip_OUT.load() &&
      kv::skip::EntryAction(e) == skip_flag.load())
    return 0;
  return std::nullopt;
}

kv::engine::SkipStatus skipStatus() {
  kv::engine::SkipStatus s;
  s.action = skip_flag.load();
  s.in = Skip_IN.load();
  s.out = Skip_OUT.load();
  s.black = InBlack.load();
  s.activeIndex = activeSkipIndex();
  s.listLength = static_cast<int>(SkipArray.size());
  s.editorOpen = FrmSkip != nullptr;
  s.listRevision = kv::skip::ListRevision();
  // The argument is the action code, the same 1 and 2 that SkipStatus::action uses.
  s.appliedBypass = kv::skip::AppliedCount(1);
  s.appliedFade = kv::skip::AppliedCount(2);
  return s;
}

kv::engine::SkipListView skipListView() {
  kv::engine::SkipListView v;
  v.status = skipStatus();
  for (size_t i = 0; i < SkipArray.size(); ++i) {
    // The index written here is the entry's place in the list now. It goes stale when the list
    // changes, which a reader notices by a different listRevision.
    QJsonObject e = kv::skip::EntryJson(SkipArray[i], static_cast<int>(i));
    e[QStringLiteral("overlaps_next")] = CheckIntegrigadeArray(static_cast<int>(i));
    v.entries.append(e);
  }
  // Taken from the status read above rather than from the globals again, so the capture times
  // belong to the positions reported beside them.
  v.activeInCaptured = kv::skip::CaptureTimeJson(v.status.in);
  v.activeOutCaptured = kv::skip::CaptureTimeJson(v.status.out);
  return v;
}

kv::engine::SkipCommands skipCommands() {
  kv::engine::SkipCommands c;
  c.list = [] { return skipListView(); };
  // Also true while skip_disable is set, even with no editor window. The add, remove and clear
  // commands below do not test this themselves; the caller has to ask first.
  c.editing = [] { return FrmSkip != nullptr || skip_disable; };
  c.add = [](double in, double out, int action) {
    kv::skip::AddEntry(kv::skip::MakeEntry(in, out, action), kv::skip::Origin::Api);
    // The reload works from the list's first entry, so it must come after the change; before it,
    // the old first entry would be taken.
    kv::skip::LoadActiveFromFirst();
  };
  c.remove = [](int index) {
    // A refused index returns before the reload, leaving the active skip untouched.
    if (!kv::skip::RemoveEntry(index, kv::skip::Origin::Api)) return false;
    kv::skip::LoadActiveFromFirst();
    return true;
  };
  c.clear = [] {
    kv::skip::ClearEntries(kv::skip::Origin::Api);
    kv::skip::LoadActiveFromFirst();
  };
  c.record = [] { return kv::skip::ReadRecord(); };
  return c;
}

// The stream's destination for the status. The event stream asks for a status ten times a
// second; the store is asked at most once a second.
class DestinationReader {
 public:
  QString read() {
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    // A text read at 5000 ms serves until 5999 ms, and a call at 6000 ms reads again. The second
    // test covers a wall clock set back: without it the old text would stay until the clock caught
    // up.
    if (now - readMs_ >= 1000 || now < readMs_) {
      // Noted before the read, so a store that throws is also asked only once a second.
      readMs_ = now;
      try {
        // Masked before it is cached, so destination_ holds DisplayUrl's result and not the stored
        // text.
        destination_ = DisplayUrl(registrar(QStringLiteral("ler"), QStringLiteral("StreamingTx_stream_url"), QString()));
      } catch (const std::exception&) {
        destination_.clear();  // an unreadable setting shows as no destination
      }
    }
    return destination_;
  }

 private:
  QString destination_;
  // Far enough below any current time that the first call reads the store.
  qint64 readMs_ = -1000000;
};

}  // namespace

kv::engine::StreamControl TFrmPrincipal::streamControl() const {
  kv::engine::StreamControl s;
  s.working = static_cast<bool>(myThreadStream);
  s.writerExists = static_cast<bool>(m_ObjectStream);
  // Logged at Debug because this runs with each snapshot: at ten a second, a lasting failure would
  // flood a higher level.
  if (!s.working && m_ObjectStream) kv::log::ifFailed(kLog, "ObjectStateGet", m_ObjectStream->ObjectStateGet(s.state), kv::log::Level::Debug);
  return s;
}

kv::engine::StatusSnapshot TFrmPrincipal::statusSnapshot() const {
  kv::engine::StatusSnapshot s;
  // Recording is inferred from the STOP button's own state, so the operator lock does not change
  // it. Code that enables or disables that button also changes what is reported here.
  s.recording = enabledItself(BtStopRec);
  s.recordingDisplay = textOf(PanelStatusRec);
  s.startTime = textOf(LblStartDelay);

  // Without a player the state stays eMS_Closed and the four positions stay 0.
  if (m_pFile) {
    kv::log::ifFailed(kLog, "ObjectStateGet", m_pFile->ObjectStateGet(s.playerState), kv::log::Level::Debug);
    kv::log::ifFailed(kLog, "FileInOutGet", m_pFile->FileInOutGet(s.inPoint, s.outPoint, s.duration), kv::log::Level::Debug);
    kv::log::ifFailed(kLog, "FilePosGet", m_pFile->FilePosGet(s.position), kv::log::Level::Debug);
  }
  // PLAY stays disabled from PLAY until STOP: only then is the buffer what the player holds.
  s.playingBuffer = BtPlay && !enabledItself(BtPlay);
  s.playerDisplay = textOf(PanelStatusPlay);
  s.positionText = textOf(TempoAtual);
  s.lengthText = textOf(LabelTempoIngest);
  s.delayText = textOf(KestravaSec);
  s.lag = numericProp(propsOf(m_pFile), "stat::lag");
  IMProps* player = propsOf(m_pFile);
  s.delayOnAir = numericProp(player, "stat::delay.on_air");
  s.delayTarget = numericProp(player, "object::delay.target");
  std::string rebuilding;
  // This flag is compared with "1", while the live object's flags below are compared with "true";
  // the two spellings are not interchangeable.
  s.rebuilding = player && player->PropsGet("stat::rebuild.active", rebuilding).ok() && rebuilding == "1";
  s.rebuildRemaining = numericProp(player, "stat::rebuild.remaining").value_or(0);
  s.delayDeficit = numericProp(player, "stat::rebuild.deficit").value_or(0);

  // isHidden() looks at the label's own flag, so the countdown still counts as shown when only a
  // parent is hidden, where isVisible() would say no.
  s.countdownShown = lblStatus && !lblStatus->isHidden();
  s.countdownSeconds = Wait_Play;
  s.countdownText = textOf(lblStatus);
  s.autoPlayArmed = BtPlay ? autoPlayArmed() : false;

  IMProps* live = propsOf(m_objLive);
  s.bufferAvailable = numericProp(live, "object::mdelay.available");
  std::string writeError;
  if (live) kv::log::ifFailed(kLog, "PropsGet object::mdelay.error", live->PropsGet("object::mdelay.error", writeError), kv::log::Level::Debug);
  s.bufferError = QString::fromStdString(writeError);
  s.bufferWriteFailures = numericProp(live, "object::mdelay.write_failures");
  s.storageFolder = storage;
  s.storageWritableByOthers = !storage.isEmpty() && kv::files::writableByOthers(QFile::encodeName(storage).toStdString());
  s.inputLosses = numericProp(live, "stat::input_losses");
  s.inputLostAtUs = numericProp(live, "stat::input_lost_at");
  s.inputRegainedAtUs = numericProp(live, "stat::input_regained_at");
  std::string asItComes;
  s.inputStoredAsItComes = live && live->PropsGet("stat::input.stored_as_it_comes", asItComes).ok() && asItComes == "true";
  std::string lost;
  s.inputLost = live && live->PropsGet("stat::input_lost", lost).ok() && lost == "true";

  // Reads what showLock() sets on the panel itself. The next field is the setting that asks for a
  // password, not the present lock.
  s.locked = PanelCTLOUT ? !enabledItself(PanelCTLOUT) : false;
  s.lockEnabledInSetup = lock;
  s.lockText = textOf(LblLock);

  s.skipCountdownVisible = PanelRegressivo && !PanelRegressivo->isHidden();
  s.skipCountdownLabel = textOf(LBLSKIP);
  s.skipCountdownText = textOf(LblRegressivo);
  s.skip = skipStatus();

  s.stream = streamControl();
  s.streamStatusText = textOf(EdStatus);
  s.streamAutoConnect = CHKAutoTX1 ? CHKAutoTX1->isChecked() : false;

  s.droppedPreviewIn = numericProp(m_pPreview.get(), "stat::dropped");
  s.droppedPreviewOut = numericProp(m_pPreviewPLAY.get(), "stat::dropped");
  s.droppedRenderer = numericProp(m_objRenderer.get(), "stat::dropped");
  s.skippedPlayer = numericProp(m_pFile.get(), "frames.skipped");
  // While a worker runs it alone touches the writer.
  if (!myThreadStream) s.droppedStream = numericProp(propsOf(m_WriterStream), "stat::dropped");
  s.droppedRecorder = numericProp(live, "stat::recorder_dropped");
  s.droppedSourceAudio = numericProp(live, "stat::source_audio_dropped");
  s.lostSourcePictures = numericProp(live, "stat::source_pictures_lost");
  s.droppedExternalAudio = numericProp(live, "stat::external_audio_dropped");
  s.missingExternalAudio = numericProp(live, "stat::external_audio_missing");
  s.droppedPlayerAudio = numericProp(player, "stat::audio_dropped");
  fillPreview(s.previewIn, m_pPreview.get());
  fillPreview(s.previewOut, m_pPreviewPLAY.get());

  // Despite their names, HoraSaidaClock is the clock under "Input Time" and horaEntradaClock
  // the one under "OutPut Time".
  s.inputClock = textOf(HoraSaidaClock);
  s.outputClock = textOf(horaEntradaClock);
  s.systemText = textOf(StatusPanel0);
  return s;
}

kv::engine::OperatorCommands TFrmPrincipal::operatorCommands() {
  kv::engine::OperatorCommands c;
  // The lambdas below do not test this, so a caller has to ask it before running them.
  c.acceptsCommands = [this] { return showStepDone() && !FEncerrando && !FFiltrosDestruidos; };
  // std::function needs a copyable target, and copies of it share this one reader. The
  // once-a-second limit therefore holds across all copies.
  c.snapshot = [this, destination = std::make_shared<DestinationReader>()] {
    kv::engine::StatusSnapshot s = statusSnapshot();
    s.streamDestination = destination->read();
    return s;
  };
  c.lock = [this] {
    kv::engine::LockState s;
    s.transportEnabled = PanelCTLOUT && PanelCTLOUT->isEnabled();
    s.transportEnabledItself = enabledItself(PanelCTLOUT);
    s.setupTabsEnabledItself = enabledItself(PageControlSetup);
    s.text = textOf(LblLock);
    return s;
  };
  // Keeps pointers to members, not the widget, so each call looks up the button the window has
  // then. The press calls the handler directly, whereas QPushButton::click() does nothing on a
  // disabled button; the caller must therefore check the state first.
  const auto button = [this](QPushButton* TFrmPrincipal::*control, void (TFrmPrincipal::*handler)()) {
    return kv::engine::ButtonCommand{[this, control] { return controlState(this->*control); },
                                     [this, handler] { (this->*handler)(); }};
  };
  c.record = button(&TFrmPrincipal::BtRec, &TFrmPrincipal::BtRecClick);
  c.stopRecording = button(&TFrmPrincipal::BtStopRec, &TFrmPrincipal::BtStopRecClick);
  c.play = button(&TFrmPrincipal::BtPlay, &TFrmPrincipal::BtPlayClick);
  c.pause = button(&TFrmPrincipal::BtPausa, &TFrmPrincipal::BtPausaClick);
  c.stop = button(&TFrmPrincipal::BtStop, &TFrmPrincipal::BtStopClick);
  c.rewind = button(&TFrmPrincipal::BtRew, &TFrmPrincipal::BtRewClick);
  c.forward = button(&TFrmPrincipal::BTFwd, &TFrmPrincipal::BTFwdClick);
  c.goTo = button(&TFrmPrincipal::BtGOTO, &TFrmPrincipal::BtGOTOClick);
  c.dump.state = [this] { return controlState(btDump); };
  c.dump.press = [this](std::optional<double> seconds) { return dumpDelay(seconds, true); };
  // The click handler runs before the text is set, as it does when an operator clicks and then
  // types. setText() sends no key press, so the character filter in eventFilter() does not see
  // this text.
  c.typeDelay = [this](const QString& delay) {
    KestravaSecClick();
    KestravaSec->setText(delay);
  };
  c.typeTime = [this](const QString& timeOfDay) {
    EdpesquisainClick();
    Edpesquisain->setText(timeOfDay);  // its change handler fills the delay edit
  };
  c.stepForward = [this] { ForwardExecute(); };
  c.stepBack = [this] { RewindExecute(); };
  c.stream = button(&TFrmPrincipal::BtStreaming, &TFrmPrincipal::BtStreamingClick);
  c.streamControl = [this] { return streamControl(); };
  c.timeline = [this] {
    kv::engine::PlayerTimeline t;
    // Unlike the snapshot's flag, this one also needs a player, which lets the next line use
    // m_pFile untested.
    t.playingBuffer = BtPlay && !enabledItself(BtPlay) && m_pFile;
    if (t.playingBuffer) kv::log::ifFailed(kLog, "FileInOutGet", m_pFile->FileInOutGet(t.inPoint, t.outPoint, t.duration), kv::log::Level::Debug);
    return t;
  };
  // Copied once, when the commands are built; a later change of the member is not seen here.
  c.previewsEnabled = previewsEnabled_;
  // Hands out shared ownership: a caller that keeps the result keeps the media object alive after
  // the window has let go of it.
  c.pictureSource = [this](bool delayedOutput) -> std::shared_ptr<IMObject> {
    if (delayedOutput) return m_pFile;
    return m_objLive;
  };
  c.skips = skipCommands();
  c.watchStreamStatus = [this](QObject* receiver, std::function<void(const QString&)> onChange) {
    // `receiver` is the connection's context, so Qt drops the connection when it is destroyed.
    // Only later changes are reported; the text already shown has to be read from a snapshot.
    if (EdStatus) QObject::connect(EdStatus, &QLineEdit::textChanged, receiver, std::move(onChange));
  };
  return c;
}
