#include "sdk/buffer/BufferIndex.h"
#include "sdk/Clock.h"

#include "platform/PrivateFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>

namespace kv::media::sbe {

void ApplyRecord(LogState& state, const LogRecord& rec) {
  if (!state.damage.empty()) return;
  ++state.recordsRead;
  auto find = [&](int64_t seq) -> Segment* {
    auto it = std::lower_bound(state.segments.begin(), state.segments.end(), seq,
                               [](const Segment& s, int64_t v) { return s.seq < v; });
    return (it != state.segments.end() && it->seq == seq) ? &*it : nullptr;
  };
  switch (rec.type) {
    case kSegmentOpened: {
      if (find(rec.seq)) break;
      if (!state.segments.empty() && state.segments.back().seq > rec.seq) break;  // corrupt order
      const int64_t after = std::max(state.lastOpenedBase, state.lastOpenedEnd);
      if (rec.virtualBase < 0 || rec.virtualBase < after || rec.startTimeUs < state.lastOpenedTimeUs) {
        state.damage = "segment " + std::to_string(rec.seq) + " begins before the one written before it (byte " +
                       std::to_string(rec.virtualBase) + ", at " + std::to_string(rec.startTimeUs) + " us)";
        break;
      }
      Segment s;
      s.seq = rec.seq;
      s.virtualBase = rec.virtualBase;
      s.startTimeUs = rec.startTimeUs;
      s.startCaptureUs = rec.startCaptureUs;
      state.segments.push_back(s);
      state.lastOpenedBase = rec.virtualBase;
      state.lastOpenedEnd = -1;
      state.lastOpenedTimeUs = rec.startTimeUs;
      break;
    }
    case kSegmentClosed:
      if (Segment* s = find(rec.seq)) {
        if (rec.size < 0) {
          state.damage = "segment " + std::to_string(rec.seq) + " closed with a negative size";
          break;
        }
        // Its end must still be a byte position: a size past the largest one would wrap the
        // stream's offsets round and send a reader back to where it has been.
        if (rec.size > std::numeric_limits<int64_t>::max() - s->virtualBase) {
          state.damage = "segment " + std::to_string(rec.seq) + " closed with an impossible size (" +
                         std::to_string(rec.size) + " bytes)";
          break;
        }
        s->size = rec.size;
        s->endTimeUs = rec.endTimeUs;
        if (s == &state.segments.back()) state.lastOpenedEnd = s->virtualBase + rec.size;
      }
      break;
    case kSegmentDropped: {
      auto it = std::lower_bound(state.segments.begin(), state.segments.end(), rec.seq,
                                 [](const Segment& s, int64_t v) { return s.seq < v; });
      if (it != state.segments.end() && it->seq == rec.seq) {
        state.segments.erase(it);
        ++state.droppedSinceStart;
      }
      break;
    }
    case kWriterOpened:
      state.writerOpen = true;
      break;
    case kWriterClosed:
      state.writerOpen = false;
      break;
    default:
      break;
  }
}

std::string CheckHeader(const LogHeader& h, int64_t fileBytes) {
  if (fileBytes < static_cast<int64_t>(sizeof h)) return "too short for a delay buffer index";
  if (std::memcmp(h.magic, kMagic, sizeof kMagic) != 0) return "not a delay buffer index";
  if (h.recordSize != sizeof(LogRecord)) return "records of " + std::to_string(h.recordSize) + " bytes, not ours";
  if (fileBytes > kMaxLogBytes)
    return std::to_string(fileBytes) + " bytes, more than a delay buffer index can hold";
  return {};
}

int64_t ReadLogRecords(int fd, int64_t from, int64_t fileBytes, LogState& state, const std::string& path) {
  if (fileBytes > kMaxLogBytes) {
    state.damage = path + " is " + std::to_string(fileBytes) + " bytes, more than a delay buffer index can hold";
    return from;
  }
  constexpr int64_t kChunk = 1024;
  std::vector<LogRecord> recs;
  while (state.damage.empty()) {
    const int64_t left = (fileBytes - from) / static_cast<int64_t>(sizeof(LogRecord));
    if (left <= 0) break;
    recs.resize(static_cast<size_t>(std::min(left, kChunk)));
    const ssize_t got = ::pread(fd, recs.data(), recs.size() * sizeof(LogRecord), from);
    const int64_t whole = got > 0 ? got / static_cast<int64_t>(sizeof(LogRecord)) : 0;
    if (whole == 0) break;
    for (int64_t i = 0; i < whole && state.damage.empty(); ++i) ApplyRecord(state, recs[static_cast<size_t>(i)]);
    if (!state.damage.empty()) break;  // the bad record and what follows are not taken
    from += whole * static_cast<int64_t>(sizeof(LogRecord));
  }
  if (!state.damage.empty() && state.damage.rfind(path, 0) != 0) state.damage = path + ": " + state.damage;
  return from;
}

namespace {

// The whole records of the frame index open at `fd` (`bytes` long) from record `fromRecord` on,
// appended to `out` in bounded chunks.
bool readFrameRecordsFrom(int fd, int64_t bytes, const std::string& path, std::vector<FrameRecord>& out,
                          size_t fromRecord, std::string* error) {
  if (bytes > kMaxFrameIndexBytes) {
    if (error) *error = path + " is " + std::to_string(bytes) + " bytes, more than a frame index can hold";
    return false;
  }
  const size_t count = static_cast<size_t>(bytes) / sizeof(FrameRecord);
  constexpr size_t kChunk = 16384;
  for (size_t at = fromRecord; at < count;) {
    const size_t n = std::min(count - at, kChunk);
    const size_t old = out.size();
    out.resize(old + n);
    ssize_t got = ::pread(fd, out.data() + old, n * sizeof(FrameRecord), static_cast<off_t>(at * sizeof(FrameRecord)));
    if (got < 0) got = 0;
    const size_t whole = static_cast<size_t>(got) / sizeof(FrameRecord);
    out.resize(old + whole);
    if (whole == 0) break;
    at += whole;
  }
  return true;
}

}  // namespace

bool ReadFrameRecords(const std::string& path, std::vector<FrameRecord>& out, size_t fromRecord, std::string* error) {
  std::string why;
  int fd = kv::files::openOwnFileForReading(path, &why);
  if (fd < 0) {
    if (error && !why.empty()) *error = kv::files::openFailureText(path, EPERM, why);
    return false;
  }
  struct stat st {};
  const bool ok = ::fstat(fd, &st) == 0 && readFrameRecordsFrom(fd, st.st_size, path, out, fromRecord, error);
  ::close(fd);
  return ok;
}

IndexView::SegRecords::~SegRecords() {
  if (fd >= 0) ::close(fd);
}

IndexView::~IndexView() {
  if (fd_ >= 0) ::close(fd_);
}

bool IndexView::refresh() {
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0) return fd_ >= 0;  // keep what we know: it may be mid-rename
  // A new buffer may be started in the same file (emptied under the writer's lock and written
  // again): by the time we look it can have outgrown what we had read, so its header, not its
  // size, tells it apart. Reading on from our old offset would parse the middle of a record.
  bool rewritten = false;
  if (fd_ >= 0 && st.st_ino == ino_ && st.st_size >= bytes_) {
    LogHeader now{};
    rewritten = ::pread(fd_, &now, sizeof now, 0) != static_cast<ssize_t>(sizeof now) ||
                now.createdUs != state.header.createdUs;
  }
  if (fd_ < 0 || st.st_ino != ino_ || st.st_size < bytes_ || rewritten) {
    std::string why;
    int fd = kv::files::openOwnFileForReading(path_, &why);
    if (fd < 0) {
      // A FIFO, a device or someone else's file where the buffer belongs is never read (nor
      // waited on); a missing one is simply not there yet.
      refused_ = why.empty() ? std::string() : kv::files::openFailureText(path_, EPERM, why);
      return fd_ >= 0;
    }
    refused_.clear();
    struct stat fst {};
    LogHeader h{};
    std::string bad;
    if (::fstat(fd, &fst) != 0 || ::pread(fd, &h, sizeof h, 0) != static_cast<ssize_t>(sizeof h))
      bad = "too short for a delay buffer index";
    else
      bad = CheckHeader(h, fst.st_size);
    if (!bad.empty()) {
      ::close(fd);
      // Only a log we never read is reported: a writer may be rewriting one we know.
      if (fd_ < 0) state.damage = path_ + ": " + bad;
      return fd_ >= 0;
    }
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
    ino_ = fst.st_ino;
    bytes_ = sizeof h;
    // Another buffer under the same name: nothing we knew holds.
    if (state.header.createdUs != h.createdUs) records_.clear();
    state = LogState{};
    state.header = h;
    st = fst;
  }
  if (!state.damage.empty()) return true;
  bytes_ = ReadLogRecords(fd_, bytes_, st.st_size, state, path_);
  if (!state.segments.empty()) {
    int64_t first = state.segments.front().seq;
    while (!records_.empty() && records_.begin()->first < first) records_.erase(records_.begin());
  }
  // A segment closed since it was opened here: its index stops growing, and a long buffer
  // must not end up holding one descriptor per segment it ever looked at.
  for (auto& [seq, entry] : records_) {
    if (entry.fd < 0) continue;
    const Segment* s = segmentBySeq(seq);
    if (s && s->size < 0) continue;
    ::close(entry.fd);
    entry.fd = -1;
  }
  return true;
}

