#pragma once
// One log for the whole process: levels, a prefix per component, written to standard error
// and to a size-limited file in $XDG_STATE_HOME/Orvinal/KeSTRAVA-2027/ (kestrava.log, rotated
// to kestrava.log.1 when it passes the size limit). Thread-safe. Never pass a secret to it;
// addresses are redacted on the way in (see RedactUrl) as a last line of defence.

#include <cstdarg>
#include <string>
#include <string_view>

class QString;

namespace kv::log {

enum class Level { Debug = 0, Info = 1, Warning = 2, Error = 3 };

// Opens the log file. Until this runs, messages go to standard error only. Safe to call again
// (for example after a test changed XDG_STATE_HOME); the new folder is then used.
void init(std::string_view programName);

// Minimum level written; the environment variable KV_LOG_LEVEL (debug, info, warning, error)
// overrides it at init.
void setLevel(Level level);
Level level();

// Maximum size of the log file in bytes before it is rotated (default 8 MiB).
void setFileLimit(long long bytes);

// Path of the current log file, empty before init().
std::string filePath();

void write(Level level, std::string_view component, std::string_view message);
void writef(Level level, std::string_view component, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void vwritef(Level level, std::string_view component, const char* format, va_list args);

inline void debug(std::string_view c, std::string_view m) { write(Level::Debug, c, m); }
inline void info(std::string_view c, std::string_view m) { write(Level::Info, c, m); }
inline void warning(std::string_view c, std::string_view m) { write(Level::Warning, c, m); }
inline void error(std::string_view c, std::string_view m) { write(Level::Error, c, m); }
inline void debug(std::string_view c, const std::string& m) { write(Level::Debug, c, std::string_view(m)); }
inline void info(std::string_view c, const std::string& m) { write(Level::Info, c, std::string_view(m)); }
inline void warning(std::string_view c, const std::string& m) { write(Level::Warning, c, std::string_view(m)); }
inline void error(std::string_view c, const std::string& m) { write(Level::Error, c, std::string_view(m)); }
inline void debug(std::string_view c, const char* m) { write(Level::Debug, c, std::string_view(m)); }
inline void info(std::string_view c, const char* m) { write(Level::Info, c, std::string_view(m)); }
inline void warning(std::string_view c, const char* m) { write(Level::Warning, c, std::string_view(m)); }
inline void error(std::string_view c, const char* m) { write(Level::Error, c, std::string_view(m)); }

void write(Level level, std::string_view component, const QString& message);
inline void debug(std::string_view c, const QString& m) { write(Level::Debug, c, m); }
inline void info(std::string_view c, const QString& m) { write(Level::Info, c, m); }
inline void warning(std::string_view c, const QString& m) { write(Level::Warning, c, m); }
inline void error(std::string_view c, const QString& m) { write(Level::Error, c, m); }

// Routes FFmpeg's own log (av_log) into this log under the component "ffmpeg", keeping
// FFmpeg's level mapping. Called once at start-up by anything that uses the media layer.
void routeFfmpeg();

// `text` with every address in it made safe to log or show: the "user:password@" part, the
// stream key of an RTMP address (its last path element, as in rtmp://host/app/KEY) and every
// query value except a few harmless connection options (mode, latency, ...) become "***";
// "passphrase=", "streamid=", "key=", "token=" and the like outside an address too. Every line
// written to the log goes through it.
std::string RedactUrl(std::string_view text);

// Whether an address carries credentials proper: a "user@" or "user:password@" part, or a
// "passphrase=", "password=", "pass=", "pwd=" or "token=" value (things never written to a
// plain file); a stream key or a stream id alone does not count.
bool CarriesCredentials(std::string_view url);

}  // namespace kv::log
