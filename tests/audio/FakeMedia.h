#pragma once
// Test doubles of a media object with audio, for the VU frame's logic. They record every gain
// and mute call and serve a frame whose loudness the test sets. Tests only.

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "sdk/MPlatform.h"

namespace kv::test {

class FakeFrame : public IMFrame {
 public:
  explicit FakeFrame(const M_AV_PROPS& p, bool fail) : props_(p), fail_(fail) {}
  MResult FrameAVPropsGet(M_AV_PROPS& props) override {
    if (fail_) return MResult::Fail("no properties");
    props = props_;
    return MResult::Ok();
  }
  int64_t FrameCaptureTimeUs() const override { return 0; }
  double FrameTime() const override { return 0.0; }
  MPlaneView FrameLumaPlane() const override { return {}; }

 private:
  M_AV_PROPS props_;
  bool fail_;
};

// A track of 32 channels. Gains are clamped to -20..+20 dB, as a real mixer may do, so that
// tests can tell what the track reports from what was asked of it.
class FakeTrack : public IMAudioTrack {
 public:
  struct Call {
    std::string op;  // "gain" or "mute"
    int channel;
    double value;
    double changeTime;
    bool operator==(const Call&) const = default;
  };

  double gain[32] = {};
  bool mute[32] = {};
  bool failGets = false;
  std::vector<Call> calls;

  MResult TrackLoudnessGet(M_AUD_LOUDNESS&, M_AUD_LOUDNESS&) override { return MResult::Fail("unused"); }
  MResult TrackGainSet(int channel, double gainDb, double changeTime) override {
    calls.push_back({"gain", channel, gainDb, changeTime});
    const double g = std::clamp(gainDb, -20.0, 20.0);
    if (channel < 0)
      std::fill(std::begin(gain), std::end(gain), g);
    else if (channel < 32)
      gain[channel] = g;
    return MResult::Ok();
  }
  MResult TrackGainGet(int channel, double& gainDb) override {
    if (failGets || channel < 0 || channel >= 32) return MResult::Fail("bad channel");
    gainDb = gain[channel];
    return MResult::Ok();
  }
  MResult TrackMuteSet(int channel, bool m, double changeTime) override {
    calls.push_back({"mute", channel, m ? 1.0 : 0.0, changeTime});
    if (channel < 0)
      std::fill(std::begin(mute), std::end(mute), m);
    else if (channel < 32)
      mute[channel] = m;
    return MResult::Ok();
  }
  MResult TrackMuteGet(int channel, bool& m) override {
    if (failGets || channel < 0 || channel >= 32) return MResult::Fail("bad channel");
    m = mute[channel];
    return MResult::Ok();
  }
};

// An object without audio: IMObject only.
class FakeObjectBase : public IMObject {
 public:
  M_AV_PROPS props;
  bool noFrame = false;
  bool propsFail = false;
  int frameGets = 0;

  // Sets `n` valid channels with levels out[i] (after gain) and org[i] (before).
  void SetLoudness(int n, const std::vector<float>& out, const std::vector<float>& org) {
    props.ancData.audOutput.nValidChannels = n;
    props.ancData.audOriginal.nValidChannels = n;
    for (int i = 0; i < 32; ++i) {
      props.ancData.audOutput.arrVUMeter[i] = i < static_cast<int>(out.size()) ? out[i] : -100.f;
      props.ancData.audOriginal.arrVUMeter[i] = i < static_cast<int>(org.size()) ? org[i] : -100.f;
    }
  }

  MResult ObjectStart(const std::shared_ptr<IMObject>&) override { return MResult::Ok(); }
  MResult ObjectClose() override { return MResult::Ok(); }
  MResult ObjectStateGet(eMState& s) override {
    s = eMS_Running;
    return MResult::Ok();
  }
  MResult ObjectNameSet(const std::string&) override { return MResult::Ok(); }
  MResult ObjectNameGet(std::string& n) override {
    n.clear();
    return MResult::Ok();
  }
  MResult ObjectCallbackSet(const std::shared_ptr<IMCallback>&, int) override { return MResult::Ok(); }
  MResult ObjectFrameGet(MFramePtr& frame, const std::string&) override {
    ++frameGets;
    if (noFrame) return MResult::Fail("no frame yet");
    frame = std::make_shared<FakeFrame>(props, propsFail);
    return MResult::Ok();
  }
  uint64_t FrameSinkAdd(MFrameSink) override { return 0; }
  void FrameSinkRemove(uint64_t) override {}
};

class FakeObject : public FakeObjectBase, public IMAudio {
 public:
  // Tracks of the object; the frame must use the last one.
  std::vector<std::shared_ptr<FakeTrack>> tracks{std::make_shared<FakeTrack>(),
                                                 std::make_shared<FakeTrack>()};
  FakeTrack& track() { return *tracks.back(); }

  MResult AudioTracksGetCount(int& count) override {
    count = static_cast<int>(tracks.size());
    return MResult::Ok();
  }
  MResult AudioTrackGetByIndex(int index, std::shared_ptr<IMAudioTrack>& t) override {
    if (index < 0 || index >= static_cast<int>(tracks.size())) return MResult::Fail("no such track");
    t = tracks[index];
    return MResult::Ok();
  }
};

}  // namespace kv::test
