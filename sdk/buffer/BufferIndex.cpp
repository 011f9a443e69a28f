#include "sdk/buffer/BufferIndex.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace kv::media::sbe {

void ApplyRecord(LogState& state, const LogRecord& rec) {
  ++state.recordsRead;
  auto find = [&](int64_t seq) -> Segment* {
    auto it = std::lower_bound(state.segments.begin(), state.segments.end(), seq,
                               [](const Segment& s, int64_t v) { return s.seq < v; });
    return (it != state.segments.end() && it->seq == seq) ? &*it : nullptr;
  };
  switch (rec.type) {
    case kSegmentOpened: {
      if (find(rec.seq)) break;
      Segment s;
      s.seq = rec.seq;
      s.virtualBase = rec.virtualBase;
      s.startTimeUs = rec.startTimeUs;
      s.startCaptureUs = rec.startCaptureUs;
      if (!state.segments.empty() && state.segments.back().seq > rec.seq) break;  // corrupt order
      state.segments.push_back(s);
      break;
    }
    case kSegmentClosed:
      if (Segment* s = find(rec.seq)) {
        s->size = rec.size;
        s->endTimeUs = rec.endTimeUs;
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

bool ReadFrameRecords(const std::string& path, std::vector<FrameRecord>& out, size_t fromRecord) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return false;
  }
  size_t count = static_cast<size_t>(st.st_size) / sizeof(FrameRecord);
  if (count > fromRecord) {
    size_t n = count - fromRecord;
    size_t old = out.size();
    out.resize(old + n);
    ssize_t want = static_cast<ssize_t>(n * sizeof(FrameRecord));
    ssize_t got = ::pread(fd, out.data() + old, want, static_cast<off_t>(fromRecord * sizeof(FrameRecord)));
    if (got < 0) got = 0;
    out.resize(old + static_cast<size_t>(got) / sizeof(FrameRecord));
  }
  ::close(fd);
  return true;
}

IndexView::~IndexView() {
  if (fd_ >= 0) ::close(fd_);
}

bool IndexView::refresh() {
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0) return fd_ >= 0;  // keep what we know: it may be mid-rename
  if (fd_ < 0 || st.st_ino != ino_ || st.st_size < bytes_) {
    int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fd_ >= 0;
    LogHeader h{};
    if (::pread(fd, &h, sizeof h, 0) != static_cast<ssize_t>(sizeof h) ||
        std::memcmp(h.magic, kMagic, sizeof kMagic) != 0 || h.recordSize != sizeof(LogRecord)) {
      ::close(fd);
      return fd_ >= 0;
    }
    if (fd_ >= 0) ::close(fd_);
    struct stat fst {};
    ::fstat(fd, &fst);
    fd_ = fd;
    ino_ = fst.st_ino;
    bytes_ = sizeof h;
    // Another buffer under the same name: nothing we knew holds.
    if (state.header.createdUs != h.createdUs) records_.clear();
    state = LogState{};
    state.header = h;
    st = fst;
  }
  int64_t n = (st.st_size - bytes_) / static_cast<int64_t>(sizeof(LogRecord));
  if (n > 0) {
    std::vector<LogRecord> recs(static_cast<size_t>(n));
    ssize_t got = ::pread(fd_, recs.data(), static_cast<size_t>(n) * sizeof(LogRecord), bytes_);
    int64_t whole = got > 0 ? got / static_cast<int64_t>(sizeof(LogRecord)) : 0;
    for (int64_t i = 0; i < whole; ++i) ApplyRecord(state, recs[static_cast<size_t>(i)]);
    bytes_ += whole * static_cast<int64_t>(sizeof(LogRecord));
  }
  if (!state.segments.empty()) {
    int64_t first = state.segments.front().seq;
    while (!records_.empty() && records_.begin()->first < first) records_.erase(records_.begin());
  }
  return true;
}

bool IndexView::writerAlive() {
  if (!state.writerOpen || fd_ < 0) return false;
  struct timespec ts {};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  int64_t now = int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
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
    ReadFrameRecords(FrameIndexPath(path_, seq), entry.recs, entry.recs.size());
    if (s && s->size >= 0) entry.complete = true;
  }
  return entry.recs;
}

int64_t IndexView::endTimeUs() {
  if (state.segments.empty()) return 0;
  const Segment& last = state.segments.back();
  if (last.size >= 0) return last.endTimeUs;
  const auto& recs = records(last.seq);
  int64_t end = last.startTimeUs;
  for (auto it = recs.rbegin(); it != recs.rend() && it != recs.rbegin() + 8; ++it)
    end = std::max(end, it->timeUs + it->durationUs);
  // A segment just opened has no frame yet: the end is that of the one before.
  if (recs.empty() && state.segments.size() > 1) end = std::max(end, state.segments[state.segments.size() - 2].endTimeUs);
  return end;
}

}  // namespace kv::media::sbe
