/*
 * Queues references to planar float blocks and plays them, interleaved and with the gain applied,
 * through libavdevice. push() fills the queue; the thread's Device derives a block's format, opens
 * an output for it and writes the block. The gain and the unavailable flag are atomics because
 * both sides use them. Once no device opens, the flag stays set and push() ignores further blocks.
 */
#include "sdk/preview/AudioOutput.h"

#include "platform/Log.h"

#include <algorithm>
#include <cstring>

namespace kv::media {

void AudioOutput::push(const AVFrame* audio) {
  if (unavailable_.load() || !audio || audio->format != AV_SAMPLE_FMT_FLTP) return;
  thread_.push([audio](Blocks& queue) {
    int64_t queued = 0;
    for (auto& f : queue.frames) queued += f->nb_samples;
    // The sum leaves out the new block, and one push drops at most one. At 48 kHz with 1024-sample
    // blocks, 23 waiting (23552) stay, while 24 (24576) exceed 24000 and lose the oldest.
    if (audio->sample_rate > 0 && queued > audio->sample_rate / 2) queue.frames.pop_front();
    queue.frames.push_back(refFrame(audio));
  });
}

std::optional<AudioOutput::SoundFormat> AudioOutput::Device::formatOf(const AVFramePtr& f) const {
  // Beyond stereo, just the first two channels are played, without a downmix.
  return SoundFormat{std::min(f->ch_layout.nb_channels, 2), f->sample_rate};
}

DeviceOutputPtr AudioOutput::Device::open(const SoundFormat& format) {
  for (const char* device : {"pulse", "alsa"}) {
    const AVOutputFormat* of = av_guess_format(device, nullptr, nullptr);
    if (!of) continue;
    AVFormatContext* raw = nullptr;
    if (avformat_alloc_output_context2(&raw, of, nullptr, "default") < 0 || !raw) continue;
    // Owns the context from here, so each `continue` below frees it before the next device is
    // tried.
    AVFormatOutputPtr c(raw);
    AVStream* st = avformat_new_stream(c.get(), nullptr);
    if (!st) {
      kv::log::error("preview", std::string(device) + ": no stream for the preview sound (out of memory)");
      continue;
    }
    st->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
    st->codecpar->codec_id = AV_CODEC_ID_PCM_F32LE;
    st->codecpar->sample_rate = format.rate;
    av_channel_layout_default(&st->codecpar->ch_layout, format.channels);
    st->time_base = AVRational{1, format.rate};
    if (avformat_write_header(c.get(), nullptr) < 0) continue;
    return DeviceOutputPtr(c.release());
  }
  kv::log::info("preview", "no audio output on this machine: preview sound stays silent");
  owner_.unavailable_.store(true);
  return nullptr;
}

DeviceWrite AudioOutput::Device::write(AVFormatContext* oc, const AVFramePtr& f, const SoundFormat& format) {
  const int channels = format.channels;
  const float gain = owner_.gain_.load();
  packed_.resize(static_cast<size_t>(f->nb_samples) * channels);
  for (int i = 0; i < f->nb_samples; ++i)
    for (int c = 0; c < channels; ++c)
      packed_[i * channels + c] = reinterpret_cast<const float*>(f->extended_data[c])[i] * gain;
  av_packet_unref(pkt_.get());
  // Without memory this block is skipped and the output stays open.
  if (av_new_packet(pkt_.get(), static_cast<int>(packed_.size() * sizeof(float))) < 0) return DeviceWrite::Done;
  memcpy(pkt_->data, packed_.data(), packed_.size() * sizeof(float));
  // Counted in samples, matching the 1/rate time base: blocks of 1024 start at 0, 1024, 2048.
  pkt_->pts = pkt_->dts = pts_;
  pkt_->duration = f->nb_samples;
  pts_ += f->nb_samples;
  // Reopened with the next block.
  if (av_write_frame(oc, pkt_.get()) < 0) return DeviceWrite::Reopen;
  return DeviceWrite::Done;
}

}  // namespace kv::media
