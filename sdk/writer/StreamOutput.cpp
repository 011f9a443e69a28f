#include "sdk/writer/StreamOutput.h"

#include "sdk/writer/OptionDictionary.h"

extern "C" {
#include <libavutil/time.h>
}

#include <string_view>

namespace kv::media::writer {

StreamOutput::StreamOutput(const std::string& url, const WriterConfig& config, int64_t ioTimeoutUs,
                           AVIOInterruptCB stop)
    : url_(url), config_(config), ioTimeoutUs_(ioTimeoutUs), stop_(stop) {}

bool StreamOutput::interrupted() const {
  if (stop_.callback && stop_.callback(stop_.opaque)) return true;
  int64_t io = ioStartUs_.load();
  return io != 0 && av_gettime_relative() - io > ioTimeoutUs_;
}

int StreamOutput::interruptCallback(void* opaque) {
  return static_cast<const StreamOutput*>(opaque)->interrupted() ? 1 : 0;
}

MResult StreamOutput::createStreams(bool withAudio) {
  AVFormatContext* oc = nullptr;
  int rc = avformat_alloc_output_context2(&oc, nullptr, config_.formatEntry().container, url_.c_str());
  if (rc < 0 || !oc) return avFail("avformat_alloc_output_context2", rc);
  oc_.reset(oc);
  oc->interrupt_callback = {&StreamOutput::interruptCallback, this};
  vst_ = avformat_new_stream(oc, nullptr);
  ast_ = withAudio ? avformat_new_stream(oc, nullptr) : nullptr;
  if (!vst_ || (withAudio && !ast_)) return MResult::Fail("avformat_new_stream failed");
  return MResult::Ok();
}

MResult StreamOutput::open(const AVCodecContext* video, const AVCodecContext* audio, AVRational frameRate) {
  if (MResult r = createStreams(true); r.failed()) return r;
  KV_AV_CHECK(avcodec_parameters_from_context(vst_->codecpar, video));
  KV_AV_CHECK(avcodec_parameters_from_context(ast_->codecpar, audio));
  vst_->time_base = video->time_base;
  vst_->avg_frame_rate = frameRate;
  ast_->time_base = audio->time_base;
  return openDestination();
}

MResult StreamOutput::openCopy(const AVCodecParameters* video, const AVCodecParameters* audio, AVRational frameRate) {
  if (MResult r = createStreams(audio != nullptr); r.failed()) return r;
  KV_AV_CHECK(avcodec_parameters_copy(vst_->codecpar, video));
  // The stored stream's tag belongs to the container it was stored in.
  vst_->codecpar->codec_tag = 0;
  vst_->time_base = {1, 90000};
  vst_->avg_frame_rate = frameRate;
  if (ast_) {
    KV_AV_CHECK(avcodec_parameters_copy(ast_->codecpar, audio));
    ast_->codecpar->codec_tag = 0;
    ast_->time_base = {1, 90000};
  }
  return openDestination();
}

MResult StreamOutput::openDestination() {
  AVFormatContext* oc = oc_.get();
  int rc = 0;
  // MPEG-TS carries every packet's time, and each period's picture and sound are encoded
  // together, so they are interleaved already; the muxer's interleaving would hold each
  // picture back until a later sound packet passed it (tens of milliseconds of lag).
  // Other containers keep it: FLV receivers refuse packets out of order.
  writeAsEncoded_ = std::string_view(oc->oformat->name) == "mpegts";
  // Without the queue nothing moves timestamps up front, so start them a second in: the
  // sound encoder's priming and any reordered pictures stay positive.
  if (writeAsEncoded_) oc->output_ts_offset = AV_TIME_BASE;
  AVDictionaryPtr opts = toDict(config_.format);
  if (!(oc->oformat->flags & AVFMT_NOFILE)) {
    // The protocol takes its own options from the set and leaves the muxer's.
    rc = openWithOptions(opts, [&](AVDictionary** d) {
      return avio_open2(&oc->pb, url_.c_str(), AVIO_FLAG_WRITE, &oc->interrupt_callback, d);
    });
    if (rc < 0) return avFail("avio_open2", rc);
  }
  rc = openWithOptions(opts, [&](AVDictionary** d) { return avformat_write_header(oc, d); });
  logUnused(opts.get(), oc->oformat->name);
  if (rc < 0) return avFail("avformat_write_header", rc);
  headerWritten_ = true;
  return MResult::Ok();
}

MResult StreamOutput::write(AVPacket* pkt, Track track, AVRational from) {
  AVStream* st = track == Track::Video ? vst_ : ast_;
  pkt->stream_index = st->index;
  av_packet_rescale_ts(pkt, from, st->time_base);
  ioStartUs_.store(av_gettime_relative());
  int rc = writeAsEncoded_ ? av_write_frame(oc_.get(), pkt) : av_interleaved_write_frame(oc_.get(), pkt);
  ioStartUs_.store(0);
  av_packet_unref(pkt);
  if (rc < 0) return avFail("av_write_frame", rc);
  return MResult::Ok();
}

void StreamOutput::finish() {
  if (headerWritten_) av_write_trailer(oc_.get());
}

}  // namespace kv::media::writer
