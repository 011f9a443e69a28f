/*
 * Produces synthetic video, tone and captions on a worker thread. ObjectStart builds a libavfilter
 * graph ending in a buffer sink, then launches run(), which pulls pictures from that sink,
 * attaches caption bytes and audio, and passes each finished frame to the ObjectCore that also
 * answers state and last-frame queries. The graph is used by the worker while it runs, so it is
 * rebuilt or freed only when no thread is attached; ObjectClose raises the stop flag and joins.
 */
#include "tests/sdk/writer_test_source.h"

#include "sdk/internal/Frame.h"
#include "sdk/internal/ObjectCore.h"

extern "C" {
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavutil/time.h>
}

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <stdexcept>

namespace kv::test {

using kv::media::AVFramePtr;
using kv::media::Frame;
using kv::media::makeFrame;

namespace {

// Sets bit 7 so that the byte has an odd number of ones: 0x14 has two and becomes 0x94, while 0x20
// has one and stays 0x20.
uint8_t withParity(uint8_t b) {
  b &= 0x7F;
  int ones = __builtin_popcount(b);
  return (ones % 2 == 0) ? (b | 0x80) : b;
}

}  // namespace

// Control pairs go out twice, as CEA-608 does so that one damaged copy loses nothing. "Hi" gives
// 12 bytes of setup, 2 of text and 4 to show it, 18 in all.
std::string cea608PopOn(const std::string& text) {
  std::string out;
  auto pair = [&](uint8_t a, uint8_t b) {
    out += static_cast<char>(withParity(a));
    out += static_cast<char>(withParity(b));
  };
  pair(0x14, 0x20);  // resume caption loading (pop-on)
  pair(0x14, 0x20);
  pair(0x14, 0x2E);  // erase the hidden memory
  pair(0x14, 0x2E);
  pair(0x14, 0x70);  // row 15, white, indent 0
  pair(0x14, 0x70);
  // An odd last character is paired with 0, which parity turns into the 0x80 padding byte.
  for (size_t i = 0; i < text.size(); i += 2)
    pair(static_cast<uint8_t>(text[i]), i + 1 < text.size() ? static_cast<uint8_t>(text[i + 1]) : 0);
  pair(0x14, 0x2F);  // end of caption: show it
  pair(0x14, 0x2F);
  return out;
}

int freePort(bool udp) {
  int fd = socket(AF_INET, udp ? SOCK_DGRAM : SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose; getsockname reads the choice back. Nothing holds the port once
  // the socket is closed.
  a.sin_port = 0;
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  close(fd);
  return port;
}

struct GeneratedSource::Impl {
  kv::media::ObjectCore core;
  AVFilterGraph* graph = nullptr;
  AVFilterContext* sink = nullptr;
  // The graph owns the sink context, so freeing the graph releases both.
  ~Impl() { avfilter_graph_free(&graph); }
};

GeneratedSource::GeneratedSource(SourceOptions options)
    : options_(std::move(options)), impl_(std::make_unique<Impl>()) {}

// The worker must be joined before the members go: it uses impl_, and destroying a joinable
// std::thread terminates the process.
GeneratedSource::~GeneratedSource() { ObjectClose(); }

MResult GeneratedSource::ObjectStart(const std::shared_ptr<IMObject>&) {
  // A second start is a no-op until ObjectClose has joined the thread, even if run() has already
  // returned.
  if (thread_.joinable()) return MResult::Ok();
  Impl& im = *impl_;
  avfilter_graph_free(&im.graph);
  im.graph = avfilter_graph_alloc();
  AVFilterInOut* outputs = nullptr;
  // Describes the graph's open end: the parsed chain's unlabelled output, "out" by default,
  // connects to the sink's input pad.
  AVFilterInOut* inputs = avfilter_inout_alloc();
  int rc = avfilter_graph_create_filter(&im.sink, avfilter_get_by_name("buffersink"), "out", nullptr,
                                        nullptr, im.graph);
  if (rc < 0) return MResult::Fail("buffersink");
  inputs->name = av_strdup("out");
  inputs->filter_ctx = im.sink;
  inputs->pad_idx = 0;
  inputs->next = nullptr;
  std::string desc = options_.video + ",format=" + options_.pixelFormat;
  rc = avfilter_graph_parse_ptr(im.graph, desc.c_str(), &inputs, &outputs, nullptr);
  avfilter_inout_free(&inputs);
  avfilter_inout_free(&outputs);
  if (rc < 0) return MResult::Fail("filter graph: " + desc);
  if (avfilter_graph_config(im.graph, nullptr) < 0) return MResult::Fail("graph config");
  // Cleared before the thread starts, or a restart after ObjectClose would leave run() at once.
  stop_ = false;
  im.core.setState(eMS_Running);
  thread_ = std::thread([this] { run(); });
  return MResult::Ok();
}

MResult GeneratedSource::ObjectClose() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  impl_->core.setState(eMS_Closed);
  return MResult::Ok();
}

MResult GeneratedSource::ObjectStateGet(eMState& state) {
  state = impl_->core.state();
  return MResult::Ok();
}

MResult GeneratedSource::ObjectFrameGet(MFramePtr& frame, const std::string&) {
  return impl_->core.lastFrame(frame);
}
uint64_t GeneratedSource::FrameSinkAdd(MFrameSink sink) { return impl_->core.addSink(std::move(sink)); }
void GeneratedSource::FrameSinkRemove(uint64_t id) { impl_->core.removeSink(id); }

void GeneratedSource::run() {
  Impl& im = *impl_;
  const int64_t startUs = av_gettime_relative();
  const std::string cc = options_.caption.empty() ? std::string() : cea608PopOn(options_.caption);
  // Frames in one two-second cycle: 50 at 25 fps, which leaves room for 84 text characters beside
  // the 16 control bytes.
  const int ccPeriod = static_cast<int>(std::lround(options_.rate * 2));
  int64_t n = 0;
  double phase = 0;
  int64_t samplesSent = 0;
  while (!stop_) {
    // At the limit the thread idles instead of ending, so the state stays running until
    // ObjectClose.
    if (options_.maxFrames >= 0 && n >= options_.maxFrames) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    if (options_.realTime) {
      // Due times count from the start, not from the previous frame, so delays don't add up; late
      // frames go out without sleeping.
      int64_t due = startUs + static_cast<int64_t>(n * 1e6 / options_.rate);
      int64_t now = av_gettime_relative();
      if (due > now) {
        // Short sleeps let the loop notice stop_ within about 20 ms, even at low frame rates.
        std::this_thread::sleep_for(std::chrono::microseconds(std::min<int64_t>(due - now, 20000)));
        continue;
      }
    }
    AVFramePtr pic = makeFrame();
    if (av_buffersink_get_frame(im.sink, pic.get()) < 0) break;
    pic->pts = n;
    if (!cc.empty()) {
      // One byte pair per frame, as field 1 of line 21 carries it; the cycle repeats.
      int idx = static_cast<int>(n % ccPeriod);
      uint8_t b1 = 0x80, b2 = 0x80;  // padding (null with parity)
      // Past the last pair the padding stays: 18 bytes at 25 fps fill frames 0 to 8, and 9 to 49
      // carry padding.
      if (idx * 2 + 1 < static_cast<int>(cc.size())) {
        b1 = static_cast<uint8_t>(cc[idx * 2]);
        b2 = static_cast<uint8_t>(cc[idx * 2 + 1]);
      }
      AVFrameSideData* sd = av_frame_new_side_data(pic.get(), AV_FRAME_DATA_A53_CC, 3);
      if (sd) {
        sd->data[0] = 0xFC;  // cc_valid, NTSC field 1
        sd->data[1] = b1;
        sd->data[2] = b2;
      }
    }
    AVFramePtr snd;
    if (options_.audio) {
      // Rounds the running total rather than each frame's share, so audio never drifts from video:
      // 48000 Hz at 29.97 fps gives 1602, 1601, 1602 samples.
      int64_t want = static_cast<int64_t>(std::llround((n + 1) * options_.sampleRate / options_.rate));
      int count = static_cast<int>(want - samplesSent);
      samplesSent = want;
      snd = makeFrame();
      snd->format = AV_SAMPLE_FMT_FLTP;
      snd->sample_rate = options_.sampleRate;
      snd->nb_samples = count;
      av_channel_layout_default(&snd->ch_layout, options_.channels);
      if (av_frame_get_buffer(snd.get(), 0) < 0) break;
      for (int i = 0; i < count; ++i) {
        float v = 0.5f * static_cast<float>(std::sin(phase));
        // The phase carries over between frames, keeping the tone free of clicks at their
        // boundaries.
        phase += 2 * M_PI * 1000.0 / options_.sampleRate;
        for (int c = 0; c < options_.channels; ++c) reinterpret_cast<float*>(snd->extended_data[c])[i] = v;
      }
    }
    // Read now, because pic is moved into the frame below.
    int w = pic->width, h = pic->height;
    auto frame = std::make_shared<Frame>(std::move(pic), std::move(snd),
                                         std::chrono::duration_cast<std::chrono::microseconds>(
                                             std::chrono::system_clock::now().time_since_epoch()).count(),
                                         n / options_.rate);
    frame->props.vidProps.nWidth = w;
    frame->props.vidProps.nHeight = h;
    frame->props.vidProps.dblRate = options_.rate;
    frame->props.vidProps.nAspectX = static_cast<int>(options_.aspectX);
    frame->props.vidProps.nAspectY = static_cast<int>(options_.aspectY);
    frame->props.audProps.nChannels = options_.audio ? options_.channels : 0;
    frame->props.audProps.nSamplesPerSec = options_.audio ? options_.sampleRate : 0;
    im.core.deliver(frame);
    ++n;
    // Stored after deliver() returns, so a count of N means N deliveries are complete.
    delivered_.store(n);
  }
}

std::shared_ptr<GeneratedSource> makeSource(SourceOptions options) {
  return std::make_shared<GeneratedSource>(std::move(options));
}

}  // namespace kv::test
