// A receiver that knows nothing of the program: it reads a stream (any URL libavformat opens),
// decodes every picture as it arrives and reads the time strip at its top left. One line per
// picture goes to the CSV file: the moment it was decoded and the capture time its strip
// carries (empty when the picture has no readable strip, such as black), both in
// milliseconds since the epoch.
//
//   strip_receiver <url> <seconds> <csv file>
//
// It stops after <seconds> or at SIGTERM/SIGINT, and waits for the stream to start.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "sdk/TimeStrip.h"

namespace {

volatile std::sig_atomic_t stopRequested = 0;
double deadlineMs = 0;

double nowMs() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

int interrupted(void*) { return stopRequested || nowMs() > deadlineMs ? 1 : 0; }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: strip_receiver <url> <seconds> <csv file>\n");
    return 2;
  }
  std::signal(SIGTERM, [](int) { stopRequested = 1; });
  std::signal(SIGINT, [](int) { stopRequested = 1; });
  const std::string url = argv[1];
  deadlineMs = nowMs() + std::atof(argv[2]) * 1e3;
  FILE* csv = std::fopen(argv[3], "w");
  if (!csv) {
    std::perror(argv[3]);
    return 1;
  }
  avformat_network_init();
  AVFormatContext* fmt = avformat_alloc_context();
  fmt->interrupt_callback = {&interrupted, nullptr};
  // As a low-latency player would read it: nothing held back for probing, small probe.
  fmt->flags |= AVFMT_FLAG_NOBUFFER;
  AVDictionary* opts = nullptr;
  av_dict_set(&opts, "probesize", "500000", 0);
  av_dict_set(&opts, "analyzeduration", "500000", 0);
  if (url.rfind("udp://", 0) == 0) {
    av_dict_set(&opts, "fifo_size", "1000000", 0);
    av_dict_set(&opts, "overrun_nonfatal", "1", 0);
  }
  if (avformat_open_input(&fmt, url.c_str(), nullptr, &opts) < 0 || avformat_find_stream_info(fmt, nullptr) < 0) {
    std::fprintf(stderr, "strip_receiver: cannot open %s\n", url.c_str());
    return 1;
  }
  av_dict_free(&opts);
  const int vi = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (vi < 0) return 1;
  const AVCodec* codec = avcodec_find_decoder(fmt->streams[vi]->codecpar->codec_id);
  AVCodecContext* dec = avcodec_alloc_context3(codec);
  avcodec_parameters_to_context(dec, fmt->streams[vi]->codecpar);
  dec->thread_type = FF_THREAD_SLICE;
  dec->flags |= AV_CODEC_FLAG_LOW_DELAY;
  if (avcodec_open2(dec, codec, nullptr) < 0) return 1;
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  while (!stopRequested && av_read_frame(fmt, pkt) >= 0) {
    if (pkt->stream_index == vi && avcodec_send_packet(dec, pkt) >= 0) {
      while (avcodec_receive_frame(dec, frame) >= 0) {
        const double at = nowMs();
        const auto value = kv::media::ReadTimeStrip(frame->data[0], frame->linesize[0], frame->width, frame->height);
        if (value)
          std::fprintf(csv, "%.3f,%lld\n", at,
                       static_cast<long long>(kv::media::TimeStripUnwrapMs(*value, static_cast<int64_t>(at))));
        else
          std::fprintf(csv, "%.3f,\n", at);
        av_frame_unref(frame);
      }
    }
    av_packet_unref(pkt);
  }
  std::fclose(csv);
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&dec);
  avformat_close_input(&fmt);
  return 0;
}
