// The delay buffer's files on disk: private to the user, and never written through a link
// that somebody planted where a file of the buffer will be.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <fstream>
#include <sstream>

#include "sdk/BufferTimes.h"
#include "sdk/MPlatform.h"
#include "sdk/buffer/BufferIndex.h"
#include "sdk/buffer/DelayBuffer.h"
#include "tests/sdk/MediaGen.h"
#include "tests/support/TestSupport.h"

using namespace kv::media;
using kv::media::sbe::FrameIndexPath;
using kv::media::sbe::SegmentPath;
namespace fs = std::filesystem;

namespace {

unsigned modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

std::string contentOf(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

kv::test::GenOptions silent() {
  kv::test::GenOptions o;
  o.audioChannels = 0;
  return o;
}

TEST(DelayBufferFiles, AreReadableByTheirOwnerOnly) {
  const fs::path folder = kv::test::freshFolder("private").toStdString();
  ::umask(022);  // the usual umask would leave them readable by everybody
  ASSERT_TRUE(kv::test::RecordBuffer((folder / "live.sbe").string(), silent(), 60).ok());
  int files = 0;
  for (const auto& e : fs::directory_iterator(folder)) {
    EXPECT_EQ(modeOf(e.path()), 0600u) << e.path();
    ++files;
  }
  EXPECT_GE(files, 3);  // the log, a segment and its index
}

TEST(DelayBufferFiles, AFolderSharedWithAGroupGivesTheGroupReading) {
  const fs::path folder = kv::test::freshFolder("shared").toStdString();
  ASSERT_EQ(::chmod(folder.c_str(), 02750), 0);
  ASSERT_TRUE(kv::test::RecordBuffer((folder / "live.sbe").string(), silent(), 30).ok());
  for (const auto& e : fs::directory_iterator(folder)) EXPECT_EQ(modeOf(e.path()), 0640u) << e.path();
}

TEST(DelayBufferFiles, PlantedLinksAreNeverWrittenThrough) {
  const fs::path folder = kv::test::freshFolder("links").toStdString();
  const fs::path victims = kv::test::freshFolder("victims").toStdString();
  const std::string index = (folder / "live.sbe").string();
  kv::test::MediaGen g(silent());
  ASSERT_TRUE(g.open().ok());
  DelayBufferOptions bo;
  bo.path = index;
  MResult r;
  auto w = DelayBufferWriter::Open(bo, g.videoParams(), {g.videoTbNum(), g.videoTbDen()}, nullptr, {1, 48000}, r);
  ASSERT_TRUE(w) << r.message;
  // While it records, somebody with write access to the folder prepares the names of the
  // next segments: symbolic links and a hard link to files of their choosing.
  struct Planted { std::string name; bool hard; };
  const Planted planted[] = {{SegmentPath(index, 2), false}, {FrameIndexPath(index, 2), false},
                             {SegmentPath(index, 3), true}, {FrameIndexPath(index, 3), true}};
  int n = 0;
  for (const Planted& p : planted) {
    const fs::path victim = victims / ("victim" + std::to_string(n++));
    std::ofstream(victim) << "precious";
    if (p.hard) fs::create_hard_link(victim, p.name);
    else fs::create_symlink(victim, p.name);
  }
  // 5 s of material: the writer reaches those segments, and either works around the planted
  // names or stops with an error; it never writes into what they name.
  auto put = [&](const AVPacket* p, int64_t c) { (void)w->WriteVideo(p, c); };
  for (int i = 0; i < 150; ++i) ASSERT_TRUE(g.next(put, put).ok());
  (void)w->Close();
  for (int i = 0; i < n; ++i) EXPECT_EQ(contentOf(victims / ("victim" + std::to_string(i))), "precious") << i;
}

// What is not this user's regular file where the buffer's log belongs (anyone who can write
// the storage folder can put a FIFO there, and root can give a buffer to another user) is
// refused at once by every opener, with what it is in the message: nothing waits for a writer
// to come to a FIFO, nothing is read from or written to another user's file. A watchdog ends
// the test if something waits.
TEST(DelayBufferFiles, AFifoOrAnotherUsersFileInPlaceOfTheLogIsRefusedAtOnce) {
  struct Case {
    const char* name;
    bool fifo;
    const char* what;
  } cases[] = {{"fifo", true, ": is a FIFO, not a regular file"},
               {"stranger", false, ": belongs to another user (uid 65534)"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.fifo && ::geteuid() != 0) continue;  // only root can give a file away
    const fs::path folder = kv::test::freshFolder(c.name).toStdString();
    const std::string index = (folder / "live.sbe").string();
    if (c.fifo) {
      ASSERT_EQ(::mkfifo(index.c_str(), 0600), 0);
    } else {
      ASSERT_TRUE(kv::test::RecordBuffer(index, silent(), 30).ok());
      ASSERT_EQ(::chown(index.c_str(), 65534, 65534), 0);
    }
    const std::string before = c.fifo ? std::string() : contentOf(index);
    std::atomic<bool> done{false};
    std::thread watchdog([&] {
      for (int i = 0; i < 300 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (!done) {
        std::fprintf(stderr, "an opener of the delay buffer waited on a FIFO\n");
        std::_Exit(2);
      }
    });
    const std::string what = index + c.what;
    kv::test::MediaGen g(silent());
    ASSERT_TRUE(g.open().ok());
    for (bool reset : {false, true}) {
      SCOPED_TRACE(reset ? "a new buffer" : "continuing");
      DelayBufferOptions bo;
      bo.path = index;
      bo.resetOnOpen = reset;
      MResult r;
      auto w = DelayBufferWriter::Open(bo, g.videoParams(), {g.videoTbNum(), g.videoTbDen()}, nullptr, {1, 48000}, r);
      EXPECT_FALSE(w);
      EXPECT_NE(r.message.find(what), std::string::npos) << r.message;
    }
    const auto started = std::chrono::steady_clock::now();
    MResult r;
    EXPECT_FALSE(DelayBufferReader::Open(index, 5.0, r));
    EXPECT_NE(r.message.find(what), std::string::npos) << r.message;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2)) << "refused at once, not at the time-out";
    EXPECT_EQ(BufferIdentity(index), 0);
    EXPECT_FALSE(BufferCaptureTime(index, 1.0));
    if (c.fifo) {
      auto player = MFileCreate();
      const MResult played = player->FileNameSet(index, "");
      EXPECT_TRUE(played.failed());
      EXPECT_NE(played.message.find("not a regular file"), std::string::npos) << played.message;
    }
    done = true;
    watchdog.join();
    struct stat st {};
    ASSERT_EQ(::lstat(index.c_str(), &st), 0);
    EXPECT_EQ(S_ISFIFO(st.st_mode), c.fifo) << "refused, not removed";
    if (!c.fifo) {
      EXPECT_EQ(st.st_uid, 65534u);
      EXPECT_EQ(contentOf(index), before) << "neither emptied nor written";
    }
  }
}

TEST(DelayBufferFiles, ALinkInPlaceOfTheLogIsReplacedWhenContinuing) {
  const fs::path folder = kv::test::freshFolder("loglink").toStdString();
  const fs::path victim = fs::path(kv::test::freshFolder("victim-log").toStdString()) / "precious";
  const std::string index = (folder / "live.sbe").string();
  // A real buffer elsewhere, so the link points at something that reads as a buffer.
  ASSERT_TRUE(kv::test::RecordBuffer(victim.string(), silent(), 30).ok());
  const std::string before = contentOf(victim);
  fs::create_symlink(victim, index);
  kv::test::MediaGen g(silent());
  ASSERT_TRUE(g.open().ok());
  DelayBufferOptions bo;
  bo.path = index;
  bo.resetOnOpen = false;  // continue: reads the log first
  MResult r;
  auto w = DelayBufferWriter::Open(bo, g.videoParams(), {g.videoTbNum(), g.videoTbDen()}, nullptr, {1, 48000}, r);
  ASSERT_TRUE(w) << r.message;
  EXPECT_TRUE(w->Close().ok());
  EXPECT_EQ(contentOf(victim), before);
  EXPECT_FALSE(fs::is_symlink(index));
}

}  // namespace
