#pragma once
// The station as a service of the service manager (kestrava@N.service, Type=notify): it says
// when it is up, what it is doing, and keeps the watchdog fed only while it is healthy, so that
// a hung station is restarted.
//
// Health is read from the engine's own state once a second, on the user-interface thread: a
// thread that hangs stops the pings as well.

#include "engine/OperatorCommands.h"

#include <QObject>
#include <QString>

#include <functional>
#include <optional>

// One reading of what must keep moving.
struct HealthSample {
  bool recording = false;
  std::optional<double> bufferAvailable;  // seconds held in the buffer
  QString bufferError;                    // empty while the buffer can be written
  bool playing = false;                   // the player runs on the buffer (not paused, not stopped)
  double position = 0;                    // the player's position on the buffer
};

HealthSample SampleOf(const kv::engine::StatusSnapshot& s);

// Healthy while the player advances whenever it plays and the recorder writes whenever it
// records; a stall shorter than the grace is forgiven (a moment of buffering, a seek).
class StationHealth {
 public:
  static constexpr qint64 kGraceMs = 3000;

  // Takes one sample read at `nowMs` (a steady clock); true while healthy.
  bool update(const HealthSample& sample, qint64 nowMs);
  // Why the last update found the station unhealthy (empty when healthy).
  QString problem() const { return problem_; }

 private:
  struct Progress {
    bool active = false;
    double value = 0;
    bool known = false;
    qint64 sinceMs = 0;  // when the value last moved, or the activity began
  };
  // Whether an activity still moves: `value` changed within the grace.
  static bool moving(Progress& p, bool active, std::optional<double> value, qint64 nowMs);

  Progress player_;
  Progress recorder_;
  QString problem_;
};

// The line the service manager shows as the unit's status.
QString ServiceStatusLine(const kv::engine::StatusSnapshot& s, const QString& problem);

class ServiceNotifier : public QObject {
  Q_OBJECT
 public:
  explicit ServiceNotifier(std::function<kv::engine::StatusSnapshot()> snapshot, QObject* parent = nullptr);

  // Whether a service manager listens ($NOTIFY_SOCKET is set).
  static bool managed();
  // READY=1 with the first status line: the engine and its API are up.
  void ready();
  // One reading of the engine: a new status line when it changed, WATCHDOG=1 while healthy.
  void tick();
  // STOPPING=1: the station is closing of its own accord.
  void stopping();

 private:
  void send(const QByteArray& text);

  std::function<kv::engine::StatusSnapshot()> snapshot_;
  StationHealth health_;
  QString lastStatus_;
  bool watchdog_ = false;
  bool ready_ = false;
};
