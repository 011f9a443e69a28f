// The delay buffer on real encoded media: frame-accurate seeks, following a buffer while it
// is written, retention, and a writer killed mid-recording.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "sdk/TimeStrip.h"
#include "sdk/buffer/DelayBuffer.h"
#include "sdk/internal/FFmpeg.h"
#include "tests/sdk/MediaGen.h"
#include "tests/support/TestSupport.h"

using namespace kv::media;
using kv::test::GenOptions;
using kv::test::MediaGen;

namespace {

std::string bufferPath(const char* name) { return (kv::test::freshFolder(name) + "/live.sbe").toStdString(); }

// The capture time the strip of a decoded picture carries, in ms modulo 2^32.
std::optional<uint32_t> stripOf(const AVFrame* f) {
  return ReadTimeStrip(f->data[0], f->linesize[0], f->width, f->height);
}

int64_t frameIndexAt(const MediaGen& g, int64_t captureUs) {
  return (captureUs - g.captureUs(0) + g.frameDurationUs() / 2) / g.frameDurationUs();
}

TEST(DelayBuffer, SeekLandsOnTheRequestedFrameAnywhere) {
  std::string path = bufferPath("seek");
  GenOptions o;
  o.gop = 30;
  ASSERT_TRUE(kv::test::RecordBuffer(path, o, 300).ok());
  MediaGen g(o);  // for the capture times of frame n only
  MResult r;
  auto reader = DelayBufferReader::Open(path, 2, r);
  ASSERT_TRUE(reader) << r.message;
  double in = -1, end = -1;
  reader->Range(in, end);
  EXPECT_DOUBLE_EQ(in, 0.0);
  EXPECT_NEAR(end, 300 * 1001 / 30000.0, 0.001);
  EXPECT_FALSE(reader->Live());

  const double fd = 1001 / 30000.0;
  // Frames at and around segment boundaries (one key frame per second, a segment each), mid
  // GOP, the first and the last frame; and positions between two frames (shows the earlier).
  struct Case { double pos; int frame; } cases[] = {
      {0, 0}, {fd, 1}, {29 * fd, 29}, {30 * fd, 30}, {31 * fd, 31}, {59 * fd, 59}, {60 * fd, 60},
      {89.5 * fd, 89}, {150 * fd, 150}, {299 * fd, 299}, {5.0, 149}, {7.77, 232},
      {-3, 0}, {100, 299}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pos);
    ASSERT_TRUE(reader->Seek(c.pos).ok());
    BufferVideoFrame f;
    ASSERT_TRUE(reader->ReadVideo(f, 2).ok());
    EXPECT_NEAR(f.time, c.frame * fd, 0.0005);
    EXPECT_EQ(f.captureTimeUs, g.captureUs(c.frame));
    auto strip = stripOf(f.frame);
    ASSERT_TRUE(strip);
    EXPECT_EQ(*strip, TimeStripValue(g.captureUs(c.frame)));
  }
  // Seeking backwards after reading on, then reading on: frames come in order without a gap.
  ASSERT_TRUE(reader->Seek(40 * fd).ok());
  for (int i = 40; i < 75; ++i) {
    BufferVideoFrame f;
    ASSERT_TRUE(reader->ReadVideo(f, 2).ok());
    EXPECT_EQ(frameIndexAt(g, f.captureTimeUs), i);
  }
  // The audio read along is on the same time line.
  double at = 0;
  AVFrame* a = reader->ReadAudio(at);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->ch_layout.nb_channels, 2);
  EXPECT_GT(at, 39 * fd);
  EXPECT_LT(at, 76 * fd);
}

TEST(DelayBuffer, OpenFailsClearlyWithoutABuffer) {
  MResult r;
  auto reader = DelayBufferReader::Open(bufferPath("none"), 0.1, r);
  EXPECT_FALSE(reader);
  EXPECT_NE(r.message.find("live.sbe"), std::string::npos) << r.message;
}

