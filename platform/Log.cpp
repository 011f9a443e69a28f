#include "platform/Log.h"

#include <QRegularExpression>
#include <QString>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <mutex>

extern "C" {
#include <libavutil/log.h>
}

namespace fs = std::filesystem;

namespace kv::log {
namespace {

struct State {
  std::mutex mutex;
  std::FILE* file = nullptr;
  std::string path;
  long long written = 0;
  long long limit = 8LL * 1024 * 1024;
  std::string program = "kestrava";
};

State& state() {
  static State s;
  return s;
}

std::atomic<int> g_level{static_cast<int>(Level::Info)};

const char* levelName(Level l) {
  switch (l) {
    case Level::Debug: return "debug";
    case Level::Info: return "info";
    case Level::Warning: return "warning";
    case Level::Error: return "error";
  }
  return "?";
}

fs::path stateFolder() {
  const char* xdg = std::getenv("XDG_STATE_HOME");
  fs::path base;
  if (xdg && *xdg) {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    base = fs::path(home ? home : "/tmp") / ".local" / "state";
  }
  return base / "Orvinal" / "KeSTRAVA-2027";
}

// Caller holds the mutex.
void rotateIfNeeded(State& s) {
  if (!s.file || s.written < s.limit) return;
  std::fclose(s.file);
  std::error_code ec;
  fs::rename(s.path, s.path + ".1", ec);
  s.file = std::fopen(s.path.c_str(), "a");
  s.written = 0;
}

std::string timestamp() {
  using namespace std::chrono;
  auto now = system_clock::now();
  std::time_t t = system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  int ms = static_cast<int>(duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000);
  char out[80];
  std::snprintf(out, sizeof out, "%s.%03d", buf, ms);
  return out;
}

}  // namespace

void init(std::string_view programName) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.program = std::string(programName);
  if (const char* env = std::getenv("KV_LOG_LEVEL")) {
    std::string v(env);
    if (v == "debug") g_level = static_cast<int>(Level::Debug);
    else if (v == "info") g_level = static_cast<int>(Level::Info);
    else if (v == "warning") g_level = static_cast<int>(Level::Warning);
    else if (v == "error") g_level = static_cast<int>(Level::Error);
  }
  if (s.file) {
    std::fclose(s.file);
    s.file = nullptr;
  }
  std::error_code ec;
  fs::path folder = stateFolder();
  fs::create_directories(folder, ec);
  fs::path p = folder / "kestrava.log";
  s.file = std::fopen(p.c_str(), "a");
  if (s.file) {
    s.path = p.string();
    s.written = static_cast<long long>(fs::file_size(p, ec));
    if (ec) s.written = 0;
  } else {
    s.path.clear();
    std::fprintf(stderr, "[log] cannot open %s; logging to standard error only\n", p.c_str());
  }
}

void setLevel(Level l) { g_level = static_cast<int>(l); }
Level level() { return static_cast<Level>(g_level.load()); }

void setFileLimit(long long bytes) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.limit = bytes > 4096 ? bytes : 4096;
}

std::string filePath() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  return s.path;
}

void write(Level l, std::string_view component, std::string_view message) {
  if (static_cast<int>(l) < g_level.load()) return;
  std::string line = timestamp();
  line += " [";
  line += levelName(l);
  line += "] ";
  line += component;
  line += ": ";
  line += message;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  line += '\n';
  State& s = state();
  std::lock_guard lock(s.mutex);
  std::fputs(line.c_str(), stderr);
  if (s.file) {
    std::fputs(line.c_str(), s.file);
    std::fflush(s.file);
    s.written += static_cast<long long>(line.size());
    rotateIfNeeded(s);
  }
}

void write(Level l, std::string_view component, const QString& message) {
  if (static_cast<int>(l) < g_level.load()) return;
  write(l, component, std::string_view(message.toStdString()));
}

void vwritef(Level l, std::string_view component, const char* format, va_list args) {
  if (static_cast<int>(l) < g_level.load()) return;
  char buf[2048];
  std::vsnprintf(buf, sizeof buf, format, args);
  write(l, component, std::string_view(buf));
}

void writef(Level l, std::string_view component, const char* format, ...) {
  va_list args;
  va_start(args, format);
  vwritef(l, component, format, args);
  va_end(args);
}

namespace {

void ffmpegCallback(void* avcl, int avLevel, const char* fmt, va_list args) {
  if (avLevel > av_log_get_level()) return;
  Level l = avLevel <= AV_LOG_ERROR ? Level::Error
          : avLevel <= AV_LOG_WARNING ? Level::Warning
          : avLevel <= AV_LOG_INFO ? Level::Info
                                   : Level::Debug;
  if (static_cast<int>(l) < g_level.load()) return;
  // av_log_format_line keeps FFmpeg's "[context @ 0x...]" prefix; lines arrive in pieces,
  // which is fine for a log read by people.
  static thread_local int printPrefix = 1;
  char line[1024];
  av_log_format_line(avcl, avLevel, fmt, args, line, sizeof line, &printPrefix);
  std::string text = RedactUrl(line);
  if (text.empty() || text == "\n") return;
  write(l, "ffmpeg", text);
}

}  // namespace

void routeFfmpeg() {
  static std::once_flag once;
  std::call_once(once, [] {
    av_log_set_level(AV_LOG_WARNING);
    av_log_set_callback(ffmpegCallback);
  });
}

std::string RedactUrl(std::string_view url) {
  // scheme://user:pass@host  ->  scheme://***@host
  static const QRegularExpression userinfo(QStringLiteral(R"(([A-Za-z][A-Za-z0-9+.\-]*://)[^/@\s]*@)"));
  static const QRegularExpression secretParam(
      QStringLiteral(R"(((?:passphrase|password|pass|pwd|token)=)[^&\s]*)"),
      QRegularExpression::CaseInsensitiveOption);
  QString s = QString::fromUtf8(url.data(), static_cast<qsizetype>(url.size()));
  s.replace(userinfo, QStringLiteral("\\1***@"));
  s.replace(secretParam, QStringLiteral("\\1***"));
  return s.toStdString();
}

}  // namespace kv::log
