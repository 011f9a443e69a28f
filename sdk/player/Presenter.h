#pragma once
// The presenting side of the player: the schedule that ties the source's time line to the wall
// clock, the audio mixer, and the assembly of each output frame.
//
// Not thread-safe: the player's presenting thread uses it with the player's lock held.

#include <cmath>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "sdk/MPlatform.h"
#include "sdk/internal/AudioTrack.h"
#include "sdk/internal/FFmpeg.h"
#include "sdk/internal/Frame.h"
#include "sdk/player/TempoStretch.h"

namespace kv::media {

// A decoded picture on its way to the output, with its place on the time line (seconds), its
// capture time (microseconds since the epoch, 0 for a file) and the serial it was read under.
// `coded`: the stored packets that came with it, until it first leaves the player; `streams`:
// the stored streams it was read from (kept when it is shown again).
struct Picture {
  AVFramePtr frame;
  double time = 0;
  int64_t captureUs = 0;
  uint64_t serial = 0;
  std::shared_ptr<CodedMedia> coded;
  std::shared_ptr<const CodedStreams> streams;
};

// Decoded sound (planar float) with its place on the time line and its serial.
struct Sound {
  AVFramePtr frame;
  double time = 0;
  uint64_t serial = 0;
};

// The clock of a playing source: tick k is due at anchorWallUs + k periods and shows the time
// line at anchorTime + k periods × speed. Each tick's time is computed from the anchor, never by
// adding a period to the last one, so rounding does not pile up over an hour of ticks;
// re-anchoring starts the count again from a new (wall time, time line) pair. A speed below 1
// is the rebuild of the delay: the time line runs slower than the wall clock, so every tick the
// delay on air grows by (1 − speed) periods.
struct Schedule {
  int64_t anchorWallUs = 0;     // microseconds, on the player's clock
  double anchorTime = 0;        // seconds on the source's time line
  int64_t anchorCaptureUs = 0;  // capture time of the anchor's picture; 0 when unknown
  int64_t tick = 0;
  double speed = 1;             // time line seconds per wall second; kept across anchors

  void anchor(int64_t wallUs, double time, int64_t captureUs = 0) {
    anchorWallUs = wallUs;
    anchorTime = time;
    anchorCaptureUs = captureUs;
    tick = 0;
  }
  int64_t dueUs(double period) const {
    return anchorWallUs + static_cast<int64_t>(std::llround(tick * period * 1e6));
  }
  double tickTime(double period) const { return anchorTime + tick * period * speed; }
  void advance() { ++tick; }

  // Changes the speed from the current tick on: that tick keeps its wall time and its place on
  // the time line, so nothing jumps.
  void setSpeed(double newSpeed, double period) {
    if (newSpeed == speed) return;
    const int64_t wall = dueUs(period);
    const double time = tickTime(period);
    const int64_t capture = captureAt(time);
    anchor(wall, time, capture);
    speed = newSpeed;
  }
  // The capture time of what the time line shows at `time`, counted from the anchor's picture;
  // 0 when the anchor's is unknown.
  int64_t captureAt(double time) const {
    if (anchorCaptureUs == 0) return 0;
    return anchorCaptureUs + static_cast<int64_t>(std::llround((time - anchorTime) * 1e6));
  }
  // The delay on air of the current tick: its wall time minus the capture time of what it
  // shows. Free of the jitter of each picture's own capture stamp.
  std::optional<int64_t> lagUs(double period) const {
    if (anchorCaptureUs == 0) return std::nullopt;
    return dueUs(period) - captureAt(tickTime(period));
  }
};

// The pace of paused, black and empty output: one frame a period from the wall clock, and a
// count of those frames for the silence's own time line.
struct FreeRun {
  int64_t nextUs = 0;
  int64_t count = 0;
};

// Planar float samples with the time line position of the first one.
class AudioFifo {
 public:
  void reset(int channels, int rate);
  int channels() const { return static_cast<int>(ch_.size()); }
  int rate() const { return rate_; }
  double endTime() const { return start_ + double(size()) / rate_; }
  double startTime() const { return start_; }
  bool empty() const { return !have_ || size() == 0; }

  void push(const float* const* planes, int channels, int samples, double time);
  // Takes `count` samples starting at `time` into `out` (silence where there is nothing).
  void take(double time, int count, std::vector<std::vector<float>>& out);
  // Copies `count` samples starting at `time` into `out` from `at` on, keeping them; how many
  // were there (the rest is left as it was).
  int peek(double time, int count, std::vector<std::vector<float>>& out, size_t at) const;
  void dropBefore(double time);

 private:
  size_t size() const { return ch_.empty() ? 0 : ch_[0].size(); }
  void drop(size_t n);

