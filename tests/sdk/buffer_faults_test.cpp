// The delay buffer under faults, on real encoded media: a disk that fails or fills while
// recording (injected failures of write, ftruncate, fsync and of creating a segment, and a
// small tmpfs in a private mount namespace), two
// writers pointed at one folder, damaged, truncated and sparse index files, and a live object
// whose START cannot record.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <thread>
#include <utility>
#include <vector>

#include <QtGlobal>

#include "sdk/MPlatform.h"
#include "sdk/TimeStrip.h"
#include "sdk/buffer/BufferIndex.h"
#include "sdk/buffer/DelayBuffer.h"
#include "sdk/internal/FFmpeg.h"
#include "tests/sdk/MediaGen.h"
#include "tests/support/TestSupport.h"

using namespace kv::media;
using kv::test::GenOptions;
using kv::test::MediaGen;
namespace fs = std::filesystem;

namespace {

std::string bufferPath(const char* name) { return (kv::test::freshFolder(name) + "/live.sbe").toStdString(); }

int64_t frameIndexAt(const MediaGen& g, int64_t captureUs) {
  return (captureUs - g.captureUs(0) + g.frameDurationUs() / 2) / g.frameDurationUs();
}

// ---- an injected disk failure

std::atomic<int> gFailErrno{0};
std::atomic<bool> gFailLog{true};
std::atomic<bool> gHalfWritten{false};

bool isLog(int fd) {
  char link[64], target[4096];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = ::readlink(link, target, sizeof target - 1);
  if (n <= 0) return false;
  target[n] = 0;
  const std::string t(target);
  return t.size() >= 9 && t.compare(t.size() - 9, 9, "/live.sbe") == 0;
}

// Once armed, the first write goes half way (as a disk that fills in the middle of a frame),
// every later one fails with gFailErrno; the log too, unless told that its last block still
// has room (as it mostly has on a full disk: a record is 64 bytes).
ssize_t failingWrite(int fd, const void* data, size_t size) {
  const int err = gFailErrno.load();
  if (err == 0 || (!gFailLog && isLog(fd))) return ::write(fd, data, size);
  if (!gHalfWritten.exchange(true) && size > 1) return ::write(fd, data, size / 2);
  errno = err;
  return -1;
}

struct WriteFailure {
  WriteFailure() { SetBufferWriteFunctionForTests(&failingWrite); }
  ~WriteFailure() {
    SetBufferWriteFunctionForTests(nullptr);
    gFailErrno = 0;
  }
  void start(int err, bool logToo = true) {
    gHalfWritten = false;
    gFailLog = logToo;
    gFailErrno = err;
  }
  void stop() { gFailErrno = 0; }
};

// What the log says of each segment agrees with the files: a closed segment's file holds
// exactly its size, in whole TS packets; every frame record points inside it; a segment
// dropped by retention has no files left.
// With `tailsAllowed` a closed segment's file may be longer than listed (a cut that the disk
// refused leaves bytes past the last whole frame, which no reader is pointed at).
void expectIndexMatchesFiles(const std::string& path, bool tailsAllowed = false) {
  sbe::IndexView view(path);
  ASSERT_TRUE(view.refresh());
  ASSERT_TRUE(view.state.damage.empty()) << view.state.damage;
  for (const sbe::Segment& s : view.state.segments) {
    SCOPED_TRACE("segment " + std::to_string(s.seq));
    std::error_code ec;
    const auto fileSize = static_cast<int64_t>(fs::file_size(sbe::SegmentPath(path, s.seq), ec));
    ASSERT_FALSE(ec) << ec.message();
    if (s.size >= 0 && tailsAllowed) {
      EXPECT_GE(fileSize, s.size);
      EXPECT_EQ(s.size % 188, 0);
    } else if (s.size >= 0) {
      EXPECT_EQ(fileSize, s.size);
    }
    if (!tailsAllowed) {
      EXPECT_EQ(fileSize % 188, 0);
    }
    std::vector<sbe::FrameRecord> recs;
    ASSERT_TRUE(sbe::ReadFrameRecords(sbe::FrameIndexPath(path, s.seq), recs));
    if (!tailsAllowed) {
      EXPECT_EQ(fs::file_size(sbe::FrameIndexPath(path, s.seq)) % sizeof(sbe::FrameRecord), 0u);
    }
    for (const auto& r : recs) EXPECT_LT(r.offset, s.size >= 0 ? s.size : fileSize);
  }
}

// Reads the whole buffer from its in-point: every picture decodes with its strip, positions
// increase. Returns the capture-frame numbers read.
std::vector<int64_t> readAll(const std::string& path, const MediaGen& g) {
  std::vector<int64_t> frames;
  MResult r;
  auto reader = DelayBufferReader::Open(path, 2, r);
  EXPECT_TRUE(reader) << r.message;
  if (!reader) return frames;
  double last = -1;
  BufferVideoFrame f;
  MResult rr;
  while ((rr = reader->ReadVideo(f, 1)).ok() && rr.code == 0) {
    EXPECT_GT(f.time, last);
    last = f.time;
    const auto strip = ReadTimeStrip(f.frame->data[0], f.frame->linesize[0], f.frame->width, f.frame->height);
    EXPECT_TRUE(strip) << "damaged picture at " << f.time;
    if (strip) {
      EXPECT_EQ(*strip, TimeStripValue(f.captureTimeUs));
    }
    // The time line keeps its positions across an outage: frame n stays at n frame periods.
    EXPECT_NEAR(f.time * 1e6, static_cast<double>(f.captureTimeUs - g.captureUs(0)), 1000);
    frames.push_back(frameIndexAt(g, f.captureTimeUs));
  }
  return frames;
}

GenOptions smallPictures() {
  GenOptions o;
  o.width = 576;  // small and quick; still holds the strip
  o.height = 64;
  o.gop = 15;     // a key frame every half second
  return o;
}

// A write error in the middle of a recording, then the disk working again: the segment being
// written ends at its last whole frame, the error shows, retention goes on, and recording
// resumes by itself at a key frame.
TEST(BufferFaults, WriteFailureCutsTheSegmentAndRecordingResumesByItself) {
  struct Case {
    int err;
    bool logToo;
    const char* prefix;
  } cases[] = {{ENOSPC, false, "storage full"}, {EIO, true, "write error"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(std::strerror(c.err)) + (c.logToo ? ", the log too" : ", the log still takes records"));
    const std::string path = bufferPath("fail");
    const GenOptions o = smallPictures();
    MediaGen g(o);
    ASSERT_TRUE(g.open().ok());
    DelayBufferOptions bo;
    bo.path = path;
    bo.durationSec = 6;
    MResult r;
    auto w = DelayBufferWriter::Open(bo, g.videoParams(), {g.videoTbNum(), g.videoTbDen()}, g.audioParams(), {1, 48000}, r);
    ASSERT_TRUE(w) << r.message;
    auto v = [&](const AVPacket* p, int64_t cap) { ASSERT_TRUE(w->WriteVideo(p, cap).ok()); };
    auto a = [&](const AVPacket* p, int64_t cap) { ASSERT_TRUE(w->WriteAudio(p, cap).ok()); };
    WriteFailure failure;
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(g.next(v, a).ok());
    EXPECT_TRUE(w->WriteError().empty());
    const double before = w->AvailableSeconds();

    failure.start(c.err, c.logToo);
    // Ten seconds of time line that cannot be stored.
    for (int i = 0; i < 300; ++i) ASSERT_TRUE(g.next(v, a).ok());
    EXPECT_EQ(w->WriteError().rfind(c.prefix, 0), 0u) << w->WriteError();
    EXPECT_EQ(w->WriteFailures(), 1u);
    // Nothing new is held, and what the index lists is on disk.
    EXPECT_LE(w->AvailableSeconds(), before + 0.001);
    expectIndexMatchesFiles(path);
    int64_t firstKept = 0;  // the first frame the index still lists
    if (c.err == ENOSPC) {
      // Retention went on along the time line (6 s kept, the material ends near 3.3 s and the
      // live end is past 13 s): all but the newest segment went, their room freed. (A disk
      // that fails with EIO keeps them until the log can say so.)
      sbe::IndexView view(path);
      ASSERT_TRUE(view.refresh());
      ASSERT_FALSE(view.state.segments.empty());
      EXPECT_EQ(view.state.segments.size(), 1u);
      EXPECT_GT(view.state.segments.front().startTimeUs, 0);
      firstKept = frameIndexAt(g, g.captureUs(0) + view.state.segments.front().startTimeUs);
      size_t segments = 0;
      for (auto& e : fs::directory_iterator(fs::path(path).parent_path())) segments += e.path().extension() == ".ts" ? 1 : 0;
      EXPECT_EQ(segments, 1u);
    }
    {
      // A reader now finds every frame the index lists, whole, up to the cut: the last whole
      // frame before the one the disk failed in, no earlier.
      const std::vector<int64_t> kept = readAll(path, g);
      ASSERT_FALSE(kept.empty());
      EXPECT_EQ(kept.front(), firstKept);
      EXPECT_LT(kept.back(), 100);
      EXPECT_GE(kept.back(), 97);
      EXPECT_EQ(kept.back() - kept.front() + 1, static_cast<int64_t>(kept.size()));
    }

    failure.stop();
    // The next segment is tried at a key frame, at most once a second: go on at about real
    // time until the writer takes data again.
    int resumedAt = -1;
    for (int i = 0; i < 200 && resumedAt < 0; ++i) {
      ASSERT_TRUE(g.next(v, a).ok());
      if (w->WriteError().empty()) resumedAt = static_cast<int>(g.framesMade()) - 1;
      std::this_thread::sleep_for(std::chrono::milliseconds(15));
    }
    ASSERT_GE(resumedAt, 0) << "recording did not resume";
    for (int i = 0; i < 60; ++i) ASSERT_TRUE(g.next(v, a).ok());
    g.flush(v, a);
    ASSERT_TRUE(w->Close().ok());
    expectIndexMatchesFiles(path);

    // Read back: everything from the key frame that resumed the recording on, each picture
    // whole and in its place on the time line (retention, caught up, took what came before).
    const std::vector<int64_t> frames = readAll(path, g);
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.front(), resumedAt);
    EXPECT_EQ(frames.front() % o.gop, 0);  // resumed on a key frame
    EXPECT_EQ(frames.back(), g.framesMade() - 1);
    EXPECT_EQ(frames.back() - frames.front() + 1, static_cast<int64_t>(frames.size()));
  }
}

