/*
 * Samples processor and memory figures from Linux and shows them as one status line on each timer
 * tick. A SystemSource supplies raw counters, TSystemSampler turns consecutive readings into
 * percentages, and TSystemMonitor formats the result and hands it to a text setter. The sampler
 * keeps the last reading of each counter, so every call both reports an interval and starts the
 * next one. Callers sharing a sampler therefore shorten each other's intervals.
 */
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
bool ReadProcFile(const char* path, char* buf, size_t size) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  size_t total = 0;
  // One byte is held back for the terminator. Reading goes on until end of file or a full buffer,
  // and what does not fit is left out: a long /proc/stat is cut at 1023 bytes, which is enough for
  // its first line.
  while (total + 1 < size) {
    const ssize_t n = ::read(fd, buf + total, size - 1 - total);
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
std::int64_t MeminfoField(const char* text, const char* name) {
  const size_t n = std::strlen(name);
  for (const char* p = text; p && *p;) {
    // Compared only at the start of a line, and the colon makes the name match whole: "Mem" does
    // not match "MemTotal:".
    if (std::strncmp(p, name, n) == 0 && p[n] == ':') {
      char* end = nullptr;
      const unsigned long long kb = std::strtoull(p + n + 1, &end, 10);
      if (end == p + n + 1) return -1;
      return static_cast<std::int64_t>(kb) * 1024;
    }
    p = std::strchr(p, '\n');
    if (p) ++p;
  }
  return -1;
}

class LinuxSource final : public SystemSource {
 public:
  LinuxSource() : m_hz(::sysconf(_SC_CLK_TCK)) {
    // sysconf gives -1 on failure; the fallback also keeps ToHundredsOfNs from dividing by zero.
    if (m_hz <= 0) m_hz = 100;
  }

  std::optional<SystemTimes> ReadSystemTimes() override {
    char buf[1024];
    if (!ReadProcFile("/proc/stat", buf, sizeof buf)) return std::nullopt;
    // The space selects the line that sums all processors, not "cpu0".
    if (std::strncmp(buf, "cpu ", 4) != 0) return std::nullopt;
    // user nice system idle iowait irq softirq steal (guest time is already in user).
    unsigned long long v[8] = {};
    const char* p = buf + 4;
    for (int i = 0; i < 8; ++i) {
      char* end = nullptr;
      v[i] = std::strtoull(p, &end, 10);
      // strtoull skips white space, the newline too, so after the last figure it meets the next
      // line's letters and consumes nothing.
      if (end == p) {
        if (i < 4) return std::nullopt;  // older kernels stop after idle or iowait
        break;
      }
      p = end;
    }
    // Waiting for I/O counts as idle, and idle is added into kernel because the sampler takes
    // kernel + user as the whole. With user 30, system 10, idle 50 and iowait 10, idle is 60,
    // kernel 70 and user 30: a load of 40%.
    const unsigned long long idle = v[3] + v[4];
    const unsigned long long kernel = idle + v[2] + v[5] + v[6] + v[7];
    const unsigned long long user = v[0] + v[1];
    return SystemTimes{ToHundredsOfNs(idle), ToHundredsOfNs(kernel), ToHundredsOfNs(user)};
  }

  std::optional<ProcessTimes> ReadProcessTimes() override {
    rusage usage{};
    if (::getrusage(RUSAGE_SELF, &usage) != 0) return std::nullopt;
    return ProcessTimes{FileTimeToQuadWord(usage.ru_stime), FileTimeToQuadWord(usage.ru_utime)};
  }

  std::uint64_t MillisecondsSinceStart() override {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    // 2 s and 345,678,901 ns give 2345; the fraction of a millisecond is dropped.
    return static_cast<std::uint64_t>(t.tv_sec) * 1000 + static_cast<std::uint64_t>(t.tv_nsec) / 1000000;
  }

  int ProcessorCount() override {
    const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<int>(n) : 0;
  }

  std::optional<TMemoryInfo> ReadMemory() override {
    struct sysinfo si {};
    if (::sysinfo(&si) != 0) return std::nullopt;
    const std::int64_t unit = si.mem_unit ? si.mem_unit : 1;
    TMemoryInfo m;
    m.TotalPhys = static_cast<std::int64_t>(si.totalram) * unit;
    // Free RAM alone undercounts badly (the page cache is reclaimable); MemAvailable is the
    // kernel's own estimate. Older kernels lack it: free plus buffers then.
    char buf[8192];
    std::int64_t available = -1, limit = -1, committed = -1;
    if (ReadProcFile("/proc/meminfo", buf, sizeof buf)) {
      available = MeminfoField(buf, "MemAvailable");
      limit = MeminfoField(buf, "CommitLimit");
      committed = MeminfoField(buf, "Committed_AS");
    }
    // -1 marks an absent field, so a genuine 0 is still taken as the answer.
    m.AvailPhys = available >= 0 ? available
                                  : static_cast<std::int64_t>(si.freeram + si.bufferram) * unit;
    // Keeps the used amount below from going negative.
    if (m.AvailPhys > m.TotalPhys) m.AvailPhys = m.TotalPhys;
    // Adding half the total rounds to the nearest per cent: 745 of 1000 in use gives (74500 + 500)
    // / 1000 = 75. With a total of 0 the load stays 0.
    if (m.TotalPhys > 0)
      m.MemoryLoad = static_cast<std::uint32_t>(((m.TotalPhys - m.AvailPhys) * 100 + m.TotalPhys / 2) /
                                                m.TotalPhys);
    if (limit >= 0) {
      m.TotalPageFile = limit;
      // Commitments can exceed the limit when the kernel overcommits; that reads as 0 available,
      // not as a negative figure.
      m.AvailPageFile = committed >= 0 && committed < limit ? limit - committed : 0;
    }
    rlimit as{};
    // The user half of a 48-bit address space unless the process is limited further.
    std::int64_t space = std::int64_t{1} << 47;
    if (::getrlimit(RLIMIT_AS, &as) == 0 && as.rlim_cur != RLIM_INFINITY &&
        static_cast<std::uint64_t>(as.rlim_cur) < static_cast<std::uint64_t>(space))
      space = static_cast<std::int64_t>(as.rlim_cur);
    m.TotalVirtual = space;
    if (ReadProcFile("/proc/self/status", buf, sizeof buf)) {
      // The status file uses the same "Name: number kB" layout, so the meminfo parser serves here
      // too.
      const std::int64_t mapped = MeminfoField(buf, "VmSize");
      m.AvailVirtual = mapped >= 0 && mapped < space ? space - mapped : 0;
    }
    return m;
  }

 private:
  std::uint64_t ToHundredsOfNs(unsigned long long ticks) const {
    // At 100 ticks a second each tick is 100,000 units, so 250 ticks give 25,000,000, or 2.5 s.
    return static_cast<std::uint64_t>(ticks) * (10'000'000ULL / static_cast<std::uint64_t>(m_hz));
  }

  long m_hz;
};

}  // namespace

