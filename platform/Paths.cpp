#include "platform/Paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSysInfo>

#include <fcntl.h>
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
    // Under the user's own home, never a guessable name in /tmp that another user could make
    // first. The host name keeps two machines that share a home from sharing locks.
    folder = homeFolder() + QStringLiteral("/.cache/Orvinal/runtime-") + QSysInfo::machineHostName();
    QDir().mkpath(QFileInfo(folder).path());
  }
  // Other users must not be able to hold or fake our locks: the folder is made private, through
  // a descriptor that refuses a symbolic link planted in its place (a chmod by name would
  // follow it and change the mode of whatever it points at). The lock code checks the result.
  const QByteArray nativo = QFile::encodeName(folder);
  ::mkdir(nativo.constData(), 0700);
  const int fd = ::open(nativo.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_uid == ::getuid() && (st.st_mode & 07777) != 0700) ::fchmod(fd, 0700);
    ::close(fd);
  }
  return folder;
}

QString desktopFolder() {
  QString d = env("XDG_DESKTOP_DIR");
  if (!d.isEmpty() && QDir::isAbsolutePath(d)) return QDir::cleanPath(d);
  return homeFolder() + "/Desktop";
}

QString apiCertificateFile(int instance) { return configFolder() + QStringLiteral("/api-cert-%1.pem").arg(instance); }
QString apiKeyFile(int instance) { return configFolder() + QStringLiteral("/api-key-%1.pem").arg(instance); }

bool ensureFolder(const QString& path) {
  if (path.isEmpty()) return false;
  QDir dir;
  return dir.mkpath(path) && QFileInfo(path).isDir();
}

}  // namespace kv::paths
