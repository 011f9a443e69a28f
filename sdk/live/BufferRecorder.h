#pragma once
// Writes what the live object captures into the delay buffer, on a thread of its own.
//
// Two ways in: decoded frames, which are encoded (H.264 with libx264, AAC), and packets of a
// source that already arrives in a form the buffer holds (H.264, HEVC or MPEG-2 video, AAC or
// MP2 audio, from any container, in Annex B: see DemuxSource), which are stored as they come,
// retimed onto the recording's time line. New streams from the source (a new connection, a new
// picture size or sound) close the buffer's writer and open a new one that continues the buffer.
//
// Quality ("object::mdelay.quality", 0 to 80) maps to x264's constant rate factor and a
// bit-rate ceiling:  crf = 40 - quality / 4  (80 gives 20, 50 gives 27.5, 0 gives 40), and
// maxrate = width x height x fps x (0.05 + 0.15 x quality / 80) bit/s (80 gives about
// 10 Mbit/s at 1080p25, 4.6 Mbit/s at 720p25), with a one-second VBV buffer. Key frames come
// at least once a second (GOP = frame rate rounded up), no B-frames, zerolatency tuning,
// preset "ultrafast" unless told otherwise (see bench/). Audio: AAC LC at 48 kHz, 64 kbit/s
// per channel, 1 to 16 channels (more than 8 travel with a program config element).
//
// Queue: at most kMaxQueuedFrames frames and kMaxQueuedPackets packets wait; when full the
// newest item is dropped, counted and logged (a dropped video packet also drops what follows
// up to the next key frame, which could not be decoded anyway).

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "sdk/Clock.h"
#include "sdk/buffer/DelayBuffer.h"
#include "sdk/live/LiveSource.h"

namespace kv::media {

// The bit-rate ceiling of the encoded video, bit/s, for a picture size, a frame rate and a
// quality (0 to 80), as the formula above gives it.
int64_t RecordingVideoBitRateCeiling(int width, int height, double fps, int quality);

struct RecorderOptions {
  DelayBufferOptions buffer;
  int quality = 80;
  std::string preset = "ultrafast";
  int audioChannels = 2;  // channels stored (the live object's channel count), 0 for none
  std::shared_ptr<Clock> clock;  // the capture times' clock; the system clock when null
};

// The input as the recording saw it: lost while the buffer's time line runs on stand-in black.
struct InputLossState {
  bool lost = false;
  uint64_t losses = 0;
  int64_t lostAtUs = 0;      // capture time of the first stand-in picture of the last loss
  int64_t regainedAtUs = 0;  // capture time of the first picture after it
};

class BufferRecorder {
 public:
  static constexpr size_t kMaxQueuedFrames = 48;
  static constexpr size_t kMaxQueuedPackets = 4000;

  explicit BufferRecorder(RecorderOptions options);
  ~BufferRecorder();
  BufferRecorder(const BufferRecorder&) = delete;
  BufferRecorder& operator=(const BufferRecorder&) = delete;

  void start();
  // Producers: the live object's capture thread. Never block.
  void pushFrame(const SourceFrame& frame);
  void setPassthrough(std::shared_ptr<const PassthroughStreams> streams);
  void pushPacket(const AVPacket* pkt, bool video, int64_t captureTimeUs, int generation);
  // Writes what is queued, flushes the encoders and closes the buffer. Idempotent.
  MResult stop();

  double availableSeconds() const;
  void setDurationSec(double seconds);
  uint64_t droppedItems() const { return dropped_.load(); }
  size_t queuedFrames() const {
    std::lock_guard lock(mutex_);
    return queuedFrames_;
  }
  // The last failure (opening the buffer or an encoder), else why the open buffer cannot be
  // written now (a full disk); empty when none.
  std::string lastError() const;
  InputLossState inputLoss() const;

  // Nothing from the source for this long and the time line goes on with black and silence,
  // from the frame after the last one stored, so the delayed output shows the loss when it
  // happened. Generous enough for a decoder's hold-back and network jitter.
  static constexpr int64_t kLossAfterUs = 1'000'000;
  // Stand-ins are written this far behind the clock, so a returning source's first pictures
  // still come after them on the time line.
  static constexpr int64_t kStandInLagUs = 500'000;
  // Times the open buffers could not be written (each outage once).
  uint64_t writeFailures() const;

 private:
  struct Item;
  void run();
  void process(Item& item);
  void encodeFrame(Item& item);
  void storePacket(Item& item);
  void writePacket(Item& item);
  void holdSound(Item&& item);
  void storeHeldSound(int64_t keyCaptureUs);
  MResult openEncoders(const AVFrame* video, AVRational rate);
  MResult openWriter(const AVCodecParameters* v, const AVCodecParameters* a, AVRational audioTb);
  void writeEncoded(AVCodecContext* enc, bool video);
  void feedAudio(const AVFrame* audio, int64_t captureTimeUs);
  void closeAll();
  void fillGap();
  bool writeStandIn(int64_t captureUs);
  void markRegained(int64_t captureUs);
  void fail(const std::string& message);
  void countDrop(const char* what);

  RecorderOptions options_;
  mutable std::mutex mutex_;  // guards queue_, counts, streams_, lastError_, writer_ pointer
  std::condition_variable cv_;
  std::deque<Item> queue_;
  size_t queuedFrames_ = 0, queuedPackets_ = 0;
  bool stopping_ = false;
  std::thread thread_;
  std::shared_ptr<const PassthroughStreams> streams_;  // producer side view
  int dropUntilKeyGeneration_ = -1;
  std::atomic<uint64_t> dropped_{0};
  std::atomic<bool> encoding_{false};  // encoders open: stand-in frames of a lost source count
  std::string lastError_;
  std::unique_ptr<DelayBufferWriter> writer_;
  std::atomic<double> durationSec_;
  double lastAvailable_ = 0;
  uint64_t closedWriteFailures_ = 0;  // of the writers closed so far

  // Writer thread only.
  struct Encoders;
  std::unique_ptr<Encoders> enc_;
  std::shared_ptr<const PassthroughStreams> current_;  // the source's mode: null = encode
  std::shared_ptr<const PassthroughStreams> storing_;  // streams the open writer stores
  bool writerOpenedOnce_ = false;
  bool storedKey_ = false;  // a video key frame has been stored since the buffer was opened
  // The source's sound that came before the key frame a (re)connection or an input's return
  // starts at: a transport stream sends the sound of a moment ahead of its picture, so the sound
  // of the key frame's own moment is here when the key frame comes (see storeHeldSound).
  std::deque<Item> heldSound_;
  int64_t startUs_ = AV_NOPTS_VALUE;  // capture time of position 0
  int64_t lastVideoDts_ = AV_NOPTS_VALUE, lastAudioDts_ = AV_NOPTS_VALUE;
  int64_t retryAfterUs_ = 0;
  // The time line's continuity: the capture time of the last picture stored (or fed to the
  // encoder) and the source's frame period.
  int64_t lastPictureUs_ = AV_NOPTS_VALUE;
  int64_t periodUs_ = 40'000;
  int64_t lastArrivalUs_ = 0;  // when the last picture was taken off the queue
  int64_t arrivalLeadUs_ = 0;
  bool idle_ = true;  // nothing queued: a silence is the source's, not ours
  struct StandIn;
  std::unique_ptr<StandIn> standIn_;  // encoders of a stored-as-is source's stand-ins
  std::shared_ptr<Clock> clock_;
  InputLossState loss_;  // guarded by mutex_ for readers; written by the writer thread
};

}  // namespace kv::media
