#include "sdk/live/DemuxSource.h"
#include "sdk/Clock.h"
#include "sdk/live/StandInFrames.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <deque>
#include <optional>
#include <vector>

#include "platform/Log.h"
#include "platform/ThreadName.h"

extern "C" {
#include <libavcodec/bsf.h>
#include <libavdevice/avdevice.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/imgutils.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

namespace kv::media {

std::shared_ptr<AVCodecParameters> copyCodecParameters(const AVCodecParameters* src) {
  AVCodecParametersPtr p = makeCodecParameters();
  if (!p || (src && avcodec_parameters_copy(p.get(), src) < 0)) return {};
  return std::shared_ptr<AVCodecParameters>(std::move(p));
}

namespace {

constexpr int kSampleRate = 48000;
const char* kLog = "live";

// What the delay buffer (MPEG-TS) holds as it comes: H.264, HEVC or MPEG-2 pictures of a known
// size with AAC or MP2 sound, or none. The container they arrive in does not matter: what MPEG-TS
// needs besides (Annex B with the parameter sets in band) the bitstream filters below give.
}  // namespace

bool StorableAsItComes(const AVCodecParameters* v, const AVCodecParameters* a) {
  if (!v || (v->codec_id != AV_CODEC_ID_H264 && v->codec_id != AV_CODEC_ID_HEVC && v->codec_id != AV_CODEC_ID_MPEG2VIDEO))
    return false;
  if (v->width <= 0 || v->height <= 0) return false;
  if (a && a->codec_id != AV_CODEC_ID_AAC && a->codec_id != AV_CODEC_ID_MP2) return false;
  return true;
}

namespace {

// The bitstream filter that turns the source's pictures into what MPEG-TS carries, or null
// when they are that already. Length-prefixed pictures (FLV, MP4, Matroska) become Annex B,
// with the parameter sets of their configuration record put in front of each key frame. Pictures
// already in Annex B whose parameter sets came out of band (RTP, where the session description
// carries them) get them put in front of each key frame too, so that every segment of the
// buffer decodes from its first picture. MPEG-TS and HLS carry them in band themselves.
const char* annexBFilter(const AVFormatContext* fmt, const AVCodecParameters* v) {
  if (v->codec_id != AV_CODEC_ID_H264 && v->codec_id != AV_CODEC_ID_HEVC) return nullptr;
  const bool lengthPrefixed = v->extradata_size > 0 && v->extradata[0] == 1;
  if (lengthPrefixed) return v->codec_id == AV_CODEC_ID_H264 ? "h264_mp4toannexb" : "hevc_mp4toannexb";
  const std::string name = fmt->iformat ? fmt->iformat->name : "";
  if (name == "mpegts" || name == "hls" || v->extradata_size == 0) return nullptr;
  return "dump_extra=freq=keyframe";
}

bool carriedInRtp(const AVFormatContext* fmt) {
  const std::string name = fmt->iformat ? fmt->iformat->name : "";
  return name == "rtsp" || name == "sdp" || name == "rtp";
}

std::string codecText(const AVCodecParameters* v, const AVCodecParameters* a) {
  std::string t = v ? avcodec_get_name(v->codec_id) : "no video";
  if (a) t += std::string(" + ") + avcodec_get_name(a->codec_id);
  return t;
}

// Byte-stream protocols whose reads we can watch: the moment each byte was read from the
// socket is when it reached the program, also for the packets the probe holds back.
bool watchableProtocol(const std::string& url) {
  for (const char* scheme : {"udp://", "srt://", "tcp://", "rtmp://", "rtmps://", "rtmpt://"})
    if (url.rfind(scheme, 0) == 0) return true;
  return false;
}

// When each stretch of the input's bytes was read: a packet's arrival is the read that brought
// its first byte (AVPacket::pos). Bounded: stretches older than kKeepUs are forgotten.
class ArrivalLog {
 public:
  void add(int64_t endPos, int64_t atUs) {
    reads_.push_back({endPos, atUs});
    while (reads_.size() > 2 && reads_.front().atUs < atUs - kKeepUs) {
      forgottenBefore_ = reads_.front().endPos;
      reads_.pop_front();
    }
  }
  // Arrival of the byte at `pos`, or nothing when it is not (or no longer) known. The first
  // read of a session is known too: its bytes are those the probe looks at before the first
  // packet is given out, read when they came.
  std::optional<int64_t> arrivalOf(int64_t pos) const {
    if (pos < forgottenBefore_ || reads_.empty()) return std::nullopt;
    auto it = std::upper_bound(reads_.begin(), reads_.end(), pos,
                               [](int64_t p, const Read& r) { return p < r.endPos; });
    if (it == reads_.end()) return std::nullopt;
    return it->atUs;
  }

 private:
  static constexpr int64_t kKeepUs = 30'000'000;
  int64_t forgottenBefore_ = 0;  // bytes before this were read in stretches no longer kept
  struct Read {
    int64_t endPos;
    int64_t atUs;
  };
  std::deque<Read> reads_;
};

// Maps a live source's stream time onto our clock so that a picture's capture time is the
// moment it reached the program, with the source's own spacing and without the network's
// jitter. A packet can arrive late but never early, so the offset follows the smallest
// arrival-minus-timestamp over a sliding window. It moves by at most half the media time that
// passed when it falls (we were late) and slowly when it rises (the source's clock runs slower
// than ours), so capture times never jump and never run backwards.
class ArrivalClock {
 public:
  // t: stream time in seconds; arrivalUs: when the packet reached us. Returns the offset to
  // add to t (in us) for its capture time.
  void observe(double t, int64_t arrivalUs) {
    const int64_t sample = arrivalUs - static_cast<int64_t>(std::llround(t * 1e6));
    // Far later than the time stamps say: the source stopped and went on where it was (its
    // clock paused with it). Start again rather than creep up to the new offset.
    if (have_ && sample - offsetUs_ > kResetAfterUs) reset();
    window_.push_back({t, sample});
    while (window_.size() > 1 && window_.front().t < t - kWindowSec) window_.pop_front();
    int64_t lowest = sample;
    for (const Sample& s : window_) lowest = std::min(lowest, s.offsetUs);
    const double dt = std::max(0.0, t - lastT_);
    if (!have_) {
      offsetUs_ = lowest;
    } else if (lowest < offsetUs_) {
      offsetUs_ -= std::min<int64_t>(offsetUs_ - lowest, static_cast<int64_t>(dt * kFallRate * 1e6));
    } else if (lowest > offsetUs_) {
      offsetUs_ += std::min<int64_t>(lowest - offsetUs_, static_cast<int64_t>(dt * kRiseRate * 1e6) + 1);
    }
    have_ = true;
    lastT_ = t;
  }
  bool ready() const { return have_; }
  int64_t captureOf(double t) const { return offsetUs_ + static_cast<int64_t>(std::llround(t * 1e6)); }
  void reset() {
    window_.clear();
    have_ = false;
  }

 private:
  static constexpr double kWindowSec = 4.0;
  static constexpr double kRiseRate = 0.002;  // 2 ms per second: far above any real clock drift
  static constexpr double kFallRate = 0.5;     // pictures keep at least half their spacing
  static constexpr int64_t kResetAfterUs = 1'000'000;
  struct Sample {
    double t;
    int64_t offsetUs;
  };
  std::deque<Sample> window_;
  bool have_ = false;
  int64_t offsetUs_ = 0;
  double lastT_ = 0;
};

}  // namespace

// One connection: open, probe, read and decode until the source ends or is lost.
class DemuxSource::Session {
 public:
  explicit Session(DemuxSource& owner) : o_(owner), cfg_(owner.config_) {}
  ~Session() { av_channel_layout_uninit(&swrLayout_); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  MResult run() {
    MResult r = open();
    if (r.failed()) return r;
    return readLoop();
  }

 private:
  MResult open() {
    if (MResult r = openInput(); r.failed()) return r;
    if (MResult r = openDecoders(); r.failed()) return r;

    // Read faster than real time unless held back: files, and generated (lavfi) inputs.
    paced_ = (fmt_->pb && !(fmt_->pb->seekable == 0) && cfg_.url.find("://") == std::string::npos) ||
             cfg_.url.rfind("file:", 0) == 0 || cfg_.inputFormat == "lavfi";
    const AVCodecParameters* vpar = videoIndex_ >= 0 ? fmt_->streams[videoIndex_]->codecpar : nullptr;
    const AVCodecParameters* apar = audioIndex_ >= 0 ? fmt_->streams[audioIndex_]->codecpar : nullptr;
    heldByParser_ = vpar && carriedInRtp(fmt_.get()) &&
                    (vpar->codec_id == AV_CODEC_ID_H264 || vpar->codec_id == AV_CODEC_ID_HEVC);
    ++o_.connections_;
    if (cfg_.allowPassthrough && StorableAsItComes(vpar, apar)) {
      MResult r = openPassthrough(vpar, apar);
      if (r.failed()) kv::log::warning(kLog, "source " + kv::log::RedactUrl(cfg_.url) + " cannot be stored as it comes: " + r.message);
    }
    if (!passthrough_) {
      generation_ = ++o_.generations_;
      o_.sink_->onPassthrough(nullptr);
    }
    kv::log::info(kLog, std::string("source opened: ") + kv::log::RedactUrl(cfg_.url) + " (" +
                            (fmt_->iformat ? fmt_->iformat->name : "?") + ", " + codecText(vpar, apar) +
                            (passthrough_ ? std::string(", stored as it comes") +
                                                (videoFilter_ ? std::string(" through ") + videoFilterName_ : "")
                                          : std::string(", encoded")) +
                            ")");
    return MResult::Ok();
  }

  // The container, through a watching context where the protocol allows it, with its
  // streams probed.
  MResult openInput() {
    AVFormatInputPtr ctx(avformat_alloc_context());
    if (!ctx) return MResult::Fail("avformat_alloc_context: out of memory");
    ctx->interrupt_callback = {&DemuxSource::interruptCallback, &o_};
    AVDictionary* dict = nullptr;
    for (const auto& [k, v] : cfg_.options) av_dict_set(&dict, k.c_str(), v.c_str(), 0);
    if (cfg_.url.rfind("udp://", 0) == 0) {
      // A burst after a stall must not overrun the socket buffer and end the session.
      if (!av_dict_get(dict, "fifo_size", nullptr, 0)) av_dict_set(&dict, "fifo_size", "1000000", 0);
      if (!av_dict_get(dict, "overrun_nonfatal", nullptr, 0)) av_dict_set(&dict, "overrun_nonfatal", "1", 0);
    }
    AVDictionaryPtr options(dict);
    if (cfg_.inputFormat.empty() && watchableProtocol(cfg_.url)) {
      // Open the protocol ourselves and read it through a watching context, so that every
      // packet's arrival is known (it takes the protocol's options out of the dictionary).
      o_.setDeadline(cfg_.openWaitSec);
      dict = options.release();
      AVIOContext* inner = nullptr;
      int rc = avio_open2(&inner, cfg_.url.c_str(), AVIO_FLAG_READ, &ctx->interrupt_callback, &dict);
      watch_.inner.reset(inner);
      options.reset(dict);
      if (rc < 0) return openFailure("avio_open2", rc);
      constexpr int kWatchIoSize = 32768;
      watch_.outer = makeReadContext(kWatchIoSize, this, &readWatched, nullptr);
      if (!watch_.outer) return MResult::Fail("avio_alloc_context: out of memory");
      // The watching context stays ours: the input context must not close it.
      ctx->pb = watch_.outer.get();
      ctx->flags |= AVFMT_FLAG_CUSTOM_IO;
    }
    const AVInputFormat* fmt = nullptr;
    if (!cfg_.inputFormat.empty()) {
      fmt = av_find_input_format(cfg_.inputFormat.c_str());
      if (!fmt) return MResult::Fail("input format not available: " + cfg_.inputFormat);
    }
    o_.setDeadline(cfg_.openWaitSec);
    // On failure avformat_open_input frees the context itself.
    AVFormatContext* raw = ctx.release();
    dict = options.release();
    int rc = avformat_open_input(&raw, cfg_.url.c_str(), fmt, &dict);
    options.reset(dict);
    if (rc < 0) return openFailure("avformat_open_input", rc);
    fmt_.reset(raw);
    o_.setDeadline(cfg_.openWaitSec);
    rc = avformat_find_stream_info(fmt_.get(), nullptr);
    if (rc < 0) return openFailure("avformat_find_stream_info", rc);
    return MResult::Ok();
  }

  // The decoders of the best video and audio streams and the picture rate; a source whose
  // sound cannot be decoded goes on without it.
  MResult openDecoders() {
    videoIndex_ = av_find_best_stream(fmt_.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    audioIndex_ = av_find_best_stream(fmt_.get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (videoIndex_ < 0 && audioIndex_ < 0) return MResult::Fail("no audio or video stream in the source");
    if (videoIndex_ >= 0) {
      MResult r = openDecoder(videoIndex_, videoDec_);
      if (r.failed()) return r;
      AVStream* st = fmt_->streams[videoIndex_];
      rate_ = st->avg_frame_rate.num > 0 ? st->avg_frame_rate : st->r_frame_rate;
      if (rate_.num <= 0 || rate_.den <= 0 || av_q2d(rate_) > 120 || av_q2d(rate_) < 1) rate_ = {25, 1};
    } else {
      rate_ = cfg_.placeholderRate;
    }
    if (audioIndex_ >= 0) {
      MResult r = openDecoder(audioIndex_, audioDec_);
      if (r.failed()) {
        kv::log::warning(kLog, "audio of the source ignored: " + r.message);
        audioIndex_ = -1;
      }
    }
    if (audioIndex_ >= 0 && cfg_.channels > 0) fifo_.reset(av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, cfg_.channels, kSampleRate));
    return MResult::Ok();
  }

  // The source's packets go to the buffer unchanged, through the filter MPEG-TS needs.
  MResult openPassthrough(const AVCodecParameters* vpar, const AVCodecParameters* apar) {
    AVStream* vst = fmt_->streams[videoIndex_];
    auto streams = std::make_shared<PassthroughStreams>();
    if (const char* filter = annexBFilter(fmt_.get(), vpar)) {
      AVBSFContext* bsf = nullptr;
      KV_AV_CHECK(av_bsf_list_parse_str(filter, &bsf));
      videoFilter_.reset(bsf);
      KV_AV_CHECK(avcodec_parameters_copy(bsf->par_in, vpar));
      bsf->time_base_in = vst->time_base;
      KV_AV_CHECK(av_bsf_init(bsf));
      streams->video = copyCodecParameters(bsf->par_out);
      streams->videoTb = bsf->time_base_out;
      videoFilterName_ = filter;
    } else {
      streams->video = copyCodecParameters(vpar);
      streams->videoTb = vst->time_base;
    }
    if (!streams->video) return MResult::Fail("out of memory");
    {
      // Reads each key frame's picture size, so that a source that changes it mid-stream
      // starts a new segment (see forward).
      videoParser_.reset(av_parser_init(vpar->codec_id));
      parserContext_.reset(avcodec_alloc_context3(nullptr));
      if (videoParser_ && parserContext_) {
        videoParser_->flags |= PARSER_FLAG_COMPLETE_FRAMES;
        parserContext_->codec_id = vpar->codec_id;
        parserContext_->codec_type = AVMEDIA_TYPE_VIDEO;
      } else {
        videoParser_.reset();
      }
    }
    if (apar) {
      streams->audio = copyCodecParameters(apar);
      streams->audioTb = fmt_->streams[audioIndex_]->time_base;
      // MPEG audio's headers are read by its parser (AAC's ADTS headers by soundChanged).
      if (apar->codec_id != AV_CODEC_ID_AAC) audioParser_.reset(av_parser_init(apar->codec_id));
      audioParserContext_.reset(avcodec_alloc_context3(nullptr));
      if (audioParser_ && audioParserContext_) {
        audioParserContext_->codec_id = apar->codec_id;
        audioParserContext_->codec_type = AVMEDIA_TYPE_AUDIO;
      } else {
        audioParser_.reset();
      }
    }
    passthrough_ = true;
    announce(std::move(streams));
    return MResult::Ok();
  }

  // A new set of streams for the buffer: a new connection, or a source whose parameters
  // changed. The recorder starts a new segment (a new writer, continuing the buffer) for it.
  void announce(std::shared_ptr<PassthroughStreams> streams) {
    streams->generation = generation_ = ++o_.generations_;
    streams_ = streams;
    o_.sink_->onPassthrough(std::move(streams));
  }

  // Sound that came before the session's first picture (a transport sends a moment's sound
  // ahead of its picture, and the sound encoder's first frame starts before the first picture)
  // is stored when the pictures have set the arrival clock: stamped before that, from when the
  // probe let it go, it was a few hundred ms late, and the first key frame's sound was stored
  // that much after its picture. Kept at most kEarlySoundSec, for a source whose pictures never
  // come.
  static constexpr double kEarlySoundSec = 2.0;
  struct EarlySound {
    AVPacketPtr packet;
    double t;
  };
  std::deque<EarlySound> earlySound_;

  bool soundWaitsForPictureClock() const { return videoIndex_ >= 0 && !paced_ && !arrival_.ready(); }

  void holdEarlySound(const AVPacket* pkt, double t) {
    AVPacketPtr copy(av_packet_clone(pkt));
    if (!copy) return;
    earlySound_.push_back({std::move(copy), t});
    if (!std::isnan(t) && !std::isnan(earlySound_.front().t) && t - earlySound_.front().t > kEarlySoundSec)
      passOnEarlySound();  // no picture came: stamped from the session's anchor, as an audio-only source
  }

  void passOnEarlySound() {
    while (!earlySound_.empty()) {
      EarlySound e = std::move(earlySound_.front());
      earlySound_.pop_front();
      passOn(e.packet.get(), false, captureTimeOf(e.t));
    }
  }

  // The packet on its way to the buffer: pictures through the filter, each checked for a new
  // picture size or sound before it is passed on.
  void passOn(const AVPacket* pkt, bool isVideo, int64_t captureUs) {
    if (!isVideo || !videoFilter_) {
      forward(pkt, isVideo, captureUs);
      return;
    }
    AVPacketPtr in = makePacket();
    if (av_packet_ref(in.get(), pkt) < 0) return;
    if (av_bsf_send_packet(videoFilter_.get(), in.get()) < 0) return;  // a damaged packet: the next key frame heals it
    while (av_bsf_receive_packet(videoFilter_.get(), filtered_.get()) >= 0) {
      forward(filtered_.get(), true, captureUs);
      av_packet_unref(filtered_.get());
    }
  }

  // New streams begin at a video key frame: the buffer's writer can only start a segment there.
  // A key frame of a new picture size is held back, with what follows it, until the sound of its
  // moment has come (at most kHoldSec of pictures), so that a change of both starts one new
  // segment, not two. A change of the sound alone waits for the next key frame; the sound in
  // between is left out (its stream was not opened for it).
  void forward(const AVPacket* pkt, bool isVideo, int64_t captureUs) {
    const int idx = isVideo ? videoIndex_ : audioIndex_;
    const double t = seconds(pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts, idx);
    if (!isVideo) {
      const bool changed = soundChanged(pkt);
      if (!held_.empty()) {
        if (std::isnan(t) || t >= heldFromT_) {
          release();
        } else {
          o_.sink_->onPacket(pkt, false, captureUs, generation_);  // before the change
          return;
        }
      } else if (changed && videoIndex_ >= 0) {
        return;  // until the next key frame
      } else if (changed) {
        renewStreams(0, 0);
      }
      o_.sink_->onPacket(pkt, false, captureUs, generation_);
      return;
    }
    if (!held_.empty()) {
      hold(pkt, captureUs);
      if (std::isnan(t) || t - heldFromT_ > kHoldSec || !streams_->audio) release();
      return;
    }
    if ((pkt->flags & AV_PKT_FLAG_KEY) && streams_) {
      int w = 0, h = 0;
      pictureSize(pkt, w, h);
      if (w > 0 && h > 0 && (w != streams_->video->width || h != streams_->video->height)) {
        kv::log::info(kLog, "source " + kv::log::RedactUrl(cfg_.url) + " changed its pictures from " +
                                std::to_string(streams_->video->width) + "x" + std::to_string(streams_->video->height) +
                                " to " + std::to_string(w) + "x" + std::to_string(h) + ": a new buffer segment");
        heldWidth_ = w;
        heldHeight_ = h;
        heldFromT_ = std::isnan(t) ? 0 : t;
        hold(pkt, captureUs);
        if (!streams_->audio) release();
        return;
      }
      if (soundPending_) renewStreams(0, 0);
    }
    o_.sink_->onPacket(pkt, true, captureUs, generation_);
  }

  void hold(const AVPacket* pkt, int64_t captureUs) {
    AVPacketPtr copy = makePacket();
    if (av_packet_ref(copy.get(), pkt) < 0) return;
    held_.push_back({std::move(copy), captureUs});
  }

  // The new streams, then the pictures held for them.
  void release() {
    renewStreams(heldWidth_, heldHeight_);
    for (const Held& h : held_) o_.sink_->onPacket(h.packet.get(), true, h.captureUs, generation_);
    held_.clear();
  }

  void pictureSize(const AVPacket* pkt, int& w, int& h) {
    if (!videoParser_) return;
    uint8_t* out = nullptr;
    int outSize = 0;
    av_parser_parse2(videoParser_.get(), parserContext_.get(), &out, &outSize, pkt->data, pkt->size,
                     AV_NOPTS_VALUE, AV_NOPTS_VALUE, -1);
    w = videoParser_->width;
    h = videoParser_->height;
  }

  // Whether this audio packet's sample rate, channels or configuration differ from the
  // streams': read from its own header (ADTS, MPEG audio) by the codec's parser, or a new
  // configuration that came with it (FLV sends one when the sound changes).
  bool soundChanged(const AVPacket* pkt) {
    if (!streams_ || !streams_->audio) return false;
    const AVCodecParameters* a = streams_->audio.get();
    size_t sideSize = 0;
    const uint8_t* side = av_packet_get_side_data(pkt, AV_PKT_DATA_NEW_EXTRADATA, &sideSize);
    bool changed = false;
    if (side && sideSize > 0 &&
        (static_cast<int>(sideSize) != a->extradata_size || std::memcmp(side, a->extradata, sideSize) != 0)) {
      audioConfig_.assign(side, side + sideSize);
      changed = true;
    }
    int rate = 0, channels = 0;
    if (a->codec_id == AV_CODEC_ID_AAC) {
      // libavcodec's AAC parser leaves the rate of ADTS frames unread (HE-AAC may double it),
      // and so does the buffer's reader: the header's own fields are what to compare.
      static constexpr int kRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350};
      if (pkt->size > 7 && pkt->data[0] == 0xFF && (pkt->data[1] & 0xF6) == 0xF0) {
        const int index = (pkt->data[2] >> 2) & 0xF;
        rate = index < 13 ? kRates[index] : 0;
        channels = ((pkt->data[2] & 1) << 2) | (pkt->data[3] >> 6);
        if (adtsRate_ == 0 || (rate == adtsRate_ && channels == adtsChannels_)) {
          // The first header (what the streams were opened with), or no change.
          adtsRate_ = rate;
          adtsChannels_ = channels;
          rate = channels = 0;
        } else {
          adtsRate_ = rate;
          adtsChannels_ = channels;
        }
      }
    } else if (audioParser_) {
      uint8_t* out = nullptr;
      int outSize = 0;
      av_parser_parse2(audioParser_.get(), audioParserContext_.get(), &out, &outSize, pkt->data, pkt->size,
                       AV_NOPTS_VALUE, AV_NOPTS_VALUE, -1);
      const AVCodecContext* p = audioParserContext_.get();
      if (p->sample_rate != a->sample_rate || p->ch_layout.nb_channels != a->ch_layout.nb_channels) {
        rate = p->sample_rate;
        channels = p->ch_layout.nb_channels;
      }
    }
    if (rate > 0 && channels > 0) {
      soundRate_ = rate;
      soundChannels_ = channels;
      changed = true;
    }
    if (changed && !soundPending_)
      kv::log::info(kLog, "source " + kv::log::RedactUrl(cfg_.url) + " changed its sound (" +
                              std::to_string(a->sample_rate) + " Hz to " +
                              std::to_string(soundRate_ > 0 ? soundRate_ : a->sample_rate) +
                              " Hz): a new buffer segment");
    soundPending_ |= changed;
    return changed || soundPending_;
  }

  void renewStreams(int width, int height) {
    auto next = std::make_shared<PassthroughStreams>(*streams_);
    if (width > 0) {
      auto v = copyCodecParameters(streams_->video.get());
      if (!v) return;
      v->width = width;
      v->height = height;
      next->video = v;
    }
    if (streams_->audio && soundPending_) {
      auto a = copyCodecParameters(streams_->audio.get());
      if (!a) return;
      if (soundRate_ > 0) a->sample_rate = soundRate_;
      if (soundChannels_ > 0 && soundChannels_ != a->ch_layout.nb_channels) {
        av_channel_layout_uninit(&a->ch_layout);
        av_channel_layout_default(&a->ch_layout, soundChannels_);
      }
      if (!audioConfig_.empty()) {
        av_freep(&a->extradata);
        a->extradata = static_cast<uint8_t*>(av_mallocz(audioConfig_.size() + AV_INPUT_BUFFER_PADDING_SIZE));
        if (!a->extradata) return;
        std::memcpy(a->extradata, audioConfig_.data(), audioConfig_.size());
        a->extradata_size = static_cast<int>(audioConfig_.size());
      }
      next->audio = a;
    }
    soundPending_ = false;
    announce(std::move(next));
  }

  MResult openFailure(const char* call, int rc) {
    if (o_.stop_) return MResult::Fail("stopped");
    if (rc == AVERROR_EXIT)
      return MResult::Fail(std::string(call) + ": no answer within " + std::to_string(cfg_.openWaitSec) + " s",
                           AVERROR(ETIMEDOUT));
    return avFail(call, rc);
  }

  MResult openDecoder(int index, AVCodecContextPtr& out) {
    const AVCodecParameters* par = fmt_->streams[index]->codecpar;
    const AVCodec* codec = avcodec_find_decoder(par->codec_id);
    if (!codec) return MResult::Fail(std::string("no decoder for ") + avcodec_get_name(par->codec_id));
    out.reset(avcodec_alloc_context3(codec));
    if (!out) return MResult::Fail("avcodec_alloc_context3: out of memory");
    KV_AV_CHECK(avcodec_parameters_to_context(out.get(), par));
    out->pkt_timebase = fmt_->streams[index]->time_base;
    if (par->codec_type == AVMEDIA_TYPE_VIDEO) setPictureDecoderThreads(out.get());
    KV_AV_CHECK(avcodec_open2(out.get(), codec, nullptr));
    return MResult::Ok();
  }

  double seconds(int64_t ts, int index) const {
    return ts == AV_NOPTS_VALUE ? NAN : ts * av_q2d(fmt_->streams[index]->time_base);
  }

  // Capture time of stream time t. A source read faster than real time (a file) is anchored
  // when its first timestamp is read; a live one follows the arrival of its packets (see
  // ArrivalClock). Both start again after a jump (a new programme, a timestamp wrap).
  int64_t captureTimeOf(double t) {
    if (std::isnan(t)) return o_.clock_->now();
    anchorAt(t);
    if (!paced_ && arrival_.ready()) return arrival_.captureOf(t);
    return anchorWallUs_ + static_cast<int64_t>(std::llround((t - anchorT_) * 1e6));
  }

  // Anchors the session's time on the wall clock at its first time stamp, and again where the
  // source's time starts over (a jump of more than 5 s), which also starts the arrival clock
  // afresh.
  void anchorAt(double t) {
    if (std::isnan(t)) return;
    if (!anchored_ || std::fabs(t - lastT_) > 5.0) {
      anchored_ = true;
      anchorT_ = t;
      anchorWallUs_ = o_.clock_->now();
      arrival_.reset();
      if (fifo_) av_audio_fifo_reset(fifo_.get());
      fifoStartT_ = NAN;
    }
    lastT_ = t;
  }

  // A live source's packet reached us: pictures set the offset (sound when there are none),
  // since a picture's delay is what the operator sets.
  void observeArrival(const AVPacket* pkt, bool isVideo, double t) {
    if (paced_ || std::isnan(t) || (!isVideo && videoIndex_ >= 0)) return;
    if (anchored_ && std::fabs(t - lastT_) > 5.0) return;  // captureTimeOf starts again first
    std::optional<int64_t> at;
    const int64_t now = o_.clock_->now();
    if (watch_.outer) {
      at = watch_.log.arrivalOf(pkt->pos);
    } else if (heldByParser_ && lastPictureReadUs_) {
      // The parser let the previous picture go when this one's first fragment came in.
      at = std::min(*lastPictureReadUs_, now);
    }
    lastPictureReadUs_ = now;
    arrival_.observe(t, at ? *at : now);
  }

  // The watching context's read: the protocol's bytes, with the moment they came.
  static int readWatched(void* opaque, uint8_t* buf, int size) {
    auto* self = static_cast<Session*>(opaque);
    int n = 0;
    while ((n = avio_read_partial(self->watch_.inner.get(), buf, size)) == 0) {
      if (avio_feof(self->watch_.inner.get())) return AVERROR_EOF;
      if (DemuxSource::interruptCallback(&self->o_)) return AVERROR_EXIT;
    }
    if (n < 0) return n;
    self->watch_.pos += n;
    self->watch_.log.add(self->watch_.pos, self->o_.clock_->now());
    return n;
  }

  MResult readLoop() {
    AVPacketPtr pkt = makePacket();
    AVFramePtr frame = makeFrame();
    while (!o_.stop_) {
      o_.setDeadline(cfg_.stallSec);
      int rc = av_read_frame(fmt_.get(), pkt.get());
      if (rc == AVERROR(EAGAIN)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      if (rc < 0) {
        flushAll(frame.get());
        if (o_.stop_) return MResult::Ok();
        if (rc == AVERROR_EXIT)
          return MResult::Fail("no data for " + std::to_string(cfg_.stallSec) + " s", AVERROR(ETIMEDOUT));
        if (rc == AVERROR_EOF) return MResult::Fail("end of input", rc);
        return avFail("av_read_frame", rc);
      }
      if (o_.interrupted_) {
        // What the parsers held when the read was cut short: most likely a picture missing its
        // end, which would be stored and break the decoder that reads it back.
        av_packet_unref(pkt.get());
        continue;
      }
      const int si = pkt->stream_index;
      if (si == videoIndex_ || si == audioIndex_) {
        const bool isVideo = si == videoIndex_;
        const int64_t ts = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
        // Packets come in decoding order, each around its decoding time; a picture that others
        // are reordered before (B-frames) is shown up to a few periods after it came. Its
        // arrival is set against its decoding time, so that its capture time is when it is
        // shown, as for a source without reordering, not that many periods early.
        // A new anchor (the session's first packet, or the source's time starting again)
        // starts the arrival clock afresh: it is set first, so that this packet's arrival
        // counts in the new clock rather than being wiped with the old one. Otherwise the first
        // picture would be stamped when it was given out, late by the probe's time, and the
        // pictures after it held back until their stamps caught up.
        anchorAt(seconds(ts, si));
        observeArrival(pkt.get(), isVideo, seconds(pkt->dts != AV_NOPTS_VALUE ? pkt->dts : ts, si));
        const int64_t cap = captureTimeOf(seconds(ts, si));
        if (passthrough_) {
          if (!isVideo && soundWaitsForPictureClock()) {
            holdEarlySound(pkt.get(), seconds(ts, si));
          } else {
            passOnEarlySound();
            passOn(pkt.get(), isVideo, cap);
          }
        }
        if (isVideo && !decodesPicture(pkt.get())) storedPicture(pkt.get());
        else decode(isVideo ? videoDec_.get() : audioDec_.get(), pkt.get(), frame.get(), isVideo);
      }
      av_packet_unref(pkt.get());
    }
    return MResult::Ok();
  }

  void flushAll(AVFrame* frame) {
    if (videoDec_) decode(videoDec_.get(), nullptr, frame, true);
    if (audioDec_) decode(audioDec_.get(), nullptr, frame, false);
    while (!pending_.empty()) emitOldest();
  }

  void decode(AVCodecContext* dec, const AVPacket* pkt, AVFrame* frame, bool isVideo) {
    if (!dec) return;
    if (avcodec_send_packet(dec, pkt) < 0 && pkt) return;  // a damaged packet: the next key frame heals it
    while (avcodec_receive_frame(dec, frame) >= 0) {
      if (isVideo)
        onVideo(frame);
      else
        onAudio(frame);
      av_frame_unref(frame);
    }
  }

  // Whether this picture goes to the decoder: always, unless its packets are stored as they
  // come and nobody looks at the pictures. Decoding starts again at a key frame only.
  bool decodesPicture(const AVPacket* pkt) {
    const bool wanted = !passthrough_ || o_.sink_->picturesWanted();
    if (wanted && !decodingPictures_ && (pkt->flags & AV_PKT_FLAG_KEY)) decodingPictures_ = true;
    if (!wanted && decodingPictures_) {
      avcodec_flush_buffers(videoDec_.get());
      decodingPictures_ = false;
    }
    return decodingPictures_;
  }

  // A picture left undecoded: its frame comes at its decoding time, with the sound of its
  // period and no picture.
  void storedPicture(const AVPacket* pkt) {
    const AVCodecParameters* v = fmt_->streams[videoIndex_]->codecpar;
    // The stand-ins of a loss keep this picture size and rate.
    o_.lastWidth_ = v->width;
    o_.lastHeight_ = v->height;
    o_.lastRateNum_ = rate_.num;
    o_.lastRateDen_ = rate_.den;
    queuePicture(nullptr, seconds(pkt->dts != AV_NOPTS_VALUE ? pkt->dts : pkt->pts, videoIndex_));
  }

  void onVideo(AVFrame* frame) {
    ++o_.decodedPictures_;
    const double t = seconds(frame->best_effort_timestamp, videoIndex_);
    AVFramePtr pic;
    if (frame->format == AV_PIX_FMT_YUV420P || frame->format == AV_PIX_FMT_YUVJ420P) {
      pic = refFrame(frame);
    } else {
      pic = makeFrame();
      pic->format = AV_PIX_FMT_YUV420P;
      pic->width = frame->width;
      pic->height = frame->height;
      sws_.reset(sws_getCachedContext(sws_.release(), frame->width, frame->height,
                                      static_cast<AVPixelFormat>(frame->format), frame->width, frame->height,
                                      AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr, nullptr));
      if (av_frame_get_buffer(pic.get(), 32) < 0 || !sws_ ||
          sws_scale(sws_.get(), frame->data, frame->linesize, 0, frame->height, pic->data, pic->linesize) <= 0) {
        ++o_.lostPictures_;
        return;
      }
      av_frame_copy_props(pic.get(), frame);
    }
    queuePicture(std::move(pic), t);
  }

  void queuePicture(AVFramePtr pic, double t) {
    pending_.push_back({std::move(pic), std::isnan(t) ? lastVideoT_ + 1.0 / av_q2d(rate_) : t});
    lastVideoT_ = pending_.back().t;
    // Hold pictures until the audio of their period has arrived, but never more than half a
    // second: a source whose audio stops keeps its pictures flowing with silence.
    const size_t maxPending = static_cast<size_t>(std::max(2.0, av_q2d(rate_) / 2));
    while (!pending_.empty() && (!fifo_ || audioCovers(pending_.front().t) || pending_.size() > maxPending))
      emitOldest();
  }

  bool audioCovers(double t) const {
    if (std::isnan(fifoStartT_)) return false;
    const double end = fifoStartT_ + static_cast<double>(av_audio_fifo_size(fifo_.get())) / kSampleRate;
    return end >= t + 1.0 / av_q2d(rate_);
  }

  void onAudio(AVFrame* frame) {
    if (!fifo_) return;
    const double t = seconds(frame->best_effort_timestamp, audioIndex_);
    if (!swr_ || frame->sample_rate != swrRate_ || frame->format != swrFormat_ ||
        av_channel_layout_compare(&frame->ch_layout, &swrLayout_) != 0) {
      SwrContext* s = nullptr;
      const int rc = swr_alloc_set_opts2(&s, &frame->ch_layout, AV_SAMPLE_FMT_FLTP, kSampleRate,
                                         &frame->ch_layout, static_cast<AVSampleFormat>(frame->format),
                                         frame->sample_rate, 0, nullptr);
      SwrContextPtr fresh(s);
      if (rc < 0 || swr_init(fresh.get()) < 0) return;
      swr_ = std::move(fresh);
      swrRate_ = frame->sample_rate;
      swrFormat_ = frame->format;
      av_channel_layout_uninit(&swrLayout_);
      av_channel_layout_copy(&swrLayout_, &frame->ch_layout);
    }
    const int srcCh = frame->ch_layout.nb_channels;
    const int outCap = static_cast<int>(av_rescale_rnd(frame->nb_samples, kSampleRate, frame->sample_rate, AV_ROUND_UP)) + 256;
    std::vector<std::vector<float>> planes(srcCh, std::vector<float>(outCap));
    std::vector<uint8_t*> ptrs(srcCh);
    for (int c = 0; c < srcCh; ++c) ptrs[c] = reinterpret_cast<uint8_t*>(planes[c].data());
    const int got = swr_convert(swr_.get(), ptrs.data(), outCap, const_cast<const uint8_t**>(frame->extended_data), frame->nb_samples);
    if (got <= 0) return;
    // Channels keep their place: source channel i is live channel i, extra channels stay silent.
    std::vector<std::vector<float>> out(cfg_.channels, std::vector<float>(got, 0.0f));
    std::vector<void*> outPtrs(cfg_.channels);
    for (int c = 0; c < cfg_.channels; ++c) {
      if (c < srcCh) std::copy(planes[c].begin(), planes[c].begin() + got, out[c].begin());
      outPtrs[c] = out[c].data();
    }
    if (!std::isnan(t)) {
      const double expected = std::isnan(fifoStartT_) ? t
                                  : fifoStartT_ + static_cast<double>(av_audio_fifo_size(fifo_.get())) / kSampleRate;
      if (std::isnan(fifoStartT_) || t < expected - 0.1 || t > expected + 1.0) {
        av_audio_fifo_reset(fifo_.get());
        fifoStartT_ = t;
      } else if (t > expected + 0.02) {
        AVFramePtr gap = SilentAudio(cfg_.channels, static_cast<int>((t - expected) * kSampleRate), kSampleRate);
        if (gap) av_audio_fifo_write(fifo_.get(), reinterpret_cast<void**>(gap->extended_data), gap->nb_samples);
      }
    } else if (std::isnan(fifoStartT_)) {
      fifoStartT_ = lastVideoT_;
    }
    av_audio_fifo_write(fifo_.get(), outPtrs.data(), got);
    // Audio far ahead of the pictures (or with no pictures at all) must not pile up.
    if (av_audio_fifo_size(fifo_.get()) > 4 * kSampleRate) {
      const int drop = av_audio_fifo_size(fifo_.get()) - 2 * kSampleRate;
      av_audio_fifo_drain(fifo_.get(), drop);
      o_.droppedAudioSamples_ += static_cast<uint64_t>(drop);
      fifoStartT_ += static_cast<double>(drop) / kSampleRate;
    }
    if (videoIndex_ < 0) emitAudioOnly();
  }

  // The audio of [t, t + one frame) from the FIFO: older samples are dropped, missing ones are
  // silence.
  AVFramePtr takeAudio(double t) {
    if (cfg_.channels <= 0) return {};
    const double d = 1.0 / av_q2d(rate_);
    const int n = std::clamp(static_cast<int>(std::llround((t + d) * kSampleRate) - std::llround(t * kSampleRate)), 1, kSampleRate);
    AVFramePtr out = SilentAudio(cfg_.channels, n, kSampleRate);
    if (!out || !fifo_ || std::isnan(fifoStartT_)) return out;
    if (fifoStartT_ < t) {
      const int drop = std::min(av_audio_fifo_size(fifo_.get()), static_cast<int>(std::llround((t - fifoStartT_) * kSampleRate)));
      av_audio_fifo_drain(fifo_.get(), drop);
      fifoStartT_ += static_cast<double>(drop) / kSampleRate;
    }
    const int lead = std::clamp(static_cast<int>(std::llround((fifoStartT_ - t) * kSampleRate)), 0, n);
    std::vector<void*> dst(cfg_.channels);
    for (int c = 0; c < cfg_.channels; ++c) dst[c] = out->extended_data[c] + lead * sizeof(float);
    const int got = av_audio_fifo_read(fifo_.get(), dst.data(), n - lead);
    if (got > 0) fifoStartT_ += static_cast<double>(got) / kSampleRate;
    return out;
  }

  void emitOldest() {
    Pending p = std::move(pending_.front());
    pending_.pop_front();
    SourceFrame f;
    // Packets read in a burst (a source whose reads are not watched, after its probe) move the
    // arrival clock between two decoded pictures: their capture times still only go forward.
    f.captureTimeUs = captureTimeOf(p.t);
    if (f.captureTimeUs <= lastEmittedUs_ && lastEmittedUs_ - f.captureTimeUs < 1'000'000)
      f.captureTimeUs = lastEmittedUs_ + 1;
    lastEmittedUs_ = f.captureTimeUs;
    f.audio = takeAudio(p.t);
    f.video = std::move(p.picture);
    f.frameRate = rate_;
    deliver(std::move(f));
  }

  void emitAudioOnly() {
    // An audio-only source is cut into frame periods of the stand-in rate.
    const double d = 1.0 / av_q2d(rate_);
    while (!std::isnan(fifoStartT_) &&
           av_audio_fifo_size(fifo_.get()) >= static_cast<int>(d * kSampleRate) + 1) {
      const double t = fifoStartT_;
      SourceFrame f;
      f.captureTimeUs = captureTimeOf(t);
      f.audio = takeAudio(t);
      f.video = BlackPicture(o_.lastWidth_ & ~1, o_.lastHeight_ & ~1);
      f.frameRate = rate_;
      deliver(std::move(f));
    }
  }

  void deliver(SourceFrame&& f) {
    // Files and other sources read faster than real time are paced to their capture times.
    // Network sources arrive in real time by themselves; holding their read loop back would
    // only let their sockets overflow.
    const int64_t ahead = f.captureTimeUs - o_.clock_->now();
    if (ahead > 5'000'000) {
      anchored_ = false;
    } else {
      // A network source more than a second ahead is a recording served faster than real
      // time (an HTTP file, a finished HLS playlist): it is held to half a second ahead.
      const int64_t slack = paced_ ? 2000 : (ahead > 1'000'000 ? 500'000 : ahead + 1);
      while (!o_.stop_ && f.captureTimeUs > o_.clock_->now() + slack)
        o_.clock_->sleepUntil(f.captureTimeUs - slack, std::chrono::milliseconds(20));
    }
    if (o_.stop_) return;
    if (f.video) {
      o_.lastWidth_ = f.video->width;
      o_.lastHeight_ = f.video->height;
      o_.lastRateNum_ = rate_.num;
      o_.lastRateDen_ = rate_.den;
    }
    if (!o_.connected_.exchange(true)) {
      std::lock_guard lock(o_.sinkMutex_);
      o_.sink_->onSourceState(true, "connected: " + kv::log::RedactUrl(cfg_.url));
    }
    o_.emitFrame(std::move(f));
  }

  struct Pending {
    AVFramePtr picture;
    double t;
  };

  // The watched protocol under a live source's demuxer; outlives fmt_ (declared first).
  struct WatchedInput {
    AVIOOpenedPtr inner;
    AVIOContextPtr outer;  // reads from inner: freed first
    int64_t pos = 0;
    ArrivalLog log;
  };

  DemuxSource& o_;
  const DemuxSourceConfig& cfg_;
  WatchedInput watch_;
  ArrivalClock arrival_;
  AVFormatInputPtr fmt_;
  AVCodecContextPtr videoDec_, audioDec_;
  struct BsfDeleter {
    void operator()(AVBSFContext* c) const { av_bsf_free(&c); }
  };
  struct ParserDeleter {
    void operator()(AVCodecParserContext* c) const { av_parser_close(c); }
  };
  std::unique_ptr<AVBSFContext, BsfDeleter> videoFilter_;
  std::string videoFilterName_;
  AVPacketPtr filtered_ = makePacket();
  std::unique_ptr<AVCodecParserContext, ParserDeleter> videoParser_;
  AVCodecContextPtr parserContext_;
  std::shared_ptr<const PassthroughStreams> streams_;  // the streams the buffer was last given
  std::vector<uint8_t> audioConfig_;                   // the newest audio configuration in band
  std::unique_ptr<AVCodecParserContext, ParserDeleter> audioParser_;
  AVCodecContextPtr audioParserContext_;
  bool soundPending_ = false;  // the sound changed: new streams at the next key frame
  int soundRate_ = 0, soundChannels_ = 0;
  int adtsRate_ = 0, adtsChannels_ = 0;  // of the last ADTS header read
  struct Held {
    AVPacketPtr packet;
    int64_t captureUs;
  };
  static constexpr double kHoldSec = 0.5;
  std::deque<Held> held_;  // a key frame of a new picture size and what followed it
  double heldFromT_ = 0;
  int heldWidth_ = 0, heldHeight_ = 0;
  int videoIndex_ = -1, audioIndex_ = -1;
  int generation_ = 0;
  bool passthrough_ = false;
  bool decodingPictures_ = true;  // see decodesPicture
  bool paced_ = true;
  // RTP brings a picture in fragments without saying where it ends, so FFmpeg's parser hands
  // it on only once the next picture begins: a frame period after it came. Its arrival is
  // then taken from the previous picture's read (see observeArrival).
  bool heldByParser_ = false;
  std::optional<int64_t> lastPictureReadUs_;
  AVRational rate_{25, 1};
  SwsContextPtr sws_;
  SwrContextPtr swr_;
  int swrRate_ = 0, swrFormat_ = -1;
  AVChannelLayout swrLayout_{};
  AVAudioFifoPtr fifo_;
  double fifoStartT_ = NAN;
  std::deque<Pending> pending_;
  double lastVideoT_ = 0;
  bool anchored_ = false;
  double anchorT_ = 0, lastT_ = 0;
  int64_t anchorWallUs_ = 0;
  int64_t lastEmittedUs_ = 0;
};

DemuxSource::DemuxSource(DemuxSourceConfig config, std::shared_ptr<Clock> clock)
    : config_(std::move(config)), clock_(std::move(clock)) {
  lastWidth_ = config_.placeholderWidth;
  lastHeight_ = config_.placeholderHeight;
  lastRateNum_ = config_.placeholderRate.num;
  lastRateDen_ = config_.placeholderRate.den;
}

DemuxSource::~DemuxSource() { stop(); }

int DemuxSource::interruptCallback(void* opaque) {
  auto* self = static_cast<DemuxSource*>(opaque);
  if (!self->stop_.load() && monotonicUs() <= self->deadlineUs_.load()) return 0;
  self->interrupted_ = true;
  return 1;
}

void DemuxSource::setDeadline(double seconds) {
  interrupted_ = false;
  deadlineUs_ = monotonicUs() + static_cast<int64_t>(std::max(0.05, seconds) * 1e6);
}

MResult DemuxSource::start(LiveSourceSink* sink) {
  if (thread_.joinable()) return MResult::Fail("source already running");
  static std::once_flag devicesRegistered;
  std::call_once(devicesRegistered, [] { avdevice_register_all(); });
  sink_ = sink;
  stop_ = false;
  thread_ = std::thread([this] {
    platform::nameThisThread("kv-input");
    run();
  });
  placeholderThread_ = std::thread([this] {
    platform::nameThisThread("kv-standin");
    runPlaceholder();
  });
  return MResult::Ok();
}

void DemuxSource::stop() {
  stop_ = true;
  wakeStandIn();
  if (clock_) clock_->wakeAll();
  if (thread_.joinable()) thread_.join();
  if (placeholderThread_.joinable()) placeholderThread_.join();
}

void DemuxSource::wakeStandIn() {
  // Taken so that the change cannot fall between the stand-in's look at the flags and its wait.
  { std::lock_guard lock(connectionMutex_); }
  connectionChanged_.notify_all();
}

void DemuxSource::emitFrame(SourceFrame&& frame) {
  std::lock_guard lock(sinkMutex_);
  sink_->onFrame(std::move(frame));
}

void DemuxSource::run() {
  // Back-off between attempts: quick after a session that worked, slower while nothing answers.
  double backoff = 0.5;
  while (!stop_) {
    MResult r;
    bool delivered = false;
    {
      Session session(*this);
      r = session.run();
      delivered = connected_.load();
    }
    if (stop_) break;
    connected_ = false;
    wakeStandIn();
    {
      std::lock_guard lock(sinkMutex_);
      sink_->onSourceState(false, r.message);
    }
    kv::log::warning(kLog, "source " + kv::log::RedactUrl(config_.url) + " lost: " + r.message);
    backoff = delivered ? 0.2 : std::min(backoff * 2, 5.0);
    const int64_t until = monotonicUs() + static_cast<int64_t>(backoff * 1e6);
    while (!stop_ && monotonicUs() < until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void DemuxSource::runPlaceholder() {
  int64_t next = clock_->now();
  while (!stop_) {
    const AVRational rate{lastRateNum_.load(), lastRateDen_.load()};
    const int64_t period = av_rescale(1000000, rate.den, rate.num);
    if (connected_) {
      {
        std::unique_lock lock(connectionMutex_);
        connectionChanged_.wait_for(lock, std::chrono::seconds(1), [this] { return !connected_ || stop_; });
      }
      next = clock_->now() + period;
      continue;
    }
    if (clock_->now() < next) {
      clock_->sleepUntil(next, std::chrono::milliseconds(20));
      continue;
    }
    SourceFrame f;
    f.captureTimeUs = next;
    f.video = BlackPicture(lastWidth_ & ~1, lastHeight_ & ~1);
    const int samples = static_cast<int>(av_rescale(kSampleRate, rate.den, rate.num));
    f.audio = SilentAudio(config_.channels, samples, kSampleRate);
    f.frameRate = rate;
    f.placeholder = true;
    next += period;
    if (clock_->now() - next > 500'000) next = clock_->now();
    if (connected_ || stop_) continue;
    emitFrame(std::move(f));
  }
}

}  // namespace kv::media
