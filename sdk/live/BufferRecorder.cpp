#include "sdk/live/BufferRecorder.h"
#include "sdk/Clock.h"
#include "sdk/live/StandInFrames.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

#include "platform/Log.h"
#include "platform/ThreadName.h"

extern "C" {
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

namespace kv::media {

namespace {

const char* kLog = "live.buffer";
constexpr AVRational kStoreTb{1, 90000};
constexpr int kSampleRate = 48000;

bool sameStreams(const PassthroughStreams& a, const PassthroughStreams& b) {
  auto same = [](const AVCodecParameters* x, const AVCodecParameters* y) {
    if (!x || !y) return x == y;
    return x->codec_id == y->codec_id && x->width == y->width && x->height == y->height &&
           x->ch_layout.nb_channels == y->ch_layout.nb_channels && x->sample_rate == y->sample_rate;
  };
  // The muxer writes the ADTS headers of AAC that arrives without them from its configuration.
  const AVCodecParameters *x = a.audio.get(), *y = b.audio.get();
  if (x && y && (x->extradata_size != y->extradata_size ||
                 (x->extradata_size > 0 && std::memcmp(x->extradata, y->extradata, x->extradata_size) != 0)))
    return false;
  return same(a.video.get(), b.video.get()) && same(a.audio.get(), b.audio.get());
}

// ADTS framing for a raw AAC LC frame: the transport stream carries AAC that way, and the
// stored-as-is source's stream was set up for ADTS.
AVPacketPtr withAdts(const AVPacket* raw, int sampleRate, int channels) {
  static constexpr int kRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350};
  int rateIndex = -1;
  for (int i = 0; i < 13; ++i)
    if (kRates[i] == sampleRate) rateIndex = i;
  const int config = channels == 8 ? 7 : channels;
  if (rateIndex < 0 || config < 1 || config > 7) return {};
  const int length = raw->size + 7;
  if (length >= (1 << 13)) return {};
  AVPacketPtr out = makePacket();
  if (av_new_packet(out.get(), length) < 0) return {};
  uint8_t* h = out->data;
  h[0] = 0xFF;
  h[1] = 0xF1;  // MPEG-4, no CRC
  h[2] = static_cast<uint8_t>((1 << 6) | (rateIndex << 2) | (config >> 2));  // AAC LC
  h[3] = static_cast<uint8_t>(((config & 3) << 6) | (length >> 11));
  h[4] = static_cast<uint8_t>((length >> 3) & 0xFF);
  h[5] = static_cast<uint8_t>(((length & 7) << 5) | 0x1F);
  h[6] = 0xFC;
  std::memcpy(h + 7, raw->data, static_cast<size_t>(raw->size));
  av_packet_copy_props(out.get(), raw);
  return out;
}

}  // namespace

// Encoders for the black and silence that stand in for a stored-as-is source while it is
// lost: the same codecs, picture size and audio layout as the source, so the buffer's streams
// carry on unchanged and the source's own packets follow again when it returns.
struct BufferRecorder::StandIn {
  AVCodecContextPtr video, audio;
  AVFramePtr black;
  AVAudioFifoPtr fifo;
  int64_t audioSamples = 0;  // sent to the encoder since audioStartUs
  int64_t audioStartUs = AV_NOPTS_VALUE;
  int audioRate = kSampleRate, audioChannels = 0;
  bool adts = false;

  MResult open(const AVCodecParameters* v, const AVCodecParameters* a, AVRational rate) {
    const AVCodec* codec = v->codec_id == AV_CODEC_ID_H264   ? avcodec_find_encoder_by_name("libx264")
                           : v->codec_id == AV_CODEC_ID_HEVC ? avcodec_find_encoder_by_name("libx265")
                                                             : avcodec_find_encoder(v->codec_id);
    if (!codec) return MResult::Fail(std::string("no encoder for ") + avcodec_get_name(v->codec_id));
    video.reset(avcodec_alloc_context3(codec));
    AVCodecContext* c = video.get();
    c->width = v->width;
    c->height = v->height;
    c->pix_fmt = AV_PIX_FMT_YUV420P;
    c->time_base = kStoreTb;
    c->framerate = rate;
    c->gop_size = std::max(1, static_cast<int>(std::ceil(av_q2d(rate))));
    c->max_b_frames = 0;
    c->bit_rate = 400000;
    c->thread_count = 1;
    if (v->codec_id == AV_CODEC_ID_H264 || v->codec_id == AV_CODEC_ID_HEVC) {
      av_opt_set(c->priv_data, "preset", "ultrafast", 0);
      av_opt_set(c->priv_data, "tune", "zerolatency", 0);
    }
    if (v->codec_id == AV_CODEC_ID_HEVC) av_opt_set(c->priv_data, "x265-params", "log-level=error", 0);
    KV_AV_CHECK(avcodec_open2(c, codec, nullptr));
    black = BlackPicture(v->width, v->height);
    if (!black) return MResult::Fail("stand-in picture: out of memory");
    if (a && (a->codec_id == AV_CODEC_ID_AAC || a->codec_id == AV_CODEC_ID_MP2)) {
      const AVCodec* ac = avcodec_find_encoder(a->codec_id);
      audioRate = a->sample_rate > 0 ? a->sample_rate : kSampleRate;
      audioChannels = std::clamp(a->ch_layout.nb_channels, 1, a->codec_id == AV_CODEC_ID_MP2 ? 2 : 8);
      if (ac) {
        audio.reset(avcodec_alloc_context3(ac));
        AVCodecContext* ae = audio.get();
        ae->sample_fmt = a->codec_id == AV_CODEC_ID_AAC ? AV_SAMPLE_FMT_FLTP : AV_SAMPLE_FMT_S16;
        ae->sample_rate = audioRate;
        ae->time_base = {1, audioRate};
        av_channel_layout_default(&ae->ch_layout, audioChannels);
        ae->bit_rate = 64000LL * audioChannels;
        if (avcodec_open2(ae, ac, nullptr) < 0) {
          audio.reset();  // pictures alone still keep the time line
        } else {
          fifo.reset(av_audio_fifo_alloc(ae->sample_fmt, audioChannels, audioRate));
          adts = a->codec_id == AV_CODEC_ID_AAC;
        }
      }
    }
    return MResult::Ok();
  }
};

int64_t RecordingVideoBitRateCeiling(int width, int height, double fps, int quality) {
  const double q = std::clamp(quality, 0, 80);
  return static_cast<int64_t>(width * static_cast<double>(height) * fps * (0.05 + 0.15 * q / 80.0));
}

struct BufferRecorder::Item {
  enum class Kind { Frame, Packet, Streams } kind = Kind::Frame;
  AVFramePtr video, audio;
  AVRational rate{25, 1};
  AVPacketPtr packet;
  bool isVideo = false;
  int generation = 0;
  int64_t captureTimeUs = 0;
  std::shared_ptr<const PassthroughStreams> streams;
};

struct BufferRecorder::Encoders {
  AVCodecContextPtr video, audio;
  int width = 0, height = 0;
  SwsContextPtr sws;
  AVAudioFifoPtr fifo;
  int64_t audioSamples = 0;        // samples handed to the FIFO since position 0
  int64_t audioPts = 0;            // samples sent to the encoder
  int encodedChannels = 0;         // channels of the AAC stream (live channels, or padded)
  int64_t lastVideoPts = AV_NOPTS_VALUE;
  std::map<int64_t, int64_t> captureByPts;  // frames inside the encoder
};

BufferRecorder::BufferRecorder(RecorderOptions options)
    : options_(std::move(options)),
      durationSec_(options_.buffer.durationSec),
      clock_(options_.clock ? options_.clock : Clock::system()) {
  options_.quality = std::clamp(options_.quality, 0, 80);
  options_.audioChannels = std::clamp(options_.audioChannels, 0, 16);
}

BufferRecorder::~BufferRecorder() { (void)stop(); }

void BufferRecorder::start() {
  std::lock_guard lock(mutex_);
  if (thread_.joinable() || stopping_) return;
  thread_ = std::thread([this] {
    platform::nameThisThread("kv-recorder");
    run();
  });
}

void BufferRecorder::countDrop(const char* what) {
  const uint64_t n = ++dropped_;
  // Every drop is counted; the log names the first and then every hundredth.
  if (n == 1 || n % 100 == 0)
    kv::log::writef(kv::log::Level::Warning, kLog, "buffer writer behind: %s dropped (%llu so far)", what,
                    static_cast<unsigned long long>(n));
}

void BufferRecorder::pushFrame(const SourceFrame& frame) {
  std::lock_guard lock(mutex_);
  if (stopping_ || streams_) return;  // packets of a stored-as-is source carry the recording
  if (!frame.video) return;           // a picture left undecoded: only its packets can be stored
  // The source's own stand-ins start only once it gives up on the connection; the recording
  // keeps its time line going by itself from the first missing frame (fillGap).
  if (frame.placeholder) return;
  if (queuedFrames_ >= kMaxQueuedFrames) {
    countDrop("frame");
    return;
  }
  Item item;
  item.kind = Item::Kind::Frame;
  item.video = refFrame(frame.video.get());
  item.audio = refFrame(frame.audio.get());
  item.rate = frame.frameRate;
  item.captureTimeUs = frame.captureTimeUs;
  queue_.push_back(std::move(item));
  ++queuedFrames_;
  cv_.notify_one();
}

void BufferRecorder::setPassthrough(std::shared_ptr<const PassthroughStreams> streams) {
  std::lock_guard lock(mutex_);
  if (stopping_) return;
  streams_ = streams;
  Item item;
  item.kind = Item::Kind::Streams;
  item.streams = std::move(streams);
  queue_.push_back(std::move(item));
  cv_.notify_one();
}

void BufferRecorder::pushPacket(const AVPacket* pkt, bool video, int64_t captureTimeUs, int generation) {
  std::lock_guard lock(mutex_);
  if (stopping_ || !streams_ || streams_->generation != generation) return;
  if (video && dropUntilKeyGeneration_ == generation) {
    if (!(pkt->flags & AV_PKT_FLAG_KEY)) {
      countDrop("video packet waiting for a key frame");
      return;
    }
    dropUntilKeyGeneration_ = -1;
  }
  if (queuedPackets_ >= kMaxQueuedPackets) {
    countDrop(video ? "video packet" : "audio packet");
    if (video) dropUntilKeyGeneration_ = generation;
    return;
  }
  Item item;
  item.kind = Item::Kind::Packet;
  item.packet = makePacket();
  if (av_packet_ref(item.packet.get(), pkt) < 0) {
    countDrop("packet (out of memory)");
    return;
  }
  item.isVideo = video;
  item.generation = generation;
  item.captureTimeUs = captureTimeUs;
  queue_.push_back(std::move(item));
  ++queuedPackets_;
  cv_.notify_one();
}

MResult BufferRecorder::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    cv_.notify_all();
  }
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(mutex_);
  return lastError_.empty() ? MResult::Ok() : MResult::Fail(lastError_);
}