// ---- the other calls on the buffer's files

std::atomic<int> gTruncateErrno{0};
std::atomic<int> gSyncErrno{0};
std::atomic<int> gCreateErrno{0};
std::atomic<bool> gLogHalfOnce{false};

int failingTruncate(int fd, off_t length) {
  if (const int err = gTruncateErrno.load()) {
    errno = err;
    return -1;
  }
  return ::ftruncate(fd, length);
}

int failingSync(int fd) {
  if (const int err = gSyncErrno.load()) {
    errno = err;
    return -1;
  }
  return ::fsync(fd);
}

int failingCreate(const std::string& path, int flags) {
  if (const int err = gCreateErrno.load()) {
    errno = err;
    return -1;
  }
  return ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, 0600);
}

// Every write fails with EIO once armed, except that the log's first one goes half way: a
// record cut in the middle, which must go before another is appended.
ssize_t halfLogThenFail(int fd, const void* data, size_t size) {
  if (gFailErrno.load() == 0) return ::write(fd, data, size);
  if (isLog(fd) && gLogHalfOnce.exchange(false) && size > 1) return ::write(fd, data, size / 2);
  errno = gFailErrno.load();
  return -1;
}

struct FileCallFailures {
  FileCallFailures() {
    SetBufferTruncateFunctionForTests(&failingTruncate);
    SetBufferSyncFunctionForTests(&failingSync);
    SetBufferCreateFunctionForTests(&failingCreate);
  }
  ~FileCallFailures() {
    SetBufferTruncateFunctionForTests(nullptr);
    SetBufferSyncFunctionForTests(nullptr);
    SetBufferCreateFunctionForTests(nullptr);
    SetBufferWriteFunctionForTests(nullptr);
    gTruncateErrno = gSyncErrno = gCreateErrno = gFailErrno = 0;
  }
};

