// A receiver that knows nothing of the program: it reads a stream (any URL libavformat opens),
// decodes every picture as it arrives and reads the time strip at its top left. One line per
// picture goes to the CSV file: the moment it was decoded and the capture time its strip
// carries (empty when the picture has no readable strip, such as black), both in
// milliseconds since the epoch.
//
//   strip_receiver <url> <seconds> <csv file> [<record prefix>]
//
// With a record prefix it also decodes the sound and keeps what a check of sound and lip sync
// needs, every time on the stream's own time line (pts, in seconds), which is exact where the
// moment of arrival is not:
//   <prefix>.pictures.csv  arrival ms, pts s, strip ms (empty when unreadable), mean luma below
//                          the strip (0 to 255): one line per picture
//   <prefix>.audio.csv     arrival ms, pts s, samples, rate, channels: one line per sound frame
//   <prefix>.crossings     the rising zero crossings of channel 0, s: a steady tone's frequency
//                          over any stretch is the crossings in it, less one, over their span
//   <prefix>.onsets        the starts of tone bursts on the last channel, s: sound after at
//                          least kQuietSeconds below kOnsetLevel
// The times of samples are counted from the first frame's pts at the stream's sample rate; a
// frame whose pts does not follow on starts the count again (and the crossing and onset
// state, so nothing is measured across the break).
//
// When it stops it writes <csv file>.errors: the number of complaints the picture decoder made
// (messages at error level, pictures flagged as damaged) on its first line, then the moment of
// each (milliseconds since the epoch), one a line. Complaints before the first key frame it
// decoded are not counted: they are the receiver joining (its probe keeps no packets, so a
// stream's first key frame may be gone before decoding starts), not the stream's.
//
// It stops after <seconds> or at SIGTERM/SIGINT, and waits for the stream to start.

#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "sdk/TimeStrip.h"

namespace {

// The picture decoder, whose error messages are counted (the demuxer's are not: a UDP socket's
// overrun is the receiving machine's, not the stream's).
std::atomic<void*> pictureDecoder{nullptr};
std::atomic<long> decoderErrors{0};
double errorTimes[4096];

double nowMs();

std::atomic<bool> sawKeyFrame{false};

void noteDecoderError() {
  if (!sawKeyFrame.load()) return;
  const long n = decoderErrors++;
  if (n < 4096) errorTimes[n] = nowMs();
}

void countDecoderErrors(void* avcl, int level, const char* format, va_list args) {
  if (level <= AV_LOG_ERROR && avcl && avcl == pictureDecoder.load()) noteDecoderError();
  av_log_default_callback(avcl, level, format, args);
}

volatile std::sig_atomic_t stopRequested = 0;
double deadlineMs = 0;

double nowMs() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

int interrupted(void*) { return stopRequested || nowMs() > deadlineMs ? 1 : 0; }

// A burst is judged well above the noise of a lossy codec and its pre-echo, but low enough that a
// sine starting at any phase passes it within a fraction of a millisecond.
constexpr float kOnsetLevel = 0.2f;
constexpr double kQuietSeconds = 0.3;
// A crossing counts only after the signal went this far below zero, so the noise of silence
// crosses nothing.
constexpr float kCrossingArm = 0.01f;
// Within this, a frame's pts is taken to follow on from the last one: less than half an AAC
// frame. A live sender's time stamps wander a few ms about its samples' count (capture times
// that follow the packets' arrival, rounded to 90 kHz), which no player resyncs on; taken as a
// break, each would cost the crossings on either side and read as a splice that the samples
// do not have. A frame lost or sent twice moves the pts by a whole frame, and a jump by more.
// The wander itself is in <prefix>.audio.csv for the bench to report.
constexpr double kContinuitySeconds = 0.010;

double ptsSeconds(int64_t pts, AVRational tb) { return pts == AV_NOPTS_VALUE ? NAN : pts * av_q2d(tb); }

int64_t framePts(const AVFrame* f) { return f->pts != AV_NOPTS_VALUE ? f->pts : f->best_effort_timestamp; }

// Sample i of channel ch as a float in [-1, 1], whatever the decoder's format.
float sampleAt(const AVFrame* f, int ch, int i) {
  const auto fmt = static_cast<AVSampleFormat>(f->format);
  const int channels = f->ch_layout.nb_channels;
  const bool planar = av_sample_fmt_is_planar(fmt);
  const uint8_t* base = planar ? f->extended_data[ch] : f->extended_data[0];
  const int at = planar ? i : i * channels + ch;
  switch (av_get_packed_sample_fmt(fmt)) {
    case AV_SAMPLE_FMT_FLT: return reinterpret_cast<const float*>(base)[at];
    case AV_SAMPLE_FMT_DBL: return static_cast<float>(reinterpret_cast<const double*>(base)[at]);
    case AV_SAMPLE_FMT_S16: return reinterpret_cast<const int16_t*>(base)[at] / 32768.0f;
    case AV_SAMPLE_FMT_S32: return static_cast<float>(reinterpret_cast<const int32_t*>(base)[at] / 2147483648.0);
    case AV_SAMPLE_FMT_U8: return (base[at] - 128) / 128.0f;
    default: return 0;
  }
}

// The sound's record: the time line of the samples, the tone's crossings and the bursts' onsets.
class SoundRecord {
 public:
  explicit SoundRecord(const std::string& prefix)
      : frames_(std::fopen((prefix + ".audio.csv").c_str(), "w")),
        crossings_(std::fopen((prefix + ".crossings").c_str(), "w")),
        onsets_(std::fopen((prefix + ".onsets").c_str(), "w")) {}
  ~SoundRecord() {
    for (FILE* f : {frames_, crossings_, onsets_})
      if (f) std::fclose(f);
  }
  bool ok() const { return frames_ && crossings_ && onsets_; }

