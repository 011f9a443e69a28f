#include "sdk/preview/AudioOutput.h"

#include "platform/Log.h"

extern "C" {
#include <libavdevice/avdevice.h>
}

#include <cmath>
#include <mutex>
#include <vector>

namespace kv::media {

void AudioOutput::push(const AVFrame* audio) {
  if (unavailable_.load() || !audio || audio->format != AV_SAMPLE_FMT_FLTP) return;
  {
    std::lock_guard lock(mutex_);
    if (!enabled_) return;
    if (!thread_.joinable()) {
      stop_ = false;
      thread_ = std::thread([this] { run(); });
    }
    int64_t queued = 0;
    for (auto& f : queue_) queued += f->nb_samples;
    if (audio->sample_rate > 0 && queued > audio->sample_rate / 2) queue_.pop_front();
    queue_.push_back(refFrame(audio));
  }
  cv_.notify_one();
}

void AudioOutput::enable() {
  std::lock_guard lock(mutex_);
  enabled_ = true;
}

void AudioOutput::stop() {
  std::thread t;
  {
    std::lock_guard lock(mutex_);
    enabled_ = false;
    stop_ = true;
    queue_.clear();
    t = std::move(thread_);
  }
  cv_.notify_all();
  if (t.joinable()) t.join();
}

void AudioOutput::run() {
  static std::once_flag registered;
  std::call_once(registered, [] { avdevice_register_all(); });
  std::unique_ptr<AVFormatContext, void (*)(AVFormatContext*)> oc(nullptr, [](AVFormatContext* c) {
    if (c) {
      av_write_trailer(c);
      avformat_free_context(c);
    }
  });
  int channels = 0, rate = 0;
  AVPacketPtr pkt = makePacket();
  std::vector<float> packed;
  int64_t pts = 0;
  while (true) {
    AVFramePtr f;
    {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      if (stop_) return;
      f = std::move(queue_.front());
      queue_.pop_front();
    }
    int ch = std::min(f->ch_layout.nb_channels, 2);
    if (!oc || ch != channels || f->sample_rate != rate) {
      oc.reset();
      channels = ch;
      rate = f->sample_rate;
      bool opened = false;
      for (const char* device : {"pulse", "alsa"}) {
        const AVOutputFormat* of = av_guess_format(device, nullptr, nullptr);
        if (!of) continue;
        AVFormatContext* c = nullptr;
        if (avformat_alloc_output_context2(&c, of, nullptr, "default") < 0 || !c) continue;
        AVStream* st = avformat_new_stream(c, nullptr);
        st->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
        st->codecpar->codec_id = AV_CODEC_ID_PCM_F32LE;
        st->codecpar->sample_rate = rate;
        av_channel_layout_default(&st->codecpar->ch_layout, channels);
        st->time_base = AVRational{1, rate};
        if (avformat_write_header(c, nullptr) < 0) {
          avformat_free_context(c);
          continue;
        }
        oc.reset(c);
        opened = true;
        break;
      }
      if (!opened) {
        kv::log::info("preview", "no audio output on this machine: preview sound stays silent");
        unavailable_.store(true);
        std::lock_guard lock(mutex_);
        queue_.clear();
        return;
      }
    }
    const float gain = gain_.load();
    packed.resize(static_cast<size_t>(f->nb_samples) * channels);
    for (int i = 0; i < f->nb_samples; ++i)
      for (int c = 0; c < channels; ++c)
        packed[i * channels + c] = reinterpret_cast<const float*>(f->extended_data[c])[i] * gain;
    av_packet_unref(pkt.get());
    if (av_new_packet(pkt.get(), static_cast<int>(packed.size() * sizeof(float))) < 0) continue;
    memcpy(pkt->data, packed.data(), packed.size() * sizeof(float));
    pkt->pts = pkt->dts = pts;
    pkt->duration = f->nb_samples;
    pts += f->nb_samples;
    if (av_write_frame(oc.get(), pkt.get()) < 0) {
      oc.reset();  // reopened with the next block
    }
  }
}

}  // namespace kv::media
