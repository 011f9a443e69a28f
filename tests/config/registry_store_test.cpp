/*
 * Checks the settings store through the functions the program itself uses, then the readers that
 * turn stored text into booleans and integers. In the store tests, comoInstancia chooses the key
 * that later registrar calls work on, while registrar_maquina works on the product key whatever
 * the instance. What those calls leave behind is examined separately with chaveExiste and
 * valorGuardado, so a side effect such as a created key shows up even when the returned text is
 * right. Reads fall back to a default or an empty text when a value is missing, whereas a value of
 * the wrong type and a failed write throw.
 */
#include "tests/config/ConfigFixture.h"

#include "platform/Log.h"

#include <QFile>
#include <QFileInfo>

namespace {

const QString kInst2 = QStringLiteral("\\Software\\Orvinal\\KESTRAVA-2027\\Instancia2");
const QString kInst3 = QStringLiteral("\\Software\\Orvinal\\KESTRAVA-2027\\Instancia3");

using Store = ConfigTest;

TEST_F(Store, ReadReturnsDefaultOnlyWhenTheValueIsMissing) {
  registrar("escrever", "vazio", "");
  registrar("escrever", "delay_maximo", "3600");
  struct Caso {
    const char* key;
    const char* padrao;
    const char* esperado;
  } casos[] = {
      {"nao_existe", "14400", "14400"},
      {"nao_existe", "", ""},
      {"vazio", "14400", ""},  // an empty stored text is a value, not a missing one
      {"delay_maximo", "14400", "3600"},
      {"DELAY_MAXIMO", "x", "3600"},
  };
  // The last row asks for DELAY_MAXIMO and must get the 3600 stored as delay_maximo, not its
  // default x, because names are matched without regard to case.
  for (const Caso& c : casos) {
    QString r = registrar("ler", c.key, c.padrao);
    EXPECT_EQ(r, QString(c.esperado)) << c.key << " default " << c.padrao;
  }
  EXPECT_EQ(registrar("escrever", "x", "1"), "OK");
}

// A read through registrar creates the current instance's key as a side effect. The mere existence
// of a key therefore does not show that the instance was ever set up.
TEST_F(Store, ReadCreatesTheInstanceKeyButNoValue) {
  comoInstancia(3);
  EXPECT_FALSE(chaveExiste(kInst3));
  EXPECT_EQ(registrar("ler", "storage", "padrao"), "padrao");
  EXPECT_TRUE(chaveExiste(kInst3));
  EXPECT_FALSE(valorGuardado(kInst3, "storage"));
}

TEST_F(Store, NamesAndPathsIgnoreCaseAndKeepTheFirstSpelling) {
  comoInstancia(2);
  registrar("escrever", "ARPlay", "-1");
  registrar("escrever", "ARPLAY", "0");
  EXPECT_EQ(registrar("ler", "arplay", "x"), "0");
  // The second write replaces the text of the existing value but not its name: the text is now 0,
  // and the name is still ARPlay rather than ARPLAY.
  EXPECT_EQ(valorGuardado(kInst2, "ARPLAY")->name, "ARPlay");
  registrar("escrever", "Configuração", "1");  // letter case beyond ASCII too
  EXPECT_EQ(registrar("ler", "CONFIGURAÇÃO", "0"), "1");

  // The same key reached through another spelling of its path.
  RAIZINI_INSTANCIA = "\\SOFTWARE\\orvinal\\kestrava-2027\\INSTANCIA2";
  // Assigning RAIZINI_INSTANCIA is enough to redirect registrar, which uses it as the path of the
  // instance key.
  EXPECT_EQ(registrar("ler", "ArPlay", "x"), "0");
  kv::reg::Connection c(kv::reg::Connection::Mode::Read);
  EXPECT_EQ(c.openKey(kInst2)->path, "Software\\Orvinal\\KESTRAVA-2027\\Instancia2");
  // One entry is expected per path segment. Had the differently spelled path created keys of its
  // own, the tree would hold more than four.
  EXPECT_EQ(c.tree("\\Software").size(), 4);  // Software, Orvinal, KESTRAVA-2027, Instancia2
}

TEST_F(Store, NamesThatLookLikeSqlAreStoredAsTheyAre) {
  const QString nome = "x'); DROP TABLE reg_values; --";
  const QString texto = "' OR '1'='1";
  registrar("escrever", nome, texto);
  registrar("escrever", "outro", "intacto");
  EXPECT_EQ(registrar("ler", nome, ""), texto);
  EXPECT_EQ(registrar("ler", "outro", ""), "intacto");
  EscreverValorEmOutraInstancia(2, "a%_\\b", "ok");
  EXPECT_EQ(LerValorDeOutraInstancia(2, "a%_\\b"), "ok");
  // Read as a SQL LIKE pattern, a__\b would match the stored a%_\b, since each underscore stands
  // for one character. The empty answer shows that names are compared literally.
  EXPECT_EQ(LerValorDeOutraInstancia(2, "a__\\b"), "");
}

// Numbering starts to show in the path at 2: 1, 0 and -3 all give the bare product key, while 2
// gives the product key followed by \Instancia2.
TEST_F(Store, RaizInstanciaNamesTheProductKeyForOneAndBelow) {
  const QString produto = "\\Software\\Orvinal\\KESTRAVA-2027";
  for (int n : {1, 0, -3}) EXPECT_EQ(RaizInstancia(n), produto) << n;
  EXPECT_EQ(RaizInstancia(2), produto + "\\Instancia2");
  EXPECT_EQ(RaizInstancia(4), produto + "\\Instancia4");
}

// registrar_maquina must write to the product key even while instance 3 is current. Instance 1 has
// no subkey, so the same value is then visible through all three ways of reading, in both
// directions.
TEST_F(Store, InstanceOneAndTheProductShareOneKey) {
  comoInstancia(3);
  registrar_maquina("escrever", "grade_ativa", "1");
  comoInstancia(1);
  EXPECT_EQ(registrar("ler", "GRADE_ATIVA", "0"), "1");
  EXPECT_EQ(LerValorDeOutraInstancia(1, "grade_ativa"), "1");
  EscreverValorEmOutraInstancia(1, "storage_raiz", "/media");
  EXPECT_EQ(registrar_maquina("ler", "storage_raiz", ""), "/media");
}

TEST_F(Store, ExcluirDeletesWhateverValorHoldsAndAcceptsAMissingValue) {
  registrar_maquina("escrever", "grade_ativa", "1");
  // The third argument is ignored when deleting, and the name is matched without regard to case.
  // Deleting again, once the value is gone, still answers OK.
  EXPECT_EQ(registrar_maquina("excluir", "GRADE_ativa", "qualquer coisa"), "OK");
  EXPECT_FALSE(valorGuardado(kProductKey, "grade_ativa"));
  EXPECT_EQ(registrar_maquina("excluir", "grade_ativa", ""), "OK");
  EXPECT_EQ(registrar_maquina("ler", "grade_ativa", "0"), "0");
}

// The answer is true if instancia_configurada exists, whatever its text, or if storage exists, in
// which case the marker is written as 1. Otherwise it is false and nothing is written.
TEST_F(Store, InstanciaConfiguradaMarksOldKeysAndCreatesNothing) {
  EXPECT_FALSE(InstanciaConfigurada(3));
  EXPECT_FALSE(chaveExiste(kInst3));

  EscreverValorEmOutraInstancia(2, "storage", "/srv/Kestrava/Storage1");
  // Looked at before the call, to show that the marker comes from InstanciaConfigurada and not
  // from writing storage.
  EXPECT_FALSE(valorGuardado(kInst2, "instancia_configurada"));
  EXPECT_TRUE(InstanciaConfigurada(2));
  EXPECT_EQ(valorGuardado(kInst2, "instancia_configurada")->text, "1");

  EscreverValorEmOutraInstancia(4, "instancia_configurada", "0");  // existence is what counts
  EXPECT_TRUE(InstanciaConfigurada(4));
  EXPECT_EQ(LerValorDeOutraInstancia(4, "instancia_configurada"), "0");

  EscreverValorEmOutraInstancia(3, "gravando", "0");  // a key without "storage"
  EXPECT_FALSE(InstanciaConfigurada(3));
  EXPECT_FALSE(valorGuardado(kInst3, "instancia_configurada"));
}

TEST_F(Store, ReadingAnotherInstanceNeverCreatesAnything) {
  // This has to be the first access to the store, because the later write creates the database
  // file. A missing value reads as an empty text, so the caller cannot tell it from a stored empty
  // one.
  EXPECT_EQ(LerValorDeOutraInstancia(3, "gravando"), "");
  EXPECT_FALSE(QFileInfo::exists(kv::paths::registryDatabase()));  // not even the file
  registrar("escrever", "x", "1");
  EXPECT_EQ(LerValorDeOutraInstancia(3, "gravando"), "");
  EXPECT_FALSE(chaveExiste(kInst3));
}

TEST_F(Store, AValueOfAnotherTypeFailsTheReadingCall) {
  gravarDword(kProductKey, "grade_monitor", 2);
  gravarDword(kInst2, "gravando", 1);
  // The default covers a missing value only. One that exists but is not text throws, so the caller
  // never takes 0 for the stored setting.
  EXPECT_THROW(registrar("ler", "grade_monitor", "0"), RegistryError);
  EXPECT_THROW(registrar_maquina("ler", "grade_monitor", "0"), RegistryError);
  EXPECT_THROW(LerValorDeOutraInstancia(2, "gravando"), RegistryError);
  // Writing text over it is how an operator repairs it.
  registrar("escrever", "grade_monitor", "1");
  // Overwriting replaces the type together with the content, otherwise this read would throw
  // again.
  EXPECT_EQ(registrar("ler", "grade_monitor", "0"), "1");
}

TEST_F(Store, AStoreThatCannotBeOpenedGivesDefaultsAndRefusesWrites) {
  // A file where the store's folder should be: nothing can be created there.
  QString bloqueio = raiz_ + "/bloqueado";
  QFile f(bloqueio);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.close();
  qputenv("XDG_CONFIG_HOME", QFile::encodeName(bloqueio));

  // The log is started before the failing calls so that their messages reach the file read at the
  // end.
  kv::log::init("config-test");
  EXPECT_EQ(registrar("ler", "delay_maximo", "14400"), "14400");
  EXPECT_EQ(registrar_maquina("ler", "grade_ativa", "0"), "0");
  EXPECT_EQ(LerValorDeOutraInstancia(2, "gravando"), "");
  EXPECT_FALSE(InstanciaConfigurada(2));
  // Caught by hand because the message matters: it must name both the value and the database file.
  try {
    registrar("escrever", "delay_maximo", "20");
    FAIL() << "write reported success";
  } catch (const RegistryError& e) {
    EXPECT_TRUE(QString(e.what()).contains("delay_maximo")) << e.what();
    EXPECT_TRUE(QString(e.what()).contains("registry.db")) << e.what();
  }
  EXPECT_THROW(registrar_maquina("excluir", "grade_ativa", ""), RegistryError);
  EXPECT_THROW(EscreverValorEmOutraInstancia(2, "a", "b"), RegistryError);

  QFile log(QString::fromStdString(kv::log::filePath()));
  ASSERT_TRUE(log.open(QIODevice::ReadOnly));
  QString texto = QString::fromUtf8(log.readAll());
  EXPECT_TRUE(texto.contains("cannot write \"delay_maximo\"")) << texto.toStdString();
  // The log names the setting that could not be written but must not reveal the text meant for it,
  // here 20.
  EXPECT_FALSE(texto.contains("\"20\""));
}

TEST_F(Store, StoreFileIsPrivateToTheUser) {
  const auto aberta = QFileDevice::ReadGroup | QFileDevice::ReadOther | QFileDevice::WriteGroup | QFileDevice::WriteOther;
  const QString banco = kv::paths::registryDatabase();
  registrar("escrever", "x", "1");
  EXPECT_EQ(QFileInfo(banco).permissions() & aberta, QFileDevice::Permissions());
  // Widened after creation (copied in, or by hand): the next open, a read as much as a write,
  // narrows it again, with the journal beside it.
  for (const char* chamada : {"ler", "escrever"}) {
    SCOPED_TRACE(chamada);
    for (const QString& f : {banco, banco + "-wal"})
      if (QFile::exists(f)) {
        // In Qt's hexadecimal flags this gives the owner read and write, and group and others
        // read. The last two digits are what the mask aberta detects.
        ASSERT_TRUE(QFile::setPermissions(f, QFileDevice::Permissions(0x6644)));
      }
    registrar(chamada, "x", "1");
    EXPECT_EQ(QFileInfo(banco).permissions() & aberta, QFileDevice::Permissions());
    // SQLite may remove the journal when the last connection closes, so it is checked only if
    // present.
    if (QFile::exists(banco + "-wal")) {
      EXPECT_EQ(QFileInfo(banco + "-wal").permissions() & aberta, QFileDevice::Permissions());
    }
  }
}

TEST(Readings, StrictAndLenientBooleans) {
  struct Caso {
    const char* text;
    std::optional<bool> esperado;  // nullopt: not a boolean
  } casos[] = {
      {"-1", true}, {"1", true},      {"0", false},     {"00", false},  {"2", true},
      {"TRUE", true}, {"True", true}, {"false", false}, {" 0 ", false}, {"99999999999999999999", true},
      {"", {}},     {"sim", {}},      {"1.0", {}},      {"yes", {}},    {"-", {}},
  };
  for (const Caso& c : casos) {
    if (c.esperado) {
      EXPECT_EQ(StrictBool(c.text), *c.esperado) << c.text;
      // The default passed is the opposite of the expected result, so returning it by mistake
      // fails: "-1" is read with default false and must give true.
      EXPECT_EQ(LenientBool(c.text, !*c.esperado), *c.esperado) << c.text;
    } else {
      EXPECT_THROW(StrictBool(c.text), ConversionError) << c.text;
      // Both defaults are tried, which proves that the result is the default and not a fixed
      // answer.
      EXPECT_TRUE(LenientBool(c.text, true)) << c.text;
      EXPECT_FALSE(LenientBool(c.text, false)) << c.text;
    }
  }
}

// Surrounding spaces and a sign are accepted; fractions, hexadecimal and inner spaces are not.
// 2147483647 is the largest int, and the next number up is refused rather than wrapped.
TEST(Readings, StrictAndLenientIntegers) {
  struct Caso {
    const char* text;
    std::optional<int> esperado;
  } casos[] = {
      {"0", 0},  {"15", 15}, {" 42 ", 42}, {"-1", -1},   {"+7", 7},       {"2147483647", 2147483647},
      {"", {}},  {"abc", {}}, {"1.5", {}}, {"0x10", {}}, {"2147483648", {}}, {"1 2", {}},
  };
  for (const Caso& c : casos) {
    if (c.esperado) {
      EXPECT_EQ(StrictInt(c.text), *c.esperado) << c.text;
    } else {
      EXPECT_THROW(StrictInt(c.text), ConversionError) << c.text;
      EXPECT_EQ(LenientInt(c.text, 320), 320) << c.text;
    }
  }
}

// FlagIsOn compares the text exactly with 1, without trimming. Replacing it with StrictBool would
// turn on flags stored as -1.
TEST(Readings, OnlyOneCountsAsAFlagWhileBothSpellingsAreTrue) {
  for (const char* t : {"-1", "1"}) EXPECT_TRUE(StrictBool(t)) << t;
  EXPECT_TRUE(FlagIsOn("1"));
  EXPECT_FALSE(FlagIsOn("-1"));
  EXPECT_FALSE(FlagIsOn(" 1"));
}

}  // namespace
