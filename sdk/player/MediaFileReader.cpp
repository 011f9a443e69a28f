/*
 * Demuxes and decodes a file on demand. ReadVideo pulls packets until a picture comes out, and the
 * audio met on the way is queued for ReadAudio, which never reads the file itself. Seek jumps to a
 * point the decoder can start from and begins a discard phase, in which ReadVideo decodes forward
 * to the requested time. Times handed out are seconds from the video stream's start. open has to
 * succeed before any reading or seeking, because those use the streams it finds.
 */
#include "sdk/player/MediaFileReader.h"

#include <atomic>
#include <deque>

#include "sdk/buffer/StreamDecoder.h"
#include "sdk/internal/DecodedAudioQueue.h"
#include "sdk/live/LiveSource.h"

namespace kv::media {
namespace {

class FileReader final : public DelayBufferReader {
 public:
  MResult open(const std::string& path, bool recalc) {
    AVFormatContext* fc = avformat_alloc_context();
    if (!fc) return MResult::Fail("avformat_alloc_context: out of memory");
    // Set before opening, so that a blocked open can be interrupted too. The callback keeps a raw
    // pointer to this object, which therefore must stay at one address.
    fc->interrupt_callback = {&FileReader::interrupted, this};
    int rc = avformat_open_input(&fc, path.c_str(), nullptr, nullptr);
    // On failure avformat_open_input frees the context itself, so fmt_ takes ownership only after
    // success.
    if (rc < 0) return MResult::Fail("cannot open " + path + ": " + avErrorText(rc), rc);
    fmt_.reset(fc);
    rc = avformat_find_stream_info(fc, nullptr);
    if (rc < 0) return avFail("avformat_find_stream_info", rc);
    int v = av_find_best_stream(fc, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (v < 0) return MResult::Fail(path + " has no video stream");
    int a = av_find_best_stream(fc, AVMEDIA_TYPE_AUDIO, -1, v, nullptr, 0);
    MResult r = dec_.open(fc, v, a < 0 ? -1 : a);
    if (r.failed()) return r;
    vs_ = fc->streams[v];
    as_ = a >= 0 ? fc->streams[a] : nullptr;
    frameRate_ = av_guess_frame_rate(fc, vs_, nullptr);
    if (frameRate_.num <= 0 || frameRate_.den <= 0) frameRate_ = {25, 1};
    startPts_ = vs_->start_time != AV_NOPTS_VALUE ? vs_->start_time : 0;
    double frameSec = av_q2d(av_inv_q(frameRate_));
    if (vs_->duration > 0) durationSec_ = vs_->duration * av_q2d(vs_->time_base);
    else if (fc->duration > 0) durationSec_ = fc->duration / double(AV_TIME_BASE);
    // Measuring moves the read position to the end of the file; the Seek(0) below brings it back.
    // If measuring gives nothing, the header's duration stays.
    if (recalc || durationSec_ <= 0) {
      double measured = measureDuration(frameSec);
      if (measured > 0) durationSec_ = measured;
    }
    return Seek(0);
  }

  void Range(double& in, double& end) override {
    in = 0;
    end = durationSec_;
  }
  bool Live() override { return false; }

  MResult Seek(double time) override {
    time = std::clamp(time, 0.0, std::max(0.0, durationSec_));
    // From seconds to the stream's units: with a time base of 1/90000 and a start of 3600, 2 s
    // becomes 183600.
    int64_t ts = startPts_ + static_cast<int64_t>(std::llround(time / av_q2d(vs_->time_base)));
    int rc = av_seek_frame(fmt_.get(), vs_->index, ts, AVSEEK_FLAG_BACKWARD);
    if (rc < 0) rc = av_seek_frame(fmt_.get(), vs_->index, startPts_, AVSEEK_FLAG_BACKWARD);
    if (rc < 0) return avFail("av_seek_frame", rc);
    // Frames decoded before the jump must not surface after it, so the decoder and the audio queue
    // are emptied together.
    dec_.flush();
    audioOut_.clear();
    targetSec_ = time;
    discarding_ = true;
    pending_.reset();
    eof_ = false;
    needResync_ = false;
    return MResult::Ok();
  }

  MResult ReadVideo(BufferVideoFrame& out, double /*waitSec*/) override {
    // The exchange uses up the request, so one Interrupt ends one read and the next call goes on
    // normally.
    if (interrupt_.exchange(false)) return {1, "interrupted"};
    // At 25 fps, after a picture at 2.00 s the target is 2.0404 s: the picture at 2.04 is held as
    // the last one before it, and is delivered when 2.08 arrives.
    if (needResync_) {
      // An interrupted read may have left the demuxer mid-packet: go on after the last picture.
      MResult r = Seek(lastTime_ + 1.01 * av_q2d(av_inv_q(frameRate_)));
      if (r.failed()) return r;
    }
    AVPacketPtr pkt = makePacket();
    const double half = 0.5 * av_q2d(av_inv_q(frameRate_));
    for (;;) {
      while (dec_.video.empty()) {
        if (eof_) {
          // The frame held back while discarding is the last one at or before the target.
          if (pending_) return deliver(std::move(pending_), out);
          return MResult::Fail("end of file", AVERROR_EOF);
        }
        int rc = av_read_frame(fmt_.get(), pkt.get());
        if (rc == AVERROR_EXIT) {
          interrupt_ = false;
          needResync_ = true;
          return {1, "interrupted"};
        }
        // Any other error counts as the end of the file, and eof_ holds until the next Seek.
        if (rc < 0) {
          (void)dec_.feed(nullptr);  // draining: what cannot be decoded is skipped
          eof_ = true;
        } else {
          (void)dec_.feed(pkt.get());  // a damaged packet is skipped; the next key frame recovers
          av_packet_unref(pkt.get());
        }
        collectAudio();
      }
      AVFramePtr f = std::move(dec_.video.front());
      dec_.video.pop_front();
      if (discarding_) {
        // Keep the last picture at or before the target; deliver it once the next one shows
        // it was the right one.
        double t = timeOf(f.get());
        if (t <= targetSec_ + 0.001) {
          pending_ = std::move(f);
          continue;
        }
        discarding_ = false;
        // The picture past the target goes back to the front of the queue for the next call. With
        // nothing held, the target lies before the first picture decoded, and that one is
        // delivered instead.
        if (pending_) {
          dec_.video.push_front(std::move(f));
          return deliver(std::move(pending_), out);
        }
      }
      (void)half;
      return deliver(std::move(f), out);
    }
  }

  AVFrame* ReadAudio(double& time) override {
    if (audioOut_.depth() == 0) return nullptr;
    // The member keeps the frame alive, so the returned pointer is good until a later call pops
    // another frame.
    currentAudio_ = audioOut_.pop(time);
    return currentAudio_.get();
  }

  bool HasAudio() const override { return dec_.audioIndex() >= 0; }
  int VideoWidth() const override { return vs_->codecpar->width; }
  int VideoHeight() const override { return vs_->codecpar->height; }
  AVRational FrameRate() const override { return frameRate_; }
  int AudioChannels() const override { return dec_.audioChannels(); }
  int AudioSampleRate() const override { return dec_.audioRate(); }
  bool StorableAsItComes() const override {
    return kv::media::StorableAsItComes(vs_->codecpar, as_ && dec_.audioIndex() >= 0 ? as_->codecpar : nullptr);
  }
  uint64_t DroppedAudioFrames() const override { return audioOut_.dropped(); }
  uint64_t DecodedPictures() const override { return dec_.decodedPictures(); }
  void Interrupt() override { interrupt_ = true; }

 private:
  double timeOf(const AVFrame* f) const {
    int64_t pts = f->pts == AV_NOPTS_VALUE ? startPts_ : f->pts;
    return (pts - startPts_) * av_q2d(vs_->time_base);
  }

  // out.frame is borrowed from current_ and stays valid only until the next picture is delivered.
  MResult deliver(AVFramePtr f, BufferVideoFrame& out) {
    discarding_ = false;
    current_ = std::move(f);
    out.frame = current_.get();
    out.time = timeOf(current_.get());
    lastTime_ = out.time;
    out.captureTimeUs = 0;
    out.keyFrame = current_->key_frame;
    return MResult::Ok();
  }

  void collectAudio() {
    while (!dec_.audio.empty()) {
      AVFramePtr f = std::move(dec_.audio.front());
      dec_.audio.pop_front();
      int64_t start = as_->start_time != AV_NOPTS_VALUE ? as_->start_time : 0;
      double t = f->pts == AV_NOPTS_VALUE ? 0 : (f->pts - start) * av_q2d(as_->time_base);
      // Both streams share the container's clock: shift by the video's start.
      t += (start * av_q2d(as_->time_base)) - startPts_ * av_q2d(vs_->time_base);
      double endT = t + double(f->nb_samples) / std::max(1, f->sample_rate);
      // A frame that straddles the target is kept whole: for a target of 2.00 s, one from 1.99 to
      // 2.01 stays, while one ending at 2.00 goes.
      if (discarding_ && endT <= targetSec_) continue;
      audioOut_.push(t, std::move(f));
    }
  }

  // The time just after the last picture, from the packets near the end of the file.
  double measureDuration(double frameSec) {
    AVFormatContext* fc = fmt_.get();
    int64_t size = avio_size(fc->pb);
    if (size <= 0) return 0;
    // Only the last 4 MiB are scanned, which spares reading a long file through.
    int64_t from = std::max<int64_t>(0, size - (4 << 20));
    if (av_seek_frame(fc, -1, from, AVSEEK_FLAG_BYTE) < 0) return 0;
    AVPacketPtr pkt = makePacket();
    int64_t last = AV_NOPTS_VALUE;
    while (av_read_frame(fc, pkt.get()) >= 0) {
      // Packets come in decoding order, so with reordered pictures the last packet need not have
      // the highest timestamp.
      if (pkt->stream_index == vs_->index && pkt->pts != AV_NOPTS_VALUE)
        last = std::max(last == AV_NOPTS_VALUE ? pkt->pts : last, pkt->pts);
      av_packet_unref(pkt.get());
    }
    if (last == AV_NOPTS_VALUE) return 0;
    // One frame is added for the time the last picture is shown: (900000 - 3600) / 90000 + 0.04 =
    // 10 s at 25 fps.
    return (last - startPts_) * av_q2d(vs_->time_base) + frameSec;
  }

  // FFmpeg polls this during blocking I/O; a 1 makes the call give up with AVERROR_EXIT, which
  // ReadVideo handles.
  static int interrupted(void* opaque) { return static_cast<FileReader*>(opaque)->interrupt_.load() ? 1 : 0; }

  // Owns the streams vs_ and as_ point into. Declared before dec_, it is destroyed after it.
  AVFormatInputPtr fmt_;
  StreamDecoder dec_;
  AVStream* vs_ = nullptr;
  AVStream* as_ = nullptr;
  AVRational frameRate_{25, 1};
  int64_t startPts_ = 0;
  double durationSec_ = 0;
  std::atomic<bool> interrupt_{false};
  bool eof_ = false;
  bool needResync_ = false;
  double lastTime_ = 0;
  bool discarding_ = false;
  double targetSec_ = 0;
  AVFramePtr pending_;
  AVFramePtr current_;
  AVFramePtr currentAudio_;
  DecodedAudioQueue audioOut_{400};
};

}  // namespace

// Returns null on failure, with the reason in result; on success the reader is already positioned
// at the start.
std::unique_ptr<DelayBufferReader> OpenMediaFileReader(const std::string& path, bool recalcDuration,
                                                       MResult& result) {
  auto r = std::make_unique<FileReader>();
  result = r->open(path, recalcDuration);
  if (result.failed()) return nullptr;
  return r;
}

}  // namespace kv::media
