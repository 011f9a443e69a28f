#pragma once
// Per-channel gain and mute of a live object's one audio track, with the loudness before and
// after them. Gains and mutes are set from any thread and applied on the capture thread;
// changes ramp over their change time so that a fader move does not click.

#include <array>
#include <mutex>

#include "sdk/MPlatform.h"
#include "sdk/internal/FFmpeg.h"

namespace kv::media {

class GainStage {
 public:
  static constexpr int kMaxChannels = 32;

  // channel -1: all channels. gainDb limited to -100..+40 dB.
  MResult setGain(int channel, double gainDb, double changeTime);
  MResult gain(int channel, double& gainDb) const;
  MResult setMute(int channel, bool mute, double changeTime);
  MResult mute(int channel, bool& mute) const;

  // Applies gain and mute in place to planar float audio and measures the peak level of each
  // channel before (original) and after (output), in dBFS, -100 for silence.
  void process(AVFrame* audio, M_AUD_LOUDNESS& original, M_AUD_LOUDNESS& output);
  void lastLoudness(M_AUD_LOUDNESS& original, M_AUD_LOUDNESS& output) const;

  static float peakDb(const float* samples, int count);

 private:
  struct Channel {
    double gainDb = 0;
    bool muted = false;
    double current = 1.0;  // linear factor in effect
    double step = 0;       // per sample while ramping
    long rampLeft = 0;     // samples
  };
  void retarget(Channel& c, double changeTime);
  mutable std::mutex mutex_;
  std::array<Channel, kMaxChannels> channels_{};
  M_AUD_LOUDNESS lastOriginal_{}, lastOutput_{};
  int sampleRate_ = 48000;
};

class LiveAudioTrack final : public IMAudioTrack {
 public:
  explicit LiveAudioTrack(std::shared_ptr<GainStage> stage) : stage_(std::move(stage)) {}
  MResult TrackLoudnessGet(M_AUD_LOUDNESS& original, M_AUD_LOUDNESS& output) override {
    stage_->lastLoudness(original, output);
    return MResult::Ok();
  }
  MResult TrackGainSet(int channel, double gainDb, double changeTime) override {
    return stage_->setGain(channel, gainDb, changeTime);
  }
  MResult TrackGainGet(int channel, double& gainDb) override { return stage_->gain(channel, gainDb); }
  MResult TrackMuteSet(int channel, bool mute, double changeTime) override {
    return stage_->setMute(channel, mute, changeTime);
  }
  MResult TrackMuteGet(int channel, bool& mute) override { return stage_->mute(channel, mute); }

 private:
  std::shared_ptr<GainStage> stage_;
};

}  // namespace kv::media
