#pragma once
// The confidence monitor of the operator page: the input and the delayed output as small JPEG
// pictures, and the sound of each as 16 peak meters.
//
//   GET /api/v1/preview/in.jpg    the input's latest picture
//   GET /api/v1/preview/out.jpg   the delayed output's latest picture
//
// Pictures are made when asked, from the latest frame of each side, and each is encoded at most
// once whoever asks: a request finds the picture already made while no newer frame came or
// while the last one is younger than 1/kMaxPicturesPerSecond. Each client address may take
// kClientPicturesPerSecond a side (with a burst of kClientBurst); beyond that it is answered 429.
//
// The meters are the highest peak of each channel since the last reading, in dBFS, null for
// silence or a channel the source does not have. The event stream carries them as "meters"
// events every kMeterIntervalMs while anyone listens; the status carries the latest reading.

#include "remote/HttpServer.h"
#include "sdk/MPlatform.h"

#include <QHash>
#include <QJsonObject>
#include <QObject>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>

class MSnapshotEncoder;
class QTimer;

namespace kv::remote {

class ApiServer;

class ConfidenceMonitor : public QObject {
 public:
  static constexpr int kPictureWidth = 480;
  static constexpr int kPictureHeight = 270;
  static constexpr int kMaxPicturesPerSecond = 10;
  static constexpr int kClientPicturesPerSecond = 10;
  static constexpr int kClientBurst = 10;
  static constexpr int kMeterIntervalMs = 50;
  static constexpr int kChannels = 16;
  // A side takes its source's pictures while they are asked for, and this long after the last
  // request; otherwise only its sound, so that a source nobody looks at need not decode them.
  static constexpr int kPicturesIdleMs = 5000;

  // The object whose frames are each side (null while it does not exist).
  using SourceFunction = std::function<std::shared_ptr<IMObject>(bool delayedOutput)>;

  // `api` sends the meters to its event stream clients; it owns this monitor. Without
  // `pictures` (the station's previews are off) every picture is refused; the meters go on.
  ConfidenceMonitor(SourceFunction sources, ApiServer* api, bool pictures = true);
  ~ConfidenceMonitor() override;

  // Whether `path` is one of the pictures.
  static bool servesPath(const QByteArray& path);
  // The answer to a request for a picture (the token already checked).
  HttpResponse picture(const HttpRequest& request);
  // {"in": [16 levels], "out": [16 levels]}, the latest reading.
  QJsonObject meters();
  // Pictures encoded since start, per side.
  std::uint64_t encodedPictures(bool delayedOutput) const;
  // The same as Prometheus text, for /metrics.
  QByteArray metricsText() const;

 private:
  struct Tap;
  bool pictures_ = true;
  struct Side {
    std::shared_ptr<Tap> tap;
    std::weak_ptr<IMObject> object;
    IMObject* attachedTo = nullptr;
    std::uint64_t sinkId = 0;
    bool readsPictures = false;  // the sink was added as reading pictures
    qint64 picturesAskedMs = -kPicturesIdleMs;
    std::unique_ptr<MSnapshotEncoder> encoder;
    std::uint64_t encodedSerial = 0;
    QByteArray jpeg;
    qint64 encodedAtMs = 0;
    std::uint64_t encodedCount = 0;
    QJsonValue levels;
  };
  struct Bucket {
    double tokens = 0;
    qint64 lastMs = 0;
  };

  Side& side(bool delayedOutput) { return delayedOutput ? out_ : in_; }
  // Follows the side's source: a sink on it, moved when the source is another object.
  // Takes the side's frames from its source, reading their pictures while they were asked for
  // lately (see kPicturesIdleMs).
  void attach(bool delayedOutput, qint64 nowMs);
  void detach(Side& s);
  // Whether this client may take another picture of this side now.
  bool admit(const QHostAddress& peer, bool delayedOutput, qint64 nowMs);
  void readMeters(qint64 nowMs);
  void sendMeters();

  SourceFunction sources_;
  ApiServer* api_;
  Side in_;
  Side out_;
  QHash<QString, Bucket> buckets_;
  qint64 metersReadMs_ = -1000000;
  QTimer* meterTimer_;
};

}  // namespace kv::remote
