#pragma once
// The delay buffer: a ring of MPEG-TS segments on disk plus an index of our own, written by
// one recording thread and read, while it grows, by any number of players.
//
// On disk, for an index file "<dir>/live.sbe":
//   live.sbe             the segment log: a header (magic, time-line anchor) and fixed-size
//                        records: segment opened, segment closed (final size), segment dropped.
//   live.sbe.<seq>.ts    segment <seq>: MPEG-TS starting on a video key frame with its tables.
//                        Consecutive segments concatenate into one continuous TS stream.
//   live.sbe.<seq>.idx   one fixed-size record per video frame: time-line position, capture
//                        time, byte offset in the segment, key-frame flag, stored PTS.
//
// The time line is anchored at the start of recording: position 0 is the first frame ever
// written to this buffer; positions never move while old segments are deleted (the in-point
// rises instead). Positions are 64-bit microseconds of our own; stream PTS (33 bits, wraps
// every 26.5 h) is only used to recognise a decoded frame.
//
// Crash safety: a frame's index record is appended only after the frame's bytes have reached
// the segment file, so whatever the index lists is readable; a killed writer loses the frames
// that were still in the encoder and muxer (well under a second).
//
// Safety of the material: a writer holds an open-file-description lock on the log from before it
// empties or changes anything until after it has deleted what it deletes, so a second writer
// on the same files (another instance pointed at the same folder) is refused and touches
// nothing. A buffer to be continued whose index cannot be trusted is moved aside into
// "live.sbe.damaged-<date>-<time>/", never deleted.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include <sys/types.h>

#include "sdk/MPlatform.h"

extern "C" {
struct AVCodecParameters;
struct AVPacket;
struct AVFrame;
#include <libavutil/rational.h>
}

namespace kv::media {

struct DelayBufferOptions {
  std::string path;            // the index file ".../live.sbe"; segments live beside it
  double durationSec = 60;     // "object::mdelay.buffer_duration": material older is deleted
  bool resetOnOpen = true;     // "object::mdelay.reset_on_open": start empty
  bool deleteOnClose = false;  // "object::mdelay.delete_on_close"
  double segmentSec = 1.0;     // a new segment starts at the first key frame after this long
};

class DelayBufferWriter {
 public:
  virtual ~DelayBufferWriter() = default;

  // video/audio: codec parameters of the streams stored (audio may be null); time bases of
  // the packets that will be written. Both streams' timestamps must share one origin (as an
  // encoder or a demuxer gives them). With resetOnOpen false an existing buffer is continued:
  // its time line goes on after the material already there.
  static std::unique_ptr<DelayBufferWriter> Open(const DelayBufferOptions& options,
                                                 const AVCodecParameters* video, AVRational videoTb,
                                                 const AVCodecParameters* audio, AVRational audioTb,
                                                 MResult& result);

  // Packets in decode order. captureTimeUs: wall-clock time (us since the epoch) at which the
  // packet's frame was captured; it travels with the frame to the player
  // (IMFrame::FrameCaptureTimeUs). A video key frame may start a new segment. Packets before
  // the first video key frame cannot be decoded from the buffer: they are counted in
  // DroppedPackets() and logged, never stored.
  virtual MResult WriteVideo(const AVPacket* pkt, int64_t captureTimeUs) = 0;
  virtual MResult WriteAudio(const AVPacket* pkt, int64_t captureTimeUs) = 0;

  // Buffered length in seconds, for "object::mdelay.available": from the in-point to the live
  // end. Whole segments are deleted once all of their material is older than durationSec, so
  // this stays between durationSec and durationSec plus one segment. Thread-safe.
  virtual double AvailableSeconds() const = 0;
  // Packets refused (before the first key frame, or with timestamps going backwards).
  virtual uint64_t DroppedPackets() const = 0;
  // Changes the retention length while recording ("object::mdelay.buffer_duration").
  virtual void SetDurationSec(double seconds) = 0;
  // While on, the pictures written stand in for a lost input (black): the index says so.
  virtual void SetStandIn(bool on) = 0;
  virtual bool StandIn() const = 0;

  // Why the buffer cannot be written now (a full or failing disk), empty while it can; a full
  // file system's message begins with "storage full". Meanwhile the writer goes on taking
  // packets without storing them: the segment being written was cut at its last whole frame,
  // retention goes on along the time line, and at a video key frame (at most once a second) a
  // new segment is tried, so recording resumes by itself once the disk takes data again. The
  // time line keeps its positions: the material of the outage is a gap. Thread-safe.
  virtual std::string WriteError() const = 0;
  // Times writing has failed since the buffer was opened. Thread-safe.
  virtual uint64_t WriteFailures() const = 0;

