/*
 * The constructor renders the pictures once and keeps them. After ObjectStart a worker thread
 * hands them out again in a loop, each at its due time and with a newly built stretch of tone, and
 * passes the pair to the ObjectCore, which serves the added sinks and ObjectFrameGet. The pictures
 * are complete before the thread can exist and do not change afterwards, so the thread and
 * writeRaw read them without a lock. ObjectClose raises the stop flag and joins the thread; the
 * destructor goes through it too.
 */
#pragma once
// Benchmark source: a loop of pictures generated once with libavfilter (testsrc2 plus a tone),
// replayed in real time as shared references, so that measuring an object that consumes
// frames does not also measure making them.

#include "sdk/MPlatform.h"
#include "sdk/internal/Frame.h"
#include "sdk/internal/ObjectCore.h"

extern "C" {
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavutil/time.h>
}

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace kv::bench {

class ReplaySource final : public IMObject {
 public:
  // width x height at `rate` frames per second, `loopFrames` distinct pictures.
  ReplaySource(int width, int height, double rate, int loopFrames) : rate_(rate) {
    AVFilterGraph* graph = avfilter_graph_alloc();
    AVFilterContext* sink = nullptr;
    avfilter_graph_create_filter(&sink, avfilter_get_by_name("buffersink"), "out", nullptr, nullptr, graph);
    // The names are seen from the parsed text: its open end, by default called "out", is joined to
    // this entry, which leads to the sink.
    AVFilterInOut* inputs = avfilter_inout_alloc();
    AVFilterInOut* outputs = nullptr;
    inputs->name = av_strdup("out");
    inputs->filter_ctx = sink;
    std::string desc = "testsrc2=s=" + std::to_string(width) + "x" + std::to_string(height) +
                       ",noise=alls=12:allf=t,format=yuv420p";
    avfilter_graph_parse_ptr(graph, desc.c_str(), &inputs, &outputs, nullptr);
    avfilter_inout_free(&inputs);
    avfilter_inout_free(&outputs);
    avfilter_graph_config(graph, nullptr);
    for (int i = 0; i < loopFrames; ++i) {
      media::AVFramePtr f = media::makeFrame();
      // A failed read ends the rendering early; run() wraps at the number of pictures kept, not at
      // loopFrames.
      if (av_buffersink_get_frame(sink, f.get()) < 0) break;
      pictures_.push_back(std::move(f));
    }
    avfilter_graph_free(&graph);
  }
  ~ReplaySource() override { ObjectClose(); }

  // The pictures as raw YUV 4:2:0, for a command-line encoder to read the same content.
  bool writeRaw(const std::string& path) const {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    for (const auto& p : pictures_) {
      for (int plane = 0; plane < 3; ++plane) {
        int w = plane ? p->width / 2 : p->width, h = plane ? p->height / 2 : p->height;
        // Row by row, since linesize may be wider than the picture and the padding must stay out
        // of the file.
        for (int y = 0; y < h; ++y) std::fwrite(p->data[plane] + y * p->linesize[plane], 1, w, f);
      }
    }
    return std::fclose(f) == 0;
  }

  MResult ObjectStart(const std::shared_ptr<IMObject>&) override {
    if (thread_.joinable()) return MResult::Ok();
    // An earlier ObjectClose leaves the flag set, and a new thread would end at once.
    stop_ = false;
    thread_ = std::thread([this] { run(); });
    return MResult::Ok();
  }
  MResult ObjectClose() override {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return MResult::Ok();
  }
  MResult ObjectStateGet(eMState& s) override {
    s = thread_.joinable() ? eMS_Running : eMS_Closed;
    return MResult::Ok();
  }
  MResult ObjectNameSet(const std::string&) override { return MResult::Ok(); }
  MResult ObjectNameGet(std::string& n) override {
    n = "replay";
    return MResult::Ok();
  }
  MResult ObjectCallbackSet(const std::shared_ptr<IMCallback>&, int) override { return MResult::Ok(); }
  MResult ObjectFrameGet(MFramePtr& f, const std::string&) override { return core_.lastFrame(f); }
  uint64_t FrameSinkAdd(MFrameSink sink) override { return core_.addSink(std::move(sink)); }
  void FrameSinkRemove(uint64_t id) override { core_.removeSink(id); }

 private:
  void run() {
    const int64_t start = av_gettime_relative();
    int64_t n = 0, samples = 0;
    double phase = 0;
    while (!stop_) {
      // Counted from the start rather than from the last picture, so sleeping errors do not add
      // up: at 25 fps picture 50 is due 2,000,000 µs after the start.
      int64_t due = start + static_cast<int64_t>(n * 1e6 / rate_);
      int64_t now = av_gettime_relative();
      if (due > now) {
        // Sleeps of 20 ms at most, so that ObjectClose does not wait long for the join at low
        // rates.
        std::this_thread::sleep_for(std::chrono::microseconds(std::min<int64_t>(due - now, 20000)));
        continue;
      }
      media::AVFramePtr pic = media::refFrame(pictures_[n % pictures_.size()].get());
      // The running total is rounded, not each frame's share. At 30000/1001 fps the totals 1602,
      // 3203, 4805 give frames of 1602, 1601 and 1602 samples, and sound never drifts from
      // picture.
      int64_t want = std::llround((n + 1) * 48000 / rate_);
      media::AVFramePtr snd = media::makeFrame();
      snd->format = AV_SAMPLE_FMT_FLTP;
      snd->sample_rate = 48000;
      snd->nb_samples = static_cast<int>(want - samples);
      samples = want;
      av_channel_layout_default(&snd->ch_layout, 2);
      av_frame_get_buffer(snd.get(), 0);
      for (int i = 0; i < snd->nb_samples; ++i) {
        float v = 0.3f * static_cast<float>(std::sin(phase));
        phase += 2 * M_PI * 1000.0 / 48000;
        for (int c = 0; c < 2; ++c) reinterpret_cast<float*>(snd->extended_data[c])[i] = v;
      }
      auto frame = std::make_shared<media::Frame>(std::move(pic), std::move(snd), 0, n / rate_);
      frame->props.vidProps.dblRate = rate_;
      frame->props.vidProps.nWidth = frame->video()->width;
      frame->props.vidProps.nHeight = frame->video()->height;
      core_.deliver(frame);
      ++n;
    }
  }

  double rate_;
  std::vector<media::AVFramePtr> pictures_;
  media::ObjectCore core_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace kv::bench
