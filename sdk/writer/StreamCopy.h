#pragma once
// The copying side of a stream run (video and audio codec "copy"): the delay buffer's stored
// packets leave as they were stored, when their picture leaves the player, so the player's
// pace is the stream's. Internal to sdk/writer; used only by the session's worker thread.
//
// Time stamps: the stream's own time goes on with the wall clock. Where the packets follow
// one another the stored time stamps keep their distances; where the player left the stored
// order (a seek, a skip, a dump, a reader opened again) nothing is sent until the next key
// frame, which is stamped "now": a receiver never gets a picture whose references it lacks.
// An H.264 key frame resumed at that carries no parameter sets of its own gets the stored
// stream's in front (a receiver starting there, or coming from the black below, needs them).
// Where the packets fell behind the wall clock (a pause, the rebuild's slower pace, a stall)
// the time moves on to "now", forward only; with reordered pictures (B-frames) only at a
// picture shown after all those sent, so that none still to come is shown after one sent
// before it.
//
// While the player rebuilds its delay it plays slower than real time: it shows a picture again
// now and then and stretches the sound, pitch kept. The stored pictures still leave as they
// are (a picture shown again sends nothing, the time moves on past it), but the stored sound
// cannot be slowed without decoding it: the player's stretched sound is encoded instead, in
// the stream's own codec and format, on a time line of its own that runs with the wall clock,
// so the receiver hears no hole where the pictures wait. The stored sound comes back when the
// player is at real time again.
//
// Black (a Fade, a player with nothing loaded) has no stored packets: it is encoded in the
// stream's own codec, picture size and sound format, every picture a key frame (a black one is
// a few hundred bytes) so the receiver can take it anywhere; the stored stream comes back at
// its next key frame. Where no encoder of that codec exists here, nothing is sent meanwhile and
// the receiver holds the last picture.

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
  ~StreamCopy();
  StreamCopy(const StreamCopy&) = delete;
  StreamCopy& operator=(const StreamCopy&) = delete;

  // Opens the output for the streams of the first coded frame.
  MResult open(const CodedStreams& streams, StreamOutput& output);
  // Sends what the frame brings: its stored packets, none for a picture shown again, black
  // and silence for a frame from no stored stream.
  MResult send(const Frame& frame, StreamOutput& output);

  // Packets left out because they could not be decoded where they would have landed.
  uint64_t packetsLeftOut() const { return leftOut_; }
  // Times the stream resumed at a key frame after the stored order broke.
  uint64_t resumes() const { return resumes_; }
  // Black pictures encoded in the stream's codec.
  uint64_t blackPictures() const { return blackPictures_; }

  // Called on each resume at a key frame with where the stream landed: the time line position
  // of the frame that brought the key frame (seconds) and its capture time (us since the
  // epoch, 0 when unknown). After a jump between key frames that is later than asked.
  std::function<void(double time, int64_t captureUs)> onResume;

 private:
  MResult sendStored(const Frame& frame, StreamOutput& output, bool storedSound);
  // Whether the player's own (stretched) sound can be encoded in the stream's codec; when it
  // cannot (no encoder, another sample rate), said once, and the stored sound is copied.
  bool playerSoundEncodable(const AVFrame& audio);
  // The player's sound of one frame whose picture left at `pictureAt` (90 kHz), encoded.
  MResult encodePlayerSound(const AVFrame& audio, int64_t pictureAt, StreamOutput& output);
  // Starts a stretch of encoded sound (black's silence or the player's) at `baseOut` (90 kHz).
  void startEncodedSound(int64_t baseOut);
  MResult encodeSamples(StreamOutput& output);
  MResult write(const CodedPacket& p, const CodedStreams& streams, StreamOutput& output);
  // Black and the silence of one picture period, stamped "now".
  MResult sendBlack(StreamOutput& output);
  MResult openBlack();
  // The stand-in sound encoder, from the stored sound's parameters (again at each new stretch).
  MResult openSoundEncoder();
  // The stand-in encoders (black, silence, the player's sound), tried once; a failure is logged.
  void openStandInsOnce();
  MResult drain(AVCodecContext* enc, bool video, StreamOutput& output);
  int64_t nowOut() const;
  // Whether an H.264 key frame carries no sequence parameter set of its own.
  bool needsParameterSets(const AVPacket* pkt) const;

  std::function<int64_t()> nowUs_;
  int64_t startUs_ = 0;
  int64_t periodUs_ = 40000;
  int64_t offset_ = 0;  // output time minus stored time, 90 kHz
  // The latest display time (output, 90 kHz) of the stored pictures sent.
  int64_t shownUpTo_ = INT64_MIN;
  // Stored pictures at which a move on to "now" was due and put off, so that no reordered
  // picture still to come would clash with those sent; moved anyway after H.264's largest
  // reordering, lest a source with odd stamps hold the stream behind for good.
  int stepsPutOff_ = 0;
  static constexpr int kMaxReorder = 16;
  bool reordered_ = false;  // a stored picture was shown after its decoding time
  bool waitingKey_ = true;
  bool haveSeq_ = false;
  uint64_t lastSeq_ = 0;
  int64_t lastDts_[2] = {INT64_MIN, INT64_MIN};
  bool hasAudio_ = false;
  uint64_t leftOut_ = 0;
  uint64_t resumes_ = 0;
  AVPacketPtr pkt_ = makePacket();

  // The stand-in encoders, opened at the first black picture from the stored streams'
  // parameters (copied at open).
  AVCodecParameters* videoPar_ = nullptr;
  AVCodecParameters* audioPar_ = nullptr;
  bool blackTried_ = false;
  AVCodecContextPtr blackEnc_, silenceEnc_;
  AVFramePtr black_, silence_;
  int64_t silenceOwed_ = 0;     // samples of silence due and not yet encoded
  int64_t silencePts_ = 0;      // in samples
  int64_t silenceBaseOut_ = 0;  // output time of sample 0, 90 kHz
  bool soundEncoderFed_ = false;  // the sound encoder was given samples since it was opened
  bool inBlack_ = false;
  bool playerSound_ = false;     // the player's stretched sound is being encoded (a rebuild)
  bool soundHandover_ = false;   // back to the stored sound: what would overlap the encoded is dropped
  bool playerSoundRefused_ = false;
  AVAudioFifoPtr soundFifo_;     // the player's samples waiting for a whole codec frame
  bool storedAudioAdts_ = false;  // the stored sound carries ADTS headers (as MPEG-TS stores it)
  uint64_t blackPictures_ = 0;
};

}  // namespace kv::media::writer
