/*
 * Serves JPEG previews and peak levels for two sides, the input and the delayed output. A sink on
 * each side's source feeds a mutex-guarded Tap with the latest frame and the running peaks;
 * picture requests and meter readings take from it. attach() is called again on each request and
 * reading, so a side follows a replaced source and switches between sinks with and without
 * pictures. Encoded pictures are kept per side and shared by all clients, while a token bucket
 * limits each client. A timer publishes the meters while event clients listen.
 */
#include "remote/ConfidenceMonitor.h"

#include "platform/Log.h"
#include "remote/ApiServer.h"
#include "sdk/MSnapshot.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <mutex>

namespace kv::remote {

namespace {
constexpr std::string_view kLog = "api";
// Below this a channel is silent (the media layer writes -100 dBFS or less for silence).
constexpr float kSilenceDb = -100.0f;
// Starting value of a peak: lower than kSilenceDb, so a channel that got no level is reported as
// null.
constexpr float kNothing = -1000.0f;
// JPEG quantiser scale: small pictures where a face and a caption are still readable.
constexpr int kQscale = 5;
// A client address not seen for this long is forgotten.
constexpr qint64 kBucketIdleMs = 60000;

// Milliseconds since the first call, unaffected by changes to the wall clock. It starts near 0, so
// "long ago" has to be stored as a negative time.
qint64 steadyMs() {
  static const QElapsedTimer clock = [] {
    QElapsedTimer t;
    t.start();
    return t;
  }();
  return clock.elapsed();
}

HttpResponse refusal(int status, const QString& text, const char* retryAfter = nullptr) {
  HttpResponse r = errorResponse(status, text);
  if (retryAfter) r.headers.append(qMakePair(QByteArray("Retry-After"), QByteArray(retryAfter)));
  return r;
}
}  // namespace

// What the media thread hands over: the latest frame with a picture and the peaks since the
// last reading. Shared with the sink, so a frame delivered while the monitor goes away is
// harmless.
struct ConfidenceMonitor::Tap {
  // Guards the three fields below, which the sink writes and the monitor reads.
  std::mutex mutex;
  MFramePtr latest;
  // Counts frames with a picture and is never reset, even when the source changes, so comparing it
  // with encodedSerial stays valid.
  std::uint64_t serial = 0;
  std::array<float, kChannels> peaks;

  Tap() { peaks.fill(kNothing); }

  // The frame is queried before the lock is taken, to keep the lock short. A frame without a
  // picture still adds its peaks and leaves `latest` as it was.
  void feed(const MFramePtr& frame) {
    if (!frame) return;
    M_AV_PROPS props;
    const bool hasProps = frame->FrameAVPropsGet(props).ok();
    const bool hasPicture = frame->FrameLumaPlane().data != nullptr;
    std::lock_guard lock(mutex);
    if (hasPicture) {
      latest = frame;
      ++serial;
    }
    if (!hasProps) return;
    const M_AUD_LOUDNESS& l = props.ancData.audOutput;
    // Clamped to the array size; channels beyond the source's own count keep kNothing.
    const int n = std::min(l.nValidChannels, kChannels);
    for (int c = 0; c < n; ++c) peaks[c] = std::max(peaks[c], l.arrVUMeter[c]);
  }

  // Reading empties the peaks, so each peak is reported in one reading only; callers must share
  // that reading rather than take their own.
  std::array<float, kChannels> takePeaks() {
    std::lock_guard lock(mutex);
    std::array<float, kChannels> p = peaks;
    peaks.fill(kNothing);
    return p;
  }

