#include "sdk/buffer/BufferIndex.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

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

}  // namespace kv::media::sbe
