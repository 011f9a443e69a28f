#include "sysmon/SystemMonitor.h"

#include <QLabel>
#include <QPointer>
#include <QStatusBar>
#include <QTimer>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/sysinfo.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

// Reads a small /proc file whole into `buf` (NUL-terminated). /proc files must be read in one
// go from offset 0; a short or failed read gives false.
bool LeArquivoProc(const char* caminho, char* buf, size_t tamanho) {
  const int fd = ::open(caminho, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  size_t total = 0;
  while (total + 1 < tamanho) {
    const ssize_t n = ::read(fd, buf + total, tamanho - 1 - total);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    total += static_cast<size_t>(n);
  }
  ::close(fd);
  buf[total] = '\0';
  return total > 0;
}

// Value in kB of a "Name:   1234 kB" line of /proc/meminfo, as bytes; -1 when absent.
std::int64_t CampoMeminfo(const char* texto, const char* nome) {
  const size_t n = std::strlen(nome);
  for (const char* p = texto; p && *p;) {
    if (std::strncmp(p, nome, n) == 0 && p[n] == ':') {
      char* fim = nullptr;
      const unsigned long long kb = std::strtoull(p + n + 1, &fim, 10);
      if (fim == p + n + 1) return -1;
      return static_cast<std::int64_t>(kb) * 1024;
    }
    p = std::strchr(p, '\n');
    if (p) ++p;
  }
  return -1;
}

class FonteLinux final : public FonteSistema {
 public:
  FonteLinux() : m_hz(::sysconf(_SC_CLK_TCK)) {
    if (m_hz <= 0) m_hz = 100;
  }

  std::optional<TemposSistema> LeTemposSistema() override {
    char buf[1024];
    if (!LeArquivoProc("/proc/stat", buf, sizeof buf)) return std::nullopt;
    if (std::strncmp(buf, "cpu ", 4) != 0) return std::nullopt;
    // user nice system idle iowait irq softirq steal (guest time is already in user).
    unsigned long long v[8] = {};
    const char* p = buf + 4;
    for (int i = 0; i < 8; ++i) {
      char* fim = nullptr;
      v[i] = std::strtoull(p, &fim, 10);
      if (fim == p) {
        if (i < 4) return std::nullopt;  // older kernels stop after idle or iowait
        break;
      }
      p = fim;
    }
    const unsigned long long idle = v[3] + v[4];
    const unsigned long long kernel = idle + v[2] + v[5] + v[6] + v[7];
    const unsigned long long user = v[0] + v[1];
    return TemposSistema{ParaCentenasNs(idle), ParaCentenasNs(kernel), ParaCentenasNs(user)};
  }

  std::optional<TemposProcesso> LeTemposProcesso() override {
    rusage uso{};
    if (::getrusage(RUSAGE_SELF, &uso) != 0) return std::nullopt;
    return TemposProcesso{FileTimeToQuadWord(uso.ru_stime), FileTimeToQuadWord(uso.ru_utime)};
  }

  std::uint64_t MilissegundosDesdeInicio() override {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::uint64_t>(t.tv_sec) * 1000 + static_cast<std::uint64_t>(t.tv_nsec) / 1000000;
  }

  int NumeroProcessadores() override {
    const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<int>(n) : 0;
  }

  std::optional<TMemoryInfo> LeMemoria() override {
    struct sysinfo si {};
    if (::sysinfo(&si) != 0) return std::nullopt;
    const std::int64_t unidade = si.mem_unit ? si.mem_unit : 1;
    TMemoryInfo m;
    m.TotalPhys = static_cast<std::int64_t>(si.totalram) * unidade;
    // Free RAM alone undercounts badly (the page cache is reclaimable); MemAvailable is the
    // kernel's own estimate. Older kernels lack it: free plus buffers then.
    char buf[8192];
    std::int64_t disponivel = -1, limite = -1, comprometido = -1;
    if (LeArquivoProc("/proc/meminfo", buf, sizeof buf)) {
      disponivel = CampoMeminfo(buf, "MemAvailable");
      limite = CampoMeminfo(buf, "CommitLimit");
      comprometido = CampoMeminfo(buf, "Committed_AS");
    }
    m.AvailPhys = disponivel >= 0 ? disponivel
                                  : static_cast<std::int64_t>(si.freeram + si.bufferram) * unidade;
    if (m.AvailPhys > m.TotalPhys) m.AvailPhys = m.TotalPhys;
    if (m.TotalPhys > 0)
      m.MemoryLoad = static_cast<std::uint32_t>(((m.TotalPhys - m.AvailPhys) * 100 + m.TotalPhys / 2) /
                                                m.TotalPhys);
    if (limite >= 0) {
      m.TotalPageFile = limite;
      m.AvailPageFile = comprometido >= 0 && comprometido < limite ? limite - comprometido : 0;
    }
    rlimit as{};
    // The user half of a 48-bit address space unless the process is limited further.
    std::int64_t espaco = std::int64_t{1} << 47;
    if (::getrlimit(RLIMIT_AS, &as) == 0 && as.rlim_cur != RLIM_INFINITY &&
        static_cast<std::uint64_t>(as.rlim_cur) < static_cast<std::uint64_t>(espaco))
      espaco = static_cast<std::int64_t>(as.rlim_cur);
    m.TotalVirtual = espaco;
    if (LeArquivoProc("/proc/self/status", buf, sizeof buf)) {
      const std::int64_t mapeado = CampoMeminfo(buf, "VmSize");
      m.AvailVirtual = mapeado >= 0 && mapeado < espaco ? espaco - mapeado : 0;
    }
    return m;
  }

 private:
  std::uint64_t ParaCentenasNs(unsigned long long ticks) const {
    return static_cast<std::uint64_t>(ticks) * (10'000'000ULL / static_cast<std::uint64_t>(m_hz));
  }

  long m_hz;
};

}  // namespace