double BufferRecorder::availableSeconds() const {
  std::lock_guard lock(mutex_);
  return writer_ ? writer_->AvailableSeconds() : lastAvailable_;
}

void BufferRecorder::setDurationSec(double seconds) {
  durationSec_ = seconds;
  std::lock_guard lock(mutex_);
  if (writer_) writer_->SetDurationSec(seconds);
}

std::string BufferRecorder::lastError() const {
  std::lock_guard lock(mutex_);
  if (lastError_.empty() && writer_) return writer_->WriteError();
  return lastError_;
}

uint64_t BufferRecorder::writeFailures() const {
  std::lock_guard lock(mutex_);
  return closedWriteFailures_ + (writer_ ? writer_->WriteFailures() : 0);
}

void BufferRecorder::fail(const std::string& message) {
  kv::log::error(kLog, message);
  std::lock_guard lock(mutex_);
  lastError_ = message;
}

InputLossState BufferRecorder::inputLoss() const {
  std::lock_guard lock(mutex_);
  return loss_;
}

void BufferRecorder::run() {
  for (;;) {
    Item item;
    bool got = false;
    {
      std::unique_lock lock(mutex_);
      cv_.wait_for(lock, std::chrono::milliseconds(40), [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty() && stopping_) break;  // stopping and drained
      if (!queue_.empty()) {
        item = std::move(queue_.front());
        queue_.pop_front();
        if (item.kind == Item::Kind::Frame) --queuedFrames_;
        if (item.kind == Item::Kind::Packet) --queuedPackets_;
        got = true;
      }
      idle_ = queue_.empty();
    }
    if (got) {
      if ((item.kind == Item::Kind::Frame && item.video) || (item.kind == Item::Kind::Packet && item.isVideo)) {
        lastArrivalUs_ = clock_->now();
        // How far a picture's capture time lies behind its coming here (decoding, the demuxer).
        arrivalLeadUs_ = std::max<int64_t>(0, lastArrivalUs_ - item.captureTimeUs);
      }
      process(item);
    }
    if (idle_) fillGap();
  }
  closeAll();
}

// Keeps the buffer's time line running while nothing comes from the source: black and silence
// from the frame after the last one stored, marked in the index as stand-ins.
void BufferRecorder::fillGap() {
  if (!writer_ || lastPictureUs_ == AV_NOPTS_VALUE || startUs_ == AV_NOPTS_VALUE) return;
  // Judged by when things came, not by their capture times: a source's first pictures may
  // carry capture times from before its probe ended.
  const int64_t now = clock_->now();
  if (!loss_.lost && now - lastArrivalUs_ < kLossAfterUs) return;
  if (!loss_.lost) {
    storedKey_ = false;  // the source's own pictures resume at a key frame
    heldSound_.clear();
    std::lock_guard lock(mutex_);
    loss_.lost = true;
    ++loss_.losses;
    loss_.lostAtUs = lastPictureUs_ + periodUs_;
    kv::log::writef(kv::log::Level::Warning, kLog, "input lost: recording black and silence (loss %llu)",
                    static_cast<unsigned long long>(loss_.losses));
  }
  // As far as the capture times of pictures arriving now would reach, less a margin.
  const int64_t reach = now - arrivalLeadUs_ - kStandInLagUs;
  writer_->SetStandIn(true);
  while (lastPictureUs_ + periodUs_ <= reach)
    if (!writeStandIn(lastPictureUs_ + periodUs_)) break;
  writer_->SetStandIn(false);
}

void BufferRecorder::markRegained(int64_t captureUs) {
  std::lock_guard lock(mutex_);
  if (!loss_.lost) return;
  loss_.lost = false;
  loss_.regainedAtUs = captureUs;
  kv::log::writef(kv::log::Level::Info, kLog, "input back after %.3f s of black",
                  static_cast<double>(captureUs - loss_.lostAtUs) / 1e6);
}

bool BufferRecorder::writeStandIn(int64_t captureUs) {
  if (!current_) {
    if (!enc_) return false;
    Item item;
    item.kind = Item::Kind::Frame;
    item.video = BlackPicture(enc_->width, enc_->height);
    item.audio = SilentAudio(options_.audioChannels, static_cast<int>(av_rescale(periodUs_, kSampleRate, 1000000)), kSampleRate);
    item.rate = av_make_q(1000000, static_cast<int>(std::max<int64_t>(periodUs_, 1)));
    item.captureTimeUs = captureUs;
    if (!item.video) return false;
    encodeFrame(item);
    lastPictureUs_ = captureUs;
    return true;
  }
  if (!storing_ || !storing_->video) return false;
  if (!standIn_) {
    auto standIn = std::make_unique<StandIn>();
    const AVRational rate = av_make_q(1000000, static_cast<int>(std::max<int64_t>(periodUs_, 1)));
    MResult r = standIn->open(storing_->video.get(), storing_->audio.get(), rate);
    if (r.failed()) {
      fail("stand-in pictures for the lost input: " + r.message);
      lastPictureUs_ = captureUs;  // do not try again for every frame
      return false;
    }
    standIn_ = std::move(standIn);
  }
  StandIn& si = *standIn_;
  lastPictureUs_ = captureUs;
  AVFramePtr pic = refFrame(si.black.get());
  const int64_t pts = av_rescale_q(captureUs - startUs_, AVRational{1, 1000000}, kStoreTb);
  pic->pts = pts;
  pic->pict_type = AV_PICTURE_TYPE_NONE;
  if (avcodec_send_frame(si.video.get(), pic.get()) < 0) return false;
  AVPacketPtr pkt = makePacket();
  while (avcodec_receive_packet(si.video.get(), pkt.get()) >= 0) {
    const int64_t capture = startUs_ + av_rescale_q(pkt->pts, kStoreTb, AVRational{1, 1000000});
    if (lastVideoDts_ == AV_NOPTS_VALUE || pkt->dts > lastVideoDts_) {
      lastVideoDts_ = pkt->dts;
      pkt->time_base = kStoreTb;
      // A failed write is counted and reported by the writer itself (WriteFailures).
      (void)writer_->WriteVideo(pkt.get(), capture);
    }
    av_packet_unref(pkt.get());
  }
  if (!si.audio) return true;
  // Silence up to the end of this picture's period, in whole encoder frames.
  if (si.audioStartUs == AV_NOPTS_VALUE) si.audioStartUs = captureUs;
  const int64_t want = av_rescale(captureUs + periodUs_ - si.audioStartUs, si.audioRate, 1000000);
  const int frameSize = si.audio->frame_size > 0 ? si.audio->frame_size : 1152;
  while (si.audioSamples + frameSize <= want) {
    AVFramePtr f = makeFrame();
    f->format = si.audio->sample_fmt;
    f->sample_rate = si.audioRate;
    f->nb_samples = frameSize;
    av_channel_layout_copy(&f->ch_layout, &si.audio->ch_layout);
    if (av_frame_get_buffer(f.get(), 0) < 0) return true;
    av_samples_set_silence(f->extended_data, 0, frameSize, si.audioChannels, si.audio->sample_fmt);
    const int64_t at = si.audioStartUs + av_rescale(si.audioSamples, 1000000, si.audioRate);
    f->pts = av_rescale_q(at - startUs_, AVRational{1, 1000000}, AVRational{1, si.audioRate});
    si.audioSamples += frameSize;
    if (avcodec_send_frame(si.audio.get(), f.get()) < 0) continue;
    while (avcodec_receive_packet(si.audio.get(), pkt.get()) >= 0) {
      AVPacketPtr out = si.adts ? withAdts(pkt.get(), si.audioRate, si.audioChannels) : AVPacketPtr(av_packet_clone(pkt.get()));
      av_packet_unref(pkt.get());
      if (!out) continue;
      out->pts = out->dts = av_rescale_q(out->pts, AVRational{1, si.audioRate}, kStoreTb);
      out->duration = av_rescale_q(out->duration, AVRational{1, si.audioRate}, kStoreTb);
      if (lastAudioDts_ != AV_NOPTS_VALUE && out->dts <= lastAudioDts_) continue;
      lastAudioDts_ = out->dts;
      out->time_base = kStoreTb;
      // A failed write is held in the writer's own error state, which the status reports.
      (void)writer_->WriteAudio(out.get(), startUs_ + av_rescale_q(out->pts, kStoreTb, AVRational{1, 1000000}));
    }
  }
  return true;
}

void BufferRecorder::process(Item& item) {
  switch (item.kind) {
    case Item::Kind::Streams: {
      // A new connection of a stored-as-is source: streams of the same kind go on in the open
      // buffer; anything else (or a switch to encoding) needs the buffer reopened.
      // A source that is encoded stays encoded into the same buffer (a reconnection changes nothing).
      const bool keep = writer_ && ((storing_ && item.streams && sameStreams(*item.streams, *storing_)) ||
                                    (!storing_ && !item.streams && enc_));
      if (writer_ && !keep) closeAll();
      current_ = item.streams;
      if (keep) storing_ = current_;
      storedKey_ = false;  // a new connection may begin mid-GOP
      heldSound_.clear();
      break;
    }
    case Item::Kind::Packet:
      if (current_ && item.generation == current_->generation) storePacket(item);
      break;
    case Item::Kind::Frame:
      if (!current_) encodeFrame(item);
      break;
  }
}

MResult BufferRecorder::openWriter(const AVCodecParameters* v, const AVCodecParameters* a, AVRational audioTb) {
  DelayBufferOptions opts = options_.buffer;
  opts.durationSec = durationSec_.load();
  // A reopen within one recording (the source changed its streams) continues the buffer.
  if (writerOpenedOnce_) opts.resetOnOpen = false;
  MResult result;
  auto writer = DelayBufferWriter::Open(opts, v, kStoreTb, a, audioTb, result);
  if (!writer) {
    retryAfterUs_ = monotonicUs() + 2'000'000;
    return result.failed() ? result : MResult::Fail("the delay buffer could not be opened");
  }
  writerOpenedOnce_ = true;
  std::lock_guard lock(mutex_);
  writer_ = std::move(writer);
  lastError_.clear();
  return MResult::Ok();
}

void BufferRecorder::storePacket(Item& item) {
  if (!writer_) {
    if (monotonicUs() < retryAfterUs_) {
      countDrop("packet (buffer not open)");
      return;
    }
    MResult r = openWriter(current_->video.get(), current_->audio.get(), kStoreTb);
    if (r.failed()) {
      fail("delay buffer: " + r.message);
      return;
    }
    storing_ = current_;
  }
  // Joining a stream mid-GOP: pictures before its next key frame cannot be decoded, so they are
  // not offered to the buffer at all (the buffer would refuse and count them). The sound before
  // it waits: the part that goes with the key frame's moment is stored after it.
  if (!storedKey_) {
    if (!item.isVideo) {
      holdSound(std::move(item));
      return;
    }
    if (!(item.packet->flags & AV_PKT_FLAG_KEY)) return;
    storedKey_ = true;
    writePacket(item);
    // A key frame older than the stand-ins is not stored: the sound waits for the next one.
    if (storedKey_) storeHeldSound(item.captureTimeUs);
    return;
  }
  writePacket(item);
}

void BufferRecorder::holdSound(Item&& item) {
  // A second of sound is more than any source sends ahead of its pictures; older sound cannot
  // go with the key frame still to come.
  constexpr int64_t kHoldUs = 1'000'000;
  heldSound_.push_back(std::move(item));
  while (heldSound_.size() > 1 && heldSound_.back().captureTimeUs - heldSound_.front().captureTimeUs > kHoldUs)
    heldSound_.pop_front();
}

// The held sound from the key frame's moment on, and the packet just before it: a sound
// decoder builds each packet's samples with the one before, so the first sound of the key
// frame's moment decodes whole only with it.
void BufferRecorder::storeHeldSound(int64_t keyCaptureUs) {
  std::deque<Item> held = std::move(heldSound_);
  heldSound_.clear();
  // FLV gives its sound packets no duration: the codec's frame then says how long one lasts.
  const AVCodecParameters* sound = current_->audio.get();
  const int64_t frameUs = sound && sound->frame_size > 0 && sound->sample_rate > 0
                              ? av_rescale(sound->frame_size, 1000000, sound->sample_rate)
                              : 0;
  for (Item& a : held) {
    const int64_t durationUs = a.packet->duration > 0
                                   ? av_rescale_q(a.packet->duration, current_->audioTb, AVRational{1, 1000000})
                                   : frameUs;
    if (a.captureTimeUs + durationUs < keyCaptureUs || a.captureTimeUs < startUs_) continue;
    // Sound the stand-ins' silence already covers from its start on is not stored over it.
    const int64_t at = av_rescale_q(a.captureTimeUs - startUs_, AVRational{1, 1000000}, kStoreTb);
    if (lastAudioDts_ != AV_NOPTS_VALUE && at <= lastAudioDts_) continue;
    writePacket(a);
  }
}

void BufferRecorder::writePacket(Item& item) {
  AVPacket* pkt = item.packet.get();
  if (startUs_ == AV_NOPTS_VALUE) startUs_ = item.captureTimeUs;
  if (lastPictureUs_ != AV_NOPTS_VALUE && item.captureTimeUs <= lastPictureUs_ && loss_.lost) {
    // Older than the stand-ins already written: it would fold the time line back.
    if (item.isVideo) storedKey_ = false;
    countDrop(item.isVideo ? "video packet older than the stand-ins" : "audio packet older than the stand-ins");
    return;
  }
  if (item.isVideo) {
    if (loss_.lost) {
      markRegained(item.captureTimeUs);
      standIn_.reset();  // the next loss starts its sound afresh
    }
    if (pkt->duration > 0) periodUs_ = std::clamp<int64_t>(av_rescale_q(pkt->duration, current_->videoTb, AVRational{1, 1000000}), 5'000, 200'000);
    lastPictureUs_ = std::max(lastPictureUs_ == AV_NOPTS_VALUE ? item.captureTimeUs : lastPictureUs_, item.captureTimeUs);
  }
  const AVRational srcTb = item.isVideo ? current_->videoTb : current_->audioTb;
  // The capture time carries the source's own spacing (it is derived from the packet's
  // timestamp), so retiming onto it keeps frame durations and A/V offsets exact.
  const int64_t pts = av_rescale_q(item.captureTimeUs - startUs_, AVRational{1, 1000000}, kStoreTb);
  int64_t dts = pts;
  if (pkt->pts != AV_NOPTS_VALUE && pkt->dts != AV_NOPTS_VALUE)
    dts = pts - av_rescale_q(pkt->pts - pkt->dts, srcTb, kStoreTb);
  int64_t& last = item.isVideo ? lastVideoDts_ : lastAudioDts_;
  if (last != AV_NOPTS_VALUE && dts <= last) dts = last + 1;
  last = dts;
  pkt->pts = std::max(pts, dts);
  pkt->dts = dts;
  pkt->duration = av_rescale_q(pkt->duration, srcTb, kStoreTb);
  pkt->time_base = kStoreTb;
  // A failed write is counted and reported by the writer itself (WriteFailures).
  (void)(item.isVideo ? writer_->WriteVideo(pkt, item.captureTimeUs) : writer_->WriteAudio(pkt, item.captureTimeUs));
}

MResult BufferRecorder::openEncoders(const AVFrame* video, AVRational rate) {
  auto enc = std::make_unique<Encoders>();
  const AVCodec* x264 = avcodec_find_encoder_by_name("libx264");
  if (!x264) return MResult::Fail("encoder libx264 not available");
  enc->video.reset(avcodec_alloc_context3(x264));
  AVCodecContext* v = enc->video.get();
  const double fps = rate.num > 0 && rate.den > 0 ? av_q2d(rate) : 25.0;
  v->width = enc->width = video->width;
  v->height = enc->height = video->height;
  v->pix_fmt = AV_PIX_FMT_YUV420P;
  v->time_base = kStoreTb;
  v->framerate = rate;
  v->sample_aspect_ratio = video->sample_aspect_ratio.num > 0 ? video->sample_aspect_ratio : AVRational{1, 1};
  v->gop_size = static_cast<int>(std::ceil(fps));
  v->max_b_frames = 0;
  v->thread_count = 2;
  v->color_range = AVCOL_RANGE_MPEG;
  v->colorspace = AVCOL_SPC_BT709;
  v->color_primaries = AVCOL_PRI_BT709;
  v->color_trc = AVCOL_TRC_BT709;
  const double q = options_.quality;
  const int64_t maxrate = RecordingVideoBitRateCeiling(video->width, video->height, fps, options_.quality);
  v->rc_max_rate = maxrate;
  v->rc_buffer_size = static_cast<int>(std::min<int64_t>(maxrate, INT32_MAX));
  av_opt_set(v->priv_data, "preset", options_.preset.c_str(), 0);
  av_opt_set(v->priv_data, "tune", "zerolatency", 0);
  av_opt_set_double(v->priv_data, "crf", 40.0 - q / 4.0, 0);
  KV_AV_CHECK(avcodec_open2(v, x264, nullptr));

  if (options_.audioChannels > 0) {
    const AVCodec* aac = avcodec_find_encoder(AV_CODEC_ID_AAC);
    if (!aac) return MResult::Fail("encoder aac not available");
    // Layouts the AAC encoder knows; other counts are padded to 16 silent-extra channels.
    int channels = options_.audioChannels;
    for (int attempt = 0; attempt < 2; ++attempt) {
      enc->audio.reset(avcodec_alloc_context3(aac));
      AVCodecContext* a = enc->audio.get();
      a->sample_fmt = AV_SAMPLE_FMT_FLTP;
      a->sample_rate = kSampleRate;
      a->time_base = {1, kSampleRate};
      if (channels == 16) {
        AVChannelLayout hexadecagonal = AV_CHANNEL_LAYOUT_HEXADECAGONAL;
        av_channel_layout_copy(&a->ch_layout, &hexadecagonal);
      } else {
        av_channel_layout_default(&a->ch_layout, channels);
      }
      a->bit_rate = 64000LL * channels;
      const int rc = avcodec_open2(a, aac, nullptr);
      if (rc >= 0) break;
      if (channels == 16) return avFail("avcodec_open2 (aac)", rc);
      channels = 16;
    }
    enc->encodedChannels = channels;
    enc->fifo.reset(av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, channels, kSampleRate / 10));
    if (!enc->fifo) return MResult::Fail("av_audio_fifo_alloc: out of memory");
  }

  AVCodecParametersPtr vpar = makeCodecParameters();
  AVCodecParametersPtr apar = enc->audio ? makeCodecParameters() : nullptr;
  avcodec_parameters_from_context(vpar.get(), enc->video.get());
  if (apar) avcodec_parameters_from_context(apar.get(), enc->audio.get());
  if (MResult r = openWriter(vpar.get(), apar.get(), AVRational{1, kSampleRate}); r.failed()) return r;
  enc_ = std::move(enc);
  encoding_ = true;
  kv::log::writef(kv::log::Level::Info, kLog, "recording %dx%d at %.3f fps, quality %d, %d audio channels",
                  video->width, video->height, fps, options_.quality, enc_->encodedChannels);
  return MResult::Ok();
}

