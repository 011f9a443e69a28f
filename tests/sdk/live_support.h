#pragma once
// Helpers of the live-object tests: a frame collector, free local ports and an ffmpeg peer.

#include <QFile>
#include <QProcess>
#include <QStringList>
#include <QTcpServer>
#include <QUdpSocket>

#include <condition_variable>
#include <mutex>
#include <random>
#include <vector>

#include "sdk/MPlatform.h"

namespace kv::test {

// Keeps the frames an object delivers (up to `limit`, the newest kept after that).
class FrameCollector {
 public:
  explicit FrameCollector(size_t limit = 400) : limit_(limit) {}
  MFrameSink sink() {
    return [this](const MFramePtr& f) {
      std::lock_guard lock(mutex_);
      frames_.push_back(f);
      if (frames_.size() > limit_) frames_.erase(frames_.begin());
      ++total_;
    };
  }
  size_t total() const {
    std::lock_guard lock(mutex_);
    return total_;
  }
  std::vector<MFramePtr> frames() const {
    std::lock_guard lock(mutex_);
    return frames_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    frames_.clear();
    total_ = 0;
  }

 private:
  mutable std::mutex mutex_;
  size_t limit_;
  std::vector<MFramePtr> frames_;
  size_t total_ = 0;
};

// Records the object's events.
class EventLog final : public IMCallback {
 public:
  int OnEvent(int, const std::string&, const std::string& name, const std::string& param, void*) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(name, param);
    return 0;
  }
  int OnFrame(int, const std::string&, const MFramePtr&) override { return 0; }
  int count(const std::string& name) const {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (const auto& e : events_) n += e.first == name;
    return n;
  }
  std::string lastParam(const std::string& name) const {
    std::lock_guard lock(mutex_);
    for (auto it = events_.rbegin(); it != events_.rend(); ++it)
      if (it->first == name) return it->second;
    return {};
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> events_;
};


// Whether a socket on this machine listens on `port`: a TCP socket in LISTEN, or any UDP
// socket bound to it (a UDP receiver, an SRT listener). Read from /proc so that waiting for a
// listener does not take the one connection a single-client listener accepts.
inline bool portListening(int port, bool tcp) {
  const char* tables[2] = {tcp ? "/proc/net/tcp" : "/proc/net/udp", tcp ? "/proc/net/tcp6" : "/proc/net/udp6"};
  for (const char* table : tables) {
    QFile f(table);
    if (!f.open(QIODevice::ReadOnly)) continue;
    f.readLine();  // the column titles
    while (!f.atEnd()) {
      // "  sl  local_address rem_address   st ...": the local address is hex "ADDR:PORT".
      const QList<QByteArray> cols = f.readLine().simplified().split(' ');
      if (cols.size() < 4) continue;
      const QList<QByteArray> local = cols[1].split(':');
      bool ok = false;
      if (local.size() != 2 || local[1].toInt(&ok, 16) != port || !ok) continue;
      if (!tcp || cols[3] == "0A") return true;
    }
  }
  return false;
}

// Whether any socket of this machine, TCP or UDP, in any state, has `port` as its own.
inline bool portInUse(int port) {
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6", "/proc/net/udp", "/proc/net/udp6"}) {
    QFile f(table);
    if (!f.open(QIODevice::ReadOnly)) continue;
    f.readLine();  // the column titles
    while (!f.atEnd()) {
      const QList<QByteArray> cols = f.readLine().simplified().split(' ');
      if (cols.size() < 2) continue;
      const QList<QByteArray> local = cols[1].split(':');
      bool ok = false;
      if (local.size() == 2 && local[1].toInt(&ok, 16) == port && ok) return true;
    }
  }
  return false;
}

// A port for a listener that the object under test or a peer opens itself, where the test
// cannot let it bind port 0 and read the port back. Taken outside the kernel's range of
// ephemeral ports (a port bound to 0 and released is the next one handed to any outgoing
// connection), at random so that tests running side by side do not pick the same one, and
// free of every socket now.
inline int unusedPort() {
  int low = 32768, high = 60999;
  QFile range(QStringLiteral("/proc/sys/net/ipv4/ip_local_port_range"));
  if (range.open(QIODevice::ReadOnly)) {
    const QList<QByteArray> v = range.readAll().simplified().split(' ');
    if (v.size() == 2) {
      low = v[0].toInt();
      high = v[1].toInt();
    }
  }
  std::mt19937 pick(std::random_device{}());
  std::uniform_int_distribution<int> any(10000, 65535);
  for (int tries = 0; tries < 1000; ++tries) {
    const int port = any(pick);
    if ((port < low || port > high) && !portInUse(port)) return port;
  }
  return 0;
}

inline int freeUdpPort() { return unusedPort(); }
inline int freeTcpPort() { return unusedPort(); }

// An ffmpeg process sending (or serving) a generated test stream; stopped on destruction.
class FfmpegPeer {
 public:
  // Sends `seconds` of H.264 + AAC test video (640x360, 25 fps, 1 s GOP) to `url`, in MPEG-TS
  // unless told otherwise.
  void sendTs(const QString& url, double seconds = 60, const QStringList& extraOutputArgs = {},
              const QString& format = "mpegts") {
    QStringList args = {"-hide_banner", "-loglevel", "error", "-re",
                        "-f", "lavfi", "-i", QString("testsrc2=size=640x360:rate=25:duration=%1").arg(seconds),
                        "-f", "lavfi", "-i", QString("sine=frequency=1000:sample_rate=48000:duration=%1").arg(seconds),
                        "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-g", "25",
                        "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "128k", "-ac", "2"};
    args << extraOutputArgs << "-f" << format << url;
    process_.start("ffmpeg", args);
    process_.waitForStarted(5000);
  }
  // Runs the ffmpeg command with these arguments, for what sendTs does not make.
  void run(const QStringList& args) {
    process_.start("ffmpeg", QStringList{"-hide_banner", "-loglevel", "error"} + args);
    process_.waitForStarted(5000);
  }
  bool running() const { return process_.state() != QProcess::NotRunning; }
  void stop() {
    if (process_.state() == QProcess::NotRunning) return;
    process_.terminate();
    if (!process_.waitForFinished(3000)) {
      process_.kill();
      process_.waitForFinished(3000);
    }
  }
  ~FfmpegPeer() { stop(); }

 private:
  QProcess process_;
};

}  // namespace kv::test
