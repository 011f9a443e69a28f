// Stream writer cost: CPU seconds per media second of the writer sending 1280x720 29.97 H.264
// at 4 Mbit/s over UDP, next to the ffmpeg command doing the same encode in the same run.

#include "bench/ReplaySource.h"
#include "sdk/MWriter.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>

namespace {

// User and system time added up. RUSAGE_SELF covers the threads of this process, while
// RUSAGE_CHILDREN counts a child only once it has ended and been waited for, so its second reading
// must come after waitForFinished.
double cpuSeconds(int who) {
  rusage u{};
  getrusage(who, &u);
  return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

// Reads and discards everything sent to the port, so the sender sees a normal receiver.
struct Drain {
  int fd = -1;
  int port = 0;
  std::atomic<bool> stop{false};
  std::atomic<long long> bytes{0};
  std::thread thread;
  Drain() {
    fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 from the zeroed address lets the system pick a free port; getsockname reads back
    // which one it was.
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    // Makes recv give up after 200 ms, so the loop looks at stop again even when no datagrams
    // come; without it the join in the destructor could wait for ever.
    timeval tv{0, 200000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    thread = std::thread([this] {
      char buf[65536];
      while (!stop) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n > 0) bytes += n;
      }
    });
  }
  // The thread is joined before the descriptor is closed, since it may still be inside recv on it.
  ~Drain() {
    stop = true;
    thread.join();
    close(fd);
  }
};

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const double seconds = argc > 1 ? std::atof(argv[1]) : 20.0;
  const double rate = 30000.0 / 1001.0;
  auto source = std::make_shared<kv::bench::ReplaySource>(1280, 720, rate, 60);

  // Baseline: the replay source alone.
  source->ObjectStart(nullptr);
  double c0 = cpuSeconds(RUSAGE_SELF);
  std::this_thread::sleep_for(std::chrono::seconds(4));
  // CPU per second of wall time with no writer attached. It is taken off the writer's figure below
  // because source and writer run in this same process.
  double baselinePerSec = (cpuSeconds(RUSAGE_SELF) - c0) / 4.0;

  double writerPerSec = 0;
  double writerSeconds = seconds;
  long long writerBytes = 0;
  {
    // Declared before the writer and so destroyed after it: the port stays open while the writer
    // exists.
    Drain drain;
    auto writer = MWriterCreate();
    std::string url = "udp://127.0.0.1:" + std::to_string(drain.port) + "?pkt_size=1316";
    MResult r = writer->WriterNameSet(url,
        "format='mpegts' protocol='udp://' video::codec='libx264' video::preset='veryfast' "
        "video::b='4M' video::g='60' audio::codec='aac' audio::b='128K'");
    if (r.failed()) {
      std::fprintf(stderr, "configuration: %s\n", r.message.c_str());
      return 1;
    }
    // Read before ObjectStart and again after ObjectClose, so start-up and shutdown count as part
    // of the writer's cost.
    c0 = cpuSeconds(RUSAGE_SELF);
    writer->ObjectStart(source);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    writer->ObjectClose();
    // Per media second actually encoded: on a loaded machine the writer drops what it cannot
    // encode in time, and those frames cost nothing.
    std::string sent, dropped;
    writer->PropsGet("stat::frames", sent);
    writer->PropsGet("stat::dropped", dropped);
    // Frames to seconds: 300 frames sent at 29.97 give about 10 s, even if the run lasted 20 s.
    // The floor of one frame keeps the next division away from zero.
    writerSeconds = std::max(1.0, std::stod(sent)) / rate;
    // The baseline is per wall second, hence times seconds. With 6 s of CPU, a baseline of 0.05
    // and 20 s both ways: (6 - 1) / 20 = 0.25.
    writerPerSec = (cpuSeconds(RUSAGE_SELF) - c0 - baselinePerSec * seconds) / writerSeconds;
    writerBytes = drain.bytes;
    std::printf("writer: %s frames sent, %s dropped\n", sent.c_str(), dropped.c_str());
  }
  source->ObjectClose();

  double ffmpegPerSec = 0;
  long long ffmpegBytes = 0;
  {
    QString raw = QDir::tempPath() + "/kv_writer_bench.yuv";
    source->writeRaw(raw.toStdString());
    Drain drain;
    QProcess ff;
    double cc0 = cpuSeconds(RUSAGE_CHILDREN);
    // -re paces the input at its nominal rate, as a live source would, and -stream_loop -1 repeats
    // the raw clip until -t ends the run.
    ff.start("ffmpeg", {"-hide_banner", "-loglevel", "error", "-nostdin", "-re", "-stream_loop", "-1",
                        "-f", "rawvideo", "-pix_fmt", "yuv420p", "-s", "1280x720", "-framerate",
                        "30000/1001", "-i", raw, "-f", "lavfi", "-i", "sine=f=1000:r=48000", "-t",
                        QString::number(seconds), "-map", "0:v", "-map", "1:a", "-c:v", "libx264",
                        "-preset", "veryfast", "-b:v", "4M", "-g", "60", "-c:a", "aac", "-b:a", "128k",
                        "-ac", "2", "-f", "mpegts",
                        QString("udp://127.0.0.1:%1?pkt_size=1316").arg(drain.port)});
    QElapsedTimer wall;
    wall.start();
    ff.waitForFinished(static_cast<int>(seconds * 1000) + 60000);
    std::printf("ffmpeg: %.1f s of wall time for %.1f media s\n", wall.elapsed() / 1000.0, seconds);
    ffmpegPerSec = (cpuSeconds(RUSAGE_CHILDREN) - cc0) / seconds;
    ffmpegBytes = drain.bytes;
    QFile::remove(raw);
  }

  std::printf("media seconds per run: %.1f (1280x720 29.97, libx264 veryfast 4 Mbit/s, AAC 128k, MPEG-TS over UDP)\n", seconds);
  std::printf("writer CPU s per media s: %.3f over %.1f media s encoded (received %.2f Mbit/s)\n",
              writerPerSec, writerSeconds, writerBytes * 8 / seconds / 1e6);
  std::printf("ffmpeg CPU s per media s: %.3f (received %.2f Mbit/s)\n", ffmpegPerSec, ffmpegBytes * 8 / seconds / 1e6);
  std::printf("ratio writer / ffmpeg: %.2f (goal <= 1.1)\n", ffmpegPerSec > 0 ? writerPerSec / ffmpegPerSec : 0.0);
  return 0;
}
