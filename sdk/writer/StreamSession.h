#pragma once
// One run of the writer: takes frames from the source, encodes them and sends them to the
// destination on its own thread. Created by ObjectStart, ended by ObjectClose.
//
// With the codec "copy" nothing is encoded: the frames' stored packets go out as they are (see
// StreamCopy), and the frames without any (black, paused, repeated) send nothing.
//
// Queue policy: frames wait in a queue of two seconds (at least 8 frames). When it is full the
// oldest waiting frame makes room for the new one, so what goes out is as fresh as it can be.
// Before the destination is open that is all (the stream starts when the peer is there); once
// transmitting, the dropped frame is counted and its time kept as a gap (video time moves on,
// silence fills the audio) so sound and picture stay together.
//
// Threads: start and stop come from the writer's caller; push from the source's media thread
// (through the gate); everything else (the encoder, the output, onSent) runs on the session's
// own thread. The queue, its limit, the gap count and the message are shared under `mutex_`;
// the state and the counters are atomics that anyone may read.

#include "sdk/MPlatform.h"
#include "sdk/writer/WriterConfig.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace kv::media {
class Frame;
}

namespace kv::media::writer {

class StreamEncoder;
class StreamOutput;

class StreamSession {
 public:
  StreamSession(std::string url, WriterConfig config, double ioTimeoutSeconds);
  ~StreamSession();
  StreamSession(const StreamSession&) = delete;
  StreamSession& operator=(const StreamSession&) = delete;

  // Subscribes to the source and starts the thread.
  void start(const std::shared_ptr<IMObject>& source);
  // Unsubscribes, finishes the stream (flush and trailer) within a short grace time, and joins.
  void stop();

  eMState state() const { return state_.load(); }
  uint64_t framesSent() const { return sent_.load(); }
  uint64_t framesDropped() const { return dropped_.load(); }
  std::string message() const;

  // Called by the frame sink; also usable directly by tests.
  void push(const MFramePtr& frame);

  // Hook for every frame that went out (for ObjectCore::deliver).
  std::function<void(const MFramePtr&)> onSent;
  // Hook for a copy's resume at a key frame: where it landed (see StreamCopy::onResume).
  std::function<void(double time, int64_t captureUs)> onResumed;

 private:
  void run();
  // The run of a copying stream (codec "copy"): the stored packets the frames bring.
  void runCopy();
  // Waits for the first frame that `wanted` takes, dropping those before it; null when stopped
  // first. An encoding run waits for a picture (the encoders take their size and rate from
  // it), a copying run for stored packets.
  MFramePtr waitFirst(const std::function<bool(const Frame&)>& wanted);
  // Encodes one frame into the output; counts it and hands it to onSent once it went out.
  MResult send(StreamEncoder& encoder, StreamOutput& output, const MFramePtr& holder, const Frame& frame);
  // Asked by every blocking FFmpeg call of the run: true once a stop's grace time is over.
  bool interrupted() const;
  static int interruptCallback(void* opaque);
  void fail(eMState s, const std::string& message);

  const std::string url_;
  const WriterConfig config_;
  const int64_t ioTimeoutUs_;

  // The source may call a sink it copied just before FrameSinkRemove: the sink reaches the
  // session only through this gate, which stop() closes.
  struct Gate {
    std::mutex mutex;
    StreamSession* session = nullptr;
  };
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
  std::weak_ptr<IMObject> source_;
  uint64_t sinkId_ = 0;

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<MFramePtr> queue_;
  size_t queueLimit_ = 60;
  int64_t gapFrames_ = 0;  // frames dropped since the worker last looked
  std::string message_;

  std::atomic<eMState> state_{eMS_Stopped};
  std::atomic<bool> stopping_{false};
  std::atomic<int64_t> stopDeadlineUs_{0};
  std::atomic<uint64_t> sent_{0};
  std::atomic<uint64_t> dropped_{0};
  std::thread thread_;
};

}  // namespace kv::media::writer
