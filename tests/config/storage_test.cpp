/*
 * Checks how each instance's recording folder is worked out and what is carried over from the
 * previous version. The folder tests store a root or a full folder and compare the computed paths.
 * The settings migration copies a tree of keys and is held back by an existing product key, while
 * the file migration copies between two application folders and records its completion as a value
 * in the store. In both migrations, what already exists at the destination wins.
 */
#include "tests/config/ConfigFixture.h"

#include "config/Migration.h"
#include "config/Storage.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace {

using Storage = ConfigTest;

// The default is the root, then Kestrava, then Storage with the instance number less one, so
// instance 3 gets Storage2 and instance 1 no number. The root for the others is the storage_raiz
// of instance 1, or the home folder if that is missing or empty.
TEST_F(Storage, DefaultFoldersFollowInstanceOnesRoot) {
  struct Caso {
    int instancia;
    const char* raizInstancia1;  // nullptr: not stored
    const char* esperado;        // "~" stands for the home folder
  } casos[] = {
      {1, nullptr, "~/Kestrava/Storage"},
      {3, nullptr, "~/Kestrava/Storage2"},
      {4, nullptr, "~/Kestrava/Storage3"},
      {2, "/srv/media", "/srv/media/Kestrava/Storage1"},
      {2, "/srv/media/", "/srv/media/Kestrava/Storage1"},
      {2, "/", "/Kestrava/Storage1"},
      {2, "", "~/Kestrava/Storage1"},            // empty root: back to the home folder
      {1, "/srv/media", "~/Kestrava/Storage"},   // instance 1 does not follow its own key
  };
  for (const Caso& c : casos) {
    // Without this, a root stored by one case would still be there for the next, and the rows that
    // store none would depend on their position in the table.
    SetUp();  // a clean store and home per case
    if (c.raizInstancia1) EscreverValorEmOutraInstancia(1, "storage_raiz", c.raizInstancia1);
    comoInstancia(c.instancia);
    // Resolved after SetUp, since that call prepares the home folder the case runs with.
    QString esperado = QString(c.esperado).replace("~", kv::paths::homeFolder());
    EXPECT_EQ(PastaStoragePadrao(), esperado) << "instance " << c.instancia << " root "
                                              << (c.raizInstancia1 ? c.raizInstancia1 : "(none)");
  }
}

TEST_F(Storage, FinalFolderIgnoresTrailingSlashesOfTheRoot) {
  comoInstancia(2);
  EXPECT_EQ(SufixoStorageInstancia(), "1");
  EXPECT_EQ(PastaFinalStorage("/mnt/e"), "/mnt/e/Kestrava/Storage1");
  EXPECT_EQ(PastaFinalStorage("/mnt/e/"), "/mnt/e/Kestrava/Storage1");
  EXPECT_EQ(PastaFinalStorage("/mnt/e//"), "/mnt/e/Kestrava/Storage1");
  comoInstancia(1);
  EXPECT_EQ(SufixoStorageInstancia(), "");
  // This holds only on a machine that does not already have that folder.
  EXPECT_FALSE(QFileInfo::exists("/mnt/e/Kestrava"));  // computing touches no disk
}

TEST_F(Storage, StoredFolderIsUsedAsWrittenWithoutATrailingSlash) {
  comoInstancia(2);
  EXPECT_EQ(ConfiguredStorageFolder(), kv::paths::homeFolder() + "/Kestrava/Storage1");
  registrar("escrever", "storage", "/data/gravacoes/");
  // A stored folder replaces the whole default path: neither Kestrava nor Storage1 is added to it.
  EXPECT_EQ(ConfiguredStorageFolder(), "/data/gravacoes");
  EXPECT_EQ(DelayBufferFile(ConfiguredStorageFolder()), "/data/gravacoes/live.sbe");
  EXPECT_EQ(DelayBufferFile("/data/gravacoes/"), "/data/gravacoes/live.sbe");
  // The root folder is the edge case: its slash is also the separator, so the result must be
  // neither //live.sbe nor a relative name.
  EXPECT_EQ(DelayBufferFile("/"), "/live.sbe");
}

