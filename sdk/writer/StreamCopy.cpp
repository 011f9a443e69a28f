#include "sdk/writer/StreamCopy.h"

#include "platform/Log.h"

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
}

#include <algorithm>
#include <string>

namespace kv::media::writer {

namespace {

std::string codecText(AVCodecID id) {
  const AVCodecDescriptor* d = avcodec_descriptor_get(id);
  return d && d->long_name ? std::string(d->name) + " (" + d->long_name + ")" : std::string(avcodec_get_name(id));
}

// Whether the entry's container carries `id`: the muxer's own answer where it has one, else
// the codecs the entry offers for encoding (MPEG-TS and the network muxers do not answer).
bool carries(const WriterConfig& config, const AVOutputFormat* muxer, AVCodecID id, Section s) {
  if (muxer) {
    int q = avformat_query_codec(muxer, id, FF_COMPLIANCE_NORMAL);
    if (q == 1) return true;
    if (q == 0) return false;
  }
  const FormatEntry& e = config.formatEntry();
  for (const std::string& name : s == Section::Video ? e.videoCodecs : e.audioCodecs) {
    const AVCodec* c = avcodec_find_encoder_by_name(name.c_str());
    if (c && c->id == id) return true;
  }
  return false;
}

}  // namespace

MResult checkCopyCarried(const WriterConfig& config, const CodedStreams& streams) {
  const FormatEntry& e = config.formatEntry();
  const AVOutputFormat* muxer = av_guess_format(e.container, nullptr, nullptr);
  std::string refused;
  if (!streams.video) return MResult::Fail("the delay buffer has no video stream to copy");
  if (!carries(config, muxer, streams.video->codec_id, Section::Video))
    refused = "video " + codecText(streams.video->codec_id);
  if (streams.audio && !carries(config, muxer, streams.audio->codec_id, Section::Audio))
    refused += (refused.empty() ? "" : " and ") + std::string("audio ") + codecText(streams.audio->codec_id);
  if (refused.empty()) return MResult::Ok();
  return MResult::Fail("cannot copy the delay buffer to " + std::string(e.name) + ": the buffer holds " + refused +
                       ", which " + e.container +
                       " does not carry; choose a format that does, or encode the stream");
}

StreamCopy::~StreamCopy() {
  avcodec_parameters_free(&videoPar_);
  avcodec_parameters_free(&audioPar_);
}

int64_t StreamCopy::nowOut() const { return av_rescale(nowUs_() - startUs_, 90000, AV_TIME_BASE); }

MResult StreamCopy::open(const CodedStreams& streams, StreamOutput& output) {
  videoPar_ = avcodec_parameters_alloc();
  if (!videoPar_ || avcodec_parameters_copy(videoPar_, streams.video) < 0) return MResult::Fail("out of memory");
  if (streams.audio) {
    audioPar_ = avcodec_parameters_alloc();
    if (!audioPar_ || avcodec_parameters_copy(audioPar_, streams.audio) < 0) return MResult::Fail("out of memory");
  }
  AVRational rate = streams.frameRate.num > 0 && streams.frameRate.den > 0 ? streams.frameRate : AVRational{25, 1};
  periodUs_ = std::max<int64_t>(1000, av_rescale_q(1, av_inv_q(rate), AV_TIME_BASE_Q));
  hasAudio_ = streams.audio != nullptr;
  MResult r = output.openCopy(streams.video, streams.audio, rate);
  startUs_ = nowUs_();
  return r;
}

MResult StreamCopy::send(const Frame& frame, StreamOutput& output) {
  if (frame.coded) {
    if (inBlack_) {
      // Back from black: the stored stream comes back at its next key frame.
      inBlack_ = false;
      waitingKey_ = true;
    }
    const bool stretched = frame.speed < 1.0 && hasAudio_ && frame.audio() && playerSoundEncodable(*frame.audio());
    if (!stretched && playerSound_) {
      playerSound_ = false;
      soundHandover_ = true;
    }
    if (!stretched) return sendStored(frame, output, true);
    // The picture first: the sound that comes with it starts at its time.
    const int64_t videoBefore = lastDts_[0];
    const uint64_t resumesBefore = resumes_;
    if (MResult r = sendStored(frame, output, false); r.failed()) return r;
    if (waitingKey_) return MResult::Ok();  // waiting for a key frame: nothing of this frame leaves
    // Resumed at a key frame: the pictures' time moved on to "now" over the wait, and the sound
    // starts again with them (going on from where it stopped would leave it behind by the wait).
    if (resumes_ != resumesBefore) playerSound_ = false;
    return encodePlayerSound(*frame.audio(), lastDts_[0] != videoBefore ? lastDts_[0] : nowOut(), output);
  }
  if (!frame.video()) return MResult::Ok();
  playerSound_ = false;
  return sendBlack(output);
}

MResult StreamCopy::sendStored(const Frame& frame, StreamOutput& output, bool storedSound) {
  const CodedMedia& coded = *frame.coded;
  if (!coded.streams) return MResult::Ok();
  for (const CodedPacket& p : coded.packets) {
    if (!p.packet) continue;
    const bool follows = haveSeq_ && !p.resume && p.seq == lastSeq_ + 1;
    haveSeq_ = true;
    lastSeq_ = p.seq;
    if (!follows) waitingKey_ = true;
    if (!p.video && !storedSound) continue;
    const uint64_t resumesBefore = resumes_;
    if (MResult r = write(p, *coded.streams, output); r.failed()) return r;
    if (resumes_ != resumesBefore && onResume) onResume(frame.FrameTime(), frame.FrameCaptureTimeUs());
  }
  return MResult::Ok();
}

void StreamCopy::startEncodedSound(int64_t baseOut) {
  if (soundEncoderFed_) {
    // The encoder still holds the end of the last stretch (its look-ahead): carried over, it
    // would leave with a time of the old stretch on the new one's base and push the new
    // stretch's first packets out as going back in time. A fresh encoder starts clean.
    soundEncoderFed_ = false;
    if (MResult r = openSoundEncoder(); r.failed()) {
      silenceEnc_.reset();
      kv::log::warning("writer", "the copied stream's stand-in sound encoder cannot be opened again (" + r.message +
                                     "): the stored sound is copied, with holes where it cannot follow");
    }
  }
  silenceOwed_ = 0;
  silencePts_ = 0;
  silenceBaseOut_ = baseOut;
  if (soundFifo_) av_audio_fifo_reset(soundFifo_.get());
}

bool StreamCopy::playerSoundEncodable(const AVFrame& audio) {
  if (playerSoundRefused_) return false;
  openStandInsOnce();
  const AVCodecContext* enc = silenceEnc_.get();
  if (enc && audio.sample_rate == enc->sample_rate && audio.format == enc->sample_fmt) return true;
  playerSoundRefused_ = true;
  kv::log::warning("writer", "the player's slowed sound cannot be encoded for the copied stream (" +
                                 std::string(enc ? "another sample rate or format" : "no encoder") +
                                 "): the stored sound is copied, with a hole where a picture is shown again");
  return false;
}

MResult StreamCopy::encodePlayerSound(const AVFrame& audio, int64_t pictureAt, StreamOutput& output) {
  AVCodecContext* enc = silenceEnc_.get();
  const int channels = enc->ch_layout.nb_channels;
  if (!soundFifo_) {
    soundFifo_.reset(av_audio_fifo_alloc(enc->sample_fmt, channels, enc->frame_size > 0 ? enc->frame_size * 4 : 4096));
    if (!soundFifo_) return MResult::Fail("out of memory");
  }
  if (!playerSound_) {
    playerSound_ = true;
    soundHandover_ = false;
    // Along the pictures, not after the stored sound, which ran ahead of them as the source
    // interleaved it (or after black's silence): what of the player's sound that already
    // covered is not sent (drain keeps time forward).
    startEncodedSound(pictureAt);
    if (!silenceEnc_) {
      playerSound_ = false;
      playerSoundRefused_ = true;
      return MResult::Ok();
    }
  }
  // The stream's channels from the player's output channels, in order; an output with fewer
  // (a mono output of a stereo stream) is repeated over the rest rather than leaving them mute.
  const int have = std::max(1, audio.ch_layout.nb_channels);
  std::vector<void*> planes(static_cast<size_t>(channels));
  for (int c = 0; c < channels; ++c) planes[static_cast<size_t>(c)] = audio.extended_data[c % have];
  if (av_audio_fifo_write(soundFifo_.get(), planes.data(), audio.nb_samples) < audio.nb_samples)
    return MResult::Fail("out of memory");
  return encodeSamples(output);
}

MResult StreamCopy::encodeSamples(StreamOutput& output) {
  AVCodecContext* enc = silenceEnc_.get();
  while (av_audio_fifo_size(soundFifo_.get()) >= silence_->nb_samples) {
    AVFramePtr f = makeFrame();
    if (!f) return MResult::Fail("out of memory");
    f->format = enc->sample_fmt;
    f->sample_rate = enc->sample_rate;
    f->nb_samples = silence_->nb_samples;
    if (av_channel_layout_copy(&f->ch_layout, &enc->ch_layout) < 0 || av_frame_get_buffer(f.get(), 0) < 0)
      return MResult::Fail("out of memory");
    av_audio_fifo_read(soundFifo_.get(), reinterpret_cast<void**>(f->extended_data), f->nb_samples);
    f->pts = silencePts_;
    silencePts_ += f->nb_samples;
    soundEncoderFed_ = true;
    if (int rc = avcodec_send_frame(enc, f.get()); rc < 0) return avFail("avcodec_send_frame (sound)", rc);
    if (MResult r = drain(enc, false, output); r.failed()) return r;
  }
  return MResult::Ok();
}

MResult StreamCopy::write(const CodedPacket& p, const CodedStreams& streams, StreamOutput& output) {
  const AVPacket* src = p.packet.get();
  if (!p.video && !hasAudio_) return MResult::Ok();
  if (!p.video && src->size >= 2 && src->data[0] == 0xFF && (src->data[1] & 0xF6) == 0xF0) storedAudioAdts_ = true;
  if (waitingKey_) {
    // Sound before the picture it belongs to would only be heard over a frozen picture.
    if (!p.video || !(src->flags & AV_PKT_FLAG_KEY)) {
      ++leftOut_;
      return MResult::Ok();
    }
  }
  const AVRational tb = p.video ? streams.videoTb : streams.audioTb;
  const int64_t stored = src->dts != AV_NOPTS_VALUE ? src->dts : src->pts;
  if (stored == AV_NOPTS_VALUE) {
    ++leftOut_;
    return MResult::Ok();
  }
  // Both output streams count in 90 kHz, as MPEG-TS does.
  const AVRational out{1, 90000};
  const int64_t storedDts = av_rescale_q(stored, tb, out);
  const int64_t storedPts = src->pts != AV_NOPTS_VALUE ? av_rescale_q(src->pts, tb, out) : storedDts;
  const int64_t nowOut = this->nowOut();
  const int64_t period = av_rescale(periodUs_, 90000, AV_TIME_BASE);
  const bool resumed = waitingKey_;
  if (p.video && storedPts > storedDts) reordered_ = true;
  if (waitingKey_) {
    waitingKey_ = false;
    ++resumes_;
    offset_ = nowOut - storedDts;
    // A reordered source's last picture sent may be a reference picture shown a few periods
    // after it left (its B-pictures cut off by the jump): the key frame is shown after it.
    if (p.video && shownUpTo_ != INT64_MIN && storedPts + offset_ <= shownUpTo_) offset_ = shownUpTo_ + 1 - storedPts;
    stepsPutOff_ = 0;
  } else if (p.video && storedDts + offset_ < nowOut - (playerSound_ ? period / 2 : period * 3 / 2)) {
    // Behind the wall clock (paused, rebuilding, stalled): on to "now", never back. While the
    // sound is the player's, on the wall clock, the pictures keep as close to it as the
    // player's own pace: one period further at each picture it shows again.
    // A reordered source sends a reference picture before the B-pictures shown before it:
    // moved on between the two, those would be shown at or after it. The move waits for a
    // picture shown after everything sent so far, which no picture still to come is shown
    // before (a few periods at most; the stream stays that much behind meanwhile). Without
    // reordering every picture is one.
    if (storedPts + offset_ > shownUpTo_ || stepsPutOff_ >= kMaxReorder) {
      offset_ = nowOut - storedDts;
      stepsPutOff_ = 0;
    } else {
      ++stepsPutOff_;
    }
  } else if (p.video) {
    stepsPutOff_ = 0;
  }
  int64_t dts = storedDts + offset_;
  int64_t& last = lastDts_[p.video ? 0 : 1];
  if (!p.video && (soundHandover_ || reordered_)) {
    // The stored sound after the encoded: what the encoded already covered is not sent twice,
    // and the pictures' time is not moved for it. Nor is it for the sound of a reordered
    // source (after a resume, its stored sound may lie before what the last stretch sent):
    // moved there, between a reference picture and its B-pictures, it could put those at or
    // after the reference picture's display time.
    if (last != INT64_MIN && dts <= last) {
      ++leftOut_;
      return MResult::Ok();
    }
    soundHandover_ = false;
  }
  if (last != INT64_MIN && dts <= last) {
    // Never a time going back, whatever the source's own stamps did. The buffer keeps the
    // stored decoding times rising, so for pictures this moves the time only at a resume's
    // key frame, before any other picture of its run: none of them is pending yet.
    offset_ += last + 1 - dts;
    dts = last + 1;
  }
  last = dts;
  const int64_t pts = std::max(storedPts + offset_, dts);
  if (p.video) shownUpTo_ = std::max(shownUpTo_, pts);

  if (resumed && p.video && needsParameterSets(src)) {
    // A receiver starting here has not seen the stream's parameter sets: they go in front of
    // the key frame, as the stored stream's header gives them.
    if (av_new_packet(pkt_.get(), videoPar_->extradata_size + src->size) < 0)
      return MResult::Fail("av_new_packet: out of memory");
    std::copy(videoPar_->extradata, videoPar_->extradata + videoPar_->extradata_size, pkt_->data);
    std::copy(src->data, src->data + src->size, pkt_->data + videoPar_->extradata_size);
    av_packet_copy_props(pkt_.get(), src);
  } else if (av_packet_ref(pkt_.get(), src) < 0) {
    return MResult::Fail("av_packet_ref: out of memory");
  }
  pkt_->pts = pts;
  pkt_->dts = dts;
  pkt_->duration = av_rescale_q(src->duration, tb, out);
  pkt_->pos = -1;
  return output.write(pkt_.get(), p.video ? StreamOutput::Track::Video : StreamOutput::Track::Audio, out);
}

bool StreamCopy::needsParameterSets(const AVPacket* pkt) const {
  if (!videoPar_ || videoPar_->codec_id != AV_CODEC_ID_H264 || videoPar_->extradata_size < 4) return false;
  const uint8_t* x = videoPar_->extradata;
  // Only a header in the stream's own form (start codes, as MPEG-TS stores H.264) goes in front.
  if (!(x[0] == 0 && x[1] == 0 && (x[2] == 1 || (x[2] == 0 && x[3] == 1)))) return false;
  for (int i = 0; i + 3 < pkt->size; ++i)
    if (pkt->data[i] == 0 && pkt->data[i + 1] == 0 && pkt->data[i + 2] == 1 && (pkt->data[i + 3] & 0x1F) == 7)
      return false;
  return true;
}

MResult StreamCopy::openBlack() {
  blackTried_ = true;
  const AVCodec* vc = avcodec_find_encoder(videoPar_->codec_id);
  if (!vc) return MResult::Fail(std::string("no encoder for ") + avcodec_get_name(videoPar_->codec_id));
  blackEnc_.reset(avcodec_alloc_context3(vc));
  AVCodecContext* v = blackEnc_.get();
  if (!v) return MResult::Fail("out of memory");
  v->width = videoPar_->width;
  v->height = videoPar_->height;
  v->pix_fmt = videoPar_->format >= 0 ? static_cast<AVPixelFormat>(videoPar_->format) : AV_PIX_FMT_YUV420P;
  v->sample_aspect_ratio = videoPar_->sample_aspect_ratio;
  v->time_base = {1, 90000};
  v->framerate = av_make_q(static_cast<int>(90000), static_cast<int>(av_rescale(periodUs_, 90000, AV_TIME_BASE)));
  v->gop_size = 1;
  v->max_b_frames = 0;
  v->thread_count = 1;
  // Black is cheap at any quality; fast and without look-ahead so it leaves with its tick.
  av_opt_set(v->priv_data, "preset", "ultrafast", 0);
  av_opt_set(v->priv_data, "tune", "zerolatency", 0);
  if (int rc = avcodec_open2(v, vc, nullptr); rc < 0) return avFail("avcodec_open2 (black)", rc);
  black_ = makeFrame();
  black_->format = v->pix_fmt;
  black_->width = v->width;
  black_->height = v->height;
  if (av_frame_get_buffer(black_.get(), 0) < 0) return MResult::Fail("out of memory");
  ptrdiff_t lines[4];
  for (int i = 0; i < 4; ++i) lines[i] = black_->linesize[i];
  if (av_image_fill_black(black_->data, lines, v->pix_fmt, v->color_range, v->width, v->height) < 0)
    return MResult::Fail("cannot paint a black picture in this pixel format");

  if (!audioPar_) return MResult::Ok();
  return openSoundEncoder();
}

MResult StreamCopy::openSoundEncoder() {
  const AVCodec* ac = avcodec_find_encoder(audioPar_->codec_id);
  if (!ac) return MResult::Fail(std::string("no encoder for ") + avcodec_get_name(audioPar_->codec_id));
  silenceEnc_.reset(avcodec_alloc_context3(ac));
  AVCodecContext* a = silenceEnc_.get();
  if (!a) return MResult::Fail("out of memory");
  a->sample_rate = audioPar_->sample_rate;
  if (av_channel_layout_copy(&a->ch_layout, &audioPar_->ch_layout) < 0 || a->ch_layout.nb_channels <= 0)
    av_channel_layout_default(&a->ch_layout, 2);
  a->sample_fmt = ac->sample_fmts ? ac->sample_fmts[0] : AV_SAMPLE_FMT_FLTP;
  a->bit_rate = audioPar_->bit_rate > 0 ? audioPar_->bit_rate : 128000;
  a->time_base = {1, a->sample_rate};
  if (int rc = avcodec_open2(a, ac, nullptr); rc < 0) return avFail("avcodec_open2 (silence)", rc);
  silence_ = makeFrame();
  silence_->format = a->sample_fmt;
  silence_->sample_rate = a->sample_rate;
  av_channel_layout_copy(&silence_->ch_layout, &a->ch_layout);
  silence_->nb_samples = a->frame_size > 0 ? a->frame_size : 1024;
  if (av_frame_get_buffer(silence_.get(), 0) < 0) return MResult::Fail("out of memory");
  av_samples_set_silence(silence_->extended_data, 0, silence_->nb_samples, a->ch_layout.nb_channels, a->sample_fmt);
  return MResult::Ok();
}

void StreamCopy::openStandInsOnce() {
  if (blackTried_) return;
  if (MResult r = openBlack(); r.failed()) {
    blackEnc_.reset();
    silenceEnc_.reset();
    kv::log::warning("writer", "black is not sent in the copied stream (" + r.message +
                                   "): the receiver holds the last picture");
  }
}

MResult StreamCopy::sendBlack(StreamOutput& output) {
  openStandInsOnce();
  if (!blackEnc_) return MResult::Ok();
  const int64_t now = nowOut();
  if (!inBlack_) {
    inBlack_ = true;
    startEncodedSound(std::max(now, lastDts_[1] == INT64_MIN ? now : lastDts_[1] + 1));
  }
  if (av_frame_make_writable(black_.get()) < 0) return MResult::Fail("out of memory");
  black_->pts = std::max(now, lastDts_[0] == INT64_MIN ? now : lastDts_[0] + 1);
  black_->pict_type = AV_PICTURE_TYPE_I;
  if (int rc = avcodec_send_frame(blackEnc_.get(), black_.get()); rc < 0) return avFail("avcodec_send_frame (black)", rc);
  ++blackPictures_;
  if (MResult r = drain(blackEnc_.get(), true, output); r.failed()) return r;
  if (!silenceEnc_) return MResult::Ok();
  silenceOwed_ += av_rescale(periodUs_, silenceEnc_->sample_rate, AV_TIME_BASE);
  while (silenceOwed_ >= silence_->nb_samples) {
    silenceOwed_ -= silence_->nb_samples;
    silence_->pts = silencePts_;
    silencePts_ += silence_->nb_samples;
    soundEncoderFed_ = true;
    if (int rc = avcodec_send_frame(silenceEnc_.get(), silence_.get()); rc < 0)
      return avFail("avcodec_send_frame (silence)", rc);
    if (MResult r = drain(silenceEnc_.get(), false, output); r.failed()) return r;
  }
  return MResult::Ok();
}

namespace {

// The 7-byte ADTS header MPEG-TS carries before each AAC frame (ISO/IEC 13818-7, no CRC).
bool adtsHeader(const AVCodecContext* enc, int payload, uint8_t out[7]) {
  static const int rates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350};
  int index = -1;
  for (int i = 0; i < 13; ++i)
    if (rates[i] == enc->sample_rate) index = i;
  const int channels = enc->ch_layout.nb_channels;
  const int length = payload + 7;
  if (index < 0 || channels <= 0 || channels > 7 || length >= (1 << 13)) return false;
  const int profile = enc->profile >= 0 ? enc->profile : 1;  // the object type minus one: 1 is LC
  out[0] = 0xFF;
  out[1] = 0xF1;
  out[2] = static_cast<uint8_t>(((profile & 3) << 6) | (index << 2) | (channels >> 2));
  out[3] = static_cast<uint8_t>(((channels & 3) << 6) | (length >> 11));
  out[4] = static_cast<uint8_t>((length >> 3) & 0xFF);
  out[5] = static_cast<uint8_t>(((length & 7) << 5) | 0x1F);
  out[6] = 0xFC;
  return true;
}

}  // namespace

