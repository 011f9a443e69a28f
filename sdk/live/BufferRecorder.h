#pragma once
// Writes what the live object captures into the delay buffer, on a thread of its own.
//
// Two ways in: decoded frames, which are encoded (H.264 with libx264, AAC), and packets of a
// source that already arrives in a form the buffer holds (H.264 or MPEG-2 video, AAC or MP2
// audio, in MPEG-TS), which are stored as they come, retimed onto the recording's time line.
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
  uint64_t writtenVideoPackets() const { return videoPackets_.load(); }
  // The last failure (opening the buffer or an encoder), else why the open buffer cannot be
  // written now (a full disk); empty when none.
  std::string lastError() const;
  // Times the open buffers could not be written (each outage once).
  uint64_t writeFailures() const;

 private:
  struct Item;
  void run();
  void process(Item& item);
  void encodeFrame(Item& item);
  void storePacket(Item& item);
  MResult openEncoders(const AVFrame* video, AVRational rate);
  MResult openWriter(const AVCodecParameters* v, const AVCodecParameters* a, AVRational audioTb);
  void writeEncoded(AVCodecContext* enc, bool video);
  void feedAudio(const AVFrame* audio, int64_t captureTimeUs);
  void closeAll();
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
  std::atomic<uint64_t> videoPackets_{0};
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
  int64_t startUs_ = AV_NOPTS_VALUE;  // capture time of position 0
  int64_t lastVideoDts_ = AV_NOPTS_VALUE, lastAudioDts_ = AV_NOPTS_VALUE;
  int64_t retryAfterUs_ = 0;
};

}  // namespace kv::media
