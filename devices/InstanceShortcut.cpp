#include "devices/AtalhoInstancia.h"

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

constexpr std::string_view kComponente = "shortcut";

QString descricao(int N) { return QStringLiteral("KeSTRAVA - Instancia %1").arg(N); }

// The escapes every string value of a desktop entry takes (a line break would end the entry).
QString escaparValor(const QString& texto) {
  QString r;
  r.reserve(texto.size());
  for (QChar c : texto) {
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
QString argumentoExec(const QString& arg) {
  static const QString reservados = QStringLiteral(" \t\n\"'\\><~|&;$*?#()`");
  bool citar = arg.isEmpty();
  for (QChar c : arg) {
    if (reservados.contains(c)) {
      citar = true;
      break;
    }
  }
  QString r;
  for (QChar c : arg) {
    if (c == QLatin1Char('%')) {
      r += QLatin1String("%%");
    } else if (citar && (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') ||
                         c == QLatin1Char('\\'))) {
      r += QLatin1Char('\\');
      r += c;
    } else {
      r += c;
    }
  }
  return citar ? QLatin1Char('"') + r + QLatin1Char('"') : r;
}

}  // namespace

QString ConteudoAtalhoInstancia(int N, const QString& executavel) {
  const QString exec = argumentoExec(executavel) + QLatin1Char(' ') +
                       argumentoExec(QStringLiteral("/instancia:%1").arg(N));
  const QString pasta = QFileInfo(executavel).absolutePath();
  QStringList linhas;
  linhas << QStringLiteral("[Desktop Entry]") << QStringLiteral("Type=Application")
         << QStringLiteral("Version=1.0") << QStringLiteral("Name=") + escaparValor(descricao(N))
         << QStringLiteral("Comment=") + escaparValor(descricao(N))
         << QStringLiteral("Exec=") + escaparValor(exec)
         << QStringLiteral("Path=") + escaparValor(pasta + QLatin1Char('/'))
         << QStringLiteral("Terminal=false");
  return linhas.join(QLatin1Char('\n')) + QLatin1Char('\n');
}

QString CaminhoAtalhoInstancia(int N) {
  return kv::paths::desktopFolder() + QLatin1Char('/') + descricao(N) + QStringLiteral(".desktop");
}

void CriarAtalhoInstancia(int N) {
  if (N < 2 || N > 4) return;
  const QString pasta = kv::paths::desktopFolder();
  if (!kv::paths::ensureFolder(pasta)) {
    kv::log::warning(kComponente, QStringLiteral("instance %1: desktop folder %2 cannot be created").arg(N).arg(pasta));
    return;
  }
  const QString caminho = CaminhoAtalhoInstancia(N);
  // Written under a fresh private name (created exclusively) and renamed over the final name:
  // rename replaces whatever is there, a link included, instead of writing through it.
  QTemporaryFile arquivo(pasta + QStringLiteral("/.kestrava-atalho-XXXXXX"));
  if (!arquivo.open()) {
    kv::log::warning(kComponente, QStringLiteral("instance %1: %2: %3").arg(N).arg(pasta, arquivo.errorString()));
    return;
  }
  const QByteArray texto = ConteudoAtalhoInstancia(N, QCoreApplication::applicationFilePath()).toUtf8();
  // Desktops launch only entries marked executable.
  const auto modo = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                    QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther |
                    QFileDevice::ExeOther;
  if (arquivo.write(texto) != texto.size() || !arquivo.flush() || ::fsync(arquivo.handle()) != 0 ||
      !arquivo.setPermissions(modo)) {
    kv::log::warning(kComponente, QStringLiteral("instance %1: %2: %3").arg(N).arg(arquivo.fileName(), arquivo.errorString()));
    return;
  }
  arquivo.close();
  if (::rename(QFile::encodeName(arquivo.fileName()).constData(), QFile::encodeName(caminho).constData()) != 0) {
    const int erro = errno;
    kv::log::warning(kComponente, QStringLiteral("instance %1: %2: %3")
                                      .arg(N)
                                      .arg(caminho, QString::fromLocal8Bit(std::strerror(erro))));
    return;
  }
  arquivo.setAutoRemove(false);
  kv::log::info(kComponente, QStringLiteral("instance %1: shortcut %2 written").arg(N).arg(caminho));
}