  void add(const AVFrame* f, AVRational tb, double arrivalMs) {
    const double start = ptsSeconds(framePts(f), tb);
    const int rate = f->sample_rate;
    const int channels = f->ch_layout.nb_channels;
    std::fprintf(frames_, "%.3f,%.6f,%d,%d,%d\n", arrivalMs, start, f->nb_samples, rate, channels);
    if (rate <= 0 || channels <= 0) return;
    if (std::isnan(start)) {
      if (!counting_) return;  // no time line to put it on
    } else if (!counting_ || rate != rate_ || std::fabs(start - (origin_ + double(count_) / rate_)) > kContinuitySeconds) {
      // A new time line: nothing is measured across the break.
      counting_ = true;
      origin_ = start;
      count_ = 0;
      rate_ = rate;
      armed_ = false;
      havePrevious_ = false;
      lastLoudAt_ = -1e9;
    }
    const int burstChannel = channels - 1;
    for (int i = 0; i < f->nb_samples; ++i, ++count_) {
      const double t = origin_ + double(count_) / rate_;
      const float x = sampleAt(f, 0, i);
      if (x < -kCrossingArm) armed_ = true;
      if (armed_ && havePrevious_ && previous_ < 0 && x >= 0) {
        // Between the two samples, where the straight line through them crosses zero.
        const double fraction = -previous_ / double(x - previous_);
        std::fprintf(crossings_, "%.7f\n", t - (1 - fraction) / rate_);
        armed_ = false;
      }
      previous_ = x;
      havePrevious_ = true;

      const float b = std::fabs(sampleAt(f, burstChannel, i));
      if (b >= kOnsetLevel) {
        if (t - lastLoudAt_ >= kQuietSeconds) std::fprintf(onsets_, "%.7f\n", t);
        lastLoudAt_ = t;
      }
    }
  }