std::unique_ptr<FonteSistema> FonteSistemaLinux() { return std::make_unique<FonteLinux>(); }

std::uint64_t FileTimeToQuadWord(const timeval& t) {
  return static_cast<std::uint64_t>(t.tv_sec) * 10'000'000ULL + static_cast<std::uint64_t>(t.tv_usec) * 10ULL;
}

TAmostradorSistema::TAmostradorSistema(std::unique_ptr<FonteSistema> fonte) : m_fonte(std::move(fonte)) {
  CpuCount = m_fonte->NumeroProcessadores();
  if (CpuCount < 0) CpuCount = 0;
}

float TAmostradorSistema::GetTotalCpuUsagePercentage() {
  const std::optional<TemposSistema> agora = m_fonte->LeTemposSistema();
  if (!agora) return 0.0f;
  double resultado = 0.0;
  if (PrevIdleTime != 0) {
    // Unsigned differences: counters only grow; a counter that went back (a different source,
    // a CPU taken offline) must not turn into a huge number, so it counts as no time at all.
    const std::uint64_t idle = agora->idle >= PrevIdleTime ? agora->idle - PrevIdleTime : 0;
    const std::uint64_t kernel = agora->kernel >= PrevKernelTime ? agora->kernel - PrevKernelTime : 0;
    const std::uint64_t user = agora->user >= PrevUserTime ? agora->user - PrevUserTime : 0;
    const std::uint64_t total = kernel + user;
    if (total != 0) resultado = (1.0 - static_cast<double>(idle) / static_cast<double>(total)) * 100.0;
  }
  PrevIdleTime = agora->idle;
  PrevKernelTime = agora->kernel;
  PrevUserTime = agora->user;
  return static_cast<float>(resultado);
}

float TAmostradorSistema::GetCurrentProcessCpuUsagePercentage() {
  if (CpuCount == 0) {
    CpuCount = m_fonte->NumeroProcessadores();
    if (CpuCount <= 0) CpuCount = 1;
  }
  const std::optional<TemposProcesso> agora = m_fonte->LeTemposProcesso();
  if (!agora) return 0.0f;
  const std::uint64_t ms = m_fonte->MilissegundosDesdeInicio();
  double resultado = 0.0;
  if (PrevProcTime != 0) {
    const std::uint64_t kernel = agora->kernel >= PrevProcKernelTime ? agora->kernel - PrevProcKernelTime : 0;
    const std::uint64_t user = agora->user >= PrevProcUserTime ? agora->user - PrevProcUserTime : 0;
    const std::uint64_t ocupado = kernel + user;
    if (ms > PrevProcTime) {
      const double decorrido = static_cast<double>(ms - PrevProcTime);
      resultado = static_cast<double>(ocupado) / 10000.0 / decorrido * 100.0 / CpuCount;
    }
  }
  PrevProcKernelTime = agora->kernel;
  PrevProcUserTime = agora->user;
  PrevProcTime = ms;
  return static_cast<float>(resultado);
}

