/*
 * Turns compressed packets into decoded frames, using one libavcodec context for pictures and one
 * for sound. Once open has set up the contexts, feed routes a packet by stream index and then
 * empties the matching decoder into the video or audio queue. Sound reaches its queue as planar
 * float whatever the codec produces, through a cached resampler when conversion is needed. A null
 * packet drains both decoders, which then need a flush before they accept more input.
 */
#include "sdk/buffer/StreamDecoder.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

namespace kv::media {

static MResult openDecoder(AVStream* st, AVCodecContextPtr& out, bool video) {
  const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
  if (!codec) return MResult::Fail(std::string("no decoder for ") + avcodec_get_name(st->codecpar->codec_id));
  AVCodecContextPtr ctx(avcodec_alloc_context3(codec));
  if (!ctx) return MResult::Fail("avcodec_alloc_context3: out of memory");
  KV_AV_CHECK(avcodec_parameters_to_context(ctx.get(), st->codecpar));
  ctx->pkt_timebase = st->time_base;
  if (video) setPictureDecoderThreads(ctx.get());
  KV_AV_CHECK(avcodec_open2(ctx.get(), codec, nullptr));
  // Handed over only after avcodec_open2 succeeds, so the caller never holds a half-opened
  // context.
  out = std::move(ctx);
  return MResult::Ok();
}

MResult StreamDecoder::open(AVFormatContext* fmt, int videoIndex, int audioIndex) {
  videoIndex_ = videoIndex;
  audioIndex_ = audioIndex;
  // A negative index means there is no such stream; feed then skips that decoder.
  if (videoIndex >= 0) {
    MResult r = openDecoder(fmt->streams[videoIndex], vdec_, true);
    if (r.failed()) return r;
  }
  if (audioIndex >= 0) {
    MResult r = openDecoder(fmt->streams[audioIndex], adec_, false);
    if (r.failed()) {
      // A picture without its sound beats no picture: play on, silent.
      audioIndex_ = -1;
      adec_.reset();
    }
  }
  return MResult::Ok();
}

int StreamDecoder::audioChannels() const { return adec_ ? adec_->ch_layout.nb_channels : 0; }
int StreamDecoder::audioRate() const { return adec_ ? adec_->sample_rate : 0; }

MResult StreamDecoder::feed(const AVPacket* pkt) {
  if (!pkt) {
    if (vdec_) {
      avcodec_send_packet(vdec_.get(), nullptr);
      (void)receiveVideo();
    }
    if (adec_) {
      avcodec_send_packet(adec_.get(), nullptr);
      (void)receiveAudio();
    }
    return MResult::Ok();
  }
  if (pkt->stream_index == videoIndex_ && vdec_) {
    int rc = avcodec_send_packet(vdec_.get(), pkt);
    // EAGAIN means the packet was not consumed because output is waiting. Emptying the decoder
    // makes room, so the same packet is sent again.
    if (rc == AVERROR(EAGAIN)) {
      (void)receiveVideo();
      rc = avcodec_send_packet(vdec_.get(), pkt);
    }
    // A damaged packet is skipped, as a player must: the next key frame recovers.
    (void)rc;
    return receiveVideo();
  }
  if (pkt->stream_index == audioIndex_ && adec_) {
    avcodec_send_packet(adec_.get(), pkt);
    return receiveAudio();
  }
  return MResult::Ok();
}

MResult StreamDecoder::receiveVideo() {
  for (;;) {
    AVFramePtr f = makeFrame();
    int rc = avcodec_receive_frame(vdec_.get(), f.get());
    // Negative covers "needs more input" and end of stream as well as real errors; each just ends
    // the loop.
    if (rc < 0) break;
    f->pts = f->best_effort_timestamp;
    decodedPictures_.fetch_add(1, std::memory_order_relaxed);
    video.push_back(std::move(f));
  }
  return MResult::Ok();
}

MResult StreamDecoder::receiveAudio() {
  for (;;) {
    AVFramePtr f = makeFrame();
    int rc = avcodec_receive_frame(adec_.get(), f.get());
    if (rc < 0) break;
    int64_t pts = f->best_effort_timestamp;
    if (f->format == AV_SAMPLE_FMT_FLTP) {
      f->pts = pts;
      audio.push_back(std::move(f));
      continue;
    }
    int ch = f->ch_layout.nb_channels;
    // The converter is kept between frames and rebuilt when the input changes, for example from
    // 48000 to 44100 Hz.
    if (!swr_ || swrRate_ != f->sample_rate || swrChannels_ != ch || swrFormat_ != f->format) {
      swr_.reset();
      SwrContext* s = nullptr;
      // Rate and layout match on both sides, so only the sample format changes: 1024 samples in
      // give 1024 out.
      const int rc = swr_alloc_set_opts2(&s, &f->ch_layout, AV_SAMPLE_FMT_FLTP, f->sample_rate, &f->ch_layout,
                                         static_cast<AVSampleFormat>(f->format), f->sample_rate, 0, nullptr);
      swr_.reset(s);
      if (rc < 0 || swr_init(swr_.get()) < 0) {
        swr_.reset();
        continue;
      }
      swrRate_ = f->sample_rate;
      swrChannels_ = ch;
      swrFormat_ = f->format;
    }
    AVFramePtr out = makeFrame();
    // Format, layout and sample count must be set first, because av_frame_get_buffer sizes the
    // planes from them.
    out->format = AV_SAMPLE_FMT_FLTP;
    av_channel_layout_copy(&out->ch_layout, &f->ch_layout);
    out->sample_rate = f->sample_rate;
    out->nb_samples = f->nb_samples;
    if (av_frame_get_buffer(out.get(), 0) < 0) continue;
    int n = swr_convert(swr_.get(), out->data, out->nb_samples, const_cast<const uint8_t**>(f->extended_data), f->nb_samples);
    if (n <= 0) continue;
    out->nb_samples = n;
    out->pts = pts;
    audio.push_back(std::move(out));
  }
  return MResult::Ok();
}

void StreamDecoder::flush() {
  if (vdec_) avcodec_flush_buffers(vdec_.get());
  if (adec_) avcodec_flush_buffers(adec_.get());
  video.clear();
  audio.clear();
}

// Queued sound and the audio decoder's state stay intact, so audio can continue while pictures
// restart.
void StreamDecoder::flushVideo() {
  if (vdec_) avcodec_flush_buffers(vdec_.get());
  video.clear();
}

}  // namespace kv::media