TEST(DelayBuffer, ReaderFollowsTheLiveEndWhileWritten) {
  std::string path = bufferPath("follow");
  GenOptions o;
  MediaGen g(o);
  ASSERT_TRUE(g.open().ok());
  MResult r;
  DelayBufferOptions bo;
  bo.path = path;
  auto w = DelayBufferWriter::Open(bo, g.videoParams(), {g.videoTbNum(), g.videoTbDen()}, g.audioParams(), {1, 48000}, r);
  ASSERT_TRUE(w) << r.message;
  std::atomic<bool> done{false};
  const int kFrames = 120;
  std::thread writer([&] {
    auto v = [&](const AVPacket* p, int64_t c) { w->WriteVideo(p, c); };
    auto a = [&](const AVPacket* p, int64_t c) { w->WriteAudio(p, c); };
    for (int i = 0; i < kFrames; ++i) {
      g.next(v, a);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    g.flush(v, a);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    w->Close();
    done = true;
  });
  auto reader = DelayBufferReader::Open(path, 10, r);
  ASSERT_TRUE(reader) << r.message;
  EXPECT_TRUE(reader->Live() || done);
  int expected = 0;
  // A read that times out only means the writer is behind (a loaded machine); the test's own
  // deadline decides when waiting has gone on too long.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    BufferVideoFrame f;
    MResult rr = reader->ReadVideo(f, 10);
    if (rr.failed()) break;  // the writer closed and everything was read
    if (rr.code != 0) continue;
    EXPECT_EQ(frameIndexAt(g, f.captureTimeUs), expected);
    auto strip = stripOf(f.frame);
    EXPECT_TRUE(strip);
    if (strip) {
      EXPECT_EQ(*strip, TimeStripValue(f.captureTimeUs));
    }
    ++expected;
  }
  writer.join();
  EXPECT_EQ(expected, kFrames);
  EXPECT_GT(w->AvailableSeconds(), 3.9);
}

TEST(DelayBuffer, RetentionKeepsItsLengthAndPositionsStayValid) {
  std::string path = bufferPath("ring");
  GenOptions o;
  o.width = 576;  // small and quick; still holds the strip
  o.height = 64;
  o.audioChannels = 0;
  MediaGen g(o);
  ASSERT_TRUE(g.open().ok());
  MResult r;
  DelayBufferOptions bo;
  bo.path = path;
  bo.durationSec = 20;
  auto w = DelayBufferWriter::Open(bo, g.videoParams(), {g.videoTbNum(), g.videoTbDen()}, nullptr, {1, 48000}, r);
  ASSERT_TRUE(w) << r.message;
  auto v = [&](const AVPacket* p, int64_t c) { ASSERT_TRUE(w->WriteVideo(p, c).ok()); };
  auto none = [](const AVPacket*, int64_t) {};
  std::unique_ptr<DelayBufferReader> reader;
  double maxAvailable = 0;
  for (int i = 0; i < 1800; ++i) {  // 60 s
    ASSERT_TRUE(g.next(v, none).ok());
    maxAvailable = std::max(maxAvailable, w->AvailableSeconds());
    if (i == 100) {
      reader = DelayBufferReader::Open(path, 2, r);
      ASSERT_TRUE(reader) << r.message;
    }
  }
  // Whole one-second segments go once all their material is older than 20 s.
  EXPECT_LE(maxAvailable, 20.0 + 1.1);
  EXPECT_GE(w->AvailableSeconds(), 20.0);
  // On disk: about 20 one-second segments, not 60.
  int segments = 0;
  for (auto& e : std::filesystem::directory_iterator(std::filesystem::path(path).parent_path()))
    if (e.path().extension() == ".ts") ++segments;
  EXPECT_LE(segments, 22);
  EXPECT_GE(segments, 19);

  // The reader opened early sees the in-point rise; positions keep their meaning.
  double in = 0, end = 0;
  reader->Range(in, end);
  EXPECT_NEAR(end, 1800 * 1001 / 30000.0, 0.1);
  EXPECT_GT(in, end - 21.1);
  EXPECT_LE(in, end - 20);
  ASSERT_TRUE(reader->Seek(50.0).ok());
  BufferVideoFrame f;
  ASSERT_TRUE(reader->ReadVideo(f, 2).ok());
  EXPECT_EQ(frameIndexAt(g, f.captureTimeUs), 1498);  // 50 s = frame 1498.5
  auto strip = stripOf(f.frame);
  ASSERT_TRUE(strip);
  EXPECT_EQ(*strip, TimeStripValue(g.captureUs(1498)));
  // A position already deleted gives the oldest frame there is.
  ASSERT_TRUE(reader->Seek(5.0).ok());
  ASSERT_TRUE(reader->ReadVideo(f, 2).ok());
  EXPECT_NEAR(f.time, in, 0.001);
  EXPECT_TRUE(w->Close().ok());
}

