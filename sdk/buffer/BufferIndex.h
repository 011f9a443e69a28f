#pragma once
// On-disk records of the delay buffer, shared by its writer and its reader. Internal to
// sdk/buffer. All integers are little-endian (the machines this runs on), records are fixed
// size and appended with one write() each, so a reader never sees a half record as whole: it
// only looks at complete records (file size rounded down to the record size).

#include <cstdint>
#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace kv::media::sbe {

inline constexpr char kMagic[8] = {'K', 'V', 'S', 'B', 'E', '0', '0', '1'};
inline constexpr uint32_t kVersion = 1;

// First 64 bytes of "live.sbe".
struct LogHeader {
  char magic[8];
  uint32_t version;
  uint32_t recordSize;     // sizeof(LogRecord)
  int64_t createdUs;       // wall clock when the buffer was created: its identity
  int64_t reserved[5];
};
static_assert(sizeof(LogHeader) == 64);

enum RecordType : uint32_t {
  kSegmentOpened = 1,   // seq, virtualBase, startTimeUs, startCaptureUs
  kSegmentClosed = 2,   // seq, size, endTimeUs
  kSegmentDropped = 3,  // seq: deleted by retention
  kWriterOpened = 4,    // a recording session started
  kWriterClosed = 5,    // the session ended cleanly
};

struct LogRecord {
  uint32_t type;
  uint32_t reserved;
  int64_t seq;
  int64_t virtualBase;     // offset of the segment's first byte in the concatenated stream
  int64_t startTimeUs;     // time-line position of the segment's first frame
  int64_t startCaptureUs;
  int64_t size;            // closed: final size in bytes
  int64_t endTimeUs;       // closed: time-line position just after its last frame
  int64_t pad;
};
static_assert(sizeof(LogRecord) == 64);

// One per video frame, in "live.sbe.<seq>.idx", appended after the frame's bytes are in the
// segment file.
struct FrameRecord {
  int64_t timeUs;          // time-line position
  int64_t captureUs;       // wall-clock capture time
  int64_t offset;          // byte offset of the frame's first TS packet in the segment
  int64_t pts90k;          // PTS written to the TS (the TS keeps its low 33 bits)
  uint32_t flags;          // kKeyFrame
  uint32_t durationUs;
};
static_assert(sizeof(FrameRecord) == 40);
inline constexpr uint32_t kKeyFrame = 1;
inline constexpr uint32_t kStandIn = 2;  // black recorded while the input was lost

// Added to every time-line position written as PTS, so that DTS before the first frame (B
// frames, early audio) stays positive.
inline constexpr int64_t kPtsOffset90k = 10 * 90000;
inline constexpr int64_t kPtsWrap = int64_t(1) << 33;

// Largest index files a buffer can have: the log holds about three records per segment of at
// least a second, compacted once mostly dropped, so a day-long buffer keeps it near 30 MB; a
// frame index holds one record per frame of a segment (hours at 60 fps). Anything larger is
// not ours, or damaged (a sparse file reads as gigabytes of zeros), and is refused, not read.
inline constexpr int64_t kMaxLogBytes = int64_t(256) << 20;
inline constexpr int64_t kMaxFrameIndexBytes = int64_t(64) << 20;

inline int64_t ToPts90k(int64_t timeUs) { return kPtsOffset90k + (timeUs * 9 + 50) / 100; }

// Low 33 bits of `pts` unwrapped to the 64-bit value nearest to `reference`.
inline int64_t UnwrapPts(int64_t pts, int64_t reference) {
  int64_t low = ((pts % kPtsWrap) + kPtsWrap) % kPtsWrap;
  int64_t base = reference - (((reference % kPtsWrap) + kPtsWrap) % kPtsWrap);
  int64_t best = base + low;
  if (best - reference > kPtsWrap / 2) best -= kPtsWrap;
  if (reference - best > kPtsWrap / 2) best += kPtsWrap;
  return best;
}

inline int64_t PtsToTimeUs(int64_t pts90k) { return (pts90k - kPtsOffset90k) * 100 / 9; }