 private:
  FILE* frames_;
  FILE* crossings_;
  FILE* onsets_;
  bool counting_ = false;
  double origin_ = 0;  // pts of the first sample of the current time line
  int64_t count_ = 0;  // samples since then
  int rate_ = 0;
  bool armed_ = false;
  bool havePrevious_ = false;
  float previous_ = 0;
  double lastLoudAt_ = -1e9;
};

// Mean luma below the strip, from every fourth pixel of every fourth line: enough to tell a
// white picture from any other.
double meanLumaBelowStrip(const AVFrame* f) {
  uint64_t sum = 0;
  uint64_t n = 0;
  for (int y = kv::media::kTimeStripHeight; y < f->height; y += 4) {
    const uint8_t* row = f->data[0] + static_cast<ptrdiff_t>(y) * f->linesize[0];
    for (int x = 0; x < f->width; x += 4, ++n) sum += row[x];
  }
  return n ? double(sum) / n : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr, "usage: strip_receiver <url> <seconds> <csv file> [<record prefix>]\n");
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
  const std::string prefix = argc == 5 ? argv[4] : "";
  FILE* pictures = nullptr;
  std::unique_ptr<SoundRecord> sound;
  if (!prefix.empty()) {
    pictures = std::fopen((prefix + ".pictures.csv").c_str(), "w");
    sound = std::make_unique<SoundRecord>(prefix);
    if (!pictures || !sound->ok()) {
      std::perror(prefix.c_str());
      return 1;
    }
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
  pictureDecoder = dec;
  av_log_set_callback(countDecoderErrors);
  const AVRational videoTb = fmt->streams[vi]->time_base;

  // The sound only when it is recorded: the plain receiver costs what it always did.
  int ai = -1;
  AVCodecContext* adec = nullptr;
  if (sound) {
    ai = av_find_best_stream(fmt, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (ai >= 0) {
      const AVCodec* acodec = avcodec_find_decoder(fmt->streams[ai]->codecpar->codec_id);
      adec = avcodec_alloc_context3(acodec);
      avcodec_parameters_to_context(adec, fmt->streams[ai]->codecpar);
      if (!acodec || avcodec_open2(adec, acodec, nullptr) < 0) {
        std::fprintf(stderr, "strip_receiver: cannot decode the sound of %s\n", url.c_str());
        avcodec_free_context(&adec);
        ai = -1;
      }
    } else {
      std::fprintf(stderr, "strip_receiver: %s has no sound\n", url.c_str());
    }
  }

  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  while (!stopRequested && av_read_frame(fmt, pkt) >= 0) {
    if (pkt->stream_index == vi && avcodec_send_packet(dec, pkt) >= 0) {
      while (avcodec_receive_frame(dec, frame) >= 0) {
        const double at = nowMs();
        if (frame->key_frame) sawKeyFrame = true;
        if (frame->decode_error_flags || (frame->flags & AV_FRAME_FLAG_CORRUPT)) noteDecoderError();
        const auto value = kv::media::ReadTimeStrip(frame->data[0], frame->linesize[0], frame->width, frame->height);
        long long strip = 0;
        if (value) {
          strip = static_cast<long long>(kv::media::TimeStripUnwrapMs(*value, static_cast<int64_t>(at)));
          std::fprintf(csv, "%.3f,%lld\n", at, strip);
        } else {
          std::fprintf(csv, "%.3f,\n", at);
        }
        if (pictures) {
          std::fprintf(pictures, "%.3f,%.6f,", at, ptsSeconds(framePts(frame), videoTb));
          if (value) std::fprintf(pictures, "%lld", strip);
          std::fprintf(pictures, ",%.1f\n", meanLumaBelowStrip(frame));
        }
        av_frame_unref(frame);
      }
    } else if (pkt->stream_index == ai && avcodec_send_packet(adec, pkt) >= 0) {
      while (avcodec_receive_frame(adec, frame) >= 0) {
        sound->add(frame, fmt->streams[ai]->time_base, nowMs());
        av_frame_unref(frame);
      }
    }
    av_packet_unref(pkt);
  }
  std::fclose(csv);
  if (FILE* errors = std::fopen((std::string(argv[3]) + ".errors").c_str(), "w")) {
    std::fprintf(errors, "%ld\n", decoderErrors.load());
    for (long i = 0; i < decoderErrors.load() && i < 4096; ++i) std::fprintf(errors, "%.3f\n", errorTimes[i]);
    std::fclose(errors);
  }
  if (pictures) std::fclose(pictures);
  sound.reset();
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&adec);
  avcodec_free_context(&dec);
  avformat_close_input(&fmt);
  return 0;
}
