// Cost of recording the live input into the delay buffer: CPU seconds per media second and
// the resulting bit rate, for x264 presets, on the test pattern with temporal noise (hard to
// compress, like a camera). Prints one line per case.

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

#include "sdk/live/BufferRecorder.h"
#include "sdk/live/TestPattern.h"

using namespace kv::media;

namespace {

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Counts only the .ts files lying directly in the folder, so other files the recorder may keep
// there do not raise the bit rate.
uintmax_t folderBytes(const std::filesystem::path& dir) {
  uintmax_t total = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().extension() == ".ts") total += e.file_size();
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  const double mediaSeconds = argc > 1 ? std::atof(argv[1]) : 10.0;
  const auto root = std::filesystem::temp_directory_path() / "kv_live_encode_cost";
  struct Case {
    int w, h;
    const char* preset;
    int quality;
  };
  // The presets are compared at both sizes with equal quality; the last case changes only the
  // quality, to be read against the first 1080 line.
  const Case cases[] = {{1280, 720, "ultrafast", 80}, {1280, 720, "superfast", 80}, {1280, 720, "veryfast", 80},
                        {1920, 1080, "ultrafast", 80}, {1920, 1080, "superfast", 80}, {1920, 1080, "veryfast", 80},
                        {1920, 1080, "ultrafast", 40}};
  std::printf("%-10s %-10s %7s %12s %10s %8s\n", "format", "preset", "quality", "cpu s/media s", "Mbit/s", "dropped");
  for (const Case& c : cases) {
    TestPatternConfig cfg;
    cfg.width = c.w;
    cfg.height = c.h;
    cfg.frameRate = {25, 1};
    cfg.channels = 2;
    cfg.noise = true;
    TestPattern pattern(cfg);
    std::vector<AVFramePtr> pictures, sounds;
    // One second of pictures and sound is made before the CPU reading, so generating the noise is
    // not charged to the recording.
    for (int i = 0; i < 25; ++i) {
      pictures.push_back(pattern.video(i, 1'765'000'000'000'000 + pattern.frameOffsetUs(i)));
      sounds.push_back(pattern.audio(i));
    }
    // A fresh folder for each case, or folderBytes would add up the files of earlier ones.
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root);
    RecorderOptions options;
    options.buffer.path = (root / "live.sbe").string();
    options.buffer.durationSec = 3600;
    options.preset = c.preset;
    options.quality = c.quality;
    options.audioChannels = 2;
    const int frames = static_cast<int>(mediaSeconds * 25);
    const double cpu0 = cpuSeconds();
    {
      BufferRecorder recorder(options);
      recorder.start();
      // Frames go in as fast as the recorder takes them, not in real time. Waiting while more than
      // 8 are queued keeps the queue short, so that frames are not lost merely because they are
      // pushed too fast.
      for (int i = 0; i < frames; ++i) {
        while (recorder.queuedFrames() > 8) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        SourceFrame f;
        f.video = refFrame(pictures[i % 25].get());
        f.audio = refFrame(sounds[i % 25].get());
        // The time follows `i`, not `i % 25`: frame 25 shows picture 0 again but carries a later
        // capture time.
        f.captureTimeUs = 1'765'000'000'000'000 + pattern.frameOffsetUs(i);
        f.frameRate = cfg.frameRate;
        recorder.pushFrame(f);
      }
      // Stops before CPU time and file sizes are read, so the end of the recording counts in both.
      recorder.stop();
      const double cpu = cpuSeconds() - cpu0;
      // For example, 10,000,000 bytes over 10 s make 8 Mbit/s.
      const double mbit = folderBytes(root) * 8.0 / mediaSeconds / 1e6;
      std::printf("%4dx%-5d %-10s %7d %12.2f %10.1f %8llu\n", c.w, c.h, c.preset, c.quality, cpu / mediaSeconds, mbit,
                  static_cast<unsigned long long>(recorder.droppedItems()));
      std::fflush(stdout);
    }
  }
  std::filesystem::remove_all(root);
  return 0;
}