// Feeds frames at about real time until the writer takes data again; returns the frame that
// resumed the recording, or -1.
template <class V, class A>
int feedUntilResumed(MediaGen& g, DelayBufferWriter& w, V& v, A& a) {
  for (int i = 0; i < 200; ++i) {
    if (!g.next(v, a).ok()) return -1;
    if (w.WriteError().empty()) return static_cast<int>(g.framesMade()) - 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
  }
  return -1;
}

// The capture-frame numbers read, as runs of consecutive frames.
std::vector<std::pair<int64_t, int64_t>> runsOf(const std::vector<int64_t>& frames) {
  std::vector<std::pair<int64_t, int64_t>> runs;
  for (int64_t f : frames) {
    if (!runs.empty() && f == runs.back().second + 1) runs.back().second = f;
    else runs.push_back({f, f});
  }
  return runs;
}

// A new segment whose files cannot be created (a disk out of room or of inodes, a folder
// made read-only): what was recorded stays whole and readable, the error shows, and each key
// frame a second apart tries again until one works.
TEST(BufferFaults, ASegmentThatCannotBeCreatedIsRetriedAtKeyFrames) {
  struct Case {
    int err;
    const char* prefix;
  } cases[] = {{ENOSPC, "storage full"}, {EACCES, "write error"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::strerror(c.err));
    const std::string path = bufferPath("create");
    const GenOptions o = smallPictures();
    MediaGen g(o);
    ASSERT_TRUE(g.open().ok());
    DelayBufferOptions bo;
    bo.path = path;
    bo.durationSec = 600;
    MResult r;
    auto w = DelayBufferWriter::Open(bo, g.videoParams(), {g.videoTbNum(), g.videoTbDen()}, g.audioParams(), {1, 48000}, r);
    ASSERT_TRUE(w) << r.message;
    auto v = [&](const AVPacket* p, int64_t cap) { ASSERT_TRUE(w->WriteVideo(p, cap).ok()); };
    auto a = [&](const AVPacket* p, int64_t cap) { ASSERT_TRUE(w->WriteAudio(p, cap).ok()); };
    FileCallFailures calls;
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(g.next(v, a).ok());
    gCreateErrno = c.err;
    for (int i = 0; i < 120; ++i) ASSERT_TRUE(g.next(v, a).ok());
    EXPECT_EQ(w->WriteError().rfind(c.prefix, 0), 0u) << w->WriteError();
    EXPECT_NE(w->WriteError().find(".ts"), std::string::npos) << "names the segment: " << w->WriteError();
    EXPECT_EQ(w->WriteFailures(), 1u);
    expectIndexMatchesFiles(path);
    {
      // Everything up to the segment that could not start is there, whole.
      const auto runs = runsOf(readAll(path, g));
      ASSERT_EQ(runs.size(), 1u);
      EXPECT_EQ(runs[0].first, 0);
      EXPECT_GE(runs[0].second, 50);
      EXPECT_EQ((runs[0].second + 1) % o.gop, 0) << "ends where the next segment should have begun";
    }
    gCreateErrno = 0;
    const int resumedAt = feedUntilResumed(g, *w, v, a);
    ASSERT_GE(resumedAt, 0) << "recording did not resume";
    EXPECT_EQ(resumedAt % o.gop, 0);
    for (int i = 0; i < 30; ++i) ASSERT_TRUE(g.next(v, a).ok());
    g.flush(v, a);
    ASSERT_TRUE(w->Close().ok());
    expectIndexMatchesFiles(path);
    const auto runs = runsOf(readAll(path, g));
    ASSERT_EQ(runs.size(), 2u) << "what came before, then what came after";
    EXPECT_EQ(runs[0].first, 0);
    EXPECT_EQ(runs[1].first, resumedAt);
    EXPECT_EQ(runs[1].second, g.framesMade() - 1);
  }
}

