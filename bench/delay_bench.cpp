// Delay buffer and player figures, on the live object's noisy test pattern at 29.97 fps:
//   lag   <720|1080> [seconds]  lag after GO TO-style seeks to d = 5 s (share of pictures within
//                               one frame period), lag at the live end (position = length), and
//                               CPU seconds per media second of live -> buffer -> player next
//                               to the ffmpeg command doing the same encode and decode
//   fill  <path> <720|1080> <hours> <Mbit/s>   fills a buffer faster than real time by
//                               repeating one encoded GOP with rewritten times
//   seek  <path> [count]        time from a GO TO-style seek to the first picture presented,
//                               and the process's peak memory (run it in a fresh process)
// Each prints its figures; bench/run_delay_bench.sh runs the set.

#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "sdk/Clock.h"
#include "sdk/MPlatform.h"
#include "sdk/TimeStrip.h"
#include "sdk/buffer/DelayBuffer.h"
#include "sdk/internal/FFmpeg.h"
#include "tests/sdk/MediaGen.h"

using namespace kv::media;

namespace {

// Frame period at 29.97 fps, about 33.37 ms; also the tolerance for a correct lag and for finding
// the picture a seek asked for.
constexpr double kPeriod = 1001 / 30000.0;

// User plus system time of all threads of this process, so the encoder's and decoder's threads are
// included.
double cpuSelf() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}
// Covers only children that have ended and been waited for, so it is read after std::system has
// returned.
double cpuChildren() {
  rusage u{};
  getrusage(RUSAGE_CHILDREN, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}
long peakKb() {
  std::ifstream f("/proc/self/status");
  std::string line;
  // VmHWM is the highest resident memory so far and never falls, which is why earlier work in the
  // same process would show in it.
  while (std::getline(f, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}
double loadAverage() {
  double l = 0;
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &l) != 1) l = 0;
    std::fclose(f);
  }
  return l;
}
void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Collects lags on the thread that delivers pictures while the measuring thread switches it on and
// off and empties it; the mutex guards every member. The sink keeps a pointer to this object,
// which must therefore stay alive while pictures can arrive.
struct Lags {
  std::mutex m;
  std::vector<double> values;  // seconds
  size_t unreadable = 0;       // pictures presented without a readable time strip
  bool on = false;
  MFrameSink sink() {
    return [this](const MFramePtr& f) {
      // The clock is read before the strip, so the time spent reading the picture does not count
      // as lag.
      int64_t now = Clock::system()->now();
      MPlaneView p = f->FrameLumaPlane();
      auto s = p.data ? ReadTimeStrip(p.data, p.linesize, p.width, p.height) : std::nullopt;
      std::lock_guard l(m);
      if (!on) return;
      if (!s) {
        ++unreadable;
        return;
      }
      // `now` is in microseconds and the strip in milliseconds; a strip that unwraps to 5000 ms
      // before now gives 5.0 s.
      values.push_back((now / 1000 - TimeStripUnwrapMs(*s, now / 1000)) / 1000.0);
    };
  }
  // The lags collected since the last take; `unreadableOut` gets the pictures without a strip.
  std::vector<double> take(size_t* unreadableOut = nullptr) {
    // Values and the unreadable count are emptied under one lock, so both always cover the same
    // interval.
    std::lock_guard l(m);
    std::vector<double> v;
    v.swap(values);
    if (unreadableOut) *unreadableOut = unreadable;
    unreadable = 0;
    return v;
  }
  void enable(bool e) {
    std::lock_guard l(m);
    on = e;
  }
};

double availableOf(MLive& live) {
  std::string v;
  live.PropsGet("object::mdelay.available", v);
  return std::atof(v.c_str());
}

// Picks the progressive format of this height at 29.97 fps. The tolerance of 0.01 accepts
// 30000/1001 but not 30. False when none matches, and the caller then goes on with the default
// format.
bool setInputFormat(MLive& live, int height) {
  int count = 0;
  live.FormatVideoGetCount(eMFT_Input, count);
  for (int i = 0; i < count; ++i) {
    M_VID_PROPS p;
    std::string name;
    if (live.FormatVideoGetByIndex(eMFT_Input, i, p, name).failed()) continue;
    if (p.nHeight == height && std::fabs(p.dblRate - 29.97) < 0.01 && !p.bInterlaced)
      return live.FormatVideoSet(eMFT_Input, p).ok();
  }
  return false;
}

