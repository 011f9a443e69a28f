#pragma once
// CPU and memory figures for the main window's status bar: the machine's processor load, this
// process's share of the whole machine, the memory load and the free physical memory.
//
// The processor figures are differences between consecutive samples, so the first call of each
// returns 0. Main thread only: the sampling state is unsynchronised and only the status timer
// samples.

#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

class QLabel;
class QStatusBar;
class QTimer;
struct timeval;

// The extended memory status, in bytes except MemoryLoad (per cent of physical memory in use).
struct TMemoryInfo {
  std::uint32_t MemoryLoad = 0;
  std::int64_t TotalPhys = 0;
  std::int64_t AvailPhys = 0;             // MemAvailable: what can be had without swapping
  std::int64_t TotalPageFile = 0;         // commit limit
  std::int64_t AvailPageFile = 0;         // commit limit minus what is committed
  std::int64_t TotalVirtual = 0;          // this process's user address space
  std::int64_t AvailVirtual = 0;          // ... minus what it has mapped
  std::int64_t AvailExtendedVirtual = 0;  // always 0
  bool operator==(const TMemoryInfo&) const = default;
};

// Machine-wide processor times since boot, in 100 ns units; `kernel` includes `idle`.
struct SystemTimes {
  std::uint64_t idle = 0;
  std::uint64_t kernel = 0;
  std::uint64_t user = 0;
};

// This process's processor times, in 100 ns units.
struct ProcessTimes {
  std::uint64_t kernel = 0;
  std::uint64_t user = 0;
};

// Where the samples come from: the running system by default (LinuxSystemSource), a script of
// known values in tests.
class SystemSource {
 public:
  virtual ~SystemSource() = default;
  virtual std::optional<SystemTimes> ReadSystemTimes() = 0;
  virtual std::optional<ProcessTimes> ReadProcessTimes() = 0;
  virtual std::uint64_t MillisecondsSinceStart() = 0;  // a steady 64-bit counter
  virtual int ProcessorCount() = 0;                 // logical processors; 0 if unknown
  virtual std::optional<TMemoryInfo> ReadMemory() = 0;
};

// /proc/stat, getrusage, the monotonic clock, sysconf and sysinfo + /proc/meminfo.
std::unique_ptr<SystemSource> LinuxSystemSource();

// A timeval (as getrusage gives) as a count of 100 ns units.
std::uint64_t FileTimeToQuadWord(const timeval& t);

// The sampling state and the three sampling functions over one source.
class TSystemSampler {
 public:
  explicit TSystemSampler(std::unique_ptr<SystemSource> source);

  // Per cent of the machine's processor time spent not idle since the previous call.
  float GetTotalCpuUsagePercentage();
  // Per cent of the whole machine's processor capacity used by this process since the
  // previous call.
  float GetCurrentProcessCpuUsagePercentage();
  // All fields 0 when the system cannot be asked.
  TMemoryInfo GetSystemMemoryInfo();

  SystemSource& source() { return *m_source; }

 private:
  std::unique_ptr<SystemSource> m_source;
  std::uint64_t PrevIdleTime = 0;
  std::uint64_t PrevKernelTime = 0;
  std::uint64_t PrevUserTime = 0;
  std::uint64_t PrevProcKernelTime = 0;
  std::uint64_t PrevProcUserTime = 0;
  std::uint64_t PrevProcTime = 0;  // milliseconds
  int CpuCount = 0;
};

// The process-wide functions on the running system (one shared sampling state).
TSystemSampler& ProcessSampler();
TMemoryInfo GetSystemMemoryInfo();
float GetTotalCpuUsagePercentage();
float GetCurrentProcessCpuUsagePercentage();

// Byte counts as the windows show them ("15.80 GB"): the engine's FormatBytes.
using ByteFormatter = std::function<QString(std::int64_t bytes)>;

// "System Monitor ==> Total CPU: 1.5% -- Process CPU: 0.3% -- Memory Load: 42% -- Available
// Phys: 15.80 GB", the byte count through `format`.
QString SystemMonitorLine(float totalCpu, float processCpu, const TMemoryInfo& memory,
                           const ByteFormatter& format);

// The status line's 1000 ms timer. The main window creates one at its creation, hands it the
// status bar's panel (or any setter of its text) and calls Stop() when the instance closes.
class TSystemMonitor : public QObject {
  Q_OBJECT
 public:
  using TextSetter = std::function<void(const QString&)>;

  // `format` is FormatBytes; `sampler` null: the process-wide one on the running system.
  TSystemMonitor(QObject* parent, TextSetter textSetter, ByteFormatter format,
                 TSystemSampler* sampler = nullptr);
  TSystemMonitor(QObject* parent, QLabel* panel, ByteFormatter format,
                 TSystemSampler* sampler = nullptr);

  // The status bar's one panel: 500 pixels wide, text centred, "Status" until the first tick.
  static QLabel* CreatePanel(QStatusBar* bar);

  QTimer* TimerSystemMonitor() const { return m_timer; }
  // Ticks on a timer the window already owns (its TimerSystemMonitor) instead of its own;
  // whoever owns that timer starts and stops it.
  void UseTimer(QTimer* timer);
  void Stop();

  static constexpr int kIntervalMs = 1000;

 public slots:
  void TimerSystemMonitorTimer();

 private:
  TSystemSampler& sampler();

  TextSetter m_textSetter;
  ByteFormatter m_format;
  TSystemSampler* m_sampler;
  QTimer* m_timer;
};
