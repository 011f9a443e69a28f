#pragma once
// ".reg" registration files, as Windows administrators write and exchange them:
//   Windows Registry Editor Version 5.00
//
//   [HKEY_CURRENT_USER\Software\Orvinal\KESTRAVA-2027]
//   "storage"="/srv/media/Kestrava/Storage"
//   @="default value"
//   "obsolete"=-
//   [-HKEY_CURRENT_USER\Software\Orvinal\KESTRAVA-2027\Instancia4]
//
// The store keeps text values only, so reading refuses every other type (dword:, hex:,
// hex(2):, ...) with the line that holds it. A text with a line break or another control
// character cannot stand between quotes; it is written as hex(1): (the same REG_SZ in UTF-16 LE
// bytes), which reading accepts too.

#include "config/RegistryStore.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <stdexcept>

namespace kv::reg {

// A file that cannot be read as a registration file; the message names the line.
class RegFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct RegOperation {
  enum Type { CreateKey, DeleteKey, WriteText, DeleteValue };
  Type type = CreateKey;
  QString key;     // stored form, no hive, no leading "\"
  QString name;    // value name ("" for @)
  QString text;    // WriteText only
  int line = 0;
};

// The operations of a file, in file order. Accepts UTF-16 LE with a byte-order mark and UTF-8
// (with or without its mark); CRLF, LF or CR line ends; ";" comment lines.
QList<RegOperation> ParseRegFile(const QByteArray& content);

// Applies the operations in one transaction: all of them or none.
void ApplyRegFile(Connection& connection, const QList<RegOperation>& operations);

// The key `path` (stored form) and everything below it as a registration file: UTF-16 LE
// with a byte-order mark and CRLF line ends, as Windows writes it. Values of types other than
// text are written in their usual .reg forms and named in `notText`, since reading the file
// back refuses them.
QByteArray WriteRegFile(Connection& connection, const QString& path, QStringList* notText = nullptr);

// "HKCU\Software\X", "HKEY_CURRENT_USER\Software\X" (any letter case), or the hive alone, to
// the stored form ("Software\X", "" for the hive). Throws RegistryError for anything else.
QString PathFromCommandLine(const QString& key);

// "HKEY_CURRENT_USER\" followed by the stored path.
QString FullPath(const QString& path);

}  // namespace kv::reg
