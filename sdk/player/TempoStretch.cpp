/*
 * Turns planar float sound into the interleaved samples SoundTouch works on, and splits what it
 * gives back into planes. Until reset() makes the stretcher, put() and take() do nothing and
 * available() is 0. Afterwards put() and take() share one scratch buffer, which each overwrites.
 */
#include "sdk/player/TempoStretch.h"

#include <soundtouch/SoundTouch.h>

#include <algorithm>

namespace kv::media {

TempoStretch::TempoStretch() = default;
TempoStretch::~TempoStretch() = default;

void TempoStretch::reset(int channels, int rate, double tempo) {
  // A count of 0 becomes 1, so active() holds after every reset.
  channels_ = std::clamp(channels, 1, SOUNDTOUCH_MAX_CHANNELS);
  st_ = std::make_unique<soundtouch::SoundTouch>();
  st_->setSampleRate(static_cast<unsigned>(rate));
  st_->setChannels(static_cast<unsigned>(channels_));
  // The full search for the best splice costs little at these rates and keeps a steady tone
  // free of the phase jumps the quick search leaves now and then.
  st_->setSetting(SETTING_USE_QUICKSEEK, 0);
  st_->setTempo(tempo);
}

void TempoStretch::setTempo(double tempo) {
  if (st_) st_->setTempo(tempo);
}

void TempoStretch::put(const std::vector<std::vector<float>>& planes, int count) {
  if (!st_ || count <= 0) return;
  // The zero fill keeps channels without a plane silent: two channels but one plane holding a, b
  // go in as a, 0, b, 0.
  interleaved_.assign(static_cast<size_t>(count) * static_cast<size_t>(channels_), 0.0f);
  const size_t ch = std::min(planes.size(), static_cast<size_t>(channels_));
  for (size_t c = 0; c < ch; ++c)
    for (size_t i = 0; i < static_cast<size_t>(count); ++i)
      interleaved_[i * static_cast<size_t>(channels_) + c] = planes[c][i];
  st_->putSamples(interleaved_.data(), static_cast<unsigned>(count));
}

int TempoStretch::available() const { return st_ ? static_cast<int>(st_->numSamples()) : 0; }

// The planes of `out` must already have room for `count` samples; beyond the returned number they
// keep their old contents.
int TempoStretch::take(int count, std::vector<std::vector<float>>& out) {
  if (!st_ || count <= 0) return 0;
  interleaved_.resize(static_cast<size_t>(count) * static_cast<size_t>(channels_));
  const int got = static_cast<int>(st_->receiveSamples(interleaved_.data(), static_cast<unsigned>(count)));
  const size_t ch = std::min(out.size(), static_cast<size_t>(channels_));
  for (size_t c = 0; c < ch; ++c)
    for (size_t i = 0; i < static_cast<size_t>(got); ++i)
      out[c][i] = interleaved_[i * static_cast<size_t>(channels_) + c];
  return got;
}

}  // namespace kv::media
