#include "remote/ApiServer.h"

#include "config/funcoes.h"
#include "engine/InstanceState.h"
#include "platform/TimeTexts.h"
#include "ui/Dialogs.h"
#include "platform/Log.h"
#include "remote/ApiToken.h"
#include "remote/ApiTls.h"
#include "remote/ConfidenceMonitor.h"
#include "remote/HttpServer.h"
#include "skip/SkipList.h"
#include "skip/TFrmSkip.h"
#include "sysmon/SystemMonitor.h"

#include <QApplication>
#include <QDateTime>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTime>
#include <QTimer>

#include <unistd.h>

#include <cmath>
#include <mutex>
#include <optional>

// The page's files live in this library's resources; a static library's resource object is
// linked only when something names it, and the macro may not be used inside a namespace.
static void registerOperatorPage() { Q_INIT_RESOURCE(operator_page); }

namespace kv::remote {

// A change of the skip list as a request asks it.
struct SkipChange {
  bool append = false;        // POST: a new entry; DELETE: one entry (index) or all
  std::optional<int> index;
  double in = 0;
  double out = 0;
  int flag = 0;
  // "last": the span from that many seconds before the newest picture in the buffer up to it,
  // measured when the request arrives (what just went out live, marked with one press).
  std::optional<double> last;
};

namespace {

constexpr std::string_view kLog = "api";
// A slow event reader may have this much waiting to be sent before it is dropped.
constexpr qint64 kMaxPendingEventBytes = 1 << 20;
// A comment line every so often lets a client (and we) notice a dead connection.
constexpr qint64 kPingIntervalMs = 15000;

QString playerStateText(eMState state) { return GetStateString(static_cast<uint32_t>(state)); }

QString skipActionName(int flag) {
  switch (flag) {
    case 1: return QStringLiteral("ByPass");
    case 2: return QStringLiteral("Fade");
    default: return QStringLiteral("None");
  }
}

// Entry 0 when it is the skip being applied (the list step or an editor close made it so).
QJsonValue activeSkipIndex() {
  if (SkipArray.empty() || skip_flag.load() == 0) return QJsonValue();
  const SkipEntry& e = SkipArray.front();
  if (kv::skip::EntryIn(e) == Skip_IN.load() && kv::skip::EntryOut(e) == Skip_OUT.load() &&
      kv::skip::EntryAction(e) == skip_flag.load())
    return 0;
  return QJsonValue();
}

QJsonObject skipList() {
  QJsonArray list;
  for (size_t i = 0; i < SkipArray.size(); ++i) {
    QJsonObject e = kv::skip::EntryJson(SkipArray[i], static_cast<int>(i));
    e[QStringLiteral("overlaps_next")] = CheckIntegrigadeArray(static_cast<int>(i));
    list.append(e);
  }
  QJsonObject active;
  active[QStringLiteral("index")] = activeSkipIndex();
  active[QStringLiteral("action")] = skipActionName(skip_flag.load());
  active[QStringLiteral("in")] = Skip_IN.load();
  active[QStringLiteral("out")] = Skip_OUT.load();
  active[QStringLiteral("in_timecode")] = DBLTime2Timecode(Skip_IN.load());
  active[QStringLiteral("out_timecode")] = DBLTime2Timecode(Skip_OUT.load());
  active[QStringLiteral("in_captured")] = kv::skip::CaptureTimeJson(Skip_IN.load());
  active[QStringLiteral("out_captured")] = kv::skip::CaptureTimeJson(Skip_OUT.load());
  active[QStringLiteral("black")] = InBlack.load();
  return QJsonObject{{QStringLiteral("skips"), list},
                     {QStringLiteral("length"), static_cast<int>(SkipArray.size())},
                     {QStringLiteral("active"), active},
                     {QStringLiteral("editor_open"), FrmSkip != nullptr},
                     {QStringLiteral("applied_bypass"), static_cast<double>(kv::skip::AppliedCount(1))},
                     {QStringLiteral("applied_fade"), static_cast<double>(kv::skip::AppliedCount(2))}};
}

HttpResponse json(int status, const QJsonObject& o) {
  HttpResponse r;
  r.status = status;
  r.body = QJsonDocument(o).toJson(QJsonDocument::Compact) + '\n';
  return r;
}

HttpResponse wrongMethod(const char* allowed) {
  HttpResponse response = errorResponse(405, QStringLiteral("use %1").arg(QLatin1String(allowed)));
  response.headers.append(qMakePair(QByteArray("Allow"), QByteArray(allowed)));
  return response;
}

// A JSON object body, or why not. An empty body is an empty object.
std::optional<QString> readBody(const QByteArray& body, QJsonObject& object) {
  if (body.trimmed().isEmpty()) return std::nullopt;
  QJsonParseError error{};
  const QJsonDocument doc = QJsonDocument::fromJson(body, &error);
  if (error.error != QJsonParseError::NoError)
    return QStringLiteral("malformed JSON body: %1 at offset %2").arg(error.errorString()).arg(error.offset);
  if (!doc.isObject()) return QStringLiteral("the body must be a JSON object");
  object = doc.object();
  return std::nullopt;
}

std::optional<QString> onlyFields(const QJsonObject& o, const QStringList& allowed) {
  for (auto it = o.begin(); it != o.end(); ++it)
    if (!allowed.contains(it.key())) return QStringLiteral("unexpected field \"%1\"").arg(it.key());
  return std::nullopt;
}

// The delay as the delay edit would take it: digits with one decimal separator, at most the
// edit's eight characters. A JSON number is written with a point.
std::optional<QString> delayText(const QJsonValue& v, QString* error) {
  QString text;
  if (v.isDouble()) {
    const double d = v.toDouble();
    if (!std::isfinite(d) || d < 0 || d > 99999) {
      *error = QStringLiteral("\"delay\" must be between 0 and 99999 seconds");
      return std::nullopt;
    }
    text = QString::number(d, 'f', 2);
  } else if (v.isString()) {
    text = v.toString();
  } else {
    *error = QStringLiteral("\"delay\" must be a text such as \"5,00\" or a number of seconds");
    return std::nullopt;
  }
  static const QRegularExpression shape(QStringLiteral("^[0-9]+([.,][0-9]*)?$"));
  if (text.size() > 8 || !shape.match(text).hasMatch()) {
    *error = QStringLiteral("\"delay\" must be seconds with at most one decimal separator and 8 characters, such as \"5,00\"");
    return std::nullopt;
  }
  return text;
}

double processCpuSeconds() {
  static const std::unique_ptr<SystemSource> system = LinuxSystemSource();
  const std::optional<ProcessTimes> t = system->ReadProcessTimes();
  return t ? static_cast<double>(t->kernel + t->user) / 1e7 : 0.0;  // 100 ns units
}

std::optional<qint64> residentMemory() {
  QFile f(QStringLiteral("/proc/self/statm"));
  if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
  const QList<QByteArray> fields = f.readAll().split(' ');
  if (fields.size() < 2) return std::nullopt;
  bool ok = false;
  const qint64 pages = fields[1].toLongLong(&ok);
  if (!ok) return std::nullopt;
  return pages * ::sysconf(_SC_PAGESIZE);
}

// The operator page's files: the path served and the resource it comes from.
struct PageFile {
  const char* path;
  const char* resource;
  const char* contentType;
};
constexpr PageFile kPageFiles[] = {
    {"/", ":/operator/index.html", "text/html; charset=utf-8"},
    {"/kestrava.js", ":/operator/kestrava.js", "text/javascript; charset=utf-8"},
    {"/kestrava.css", ":/operator/kestrava.css", "text/css; charset=utf-8"},
    {"/kestrava.svg", ":/operator/kestrava.svg", "image/svg+xml"},
};

// The page may load only its own files and talk only to this server: no inline script, no
// other origin, no frame around it (clickjacking of the transport buttons).
constexpr const char* kPagePolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' blob:; connect-src 'self'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// One Prometheus metric: HELP, TYPE and its samples.
class Metrics {
 public:
  void family(const char* name, const char* type, const char* help) {
    text_ += QByteArray("# HELP ") + name + ' ' + help + "\n# TYPE " + name + ' ' + type + '\n';
  }
  void sample(const char* name, double value, const QByteArray& labels = {}) {
    text_ += name;
    if (!labels.isEmpty()) text_ += '{' + labels + '}';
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

// The buttons the API clicks: the command's path, the window's command and its caption.
struct ButtonRoute {
  const char* path;
  kv::engine::ButtonCommand kv::engine::OperatorCommands::*command;
  const char* caption;
};
constexpr ButtonRoute kButtonRoutes[] = {
    {"/api/v1/recording/start", &kv::engine::OperatorCommands::record, "START"},
    {"/api/v1/recording/stop", &kv::engine::OperatorCommands::stopRecording, "STOP (recording)"},
    {"/api/v1/transport/play", &kv::engine::OperatorCommands::play, "PLAY"},
    {"/api/v1/transport/pause", &kv::engine::OperatorCommands::pause, "PAUSE"},
    {"/api/v1/transport/stop", &kv::engine::OperatorCommands::stop, "STOP"},
    {"/api/v1/transport/rewind", &kv::engine::OperatorCommands::rewind, "<<"},
    {"/api/v1/transport/forward", &kv::engine::OperatorCommands::forward, ">>"},
};

QJsonValue optionalNumber(const std::optional<double>& v) { return v ? QJsonValue(*v) : QJsonValue(); }

// Reads the fields of `body` into `change`; why not, when they are not a valid change.
std::optional<QString> readSkipChange(const QJsonObject& body, SkipChange& change) {
  if (!change.append) return onlyFields(body, {});
  if (const auto error = onlyFields(body, {QStringLiteral("in"), QStringLiteral("out"), QStringLiteral("last"),
                                           QStringLiteral("action")}))
    return error;
  if (body.contains(QStringLiteral("last"))) {
    if (body.contains(QStringLiteral("in")) || body.contains(QStringLiteral("out")))
      return QStringLiteral("give either \"last\" or \"in\" and \"out\"");
    const QJsonValue v = body.value(QStringLiteral("last"));
    if (!v.isDouble() || !std::isfinite(v.toDouble()) || v.toDouble() <= 0 || v.toDouble() > ApiServer::kMaxLastSeconds)
      return QStringLiteral("\"last\" must be seconds, more than 0 and at most %1").arg(ApiServer::kMaxLastSeconds);
    change.last = v.toDouble();
  } else {
    const QJsonValue vin = body.value(QStringLiteral("in"));
    const QJsonValue vout = body.value(QStringLiteral("out"));
    if (!vin.isDouble() || !vout.isDouble()) return QStringLiteral("\"in\" and \"out\" must be positions in seconds");
    change.in = vin.toDouble();
    change.out = vout.toDouble();
    if (!std::isfinite(change.in) || !std::isfinite(change.out) || change.in < 0 || change.out > 7 * 86400.0)
      return QStringLiteral("\"in\" and \"out\" must be positions from 0 to 604800 seconds");
    if (change.out <= change.in) return QStringLiteral("\"out\" must be after \"in\"");
  }
  const QString action = body.value(QStringLiteral("action")).toString();
  if (action.compare(QLatin1String("ByPass"), Qt::CaseInsensitive) == 0) change.flag = 1;
  else if (action.compare(QLatin1String("Fade"), Qt::CaseInsensitive) == 0) change.flag = 2;
  else return QStringLiteral("\"action\" must be \"ByPass\" or \"Fade\"");
  return std::nullopt;
}

// A change of the list refused (409), with the list as it stays.
HttpResponse skipRefusal(const QString& text) {
  QJsonObject o = skipList();
  o[QStringLiteral("ok")] = false;
  o[QStringLiteral("error")] = text;
  return json(409, o);
}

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
  skip[QStringLiteral("action")] = skipActionName(skip_flag.load());
  skip[QStringLiteral("in")] = Skip_IN.load();
  skip[QStringLiteral("out")] = Skip_OUT.load();
  skip[QStringLiteral("black")] = InBlack.load();
  skip[QStringLiteral("active_index")] = activeSkipIndex();
  skip[QStringLiteral("list_length")] = static_cast<int>(SkipArray.size());
  skip[QStringLiteral("editor_open")] = FrmSkip != nullptr;
  // Raised by every change of the list, so a reader knows when to read it again.
  skip[QStringLiteral("list_revision")] = static_cast<double>(kv::skip::ListRevision());
  // The countdown panel of a Fade, as the window shows it.
  QJsonObject fadeCountdown;
  fadeCountdown[QStringLiteral("visible")] = s.skipCountdownVisible;
  fadeCountdown[QStringLiteral("label")] = s.skipCountdownVisible ? s.skipCountdownLabel : QString();
  fadeCountdown[QStringLiteral("text")] = s.skipCountdownVisible ? s.skipCountdownText : QString();
  skip[QStringLiteral("countdown")] = fadeCountdown;
  return skip;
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

ApiServer::ApiServer(kv::engine::OperatorCommands commands, QByteArray token, QObject* parent)
    : QObject(parent),
      commands_(std::move(commands)),
      token_(std::move(token)),
      http_(new HttpServer([this](const HttpRequest& r) { return handle(r); }, this)),
      eventTimer_(new QTimer(this)),
      systemSampler_(std::make_unique<TSystemSampler>(LinuxSystemSource())),
      monitor_(new ConfidenceMonitor(commands_.pictureSource, this)) {
  static std::once_flag page;
  std::call_once(page, registerOperatorPage);
  // The token is checked as soon as a request's headers are in, so a request without it is
  // answered and closed before its body could hold a slot.
  http_->setHeadCheck([this](const HttpRequest& r) -> std::optional<HttpResponse> {
    if (isPageFile(r.path)) return std::nullopt;
    return refuseWithoutToken(r);
  });
  eventTimer_->setInterval(kEventIntervalMs);
  connect(eventTimer_, &QTimer::timeout, this, &ApiServer::sendEvents);
  // The automatic reconnection announces each rebuild in the status edit and nowhere else.
  if (commands_.watchStreamStatus)
    commands_.watchStreamStatus(this, [this](const QString& text) {
      if (text.compare(QLatin1String("ReInicializando"), Qt::CaseInsensitive) == 0) ++streamReconnects_;
    });
}

ApiServer::~ApiServer() {
  for (QTcpSocket* s : std::as_const(eventClients_)) s->abort();
}

bool ApiServer::listen(const QHostAddress& address, quint16 port, QString* error) {
  return http_->listen(address, port, error);
}

void ApiServer::useTls(const QSslCertificate& certificate, const QSslKey& key) { http_->useTls(certificate, key); }

quint16 ApiServer::port() const { return http_->port(); }

QJsonObject ApiServer::status() const {
  const kv::engine::StatusSnapshot s = commands_.snapshot();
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
  o[QStringLiteral("stream")] = streamStatus(s);
  o[QStringLiteral("dropped_frames")] = droppedFramesJson(s);
  o[QStringLiteral("previews")] = previewsJson(s);
  QJsonObject clocks;
  clocks[QStringLiteral("input")] = s.inputClock;
  clocks[QStringLiteral("output")] = s.outputClock;
  o[QStringLiteral("clocks")] = clocks;
  o[QStringLiteral("system")] = systemJson(s);
  return o;
}

QByteArray ApiServer::metrics() {
  const QJsonObject s = status();
  const QJsonObject player = s[QStringLiteral("player")].toObject();
  const QJsonObject delay = s[QStringLiteral("delay")].toObject();
  const QJsonObject buffer = s[QStringLiteral("buffer")].toObject();
  const QJsonObject stream = s[QStringLiteral("stream")].toObject();
  // Not "instance": Prometheus gives that label to the scrape target.
  const QByteArray inst = "number=\"" + QByteArray::number(InstanceID) + '"';

  Metrics m;
  m.family("kestrava_instance_info", "gauge", "The instance number of this station.");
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
  for (auto it = dropped.begin(); it != dropped.end(); ++it)
    m.sample("kestrava_dropped_frames_total", it.value().toDouble(), "queue=\"" + it.key().toLatin1() + '"');

  m.single("kestrava_stream_up", "gauge", "1 while the stream transmits.",
            stream[QStringLiteral("state_code")].toInt() == eMS_Running ? 1 : 0);
  m.single("kestrava_stream_state", "gauge",
            "State of the stream writer: -1 error, 0 closed or none, 1 connecting, 3 transmitting, 4 broken.",
            stream[QStringLiteral("state_code")].toInt());
  m.single("kestrava_stream_reconnects_total", "counter", "Streams rebuilt by the automatic reconnection.",
            static_cast<double>(streamReconnects_));

  m.single("kestrava_api_unauthorized_requests_total", "counter", "API requests refused for a missing or wrong token.",
            static_cast<double>(unauthorized_));

  m.single("kestrava_cpu_machine_percent", "gauge", "Processor load of the whole machine since the previous scrape.",
            systemSampler_->GetTotalCpuUsagePercentage());
  m.single("process_cpu_seconds_total", "counter", "Processor time of this process.", processCpuSeconds());
  if (const auto rss = residentMemory())
    m.single("process_resident_memory_bytes", "gauge", "Resident memory of this process.", static_cast<double>(*rss));
  m.family("kestrava_skips_applied_total", "counter", "Skips applied to the delayed output, per action.");
  m.sample("kestrava_skips_applied_total", static_cast<double>(kv::skip::AppliedCount(1)), "action=\"ByPass\"");
  m.sample("kestrava_skips_applied_total", static_cast<double>(kv::skip::AppliedCount(2)), "action=\"Fade\"");
  m.single("kestrava_skip_list_length", "gauge", "Entries in the skip list.", static_cast<double>(SkipArray.size()));
  const TMemoryInfo mem = systemSampler_->GetSystemMemoryInfo();
  m.single("kestrava_memory_load_percent", "gauge", "Physical memory in use on the machine.", mem.MemoryLoad);
  m.single("kestrava_memory_available_bytes", "gauge", "Physical memory available without swapping.",
            static_cast<double>(mem.AvailPhys));
  return m.text() + monitor_->metricsText();
}

bool ApiServer::isPageFile(const QByteArray& path) {
  for (const PageFile& f : kPageFiles)
    if (path == f.path) return true;
  return false;
}

std::optional<HttpResponse> ApiServer::refuseWithoutToken(const HttpRequest& r) {
  const QByteArray authorization = r.header("authorization");
  const bool hasBearer = authorization.size() > 7 && authorization.left(7).toLower() == "bearer ";
  if (hasBearer && TokenMatches(authorization.mid(7).trimmed(), token_)) return std::nullopt;
  ++unauthorized_;
  unauthorizedLog_.note(QStringLiteral("request %1 %2 from %3 refused: %4 token")
                             .arg(QString::fromLatin1(r.method), QString::fromLatin1(r.path.left(80)),
                                  r.peer.toString(), hasBearer ? QStringLiteral("wrong") : QStringLiteral("no")));
  HttpResponse response = errorResponse(401, QStringLiteral("a valid bearer token is required"));
  response.headers.append(qMakePair(QByteArray("WWW-Authenticate"), QByteArray("Bearer realm=\"kestrava\"")));
  return response;
}

HttpResponse ApiServer::handle(const HttpRequest& r) {
  // The page itself carries no secret: a browser loads it without the token, which the page then
  // asks for. Everything else needs the token.
  for (const PageFile& f : kPageFiles) {
    if (r.path != f.path) continue;
    if (r.method != "GET") {
      HttpResponse response = errorResponse(405, QStringLiteral("use GET"));
      response.headers.append(qMakePair(QByteArray("Allow"), QByteArray("GET")));
      return response;
    }
    return pageFile(f.resource, f.contentType);
  }
  // Before anything else: a request without the token learns nothing, not even which paths exist.
  if (std::optional<HttpResponse> refusal = refuseWithoutToken(r)) return *refusal;

  const QString path = QString::fromLatin1(r.path);
  const bool get = r.method == "GET";

  if (path == QLatin1String("/api/v1/status")) {
    if (!get) return wrongMethod("GET");
    QJsonObject o = status();
    o[QStringLiteral("meters")] = monitor_->meters();
    return json(200, o);
  }
  if (ConfidenceMonitor::servesPath(r.path)) return monitor_->picture(r);
  if (path == QLatin1String("/metrics")) {
    if (!get) return wrongMethod("GET");
    HttpResponse response;
    response.contentType = "text/plain; version=0.0.4; charset=utf-8";
    response.body = metrics();
    return response;
  }
  if (path == QLatin1String("/api/v1/events")) {
    if (!get) return wrongMethod("GET");
    if (eventClients_.size() >= kMaxEventClients)
      return errorResponse(503, QStringLiteral("too many event stream clients (at most %1)").arg(kMaxEventClients));
    HttpResponse response;
    response.contentType = "text/event-stream; charset=utf-8";
    response.adopt = [this](QTcpSocket* s) { adoptEventClient(s); };
    return response;
  }
  if (path == QLatin1String("/api/v1/skips") || path.startsWith(QLatin1String("/api/v1/skips/")) ||
      path == QLatin1String("/api/v1/skip"))
    return skipsRequest(r, path);
  if (commandHandler(path)) {
    if (r.method != "POST") return wrongMethod("POST");
    QJsonObject body;
    if (const auto error = readBody(r.body, body)) return errorResponse(400, *error);
    return command(r.path, body);
  }
  return errorResponse(404, QStringLiteral("no such endpoint: %1").arg(path.left(200)));
}

HttpResponse ApiServer::skipsRequest(const HttpRequest& r, const QString& path) {
  const bool get = r.method == "GET";
  if (path == QLatin1String("/api/v1/skips/record")) {
    if (!get) return wrongMethod("GET");
    return json(200, QJsonObject{{QStringLiteral("record"), kv::skip::ReadRecord()}});
  }
  const bool list = path == QLatin1String("/api/v1/skips");
  const bool legacy = path == QLatin1String("/api/v1/skip");
  std::optional<int> index;
  if (!list && !legacy) {
    const QString rest = path.mid(QStringLiteral("/api/v1/skips/").size());
    static const QRegularExpression number(QStringLiteral("^[0-9]{1,6}$"));
    if (!number.match(rest).hasMatch()) return errorResponse(404, QStringLiteral("no such endpoint: %1").arg(path.left(200)));
    index = rest.toInt();
    if (r.method != "DELETE") return wrongMethod("DELETE");
  }
  if (legacy && r.method != "POST") return wrongMethod("POST");
  if (list && get) return json(200, skipList());
  if (list && r.method != "POST" && r.method != "DELETE") return wrongMethod("GET, POST, DELETE");

  // A change of the list.
  QJsonObject body;
  if (const auto error = readBody(r.body, body)) return errorResponse(400, *error);
  SkipChange change;
  change.append = r.method == "POST";
  change.index = index;
  if (const auto error = readSkipChange(body, change)) return errorResponse(400, *error);
  if (!commands_.acceptsCommands()) return errorResponse(503, QStringLiteral("the instance is starting or closing"));
  // The operator is editing the list: it stays as the editor shows it until the editor closes.
  if (FrmSkip || skip_disable)
    return skipRefusal(QStringLiteral("the skip editor (EDIT SKIP) is open on the station: the skip list cannot change until it is closed"));
  if (QApplication::activeModalWidget())
    return skipRefusal(QStringLiteral("a dialog is open on the station; commands wait until it is closed"));
  return applySkipChange(change);
}

HttpResponse ApiServer::applySkipChange(SkipChange change) {
  if (change.last) {
    // The player holds the buffer's time line only from PLAY to STOP, as for EDIT SKIP.
    const kv::engine::PlayerTimeline t = commands_.timeline();
    const double end = t.outPoint > t.inPoint ? t.outPoint : t.duration;
    if (!t.playingBuffer || !(end > t.inPoint))
      return skipRefusal(QStringLiteral("the delayed output is not playing the buffer: there is nothing to mark yet"));
    change.out = end;
    change.in = std::max(t.inPoint, end - *change.last);
  }
  if (change.append) {
    kv::skip::AddEntry(kv::skip::MakeEntry(change.in, change.out, change.flag), kv::skip::Origin::Api);
    kv::log::info(kLog, QStringLiteral("skip %1 %2 to %3 added by the remote API")
                            .arg(kv::skip::ActionCaption(change.flag))
                            .arg(change.in)
                            .arg(change.out));
  } else if (change.index) {
    if (!kv::skip::RemoveEntry(*change.index, kv::skip::Origin::Api))
      return errorResponse(404, QStringLiteral("no skip at index %1 (the list has %2)").arg(*change.index).arg(SkipArray.size()));
    kv::log::info(kLog, QStringLiteral("skip %1 removed by the remote API").arg(*change.index));
  } else {
    kv::skip::ClearEntries(kv::skip::Origin::Api);
    kv::log::info(kLog, QStringLiteral("skip list cleared by the remote API"));
  }
  // As when the editor closes: entry 0 is the active skip at once, and a list emptied leaves
  // no skip applied.
  kv::skip::LoadActiveFromFirst();
  QJsonObject o = skipList();
  o[QStringLiteral("ok")] = true;
  o[QStringLiteral("status")] = status();
  return json(200, o);
}

HttpResponse ApiServer::pageFile(const char* resource, const char* contentType) {
  QFile f{QString::fromLatin1(resource)};
  if (!f.open(QIODevice::ReadOnly)) return errorResponse(500, QStringLiteral("the operator page is missing from this build"));
  HttpResponse response;
  response.contentType = contentType;
  response.body = f.readAll();
  response.headers.append(qMakePair(QByteArray("Content-Security-Policy"), QByteArray(kPagePolicy)));
  response.headers.append(qMakePair(QByteArray("X-Content-Type-Options"), QByteArray("nosniff")));
  response.headers.append(qMakePair(QByteArray("X-Frame-Options"), QByteArray("DENY")));
  response.headers.append(qMakePair(QByteArray("Referrer-Policy"), QByteArray("no-referrer")));
  return response;
}

QStringList ApiServer::runCapturingBoxes(const std::function<void()>& handler) {
  QStringList texts;
  const kv::ui::Answerer previous = kv::ui::currentAnswerer();
  // Whatever a handler asks, the remote caller cannot answer: the cautious button is taken
  // (Cancel, No), and a plain message is only reported.
  kv::ui::setAnswerer([&texts](const kv::ui::BoxRequest& request) {
    texts << request.text;
    kv::ui::BoxAnswer answer;
    answer.button = QMessageBox::Ok;
    for (QMessageBox::StandardButton b : {QMessageBox::Cancel, QMessageBox::No, QMessageBox::Ok}) {
      if (request.buttons.testFlag(b)) {
        answer.button = b;
        break;
      }
    }
    if (request.kind == kv::ui::BoxKind::InputText || request.kind == kv::ui::BoxKind::InputPassword)
      answer.button = QMessageBox::Cancel;
    return answer;
  });
  struct Restore {
    kv::ui::Answerer a;
    ~Restore() { kv::ui::setAnswerer(std::move(a)); }
  } restore{previous};
  handler();
  return texts;
}

ApiServer::CommandHandler ApiServer::commandHandler(const QString& path) {
  struct Route {
    const char* path;
    CommandHandler handler;
  };
  static const Route routes[] = {
      {"/api/v1/recording/start", &ApiServer::buttonCommand}, {"/api/v1/recording/stop", &ApiServer::buttonCommand},
      {"/api/v1/transport/play", &ApiServer::buttonCommand},  {"/api/v1/transport/pause", &ApiServer::buttonCommand},
      {"/api/v1/transport/stop", &ApiServer::buttonCommand},  {"/api/v1/transport/rewind", &ApiServer::buttonCommand},
      {"/api/v1/transport/forward", &ApiServer::buttonCommand}, {"/api/v1/transport/goto", &ApiServer::goToCommand},
      {"/api/v1/transport/step", &ApiServer::stepCommand},    {"/api/v1/dump", &ApiServer::dumpCommand},
      {"/api/v1/stream/start", &ApiServer::streamCommand},    {"/api/v1/stream/stop", &ApiServer::streamCommand}};
  for (const Route& route : routes)
    if (path == QLatin1String(route.path)) return route.handler;
  return nullptr;
}

HttpResponse ApiServer::command(const QByteArray& route, const QJsonObject& body) {
  const QString path = QString::fromLatin1(route);
  if (!commands_.acceptsCommands()) return errorResponse(503, QStringLiteral("the instance is starting or closing"));
  // A handler that waits (a dialog, a worker) lets the event loop run: a second command then
  // would run inside the first.
  if (inCommand_) return errorResponse(503, QStringLiteral("another command is running"));
  if (QApplication::activeModalWidget())
    return errorResponse(409, QStringLiteral("a dialog is open on the station; commands wait until it is closed"));
  const CommandHandler handler = commandHandler(path);
  if (!handler) return errorResponse(404, QStringLiteral("no such command"));

  inCommand_ = true;
  struct Done {
    bool& flag;
    ~Done() { flag = false; }
  } done{inCommand_};
  return (this->*handler)(path, body);
}

HttpResponse ApiServer::refusal(const QString& text) const {
  return json(409, QJsonObject{{QStringLiteral("ok"), false}, {QStringLiteral("error"), text}, {QStringLiteral("status"), status()}});
}

HttpResponse ApiServer::success() const {
  return json(200, QJsonObject{{QStringLiteral("ok"), true}, {QStringLiteral("status"), status()}});
}

std::optional<QString> ApiServer::buttonRefusal(const kv::engine::ControlState& button, const QString& caption) const {
  if (!button.exists || button.enabled) return std::nullopt;
  const kv::engine::LockState lock = commands_.lock();
  if (!lock.transportEnabledItself || !lock.setupTabsEnabledItself)
    if (button.enabledItself) return QStringLiteral("the transport is locked (%1)").arg(lock.text);
  return QStringLiteral("%1 is not available now").arg(caption);
}

HttpResponse ApiServer::buttonCommand(const QString& path, const QJsonObject& body) {
  const ButtonRoute* route = nullptr;
  for (const ButtonRoute& r : kButtonRoutes)
    if (path == QLatin1String(r.path)) route = &r;
  if (!route) return errorResponse(404, QStringLiteral("no such command"));
  const kv::engine::ButtonCommand& button = commands_.*(route->command);
  if (const auto error = onlyFields(body, {})) return errorResponse(400, *error);
  if (const auto reason = buttonRefusal(button.state(), QLatin1String(route->caption))) return refusal(*reason);
  const QStringList boxes = runCapturingBoxes(button.press);
  if (!boxes.isEmpty()) return refusal(boxes.join(QLatin1Char('\n')));
  // PLAY without a buffer file does nothing on screen; a script must not take that for a start.
  if (route->command == &kv::engine::OperatorCommands::play && commands_.play.state().enabledItself)
    return refusal(QStringLiteral("nothing to play: the delay buffer does not exist yet"));
  kv::log::info(kLog, QStringLiteral("%1 by the remote API").arg(QLatin1String(route->caption)));
  return success();
}

HttpResponse ApiServer::goToCommand(const QString&, const QJsonObject& body) {
  if (const auto error = onlyFields(body, {QStringLiteral("delay"), QStringLiteral("time")})) return errorResponse(400, *error);
  const bool hasDelay = body.contains(QStringLiteral("delay"));
  const bool hasTime = body.contains(QStringLiteral("time"));
  if (hasDelay == hasTime) return errorResponse(400, QStringLiteral("give exactly one of \"delay\" and \"time\""));
  QString delay;
  QString timeOfDay;
  if (hasDelay) {
    QString error;
    const auto t = delayText(body.value(QStringLiteral("delay")), &error);
    if (!t) return errorResponse(400, error);
    delay = *t;
  } else {
    const QJsonValue v = body.value(QStringLiteral("time"));
    timeOfDay = v.toString();
    if (!v.isString() || timeOfDay.size() != 8 || !QTime::fromString(timeOfDay, QStringLiteral("HH:mm:ss")).isValid())
      return errorResponse(400, QStringLiteral("\"time\" must be a time of day as hh:mm:ss, such as \"14:03:27\""));
  }
  if (const auto reason = buttonRefusal(commands_.goTo.state(), QStringLiteral("Go TO"))) return refusal(*reason);
  const QStringList boxes = runCapturingBoxes([&] {
    // The same clicks as the operator's: the edit first, then its text, then Go TO.
    if (hasDelay) commands_.typeDelay(delay);
    else commands_.typeTime(timeOfDay);
    commands_.goTo.press();
  });
  if (!boxes.isEmpty()) return refusal(boxes.join(QLatin1Char('\n')));
  kv::log::info(kLog, QStringLiteral("Go TO %1 by the remote API").arg(hasDelay ? delay : timeOfDay));
  return success();
}

HttpResponse ApiServer::stepCommand(const QString&, const QJsonObject& body) {
  if (const auto error = onlyFields(body, {QStringLiteral("direction"), QStringLiteral("frames")})) return errorResponse(400, *error);
  const QString direction = body.value(QStringLiteral("direction")).toString();
  if (direction != QLatin1String("forward") && direction != QLatin1String("back"))
    return errorResponse(400, QStringLiteral("\"direction\" must be \"forward\" or \"back\""));
  int frames = 1;
  if (body.contains(QStringLiteral("frames"))) {
    const QJsonValue v = body.value(QStringLiteral("frames"));
    const double d = v.toDouble(-1);
    if (!v.isDouble() || d != std::floor(d) || d < 1 || d > kMaxFrameSteps)
      return errorResponse(400, QStringLiteral("\"frames\" must be a whole number from 1 to %1").arg(kMaxFrameSteps));
    frames = static_cast<int>(d);
  }
  // The steps are keyboard actions of the transport panel: the lock stops them like the buttons.
  const kv::engine::LockState lock = commands_.lock();
  if (!lock.transportEnabled) return refusal(QStringLiteral("the transport is locked (%1)").arg(lock.text));
  const std::function<void()>& step = direction == QLatin1String("forward") ? commands_.stepForward : commands_.stepBack;
  for (int i = 0; i < frames; ++i) step();
  return success();
}

HttpResponse ApiServer::dumpCommand(const QString&, const QJsonObject& body) {
  if (const auto error = onlyFields(body, {QStringLiteral("seconds")})) return errorResponse(400, *error);
  std::optional<double> seconds;  // none: the length stored in the settings
  if (body.contains(QStringLiteral("seconds"))) {
    const QJsonValue v = body.value(QStringLiteral("seconds"));
    const double d = v.toDouble();
    // The player dumps in tenths: a length that rounds to nothing is no dump.
    const double tenths = std::round(d * 10) / 10;
    if (!v.isDouble() || !std::isfinite(d) || d <= 0 || d > kMaxDumpSeconds || tenths < 0.1)
      return errorResponse(400, QStringLiteral("\"seconds\" must be a number from 0.1 to %1 (taken in steps of 0.1 s)")
                                    .arg(kMaxDumpSeconds));
    seconds = tenths;
  }
  // Bound by the window; a build whose window has no DUMP must not fall over on the call.
  if (!commands_.dump.state || !commands_.dump.press) return refusal(QStringLiteral("DUMP is not available on this station"));
  if (const auto reason = buttonRefusal(commands_.dump.state(), QStringLiteral("DUMP"))) return refusal(*reason);
  kv::engine::DumpOutcome outcome;
  const QStringList boxes = runCapturingBoxes([&] { outcome = commands_.dump.press(seconds); });
  if (!outcome.done) {
    QString reason = !outcome.refusal.isEmpty() ? outcome.refusal : boxes.join(QLatin1Char('\n'));
    return refusal(reason.isEmpty() ? QStringLiteral("the dump was not done") : reason);
  }
  kv::log::info(kLog, QStringLiteral("DUMP of %1 s by the remote API").arg(outcome.seconds, 0, 'f', 1));
  return json(200, QJsonObject{{QStringLiteral("ok"), true},
                               {QStringLiteral("seconds"), outcome.seconds},
                               {QStringLiteral("status"), status()}});
}

HttpResponse ApiServer::streamCommand(const QString& path, const QJsonObject& body) {
  if (const auto error = onlyFields(body, {})) return errorResponse(400, *error);
  if (const auto reason = toggleStream(path.endsWith(QLatin1String("start")))) return refusal(*reason);
  return success();
}

QJsonObject ApiServer::streamStatus(const kv::engine::StatusSnapshot& s) const {
  QJsonObject o;
  // While a worker runs it alone touches the writer: only the window's display is read then.
  const bool working = s.stream.working;
  o[QStringLiteral("working")] = working;
  o[QStringLiteral("state_code")] = working ? QJsonValue() : QJsonValue(static_cast<int>(s.stream.state));
  o[QStringLiteral("transmitting")] = !working && s.stream.state == eMS_Running;
  o[QStringLiteral("status_text")] = s.streamStatusText;
  o[QStringLiteral("auto_connect")] = s.streamAutoConnect;
  // The event stream asks ten times a second; the store is asked at most once a second.
  const qint64 now = QDateTime::currentMSecsSinceEpoch();
  if (now - destinationReadMs_ >= 1000 || now < destinationReadMs_) {
    destinationReadMs_ = now;
    try {
      destination_ = DisplayUrl(registrar(QStringLiteral("ler"), QStringLiteral("StreamingTx_stream_url"), QString()));
    } catch (const std::exception&) {
      destination_.clear();  // an unreadable setting shows as no destination
    }
  }
  o[QStringLiteral("destination")] = destination_;
  return o;
}

std::optional<QString> ApiServer::toggleStream(bool start) {
  const kv::engine::StreamControl stream = commands_.streamControl();
  if (stream.working) return QStringLiteral("the stream is being started or stopped; try again when it is done");
  if (!commands_.stream.state().enabled) {
    const kv::engine::LockState lock = commands_.lock();
    if (!lock.setupTabsEnabledItself) return QStringLiteral("the station is locked (%1)").arg(lock.text);
    return QStringLiteral("the stream button is not available now");
  }
  // The button toggles: a writer in any state but closed is stopped by it, so each command
  // clicks only when the click does what it names.
  const bool on = stream.writerExists && stream.state != eMS_Closed;
  if (start && on) return QStringLiteral("already streaming (%1)").arg(GetStateTXString(static_cast<uint32_t>(stream.state)));
  if (!start && !on) return QStringLiteral("not streaming");
  const QStringList boxes = runCapturingBoxes(commands_.stream.press);
  if (!boxes.isEmpty()) return boxes.join(QLatin1Char('\n'));
  kv::log::info(kLog, start ? "stream started by the remote API" : "stream stopped by the remote API");
  return std::nullopt;
}

void ApiServer::adoptEventClient(QTcpSocket* socket) {
  eventClients_.append(socket);
  connect(socket, &QObject::destroyed, this, [this, socket] { eventClients_.removeAll(socket); });
  const QByteArray state = QJsonDocument(status()).toJson(QJsonDocument::Compact);
  socket->write("retry: 2000\nevent: status\ndata: " + state + "\n\n");
  if (!eventTimer_->isActive()) {
    lastEvent_ = state;
    lastSentMs_ = QDateTime::currentMSecsSinceEpoch();
    eventTimer_->start();
  }
}

void ApiServer::sendEvents() {
  if (eventClients_.isEmpty()) {
    eventTimer_->stop();
    return;
  }
  const qint64 now = QDateTime::currentMSecsSinceEpoch();
  const QByteArray state = QJsonDocument(status()).toJson(QJsonDocument::Compact);
  QByteArray message;
  if (state != lastEvent_) message = "event: status\ndata: " + state + "\n\n";
  else if (now - lastSentMs_ >= kPingIntervalMs) message = ": ping\n\n";
  if (message.isEmpty()) return;
  lastEvent_ = state;
  lastSentMs_ = now;
  for (QTcpSocket* s : QList<QTcpSocket*>(eventClients_)) {
    if (s->bytesToWrite() > kMaxPendingEventBytes) {
      kv::log::warning(kLog, QStringLiteral("event client %1 does not read: dropped").arg(s->peerAddress().toString()));
      s->abort();
      continue;
    }
    s->write(message);
  }
}

std::unique_ptr<ApiServer> StartApiIfEnabled(kv::engine::OperatorCommands commands) {
  try {
    if (!LenientBool(registrar(QStringLiteral("ler"), QLatin1String(kApiEnabledKey), QStringLiteral("0")), false))
      return nullptr;
    const QString addressText =
        registrar(QStringLiteral("ler"), QLatin1String(kApiAddressKey), QStringLiteral("127.0.0.1")).trimmed();
    QHostAddress address;
    if (!address.setAddress(addressText)) {
      kv::log::error(kLog, QStringLiteral("remote API not started: \"%1\" is not an IP address").arg(addressText.left(100)));
      return nullptr;
    }
    const int defaultPort = kApiBasePort + InstanceID;
    // Read as the setup dialog reads it: text that is not a number is the default port.
    const int port = LenientInt(
        registrar(QStringLiteral("ler"), QLatin1String(kApiPortKey), QString::number(defaultPort)), defaultPort);
    if (port < 1024 || port > 65535) {
      kv::log::error(kLog, QStringLiteral("remote API not started: port %1 is outside 1024 to 65535").arg(port));
      return nullptr;
    }
    const QString tokenPath = ApiTokenPath(InstanceID);
    QString error;
    std::optional<QByteArray> token = ObtainApiToken(tokenPath, &error);
    if (!token) {
      kv::log::error(kLog, QStringLiteral("remote API not started: %1").arg(error));
      return nullptr;
    }
    auto api = std::make_unique<ApiServer>(std::move(commands), std::move(*token));
    const bool plainHttp = LenientBool(
        registrar(QStringLiteral("ler"), QLatin1String(kApiPlainHttpKey), QStringLiteral("0")), false);
    QString fingerprint;
    if (ApiNeedsTls(address, plainHttp)) {
      const auto identity = LoadTlsIdentity(
          InstanceID, registrar(QStringLiteral("ler"), QLatin1String(kApiCertificateKey), QString()),
          registrar(QStringLiteral("ler"), QLatin1String(kApiPrivateKeyKey), QString()), &error);
      if (!identity) {
        kv::log::error(kLog, QStringLiteral("remote API not started: HTTPS: %1").arg(error));
        return nullptr;
      }
      api->useTls(identity->certificate, identity->key);
      fingerprint = CertificateFingerprint(identity->certificate);
    }
    if (!api->listen(address, static_cast<quint16>(port), &error)) {
      kv::log::error(kLog, QStringLiteral("remote API not started: %1:%2: %3").arg(address.toString()).arg(port).arg(error));
      return nullptr;
    }
    if (!address.isLoopback())
      kv::log::warning(kLog, QStringLiteral("remote API reachable from the network on %1%2").arg(address.toString(),
                             fingerprint.isEmpty() ? QStringLiteral(", in plain HTTP: the token travels in clear") : QString()));
    kv::log::info(kLog, QStringLiteral("remote API on %1://%2:%3/ (token in %4)")
                            .arg(fingerprint.isEmpty() ? QStringLiteral("http") : QStringLiteral("https"))
                            .arg(address.protocol() == QAbstractSocket::IPv6Protocol
                                     ? QLatin1Char('[') + address.toString() + QLatin1Char(']')
                                     : address.toString())
                            .arg(api->port())
                            .arg(tokenPath));
    if (!fingerprint.isEmpty()) kv::log::info(kLog, QStringLiteral("remote API certificate SHA-256 fingerprint %1").arg(fingerprint));
    return api;
  } catch (const std::exception& e) {
    kv::log::error(kLog, QStringLiteral("remote API not started: %1").arg(QString::fromLocal8Bit(e.what())));
    return nullptr;
  }
}

}  // namespace kv::remote
