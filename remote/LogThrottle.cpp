/*
 * Drops repeated log lines by time window without a timer: note() itself notices that a window has
 * run out, and has flush() report the dropped count before the next one starts.
 */
#include "remote/LogThrottle.h"

namespace kv::remote {

LogThrottle::LogThrottle(std::string component, kv::log::Level level, QString what,
                         std::chrono::milliseconds window, Clock clock)
    : component_(std::move(component)), level_(level), what_(std::move(what)), window_(window),
      clock_(std::move(clock)) {}

LogThrottle::~LogThrottle() { flush(); }

std::chrono::steady_clock::time_point LogThrottle::now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

void LogThrottle::note(const QString& line) {
  const auto t = now();
  if (open_ && t - windowStart_ < window_) {
    ++notWritten_;
    return;
  }
  // Must run before windowStart_ moves, since the count line measures its seconds from the old
  // start: 5 dropped events and a next one 300 s after the first give "5 more in the last 300 s".
  flush();
  open_ = true;
  windowStart_ = t;
  kv::log::write(level_, component_, line);
}

void LogThrottle::flush() {
  if (notWritten_ == 0) return;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now() - windowStart_).count();
  kv::log::write(level_, component_,
                 QStringLiteral("%1: %2 more in the last %3 s, not logged one by one")
                     .arg(what_)
                     .arg(notWritten_)
                     .arg(seconds));
  notWritten_ = 0;
}

}  // namespace kv::remote