// The length is read first, so the target lies `d` seconds behind the end as it was at that
// moment: length 12.0 and d = 5 give position 7.0. Playing then keeps that distance while the
// recording grows.
void goTo(MFile& player, double d) {
  double in = 0, out = 0, L = 0;
  player.FileInOutGet(in, out, L);
  player.FilePlayStop(0);
  player.FilePosSet(L - d, 0);
  player.FilePlayStart();
}

// Records the live pattern into a buffer, plays it back from the same process and measures three
// things in turn: lag after seeks, lag at the live end, and CPU time against the ffmpeg command.
// Returns 1 when the setup fails or either lag measurement has no readable picture.
int runLag(int height, double seconds) {
  const int width = height == 1080 ? 1920 : 1280;
  const std::string dir = "/tmp/kv_delay_bench_lag";
  if (std::system(("rm -rf " + dir + " && mkdir -p " + dir).c_str()) != 0) {
    std::fprintf(stderr, "delay_bench: cannot make %s afresh\n", dir.c_str());
    return 1;
  }
  const std::string path = dir + "/live.sbe";
  auto live = MLiveCreate();
  if (!setInputFormat(*live, height)) std::fprintf(stderr, "no %dp29.97 input format; using the default\n", height);
  live->PropsSet("test_pattern.noise", "true");
  // Sixteen channels, as the station records.
  live->FormatAudioSet(eMFT_Input, M_AUD_PROPS{16, 48000, 32});
  const auto failed = [](const char* what, const MResult& r) {
    if (r.ok()) return false;
    std::fprintf(stderr, "delay_bench: %s failed: %s\n", what, r.message.c_str());
    return true;
  };
  if (failed("starting the live object", live->ObjectStart(nullptr))) return 1;
  // `enabled` comes last, so the path, duration and quality are already set when recording is
  // switched on.
  for (const auto& [name, value] : {std::pair{"object::mdelay.buffer_path", path}, {"object::mdelay.buffer_duration", "60"},
                                    {"object::mdelay.quality", "80"}, {"object::mdelay.reset_on_open", "true"},
                                    {"object::mdelay.delete_on_close", "true"}, {"object::mdelay.enabled", "true"}})
    if (failed(name, live->PropsSet(name, value))) return 1;
  // Recording that never starts must end the run, not hold it for ever.
  const auto recordingBy = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Seven seconds leave a margin of two over the 5 s seek that follows.
  while (availableOf(*live) < 7.0) {
    if (std::chrono::steady_clock::now() > recordingBy) {
      std::fprintf(stderr, "delay_bench: the buffer holds %.1f s after 30 s of recording: nothing recorded\n",
                   availableOf(*live));
      return 1;
    }
    sleepMs(50);
  }

  auto player = MFileCreate();
  Lags lags;
  player->FrameSinkAdd(lags.sink());
  if (failed("opening the buffer", player->FileNameSet(path, "")) || failed("playing", player->FilePlayStart()))
    return 1;
  sleepMs(1000);

  // 1 and 2: GO TO to d = 5 s every 30 s; every picture presented after it counts.
  const double d = 5.0;
  std::vector<double> all;
  size_t unreadable = 0;
  double cpu0 = cpuSelf();
  auto t0 = std::chrono::steady_clock::now();
  double done = 0;
  // Seeks are repeated in stretches of 30 s, the last one shorter: 70 s runs as 30, 30 and 10.
  while (done < seconds) {
    goTo(*player, d);
    lags.take();
    lags.enable(true);
    double chunk = std::min(30.0, seconds - done);
    sleepMs(static_cast<int>(chunk * 1000));
    // Collecting stops before the values are taken, so pictures delivered around the next seek are
    // not counted.
    lags.enable(false);
    size_t n = 0;
    auto v = lags.take(&n);
    unreadable += n;
    all.insert(all.end(), v.begin(), v.end());
    done += chunk;
  }
  // Taken over the same interval as the CPU time, seeks included, so that the two can be divided.
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  double cpu = cpuSelf() - cpu0;
  // With d = 5 a lag of 5.02 s counts and one of 5.04 s does not.
  size_t within = std::count_if(all.begin(), all.end(), [&](double l) { return std::fabs(l - d) <= kPeriod; });
  std::sort(all.begin(), all.end());
  // Nothing measured is no figure: NaN, never a zero that reads as a perfect lag.
  auto pct = [&](const std::vector<double>& v, double q) {
    // Needs sorted values and rounds the index down: for ten values q = 0.5 gives index 4.
    return v.empty() ? std::nan("") : v[static_cast<size_t>(q * (v.size() - 1))];
  };
  // Unreadable pictures stay in the divisor, so they lower the share within one period instead of
  // vanishing from it.
  const size_t counted = all.size() + unreadable;
  std::printf("%dp lag after GO TO d=5 s over %.0f s: %zu pictures (%zu without a readable strip), %.2f %% within one "
              "frame period; min %.3f median %.3f p99 %.3f max %.3f s\n",
              height, seconds, counted, unreadable, counted ? 100.0 * within / counted : std::nan(""), pct(all, 0),
              pct(all, 0.5), pct(all, 0.99), pct(all, 1));

  // 5: the live end.
  double in = 0, out = 0, L = 0;
  player->FileInOutGet(in, out, L);
  player->FilePosSet(L, 0);
  sleepMs(1000);
  lags.take();
  lags.enable(true);
  sleepMs(10000);
  lags.enable(false);
  size_t endUnreadable = 0;
  auto end = lags.take(&endUnreadable);
  std::sort(end.begin(), end.end());
  std::printf("%dp lag at the live end: %zu pictures (%zu without a readable strip), median %.3f s (%.2f frame "
              "periods), p95 %.3f s (%.2f)\n",
              height, end.size() + endUnreadable, endUnreadable, pct(end, 0.5), pct(end, 0.5) / kPeriod, pct(end, 0.95),
              pct(end, 0.95) / kPeriod);
  // Everything of ours is closed before the reference runs, so that the two do not compete for the
  // processor.
  player->ObjectClose();
  live->PropsSet("object::mdelay.enabled", "false");
  live->ObjectClose();

  // 2, the reference: the ffmpeg command encoding the same kind of picture with the same
  // settings (x264 ultrafast zerolatency, 1 s GOP, crf 20 with the live object's ceiling, 16
  // channels of AAC) into MPEG-TS, and decoding it.
  const double media = std::min(seconds, 60.0);
  // 0.2 bit per pixel: at 720p about 5.5 Mbit/s.
  long maxrate = static_cast<long>(width * height * 29.97 * 0.2);
  std::string channels;
  // One expression per channel, joined by "|", which is how aevalsrc separates channels.
  for (int c = 0; c < 16; ++c) channels += std::string(c ? "|" : "") + "0.1*sin(2*PI*1000*t)";
  char cmd[2048];
  std::snprintf(cmd, sizeof cmd,
                "ffmpeg -nostdin -hide_banner -loglevel error -f lavfi -i 'testsrc2=size=%dx%d:rate=30000/1001,"
                "noise=alls=12:allf=t' -f lavfi -i 'aevalsrc=%s:s=48000' -t %.0f -c:v libx264 -preset ultrafast "
                "-tune zerolatency -g 30 -bf 0 -crf 20 -maxrate %ld -bufsize %ld -c:a aac -b:a 1024k -f mpegts - | "
                "ffmpeg -nostdin -hide_banner -loglevel error -f mpegts -i - -f null -",
                width, height, channels.c_str(), media, maxrate, maxrate);
  double c0 = cpuChildren();
  int rc = std::system(cmd);
  double ref = (cpuChildren() - c0) / media;
  // The live chain runs in real time, so a wall second stands for a media second and compares with
  // `ref`, which ffmpeg may reach in less wall time.
  double ours = cpu / wall;
  std::printf("%dp CPU s per media s: live -> buffer -> player %.3f, ffmpeg encode + decode %.3f%s, ratio %.2f\n",
              height, ours, ref, rc == 0 ? "" : " (ffmpeg failed)", ref > 0 ? ours / ref : std::nan(""));
  if (all.empty() || end.empty()) {
    std::fprintf(stderr, "delay_bench: no picture with a readable strip %s\n", all.empty() ? "after GO TO" : "at the live end");
    return 1;
  }
  return 0;
}

