#include "platform/Log.h"

#include "platform/PrivateFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <QRegularExpression>
#include <QString>

#include <algorithm>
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

// The log names the station's sources and peers: only its user reads it, and it is never
// written through a link planted in its place.
std::FILE* openLogFile(const std::string& path) {
  const int fd = kv::files::openPrivateFile(path, O_WRONLY | O_CREAT | O_APPEND);
  if (fd < 0) return nullptr;
  std::FILE* f = ::fdopen(fd, "a");
  if (!f) ::close(fd);
  return f;
}

// Caller holds the mutex.
void rotateIfNeeded(State& s) {
  if (!s.file || s.written < s.limit) return;
  std::fclose(s.file);
  std::error_code ec;
  fs::rename(s.path, s.path + ".1", ec);
  s.file = openLogFile(s.path);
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
  s.file = openLogFile(p.string());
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
  // Addresses reach the log from many places (our own lines, FFmpeg's, a failure's message):
  // hiding their secrets here is the one place that cannot be forgotten.
  line += RedactUrl(message);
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

namespace {

// Options that say how to reach a peer, never who may: their values stay readable. Anything
// else in a query (streamid, passphrase, key, auth, sig, token, and names we have never seen)
// may be a credential and is hidden.
constexpr std::string_view kHarmlessOptions[] = {
    "mode", "latency", "rcvlatency", "peerlatency", "transtype", "pkt_size", "payload_size",
    "maxbw", "inputbw", "oheadbw", "timeout", "connect_timeout", "listen_timeout", "rw_timeout",
    "fifo_size", "overrun_nonfatal", "buffer_size", "localport", "localaddr", "ttl", "reuse",
    "rtsp_transport", "tlpktdrop", "nakreport", "pbkeylen", "listen", "tcp_nodelay", "dscp"};

// Names that mark a secret where they stand outside an address (in a message that quotes an
// option, for example).
const QRegularExpression& bareSecret() {
  static const QRegularExpression re(
      QStringLiteral(R"(\b((?:passphrase|password|passwd|pass|pwd|token|streamid|key|auth|sig|secret)=)[^&\s"',;]+)"),
      QRegularExpression::CaseInsensitiveOption);
  return re;
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

bool harmlessOption(std::string_view name) {
  for (std::string_view h : kHarmlessOptions)
    if (equalsNoCase(name, h)) return true;
  return false;
}

// RTMP and its variants carry the stream key as the last element of the path.
bool keyInPath(std::string_view scheme) {
  for (std::string_view s : {"rtmp", "rtmps", "rtmpt", "rtmpe", "rtmpte", "rtmpts"})
    if (equalsNoCase(scheme, s)) return true;
  return false;
}

bool schemeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '.';
}

bool endsAddress(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '"' || c == '\'' || c == '<' ||
         c == '>' || c == '`';
}

// `rest` is what follows "scheme://" up to the end of the address.
std::string redactAddress(std::string_view scheme, std::string_view rest) {
  std::string out;
  // Whether the address carries user information at all: an "@" before the first "/", "?" or
  // "#", or (a password holding one of those, typed without encoding) a "user:password"
  // before it that cannot be a host and port. Past that point an "@" alone may belong to the
  // path ("http://host/a@b").
  const size_t authorityEnd = std::min(rest.find_first_of("/?#"), rest.size());
  const std::string_view authority = rest.substr(0, authorityEnd);
  bool userInfo = authority.find('@') != std::string_view::npos;
  if (!userInfo && authorityEnd < rest.size()) {
    // "[v6]:port" and "host:port" are a host; "user:pa" (of "user:pa/ss@host") is not.
    const size_t hostEnd = authority.starts_with('[') ? authority.find(']') : 0;
    const size_t colon = hostEnd == std::string_view::npos ? std::string_view::npos : authority.find(':', hostEnd);
    userInfo = colon != std::string_view::npos &&
               authority.find_first_not_of("0123456789", colon + 1) != std::string_view::npos;
  }
  // Where it ends cannot be told for sure when the password holds "@" and "/" unencoded
  // ("u:p@ss/w0rd@host/path" and "u:p@host/a@b/path" read alike), so it is taken to run to the
  // last "@" of the address: an "@" in the path then hides the host too, never a password.
  // When a "?" lies between the first "@" and the last, either the password holds it or the
  // query holds an "@"; neither reading is safe to show, so nothing of the address is.
  bool cutInPath = false;  // the host went with it: what is left starts inside the path
  if (userInfo) {
    const size_t firstAt = rest.find('@');
    if (firstAt != std::string_view::npos) {
      const size_t at = rest.rfind('@');
      if (rest.substr(firstAt, at - firstAt).find('?') != std::string_view::npos) return "***";
      out += "***@";
      cutInPath = at > authorityEnd;
      rest.remove_prefix(at + 1);
    }
  }
  const size_t query = rest.find('?');
  std::string_view beforeQuery = rest.substr(0, query);
  const size_t slash = cutInPath ? std::string_view::npos : beforeQuery.find('/');
  if (keyInPath(scheme) && (cutInPath || slash != std::string_view::npos)) {
    // rtmp://host/app/KEY: the first element names the application, the last is the key. When
    // the host went with the user information, whatever is left ends with the key.
    const size_t pathStart = cutInPath ? 0 : slash + 1;
    std::string_view path = beforeQuery.substr(pathStart);
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    const size_t last = path.rfind('/');
    if (cutInPath ? !path.empty() : last != std::string_view::npos && last + 1 < path.size()) {
      const size_t keyStart = last == std::string_view::npos ? 0 : last + 1;
      out += beforeQuery.substr(0, pathStart + keyStart);
      out += "***";
      out += beforeQuery.substr(pathStart + path.size());
    } else {
      out += beforeQuery;
    }
  } else {
    out += beforeQuery;
  }
  if (query == std::string_view::npos) return out;
  out += '?';
  std::string_view q = rest.substr(query + 1);
  bool first = true;
  while (true) {
    const size_t amp = q.find('&');
    std::string_view item = q.substr(0, amp);
    if (!first) out += '&';
    first = false;
    const size_t eq = item.find('=');
    if (eq == std::string_view::npos) {
      out += item.empty() ? "" : "***";  // a bare value may itself be a key
    } else if (harmlessOption(item.substr(0, eq)) || eq + 1 == item.size()) {
      out += item;
    } else {
      out += item.substr(0, eq + 1);
      out += "***";
    }
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return out;
}

}  // namespace

std::string RedactUrl(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t done = 0;
  size_t mark = text.find("://");
  while (mark != std::string_view::npos) {
    size_t begin = mark;
    while (begin > done && schemeChar(text[begin - 1])) --begin;
    const bool scheme = begin < mark && ((text[begin] >= 'a' && text[begin] <= 'z') ||
                                         (text[begin] >= 'A' && text[begin] <= 'Z'));
    size_t end = mark + 3;
    while (end < text.size() && !endsAddress(text[end])) ++end;
    if (scheme) {
      out += text.substr(done, mark + 3 - done);
      out += redactAddress(text.substr(begin, mark - begin), text.substr(mark + 3, end - mark - 3));
    } else {
      out += text.substr(done, end - done);
    }
    done = end;
    mark = text.find("://", done);
  }
  out += text.substr(done);
  QString s = QString::fromStdString(out);
  s.replace(bareSecret(), QStringLiteral("\\1***"));
  return s.toStdString();
}

bool CarriesCredentials(std::string_view url) {
  static const QRegularExpression userinfo(QStringLiteral(R"([A-Za-z][A-Za-z0-9+.\-]*://[^/@\s]*@)"));
  static const QRegularExpression secretParam(QStringLiteral(R"((?:passphrase|password|pass|pwd|token)=[^&\s]+)"),
                                              QRegularExpression::CaseInsensitiveOption);
  const QString s = QString::fromUtf8(url.data(), static_cast<qsizetype>(url.size()));
  return userinfo.match(s).hasMatch() || secretParam.match(s).hasMatch();
}

}  // namespace kv::log