  // Before a recording starts, without touching the buffer: fails with the reason when no other
  // writer may hold the buffer at options.path, its folder does not take new files, or the file
  // system cannot hold options.durationSec at bitsPerSecond (plus a segment) in its free space
  // and the space the buffer's files hold now (bitsPerSecond 0: no space check).
  static MResult CheckStorage(const DelayBufferOptions& options, int64_t bitsPerSecond);

  // Flushes and closes the buffer; deletes it when deleteOnClose. Idempotent.
  virtual MResult Close() = 0;
};

// Test seam: every write the buffer's writer makes to its files goes through this function,
// so tests can make the disk fail (return -1 with errno set, as write() does). The product
// never sets it; null restores write().
using BufferWriteFunction = ssize_t (*)(int fd, const void* data, size_t size);
void SetBufferWriteFunctionForTests(BufferWriteFunction function);

// The same for the writer's other calls on its files: every ftruncate, every fsync, and the
// creation of each new segment's files (called with the path and open(2) flags, returning a
// descriptor or -1 with errno set, as kv::files::openPrivateFile does). Null restores the
// product's own call.
using BufferTruncateFunction = int (*)(int fd, off_t length);
using BufferSyncFunction = int (*)(int fd);
using BufferCreateFunction = int (*)(const std::string& path, int flags);
void SetBufferTruncateFunctionForTests(BufferTruncateFunction function);
void SetBufferSyncFunctionForTests(BufferSyncFunction function);
void SetBufferCreateFunctionForTests(BufferCreateFunction function);

struct CodedMedia;

// One decoded picture read from the buffer, with its place on the time line. With pictures
// left undecoded (DelayBufferReader::SetDecodePictures) one stored picture: no frame, and its
// place and capture time are those of its decoding (the stored DTS), so that one after the
// other they go forward even where the stream reorders its pictures.
struct BufferVideoFrame {
  AVFrame* frame = nullptr;  // owned by the reader until the next Read call; null when undecoded
  double time = 0;           // seconds on the buffer's time line
  int64_t captureTimeUs = 0;
  bool keyFrame = false;
  // The stored packets read since the picture before (null from readers that keep none).
  // After a seek, the packets read to reach a picture between key frames are left out: they
  // belong to pictures never shown.
  std::shared_ptr<CodedMedia> coded;
};

// Reads the buffer while it is written. One thread uses a reader; Interrupt() may be called
// from any thread to make a waiting call return.
class DelayBufferReader {
 public:
  virtual ~DelayBufferReader() = default;

  // Opens the buffer whose index file is `path`; fails when there is no such buffer or it is
  // unreadable. Waits up to openTimeoutSec for the first frame of a buffer just created.
  static std::unique_ptr<DelayBufferReader> Open(const std::string& path, double openTimeoutSec,
                                                 MResult& result);

  // The readable range on the time line, seconds: in (oldest frame still on disk) and end (the
  // live end: the position just after the newest frame). Re-reads the index when it changed.
  virtual void Range(double& in, double& end) = 0;
  // True while a writer still has the buffer open.
  virtual bool Live() = 0;

  // Positions the reader so that the next video frame read is the one shown at `time` (the
  // last frame whose position is <= time), clamped to the readable range. Frame-accurate;
  // cost independent of the buffer's length.
  virtual MResult Seek(double time) = 0;

  // Reads the next picture (and queues the audio decoded on the way, see ReadAudio). Waits up
  // to waitSec for the writer at the live end; returns code 1 with no frame when nothing came
  // in that time, and fails when the buffer ended (writer closed) or broke.
  virtual MResult ReadVideo(BufferVideoFrame& out, double waitSec) = 0;
  // Audio decoded while reading video, planar float, in order; null when none is pending.
  // time: seconds on the time line of the first sample.
  virtual AVFrame* ReadAudio(double& time) = 0;

  virtual bool HasAudio() const = 0;
  virtual int VideoWidth() const = 0;
  virtual int VideoHeight() const = 0;
  virtual AVRational FrameRate() const = 0;
  virtual int AudioChannels() const = 0;
  virtual int AudioSampleRate() const = 0;
  // Whether the live object would store this source's streams as they come (see
  // StorableAsItComes); false for the buffer itself.
  virtual bool StorableAsItComes() const { return false; }

  virtual void Interrupt() = 0;
  // Decoded sound frames dropped because the queue ahead of the player was full. Any thread.
  virtual uint64_t DroppedAudioFrames() const = 0;

  // Whether ReadVideo decodes the pictures (on when opened). Off, it gives each stored picture
  // undecoded, with its packets, and decodes only the sound; on again, pictures are decoded
  // from the next key frame (what comes before it is still given undecoded), so a decoder
  // never starts between key frames. Readers that cannot leave them undecoded ignore it.
  // The reading thread only.
  virtual void SetDecodePictures(bool) {}
  // Pictures decoded since the reader opened. Any thread.
  virtual uint64_t DecodedPictures() const = 0;
};

}  // namespace kv::media
