// The skip list without a window: the list step, overlapping entries, the record written line
// by line (and what of it survives a killed process), and the list saved beside a continued
// buffer and brought back only onto that buffer.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "config/funcoes.h"
#include "platform/Log.h"
#include "platform/Paths.h"
#include "sdk/BufferTimes.h"
#include "skip/SkipState.h"
#include "skip/SkipList.h"
#include "tests/sdk/MediaGen.h"
#include "tests/support/TestSupport.h"

namespace {

using kv::skip::MakeEntry;
using kv::skip::Origin;

class SkipListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InstanceID = 1;
    RAIZINI_INSTANCIA = kProductKey;
    for (const char* sufixo : {"", "-wal", "-shm"}) QFile::remove(kv::paths::registryDatabase() + QLatin1String(sufixo));
    pasta_ = kv::test::freshFolder(QStringLiteral("skip-%1").arg(++n_));
    kv::skip::SetStorage(pasta_, pasta_ + QStringLiteral("/live.sbe"));
    SkipArray.clear();
    skip_disable = false;
    skip_flag.store(0);
    Skip_IN.store(0);
    Skip_OUT.store(0);
    InBlack.store(false);
    dblFilePos.store(0);
  }
  void TearDown() override { SkipArray.clear(); }

  static void modoLimpeza(const char* modo) {
    registrar(QStringLiteral("escrever"), QStringLiteral("clear_storage"), QLatin1String(modo));
  }

  QString pasta_;
  static inline int n_ = 0;
};

TEST_F(SkipListTest, StepDropsAPassedEntryOnlyWhenAnotherFollowsAndNeverWhileEditing) {
  kv::skip::AddEntry(MakeEntry(100, 110, 1), Origin::Api);
  kv::skip::AddEntry(MakeEntry(200, 210, 2), Origin::Api);
  struct Passo {
    double posicao;
    bool editando;
    size_t tamanho;   // list length after the step
    double in;        // active skip after it
    int flag;
  };
  const Passo passos[] = {
      {50, false, 2, 100, 1},    // before A: A active
      {105, false, 2, 100, 1},   // inside A
      {111, true, 2, 100, 1},    // past A with the editor open: frozen
      {111, false, 1, 200, 2},   // editor closed: A dropped, B active
      {250, false, 1, 200, 2},   // past B, the last one: it stays, without effect
  };
  for (const Passo& p : passos) {
    dblFilePos.store(p.posicao);
    skip_disable = p.editando;
    processaArray();
    EXPECT_EQ(SkipArray.size(), p.tamanho) << "at " << p.posicao;
    if (!p.editando) {
      EXPECT_DOUBLE_EQ(Skip_IN.load(), p.in) << "at " << p.posicao;
      EXPECT_EQ(skip_flag.load(), p.flag) << "at " << p.posicao;
    }
  }
}

TEST_F(SkipListTest, EntryCellsAndOverlapColouringRule) {
  const SkipEntry e = MakeEntry(9.5, 130.25, 2, QStringLiteral("00:00:10:15"));
  EXPECT_EQ(e[0], QStringLiteral("00:00:10:15"));
  EXPECT_EQ(e[1], QStringLiteral("00:02:10:08"));
  EXPECT_EQ(e[2], QStringLiteral("Fade"));
  EXPECT_DOUBLE_EQ(kv::skip::EntryIn(e), 9.5);
  EXPECT_DOUBLE_EQ(kv::skip::EntryOut(e), 130.25);
  EXPECT_EQ(kv::skip::EntryAction(e), 2);

  // 100-120 then 110-130: row 0 is never checked, row 1 has no successor.
  SkipArray = {MakeEntry(100, 120, 1), MakeEntry(110, 130, 1)};
  EXPECT_FALSE(CheckIntegrigadeArray(1));
  SkipArray.push_back(MakeEntry(125, 140, 2));
  EXPECT_TRUE(CheckIntegrigadeArray(1)) << "130 is after the next IN, 125";
  EXPECT_FALSE(CheckIntegrigadeArray(2));
  EXPECT_FALSE(CheckIntegrigadeArray(-1));

  // Malformed cells read as 0 and never throw.
  SkipArray = {{QStringLiteral("x"), QStringLiteral("y"), QStringLiteral("ByPass"), QStringLiteral("abc"), QStringLiteral("--"), QStringLiteral("z")}};
  dblFilePos.store(5);
  processaArray();
  EXPECT_EQ(skip_flag.load(), 0);
  EXPECT_DOUBLE_EQ(Skip_OUT.load(), 0);
}

