// The delay buffer's writer: one MPEG-TS muxer whose output is cut into segment files at key
// frames, plus the segment log and the per-frame index (see DelayBuffer.h for the layout).

#include "sdk/buffer/DelayBuffer.h"
#include "sdk/Clock.h"
#include "platform/PrivateFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <vector>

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

std::atomic<BufferWriteFunction> gWrite{nullptr};
std::atomic<BufferTruncateFunction> gTruncate{nullptr};
std::atomic<BufferSyncFunction> gSync{nullptr};
std::atomic<BufferCreateFunction> gCreate{nullptr};

int truncateFile(int fd, off_t length) {
  BufferTruncateFunction hook = gTruncate.load(std::memory_order_relaxed);
  return hook ? hook(fd, length) : ::ftruncate(fd, length);
}

int syncFile(int fd) {
  BufferSyncFunction hook = gSync.load(std::memory_order_relaxed);
  return hook ? hook(fd) : ::fsync(fd);
}

int createSegmentFile(const std::string& path, int flags, std::string* why) {
  BufferCreateFunction hook = gCreate.load(std::memory_order_relaxed);
  return hook ? hook(path, flags) : kv::files::openPrivateFile(path, flags, why);
}

bool writeAll(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    BufferWriteFunction hook = gWrite.load(std::memory_order_relaxed);
    ssize_t n = hook ? hook(fd, p, size) : ::write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      errno = EIO;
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

// True when another open file description (another writer, in this process or another) holds
// the log's lock.
bool lockedByOther(const std::string& path) {
  int fd = kv::files::openOwnFileForReading(path);
  if (fd < 0) return false;
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  const bool held = ::fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
  ::close(fd);
  return held;
}

// A rename or a new name lasts a power cut only once its folder is on disk.
void syncFolder(const fs::path& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  syncFile(fd);
  ::close(fd);
}

std::string writeFailureText(int err, const std::string& path) {
  const bool full = err == ENOSPC || err == EDQUOT;
  return std::string(full ? "storage full" : "write error") + ": cannot write " + path + ": " + std::strerror(err);
}

// The files of the buffer at `indexPath` other than its log: "<log>.<digits>.ts",
// "<log>.<digits>.idx" and the log's temporary "<log>.tmp". Nothing else in the folder.
std::vector<fs::path> segmentFiles(const std::string& indexPath) {
  std::vector<fs::path> out;
  fs::path p(indexPath);
  std::error_code ec;
  std::string prefix = p.filename().string() + ".";
  fs::path dir = p.parent_path().empty() ? fs::path(".") : p.parent_path();
  for (auto& entry : fs::directory_iterator(dir, ec)) {
    std::string name = entry.path().filename().string();
    if (name.rfind(prefix, 0) != 0) continue;
    std::string rest = name.substr(prefix.size());
    size_t dot = rest.find('.');
    bool digits = dot != std::string::npos && dot > 0 && rest.find_first_not_of("0123456789") == dot;
    std::string ext = dot == std::string::npos ? "" : rest.substr(dot);
    if ((digits && (ext == ".ts" || ext == ".idx")) || rest == "tmp") out.push_back(entry.path());
  }
  return out;
}

// Deletes every segment and frame index of the buffer, and the log too when asked. Only under
// the log's lock.
void removeBufferFiles(const std::string& indexPath, bool withLog) {
  std::error_code ec;
  for (const fs::path& f : segmentFiles(indexPath)) fs::remove(f, ec);
  if (withLog) fs::remove(indexPath, ec);
}

// Moves the log and the segments of a buffer that cannot be continued into a folder of their
// own beside it, so that nothing recorded is lost to a damaged index. Returns that folder.
MResult moveAside(const std::string& indexPath, std::string& folder) {
  fs::path p(indexPath);
  fs::path dir = p.parent_path().empty() ? fs::path(".") : p.parent_path();
  char stamp[32];
  std::time_t now = std::time(nullptr);
  struct tm tmv {};
  ::localtime_r(&now, &tmv);
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tmv);
  fs::path target;
  for (int n = 1;; ++n) {
    target = dir / (p.filename().string() + ".damaged-" + stamp + (n > 1 ? "-" + std::to_string(n) : ""));
    if (::mkdir(target.c_str(), 0755) == 0) break;
    if (errno != EEXIST || n > 100) return sysFail("cannot make the folder", target.string());
  }
  std::vector<fs::path> files = segmentFiles(indexPath);
  files.push_back(p);
  for (const fs::path& f : files) {
    if (::rename(f.c_str(), (target / f.filename()).c_str()) != 0 && errno != ENOENT)
      return sysFail("cannot move aside", f.string());
  }
  syncFolder(target);
  syncFolder(dir);
  folder = target.string();
  return MResult::Ok();
}

