#pragma once
// The muxing side of a stream run: opens the destination with the format's options, writes
// the header, takes encoded packets and finishes with the trailer. Internal to sdk/writer; used
// only by the session's worker thread.

#include "sdk/internal/FFmpeg.h"
#include "sdk/writer/WriterConfig.h"

#include <atomic>
#include <cstdint>
#include <string>

namespace kv::media::writer {

class StreamOutput {
 public:
  enum class Track { Video, Audio };

  // `stop` is asked by every blocking call besides the output's own I/O time-out: a write that
  // has not returned after `ioTimeoutUs` microseconds is interrupted.
  StreamOutput(const std::string& url, const WriterConfig& config, int64_t ioTimeoutUs, AVIOInterruptCB stop);
  StreamOutput(const StreamOutput&) = delete;
  StreamOutput& operator=(const StreamOutput&) = delete;

  // Creates the two streams from the opened encoders, opens the destination and writes the header.
  MResult open(const AVCodecContext* video, const AVCodecContext* audio, AVRational frameRate);
  // Creates the streams from stored ones (a copy: no encoder; `audio` may be null), opens the
  // destination and writes the header.
  MResult openCopy(const AVCodecParameters* video, const AVCodecParameters* audio, AVRational frameRate);
  bool hasAudio() const { return ast_ != nullptr; }
  // Writes one packet stamped in `from` (the encoder's time base) and unreferences it.
  MResult write(AVPacket* pkt, Track track, AVRational from);
  // Writes the trailer if the header went out.
  void finish();

 private:
  // The output context for the configured container, with a picture stream and, when asked,
  // a sound stream, both still to be described.
  MResult createStreams(bool withAudio);
  // Opens the destination and writes the header once the streams are there.
  MResult openDestination();
  bool interrupted() const;
  static int interruptCallback(void* opaque);

  const std::string& url_;
  const WriterConfig& config_;
  const int64_t ioTimeoutUs_;
  const AVIOInterruptCB stop_;
  AVFormatOutputPtr oc_;
  AVStream* vst_ = nullptr;
  AVStream* ast_ = nullptr;
  bool headerWritten_ = false;
  // Packets go to the muxer as they are encoded, without its interleaving queue.
  bool writeAsEncoded_ = false;
  // When the write in progress began (0: none); read by the interrupt callback.
  std::atomic<int64_t> ioStartUs_{0};
};

}  // namespace kv::media::writer
