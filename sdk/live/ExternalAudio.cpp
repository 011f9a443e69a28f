/*
 * Buffers captured sound and hands it out in pieces the length of a picture. The source delivers
 * sound to onFrame, which appends it to the FIFO; takePeriod works out how many samples the next
 * picture is owed, and take reads them out. mutex_ guards the FIFO and primed_ between the two
 * sides. take uses the FIFO unchecked, so call it only after start has succeeded.
 */
#include "sdk/live/ExternalAudio.h"

#include <algorithm>

#include "platform/Log.h"

extern "C" {
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/samplefmt.h>
}

namespace kv::media {

namespace {

constexpr int kSampleRate = 48000;

DemuxSourceConfig audioConfig(const std::string& url, const std::string& inputFormat, int channels) {
  DemuxSourceConfig cfg;
  cfg.url = url;
  cfg.inputFormat = inputFormat;
  cfg.channels = channels;
  // Sound is taken from onFrame alone; the passthrough callbacks are empty here.
  cfg.allowPassthrough = false;
  cfg.placeholderWidth = 64;  // the pictures of an audio input are never shown
  cfg.placeholderHeight = 64;
  return cfg;
}

}  // namespace

ExternalAudio::ExternalAudio(const CaptureDevice& device, int channels, std::shared_ptr<Clock> clock)
    : ExternalAudio(device.url, device.inputFormat, channels, std::move(clock)) {}

ExternalAudio::ExternalAudio(const std::string& url, const std::string& inputFormat, int channels,
                             std::shared_ptr<Clock> clock)
    : channels_(std::max(1, channels)),
      source_(audioConfig(url, inputFormat, std::max(1, channels)), std::move(clock)) {
  fifo_.reset(av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, channels_, kSampleRate));
}

// Members are destroyed in reverse order, mutex_ and fifo_ before source_, so the source is
// stopped while what onFrame uses still exists.
ExternalAudio::~ExternalAudio() { stop(); }

MResult ExternalAudio::start() {
  if (!fifo_) return MResult::Fail("av_audio_fifo_alloc: out of memory");
  return source_.start(this);
}

void ExternalAudio::stop() { source_.stop(); }

void ExternalAudio::onSourceState(bool connected, const std::string& message) {
  connected_ = connected;
  if (!connected) kv::log::warning("live", "audio input: " + message);
}

void ExternalAudio::onFrame(SourceFrame&& frame) {
  // While the device is lost its stand-in silence would only pad the FIFO; the pictures get
  // silence from take() instead.
  if (frame.placeholder || !frame.audio || frame.audio->format != AV_SAMPLE_FMT_FLTP) return;
  const AVFrame* a = frame.audio.get();
  std::vector<void*> planes(channels_);
  std::vector<float> zero(a->nb_samples, 0.0f);
  // The FIFO needs a pointer for each of its channels: with a mono device and two channels, the
  // second plane points at the zeros.
  for (int c = 0; c < channels_; ++c)
    planes[c] = c < a->ch_layout.nb_channels ? static_cast<void*>(a->extended_data[c]) : zero.data();
  std::lock_guard lock(mutex_);
  av_audio_fifo_write(fifo_.get(), planes.data(), a->nb_samples);
  const int limit = static_cast<int>(kMaxBufferedSec * kSampleRate);
  const int excess = av_audio_fifo_size(fifo_.get()) - limit;
  // The limit is 24000 samples: writing 1024 onto 23500 makes 24524, so the oldest 524 go.
  if (excess > 0) {
    av_audio_fifo_drain(fifo_.get(), excess);
    dropped_ += static_cast<uint64_t>(excess);
  }
  primed_ = true;
}

AVFramePtr ExternalAudio::take(int samples) {
  AVFramePtr f = makeFrame();
  f->format = AV_SAMPLE_FMT_FLTP;
  f->sample_rate = kSampleRate;
  f->nb_samples = std::max(1, samples);
  av_channel_layout_default(&f->ch_layout, channels_);
  if (av_frame_get_buffer(f.get(), 0) < 0) return {};
  // The read may return fewer samples than asked, or an error, so silence goes in first and
  // whatever is not overwritten stays quiet.
  av_samples_set_silence(f->extended_data, 0, f->nb_samples, channels_, AV_SAMPLE_FMT_FLTP);
  std::lock_guard lock(mutex_);
  const int got = av_audio_fifo_read(fifo_.get(), reinterpret_cast<void**>(f->extended_data), f->nb_samples);
  // A negative result counts as nothing read. With 1500 samples there for a request of 1920, 420
  // are counted missing.
  if (primed_ && got < f->nb_samples) missing_ += static_cast<uint64_t>(f->nb_samples - std::max(0, got));
  return f;
}

AVFramePtr ExternalAudio::takePeriod(AVRational frameRate) {
  if (frameRate.num <= 0 || frameRate.den <= 0) frameRate = {25, 1};
  // av_cmp_q compares values, so 50/2 after 25/1 does not restart the count.
  if (av_cmp_q(frameRate, periodRate_) != 0) {
    periodRate_ = frameRate;
    periodsTaken_ = 0;
  }
  // Both ends are rounded from the running total, so rounding errors do not add up: at 30000/1001
  // the first five periods take 1602, 1601, 1602, 1601 and 1602 samples, exactly 8008.
  const int64_t from = av_rescale(periodsTaken_ * kSampleRate, frameRate.den, frameRate.num);
  const int64_t to = av_rescale((periodsTaken_ + 1) * kSampleRate, frameRate.den, frameRate.num);
  ++periodsTaken_;
  return take(static_cast<int>(std::clamp<int64_t>(to - from, 1, kSampleRate)));
}

}  // namespace kv::media
