/*
 * Scales planar float audio in place, channel by channel, and measures its peaks before and after.
 * setGain and setMute store a target and plan a ramp in retarget; process carries the ramp out
 * sample by sample and keeps the meter readings for lastLoudness. One mutex guards the channels,
 * the sample rate and the last readings.
 */
#include "sdk/live/GainStage.h"

#include <algorithm>
#include <cmath>

namespace kv::media {

namespace {
constexpr float kSilenceDb = -100.0f;

bool validChannel(int channel) { return channel >= -1 && channel < GainStage::kMaxChannels; }
std::string badChannel(int channel) { return "no audio channel " + std::to_string(channel); }
}  // namespace

float GainStage::peakDb(const float* samples, int count) {
  float peak = 0.0f;
  for (int i = 0; i < count; ++i) peak = std::max(peak, std::fabs(samples[i]));
  // A peak of 1e-5 is -100 dB, so the logarithm never sees zero; a peak of 0.5 gives about -6 dB.
  if (peak <= 1e-5f) return kSilenceDb;
  return std::max(kSilenceDb, 20.0f * std::log10(peak));
}

// The caller holds mutex_. A new ramp starts from the factor in effect, so retargeting in mid-ramp
// causes no jump: from 1.0 to -20 dB (0.1) in 0.5 s at 48 kHz is 24000 steps of -0.0000375.
void GainStage::retarget(Channel& c, double changeTime) {
  const double target = c.muted ? 0.0 : std::pow(10.0, c.gainDb / 20.0);
  const long samples = static_cast<long>(std::max(0.0, changeTime) * sampleRate_);
  if (samples <= 0) {
    c.current = target;
    c.rampLeft = 0;
    c.step = 0;
  } else {
    c.rampLeft = samples;
    c.step = (target - c.current) / samples;
  }
}

MResult GainStage::setGain(int channel, double gainDb, double changeTime) {
  if (!validChannel(channel)) return MResult::Fail(badChannel(channel));
  if (!std::isfinite(gainDb)) return MResult::Fail("gain is not a number");
  gainDb = std::clamp(gainDb, -100.0, 40.0);
  std::lock_guard lock(mutex_);
  for (int i = 0; i < kMaxChannels; ++i)
    if (channel == -1 || channel == i) {
      channels_[i].gainDb = gainDb;
      retarget(channels_[i], changeTime);
    }
  return MResult::Ok();
}

MResult GainStage::gain(int channel, double& gainDb) const {
  if (!validChannel(channel)) return MResult::Fail(badChannel(channel));
  std::lock_guard lock(mutex_);
  // Channel -1 reads channel 0, which stands for all.
  gainDb = channels_[std::max(0, channel)].gainDb;
  return MResult::Ok();
}

MResult GainStage::setMute(int channel, bool mute, double changeTime) {
  if (!validChannel(channel)) return MResult::Fail(badChannel(channel));
  std::lock_guard lock(mutex_);
  for (int i = 0; i < kMaxChannels; ++i)
    if (channel == -1 || channel == i) {
      channels_[i].muted = mute;
      retarget(channels_[i], changeTime);
    }
  return MResult::Ok();
}

MResult GainStage::mute(int channel, bool& mute) const {
  if (!validChannel(channel)) return MResult::Fail(badChannel(channel));
  std::lock_guard lock(mutex_);
  mute = channels_[std::max(0, channel)].muted;
  return MResult::Ok();
}

void GainStage::process(AVFrame* audio, M_AUD_LOUDNESS& original, M_AUD_LOUDNESS& output) {
  original = {};
  output = {};
  for (int i = 0; i < 32; ++i) original.arrVUMeter[i] = output.arrVUMeter[i] = kSilenceDb;
  if (!audio || audio->format != AV_SAMPLE_FMT_FLTP) {
    std::lock_guard lock(mutex_);
    lastOriginal_ = original;
    lastOutput_ = output;
    return;
  }
  const int chCount = std::min(audio->ch_layout.nb_channels, kMaxChannels);
  const int n = audio->nb_samples;
  original.nValidChannels = output.nValidChannels = chCount;
  std::lock_guard lock(mutex_);
  // Later ramps are planned at this rate; one already running keeps its sample count.
  if (audio->sample_rate > 0) sampleRate_ = audio->sample_rate;
  for (int c = 0; c < chCount; ++c) {
    float* s = reinterpret_cast<float*>(audio->extended_data[c]);
    original.arrVUMeter[c] = peakDb(s, n);
    Channel& ch = channels_[c];
    // Settled at exactly unity: the samples stay untouched and one measurement serves both meters.
    if (ch.rampLeft == 0 && ch.current == 1.0) {
      output.arrVUMeter[c] = original.arrVUMeter[c];
      continue;
    }
    for (int i = 0; i < n; ++i) {
      if (ch.rampLeft > 0) {
        ch.current += ch.step;
        // The last step lands on the exact target, so rounding errors do not remain and 0 dB gets
        // back to the 1.0 tested above.
        if (--ch.rampLeft == 0) ch.current = ch.muted ? 0.0 : std::pow(10.0, ch.gainDb / 20.0);
      }
      s[i] = static_cast<float>(s[i] * ch.current);
    }
    output.arrVUMeter[c] = peakDb(s, n);
  }
  lastOriginal_ = original;
  lastOutput_ = output;
}

void GainStage::lastLoudness(M_AUD_LOUDNESS& original, M_AUD_LOUDNESS& output) const {
  std::lock_guard lock(mutex_);
  original = lastOriginal_;
  output = lastOutput_;
}

}  // namespace kv::media
