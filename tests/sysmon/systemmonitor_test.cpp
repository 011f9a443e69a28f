// The CPU and memory monitor: its arithmetic on scripted samples, the status line, and the
// Linux readings on this machine.

#include "platform/TimeTexts.h"
#include "sysmon/SystemMonitor.h"
#include "tests/support/TestSupport.h"

#include <QLabel>
#include <QMainWindow>
#include <QStatusBar>
#include <QTimer>

#include <gtest/gtest.h>

#include <chrono>
#include <deque>

namespace {

constexpr std::uint64_t kPorMs = 10000;  // 100 ns units per millisecond

// Hands out the samples a test scripts, one per call; an empty optional is a failed query.
class FonteRoteiro : public SystemSource {
 public:
  // Each read pops the front of its queue, so entries follow the order of the queries.
  std::deque<std::optional<SystemTimes>> sistema;
  std::deque<std::optional<ProcessTimes>> processo;
  std::deque<std::uint64_t> relogio;  // milliseconds since boot
  std::optional<TMemoryInfo> memoria;
  int processadores = 8;

  std::optional<SystemTimes> ReadSystemTimes() override { return Proximo(sistema); }
  std::optional<ProcessTimes> ReadProcessTimes() override { return Proximo(processo); }
  std::uint64_t MillisecondsSinceStart() override {
    // A spent clock reads 0 instead of failing, so a test scripts one value for each clock read it
    // expects.
    if (relogio.empty()) return 0;
    const std::uint64_t v = relogio.front();
    relogio.pop_front();
    return v;
  }
  int ProcessorCount() override { return processadores; }
  std::optional<TMemoryInfo> ReadMemory() override { return memoria; }

 private:
  template <typename T>
  static std::optional<T> Proximo(std::deque<std::optional<T>>& fila) {
    // A spent queue looks the same as a scripted failure, so any query beyond the script counts as
    // failed.
    if (fila.empty()) return std::nullopt;
    std::optional<T> v = fila.front();
    fila.pop_front();
    return v;
  }
};

// Ties a sampler on scripted samples to a monitor whose output lands in texto. The callback
// captures this and the monitor holds the address of amostrador, so the object must stay where it
// was built. Member order matters: fonte is read from f before the move empties it, and monitor,
// declared last, is destroyed before the text and the sampler it uses.
struct Monitor {
  FonteRoteiro* fonte;
  TSystemSampler amostrador;
  QString texto;
  TSystemMonitor monitor;