TEST_F(SkipListTest, DeletingTheLastEntryStopsTheActiveSkip) {
  kv::skip::AddEntry(MakeEntry(100, 110, 1), Origin::Window);
  kv::skip::LoadActiveFromFirst();
  ASSERT_EQ(skip_flag.load(), 1);
  ASSERT_TRUE(kv::skip::RemoveEntry(0, Origin::Window));
  EXPECT_FALSE(kv::skip::RemoveEntry(0, Origin::Window));
  kv::skip::LoadActiveFromFirst();
  EXPECT_EQ(skip_flag.load(), 0) << "a deleted skip must not go on being applied";
}

// Where a copied stream came back after a jump, later than asked, is a line of its own, its
// action the skip's caption or GO TO's.
TEST_F(SkipListTest, RecordSaysWhereTheOutputLanded) {
  struct Case {
    kv::skip::Jump jump;
    const char* caption;
  };
  const Case cases[] = {{kv::skip::Jump::ByPass, "ByPass"}, {kv::skip::Jump::Fade, "Fade"}, {kv::skip::Jump::GoTo, "GO TO"}};
  const std::uint64_t bypasses = kv::skip::AppliedCount(1), fades = kv::skip::AppliedCount(2);
  for (const Case& c : cases) kv::skip::NoteLanded(c.jump, 110.1, 110.677, 1'700'000'000'677'000);
  const QJsonArray r = kv::skip::ReadRecord();
  ASSERT_EQ(r.size(), 3);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(cases[i].caption);
    const QJsonObject o = r[i].toObject();
    EXPECT_EQ(o.value("event").toString(), QLatin1String("landed"));
    EXPECT_EQ(o.value("action").toString(), QLatin1String(cases[i].caption));
    EXPECT_EQ(o.value("origin").toString(), QLatin1String("playback"));
    EXPECT_DOUBLE_EQ(o.value("asked").toDouble(), 110.1);
    EXPECT_DOUBLE_EQ(o.value("landed").toDouble(), 110.677);
    EXPECT_NEAR(o.value("late_seconds").toDouble(), 0.577, 1e-9);
    EXPECT_EQ(o.value("landed_captured").toString().left(19),
              QDateTime::fromMSecsSinceEpoch(1'700'000'000'677).toString(Qt::ISODate).left(19));
  }
  EXPECT_EQ(kv::skip::AppliedCount(1), bypasses) << "a landing is not another application";
  EXPECT_EQ(kv::skip::AppliedCount(2), fades);
}

TEST_F(SkipListTest, RecordHoldsEveryChangeAndApplicationInOrder) {
  kv::skip::AddEntry(MakeEntry(100, 110, 1), Origin::Window);
  kv::skip::AddEntry(MakeEntry(200, 210, 2), Origin::Api);
  kv::skip::NoteApplied(1, 100, 110, 1'700'000'000'000, 1'700'000'000'000);
  kv::skip::NoteApplied(2, 200, 210, 1'700'000'001'000, 1'700'000'021'000);
  kv::skip::ClearEntries(Origin::Api);
  const QJsonArray r = kv::skip::ReadRecord();
  ASSERT_EQ(r.size(), 6);
  struct Linha {
    const char* evento;
    const char* origem;
    double in;
    const char* acao;
  };
  const Linha esperado[] = {{"added", "window", 100, "ByPass"}, {"added", "api", 200, "Fade"},
                            {"applied", "playback", 100, "ByPass"}, {"applied", "playback", 200, "Fade"},
                            {"removed", "api", 100, "ByPass"}, {"removed", "api", 200, "Fade"}};
  for (int i = 0; i < 6; ++i) {
    const QJsonObject o = r[i].toObject();
    EXPECT_EQ(o.value("event").toString(), QLatin1String(esperado[i].evento)) << i;
    EXPECT_EQ(o.value("origin").toString(), QLatin1String(esperado[i].origem)) << i;
    EXPECT_DOUBLE_EQ(o.value("in").toDouble(), esperado[i].in) << i;
    EXPECT_EQ(o.value("action").toString(), QLatin1String(esperado[i].acao)) << i;
    EXPECT_FALSE(o.value("when").toString().isEmpty()) << i;
    EXPECT_TRUE(o.contains("in_captured")) << i;
  }
  EXPECT_EQ(r[3].toObject().value("output_left").toString().left(19),
            QDateTime::fromMSecsSinceEpoch(1'700'000'001'000).toString(Qt::ISODate).left(19));
  EXPECT_NE(r[3].toObject().value("output_back"), r[3].toObject().value("output_left"));
  EXPECT_EQ(kv::skip::AppliedCount(1), 1u);
  EXPECT_EQ(kv::skip::AppliedCount(2), 1u);

  // A line broken off by a crash in the middle of a write is left out; later lines still count.
  QFile f(kv::skip::RecordPath());
  ASSERT_TRUE(f.open(QIODevice::Append));
  f.write("{\"event\":\"added\",\"in\":");
  f.close();
  kv::skip::AddEntry(MakeEntry(300, 310, 1), Origin::Api);
  EXPECT_EQ(kv::skip::ReadRecord().size(), 6) << "the broken line and the one appended to it";
  kv::skip::AddEntry(MakeEntry(400, 410, 1), Origin::Api);
  EXPECT_EQ(kv::skip::ReadRecord().size(), 7);
}