MResult StreamCopy::drain(AVCodecContext* enc, bool video, StreamOutput& output) {
  while (true) {
    int rc = avcodec_receive_packet(enc, pkt_.get());
    if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return MResult::Ok();
    if (rc < 0) return avFail("avcodec_receive_packet", rc);
    const AVRational out{1, 90000};
    if (!video) {
      av_packet_rescale_ts(pkt_.get(), enc->time_base, out);
      pkt_->pts += silenceBaseOut_;
      pkt_->dts += silenceBaseOut_;
      if (storedAudioAdts_ && enc->codec_id == AV_CODEC_ID_AAC) {
        uint8_t header[7];
        AVPacketPtr wrapped = makePacket();
        if (!wrapped || !adtsHeader(enc, pkt_->size, header) || av_new_packet(wrapped.get(), pkt_->size + 7) < 0) {
          av_packet_unref(pkt_.get());
          continue;
        }
        std::copy(header, header + 7, wrapped->data);
        std::copy(pkt_->data, pkt_->data + pkt_->size, wrapped->data + 7);
        av_packet_copy_props(wrapped.get(), pkt_.get());
        av_packet_unref(pkt_.get());
        av_packet_move_ref(pkt_.get(), wrapped.get());
      }
    }
    if (!hasAudio_ && !video) {
      av_packet_unref(pkt_.get());
      continue;
    }
    int64_t& last = lastDts_[video ? 0 : 1];
    if (pkt_->dts == AV_NOPTS_VALUE) pkt_->dts = pkt_->pts;
    if (last != INT64_MIN && pkt_->dts <= last) {
      // Sound left behind by the stored stream's last packets: never a time going back.
      av_packet_unref(pkt_.get());
      continue;
    }
    last = pkt_->dts;
    if (MResult r = output.write(pkt_.get(), video ? StreamOutput::Track::Video : StreamOutput::Track::Audio, out);
        r.failed())
      return r;
  }
}

}  // namespace kv::media::writer
