#pragma once
// What a live source hands to the live object, and the interface every source implements.
// A source captures on its own thread and calls its sink from that thread.

#include <cstdint>
#include <memory>
#include <string>

#include "sdk/internal/FFmpeg.h"

namespace kv::media {

// One captured picture with the audio of its period (planar float, the live object's channel
// count, 48 kHz), or audio only when video is null.
struct SourceFrame {
  AVFramePtr video;
  AVFramePtr audio;
  int64_t captureTimeUs = 0;   // wall clock, us since the epoch
  AVRational frameRate{25, 1}; // nominal rate of the source, for the encoder
  bool placeholder = false;    // black stand-in while the source is lost
};

// Codec parameters of a source that arrives compressed in a form the delay buffer can hold;
// its packets are then stored as they come.
struct PassthroughStreams {
  std::shared_ptr<const AVCodecParameters> video;
  AVRational videoTb{1, 90000};
  std::shared_ptr<const AVCodecParameters> audio;  // null when the source has no audio kept
  AVRational audioTb{1, 90000};
  int generation = 0;  // rises with every new connection
};

class LiveSourceSink {
 public:
  virtual ~LiveSourceSink() = default;
  virtual void onFrame(SourceFrame&& frame) = 0;
  // A new connection whose packets can be stored unchanged; null streams when the source no
  // longer offers that (the live object then encodes the frames).
  virtual void onPassthrough(std::shared_ptr<const PassthroughStreams> streams) = 0;
  virtual void onPacket(const AVPacket* pkt, bool video, int64_t captureTimeUs, int generation) = 0;
  // Connection state: connected true once frames flow, false when lost; message says why.
  virtual void onSourceState(bool connected, const std::string& message) = 0;
  // Whether anyone looks at the frames' pictures. A source whose packets are stored as they
  // come need not decode its pictures while nobody does: its frames then carry none. Asked
  // from the capture thread, for every picture.
  virtual bool picturesWanted() const { return true; }
};

class LiveSource {
 public:
  virtual ~LiveSource() = default;
  // Starts the capture thread. The sink must outlive stop().
  virtual MResult start(LiveSourceSink* sink) = 0;
  // Stops and joins the capture thread; returns within the source's wait limits.
  virtual void stop() = 0;
  // What the source itself lost since it was made: sound samples drained from a FIFO that
  // grew too long, and pictures lost to a failed conversion. Any thread.
  virtual uint64_t droppedAudioSamples() const { return 0; }
  virtual uint64_t lostPictures() const { return 0; }
  // Pictures the source decoded since it was made (0 for one that captures them decoded).
  // Any thread.
  virtual uint64_t decodedPictures() const { return 0; }
};

std::shared_ptr<AVCodecParameters> copyCodecParameters(const AVCodecParameters* src);

// Whether streams of these codecs go into the delay buffer as they come (H.264, HEVC or MPEG-2
// pictures of a known size, AAC or MP2 sound or none), whatever container brings them.
bool StorableAsItComes(const AVCodecParameters* video, const AVCodecParameters* audio);

}  // namespace kv::media
