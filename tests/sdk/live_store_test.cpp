// Compressed inputs stored in the delay buffer as they come, whatever carries them: the ffmpeg
// command sends a clip it did not re-encode (-c copy) over RTMP, RTSP or UDP, the live object
// records it, and the buffer's pictures are compared byte for byte with the clip's. A picture
// size that changes mid-stream starts a new segment that still holds the source's own bytes and
// reads back at its new size.

#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QUrl>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "sdk/MPlatform.h"
#include "sdk/buffer/BufferIndex.h"
#include "sdk/buffer/DelayBuffer.h"
#include "sdk/internal/FFmpeg.h"
#include "tests/sdk/live_support.h"
#include "tests/support/TestSupport.h"

using kv::media::AVFormatInputPtr;
using kv::media::AVPacketPtr;
using kv::media::makePacket;
using kv::test::waitUntil;

namespace {

std::string prop(IMProps& p, const char* name) {
  std::string v;
  (void)p.PropsGet(name, v);
  return v;
}

// Runs the ffmpeg command to completion; false when it failed.
bool ffmpeg(const QStringList& args) {
  QProcess p;
  p.start("ffmpeg", QStringList{"-hide_banner", "-loglevel", "error", "-y"} + args);
  if (!p.waitForFinished(120000) || p.exitCode() != 0) {
    ADD_FAILURE() << "ffmpeg " << args.join(' ').toStdString() << ": " << p.readAllStandardError().toStdString();
    return false;
  }
  return true;
}

// A test clip: `seconds` of a moving picture and a tone, in the codecs and container asked.
QString makeClip(const QString& folder, const QString& name, const QString& size, const QStringList& codecArgs,
                 int sampleRate = 48000, double seconds = 20) {
  const QString path = folder + "/" + name;
  ffmpeg(QStringList{"-f", "lavfi", "-i", QString("testsrc2=size=%1:rate=25:duration=%2").arg(size).arg(seconds),
                     "-f", "lavfi", "-i", QString("sine=frequency=1000:sample_rate=%1:duration=%2").arg(sampleRate).arg(seconds)} +
         codecArgs + QStringList{"-c:a", "aac", "-ac", "2", "-shortest", path});
  return path;
}

struct Units {
  std::vector<std::string> video;  // per picture: its coded slices, start codes or lengths left out
  std::vector<std::string> audio;  // per audio frame: the raw frame, without an ADTS header
  int width = 0, height = 0;
  AVCodecID videoCodec = AV_CODEC_ID_NONE;
};

bool isSlice(AVCodecID codec, const uint8_t* nal) {
  if (codec == AV_CODEC_ID_HEVC) return ((nal[0] >> 1) & 0x3f) < 32;
  const int type = nal[0] & 0x1f;
  return type >= 1 && type <= 5;
}

// The coded slices of a picture, length-prefixed (lengthSize > 0) or in Annex B: what an
// encoder made of the picture, whatever container or parameter sets travel with it.
std::string slices(AVCodecID codec, const uint8_t* data, int size, int lengthSize) {
  std::string out;
  std::vector<std::pair<int, int>> nals;
  if (lengthSize > 0) {
    for (int i = 0; i + lengthSize <= size;) {
      int n = 0;
      for (int k = 0; k < lengthSize; ++k) n = (n << 8) | data[i + k];
      i += lengthSize;
      if (n <= 0 || i + n > size) break;
      nals.push_back({i, n});
      i += n;
    }
  } else {
    std::vector<int> starts;
    for (int i = 0; i + 3 <= size; ++i)
      if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
        starts.push_back(i + 3);
        i += 2;
      }
    for (size_t s = 0; s < starts.size(); ++s) {
      int end = s + 1 < starts.size() ? starts[s + 1] - 3 : size;
      while (end > starts[s] && data[end - 1] == 0) --end;  // the next start code's leading zero
      nals.push_back({starts[s], end - starts[s]});
    }
  }
  for (const auto& [at, n] : nals)
    if (n > 0 && isSlice(codec, data + at)) out.append(reinterpret_cast<const char*>(data + at), static_cast<size_t>(n));
  return out;
}

