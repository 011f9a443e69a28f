#pragma once
// kestrava-reg: the configuration store from the command line, in the forms that Windows
// administrators type for "reg":
//   kestrava-reg query KEY [/v NAME | /ve] [/s]
//   kestrava-reg add KEY [/v NAME | /ve] [/t REG_SZ] [/d DATA] [/f]
//   kestrava-reg delete KEY [/v NAME | /ve | /va] [/f]
//   kestrava-reg export KEY FILE [/y]
//   kestrava-reg import FILE
// KEY is "HKCU\Software\..." or "HKEY_CURRENT_USER\Software\...". Options may also start with
// "-" and are matched without regard to letter case.
// Exit status: 0 done, 1 failed or cancelled (nothing changed).

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace kv::reg {

struct TerminalReg {
  std::function<void(const QString&)> saida;  // standard output
  std::function<void(const QString&)> erro;   // standard error
  // Asks a yes/no question; nullopt when there is nobody to ask (standard input is not a
  // terminal), in which case a change that needs confirmation is refused.
  std::function<std::optional<bool>(const QString& pergunta)> confirmar;
};

// Runs one command (the arguments after the program name). `arquivoStore` overrides the store
// file (empty: kv::paths::registryDatabase()).
int ExecutarKestravaReg(const QStringList& argumentos, const TerminalReg& terminal,
                        const QString& arquivoStore = QString());

}  // namespace kv::reg
