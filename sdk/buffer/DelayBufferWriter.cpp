// The delay buffer's writer: one MPEG-TS muxer whose output is cut into segment files at key
// frames, plus the segment log and the per-frame index (see DelayBuffer.h for the layout).

#include "sdk/buffer/DelayBuffer.h"
#include "platform/PrivateFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "platform/Log.h"
#include "sdk/buffer/BufferIndex.h"
#include "sdk/internal/FFmpeg.h"

extern "C" {
#include <libavutil/opt.h>
#include <libavutil/time.h>
}

namespace kv::media {
namespace {

namespace fs = std::filesystem;
using namespace sbe;

constexpr const char* kLog = "buffer";

MResult sysFail(const std::string& what, const std::string& path) {
  return MResult::Fail(what + " " + path + ": " + std::strerror(errno));
}

bool writeAll(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Holds an open-file-description write lock on the log for as long as the writer lives, so a
// reader can tell a live buffer from one whose writer died (the kernel drops the lock then).
bool lockFd(int fd) {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  return ::fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

// Deletes the log and every segment and frame index of the buffer at `indexPath`, nothing else.
void removeBufferFiles(const std::string& indexPath) {
  fs::path p(indexPath);
  std::error_code ec;
  std::string prefix = p.filename().string() + ".";
  fs::path dir = p.parent_path().empty() ? fs::path(".") : p.parent_path();
  for (auto& entry : fs::directory_iterator(dir, ec)) {
    std::string name = entry.path().filename().string();
    if (name.rfind(prefix, 0) != 0) continue;
    std::string rest = name.substr(prefix.size());
    // "<digits>.ts", "<digits>.idx" or our temporary log
    size_t dot = rest.find('.');
    bool digits = dot != std::string::npos && dot > 0 &&
                  rest.find_first_not_of("0123456789") == dot;
    std::string ext = dot == std::string::npos ? "" : rest.substr(dot);
    if ((digits && (ext == ".ts" || ext == ".idx")) || rest == "tmp") fs::remove(entry.path(), ec);
  }
  fs::remove(p, ec);
}

class WriterImpl final : public DelayBufferWriter {
 public:
  ~WriterImpl() override { Close(); }

  MResult open(const DelayBufferOptions& opt, const AVCodecParameters* video, AVRational videoTb,
               const AVCodecParameters* audio, AVRational audioTb) {
    opt_ = opt;
    durationUs_.store(static_cast<int64_t>(opt.durationSec * 1e6));
    if (!video) return MResult::Fail("delay buffer: no video stream");
    if (opt.path.empty()) return MResult::Fail("delay buffer: no path");
    videoTb_ = videoTb;
    audioTb_ = audioTb;
    std::error_code ec;
    fs::path parent = fs::path(opt.path).parent_path();
    if (!parent.empty()) fs::create_directories(parent, ec);

    bool continued = false;
    if (!opt.resetOnOpen) {
      MResult r = recover(continued);
      if (r.failed()) return r;
    }
    if (!continued) {
      removeBufferFiles(opt.path);
      logFd_ = kv::files::openPrivateFile(opt.path, O_RDWR | O_CREAT | O_TRUNC | O_APPEND);
      if (logFd_ < 0) return sysFail("cannot create the delay buffer", opt.path);
      LogHeader h{};
      std::memcpy(h.magic, kMagic, sizeof kMagic);
      h.version = kVersion;
      h.recordSize = sizeof(LogRecord);
      h.createdUs = av_gettime();
      header_ = h;
      if (!writeAll(logFd_, &h, sizeof h)) return sysFail("cannot write", opt.path);
    }
    if (!lockFd(logFd_)) return MResult::Fail("delay buffer " + opt.path + " is being written by another process");
    appendLog({kWriterOpened, 0, 0, 0, 0, 0, 0, 0, 0});

    // The muxer: timestamps are ours (90 kHz, time line based), so no shifting by the muxer.
    AVFormatContext* oc = nullptr;
    KV_AV_CHECK(avformat_alloc_output_context2(&oc, nullptr, "mpegts", nullptr));
    oc_ = oc;
    av_opt_set_int(oc_->priv_data, "copyts", 1, 0);
    // Each audio packet becomes its own PES at once instead of waiting to fill a larger one,
    // so a reader at the live end finds the sound of a picture beside it.
    av_opt_set_int(oc_->priv_data, "pes_payload_size", 0, 0);
    // With its length in the PES header a picture leaves the demuxer as soon as its last byte
    // is read, not when the next picture starts: one frame period less at the live end.
    av_opt_set_int(oc_->priv_data, "omit_video_pes_length", 0, 0);
    AVStream* vs = avformat_new_stream(oc_, nullptr);
    if (!vs) return MResult::Fail("avformat_new_stream: out of memory");
    KV_AV_CHECK(avcodec_parameters_copy(vs->codecpar, video));
    vs->codecpar->codec_tag = 0;
    vs->time_base = {1, 90000};
    if (audio) {
      AVStream* as = avformat_new_stream(oc_, nullptr);
      if (!as) return MResult::Fail("avformat_new_stream: out of memory");
      KV_AV_CHECK(avcodec_parameters_copy(as->codecpar, audio));
      as->codecpar->codec_tag = 0;
      as->time_base = {1, 90000};
      hasAudio_ = true;
    }
    constexpr int kIoSize = 188 * 348;
    auto* buf = static_cast<unsigned char*>(av_malloc(kIoSize));
    oc_->pb = avio_alloc_context(buf, kIoSize, 1, this, nullptr, &WriterImpl::writePacket, nullptr);
    if (!oc_->pb) return MResult::Fail("avio_alloc_context: out of memory");
    return MResult::Ok();
  }

  MResult WriteVideo(const AVPacket* pkt, int64_t captureTimeUs) override {
    std::lock_guard lock(mutex_);
    if (closed_) return MResult::Fail("delay buffer is closed");
    if (!pkt) return MResult::Ok();
    bool key = pkt->flags & AV_PKT_FLAG_KEY;
    int64_t pts = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
    int64_t dts = pkt->dts != AV_NOPTS_VALUE ? pkt->dts : pts;
    if (pts == AV_NOPTS_VALUE) return drop("video packet without timestamps");
    if (originUs_ == AV_NOPTS_VALUE) {
      if (!key) return drop("video before the first key frame");
      originUs_ = av_rescale_q(dts, videoTb_, {1, 1000000});
      // A continued buffer goes on after its material, leaving the time the writer was away.
      if (resumed_) {
        int64_t gap = lastCaptureUs_ > 0 ? captureTimeUs - lastCaptureUs_ : 0;
        sessionOffsetUs_ = endTimeUs_ + std::max<int64_t>(gap, 0) ;
      }
    }
    int64_t timeUs = toTimeline(pts, videoTb_);
    int64_t dtsUs = toTimeline(dts, videoTb_);
    if (dtsUs <= lastVideoDtsUs_ || dtsUs < -kPtsOffset90k * 100 / 9 + 1)
      return drop("video timestamps going backwards");
    if (key && (segFd_ < 0 || timeUs - segStartTimeUs_ >= static_cast<int64_t>(opt_.segmentSec * 1e6))) {
      MResult r = startSegment(timeUs, captureTimeUs);
      if (r.failed()) return r;
    }
    if (segFd_ < 0) return drop("video before the first key frame");

    int64_t offset = segBytes_;
    int64_t pts90 = ToPts90k(timeUs);
    MResult r = mux(pkt, 0, pts90, ToPts90k(dtsUs));
    if (r.failed()) return r;
    // The frame's bytes go to the file before its index record: whatever the index lists is
    // readable, also after a crash.
    avio_flush(oc_->pb);
    if (ioError_) return MResult::Fail("cannot write the delay buffer segment: " + std::string(std::strerror(ioError_)));
    lastVideoDtsUs_ = dtsUs;
    int64_t dur = pkt->duration > 0 ? av_rescale_q(pkt->duration, videoTb_, {1, 1000000}) : frameDurUs_;
    if (pkt->duration > 0) frameDurUs_ = dur;
    FrameRecord fr{timeUs, captureTimeUs, offset, pts90, key ? kKeyFrame : 0u, static_cast<uint32_t>(dur)};
    if (!writeAll(idxFd_, &fr, sizeof fr)) return sysFail("cannot write", FrameIndexPath(opt_.path, segSeq_));
    endTimeUs_ = std::max(endTimeUs_, timeUs + dur);
    lastCaptureUs_ = captureTimeUs;
    publishAvailable();
    return MResult::Ok();
  }

  MResult WriteAudio(const AVPacket* pkt, int64_t /*captureTimeUs*/) override {
    std::lock_guard lock(mutex_);
    if (closed_) return MResult::Fail("delay buffer is closed");
    if (!pkt || !hasAudio_) return MResult::Ok();
    if (segFd_ < 0 || originUs_ == AV_NOPTS_VALUE) return drop("audio before the first video key frame");
    int64_t pts = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
    if (pts == AV_NOPTS_VALUE) return drop("audio packet without timestamps");
    int64_t timeUs = toTimeline(pts, audioTb_);
    if (timeUs < 0) return drop("audio before the first video key frame");
    if (timeUs <= lastAudioUs_) return drop("audio timestamps going backwards");
    lastAudioUs_ = timeUs;
    int64_t pts90 = ToPts90k(timeUs);
    return mux(pkt, 1, pts90, pts90);
  }

  double AvailableSeconds() const override { return availableUs_.load() / 1e6; }
  uint64_t DroppedPackets() const override { return dropped_.load(); }
  void SetDurationSec(double seconds) override {
    if (seconds > 0) durationUs_.store(static_cast<int64_t>(seconds * 1e6));
  }

  MResult Close() override {
    std::lock_guard lock(mutex_);
    if (closed_) return MResult::Ok();
    closed_ = true;
    MResult result;
    if (oc_) {
      if (headerWritten_) {
        int rc = av_write_trailer(oc_);
        if (rc < 0) result = avFail("av_write_trailer", rc);
        avio_flush(oc_->pb);
      }
      if (oc_->pb) {
        av_freep(&oc_->pb->buffer);
        avio_context_free(&oc_->pb);
      }
      avformat_free_context(oc_);
      oc_ = nullptr;
    }
    closeSegment();
    if (logFd_ >= 0) {
      appendLog({kWriterClosed, 0, 0, 0, 0, 0, 0, 0, 0});
      ::close(logFd_);
      logFd_ = -1;
    }
    if (dropped_ > 0) kv::log::info(kLog, "closed " + opt_.path + "; packets refused: " + std::to_string(dropped_.load()));
    if (opt_.deleteOnClose) removeBufferFiles(opt_.path);
    return result;
  }

 private:
  int64_t toTimeline(int64_t ts, AVRational tb) const {
    return sessionOffsetUs_ + av_rescale_q(ts, tb, {1, 1000000}) - originUs_;
  }

  MResult drop(const char* why) {
    uint64_t n = ++dropped_;
    // Count every one; log the first and then every hundredth so a bad source cannot flood.
    if (n == 1 || n % 100 == 0)
      kv::log::warning(kLog, std::string("packet refused (") + why + "), " + std::to_string(n) + " so far");
    return MResult::Ok();
  }

  MResult mux(const AVPacket* src, int stream, int64_t pts90, int64_t dts90) {
    if (!headerWritten_) {
      AVDictionary* o = nullptr;
      int rc = avformat_write_header(oc_, &o);
      av_dict_free(&o);
      if (rc < 0) return avFail("avformat_write_header", rc);
      headerWritten_ = true;
    }
    AVPacketPtr p = makePacket();
    if (av_packet_ref(p.get(), src) < 0) return MResult::Fail("av_packet_ref: out of memory");
    p->stream_index = stream;
    p->pts = pts90;
    p->dts = dts90;
    p->duration = av_rescale_q(src->duration, stream == 0 ? videoTb_ : audioTb_, {1, 90000});
    p->pos = -1;
    KV_AV_CHECK(av_write_frame(oc_, p.get()));
    return MResult::Ok();
  }

  static int writePacket(void* opaque, uint8_t* buf, int size) {
    auto* self = static_cast<WriterImpl*>(opaque);
    if (self->segFd_ < 0) return size;  // nothing precedes the first segment but empty tables
    if (!writeAll(self->segFd_, buf, static_cast<size_t>(size))) {
      self->ioError_ = errno;
      return AVERROR(errno);
    }
    self->segBytes_ += size;
    return size;
  }

  MResult startSegment(int64_t timeUs, int64_t captureUs) {
    if (oc_ && oc_->pb) avio_flush(oc_->pb);
    closeSegment();
    int64_t base = nextBase_;
    int64_t seq = ++lastSeq_;
    std::string ts = SegmentPath(opt_.path, seq);
    std::string idx = FrameIndexPath(opt_.path, seq);
    segFd_ = kv::files::openPrivateFile(ts, O_WRONLY | O_CREAT | O_TRUNC);
    if (segFd_ < 0) return sysFail("cannot create", ts);
    idxFd_ = kv::files::openPrivateFile(idx, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND);
    if (idxFd_ < 0) return sysFail("cannot create", idx);
    segSeq_ = seq;
    segBytes_ = 0;
    segBase_ = base;
    segStartTimeUs_ = timeUs;
    live_.push_back({seq, base, timeUs, captureUs, -1, -1, false});
    if (firstTimeUs_ == AV_NOPTS_VALUE) firstTimeUs_ = timeUs;
    appendLog({kSegmentOpened, 0, seq, base, timeUs, captureUs, 0, 0, 0});
    enforceRetention();
    return MResult::Ok();
  }

  void closeSegment() {
    if (segFd_ < 0) return;
    ::close(segFd_);
    ::close(idxFd_);
    segFd_ = idxFd_ = -1;
    nextBase_ = segBase_ + segBytes_;
    if (!live_.empty() && live_.back().seq == segSeq_) {
      live_.back().size = segBytes_;
      live_.back().endTimeUs = endTimeUs_;
    }
    appendLog({kSegmentClosed, 0, segSeq_, segBase_, 0, 0, segBytes_, endTimeUs_, 0});
  }

  // Deletes closed segments that lie wholly before the live end minus the retention length.
  void enforceRetention() {
    int64_t keepFrom = endTimeUs_ - durationUs_.load();
    size_t dropped = 0;
    while (live_.size() > 1 && live_.front().size >= 0 && live_.front().endTimeUs <= keepFrom) {
      const Segment& s = live_.front();
      std::error_code ec;
      fs::remove(SegmentPath(opt_.path, s.seq), ec);
      fs::remove(FrameIndexPath(opt_.path, s.seq), ec);
      appendLog({kSegmentDropped, 0, s.seq, 0, 0, 0, 0, 0, 0});
      live_.erase(live_.begin());
      ++dropped;
      ++droppedSinceCompaction_;
    }
    // The log only grows; rewrite it once it holds mostly deleted segments, so a station that
    // runs for months keeps a log proportional to its buffer.
    if (droppedSinceCompaction_ >= 512 && droppedSinceCompaction_ > static_cast<int64_t>(live_.size()))
      compactLog();
    if (dropped) publishAvailable();
  }

  void compactLog() {
    std::string tmp = opt_.path + ".tmp";
    ::unlink(tmp.c_str());  // whatever is there (a link included) goes, never written through
    int fd = kv::files::openPrivateFile(tmp, O_RDWR | O_CREAT | O_TRUNC | O_APPEND);
    if (fd < 0) return;
    bool ok = writeAll(fd, &header_, sizeof header_);
    LogRecord opened{kWriterOpened, 0, 0, 0, 0, 0, 0, 0, 0};
    ok = ok && writeAll(fd, &opened, sizeof opened);
    for (const Segment& s : live_) {
      LogRecord o{kSegmentOpened, 0, s.seq, s.virtualBase, s.startTimeUs, s.startCaptureUs, 0, 0, 0};
      ok = ok && writeAll(fd, &o, sizeof o);
      if (s.size >= 0) {
        LogRecord c{kSegmentClosed, 0, s.seq, s.virtualBase, 0, 0, s.size, s.endTimeUs, 0};
        ok = ok && writeAll(fd, &c, sizeof c);
      }
    }
    if (!ok || !lockFd(fd) || ::rename(tmp.c_str(), opt_.path.c_str()) != 0) {
      ::close(fd);
      std::error_code ec;
      fs::remove(tmp, ec);
      return;
    }
    ::close(logFd_);
    logFd_ = fd;
    droppedSinceCompaction_ = 0;
  }

  void appendLog(const LogRecord& rec) {
    if (logFd_ < 0) return;
    if (!writeAll(logFd_, &rec, sizeof rec))
      kv::log::error(kLog, "cannot write " + opt_.path + ": " + std::strerror(errno));
  }

  void publishAvailable() {
    int64_t first = live_.empty() ? endTimeUs_ : live_.front().startTimeUs;
    int64_t avail = std::max<int64_t>(endTimeUs_ - first, 0);
    availableUs_.store(avail);
  }

  // Continues an existing buffer: reads its log, closes a segment a killed writer left open
  // (at its last whole TS packet), and carries on after its end. Fails only when the file is
  // there but is not a buffer; a missing one starts a new buffer.
  MResult recover(bool& continued) {
    continued = false;
    int fd = kv::files::openPrivateFile(opt_.path, O_RDWR | O_APPEND);
    if (fd < 0) {
      // A link or a file not ours where the buffer should be is replaced, never followed.
      if (errno != ENOENT)
        kv::log::warning(kLog, opt_.path + ": " + std::strerror(errno) + "; starting a new buffer");
      return MResult::Ok();
    }
    LogHeader h{};
    if (::pread(fd, &h, sizeof h, 0) != static_cast<ssize_t>(sizeof h) ||
        std::memcmp(h.magic, kMagic, sizeof kMagic) != 0 || h.recordSize != sizeof(LogRecord)) {
      ::close(fd);
      kv::log::warning(kLog, opt_.path + " is not a delay buffer index; starting a new buffer");
      return MResult::Ok();
    }
    if (!lockFd(fd)) {
      ::close(fd);
      return MResult::Fail("delay buffer " + opt_.path + " is being written by another process");
    }
    struct stat st {};
    ::fstat(fd, &st);
    int64_t n = (st.st_size - static_cast<int64_t>(sizeof h)) / static_cast<int64_t>(sizeof(LogRecord));
    LogState state;
    state.header = h;
    for (int64_t i = 0; i < n; ++i) {
      LogRecord r{};
      if (::pread(fd, &r, sizeof r, static_cast<off_t>(sizeof h + i * sizeof r)) != static_cast<ssize_t>(sizeof r)) break;
      ApplyRecord(state, r);
    }
    // A half-written record at the end would shift every later one: cut it off.
    if (::ftruncate(fd, static_cast<off_t>(sizeof h + n * sizeof(LogRecord))) != 0) {
      ::close(fd);
      return sysFail("cannot repair", opt_.path);
    }
    logFd_ = fd;
    header_ = h;
    int64_t lastSeq = 0;
    for (Segment& s : state.segments) {
      lastSeq = std::max(lastSeq, s.seq);
      std::vector<FrameRecord> frames;
      ReadFrameRecords(FrameIndexPath(opt_.path, s.seq), frames);
      if (s.size < 0) {
        // Left open by a killed writer: keep what the index vouches for.
        struct stat ss {};
        int64_t fileSize = ::stat(SegmentPath(opt_.path, s.seq).c_str(), &ss) == 0 ? ss.st_size : 0;
        s.size = fileSize / 188 * 188;
        int64_t end = s.startTimeUs;
        for (const FrameRecord& f : frames) end = std::max(end, f.timeUs + f.durationUs);
        s.endTimeUs = end;
        ::truncate(SegmentPath(opt_.path, s.seq).c_str(), s.size);
        appendLog({kSegmentClosed, 0, s.seq, s.virtualBase, 0, 0, s.size, s.endTimeUs, 0});
      }
      if (!frames.empty()) lastCaptureUs_ = frames.back().captureUs;
    }
    if (state.writerOpen) appendLog({kWriterClosed, 0, 0, 0, 0, 0, 0, 0, 0});
    live_ = state.segments;
    lastSeq_ = lastSeq;
    if (!live_.empty()) {
      nextBase_ = live_.back().virtualBase + live_.back().size;
      endTimeUs_ = live_.back().endTimeUs;
      firstTimeUs_ = live_.front().startTimeUs;
      resumed_ = true;
    }
    continued = true;
    publishAvailable();
    kv::log::info(kLog, "continuing " + opt_.path + " after " + std::to_string(endTimeUs_ / 1e6) + " s");
    return MResult::Ok();
  }

  DelayBufferOptions opt_;
  std::mutex mutex_;
  AVFormatContext* oc_ = nullptr;
  AVRational videoTb_{1, 90000}, audioTb_{1, 48000};
  bool hasAudio_ = false;
  bool headerWritten_ = false;
  bool closed_ = false;
  int ioError_ = 0;

  LogHeader header_{};
  int logFd_ = -1;
  int segFd_ = -1, idxFd_ = -1;
  int64_t segSeq_ = 0, lastSeq_ = 0;
  int64_t segBytes_ = 0, segBase_ = 0, nextBase_ = 0;
  int64_t segStartTimeUs_ = 0;
  std::vector<Segment> live_;
  int64_t droppedSinceCompaction_ = 0;

  int64_t originUs_ = AV_NOPTS_VALUE;
  int64_t sessionOffsetUs_ = 0;
  bool resumed_ = false;
  int64_t firstTimeUs_ = AV_NOPTS_VALUE;
  int64_t endTimeUs_ = 0;
  int64_t lastVideoDtsUs_ = INT64_MIN;
  int64_t lastAudioUs_ = INT64_MIN;
  int64_t lastCaptureUs_ = 0;
  int64_t frameDurUs_ = 33367;

  std::atomic<int64_t> durationUs_{60'000'000};
  std::atomic<int64_t> availableUs_{0};
  std::atomic<uint64_t> dropped_{0};
};

}  // namespace

std::unique_ptr<DelayBufferWriter> DelayBufferWriter::Open(const DelayBufferOptions& options,
                                                           const AVCodecParameters* video, AVRational videoTb,
                                                           const AVCodecParameters* audio, AVRational audioTb,
                                                           MResult& result) {
  auto w = std::make_unique<WriterImpl>();
  result = w->open(options, video, videoTb, audio, audioTb);
  if (result.failed()) {
    kv::log::error(kLog, result.message);
    return nullptr;
  }
  return w;
}

}  // namespace kv::media
