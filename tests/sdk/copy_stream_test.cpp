// The copying stream (codec "copy") through the real player, buffer and muxers: what leaves is
// the buffer's packets byte for byte, its time stamps never go back and follow the wall clock
// through the operator's edits, every picture decodes, and a container that cannot carry the
// buffer's codecs is refused with the reason.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>
#include <vector>

#include "sdk/MWriter.h"
#include "sdk/internal/FFmpeg.h"
#include "sdk/internal/Frame.h"
#include "sdk/live/DemuxSource.h"
#include "sdk/player/FilePlayer.h"
#include "sdk/writer/StreamCopy.h"
#include "sdk/writer/StreamOutput.h"
#include "sdk/writer/WriterConfig.h"
#include "tests/sdk/MediaGen.h"
#include "tests/sdk/live_support.h"
#include "tests/sdk/player_support.h"
#include "tests/support/TestSupport.h"

namespace {

using namespace kv::media;
using namespace std::chrono_literals;

struct Demuxed {
  std::vector<std::vector<uint8_t>> video, audio;
  std::vector<bool> videoKey;
  std::vector<int64_t> videoDts, audioDts;  // 90 kHz
  std::vector<int64_t> videoPts;            // 90 kHz
};

Demuxed demux(const std::string& path) {
  Demuxed out;
  AVFormatContext* fc = nullptr;
  if (avformat_open_input(&fc, path.c_str(), nullptr, nullptr) < 0) return out;
  AVFormatInputPtr guard(fc);
  avformat_find_stream_info(fc, nullptr);
  AVPacketPtr pkt = makePacket();
  while (av_read_frame(fc, pkt.get()) >= 0) {
    const AVStream* st = fc->streams[pkt->stream_index];
    std::vector<uint8_t> bytes(pkt->data, pkt->data + pkt->size);
    const int64_t dts = av_rescale_q(pkt->dts, st->time_base, {1, 90000});
    if (st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
      out.video.push_back(std::move(bytes));
      out.videoKey.push_back(pkt->flags & AV_PKT_FLAG_KEY);
      out.videoDts.push_back(dts);
      out.videoPts.push_back(av_rescale_q(pkt->pts, st->time_base, {1, 90000}));
    } else if (st->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
      out.audio.push_back(std::move(bytes));
      out.audioDts.push_back(dts);
    }
    av_packet_unref(pkt.get());
  }
  return out;
}

// The buffer's segments, in order, as the one MPEG-TS stream they were cut from.
std::string joinedSegments(const std::string& index) {
  namespace fs = std::filesystem;
  const fs::path idx(index);
  std::map<long, fs::path> segments;
  const std::string prefix = idx.filename().string() + ".";
  for (const auto& e : fs::directory_iterator(idx.parent_path())) {
    const std::string name = e.path().filename().string();
    const std::string rest = name.rfind(prefix, 0) == 0 ? name.substr(prefix.size()) : std::string();
    if (rest.size() > 3 && rest.substr(rest.size() - 3) == ".ts" && std::isdigit(static_cast<unsigned char>(rest[0])))
      segments[std::stol(rest)] = e.path();
  }
  const std::string joined = (idx.parent_path() / "joined.ts").string();
  std::ofstream out(joined, std::ios::binary);
  for (const auto& [seq, p] : segments) out << std::ifstream(p, std::ios::binary).rdbuf();
  return joined;
}

// Decodes every picture of the file's video; counts the decoder's complaints on the way.
std::atomic<int> gDecoderErrors{0};
void countErrors(void*, int level, const char*, va_list) {
  if (level <= AV_LOG_ERROR) ++gDecoderErrors;
}

struct Decoded {
  int pictures = 0;
  int errors = 0;
  int blackPictures = 0;  // mean luma at video black or below
};

double meanLuma(const AVFrame* f) {
  double sum = 0;
  for (int y = 0; y < f->height; y += 4)
    for (int x = 0; x < f->width; x += 4) sum += f->data[0][y * f->linesize[0] + x];
  return sum / (((f->height + 3) / 4) * ((f->width + 3) / 4));
}

Decoded decodeAll(const std::string& path) {
  Decoded d;
  AVFormatContext* fc = nullptr;
  if (avformat_open_input(&fc, path.c_str(), nullptr, nullptr) < 0) return d;
  AVFormatInputPtr guard(fc);
  avformat_find_stream_info(fc, nullptr);
  int vi = av_find_best_stream(fc, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (vi < 0) return d;
  const AVCodec* codec = avcodec_find_decoder(fc->streams[vi]->codecpar->codec_id);
  AVCodecContextPtr dec(avcodec_alloc_context3(codec));
  avcodec_parameters_to_context(dec.get(), fc->streams[vi]->codecpar);
  dec->thread_count = 1;
  if (avcodec_open2(dec.get(), codec, nullptr) < 0) return d;
  gDecoderErrors = 0;
  av_log_set_callback(countErrors);
  AVPacketPtr pkt = makePacket();
  AVFramePtr frame = makeFrame();
  auto receive = [&] {
    while (avcodec_receive_frame(dec.get(), frame.get()) >= 0) {
      ++d.pictures;
      if (meanLuma(frame.get()) <= 17) ++d.blackPictures;
      if (frame->decode_error_flags || (frame->flags & AV_FRAME_FLAG_CORRUPT)) ++d.errors;
      av_frame_unref(frame.get());
    }
  };
  while (av_read_frame(fc, pkt.get()) >= 0) {
    if (pkt->stream_index == vi && avcodec_send_packet(dec.get(), pkt.get()) < 0) ++d.errors;
    av_packet_unref(pkt.get());
    receive();
  }
  avcodec_send_packet(dec.get(), nullptr);
  receive();
  av_log_set_callback(av_log_default_callback);
  d.errors += gDecoderErrors.load();
  return d;
}

// Where each packet of `out` is found in `in`, searching forward from the last place (-1: not
// found).
std::vector<long> placesIn(const std::vector<std::vector<uint8_t>>& in, const std::vector<std::vector<uint8_t>>& out) {
  std::vector<long> places;
  size_t from = 0;
  for (const auto& p : out) {
    long found = -1;
    for (size_t i = from; i < in.size(); ++i)
      if (in[i] == p) {
        found = static_cast<long>(i);
        break;
      }
    // A jump back (GO TO an earlier place) searches from the start.
    if (found < 0)
      for (size_t i = 0; i < from && i < in.size(); ++i)
        if (in[i] == p) {
          found = static_cast<long>(i);
          break;
        }
    places.push_back(found);
    if (found >= 0) from = static_cast<size_t>(found) + 1;
  }
  return places;
}

const char* kCopyConfig = "format='mpegts' video::codec='copy' audio::codec='copy'";

// A recorded buffer of 600 pictures (a key frame every 30 unless `o` says otherwise) and a
// player of it whose frames a copying writer takes into `copied.ts` beside the buffer;
// nothing plays yet.
struct CopyRig {
  std::string buffer;
  std::string outPath;
  decltype(MFileCreate()) player;
  decltype(MWriterCreate()) writer;
};

void makeCopyRig(const char* name, CopyRig& rig, const kv::test::GenOptions& o = {}) {
  rig.buffer = kv::test::tempFile(name, "live.sbe");
  ASSERT_TRUE(kv::test::RecordBuffer(rig.buffer, o, 600).ok());
  rig.outPath = std::filesystem::path(rig.buffer).parent_path().string() + "/copied.ts";
  rig.player = MFileCreate();
  ASSERT_TRUE(rig.player->FileNameSet(rig.buffer, "").ok());
  rig.writer = MWriterCreate();
  ASSERT_TRUE(rig.writer->WriterNameSet(rig.outPath, kCopyConfig).ok());
  ASSERT_TRUE(rig.writer->ObjectStart(rig.player).ok());
}

// A reordered (B-frame) source's pictures as a receiver shows them, by their display times:
// no two at the same time, and within each run of pictures that follow one another in the
// buffer, the buffer's own display order. Pictures out of it are shown in the wrong order or
// dropped.
void expectShownInStoredOrder(const Demuxed& in, const Demuxed& out) {
  ASSERT_FALSE(std::is_sorted(in.videoPts.begin(), in.videoPts.end())) << "the source is not reordered";
  std::vector<int64_t> shown = out.videoPts;
  std::sort(shown.begin(), shown.end());
  const auto same = std::adjacent_find(shown.begin(), shown.end());
  EXPECT_EQ(same, shown.end()) << "two pictures shown at " << (same != shown.end() ? *same : 0);

  const std::vector<long> places = placesIn(in.video, out.video);
  int runs = 0, outOfOrder = 0, beforeTheJump = 0;
  std::string where;
  size_t from = 0;
  int64_t shownBefore = INT64_MIN;  // the latest display time sent before the run
  for (size_t i = 1; i <= places.size(); ++i) {
    if (i < places.size() && places[i] == places[i - 1] + 1) continue;
    // After a jump, nothing of the new run is shown before what was sent ahead of it (a
    // reference picture whose B-pictures the jump cut off is shown a few periods after it left).
    for (size_t k = from; k < i; ++k)
      if (out.videoPts[k] <= shownBefore) ++beforeTheJump;
    for (size_t k = from; k < i; ++k) shownBefore = std::max(shownBefore, out.videoPts[k]);
    // The run [from, i): by its display times, the source's display times must rise.
    std::vector<std::pair<int64_t, int64_t>> run;  // (shown at, stored display time)
    for (size_t k = from; k < i; ++k)
      if (places[k] >= 0) run.emplace_back(out.videoPts[k], in.videoPts[static_cast<size_t>(places[k])]);
    std::sort(run.begin(), run.end());
    for (size_t k = 1; k < run.size(); ++k)
      if (run[k].second <= run[k - 1].second) {
        ++outOfOrder;
        where += " " + std::to_string((run[k].first - out.videoPts.front()) / 90) + " ms";
      }
    if (run.size() > 1) ++runs;
    from = i;
  }
  EXPECT_GE(runs, 1);
  EXPECT_EQ(outOfOrder, 0) << "pictures shown before ones the source shows first, at" << where;
  EXPECT_EQ(beforeTheJump, 0) << "pictures after a jump shown before ones sent ahead of it";
}

// A copy of a reordered source's buffer (`stored`, its segments end to end) at `outPath`: at
// least `pictures` pictures, decoding times rising, shown in the source's order, all decoding.
void expectReorderedCopyWhole(const std::string& stored, const std::string& outPath, size_t pictures) {
  const Demuxed in = demux(stored);
  const Demuxed out = demux(outPath);
  ASSERT_GT(out.video.size(), pictures);
  for (size_t i = 1; i < out.videoDts.size(); ++i)
    ASSERT_GT(out.videoDts[i], out.videoDts[i - 1]) << "video packet " << i << " goes back";
  expectShownInStoredOrder(in, out);
  const Decoded d = decodeAll(outPath);
  EXPECT_EQ(d.errors, 0);
  EXPECT_GE(d.pictures, static_cast<int>(out.video.size()) - 4);
}

}  // namespace

// One run through the operator's edits: pause, GO TO between key frames, a ByPass span, a Fade
// through black, each while the copy runs.
TEST(CopyStream, PacketsLeaveAsStoredAndStayDecodableThroughEdits) {
  CopyRig rig;
  ASSERT_NO_FATAL_FAILURE(makeCopyRig("copy-edits", rig));
  auto& [buffer, outPath, player, writer] = rig;
  ASSERT_TRUE(player->FilePlayStart().ok());

  const auto started = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(2s);
  ASSERT_TRUE(player->FilePlayPause(0).ok());
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(player->FilePlayStart().ok());
  std::this_thread::sleep_for(1s);
  // Between key frames (one every 30 pictures, 1.001 s).
  ASSERT_TRUE(player->FilePosSet(10.5, 0).ok());
  std::this_thread::sleep_for(1500ms);
  {
    // The writer says where the copy came back: at the next key frame (11.011 s), not 10.5.
    std::string resumed;
    ASSERT_TRUE(writer->PropsGet("stat::copy.resumed", resumed).ok());
    const size_t comma = resumed.find(',');
    ASSERT_NE(comma, std::string::npos) << resumed;
    const double landed = std::stod(resumed.substr(comma + 1));
    EXPECT_NEAR(landed, 11 * 1.001, 0.05) << resumed;
  }
  ASSERT_TRUE(player->PropsSet("object::bypass", "12.2,13.4").ok());
  std::this_thread::sleep_for(2s);
  // Fade: black, then the buffer again somewhere else.
  ASSERT_TRUE(player->FileNameSet("black", "").ok());
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(player->FileNameSet(buffer, "").ok());
  ASSERT_TRUE(player->FilePosSet(5.3, 0).ok());
  ASSERT_TRUE(player->FilePlayStart().ok());
  std::this_thread::sleep_for(2s);
  const double wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  eMState state = eMS_Closed;
  writer->ObjectStateGet(state);
  EXPECT_EQ(state, eMS_Running);
  std::string message;
  writer->PropsGet("stat::message", message);
  EXPECT_EQ(message, "");
  ASSERT_TRUE(writer->ObjectClose().ok());
  player->ObjectClose();

  const Demuxed in = demux(joinedSegments(buffer));
  const Demuxed out = demux(outPath);
  ASSERT_GT(in.video.size(), 500u);
  ASSERT_GT(out.video.size(), 150u) << "the copy sent too little";

  // Byte for byte: every packet that left is one of the buffer's, the first run of them in
  // the buffer's order from its first picture on, except the black of the Fade: pictures
  // encoded in the buffer's codec, each a key frame, about a second of them.
  const std::vector<long> vPlaces = placesIn(in.video, out.video);
  for (size_t i = 0; i < 50; ++i) EXPECT_EQ(vPlaces[i], static_cast<long>(i));
  int black = 0;
  for (size_t i = 0; i < vPlaces.size(); ++i) {
    if (vPlaces[i] >= 0) continue;
    ++black;
    EXPECT_TRUE(out.videoKey[i]) << "video packet " << i << " is neither the buffer's nor a black key frame";
  }
  EXPECT_GE(black, 20);
  EXPECT_LE(black, 40);
  // Wherever the order breaks (the edits), the stream goes on at a key frame of the buffer.
  int resumes = 0;
  for (size_t i = 1; i < vPlaces.size(); ++i) {
    if (vPlaces[i] < 0 || vPlaces[i] == vPlaces[i - 1] + 1) continue;
    ++resumes;
    EXPECT_TRUE(in.videoKey[static_cast<size_t>(vPlaces[i])]) << "resumed at buffer packet " << vPlaces[i];
    EXPECT_TRUE(out.videoKey[i]);
  }
  EXPECT_GE(resumes, 3);  // GO TO, ByPass, the Fade's return (the pause breaks nothing)
  const std::vector<long> aPlaces = placesIn(in.audio, out.audio);
  ASSERT_GT(out.audio.size(), 100u);
  const long silence = std::count(aPlaces.begin(), aPlaces.end(), -1L);
  EXPECT_GE(silence, 30) << "the black's second has its silence";  // 46.9 AAC frames a second
  EXPECT_LE(silence, 60);

  // Time stamps: forward only, with no gap longer than the pause or the wait for a key frame,
  // and as long in all as the run took.
  auto checkForward = [](const std::vector<int64_t>& dts, const char* what) {
    for (size_t i = 1; i < dts.size(); ++i) {
      ASSERT_GT(dts[i], dts[i - 1]) << what << " packet " << i << " goes back";
      EXPECT_LT(dts[i] - dts[i - 1], 2 * 90000) << what << " packet " << i;
    }
  };
  checkForward(out.videoDts, "video");
  checkForward(out.audioDts, "audio");
  const double span = static_cast<double>(out.videoDts.back() - out.videoDts.front()) / 90000;
  EXPECT_NEAR(span, wallSeconds, 1.0);

  const Decoded d = decodeAll(outPath);
  EXPECT_EQ(d.errors, 0);
  EXPECT_GE(d.pictures, static_cast<int>(out.video.size()) - 2);
  EXPECT_GE(d.blackPictures, 20);
  EXPECT_LE(d.blackPictures, 45);
}

// A container that cannot carry the buffer's codecs: the stream is refused at its start, with
// the codec and the container named, and nothing is sent.
TEST(CopyStream, ContainerThatCannotCarryTheBufferIsRefused) {
  const std::string buffer = kv::test::tempFile("copy-refused", "live.sbe");
  kv::test::GenOptions o;
  o.audioCodec = "ac3";  // not carried by FLV
  ASSERT_TRUE(kv::test::RecordBuffer(buffer, o, 90).ok());

  auto player = MFileCreate();
  ASSERT_TRUE(player->FileNameSet(buffer, "").ok());
  auto writer = MWriterCreate();
  ASSERT_TRUE(writer->WriterNameSet("rtmp://127.0.0.1:9/live/x",
                                    "format='flv' protocol='rtmp://' video::codec='copy' audio::codec='copy'")
                  .ok());
  ASSERT_TRUE(writer->ObjectStart(player).ok());
  ASSERT_TRUE(player->FilePlayStart().ok());
  eMState state = eMS_Closed;
  EXPECT_TRUE(kv::test::waitUntil([&] { return writer->ObjectStateGet(state).ok() && state == eMS_Error; }, 10000));
  std::string message;
  writer->PropsGet("stat::message", message);
  EXPECT_NE(message.find("ac3"), std::string::npos) << message;
  EXPECT_NE(message.find("flv"), std::string::npos) << message;
  writer->ObjectClose();
  player->ObjectClose();
}

// Copy goes for both streams or for neither: the writer says so when started.
TEST(CopyStream, CopyForOneStreamOnlyIsRefused) {
  auto player = MFileCreate();
  auto writer = MWriterCreate();
  ASSERT_TRUE(writer->WriterNameSet("/tmp/never.ts", "format='mpegts' video::codec='copy' audio::codec='aac'").ok());
  MResult r = writer->ObjectStart(player);
  EXPECT_TRUE(r.failed());
  EXPECT_NE(r.message.find("copy"), std::string::npos);
}

// A player whose frames only the copy takes decodes no picture, yet paces and sends every
// stored packet; a sink that reads pictures makes it decode from the next key frame on, and
// the copy goes on without a break either way.
TEST(CopyStream, NothingIsDecodedWhileOnlyTheCopyTakesTheFrames) {
  CopyRig rig;
  ASSERT_NO_FATAL_FAILURE(makeCopyRig("copy-undecoded", rig));
  auto& [buffer, outPath, player, writer] = rig;
  // Meters take the frames without their pictures: they need no decoding either.
  std::atomic<int> metered{0};
  const uint64_t meters = player->FrameSinkAddWithoutPictures([&](const MFramePtr& f) {
    if (f && f->FrameLumaPlane().data == nullptr) ++metered;
  });
  ASSERT_TRUE(player->FilePlayStart().ok());
  auto decoded = [&] {
    std::string v;
    EXPECT_TRUE(player->PropsGet("stat::video.decoded", v).ok());
    return std::stoull(v);
  };

  std::this_thread::sleep_for(3s);
  EXPECT_EQ(decoded(), 0u);
  EXPECT_GT(metered.load(), 60);

  std::atomic<int> pictures{0};
  const uint64_t look = player->FrameSinkAdd([&](const MFramePtr& f) {
    if (f && f->FrameLumaPlane().data != nullptr) ++pictures;
  });
  std::this_thread::sleep_for(2500ms);
  player->FrameSinkRemove(look);
  EXPECT_GT(decoded(), 20u);
  EXPECT_GT(pictures.load(), 20);
  std::this_thread::sleep_for(500ms);
  const uint64_t settled = decoded();
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(decoded(), settled) << "pictures still decoded once nobody looks";

  player->FrameSinkRemove(meters);
  ASSERT_TRUE(writer->ObjectClose().ok());
  player->ObjectClose();

  const Demuxed in = demux(joinedSegments(buffer));
  const Demuxed out = demux(outPath);
  ASSERT_GT(out.video.size(), 180u);
  const std::vector<long> vPlaces = placesIn(in.video, out.video);
  for (size_t i = 0; i < vPlaces.size(); ++i)
    ASSERT_EQ(vPlaces[i], static_cast<long>(i)) << "video packet " << i << " is not the buffer's next one";
  const std::vector<long> aPlaces = placesIn(in.audio, out.audio);
  ASSERT_GT(aPlaces.size(), 100u);
  for (size_t i = 1; i < aPlaces.size(); ++i) ASSERT_EQ(aPlaces[i], aPlaces[i - 1] + 1) << "audio packet " << i;
  for (size_t i = 1; i < out.videoDts.size(); ++i) ASSERT_GT(out.videoDts[i], out.videoDts[i - 1]);
  const Decoded d = decodeAll(outPath);
  EXPECT_EQ(d.errors, 0);
  EXPECT_GE(d.pictures, static_cast<int>(out.video.size()) - 2);
}

// The live input stored as it comes decodes its pictures only while someone looks at them;
// otherwise each stored picture still gives its frame (with its sound, for the meters) and
// every packet still reaches the buffer.
TEST(CopyStream, TheLiveInputDecodesNoPictureWhileNobodyLooks) {
  struct Sink : LiveSourceSink {
    bool wanted = false;
    std::atomic<int> frames{0}, withPicture{0}, withSound{0}, videoPackets{0};
    void onFrame(SourceFrame&& f) override {
      ++frames;
      if (f.video && !f.placeholder) ++withPicture;  // not the black shown before it connects
      if (f.audio && f.audio->nb_samples > 0) ++withSound;
    }
    void onPassthrough(std::shared_ptr<const PassthroughStreams>) override {}
    void onPacket(const AVPacket*, bool video, int64_t, int) override {
      if (video) ++videoPackets;
    }
    void onSourceState(bool, const std::string&) override {}
    bool picturesWanted() const override { return wanted; }
  };
  const std::string clip = kv::test::tempFile("live-undecoded", "clip.ts");
  kv::test::GenOptions o;
  constexpr int kFrames = 45;
  ASSERT_TRUE(kv::test::WriteMediaFile(clip, o, kFrames).ok());
  for (const bool wanted : {false, true}) {
    SCOPED_TRACE(wanted ? "a preview looks" : "nobody looks");
    Sink sink;
    sink.wanted = wanted;
    DemuxSourceConfig cfg;
    cfg.url = clip;
    DemuxSource source(cfg, kv::media::Clock::system());
    ASSERT_TRUE(source.start(&sink).ok());
    ASSERT_TRUE(kv::test::waitUntil([&] { return sink.videoPackets.load() >= kFrames && sink.frames.load() >= kFrames - 2; }, 10000));
    source.stop();
    EXPECT_GE(sink.withSound.load(), kFrames - 2);
    if (wanted) {
      EXPECT_GE(source.decodedPictures(), static_cast<uint64_t>(kFrames - 2));
      EXPECT_GE(sink.withPicture.load(), kFrames - 2);
    } else {
      EXPECT_EQ(source.decodedPictures(), 0u);
      EXPECT_EQ(sink.withPicture.load(), 0);
    }
  }
}

// An input lost and back while the copy runs: the buffer holds the recorder's black stand-ins
// (in the source's codec) for the loss, and the copy carries them and the source's return with
// its time stamps going on and every picture decodable. Both with nothing decoded on the way
// and with someone looking at the output's pictures.
TEST(CopyStream, AnInputLostAndBackStaysContinuousAndDecodable) {
  struct Case {
    const char* what;
    bool outputWatched;  // a sink that reads the player's pictures
  };
  const Case cases[] = {{"nobody looks", false}, {"the output is watched", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int port = kv::test::unusedPort();
    ASSERT_NE(port, 0);
    // The source: H.264 with 1 s GOPs and AAC in MPEG-TS over UDP, stored as it comes.
    QProcess sender;
    auto startSender = [&] {
      sender.start("ffmpeg", QStringList{"-hide_banner", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
                                         "testsrc2=size=640x360:rate=25", "-f", "lavfi", "-i",
                                         "sine=frequency=1000:sample_rate=48000", "-c:v", "libx264", "-preset",
                                         "ultrafast", "-g", "25", "-c:a", "aac", "-f", "mpegts",
                                         QString("udp://127.0.0.1:%1?pkt_size=1316").arg(port)});
      ASSERT_TRUE(sender.waitForStarted(5000));
    };
    auto stopSender = [&] {
      sender.terminate();
      if (!sender.waitForFinished(3000)) {
        sender.kill();
        sender.waitForFinished(3000);
      }
    };
    const std::string buffer = kv::test::tempFile("copy-loss", "live.sbe");
    const std::string outPath = std::filesystem::path(buffer).parent_path().string() + "/copied.ts";
    auto live = MLiveCreate();
    ASSERT_TRUE(live->DeviceSet("video", "udp://127.0.0.1:" + std::to_string(port), "").ok());
    ASSERT_TRUE(live->PropsSet("file::open_url.max_wait", "5").ok());
    // A second without data is a lost source: the sender's return is a new connection.
    ASSERT_TRUE(live->PropsSet("object::watch_dog.lock_maxtime", "1").ok());
    ASSERT_TRUE(live->ObjectStart(nullptr).ok());
    startSender();
    ASSERT_TRUE(live->PropsSet("object::mdelay.buffer_path", buffer).ok());
    ASSERT_TRUE(live->PropsSet("object::mdelay.buffer_duration", "60").ok());
    ASSERT_TRUE(live->PropsSet("object::mdelay.enabled", "true").ok());
    ASSERT_TRUE(kv::test::waitUntil([&] {
      std::string v;
      return live->PropsGet("object::mdelay.available", v).ok() && std::atof(v.c_str()) >= 2.0;
    }, 20000));
    std::string stored;
    live->PropsGet("stat::input.stored_as_it_comes", stored);
    EXPECT_EQ(stored, "true");

    // The output plays the buffer from its start, about two seconds behind the input.
    auto player = MFileCreate();
    ASSERT_TRUE(player->FileNameSet(buffer, "").ok());
    auto writer = MWriterCreate();
    ASSERT_TRUE(writer->WriterNameSet(outPath, kCopyConfig).ok());
    ASSERT_TRUE(writer->ObjectStart(player).ok());
    std::atomic<int> watched{0};
    uint64_t watcher = 0;
    if (c.outputWatched)
      watcher = player->FrameSinkAdd([&](const MFramePtr& f) {
        if (f && f->FrameLumaPlane().data) ++watched;
      });
    ASSERT_TRUE(player->FilePlayStart().ok());
    std::this_thread::sleep_for(2s);
    stopSender();
    std::this_thread::sleep_for(3s);
    startSender();
    // The loss and the return reach the output about two seconds later.
    std::this_thread::sleep_for(7s);
    std::string losses;
    live->PropsGet("stat::input_losses", losses);
    EXPECT_EQ(losses, "1");
    std::string decoded;
    player->PropsGet("stat::video.decoded", decoded);
    if (c.outputWatched) {
      EXPECT_GT(watched.load(), 100);
      player->FrameSinkRemove(watcher);
    } else {
      EXPECT_EQ(decoded, "0");
    }
    ASSERT_TRUE(writer->ObjectClose().ok());
    player->ObjectClose();
    live->ObjectClose();
    stopSender();

    const Demuxed out = demux(outPath);
    ASSERT_GT(out.video.size(), 200u);
    for (size_t i = 1; i < out.videoDts.size(); ++i) {
      ASSERT_GT(out.videoDts[i], out.videoDts[i - 1]) << "video packet " << i << " goes back";
      // The buffer itself has a hole of up to a GOP where the source came back (the recorder
      // takes it from a key frame after its last stand-in): the receiver holds the black.
      EXPECT_LT(out.videoDts[i] - out.videoDts[i - 1], 2 * 90000)
          << "video packet " << i << " of " << out.videoDts.size() << (out.videoKey[i] ? " (key)" : "") << " at "
          << (out.videoDts[i] - out.videoDts[0]) / 90000.0 << " s";
    }
    for (size_t i = 1; i < out.audioDts.size(); ++i)
      ASSERT_GT(out.audioDts[i], out.audioDts[i - 1]) << "audio packet " << i << " goes back";
    const Decoded d = decodeAll(outPath);
    EXPECT_EQ(d.errors, 0);
    EXPECT_GE(d.pictures, static_cast<int>(out.video.size()) - 2);
    // About three seconds of stand-in black at 25 a second, then the source again.
    EXPECT_GE(d.blackPictures, 40);
    EXPECT_LT(d.blackPictures, d.pictures - 100);
  }
}

// While the player earns back a dump's seconds it plays slower than real time; the stored
// sound cannot be slowed as it is, so the copy sends the player's stretched sound encoded in
// the stream's codec: the sound's time stamps run on without a hole where a picture is shown
// again, the pictures' never go back, and the stored sound comes back when the rebuild ends.
namespace {

// A buffer being written, played `d` behind live with a rebuild at 20 %, the player's frames
// copied into `copied.ts` beside the buffer.
struct RebuildingCopy {
  kv::test::PlayingBuffer p;
  std::string outPath;
  decltype(MWriterCreate()) writer = MWriterCreate();

  explicit RebuildingCopy(const char* name, kv::test::GenOptions o = {}) : p(name, o) {}
  void start(double d) {
    ASSERT_TRUE(p.start(4000));
    ASSERT_TRUE(p.goTo(p.length() - d));
    ASSERT_TRUE(p.player->PropsSet("object::delay.target", std::to_string(d)).ok());
    ASSERT_TRUE(p.player->PropsSet("object::delay.rebuild_percent", "20").ok());
    ASSERT_TRUE(kv::test::waitForSeekLanded(p.c, p.target) && p.c.waitFor(15));
    outPath = std::filesystem::path(p.buffer.path).parent_path().string() + "/copied.ts";
    ASSERT_TRUE(writer->WriterNameSet(outPath, kCopyConfig).ok());
    ASSERT_TRUE(writer->ObjectStart(p.player).ok());
  }
  bool rebuilding() {
    std::string v;
    return p.player->PropsGet("stat::rebuild.active", v).ok() && v == "1";
  }
};

// Steps in the sound's time stamps other than one AAC frame (1024 samples, 1920 ticks of
// 90 kHz at 48 kHz), with where they are.
int soundHoles(const Demuxed& out, std::string& where) {
  int holes = 0;
  for (size_t i = 1; i < out.audioDts.size(); ++i) {
    const int64_t step = out.audioDts[i] - out.audioDts[i - 1];
    EXPECT_GT(step, 0) << "audio packet " << i << " goes back";
    if (std::llabs(step - 1920) > 90) {
      ++holes;
      where += " " + std::to_string((out.audioDts[i] - out.audioDts[0]) / 90) + " ms (" + std::to_string(step / 90) + ")";
    }
  }
  return holes;
}

}  // namespace

TEST(CopyStream, TheSoundStaysWholeWhileTheDelayIsRebuilt) {
  RebuildingCopy r("copy-rebuild");
  ASSERT_NO_FATAL_FAILURE(r.start(2.5));
  auto& p = r.p;
  const std::string& outPath = r.outPath;
  auto& writer = r.writer;
  std::this_thread::sleep_for(2s);
  ASSERT_TRUE(p.player->PropsSet("object::dump", "1").ok());
  ASSERT_TRUE(kv::test::waitUntil([&] { return r.rebuilding(); }, 3000)) << "no rebuild after the dump";
  ASSERT_TRUE(kv::test::waitUntil([&] { return !r.rebuilding(); }, 15000)) << "still rebuilding";
  std::this_thread::sleep_for(2s);
  ASSERT_TRUE(writer->ObjectClose().ok());

  const Demuxed out = demux(outPath);
  ASSERT_GT(out.video.size(), 200u);
  for (size_t i = 1; i < out.videoDts.size(); ++i)
    ASSERT_GT(out.videoDts[i], out.videoDts[i - 1]) << "video packet " << i << " goes back";
  // An AAC frame is 1024 samples, 1920 ticks of 90 kHz at 48 kHz. The dump's jump resumes the
  // copy at a key frame, and the stored sound's return after the rebuild may leave a frame's
  // hole: beyond those, every frame follows the one before. Slowed by copying alone, the
  // stream would have a hole at about every fourth picture shown again (20 % of 5 s).
  std::string where;
  EXPECT_LE(soundHoles(out, where), 3) << "sound holes at" << where;
  EXPECT_EQ(decodeAll(outPath).errors, 0);
}

// A jump while the delay is being rebuilt (a second DUMP, a ByPass) resumes the copy at the next
// key frame, the pictures' time moving on over the wait: the player's sound must start again
// with them, not go on from where it stopped, a wait behind its pictures until the rebuild ends.
TEST(CopyStream, TheSoundFollowsItsPicturesOverAJumpWhileTheDelayIsRebuilt) {
  RebuildingCopy r("copy-rebuild-jump");
  ASSERT_NO_FATAL_FAILURE(r.start(2.5));
  auto& p = r.p;
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(p.player->PropsSet("object::dump", "1").ok());
  ASSERT_TRUE(kv::test::waitUntil([&] { return r.rebuilding(); }, 3000)) << "no rebuild after the dump";
  std::this_thread::sleep_for(1500ms);
  // Just past a key frame (one every 30 pictures at 25 a second), nearer live: the copy waits
  // most of a GOP for the next one, and the rebuild goes on with a larger deficit.
  double pos = 0;
  ASSERT_TRUE(p.player->FilePosGet(pos).ok());
  const double gop = 30 / 25.0;
  ASSERT_TRUE(p.seek((std::floor((pos + 0.5) / gop) + 1) * gop + 0.05));
  ASSERT_TRUE(kv::test::waitForSeekLanded(p.c, p.target));
  std::this_thread::sleep_for(2s);
  ASSERT_TRUE(r.rebuilding()) << "the case needs the rebuild still going";
  ASSERT_TRUE(r.writer->ObjectClose().ok());

  const Demuxed out = demux(r.outPath);
  ASSERT_GT(out.video.size(), 50u);
  ASSERT_FALSE(out.audioDts.empty());
  // The stream ends while the sound is the player's, laid along its pictures.
  const int64_t soundEnd = out.audioDts.back() + 1920, pictureEnd = out.videoDts.back() + 3600;
  EXPECT_NEAR((soundEnd - pictureEnd) / 90.0, 0, 100) << "ms of sound ahead of its pictures at the end";
  // The sound may pause only where the pictures do (the waits for a key frame): wherever
  // pictures run, their sound runs with them.
  for (size_t i = 1; i < out.audioDts.size(); ++i) {
    const int64_t from = out.audioDts[i - 1] + 1920 + 3600, to = out.audioDts[i] - 3600;
    const auto inside = std::count_if(out.videoDts.begin(), out.videoDts.end(), [&](int64_t v) { return v > from && v < to; });
    EXPECT_EQ(inside, 0) << "pictures without sound from " << (out.audioDts[i - 1] - out.audioDts[0]) / 90 << " ms to "
                         << (out.audioDts[i] - out.audioDts[0]) / 90 << " ms";
  }
  EXPECT_EQ(decodeAll(r.outPath).errors, 0);
}

// A source whose pictures are reordered (x264 with B-pictures, as most broadcast encoders send
// them): a pause moves the stream's time on to the present, and where that falls between a
// reference picture and the B-pictures shown before it, those must still be shown before it.
// Eight pauses, each after a little longer play than the one before (a picture and a third
// more), so that they land at every place of the source's group of reordered pictures: three
// of its four places have B-pictures pending.
TEST(CopyStream, ReorderedPicturesKeepTheirOrderThroughPauses) {
  CopyRig rig;
  kv::test::GenOptions o;
  o.bFrames = 3;
  ASSERT_NO_FATAL_FAILURE(makeCopyRig("copy-bframes-pauses", rig, o));
  auto& [buffer, outPath, player, writer] = rig;
  ASSERT_TRUE(player->FilePlayStart().ok());
  for (int i = 0; i < 8; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(700 + 44 * i));
    ASSERT_TRUE(player->FilePlayPause(0).ok());
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(player->FilePlayStart().ok());
  }
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(writer->ObjectClose().ok());
  player->ObjectClose();

  expectReorderedCopyWhole(joinedSegments(buffer), outPath, 150);
}

// The same source while the player rebuilds its delay: a picture shown again now and then
// puts the stream a period behind the wall clock each time, and the move back to it must not
// fall where B-pictures are pending either.
TEST(CopyStream, ReorderedPicturesKeepTheirOrderWhileTheDelayIsRebuilt) {
  kv::test::GenOptions o;
  o.bFrames = 3;
  RebuildingCopy r("copy-bframes-rebuild", o);
  ASSERT_NO_FATAL_FAILURE(r.start(2.5));
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(r.p.player->PropsSet("object::dump", "1").ok());
  ASSERT_TRUE(kv::test::waitUntil([&] { return r.rebuilding(); }, 3000)) << "no rebuild after the dump";
  ASSERT_TRUE(kv::test::waitUntil([&] { return !r.rebuilding(); }, 15000)) << "still rebuilding";
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(r.writer->ObjectClose().ok());
  r.p.player->ObjectClose();
  r.p.buffer.finish();
  expectReorderedCopyWhole(joinedSegments(r.p.buffer.path), r.outPath, 120);
}

// The copy on its own, fed a reordered source's stored packets as the player gives them, on a
// clock of the test's. The source's sound comes in bursts (the frames of several pictures at
// once, as many hardware encoders pack it), and at the key frame the stream resumes at after a
// jump it lies six periods earlier against the pictures than where the stream left: its first
// sound after the resume, coming after the reference picture that follows the key frame, would
// go back. Moving the pictures' time there, with that picture's B-pictures still to come, would
// show them after it; the overlapping sound is left out instead.
TEST(CopyStream, SoundThatWouldGoBackLeavesThePicturesInOrder) {
  using namespace kv::media::writer;
  kv::test::GenOptions o;
  o.bFrames = 3;
  kv::test::MediaGen gen(o);
  ASSERT_TRUE(gen.open().ok());
  struct Stored {
    AVPacketPtr packet;
    bool video;
  };
  std::vector<Stored> stored;
  auto keep = [&](bool video) {
    return [&stored, video](const AVPacket* p, int64_t) { stored.push_back({AVPacketPtr(av_packet_clone(p)), video}); };
  };
  for (int i = 0; i < 90; ++i) ASSERT_TRUE(gen.next(keep(true), keep(false)).ok());
  gen.flush(keep(true), keep(false));
  auto streams = std::make_shared<CodedStreams>();
  streams->video = avcodec_parameters_alloc();
  streams->audio = avcodec_parameters_alloc();
  ASSERT_GE(avcodec_parameters_copy(streams->video, gen.videoParams()), 0);
  ASSERT_GE(avcodec_parameters_copy(streams->audio, gen.audioParams()), 0);
  streams->videoTb = {gen.videoTbNum(), gen.videoTbDen()};
  streams->audioTb = {1, 48000};
  streams->frameRate = {30000, 1001};

  // The stream leaves the first group of pictures after 15 of them and resumes at the second
  // group's key frame; from there the sound is stamped earlier and held back past the next picture.
  std::vector<size_t> keys, pictures;
  for (size_t i = 0; i < stored.size(); ++i)
    if (stored[i].video) {
      pictures.push_back(i);
      if (stored[i].packet->flags & AV_PKT_FLAG_KEY) keys.push_back(i);
    }
  ASSERT_GE(keys.size(), 3u);
  std::vector<const Stored*> fed;
  for (size_t i = 0; i < pictures[15]; ++i) fed.push_back(&stored[i]);
  const int64_t earlier = av_rescale(6, 48000 * 1001, 30000);
  std::vector<const Stored*> held;
  int picturesAfterKey = 0;
  for (size_t i = keys[1]; i < stored.size(); ++i) {
    Stored& s = stored[i];
    if (!s.video) {
      s.packet->pts -= earlier;
      s.packet->dts -= earlier;
      (picturesAfterKey < 2 ? held : fed).push_back(&s);
      continue;
    }
    fed.push_back(&s);
    if (++picturesAfterKey == 2) fed.insert(fed.end(), held.begin(), held.end());
  }

  const std::string outPath = kv::test::tempFile("copy-sound-back", "copied.ts");
  WriterConfig config;
  ASSERT_TRUE(parseConfig(kCopyConfig, config).ok());
  StreamOutput output(outPath, config, 5'000'000, {nullptr, nullptr});
  int64_t nowUs = 0;
  StreamCopy copy([&nowUs] { return nowUs; });
  ASSERT_TRUE(copy.open(*streams, output).ok());
  auto frame = std::make_unique<Frame>(nullptr, nullptr, 0, 0.0);
  auto coded = std::make_shared<CodedMedia>();
  uint64_t seq = 0;
  for (const Stored* s : fed) {
    CodedPacket c;
    c.packet = AVPacketPtr(av_packet_clone(s->packet.get()));
    c.video = s->video;
    // The reader counts what it reads: a jump shows as a count not following on.
    c.seq = s == &stored[keys[1]] ? seq += 2 : ++seq;
    coded->packets.push_back(std::move(c));
    if (!s->video) continue;
    coded->streams = streams;
    frame->coded = coded;
    ASSERT_TRUE(copy.send(*frame, output).ok());
    coded = std::make_shared<CodedMedia>();
    nowUs += 1001000 / 30;
  }
  output.finish();
  EXPECT_EQ(copy.resumes(), 2u);

  // The stored pictures as MPEG-TS carries them: each behind an access unit delimiter.
  Demuxed in;
  for (const Stored& s : stored)
    if (s.video) {
      std::vector<uint8_t> bytes{0, 0, 0, 1, 0x09, 0xF0};
      bytes.insert(bytes.end(), s.packet->data, s.packet->data + s.packet->size);
      in.video.push_back(std::move(bytes));
      in.videoPts.push_back(av_rescale_q(s.packet->pts, streams->videoTb, {1, 90000}));
    }
  const Demuxed out = demux(outPath);
  ASSERT_GT(out.video.size(), 60u);
  for (size_t i = 1; i < out.audioDts.size(); ++i)
    ASSERT_GT(out.audioDts[i], out.audioDts[i - 1]) << "audio packet " << i << " goes back";
  expectShownInStoredOrder(in, out);
  const Decoded d = decodeAll(outPath);
  EXPECT_EQ(d.errors, 0);
  EXPECT_GE(d.pictures, static_cast<int>(out.video.size()) - 4);
}
