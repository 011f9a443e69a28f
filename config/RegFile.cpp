/*
 * Turns registration-file text into store operations and store keys back into such text. Reading
 * has two stages: ParseRegFile decodes the bytes and builds a list of operations without touching
 * the store, then ApplyRegFile runs that list in one transaction, so a syntax error on the last
 * line changes nothing. WriteRegFile goes the other way, walking a key's tree and its values. The
 * quoting and hex helpers come in pairs, one for each direction, and must agree for an exported
 * text to read back unchanged.
 */
#include "config/RegFile.h"

#include <QStringDecoder>
#include <QStringEncoder>

namespace kv::reg {
namespace {

const QString kHive = QStringLiteral("HKEY_CURRENT_USER");
const QString kShortHive = QStringLiteral("HKCU");

// Line numbers here are 1-based. Since it never returns, callers can go straight on to use what
// they just checked, and quotedText can end with a call to it instead of a return.
[[noreturn]] void lineError(int line, const QString& msg) {
  throw RegFileError(QStringLiteral("line %1: %2").arg(line).arg(msg).toStdString());
}

// The hive prefix removed: "Software\X", "" for the hive itself, or nullopt for another hive.
std::optional<QString> withoutHive(const QString& key) {
  for (const QString& h : {kHive, kShortHive}) {
    if (key.compare(h, Qt::CaseInsensitive) == 0) return QString();
    // The backslash must follow the prefix directly, so "HKCUX\A" is not taken for this hive. For
    // "HKCU\Software" the prefix is 4 characters long and mid(5) gives "Software".
    if (key.size() > h.size() && key.left(h.size()).compare(h, Qt::CaseInsensitive) == 0 &&
        key[h.size()] == QLatin1Char('\\'))
      return key.mid(h.size() + 1);
  }
  return std::nullopt;
}

QString decodeText(const QByteArray& bytes) {
  if (bytes.startsWith("\xFF\xFE")) {
    // The mark takes two bytes and each UTF-16 unit two more, so a complete file has an even size.
    if ((bytes.size() % 2) != 0) throw RegFileError("the file is cut off: odd number of bytes in UTF-16 text");
    QStringDecoder d(QStringConverter::Utf16LE, QStringConverter::Flag::Stateless);
    // decode() returns a lazy object; storing it as a QString runs the conversion, and hasError()
    // means something only after that.
    QString s = d.decode(bytes.mid(2));
    if (d.hasError()) throw RegFileError("the file is not valid UTF-16 text");
    return s;
  }
  if (bytes.startsWith("\xFE\xFF"))
    throw RegFileError("UTF-16 big-endian files are not supported; save the file as UTF-16 LE or UTF-8");
  QByteArray body = bytes.startsWith("\xEF\xBB\xBF") ? bytes.mid(3) : bytes;
  QStringDecoder d(QStringConverter::Utf8, QStringConverter::Flag::Stateless);
  QString s = d.decode(body);
  if (d.hasError()) throw RegFileError("the file is neither UTF-16 LE with a byte-order mark nor valid UTF-8");
  return s;
}

// A quoted text at `pos` (on the opening quote) with \\ and \" escapes; `pos` ends after the
// closing quote.
QString quotedText(const QString& line, qsizetype& pos, int lineNumber) {
  QString r;
  ++pos;
  while (pos < line.size()) {
    QChar c = line[pos];
    if (c == QLatin1Char('"')) {
      ++pos;
      return r;
    }
    if (c == QLatin1Char('\\')) {
      // A backslash as the last character has nothing to escape, so the loop ends and the missing
      // closing quote is reported.
      if (pos + 1 >= line.size()) break;
      QChar e = line[pos + 1];
      if (e != QLatin1Char('\\') && e != QLatin1Char('"'))
        lineError(lineNumber, QStringLiteral("invalid escape \"\\%1\" (write a backslash as \\\\ and a quote as \\\")").arg(e));
      r += e;
      pos += 2;
      continue;
    }
    r += c;
    ++pos;
  }
  lineError(lineNumber, QStringLiteral("text without its closing quote"));
}

void skipBlanks(const QString& s, qsizetype& pos) {
  while (pos < s.size() && (s[pos] == QLatin1Char(' ') || s[pos] == QLatin1Char('\t'))) ++pos;
}

// "48,00,69,00" gives four bytes. Empty items are skipped, so a trailing comma does no harm.
// `lineNumber` is the line where the value began, even for a list joined from several lines.
QByteArray hexBytes(const QString& list, int lineNumber) {
  QByteArray r;
  for (QString part : list.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
    part = part.trimmed();
    bool ok = false;
    uint v = part.toUInt(&ok, 16);
    // Two digits at most keep the value within 0 to 255, so the cast to char below loses nothing;
    // this also refuses a "0x41" spelling, which toUInt would accept in base 16.
    if (!ok || part.size() > 2) lineError(lineNumber, QStringLiteral("invalid hex byte \"%1\"").arg(part));
    r.append(char(v));
  }
  return r;
}

// Backslashes are doubled first; the other way round, the ones put before quotes would be doubled
// too. The text a"b\c becomes "a\"b\\c", which quotedText turns back.
QString escapeText(const QString& s) {
  QString r = s;
  r.replace(QLatin1Char('\\'), QLatin1String("\\\\"));
  r.replace(QLatin1Char('"'), QLatin1String("\\\""));
  return QLatin1Char('"') + r + QLatin1Char('"');
}

// The uchar cast keeps bytes from 0x80 up positive, so 0xff comes out as "ff"; the fixed width
// writes 0x0a as "0a".
QString hexList(const QByteArray& b) {
  QStringList parts;
  parts.reserve(b.size());
  for (char c : b) parts << QStringLiteral("%1").arg(uchar(c), 2, 16, QLatin1Char('0'));
  return parts.join(QLatin1Char(','));
}

// False for any control character, tab included, and for the two Unicode line separators.
// ParseRegFile splits at CR and LF before it looks at quotes, so such a text would be torn apart
// between quotes.
bool fitsOnOneLine(const QString& s) {
  for (QChar c : s) {
    if (c.unicode() < 0x20 || c.unicode() == 0x7f || c == QChar::LineSeparator || c == QChar::ParagraphSeparator)
      return false;
  }
  return true;
}

// Adds no byte-order mark: WriteRegFile puts one at the start of the file, and inside hex data it
// would become part of the text.
QByteArray utf16le(const QString& s) {
  QStringEncoder e(QStringConverter::Utf16LE, QStringConverter::Flag::Stateless);
  return e.encode(s);
}

}  // namespace

// A doubled backslash inside the key, as in "HKCU\A\\B", also ends in a RegistryError, thrown by
// NormalizePath.
QString PathFromCommandLine(const QString& key) {
  auto c = withoutHive(key);
  if (!c)
    throw RegistryError(QStringLiteral("invalid key name \"%1\": only HKCU (HKEY_CURRENT_USER) keys exist in this store")
                            .arg(key)
                            .toStdString());
  return NormalizePath(*c);
}

QString FullPath(const QString& path) {
  return path.isEmpty() ? kHive : kHive + QLatin1Char('\\') + path;
}

// One pass over the lines: the header, then key lines that set the current section, then value
// lines that take their key from it. The first bad line throws, so a caller gets either the whole
// list or nothing.
QList<RegOperation> ParseRegFile(const QByteArray& content) {
  const QString text = decodeText(content);
  QStringList lines;
  {
    QString t = text;
    // CRLF goes first; replacing the lone CRs first would turn each CRLF into two line ends and
    // throw off the reported line numbers.
    t.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    t.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    lines = t.split(QLatin1Char('\n'));
  }

  QList<RegOperation> ops;
  bool header = false;
  std::optional<QString> section;  // stored path of the current section; nullopt before any
  // Holds until the next key line, so that a value under "[-...]" gets an error of its own.
  bool deletingSection = false;

  for (qsizetype i = 0; i < lines.size(); ++i) {
    const int lineNumber = int(i + 1);
    QString line = lines[i];
    QString trimmed = line.trimmed();
    if (!header) {
      if (trimmed.isEmpty()) continue;
      if (trimmed != QLatin1String("Windows Registry Editor Version 5.00") && trimmed != QLatin1String("REGEDIT4"))
        lineError(lineNumber, QStringLiteral("not a registration file: the first line must be "
                                         "\"Windows Registry Editor Version 5.00\""));
      header = true;
      continue;
    }
    if (trimmed.isEmpty() || trimmed.startsWith(QLatin1Char(';'))) continue;

    if (trimmed.startsWith(QLatin1Char('['))) {
      if (!trimmed.endsWith(QLatin1Char(']'))) lineError(lineNumber, QStringLiteral("key name without its closing \"]\""));
      QString name = trimmed.mid(1, trimmed.size() - 2);
      // The minus sign stands before the hive name, so it has to be removed before withoutHive can
      // recognise the prefix.
      deletingSection = name.startsWith(QLatin1Char('-'));
      if (deletingSection) name.remove(0, 1);
      auto path = withoutHive(name);
      if (!path)
        lineError(lineNumber, QStringLiteral("key \"%1\" is not under HKEY_CURRENT_USER, the only hive of this store").arg(name));
      // NormalizePath knows nothing of lines; its error is turned into a RegFileError that names
      // this one.
      try {
        section = NormalizePath(*path);
      } catch (const RegistryError& e) {
        lineError(lineNumber, QString::fromStdString(e.what()));
      }
      if (section->isEmpty() && deletingSection) lineError(lineNumber, QStringLiteral("HKEY_CURRENT_USER itself cannot be deleted"));
      // "[HKEY_CURRENT_USER]" alone is accepted but yields no operation, because createKey refuses
      // the root.
      if (!section->isEmpty()) {
        RegOperation op;
        op.type = deletingSection ? RegOperation::DeleteKey : RegOperation::CreateKey;
        op.key = *section;
        op.line = lineNumber;
        ops.append(op);
      }
      continue;
    }

    if (!trimmed.startsWith(QLatin1Char('"')) && !trimmed.startsWith(QLatin1Char('@')))
      lineError(lineNumber, QStringLiteral("unexpected text \"%1\"").arg(trimmed.left(60)));
    // This check must come before the one on section->isEmpty() below, which needs a section to
    // look at.
    if (!section) lineError(lineNumber, QStringLiteral("value outside of any [key] section"));
    if (deletingSection) lineError(lineNumber, QStringLiteral("value under a key that is being deleted ([-...])"));
    if (section->isEmpty()) lineError(lineNumber, QStringLiteral("values cannot be stored directly under HKEY_CURRENT_USER"));

    // For "a"="b", quotedText moves `pos` from 0 to 3, where the equals sign stands, and the data
    // starts at 4. With "@" the name stays empty, which means the default value.
    qsizetype pos = 0;
    QString name;
    if (trimmed.startsWith(QLatin1Char('@'))) {
      pos = 1;
    } else {
      name = quotedText(trimmed, pos, lineNumber);
    }
    skipBlanks(trimmed, pos);
    if (pos >= trimmed.size() || trimmed[pos] != QLatin1Char('='))
      lineError(lineNumber, QStringLiteral("\"=\" expected after the value name"));
    ++pos;
    skipBlanks(trimmed, pos);
    QString data = trimmed.mid(pos);

    RegOperation op;
    op.key = *section;
    op.name = name;
    op.line = lineNumber;
    if (data.startsWith(QLatin1Char('"'))) {
      qsizetype p = 0;
      op.type = RegOperation::WriteText;
      op.text = quotedText(data, p, lineNumber);
      skipBlanks(data, p);
      // Nothing may follow the quoted data, not even a ";" comment; those are accepted on lines of
      // their own only.
      if (p != data.size()) lineError(lineNumber, QStringLiteral("unexpected text after the closing quote"));
    } else if (data == QLatin1String("-")) {
      op.type = RegOperation::DeleteValue;
    } else if (data.startsWith(QLatin1String("hex(1):"), Qt::CaseInsensitive)) {
      // Strings with line breaks travel as hex(1), possibly over several lines ending in "\".
      QString list = data.mid(7);
      // Each round drops the backslash and joins the next line: "48,00,\" followed by "  69,00"
      // gives "48,00,69,00". Moving `i` itself keeps the outer loop from reading the joined lines
      // again.
      while (list.endsWith(QLatin1Char('\\'))) {
        list.chop(1);
        if (++i >= lines.size()) lineError(lineNumber, QStringLiteral("hex data continues past the end of the file"));
        list += lines[i].trimmed();
      }
      QByteArray b = hexBytes(list, lineNumber);
      if ((b.size() % 2) != 0) lineError(lineNumber, QStringLiteral("hex(1) text with an odd number of bytes"));
      QStringDecoder d(QStringConverter::Utf16LE, QStringConverter::Flag::Stateless);
      // The bytes 48,00,69,00,00,00 decode to "Hi" and a NUL. All trailing NULs are then dropped,
      // which removes the terminator that WriteRegFile adds.
      QString s = d.decode(b);
      if (d.hasError()) lineError(lineNumber, QStringLiteral("hex(1) data is not UTF-16 text"));
      while (s.endsWith(QChar(0))) s.chop(1);
      op.type = RegOperation::WriteText;
      op.text = s;
    } else {
      // For the message only: "dword:00000001" is reported as type "dword:", and data without a
      // colon by its first 20 characters.
      const qsizetype colon = data.indexOf(QLatin1Char(':'));
      QString type = colon > 0 ? data.left(colon + 1) : data.left(20);
      lineError(lineNumber, QStringLiteral("the value \"%1\" is of type \"%2\"; only text values (\"...\") can be imported")
                            .arg(name.isEmpty() ? QStringLiteral("@") : name, type));
    }
    ops.append(op);
  }
  // Reached without a header when the content is empty or holds nothing but blank lines.
  if (!header) throw RegFileError("the file is empty");
  return ops;
}

// Operations run in file order, which matters: "[-K]" followed by "[K]" leaves K empty instead of
// merging with what was there. The transactions that createKey and deleteKey ask for join this
// one.
void ApplyRegFile(Connection& connection, const QList<RegOperation>& operations) {
  connection.transaction([&] {
    for (const RegOperation& op : operations) {
      switch (op.type) {
        case RegOperation::CreateKey:
          connection.createKey(op.key);
          break;
        case RegOperation::DeleteKey:
          // The result is ignored, so deleting a key that does not exist is no error.
          connection.deleteKey(op.key);
          break;
        case RegOperation::WriteText: {
          // Operations carry paths, not ids, so the key is looked up again here; createKey returns
          // an existing key as it is.
          Key k = connection.createKey(op.key);
          connection.writeText(k.id, op.name, op.text);
          break;
        }
        case RegOperation::DeleteValue:
          // openKey rather than createKey, so that removing a value never brings its key into
          // being.
          if (auto k = connection.openKey(op.key)) connection.deleteValue(k->id, op.name);
          break;
      }
    }
  });
}

// Keys come parents first, as tree() returns them. A path that does not exist gives a file with
// the header alone.
QByteArray WriteRegFile(Connection& connection, const QString& path, QStringList* notText) {
  const QString crlf = QStringLiteral("\r\n");
  QString out = QStringLiteral("Windows Registry Editor Version 5.00") + crlf + crlf;
  for (const Key& k : connection.tree(path)) {
    out += QLatin1Char('[') + FullPath(k.path) + QLatin1Char(']') + crlf;
    for (const Value& v : connection.values(k.id)) {
      QString line = v.name.isEmpty() ? QStringLiteral("@=") : escapeText(v.name) + QLatin1Char('=');
      if (v.type == REG_SZ) {
        // A text with a line break goes out with a two-byte terminator: "a", LF, "b" becomes
        // hex(1):61,00,0a,00,62,00,00,00.
        if (fitsOnOneLine(v.text))
          line += escapeText(v.text);
        else
          line += QStringLiteral("hex(1):") + hexList(utf16le(v.text) + QByteArray(2, '\0'));
      } else {
        if (v.type == REG_DWORD && v.data.size() == 4) {
          // The stored bytes are little-endian: 2a 01 00 00 gives 0x12a, written as
          // dword:0000012a. A REG_DWORD that is not four bytes long takes the general hex form
          // below.
          quint32 d = quint32(uchar(v.data[0])) | quint32(uchar(v.data[1])) << 8 |
                      quint32(uchar(v.data[2])) << 16 | quint32(uchar(v.data[3])) << 24;
          line += QStringLiteral("dword:%1").arg(d, 8, 16, QLatin1Char('0'));
        } else if (v.type == REG_BINARY) {
          line += QStringLiteral("hex:") + hexList(v.data);
        } else {
          // The type number is in hexadecimal, so REG_EXPAND_SZ gives "hex(2):" and REG_QWORD,
          // number 11, gives "hex(b):".
          line += QStringLiteral("hex(%1):").arg(v.type, 0, 16) + hexList(v.data);
        }
        if (notText) notText->append(FullPath(k.path) + QLatin1Char('\\') + v.name);
      }
      out += line + crlf;
    }
    out += crlf;
  }
  return QByteArray("\xFF\xFE", 2) + utf16le(out);
}

}  // namespace kv::reg