Units readUnits(const std::string& path) {
  Units u;
  AVFormatContext* raw = nullptr;
  if (avformat_open_input(&raw, path.c_str(), nullptr, nullptr) < 0) {
    ADD_FAILURE() << "cannot open " << path;
    return u;
  }
  AVFormatInputPtr fmt(raw);
  if (avformat_find_stream_info(fmt.get(), nullptr) < 0) return u;
  const int v = av_find_best_stream(fmt.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  const int a = av_find_best_stream(fmt.get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  if (v < 0) return u;
  const AVCodecParameters* vp = fmt->streams[v]->codecpar;
  u.videoCodec = vp->codec_id;
  u.width = vp->width;
  u.height = vp->height;
  int lengthSize = 0;
  if (vp->extradata_size > 4 && vp->extradata[0] == 1)
    lengthSize = vp->codec_id == AV_CODEC_ID_HEVC ? (vp->extradata_size > 21 ? (vp->extradata[21] & 3) + 1 : 4)
                                                  : (vp->extradata[4] & 3) + 1;
  AVPacketPtr pkt = makePacket();
  while (av_read_frame(fmt.get(), pkt.get()) >= 0) {
    if (pkt->stream_index == v) {
      u.video.push_back(slices(vp->codec_id, pkt->data, pkt->size, lengthSize));
    } else if (pkt->stream_index == a) {
      int header = 0;
      if (pkt->size > 7 && pkt->data[0] == 0xFF && (pkt->data[1] & 0xF0) == 0xF0) header = (pkt->data[1] & 1) ? 7 : 9;
      u.audio.emplace_back(reinterpret_cast<const char*>(pkt->data + header), static_cast<size_t>(pkt->size - header));
    }
    av_packet_unref(pkt.get());
  }
  return u;
}

// The buffer's segments, one after the other as the player reads them, in one file.
std::string joinSegments(const std::string& indexPath) {
  kv::media::sbe::IndexView index(indexPath);
  EXPECT_TRUE(index.refresh());
  const std::string joined = indexPath + ".joined.ts";
  std::ofstream out(joined, std::ios::binary);
  for (const auto& seg : index.state.segments) {
    std::ifstream in(kv::media::sbe::SegmentPath(indexPath, seg.seq), std::ios::binary);
    out << in.rdbuf();
  }
  return joined;
}

// How many of `stored` follow each other in `source` from where the first of them is: all of
// them when the buffer holds the source's own bytes.
size_t runInSource(const std::vector<std::string>& stored, const std::vector<std::string>& source, size_t& at) {
  at = source.size();
  if (stored.empty()) return 0;
  for (size_t k = 0; k < source.size(); ++k)
    if (source[k] == stored[0]) {
      at = k;
      break;
    }
  size_t n = 0;
  while (n < stored.size() && at + n < source.size() && stored[n] == source[at + n]) ++n;
  return n;
}

std::string startRecording(MLive& live, const char* name) {
  const std::string path = kv::test::freshFolder(name).toStdString() + "/live.sbe";
  EXPECT_TRUE(live.PropsSet("object::mdelay.buffer_path", path).ok());
  EXPECT_TRUE(live.PropsSet("object::mdelay.buffer_duration", "60").ok());
  const MResult r = live.PropsSet("object::mdelay.enabled", "true");
  EXPECT_TRUE(r.ok()) << r.message;
  return path;
}

double available(MLive& live) { return std::atof(prop(live, "object::mdelay.available").c_str()); }

// An ffmpeg process sending a clip as it is (no re-encoding) at its own pace.
class ClipSender {
 public:
  void send(const QString& clip, const QStringList& outputArgs) {
    process_.start("ffmpeg", QStringList{"-hide_banner", "-loglevel", "error", "-re"} + inputArgs_ +
                                 QStringList{"-i", clip, "-c", "copy"} + outputArgs);
    process_.waitForStarted(5000);
  }
  void setInputArgs(const QStringList& args) { inputArgs_ = args; }
  ~ClipSender() {
    if (process_.state() == QProcess::NotRunning) return;
    process_.terminate();
    if (!process_.waitForFinished(3000)) {
      process_.kill();
      process_.waitForFinished(3000);
    }
  }

 private:
  QStringList inputArgs_;
  QProcess process_;
};

struct Route {
  const char* what;
  bool senderListens;      // the sender listens and the live object calls it
  QString senderUrlFormat;  // %1: the port
  QStringList senderArgs;   // output options after -c copy
  std::string liveUrlFormat;  // {} replaced by the port
  std::string liveParams;
  bool tcp;
};

std::string withPort(std::string s, int port) {
  const size_t at = s.find("{}");
  if (at != std::string::npos) s.replace(at, 2, std::to_string(port));
  return s;
}

const Route kRtmp{"RTMP (FLV)", true, "rtmp://127.0.0.1:%1/live/feed", {"-f", "flv", "-listen", "1"},
                  "rtmp://127.0.0.1:{}/live/feed", "", true};
const Route kRtsp{"RTSP (RTP)", false, "rtsp://127.0.0.1:%1/live", {"-f", "rtsp", "-rtsp_transport", "tcp"},
                  "rtsp://127.0.0.1:{}/live", "rtsp_flags=listen", true};
const Route kUdp{"UDP (MPEG-TS)", false, "udp://127.0.0.1:%1?pkt_size=1316", {"-f", "mpegts"},
                 "udp://127.0.0.1:{}", "", false};

// Starts the live object on `route` with `sender` sending `clip` over it; false when no
// connection came.
bool connect(MLive& live, kv::test::EventLog& events, ClipSender& sender, const Route& route, const QString& clip) {
  const int port = kv::test::unusedPort();
  const std::string liveUrl = withPort(route.liveUrlFormat, port);
  const QString senderUrl = route.senderUrlFormat.arg(port);
  EXPECT_TRUE(live.DeviceSet("video", liveUrl, route.liveParams).ok());
  EXPECT_TRUE(live.PropsSet("file::open_url.max_wait", "5").ok());
  if (route.senderListens) {
    sender.send(clip, route.senderArgs + QStringList{senderUrl});
    if (!waitUntil([&] { return kv::test::portListening(port, route.tcp); }, 10000)) {
      ADD_FAILURE() << "the sender does not listen";
      return false;
    }
  }
  EXPECT_TRUE(live.ObjectStart(nullptr).ok());
  if (!route.senderListens) {
    if (!waitUntil([&] { return kv::test::portListening(port, route.tcp); }, 10000)) {
      ADD_FAILURE() << "the live object does not listen";
      return false;
    }
    sender.send(clip, route.senderArgs + QStringList{senderUrl});
  }
  const bool connected = waitUntil([&] { return events.count("source.connected") > 0; }, 20000);
  EXPECT_TRUE(connected) << "no connection over " << route.what;
  return connected;
}

}  // namespace

// The clip's pictures and sound, sent without re-encoding, are the buffer's: every stored
// picture's slices and every stored audio frame equal the clip's, in order. The status says so.
// A codec the buffer cannot carry (Sorenson H.263 in FLV) is encoded, and the status says that.
TEST(StoredAsItComes, TheBufferHoldsTheSourcesOwnBytesOverEveryRoute) {
  const QString folder = kv::test::freshFolder("store_clips");
  // B-frames as contribution encoders send them; RTP has no decoding times, so cameras send
  // none there and neither does this clip.
  const QString h264b = makeClip(folder, "h264b.mkv", "640x360",
                                 {"-c:v", "libx264", "-preset", "superfast", "-bf", "2", "-g", "25", "-pix_fmt", "yuv420p"});
  const QString h264 = makeClip(folder, "h264.mkv", "640x360",
                                {"-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-g", "25", "-pix_fmt", "yuv420p"});
  const QString hevc = makeClip(folder, "hevc.mkv", "640x360",
                                {"-c:v", "libx265", "-preset", "ultrafast", "-x265-params", "keyint=25:bframes=0:log-level=error",
                                 "-pix_fmt", "yuv420p"});
  const QString flv1 = makeClip(folder, "flv1.flv", "640x360", {"-c:v", "flv", "-g", "25"});
  struct Case {
    Route route;
    QString clip;
    bool asItComes;
  };
  const Case cases[] = {
      {kRtmp, h264b, true}, {kRtsp, h264, true}, {kRtsp, hevc, true},
      {kUdp, h264b, true},  {kUdp, hevc, true},  {kRtmp, flv1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.route.what) + " " + QFileInfo(c.clip).fileName().toStdString());
    auto live = MLiveCreate();
    auto events = std::make_shared<kv::test::EventLog>();
    live->ObjectCallbackSet(events, 0);
    ClipSender sender;
    if (!connect(*live, *events, sender, c.route, c.clip)) continue;
    const std::string path = startRecording(*live, "store");
    EXPECT_TRUE(waitUntil([&] { return available(*live) >= 4.0; }, 30000)) << available(*live);
    EXPECT_EQ(prop(*live, "stat::input.stored_as_it_comes"), c.asItComes ? "true" : "false");
    live->ObjectClose();

    const Units source = readUnits(c.clip.toStdString());
    const Units stored = readUnits(joinSegments(path));
    ASSERT_GE(stored.video.size(), 75u);  // 3 s at 25 fps, at least
    EXPECT_EQ(stored.width, 640);
    EXPECT_EQ(stored.height, 360);
    size_t at = 0;
    const size_t run = runInSource(stored.video, source.video, at);
    if (!c.asItComes) {
      EXPECT_EQ(stored.videoCodec, AV_CODEC_ID_H264);
      EXPECT_EQ(run, 0u);
      continue;
    }
    EXPECT_EQ(stored.videoCodec, source.videoCodec);
    EXPECT_LT(at, source.video.size()) << "the first stored picture is not one of the clip's";
    EXPECT_EQ(run, stored.video.size()) << "stored pictures equal to the clip's, in order";
    const size_t audioRun = runInSource(stored.audio, source.audio, at);
    EXPECT_GE(stored.audio.size(), 100u);
    EXPECT_EQ(audioRun, stored.audio.size()) << "stored audio frames equal to the clip's, in order";
  }
}

