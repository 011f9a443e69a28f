// Stream writer start-up: time from ObjectStart to the first packet at a UDP receiver, with the
// source already running (1280x720 29.97, libx264 veryfast).

#include "bench/ReplaySource.h"
#include "sdk/MWriter.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// Milliseconds from ObjectStart to the first datagram, or a negative number without one.
double firstPacketMs(const std::shared_ptr<IMObject>& source, const std::string& config) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  auto writer = MWriterCreate();
  writer->WriterNameSet("udp://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "?pkt_size=1316", config);
  auto t0 = std::chrono::steady_clock::now();
  writer->ObjectStart(source);
  pollfd p{fd, POLLIN, 0};
  bool got = poll(&p, 1, 10000) == 1;
  auto t1 = std::chrono::steady_clock::now();
  writer->ObjectClose();
  close(fd);
  return got ? std::chrono::duration<double, std::milli>(t1 - t0).count() : -1;
}

}  // namespace

int main() {
  auto source = std::make_shared<kv::bench::ReplaySource>(1280, 720, 30000.0 / 1001.0, 30);
  source->ObjectStart(nullptr);
  const std::string base =
      "format='mpegts' protocol='udp://' video::codec='libx264' video::preset='veryfast' "
      "video::b='4M' audio::codec='aac'";
  // The default configuration, and the same with x264's low-latency tuning (no look-ahead, no
  // B-frames): what a quick start costs.
  for (std::string extra : {"", " video::tune='zerolatency'"}) {
    std::vector<double> ms;
    for (int run = 0; run < 5; ++run) {
      double m = firstPacketMs(source, base + extra);
      if (m < 0) {
        std::printf("run %d: no packet within 10 s\n", run + 1);
        continue;
      }
      ms.push_back(m);
    }
    if (ms.empty()) continue;
    std::sort(ms.begin(), ms.end());
    std::printf("first packet%s: median %.1f ms, min %.1f ms, max %.1f ms over %zu runs\n",
                extra.c_str(), ms[ms.size() / 2], ms.front(), ms.back(), ms.size());
  }
  source->ObjectClose();
  return 0;
}