// A packet's duration decides where the live end is: a source that claims seconds for one
// picture would move the end (and the delay measured from it) by that much. More than this
// many frame periods is taken for a wrong value.
constexpr int64_t kMaxFramePeriods = 4;

}  // namespace

void SetBufferWriteFunctionForTests(BufferWriteFunction function) { gWrite.store(function); }
void SetBufferTruncateFunctionForTests(BufferTruncateFunction function) { gTruncate.store(function); }
void SetBufferSyncFunctionForTests(BufferSyncFunction function) { gSync.store(function); }
void SetBufferCreateFunctionForTests(BufferCreateFunction function) { gCreate.store(function); }

namespace {

// Threads: the recorder's writing thread writes and closes; any thread reads the length, the
// dropped count, the error and the stand-in flag and sets the duration. mutex_ guards the files,
// the log, the segments and every member without a lock of its own below; what other threads
// read is kept in atomics (or under errorMutex_), published by the writer after each change.
class WriterImpl final : public DelayBufferWriter {
 public:
  ~WriterImpl() override { (void)Close(); }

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
      // The lock comes before anything is emptied or deleted: a buffer that another writer
      // holds is refused untouched.
      std::string why;
      logFd_ = kv::files::openPrivateFile(opt.path, O_RDWR | O_CREAT | O_APPEND, &why);
      if (logFd_ < 0 && errno == ELOOP) {
        // A link where the log belongs is replaced, never followed (removing the link leaves
        // what it names alone).
        std::error_code ec;
        fs::remove(opt.path, ec);
        why.clear();
        logFd_ = kv::files::openPrivateFile(opt.path, O_RDWR | O_CREAT | O_APPEND, &why);
      }
      if (logFd_ < 0)
        return MResult::Fail("cannot create the delay buffer " + kv::files::openFailureText(opt.path, errno, why));
      if (!lockFd(logFd_)) {
        // Not ours: closing must neither write to it nor delete it.
        ::close(logFd_);
        logFd_ = -1;
        return MResult::Fail("delay buffer " + opt.path + " is being written by another process");
      }
      removeBufferFiles(opt.path, false);
      if (truncateFile(logFd_, 0) != 0) return sysFail("cannot empty", opt.path);
      LogHeader h{};
      std::memcpy(h.magic, kMagic, sizeof kMagic);
      h.version = kVersion;
      h.recordSize = sizeof(LogRecord);
      h.createdUs = av_gettime();
      header_ = h;
      if (!writeAll(logFd_, &h, sizeof h)) return sysFail("cannot write", opt.path);
      logBytes_ = sizeof h;
    }
    appendLog({kWriterOpened, 0, 0, 0, 0, 0, 0, 0, 0});

