/*
 * Encodes the frames of a run into video and audio packets and hands them to a StreamOutput. open
 * sets up both encoders from the first frame, then encode takes one frame per picture period, skip
 * passes over periods that bring none, and flush ends the run. Pictures are scaled when they
 * differ from what the encoder takes; sound goes through a resampler into a queue that is cut into
 * codec frames. Time is counted, not read from the frames: videoPts_ in picture periods, audioPts_
 * in samples, so a period without picture or sound must still move both on.
 */
#include "sdk/writer/StreamEncoder.h"

#include "sdk/writer/OptionDictionary.h"

extern "C" {
#include <libavutil/opt.h>
#include <libavutil/parseutils.h>
#include <libavutil/samplefmt.h>
}

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace kv::media::writer {

// Video comes first because it finds out whether the container wants global headers, which the
// sound encoder must know before it is opened. The first frame must carry a picture; sound may be
// absent.
MResult StreamEncoder::open(const Frame& first) {
  bool globalHeader = false;
  if (MResult r = openVideo(first, globalHeader); r.failed()) return r;
  return openAudio(first, globalHeader);
}

// The picture encoder at the size asked for (the source's by default), the source's rate and a
// pixel format it takes; `globalHeader` tells whether the container wants the codecs' headers
// apart.
MResult StreamEncoder::openVideo(const Frame& first, bool& globalHeader) {
  const AVFrame* pic = first.video();
  const AVCodec* vc = avcodec_find_encoder_by_name(config_.videoCodec.c_str());
  if (!vc) return MResult::Fail("video encoder '" + config_.videoCodec + "' is not available");
  venc_.reset(avcodec_alloc_context3(vc));
  AVCodecContext* v = venc_.get();
  int w = pic->width, h = pic->height;
  std::string size = config_.get(Section::Video, "video_size");
  // Parsing overwrites the source's width and height; without the option they stay.
  if (!size.empty() && av_parse_video_size(&w, &h, size.c_str()) < 0)
    return MResult::Fail("video_size '" + size + "' is not a picture size");
  v->width = w;
  v->height = h;
  double rate = first.props.vidProps.dblRate;
  // The bound lets av_d2q find the exact broadcast fractions, 30000/1001 for about 29.97. The time
  // base is the inverse, so one tick is one picture and videoPts_ can simply count.
  frameRate_ = rate > 0 ? av_d2q(rate, 1001000) : AVRational{25, 1};
  v->framerate = frameRate_;
  v->time_base = av_inv_q(frameRate_);
  v->sample_aspect_ratio = pic->sample_aspect_ratio.num ? pic->sample_aspect_ratio : AVRational{1, 1};
  AVPixelFormat src = static_cast<AVPixelFormat>(pic->format);
  // The last match wins: the source's own format if the encoder lists it, which spares a
  // conversion, else YUV420P, else the first one listed. Without a list YUV420P stands.
  v->pix_fmt = AV_PIX_FMT_YUV420P;
  if (vc->pix_fmts) {
    v->pix_fmt = vc->pix_fmts[0];
    for (const AVPixelFormat* p = vc->pix_fmts; *p != AV_PIX_FMT_NONE; ++p)
      if (*p == AV_PIX_FMT_YUV420P) v->pix_fmt = *p;
    for (const AVPixelFormat* p = vc->pix_fmts; *p != AV_PIX_FMT_NONE; ++p)
      if (*p == src) v->pix_fmt = *p;
  }
  // Receivers join a live stream at a key frame: unless told otherwise, one every 2 s.
  if (config_.get(Section::Video, "g").empty())
    v->gop_size = std::max(1, static_cast<int>(std::lround(2 * av_q2d(frameRate_))));
  const AVOutputFormat* of = av_guess_format(config_.formatEntry().container, nullptr, nullptr);
  if (!of) return MResult::Fail(std::string("container '") + config_.formatEntry().container + "' is not available");
  globalHeader = of->flags & AVFMT_GLOBALHEADER;
  // Must be set before avcodec_open2, which is when the encoder decides where its headers go.
  if (globalHeader) v->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  // The libraries default to one encoding thread, which cannot keep up with HD in real time;
  // let the encoder choose for the machine unless told.
  if (config_.get(Section::Video, "threads").empty()) v->thread_count = 0;
  AVDictionaryPtr vopts = toDict(config_.video, {"video_size"});
  int rc = openWithOptions(vopts, [&](AVDictionary** d) { return avcodec_open2(v, vc, d); });
  logUnused(vopts.get(), vc->name);
  if (rc < 0) return avFail("avcodec_open2 (video)", rc);
  return MResult::Ok();
}

// The sound encoder, of the first two channels of the source (a capture may carry sixteen), and
// the resampler and queue that feed it whole frames.
MResult StreamEncoder::openAudio(const Frame& first, bool globalHeader) {
  const AVCodec* ac = avcodec_find_encoder_by_name(config_.audioCodec.c_str());
  if (!ac) return MResult::Fail("audio encoder '" + config_.audioCodec + "' is not available");
  aenc_.reset(avcodec_alloc_context3(ac));
  AVCodecContext* a = aenc_.get();
  const AVFrame* snd = first.audio();
  // A first frame without sound still gets a sound track, set up as 48000 Hz stereo and filled
  // with silence until sound comes.
  srcRate_ = snd && snd->sample_rate > 0 ? snd->sample_rate : 48000;
  int srcCh = snd ? std::max(1, snd->ch_layout.nb_channels) : 2;
  outChannels_ = std::min(srcCh, 2);
  std::string acText = config_.get(Section::Audio, "ac");
  // Clamped to one or two, so 6 gives stereo, and 0 or text that is no number gives mono.
  // resampleSound relies on this limit for its two plane pointers.
  if (!acText.empty()) outChannels_ = std::clamp(std::atoi(acText.c_str()), 1, 2);
  int outRate = srcRate_;
  std::string arText = config_.get(Section::Audio, "ar");
  if (!arText.empty() && std::atoi(arText.c_str()) > 0) outRate = std::atoi(arText.c_str());
  // Takes the nearest rate the encoder lists (the list ends with 0); on a tie the earlier entry
  // stays. Asking 44100 of an encoder with 48000 and 24000 gives 48000.
  if (ac->supported_samplerates) {
    int best = ac->supported_samplerates[0];
    for (const int* r = ac->supported_samplerates; *r; ++r)
      if (std::abs(*r - outRate) < std::abs(best - outRate)) best = *r;
    outRate = best;
  }
  a->sample_rate = outRate;
  a->time_base = AVRational{1, outRate};
  a->sample_fmt = ac->sample_fmts ? ac->sample_fmts[0] : AV_SAMPLE_FMT_FLTP;
  if (ac->sample_fmts)
    for (const AVSampleFormat* s = ac->sample_fmts; *s != AV_SAMPLE_FMT_NONE; ++s)
      if (*s == AV_SAMPLE_FMT_FLTP) a->sample_fmt = *s;
  av_channel_layout_default(&a->ch_layout, outChannels_);
  if (globalHeader) a->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  AVDictionaryPtr aopts = toDict(config_.audio, {"ac", "ar"});
  int rc = openWithOptions(aopts, [&](AVDictionary** d) { return avcodec_open2(a, ac, d); });
  logUnused(aopts.get(), ac->name);
  if (rc < 0) return avFail("avcodec_open2 (audio)", rc);
  // frame_size is known only once the encoder is open. Encoders that take any length, or report 0,
  // are fed 1024 samples at a time.
  frameSize_ = (a->frame_size > 0 && !(ac->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE))
                   ? a->frame_size : 1024;
  // The input is declared with the output's channel count, not the source's: the resampler changes
  // rate and sample format but mixes nothing, as resampleSound picks the channels itself.
  AVChannelLayout inLayout;
  av_channel_layout_default(&inLayout, outChannels_);
  SwrContext* swr = nullptr;
  rc = swr_alloc_set_opts2(&swr, &a->ch_layout, a->sample_fmt, a->sample_rate, &inLayout,
                           AV_SAMPLE_FMT_FLTP, srcRate_, 0, nullptr);
  swr_.reset(swr);
  if (rc < 0) return avFail("swr_alloc_set_opts2", rc);
  if ((rc = swr_init(swr)) < 0) return avFail("swr_init", rc);
  // Four codec frames is only the starting size; av_audio_fifo_write enlarges the queue when more
  // comes in.
  fifo_.reset(av_audio_fifo_alloc(a->sample_fmt, outChannels_, frameSize_ * 4));
  if (!fifo_) return MResult::Fail("av_audio_fifo_alloc failed");
  return MResult::Ok();
}

MResult StreamEncoder::writePackets(AVCodecContext* enc, StreamOutput::Track track, StreamOutput& output) {
  while (true) {
    int rc = avcodec_receive_packet(enc, pkt_.get());
    // Neither is a failure: EAGAIN means the encoder wants more input first, EOF that it is fully
    // drained after a flush.
    if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return MResult::Ok();
    if (rc < 0) return avFail("avcodec_receive_packet", rc);
    if (MResult r = output.write(pkt_.get(), track, enc->time_base); r.failed()) return r;
  }
}

MResult StreamEncoder::encodeAudioFifo(bool flush, StreamOutput& output) {
  AVCodecContext* a = aenc_.get();
  // With 1024-sample frames and 1920 samples per period, the first call sends one frame and keeps
  // 896, the second sends two from 2816 and keeps 768. On a flush the remainder goes out as a
  // short last frame.
  while (av_audio_fifo_size(fifo_.get()) >= (flush ? 1 : frameSize_)) {
    int n = std::min(frameSize_, av_audio_fifo_size(fifo_.get()));
    AVFramePtr out = makeFrame();
    out->nb_samples = n;
    out->format = a->sample_fmt;
    out->sample_rate = a->sample_rate;
    av_channel_layout_copy(&out->ch_layout, &a->ch_layout);
    KV_AV_CHECK(av_frame_get_buffer(out.get(), 0));
    av_audio_fifo_read(fifo_.get(), reinterpret_cast<void**>(out->data), n);
    // Stamps follow the samples sent, so the sound's time line has no holes; gaps must be filled
    // with silence before they get here.
    out->pts = audioPts_;
    audioPts_ += n;
    KV_AV_CHECK(avcodec_send_frame(a, out.get()));
    if (MResult r = writePackets(a, StreamOutput::Track::Audio, output); r.failed()) return r;
  }
  return MResult::Ok();
}

void StreamEncoder::pushSilence(int64_t frames) {
  // Samples of `frames` picture periods at the encoder's rate, carrying the fraction on.
  silenceCarry_ += frames * aenc_->sample_rate / av_q2d(frameRate_);
  // At 48000 Hz and 30000/1001 a period is 1601.6 samples: 1601 go out and 0.6 stays, the next
  // makes 1602.2 and gives 1602. Dropping the fraction would let the sound slip behind the
  // pictures.
  int n = static_cast<int>(silenceCarry_);
  silenceCarry_ -= n;
  if (n <= 0) return;
  SamplePlanesPtr data = makeSamplePlanes(outChannels_, n, aenc_->sample_fmt);
  if (!data) return;
  av_samples_set_silence(data.get(), 0, n, outChannels_, aenc_->sample_fmt);
  av_audio_fifo_write(fifo_.get(), reinterpret_cast<void**>(data.get()), n);
}

// The picture time jumps ahead with nothing encoded, while the sound gets silence of the same
// length. That silence waits in the queue until the next encode or flush.
void StreamEncoder::skip(int64_t frames) {
  videoPts_ += frames;
  pushSilence(frames);
}

MResult StreamEncoder::encodePicture(const AVFrame* pic, StreamOutput& output) {
  AVCodecContext* v = venc_.get();
  AVFramePtr in;
  if (pic->width == v->width && pic->height == v->height && pic->format == v->pix_fmt) {
    in = refFrame(pic);
  } else {
    // sws_getCachedContext keeps the context if the parameters match and otherwise frees it and
    // makes a new one, so ownership is released to it and the result taken back.
    sws_.reset(sws_getCachedContext(sws_.release(), pic->width, pic->height,
                                    static_cast<AVPixelFormat>(pic->format), v->width, v->height,
                                    v->pix_fmt, SWS_BICUBIC, nullptr, nullptr, nullptr));
    if (!sws_) return MResult::Fail("sws_getCachedContext: conversion not supported");
    // One buffer serves the whole run, as the encoder's size and format stay fixed after open.
    if (!scaled_) {
      scaled_ = makeFrame();
      scaled_->format = v->pix_fmt;
      scaled_->width = v->width;
      scaled_->height = v->height;
      KV_AV_CHECK(av_frame_get_buffer(scaled_.get(), 0));
    }
    // The encoder may still hold the previous picture: never scale into a shared buffer.
    KV_AV_CHECK(av_frame_make_writable(scaled_.get()));
    sws_scale(sws_.get(), pic->data, pic->linesize, 0, pic->height, scaled_->data, scaled_->linesize);
    in = refFrame(scaled_.get());
  }
  if (!in) return MResult::Fail("av_frame_ref failed");
  in->pts = videoPts_;
  // A type left over from decoding would be taken as a request, forcing key frames where the
  // source had them; NONE leaves the choice to the encoder.
  in->pict_type = AV_PICTURE_TYPE_NONE;
  KV_AV_CHECK(avcodec_send_frame(v, in.get()));
  return writePackets(v, StreamOutput::Track::Video, output);
}

MResult StreamEncoder::resampleSound(const AVFrame* snd) {
  if (snd->sample_rate != srcRate_) {
    // A source that changes rate mid-stream: follow it. A resampler that will not take the
    // new rate would convert nothing from here on: the stream would go on without its sound.
    const int from = srcRate_;
    srcRate_ = snd->sample_rate;
    int rc = av_opt_set_int(swr_.get(), "in_sample_rate", srcRate_, 0);
    if (rc >= 0) rc = swr_init(swr_.get());
    if (rc < 0)
      return MResult::Fail("the sound cannot follow the source from " + std::to_string(from) + " to " +
                           std::to_string(srcRate_) + " Hz: " + avErrorText(rc));
  }
  int n = snd->nb_samples;
  // Zeros stand in for a channel the source lacks: mono sound in a stereo stream leaves the second
  // channel silent. The buffer only grows.
  if (zeros_.size() < static_cast<size_t>(n)) zeros_.assign(n, 0.f);
  const uint8_t* planes[2];
  for (int c = 0; c < outChannels_; ++c)
    planes[c] = c < snd->ch_layout.nb_channels ? snd->extended_data[c]
                                                : reinterpret_cast<const uint8_t*>(zeros_.data());
  // An upper bound that includes samples the resampler still holds; what swr_convert really
  // returns may be less, and only that is queued.
  int cap = swr_get_out_samples(swr_.get(), n);
  if (SamplePlanesPtr out = makeSamplePlanes(outChannels_, cap, aenc_->sample_fmt)) {
    int got = swr_convert(swr_.get(), out.get(), cap, planes, n);
    if (got > 0) av_audio_fifo_write(fifo_.get(), reinterpret_cast<void**>(out.get()), got);
  }
  return MResult::Ok();
}

MResult StreamEncoder::encode(const Frame& frame, StreamOutput& output) {
  if (const AVFrame* pic = frame.video())
    if (MResult r = encodePicture(pic, output); r.failed()) return r;
  // Counts the period even when the frame has no picture, so later pictures keep their place
  // against the sound.
  ++videoPts_;
  // Sound of the same period.
  const AVFrame* snd = frame.audio();
  // The resampler was set up for planar float input; sound in another format is replaced by one
  // period of silence.
  if (snd && snd->nb_samples > 0 && snd->format == AV_SAMPLE_FMT_FLTP) {
    if (MResult r = resampleSound(snd); r.failed()) return r;
  } else {
    pushSilence(1);
  }
  return encodeAudioFifo(false, output);
}

// Ends the run: after the null frame an encoder takes no more input. The queued sound must
// therefore be encoded before the sound encoder gets its own null frame.
MResult StreamEncoder::flush(StreamOutput& output) {
  avcodec_send_frame(venc_.get(), nullptr);
  MResult r = writePackets(venc_.get(), StreamOutput::Track::Video, output);
  if (r.ok()) r = encodeAudioFifo(true, output);
  if (r.ok()) {
    avcodec_send_frame(aenc_.get(), nullptr);
    r = writePackets(aenc_.get(), StreamOutput::Track::Audio, output);
  }
  return r;
}

}  // namespace kv::media::writer
