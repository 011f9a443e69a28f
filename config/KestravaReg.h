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

struct RegTerminal {
  std::function<void(const QString&)> out;  // standard output
  std::function<void(const QString&)> err;  // standard error
  // Asks a yes/no question; nullopt when there is nobody to ask (standard input is not a
  // terminal), in which case a change that needs confirmation is refused.
  std::function<std::optional<bool>(const QString& question)> confirm;
};

// Runs one command (the arguments after the program name). `storeFile` overrides the store
// file (empty: kv::paths::registryDatabase()).
int RunKestravaReg(const QStringList& arguments, const RegTerminal& terminal,
                   const QString& storeFile = QString());

}  // namespace kv::reg
