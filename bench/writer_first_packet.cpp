// Stream writer start-up: time from ObjectStart to the first packet at a UDP receiver, with the
// source already running (1280x720 29.97, libx264 veryfast).

#include "bench/media2_replay_source.h"
#include "sdk/MWriter.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

int main() {
  auto source = std::make_shared<kv::bench::ReplaySource>(1280, 720, 30000.0 / 1001.0, 30);
  source->ObjectStart(nullptr);
  std::vector<double> ms;
  for (int run = 0; run < 7; ++run) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    auto writer = MWriterCreate();
    writer->WriterNameSet("udp://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "?pkt_size=1316",
                          "format='mpegts' protocol='udp://' video::codec='libx264' "
                          "video::preset='veryfast' video::b='4M' audio::codec='aac'");
    auto t0 = std::chrono::steady_clock::now();
    writer->ObjectStart(source);
    pollfd p{fd, POLLIN, 0};
    bool got = poll(&p, 1, 10000) == 1;
    auto t1 = std::chrono::steady_clock::now();
    writer->ObjectClose();
    close(fd);
    if (!got) {
      std::printf("run %d: no packet within 10 s\n", run + 1);
      continue;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    std::printf("run %d: first packet after %.1f ms\n", run + 1, ms.back());
  }
  source->ObjectClose();
  if (ms.empty()) return 1;
  std::sort(ms.begin(), ms.end());
  std::printf("first packet: median %.1f ms, min %.1f ms, max %.1f ms over %zu runs\n", ms[ms.size() / 2],
              ms.front(), ms.back(), ms.size());
  return 0;
}
