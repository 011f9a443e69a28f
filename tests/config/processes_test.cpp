/*
 * Runs the configuration store from several processes and drives the kestrava-reg tool end to end.
 * The first test starts four workers together and then reads back from this process what each
 * should have left behind. The others mostly start the tool through a helper that returns exit
 * code and both output streams, then check the store through the in-process functions, so the two
 * paths verify each other. Parent and children meet in the same store because the fixture sets the
 * folder variables in the environment, which the children inherit; those variables must be set
 * before a child starts.
 */
#include "tests/config/ConfigFixture.h"

#include "config/KestravaReg.h"

#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QStringDecoder>

#include <sys/stat.h>

#include <memory>
#include <vector>

namespace {

// ---------------------------------------------------------------------------------------------
// Four processes at once

using Processes = ConfigTest;

// Each worker gets its own id, so the names and texts expected from the four never collide. A
// missing or different text therefore means that one writer's change was lost to another's.
TEST_F(Processes, FourWritersAtOnceLoseNothing) {
  constexpr int kRodadas = 60;
  std::vector<std::unique_ptr<QProcess>> workers;
  for (int id = 1; id <= 4; ++id) {
    auto p = std::make_unique<QProcess>();
    // Whatever a worker prints to stderr appears in the test's own output, where it explains a
    // non-zero exit code.
    p->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p->start(kv::test::builtProgram("tests/config/kv_reg_worker"), {QString::number(id), QString::number(kRodadas)});
    ASSERT_TRUE(p->waitForStarted(10000));
    // The vector keeps every process object alive while the others start. If an assertion returns
    // early, destroying a QProcess kills its worker, so none outlives the test.
    workers.push_back(std::move(p));
  }
  // Waiting begins only after all four have started; waiting inside the loop above would run them
  // one after another and test no contention.
  for (auto& p : workers) {
    ASSERT_TRUE(p->waitForFinished(180000));
    EXPECT_EQ(p->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(p->exitCode(), 0);
  }
  // Misses are counted, not reported one by one: 4 workers x 60 rounds x 2 places gives 480 reads
  // and a single total to judge.
  int faltando = 0;
  for (int id = 1; id <= 4; ++id) {
    for (int i = 0; i < kRodadas; ++i) {
      const QString texto = QStringLiteral("w%1-%2").arg(id).arg(i);
      // For id 2 and i 7 the text is "w2-7", expected as v7 under instance 2 and as p2_7 among the
      // machine-wide values. The first name repeats across instances, while the second needs the
      // id because all four workers share that key.
      if (LerValorDeOutraInstancia(id, QStringLiteral("v%1").arg(i)) != texto) ++faltando;
      if (registrar_maquina("ler", QStringLiteral("p%1_%2").arg(id).arg(i), "") != texto) ++faltando;
    }
  }
  EXPECT_EQ(faltando, 0);
}

// ---------------------------------------------------------------------------------------------
// kestrava-reg as a program

struct Saida {
  // Stays -1 when the program times out or crashes, which matches neither the 0 nor the 1 that the
  // tests expect.
  int rc = -1;
  QString out, err;
};

class Reg : public ConfigTest {
 protected:
  // Runs the built tool to its end and collects the result. The child inherits this process's
  // environment, so it opens the store that the fixture, or the latest usarStore, selected.
  static Saida reg(const QStringList& args) {
    QProcess p;
    p.setStandardInputFile(QProcess::nullDevice());  // not a terminal, as in a script
    p.start(kv::test::builtProgram("config/kestrava-reg"), args);
    Saida s;
    if (!p.waitForFinished(60000)) return s;
    // QProcess gives a meaningful exit code only after a normal exit, so a crash is mapped to -1.
    s.rc = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    s.out = QString::fromUtf8(p.readAllStandardOutput());
    s.err = QString::fromUtf8(p.readAllStandardError());
    return s;
  }
  // Opening for writing truncates, so a file reused across cases holds only the latest bytes. The
  // QFile closes on return, which puts the content on disk before the tool reads it. The assertion
  // leaves only this helper; the calling test goes on.
  void escreverArquivo(const QString& caminho, const QByteArray& bytes) {
    QFile f(caminho);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
  }
  // QStringEncoder adds no byte-order mark by default, so the little-endian mark is put in front
  // by hand.
  static QByteArray utf16(const QString& s) {
    QStringEncoder e(QStringConverter::Utf16LE);
    return QByteArray("\xFF\xFE") + QByteArray(e.encode(s));
  }
  // Points this process and later children at another, still empty, configuration folder. The next
  // test's SetUp sets the variable again, so the switch does not leak.
  void usarStore(const QString& nome) {
    QDir().mkpath(raiz_ + "/" + nome);
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(raiz_ + "/" + nome));
  }
};

// Uses the short root name, whereas the tool's output is expected to spell out HKEY_CURRENT_USER.
const QString kK = "HKCU\\Software\\Orvinal\\KESTRAVA-2027";

TEST_F(Reg, QueryShowsValuesInTheLayoutOfReg) {
  ASSERT_EQ(reg({"add", kK, "/v", "delay_maximo", "/d", "3600"}).rc, 0);
  // Upper-case operation and switches with the full root name must work like the lower-case, short
  // form used above.
  ASSERT_EQ(reg({"ADD", "HKEY_CURRENT_USER\\Software\\Orvinal\\KESTRAVA-2027\\Instancia2", "/V", "storage", "/D",
                 "/srv/media/Kestrava/Storage1"})
                .rc,
            0);
  // Without /v only the key is created. It later shows as a heading with no values under it.
  ASSERT_EQ(reg({"add", kK + "\\Instancia3"}).rc, 0);
  EXPECT_EQ(registrar_maquina("ler", "delay_maximo", ""), "3600");

  // A plain query prints the key's values and then just the names of its direct subkeys, so
  // Instancia2's storage value must not appear.
  Saida q = reg({"query", kK});
  EXPECT_EQ(q.rc, 0);
  EXPECT_EQ(q.out,
            "\nHKEY_CURRENT_USER\\Software\\Orvinal\\KESTRAVA-2027\n"
            "    delay_maximo    REG_SZ    3600\n"
            "\n"
            "HKEY_CURRENT_USER\\Software\\Orvinal\\KESTRAVA-2027\\Instancia2\n"
            "HKEY_CURRENT_USER\\Software\\Orvinal\\KESTRAVA-2027\\Instancia3\n");

  // With /s every key gets its own block, including the empty Instancia3. The path is typed in
  // lower case, yet the output keeps the stored spelling.
  q = reg({"query", "hkcu\\software\\orvinal\\kestrava-2027", "/s"});
  EXPECT_EQ(q.rc, 0);
  EXPECT_EQ(q.out,
            "\nHKEY_CURRENT_USER\\Software\\Orvinal\\KESTRAVA-2027\n"
            "    delay_maximo    REG_SZ    3600\n"
            "\nHKEY_CURRENT_USER\\Software\\Orvinal\\KESTRAVA-2027\\Instancia2\n"
            "    storage    REG_SZ    /srv/media/Kestrava/Storage1\n"
            "\nHKEY_CURRENT_USER\\Software\\Orvinal\\KESTRAVA-2027\\Instancia3\n"
            "\n");

  // The value name is matched without regard to case and printed as it was stored.
  q = reg({"query", kK + "\\Instancia2", "/v", "STORAGE"});
  EXPECT_EQ(q.rc, 0);
  EXPECT_EQ(q.out,
            "\nHKEY_CURRENT_USER\\Software\\Orvinal\\KESTRAVA-2027\\Instancia2\n"
            "    storage    REG_SZ    /srv/media/Kestrava/Storage1\n\n");
}

TEST_F(Reg, BadRequestsFailWithAMessage) {
  // Creates the key first, so that the cases about a missing value fail on the value and not on an
  // absent key.
  reg({"add", kK, "/v", "a", "/d", "1"});
  struct Caso {
    QStringList args;
    const char* mensagem;
  } casos[] = {
      {{"query", kK, "/v", "nao_existe"}, "unable to find"},
      {{"query", kK + "\\Instancia9"}, "unable to find"},
      {{"query", "HKLM\\Software"}, "only HKCU"},
      {{"query", "HKCU\\Software\\\\Orvinal"}, "empty key name"},
      {{"add", kK, "/v", "n", "/t", "REG_DWORD", "/d", "1"}, "REG_SZ"},
      {{"add", kK, "/v"}, "/v needs a value"},
      {{"delete", kK, "/v", "nao_existe", "/f"}, "unable to find"},
      {{"import", "/nao/existe.reg"}, "cannot read"},
      {{"frobnicate", kK}, "unknown operation"},
      {{}, "Invalid syntax"},
  };
  for (const Caso& c : casos) {
    Saida s = reg(c.args);
    EXPECT_EQ(s.rc, 1) << c.args.join(' ').toStdString();
    EXPECT_TRUE(s.err.contains(c.mensagem)) << c.args.join(' ').toStdString() << " -> " << s.err.toStdString();
  }
}

TEST_F(Reg, ChangesNeedingConfirmationAreRefusedWithoutATerminal) {
  // The first add finds nothing to replace and needs no confirmation; it sets the value that the
  // next three requests must leave alone.
  reg({"add", kK + "\\Instancia2", "/v", "storage", "/d", "/a"});
  Saida s = reg({"add", kK + "\\Instancia2", "/v", "storage", "/d", "/b"});
  EXPECT_EQ(s.rc, 1);
  EXPECT_TRUE(s.err.contains("/f")) << s.err.toStdString();
  s = reg({"delete", kK + "\\Instancia2"});
  EXPECT_EQ(s.rc, 1);
  s = reg({"delete", kK + "\\Instancia2", "/v", "storage"});
  EXPECT_EQ(s.rc, 1);
  // One read covers all three refusals: overwriting, deleting the key and deleting the value.
  EXPECT_EQ(LerValorDeOutraInstancia(2, "storage"), "/a");

  EXPECT_EQ(reg({"add", kK + "\\Instancia2", "/v", "storage", "/d", "/b", "/f"}).rc, 0);
  EXPECT_EQ(LerValorDeOutraInstancia(2, "storage"), "/b");
  EXPECT_EQ(reg({"add", kK + "\\Instancia2", "/v", "novo", "/d", "x"}).rc, 0);  // nothing to overwrite
  EXPECT_EQ(reg({"delete", kK + "\\Instancia2", "/v", "novo", "/f"}).rc, 0);
  EXPECT_EQ(LerValorDeOutraInstancia(2, "novo"), "");
  // A nested key shows that deleting Instancia2 takes its subtree along, while the product key
  // above it survives.
  reg({"add", kK + "\\Instancia2\\Sub", "/v", "x", "/d", "1"});
  EXPECT_EQ(reg({"delete", kK + "\\Instancia2", "/f"}).rc, 0);
  EXPECT_FALSE(chaveExiste(RaizInstancia(2) + "\\Sub"));
  EXPECT_TRUE(chaveExiste(kProductKey));
}

TEST_F(Reg, ConfirmationAnswersAreHonoured) {
  registrar_maquina("escrever", "grade_ativa", "1");
  // The refusal must come first: the accepted round removes the value, and nothing would be left
  // to confirm.
  for (bool sim : {false, true}) {
    QString perguntado, saida;
    kv::reg::RegTerminal t;
    t.out = [&](const QString& s) { saida += s; };
    t.err = [&](const QString& s) { saida += s; };
    // Stands in for the terminal prompt, recording the question and giving the round's answer, so
    // the decision is tested in-process without a pseudo-terminal.
    t.confirm = [&](const QString& p) -> std::optional<bool> {
      perguntado = p;
      return sim;
    };
    int rc = kv::reg::RunKestravaReg({"delete", kK, "/v", "grade_ativa"}, t);
    EXPECT_TRUE(perguntado.contains("(Yes/No)")) << perguntado.toStdString();
    EXPECT_EQ(rc, sim ? 0 : 1) << saida.toStdString();
    EXPECT_EQ(registrar_maquina("ler", "grade_ativa", "ausente"), sim ? "ausente" : "1");
  }
}

// The real prompt, on a pseudo-terminal made by script(1).
TEST_F(Reg, AsksOnATerminalUntilItGetsAnAnswer) {
  const QString script = QStandardPaths::findExecutable("script");
  if (script.isEmpty()) GTEST_SKIP() << "script(1) is not installed";
  registrar_maquina("escrever", "grade_ativa", "1");
  auto noTerminal = [&](const QString& args, const QByteArray& respostas) {
    QProcess p;
    // The -e option makes script return the tool's exit code as its own, and /dev/null discards
    // its session log. The -c text goes through a shell, hence the single quotes that protect the
    // backslashes in the key path.
    p.start(script, {"-qec", kv::test::builtProgram("config/kestrava-reg") + " " + args, "/dev/null"});
    p.waitForStarted(10000);
    p.write(respostas);
    p.waitForFinished(60000);
    return std::make_pair(p.exitCode(), QString::fromUtf8(p.readAllStandardOutput()));
  };
  // "talvez" is no valid answer, so the question must appear a second time; "no" then ends the run
  // with code 1 and the value kept.
  auto [rc, out] = noTerminal("delete 'HKCU\\Software\\Orvinal\\KESTRAVA-2027' /v grade_ativa", "talvez\nno\n");
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(out.count("Delete the registry value grade_ativa (Yes/No)?"), 2) << out.toStdString();
  EXPECT_EQ(registrar_maquina("ler", "grade_ativa", "ausente"), "1");
  std::tie(rc, out) = noTerminal("delete 'HKCU\\Software\\Orvinal\\KESTRAVA-2027' /v grade_ativa", "Yes\n");
  EXPECT_EQ(rc, 0) << out.toStdString();
  EXPECT_EQ(registrar_maquina("ler", "grade_ativa", "ausente"), "ausente");
}

TEST_F(Reg, ExportAndImportCarryEveryTextExactly) {
  // Mixes CRLF, a bare LF and a tab. Line breaks cannot stand inside a quoted line of the file, so
  // this text is expected in the hex(1) form.
  const QString notas = "Linha 1\r\nLinha 2\n\tfim";
  registrar_maquina("escrever", "atualizacao_notas", notas);
  registrar_maquina("escrever", "caminho", "C:\\Media\\\"x\"");
  // An empty name addresses the key's default value, which the file writes as @.
  registrar_maquina("escrever", "", "padrão");
  registrar_maquina("escrever", "vazio", "");
  EscreverValorEmOutraInstancia(2, "canal_name", "Câmera ção");

  const QString arquivo = raiz_ + "/export.reg";
  ASSERT_EQ(reg({"export", kK, arquivo}).rc, 0);
  QFile f(arquivo);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  QByteArray bytes = f.readAll();
  ASSERT_TRUE(bytes.startsWith("\xFF\xFE"));
  QString texto = QStringDecoder(QStringConverter::Utf16LE).decode(bytes.mid(2));
  EXPECT_TRUE(texto.startsWith("Windows Registry Editor Version 5.00\r\n\r\n"
                               "[HKEY_CURRENT_USER\\Software\\Orvinal\\KESTRAVA-2027]\r\n"))
      << texto.toStdString();
  // Each backslash and each quote gains a backslash: C:\Media\"x" becomes C:\\Media\\\"x\" in the
  // file.
  EXPECT_TRUE(texto.contains("\"caminho\"=\"C:\\\\Media\\\\\\\"x\\\"\"\r\n")) << texto.toStdString();
  EXPECT_TRUE(texto.contains("@=\"padrão\"\r\n"));
  EXPECT_TRUE(texto.contains("\"atualizacao_notas\"=hex(1):"));
  // Matches a line feed without a carriage return before it, so it also catches a raw line break
  // leaking out of the notes.
  EXPECT_FALSE(texto.contains(QRegularExpression("[^\r]\n")));

  // The export holds the stream addresses with their keys: owner-only, also when it replaces
  // a wider file and whatever the umask.
  EXPECT_EQ(QFile::permissions(arquivo), QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser);
  // Widens the file to group and others, so the later check proves that replacing it narrows the
  // mode again.
  ASSERT_TRUE(QFile::setPermissions(arquivo, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther));

  // Exporting over an existing file asks first.
  EXPECT_EQ(reg({"export", kK, arquivo}).rc, 1);
  // The child inherits the umask. With 0 nothing is masked off, so the tool itself must ask for
  // the narrow mode; the old mask is restored right after the run.
  const mode_t antigo = ::umask(0);
  EXPECT_EQ(reg({"export", kK, arquivo, "/y"}).rc, 0);
  ::umask(antigo);
  // Qt reports the owner's rights and the current user's separately, so a file of mode 0600 shows
  // both pairs here.
  EXPECT_EQ(QFile::permissions(arquivo), QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser);

  // Must be taken before the switch of store; afterwards the query would see the new, empty one.
  const QString antes = reg({"query", kK, "/s"}).out;
  usarStore("outra");
  ASSERT_EQ(reg({"import", arquivo}).rc, 0);
  EXPECT_EQ(reg({"query", kK, "/s"}).out, antes);
  EXPECT_EQ(registrar_maquina("ler", "atualizacao_notas", ""), notas);
  EXPECT_EQ(registrar_maquina("ler", "", ""), "padrão");
  // The fallback "ausente" tells an imported empty value from one that was never created.
  EXPECT_EQ(registrar_maquina("ler", "vazio", "ausente"), "");
}

TEST_F(Reg, ImportAppliesDeletionsAndReadsUtf8) {
  registrar_maquina("escrever", "grade_ativa", "1");
  // The file does not mention this value, so its survival shows that an import merges into the key
  // instead of replacing it.
  registrar_maquina("escrever", "manter", "sim");
  EscreverValorEmOutraInstancia(4, "storage", "/x");
  const QString arquivo = raiz_ + "/mudancas.reg";
  // One file combines a UTF-8 mark, LF and CRLF endings, a comment, spaces around the equals sign,
  // a deleted value, a deleted key and the short root name.
  escreverArquivo(arquivo,
                  "\xEF\xBB\xBFWindows Registry Editor Version 5.00\n"
                  "\n"
                  "; set-up of the studio machines\n"
                  "[HKEY_CURRENT_USER\\Software\\Orvinal\\KESTRAVA-2027]\r\n"
                  "\"grade_ativa\"=-\n"
                  "\"visualizacao_padrao\" = \"grade\"\n"
                  "@=\"é\"\n"
                  "\n"
                  "[-HKEY_CURRENT_USER\\Software\\Orvinal\\KESTRAVA-2027\\Instancia4]\n"
                  "[HKCU\\Software\\Orvinal\\KESTRAVA-2027\\Instancia3]\n"
                  "\"storage\"=\"/srv/3\"\n");
  Saida s = reg({"import", arquivo});
  ASSERT_EQ(s.rc, 0) << s.err.toStdString();
  EXPECT_EQ(registrar_maquina("ler", "grade_ativa", "ausente"), "ausente");
  EXPECT_EQ(registrar_maquina("ler", "manter", ""), "sim");
  EXPECT_EQ(registrar_maquina("ler", "visualizacao_padrao", ""), "grade");
  EXPECT_EQ(registrar_maquina("ler", "", ""), "é");
  EXPECT_FALSE(chaveExiste(RaizInstancia(4)));
  EXPECT_TRUE(InstanciaConfigurada(3));
}

TEST_F(Reg, AFaultyFileChangesNothingAndNamesItsLine) {
  registrar_maquina("escrever", "delay_maximo", "14400");
  // These four lines are valid, and the last would change delay_maximo to 60. A line appended
  // after them is number 5, and the stored 14400 shows whether anything was applied before the
  // fault was found.
  const QByteArray cabecalho = "Windows Registry Editor Version 5.00\r\n\r\n"
                               "[HKEY_CURRENT_USER\\Software\\Orvinal\\KESTRAVA-2027]\r\n"
                               "\"delay_maximo\"=\"60\"\r\n";
  // The cases cover unsupported value types, broken quoting or escapes, a foreign root, an
  // unclosed key, a wrong header, a value before any key, and unreadable encodings.
  struct Caso {
    QByteArray conteudo;
    const char* mensagem;
  } casos[] = {
      {cabecalho + "\"n\"=dword:00000001\r\n", "line 5"},
      {cabecalho + "\"n\"=hex(2):41,00,00,00\r\n", "line 5"},
      {cabecalho + "\"n\"=hex:01,02\r\n", "line 5"},
      {cabecalho + "\"n\"=\"sem fim\r\n", "line 5"},
      {cabecalho + "\"n\"=\"C:\\Media\"\r\n", "line 5"},
      {cabecalho + "[HKEY_LOCAL_MACHINE\\Software\\X]\r\n", "line 5"},
      {cabecalho + "[HKEY_CURRENT_USER\\Software\\X\r\n", "line 5"},
      {cabecalho + "isto nao e um valor\r\n", "line 5"},
      {"REGEDIT5\r\n", "line 1"},
      {"Windows Registry Editor Version 5.00\r\n\"a\"=\"b\"\r\n", "line 2"},
      {"\xFE\xFF\x00W", "big-endian"},
      {"Windows Registry Editor Version 5.00\r\n\xFF\xFF\r\n", "UTF-8"},
  };
  const QString arquivo = raiz_ + "/ruim.reg";
  for (const Caso& c : casos) {
    escreverArquivo(arquivo, c.conteudo);
    Saida s = reg({"import", arquivo});
    EXPECT_EQ(s.rc, 1) << c.conteudo.toStdString();
    EXPECT_TRUE(s.err.contains(c.mensagem)) << c.conteudo.toStdString() << " -> " << s.err.toStdString();
    EXPECT_EQ(registrar_maquina("ler", "delay_maximo", ""), "14400") << c.conteudo.toStdString();
  }
  // The same file in UTF-16 is read as well.
  escreverArquivo(arquivo, utf16(QString::fromUtf8(cabecalho + "\"n\"=dword:00000001\r\n")));
  Saida s = reg({"import", arquivo});
  EXPECT_EQ(s.rc, 1);
  // The line number must be the same as for the UTF-8 file, and the message must also name the
  // rejected type.
  EXPECT_TRUE(s.err.contains("line 5") && s.err.contains("dword:")) << s.err.toStdString();
}

}  // namespace
