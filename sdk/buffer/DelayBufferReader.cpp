// The delay buffer's reader: the segments, seen through one AVIOContext as the continuous TS
// stream they were cut from, demuxed once per buffer and decoded; seeks go through our own
// frame index (byte seek to the key frame, then decode and discard up to the frame).

#include "sdk/buffer/DelayBuffer.h"
#include "sdk/Clock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "platform/Log.h"
#include "platform/PrivateFile.h"
#include "sdk/buffer/BufferIndex.h"
#include "sdk/buffer/StreamDecoder.h"
#include "sdk/internal/DecodedAudioQueue.h"
#include "sdk/internal/Frame.h"

extern "C" {
#include <libavutil/time.h>
}

namespace kv::media {
namespace {

using namespace sbe;

class ReaderImpl final : public DelayBufferReader {
 public:
  ~ReaderImpl() override {
    for (auto& [seq, fd] : segFds_) ::close(fd);
  }

  MResult open(const std::string& path, double timeoutSec) {
    path_ = path;
    idx_.setPath(path);
    if (MResult r = waitForFirstPicture(timeoutSec); r.failed()) return r;
    pos_ = state_.segments.front().virtualBase;
    if (MResult r = openContainer(); r.failed()) return r;
    AVFormatContext* fc = fmt_.get();
    int v = av_find_best_stream(fc, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (v < 0) return MResult::Fail("the delay buffer " + path + " has no video stream");
    int a = av_find_best_stream(fc, AVMEDIA_TYPE_AUDIO, -1, v, nullptr, 0);
    MResult r = dec_.open(fc, v, a < 0 ? -1 : a);
    if (r.failed()) return r;
    auto streams = std::make_shared<CodedStreams>();
    streams->video = avcodec_parameters_alloc();
    if (!streams->video || avcodec_parameters_copy(streams->video, fc->streams[v]->codecpar) < 0)
      return MResult::Fail("avcodec_parameters_copy: out of memory");
    streams->videoTb = fc->streams[v]->time_base;
    if (a >= 0) {
      streams->audio = avcodec_parameters_alloc();
      if (!streams->audio || avcodec_parameters_copy(streams->audio, fc->streams[a]->codecpar) < 0)
        return MResult::Fail("avcodec_parameters_copy: out of memory");
      streams->audioTb = fc->streams[a]->time_base;
    }
    streams_ = std::move(streams);
    AVStream* vs = fc->streams[v];
    frameRate_ = av_guess_frame_rate(fc, vs, nullptr);
    if (frameRate_.num <= 0 || frameRate_.den <= 0) frameRate_ = {30000, 1001};
    streams_->frameRate = frameRate_;
    width_ = vs->codecpar->width;
    height_ = vs->codecpar->height;
    readDeadline_ = INT64_MAX;
    double in = 0, end = 0;
    Range(in, end);
    return Seek(in);
  }

  // A buffer just created has no frame yet: waits for its first one, until `timeoutSec` has
  // passed or the read is interrupted.
  MResult waitForFirstPicture(double timeoutSec) {
    int64_t deadline = monotonicUs() + static_cast<int64_t>(timeoutSec * 1e6);
    for (;;) {
      refreshIndex();
      // Something that is not our regular file where the log belongs is refused at once.
      if (!idx_.refused().empty()) return MResult::Fail("not a delay buffer: " + idx_.refused());
      // A log we read and cannot trust is refused at once; one not readable yet may be a
      // buffer being created.
      if (idx_.valid() && !state_.damage.empty()) return MResult::Fail("the delay buffer is damaged: " + state_.damage);
      if (idx_.valid() && !state_.segments.empty()) {
        const auto& recs = records(state_.segments.front().seq);
        if (!state_.damage.empty()) return MResult::Fail("the delay buffer is damaged: " + state_.damage);
        if (!recs.empty()) break;
      }
      if (interrupt_ || monotonicUs() >= deadline) {
        if (!state_.damage.empty()) return MResult::Fail("the delay buffer is damaged: " + state_.damage);
        if (!idx_.valid()) return MResult::Fail("no delay buffer at " + path_);
        return MResult::Fail("the delay buffer " + path_ + " holds no picture yet");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return MResult::Ok();
  }

  // The MPEG-TS demuxer over the buffer's segments, its streams probed.
  MResult openContainer() {
    constexpr int kIoSize = 188 * 256;
    avio_ = makeReadContext(kIoSize, this, &ReaderImpl::readPacket, &ReaderImpl::seekPacket);
    if (!avio_) return MResult::Fail("avio_alloc_context: out of memory");
    avio_->seekable = AVIO_SEEKABLE_NORMAL;

    AVFormatContext* fc = avformat_alloc_context();
    if (!fc) return MResult::Fail("avformat_alloc_context: out of memory");
    fc->pb = avio_.get();
    fc->flags |= AVFMT_FLAG_CUSTOM_IO;
    fc->interrupt_callback = {&ReaderImpl::interrupted, this};
    // One probe per buffer, of about a second of material: the streams are known from the
    // tables at the head of the first segment.
    // The demuxer reads probesize bytes before it returns from opening: never ask for more
    // than is on disk, or opening a live buffer would wait for the writer.
    int64_t onDisk = 0;
    for (const Segment& seg : state_.segments) {
      if (seg.size >= 0) {
        onDisk += seg.size;
      } else {
        int sfd = segmentFd(seg.seq);
        onDisk += sfd >= 0 ? readable(seg, sfd) : 0;
      }
      if (onDisk >= (4 << 20)) break;
    }
    fc->probesize = std::clamp<int64_t>(onDisk, 188 * 64, 4 << 20);
    fc->max_analyze_duration = AV_TIME_BASE;
    // Probing stops where the material ends instead of waiting for more from the writer.
    readDeadline_ = monotonicUs() + 400'000;
    const AVInputFormat* ts = av_find_input_format("mpegts");
    int rc = avformat_open_input(&fc, nullptr, ts, nullptr);
    if (rc < 0) return avFail("avformat_open_input", rc);
    fmt_.reset(fc);
    rc = avformat_find_stream_info(fc, nullptr);
    if (rc < 0) return avFail("avformat_find_stream_info", rc);
    return MResult::Ok();
  }

  void Range(double& in, double& end) override {
    refreshIndex();
    in = end = 0;
    if (state_.segments.empty()) return;
    in = state_.segments.front().startTimeUs / 1e6;
    end = endTimeUs() / 1e6;
  }

  bool Live() override {
    refreshIndex();
    return writerAlive();
  }

  MResult Seek(double time) override { return seekTo(static_cast<int64_t>(std::llround(time * 1e6)), false); }

  MResult ReadVideo(BufferVideoFrame& out, double waitSec) override {
    if (interrupt_.exchange(false)) return {1, "interrupted"};
    timedOut_ = false;
    readDeadline_ = waitSec < 0 ? INT64_MAX : monotonicUs() + static_cast<int64_t>(waitSec * 1e6);
    if (needResync_) {
      // A wait that gave up left the demuxer mid-packet: start again just after the last
      // picture delivered.
      MResult r = seekTo(lastTimeUs_, true);
      if (r.failed()) return r;
    }
    if (decoding_ && !decodeWanted_) {
      // Nobody looks at the pictures any more: those in the decoder are dropped, the stored
      // ones go on undecoded from the next packet.
      dec_.flushVideo();
      decoding_ = false;
    }
    AVPacketPtr pkt = makePacket();
    for (;;) {
      while (dec_.video.empty()) {
        int rc = av_read_frame(fmt_.get(), pkt.get());
        if (rc == AVERROR_EXIT || rc == AVERROR(EAGAIN)) {
          needResync_ = true;
          interrupt_ = false;
          return {1, timedOut_ ? "no picture yet" : "interrupted"};
        }
        if (fellBehind_) {
          // The material under us was deleted: go on from the oldest frame there is.
          fellBehind_ = false;
          double in = 0, end = 0;
          Range(in, end);
          MResult r = seekTo(static_cast<int64_t>(in * 1e6), false);
          if (r.failed()) return r;
          continue;
        }
        if (rc < 0) {
          if (!eofDrained_) {
            eofDrained_ = true;
            (void)dec_.feed(nullptr);  // draining: what cannot be decoded is skipped
            collectAudio();
            continue;
          }
          return MResult::Fail("end of the delay buffer", rc == AVERROR_EOF ? rc : AVERROR_EOF);
        }
        keepPacket(pkt.get());
        if (!decoding_ && pkt->stream_index == dec_.videoIndex()) {
          // Decoding starts again at a key frame, never between two.
          if (decodeWanted_ && (pkt->flags & AV_PKT_FLAG_KEY)) {
            decoding_ = true;
          } else {
            const bool given = storedPicture(pkt.get(), out);
            av_packet_unref(pkt.get());
            if (given) return MResult::Ok();
            continue;
          }
        }
        (void)dec_.feed(pkt.get());  // a damaged packet is skipped; the next key frame recovers
        av_packet_unref(pkt.get());
        collectAudio();
      }
      AVFramePtr f = std::move(dec_.video.front());
      dec_.video.pop_front();
      int64_t pts90 = UnwrapPts(f->pts == AV_NOPTS_VALUE ? 0 : f->pts, ToPts90k(refTimeUs_));
      const FrameRecord* rec = findRecord(pts90);
      // At the live end a picture's bytes can be read before the writer has appended its
      // record: read the log again before falling back on an estimate (a network source's
      // arrival times stray from its own time line by tenths of a second within a segment).
      if (!rec) {
        refreshIndex();
        rec = findRecord(pts90);
      }
      int64_t timeUs = rec ? rec->timeUs : PtsToTimeUs(pts90);
      refTimeUs_ = timeUs;
      if (discarding_) {
        bool before = discardAfter_ ? timeUs <= targetUs_ : (rec ? pts90 < targetPts90_ : timeUs < targetUs_ - 1000);
        if (before) continue;
        discarding_ = false;
        // Landed between key frames: the packets read to get here belong to pictures never
        // shown, and a copy of the stream could not start with them; it resumes at the next
        // key frame instead.
        if (!(rec && (rec->flags & kKeyFrame))) {
          pending_.clear();
          resumeNext_ = true;
        }
      }
      current_ = std::move(f);
      out.frame = current_.get();
      out.time = timeUs / 1e6;
      out.captureTimeUs = rec ? rec->captureUs : estimateCapture(timeUs);
      out.keyFrame = rec ? (rec->flags & kKeyFrame) : false;
      out.coded = std::make_shared<CodedMedia>();
      out.coded->streams = streams_;
      out.coded->packets = std::move(pending_);
      pending_.clear();
      lastTimeUs_ = timeUs;
      return MResult::Ok();
    }
  }

  AVFrame* ReadAudio(double& time) override {
    if (audioOut_.depth() == 0) return nullptr;
    currentAudio_ = audioOut_.pop(time);
    return currentAudio_.get();
  }

  bool HasAudio() const override { return dec_.audioIndex() >= 0; }
  int VideoWidth() const override { return width_; }
  int VideoHeight() const override { return height_; }
  AVRational FrameRate() const override { return frameRate_; }
  int AudioChannels() const override { return dec_.audioChannels(); }
  int AudioSampleRate() const override { return dec_.audioRate(); }
  uint64_t DroppedAudioFrames() const override { return audioOut_.dropped(); }
  void Interrupt() override { interrupt_ = true; }
  void SetDecodePictures(bool on) override { decodeWanted_ = on; }
  uint64_t DecodedPictures() const override { return dec_.decodedPictures(); }

 private:
  // ---- index
  void refreshIndex() { idx_.refresh(); }
  bool writerAlive() { return idx_.writerAlive(); }
  const Segment* segmentBySeq(int64_t seq) const { return idx_.segmentBySeq(seq); }
  const std::vector<FrameRecord>& records(int64_t seq) { return idx_.records(seq); }
  int64_t endTimeUs() { return idx_.endTimeUs(); }

  int64_t estimateCapture(int64_t timeUs) {
    auto it = std::upper_bound(state_.segments.begin(), state_.segments.end(), timeUs,
                               [](int64_t v, const Segment& s) { return v < s.startTimeUs; });
    if (it == state_.segments.begin()) return 0;
    --it;
    return it->startCaptureUs + (timeUs - it->startTimeUs);
  }

  const FrameRecord* findRecord(int64_t pts90) {
    // Look near the cursor first: frames come in order.
    for (int pass = 0; pass < 2; ++pass) {
      auto it = std::lower_bound(state_.segments.begin(), state_.segments.end(), cursorSeq_,
                                 [](const Segment& s, int64_t v) { return s.seq < v; });
      for (int k = 0; k < 3 && it != state_.segments.end(); ++k, ++it) {
        const auto& recs = records(it->seq);
        for (const FrameRecord& r : recs) {
          if ((r.pts90k - pts90) % kPtsWrap == 0) {
            cursorSeq_ = it->seq;
            return &r;
          }
        }
      }
      if (state_.segments.empty()) break;
      // Lost track (a compaction, or a resync): find the segment by time.
      int64_t t = PtsToTimeUs(pts90);
      auto s = std::upper_bound(state_.segments.begin(), state_.segments.end(), t,
                                [](int64_t v, const Segment& seg) { return v < seg.startTimeUs; });
      if (s != state_.segments.begin()) --s;
      if (s->seq == cursorSeq_) break;
      cursorSeq_ = s->seq;
    }
    return nullptr;
  }

  MResult seekTo(int64_t tUs, bool after) {
    refreshIndex();
    if (!state_.damage.empty()) return MResult::Fail("the delay buffer is damaged: " + state_.damage);
    if (state_.segments.empty()) return MResult::Fail("the delay buffer is empty");
    tUs = std::max(tUs, state_.segments.front().startTimeUs);
    auto it = std::upper_bound(state_.segments.begin(), state_.segments.end(), tUs,
                               [](int64_t v, const Segment& s) { return v < s.startTimeUs; });
    if (it != state_.segments.begin()) --it;
    // The newest segment may have no frame on disk yet: use the one before.
    while (records(it->seq).empty() && it != state_.segments.begin()) --it;
    const auto& recs = records(it->seq);
    if (recs.empty()) return MResult::Fail("the delay buffer holds no picture yet");
    // The frame shown at tUs: the latest position not after it (records are in decode order,
    // which differs from the positions' order when a stored stream has B-frames). A
    // millisecond of slack keeps a position computed in seconds on its own frame.
    size_t target = 0;
    for (size_t i = 0; i < recs.size(); ++i)
      if (recs[i].timeUs <= tUs + 1000 && recs[i].timeUs >= recs[target].timeUs) target = i;
    size_t key = target;
    while (key > 0 && !(recs[key].flags & kKeyFrame)) --key;
    int64_t offset = it->virtualBase + recs[key].offset;
    targetUs_ = after ? tUs : recs[target].timeUs;
    targetPts90_ = recs[target].pts90k;
    discardAfter_ = after;
    discarding_ = true;
    refTimeUs_ = recs[key].timeUs;
    cursorSeq_ = it->seq;
    int64_t segSeq = it->seq;
    (void)segSeq;
    needResync_ = false;
    eofDrained_ = false;
    fellBehind_ = false;
    // A wait that gave up (while probing, or a timed-out read) leaves its error in the I/O
    // context, where it would later be reported in place of the real end of the buffer.
    avio_->error = 0;
    avio_->eof_reached = 0;
    int rc = av_seek_frame(fmt_.get(), -1, offset, AVSEEK_FLAG_BYTE);
    if (rc < 0) return avFail("av_seek_frame", rc);
    dec_.flush();
    audioOut_.clear();
    pending_.clear();
    resumeNext_ = true;
    return MResult::Ok();
  }

  // A stored picture read while pictures are not decoded: gives it in `out` with the packets
  // read since the one before, unless it lies before where a seek asked to land.
  bool storedPicture(const AVPacket* pkt, BufferVideoFrame& out) {
    const int64_t ts = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
    const int64_t pts90 = UnwrapPts(ts == AV_NOPTS_VALUE ? 0 : ts, ToPts90k(refTimeUs_));
    const FrameRecord* rec = findRecord(pts90);
    if (!rec) {
      refreshIndex();
      rec = findRecord(pts90);
    }
    const int64_t timeUs = rec ? rec->timeUs : PtsToTimeUs(pts90);
    refTimeUs_ = timeUs;
    // Stored pictures come in decoding order, ahead of their showing by the stream's
    // reordering: each takes the place of its decoding, so that places only go forward and the
    // copy leaves at the pace of its DTS, as a decoder would take it.
    int64_t reorderUs = 0;
    if (pkt->pts != AV_NOPTS_VALUE && pkt->dts != AV_NOPTS_VALUE && pkt->pts > pkt->dts)
      reorderUs = av_rescale_q(pkt->pts - pkt->dts, streams_->videoTb, AVRational{1, 1000000});
    const int64_t placeUs = timeUs - reorderUs;
    const bool key = rec ? (rec->flags & kKeyFrame) != 0 : (pkt->flags & AV_PKT_FLAG_KEY) != 0;
    if (discarding_) {
      // A resync goes on just after the last picture given; a seek lands on the first picture
      // shown at or after its target.
      const bool before = discardAfter_ ? placeUs <= targetUs_ : timeUs < targetUs_ - 1000;
      if (before) return false;
      discarding_ = false;
      if (key && !pending_.empty() && pending_.back().video) {
        // What was read on the way belongs to no picture given.
        CodedPacket landing = std::move(pending_.back());
        landing.resume = true;
        pending_.clear();
        pending_.push_back(std::move(landing));
      } else {
        // Between key frames: a copy resumes at the next one (as after a decoded seek).
        pending_.clear();
        resumeNext_ = true;
      }
    }
    current_.reset();
    out.frame = nullptr;
    out.time = placeUs / 1e6;
    out.captureTimeUs = (rec ? rec->captureUs : estimateCapture(timeUs)) - reorderUs;
    out.keyFrame = key;
    out.coded = std::make_shared<CodedMedia>();
    out.coded->streams = streams_;
    out.coded->packets = std::move(pending_);
    pending_.clear();
    lastTimeUs_ = placeUs;
    return true;
  }

  // Keeps a reference to a stored packet of either stream for the picture being read.
  void keepPacket(const AVPacket* pkt) {
    const bool video = pkt->stream_index == dec_.videoIndex();
    if (!video && pkt->stream_index != dec_.audioIndex()) return;
    CodedPacket c;
    c.packet = makePacket();
    if (!c.packet || av_packet_ref(c.packet.get(), pkt) < 0) {
      // Without this packet what follows cannot be copied as it is.
      resumeNext_ = true;
      return;
    }
    c.video = video;
    c.seq = nextSeq_++;
    c.resume = std::exchange(resumeNext_, false);
    pending_.push_back(std::move(c));
  }

  void collectAudio() {
    int ai = dec_.audioIndex();
    if (ai < 0) return;
    while (!dec_.audio.empty()) {
      AVFramePtr f = std::move(dec_.audio.front());
      dec_.audio.pop_front();
      int64_t pts90 = UnwrapPts(f->pts == AV_NOPTS_VALUE ? 0 : f->pts, ToPts90k(refTimeUs_));
      int64_t t = PtsToTimeUs(pts90);
      int64_t endT = t + static_cast<int64_t>(f->nb_samples) * 1'000'000 / std::max(1, f->sample_rate);
      if (discarding_ && endT <= targetUs_) continue;
      audioOut_.push(static_cast<double>(t) / 1e6, std::move(f));
    }
  }

  // ---- I/O over the segments
  int segmentFd(int64_t seq) {
    auto it = segFds_.find(seq);
    if (it != segFds_.end()) return it->second;
    int fd = kv::files::openOwnFileForReading(SegmentPath(path_, seq));
    if (fd < 0) return -1;
    // Keep a few: the one being read, and the next ones at the live end.
    while (segFds_.size() >= 4) {
      ::close(segFds_.begin()->second);
      segFds_.erase(segFds_.begin());
    }
    segFds_[seq] = fd;
    return fd;
  }

  // The segment holding byte `pos` of the concatenated stream, as a copy: a refresh of the
  // index rebuilds the list, and nothing may point into it across one.
  std::optional<Segment> segmentAt(int64_t pos) const {
    auto it = std::upper_bound(state_.segments.begin(), state_.segments.end(), pos,
                               [](int64_t v, const Segment& s) { return v < s.virtualBase; });
    if (it == state_.segments.begin()) return std::nullopt;
    return *(it - 1);
  }

  // Where the segment after `seq` begins, or nothing when `seq` is the last one listed.
  std::optional<int64_t> nextBase(int64_t seq) const {
    auto it = std::upper_bound(state_.segments.begin(), state_.segments.end(), seq,
                               [](int64_t v, const Segment& s) { return v < s.seq; });
    if (it == state_.segments.end()) return std::nullopt;
    return it->virtualBase;
  }

  int64_t readable(const Segment& s, int fd) {
    if (s.size >= 0) return s.size;
    struct stat st {};
    if (::fstat(fd, &st) != 0) return 0;
    return st.st_size / 188 * 188;
  }

  static int readPacket(void* opaque, uint8_t* buf, int size) {
    return static_cast<ReaderImpl*>(opaque)->read(buf, size);
  }

  int read(uint8_t* buf, int size) {
    int64_t lastRefresh = 0;
    for (;;) {
      if (interrupt_) return AVERROR_EXIT;
      if (!state_.damage.empty()) return AVERROR(EIO);
      const std::optional<Segment> s = segmentAt(pos_);
      if (!s) {
        fellBehind_ = true;
        return AVERROR(EIO);
      }
      int fd = segmentFd(s->seq);
      if (fd < 0) {
        refreshIndex();
        if (segmentBySeq(s->seq)) return AVERROR(EIO);  // listed but unreadable
        fellBehind_ = true;
        return AVERROR(EIO);
      }
      int64_t local = pos_ - s->virtualBase;
      int64_t avail = readable(*s, fd);
      if (local < avail) {
        ssize_t n = ::pread(fd, buf, static_cast<size_t>(std::min<int64_t>(size, avail - local)), local);
        if (n <= 0) return AVERROR(EIO);
        pos_ += n;
        return static_cast<int>(n);
      }
      if (const std::optional<int64_t> next = nextBase(s->seq)) {
        // The log's positions increase (the index refuses one whose do not), so this moves on.
        pos_ = std::max(pos_, *next);
        continue;
      }
      // At the live end: wait for the writer, unless it is gone.
      int64_t now = monotonicUs();
      if (now - lastRefresh > 5'000) {
        lastRefresh = now;
        size_t before = state_.segments.size();
        refreshIndex();
        if (state_.segments.size() != before) continue;
        if (!writerAlive()) {
          const std::optional<Segment> last = segmentAt(pos_);
          if (last && !nextBase(last->seq) && pos_ - last->virtualBase >= readable(*last, segmentFd(last->seq)))
            return AVERROR_EOF;
          continue;
        }
      }
      if (now >= readDeadline_) {
        timedOut_ = true;
        return AVERROR_EXIT;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  static int64_t seekPacket(void* opaque, int64_t offset, int whence) {
    auto* self = static_cast<ReaderImpl*>(opaque);
    whence &= ~AVSEEK_FORCE;
    if (whence == AVSEEK_SIZE) {
      if (self->state_.segments.empty()) return -1;
      const Segment& last = self->state_.segments.back();
      int fd = self->segmentFd(last.seq);
      return last.virtualBase + (fd >= 0 ? self->readable(last, fd) : 0);
    }
    if (whence == SEEK_SET) self->pos_ = offset;
    else if (whence == SEEK_CUR) self->pos_ += offset;
    else return -1;
    return self->pos_;
  }

  static int interrupted(void* opaque) { return static_cast<ReaderImpl*>(opaque)->interrupt_.load() ? 1 : 0; }

  std::string path_;
  IndexView idx_;
  LogState& state_ = idx_.state;
  std::map<int64_t, int> segFds_;

  AVIOContextPtr avio_;    // outlives fmt_, which reads through it
  AVFormatInputPtr fmt_;
  StreamDecoder dec_;
  int64_t pos_ = 0;
  std::atomic<bool> interrupt_{false};
  bool timedOut_ = false;
  bool needResync_ = false;
  bool fellBehind_ = false;
  bool eofDrained_ = false;
  int64_t readDeadline_ = INT64_MAX;

  bool discarding_ = false;
  bool discardAfter_ = false;
  int64_t targetUs_ = 0;
  int64_t targetPts90_ = 0;
  int64_t refTimeUs_ = 0;
  int64_t lastTimeUs_ = 0;
  int64_t cursorSeq_ = 0;

  AVFramePtr current_;
  AVFramePtr currentAudio_;
  std::shared_ptr<CodedStreams> streams_;
  std::vector<CodedPacket> pending_;  // stored packets read since the last picture given out
  uint64_t nextSeq_ = 0;
  bool resumeNext_ = true;
  bool decodeWanted_ = true;  // SetDecodePictures
  bool decoding_ = true;      // pictures are decoded now (from a key frame on)
  // The player takes audio as it presents pictures; a reader run without one keeps only the
  // last few seconds.
  DecodedAudioQueue audioOut_{400};
  int width_ = 0, height_ = 0;
  AVRational frameRate_{30000, 1001};
};

}  // namespace

std::unique_ptr<DelayBufferReader> DelayBufferReader::Open(const std::string& path, double openTimeoutSec,
                                                           MResult& result) {
  auto r = std::make_unique<ReaderImpl>();
  result = r->open(path, openTimeoutSec);
  if (result.failed()) return nullptr;
  return r;
}

}  // namespace kv::media
