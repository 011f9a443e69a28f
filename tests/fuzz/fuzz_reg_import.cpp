// Fuzzes the reading of a ".reg" file for import: refused with an exception or read into
// operations on keys of the product's hive, never anything else. Each operation is checked
// against the line it was read from, decoded and split here on their own: a key comes from a
// section of HKEY_CURRENT_USER (the only hive of the store), and a value written is text (a
// quoted text or hex(1)); other hives and types are refused, never read as something else.

#include "config/RegFile.h"
#include "tests/fuzz/FuzzCheck.h"

#include <QStringDecoder>
#include <QStringList>

#include <exception>

namespace {

using kv::reg::RegOperation;

// The file's lines as a reader of the format sees them: UTF-16 LE after its mark, else UTF-8
// (with or without its mark); CRLF, LF or CR line ends.
QStringList linesOf(const QByteArray& content) {
  const bool utf16 = content.startsWith("\xFF\xFE");
  QByteArray body = utf16 ? content.mid(2) : content.startsWith("\xEF\xBB\xBF") ? content.mid(3) : content;
  QStringDecoder d(utf16 ? QStringConverter::Utf16LE : QStringConverter::Utf8, QStringConverter::Flag::Stateless);
  QString text = d.decode(body);
  text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
  text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
  return text.split(QLatin1Char('\n'));
}

bool startsWithHive(const QString& name) {
  for (const char* hive : {"HKEY_CURRENT_USER\\", "HKCU\\"})
    if (name.startsWith(QLatin1String(hive), Qt::CaseInsensitive)) return true;
  return false;
}

void checkOperation(const RegOperation& op, const QStringList& lines) {
  kv::fuzz::Check(!op.key.isEmpty() && op.line > 0 && op.line <= lines.size());
  const QString line = lines[op.line - 1].trimmed();
  switch (op.type) {
    case RegOperation::CreateKey:
    case RegOperation::DeleteKey: {
      // "[HKEY_CURRENT_USER\...]" or "[-HKCU\...]": a key of the store's one hive.
      kv::fuzz::Check(line.startsWith(QLatin1Char('[')) && line.endsWith(QLatin1Char(']')));
      QString name = line.mid(1, line.size() - 2);
      kv::fuzz::Check(name.startsWith(QLatin1Char('-')) == (op.type == RegOperation::DeleteKey));
      if (op.type == RegOperation::DeleteKey) name.remove(0, 1);
      kv::fuzz::Check(startsWithHive(name));
      kv::fuzz::Check(op.name.isEmpty() && op.text.isEmpty());
      break;
    }
    case RegOperation::WriteText:
      // A quoted text ends the line; hex(1) is the same text as UTF-16 bytes. Nothing else
      // (dword:, hex:, hex(2):, ...) is written.
      kv::fuzz::Check(line.endsWith(QLatin1Char('"')) || line.contains(QLatin1String("hex(1):"), Qt::CaseInsensitive));
      break;
    case RegOperation::DeleteValue:
      kv::fuzz::Check(line.endsWith(QLatin1Char('-')) && op.text.isEmpty());
      break;
    default:
      kv::fuzz::Check(false);  // no other kind of operation exists
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const QByteArray content(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  try {
    const QList<RegOperation> ops = kv::reg::ParseRegFile(content);
    const QStringList lines = linesOf(content);
    for (const RegOperation& op : ops) checkOperation(op, lines);
  } catch (const std::exception&) {
    // A refused file is a good answer.
  }
  return 0;
}