// The source changes its picture size (and, in MPEG-TS, its sample rate) mid-stream: the buffer
// goes on with a new segment in the new size, still the source's own bytes, and reads back
// picture by picture in the old size and then the new one, without a broken picture between.
// The input lost afterwards stands in with black of the new size.
TEST(StoredAsItComes, AChangeOfPictureSizeMidStreamStartsANewSegment) {
  const QString folder = kv::test::freshFolder("store_change");
  const QStringList x264 = {"-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-g", "25", "-pix_fmt", "yuv420p"};
  const QString first = makeClip(folder, "first.ts", "640x360", x264, 48000, 6);
  const QString second = makeClip(folder, "second.ts", "480x270", x264, 44100, 5);
  QFile list(folder + "/list.txt");
  ASSERT_TRUE(list.open(QIODevice::WriteOnly));
  list.write(QString("file '%1'\nfile '%2'\n").arg(first, second).toUtf8());
  list.close();
  // Over UDP the sample rate changes too (ADTS carries it); ffmpeg's FLV muxer announces one
  // audio configuration only, so over RTMP the pictures alone change.
  for (const Route& route : {kRtmp, kUdp}) {
    SCOPED_TRACE(route.what);
    auto live = MLiveCreate();
    auto events = std::make_shared<kv::test::EventLog>();
    live->ObjectCallbackSet(events, 0);
    ClipSender sender;
    sender.setInputArgs({"-f", "concat", "-safe", "0"});
    if (!connect(*live, *events, sender, route, list.fileName())) continue;
    const std::string path = startRecording(*live, "store_change");
    // 6 s of the first clip, 5 s of the second, then the input is lost: its stand-ins are
    // black pictures of the size the source had last.
    EXPECT_TRUE(waitUntil([&] { return prop(*live, "stat::input_lost") == "true"; }, 40000));
    const double lostAt = available(*live);
    EXPECT_TRUE(waitUntil([&] { return available(*live) >= lostAt + 2.0; }, 10000));
    live->ObjectClose();
    kv::media::sbe::IndexView index(path);
    ASSERT_TRUE(index.refresh());
    size_t standIns = 0;
    for (const auto& seg : index.state.segments)
      for (const auto& rec : index.records(seg.seq)) standIns += (rec.flags & kv::media::sbe::kStandIn) != 0;
    EXPECT_GE(standIns, 25u);

    // The bytes: both clips' pictures, in order, across the change.
    std::vector<std::string> source = readUnits(first.toStdString()).video;
    const Units secondUnits = readUnits(second.toStdString());
    source.insert(source.end(), secondUnits.video.begin(), secondUnits.video.end());
    const Units stored = readUnits(joinSegments(path));
    size_t at = 0;
    EXPECT_EQ(runInSource(stored.video, source, at), stored.video.size() - standIns);

    // The pictures as the player's reader decodes them: old size, then new size, once.
    MResult r;
    auto reader = kv::media::DelayBufferReader::Open(path, 5.0, r);
    ASSERT_TRUE(reader) << r.message;
    double in = 0, end = 0;
    reader->Range(in, end);
    ASSERT_TRUE(reader->Seek(in).ok());
    std::vector<std::pair<int, int>> sizes;  // runs of one size: width, pictures
    int pictures = 0, audioAfter = 0;
    for (;;) {
      kv::media::BufferVideoFrame f;
      if (reader->ReadVideo(f, 0.5).failed() || !f.frame) break;
      ++pictures;
      if (sizes.empty() || sizes.back().first != f.frame->width) sizes.push_back({f.frame->width, 0});
      ++sizes.back().second;
      double t = 0;
      while (AVFrame* a = reader->ReadAudio(t))
        if (sizes.size() == 2 && a->nb_samples > 0) ++audioAfter;
    }
    ASSERT_EQ(sizes.size(), 2u) << "picture sizes do not change once (the last run: the stand-ins)";
    EXPECT_EQ(sizes[0].first, 640);
    EXPECT_EQ(sizes[1].first, 480);
    EXPECT_GE(sizes[1].second, 50);
    // Every stored picture decodes: none lost at the change.
    EXPECT_EQ(static_cast<size_t>(pictures), stored.video.size());
    EXPECT_GT(audioAfter, 50) << "no sound after the change";
  }
}