// A disk that fails writes and refuses to shrink files too: the segment cannot be cut back
// and the log keeps half a record. The half record must go before any other is appended (one
// appended after it would shift every later record and lose the buffer at the next open); the
// buffer stays readable throughout, and is continued whole after a restart.
TEST(BufferFaults, ACutTheDiskRefusesLosesNeitherTheLogNorTheBuffer) {
  const std::string path = bufferPath("truncate");
  const GenOptions o = smallPictures();
  MediaGen g(o);
  ASSERT_TRUE(g.open().ok());
  DelayBufferOptions bo;
  bo.path = path;
  bo.durationSec = 600;
  MResult r;
  auto w = DelayBufferWriter::Open(bo, g.videoParams(), {g.videoTbNum(), g.videoTbDen()}, g.audioParams(), {1, 48000}, r);
  ASSERT_TRUE(w) << r.message;
  auto v = [&](const AVPacket* p, int64_t cap) { ASSERT_TRUE(w->WriteVideo(p, cap).ok()); };
  auto a = [&](const AVPacket* p, int64_t cap) { ASSERT_TRUE(w->WriteAudio(p, cap).ok()); };
  FileCallFailures calls;
  SetBufferWriteFunctionForTests(&halfLogThenFail);
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(g.next(v, a).ok());

  gLogHalfOnce = true;
  gTruncateErrno = EIO;
  gFailErrno = EIO;
  // Past two segment boundaries: the log is written (and fails) on the way.
  for (int i = 0; i < 90; ++i) ASSERT_TRUE(g.next(v, a).ok());
  EXPECT_EQ(w->WriteError().rfind("write error", 0), 0u) << w->WriteError();
  EXPECT_FALSE(gLogHalfOnce) << "the log got its half record";
  {
    sbe::IndexView view(path);
    ASSERT_TRUE(view.refresh());
    EXPECT_TRUE(view.state.damage.empty()) << view.state.damage;
    const auto runs = runsOf(readAll(path, g));
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].first, 0);
    EXPECT_GE(runs[0].second, 96);
    EXPECT_LT(runs[0].second, 100);
  }

  // The disk writes again but still will not shrink a file: nothing is appended to the log
  // behind the half record, and the buffer is still read as it was.
  gFailErrno = 0;
  for (int i = 0; i < 60; ++i) {
    ASSERT_TRUE(g.next(v, a).ok());
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
  }
  {
    sbe::IndexView view(path);
    ASSERT_TRUE(view.refresh());
    EXPECT_TRUE(view.state.damage.empty()) << view.state.damage;
  }

  // Shrinking works again: the half record goes, the records held back follow in order.
  gTruncateErrno = 0;
  const int resumedAt = feedUntilResumed(g, *w, v, a);
  ASSERT_GE(resumedAt, 0) << "recording did not resume";
  for (int i = 0; i < 60; ++i) ASSERT_TRUE(g.next(v, a).ok());
  g.flush(v, a);
  ASSERT_TRUE(w->Close().ok());
  expectIndexMatchesFiles(path, true);
  const std::vector<int64_t> frames = readAll(path, g);
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.front(), 0);
  EXPECT_EQ(frames.back(), g.framesMade() - 1);

  // A restart continues the buffer: its log is whole.
  bo.resetOnOpen = false;
  w = DelayBufferWriter::Open(bo, g.videoParams(), {g.videoTbNum(), g.videoTbDen()}, g.audioParams(), {1, 48000}, r);
  ASSERT_TRUE(w) << r.message;
  ASSERT_TRUE(w->Close().ok());
  fs::path aside;
  for (auto& e : fs::directory_iterator(fs::path(path).parent_path()))
    if (e.is_directory()) aside = e.path();
  EXPECT_TRUE(aside.empty()) << "the buffer was moved aside as damaged: " << aside;
  EXPECT_EQ(readAll(path, g).size(), frames.size());
}

// The log is rewritten once it holds mostly deleted segments; the new one takes the old one's
// name only once it is on disk. A disk that cannot sync it keeps the old log, whole and in
// use, and the rewrite happens once the disk syncs again.
TEST(BufferFaults, ALogRewriteThatCannotSyncKeepsTheOldLog) {
  const std::string path = bufferPath("sync");
  GenOptions o = smallPictures();
  o.gop = 1;  // every picture a key frame: one segment each
  o.audioChannels = 0;
  MediaGen g(o);
  ASSERT_TRUE(g.open().ok());
  DelayBufferOptions bo;
  bo.path = path;
  bo.durationSec = 2;
  bo.segmentSec = 0.001;
  MResult r;
  auto w = DelayBufferWriter::Open(bo, g.videoParams(), {g.videoTbNum(), g.videoTbDen()}, nullptr, {1, 48000}, r);
  ASSERT_TRUE(w) << r.message;
  auto v = [&](const AVPacket* p, int64_t cap) { ASSERT_TRUE(w->WriteVideo(p, cap).ok()); };
  FileCallFailures calls;
  gSyncErrno = EIO;
  const auto inode = [&] {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
  };
  const ino_t before = inode();
  // 700 segments, 640 of them dropped by retention: well past the rewrite's threshold.
  for (int i = 0; i < 700; ++i) ASSERT_TRUE(g.next(v, v).ok());
  EXPECT_EQ(inode(), before) << "the old log stays in use";
  EXPECT_FALSE(fs::exists(path + ".tmp")) << "the unsynced rewrite is removed";
  EXPECT_TRUE(w->WriteError().empty()) << "recording is not affected: " << w->WriteError();
  const auto grown = fs::file_size(path);
  expectIndexMatchesFiles(path);
  {
    const auto runs = runsOf(readAll(path, g));
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].second, g.framesMade() - 1);
  }

  gSyncErrno = 0;
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(g.next(v, v).ok());
  EXPECT_NE(inode(), before) << "rewritten once the disk syncs";
  EXPECT_LT(fs::file_size(path), grown / 4);
  g.flush(v, v);
  ASSERT_TRUE(w->Close().ok());
  expectIndexMatchesFiles(path);
  const auto runs = runsOf(readAll(path, g));
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].second, g.framesMade() - 1);
}