// ---------------------------------------------------------------------------------------------
// Migration of the settings

using Migration = ConfigTest;

const QString kAnterior = "\\Software\\Orvinal\\KESTRAVA-2026";

TEST_F(Migration, NothingHappensOnANewMachine) {
  MigraConfigVersaoAnterior();
  // Creating an empty product key here would matter, because an existing one makes the migration
  // copy nothing.
  EXPECT_FALSE(chaveExiste(kProductKey));
}

// Running state is left out by name, at product and instance level alike: gravando, grade_ativa
// and sessao_liberada. Names are matched without regard to case, as Sessao_Liberada shows.
TEST_F(Migration, CopiesEverySettingButTheRunningState) {
  kv::reg::Connection c(kv::reg::Connection::Mode::Write);
  auto produto = c.createKey(kAnterior);
  c.writeText(produto.id, "visualizacao_padrao", "grade");
  c.writeText(produto.id, "grade_ativa", "1");
  c.writeText(produto.id, "gravando", "1");  // instance 1 was recording
  c.writeText(produto.id, "storage", "/srv/old");
  auto inst3 = c.createKey(kAnterior + "\\Instancia3");
  c.writeText(inst3.id, "storage", "/srv/old/Kestrava/Storage2");
  c.writeText(inst3.id, "gravando", "1");
  c.writeText(inst3.id, "Sessao_Liberada", "1");
  c.writeText(inst3.id, "AudioMap", "1,0");
  // Neither of these nested keys has a value, so finding them afterwards proves that keys are
  // copied in depth, even empty ones.
  c.createKey(kAnterior + "\\Instancia3\\Extra\\Fundo");
  gravarDword(kAnterior + "\\Instancia3", "numero", 7);  // kept as it is, type and all

  MigraConfigVersaoAnterior();

  comoInstancia(3);
  EXPECT_TRUE(InstanciaConfigurada(3));
  EXPECT_EQ(registrar("ler", "storage", ""), "/srv/old/Kestrava/Storage2");
  EXPECT_EQ(registrar("ler", "audiomap", ""), "1,0");
  // The default ausente tells a value that was not copied from one copied with an empty text.
  EXPECT_EQ(registrar("ler", "gravando", "ausente"), "ausente");
  EXPECT_EQ(registrar("ler", "sessao_liberada", "ausente"), "ausente");
  EXPECT_EQ(valorGuardado(RaizInstancia(3), "numero")->type, kv::reg::REG_DWORD);
  EXPECT_TRUE(chaveExiste(RaizInstancia(3) + "\\Extra\\Fundo"));
  EXPECT_EQ(registrar_maquina("ler", "visualizacao_padrao", ""), "grade");
  EXPECT_EQ(registrar_maquina("ler", "grade_ativa", "ausente"), "ausente");
  EXPECT_EQ(registrar_maquina("ler", "gravando", "ausente"), "ausente");
  // The previous version's key is left as it was.
  EXPECT_EQ(valorGuardado(kAnterior + "\\Instancia3", "gravando")->text, "1");
}

TEST_F(Migration, AnExistingNewKeyIsNeverOverwritten) {
  {
    kv::reg::Connection c(kv::reg::Connection::Mode::Write);
    c.writeText(c.createKey(kAnterior).id, "delay_maximo", "60");
    c.writeText(c.createKey(kAnterior + "\\Instancia2").id, "storage", "/old");
  }
  // This write creates the product key, and that alone stops the whole migration. It is not
  // decided value by value: Instancia2 has no counterpart under the new key and is still not
  // copied.
  registrar_maquina("escrever", "delay_maximo", "7200");
  MigraConfigVersaoAnterior();
  EXPECT_EQ(registrar_maquina("ler", "delay_maximo", ""), "7200");
  EXPECT_FALSE(chaveExiste(RaizInstancia(2)));

  // Nor later, when the previous version changed in the meantime.
  MigraConfigVersaoAnterior();
  EXPECT_FALSE(chaveExiste(RaizInstancia(2)));
}

// ---------------------------------------------------------------------------------------------
// Migration of the files

