#pragma once
// Gain, mute and level metering of one audio track, shared by every media object that
// delivers audio (the player, and the live object may use it too): per-channel and
// all-channel gain and mute with a ramp over the change time, and the per-channel peak level
// of each block before and after them. Thread-safe: settings from any thread, process() on the
// object's media thread.

#include <mutex>

#include "sdk/MPlatform.h"

namespace kv::media {

inline constexpr int kMaxTrackChannels = 32;
inline constexpr float kSilenceDb = -100.0f;

// Peak level of `samples` values in dBFS, kSilenceDb for silence.
float PeakDb(const float* samples, int count);

class AudioTrack final : public IMAudioTrack {
 public:
  AudioTrack();

  // Applies gain and mute in place to planar float audio and records the levels before and
  // after. channels may exceed kMaxTrackChannels; those beyond pass unchanged and unmetered.
  void process(float* const* planes, int channels, int samples, int sampleRate, M_ANC_DATA& levels);

  MResult TrackLoudnessGet(M_AUD_LOUDNESS& original, M_AUD_LOUDNESS& output) override;
  MResult TrackGainSet(int channel, double gainDb, double changeTime) override;
  MResult TrackGainGet(int channel, double& gainDb) override;
  MResult TrackMuteSet(int channel, bool mute, double changeTime) override;
  MResult TrackMuteGet(int channel, bool& mute) override;

 private:
  struct Channel {
    double gainDb = 0;
    bool mute = false;
    double current = 1.0;     // linear factor applied now
    double target = 1.0;
    double rampSec = 0;       // time over which current moves to target, from the next block
  };
  void retarget(Channel& c, double changeTime);

  std::mutex mutex_;
  Channel ch_[kMaxTrackChannels];
  M_ANC_DATA last_{};
};

}  // namespace kv::media