// The real thing, where a file system can be mounted: a 4 MB tmpfs filled by the recording
// and by another file, then freed. It runs as the test buffer_full_disk_tests, which starts
// this program in a private mount namespace (as root, or as root of a user namespace), so the
// mount is seen by nothing else and goes with the process.
class SmallFileSystem : public ::testing::Test {
 protected:
  void SetUp() override {
    if (qEnvironmentVariableIsEmpty("KV_TEST_PRIVATE_MOUNTS"))
      GTEST_SKIP() << "runs in a private mount namespace, as the test buffer_full_disk_tests";
    dir_ = kv::test::freshFolder("tmpfs").toStdString();
    ASSERT_EQ(::mount("tmpfs", dir_.c_str(), "tmpfs", 0, "size=4m"), 0) << "cannot mount a small tmpfs: " << std::strerror(errno);
    mounted_ = true;
  }
  void TearDown() override {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  std::string dir_;
  bool mounted_ = false;
};

TEST_F(SmallFileSystem, AFullDiskIsSurvivedAndRecordingResumesWhenSpaceIsBack) {
  const std::string path = dir_ + "/live.sbe";
  const std::string filler = dir_ + "/other-program.dat";
  {
    std::ofstream out(filler, std::ios::binary);
    std::vector<char> block(1 << 20, 'x');
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
    ASSERT_TRUE(out.good());
  }
  GenOptions o;  // 640x360 at 1.5 Mbit/s: the remaining 3 MB last about 15 s of time line
  o.gop = 15;
  MediaGen g(o);
  ASSERT_TRUE(g.open().ok());
  DelayBufferOptions bo;
  bo.path = path;
  bo.durationSec = 600;  // retention frees nothing: only the other file can
  // The space check at START sees that this buffer does not fit.
  EXPECT_TRUE(DelayBufferWriter::CheckStorage(bo, 1'600'000).failed());
  MResult r;
  auto w = DelayBufferWriter::Open(bo, g.videoParams(), {g.videoTbNum(), g.videoTbDen()}, g.audioParams(), {1, 48000}, r);
  ASSERT_TRUE(w) << r.message;
  auto v = [&](const AVPacket* p, int64_t cap) { ASSERT_TRUE(w->WriteVideo(p, cap).ok()); };
  auto a = [&](const AVPacket* p, int64_t cap) { ASSERT_TRUE(w->WriteAudio(p, cap).ok()); };
  int fullAt = -1;
  for (int i = 0; i < 3000 && fullAt < 0; ++i) {
    ASSERT_TRUE(g.next(v, a).ok());
    if (!w->WriteError().empty()) fullAt = i;
  }
  ASSERT_GE(fullAt, 0) << "4 MB never filled";
  EXPECT_EQ(w->WriteError().rfind("storage full", 0), 0u) << w->WriteError();
  for (int i = 0; i < 60; ++i) ASSERT_TRUE(g.next(v, a).ok());
  expectIndexMatchesFiles(path);
  // A reader opened now reads every frame the index lists.
  const double held = w->AvailableSeconds();
  EXPECT_GT(held, 5.0);

  ASSERT_TRUE(fs::remove(filler));
  int resumedAt = -1;
  for (int i = 0; i < 200 && resumedAt < 0; ++i) {
    ASSERT_TRUE(g.next(v, a).ok());
    if (w->WriteError().empty()) resumedAt = static_cast<int>(g.framesMade()) - 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
  }
  ASSERT_GE(resumedAt, 0) << "recording did not resume after the space came back";
  for (int i = 0; i < 15; ++i) ASSERT_TRUE(g.next(v, a).ok());
  g.flush(v, a);
  EXPECT_GT(w->AvailableSeconds(), held);
  ASSERT_TRUE(w->Close().ok());
  expectIndexMatchesFiles(path);
  const std::vector<int64_t> frames = readAll(path, g);
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.front(), 0);
  EXPECT_EQ(frames.back(), g.framesMade() - 1);
}

// Two writers, as two instances pointed at one storage folder: the second is refused and
// neither empties, deletes nor writes to the first one's buffer.
TEST(BufferFaults, TwoWritersOnOneFolderNeitherWipesTheOther) {
  const std::string path = bufferPath("shared");
  GenOptions o = smallPictures();
  o.audioChannels = 0;
  MediaGen g(o);
  ASSERT_TRUE(g.open().ok());
  DelayBufferOptions first;
  first.path = path;
  MResult r;
  auto w = DelayBufferWriter::Open(first, g.videoParams(), {g.videoTbNum(), g.videoTbDen()}, nullptr, {1, 48000}, r);
  ASSERT_TRUE(w) << r.message;
  auto v = [&](const AVPacket* p, int64_t cap) { ASSERT_TRUE(w->WriteVideo(p, cap).ok()); };
  auto none = [](const AVPacket*, int64_t) {};
  for (int i = 0; i < 60; ++i) ASSERT_TRUE(g.next(v, none).ok());
  const auto logSize = fs::file_size(path);

  // What START checks says so before anything opens.
  MResult check = DelayBufferWriter::CheckStorage(first, 0);
  EXPECT_TRUE(check.failed());
  EXPECT_NE(check.message.find("another process"), std::string::npos) << check.message;

  struct Mode {
    bool reset, deleteOnClose;
  } modes[] = {{true, false}, {true, true}, {false, false}, {false, true}};
  for (const Mode& m : modes) {
    SCOPED_TRACE(std::string("reset ") + (m.reset ? "on" : "off") + ", delete on close " + (m.deleteOnClose ? "on" : "off"));
    DelayBufferOptions second = first;
    second.resetOnOpen = m.reset;
    second.deleteOnClose = m.deleteOnClose;
    auto w2 = DelayBufferWriter::Open(second, g.videoParams(), {g.videoTbNum(), g.videoTbDen()}, nullptr, {1, 48000}, r);
    EXPECT_FALSE(w2);
    EXPECT_NE(r.message.find("another process"), std::string::npos) << r.message;
    w2.reset();
    EXPECT_EQ(fs::file_size(path), logSize) << "the refused writer changed the log";
    EXPECT_TRUE(fs::exists(sbe::SegmentPath(path, 1)));
  }
  // The first writer goes on, and its buffer holds everything it wrote.
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(g.next(v, none).ok());
  g.flush(v, none);
  ASSERT_TRUE(w->Close().ok());
  const std::vector<int64_t> frames = readAll(path, g);
  ASSERT_EQ(frames.size(), 90u);
  EXPECT_EQ(frames.front(), 0);
  EXPECT_EQ(frames.back(), 89);
  // Released, the buffer may be taken over.
  EXPECT_TRUE(DelayBufferWriter::CheckStorage(first, 0).ok());
}

