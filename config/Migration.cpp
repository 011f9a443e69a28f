#include "config/Migracao.h"

#include "config/Registro.h"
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

constexpr std::string_view kComponente = "migracao";

QStringList partesDe(const QString& caminho) {
  QString c = kv::reg::NormalizePath(caminho);
  return c.isEmpty() ? QStringList() : c.split(QLatin1Char('\\'));
}

bool ehCandidato(const QFileInfo& arquivo) {
  const QString nome = arquivo.fileName().toLower();
  const QString ext = arquivo.suffix().toLower();
  if (ext == QLatin1String("xml") || ext == QLatin1String("ini")) return true;
  return ext == QLatin1String("txt") && !nome.contains(QLatin1String("log"));
}

enum class CopyResult { Copied, AlreadyThere, Failed };

// Copies through a temporary file in the destination folder and links it into place: the link
// fails when the name exists, so a file that appeared meanwhile is never replaced, and a copy cut
// short never leaves a partial file under the real name.
CopyResult copyWithoutReplacing(const QFileInfo& origem, const QString& destino, QString* erro) {
  QFileInfo alvo(destino);
  if (alvo.exists() || alvo.isSymLink()) return CopyResult::AlreadyThere;
  QFile entrada(origem.absoluteFilePath());
  if (!entrada.open(QIODevice::ReadOnly)) {
    *erro = entrada.errorString();
    return CopyResult::Failed;
  }
  QTemporaryFile tmp(alvo.absolutePath() + QStringLiteral("/.migracao-XXXXXX"));
  if (!tmp.open()) {
    *erro = tmp.errorString();
    return CopyResult::Failed;
  }
  while (!entrada.atEnd()) {
    QByteArray bloco = entrada.read(1 << 16);
    if (bloco.isEmpty() && entrada.error() != QFileDevice::NoError) {
      *erro = entrada.errorString();
      return CopyResult::Failed;
    }
    if (tmp.write(bloco) != bloco.size()) {
      *erro = tmp.errorString();
      return CopyResult::Failed;
    }
  }
  if (!tmp.flush() || ::fsync(tmp.handle()) != 0) {
    *erro = tmp.errorString();
    return CopyResult::Failed;
  }
  tmp.setPermissions(origem.permissions());
  if (::link(QFile::encodeName(tmp.fileName()).constData(), QFile::encodeName(destino).constData()) != 0) {
    if (errno == EEXIST) return CopyResult::AlreadyThere;
    *erro = QString::fromLocal8Bit(std::strerror(errno));
    return CopyResult::Failed;
  }
  return CopyResult::Copied;
}

}  // namespace

void MigraConfigVersaoAnterior() {
  const QString novo = kProductKey;
  const QString anterior = kPreviousProductKey;
  try {
    // Most starts have nothing to do: find that out without taking the write lock.
    {
      Connection leitura(Connection::Mode::Read);
      if (leitura.openKey(novo) || !leitura.openKey(anterior)) return;
    }
    Connection c(Connection::Mode::Write);
    int copiadas = c.transaction([&] {
      // Again under the lock: another instance starting at the same moment may have copied.
      if (c.openKey(novo) || !c.openKey(anterior)) return 0;
      const qsizetype base = partesDe(anterior).size();
      int n = 0;
      for (const kv::reg::Key& k : c.tree(anterior)) {
        QStringList resto = partesDe(k.path).mid(base);
        QString destino = novo;
        if (!resto.isEmpty()) destino += QLatin1Char('\\') + resto.join(QLatin1Char('\\'));
        kv::reg::Key nova = c.createKey(destino);
        for (const kv::reg::Value& v : c.values(k.id)) c.writeValue(nova.id, v);
        ++n;
      }
      if (auto produto = c.openKey(novo)) c.deleteValue(produto->id, QStringLiteral("grade_ativa"));
      for (int N = 1; N <= 4; ++N) {
        if (auto k = c.openKey(RaizInstancia(N))) {
          c.deleteValue(k->id, QStringLiteral("gravando"));
          c.deleteValue(k->id, QStringLiteral("sessao_liberada"));
        }
      }
      return n;
    });
    if (copiadas > 0)
      kv::log::info(kComponente, QStringLiteral("settings of the previous version copied (%1 keys)").arg(copiadas));
  } catch (const std::exception& e) {
    kv::log::warning(kComponente, QStringLiteral("settings of the previous version not copied: %1")
                                      .arg(QString::fromStdString(e.what())));
  }
}

void MigraDadosVersaoAnterior() {
  const QString marcador = QStringLiteral("migracao_dados_2026");
  try {
    if (registrar_maquina(QStringLiteral("ler"), marcador, QString()) == QLatin1String("1")) return;
  } catch (const std::exception& e) {
    // An unreadable marker: copying again is harmless, since nothing is ever replaced.
    kv::log::warning(kComponente, QStringLiteral("marker unreadable: %1").arg(QString::fromStdString(e.what())));
  }

  const QString pasta = kv::paths::applicationFolder();
  const QString pastaAnterior = kv::paths::previousApplicationFolder();
  QFileInfo anterior(pastaAnterior);
  // The program folder may not exist yet this early in the start; without it every copy would
  // fail and the marker would stop the step for good.
  kv::paths::ensureFolder(pasta);
  if (anterior.isDir() && anterior.canonicalFilePath() != QFileInfo(pasta).canonicalFilePath()) {
    int copiados = 0;
    // Regular files only: a FIFO or device node in that folder would block or make no sense.
    const QFileInfoList arquivos =
        QDir(pastaAnterior).entryInfoList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
    for (const QFileInfo& f : arquivos) {
      if (!ehCandidato(f)) continue;
      QString erro;
      CopyResult r = copyWithoutReplacing(f, pasta + QLatin1Char('/') + f.fileName(), &erro);
      if (r == CopyResult::Failed) {
        kv::log::warning(kComponente, QStringLiteral("copying %1 stopped: %2").arg(f.fileName(), erro));
        break;
      }
      if (r == CopyResult::Copied) ++copiados;
    }
    if (copiados > 0)
      kv::log::info(kComponente, QStringLiteral("%1 files of the previous version copied").arg(copiados));
  }

  try {
    registrar_maquina(QStringLiteral("escrever"), marcador, QStringLiteral("1"));
  } catch (const std::exception& e) {
    kv::log::warning(kComponente, QStringLiteral("marker not written: %1").arg(QString::fromStdString(e.what())));
  }
}
