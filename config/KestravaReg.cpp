/*
 * Runs one registry command (query, add, delete, export or import) against a settings store, given
 * its arguments as a list. RunKestravaReg picks the operation, lerOpcoes sorts the arguments into
 * options and positionals, and one handler per operation does the work and returns the exit code,
 * 0 or 1. Text goes in and out through the callbacks of RegTerminal. Wrong usage and store errors
 * travel as exceptions up to RunKestravaReg, which turns them into messages. Add and delete first
 * look with a read connection, then ask, and open the write connection only after the answer.
 */
#include "config/KestravaReg.h"

#include "config/RegFile.h"
#include "config/RegistryStore.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStringDecoder>

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace kv::reg {
namespace {

const QString kSucesso = QStringLiteral("The operation completed successfully.");
const QString kCancelado = QStringLiteral("The operation was cancelled by the user.");
const QString kNaoEncontrado =
    QStringLiteral("ERROR: The system was unable to find the specified registry key or value.");

const char* const kUso =
    "Usage:\n"
    "  kestrava-reg query KEY [/v NAME | /ve] [/s]\n"
    "  kestrava-reg add KEY [/v NAME | /ve] [/t REG_SZ] [/d DATA] [/f]\n"
    "  kestrava-reg delete KEY [/v NAME | /ve | /va] [/f]\n"
    "  kestrava-reg export KEY FILE [/y]\n"
    "  kestrava-reg import FILE\n"
    "\n"
    "  KEY     HKCU\\Software\\Orvinal\\KESTRAVA-2027 (HKEY_CURRENT_USER\\... works too)\n"
    "  /v      the value NAME; /ve the key's default value; /va all values of the key\n"
    "  /s      query the key and all its subkeys\n"
    "  /t      the value type; only REG_SZ (text) is stored\n"
    "  /d      the data to write (empty when left out)\n"
    "  /f      overwrite or delete without asking\n"
    "  /y      overwrite an existing export FILE without asking\n"
    "Without /f (or /y) a change to something that exists asks \"(Yes/No)\" on the terminal, and is\n"
    "refused when standard input is not a terminal.\n";

// A malformed command line, as opposed to a command that failed. RunKestravaReg answers it with
// the message and the usage text, where other errors print the message alone.
class ErroUso : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Opcoes {
  QStringList posicionais;
  // Absent and empty are different: without a value, add creates just the key and delete removes
  // the whole key, while a present but empty name means the key's default value.
  std::optional<QString> v;  // /v NAME, or "" for /ve
  bool va = false;
  bool s = false;
  bool f = false;
  bool y = false;
  std::optional<QString> d;
  std::optional<QString> t;
};

// Options are recognised by name only, so that an absolute FILE path such as "/tmp/x.reg" and
// data such as "/srv/media" are taken as they are.
Opcoes lerOpcoes(const QStringList& args, const QStringList& permitidas) {
  Opcoes o;
  // The index is shared with argumento below, which moves it past an option's value.
  for (qsizetype i = 0; i < args.size(); ++i) {
    const QString& a = args[i];
    QString nome;
    if (a.size() >= 2 && (a[0] == QLatin1Char('/') || a[0] == QLatin1Char('-'))) {
      QString n = a.mid(1).toLower();
      // An option this operation does not take stays a positional and is caught by the handler's
      // count check: "query KEY /f" has two positionals and fails as a usage error. Names match in
      // any case, with / or -.
      if (permitidas.contains(n)) nome = n;
    }
    if (nome.isEmpty()) {
      o.posicionais << a;
      continue;
    }
    // Takes the next argument whatever it looks like, so "/d /f" stores the text "/f" and does not
    // set the force flag.
    auto argumento = [&]() -> QString {
      if (i + 1 >= args.size()) throw ErroUso(QStringLiteral("/%1 needs a value").arg(nome).toStdString());
      return args[++i];
    };
    // /v, /ve and /va each choose the target value, so they exclude one another as well as
    // themselves. The plain flags may be repeated.
    auto unico = [&](bool ja) {
      if (ja) throw ErroUso(QStringLiteral("/%1 given twice, or with another value option").arg(nome).toStdString());
    };
    if (nome == QLatin1String("v")) {
      unico(o.v.has_value() || o.va);
      o.v = argumento();
    } else if (nome == QLatin1String("ve")) {
      unico(o.v.has_value() || o.va);
      o.v = QString();
    } else if (nome == QLatin1String("va")) {
      unico(o.v.has_value() || o.va);
      o.va = true;
    } else if (nome == QLatin1String("s")) {
      o.s = true;
    } else if (nome == QLatin1String("f")) {
      o.f = true;
    } else if (nome == QLatin1String("y")) {
      o.y = true;
    } else if (nome == QLatin1String("d")) {
      unico(o.d.has_value());
      o.d = argumento();
    } else if (nome == QLatin1String("t")) {
      unico(o.t.has_value());
      o.t = argumento();
    }
  }
  return o;
}

// Numbers and UTF-16 text are decoded only when the data has a fitting size; anything else falls
// through to the hex dump at the end, so odd data is still shown.
QString dadosParaMostrar(const Value& v) {
  if (v.type == REG_SZ) return v.text;
  if (v.type == REG_DWORD && v.data.size() == 4) {
    // Lowest byte first: 01 02 00 00 shows as 0x201. The uchar casts keep bytes from 0x80 up from
    // being sign-extended over the others.
    quint32 d = quint32(uchar(v.data[0])) | quint32(uchar(v.data[1])) << 8 |
                quint32(uchar(v.data[2])) << 16 | quint32(uchar(v.data[3])) << 24;
    return QStringLiteral("0x%1").arg(d, 0, 16);
  }
  if (v.type == REG_QWORD && v.data.size() == 8) {
    quint64 q = 0;
    for (int i = 7; i >= 0; --i) q = (q << 8) | uchar(v.data[i]);
    return QStringLiteral("0x%1").arg(q, 0, 16);
  }
  if ((v.type == REG_EXPAND_SZ || v.type == REG_MULTI_SZ) && v.data.size() % 2 == 0) {
    QStringDecoder d(QStringConverter::Utf16LE, QStringConverter::Flag::Stateless);
    // The closing null characters are dropped and those left inside, which separate the strings of
    // a REG_MULTI_SZ, are shown as a visible \0.
    QString s = d.decode(v.data);
    while (s.endsWith(QChar(0))) s.chop(1);
    return s.replace(QChar(0), QLatin1String("\\0"));
  }
  return QString::fromLatin1(v.data.toHex().toUpper());
}

QString linhaValor(const Value& v) {
  // All three texts go into a single arg call; with chained calls, a "%2" inside a value's name
  // would be taken for a placeholder.
  return QStringLiteral("    %1    %2    %3\n")
      .arg(v.name.isEmpty() ? QStringLiteral("(Default)") : v.name, TypeName(v.type), dadosParaMostrar(v));
}

QString nomeParaMostrar(const QString& nome) { return nome.isEmpty() ? QStringLiteral("(Default)") : nome; }

// Asks, or refuses when nobody can answer. true: go ahead.
bool confirmado(const RegTerminal& t, bool forcado, const QString& pergunta, const QString& comoForcar, int* rc) {
  if (forcado) return true;
  // Three outcomes: no value means nobody can answer (also when there is no confirm callback),
  // false means the user said no, true goes ahead. The first two set *rc to 1; on true it is left
  // alone.
  auto r = t.confirm ? t.confirm(pergunta) : std::nullopt;
  if (!r) {
    t.err(QStringLiteral("ERROR: standard input is not a terminal, so the confirmation \"%1\" cannot be asked; "
                          "add %2 to go ahead without asking.\n")
               .arg(pergunta.trimmed(), comoForcar));
    *rc = 1;
    return false;
  }
  if (!*r) {
    t.out(kCancelado + QLatin1Char('\n'));
    *rc = 1;
    return false;
  }
  return true;
}

int consultar(const Opcoes& o, const RegTerminal& t, const QString& store) {
  if (o.posicionais.size() != 1) throw ErroUso("query needs exactly one KEY");
  const QString caminho = PathFromCommandLine(o.posicionais[0]);
  Connection c(Connection::Mode::Read, store);
  auto chave = c.openKey(caminho);
  // An empty path is the root of HKEY_CURRENT_USER, which is let through even when openKey returns
  // no key for it.
  if (!caminho.isEmpty() && !chave) {
    t.err(kNaoEncontrado + QLatin1Char('\n'));
    return 1;
  }
  QString out;
  if (o.v) {
    int achados = 0;
    QList<Key> onde = o.s ? c.tree(caminho) : QList<Key>{*chave};
    for (const Key& k : onde) {
      if (auto v = c.readValue(k.id, *o.v)) {
        out += QLatin1Char('\n') + FullPath(k.path) + QLatin1Char('\n') + linhaValor(*v);
        ++achados;
      }
    }
    // With /s the count line is printed even for zero matches and takes the place of the not-found
    // error; the exit code is 1 in both cases.
    if (o.s) {
      out += QStringLiteral("\nEnd of search: %1 match(es) found.\n").arg(achados);
    } else if (achados > 0) {
      out += QLatin1Char('\n');
    }
    t.out(out);
    if (achados == 0) {
      if (!o.s) t.err(kNaoEncontrado + QLatin1Char('\n'));
      return 1;
    }
    return 0;
  }
  if (o.s) {
    for (const Key& k : c.tree(caminho)) {
      out += QLatin1Char('\n') + FullPath(k.path) + QLatin1Char('\n');
      for (const Value& v : c.values(k.id)) out += linhaValor(v);
    }
    out += QLatin1Char('\n');
  } else {
    // Without /s: the key's own values first, under its path, then just the paths of its subkeys.
    // A key without values gets no heading.
    out += QLatin1Char('\n');
    if (chave) {
      QList<Value> vs = c.values(chave->id);
      if (!vs.isEmpty()) {
        out += FullPath(chave->path) + QLatin1Char('\n');
        for (const Value& v : vs) out += linhaValor(v);
        out += QLatin1Char('\n');
      }
    }
    for (const Key& k : c.subkeys(caminho)) out += FullPath(k.path) + QLatin1Char('\n');
  }
  t.out(out);
  return 0;
}

int adicionar(const Opcoes& o, const RegTerminal& t, const QString& store) {
  if (o.posicionais.size() != 1) throw ErroUso("add needs exactly one KEY");
  // Refused before the store is opened, so a wrong type changes nothing.
  if (o.t && o.t->compare(QLatin1String("REG_SZ"), Qt::CaseInsensitive) != 0) {
    t.err(QStringLiteral("ERROR: only text values (REG_SZ) can be written; /t %1 is not supported.\n").arg(*o.t));
    return 1;
  }
  if (o.d && !o.v) throw ErroUso("/d needs /v NAME or /ve");
  const QString caminho = PathFromCommandLine(o.posicionais[0]);
  if (caminho.isEmpty()) {
    t.err(QStringLiteral("ERROR: keys and values cannot be added directly under HKEY_CURRENT_USER's root.\n"));
    return 1;
  }
  if (o.v) {
    // The inner scope closes the read connection before the question is asked and before the write
    // connection opens. Only an existing value needs consent; adding a key that exists asks
    // nothing.
    bool existe = false;
    {
      Connection leitura(Connection::Mode::Read, store);
      if (auto k = leitura.openKey(caminho)) existe = leitura.readValue(k->id, *o.v).has_value();
    }
    int rc = 0;
    if (existe && !confirmado(t, o.f, QStringLiteral("Value %1 exists, overwrite(Yes/No)? ").arg(nomeParaMostrar(*o.v)),
                              QStringLiteral("/f"), &rc))
      return rc;
  }
  Connection c(Connection::Mode::Write, store);
  // Key and value are written in one transaction. Without /v or /ve only the key is created, and a
  // missing /d writes an empty text.
  c.transaction([&] {
    Key k = c.createKey(caminho);
    if (o.v) c.writeText(k.id, *o.v, o.d.value_or(QString()));
  });
  t.out(kSucesso + QLatin1Char('\n'));
  return 0;
}

int excluir(const Opcoes& o, const RegTerminal& t, const QString& store) {
  if (o.posicionais.size() != 1) throw ErroUso("delete needs exactly one KEY");
  const QString caminho = PathFromCommandLine(o.posicionais[0]);
  if (caminho.isEmpty()) {
    t.err(QStringLiteral("ERROR: HKEY_CURRENT_USER itself cannot be deleted; name a key under it.\n"));
    return 1;
  }
  std::optional<Key> chave;
  {
    Connection leitura(Connection::Mode::Read, store);
    chave = leitura.openKey(caminho);
    // A missing value is treated like a missing key, so the error comes before the user is asked
    // to confirm a deletion that cannot happen.
    if (chave && o.v && !leitura.readValue(chave->id, *o.v)) chave.reset();
  }
  if (!chave) {
    t.err(kNaoEncontrado + QLatin1Char('\n'));
    return 1;
  }
  QString pergunta;
  if (o.v)
    pergunta = QStringLiteral("Delete the registry value %1 (Yes/No)? ").arg(nomeParaMostrar(*o.v));
  else if (o.va)
    pergunta = QStringLiteral("Delete all values under the registry key %1 (Yes/No)? ").arg(FullPath(chave->path));
  else
    pergunta = QStringLiteral("Permanently delete the registry key %1 (Yes/No)? ").arg(FullPath(chave->path));
  int rc = 0;
  if (!confirmado(t, o.f, pergunta, QStringLiteral("/f"), &rc)) return rc;

  Connection c(Connection::Mode::Write, store);
  // The key is looked up again because the store may have changed while the question waited for
  // its answer. A false result ends as not found; /va counts as done even when the key holds no
  // values.
  bool feito = c.transaction([&] {
    auto k = c.openKey(caminho);
    if (!k) return false;
    if (o.v) return c.deleteValue(k->id, *o.v);
    if (o.va) {
      for (const Value& v : c.values(k->id)) c.deleteValue(k->id, v.name);
      return true;
    }
    return c.deleteKey(caminho);
  });
  if (!feito) {
    t.err(kNaoEncontrado + QLatin1Char('\n'));
    return 1;
  }
  t.out(kSucesso + QLatin1Char('\n'));
  return 0;
}

int exportar(const Opcoes& o, const RegTerminal& t, const QString& store) {
  if (o.posicionais.size() != 2) throw ErroUso("export needs a KEY and a FILE");
  const QString caminho = PathFromCommandLine(o.posicionais[0]);
  const QString arquivo = o.posicionais[1];
  Connection c(Connection::Mode::Read, store);
  if (!caminho.isEmpty() && !c.openKey(caminho)) {
    t.err(kNaoEncontrado + QLatin1Char('\n'));
    return 1;
  }
  // Checked before the overwrite question, which a folder would otherwise trigger, since it exists
  // too.
  if (QFileInfo(arquivo).isDir()) {
    t.err(QStringLiteral("ERROR: %1 is a folder; name the file to write.\n").arg(arquivo));
    return 1;
  }
  int rc = 0;
  if (QFileInfo::exists(arquivo) &&
      !confirmado(t, o.y, QStringLiteral("File %1 already exists. Overwrite (Yes/No)? ").arg(arquivo),
                  QStringLiteral("/y"), &rc))
    return rc;
  QStringList naoTexto;
  // Built in full before the file is opened; names of values that are not text are gathered for
  // the warnings below.
  const QByteArray conteudo = WriteRegFile(c, caminho, &naoTexto);
  // QSaveFile writes to a temporary file and replaces the target only in commit, so a failed
  // export leaves an earlier file as it was.
  QSaveFile f(arquivo);
  // The file holds the stream addresses with their keys: only its owner reads it, whatever
  // the umask or the mode of a file it replaces.
  if (f.open(QIODevice::WriteOnly) && ::fchmod(f.handle(), 0600) != 0) {
    // fchmod is a system call, so its reason is in errno and not in the file object's errorString.
    t.err(QStringLiteral("ERROR: cannot write %1: %2\n").arg(arquivo, QString::fromLocal8Bit(std::strerror(errno))));
    return 1;
  }
  // Also catches a failed open, which the test above skips. commit comes last, so it runs only
  // once every byte was accepted.
  if (!f.isOpen() || f.write(conteudo) != conteudo.size() || !f.commit()) {
    t.err(QStringLiteral("ERROR: cannot write %1: %2\n").arg(arquivo, f.errorString()));
    return 1;
  }
  // These do not change the exit code: the export itself succeeded.
  for (const QString& v : naoTexto)
    t.err(QStringLiteral("WARNING: %1 is not a text value; importing the file will refuse it.\n").arg(v));
  t.out(kSucesso + QLatin1Char('\n'));
  return 0;
}

int importar(const Opcoes& o, const RegTerminal& t, const QString& store) {
  if (o.posicionais.size() != 1) throw ErroUso("import needs exactly one FILE");
  const QString arquivo = o.posicionais[0];
  QFile f(arquivo);
  if (!f.open(QIODevice::ReadOnly)) {
    t.err(QStringLiteral("ERROR: cannot read %1: %2\n").arg(arquivo, f.errorString()));
    return 1;
  }
  QList<RegOperation> ops;
  try {
    // The whole file is parsed before the store is opened for writing, so a syntax error changes
    // nothing. Import asks no confirmation, even where it replaces values.
    ops = ParseRegFile(f.readAll());
  } catch (const RegFileError& e) {
    t.err(QStringLiteral("ERROR: %1: %2; nothing was imported.\n").arg(arquivo, QString::fromStdString(e.what())));
    return 1;
  }
  Connection c(Connection::Mode::Write, store);
  ApplyRegFile(c, ops);
  t.out(kSucesso + QLatin1Char('\n'));
  return 0;
}

}  // namespace

// The list starts with the operation, without the program's name. arquivoStore is handed unchanged
// to each Connection.
int RunKestravaReg(const QStringList& argumentos, const RegTerminal& terminal, const QString& arquivoStore) {
  if (argumentos.isEmpty()) {
    // A missing command is an error, with the usage on err and code 1; asking for help prints the
    // same text on out with code 0.
    terminal.err(QStringLiteral("ERROR: Invalid syntax.\n") + QString::fromLatin1(kUso));
    return 1;
  }
  const QString comando = argumentos[0].toLower();
  const QStringList resto = argumentos.mid(1);
  if (comando == QLatin1String("/?") || comando == QLatin1String("-h") || comando == QLatin1String("--help") ||
      comando == QLatin1String("help")) {
    terminal.out(QString::fromLatin1(kUso));
    return 0;
  }
  // The option lists here decide what lerOpcoes recognises: a handler that starts to read a new
  // option needs its name added here too, or it arrives as a positional.
  try {
    if (comando == QLatin1String("query"))
      return consultar(lerOpcoes(resto, {"v", "ve", "s"}), terminal, arquivoStore);
    if (comando == QLatin1String("add"))
      return adicionar(lerOpcoes(resto, {"v", "ve", "t", "d", "f"}), terminal, arquivoStore);
    if (comando == QLatin1String("delete"))
      return excluir(lerOpcoes(resto, {"v", "ve", "va", "f"}), terminal, arquivoStore);
    if (comando == QLatin1String("export"))
      return exportar(lerOpcoes(resto, {"y"}), terminal, arquivoStore);
    if (comando == QLatin1String("import"))
      return importar(lerOpcoes(resto, {}), terminal, arquivoStore);
    // Thrown inside the try so that the handler just below adds the usage text; it quotes the word
    // as typed, not in lower case.
    throw ErroUso(QStringLiteral("unknown operation \"%1\"").arg(argumentos[0]).toStdString());
  } catch (const ErroUso& e) {
    terminal.err(QStringLiteral("ERROR: Invalid syntax: %1.\n").arg(QString::fromStdString(e.what())) +
                  QString::fromLatin1(kUso));
    return 1;
  } catch (const RegistryError& e) {
    terminal.err(QStringLiteral("ERROR: %1\n").arg(QString::fromStdString(e.what())));
    return 1;
  }
}

}  // namespace kv::reg