inline std::string SegmentPath(const std::string& indexPath, int64_t seq) {
  return indexPath + "." + std::to_string(seq) + ".ts";
}
inline std::string FrameIndexPath(const std::string& indexPath, int64_t seq) {
  return indexPath + "." + std::to_string(seq) + ".idx";
}

struct Segment {
  int64_t seq = 0;
  int64_t virtualBase = 0;
  int64_t startTimeUs = 0;
  int64_t startCaptureUs = 0;
  int64_t size = -1;       // -1 while being written
  int64_t endTimeUs = -1;
  bool dropped = false;
};

// The state the segment log describes.
struct LogState {
  LogHeader header{};
  std::vector<Segment> segments;  // by seq, dropped ones removed
  bool writerOpen = false;        // a session opened and did not close (or was killed)
  int64_t recordsRead = 0;
  int64_t droppedSinceStart = 0;
  // Where the last segment opened begins, in bytes and on the time line: each segment must
  // begin at or after the end of the one before, or a reader would go round in circles.
  int64_t lastOpenedBase = -1;
  int64_t lastOpenedEnd = -1;      // its end in bytes once closed
  int64_t lastOpenedTimeUs = INT64_MIN;
  // Why the log cannot be trusted (empty while it can); no record is applied after that.
  std::string damage;
};

// Applies one record to the state.
void ApplyRecord(LogState& state, const LogRecord& rec);

// Checks the header of a log; empty when it is one of ours, else why not.
std::string CheckHeader(const LogHeader& header, int64_t fileBytes);

// Reads the records of the log open at `fd` from byte `from` (after the header) to its last
// whole record, in bounded chunks, applying each to `state`. Returns the byte just after the
// last record applied. Sets state.damage for a log too large to be one.
int64_t ReadLogRecords(int fd, int64_t from, int64_t fileBytes, LogState& state, const std::string& path);

// Reads the frame records of one segment (complete records only) in bounded chunks. False
// when the file cannot be opened, or is larger than any frame index (then `error` says so).
bool ReadFrameRecords(const std::string& path, std::vector<FrameRecord>& out, size_t fromRecord = 0,
                      std::string* error = nullptr);

// A reader's view of the log and the frame indexes, brought up to date incrementally (only
// what was appended since the last look is read; a rewritten log is read again). One thread.
class IndexView {
 public:
  explicit IndexView(std::string path = {}) : path_(std::move(path)) {}
  ~IndexView();
  IndexView(const IndexView&) = delete;
  IndexView& operator=(const IndexView&) = delete;

  void setPath(const std::string& path) { path_ = path; }
  const std::string& path() const { return path_; }
  // False while there is no readable log at the path. A log or frame index that cannot be
  // trusted leaves its reason in state.damage.
  bool refresh();
  bool valid() const { return fd_ >= 0; }
  // Why the file at the path is not read at all (a FIFO, a device, a link, another user's
  // file), empty when it is read or simply absent.
  const std::string& refused() const { return refused_; }
  // True while a writer holds the buffer (checked at most every 200 ms).
  bool writerAlive();
  const Segment* segmentBySeq(int64_t seq) const;
  // Frame records of a segment; those of the segment being written are topped up on each call.
  // The reference stays valid until the next records() or refresh(): hold neither a reference
  // nor a pointer into state.segments across those calls.
  const std::vector<FrameRecord>& records(int64_t seq);
  // Time-line positions (us) of the oldest frame and just after the newest one.
  int64_t inTimeUs() const { return state.segments.empty() ? 0 : state.segments.front().startTimeUs; }
  int64_t endTimeUs();

  LogState state;

 private:
  std::string refused_;
  struct SegRecords {
    SegRecords() = default;
    SegRecords(const SegRecords&) = delete;
    SegRecords& operator=(const SegRecords&) = delete;
    ~SegRecords();
    std::vector<FrameRecord> recs;
    bool complete = false;
    int fd = -1;  // the index of the segment being written, while it grows
  };
  std::string path_;
  int fd_ = -1;
  uint64_t ino_ = 0;
  int64_t bytes_ = 0;
  std::map<int64_t, SegRecords> records_;
  bool lockHeld_ = false;
  int64_t lockCheckedUs_ = 0;
};

}  // namespace kv::media::sbe
