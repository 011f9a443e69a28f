// GET /metrics: the status and the process's figures in the Prometheus text format.
#include "remote/ApiServer.h"

#include "config/funcoes.h"
#include "remote/ApiInternal.h"
#include "remote/ConfidenceMonitor.h"
#include "sysmon/SystemMonitor.h"

#include <cmath>
#include <memory>

namespace kv::remote {

namespace {

// One Prometheus metric: HELP, TYPE and its samples.
class Metrics {
 public:
  // Call this once per metric name, before its samples. A metric with several label sets has one
  // family call followed by one sample call per set, because the format allows a single HELP and
  // TYPE per name.
  void family(const char* name, const char* type, const char* help) {
    text_ += QByteArray("# HELP ") + name + ' ' + help + "\n# TYPE " + name + ' ' + type + '\n';
  }
  // `labels` is the finished text between the braces, such as action="Fade", and is written as it
  // stands, so the caller supplies the quotes.
  void sample(const char* name, double value, const QByteArray& labels = {}) {
    text_ += name;
    if (!labels.isEmpty()) text_ += '{' + labels + '}';
    // Fifteen significant digits keep whole numbers below 10^15 exact; the default of six would
    // turn 1234567890 into 1.23457e+09. Infinities are written as NaN too.
    text_ += ' ' + (std::isfinite(value) ? QByteArray::number(value, 'g', 15) : QByteArray("NaN")) + '\n';
  }
  void single(const char* name, const char* type, const char* help, double value) {
    family(name, type, help);
    sample(name, value);
  }
  QByteArray text() const { return text_; }