// A new buffer started in the same file (emptied under the writer's lock and written again)
// can outgrow the old one before a reader looks: the reader must see the new buffer, with its
// writer alive, not go on reading the new log from the old one's offset.
TEST(BufferFaults, AViewSeesANewBufferStartedInTheSameFile) {
  const std::string path = bufferPath("renewed");
  GenOptions o = smallPictures();
  o.audioChannels = 0;
  auto none = [](const AVPacket*, int64_t) {};
  DelayBufferOptions bo;
  bo.path = path;
  bo.resetOnOpen = true;
  MResult r;

  MediaGen g1(o);
  ASSERT_TRUE(g1.open().ok());
  auto w1 = DelayBufferWriter::Open(bo, g1.videoParams(), {g1.videoTbNum(), g1.videoTbDen()}, nullptr, {1, 48000}, r);
  ASSERT_TRUE(w1) << r.message;
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(g1.next([&](const AVPacket* p, int64_t c) { ASSERT_TRUE(w1->WriteVideo(p, c).ok()); }, none).ok());
  ASSERT_TRUE(w1->Close().ok());
  w1.reset();

  sbe::IndexView view(path);
  ASSERT_TRUE(view.refresh());
  EXPECT_FALSE(view.writerAlive());
  const auto oldCreated = view.state.header.createdUs;
  const auto oldBytes = fs::file_size(path);

  MediaGen g2(o);
  ASSERT_TRUE(g2.open().ok());
  auto w2 = DelayBufferWriter::Open(bo, g2.videoParams(), {g2.videoTbNum(), g2.videoTbDen()}, nullptr, {1, 48000}, r);
  ASSERT_TRUE(w2) << r.message;
  for (int i = 0; i < 300 && fs::file_size(path) <= oldBytes; ++i)
    ASSERT_TRUE(g2.next([&](const AVPacket* p, int64_t c) { ASSERT_TRUE(w2->WriteVideo(p, c).ok()); }, none).ok());
  ASSERT_GT(fs::file_size(path), oldBytes) << "the new log must outgrow the old one for this case";

  ASSERT_TRUE(view.refresh());
  EXPECT_NE(view.state.header.createdUs, oldCreated);
  EXPECT_TRUE(view.state.damage.empty()) << view.state.damage;
  EXPECT_TRUE(view.writerAlive()) << "a reader would take the live buffer for a finished one";
  EXPECT_NEAR(view.endTimeUs() / 1e6, w2->AvailableSeconds(), 1.0);
  ASSERT_TRUE(w2->Close().ok());
}

// A view asked for the buffer's end at every frame, as the player's range and the window's
// clocks ask for it, follows the segment being written; over many segments it holds a
// descriptor for that one only.
TEST(BufferFaults, AViewFollowsTheGrowingSegmentWithoutKeepingOldOnesOpen) {
  const std::string path = bufferPath("following");
  GenOptions o = smallPictures();
  o.audioChannels = 0;
  o.gop = 5;
  auto none = [](const AVPacket*, int64_t) {};
  DelayBufferOptions bo;
  bo.path = path;
  bo.resetOnOpen = true;
  bo.segmentSec = 0.2;
  MResult r;
  MediaGen g(o);
  ASSERT_TRUE(g.open().ok());
  auto w = DelayBufferWriter::Open(bo, g.videoParams(), {g.videoTbNum(), g.videoTbDen()}, nullptr, {1, 48000}, r);
  ASSERT_TRUE(w) << r.message;
  auto openDescriptors = [] {
    return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator());
  };

  sbe::IndexView view(path);
  std::ptrdiff_t before = -1;
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(g.next([&](const AVPacket* p, int64_t c) { ASSERT_TRUE(w->WriteVideo(p, c).ok()); }, none).ok());
    ASSERT_TRUE(view.refresh());
    const double end = view.endTimeUs() / 1e6;
    // The view is one frame behind at most: the writer lists a frame once its bytes are down.
    EXPECT_NEAR(end, w->AvailableSeconds(), 0.05) << "frame " << i;
    if (i == 10) before = openDescriptors();
  }
  ASSERT_TRUE(view.state.damage.empty()) << view.state.damage;
  ASSERT_FALSE(view.state.segments.empty());
  EXPECT_GE(view.state.segments.back().seq, 15) << "the case needs many segments";
  EXPECT_LE(openDescriptors(), before + 1) << "a descriptor per segment looked at";
  ASSERT_TRUE(w->Close().ok());
}

// ---- damaged index files

void overwrite(const std::string& path, int64_t at, const void* data, size_t size) {
  int fd = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, data, size, at), static_cast<ssize_t>(size));
  ::close(fd);
}

void resize(const std::string& path, int64_t size) { ASSERT_EQ(::truncate(path.c_str(), size), 0) << std::strerror(errno); }

// The folders a writer moved a damaged buffer into.
std::vector<fs::path> movedAside(const std::string& path) {
  std::vector<fs::path> out;
  for (auto& e : fs::directory_iterator(fs::path(path).parent_path()))
    if (e.is_directory() && e.path().filename().string().rfind("live.sbe.damaged-", 0) == 0) out.push_back(e.path());
  return out;
}

