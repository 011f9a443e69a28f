#include "config/ArquivoReg.h"

#include <QStringDecoder>
#include <QStringEncoder>

namespace kv::reg {
namespace {

const QString kHive = QStringLiteral("HKEY_CURRENT_USER");
const QString kHiveCurto = QStringLiteral("HKCU");

[[noreturn]] void erroLinha(int linha, const QString& msg) {
  throw RegFileError(QStringLiteral("line %1: %2").arg(linha).arg(msg).toStdString());
}

// The hive prefix removed: "Software\X", "" for the hive itself, or nullopt for another hive.
std::optional<QString> semHive(const QString& chave) {
  for (const QString& h : {kHive, kHiveCurto}) {
    if (chave.compare(h, Qt::CaseInsensitive) == 0) return QString();
    if (chave.size() > h.size() && chave.left(h.size()).compare(h, Qt::CaseInsensitive) == 0 &&
        chave[h.size()] == QLatin1Char('\\'))
      return chave.mid(h.size() + 1);
  }
  return std::nullopt;
}

QString decodificar(const QByteArray& bytes) {
  if (bytes.startsWith("\xFF\xFE")) {
    if ((bytes.size() % 2) != 0) throw RegFileError("the file is cut off: odd number of bytes in UTF-16 text");
    QStringDecoder d(QStringConverter::Utf16LE, QStringConverter::Flag::Stateless);
    QString s = d.decode(bytes.mid(2));
    if (d.hasError()) throw RegFileError("the file is not valid UTF-16 text");
    return s;
  }
  if (bytes.startsWith("\xFE\xFF"))
    throw RegFileError("UTF-16 big-endian files are not supported; save the file as UTF-16 LE or UTF-8");
  QByteArray corpo = bytes.startsWith("\xEF\xBB\xBF") ? bytes.mid(3) : bytes;
  QStringDecoder d(QStringConverter::Utf8, QStringConverter::Flag::Stateless);
  QString s = d.decode(corpo);
  if (d.hasError()) throw RegFileError("the file is neither UTF-16 LE with a byte-order mark nor valid UTF-8");
  return s;
}

// A quoted text at `pos` (on the opening quote) with \\ and \" escapes; `pos` ends after the
// closing quote.
QString textoEntreAspas(const QString& linha, qsizetype& pos, int numero) {
  QString r;
  ++pos;
  while (pos < linha.size()) {
    QChar c = linha[pos];
    if (c == QLatin1Char('"')) {
      ++pos;
      return r;
    }
    if (c == QLatin1Char('\\')) {
      if (pos + 1 >= linha.size()) break;
      QChar e = linha[pos + 1];
      if (e != QLatin1Char('\\') && e != QLatin1Char('"'))
        erroLinha(numero, QStringLiteral("invalid escape \"\\%1\" (write a backslash as \\\\ and a quote as \\\")").arg(e));
      r += e;
      pos += 2;
      continue;
    }
    r += c;
    ++pos;
  }
  erroLinha(numero, QStringLiteral("text without its closing quote"));
}

void pularBrancos(const QString& s, qsizetype& pos) {
  while (pos < s.size() && (s[pos] == QLatin1Char(' ') || s[pos] == QLatin1Char('\t'))) ++pos;
}

QByteArray bytesHex(const QString& lista, int numero) {
  QByteArray r;
  for (QString parte : lista.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
    parte = parte.trimmed();
    bool ok = false;
    uint v = parte.toUInt(&ok, 16);
    if (!ok || parte.size() > 2) erroLinha(numero, QStringLiteral("invalid hex byte \"%1\"").arg(parte));
    r.append(char(v));
  }
  return r;
}

QString escaparTexto(const QString& s) {
  QString r = s;
  r.replace(QLatin1Char('\\'), QLatin1String("\\\\"));
  r.replace(QLatin1Char('"'), QLatin1String("\\\""));
  return QLatin1Char('"') + r + QLatin1Char('"');
}

QString listaHex(const QByteArray& b) {
  QStringList partes;
  partes.reserve(b.size());
  for (char c : b) partes << QStringLiteral("%1").arg(uchar(c), 2, 16, QLatin1Char('0'));
  return partes.join(QLatin1Char(','));
}

bool cabeNumaLinha(const QString& s) {
  for (QChar c : s) {
    if (c.unicode() < 0x20 || c.unicode() == 0x7f || c == QChar::LineSeparator || c == QChar::ParagraphSeparator)
      return false;
  }
  return true;
}

QByteArray utf16le(const QString& s) {
  QStringEncoder e(QStringConverter::Utf16LE, QStringConverter::Flag::Stateless);
  return e.encode(s);
}

}  // namespace

QString PathFromCommandLine(const QString& chave) {
  auto c = semHive(chave);
  if (!c)
    throw RegistryError(QStringLiteral("invalid key name \"%1\": only HKCU (HKEY_CURRENT_USER) keys exist in this store")
                            .arg(chave)
                            .toStdString());
  return NormalizePath(*c);
}

QString FullPath(const QString& caminho) {
  return caminho.isEmpty() ? kHive : kHive + QLatin1Char('\\') + caminho;
}

QList<RegOperation> ParseRegFile(const QByteArray& conteudo) {
  const QString texto = decodificar(conteudo);
  QStringList linhas;
  {
    QString t = texto;
    t.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    t.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    linhas = t.split(QLatin1Char('\n'));
  }

  QList<RegOperation> ops;
  bool cabecalho = false;
  std::optional<QString> secao;  // stored path of the current section; nullopt before any
  bool secaoDeExclusao = false;

  for (qsizetype i = 0; i < linhas.size(); ++i) {
    const int numero = int(i + 1);
    QString linha = linhas[i];
    QString aparada = linha.trimmed();
    if (!cabecalho) {
      if (aparada.isEmpty()) continue;
      if (aparada != QLatin1String("Windows Registry Editor Version 5.00") && aparada != QLatin1String("REGEDIT4"))
        erroLinha(numero, QStringLiteral("not a registration file: the first line must be "
                                         "\"Windows Registry Editor Version 5.00\""));
      cabecalho = true;
      continue;
    }
    if (aparada.isEmpty() || aparada.startsWith(QLatin1Char(';'))) continue;

    if (aparada.startsWith(QLatin1Char('['))) {
      if (!aparada.endsWith(QLatin1Char(']'))) erroLinha(numero, QStringLiteral("key name without its closing \"]\""));
      QString nome = aparada.mid(1, aparada.size() - 2);
      secaoDeExclusao = nome.startsWith(QLatin1Char('-'));
      if (secaoDeExclusao) nome.remove(0, 1);
      auto caminho = semHive(nome);
      if (!caminho)
        erroLinha(numero, QStringLiteral("key \"%1\" is not under HKEY_CURRENT_USER, the only hive of this store").arg(nome));
      try {
        secao = NormalizePath(*caminho);
      } catch (const RegistryError& e) {
        erroLinha(numero, QString::fromStdString(e.what()));
      }
      if (secao->isEmpty() && secaoDeExclusao) erroLinha(numero, QStringLiteral("HKEY_CURRENT_USER itself cannot be deleted"));
      if (!secao->isEmpty()) {
        RegOperation op;
        op.type = secaoDeExclusao ? RegOperation::DeleteKey : RegOperation::CreateKey;
        op.key = *secao;
        op.line = numero;
        ops.append(op);
      }
      continue;
    }

    if (!aparada.startsWith(QLatin1Char('"')) && !aparada.startsWith(QLatin1Char('@')))
      erroLinha(numero, QStringLiteral("unexpected text \"%1\"").arg(aparada.left(60)));
    if (!secao) erroLinha(numero, QStringLiteral("value outside of any [key] section"));
    if (secaoDeExclusao) erroLinha(numero, QStringLiteral("value under a key that is being deleted ([-...])"));
    if (secao->isEmpty()) erroLinha(numero, QStringLiteral("values cannot be stored directly under HKEY_CURRENT_USER"));

    qsizetype pos = 0;
    QString nome;
    if (aparada.startsWith(QLatin1Char('@'))) {
      pos = 1;
    } else {
      nome = textoEntreAspas(aparada, pos, numero);
    }
    pularBrancos(aparada, pos);
    if (pos >= aparada.size() || aparada[pos] != QLatin1Char('='))
      erroLinha(numero, QStringLiteral("\"=\" expected after the value name"));
    ++pos;
    pularBrancos(aparada, pos);
    QString dados = aparada.mid(pos);

    RegOperation op;
    op.key = *secao;
    op.name = nome;
    op.line = numero;
    if (dados.startsWith(QLatin1Char('"'))) {
      qsizetype p = 0;
      op.type = RegOperation::WriteText;
      op.text = textoEntreAspas(dados, p, numero);
      pularBrancos(dados, p);
      if (p != dados.size()) erroLinha(numero, QStringLiteral("unexpected text after the closing quote"));
    } else if (dados == QLatin1String("-")) {
      op.type = RegOperation::DeleteValue;
    } else if (dados.startsWith(QLatin1String("hex(1):"), Qt::CaseInsensitive)) {
      // Strings with line breaks travel as hex(1), possibly over several lines ending in "\".
      QString lista = dados.mid(7);
      while (lista.endsWith(QLatin1Char('\\'))) {
        lista.chop(1);
        if (++i >= linhas.size()) erroLinha(numero, QStringLiteral("hex data continues past the end of the file"));
        lista += linhas[i].trimmed();
      }
      QByteArray b = bytesHex(lista, numero);
      if ((b.size() % 2) != 0) erroLinha(numero, QStringLiteral("hex(1) text with an odd number of bytes"));
      QStringDecoder d(QStringConverter::Utf16LE, QStringConverter::Flag::Stateless);
      QString s = d.decode(b);
      if (d.hasError()) erroLinha(numero, QStringLiteral("hex(1) data is not UTF-16 text"));
      while (s.endsWith(QChar(0))) s.chop(1);
      op.type = RegOperation::WriteText;
      op.text = s;
    } else {
      const qsizetype doisPontos = dados.indexOf(QLatin1Char(':'));
      QString tipo = doisPontos > 0 ? dados.left(doisPontos + 1) : dados.left(20);
      erroLinha(numero, QStringLiteral("the value \"%1\" is of type \"%2\"; only text values (\"...\") can be imported")
                            .arg(nome.isEmpty() ? QStringLiteral("@") : nome, tipo));
    }
    ops.append(op);
  }
  if (!cabecalho) throw RegFileError("the file is empty");
  return ops;
}

void ApplyRegFile(Connection& conexao, const QList<RegOperation>& operacoes) {
  conexao.transaction([&] {
    for (const RegOperation& op : operacoes) {
      switch (op.type) {
        case RegOperation::CreateKey:
          conexao.createKey(op.key);
          break;
        case RegOperation::DeleteKey:
          conexao.deleteKey(op.key);
          break;
        case RegOperation::WriteText: {
          Key k = conexao.createKey(op.key);
          conexao.writeText(k.id, op.name, op.text);
          break;
        }
        case RegOperation::DeleteValue:
          if (auto k = conexao.openKey(op.key)) conexao.deleteValue(k->id, op.name);
          break;
      }
    }
  });
}

QByteArray WriteRegFile(Connection& conexao, const QString& caminho, QStringList* naoTexto) {
  const QString crlf = QStringLiteral("\r\n");
  QString out = QStringLiteral("Windows Registry Editor Version 5.00") + crlf + crlf;
  for (const Key& k : conexao.tree(caminho)) {
    out += QLatin1Char('[') + FullPath(k.path) + QLatin1Char(']') + crlf;
    for (const Value& v : conexao.values(k.id)) {
      QString linha = v.name.isEmpty() ? QStringLiteral("@=") : escaparTexto(v.name) + QLatin1Char('=');
      if (v.type == REG_SZ) {
        if (cabeNumaLinha(v.text))
          linha += escaparTexto(v.text);
        else
          linha += QStringLiteral("hex(1):") + listaHex(utf16le(v.text) + QByteArray(2, '\0'));
      } else {
        if (v.type == REG_DWORD && v.data.size() == 4) {
          quint32 d = quint32(uchar(v.data[0])) | quint32(uchar(v.data[1])) << 8 |
                      quint32(uchar(v.data[2])) << 16 | quint32(uchar(v.data[3])) << 24;
          linha += QStringLiteral("dword:%1").arg(d, 8, 16, QLatin1Char('0'));
        } else if (v.type == REG_BINARY) {
          linha += QStringLiteral("hex:") + listaHex(v.data);
        } else {
          linha += QStringLiteral("hex(%1):").arg(v.type, 0, 16) + listaHex(v.data);
        }
        if (naoTexto) naoTexto->append(FullPath(k.path) + QLatin1Char('\\') + v.name);
      }
      out += linha + crlf;
    }
    out += crlf;
  }
  return QByteArray("\xFF\xFE", 2) + utf16le(out);
}

}  // namespace kv::reg
