#pragma once
// A generated source object for the preview, renderer, writer and caption tests: pictures
// from a libavfilter source (testsrc2, color, ...), a sine tone, optionally CEA-608 captions
// carried as A/53 side data, delivered in real time to every frame sink. Test-only.

#include "sdk/MPlatform.h"

#include <atomic>
#include <memory>
#include <string>
#include <thread>

namespace kv::test {

struct SourceOptions {
  // libavfilter video source description, e.g. "testsrc2=s=320x240:r=25" or
  // "color=c=0x3050E0:s=640x360:r=25". Converted to `pixelFormat` before delivery.
  std::string video = "testsrc2=s=320x240:r=25";
  std::string pixelFormat = "yuv420p";
  double rate = 25.0;          // delivered frames per second (must match the filter's)
  bool audio = true;           // 1 kHz tone, planar float
  int sampleRate = 48000;
  int channels = 2;
  double aspectX = 0, aspectY = 0;  // display aspect to report (0: square pixels)
  std::string caption;         // pop-on CEA-608 caption text to carry, repeated every 2 s
  bool realTime = true;        // pace at the frame rate; false delivers as fast as possible
  int maxFrames = -1;          // stop delivering after this many (-1: run until closed)
};

class GeneratedSource final : public IMObject {
 public:
  explicit GeneratedSource(SourceOptions options);
  ~GeneratedSource() override;

  MResult ObjectStart(const std::shared_ptr<IMObject>& source) override;
  MResult ObjectClose() override;
  MResult ObjectStateGet(eMState& state) override;
  MResult ObjectNameSet(const std::string&) override { return MResult::Ok(); }
  MResult ObjectNameGet(std::string& name) override {
    name = "generated";
    return MResult::Ok();
  }
  MResult ObjectCallbackSet(const std::shared_ptr<IMCallback>&, int) override { return MResult::Ok(); }
  MResult ObjectFrameGet(MFramePtr& frame, const std::string& channel) override;
  uint64_t FrameSinkAdd(MFrameSink sink) override;
  void FrameSinkRemove(uint64_t id) override;

  uint64_t framesDelivered() const { return delivered_.load(); }

 private:
  struct Impl;
  void run();
  SourceOptions options_;
  std::unique_ptr<Impl> impl_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> delivered_{0};
  std::thread thread_;
};

std::shared_ptr<GeneratedSource> makeSource(SourceOptions options = {});

// CEA-608 byte pairs (parity applied) that show `text` as a pop-on caption on row 15.
std::string cea608PopOn(const std::string& text);

// Free TCP/UDP port on 127.0.0.1 (bound then released).
int freePort(bool udp = false);

}  // namespace kv::test