TEST(BufferFaults, DamagedTruncatedAndSparseIndexFiles) {
  constexpr int64_t k32GB = int64_t(32) << 30;
  const int64_t header = sizeof(sbe::LogHeader), record = sizeof(sbe::LogRecord);
  struct Case {
    const char* name;
    std::function<void(const std::string&)> damage;
    bool readable;             // a reader opens it (and reads on)
    const char* readerSays;    // else: a piece of its message
    bool continued;            // a writer that keeps the buffer continues it in place
  };
  const std::vector<Case> cases = {
      {"log with a foreign magic", [](const std::string& p) { overwrite(p, 0, "NOTOURS!", 8); }, false, "not a delay buffer index", false},
      {"log cut inside its header", [](const std::string& p) { resize(p, 30); }, false, "too short", false},
      {"log cut inside a record", [&](const std::string& p) { resize(p, static_cast<int64_t>(fs::file_size(p)) - record / 2); },
       true, "", true},
      {"sparse 32 GB log", [](const std::string& p) { resize(p, k32GB); }, false, "more than a delay buffer index can hold", false},
      {"sparse 32 GB frame index", [](const std::string& p) { resize(sbe::FrameIndexPath(p, 1), k32GB); }, false,
       "more than a frame index can hold", false},
      {"frame index cut inside a record",
       [](const std::string& p) { resize(sbe::FrameIndexPath(p, 2), 5 * static_cast<int64_t>(sizeof(sbe::FrameRecord)) + 13); },
       true, "", true},
      {"segment that begins before the one before it",
       [&](const std::string& p) {
         // A segment 9 opened at byte 0, as a corrupted log could list it: a reader that
         // followed it would go round in circles.
         sbe::LogRecord rec{sbe::kSegmentOpened, 0, 9, 0, 500'000, 0, 0, 0, 0};
         const int64_t end = static_cast<int64_t>(fs::file_size(p));
         overwrite(p, end, &rec, sizeof rec);
       },
       false, "begins before", false},
      {"segment that starts earlier on the time line",
       [&](const std::string& p) {
         sbe::IndexView view(p);
         ASSERT_TRUE(view.refresh());
         const sbe::Segment& last = view.state.segments.back();
         sbe::LogRecord rec{sbe::kSegmentOpened, 0, last.seq + 1, last.virtualBase + last.size, 0, 0, 0, 0, 0};
         overwrite(p, static_cast<int64_t>(fs::file_size(p)), &rec, sizeof rec);
       },
       false, "begins before", false},
      {"segment closed with a size no file can have",
       [&](const std::string& p) {
         sbe::IndexView view(p);
         ASSERT_TRUE(view.refresh());
         const sbe::Segment& last = view.state.segments.back();
         sbe::LogRecord rec{sbe::kSegmentClosed, 0, last.seq, last.virtualBase, 0, 0,
                            std::numeric_limits<int64_t>::max(), last.endTimeUs, 0};
         overwrite(p, static_cast<int64_t>(fs::file_size(p)), &rec, sizeof rec);
       },
       false, "impossible size", false},
  };
  (void)header;
  const GenOptions o = smallPictures();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = bufferPath("damaged");
    ASSERT_TRUE(kv::test::RecordBuffer(path, o, 90).ok());
    size_t segmentsRecorded = 0;
    for (auto& e : fs::directory_iterator(fs::path(path).parent_path())) segmentsRecorded += e.path().extension() == ".ts" ? 1 : 0;
    ASSERT_GE(segmentsRecorded, 3u);
    c.damage(path);
    if (HasFatalFailure()) return;

    const auto t0 = std::chrono::steady_clock::now();
    MResult r;
    {
      auto reader = DelayBufferReader::Open(path, 0.5, r);
      EXPECT_EQ(static_cast<bool>(reader), c.readable) << r.message;
      if (!c.readable) {
        EXPECT_NE(r.message.find(c.readerSays), std::string::npos) << r.message;
      }
      if (reader) {
        BufferVideoFrame f;
        int frames = 0;
        MResult rr;
        while ((rr = reader->ReadVideo(f, 0.5)).ok() && rr.code == 0) ++frames;
        EXPECT_GE(frames, 10);
      }
    }
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10)) << "took too long: spinning?";

    // A writer told to keep the buffer: continues it, or moves it aside untouched and starts
    // a new one; never deletes it.
    std::vector<std::string> filesBefore;
    for (auto& e : fs::directory_iterator(fs::path(path).parent_path()))
      if (e.is_regular_file()) filesBefore.push_back(e.path().filename().string());
    ASSERT_FALSE(filesBefore.empty());
    MediaGen g(o);
    ASSERT_TRUE(g.open().ok());
    DelayBufferOptions bo;
    bo.path = path;
    bo.resetOnOpen = false;
    auto w = DelayBufferWriter::Open(bo, g.videoParams(), {g.videoTbNum(), g.videoTbDen()}, g.audioParams(), {1, 48000}, r);
    ASSERT_TRUE(w) << r.message;
    const auto aside = movedAside(path);
    if (c.continued) {
      EXPECT_TRUE(aside.empty());
      EXPECT_GT(w->AvailableSeconds(), 1.0);
    } else {
      ASSERT_EQ(aside.size(), 1u);
      EXPECT_TRUE(fs::exists(aside[0] / "live.sbe"));
      size_t segments = 0;
      for (auto& e : fs::directory_iterator(aside[0])) segments += e.path().extension() == ".ts" ? 1 : 0;
      EXPECT_EQ(segments, segmentsRecorded);
      EXPECT_EQ(w->AvailableSeconds(), 0.0);
    }
    auto v = [&](const AVPacket* p, int64_t cap) { ASSERT_TRUE(w->WriteVideo(p, cap).ok()); };
    auto a = [&](const AVPacket* p, int64_t cap) { ASSERT_TRUE(w->WriteAudio(p, cap).ok()); };
    for (int i = 0; i < 30; ++i) ASSERT_TRUE(g.next(v, a).ok());
    g.flush(v, a);
    ASSERT_TRUE(w->Close().ok());
    auto reader = DelayBufferReader::Open(path, 2, r);
    ASSERT_TRUE(reader) << r.message;
    // Every file that was there is still there: in the folder it continued, or moved aside.
    const fs::path kept = c.continued ? fs::path(path).parent_path() : aside[0];
    for (const std::string& name : filesBefore) EXPECT_TRUE(fs::is_regular_file(kept / name)) << name << " is gone";
  }
}