std::unique_ptr<SystemSource> LinuxSystemSource() { return std::make_unique<LinuxSource>(); }

std::uint64_t FileTimeToQuadWord(const timeval& t) {
  // 1 s and 500,000 µs give 15,000,000.
  return static_cast<std::uint64_t>(t.tv_sec) * 10'000'000ULL + static_cast<std::uint64_t>(t.tv_usec) * 10ULL;
}

// `source` must not be null, as it is asked at once. An unknown processor count stays 0 and is
// asked for again at the first process sample.
TSystemSampler::TSystemSampler(std::unique_ptr<SystemSource> source) : m_source(std::move(source)) {
  CpuCount = m_source->ProcessorCount();
  if (CpuCount < 0) CpuCount = 0;
}

float TSystemSampler::GetTotalCpuUsagePercentage() {
  const std::optional<SystemTimes> now = m_source->ReadSystemTimes();
  // The previous counters are left alone, so the next good reading covers the longer interval.
  if (!now) return 0.0f;
  double result = 0.0;
  // A previous idle time of 0 stands for "no sample yet"; the first call only stores its reading.
  if (PrevIdleTime != 0) {
    // Unsigned differences: counters only grow; a counter that went back (a different source,
    // a CPU taken offline) must not turn into a huge number, so it counts as no time at all.
    const std::uint64_t idle = now->idle >= PrevIdleTime ? now->idle - PrevIdleTime : 0;
    const std::uint64_t kernel = now->kernel >= PrevKernelTime ? now->kernel - PrevKernelTime : 0;
    const std::uint64_t user = now->user >= PrevUserTime ? now->user - PrevUserTime : 0;
    const std::uint64_t total = kernel + user;
    // Kernel already contains idle, so `total` is all the time that passed. Two readings within
    // one tick leave it 0, and the result is 0 without a division.
    if (total != 0) result = (1.0 - static_cast<double>(idle) / static_cast<double>(total)) * 100.0;
  }
  PrevIdleTime = now->idle;
  PrevKernelTime = now->kernel;
  PrevUserTime = now->user;
  return static_cast<float>(result);
}

float TSystemSampler::GetCurrentProcessCpuUsagePercentage() {
  if (CpuCount == 0) {
    CpuCount = m_source->ProcessorCount();
    // The fallback is stored, so later calls divide by 1 and do not ask again.
    if (CpuCount <= 0) CpuCount = 1;
  }
  const std::optional<ProcessTimes> now = m_source->ReadProcessTimes();
  if (!now) return 0.0f;
  const std::uint64_t ms = m_source->MillisecondsSinceStart();
  double result = 0.0;
  if (PrevProcTime != 0) {
    const std::uint64_t kernel = now->kernel >= PrevProcKernelTime ? now->kernel - PrevProcKernelTime : 0;
    const std::uint64_t user = now->user >= PrevProcUserTime ? now->user - PrevProcUserTime : 0;
    const std::uint64_t busy = kernel + user;
    // Two calls within the same millisecond give 0 and avoid a division by zero.
    if (ms > PrevProcTime) {
      const double elapsed = static_cast<double>(ms - PrevProcTime);
      // 10,000 units make a millisecond. With 5,000,000 busy units, 500 ms, over 1000 ms on 4
      // processors, the result is 12.5; one fully busy thread there reads 25.
      result = static_cast<double>(busy) / 10000.0 / elapsed * 100.0 / CpuCount;
    }
  }
  PrevProcKernelTime = now->kernel;
  PrevProcUserTime = now->user;
  PrevProcTime = ms;
  return static_cast<float>(result);
}

