#pragma once
// The copying side of a stream run (video and audio codec "copy"): the delay buffer's stored
// packets leave as they were stored, when their picture leaves the player, so the player's
// pace is the stream's. Internal to sdk/writer; used only by the session's worker thread.
//
// Time stamps: the stream's own time goes on with the wall clock. Where the packets follow
// one another the stored time stamps keep their distances; where the player left the stored
// order (a seek, a skip, a dump, a reader opened again) nothing is sent until the next key
// frame, which is stamped "now": a receiver never gets a picture whose references it lacks.
// Where the packets fell behind the wall clock (a pause, the rebuild's slower pace, a stall)
// the time moves on to "now", forward only.

#include "sdk/internal/FFmpeg.h"
#include "sdk/internal/Frame.h"
#include "sdk/writer/StreamOutput.h"
#include "sdk/writer/WriterConfig.h"

#include <cstdint>
#include <functional>

namespace kv::media::writer {

// The codec name that asks for the stored stream instead of an encoder.
inline constexpr const char* kCopyCodec = "copy";

// Whether the format entry's container carries the stored streams; the failure says which
// codec it cannot carry and what to do.
MResult checkCopyCarried(const WriterConfig& config, const CodedStreams& streams);

class StreamCopy {
 public:
  // `nowUs`: the clock the stream's time follows (microseconds, any origin).
  explicit StreamCopy(std::function<int64_t()> nowUs) : nowUs_(std::move(nowUs)) {}
  StreamCopy(const StreamCopy&) = delete;
  StreamCopy& operator=(const StreamCopy&) = delete;

  // Opens the output for the streams of the first coded frame.
  MResult open(const CodedStreams& streams, StreamOutput& output);
  // Sends the packets the frame brought (if any).
  MResult send(const CodedMedia& coded, StreamOutput& output);

  // Packets left out because they could not be decoded where they would have landed.
  uint64_t packetsLeftOut() const { return leftOut_; }
  // Times the stream resumed at a key frame after the stored order broke.
  uint64_t resumes() const { return resumes_; }

 private:
  MResult write(const CodedPacket& p, const CodedStreams& streams, StreamOutput& output);

  std::function<int64_t()> nowUs_;
  int64_t startUs_ = 0;
  int64_t periodUs_ = 40000;
  int64_t offset_ = 0;  // output time minus stored time, 90 kHz
  bool waitingKey_ = true;
  bool haveSeq_ = false;
  uint64_t lastSeq_ = 0;
  int64_t lastDts_[2] = {INT64_MIN, INT64_MIN};
  bool hasAudio_ = false;
  uint64_t leftOut_ = 0;
  uint64_t resumes_ = 0;
  AVPacketPtr pkt_ = makePacket();
};

}  // namespace kv::media::writer
