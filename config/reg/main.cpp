// kestrava-reg: see config/KestravaReg.h.
#include "config/KestravaReg.h"

#include <QCoreApplication>
#include <QStringList>

#include <cstdio>
#include <iostream>
#include <string>
#include <unistd.h>

namespace {

// Flushes after each write so that a question is on screen before the program blocks waiting for
// its answer.
void escrever(std::FILE* f, const QString& s) {
  std::fputs(s.toUtf8().constData(), f);
  std::fflush(f);
}

// An empty result means nobody can be asked, as standard input is no terminal. End of input counts
// as no. Trimming and lower-casing turn " YES " into true, while "ok" asks again.
std::optional<bool> perguntar(const QString& pergunta) {
  if (!::isatty(STDIN_FILENO)) return std::nullopt;
  for (;;) {
    escrever(stdout, pergunta);
    std::string linha;
    if (!std::getline(std::cin, linha)) return false;
    QString r = QString::fromLocal8Bit(linha.c_str()).trimmed().toLower();
    if (r == QLatin1String("y") || r == QLatin1String("yes")) return true;
    if (r == QLatin1String("n") || r == QLatin1String("no")) return false;
  }
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  kv::reg::RegTerminal terminal;
  terminal.out = [](const QString& s) { escrever(stdout, s); };
  terminal.err = [](const QString& s) { escrever(stderr, s); };
  terminal.confirm = perguntar;
  return kv::reg::RunKestravaReg(app.arguments().mid(1), terminal);
}
