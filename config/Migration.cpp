#include "config/Migration.h"

#include "config/RegistryStore.h"
#include "config/funcoes.h"
#include "platform/Log.h"
#include "platform/Paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryFile>

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace {

using kv::reg::Connection;

constexpr std::string_view kLog = "migracao";

QStringList partsOf(const QString& path) {
  QString c = kv::reg::NormalizePath(path);
  return c.isEmpty() ? QStringList() : c.split(QLatin1Char('\\'));
}

bool isCandidate(const QFileInfo& file) {
  const QString name = file.fileName().toLower();
  const QString ext = file.suffix().toLower();
  if (ext == QLatin1String("xml") || ext == QLatin1String("ini")) return true;
  return ext == QLatin1String("txt") && !name.contains(QLatin1String("log"));
}

enum class CopyResult { Copied, AlreadyThere, Failed };

// Copies through a temporary file in the destination folder and links it into place: the link
// fails when the name exists, so a file that appeared meanwhile is never replaced, and a copy cut
// short never leaves a partial file under the real name.
CopyResult copyWithoutReplacing(const QFileInfo& source, const QString& destination, QString* error) {
  QFileInfo target(destination);
  if (target.exists() || target.isSymLink()) return CopyResult::AlreadyThere;
  QFile input(source.absoluteFilePath());
  if (!input.open(QIODevice::ReadOnly)) {
    *error = input.errorString();
    return CopyResult::Failed;
  }
  QTemporaryFile tmp(target.absolutePath() + QStringLiteral("/.migracao-XXXXXX"));
  if (!tmp.open()) {
    *error = tmp.errorString();
    return CopyResult::Failed;
  }
  while (!input.atEnd()) {
    QByteArray block = input.read(1 << 16);
    if (block.isEmpty() && input.error() != QFileDevice::NoError) {
      *error = input.errorString();
      return CopyResult::Failed;
    }
    if (tmp.write(block) != block.size()) {
      *error = tmp.errorString();
      return CopyResult::Failed;
    }
  }
  if (!tmp.flush() || ::fsync(tmp.handle()) != 0) {
    *error = tmp.errorString();
    return CopyResult::Failed;
  }
  tmp.setPermissions(source.permissions());
  if (::link(QFile::encodeName(tmp.fileName()).constData(), QFile::encodeName(destination).constData()) != 0) {
    if (errno == EEXIST) return CopyResult::AlreadyThere;
    *error = QString::fromLocal8Bit(std::strerror(errno));
    return CopyResult::Failed;
  }
  return CopyResult::Copied;
}

}  // namespace

void MigraConfigVersaoAnterior() {
  const QString newPath = kProductKey;
  const QString previous = kPreviousProductKey;
  try {
    // Most starts have nothing to do: find that out without taking the write lock.
    {
      Connection reading(Connection::Mode::Read);
      if (reading.openKey(newPath) || !reading.openKey(previous)) return;
    }
    Connection c(Connection::Mode::Write);
    int copiedKeys = c.transaction([&] {
      // Again under the lock: another instance starting at the same moment may have copied.
      if (c.openKey(newPath) || !c.openKey(previous)) return 0;
      const qsizetype base = partsOf(previous).size();
      int n = 0;
      for (const kv::reg::Key& k : c.tree(previous)) {
        QStringList rest = partsOf(k.path).mid(base);
        QString destination = newPath;
        if (!rest.isEmpty()) destination += QLatin1Char('\\') + rest.join(QLatin1Char('\\'));
        kv::reg::Key newKey = c.createKey(destination);
        for (const kv::reg::Value& v : c.values(k.id)) c.writeValue(newKey.id, v);
        ++n;
      }
      if (auto product = c.openKey(newPath)) c.deleteValue(product->id, QStringLiteral("grade_ativa"));
      for (int N = 1; N <= 4; ++N) {
        if (auto k = c.openKey(RaizInstancia(N))) {
          c.deleteValue(k->id, QStringLiteral("gravando"));
          c.deleteValue(k->id, QStringLiteral("sessao_liberada"));
        }
      }
      return n;
    });
    if (copiedKeys > 0)
      kv::log::info(kLog, QStringLiteral("settings of the previous version copied (%1 keys)").arg(copiedKeys));
  } catch (const std::exception& e) {
    kv::log::warning(kLog, QStringLiteral("settings of the previous version not copied: %1")
                                      .arg(QString::fromStdString(e.what())));
  }
}

void MigraDadosVersaoAnterior() {
  const QString marker = QStringLiteral("migracao_dados_2026");
  try {
    if (registrar_maquina(QStringLiteral("ler"), marker, QString()) == QLatin1String("1")) return;
  } catch (const std::exception& e) {
    // An unreadable marker: copying again is harmless, since nothing is ever replaced.
    kv::log::warning(kLog, QStringLiteral("marker unreadable: %1").arg(QString::fromStdString(e.what())));
  }

  const QString folder = kv::paths::applicationFolder();
  const QString previousFolder = kv::paths::previousApplicationFolder();
  QFileInfo previous(previousFolder);
  // The program folder may not exist yet this early in the start; without it every copy would
  // fail and the marker would stop the step for good.
  kv::paths::ensureFolder(folder);
  if (previous.isDir() && previous.canonicalFilePath() != QFileInfo(folder).canonicalFilePath()) {
    int copiedFiles = 0;
    // Regular files only: a FIFO or device node in that folder would block or make no sense.
    const QFileInfoList files =
        QDir(previousFolder).entryInfoList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
    for (const QFileInfo& f : files) {
      if (!isCandidate(f)) continue;
      QString error;
      CopyResult r = copyWithoutReplacing(f, folder + QLatin1Char('/') + f.fileName(), &error);
      if (r == CopyResult::Failed) {
        kv::log::warning(kLog, QStringLiteral("copying %1 stopped: %2").arg(f.fileName(), error));
        break;
      }
      if (r == CopyResult::Copied) ++copiedFiles;
    }
    if (copiedFiles > 0)
      kv::log::info(kLog, QStringLiteral("%1 files of the previous version copied").arg(copiedFiles));
  }

  try {
    registrar_maquina(QStringLiteral("escrever"), marker, QStringLiteral("1"));
  } catch (const std::exception& e) {
    kv::log::warning(kLog, QStringLiteral("marker not written: %1").arg(QString::fromStdString(e.what())));
  }
}
