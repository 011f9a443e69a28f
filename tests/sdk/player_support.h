#pragma once
// What the player tests share: a collector of delivered frames, the capture time strip of a
// picture, and a delay buffer written in real time from generated media with a player on it.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sdk/Clock.h"
#include "sdk/MPlatform.h"
#include "sdk/player/FilePlayer.h"
#include "sdk/TimeStrip.h"
#include "sdk/buffer/DelayBuffer.h"
#include "sdk/internal/FFmpeg.h"
#include "sdk/internal/Frame.h"
#include "tests/sdk/MediaGen.h"
#include "tests/support/TestSupport.h"

namespace kv::test {

using namespace kv::media;

constexpr double kFrame = 1001 / 30000.0;

// Collects what a player delivers.
struct Collector {
  std::mutex m;
  std::vector<MFramePtr> frames;
  std::vector<int64_t> deliveredAtUs;
  std::shared_ptr<Clock> clock = Clock::system();

  MFrameSink sink() {
    return [this](const MFramePtr& f) {
      std::lock_guard l(m);
      frames.push_back(f);
      deliveredAtUs.push_back(clock->now());
    };
  }
  size_t count() {
    std::lock_guard l(m);
    return frames.size();
  }
  void clear() {
    std::lock_guard l(m);
    frames.clear();
    deliveredAtUs.clear();
  }
  bool waitFor(size_t n, int timeoutMs = 20000) {
    return kv::test::waitUntil([&] { return count() >= n; }, timeoutMs);
  }
};

inline std::optional<uint32_t> stripOf(const MFramePtr& f) {
  MPlaneView p = f->FrameLumaPlane();
  if (!p.data) return std::nullopt;
  return ReadTimeStrip(p.data, p.linesize, p.width, p.height);
}

// The last frame the player delivered once its position reached `pos`.
inline MFramePtr frameAfterSeek(MFile& player, Collector& c, double pos) {
  c.clear();
  if (player.FilePosSet(pos, 0).failed()) return nullptr;
  MFramePtr found;
  kv::test::waitUntil([&] {
    std::lock_guard l(c.m);
    for (auto& f : c.frames)
      if (std::fabs(f->FrameTime() - pos) < kFrame) found = f;
    return found != nullptr;
  }, 10000);
  return found;
}

// Waits until the player shows a picture from `pos` on (a seek or GO TO to `pos` has landed),
// then forgets what it delivered so far: what is collected next is presented after the seek.
inline bool waitForSeekLanded(Collector& c, double pos, int timeoutMs = 10000) {
  bool landed = kv::test::waitUntil([&] {
    std::lock_guard l(c.m);
    for (auto& f : c.frames)
      if (f->FrameTime() >= pos - 2 * kFrame) return true;
    return false;
  }, timeoutMs);
  c.clear();
  return landed;
}

inline std::string tempFile(const char* folder, const char* name) {
  return (kv::test::freshFolder(folder) + "/" + name).toStdString();
}

// A delay buffer written in real time from generated media, as the live object writes it:
// each frame is written once its capture time has come.
struct GrowingBuffer {
  std::string path;
  MediaGen gen;
  std::unique_ptr<DelayBufferWriter> writer;
  std::atomic<bool> stop{false};
  std::thread thread;
  // When set, the pictures of the frames it refuses are not written: a hole in the pictures,
  // as an input that is lost and comes back leaves. Set before start().
  std::function<bool(int64_t frame)> keepPicture;
  // The same for the sound of a frame's period.
  std::function<bool(int64_t frame)> keepSound;

  explicit GrowingBuffer(const char* folder, GenOptions base = {})
      : path(tempFile(folder, "live.sbe")), gen(options(base)) {}
  ~GrowingBuffer() { finish(); }

  static GenOptions options(GenOptions o) {
    o.firstCaptureUs = Clock::system()->now();
    return o;
  }
  bool start() {
    if (!gen.open().ok()) return false;
    MResult r;
    DelayBufferOptions bo;
    bo.path = path;
    writer = DelayBufferWriter::Open(bo, gen.videoParams(), {gen.videoTbNum(), gen.videoTbDen()}, gen.audioParams(),
                                     {1, 48000}, r);
    if (!writer) return false;
    thread = std::thread([this] {
      auto v = [&](const AVPacket* p, int64_t cap) {
        const int64_t frame = (cap - gen.captureUs(0) + gen.frameDurationUs() / 2) / gen.frameDurationUs();
        if (!keepPicture || keepPicture(frame)) writer->WriteVideo(p, cap);
      };
      auto a = [&](const AVPacket* p, int64_t cap) {
        const int64_t frame = (cap - gen.captureUs(0) + gen.frameDurationUs() / 2) / gen.frameDurationUs();
        if (!keepSound || keepSound(frame)) writer->WriteAudio(p, cap);
      };
      for (int64_t n = 0; !stop; ++n) {
        while (Clock::system()->now() < gen.captureUs(n) && !stop) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        gen.next(v, a);
      }
    });
    return true;
  }
  void finish() {
    stop = true;
    if (thread.joinable()) thread.join();
    if (writer) writer->Close();
    writer.reset();
  }
};

// The lag of every picture collected: delivery time minus the capture time on its strip, sorted.
inline std::vector<double> sortedLags(Collector& c) {
  std::vector<double> lags;
  std::lock_guard l(c.m);
  for (size_t i = 0; i < c.frames.size(); ++i) {
    auto s = stripOf(c.frames[i]);
    if (!s) continue;
    int64_t capMs = TimeStripUnwrapMs(*s, c.deliveredAtUs[i] / 1000);
    lags.push_back((c.deliveredAtUs[i] / 1000 - capMs) / 1000.0);
  }
  std::sort(lags.begin(), lags.end());
  return lags;
}

// A player on a growing buffer, playing from the start, with what it delivers collected.
struct PlayingBuffer {
  GrowingBuffer buffer;
  Collector c;
  std::shared_ptr<MFile> player = MFileCreate();  // gone first: it delivers into c

  explicit PlayingBuffer(const char* folder, GenOptions o = {}) : buffer(folder, o) {}
  // Records until the buffer holds `recordMs` before playing.
  bool start(int recordMs) {
    if (!buffer.start()) return false;
    if (!kv::test::waitUntil([&] { return buffer.writer->AvailableSeconds() >= recordMs / 1000.0; }, recordMs + 20000))
      return false;
    player->FrameSinkAdd(c.sink());
    return player->FileNameSet(buffer.path, "").ok() && player->FilePlayStart().ok() && c.waitFor(5);
  }
  double length() {
    double in = 0, out = 0, L = 0;
    player->FileInOutGet(in, out, L);
    return L;
  }
  // GO TO: stop, the position, and PLAY after `stoppedMs`.
  bool goTo(double pos, int stoppedMs = 0) {
    if (player->FilePlayStop(0).failed()) return false;
    c.clear();
    if (player->FilePosSet(pos, 0).failed()) return false;
    target = pos;
    if (stoppedMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(stoppedMs));
    return player->FilePlayStart().ok();
  }
  // A seek while playing.
  bool seek(double pos) {
    c.clear();
    target = pos;
    return player->FilePosSet(pos, 0).ok();
  }
  // The sorted lags of the next `n` pictures presented once the last seek has landed.
  std::vector<double> nextLags(size_t n) {
    if (!waitForSeekLanded(c, target)) return {};
    if (!c.waitFor(n)) return {};
    return sortedLags(c);
  }
  double target = 0;  // the position of the last seek
};


}  // namespace kv::test