void BufferRecorder::encodeFrame(Item& item) {
  if (!item.video) return;
  if (!enc_) {
    if (monotonicUs() < retryAfterUs_) {
      countDrop("frame (buffer not open)");
      return;
    }
    MResult r = openEncoders(item.video.get(), item.rate);
    if (r.failed()) {
      retryAfterUs_ = monotonicUs() + 2'000'000;
      fail("delay buffer: " + r.message);
      return;
    }
  }
  if (startUs_ == AV_NOPTS_VALUE) startUs_ = item.captureTimeUs;
  if (!writer_) return;
  if (lastPictureUs_ != AV_NOPTS_VALUE && item.captureTimeUs <= lastPictureUs_ && loss_.lost) {
    countDrop("frame older than the stand-ins");
    return;
  }
  if (item.rate.num > 0 && item.rate.den > 0)
    periodUs_ = std::clamp<int64_t>(av_rescale(1000000, item.rate.den, item.rate.num), 5'000, 200'000);
  if (!writer_->StandIn() && loss_.lost) markRegained(item.captureTimeUs);
  lastPictureUs_ = item.captureTimeUs;
  Encoders& e = *enc_;
  AVFramePtr pic;
  if (item.video->width != e.width || item.video->height != e.height || item.video->format != AV_PIX_FMT_YUV420P) {
    // A source that changed its picture size mid-recording is scaled to the recording's.
    pic = makeFrame();
    pic->format = AV_PIX_FMT_YUV420P;
    pic->width = e.width;
    pic->height = e.height;
    e.sws.reset(sws_getCachedContext(e.sws.release(), item.video->width, item.video->height,
                                     static_cast<AVPixelFormat>(item.video->format), e.width, e.height,
                                     AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr, nullptr));
    if (av_frame_get_buffer(pic.get(), 32) < 0 || !e.sws ||
        sws_scale(e.sws.get(), item.video->data, item.video->linesize, 0, item.video->height, pic->data, pic->linesize) <= 0) {
      // A picture lost is counted with the recorder's other dropped items.
      countDrop("picture (conversion failed)");
      return;
    }
  } else {
    pic = std::move(item.video);
  }
  int64_t pts = av_rescale_q(item.captureTimeUs - startUs_, AVRational{1, 1000000}, kStoreTb);
  if (e.lastVideoPts != AV_NOPTS_VALUE && pts <= e.lastVideoPts) pts = e.lastVideoPts + 1;
  e.lastVideoPts = pts;
  pic->pts = pts;
  pic->pict_type = AV_PICTURE_TYPE_NONE;
  e.captureByPts[pts] = item.captureTimeUs;
  if (avcodec_send_frame(e.video.get(), pic.get()) >= 0) writeEncoded(e.video.get(), true);
  feedAudio(item.audio.get(), item.captureTimeUs);
}