  explicit Monitor(std::unique_ptr<FonteRoteiro> f)
      : fonte(f.get()),
        amostrador(std::move(f)),
        monitor(nullptr, [this](const QString& t) { texto = t; }, &FormatBytes, &amostrador) {
    monitor.Stop();  // ticks are driven by hand
  }
  // Calls the timer's handler directly, so no event loop or real time is involved, and returns the
  // text the callback has just stored.
  QString Tick() {
    monitor.TimerSystemMonitorTimer();
    return texto;
  }
};

TMemoryInfo Memoria(std::uint32_t carga, std::int64_t disponivel) {
  TMemoryInfo m;
  m.MemoryLoad = carga;
  // The 64-bit operand comes before the shift because 16 GiB does not fit in a 32-bit int.
  m.TotalPhys = std::int64_t{16} << 30;
  m.AvailPhys = disponivel;
  return m;
}

TEST(SystemMonitorTest, PrimeiroTickMostraZeros) {
  auto f = std::make_unique<FonteRoteiro>();
  // One sample leaves nothing to subtract from, so both CPU figures must be 0.0 however large
  // these counters are. The memory figures need no earlier sample and show at once.
  f->sistema = {SystemTimes{5000 * kPorMs, 9000 * kPorMs, 7000 * kPorMs}};
  f->processo = {ProcessTimes{300 * kPorMs, 900 * kPorMs}};
  f->relogio = {123456};
  f->memoria = Memoria(37, 1536LL * 1024 * 1024);
  Monitor m(std::move(f));
  EXPECT_EQ(m.Tick(), QStringLiteral("System Monitor ==> Total CPU: 0.0% -- Process CPU: 0.0% -- "
                                     "Memory Load: 37% -- Available Phys: ") +
                          FormatBytes(1536LL * 1024 * 1024));
}

// Each case gives two samples and the text of the percentages expected between them. Kernel time
// includes idle time, so the machine's load is (kernel + user - idle) / (kernel + user), taken on
// the differences. The process's load is its kernel plus user time divided by elapsed time and
// processor count.
TEST(SystemMonitorTest, CargaDaMaquinaEDoProcesso) {
  struct Caso {
    const char* nome;
    SystemTimes s0, s1;
    ProcessTimes p0, p1;
    std::uint64_t t0, t1;
    int processadores;
    const char* total;
    const char* processo;
  };
  // In the first case kernel grows by 750 ms and user by 250, of which 250 are idle: 750 / 1000 is
  // 75.0%. The process uses 400 + 600 ms in a second on 8 processors: 1000 / 8000 is 12.5%.
  const Caso casos[] = {
      // One of eight processors busy for the whole second; the machine a quarter idle.
      {"one of eight busy", {1000, 2000, 1000}, {1000 + 250 * kPorMs, 2000 + 750 * kPorMs, 1000 + 250 * kPorMs},
       {0, 5 * kPorMs}, {400 * kPorMs, 605 * kPorMs}, 50000, 51000, 8, "75.0", "12.5"},
      // Nothing passed between the samples: both figures are 0, not a division by zero.
      {"no time passed", {1000, 2000, 1000}, {1000, 2000, 1000}, {0, 0}, {0, 0}, 50000, 50000, 8, "0.0", "0.0"},
      {"fully idle", {1000, 2000, 1000}, {1000 + 800 * kPorMs, 2000 + 800 * kPorMs, 1000}, {0, 0}, {0, 0},
       50000, 51000, 2, "0.0", "0.0"},
      {"fully busy on one processor", {1000, 2000, 1000}, {1000, 2000 + 10 * kPorMs, 1000 + 990 * kPorMs},
       {0, 0}, {0, 500 * kPorMs}, 50000, 50500, 1, "100.0", "100.0"},
      // A system that reports no processors counts as one.
      {"processor count unknown", {1000, 2000, 1000}, {1000, 2000, 1000 + 1000 * kPorMs}, {0, 0},
       {0, 250 * kPorMs}, 50000, 51000, 0, "100.0", "25.0"},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nome);
    auto f = std::make_unique<FonteRoteiro>();
    f->sistema = {c.s0, c.s1};
    f->processo = {c.p0, c.p1};
    f->relogio = {c.t0, c.t1};
    f->processadores = c.processadores;
    f->memoria = Memoria(50, 4096);
    Monitor m(std::move(f));
    // The first tick only stores the baseline; the second one yields the measured figures.
    m.Tick();
    const QString linha = m.Tick();
    EXPECT_TRUE(linha.contains(QStringLiteral("Total CPU: %1%").arg(c.total))) << linha.toStdString();
    EXPECT_TRUE(linha.contains(QStringLiteral("Process CPU: %1%").arg(c.processo))) << linha.toStdString();
  }
}

TEST(SystemMonitorTest, ConsultaQueFalhaDaZerosEGuardaAmostraAnterior) {
  auto f = std::make_unique<FonteRoteiro>();
  // The middle entry makes both CPU queries fail on the second tick. The third sample must then be
  // compared with the first, so the failure may not overwrite the stored baseline.
  f->sistema = {SystemTimes{1000, 2000, 1000}, std::nullopt,
                SystemTimes{1000 + 500 * kPorMs, 2000 + 1000 * kPorMs, 1000 + 1000 * kPorMs}};
  f->processo = {ProcessTimes{0, 0}, std::nullopt, ProcessTimes{0, 1000 * kPorMs}};
  // If the failed read did use up a clock value, the third tick would find the queue empty and
  // read 0 instead of 12000.
  f->relogio = {10000, 12000};  // the failed process read takes no clock sample
  f->processadores = 4;
  f->memoria = std::nullopt;
  Monitor m(std::move(f));
  m.Tick();
  EXPECT_EQ(m.Tick(), QStringLiteral("System Monitor ==> Total CPU: 0.0% -- Process CPU: 0.0% -- "
                                     "Memory Load: 0% -- Available Phys: 0 bytes"));
  // The third tick measures against the first: 500 of 2000 ms idle, 1000 ms of 2000 on 4 CPUs.
  const QString linha = m.Tick();
  EXPECT_TRUE(linha.startsWith(QStringLiteral("System Monitor ==> Total CPU: 75.0% -- Process CPU: 12.5%")))
      << linha.toStdString();
  // Without a memory reading the sampler hands back a zeroed record, which is where the 0% and 0
  // bytes of the line above come from.
  EXPECT_EQ(m.amostrador.GetSystemMemoryInfo(), TMemoryInfo{});
}

TEST(SystemMonitorTest, FileTimeToQuadWord) {
  // In 100 ns units, 3 s are 30,000,000 and 250,000 microseconds are 2,500,000, which add up to
  // 32,500,000.
  const timeval t{3, 250000};
  EXPECT_EQ(FileTimeToQuadWord(t), 32'500'000u);
}