// A packet that claims a duration of seconds does not move the live end by that much.
TEST(BufferFaults, APacketDurationIsClampedToAFewFramePeriods) {
  const std::string path = bufferPath("duration");
  GenOptions o = smallPictures();
  o.audioChannels = 0;
  MediaGen g(o);
  ASSERT_TRUE(g.open().ok());
  DelayBufferOptions bo;
  bo.path = path;
  MResult r;
  auto w = DelayBufferWriter::Open(bo, g.videoParams(), {g.videoTbNum(), g.videoTbDen()}, nullptr, {1, 48000}, r);
  ASSERT_TRUE(w) << r.message;
  int n = 0;
  auto v = [&](const AVPacket* p, int64_t cap) {
    AVPacketPtr copy = makePacket();
    ASSERT_GE(av_packet_ref(copy.get(), p), 0);
    if (++n == 45) copy->duration = av_rescale_q(3'600'000'000, {1, 1000000}, {g.videoTbNum(), g.videoTbDen()});
    ASSERT_TRUE(w->WriteVideo(copy.get(), cap).ok());
  };
  auto none = [](const AVPacket*, int64_t) {};
  for (int i = 0; i < 45; ++i) ASSERT_TRUE(g.next(v, none).ok());
  g.flush(v, none);
  const double period = g.frameDurationUs() / 1e6;
  EXPECT_LE(w->AvailableSeconds(), 45 * period + 4 * period + 0.001);
  EXPECT_TRUE(w->Close().ok());
  auto reader = DelayBufferReader::Open(path, 2, r);
  ASSERT_TRUE(reader) << r.message;
  double in = 0, end = 0;
  reader->Range(in, end);
  EXPECT_LE(end, 45 * period + 4 * period + 0.001);
}

// ---- the live object: a START whose buffer cannot be written fails at once

std::shared_ptr<MLive> patternLive(const std::string& path, const char* duration) {
  auto live = MLiveCreate();
  EXPECT_TRUE(live->DeviceSet("video", "Test Pattern", "").ok());
  EXPECT_TRUE(live->PropsSet("object::mdelay.buffer_path", path).ok());
  EXPECT_TRUE(live->PropsSet("object::mdelay.buffer_duration", duration).ok());
  return live;
}

std::string prop(MLive& live, const char* name) {
  std::string v;
  live.PropsGet(name, v);
  return v;
}

TEST(BufferFaults, LiveObjectRefusesAStartItCannotRecordAndSaysWhy) {
  const std::string path = bufferPath("refused");
  // A buffer longer than any disk holds at the pattern's rate.
  {
    auto live = patternLive(path, "1000000000");
    ASSERT_TRUE(live->ObjectStart(nullptr).ok());
    const MResult r = live->PropsSet("object::mdelay.enabled", "true");
    EXPECT_TRUE(r.failed());
    EXPECT_NE(r.message.find("cannot hold the delay buffer"), std::string::npos) << r.message;
    EXPECT_EQ(prop(*live, "object::mdelay.enabled"), "false");
    EXPECT_FALSE(fs::exists(path));
    live->ObjectClose();
  }
  // The buffer held by another writer (another instance on the same folder).
  {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    ASSERT_EQ(::fcntl(fd, F_OFD_SETLK, &fl), 0);
    auto live = patternLive(path, "60");
    ASSERT_TRUE(live->ObjectStart(nullptr).ok());
    const MResult r = live->PropsSet("object::mdelay.enabled", "true");
    EXPECT_TRUE(r.failed());
    EXPECT_NE(r.message.find("another process"), std::string::npos) << r.message;
    EXPECT_EQ(prop(*live, "object::mdelay.enabled"), "false");
    ::close(fd);
    // Released: the same START records, and reports no error.
    ASSERT_TRUE(live->PropsSet("object::mdelay.enabled", "true").ok());
    EXPECT_TRUE(kv::test::waitUntil([&] { return std::atof(prop(*live, "object::mdelay.available").c_str()) > 0.3; }, 30000));
    EXPECT_EQ(prop(*live, "object::mdelay.error"), "");
    EXPECT_EQ(prop(*live, "object::mdelay.write_failures"), "0");
    EXPECT_TRUE(live->PropsSet("object::mdelay.error", "x").failed());
    live->ObjectClose();
  }
}

// A live recording whose disk fails reports it through its properties at once, and stops
// reporting it when writing resumes.
TEST(BufferFaults, LiveObjectReportsAWriteFailureWhileItLasts) {
  const std::string path = bufferPath("live-fail");
  auto live = patternLive(path, "60");
  ASSERT_TRUE(live->ObjectStart(nullptr).ok());
  ASSERT_TRUE(live->PropsSet("object::mdelay.enabled", "true").ok());
  ASSERT_TRUE(kv::test::waitUntil([&] { return std::atof(prop(*live, "object::mdelay.available").c_str()) > 0.5; }, 30000));
  WriteFailure failure;
  failure.start(ENOSPC);
  EXPECT_TRUE(kv::test::waitUntil([&] { return !prop(*live, "object::mdelay.error").empty(); }, 10000));
  EXPECT_EQ(prop(*live, "object::mdelay.error").rfind("storage full", 0), 0u) << prop(*live, "object::mdelay.error");
  EXPECT_EQ(prop(*live, "object::mdelay.write_failures"), "1");
  failure.stop();
  EXPECT_TRUE(kv::test::waitUntil([&] { return prop(*live, "object::mdelay.error").empty(); }, 10000));
  const double resumed = std::atof(prop(*live, "object::mdelay.available").c_str());
  EXPECT_TRUE(kv::test::waitUntil([&] { return std::atof(prop(*live, "object::mdelay.available").c_str()) > resumed + 0.5; }, 10000));
  live->ObjectClose();
  expectIndexMatchesFiles(path);
}

}  // namespace
