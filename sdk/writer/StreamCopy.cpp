#include "sdk/writer/StreamCopy.h"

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

MResult StreamCopy::open(const CodedStreams& streams, StreamOutput& output) {
  AVRational rate = streams.frameRate.num > 0 && streams.frameRate.den > 0 ? streams.frameRate : AVRational{25, 1};
  periodUs_ = std::max<int64_t>(1000, av_rescale_q(1, av_inv_q(rate), AV_TIME_BASE_Q));
  hasAudio_ = streams.audio != nullptr;
  MResult r = output.openCopy(streams.video, streams.audio, rate);
  startUs_ = nowUs_();
  return r;
}

MResult StreamCopy::send(const CodedMedia& coded, StreamOutput& output) {
  if (!coded.streams) return MResult::Ok();
  for (const CodedPacket& p : coded.packets) {
    if (!p.packet) continue;
    const bool follows = haveSeq_ && !p.resume && p.seq == lastSeq_ + 1;
    haveSeq_ = true;
    lastSeq_ = p.seq;
    if (!follows) waitingKey_ = true;
    if (MResult r = write(p, *coded.streams, output); r.failed()) return r;
  }
  return MResult::Ok();
}

MResult StreamCopy::write(const CodedPacket& p, const CodedStreams& streams, StreamOutput& output) {
  const AVPacket* src = p.packet.get();
  if (!p.video && !hasAudio_) return MResult::Ok();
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
  const int64_t nowOut = av_rescale(nowUs_() - startUs_, 90000, AV_TIME_BASE);
  const int64_t period = av_rescale(periodUs_, 90000, AV_TIME_BASE);
  if (waitingKey_) {
    waitingKey_ = false;
    ++resumes_;
    offset_ = nowOut - storedDts;
  } else if (p.video && storedDts + offset_ < nowOut - period * 3 / 2) {
    // Behind the wall clock (paused, rebuilding, stalled): on to "now", never back.
    offset_ = nowOut - storedDts;
  }
  int64_t dts = storedDts + offset_;
  int64_t& last = lastDts_[p.video ? 0 : 1];
  if (last != INT64_MIN && dts <= last) {
    // Never a time going back, whatever the source's own stamps did.
    offset_ += last + 1 - dts;
    dts = last + 1;
  }
  last = dts;
  int64_t pts = src->pts != AV_NOPTS_VALUE ? av_rescale_q(src->pts, tb, out) + offset_ : dts;
  pts = std::max(pts, dts);

  if (av_packet_ref(pkt_.get(), src) < 0) return MResult::Fail("av_packet_ref: out of memory");
  pkt_->pts = pts;
  pkt_->dts = dts;
  pkt_->duration = av_rescale_q(src->duration, tb, out);
  pkt_->pos = -1;
  return output.write(pkt_.get(), p.video ? StreamOutput::Track::Video : StreamOutput::Track::Audio, out);
}

}  // namespace kv::media::writer