    // The muxer: timestamps are ours (90 kHz, time line based), so no shifting by the muxer.
    AVFormatContext* oc = nullptr;
    KV_AV_CHECK(avformat_alloc_output_context2(&oc, nullptr, "mpegts", nullptr));
    oc_.reset(oc);
    av_opt_set_int(oc_->priv_data, "copyts", 1, 0);
    // Each audio packet becomes its own PES at once instead of waiting to fill a larger one,
    // so a reader at the live end finds the sound of a picture beside it.
    av_opt_set_int(oc_->priv_data, "pes_payload_size", 0, 0);
    // With its length in the PES header a picture leaves the demuxer as soon as its last byte
    // is read, not when the next picture starts: one frame period less at the live end.
    av_opt_set_int(oc_->priv_data, "omit_video_pes_length", 0, 0);
    AVStream* vs = avformat_new_stream(oc_.get(), nullptr);
    if (!vs) return MResult::Fail("avformat_new_stream: out of memory");
    KV_AV_CHECK(avcodec_parameters_copy(vs->codecpar, video));
    vs->codecpar->codec_tag = 0;
    vs->time_base = {1, 90000};
    if (audio) {
      AVStream* as = avformat_new_stream(oc_.get(), nullptr);
      if (!as) return MResult::Fail("avformat_new_stream: out of memory");
      KV_AV_CHECK(avcodec_parameters_copy(as->codecpar, audio));
      as->codecpar->codec_tag = 0;
      as->time_base = {1, 90000};
      hasAudio_ = true;
    }
    constexpr int kIoSize = 188 * 348;
    auto* buf = static_cast<unsigned char*>(av_malloc(kIoSize));
    if (!buf) return MResult::Fail("av_malloc: out of memory for the buffer's I/O");
    oc_->pb = avio_alloc_context(buf, kIoSize, 1, this, nullptr, &WriterImpl::writePacket, nullptr);
    if (!oc_->pb) {
      // Not taken by a context that does not exist: ours to free.
      av_free(buf);
      return MResult::Fail("avio_alloc_context: out of memory");
    }
    // The I/O context writes into our segments and is freed by Close(), never by the muxer.
    oc_->flags |= AVFMT_FLAG_CUSTOM_IO;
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
      // The new first frame lies as far after the last one as their capture times say, so
      // positions keep matching capture times (a source that reconnects keeps its delay).
      if (resumed_) {
        int64_t gap = lastCaptureUs_ > 0 ? captureTimeUs - lastCaptureUs_ : 0;
        sessionOffsetUs_ = std::max(endTimeUs_, lastFrameTimeUs_ + gap);
      }
    }
    int64_t timeUs = toTimeline(pts, videoTb_);
    int64_t dtsUs = toTimeline(dts, videoTb_);
    if (dtsUs <= lastVideoDtsUs_ || dtsUs < -kPtsOffset90k * 100 / 9 + 1)
      return drop("video timestamps going backwards");
    if (lastVideoDtsUs_ != INT64_MIN) dtsStepUs_ = dtsUs - lastVideoDtsUs_;
    lastVideoDtsUs_ = dtsUs;
    if (failing_) {
      // The time line goes on while nothing can be stored: so does retention.
      enforceRetention(timeUs);
      if (!key || monotonicUs() < retryAtUs_) return notStored();
      retryAtUs_ = monotonicUs() + 1'000'000;
      if (!startSegment(timeUs, captureTimeUs)) return notStored();
    } else if (key && (segFd_ < 0 || timeUs - segStartTimeUs_ >= static_cast<int64_t>(opt_.segmentSec * 1e6))) {
      if (!startSegment(timeUs, captureTimeUs)) return notStored();
    }
    if (segFd_ < 0) return drop("video before the first key frame");

    int64_t offset = segBytes_;
    int64_t pts90 = ToPts90k(timeUs);
    MResult r = mux(pkt, 0, pts90, ToPts90k(dtsUs));
    // The frame's bytes go to the file before its index record: whatever the index lists is
    // readable, also after a crash.
    if (r.ok()) avio_flush(oc_->pb);
    if (ioError_) {
      cutSegment(ioError_, SegmentPath(opt_.path, segSeq_));
      return notStored();
    }
    if (r.failed()) return r;
    int64_t dur = pkt->duration > 0 ? av_rescale_q(pkt->duration, videoTb_, {1, 1000000}) : frameDurUs_;
    const int64_t period = dtsStepUs_ > 0 ? dtsStepUs_ : frameDurUs_;
    dur = std::clamp<int64_t>(dur, 1, kMaxFramePeriods * period);
    if (pkt->duration > 0) frameDurUs_ = dur;
    FrameRecord fr{timeUs, captureTimeUs, offset, pts90, (key ? kKeyFrame : 0u) | (standIn_ ? kStandIn : 0u),
                   static_cast<uint32_t>(dur)};
    if (!writeAll(idxFd_, &fr, sizeof fr)) {
      cutSegment(errno, FrameIndexPath(opt_.path, segSeq_));
      return notStored();
    }
    segWholeBytes_ = segBytes_;
    ++segFrames_;
    endTimeUs_ = std::max(endTimeUs_, timeUs + dur);
    lastFrameTimeUs_ = timeUs;
    lastCaptureUs_ = captureTimeUs;
    if (failing_) resumed();
    publishAvailable();
    return MResult::Ok();
  }

  MResult WriteAudio(const AVPacket* pkt, int64_t /*captureTimeUs*/) override {
    std::lock_guard lock(mutex_);
    if (closed_) return MResult::Fail("delay buffer is closed");
    if (!pkt || !hasAudio_) return MResult::Ok();
    if (failing_) return notStored();
    if (segFd_ < 0 || originUs_ == AV_NOPTS_VALUE) return drop("audio before the first video key frame");
    int64_t pts = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
    if (pts == AV_NOPTS_VALUE) return drop("audio packet without timestamps");
    int64_t timeUs = toTimeline(pts, audioTb_);
    if (timeUs < 0) return drop("audio before the first video key frame");
    if (timeUs <= lastAudioUs_) return drop("audio timestamps going backwards");
    lastAudioUs_ = timeUs;
    int64_t pts90 = ToPts90k(timeUs);
    MResult r = mux(pkt, 1, pts90, pts90);
    // The muxer's buffer filled and could not be written out.
    if (ioError_) {
      cutSegment(ioError_, SegmentPath(opt_.path, segSeq_));
      return notStored();
    }
    return r;
  }

  double AvailableSeconds() const override { return availableUs_.load() / 1e6; }
  uint64_t DroppedPackets() const override { return dropped_.load(); }
  void SetStandIn(bool on) override { standIn_ = on; }
  bool StandIn() const override { return standIn_; }
  void SetDurationSec(double seconds) override {
    if (seconds > 0) durationUs_.store(static_cast<int64_t>(seconds * 1e6));
  }
  std::string WriteError() const override {
    std::lock_guard lock(errorMutex_);
    return writeError_;
  }
  uint64_t WriteFailures() const override { return writeFailures_.load(); }

  MResult Close() override {
    std::lock_guard lock(mutex_);
    if (closed_) return MResult::Ok();
    closed_ = true;
    MResult result;
    if (oc_) {
      if (headerWritten_) {
        int rc = av_write_trailer(oc_.get());
        if (rc < 0 && !ioError_) result = avFail("av_write_trailer", rc);
        avio_flush(oc_->pb);
      }
      if (ioError_) cutSegment(ioError_, SegmentPath(opt_.path, segSeq_));
      if (oc_->pb) {
        av_freep(&oc_->pb->buffer);
        avio_context_free(&oc_->pb);
      }
      oc_.reset();
    }
    closeSegment();
    if (logFd_ >= 0) {
      appendLog({kWriterClosed, 0, 0, 0, 0, 0, 0, 0, 0});
      // Deleted while the lock is still ours: a writer that takes the folder over next must not
      // lose its first files to this one.
      if (opt_.deleteOnClose) removeBufferFiles(opt_.path, true);
      ::close(logFd_);
      logFd_ = -1;
    }
    if (dropped_ > 0) kv::log::info(kLog, "closed " + opt_.path + "; packets refused: " + std::to_string(dropped_.load()));
    if (notStored_ > 0)
      kv::log::info(kLog, "closed " + opt_.path + "; packets lost to write errors: " + std::to_string(notStored_));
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

  // A packet taken while the buffer cannot be written: nothing stored, no failure for the
  // caller (recording goes on), code 1 so a caller can tell it from a stored one.
  MResult notStored() {
    ++notStored_;
    return {1, "not stored: the delay buffer cannot be written"};
  }

  MResult mux(const AVPacket* src, int stream, int64_t pts90, int64_t dts90) {
    if (!headerWritten_) {
      int rc = avformat_write_header(oc_.get(), nullptr);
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
    KV_AV_CHECK(av_write_frame(oc_.get(), p.get()));
    return MResult::Ok();
  }

  static int writePacket(void* opaque, uint8_t* buf, int size) {
    auto* self = static_cast<WriterImpl*>(opaque);
    // Nothing precedes the first segment but empty tables; after a cut, what the muxer still
    // held belongs to no file.
    if (self->segFd_ < 0) return size;
    if (!writeAll(self->segFd_, buf, static_cast<size_t>(size))) {
      self->ioError_ = errno ? errno : EIO;
      return AVERROR(self->ioError_);
    }
    self->segBytes_ += size;
    return size;
  }

  // Opens the next segment at a key frame. False when it cannot be created (the writer is
  // then failing, see cutSegment).
  bool startSegment(int64_t timeUs, int64_t captureUs) {
    if (segFd_ >= 0 && oc_ && oc_->pb) {
      avio_flush(oc_->pb);
      if (ioError_) {
        cutSegment(ioError_, SegmentPath(opt_.path, segSeq_));
        return false;
      }
    }
    closeSegment();
    int64_t base = nextBase_;
    int64_t seq = lastSeq_ + 1;
    std::string ts = SegmentPath(opt_.path, seq);
    std::string idx = FrameIndexPath(opt_.path, seq);
    std::string why;
    segFd_ = createSegmentFile(ts, O_WRONLY | O_CREAT | O_TRUNC, &why);
    if (segFd_ >= 0) idxFd_ = createSegmentFile(idx, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, &why);
    if (segFd_ < 0 || idxFd_ < 0) {
      const int err = errno;
      if (!why.empty()) kv::log::error(kLog, kv::files::openFailureText(segFd_ < 0 ? ts : idx, err, why));
      const std::string& failedFile = segFd_ < 0 ? ts : idx;
      if (segFd_ >= 0) ::close(segFd_);
      segFd_ = idxFd_ = -1;
      std::error_code ec;
      fs::remove(ts, ec);
      fs::remove(idx, ec);
      failed(err, failedFile);
      return false;
    }
    lastSeq_ = seq;
    segSeq_ = seq;
    segBytes_ = segWholeBytes_ = 0;
    segFrames_ = 0;
    segBase_ = base;
    segStartTimeUs_ = timeUs;
    live_.push_back({seq, base, timeUs, captureUs, -1, -1, false});
    if (firstTimeUs_ == AV_NOPTS_VALUE) firstTimeUs_ = timeUs;
    appendLog({kSegmentOpened, 0, seq, base, timeUs, captureUs, 0, 0, 0});
    enforceRetention(endTimeUs_);
    return true;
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

  // A write failed: the open segment ends at its last whole frame (its file and its frame
  // index are cut back to it, a segment without a frame goes), so the log and the files agree
  // whatever a reader or a later writer finds.
  void cutSegment(int err, const std::string& file) {
    ioError_ = 0;
    if (segFd_ >= 0) {
      const int seg = segFd_, idx = idxFd_;
      segFd_ = idxFd_ = -1;
      // What the muxer still holds goes nowhere (segFd_ is closed to it), and it may write again.
      if (oc_ && oc_->pb) {
        avio_flush(oc_->pb);
        oc_->pb->error = 0;
      }
      // Shrinking a file needs no space.
      if (truncateFile(seg, segWholeBytes_) != 0)
        kv::log::error(kLog, "cannot cut " + SegmentPath(opt_.path, segSeq_) + ": " + std::strerror(errno));
      if (truncateFile(idx, static_cast<off_t>(segFrames_ * sizeof(FrameRecord))) != 0)
        kv::log::error(kLog, "cannot cut " + FrameIndexPath(opt_.path, segSeq_) + ": " + std::strerror(errno));
      ::close(seg);
      ::close(idx);
      segBytes_ = segWholeBytes_;
      nextBase_ = segBase_ + segBytes_;
      if (segFrames_ == 0) {
        std::error_code ec;
        fs::remove(SegmentPath(opt_.path, segSeq_), ec);
        fs::remove(FrameIndexPath(opt_.path, segSeq_), ec);
        if (!live_.empty() && live_.back().seq == segSeq_) live_.pop_back();
        appendLog({kSegmentDropped, 0, segSeq_, 0, 0, 0, 0, 0, 0});
      } else {
        if (!live_.empty() && live_.back().seq == segSeq_) {
          live_.back().size = segBytes_;
          live_.back().endTimeUs = endTimeUs_;
        }
        appendLog({kSegmentClosed, 0, segSeq_, segBase_, 0, 0, segBytes_, endTimeUs_, 0});
      }
    } else if (oc_ && oc_->pb) {
      oc_->pb->error = 0;
    }
    failed(err, file);
  }

  void failed(int err, const std::string& file) {
    const std::string text = writeFailureText(err, file);
    retryAtUs_ = monotonicUs() + 1'000'000;
    if (!failing_) {
      ++writeFailures_;
      kv::log::error(kLog, text + "; recording resumes by itself when the disk takes data again");
    }
    failing_ = true;
    std::lock_guard lock(errorMutex_);
    writeError_ = text;
  }

  void resumed() {
    failing_ = false;
    kv::log::info(kLog, "writing " + opt_.path + " again; packets lost meanwhile: " + std::to_string(notStored_));
    std::lock_guard lock(errorMutex_);
    writeError_.clear();
  }

  // Deletes closed segments that lie wholly before `liveUs` minus the retention length.
  void enforceRetention(int64_t liveUs) {
    int64_t keepFrom = std::max(liveUs, endTimeUs_) - durationUs_.load();
    size_t dropped = 0;
    while (live_.size() > 1 && live_.front().size >= 0 && live_.front().endTimeUs <= keepFrom) {
      const int64_t seq = live_.front().seq;
      // The log says so first, so a reader never finds a listed segment without its file.
      bool logged = appendLog({kSegmentDropped, 0, seq, 0, 0, 0, 0, 0, 0}, false);
      const int err = errno;
      const bool full = err == ENOSPC || err == EDQUOT;
      // A disk too broken to take the record keeps the files (and the index right) for now;
      // one too full for it gets the room from the files themselves.
      if (!logged && !full) break;
      std::error_code ec;
      fs::remove(SegmentPath(opt_.path, seq), ec);
      fs::remove(FrameIndexPath(opt_.path, seq), ec);
      if (!logged) appendLog({kSegmentDropped, 0, seq, 0, 0, 0, 0, 0, 0});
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
    // The new log is on disk before it takes the old one's name, and the name change is on
    // disk before the old log's records stop being written: a power cut leaves one whole log.
    ok = ok && syncFile(fd) == 0;
    if (!ok || !lockFd(fd) || ::rename(tmp.c_str(), opt_.path.c_str()) != 0) {
      ::close(fd);
      std::error_code ec;
      fs::remove(tmp, ec);
      return;
    }
    syncFolder(fs::path(opt_.path).parent_path());
    struct stat st {};
    ::close(logFd_);
    logFd_ = fd;
    logBytes_ = ::fstat(fd, &st) == 0 ? st.st_size : logBytes_;
    pendingLog_.clear();  // the new log was written from the state they describe
    logNeedsCut_ = false;
    droppedSinceCompaction_ = 0;
  }

  // Appends a record to the log. A record that cannot be written (a full disk) is kept and
  // written, in order, before the next one; `keep` false leaves a failed record to the caller.
  bool appendLog(const LogRecord& rec, bool keep = true) {
    if (logFd_ < 0) return false;
    while (!pendingLog_.empty()) {
      if (!appendNow(pendingLog_.front())) {
        if (keep) pendingLog_.push_back(rec);
        return false;
      }
      pendingLog_.erase(pendingLog_.begin());
    }
    if (appendNow(rec)) return true;
    if (keep) pendingLog_.push_back(rec);
    return false;
  }

  bool appendNow(const LogRecord& rec) {
    // A half-written record that could not be cut off yet would shift every later one: nothing
    // is appended until it is gone.
    if (logNeedsCut_) {
      if (truncateFile(logFd_, logBytes_) != 0) return false;
      logNeedsCut_ = false;
      kv::log::info(kLog, "the half-written record at the end of " + opt_.path + " is cut off");
    }
    if (writeAll(logFd_, &rec, sizeof rec)) {
      logBytes_ += sizeof rec;
      return true;
    }
    const int err = errno;
    if (truncateFile(logFd_, logBytes_) != 0) {
      logNeedsCut_ = true;
      kv::log::error(kLog, "cannot cut " + opt_.path + ": " + std::strerror(errno) + "; its records wait until it can be");
    }
    if (pendingLog_.empty()) kv::log::error(kLog, "cannot write " + opt_.path + ": " + std::strerror(err));
    errno = err;
    return false;
  }

  void publishAvailable() {
    int64_t first = live_.empty() ? endTimeUs_ : live_.front().startTimeUs;
    int64_t avail = std::max<int64_t>(endTimeUs_ - first, 0);
    availableUs_.store(avail);
  }

  // Closes the segments of a continued buffer that a killed writer left open, at their last whole
  // TS packet and the end of the frames their index vouches for; takes the last capture and
  // frame times from the indexes. Gives the highest segment number.
  int64_t closeSegmentsLeftOpen(std::vector<Segment>& segments,
                                const std::vector<std::vector<FrameRecord>>& frames) {
    int64_t lastSeq = 0;
    for (size_t i = 0; i < segments.size(); ++i) {
      Segment& s = segments[i];
      lastSeq = std::max(lastSeq, s.seq);
      if (s.size < 0) {
        // Left open by a killed writer: keep what the index vouches for.
        struct stat ss {};
        int64_t fileSize = ::stat(SegmentPath(opt_.path, s.seq).c_str(), &ss) == 0 ? ss.st_size : 0;
        s.size = fileSize / 188 * 188;
        int64_t segEnd = s.startTimeUs;
        for (const FrameRecord& f : frames[i]) segEnd = std::max(segEnd, f.timeUs + f.durationUs);
        s.endTimeUs = segEnd;
        // The log now vouches for `size` bytes only; a tail that stays is never read.
        if (::truncate(SegmentPath(opt_.path, s.seq).c_str(), s.size) != 0 && errno != ENOENT)
          kv::log::warning(kLog, "cannot cut " + SegmentPath(opt_.path, s.seq) + " to its last whole packet: " +
                                     std::strerror(errno));
        appendLog({kSegmentClosed, 0, s.seq, s.virtualBase, 0, 0, s.size, s.endTimeUs, 0});
      }
      if (!frames[i].empty()) {
        lastCaptureUs_ = frames[i].back().captureUs;
        lastFrameTimeUs_ = frames[i].back().timeUs;
      }
    }
    return lastSeq;
  }

  // Continues an existing buffer: reads its log, closes a segment a killed writer left open
  // (at its last whole TS packet), and carries on after its end. A missing buffer starts a new
  // one; one whose index cannot be trusted is moved aside (never deleted) and a new one starts.
  MResult recover(bool& continued) {
    continued = false;
    std::string why;
    int fd = kv::files::openPrivateFile(opt_.path, O_RDWR | O_APPEND, &why);
    if (fd < 0) {
      // A link where the buffer should be is replaced, never followed; anything else that is
      // not our file is refused when the new buffer is created.
      if (errno != ENOENT)
        kv::log::warning(kLog, kv::files::openFailureText(opt_.path, errno, why) + "; not continued");
      return MResult::Ok();
    }
    if (!lockFd(fd)) {
      ::close(fd);
      return MResult::Fail("delay buffer " + opt_.path + " is being written by another process");
    }
    struct stat st {};
    ::fstat(fd, &st);
    LogHeader h{};
    std::string damage;
    if (::pread(fd, &h, sizeof h, 0) != static_cast<ssize_t>(sizeof h))
      damage = "too short for a delay buffer index";
    else
      damage = CheckHeader(h, st.st_size);
    LogState state;
    state.header = h;
    int64_t end = sizeof h;
    if (damage.empty()) {
      end = ReadLogRecords(fd, sizeof h, st.st_size, state, opt_.path);
      damage = state.damage;
    }
    std::vector<std::vector<FrameRecord>> frames(state.segments.size());
    for (size_t i = 0; i < state.segments.size() && damage.empty(); ++i) {
      std::string error;
      if (!ReadFrameRecords(FrameIndexPath(opt_.path, state.segments[i].seq), frames[i], 0, &error) && !error.empty())
        damage = error;
    }
    if (!damage.empty()) {
      // An empty file left by a writer killed as it began holds nothing to keep.
      if (st.st_size == 0 && segmentFiles(opt_.path).empty()) {
        ::close(fd);
        return MResult::Ok();
      }
      std::string folder;
      MResult moved = moveAside(opt_.path, folder);
      ::close(fd);  // the lock goes only once the files are out of the way
      if (moved.failed()) return MResult::Fail("the delay buffer " + opt_.path + " cannot be continued (" + damage + ") nor moved aside: " + moved.message);
      kv::log::warning(kLog, "the delay buffer " + opt_.path + " cannot be continued (" + damage + "); moved to " + folder + ", starting a new buffer");
      return MResult::Ok();
    }
    // A half-written record at the end would shift every later one: cut it off.
    if (truncateFile(fd, static_cast<off_t>(end)) != 0) {
      ::close(fd);
      return sysFail("cannot repair", opt_.path);
    }
    logFd_ = fd;
    logBytes_ = end;
    header_ = h;
    const int64_t lastSeq = closeSegmentsLeftOpen(state.segments, frames);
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
  AVFormatOutputPtr oc_;
  AVRational videoTb_{1, 90000}, audioTb_{1, 48000};
  bool hasAudio_ = false;
  bool headerWritten_ = false;
  bool closed_ = false;
  std::atomic<bool> standIn_{false};
  int ioError_ = 0;

  LogHeader header_{};
  int logFd_ = -1;
  int64_t logBytes_ = 0;               // whole records written, header included
  std::vector<LogRecord> pendingLog_;  // records a full disk refused, in order
  int segFd_ = -1, idxFd_ = -1;
  int64_t segSeq_ = 0, lastSeq_ = 0;
  int64_t segBytes_ = 0, segBase_ = 0, nextBase_ = 0;
  int64_t segWholeBytes_ = 0;          // bytes of the open segment up to its last whole frame
  int64_t segFrames_ = 0;              // frames indexed in the open segment
  int64_t segStartTimeUs_ = 0;
  std::vector<Segment> live_;
  int64_t droppedSinceCompaction_ = 0;

  // Writing failed and has not succeeded since (under mutex_); a new segment is tried at a key
  // frame from retryAtUs_ (monotonic) on.
  bool failing_ = false;
  int64_t retryAtUs_ = 0;
  uint64_t notStored_ = 0;
  // The log holds a partial record past logBytes_ that a failed ftruncate left.
  bool logNeedsCut_ = false;
  mutable std::mutex errorMutex_;  // guards writeError_ (read from any thread)
  std::string writeError_;
  std::atomic<uint64_t> writeFailures_{0};

  int64_t originUs_ = AV_NOPTS_VALUE;
  int64_t sessionOffsetUs_ = 0;
  bool resumed_ = false;
  int64_t firstTimeUs_ = AV_NOPTS_VALUE;
  int64_t endTimeUs_ = 0;
  int64_t lastVideoDtsUs_ = INT64_MIN;
  int64_t dtsStepUs_ = 0;              // spacing of the last two pictures, the frame period
  int64_t lastAudioUs_ = INT64_MIN;
  int64_t lastCaptureUs_ = 0;
  int64_t lastFrameTimeUs_ = 0;  // position of the newest frame
  int64_t frameDurUs_ = 33367;

  std::atomic<int64_t> durationUs_{60'000'000};
  std::atomic<int64_t> availableUs_{0};
  std::atomic<uint64_t> dropped_{0};
};

// Sum of the sizes of the buffer's own files (log, segments, frame indexes).
int64_t bufferBytes(const std::string& indexPath) {
  int64_t total = 0;
  std::vector<fs::path> files = segmentFiles(indexPath);
  files.push_back(indexPath);
  for (const fs::path& f : files) {
    struct stat st {};
    if (::stat(f.c_str(), &st) == 0) total += static_cast<int64_t>(st.st_blocks) * 512;
  }
  return total;
}

std::string megabytes(int64_t bytes) { return std::to_string((bytes + 999'999) / 1'000'000) + " MB"; }

}  // namespace

MResult DelayBufferWriter::CheckStorage(const DelayBufferOptions& options, int64_t bitsPerSecond) {
  if (options.path.empty()) return MResult::Fail("delay buffer: no path");
  fs::path dir = fs::path(options.path).parent_path();
  if (dir.empty()) dir = ".";
  if (lockedByOther(options.path))
    return MResult::Fail("the delay buffer " + options.path +
                         " is being recorded by another process (is another instance using this storage folder?)");
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return MResult::Fail("the delay buffer's folder does not exist: " + dir.string());
  if (::access(dir.c_str(), W_OK) != 0) return sysFail("cannot write in the folder", dir.string());
  if (fs::exists(options.path, ec) && ::access(options.path.c_str(), W_OK) != 0) return sysFail("cannot write", options.path);
  if (bitsPerSecond <= 0) return MResult::Ok();
  struct statvfs vfs {};
  if (::statvfs(dir.c_str(), &vfs) != 0) return sysFail("cannot read the free space of", dir.string());
  const int64_t freeBytes = static_cast<int64_t>(vfs.f_bavail) * static_cast<int64_t>(vfs.f_frsize);
  // What the buffer holds now is freed by a reset and reused by retention when continued.
  const int64_t usable = freeBytes + bufferBytes(options.path);
  // The duration plus the segment that retention lets it grow by, and a little for the indexes.
  const double seconds = options.durationSec + 2 * options.segmentSec;
  const int64_t needed = static_cast<int64_t>(seconds * static_cast<double>(bitsPerSecond) / 8.0) + (int64_t(4) << 20);
  if (usable < needed) {
    char rate[32];
    std::snprintf(rate, sizeof rate, "%.1f", static_cast<double>(bitsPerSecond) / 1e6);
    return MResult::Fail("the storage " + dir.string() + " cannot hold the delay buffer: " +
                         std::to_string(static_cast<int64_t>(options.durationSec)) + " s at up to " + rate +
                         " Mbit/s need " + megabytes(needed) + ", " + megabytes(usable) + " available");
  }
  return MResult::Ok();
}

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