 private:
  QByteArray text_;
};

double processCpuSeconds() {
  // Created on the first call and kept for later scrapes.
  static const std::unique_ptr<SystemSource> system = LinuxSystemSource();
  const std::optional<ProcessTimes> t = system->ReadProcessTimes();
  // Kernel and user time are added before scaling: 25000000 + 5000000 units give 3.0 seconds. A
  // failed read gives 0.
  return t ? static_cast<double>(t->kernel + t->user) / 1e7 : 0.0;  // 100 ns units
}

}  // namespace

// Takes one snapshot and derives the JSON from it, so the figures read from `s` and those read
// directly from `snapshot` describe the same moment. The JSON keys are looked up by text: a key
// missing from statusOf's result raises no error but yields an empty object, 0 or false, so
// renaming one there must be matched here.
QByteArray ApiServer::metrics() {
  const kv::engine::StatusSnapshot snapshot = commands_.snapshot();
  const QJsonObject s = statusOf(snapshot);
  const QJsonObject player = s[QStringLiteral("player")].toObject();
  const QJsonObject delay = s[QStringLiteral("delay")].toObject();
  const QJsonObject buffer = s[QStringLiteral("buffer")].toObject();
  const QJsonObject stream = s[QStringLiteral("stream")].toObject();
  // Not "instance": Prometheus gives that label to the scrape target.
  const QByteArray inst = "number=\"" + QByteArray::number(InstanceID) + '"';

  Metrics m;
  m.family("kestrava_instance_info", "gauge", "The instance number of this station.");
  // The value is a constant 1; the information is in the label.
  m.sample("kestrava_instance_info", 1, inst);
  m.single("kestrava_recording", "gauge", "1 while the delay buffer is being recorded.",
            s[QStringLiteral("recording")].toBool() ? 1 : 0);
  m.single("kestrava_player_state", "gauge",
            "State of the delayed player: -1 error, 0 closed, 1 stopped, 2 paused, 3 running, 4 break.",
            player[QStringLiteral("state_code")].toInt());
  m.single("kestrava_playing_buffer", "gauge", "1 from PLAY until STOP.",
            player[QStringLiteral("playing_buffer")].toBool() ? 1 : 0);
  m.single("kestrava_delay_set_seconds", "gauge", "The delay typed in the delay edit.",
            delay[QStringLiteral("set_seconds")].toDouble());
  m.single("kestrava_delay_deficit_seconds", "gauge",
            "Seconds the delay on air lacks of the delay to keep; the rebuild earns them back.",
            delay[QStringLiteral("deficit_seconds")].toDouble());
  m.single("kestrava_delay_rebuilding", "gauge", "1 while the rebuild earns back the delay to keep.",
            delay[QStringLiteral("rebuilding")].toBool() ? 1 : 0);
  const QJsonValue lag = delay[QStringLiteral("measured_seconds")];
  m.single("kestrava_lag_seconds", "gauge", "How far the output runs behind the input (NaN while no picture goes out).",
            lag.isDouble() ? lag.toDouble() : std::nan(""));
  // As with the lag, an unknown length is NaN, while 0 means an empty buffer.
  const QJsonValue available = buffer[QStringLiteral("available_seconds")];
  m.single("kestrava_buffer_length_seconds", "gauge", "Media held in the delay buffer.",
            available.isDouble() ? available.toDouble() : std::nan(""));
  const QJsonObject input = s[QStringLiteral("input")].toObject();
  m.single("kestrava_input_lost", "gauge", "1 while the input is lost and the buffer records black.",
            input[QStringLiteral("lost")].toBool() ? 1 : 0);
  m.single("kestrava_input_losses_total", "counter", "Times the input was lost while recording.",
            input[QStringLiteral("losses")].toDouble());
  m.single("kestrava_buffer_in_point_seconds", "gauge", "The player's in point on the buffer.",
            buffer[QStringLiteral("in_point")].toDouble());
  // The status carries the error as text; having a string there is what sets the flag, whatever it
  // says.
  m.single("kestrava_buffer_write_error", "gauge", "1 while the delay buffer cannot be written (a full or failing disk).",
            buffer[QStringLiteral("error")].isString() ? 1 : 0);
  m.single("kestrava_buffer_write_failures_total", "counter", "Times writing the delay buffer failed in this recording.",
            buffer[QStringLiteral("write_failures")].toDouble());
  m.single("kestrava_position_seconds", "gauge", "The player's position on the buffer.",
            player[QStringLiteral("position")].toDouble());
  m.single("kestrava_countdown_seconds", "gauge", "Seconds left before the automatic PLAY (0 when none).",
            s[QStringLiteral("countdown")].toObject()[QStringLiteral("seconds")].toDouble());
  m.single("kestrava_locked", "gauge", "1 while the transport is locked.",
            s[QStringLiteral("lock")].toObject()[QStringLiteral("locked")].toBool() ? 1 : 0);

  m.family("kestrava_dropped_frames_total", "counter", "Frames dropped or skipped, per queue.");
  const QJsonObject dropped = s[QStringLiteral("dropped_frames")].toObject();
  // Each key of dropped_frames becomes a queue label, so a queue added to the status shows up here
  // without a change. The family line stands outside the loop to be written once.
  for (auto it = dropped.begin(); it != dropped.end(); ++it)
    m.sample("kestrava_dropped_frames_total", it.value().toDouble(), "queue=\"" + it.key().toLatin1() + '"');

  // Only eMS_Running counts as up. Connecting and broken both give 0 here and are told apart by
  // kestrava_stream_state.
  m.single("kestrava_stream_up", "gauge", "1 while the stream transmits.",
            stream[QStringLiteral("state_code")].toInt() == eMS_Running ? 1 : 0);
  m.single("kestrava_stream_state", "gauge",
            "State of the stream writer: -1 error, 0 closed or none, 1 connecting, 3 transmitting, 4 broken.",
            stream[QStringLiteral("state_code")].toInt());
  // Counted by the callback the constructor hands to watchStreamStatus; without that hook it stays
  // 0.
  m.single("kestrava_stream_reconnects_total", "counter", "Streams rebuilt by the automatic reconnection.",
            static_cast<double>(streamReconnects_));

  // refuseWithoutToken does the counting. This path needs the token as well, so a refused scrape
  // appears in the next accepted one.
  m.single("kestrava_api_unauthorized_requests_total", "counter", "API requests refused for a missing or wrong token.",
            static_cast<double>(unauthorized_));

  // The sampler is a member because the load is measured between two calls; one created here would
  // have no earlier scrape to compare with.
  m.single("kestrava_cpu_machine_percent", "gauge", "Processor load of the whole machine since the previous scrape.",
            systemSampler_->GetTotalCpuUsagePercentage());
  m.single("process_cpu_seconds_total", "counter", "Processor time of this process.", processCpuSeconds());
  // When the figure cannot be read the metric is left out, since 0 would look like a real
  // measurement.
  if (const auto rss = residentMemory())
    m.single("process_resident_memory_bytes", "gauge", "Resident memory of this process.", static_cast<double>(*rss));
  // Both actions share one family, and their labels are spelled as skipActionName spells flags 1
  // and 2.
  m.family("kestrava_skips_applied_total", "counter", "Skips applied to the delayed output, per action.");
  m.sample("kestrava_skips_applied_total", static_cast<double>(snapshot.skip.appliedBypass), "action=\"ByPass\"");
  m.sample("kestrava_skips_applied_total", static_cast<double>(snapshot.skip.appliedFade), "action=\"Fade\"");
  m.single("kestrava_skip_list_length", "gauge", "Entries in the skip list.", static_cast<double>(snapshot.skip.listLength));
  // Read once so that both memory gauges come from the same sample.
  const TMemoryInfo mem = systemSampler_->GetSystemMemoryInfo();
  m.single("kestrava_memory_load_percent", "gauge", "Physical memory in use on the machine.", mem.MemoryLoad);
  m.single("kestrava_memory_available_bytes", "gauge", "Physical memory available without swapping.",
            static_cast<double>(mem.AvailPhys));
  // The monitor's text is appended unchanged. Every line above ends in a newline, so it starts on
  // a fresh one; its metric names must differ from those used here.
  return m.text() + monitor_->metricsText();
}

// The version in the content type is that of the text format, which tells Prometheus how to parse
// the body.
HttpResponse ApiServer::metricsRequest(const HttpRequest&, const Route&) {
  HttpResponse response;
  response.contentType = "text/plain; version=0.0.4; charset=utf-8";
  response.body = metrics();
  return response;
}

}  // namespace kv::remote