// The readings of this machine are plausible, and a busy loop shows up in the process figure.
TEST(SystemMonitorTest, LeiturasDoLinux) {
  std::unique_ptr<SystemSource> fonte = LinuxSystemSource();
  const auto s = fonte->ReadSystemTimes();
  ASSERT_TRUE(s.has_value());
  EXPECT_GT(s->kernel, 0u);
  // Idle time is counted inside kernel time, the same convention the scripted cases rely on.
  EXPECT_GE(s->kernel, s->idle);
  EXPECT_GT(fonte->ProcessorCount(), 0);
  const auto mem = fonte->ReadMemory();
  ASSERT_TRUE(mem.has_value());
  EXPECT_GT(mem->TotalPhys, 0);
  EXPECT_GT(mem->AvailPhys, 0);
  EXPECT_LE(mem->AvailPhys, mem->TotalPhys);
  EXPECT_LE(mem->MemoryLoad, 100u);
  EXPECT_GT(mem->TotalVirtual, mem->AvailVirtual);
  EXPECT_EQ(mem->AvailExtendedVirtual, 0);

  TSystemSampler amostrador(LinuxSystemSource());
  // These first calls return 0 and set the baselines, so they must come before the busy loop for
  // its time to be measured.
  EXPECT_EQ(amostrador.GetTotalCpuUsagePercentage(), 0.0f);
  EXPECT_EQ(amostrador.GetCurrentProcessCpuUsagePercentage(), 0.0f);
  const auto inicio = std::chrono::steady_clock::now();
  // Being volatile, the counter keeps the compiler from dropping the additions.
  volatile std::uint64_t soma = 0;
  while (std::chrono::steady_clock::now() - inicio < std::chrono::milliseconds(400)) soma = soma + 1;
  const float total = amostrador.GetTotalCpuUsagePercentage();
  const float processo = amostrador.GetCurrentProcessCpuUsagePercentage();
  EXPECT_GT(processo, 0.0f);
  // Half a point above 100 is allowed because the clock and the CPU counters are not read at the
  // same instant.
  EXPECT_LE(processo, 100.5f);
  EXPECT_GT(total, 0.0f);
  EXPECT_LE(total, 100.5f);
}

// Runs on the monitor's own timer and real readings. The panel's initial text serves as the
// marker: once it changes, a tick has reached the label.
TEST(SystemMonitorTest, PainelDaBarraDeStatusAtualizadoPeloTimer) {
  QMainWindow janela;
  QLabel* painel = TSystemMonitor::CreatePanel(janela.statusBar());
  EXPECT_EQ(painel->text(), "Status");
  EXPECT_EQ(painel->width(), 500);
  EXPECT_EQ(painel->alignment(), Qt::AlignCenter);
  TSystemMonitor monitor(&janela, painel, &FormatBytes);
  EXPECT_EQ(monitor.TimerSystemMonitor()->interval(), 1000);
  EXPECT_TRUE(monitor.TimerSystemMonitor()->isActive());
  // The wait runs the event loop, without which the timer could not fire; ten seconds leave ample
  // room for a one-second interval.
  ASSERT_TRUE(kv::test::waitUntil([&] { return painel->text() != "Status"; }, 10000));
  EXPECT_TRUE(painel->text().startsWith("System Monitor ==> Total CPU: ")) << painel->text().toStdString();
  EXPECT_TRUE(painel->text().contains(" -- Available Phys: "));
  monitor.Stop();
  EXPECT_FALSE(monitor.TimerSystemMonitor()->isActive());
}

// The main window owns its TimerSystemMonitor; the monitor can tick on it instead of its own.
TEST(SystemMonitorTest, TickNoTimerDaJanela) {
  QMainWindow janela;
  QLabel* painel = TSystemMonitor::CreatePanel(janela.statusBar());
  // Declared before the monitor, so the borrowed timer outlives it.
  QTimer timerDaJanela;
  timerDaJanela.setInterval(50);
  TSystemMonitor monitor(&janela, painel, &FormatBytes);
  monitor.UseTimer(&timerDaJanela);
  EXPECT_EQ(monitor.TimerSystemMonitor(), &timerDaJanela);
  // The test starts the timer itself, after handing it over.
  timerDaJanela.start();
  ASSERT_TRUE(kv::test::waitUntil([&] { return painel->text() != "Status"; }, 10000));
  EXPECT_TRUE(painel->text().startsWith("System Monitor ==> "));
  // Stop acts on whichever timer is in use, so the window's timer must end up inactive too.
  monitor.Stop();
  EXPECT_FALSE(timerDaJanela.isActive());
}

}  // namespace