TMemoryInfo TAmostradorSistema::GetSystemMemoryInfo() {
  const std::optional<TMemoryInfo> m = m_fonte->LeMemoria();
  return m ? *m : TMemoryInfo{};
}

TAmostradorSistema& AmostradorDoProcesso() {
  static TAmostradorSistema amostrador(FonteSistemaLinux());
  return amostrador;
}

TMemoryInfo GetSystemMemoryInfo() { return AmostradorDoProcesso().GetSystemMemoryInfo(); }
float GetTotalCpuUsagePercentage() { return AmostradorDoProcesso().GetTotalCpuUsagePercentage(); }
float GetCurrentProcessCpuUsagePercentage() {
  return AmostradorDoProcesso().GetCurrentProcessCpuUsagePercentage();
}

QString LinhaSystemMonitor(float totalCpu, float processoCpu, const TMemoryInfo& memoria,
                           const FormataBytes& formata) {
  // asprintf formats in the C locale: the figures always read "12.5", as the operators know them.
  return QStringLiteral("System Monitor ==> ") +
         QString::asprintf("Total CPU: %.1f%%", static_cast<double>(totalCpu)) + QStringLiteral(" -- ") +
         QString::asprintf("Process CPU: %.1f%%", static_cast<double>(processoCpu)) + QStringLiteral(" -- ") +
         QString::asprintf("Memory Load: %d%%", static_cast<int>(memoria.MemoryLoad)) + QStringLiteral(" -- ") +
         QStringLiteral("Available Phys: ") + formata(memoria.AvailPhys);
}

TSystemMonitor::TSystemMonitor(QObject* parent, DefineTexto defineTexto, FormataBytes formata,
                               TAmostradorSistema* amostrador)
    : QObject(parent),
      m_defineTexto(std::move(defineTexto)),
      m_formata(std::move(formata)),
      m_amostrador(amostrador),
      m_timer(new QTimer(this)) {
  m_timer->setObjectName(QStringLiteral("TimerSystemMonitor"));
  m_timer->setInterval(kIntervaloMs);
  connect(m_timer, &QTimer::timeout, this, &TSystemMonitor::TimerSystemMonitorTimer);
  m_timer->start();
}

TSystemMonitor::TSystemMonitor(QObject* parent, QLabel* painel, FormataBytes formata,
                               TAmostradorSistema* amostrador)
    : TSystemMonitor(parent, DefineTexto(), std::move(formata), amostrador) {
  QPointer<QLabel> alvo(painel);
  m_defineTexto = [alvo](const QString& texto) {
    if (alvo) alvo->setText(texto);
  };
}

QLabel* TSystemMonitor::CriaPainel(QStatusBar* barra) {
  auto* painel = new QLabel(QStringLiteral("Status"), barra);
  painel->setObjectName(QStringLiteral("PainelSystemMonitor"));
  painel->setAlignment(Qt::AlignCenter);
  // At least 500 pixels; the panel widens to the whole line rather than cut it.
  painel->setMinimumWidth(500);
  if (barra) barra->addWidget(painel);
  return painel;
}

void TSystemMonitor::UsaTimer(QTimer* timer) {
  if (!timer || timer == m_timer) return;
  if (m_timer && m_timer->parent() == this) delete m_timer;
  m_timer = timer;
  connect(m_timer, &QTimer::timeout, this, &TSystemMonitor::TimerSystemMonitorTimer);
}

void TSystemMonitor::Parar() {
  if (m_timer) m_timer->stop();
}

TAmostradorSistema& TSystemMonitor::amostrador() {
  return m_amostrador ? *m_amostrador : AmostradorDoProcesso();
}

void TSystemMonitor::TimerSystemMonitorTimer() {
  // A failing tick is dropped; the next one tries again.
  try {
    TAmostradorSistema& a = amostrador();
    const float total = a.GetTotalCpuUsagePercentage();
    const float processo = a.GetCurrentProcessCpuUsagePercentage();
    const TMemoryInfo memoria = a.GetSystemMemoryInfo();
    if (m_defineTexto && m_formata) m_defineTexto(LinhaSystemMonitor(total, processo, memoria, m_formata));
  } catch (const std::exception&) {
  }
}
