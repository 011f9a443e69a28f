// Writes into keys outside the product's own tree. The media layer keeps its settings under
// "\Software\Medialooks\MPlatform", so the program needs to reach a key path it does not build
// from an instance number.

#include "config/Registro.h"
#include "config/funcoes.h"
#include "platform/Log.h"

void EscreverValorNaChave(const QString& chave, const QString& nome, const QString& valor) {
  try {
    kv::reg::Conexao c(kv::reg::Conexao::Modo::Escrita);
    c.transacao([&] {
      const kv::reg::Chave k = c.criarChave(chave);
      c.gravarTexto(k.id, nome, valor);
    });
  } catch (const kv::reg::ArmazemIndisponivel& e) {
    // Never the value itself in the log: a caller may one day write something private.
    kv::log::error("config", QStringLiteral("cannot write \"%1\" in %2: %3")
                                 .arg(nome, chave, QString::fromStdString(e.what())));
    throw;
  }
}

void registraMedialooks() {
  try {
    EscreverValorNaChave(QStringLiteral("\\Software\\Medialooks\\MPlatform\\MLive"),
                         QStringLiteral("bmd.new_api"), QStringLiteral("true"));
    EscreverValorNaChave(QStringLiteral("\\Software\\Medialooks\\MPlatform\\MRenderer"),
                         QStringLiteral("bmd.new_api"), QStringLiteral("true"));
  } catch (const std::exception& e) {
    // Reports nothing to its caller: the setting only selects the newer playout-card interface.
    kv::log::warning("config", QStringLiteral("media layer setting not written: %1")
                                   .arg(QString::fromStdString(e.what())));
  }
}
