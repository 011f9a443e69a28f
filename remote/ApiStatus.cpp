// GET /api/v1/status: the state as JSON, every value from one snapshot of the station.
#include "remote/ApiServer.h"

#include "config/funcoes.h"
#include "platform/TimeTexts.h"
#include "remote/ApiInternal.h"
#include "remote/ConfidenceMonitor.h"

#include <QDateTime>

namespace kv::remote {

namespace {

QString playerStateText(eMState state) { return GetStateString(static_cast<uint32_t>(state)); }

// The status's parts, each from the snapshot alone.
// The buffer's length as the player holds it: its out point, or its duration without one.
double playedLength(const kv::engine::StatusSnapshot& s) { return s.outPoint > s.inPoint ? s.outPoint : s.duration; }

QJsonObject playerJson(const kv::engine::StatusSnapshot& s) {
  QJsonObject player;
  const bool playing = s.playingBuffer;
  player[QStringLiteral("state")] = playerStateText(s.playerState);
  player[QStringLiteral("state_code")] = static_cast<int>(s.playerState);
  player[QStringLiteral("display")] = s.playerDisplay;
  player[QStringLiteral("playing_buffer")] = playing;
  player[QStringLiteral("position")] = playing ? s.position : 0.0;
  player[QStringLiteral("length")] = playing ? playedLength(s) : 0.0;
  player[QStringLiteral("position_text")] = s.positionText;
  player[QStringLiteral("length_text")] = s.lengthText;
  return player;
}

QJsonObject delayJson(const kv::engine::StatusSnapshot& s) {
  QJsonObject delay;
  delay[QStringLiteral("set")] = s.delayText;
  delay[QStringLiteral("set_seconds")] = StrToFloat_Universal(s.delayText);
  // How far the output runs behind the input now: how long the picture leaving the player
  // waited since it reached the program. Null, with `measured` false, while no picture is
  // going out (none yet, paused or stalled): nothing else stands in for a measurement.
  const bool measured = s.playingBuffer && s.lag.has_value();
  delay[QStringLiteral("measured_seconds")] = measured ? QJsonValue(*s.lag) : QJsonValue();
  delay[QStringLiteral("measured")] = measured;
  // The delay the output keeps (none once the operator chose another place), the delay on air
  // by the player's schedule, and how the rebuild earns back what a skip or a dump spent.
  delay[QStringLiteral("target_seconds")] = optionalNumber(s.delayTarget);
  delay[QStringLiteral("on_air_seconds")] = optionalNumber(s.delayOnAir);
  delay[QStringLiteral("deficit_seconds")] = s.delayDeficit;
  delay[QStringLiteral("rebuilding")] = s.rebuilding;
  delay[QStringLiteral("rebuild_remaining_seconds")] = s.rebuilding ? s.rebuildRemaining : 0.0;
  return delay;
}

QJsonObject countdownJson(const kv::engine::StatusSnapshot& s) {
  QJsonObject countdown;
  const bool counting = s.countdownShown && s.countdownSeconds > 0;
  countdown[QStringLiteral("active")] = counting;
  countdown[QStringLiteral("seconds")] = counting ? s.countdownSeconds : 0.0;
  countdown[QStringLiteral("text")] = counting ? s.countdownText : QString();
  countdown[QStringLiteral("auto_play_armed")] = s.autoPlayArmed;
  return countdown;
}

QJsonObject bufferJson(const kv::engine::StatusSnapshot& s) {
  QJsonObject buffer;
  buffer[QStringLiteral("available_seconds")] = optionalNumber(s.bufferAvailable);
  buffer[QStringLiteral("in_point")] = s.playingBuffer ? s.inPoint : 0.0;
  // Why the buffer cannot be written now (null while it is, or while not recording).
  buffer[QStringLiteral("error")] = s.bufferError.isEmpty() ? QJsonValue() : QJsonValue(s.bufferError);
  buffer[QStringLiteral("write_failures")] = s.bufferWriteFailures.value_or(0);
  // A folder that other users can write lets them put a file, a link or a FIFO where the
  // buffer goes (null while only its owner and group can).
  buffer[QStringLiteral("storage_warning")] =
      s.storageWritableByOthers
          ? QJsonValue(QStringLiteral("the storage folder %1 can be written by other users").arg(s.storageFolder))
          : QJsonValue();
  return buffer;
}

// The input as the recording sees it: while lost, the buffer runs on black and silence.
QJsonObject inputJson(const kv::engine::StatusSnapshot& s) {
  QJsonObject input;
  const auto instant = [](const std::optional<double>& us) -> QJsonValue {
    if (!us || *us <= 0) return QJsonValue();
    return QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(*us / 1000)).toString(Qt::ISODateWithMs);
  };
  input[QStringLiteral("lost")] = s.inputLost;
  input[QStringLiteral("losses")] = s.inputLosses ? *s.inputLosses : 0.0;
  input[QStringLiteral("lost_at")] = instant(s.inputLostAtUs);
  input[QStringLiteral("regained_at")] = instant(s.inputRegainedAtUs);
  input[QStringLiteral("stored_as_it_comes")] = s.inputStoredAsItComes;
  return input;
}

QJsonObject lockJson(const kv::engine::StatusSnapshot& s) {
  QJsonObject lock;
  lock[QStringLiteral("locked")] = s.locked;
  lock[QStringLiteral("enabled_in_setup")] = s.lockEnabledInSetup;
  lock[QStringLiteral("text")] = s.lockText;
  return lock;
}

QJsonObject skipJson(const kv::engine::StatusSnapshot& s) {
  QJsonObject skip;
  skip[QStringLiteral("action")] = skipActionName(s.skip.action);
  skip[QStringLiteral("in")] = s.skip.in;
  skip[QStringLiteral("out")] = s.skip.out;
  skip[QStringLiteral("black")] = s.skip.black;
  skip[QStringLiteral("active_index")] = s.skip.activeIndex ? QJsonValue(*s.skip.activeIndex) : QJsonValue();
  skip[QStringLiteral("list_length")] = s.skip.listLength;
  skip[QStringLiteral("editor_open")] = s.skip.editorOpen;
  // Raised by every change of the list, so a reader knows when to read it again.
  skip[QStringLiteral("list_revision")] = static_cast<double>(s.skip.listRevision);
  // The countdown panel of a Fade, as the window shows it.
  QJsonObject fadeCountdown;
  fadeCountdown[QStringLiteral("visible")] = s.skipCountdownVisible;
  fadeCountdown[QStringLiteral("label")] = s.skipCountdownVisible ? s.skipCountdownLabel : QString();
  fadeCountdown[QStringLiteral("text")] = s.skipCountdownVisible ? s.skipCountdownText : QString();
  skip[QStringLiteral("countdown")] = fadeCountdown;
  return skip;
}

// The stream as the window shows it. While a worker runs it alone touches the writer: only
// the window's display is read then.
QJsonObject streamJson(const kv::engine::StatusSnapshot& s) {
  QJsonObject o;
  const bool working = s.stream.working;
  o[QStringLiteral("working")] = working;
  o[QStringLiteral("state_code")] = working ? QJsonValue() : QJsonValue(static_cast<int>(s.stream.state));
  o[QStringLiteral("transmitting")] = !working && s.stream.state == eMS_Running;
  o[QStringLiteral("status_text")] = s.streamStatusText;
  o[QStringLiteral("auto_connect")] = s.streamAutoConnect;
  o[QStringLiteral("destination")] = s.streamDestination;
  return o;
}

QJsonObject droppedFramesJson(const kv::engine::StatusSnapshot& s) {
  QJsonObject dropped;
  const auto count = [&dropped](const char* name, const std::optional<double>& v) {
    if (v) dropped[QLatin1String(name)] = *v;
  };
  count("preview_in", s.droppedPreviewIn);
  count("preview_out", s.droppedPreviewOut);
  count("renderer", s.droppedRenderer);
  count("player", s.skippedPlayer);
  count("stream", s.droppedStream);
  count("recorder", s.droppedRecorder);
  count("source_audio_samples", s.droppedSourceAudio);
  count("source_pictures", s.lostSourcePictures);
  count("external_audio_samples", s.droppedExternalAudio);
  count("external_audio_missing_samples", s.missingExternalAudio);
  count("player_audio", s.droppedPlayerAudio);
  return dropped;
}

// Each preview's pictures: received from its source, painted, and dropped on the way.
QJsonObject previewsJson(const kv::engine::StatusSnapshot& s) {
  QJsonObject previews;
  const auto preview = [&previews](const char* name, const auto& statistics) {
    QJsonObject p;
    for (size_t i = 0; i < kv::engine::kPreviewStatistics.size(); ++i)
      if (statistics[i]) p[QLatin1String(kv::engine::kPreviewStatistics[i])] = *statistics[i];
    previews[QLatin1String(name)] = p;
  };
  preview("in", s.previewIn);
  preview("out", s.previewOut);
  return previews;
}

// The status bar's CPU and memory line as the window shows it (refreshed every second).
QJsonObject systemJson(const kv::engine::StatusSnapshot& s) {
  QJsonObject system;
  system[QStringLiteral("text")] = s.systemText;
  // In whole MiB: a page or two more or less would send the event stream a new status each time.
  const std::optional<qint64> rss = residentMemory();
  constexpr qint64 kMiB = 1 << 20;
  system[QStringLiteral("process_resident_bytes")] =
      rss ? QJsonValue(static_cast<double>((*rss + kMiB / 2) / kMiB * kMiB)) : QJsonValue();
  return system;
}

}  // namespace

