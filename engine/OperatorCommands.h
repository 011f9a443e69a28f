#pragma once
// What the main window offers a remote operator: the commands it may run, each a callable that
// does what the operator's own click would, and one snapshot of every value it may report. The
// remote API holds only these, never the window or its widgets.
//
// Everything here runs on the user-interface thread, as the window's handlers do.
//
// This header is a library of its own (kv_operator_commands): the remote API links it, never
// the window's library, so that nothing of the window reaches the API but what is here.

#include <QJsonArray>
#include <QJsonValue>
#include <QObject>
#include <QString>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "sdk/MPlatform.h"

namespace kv::engine {

// A button as the window has it now.
struct ControlState {
  bool exists = false;
  // Enabled with its parents: a click is taken.
  bool enabled = false;
  // Enabled by its own state, whatever its parents: the window's logic (PLAY off while
  // playing), as opposed to the lock that disables a whole panel.
  bool enabledItself = false;
};

// The operator lock as the transport and the setup tabs show it.
struct LockState {
  bool transportEnabled = false;         // the transport panel, with its parents
  bool transportEnabledItself = false;   // the transport panel by its own state
  bool setupTabsEnabledItself = false;   // the tabs by their own state
  QString text;                          // the lock label's text
};

// The stream writer as the user-interface thread may see it: while a worker starts or stops
// it, the worker alone touches the writer and its state is not read.
struct StreamControl {
  bool working = false;
  bool writerExists = false;
  eMState state = eMS_Closed;  // eMS_Closed while working or without a writer
};

// The player's span on the buffer, known only from PLAY until STOP.
struct PlayerTimeline {
  bool playingBuffer = false;
  double inPoint = 0;
  double outPoint = 0;
  double duration = 0;
};

// One button command: whether the window would take the click, and the click itself.
struct ButtonCommand {
  std::function<ControlState()> state;
  std::function<void()> press;
};

// The names of a preview's statistics, in the order StatusSnapshot keeps them.
inline constexpr std::array<const char*, 6> kPreviewStatistics{
    "frames", "converted", "painted", "dropped", "dropped_converter", "dropped_painter"};

// The skip being applied and the list's counters.
struct SkipStatus {
  int action = 0;  // 0 none, 1 ByPass, 2 Fade
  double in = 0;
  double out = 0;
  bool black = false;                // the output shows black for a Fade now
  std::optional<int> activeIndex;    // 0 when entry 0 is the skip being applied
  int listLength = 0;
  bool editorOpen = false;           // the skip editor ("EDIT SKIP") is on screen
  // Raised by every change of the list, so a reader knows when to read it again.
  std::uint64_t listRevision = 0;
  std::uint64_t appliedBypass = 0;   // skips applied since start, per action
  std::uint64_t appliedFade = 0;
};

// The skip list in full: each entry as the skip record writes it (index, action, positions,
// time codes, labels, capture times) with "overlaps_next", and the capture times (ISO 8601 or
// null) of the active skip's IN and OUT.
struct SkipListView {
  SkipStatus status;
  QJsonArray entries;
  QJsonValue activeInCaptured;
  QJsonValue activeOutCaptured;
};

// The skip list's operations. Each change is recorded as the API's, and afterwards entry 0 is
// the active skip at once (as when the editor closes); an emptied list leaves none applied.
struct SkipCommands {
  std::function<SkipListView()> list;
  // The operator is editing the list (the editor is open): it must not change under them.
  std::function<bool()> editing;
  std::function<void(double in, double out, int action)> add;
  // False when there is no entry `index`.
  std::function<bool(int index)> remove;
  std::function<void()> clear;
  // The skip record, oldest first.
  std::function<QJsonArray()> record;
};

// Each value the remote API reports, read from the window and its media objects at one moment.
// A statistic a media object did not give is empty.
struct StatusSnapshot {
  // Recording
  bool recording = false;      // its STOP is enabled
  QString recordingDisplay;    // "RECORD", "STOP", "DISCO CHEIO", ...
  QString startTime;

  // The delayed player
  eMState playerState = eMS_Closed;
  double inPoint = 0;
  double outPoint = 0;
  double duration = 0;
  double position = 0;
  bool playingBuffer = false;  // from PLAY until STOP
  QString playerDisplay;
  QString positionText;
  QString lengthText;
  std::optional<double> lag;   // seconds the picture leaving waited since it came in
  QString delayText;           // the delay edit
  // The delay the output keeps and earns back after a skip or a dump (set by GO TO and the
  // automatic play; none after PLAY, "<<", ">>" or a move of the track bar), and its rebuild.
  std::optional<double> delayTarget;
  std::optional<double> delayOnAir;      // the player's schedule: free of capture jitter
  bool rebuilding = false;
  double rebuildRemaining = 0;           // wall-clock seconds until the target is back
  double delayDeficit = 0;               // target minus on air, 0 when none or none missing

