#pragma once
// SIGTERM, SIGINT and SIGHUP, turned into a Qt signal on the thread that made the object: what
// the service manager sends to stop the station (systemctl stop, a shutdown) and what a
// terminal sends, answered by the same orderly close as the Sair menu instead of the default
// end that leaves the buffer's last records half written. One object per process.

#include <QObject>

class QSocketNotifier;

namespace kv::platform {

class StopSignals final : public QObject {
  Q_OBJECT

 public:
  explicit StopSignals(QObject* parent = nullptr);
  ~StopSignals() override;
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Whether the handlers were installed; when not, the default action stands and the log says so.
  bool installed() const { return notifier_ != nullptr; }

 signals:
  void received(int signalNumber);

 private:
  void drain();

  QSocketNotifier* notifier_ = nullptr;
};

}  // namespace kv::platform
