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

void AudioFifo::drop(size_t n) {
  for (auto& c : ch_) c.erase(c.begin(), c.begin() + static_cast<long>(n));
  start_ += double(n) / rate_;
}

// ---------------------------------------------------------------- AudioMixer

int AudioMixer::periodSamples(double time, double period, int rate) {
  int64_t startSample = static_cast<int64_t>(std::llround(time * rate));
  int64_t endSample = static_cast<int64_t>(std::llround((time + period) * rate));
  return static_cast<int>(std::clamp<int64_t>(endSample - startSample, 1, rate));
}

void AudioMixer::restart() {
  fifoSerial_ = ~0ull;
  swr_.reset();
  swrIn_ = swrOut_ = swrCh_ = 0;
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
                           double time, double period, M_ANC_DATA& levels) {
  int outRate = layout.audio ? layout.audio->nSamplesPerSec : 48000;
  int srcCh = layout.sourceChannels;
  int outCh = layout.audio ? layout.audio->nChannels : std::max(2, srcCh);
  const std::vector<int>& map = layout.channelMap;
  int count = periodSamples(time, period, outRate);

  std::vector<std::vector<float>> src;
  if (!silent && srcCh > 0) {
    if (fifoSerial_ != serial || fifo_.channels() != srcCh || fifo_.rate() != outRate) {
      fifo_.reset(srcCh, outRate);
      fifoSerial_ = serial;
    }
    while (!sounds.empty()) {
      Sound s = std::move(sounds.front());
      sounds.pop_front();
      if (s.serial != serial) continue;
      feed(s.frame.get(), s.time, outRate);
    }
    fifo_.take(time, count, src);
  }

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
                                          const OutputLayout& layout, double time, double period) {
  M_ANC_DATA levels{};
  AVFramePtr audio = mixer_.mix(sounds, serial, silent, layout, time, period, levels);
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
