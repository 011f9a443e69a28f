#include "platform/Paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>
#include <unistd.h>

namespace kv::paths {
namespace {

QString env(const char* name) { return qEnvironmentVariable(name); }

QString xdg(const char* name, const char* fallbackUnderHome) {
  QString v = env(name);
  if (!v.isEmpty() && QDir::isAbsolutePath(v)) return QDir::cleanPath(v);
  return QDir::cleanPath(homeFolder() + "/" + fallbackUnderHome);
}

}  // namespace

QString homeFolder() {
  QString h = env("HOME");
  return h.isEmpty() ? QDir::homePath() : QDir::cleanPath(h);
}

QString configFolder() { return xdg("XDG_CONFIG_HOME", ".config") + "/Orvinal"; }

QString registryDatabase() { return configFolder() + "/registry.db"; }

QString applicationFolder() {
  return xdg("XDG_DATA_HOME", ".local/share") + "/Orvinal/KeSTRAVA-2027";
}

QString previousApplicationFolder() {
  return xdg("XDG_DATA_HOME", ".local/share") + "/Orvinal/KeSTRAVA";
}

QString stateFolder() { return xdg("XDG_STATE_HOME", ".local/state") + "/Orvinal/KeSTRAVA-2027"; }

QString runtimeFolder() {
  QString base = env("XDG_RUNTIME_DIR");
  QString folder;
  if (!base.isEmpty() && QDir::isAbsolutePath(base)) {
    folder = QDir::cleanPath(base) + "/Orvinal";
  } else {
    // Private per-user folder: other users must not be able to hold or fake our locks.
    folder = QStringLiteral("/tmp/kestrava-%1").arg(::getuid());
  }
  QDir().mkpath(folder);
  ::chmod(QFile::encodeName(folder).constData(), 0700);
  return folder;
}

QString desktopFolder() {
  QString d = env("XDG_DESKTOP_DIR");
  if (!d.isEmpty() && QDir::isAbsolutePath(d)) return QDir::cleanPath(d);
  return homeFolder() + "/Desktop";
}

bool ensureFolder(const QString& path) {
  if (path.isEmpty()) return false;
  QDir dir;
  return dir.mkpath(path) && QFileInfo(path).isDir();
}

}  // namespace kv::paths