QJsonObject ApiServer::status() const { return statusOf(commands_.snapshot()); }

QJsonObject ApiServer::statusOf(const kv::engine::StatusSnapshot& s) const {
  QJsonObject o;
  o[QStringLiteral("instance")] = InstanceID;
  o[QStringLiteral("recording")] = s.recording;
  // The recording state as the window shows it ("RECORD", "STOP", "DISCO CHEIO", ...).
  o[QStringLiteral("recording_display")] = s.recordingDisplay;
  o[QStringLiteral("start_time")] = s.startTime;
  o[QStringLiteral("player")] = playerJson(s);
  o[QStringLiteral("delay")] = delayJson(s);
  o[QStringLiteral("countdown")] = countdownJson(s);
  o[QStringLiteral("buffer")] = bufferJson(s);
  o[QStringLiteral("input")] = inputJson(s);
  o[QStringLiteral("lock")] = lockJson(s);
  o[QStringLiteral("skip")] = skipJson(s);
  o[QStringLiteral("stream")] = streamJson(s);
  o[QStringLiteral("dropped_frames")] = droppedFramesJson(s);
  o[QStringLiteral("previews")] = previewsJson(s);
  QJsonObject clocks;
  clocks[QStringLiteral("input")] = s.inputClock;
  clocks[QStringLiteral("output")] = s.outputClock;
  o[QStringLiteral("clocks")] = clocks;
  o[QStringLiteral("system")] = systemJson(s);
  return o;
}

HttpResponse ApiServer::statusRequest(const HttpRequest&, const Route&) {
  QJsonObject o = status();
  o[QStringLiteral("meters")] = monitor_->meters();
  return json(200, o);
}

HttpResponse ApiServer::previewRequest(const HttpRequest& request, const Route&) { return monitor_->picture(request); }

}  // namespace kv::remote