  // The automatic-play countdown
  bool countdownShown = false;
  double countdownSeconds = 0;
  QString countdownText;
  bool autoPlayArmed = false;

  // The buffer and the input as the recording sees them
  std::optional<double> bufferAvailable;
  QString bufferError;         // empty while the buffer can be written
  QString storageFolder;
  bool storageWritableByOthers = false;  // anyone may put files where the buffer goes
  std::optional<double> bufferWriteFailures;
  bool inputLost = false;
  bool inputStoredAsItComes = false;  // its packets go to the buffer unchanged (else encoded)
  std::optional<double> inputLosses;
  std::optional<double> inputLostAtUs;      // microseconds since the epoch
  std::optional<double> inputRegainedAtUs;

  // The operator lock
  bool locked = false;
  bool lockEnabledInSetup = false;
  QString lockText;

  // The countdown panel of a Fade
  bool skipCountdownVisible = false;
  QString skipCountdownLabel;
  QString skipCountdownText;

  SkipStatus skip;

  // The stream
  StreamControl stream;
  QString streamStatusText;
  bool streamAutoConnect = false;
  // Its destination as the operator may see it: no password, secret values masked; empty
  // when none is set or the setting cannot be read.
  QString streamDestination;

  // Frames dropped or skipped, per queue
  std::optional<double> droppedPreviewIn;
  std::optional<double> droppedPreviewOut;
  std::optional<double> droppedRenderer;
  std::optional<double> skippedPlayer;
  std::optional<double> droppedStream;  // only while no worker drives the writer
  // Lost on the way in and out, counted: items the recorder dropped (a picture it could not
  // convert among them); sound samples the source drained from a FIFO grown too long and
  // pictures it could not convert; the separate sound input's samples dropped and missing
  // (silence given instead); decoded sound frames the player's queue dropped.
  std::optional<double> droppedRecorder;
  std::optional<double> droppedSourceAudio;
  std::optional<double> lostSourcePictures;
  std::optional<double> droppedExternalAudio;
  std::optional<double> missingExternalAudio;
  std::optional<double> droppedPlayerAudio;

  // The previews' statistics, in kPreviewStatistics order
  std::array<std::optional<double>, kPreviewStatistics.size()> previewIn{};
  std::array<std::optional<double>, kPreviewStatistics.size()> previewOut{};

  // The clocks under "Input Time" (now) and "OutPut Time" (when the picture leaving was
  // captured), and the status bar's CPU and memory line
  QString inputClock;
  QString outputClock;
  QString systemText;
};

// What became of a DUMP: done (with the seconds taken off the air), or refused with the reason
// the operator is shown.
struct DumpOutcome {
  bool done = false;
  double seconds = 0;
  QString refusal;
};

// DUMP: whether the window would take it now, and the dump itself (`seconds`, or the stored
// length when none).
struct DumpCommand {
  std::function<ControlState()> state;
  std::function<DumpOutcome(std::optional<double> seconds)> press;
};

// The commands a remote operator may run, bound to one window.
struct OperatorCommands {
  // The window is shown and neither closing nor torn down.
  std::function<bool()> acceptsCommands;
  std::function<StatusSnapshot()> snapshot;
  std::function<LockState()> lock;

  ButtonCommand record;
  ButtonCommand stopRecording;
  ButtonCommand play;
  ButtonCommand pause;
  ButtonCommand stop;
  ButtonCommand rewind;
  ButtonCommand forward;
  ButtonCommand goTo;
  DumpCommand dump;
  // The operator's steps before Go TO: a click in the delay edit and the delay typed, or a
  // click in the time-of-day edit and the time typed (which fills the delay edit).
  std::function<void(const QString& delay)> typeDelay;
  std::function<void(const QString& timeOfDay)> typeTime;
  // One frame, as the keyboard actions of the transport panel
  std::function<void()> stepForward;
  std::function<void()> stepBack;

  ButtonCommand stream;  // toggles: starts a closed writer, stops any other
  std::function<StreamControl()> streamControl;

  std::function<PlayerTimeline()> timeline;

  // The object whose frames are the input (the live object) or the delayed output (the
  // player); null once torn down.
  std::function<std::shared_ptr<IMObject>(bool delayedOutput)> pictureSource;
  // False when the station's previews are off (the stored previews_enabled 0): the page then
  // gets no pictures either, only the meters.
  bool previewsEnabled = true;
  SkipCommands skips;

  // Calls `onChange` with each new text of the stream's status edit while `receiver` lives.
  std::function<void(QObject* receiver, std::function<void(const QString&)> onChange)> watchStreamStatus;
};

}  // namespace kv::engine
