// One of several processes that write and read the store at the same time (see
// processos_test.cpp). Arguments: instance number, number of rounds. Exit 0 when every value it
// wrote read back as written.
#include "config/funcoes.h"

#include <QCoreApplication>
#include <QString>

#include <cstdio>

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (argc != 3) return 64;
  const int id = QString(argv[1]).toInt();
  const int rodadas = QString(argv[2]).toInt();
  try {
    for (int i = 0; i < rodadas; ++i) {
      const QString nome = QStringLiteral("v%1").arg(i);
      const QString texto = QStringLiteral("w%1-%2").arg(id).arg(i);
      EscreverValorEmOutraInstancia(id, nome, texto);
      registrar_maquina("escrever", QStringLiteral("p%1_%2").arg(id).arg(i), texto);
      if (LerValorDeOutraInstancia(id, nome) != texto) {
        std::fprintf(stderr, "worker %d: %s read back wrong\n", id, qPrintable(nome));
        return 2;
      }
      if (i % 10 == 0) {
        registrar_maquina("ler", "p1_0", "");
        InstanciaConfigurada(id);
      }
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "worker %d: %s\n", id, e.what());
    return 3;
  }
  return 0;
}