  MFramePtr latestFrame(std::uint64_t* s) {
    std::lock_guard lock(mutex);
    *s = serial;
    return latest;
  }
};

ConfidenceMonitor::ConfidenceMonitor(SourceFunction sources, ApiServer* api, bool pictures)
    : QObject(api), pictures_(pictures), sources_(std::move(sources)), api_(api), meterTimer_(new QTimer(this)) {
  // The Tap lasts as long as the monitor and is reused across sources. Levels are empty arrays
  // until the first reading.
  for (Side* s : {&in_, &out_}) {
    s->tap = std::make_shared<Tap>();
    s->levels = QJsonArray();
  }
  meterTimer_->setTimerType(Qt::PreciseTimer);
  meterTimer_->setInterval(kMeterIntervalMs);
  connect(meterTimer_, &QTimer::timeout, this, &ConfidenceMonitor::sendMeters);
  if (sources_) meterTimer_->start();
}

ConfidenceMonitor::~ConfidenceMonitor() {
  detach(in_);
  detach(out_);
}

// Accepts anything under the prefix; picture() answers unknown names with 404.
bool ConfidenceMonitor::servesPath(const QByteArray& path) { return path.startsWith("/api/v1/preview/"); }

// Does nothing to a source that is already gone, and may be called on a side that was never
// attached. The Tap and the last JPEG stay.
void ConfidenceMonitor::detach(Side& s) {
  if (const std::shared_ptr<IMObject> o = s.object.lock(); o && s.sinkId) o->FrameSinkRemove(s.sinkId);
  s.object.reset();
  s.attachedTo = nullptr;
  s.sinkId = 0;
}

void ConfidenceMonitor::attach(bool delayedOutput, qint64 nowMs) {
  Side& s = side(delayedOutput);
  const std::shared_ptr<IMObject> source = sources_ ? sources_(delayedOutput) : nullptr;
  // With kPicturesIdleMs = 5000, a request at 12000 keeps pictures on until just before 17000. The
  // initial value of -5000 makes this false from the start.
  const bool pictures = nowMs - s.picturesAskedMs < kPicturesIdleMs;
  if (!source && !s.attachedTo) return;
  // A new object can get the address of a destroyed one, so equal pointers count only while the
  // weak reference is alive. A change in the need for pictures also forces a new sink.
  if (source && source.get() == s.attachedTo && !s.object.expired() && pictures == s.readsPictures) return;
  detach(s);
  if (!source) return;
  if (pictures) {
    // The source may only now start decoding: a picture kept from before would be old.
    std::lock_guard lock(s.tap->mutex);
    s.tap->latest.reset();
    s.jpeg.clear();
  }
  // The sink holds the Tap weakly: a frame delivered after the monitor is gone finds nothing to
  // lock and is dropped.
  std::weak_ptr<Tap> tap = s.tap;
  MFrameSink sink = [tap](const MFramePtr& frame) {
    if (const std::shared_ptr<Tap> t = tap.lock()) t->feed(frame);
  };
  s.sinkId = pictures ? source->FrameSinkAdd(std::move(sink)) : source->FrameSinkAddWithoutPictures(std::move(sink));
  s.readsPictures = pictures;
  s.object = source;
  s.attachedTo = source.get();
}

bool ConfidenceMonitor::admit(const QHostAddress& peer, bool delayedOutput, qint64 nowMs) {
  // Forgetting an idle bucket costs no accuracy: it refills completely in one second, and a new
  // one starts full.
  if (buckets_.size() > 256) {
    for (auto it = buckets_.begin(); it != buckets_.end();)
      it = nowMs - it->lastMs > kBucketIdleMs ? buckets_.erase(it) : std::next(it);
  }
  // The side is part of the key, so fetching both pictures draws on two separate allowances.
  const QString key = peer.toString() + (delayedOutput ? QStringLiteral("/out") : QStringLiteral("/in"));
  auto it = buckets_.find(key);
  if (it == buckets_.end()) it = buckets_.insert(key, Bucket{double(kClientBurst), nowMs});
  Bucket& b = *it;
  // Refills by elapsed time up to the burst: at 10 a second, 250 ms adds 2.5 tokens. Fractions are
  // kept, so frequent requests lose nothing to rounding.
  b.tokens = std::min<double>(kClientBurst, b.tokens + (nowMs - b.lastMs) * kClientPicturesPerSecond / 1000.0);
  b.lastMs = nowMs;
  if (b.tokens < 1) return false;
  b.tokens -= 1;
  return true;
}

HttpResponse ConfidenceMonitor::picture(const HttpRequest& r) {
  const bool out = r.path == "/api/v1/preview/out.jpg";
  if (!out && r.path != "/api/v1/preview/in.jpg")
    return refusal(404, QStringLiteral("no such picture: use /api/v1/preview/in.jpg or /api/v1/preview/out.jpg"));
  if (r.method != "GET") {
    HttpResponse response = refusal(405, QStringLiteral("use GET"));
    response.headers.append(qMakePair(QByteArray("Allow"), QByteArray("GET")));
    return response;
  }
  // This and the refusals above come before admit(), so they use no token and do not make the side
  // start reading pictures.
  if (!pictures_)
    return refusal(404, QStringLiteral("the previews are off on this station (previews_enabled = 0)"));
  const qint64 now = steadyMs();
  if (!admit(r.peer, out, now))
    return refusal(429, QStringLiteral("at most %1 pictures a second of each side per client").arg(kClientPicturesPerSecond), "1");
  // Must be set before attach(), which decides from it whether to ask the source for pictures.
  side(out).picturesAskedMs = now;
  attach(out, now);
  Side& s = side(out);
  std::uint64_t serial = 0;
  const MFramePtr frame = s.tap->latestFrame(&serial);
  // Usual for the first request after an idle time: attach() has just dropped the old picture and
  // no new frame has come yet. The client is told to retry in a second.
  if (!frame && s.jpeg.isEmpty())
    return refusal(503, out ? QStringLiteral("no picture from the delayed output yet") : QStringLiteral("no picture from the input yet"), "1");
  const bool fresh = frame && serial != s.encodedSerial;
  // A newer frame is encoded only if the last JPEG is at least 1000 / 10 = 100 ms old; until then
  // the kept one is sent. With no JPEG there is no wait.
  if (fresh && (s.jpeg.isEmpty() || now - s.encodedAtMs >= 1000 / kMaxPicturesPerSecond)) {
    if (!s.encoder) s.encoder = MSnapshotEncoderCreate(kPictureWidth, kPictureHeight, kQscale);
    std::vector<uint8_t> jpeg;
    const MResult e = s.encoder->SnapshotEncode(frame, jpeg);
    // encodedSerial stays unchanged, so the next request may try the same frame again with a new
    // encoder.
    if (e.failed()) {
      kv::log::warning(kLog, QStringLiteral("preview picture not made: %1").arg(QString::fromStdString(e.message)));
      s.encoder.reset();  // made again for the next picture
      return refusal(500, QStringLiteral("the picture could not be made: %1").arg(QString::fromStdString(e.message)));
    }
    s.jpeg = QByteArray(reinterpret_cast<const char*>(jpeg.data()), static_cast<qsizetype>(jpeg.size()));
    s.encodedSerial = serial;
    s.encodedAtMs = now;
    // Counts encodings, not requests: answers from the kept JPEG leave it alone.
    ++s.encodedCount;
  }
  HttpResponse response;
  response.contentType = "image/jpeg";
  response.body = s.jpeg;
  response.headers.append(qMakePair(QByteArray("Cache-Control"), QByteArray("no-store")));
  response.headers.append(qMakePair(QByteArray("X-Content-Type-Options"), QByteArray("nosniff")));
  return response;
}

std::uint64_t ConfidenceMonitor::encodedPictures(bool delayedOutput) const {
  return delayedOutput ? out_.encodedCount : in_.encodedCount;
}

QByteArray ConfidenceMonitor::metricsText() const {
  return "# HELP kestrava_preview_pictures_encoded_total Pictures of the confidence monitor encoded, per side.\n"
         "# TYPE kestrava_preview_pictures_encoded_total counter\n"
         "kestrava_preview_pictures_encoded_total{side=\"in\"} " + QByteArray::number(in_.encodedCount) + "\n"
         "kestrava_preview_pictures_encoded_total{side=\"out\"} " + QByteArray::number(out_.encodedCount) + "\n";
}

void ConfidenceMonitor::readMeters(qint64 nowMs) {
  metersReadMs_ = nowMs;
  for (const bool out : {false, true}) {
    attach(out, nowMs);
    Side& s = side(out);
    const std::array<float, kChannels> peaks = s.tap->takePeaks();
    QJsonArray levels;
    // Rounded to a tenth, so -18.27 is sent as -18.3; silence and absent channels become null.
    for (const float p : peaks)
      levels.append(p <= kSilenceDb ? QJsonValue() : QJsonValue(std::round(double(p) * 10) / 10));
    s.levels = levels;
  }
}

QJsonObject ConfidenceMonitor::meters() {
  const qint64 now = steadyMs();
  // Callers within 50 ms of a reading get that same one, so a status request does not take peaks
  // away from the event stream.
  if (now - metersReadMs_ >= kMeterIntervalMs) readMeters(now);
  return QJsonObject{{QStringLiteral("in"), in_.levels}, {QStringLiteral("out"), out_.levels}};
}

void ConfidenceMonitor::sendMeters() {
  if (!api_->hasEventClients()) {
    // Nobody reads the meters now; a side whose pictures nobody asks for any more lets them go.
    const qint64 now = steadyMs();
    // Needed because readMeters(), which would also call attach(), is skipped here. Once the idle
    // time has passed, attach() swaps the sink for one without pictures.
    for (const bool out : {false, true})
      if (side(out).readsPictures) attach(out, now);
    return;
  }
  // Read here whatever the age of the last reading, as a tick slightly under 50 ms after it would
  // otherwise send old levels again.
  readMeters(steadyMs());
  api_->publishEvent("meters", QJsonObject{{QStringLiteral("meters"), meters()}});
}

}  // namespace kv::remote