bool IndexView::writerAlive() {
  if (!state.writerOpen || fd_ < 0) return false;
  const int64_t now = monotonicUs();
  if (now - lockCheckedUs_ > 200'000) {
    lockCheckedUs_ = now;
    struct flock fl {};
    fl.l_type = F_RDLCK;
    fl.l_whence = SEEK_SET;
    lockHeld_ = ::fcntl(fd_, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
  }
  return lockHeld_;
}

const Segment* IndexView::segmentBySeq(int64_t seq) const {
  auto it = std::lower_bound(state.segments.begin(), state.segments.end(), seq,
                             [](const Segment& s, int64_t v) { return s.seq < v; });
  return (it != state.segments.end() && it->seq == seq) ? &*it : nullptr;
}

const std::vector<FrameRecord>& IndexView::records(int64_t seq) {
  // Keep the records of recently used segments only: a reader that plays a six-hour buffer
  // through must not end up holding all of its index.
  if (records_.size() > 256 && !records_.count(seq)) {
    int64_t last = state.segments.empty() ? 0 : state.segments.back().seq;
    for (auto it = records_.begin(); it != records_.end() && records_.size() > 192;)
      it = (std::llabs(it->first - seq) > 8 && it->first != last) ? records_.erase(it) : std::next(it);
  }
  auto& entry = records_[seq];
  const Segment* s = segmentBySeq(seq);
  if (!entry.complete) {
    const std::string idx = FrameIndexPath(path_, seq);
    std::string error;
    // The index of the segment being written is kept open while it grows: readers look at it
    // every frame, and opening it each time costs more than reading what was appended. One
    // removed under us (its segment dropped and written again) is opened anew.
    struct stat st {};
    if (entry.fd >= 0 && (::fstat(entry.fd, &st) != 0 || st.st_nlink == 0)) {
      ::close(entry.fd);
      entry.fd = -1;
    }
    if (entry.fd < 0) {
      std::string why;
      entry.fd = kv::files::openOwnFileForReading(idx, &why);
      if (entry.fd < 0 && !why.empty()) error = kv::files::openFailureText(idx, EPERM, why);
      if (entry.fd >= 0 && ::fstat(entry.fd, &st) != 0) {
        ::close(entry.fd);
        entry.fd = -1;
      }
    }
    const bool read =
        entry.fd >= 0 && readFrameRecordsFrom(entry.fd, st.st_size, idx, entry.recs, entry.recs.size(), &error);
    if (!read && !error.empty()) {
      if (state.damage.empty()) state.damage = error;
      entry.recs.clear();
      entry.complete = true;
    }
    if (s && s->size >= 0) entry.complete = true;
    if (entry.complete && entry.fd >= 0) {
      ::close(entry.fd);
      entry.fd = -1;
    }
  }
  return entry.recs;
}

int64_t IndexView::endTimeUs() {
  if (state.segments.empty()) return 0;
  const Segment& last = state.segments.back();
  if (last.size >= 0) return last.endTimeUs;
  const auto& recs = records(last.seq);
  int64_t end = last.startTimeUs;
  // A hostile frame index may put a frame at the very end of the time line: saturate.
  constexpr int64_t kLast = std::numeric_limits<int64_t>::max();
  for (auto it = recs.rbegin(); it != recs.rend() && it != recs.rbegin() + 8; ++it) {
    const int64_t d = static_cast<int64_t>(it->durationUs);
    end = std::max(end, it->timeUs > kLast - d ? kLast : it->timeUs + d);
  }
  // A segment just opened has no frame yet: the end is that of the one before.
  if (recs.empty() && state.segments.size() > 1) end = std::max(end, state.segments[state.segments.size() - 2].endTimeUs);
  return end;
}

}  // namespace kv::media::sbe