class DataMigration : public ConfigTest {
 protected:
  // The base class goes first because it prepares the home folder, and the two paths are read only
  // after that.
  void SetUp() override {
    ConfigTest::SetUp();
    anterior_ = kv::paths::previousApplicationFolder();
    atual_ = kv::paths::applicationFolder();
  }
  // Creates the parent folders as needed. A failed ASSERT leaves only this helper, and the calling
  // test carries on.
  static void escrever(const QString& caminho, const QByteArray& conteudo) {
    QDir().mkpath(QFileInfo(caminho).absolutePath());
    QFile f(caminho);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(conteudo);
  }
  // A missing file and an empty one both give an empty result, so callers that need the difference
  // also check that the file exists.
  static QByteArray ler(const QString& caminho) {
    QFile f(caminho);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
  }
  bool marcado() { return registrar_maquina("ler", "migracao_dados_2026", "") == "1"; }

  QString anterior_, atual_;
};

// Chosen by extension without regard to case, so Grade.INI is copied and setup.exe is not.
// EventLog.txt is skipped despite its extension, hidden files are included, subfolders are not
// entered, and a file already at the destination is kept.
TEST_F(DataMigration, CopiesConfigurationFilesOnlyAndOnlyOnce) {
  escrever(anterior_ + "/Kestrava_Device.xml", "<device/>");
  escrever(anterior_ + "/notes.txt", "notes");
  escrever(anterior_ + "/EventLog.txt", "log");
  escrever(anterior_ + "/setup.exe", "MZ");
  escrever(anterior_ + "/Grade.INI", "ini");
  escrever(anterior_ + "/.oculto.xml", "hidden");
  escrever(anterior_ + "/sub/Kestrava_Device2.xml", "nested");
  escrever(atual_ + "/Kestrava_Device.xml", "<novo/>");  // already configured here

  MigraDadosVersaoAnterior();

  struct Caso {
    const char* name;
    QByteArray esperado;  // empty: not there
  } casos[] = {
      {"Kestrava_Device.xml", "<novo/>"}, {"notes.txt", "notes"}, {"EventLog.txt", ""},
      {"setup.exe", ""},                  {"Grade.INI", "ini"},   {".oculto.xml", "hidden"},
      {"Kestrava_Device2.xml", ""},
  };
  for (const Caso& c : casos) {
    EXPECT_EQ(ler(atual_ + "/" + c.name), c.esperado) << c.name;
    EXPECT_EQ(QFileInfo::exists(atual_ + "/" + c.name), !c.esperado.isEmpty()) << c.name;
  }
  // No temporary file may remain. The Hidden filter is needed because names starting with a dot
  // are otherwise left out of the listing.
  EXPECT_TRUE(QDir(atual_).entryList(QStringList{".migracao-*"}, QDir::Files | QDir::Hidden).isEmpty());
  EXPECT_TRUE(marcado());

  // Once done, a file that shows up later in the old folder stays there.
  escrever(anterior_ + "/late.xml", "late");
  MigraDadosVersaoAnterior();
  EXPECT_FALSE(QFileInfo::exists(atual_ + "/late.xml"));
}

TEST_F(DataMigration, WithoutAPreviousFolderOnlyTheMarkerIsWritten) {
  MigraDadosVersaoAnterior();
  // Completion is recorded even when there was nothing to copy.
  EXPECT_TRUE(marcado());
  EXPECT_TRUE(QDir(atual_).isEmpty());
}

TEST_F(DataMigration, ProgramInstalledInThePreviousFolderCopiesNothing) {
  escrever(anterior_ + "/Kestrava_Device.xml", "<device/>");
  // Only the parent is created, because the link cannot be made if its own name is already taken.
  QDir().mkpath(QFileInfo(atual_).absolutePath());
  ASSERT_TRUE(QFile::link(anterior_, atual_));  // one folder under both names
  MigraDadosVersaoAnterior();
  EXPECT_TRUE(marcado());
  // Source and destination are the same folder here, so a second entry would be a copy or a
  // leftover of the migration.
  EXPECT_EQ(QDir(anterior_).entryList(QDir::Files | QDir::Hidden).size(), 1);
}

}  // namespace
