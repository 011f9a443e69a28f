#include "devices/InstanceShortcut.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryFile>
#include <QStringList>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <unistd.h>

#include "platform/Log.h"
#include "platform/Paths.h"

namespace {

constexpr std::string_view kLog = "shortcut";

QString entryName(int N) { return QStringLiteral("KeSTRAVA - Instancia %1").arg(N); }

// The escapes every string value of a desktop entry takes (a line break would end the entry).
QString escapeValue(const QString& text) {
  QString r;
  r.reserve(text.size());
  for (QChar c : text) {
    switch (c.unicode()) {
      case '\\': r += QLatin1String("\\\\"); break;
      case '\n': r += QLatin1String("\\n"); break;
      case '\r': r += QLatin1String("\\r"); break;
      case '\t': r += QLatin1String("\\t"); break;
      default: r += c;
    }
  }
  return r;
}

// One argument of the Exec key: quoted when it holds a reserved character, with the characters
// that stay special inside quotes escaped; "%" doubled so it is not read as a field code.
QString execArgument(const QString& arg) {
  static const QString reserved = QStringLiteral(" \t\n\"'\\><~|&;$*?#()`");
  bool quote = arg.isEmpty();
  for (QChar c : arg) {
    if (reserved.contains(c)) {
      quote = true;
      break;
    }
  }
  QString r;
  for (QChar c : arg) {
    if (c == QLatin1Char('%')) {
      r += QLatin1String("%%");
    } else if (quote && (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') ||
                         c == QLatin1Char('\\'))) {
      r += QLatin1Char('\\');
      r += c;
    } else {
      r += c;
    }
  }
  return quote ? QLatin1Char('"') + r + QLatin1Char('"') : r;
}

}  // namespace

QString InstanceShortcutContent(int N, const QString& executable) {
  const QString exec = execArgument(executable) + QLatin1Char(' ') +
                       execArgument(QStringLiteral("/instancia:%1").arg(N));
  const QString folder = QFileInfo(executable).absolutePath();
  QStringList lines;
  lines << QStringLiteral("[Desktop Entry]") << QStringLiteral("Type=Application")
         << QStringLiteral("Version=1.0") << QStringLiteral("Name=") + escapeValue(entryName(N))
         << QStringLiteral("Comment=") + escapeValue(entryName(N))
         << QStringLiteral("Exec=") + escapeValue(exec)
         << QStringLiteral("Path=") + escapeValue(folder + QLatin1Char('/'))
         << QStringLiteral("Terminal=false");
  return lines.join(QLatin1Char('\n')) + QLatin1Char('\n');
}

QString InstanceShortcutPath(int N) {
  return kv::paths::desktopFolder() + QLatin1Char('/') + entryName(N) + QStringLiteral(".desktop");
}

void CriarAtalhoInstancia(int N) {
  if (N < 2 || N > 4) return;
  const QString folder = kv::paths::desktopFolder();
  if (!kv::paths::ensureFolder(folder)) {
    kv::log::warning(kLog, QStringLiteral("instance %1: desktop folder %2 cannot be created").arg(N).arg(folder));
    return;
  }
  const QString path = InstanceShortcutPath(N);
  // Written under a fresh private name (created exclusively) and renamed over the final name:
  // rename replaces whatever is there, a link included, instead of writing through it.
  QTemporaryFile file(folder + QStringLiteral("/.kestrava-atalho-XXXXXX"));
  if (!file.open()) {
    kv::log::warning(kLog, QStringLiteral("instance %1: %2: %3").arg(N).arg(folder, file.errorString()));
    return;
  }
  const QByteArray text = InstanceShortcutContent(N, QCoreApplication::applicationFilePath()).toUtf8();
  // Desktops launch only entries marked executable.
  const auto mode = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                    QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther |
                    QFileDevice::ExeOther;
  if (file.write(text) != text.size() || !file.flush() || ::fsync(file.handle()) != 0 ||
      !file.setPermissions(mode)) {
    kv::log::warning(kLog, QStringLiteral("instance %1: %2: %3").arg(N).arg(file.fileName(), file.errorString()));
    return;
  }
  file.close();
  if (::rename(QFile::encodeName(file.fileName()).constData(), QFile::encodeName(path).constData()) != 0) {
    const int error = errno;
    kv::log::warning(kLog, QStringLiteral("instance %1: %2: %3")
                                      .arg(N)
                                      .arg(path, QString::fromLocal8Bit(std::strerror(error))));
    return;
  }
  file.setAutoRemove(false);
  kv::log::info(kLog, QStringLiteral("instance %1: shortcut %2 written").arg(N).arg(path));
}
