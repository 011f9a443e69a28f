/*
 * Scales blocks of planar float audio by a gain per channel and measures peaks before and after.
 * The setters merge gain and mute into one linear target, and process() moves the factor in use
 * towards it, across blocks if need be, so a change can fade instead of jumping. One mutex guards
 * settings, factors and the last levels, so a setting takes effect between blocks and not inside
 * one.
 */
#include "sdk/internal/AudioTrack.h"

#include <algorithm>
#include <cmath>

namespace kv::media {

float PeakDb(const float* s, int n) {
  float peak = 0;
  for (int i = 0; i < n; ++i) peak = std::max(peak, std::fabs(s[i]));
  // 1e-5 is exactly -100 dB, the silence floor, and stopping here keeps zero out of log10. A peak
  // of 0.5 gives about -6 dB.
  if (peak <= 1e-5f) return kSilenceDb;
  return std::max(kSilenceDb, 20.0f * std::log10(peak));
}

AudioTrack::AudioTrack() {
  for (auto& c : ch_) c = Channel{};
  // A zeroed meter would read as 0 dB, which is full scale, so the meters start at silence.
  for (auto& v : last_.audOriginal.arrVUMeter) v = kSilenceDb;
  for (auto& v : last_.audOutput.arrVUMeter) v = kSilenceDb;
}

void AudioTrack::retarget(Channel& c, double changeTime) {
  // Muting changes only the target and keeps gainDb, so unmuting returns to the set gain. A gain
  // of -20 dB gives a factor of 0.1.
  c.target = c.mute ? 0.0 : std::pow(10.0, c.gainDb / 20.0);
  c.rampSec = std::max(0.0, changeTime);
  if (c.rampSec == 0) c.current = c.target;
}

MResult AudioTrack::TrackGainSet(int channel, double gainDb, double changeTime) {
  if (channel < -1 || channel >= kMaxTrackChannels) return MResult::Fail("no audio channel " + std::to_string(channel));
  // Infinities are refused as well as NaN, so full silence is reached by muting.
  if (!std::isfinite(gainDb)) return MResult::Fail("gain is not a number");
  std::lock_guard lock(mutex_);
  for (int i = 0; i < kMaxTrackChannels; ++i)
    if (channel == -1 || channel == i) {
      ch_[i].gainDb = gainDb;
      retarget(ch_[i], changeTime);
    }
  return MResult::Ok();
}

MResult AudioTrack::TrackGainGet(int channel, double& gainDb) {
  if (channel < -1 || channel >= kMaxTrackChannels) return MResult::Fail("no audio channel " + std::to_string(channel));
  std::lock_guard lock(mutex_);
  // For -1 the answer is channel 0's gain, which speaks for all channels only if they were set
  // alike.
  gainDb = ch_[channel < 0 ? 0 : channel].gainDb;
  return MResult::Ok();
}

MResult AudioTrack::TrackMuteSet(int channel, bool mute, double changeTime) {
  if (channel < -1 || channel >= kMaxTrackChannels) return MResult::Fail("no audio channel " + std::to_string(channel));
  std::lock_guard lock(mutex_);
  for (int i = 0; i < kMaxTrackChannels; ++i)
    if (channel == -1 || channel == i) {
      ch_[i].mute = mute;
      retarget(ch_[i], changeTime);
    }
  return MResult::Ok();
}

MResult AudioTrack::TrackMuteGet(int channel, bool& mute) {
  if (channel < -1 || channel >= kMaxTrackChannels) return MResult::Fail("no audio channel " + std::to_string(channel));
  std::lock_guard lock(mutex_);
  if (channel >= 0) {
    mute = ch_[channel].mute;
  } else {
    // For -1 the track counts as muted only when every channel is.
    mute = std::all_of(std::begin(ch_), std::end(ch_), [](const Channel& c) { return c.mute; });
  }
  return MResult::Ok();
}

MResult AudioTrack::TrackLoudnessGet(M_AUD_LOUDNESS& original, M_AUD_LOUDNESS& output) {
  std::lock_guard lock(mutex_);
  original = last_.audOriginal;
  output = last_.audOutput;
  return MResult::Ok();
}

void AudioTrack::process(float* const* planes, int channels, int samples, int sampleRate, M_ANC_DATA& levels) {
  std::lock_guard lock(mutex_);
  int metered = std::min(channels, kMaxTrackChannels);
  M_ANC_DATA out{};
  for (auto& v : out.audOriginal.arrVUMeter) v = kSilenceDb;
  for (auto& v : out.audOutput.arrVUMeter) v = kSilenceDb;
  out.audOriginal.nValidChannels = out.audOutput.nValidChannels = metered;
  for (int c = 0; c < metered; ++c) {
    float* s = planes[c];
    // Must be measured before the loops below, which overwrite the samples in place.
    out.audOriginal.arrVUMeter[c] = PeakDb(s, samples);
    Channel& ch = ch_[c];
    if (ch.current == ch.target) {
      if (ch.current != 1.0)
        for (int i = 0; i < samples; ++i) s[i] = static_cast<float>(s[i] * ch.current);
    } else {
      // Linear ramp towards the target over what is left of the change time.
      double rampSamples = std::max(1.0, ch.rampSec * sampleRate);
      // Fading from 1 to 0 in 0.1 s at 48000 Hz spans 4800 samples, a step of -1/4800.
      double step = (ch.target - ch.current) / rampSamples;
      for (int i = 0; i < samples; ++i) {
        if (ch.current != ch.target) {
          ch.current += step;
          // Rounding can overshoot, so the factor is set to the target exactly, which the equality
          // tests rely on.
          if ((step > 0 && ch.current > ch.target) || (step < 0 && ch.current < ch.target)) ch.current = ch.target;
        }
        s[i] = static_cast<float>(s[i] * ch.current);
      }
      // In that fade, 480 samples leave 0.09 s and a factor of 0.9, so the next block gets the
      // same step.
      ch.rampSec = std::max(0.0, ch.rampSec - static_cast<double>(samples) / std::max(1, sampleRate));
    }
    out.audOutput.arrVUMeter[c] = PeakDb(s, samples);
  }
  last_ = out;
  levels = out;
}

}  // namespace kv::media