// A writer killed with SIGKILL leaves a buffer that reads to its last indexed frame, and a new
// writer that keeps the buffer continues it.
TEST(DelayBuffer, KilledWriterLeavesAReadableBufferThatContinues) {
  std::string path = bufferPath("kill");
  GenOptions o;
  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Child: records without end, tells the parent how many frames are indexed.
    ::close(pipefd[0]);
    MediaGen g(o);
    if (g.open().failed()) ::_exit(2);
    MResult r;
    DelayBufferOptions bo;
    bo.path = path;
    auto w = DelayBufferWriter::Open(bo, g.videoParams(), {g.videoTbNum(), g.videoTbDen()}, g.audioParams(), {1, 48000}, r);
    if (!w) ::_exit(3);
    int written = 0;
    auto v = [&](const AVPacket* p, int64_t c) {
      w->WriteVideo(p, c);
      ++written;
      if (written == 75) {
        char c1 = 1;
        if (::write(pipefd[1], &c1, 1) != 1) ::_exit(4);
      }
    };
    auto a = [&](const AVPacket* p, int64_t c) { w->WriteAudio(p, c); };
    for (;;) {
      g.next(v, a);
      ::usleep(2000);
    }
  }
  ::close(pipefd[1]);
  char c1 = 0;
  ASSERT_EQ(::read(pipefd[0], &c1, 1), 1);
  ::usleep(30000);
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(pipefd[0]);

  MResult r;
  {
    auto reader = DelayBufferReader::Open(path, 2, r);
    ASSERT_TRUE(reader) << r.message;
    EXPECT_FALSE(reader->Live());  // the writer's lock died with it
    int frames = 0;
    BufferVideoFrame f;
    MResult rr;
    while ((rr = reader->ReadVideo(f, 5)).ok() && rr.code == 0) {
      ASSERT_TRUE(stripOf(f.frame)) << "damaged picture at " << frames;
      ++frames;
    }
    EXPECT_GE(frames, 75);
  }
  // Restart keeping the buffer: the old material stays, the time line goes on after it.
  ASSERT_TRUE(kv::test::RecordBuffer(path, o, 60, 3600, /*resetOnOpen=*/false).ok());
  auto reader = DelayBufferReader::Open(path, 2, r);
  ASSERT_TRUE(reader) << r.message;
  double in = 0, end = 0;
  reader->Range(in, end);
  EXPECT_EQ(in, 0.0);
  EXPECT_GT(end, 75 * 0.0333 + 60 * 0.0333 - 0.1);
  int frames = 0;
  double last = -1;
  BufferVideoFrame f;
  MResult rr;
  while ((rr = reader->ReadVideo(f, 5)).ok() && rr.code == 0) {
    EXPECT_GT(f.time, last);
    last = f.time;
    ASSERT_TRUE(stripOf(f.frame));
    ++frames;
  }
  EXPECT_GE(frames, 75 + 60);
  // The second session's first frame is reachable by seeking.
  ASSERT_TRUE(reader->Seek(end - 0.5).ok());
  ASSERT_TRUE(reader->ReadVideo(f, 2).ok());
  EXPECT_NEAR(f.time, end - 0.5, 0.04);
}

TEST(DelayBuffer, ResetOnOpenAndDeleteOnClose) {
  std::string path = bufferPath("flags");
  GenOptions o;
  o.audioChannels = 0;
  ASSERT_TRUE(kv::test::RecordBuffer(path, o, 90).ok());
  ASSERT_TRUE(kv::test::RecordBuffer(path, o, 30).ok());  // reset: starts empty
  MResult r;
  {
    auto reader = DelayBufferReader::Open(path, 2, r);
    ASSERT_TRUE(reader);
    double in = 0, end = 0;
    reader->Range(in, end);
    EXPECT_NEAR(end, 30 * 1001 / 30000.0, 0.001);
  }
  MediaGen g(o);
  ASSERT_TRUE(g.open().ok());
  DelayBufferOptions bo;
  bo.path = path;
  bo.resetOnOpen = false;
  bo.deleteOnClose = true;
  auto w = DelayBufferWriter::Open(bo, g.videoParams(), {g.videoTbNum(), g.videoTbDen()}, nullptr, {1, 48000}, r);
  ASSERT_TRUE(w) << r.message;
  EXPECT_NEAR(w->AvailableSeconds(), 1.0, 0.01);
  // A second writer on the same buffer is refused while the first one holds it.
  auto w2 = DelayBufferWriter::Open(bo, g.videoParams(), {g.videoTbNum(), g.videoTbDen()}, nullptr, {1, 48000}, r);
  EXPECT_FALSE(w2);
  EXPECT_FALSE(r.message.empty());
  ASSERT_TRUE(w->Close().ok());
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_TRUE(std::filesystem::is_empty(std::filesystem::path(path).parent_path()));
}

}  // namespace