// Encodes 30 pictures once, then writes those packets again and again with shifted times, so only
// the writing costs time and many hours of buffer can be made quickly. The buffer gets video
// alone.
int runFill(const std::string& path, int height, double hours, double mbps) {
  kv::test::GenOptions o;
  o.width = height == 1080 ? 1920 : 1280;
  o.height = height;
  o.noise = true;
  o.audioChannels = 0;
  o.bitRate = static_cast<int64_t>(mbps * 1e6);
  o.gop = 30;
  kv::test::MediaGen g(o);
  if (g.open().failed()) return 1;
  std::vector<AVPacketPtr> gop;
  std::vector<int64_t> caps;
  // Takes a reference of its own to each packet, so the data outlives the callback; `caps` holds
  // the capture time at the same index.
  auto keep = [&](const AVPacket* p, int64_t c) {
    AVPacketPtr k = makePacket();
    av_packet_ref(k.get(), p);
    gop.push_back(std::move(k));
    caps.push_back(c);
  };
  auto none = [](const AVPacket*, int64_t) {};
  for (int i = 0; i < 30; ++i) g.next(keep, none);
  // Brings out the packets the encoder still holds, without which the repeated group would lack
  // its last pictures.
  g.flush(keep, none);
  MResult r;
  DelayBufferOptions bo;
  bo.path = path;
  // Ten minutes more than will be written, so the filled hours stay below the buffer's duration.
  bo.durationSec = hours * 3600 + 600;
  auto w = DelayBufferWriter::Open(bo, g.videoParams(), {g.videoTbNum(), g.videoTbDen()}, nullptr, {1, 48000}, r);
  if (!w) {
    std::fprintf(stderr, "%s\n", r.message.c_str());
    return 1;
  }
  // A group lasts 30 × 1001/30000 = 1.001 s, so one hour takes 3596 whole groups.
  const int64_t gops = static_cast<int64_t>(hours * 3600 / (30 * kPeriod));
  auto t0 = std::chrono::steady_clock::now();
  AVPacketPtr p = makePacket();
  for (int64_t k = 0; k < gops; ++k) {
    for (size_t i = 0; i < gop.size(); ++i) {
      // The shift is applied to this second reference and never to the kept packet; otherwise the
      // shifts of successive rounds would add up. With k = 2 a pts of 5 becomes 65. The unref
      // below is needed before `p` can be filled again.
      av_packet_ref(p.get(), gop[i].get());
      p->pts += k * 30;
      p->dts += k * 30;
      if (w->WriteVideo(p.get(), caps[i] + static_cast<int64_t>(k * 30 * kPeriod * 1e6)).failed()) return 1;
      av_packet_unref(p.get());
    }
  }
  // Closing falls inside the measured time, so the work left until then is counted.
  w->Close();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("filled %s: %dp, %.1f h of %.1f Mbit/s in %.0f s\n", path.c_str(), height, hours, mbps, secs);
  return 0;
}