TMemoryInfo TSystemSampler::GetSystemMemoryInfo() {
  const std::optional<TMemoryInfo> m = m_source->ReadMemory();
  return m ? *m : TMemoryInfo{};
}

TSystemSampler& ProcessSampler() {
  // Built on the first call and shared from then on by the free functions and by monitors given no
  // sampler.
  static TSystemSampler sampler(LinuxSystemSource());
  return sampler;
}

TMemoryInfo GetSystemMemoryInfo() { return ProcessSampler().GetSystemMemoryInfo(); }
float GetTotalCpuUsagePercentage() { return ProcessSampler().GetTotalCpuUsagePercentage(); }
float GetCurrentProcessCpuUsagePercentage() {
  return ProcessSampler().GetCurrentProcessCpuUsagePercentage();
}

// `format` must be callable, as it is used here unchecked; the timer's tick tests it beforehand.
QString SystemMonitorLine(float totalCpu, float processCpu, const TMemoryInfo& memory,
                           const ByteFormatter& format) {
  // asprintf formats in the C locale: the figures always read "12.5", as the operators know them.
  return QStringLiteral("System Monitor ==> ") +
         QString::asprintf("Total CPU: %.1f%%", static_cast<double>(totalCpu)) + QStringLiteral(" -- ") +
         QString::asprintf("Process CPU: %.1f%%", static_cast<double>(processCpu)) + QStringLiteral(" -- ") +
         QString::asprintf("Memory Load: %d%%", static_cast<int>(memory.MemoryLoad)) + QStringLiteral(" -- ") +
         QStringLiteral("Available Phys: ") + format(memory.AvailPhys);
}

TSystemMonitor::TSystemMonitor(QObject* parent, TextSetter textSetter, ByteFormatter format,
                               TSystemSampler* sampler)
    : QObject(parent),
      m_textSetter(std::move(textSetter)),
      m_format(std::move(format)),
      m_sampler(sampler),
      m_timer(new QTimer(this)) {
  m_timer->setObjectName(QStringLiteral("TimerSystemMonitor"));
  m_timer->setInterval(kIntervalMs);
  connect(m_timer, &QTimer::timeout, this, &TSystemMonitor::TimerSystemMonitorTimer);
  // Ticking starts with construction, though the first tick comes only once the event loop runs.
  m_timer->start();
}

TSystemMonitor::TSystemMonitor(QObject* parent, QLabel* panel, ByteFormatter format,
                               TSystemSampler* sampler)
    : TSystemMonitor(parent, TextSetter(), std::move(format), sampler) {
  // The monitor may outlive the label: QPointer turns null when the label is destroyed, and later
  // ticks then write nothing. The setter is installed after the delegated constructor has started
  // the timer, which is fine because a timeout needs the event loop.
  QPointer<QLabel> target(panel);
  m_textSetter = [target](const QString& text) {
    if (target) target->setText(text);
  };
}

QLabel* TSystemMonitor::CreatePanel(QStatusBar* bar) {
  auto* panel = new QLabel(QStringLiteral("Status"), bar);
  panel->setObjectName(QStringLiteral("PainelSystemMonitor"));
  panel->setAlignment(Qt::AlignCenter);
  // At least 500 pixels; the panel widens to the whole line rather than cut it.
  panel->setMinimumWidth(500);
  // Without a bar the label has no parent, and the caller owns it.
  if (bar) bar->addWidget(panel);
  return panel;
}

void TSystemMonitor::UseTimer(QTimer* timer) {
  if (!timer || timer == m_timer) return;
  // Only a timer parented to this object is deleted, which also ends its connection. The new one
  // is neither started nor reparented here.
  if (m_timer && m_timer->parent() == this) delete m_timer;
  m_timer = timer;
  connect(m_timer, &QTimer::timeout, this, &TSystemMonitor::TimerSystemMonitorTimer);
}

void TSystemMonitor::Stop() {
  if (m_timer) m_timer->stop();
}

TSystemSampler& TSystemMonitor::sampler() {
  return m_sampler ? *m_sampler : ProcessSampler();
}

void TSystemMonitor::TimerSystemMonitorTimer() {
  // A failing tick is dropped; the next one tries again.
  try {
    TSystemSampler& a = sampler();
    const float total = a.GetTotalCpuUsagePercentage();
    const float process = a.GetCurrentProcessCpuUsagePercentage();
    const TMemoryInfo memory = a.GetSystemMemoryInfo();
    // The samples are taken even when nothing can be shown, which keeps the stored counters
    // current.
    if (m_textSetter && m_format) m_textSetter(SystemMonitorLine(total, process, memory, m_format));
  } catch (const std::exception&) {
  }
}