  std::vector<std::vector<float>> ch_;
  int rate_ = 48000;
  double start_ = 0;
  bool have_ = false;
};

// What one output frame is made of, read from the player's settings.
struct OutputLayout {
  const std::optional<M_VID_PROPS>& video;  // the output format set, or none: the source's
  M_VID_PROPS sourceVideo;
  const std::optional<M_AUD_PROPS>& audio;  // the output audio set, or none: the source's
  int sourceChannels = 0;                   // 0 when the output is black
  int sourceWidth = 0, sourceHeight = 0;
  const std::vector<int>& channelMap;
};

// The samples of each picture period, from one running count: a period starts on the sample
// where the one before it ended, so that the sum over the periods is the sum at the exact rate
// (1601 and 1602 alternating at 29.97 and 48 kHz; 1471 and 1472 at 44.1 kHz). Rounding both
// ends of every period from its own time would round a tie one way at the end of one period
// and the other way at the start of the next, gaining or losing a sample. A period that does
// not follow on from the last (a jump, another rate) starts the count again at its own time.
class PeriodSampleCount {
 public:
  // Samples in [time, time + period) at `rate`: at least 1, at most a second.
  int next(double time, double period, int rate);
  void reset() { running_ = false; }

 private:
  int64_t end_ = 0;  // the sample after the last period, on the time line at rate_
  int rate_ = 0;
  bool running_ = false;
};

// Turns the decoded sound into the output's audio, one picture period at a time: resamples to
// the output rate (owning the resampler), keeps the samples in a FIFO on the time line, maps
// channels, and applies the track's gain and mute. At a speed below 1 the period's sound comes
// from the time line through the tempo stretcher, pitch kept; going into and out of the
// stretch, and across a jump asked to be smooth, the old sound fades into the new.
class AudioMixer {
 public:
  explicit AudioMixer(std::shared_ptr<AudioTrack> track) : track_(std::move(track)) {}

  // Length of the fade over a change of sound: short enough to keep a jump a jump, long
  // enough that nothing clicks.
  static constexpr double kCrossfadeSeconds = 0.010;

  // The output audio of the period starting at `time`, which plays `period × speed` seconds
  // of the time line: the sound of `serial` taken from `sounds` (none when `silent`), output
  // channel i from source channel map[i] (identity beyond the map; -1 is silence), gained and
  // metered into `levels`. Null when no frame could be allocated.
  AVFramePtr mix(std::deque<Sound>& sounds, uint64_t serial, bool silent, const OutputLayout& layout, double time,
                 double period, double speed, M_ANC_DATA& levels);

  // The next change of serial fades from the old sound into the new one (a dump).
  void crossfadeNextJump() { crossfadeJump_ = true; }

  // A new presenting thread starts with a fresh resampler and refills the FIFO.
  void restart();

 private:
  void feed(const AVFrame* a, double time, int outRate);
  // Feeds the stretcher from the time line until it holds `count` samples or the FIFO runs out.
  void fillStretch(int count);
  // The next `count` samples of the sound as it was going (the FIFO, or the stretcher).
  std::vector<std::vector<float>> continuation(int count, int channels);
  void takeSource(bool stretching, double time, double period, double speed, int count,
                  std::vector<std::vector<float>>& src);

  std::shared_ptr<AudioTrack> track_;
  AudioFifo fifo_;
  uint64_t fifoSerial_ = ~0ull;
  SwrContextPtr swr_;
  int swrIn_ = 0, swrOut_ = 0, swrCh_ = 0;
  TempoStretch stretch_;
  // How fast the stretched sound closes a gap to the pictures (seconds of tempo per second of
  // gap), and how far below the pictures' speed it may go.
  static constexpr double kAlignPerSecond = 0.5;
  static constexpr double kMaxAlignTempo = 0.05;
  double fedUntil_ = 0;   // time line position of the next sample the stretcher gets
  double soundAt_ = 0;    // time line position the stretched sound has reached
  double outClock_ = 0;   // output time while stretching: counts the samples per period
  PeriodSampleCount periodCount_;
  bool crossfadeJump_ = false;
  std::vector<std::vector<float>> fadeFrom_;  // the old sound to fade out over the next period
};

// The presenting stage's own state: the schedule of a playing source, the pace of free-running
// output, the mixer, and the black picture.
class Presenter {
 public:
  explicit Presenter(std::shared_ptr<AudioTrack> track) : mixer_(std::move(track)) {}

  Schedule& schedule() { return schedule_; }
  FreeRun& freeRun() { return freeRun_; }

  // The output frame for `pic` (or black when null) with the audio of the period starting at
  // `time` (played at `speed`). Null when its audio could not be allocated.
  std::shared_ptr<Frame> compose(const Picture* pic, std::deque<Sound>& sounds, uint64_t serial, bool silent,
                                 const OutputLayout& layout, double time, double period, double speed = 1);
  AudioMixer& mixer() { return mixer_; }

  // Called as a presenting thread starts: nothing of a previous thread's schedule or audio
  // carries over.
  void restart();

 private:
  AVFramePtr blackFrame(const OutputLayout& layout);

  Schedule schedule_;
  FreeRun freeRun_;
  AudioMixer mixer_;
  AVFramePtr blackFrame_;
};

}  // namespace kv::media
