// Fuzzes the delay buffer's own files as a reader finds them: the segment log "live.sbe"
// (header and records) and the per-segment frame indexes ".idx". A buffer folder can hold
// anything after a crash, a full disk or a copy from elsewhere.
//
// Input: two bytes giving the length of the log part, the log, then the frame index that
// the first segments the log names get.
//
// Beyond "no crash": the reader's view of a log it accepts is the state its records make when
// applied one by one (as the writer's recovery applies them), and no segment lists more frame
// records than its frame index file can hold.

#include "sdk/buffer/BufferIndex.h"
#include "tests/fuzz/FuzzCheck.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

using namespace kv::media::sbe;

namespace {

std::string g_folder;

void put(const std::string& path, const uint8_t* data, size_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) __builtin_trap();
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n <= 0) __builtin_trap();
    done += static_cast<size_t>(n);
  }
  ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char tmpl[] = "/tmp/kv-fuzz-buffer-XXXXXX";
  if (!::mkdtemp(tmpl)) __builtin_trap();
  g_folder = tmpl;
  std::atexit([] { std::string cmd = "rm -rf '" + g_folder + "'"; (void)std::system(cmd.c_str()); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  size_t logSize = static_cast<size_t>(data[0]) | static_cast<size_t>(data[1]) << 8;
  data += 2;
  size -= 2;
  if (logSize > size) logSize = size;
  const std::string index = g_folder + "/live.sbe";
  put(index, data, logSize);

  // The records alone, as the writer's recovery applies them.
  LogState direct;
  for (size_t at = sizeof(LogHeader); at + sizeof(LogRecord) <= logSize && direct.damage.empty();
       at += sizeof(LogRecord)) {
    LogRecord rec;
    std::memcpy(&rec, data + at, sizeof rec);
    ApplyRecord(direct, rec);
  }

  IndexView view(index);
  if (!view.refresh()) return 0;
  const LogState& seen = view.state;
  kv::fuzz::Check(seen.damage.empty() == direct.damage.empty());
  kv::fuzz::Check(seen.recordsRead == direct.recordsRead && seen.writerOpen == direct.writerOpen &&
                  seen.droppedSinceStart == direct.droppedSinceStart);
  kv::fuzz::Check(seen.segments.size() == direct.segments.size());
  for (size_t i = 0; i < seen.segments.size() && i < direct.segments.size(); ++i) {
    const Segment& a = seen.segments[i];
    const Segment& b = direct.segments[i];
    kv::fuzz::Check(a.seq == b.seq && a.virtualBase == b.virtualBase && a.startTimeUs == b.startTimeUs &&
                    a.startCaptureUs == b.startCaptureUs && a.size == b.size && a.endTimeUs == b.endTimeUs &&
                    a.dropped == b.dropped);
  }
  std::vector<int64_t> seqs;
  for (const Segment& s : view.state.segments) seqs.push_back(s.seq);
  const size_t frameIndexBytes = size - logSize;
  int written = 0;
  for (int64_t seq : seqs) {
    // Only the first segments get a frame index; the others have none and list no frame.
    const bool hasIndex = written++ < 4;
    if (hasIndex) put(FrameIndexPath(index, seq), data + logSize, frameIndexBytes);
    const auto& records = view.records(seq);
    kv::fuzz::Check(records.size() * sizeof(FrameRecord) <= (hasIndex ? frameIndexBytes : 0));
    kv::fuzz::Check(view.segmentBySeq(seq) != nullptr);
  }
  (void)view.inTimeUs();
  (void)view.endTimeUs();
  (void)view.refresh();
  for (int64_t seq : seqs) ::unlink(FrameIndexPath(index, seq).c_str());
  return 0;
}
