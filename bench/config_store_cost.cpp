// Configuration store: time of one call of each kind, every call opening and closing the
// store as the program does, alone and while three other writers (threads with their own
// connections, standing in for the other instances) keep writing. Runs on a temporary store in
// the system's temporary folder, or in the folder given as the first argument (to measure the
// disk the user's configuration really lives on).
#include "config/funcoes.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

namespace {

struct Figuras {
  double mediana = 0, p95 = 0, maximo = 0;
};

template <typename F>
Figuras medir(int vezes, F&& chamada) {
  std::vector<double> ms;
  ms.reserve(vezes);
  for (int i = 0; i < vezes; ++i) {
    QElapsedTimer t;
    t.start();
    chamada(i);
    ms.push_back(t.nsecsElapsed() / 1e6);
  }
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[ms.size() * 95 / 100], ms.back()};
}

void imprimir(const char* nome, const Figuras& f) {
  std::printf("  %-34s median %7.2f ms   p95 %7.2f ms   max %7.2f ms\n", nome, f.mediana, f.p95, f.maximo);
}

void rodada(const char* titulo) {
  std::printf("%s\n", titulo);
  imprimir("registrar ler (existing value)", medir(300, [](int) { registrar("ler", "delay_maximo", "14400"); }));
  imprimir("LerValorDeOutraInstancia", medir(300, [](int) { LerValorDeOutraInstancia(2, "gravando"); }));
  imprimir("InstanciaConfigurada", medir(300, [](int) { InstanciaConfigurada(3); }));
  imprimir("registrar escrever", medir(100, [](int i) { registrar("escrever", "delay_maximo", QString::number(i)); }));
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QTemporaryDir tmp(argc > 1 ? QString::fromLocal8Bit(argv[1]) + "/kv-bench-XXXXXX" : QString());
  if (!tmp.isValid()) {
    std::fprintf(stderr, "cannot make a temporary folder\n");
    return 1;
  }
  qputenv("XDG_CONFIG_HOME", QFile::encodeName(tmp.path()));
  std::printf("store: %s/Orvinal/registry.db\n", qPrintable(tmp.path()));

  registrar("escrever", "delay_maximo", "14400");
  EscreverValorEmOutraInstancia(2, "gravando", "1");
  EscreverValorEmOutraInstancia(3, "storage", "/srv");
  rodada("alone:");

  std::atomic<bool> parar{false};
  std::atomic<long> escritas{0};
  std::vector<std::thread> outros;
  for (int n = 2; n <= 4; ++n) {
    outros.emplace_back([n, &parar, &escritas] {
      for (long i = 0; !parar; ++i) {
        EscreverValorEmOutraInstancia(n, "sessao_liberada", QString::number(i % 2));
        ++escritas;
      }
    });
  }
  QElapsedTimer t;
  t.start();
  rodada("with three other writers:");
  parar = true;
  for (auto& th : outros) th.join();
  std::printf("  other writers: %.0f writes/s together\n", escritas * 1000.0 / std::max<qint64>(1, t.elapsed()));
  return 0;
}