// Measures random seeks twice: through the player, up to the delivery of the right picture, and
// then through the reader alone. Returns 1 if the reader fails or any seek of the player was
// missed.
int runSeek(const std::string& path, int count) {
  auto player = MFileCreate();
  std::mutex m;
  std::vector<std::pair<int64_t, double>> seen;  // delivery time, picture position
  player->FrameSinkAdd([&](const MFramePtr& f) {
    std::lock_guard l(m);
    seen.emplace_back(Clock::system()->now(), f->FrameTime());
  });
  player->FileNameSet(path, "");
  player->FilePlayStart();
  sleepMs(1500);
  double in = 0, out = 0, L = 0;
  player->FileInOutGet(in, out, L);
  // A fixed seed, so repeated runs on the same buffer draw the same positions.
  std::mt19937 rng(42);
  // Stays 1 s clear of the start and 2 s clear of the end; the buffer must hold at least 3 s for
  // the range to be valid.
  std::uniform_real_distribution<double> pos(in + 1, L - 2);
  std::vector<double> ms;
  int misses = 0;
  for (int i = 0; i < count; ++i) {
    double target = pos(rng);
    {
      std::lock_guard l(m);
      // Emptied before the seek, so a picture delivered earlier cannot pass for its result.
      seen.clear();
    }
    int64_t t0 = Clock::system()->now();
    player->FilePlayStop(0);
    player->FilePosSet(target, 0);
    player->FilePlayStart();
    int64_t first = 0;
    // Gives up after 400 waits of 5 ms, about 2 s.
    for (int wait = 0; wait < 400 && !first; ++wait) {
      sleepMs(5);
      std::lock_guard l(m);
      // Accepts the picture on screen at the target: for 100.020 s, times from just above 99.987
      // to 100.021, the last millisecond allowing for rounding. Pictures still arriving from the
      // old position normally fall outside. The delivery time is used, so the 5 ms polling adds
      // nothing to the figure.
      for (auto& [at, t] : seen)
        if (t <= target + 1e-3 && t > target - kPeriod) {
          first = at;
          break;
        }
    }
    // Misses are counted apart, since a time-out value would distort the percentiles.
    if (!first) {
      ++misses;
      continue;
    }
    ms.push_back((first - t0) / 1000.0);
    // Lets playback run on a little, so each seek starts from a playing state.
    sleepMs(200);
  }
  std::sort(ms.begin(), ms.end());
  auto pct = [&](double q) { return ms.empty() ? std::nan("") : ms[static_cast<size_t>(q * (ms.size() - 1))]; };
  std::printf("seek to first picture on %.1f h buffer: %zu seeks (%d missed), median %.1f ms, p90 %.1f ms, max %.1f ms; "
              "peak memory %ld kB\n",
              L / 3600, ms.size(), misses, pct(0.5), pct(0.9), pct(1), peakKb());
  player->ObjectClose();

  // The reader alone (index lookup, byte seek, decode and discard to the frame): wall time and
  // the CPU time it used, which the machine's other load does not inflate.
  MResult r;
  auto reader = DelayBufferReader::Open(path, 2, r);
  if (!reader) return 1;
  std::vector<double> wallMs, cpuMs;
  for (int i = 0; i < count; ++i) {
    double target = pos(rng);
    double c0 = cpuSelf();
    auto t0 = std::chrono::steady_clock::now();
    BufferVideoFrame f;
    // Timed up to the decoded picture, as the seek alone would leave out the decoding; one failure
    // ends the run.
    if (reader->Seek(target).failed() || reader->ReadVideo(f, 2).failed()) return 1;
    wallMs.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    cpuMs.push_back((cpuSelf() - c0) * 1000);
  }
  std::sort(wallMs.begin(), wallMs.end());
  std::sort(cpuMs.begin(), cpuMs.end());
  std::printf("reader seek to the frame on %.1f h buffer: wall median %.1f ms, p90 %.1f ms; CPU median %.1f ms, "
              "p90 %.1f ms; load average %.1f\n",
              L / 3600, wallMs[wallMs.size() / 2], wallMs[wallMs.size() * 9 / 10], cpuMs[cpuMs.size() / 2],
              cpuMs[cpuMs.size() * 9 / 10], loadAverage());
  // The exit code tells a calling script about missed seeks even though figures were printed.
  return misses ? 1 : 0;
}

}  // namespace

// Chooses the mode and checks only the number of arguments. Exit code 2 means wrong usage, 1 a
// failed run.
int main(int argc, char** argv) {
  av_log_set_level(AV_LOG_ERROR);
  std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "lag" && argc >= 3) return runLag(std::atoi(argv[2]), argc > 3 ? std::atof(argv[3]) : 300.0);
  if (cmd == "fill" && argc >= 6) return runFill(argv[2], std::atoi(argv[3]), std::atof(argv[4]), std::atof(argv[5]));
  if (cmd == "seek" && argc >= 3) return runSeek(argv[2], argc > 3 ? std::atoi(argv[3]) : 30);
  std::fprintf(stderr,
               "usage: delay_bench lag <720|1080> [seconds]\n"
               "       delay_bench fill <path> <720|1080> <hours> <Mbit/s>\n"
               "       delay_bench seek <path> [count]\n");
  return 2;
}