void BufferRecorder::feedAudio(const AVFrame* audio, int64_t captureTimeUs) {
  Encoders& e = *enc_;
  if (!e.audio) return;
  const int ch = e.encodedChannels;
  // Keep the audio on the pictures' time line: frames dropped upstream or a source without
  // audio would otherwise shift the sound against the picture.
  const int64_t expected = av_rescale(captureTimeUs - startUs_, kSampleRate, 1000000);
  const int64_t tolerance = kSampleRate / 25;
  if (e.audioSamples < expected - tolerance) {
    const int gap = static_cast<int>(std::min<int64_t>(expected - e.audioSamples, 2 * kSampleRate));
    std::vector<std::vector<float>> zeros(ch, std::vector<float>(gap, 0.0f));
    std::vector<void*> ptrs(ch);
    for (int c = 0; c < ch; ++c) ptrs[c] = zeros[c].data();
    av_audio_fifo_write(e.fifo.get(), ptrs.data(), gap);
    e.audioSamples += gap;
  }
  if (audio && audio->nb_samples > 0) {
    int skip = 0;
    if (e.audioSamples > expected + tolerance)
      skip = static_cast<int>(std::min<int64_t>(e.audioSamples - expected, audio->nb_samples));
    const int n = audio->nb_samples - skip;
    if (n > 0) {
      std::vector<float> zero(n, 0.0f);
      std::vector<void*> ptrs(ch);
      for (int c = 0; c < ch; ++c)
        ptrs[c] = c < audio->ch_layout.nb_channels ? reinterpret_cast<float*>(audio->extended_data[c]) + skip
                                                   : zero.data();
      av_audio_fifo_write(e.fifo.get(), ptrs.data(), n);
      e.audioSamples += n;
    }
  }
  const int frameSize = e.audio->frame_size > 0 ? e.audio->frame_size : 1024;
  while (av_audio_fifo_size(e.fifo.get()) >= frameSize) {
    AVFramePtr f = makeFrame();
    f->format = AV_SAMPLE_FMT_FLTP;
    f->sample_rate = kSampleRate;
    f->nb_samples = frameSize;
    av_channel_layout_copy(&f->ch_layout, &e.audio->ch_layout);
    if (av_frame_get_buffer(f.get(), 0) < 0) return;
    av_audio_fifo_read(e.fifo.get(), reinterpret_cast<void**>(f->extended_data), frameSize);
    f->pts = e.audioPts;
    e.audioPts += frameSize;
    if (avcodec_send_frame(e.audio.get(), f.get()) >= 0) writeEncoded(e.audio.get(), false);
  }
}