TEST_F(SkipListTest, RecordKeepsEveryEntryWrittenBeforeTheProcessWasKilled) {
  int canal[2];
  ASSERT_EQ(::pipe(canal), 0);
  const pid_t filho = ::fork();
  ASSERT_GE(filho, 0);
  if (filho == 0) {
    ::close(canal[0]);
    for (int i = 0; i < 40; ++i) {
      kv::skip::AddEntry(MakeEntry(i * 10.0, i * 10.0 + 5, 1 + i % 2), Origin::Api);
      const char c = 'x';
      if (::write(canal[1], &c, 1) != 1) ::_exit(2);
    }
    ::pause();  // killed here, never exits by itself
    ::_exit(0);
  }
  ::close(canal[1]);
  int escritos = 0;
  char c;
  while (escritos < 25 && ::read(canal[0], &c, 1) == 1) ++escritos;
  ::kill(filho, SIGKILL);
  int estado = 0;
  ::waitpid(filho, &estado, 0);
  while (::read(canal[0], &c, 1) == 1) ++escritos;
  ::close(canal[0]);
  ASSERT_TRUE(WIFSIGNALED(estado));

  // The next start reads what the killed one wrote.
  const QJsonArray r = kv::skip::ReadRecord();
  ASSERT_GE(r.size(), escritos) << "every entry acknowledged before the kill is in the record";
  for (int i = 0; i < escritos; ++i) EXPECT_DOUBLE_EQ(r[i].toObject().value("in").toDouble(), i * 10.0) << i;
}

TEST_F(SkipListTest, ListComesBackOnlyOntoTheBufferItWasMarkedOn) {
  const QString buffer = pasta_ + QStringLiteral("/live.sbe");
  kv::test::GenOptions o;
  o.width = 160;
  o.height = 96;
  o.fpsNum = 25;
  o.fpsDen = 1;
  o.gop = 25;
  o.audioChannels = 0;
  ASSERT_TRUE(kv::test::RecordBuffer(buffer.toStdString(), o, 100).ok());
  const int64_t identidade = kv::media::BufferIdentity(buffer.toStdString());
  ASSERT_NE(identidade, 0);

  // Position 2 s is frame 50: its capture time is the generator's.
  const auto cap = kv::media::BufferCaptureTime(buffer.toStdString(), 2.0);
  ASSERT_TRUE(cap);
  EXPECT_TRUE(cap->exact);
  EXPECT_EQ(cap->captureUs, o.firstCaptureUs + 2'000'000);
  const auto alem = kv::media::BufferCaptureTime(buffer.toStdString(), 10.0);
  ASSERT_TRUE(alem);
  EXPECT_FALSE(alem->exact) << "beyond the newest frame";

  struct Caso {
    const char* modo;
    bool restaurada;
  };
  for (const Caso& c : {Caso{"2", true}, Caso{"1", true}, Caso{"0", false}}) {
    modoLimpeza(c.modo);
    QFile::remove(kv::skip::SavedListPath());
    SkipArray.clear();
    kv::skip::AddEntry(MakeEntry(1, 2, 1), Origin::Window);
    kv::skip::AddEntry(MakeEntry(3, 3.5, 2), Origin::Api);
    SkipArray.clear();  // the process ends
    skip_flag.store(0);
    EXPECT_EQ(kv::skip::RestoreList(), c.restaurada ? 2 : 0) << "clear_storage " << c.modo;
    if (c.restaurada) {
      EXPECT_EQ(skip_flag.load(), 1);
      EXPECT_DOUBLE_EQ(Skip_OUT.load(), 2);
      EXPECT_EQ(SkipArray[1][2], QStringLiteral("Fade"));
    }
  }

  // The buffer started again (a new identity): the old list does not fit its time line.
  modoLimpeza("2");
  SkipArray.clear();
  kv::skip::AddEntry(MakeEntry(1, 2, 1), Origin::Window);
  SkipArray.clear();
  ASSERT_TRUE(kv::test::RecordBuffer(buffer.toStdString(), o, 50).ok());
  ASSERT_NE(kv::media::BufferIdentity(buffer.toStdString()), identidade);
  EXPECT_EQ(kv::skip::RestoreList(), 0);
  EXPECT_TRUE(SkipArray.empty());
}