namespace {

// How much of [from, to) (seconds of the file's time line) the first channel of the file's
// sound fills with the clip's tone: the share of its milliseconds whose peak is above silence.
double toneShare(const std::string& file, double from, double to) {
  AVFormatContext* raw = nullptr;
  if (avformat_open_input(&raw, file.c_str(), nullptr, nullptr) < 0) return -1;
  AVFormatInputPtr fmt(raw);
  if (avformat_find_stream_info(fmt.get(), nullptr) < 0) return -1;
  const int a = av_find_best_stream(fmt.get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  if (a < 0) return -1;
  const AVStream* st = fmt->streams[a];
  kv::media::AVCodecContextPtr dec(avcodec_alloc_context3(avcodec_find_decoder(st->codecpar->codec_id)));
  avcodec_parameters_to_context(dec.get(), st->codecpar);
  dec->pkt_timebase = st->time_base;
  if (avcodec_open2(dec.get(), nullptr, nullptr) < 0) return -1;
  const int blocks = static_cast<int>(std::lround((to - from) * 1000));
  std::vector<float> peak(static_cast<size_t>(std::max(blocks, 0)), 0.f);
  AVPacketPtr pkt = makePacket();
  kv::media::AVFramePtr f = kv::media::makeFrame();
  const auto take = [&] {
    while (avcodec_receive_frame(dec.get(), f.get()) >= 0) {
      const double start = f->best_effort_timestamp * av_q2d(st->time_base);
      if (f->format == AV_SAMPLE_FMT_FLTP)
        for (int i = 0; i < f->nb_samples; ++i) {
          const int b = static_cast<int>(std::floor((start + double(i) / f->sample_rate - from) * 1000));
          if (b >= 0 && b < blocks)
            peak[b] = std::max(peak[b], std::fabs(reinterpret_cast<const float*>(f->extended_data[0])[i]));
        }
      av_frame_unref(f.get());
    }
  };
  while (av_read_frame(fmt.get(), pkt.get()) >= 0) {
    if (pkt->stream_index == a && avcodec_send_packet(dec.get(), pkt.get()) >= 0) take();
    av_packet_unref(pkt.get());
  }
  avcodec_send_packet(dec.get(), nullptr);
  take();
  if (blocks <= 0) return -1;
  return double(std::count_if(peak.begin(), peak.end(), [](float p) { return p > 0.05f; })) / blocks;
}

}  // namespace

// A transport sends the sound of a moment ahead of its picture (ffmpeg's muxers interleave by
// decoding time, and the sound encoder's first frame starts before the first picture), so when
// a source connects, or a lost input comes back, the sound of its first key frame's moment
// has come before the key frame. It is stored with it: left out, the sound after the return
// began 20 to 200 ms after its picture, and the receivers heard silence there.
TEST(StoredAsItComes, TheSoundOfTheFirstKeyFramesMomentIsStoredWithIt) {
  const QString folder = kv::test::freshFolder("store_first_sound");
  const QString clip = makeClip(folder, "h264.mkv", "640x360",
                                {"-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-g", "25",
                                 "-pix_fmt", "yuv420p"});
  const int port = kv::test::unusedPort();
  auto live = MLiveCreate();
  ASSERT_TRUE(live->DeviceSet("video", withPort(kUdp.liveUrlFormat, port), "").ok());
  ASSERT_TRUE(live->PropsSet("object::watch_dog.lock_maxtime", "2").ok());
  ASSERT_TRUE(live->ObjectStart(nullptr).ok());
  ASSERT_TRUE(waitUntil([&] { return kv::test::portListening(port, false); }, 10000));
  const std::string path = startRecording(*live, "store_first_sound");
  const QStringList to = kUdp.senderArgs + QStringList{kUdp.senderUrlFormat.arg(port)};
  auto sender = std::make_unique<ClipSender>();
  sender->send(clip, to);
  ASSERT_TRUE(waitUntil([&] { return available(*live) >= 3.0; }, 30000)) << available(*live);
  sender.reset();  // the input is lost, and comes back after the stand-ins began
  ASSERT_TRUE(waitUntil([&] { return std::atof(prop(*live, "stat::input_losses").c_str()) >= 1; }, 15000));
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  sender = std::make_unique<ClipSender>();
  sender->send(clip, to);
  const double before = available(*live);
  EXPECT_TRUE(waitUntil([&] { return available(*live) >= before + 3.0; }, 30000));
  live->ObjectClose();

  // The first key frame stored, and the first of the source's after the stand-ins.
  kv::media::sbe::IndexView index(path);
  ASSERT_TRUE(index.refresh());
  std::vector<double> joins;
  bool afterStandIns = true;
  for (const auto& seg : index.state.segments)
    for (const auto& rec : index.records(seg.seq)) {
      if (rec.flags & kv::media::sbe::kStandIn) afterStandIns = true;
      else if (afterStandIns && (rec.flags & kv::media::sbe::kKeyFrame)) {
        joins.push_back(rec.pts90k / 90000.0);
        afterStandIns = false;
      }
    }
  ASSERT_EQ(joins.size(), 2u) << "the recording's start and the input's return";
  // After the return, the tone from 3 ms after the key frame on (the sound frame's own
  // rounding), as in the clip. (At the recording's start the buffer holds nothing before its
  // first picture, so there the sound's first frame decodes without the one before it.)
  const double back = joins[1];
  EXPECT_GE(toneShare(joinSegments(path), back + 0.003, back + 0.060), 0.95);
}
