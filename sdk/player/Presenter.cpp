#include "sdk/player/Presenter.h"

#include <algorithm>
#include <cstring>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

namespace kv::media {

// ---------------------------------------------------------------- AudioFifo

void AudioFifo::reset(int channels, int rate) {
  ch_.assign(static_cast<size_t>(channels), {});
  rate_ = rate;
  start_ = 0;
  have_ = false;
}

void AudioFifo::push(const float* const* planes, int channels, int samples, double time) {
  if (ch_.empty()) return;
  if (!have_ || size() == 0) {
    for (auto& c : ch_) c.clear();
    start_ = time;
    have_ = true;
  } else {
    // Fill a gap in the source with silence, so later samples keep their place.
    long gap = std::lround((time - endTime()) * rate_);
    if (gap > 0 && gap < rate_ * 5)
      for (auto& c : ch_) c.insert(c.end(), static_cast<size_t>(gap), 0.0f);
  }
  for (int i = 0; i < this->channels(); ++i) {
    if (i < channels) ch_[i].insert(ch_[i].end(), planes[i], planes[i] + samples);
    else ch_[i].insert(ch_[i].end(), static_cast<size_t>(samples), 0.0f);
  }
}

void AudioFifo::take(double time, int count, std::vector<std::vector<float>>& out) {
  out.assign(ch_.size(), std::vector<float>(static_cast<size_t>(count), 0.0f));
  if (!have_) return;
  long skip = std::lround((time - start_) * rate_);
  if (skip > 0) drop(static_cast<size_t>(std::min<long>(skip, static_cast<long>(size()))));
  long lead = skip < 0 ? -skip : 0;
  if (lead >= count) return;
  size_t n = std::min<size_t>(size(), static_cast<size_t>(count - lead));
  for (size_t c = 0; c < ch_.size(); ++c)
    std::copy(ch_[c].begin(), ch_[c].begin() + static_cast<long>(n), out[c].begin() + lead);
  drop(n);
}

int AudioFifo::peek(double time, int count, std::vector<std::vector<float>>& out, size_t at) const {
  if (!have_ || count <= 0) return 0;
  long from = std::lround((time - start_) * rate_);
  long lead = from < 0 ? -from : 0;
  if (from < 0) from = 0;
  if (lead >= count || from >= static_cast<long>(size())) return 0;
  size_t n = std::min<size_t>(size() - static_cast<size_t>(from), static_cast<size_t>(count - lead));
  for (size_t c = 0; c < ch_.size() && c < out.size(); ++c)
    std::copy(ch_[c].begin() + from, ch_[c].begin() + from + static_cast<long>(n),
              out[c].begin() + static_cast<long>(at) + lead);
  return static_cast<int>(n);
}

void AudioFifo::dropBefore(double time) {
  if (!have_) return;
  long n = std::lround((time - start_) * rate_);
  if (n > 0) drop(static_cast<size_t>(std::min<long>(n, static_cast<long>(size()))));
}

void AudioFifo::drop(size_t n) {
  for (auto& c : ch_) c.erase(c.begin(), c.begin() + static_cast<long>(n));
  start_ += double(n) / rate_;
}

// ---------------------------------------------------------------- AudioMixer

int PeriodSampleCount::next(double time, double period, int rate) {
  int64_t start = static_cast<int64_t>(std::llround(time * rate));
  // Within a sample of where the last period ended is the same place, reached through another
  // rounding: the count runs on from there.
  if (running_ && rate == rate_ && std::llabs(start - end_) <= 1) start = end_;
  const int64_t end = static_cast<int64_t>(std::llround((time + period) * rate));
  const int count = static_cast<int>(std::clamp<int64_t>(end - start, 1, rate));
  end_ = start + count;
  rate_ = rate;
  running_ = true;
  return count;
}

void AudioMixer::restart() {
  periodCount_.reset();
  fifoSerial_ = ~0ull;
  swr_.reset();
  swrIn_ = swrOut_ = swrCh_ = 0;
  stretch_.stop();
  fadeFrom_.clear();
  crossfadeJump_ = false;
}

void AudioMixer::takeSource(bool stretching, double time, double period, double speed, int count,
                            std::vector<std::vector<float>>& src) {
  const int channels = fifo_.channels();
  const int rate = fifo_.rate();
  if (stretching) {
    if (!stretch_.active()) {
      // Into the stretch: the plain sound from here fades into the stretched one, which starts
      // from the place the picture of this tick shows.
      if (fadeFrom_.empty()) fadeFrom_ = continuation(static_cast<int>(kCrossfadeSeconds * rate), channels);
      stretch_.reset(channels, rate, speed);
      fedUntil_ = time;
      soundAt_ = time;
    }
    // The sound keeps to the pictures: where the stretched sound has got to on the time line
    // against where this tick's picture is. Behind (each splice may land anywhere in the
    // stretcher's seek window, and those errors add up) it plays a little faster, never faster
    // than real time; ahead, a little slower. The pitch stays whatever the tempo.
    const double behind = time - soundAt_;
    const double tempo = std::clamp(speed + kAlignPerSecond * behind, speed - kMaxAlignTempo, 1.0);
    stretch_.setTempo(tempo);
    fillStretch(count);
    src.assign(static_cast<size_t>(channels), std::vector<float>(static_cast<size_t>(count), 0.0f));
    int got = 0;
    if (stretch_.available() >= count) {
      got = stretch_.take(count, src);
    } else {
      // Dry: nothing is decoded far enough ahead (the live end, or a decoder running late).
      // This period is silence, as a hole is in plain play, and the stretcher starts again
      // from the next period's place: the sound comes back where the pictures are, not late
      // by however long it was dry.
      stretch_.stop();
    }
    soundAt_ += static_cast<double>(got) * tempo / rate;
    // Keep what the next tick may read plainly (a return to real time) and what the stretcher
    // has not had yet.
    fifo_.dropBefore(std::min(time + period * speed, fedUntil_));
  } else {
    if (stretch_.active()) {
      // Out of the stretch: its sound fades into the plain sound of this tick's place.
      fadeFrom_ = continuation(static_cast<int>(kCrossfadeSeconds * rate), channels);
      stretch_.stop();
    }
    fifo_.take(time, count, src);
  }
  if (fadeFrom_.empty()) return;
  const size_t n = std::min<size_t>(fadeFrom_[0].size(), static_cast<size_t>(count));
  for (size_t c = 0; c < src.size() && c < fadeFrom_.size(); ++c)
    for (size_t i = 0; i < n; ++i) {
      const float w = static_cast<float>(i + 1) / static_cast<float>(n + 1);
      src[c][i] = fadeFrom_[c][i] * (1.0f - w) + src[c][i] * w;
    }
  fadeFrom_.clear();
}

void AudioMixer::fillStretch(int count) {
  const int rate = fifo_.rate();
  // A few milliseconds at a time: the stretcher splices on what it holds, not on how it is fed.
  const int chunk = rate / 100;
  std::vector<std::vector<float>> buf(static_cast<size_t>(fifo_.channels()),
                                      std::vector<float>(static_cast<size_t>(chunk), 0.0f));
  while (stretch_.available() < count && fifo_.endTime() > fedUntil_ + 0.5 / rate) {
    const int n = std::min(chunk, static_cast<int>(std::lround((fifo_.endTime() - fedUntil_) * rate)));
    if (n <= 0) break;
    for (auto& b : buf) std::fill(b.begin(), b.end(), 0.0f);
    (void)fifo_.peek(fedUntil_, n, buf, 0);  // a hole in the FIFO is silence, as in plain play
    stretch_.put(buf, n);
    fedUntil_ += static_cast<double>(n) / rate;
  }
}

std::vector<std::vector<float>> AudioMixer::continuation(int count, int channels) {
  std::vector<std::vector<float>> out(static_cast<size_t>(channels), std::vector<float>(static_cast<size_t>(count), 0.0f));
  if (stretch_.active()) {
    fillStretch(count);
    (void)stretch_.take(count, out);
  } else {
    // The FIFO starts where the last period ended.
    (void)fifo_.peek(fifo_.startTime(), count, out, 0);
  }
  return out;
}

// One decoded frame into the FIFO, through the resampler when its rate is not the output's.
void AudioMixer::feed(const AVFrame* a, double time, int outRate) {
  int ch = a->ch_layout.nb_channels;
  if (a->sample_rate == outRate) {
    fifo_.push(reinterpret_cast<float* const*>(a->extended_data), ch, a->nb_samples, time);
    return;
  }
  if (!swr_ || swrIn_ != a->sample_rate || swrOut_ != outRate || swrCh_ != ch) {
    swr_.reset();
    AVChannelLayout layout;
    av_channel_layout_default(&layout, ch);
    SwrContext* swr = nullptr;
    swr_alloc_set_opts2(&swr, &layout, AV_SAMPLE_FMT_FLTP, outRate, &layout, AV_SAMPLE_FMT_FLTP, a->sample_rate, 0,
                        nullptr);
    swr_.reset(swr);
    if (swr_ && swr_init(swr_.get()) < 0) swr_.reset();
    swrIn_ = a->sample_rate;
    swrOut_ = outRate;
    swrCh_ = ch;
  }
  if (!swr_) return;
  int maxOut = swr_get_out_samples(swr_.get(), a->nb_samples);
  std::vector<std::vector<float>> tmp(static_cast<size_t>(ch), std::vector<float>(static_cast<size_t>(std::max(maxOut, 1))));
  std::vector<uint8_t*> ptrs;
  for (auto& v : tmp) ptrs.push_back(reinterpret_cast<uint8_t*>(v.data()));
  int n = swr_convert(swr_.get(), ptrs.data(), maxOut, const_cast<const uint8_t**>(a->extended_data), a->nb_samples);
  if (n > 0) {
    std::vector<float*> fp;
    for (auto& v : tmp) fp.push_back(v.data());
    fifo_.push(fp.data(), ch, n, time);
  }
}

AVFramePtr AudioMixer::mix(std::deque<Sound>& sounds, uint64_t serial, bool silent, const OutputLayout& layout,
                           double time, double period, double speed, M_ANC_DATA& levels) {
  int outRate = layout.audio ? layout.audio->nSamplesPerSec : 48000;
  int srcCh = layout.sourceChannels;
  int outCh = layout.audio ? layout.audio->nChannels : std::max(2, srcCh);
  const std::vector<int>& map = layout.channelMap;
  const bool stretching = speed < 1;
  // While stretching the period's samples are counted on the output's own time line: the time
  // line of the source moves less than a period per tick.
  if (stretching && !stretch_.active()) outClock_ = time;
  int count = periodCount_.next(stretching ? outClock_ : time, period, outRate);

  std::vector<std::vector<float>> src;
  if (!silent && srcCh > 0) {
    if (fifoSerial_ != serial || fifo_.channels() != srcCh || fifo_.rate() != outRate) {
      // A jump: what was playing fades out over the first samples of the new place, when the
      // jump asked for it and the old sound is there to fade.
      if (crossfadeJump_ && fifoSerial_ != ~0ull && fifo_.channels() == srcCh && fifo_.rate() == outRate)
        fadeFrom_ = continuation(static_cast<int>(kCrossfadeSeconds * outRate), srcCh);
      crossfadeJump_ = false;
      fifo_.reset(srcCh, outRate);
      fifoSerial_ = serial;
      stretch_.stop();
      if (stretching) outClock_ = time;
    }
    while (!sounds.empty()) {
      Sound s = std::move(sounds.front());
      sounds.pop_front();
      if (s.serial != serial) continue;
      feed(s.frame.get(), s.time, outRate);
    }
    takeSource(stretching, time, period, speed, count, src);
  } else {
    stretch_.stop();
    fadeFrom_.clear();
  }
  if (stretching) outClock_ += period;

  // Output channel i takes source channel map[i] (identity beyond the map); -1 is silence.
  AVFramePtr audio = makeFrame();
  audio->format = AV_SAMPLE_FMT_FLTP;
  av_channel_layout_default(&audio->ch_layout, outCh);
  audio->sample_rate = outRate;
  audio->nb_samples = count;
  if (av_frame_get_buffer(audio.get(), 0) < 0) return {};
  for (int i = 0; i < outCh; ++i) {
    int from = i < static_cast<int>(map.size()) ? map[static_cast<size_t>(i)] : i;
    float* dst = reinterpret_cast<float*>(audio->extended_data[i]);
    if (from >= 0 && from < static_cast<int>(src.size())) std::copy(src[from].begin(), src[from].end(), dst);
    else std::fill(dst, dst + count, 0.0f);
  }
  track_->process(reinterpret_cast<float* const*>(audio->extended_data), outCh, count, outRate, levels);
  return audio;
}

// ---------------------------------------------------------------- Presenter

void Presenter::restart() {
  schedule_ = {};
  mixer_.restart();
}

std::shared_ptr<Frame> Presenter::compose(const Picture* pic, std::deque<Sound>& sounds, uint64_t serial, bool silent,
                                          const OutputLayout& layout, double time, double period, double speed) {
  M_ANC_DATA levels{};
  AVFramePtr audio = mixer_.mix(sounds, serial, silent, layout, time, period, speed, levels);
  if (!audio) return {};
  const int outCh = audio->ch_layout.nb_channels;
  const int outRate = audio->sample_rate;

  AVFramePtr video;
  int64_t capture = 0;
  double frameTime = time;
  if (pic) {
    video = refFrame(pic->frame.get());
    capture = pic->captureUs;
    frameTime = pic->time;
  } else {
    video = blackFrame(layout);
  }
  auto frame = std::make_shared<Frame>(std::move(video), std::move(audio), capture, frameTime);
  if (layout.video) frame->props.vidProps = *layout.video;
  else frame->props.vidProps = layout.sourceVideo;
  if (frame->video()) {
    frame->props.vidProps.nWidth = frame->video()->width;
    frame->props.vidProps.nHeight = frame->video()->height;
  }
  frame->props.audProps = {outCh, outRate, 32};
  frame->props.ancData = levels;
  return frame;
}

AVFramePtr Presenter::blackFrame(const OutputLayout& layout) {
  int w = layout.video ? layout.video->nWidth : (layout.sourceWidth > 0 ? layout.sourceWidth : 1920);
  int h = layout.video ? layout.video->nHeight : (layout.sourceHeight > 0 ? layout.sourceHeight : 1080);
  if (!blackFrame_ || blackFrame_->width != w || blackFrame_->height != h) {
    blackFrame_ = makeFrame();
    blackFrame_->format = AV_PIX_FMT_YUV420P;
    blackFrame_->width = w;
    blackFrame_->height = h;
    if (av_frame_get_buffer(blackFrame_.get(), 0) < 0) return {};
    for (int y = 0; y < h; ++y)
      std::memset(blackFrame_->data[0] + static_cast<ptrdiff_t>(y) * blackFrame_->linesize[0], 16, static_cast<size_t>(w));
    for (int p = 1; p < 3; ++p)
      for (int y = 0; y < (h + 1) / 2; ++y)
        std::memset(blackFrame_->data[p] + static_cast<ptrdiff_t>(y) * blackFrame_->linesize[p], 128,
                    static_cast<size_t>((w + 1) / 2));
  }
  return refFrame(blackFrame_.get());
}

}  // namespace kv::media