QString readLogFile() {
  QFile f(QString::fromStdString(kv::log::filePath()));
  return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

QByteArray contents(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("(unreadable)");
}

mode_t modeOf(const QString& path) {
  struct stat st {};
  return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Whoever can write the storage folder cannot make the station append to, or empty, a file
// elsewhere: a link planted at the record's or the saved list's temporary name is refused (the
// file it names untouched) with the reason in the log, and the files the station makes are its
// user's alone.
TEST_F(SkipListTest, LinksPlantedAtTheRecordAndTheSavedListAreRefused) {
  modoLimpeza("2");  // the list is saved beside the buffer
  const QString record = kv::skip::RecordPath();
  const QString temporary = kv::skip::SavedListPath() + QStringLiteral(".tmp");
  kv::skip::AddEntry(MakeEntry(1, 2, 1), Origin::Window);
  EXPECT_EQ(modeOf(record), 0600u);
  EXPECT_EQ(modeOf(kv::skip::SavedListPath()), 0600u);

  struct Caso {
    QString name;
    const char* message;
  };
  for (const Caso& c : {Caso{record, "skip record not written"}, Caso{temporary, "skip list not saved"}}) {
    SCOPED_TRACE(c.name.toStdString());
    const QString target = pasta_ + QStringLiteral("/../elsewhere-%1").arg(QFileInfo(c.name).fileName());
    {
      QFile t(target);
      ASSERT_TRUE(t.open(QIODevice::WriteOnly | QIODevice::Truncate));
      t.write("someone else's file\n");
    }
    QFile::remove(c.name);
    ASSERT_TRUE(QFile::link(target, c.name));
    kv::skip::AddEntry(MakeEntry(5, 6, 2), Origin::Api);
    EXPECT_EQ(contents(target), QByteArray("someone else's file\n"));
    EXPECT_TRUE(QFileInfo(c.name).isSymLink()) << "a refused link is left as it was";
    const QString log = readLogFile();
    EXPECT_TRUE(log.contains(QLatin1String(c.message))) << log.right(2000).toStdString();
    EXPECT_TRUE(log.contains(c.name + QStringLiteral(": is a symbolic link"))) << log.right(2000).toStdString();
    QFile::remove(c.name);
    QFile::remove(target);
  }
  // With the links gone, both are written again.
  const qsizetype before = kv::skip::ReadRecord(1000).size();
  kv::skip::AddEntry(MakeEntry(8, 9, 1), Origin::Api);
  EXPECT_EQ(kv::skip::ReadRecord(1000).size(), before + 1);
  EXPECT_EQ(modeOf(record), 0600u);
}

// A FIFO where the record lies is neither written nor read, and nothing waits on it: the
// window's and the API's skip requests go on.
TEST_F(SkipListTest, AFifoAtTheRecordHoldsNothingUp) {
  const QString record = kv::skip::RecordPath();
  QFile::remove(record);
  ASSERT_EQ(::mkfifo(QFile::encodeName(record).constData(), 0600), 0);
  std::atomic<bool> done{false};
  std::thread watchdog([&] {
    for (int i = 0; i < 200 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!done) {
      std::fprintf(stderr, "a FIFO at the skip record blocked the station\n");
      std::_Exit(2);
    }
  });
  kv::skip::AddEntry(MakeEntry(1, 2, 1), Origin::Api);
  const QJsonArray r = kv::skip::ReadRecord(10);
  done = true;
  watchdog.join();
  EXPECT_TRUE(r.isEmpty());
  EXPECT_EQ(SkipArray.size(), 1u) << "the operator's skip stands";
  EXPECT_TRUE(readLogFile().contains(record + QStringLiteral(": is a FIFO, not a regular file")));
  QFile::remove(record);
}

}  // namespace
