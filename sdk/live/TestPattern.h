#pragma once
// The built-in test pattern: colour bars, a moving box, the wall-clock time and frame counter
// burnt in, the time strip at the top left, and a 1 kHz tone at -20 dBFS on every channel with
// a per-channel ident. Pure generation, no threads: TestPatternSource paces it.

#include <cstdint>
#include <vector>

#include "sdk/internal/FFmpeg.h"

namespace kv::media {

struct TestPatternConfig {
  int width = 1280;
  int height = 720;
  AVRational frameRate{25, 1};
  bool interlaced = false;
  int channels = 2;        // 0 for no audio, up to 16
  int sampleRate = 48000;
  bool noise = false;      // temporal luma noise, so frames compress like a camera's
};

// The tone: 1 kHz, peak 0.1 (-20 dBFS). Channel c (0-based) is silent for kToneGapMs once
// every second, starting kToneGapMs * 2 * c ms into the second, so each channel's gap sits at
// its own place and a wrong channel map shows at a glance on a scope.
inline constexpr double kToneHz = 1000.0;
inline constexpr double kTonePeak = 0.1;
inline constexpr int kToneGapMs = 20;

class TestPattern {
 public:
  explicit TestPattern(const TestPatternConfig& config);

  const TestPatternConfig& config() const { return config_; }

  // Picture of frame `index` (YUV 4:2:0, BT.709 limited range) captured at `captureTimeUs`
  // (us since the epoch): bars, the moving box at the frame's place, the local time of
  // captureTimeUs, the frame counter and the time strip.
  AVFramePtr video(int64_t index, int64_t captureTimeUs);

  // Audio of frame `index`'s period, planar float: the samples from sampleStart(index) to
  // sampleStart(index + 1). Null when the pattern has no audio.
  AVFramePtr audio(int64_t index);

  // First sample of frame `index` (exact for fractional rates such as 29.97).
  int64_t sampleStart(int64_t index) const;
  // Start of frame `index` relative to frame 0, microseconds.
  int64_t frameOffsetUs(int64_t index) const;

 private:
  void buildBars();

  TestPatternConfig config_;
  std::vector<uint8_t> baseY_, baseU_, baseV_;
  uint32_t noiseSeed_ = 0x2545F491u;
};

}  // namespace kv::media
