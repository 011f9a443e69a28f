#pragma once
// Test and benchmark media: an encoder of generated pictures (the capture-time strip on a
// moving, optionally noisy picture) and tones (channel c at a level of its own), writing into
// a delay buffer or a media file.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sdk/MPlatform.h"

struct AVPacket;
struct AVCodecParameters;

namespace kv::test {

struct GenOptions {
  int width = 640;
  int height = 360;
  int fpsNum = 30000, fpsDen = 1001;
  int gop = 30;                 // key frame every gop frames
  int bFrames = 0;              // > 0: pictures reordered, up to this many B-pictures between references
  int audioChannels = 2;        // 0: no audio
  const char* audioCodec = "aac";  // an encoder taking planar float (aac, ac3)
  int64_t bitRate = 1'500'000;
  bool noise = false;           // temporal noise: camera-like, hard to compress
  int burstEvery = 0;           // > 0: the tone sounds only in the period of every n-th frame
  int64_t firstCaptureUs = 1'700'000'000'000'000;
};

// Peak amplitude of the tone on channel c (so tests can tell channels apart by level).
inline double ToneAmplitude(int channel) { return 0.05 * (channel + 1); }

class MediaGen {
 public:
  explicit MediaGen(const GenOptions& o);
  ~MediaGen();
  MResult open();

  const AVCodecParameters* videoParams() const;
  const AVCodecParameters* audioParams() const;  // null without audio
  int videoTbNum() const;
  int videoTbDen() const;
  int audioTbDen() const;

  // Capture time of frame n.
  int64_t captureUs(int64_t n) const;
  int64_t frameDurationUs() const;

  // Encodes the next frame and the audio of its period; calls video(pkt, capture) and
  // audio(pkt, capture) for every packet that comes out.
  using PacketFn = std::function<void(const AVPacket*, int64_t)>;
  MResult next(const PacketFn& video, const PacketFn& audio);
  MResult flush(const PacketFn& video, const PacketFn& audio);
  int64_t framesMade() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> d;
};

// Records `frames` frames into a new delay buffer at `path` (as fast as the encoder goes).
MResult RecordBuffer(const std::string& path, const GenOptions& o, int frames, double durationSec = 3600,
                     bool resetOnOpen = true);

// Writes a media file (container from the extension) with `frames` frames.
MResult WriteMediaFile(const std::string& path, const GenOptions& o, int frames);

}  // namespace kv::test