void BufferRecorder::writeEncoded(AVCodecContext* enc, bool video) {
  AVPacketPtr pkt = makePacket();
  while (avcodec_receive_packet(enc, pkt.get()) >= 0) {
    int64_t capture = 0;
    if (video) {
      auto& map = enc_->captureByPts;
      auto it = map.find(pkt->pts);
      capture = it != map.end() ? it->second : startUs_ + av_rescale_q(pkt->pts, kStoreTb, AVRational{1, 1000000});
      map.erase(map.begin(), it == map.end() ? map.lower_bound(pkt->pts) : std::next(it));
      pkt->time_base = kStoreTb;
      if (writer_) (void)writer_->WriteVideo(pkt.get(), capture);
    } else {
      capture = startUs_ + av_rescale(pkt->pts, 1000000, kSampleRate);
      pkt->time_base = AVRational{1, kSampleRate};
      if (writer_) (void)writer_->WriteAudio(pkt.get(), capture);  // failures: the writer's error state
    }
    av_packet_unref(pkt.get());
  }
}

void BufferRecorder::closeAll() {
  if (enc_) {
    if (enc_->video && avcodec_send_frame(enc_->video.get(), nullptr) >= 0) writeEncoded(enc_->video.get(), true);
    if (enc_->audio && avcodec_send_frame(enc_->audio.get(), nullptr) >= 0) writeEncoded(enc_->audio.get(), false);
    enc_.reset();
    encoding_ = false;
  }
  std::unique_ptr<DelayBufferWriter> writer;
  {
    std::lock_guard lock(mutex_);
    writer = std::move(writer_);
    if (writer) {
      lastAvailable_ = writer->AvailableSeconds();
      closedWriteFailures_ += writer->WriteFailures();
    }
  }
  if (writer) {
    MResult r = writer->Close();
    if (r.failed()) fail("closing the delay buffer: " + r.message);
    if (writer->DroppedPackets() > 0)
      kv::log::writef(kv::log::Level::Info, kLog, "delay buffer closed; %llu packets refused by the buffer",
                      static_cast<unsigned long long>(writer->DroppedPackets()));
  }
  storing_.reset();
  // Stand-ins are made in the codecs and sizes of the streams stored: new streams, new ones.
  standIn_.reset();
  storedKey_ = false;
  heldSound_.clear();
  lastVideoDts_ = lastAudioDts_ = AV_NOPTS_VALUE;
}

}  // namespace kv::media
