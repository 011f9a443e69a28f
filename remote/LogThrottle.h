#pragma once
// A log line for an event that a peer can repeat at will (a refused connection, a request
// without the token): the first in each window is written, the rest only counted, and the
// count is written when the next window begins (or at destruction). A flood then costs two
// lines a minute instead of rotating the log away.

#include "platform/Log.h"

#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace kv::remote {

class LogThrottle {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // `what` names the kind of event in the count line ("requests without a valid token").
  LogThrottle(std::string component, kv::log::Level level, QString what,
              std::chrono::milliseconds window = std::chrono::minutes(1), Clock clock = {});
  ~LogThrottle();
  LogThrottle(const LogThrottle&) = delete;
  LogThrottle& operator=(const LogThrottle&) = delete;

  // One event; `line` is written only when it is the first of its window.
  void note(const QString& line);
  // Writes the count of events not written, if there are any.
  void flush();

 private:
  std::chrono::steady_clock::time_point now() const;

  std::string component_;
  kv::log::Level level_;
  QString what_;
  std::chrono::milliseconds window_;
  Clock clock_;
  std::chrono::steady_clock::time_point windowStart_{};
  bool open_ = false;
  std::uint64_t notWritten_ = 0;
};

}  // namespace kv::remote
