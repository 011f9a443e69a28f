/*
 * Builds the storage path from a root, a fixed subfolder and a per-instance suffix, unless a
 * folder is stored. InstanceID picks the suffix and RAIZINI_INSTANCIA the key read, so both must
 * be set first.
 */
#include "config/Storage.h"

#include "config/Settings.h"
#include "config/funcoes.h"
#include "platform/Paths.h"

namespace {

// Drops trailing "/" but keeps the file-system root itself.
QString semBarraFinal(QString p) {
  while (p.size() > 1 && p.endsWith(QLatin1Char('/'))) p.chop(1);
  return p;
}

}  // namespace

QString RaizStoragePadrao() {
  if (InstanceID > 1) {
    QString raiz = LerValorDeOutraInstancia(1, QLatin1String(kv::config::kStorageRoot.name));
    if (!raiz.isEmpty()) return raiz;
  }
  return kv::paths::homeFolder();
}

QString SufixoStorageInstancia() {
  return InstanceID >= 2 ? QString::number(InstanceID - 1) : QString();
}

QString PastaFinalStorage(const QString& raiz) {
  QString base = raiz.isEmpty() ? kv::paths::homeFolder() : semBarraFinal(raiz);
  // A root of "/" keeps its slash, so this test avoids "//Kestrava". With InstanceID 3, "/mnt/d/"
  // gives "/mnt/d/Kestrava/Storage2".
  if (!base.endsWith(QLatin1Char('/'))) base += QLatin1Char('/');
  return base + QStringLiteral("Kestrava/Storage") + SufixoStorageInstancia();
}

QString PastaStoragePadrao() { return PastaFinalStorage(RaizStoragePadrao()); }

QString ConfiguredStorageFolder() {
  // The default is computed before the lookup, so instances above 1 read instance 1's key on every
  // call.
  return semBarraFinal(kv::config::readValue(kv::config::kStorage, PastaStoragePadrao()));
}

QString DelayBufferFile(const QString& storage) {
  QString pasta = semBarraFinal(storage);
  if (!pasta.endsWith(QLatin1Char('/'))) pasta += QLatin1Char('/');
  return pasta + QStringLiteral("live.sbe");
}
