// Fuzzes ConfereManifesto. The first byte picks what the rest of the input is:
//   even: the whole manifest text as it would arrive from the network;
//   odd:  the inner document, which the harness signs with its own key, so the fuzzer gets
//         past the signature and exercises the member, version and address rules.
// Beyond not crashing, an accepted manifest must satisfy what the check promises.

#include "tests/update/TestKey.h"
#include "update/Manifest.h"

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>

namespace {

const QString kInstalada = QStringLiteral("20.27.11.03");
kv::test::TestKey* g_chave = nullptr;

void Confere(bool condicao) {
  if (!condicao) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_chave = new kv::test::TestKey;
  kv::update::SetEnvironment({kv::update::BuildEnvironment().urlBase, g_chave->modulusHex(),
                              g_chave->exponentHex()});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const QByteArray resto(reinterpret_cast<const char*>(data + 1), static_cast<qsizetype>(size - 1));
  QString manifesto;
  if (data[0] & 1)
    manifesto = kv::test::ManifestoExterno(resto, g_chave->assina(resto));
  else
    manifesto = QString::fromUtf8(resto);

  TInfoAtualizacao info;
  const bool ok = ConfereManifesto(manifesto, kInstalada, info);
  Confere(ok == info.Disponivel);
  if (ok) {
    VersionParts nova{}, instalada{};
    Confere(DecompoeVersao(info.Versao, nova));
    Confere(DecompoeVersao(kInstalada, instalada));
    Confere(ComparaVersao(nova, instalada) > 0);
    Confere(info.Produto.left(9).compare(QLatin1String("KESTRAVA-"), Qt::CaseInsensitive) == 0);
    Confere(info.Url.startsWith(kv::update::CurrentEnvironment().urlBase));
    Confere(info.OutroAno == (nova[1] != instalada[1]));
  }
  return 0;
}
