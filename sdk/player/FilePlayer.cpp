// The player (MFile): plays a media file, the growing delay buffer, or "black".
//
// Two threads per player: the reading thread opens the source, seeks and decodes into a
// bounded picture queue and an audio queue (it waits when the picture queue is full: nothing
// is dropped on the way in); the presenting thread paces pictures by the injected clock, takes
// the audio of each picture's period, maps channels, applies gain and mute, and delivers the
// frame to the callback and the sinks. Every seek or new file raises a serial number: queued
// material of an older serial is simply ignored.
//
// While nobody taking the frames reads their pictures (a copied stream and meters only: see
// IMObject::FrameSinkAddWithoutPictures), the reader leaves the buffer's pictures undecoded:
// each stored picture is paced as a decoded one would be and leaves with its packets and the
// decoded sound, its frame without a picture. Decoding comes back at the next key frame once
// someone looks.

#include "sdk/player/FilePlayer.h"

#include "platform/PrivateFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <locale>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "platform/Log.h"
#include "sdk/Formats.h"
#include "sdk/buffer/BufferIndex.h"
#include "sdk/buffer/DelayBuffer.h"
#include "sdk/internal/AudioTrack.h"
#include "sdk/internal/Frame.h"
#include "sdk/internal/ObjectCore.h"
#include "sdk/internal/PropertyText.h"
#include "sdk/player/MediaFileReader.h"
#include "sdk/player/Presenter.h"
#include "platform/ThreadName.h"

extern "C" {
#include <libswscale/swscale.h>
}

namespace kv::media {

MResult ParseChannelMap(const std::string& text, std::vector<int>& map) {
  std::vector<int> out;
  std::stringstream ss(text);
  std::string item;
  while (std::getline(ss, item, ',')) {
    size_t b = item.find_first_not_of(" \t");
    size_t e = item.find_last_not_of(" \t");
    if (b == std::string::npos) return MResult::Fail("empty entry in channel map \"" + text + "\"");
    item = item.substr(b, e - b + 1);
    char* end = nullptr;
    long v = std::strtol(item.c_str(), &end, 10);
    if (*end != '\0' || v < -1 || v >= kMaxTrackChannels)
      return MResult::Fail("invalid channel \"" + item + "\" in channel map \"" + text + "\"");
    out.push_back(static_cast<int>(v));
  }
  if (out.empty() || out.size() > static_cast<size_t>(kMaxTrackChannels))
    return MResult::Fail("invalid channel map \"" + text + "\"");
  map = std::move(out);
  return MResult::Ok();
}

namespace {

constexpr const char* kLog = "player";
constexpr size_t kPictureQueue = 8;     // about a quarter second: enough to ride out a slow read
constexpr size_t kAudioQueue = 64;

bool isBufferFile(const std::string& path) {
  int fd = kv::files::openOwnFileForReading(path);
  if (fd < 0) return false;
  char magic[8] = {};
  bool yes = ::read(fd, magic, sizeof magic) == static_cast<ssize_t>(sizeof magic) &&
             std::memcmp(magic, sbe::kMagic, sizeof magic) == 0;
  ::close(fd);
  return yes;
}

constexpr double kMaxRebuildPercent = 20;

// A number of seconds as the engine and scripts write it: a point or a comma, no locale.
bool parseSeconds(const std::string& text, double& v) {
  std::string t = text;
  std::replace(t.begin(), t.end(), ',', '.');
  std::istringstream in(t);
  in.imbue(std::locale::classic());
  char rest = 0;
  return (in >> v) && !(in >> rest) && std::isfinite(v);
}

std::string secondsText(double v) {
  std::ostringstream out;
  out.imbue(std::locale::classic());
  out.setf(std::ios::fixed);
  out.precision(6);
  out << v;
  return out.str();
}

class FilePlayer final : public WithObjectCore<MFile>, public std::enable_shared_from_this<FilePlayer> {
 public:
  explicit FilePlayer(std::shared_ptr<Clock> clock)
      : clock_(std::move(clock)), track_(std::make_shared<AudioTrack>()), presenter_(track_) {}
  ~FilePlayer() override { shutdown(); }

  // ---------------------------------------------------------------- IMObject
  MResult ObjectStart(const std::shared_ptr<IMObject>&) override { return FilePlayStart(); }
  MResult ObjectClose() override {
    shutdown();
    core_.setState(eMS_Closed);
    return MResult::Ok();
  }
  MResult ObjectFrameGet(MFramePtr& frame, const std::string&) override { return core_.lastFrame(frame); }

  // ---------------------------------------------------------------- IMProps
  MResult PropsSet(const std::string& name, const std::string& value) override {
    std::lock_guard lock(m_);
    if (name == "object::audio_channels") {
      std::vector<int> map;
      MResult r = ParseChannelMap(value, map);
      if (r.failed()) return r;
      channelMap_ = std::move(map);
    } else if (name == "duration.recalc_on_open") {
      recalcOnOpen_ = parseBool(value).value_or(false);
    } else if (name == "object::bypass") {
      double in = 0, out = 0;
      char virgula = 0;
      std::istringstream texto(value);
      texto.imbue(std::locale::classic());  // the numbers are written with a point whatever the user's locale
      if (value.empty()) {
        bypassIn_ = bypassOut_ = -1;
      } else if ((texto >> in >> virgula >> out) && virgula == ',' && std::isfinite(in) && std::isfinite(out) &&
                 out > in) {
        bypassIn_ = in;
        bypassOut_ = out;
      } else {
        return MResult::Fail("invalid span \"" + value + "\" (in,out in seconds, out after in)");
      }
    } else if (name == "object::delay.target") {
      // The delay on air the output keeps: after a jump that spends some of it (a skip, a
      // dump, a start at the live end) it plays slower until the delay is back. Empty: none.
      double v = 0;
      if (value.empty()) targetLagUs_.reset();
      else if (parseSeconds(value, v) && v >= 0 && v <= 86400) targetLagUs_ = static_cast<int64_t>(std::llround(v * 1e6));
      else return MResult::Fail("invalid delay \"" + value + "\" (seconds)");
    } else if (name == "object::delay.rebuild_percent") {
      double v = 0;
      if (!parseSeconds(value, v) || v < 0 || v > kMaxRebuildPercent)
        return MResult::Fail("invalid rebuild rate \"" + value + "\" (0 to 20 percent)");
      rebuildRate_ = v / 100.0;
    } else if (name == "object::dump") {
      double v = 0;
      if (!parseSeconds(value, v) || !(v > 0)) return MResult::Fail("invalid dump length \"" + value + "\" (seconds)");
      return dumpLocked(v);
    }
    props_[name] = value;
    return MResult::Ok();
  }
  MResult PropsGet(const std::string& name, std::string& value) override {
    std::lock_guard lock(m_);
    auto it = props_.find(name);
    if (it != props_.end()) {
      value = it->second;
      return MResult::Ok();
    }
    if (name == "object::audio_channels") {
      value.clear();
      for (size_t i = 0; i < channelMap_.size(); ++i) value += (i ? "," : "") + std::to_string(channelMap_[i]);
      return MResult::Ok();
    }
    if (name == "duration.recalc_on_open") {
      value = recalcOnOpen_ ? "true" : "false";
      return MResult::Ok();
    }
    if (name == "stat::input.stored_as_it_comes") {
      // What the live object would do with the source open here: store it as it comes or
      // encode it (the input form's connection test says which).
      value = storableAsItComes_ ? "true" : "false";
      return MResult::Ok();
    }
    if (name == "frames.skipped") {
      value = std::to_string(skipped_);
      return MResult::Ok();
    }
    if (name == "stat::audio_dropped") {
      // Decoded sound frames the queue ahead of the presenter dropped, every file counted.
      value = std::to_string(audioDroppedBefore_ + (reader_ ? reader_->DroppedAudioFrames() : 0));
      return MResult::Ok();
    }
    if (name == "stat::video.decoded") {
      // Pictures decoded, every file counted: none while nobody looks at them.
      value = std::to_string(decodedBefore_ + (reader_ ? reader_->DecodedPictures() : 0));
      return MResult::Ok();
    }
    if (name == "frames.repeated") {
      value = std::to_string(repeated_);
      return MResult::Ok();
    }
    if (name == "stat::lag") {
      // How long the picture now leaving the player waited since it reached the program, in
      // seconds: the delay as a receiver sees it. Empty while no picture has left, and once no
      // new picture has left for more than two periods (paused, stalled or frozen): the last
      // reading would go on showing a delay nothing on the output has.
      value = lagUs_ && clock_->now() - lagAtUs_ <= 2 * sourcePeriodUsLocked() ? std::to_string(*lagUs_ / 1e6)
                                                                                : std::string();
      return MResult::Ok();
    }
    if (name == "object::bypass.jumps") {
      value = std::to_string(bypassJumps_);
      return MResult::Ok();
    }
    if (name == "object::dump.last") {
      // The span the last dump took off the air: its time line positions and capture times
      // (microseconds since the epoch), and how many dumps there were.
      value = lastDump_ ? (secondsText(lastDump_->fromTime) + "," + secondsText(lastDump_->toTime) + "," +
                           std::to_string(lastDump_->fromCaptureUs) + "," + std::to_string(lastDump_->toCaptureUs) +
                           "," + std::to_string(dumps_))
                        : std::string();
      return MResult::Ok();
    }
    if (name == "stat::delay.on_air") {
      // The delay of what is on air now, from the schedule (free of each picture's capture
      // jitter); empty while nothing of the buffer is on air.
      std::optional<int64_t> lag = onAirLagLocked();
      value = lag ? secondsText(*lag / 1e6) : std::string();
      return MResult::Ok();
    }
    if (name == "stat::rebuild.active") {
      value = presenter_.schedule().speed < 1 && anchored_ ? "1" : "0";
      return MResult::Ok();
    }
    if (name == "stat::rebuild.deficit" || name == "stat::rebuild.remaining") {
      // What the delay on air lacks of the target, and the wall time the rebuild needs for it
      // at the rate set.
      std::optional<int64_t> lag = onAirLagLocked();
      double deficit = lag && targetLagUs_ ? std::max<double>(0.0, static_cast<double>(*targetLagUs_ - *lag) / 1e6) : 0.0;
      if (name == "stat::rebuild.remaining") deficit = rebuildRate_ > 0 ? deficit / rebuildRate_ : 0.0;
      value = secondsText(deficit);
      return MResult::Ok();
    }
    return MResult::Fail("unknown property " + name);
  }

  // ---------------------------------------------------------------- IMFile
  MResult FileNameSet(const std::string& path, const std::string& options) override {
    bool black = false;
    {
      std::string lower;
      for (char c : path) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      black = lower == "black";
    }
    // A URL (srt://, udp://, rtmp://, ...) is opened by the reader with its interrupt
    // callback; only plain paths can be checked up front.
    if (!black && !path.empty() && !isUrl(path)) {
      std::error_code ec;
      const auto kind = std::filesystem::status(path, ec).type();
      if (kind == std::filesystem::file_type::not_found) return MResult::Fail("file not found: " + path);
      // A FIFO or a device would hold whoever opens it until a writer comes.
      if (kind != std::filesystem::file_type::regular && kind != std::filesystem::file_type::unknown)
        return MResult::Fail(path + " is not a regular file; it is not played");
    }
    bool buffer = !black && !path.empty() && isBufferFile(path);
    ensureThreads();
    std::lock_guard lock(m_);
    loop_ = options.find("loop=true") != std::string::npos;
    path_ = path;
    black_ = black;
    empty_ = path.empty();
    isBuffer_ = buffer;
    if (buffer) {
      index_.setPath(path);
      index_.refresh();
    }
    userIn_ = userOut_ = 0;
    fileDuration_ = 0;
    ++serial_;
    pictures_.clear();
    sounds_.clear();
    ended_ = false;
    openError_.clear();
    anchored_ = false;
    holdSerial_.reset();
    pendingLag_.reset();
    lagUs_.reset();
    posOverride_ = 0;
    hasPos_ = true;
    if (!black && !empty_) {
      wantOpen_ = true;
      wantSeek_ = false;
      if (reader_) reader_->Interrupt();
    }
    if (black) current_.reset();
    if (core_.state() == eMS_Closed || core_.state() == eMS_Error) core_.setState(eMS_Stopped);
    readerCv_.notify_all();
    presenterCv_.notify_all();
    return MResult::Ok();
  }

  MResult FileNameGet(std::string& path) override {
    std::lock_guard lock(m_);
    path = path_;
    return MResult::Ok();
  }

  MResult FileInOutGet(double& in, double& out, double& duration) override {
    std::lock_guard lock(m_);
    in = out = duration = 0;
    if (black_ || empty_) return MResult::Ok();
    double srcIn = 0, end = 0;
    sourceRange(srcIn, end);
    in = std::max(userIn_, srcIn);
    out = userOut_;
    duration = end;
    return MResult::Ok();
  }

  MResult FileInOutSet(double in, double out) override {
    if (!std::isfinite(in) || !std::isfinite(out) || in < 0 || out < 0)
      return MResult::Fail("invalid in and out points");
    std::lock_guard lock(m_);
    userIn_ = in;
    userOut_ = out;
    return MResult::Ok();
  }

  MResult FilePosSet(double pos, double /*preroll*/) override {
    if (!std::isfinite(pos)) return MResult::Fail("invalid position");
    std::lock_guard lock(m_);
    if (black_ || empty_) return MResult::Ok();
    double srcIn = 0, end = 0;
    sourceRange(srcIn, end);
    const double asked = pos;
    pos = std::max(pos, std::max(srcIn, userIn_));
    if (!isBuffer_ && end > 0) pos = std::min(pos, end);
    // Stopped on a buffer being written: the distance from the live end is what the operator
    // asked for, and it is kept when playback resumes, however long that takes; also when the
    // buffer does not hold that much yet (its oldest picture then waits for its moment).
    pendingLag_.reset();
    const bool writing = isBuffer_ && index_.writerAlive();
    if (writing && core_.state() == eMS_Stopped) pendingLag_ = std::max(0.0, end - asked);
    seekLocked(pos);
    // Asked for the newest picture while playing: stay as close to the writer as the decoding
    // allows, instead of keeping whatever latency the seek itself took.
    followLive_ = writing && core_.state() == eMS_Running && pos >= end - av_q2d(av_inv_q(frameRateLocked()));
    // Any other seek while playing a buffer being written asks for a distance from live: the
    // picture found there is shown that long after its capture, however long the writer's
    // encoding and this seek took (anchoring on "now" would add both to the delay on air).
    alignLag_.reset();
    if (writing && core_.state() == eMS_Running && !followLive_) alignLag_ = std::max(0.0, end - asked);
    return MResult::Ok();
  }

  MResult FilePosGet(double& pos) override {
    std::lock_guard lock(m_);
    pos = hasPos_ ? posOverride_ : position_;
    return MResult::Ok();
  }

  MResult FilePlayStart() override {
    ensureThreads();
    std::lock_guard lock(m_);
    if (core_.state() == eMS_Stopped && pendingLag_) alignLag_ = pendingLag_;
    pendingLag_.reset();
    anchored_ = false;
    core_.setState(eMS_Running);
    presenterCv_.notify_all();
    readerCv_.notify_all();
    clock_->wakeAll();
    return MResult::Ok();
  }

  MResult FilePlayPause(double) override {
    ensureThreads();
    std::lock_guard lock(m_);
    core_.setState(eMS_Paused);
    anchored_ = false;
    followLive_ = false;
    holdSerial_.reset();
    presenterCv_.notify_all();
    clock_->wakeAll();
    return MResult::Ok();
  }

  MResult FilePlayStop(double) override {
    std::lock_guard lock(m_);
    core_.setState(eMS_Stopped);
    anchored_ = false;
    followLive_ = false;
    alignLag_.reset();
    holdSerial_.reset();
    presenterCv_.notify_all();
    clock_->wakeAll();
    return MResult::Ok();
  }

  // ---------------------------------------------------------------- IMFormat
  MResult FormatVideoGetCount(eMFormatType type, int& count) override {
    std::lock_guard lock(m_);
    count = type == eMFT_Convert ? static_cast<int>(OutputVideoFormats().size()) : (srcWidth_ > 0 ? 1 : 0);
    return MResult::Ok();
  }
  MResult FormatVideoGetByIndex(eMFormatType type, int index, M_VID_PROPS& props, std::string& name) override {
    std::lock_guard lock(m_);
    if (type == eMFT_Convert) {
      const auto& v = OutputVideoFormats();
      if (index < 0 || index >= static_cast<int>(v.size())) return MResult::Fail("no video format " + std::to_string(index));
      props = v[index].props;
      name = v[index].name;
      return MResult::Ok();
    }
    if (index != 0 || srcWidth_ <= 0) return MResult::Fail("no video format " + std::to_string(index));
    props = sourceVideoProps();
    name = VideoFormatName(props);
    return MResult::Ok();
  }
  MResult FormatVideoSet(eMFormatType type, const M_VID_PROPS& props) override {
    if (type != eMFT_Convert) return MResult::Fail("a player's input format follows its file");
    if (props.nWidth <= 0 || props.nHeight <= 0 || !(props.dblRate > 0))
      return MResult::Fail("invalid video format");
    std::lock_guard lock(m_);
    int i = FindOutputVideoFormat(props);
    outVideo_ = i >= 0 ? OutputVideoFormats()[i].props : props;
    if (i >= 0) {
      outRate_ = {OutputVideoFormats()[i].rateNum, OutputVideoFormats()[i].rateDen};
    } else {
      outRate_ = av_d2q(props.dblRate, 100000);
      outVideo_->eVideoFormat = eMVF_Custom;
    }
    anchored_ = false;
    return MResult::Ok();
  }
  MResult FormatVideoGet(eMFormatType type, M_VID_PROPS& props, int& index, std::string& name) override {
    std::lock_guard lock(m_);
    if (type == eMFT_Convert && outVideo_) {
      props = *outVideo_;
      index = outVideo_->eVideoFormat;
    } else {
      props = sourceVideoProps();
      index = type == eMFT_Convert ? FindOutputVideoFormat(props) : 0;
    }
    name = props.nWidth > 0 ? VideoFormatName(props) : "";
    return MResult::Ok();
  }
  MResult FormatAudioGetCount(eMFormatType type, int& count) override {
    std::lock_guard lock(m_);
    count = type == eMFT_Convert ? static_cast<int>(OutputAudioFormats().size()) : (srcChannels_ > 0 ? 1 : 0);
    return MResult::Ok();
  }
  MResult FormatAudioGetByIndex(eMFormatType type, int index, M_AUD_PROPS& props, std::string& name) override {
    std::lock_guard lock(m_);
    if (type == eMFT_Convert) {
      const auto& a = OutputAudioFormats();
      if (index < 0 || index >= static_cast<int>(a.size())) return MResult::Fail("no audio format " + std::to_string(index));
      props = a[index].props;
      name = a[index].name;
      return MResult::Ok();
    }
    if (index != 0 || srcChannels_ <= 0) return MResult::Fail("no audio format " + std::to_string(index));
    props = {srcChannels_, srcRate_, 32};
    name = AudioFormatName(props);
    return MResult::Ok();
  }
  MResult FormatAudioSet(eMFormatType type, const M_AUD_PROPS& props) override {
    if (type != eMFT_Convert) return MResult::Fail("a player's input format follows its file");
    if (props.nChannels <= 0 || props.nChannels > kMaxTrackChannels || props.nSamplesPerSec < 8000 ||
        props.nSamplesPerSec > 192000)
      return MResult::Fail("invalid audio format");
    std::lock_guard lock(m_);
    outAudio_ = props;
    return MResult::Ok();
  }
  MResult FormatAudioGet(eMFormatType type, M_AUD_PROPS& props, int& index, std::string& name) override {
    std::lock_guard lock(m_);
    if (type == eMFT_Convert && outAudio_) {
      props = *outAudio_;
      index = FindOutputAudioFormat(props);
    } else {
      props = {srcChannels_, srcRate_, 32};
      index = type == eMFT_Convert ? -1 : 0;
    }
    name = props.nChannels > 0 ? AudioFormatName(props) : "";
    return MResult::Ok();
  }

  // ---------------------------------------------------------------- IMAudio
  MResult AudioTracksGetCount(int& count) override {
    count = 1;
    return MResult::Ok();
  }
  MResult AudioTrackGetByIndex(int index, std::shared_ptr<IMAudioTrack>& track) override {
    if (index != 0) return MResult::Fail("no audio track " + std::to_string(index));
    track = track_;
    return MResult::Ok();
  }

 private:
  // ---------------------------------------------------------------- helpers (hold m_)
  void sourceRange(double& in, double& end) {
    in = end = 0;
    if (isBuffer_) {
      index_.refresh();
      in = index_.inTimeUs() / 1e6;
      end = index_.endTimeUs() / 1e6;
    } else {
      end = fileDuration_;
    }
  }

  // Sound that ends before `time` will never be heard: pictures were skipped past it. Dropping
  // it keeps the sound queue from filling while no picture is shown, which would stop the
  // reader and with it the pictures the presenter waits for.
  void dropSoundsBeforeLocked(double time) {
    while (!sounds_.empty()) {
      const Sound& s = sounds_.front();
      const AVFrame* a = s.frame.get();
      const double end = a && a->sample_rate > 0 ? s.time + static_cast<double>(a->nb_samples) / a->sample_rate : s.time;
      if (s.serial == serial_ && end >= time) break;
      sounds_.pop_front();
    }
  }

  // A picture inside the span set with "object::bypass" never leaves the player: the player
  // seeks past the span instead of delivering it, whatever the pace (pictures skipped to keep
  // up included). Lands a tenth of a second past OUT, past the stored picture at or before it.
  bool bypassLocked() {
    if (!current_ || bypassOut_ < 0 || current_->serial != serial_) return false;
    if (current_->time < bypassIn_ || current_->time > bypassOut_) return false;
    ++bypassJumps_;
    current_.reset();
    seekLocked(bypassOut_ + 0.1);
    return true;
  }

  // Whether a picture at `time` is within two periods of the end of a buffer being written.
  bool atLiveEndLocked(double time, double period) {
    if (!isBuffer_ || !index_.writerAlive()) return false;
    double in = 0, end = 0;
    sourceRange(in, end);
    return time + 2 * period >= end;
  }

  // The delay on air: the schedule's while the buffer plays anchored, else the last picture's.
  std::optional<int64_t> onAirLagLocked() {
    const eMState state = core_.state();
    if (black_ || empty_ || !isBuffer_ || (state != eMS_Running && state != eMS_Paused)) return std::nullopt;
    // Until the first picture of a start or a seek is shown, what is on air is not the buffer's.
    if (!current_ || (current_->serial != serial_ && !holdSerial_)) return std::nullopt;
    if (anchored_ && state == eMS_Running) {
      std::optional<int64_t> lag = presenter_.schedule().lagUs(av_q2d(av_inv_q(frameRateLocked())));
      if (lag) return lag;
    }
    return lagUs_;
  }

  // DUMP: takes `seconds` of the delay off the air at once. The output jumps that far forward
  // on the time line (cut to what lies between the picture on air and the live end) and keeps
  // the delay that is left to the frame; the picture on air, with its sound, stays until the
  // first picture of the new place is due, and the sound fades across. Rebuild follows.
  MResult dumpLocked(double seconds) {
    if (holdSerial_) return MResult::Fail("the last dump is still reaching the output");
    if (core_.state() != eMS_Running || black_ || empty_ || !isBuffer_ || !anchored_ || !current_ ||
        current_->serial != serial_ || current_->captureUs <= 0)
      return MResult::Fail("the output is not playing the delay buffer");
    const double period = av_q2d(av_inv_q(frameRateLocked()));
    double in = 0, end = 0;
    sourceRange(in, end);
    std::optional<int64_t> lag = onAirLagLocked();
    if (!lag) return MResult::Fail("the output is not playing the delay buffer");
    const double from = current_->time;
    // Never past the newest picture, nor more than the delay on air.
    const double n = std::min({seconds, end - from, static_cast<double>(*lag) / 1e6});
    if (n < period / 2) return MResult::Fail("nothing to dump: the output is at the live end");
    const uint64_t heldSerial = serial_;
    lastDump_ = DumpSpan{from, from + n, current_->captureUs, current_->captureUs + static_cast<int64_t>(std::llround(n * 1e6))};
    ++dumps_;
    presenter_.mixer().crossfadeNextJump();
    seekLocked(from + n);
    holdSerial_ = heldSerial;
    alignLag_ = std::max(0.0, static_cast<double>(*lag) / 1e6 - n);
    return MResult::Ok();
  }

  // Rebuild: below the target delay the time line runs at (1 − r) of the wall clock until the
  // delay on air is back, then at real time again; the schedule changes speed on a tick, so
  // neither the pictures nor the delay jump.
  void rebuildStepLocked(double period) {
    Schedule& schedule = presenter_.schedule();
    std::optional<int64_t> lag = schedule.lagUs(period);
    bool rebuild = false;
    if (targetLagUs_ && rebuildRate_ > 0 && lag && isBuffer_) {
      const int64_t deficit = *targetLagUs_ - *lag;
      // Starting for less than a millisecond would only make the status flicker.
      rebuild = schedule.speed < 1 ? deficit > 0 : deficit > 1000;
    }
    const double speed = rebuild ? 1.0 - rebuildRate_ : 1.0;
    // Slower than the writer, pictures wait in the queue on purpose: they are the delay being
    // rebuilt, not latency to drop. Also after a jump to the live end while rebuilding (a
    // ByPass whose span reaches the newest picture): following the live end then took the
    // newest picture whenever two waited, and the delay was never earned back.
    if (rebuild) followLive_ = false;
    if (speed == schedule.speed) return;
    schedule.setSpeed(speed, period);
    if (!rebuild) kv::log::info(kLog, "delay rebuilt to " + secondsText(lag ? *lag / 1e6 : 0) + " s");
  }

  void seekLocked(double pos) {
    holdSerial_.reset();
    ++serial_;
    followLive_ = false;
    pictures_.clear();
    sounds_.clear();
    ended_ = false;
    anchored_ = false;
    wantSeek_ = true;
    seekPos_ = pos;
    posOverride_ = pos;
    hasPos_ = true;
    if (reader_) reader_->Interrupt();
    readerCv_.notify_all();
    presenterCv_.notify_all();
    clock_->wakeAll();
  }

  M_VID_PROPS sourceVideoProps() const {
    M_VID_PROPS p;
    p.eVideoFormat = eMVF_Custom;
    p.nWidth = srcWidth_;
    p.nHeight = srcHeight_;
    p.dblRate = av_q2d(srcRate_q_);
    return p;
  }

  // How often a new picture leaves the player: every source period, or every output period
  // when the output runs slower than the source.
  int64_t sourcePeriodUsLocked() const {
    double period = av_q2d(av_inv_q(frameRateLocked()));
    if (srcRate_q_.num > 0 && srcRate_q_.den > 0) period = std::max(period, av_q2d(av_inv_q(srcRate_q_)));
    return static_cast<int64_t>(std::llround(period * 1e6));
  }

  AVRational frameRateLocked() const {
    if (outVideo_) return outRate_;
    if (srcRate_q_.num > 0 && srcRate_q_.den > 0) return srcRate_q_;
    return {30000, 1001};
  }

  void ensureThreads() {
    std::lock_guard lock(threadMutex_);
    if (started_) return;
    started_ = true;
    quit_ = false;
    readerThread_ = std::thread([this] {
      platform::nameThisThread("kv-play-read");
      readLoop();
    });
    presenterThread_ = std::thread([this] {
      platform::nameThisThread("kv-play-show");
      presentLoop();
    });
  }

  void shutdown() {
    std::lock_guard tl(threadMutex_);
    if (!started_) return;
    {
      std::lock_guard lock(m_);
      quit_ = true;
      if (reader_) reader_->Interrupt();
      readerCv_.notify_all();
      presenterCv_.notify_all();
    }
    clock_->wakeAll();
    readerThread_.join();
    presenterThread_.join();
    started_ = false;
    reader_.reset();
    current_.reset();
  }

  // ---------------------------------------------------------------- reading thread
  void readLoop() {
    std::unique_lock lk(m_);
    std::string openPath;
    int64_t openBufferId = 0;
    SwsContextPtr sws;
    while (!quit_) {
      readerCv_.wait(lk, [&] {
        return quit_ || wantOpen_ || wantSeek_ ||
               (reader_ && !black_ && !ended_ && pictures_.size() < kPictureQueue &&
                (sounds_.size() < kAudioQueue || pictures_.empty()));
      });
      if (quit_) break;
      if (wantOpen_) {
        wantOpen_ = false;
        std::string path = path_;
        bool buffer = isBuffer_;
        bool recalc = recalcOnOpen_;
        uint64_t serial = serial_;
        int64_t bufferId = buffer ? index_.state.header.createdUs : 0;
        // The same buffer again (PLAY, "<<", the end of a black phase): keep the demuxer and
        // its probe, just go back to the start.
        bool reuse = reader_ && buffer && path == openPath && bufferId == openBufferId && bufferId != 0;
        if (!reuse) {
          std::unique_ptr<DelayBufferReader> old = std::move(reader_);
          if (old) {
            // Its counts stay in the player's.
            audioDroppedBefore_ += old->DroppedAudioFrames();
            decodedBefore_ += old->DecodedPictures();
          }
          lk.unlock();
          old.reset();
          MResult r;
          std::unique_ptr<DelayBufferReader> fresh =
              buffer ? DelayBufferReader::Open(path, 5.0, r) : OpenMediaFileReader(path, recalc, r);
          lk.lock();
          if (!fresh) {
            if (serial == serial_ && openError_ != r.message)
              kv::log::error(kLog, "cannot play " + path + ": " + r.message);
            if (serial == serial_) {
              openError_ = r.message;
              core_.setState(eMS_Error);
              if (buffer) {
                // A buffer being recorded may just not be readable yet: keep trying until
                // another file is chosen.
                readerCv_.wait_for(lk, std::chrono::milliseconds(500));
                if (serial == serial_ && !quit_) wantOpen_ = true;
              }
            }
            openPath.clear();
            continue;
          }
          if (!openError_.empty() && serial == serial_) {
            kv::log::info(kLog, "playing " + path);
            openError_.clear();
            if (core_.state() == eMS_Error) core_.setState(eMS_Stopped);
          }
          reader_ = std::move(fresh);
          openPath = path;
          openBufferId = bufferId;
          srcWidth_ = reader_->VideoWidth();
          srcHeight_ = reader_->VideoHeight();
          srcRate_q_ = reader_->FrameRate();
          srcChannels_ = reader_->AudioChannels();
          srcRate_ = reader_->AudioSampleRate();
          storableAsItComes_ = reader_->StorableAsItComes();
          if (!buffer) {
            double in = 0, end = 0;
            reader_->Range(in, end);
            fileDuration_ = end;
          }
        }
        if (serial == serial_ && !wantSeek_) {
          wantSeek_ = true;
          seekPos_ = posOverride_;
        }
        continue;
      }
      if (wantSeek_) {
        wantSeek_ = false;
        double pos = seekPos_;
        if (!reader_) continue;
        DelayBufferReader* r = reader_.get();
        lk.unlock();
        MResult res = r->Seek(pos);
        lk.lock();
        if (res.failed()) kv::log::warning(kLog, "seek failed: " + res.message);
        ended_ = false;
        continue;
      }
      // Read one picture and the sound that came with it.
      uint64_t serial = serial_;
      DelayBufferReader* r = reader_.get();
      std::optional<M_VID_PROPS> out = outVideo_;
      lk.unlock();
      // Pictures nobody looks at (a copied stream, no preview, no playout) are not decoded:
      // the stored ones are paced and delivered as they are.
      r->SetDecodePictures(core_.picturesWanted());
      BufferVideoFrame bf;
      MResult res = r->ReadVideo(bf, -1);
      Picture pic;
      std::vector<Sound> sounds;
      if (res.ok() && res.code == 0) {
        if (bf.frame) pic.frame = convert(bf.frame, out, sws);
        pic.time = bf.time;
        pic.captureUs = bf.captureTimeUs;
        pic.serial = serial;
        pic.coded = std::move(bf.coded);
        if (pic.coded) pic.streams = pic.coded->streams;
        double at = 0;
        while (AVFrame* a = r->ReadAudio(at)) sounds.push_back({refFrame(a), at, serial});
      }
      lk.lock();
      if (serial != serial_) continue;  // a seek or a new file came in meanwhile
      if (res.failed()) {
        ended_ = true;
        presenterCv_.notify_all();
        continue;
      }
      if (res.code != 0) continue;  // interrupted: look at the commands
      for (auto& s : sounds) sounds_.push_back(std::move(s));
      if (pic.frame || pic.coded) pictures_.push_back(std::move(pic));
      presenterCv_.notify_all();
      clock_->wakeAll();
    }
  }

  // A reference to the decoded picture, or a scaled copy when the output format asks for
  // another size.
  static AVFramePtr convert(const AVFrame* src, const std::optional<M_VID_PROPS>& out, SwsContextPtr& sws) {
    if (!out || (out->nWidth == src->width && out->nHeight == src->height)) return refFrame(src);
    // A cached context that no longer fits is freed by FFmpeg itself and a new one returned.
    sws.reset(sws_getCachedContext(sws.release(), src->width, src->height, static_cast<AVPixelFormat>(src->format),
                                   out->nWidth, out->nHeight, AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr,
                                   nullptr));
    if (!sws) return refFrame(src);
    AVFramePtr dst = makeFrame();
    dst->format = AV_PIX_FMT_YUV420P;
    dst->width = out->nWidth;
    dst->height = out->nHeight;
    if (av_frame_get_buffer(dst.get(), 0) < 0) return refFrame(src);
    sws_scale(sws.get(), src->data, src->linesize, 0, src->height, dst->data, dst->linesize);
    av_frame_copy_props(dst.get(), src);
    return dst;
  }

  // ---------------------------------------------------------------- presenting thread
  void presentLoop() {
    std::unique_lock lk(m_);
    presenter_.restart();
    while (!quit_) {
      eMState state = core_.state();
      AVRational rate = frameRateLocked();
      double period = av_q2d(av_inv_q(rate));
      int64_t periodUs = static_cast<int64_t>(std::llround(period * 1e6));

      if (state != eMS_Running && state != eMS_Paused) {
        presenterCv_.wait_for(lk, std::chrono::milliseconds(50));
        continue;
      }
      // Pace: black and paused output repeat at the output rate from the wall clock.
      if (black_ || empty_ || state == eMS_Paused || !anchored_) {
        if (!black_ && !empty_) {
          while (!pictures_.empty() && pictures_.front().serial != serial_) pictures_.pop_front();
          if (state != eMS_Paused) {
            anchorLocked(lk, period, periodUs);
            continue;
          }
          takePausedPictureLocked();
        }
        freeRunLocked(lk, period, periodUs);
        continue;
      }
      presentTickLocked(lk, period, periodUs);
    }
  }

  // Paused: show the first picture of the current serial (a seek while paused shows it).
  void takePausedPictureLocked() {
    if (!pictures_.empty() && (!current_ || current_->serial != serial_)) {
      current_ = std::make_shared<Picture>(std::move(pictures_.front()));
      pictures_.pop_front();
      readerCv_.notify_all();
    }
  }

  // Running but not anchored: wait for the first picture after a start or seek, and anchor the
  // schedule on it.
  void anchorLocked(std::unique_lock<std::mutex>& lk, double period, int64_t periodUs) {
    if (holdTickLocked(lk, period)) return;
    if (pictures_.empty()) {
      if (ended_) handleEnd(lk);
      else presenterCv_.wait_for(lk, holdSerial_ ? untilHeldTick(period) : std::chrono::milliseconds(20));
      return;
    }
    Picture& first = pictures_.front();
    if (alignLag_ && first.captureUs > 0) {
      // Keep the lag asked for at the moment playback starts: skip what is older than
      // now minus the lag.
      int64_t want = clock_->now() - static_cast<int64_t>(*alignLag_ * 1e6);
      if (first.captureUs + periodUs / 2 < want) {
        if (pictures_.size() == 1 && atLiveEndLocked(first.time, period)) {
          // Even the newest picture the writer has given is older than the lag asked
          // for (a lag below what encoding and decoding take): waiting for a younger
          // one would wait for ever, so show the live end as closely as it comes.
          alignLag_.reset();
          followLive_ = true;
        } else {
          pictures_.pop_front();
          ++skipped_;
          if (!pictures_.empty()) dropSoundsBeforeLocked(pictures_.front().time);
          readerCv_.notify_all();
          return;
        }
      }
    }
    int64_t anchorWall = clock_->now();
    if (alignLag_ && first.captureUs > 0) {
      // Present the picture exactly the lag after its capture (at most half a frame
      // from now), and every later one on the same schedule.
      anchorWall = first.captureUs + static_cast<int64_t>(*alignLag_ * 1e6);
    }
    alignLag_.reset();
    holdSerial_.reset();
    presenter_.schedule().anchor(anchorWall, first.time, first.captureUs);
    dropSoundsBeforeLocked(first.time);
    anchored_ = true;
  }

  // After a dump, until the new place is anchored: the picture on air stays, with the sound
  // that follows it, on the schedule it had, so the output never waits for the seek. Whether
  // a tick was delivered.
  bool holdTickLocked(std::unique_lock<std::mutex>& lk, double period) {
    if (!holdSerial_ || !current_) return false;
    Schedule& schedule = presenter_.schedule();
    if (schedule.dueUs(period) > clock_->now()) return false;
    deliverLocked(lk, current_.get(), schedule.tickTime(period), period, false, schedule.speed, true);
    schedule.advance();
    return true;
  }

  std::chrono::microseconds untilHeldTick(double period) {
    const int64_t wait = presenter_.schedule().dueUs(period) - clock_->now();
    return std::chrono::microseconds(std::clamp<int64_t>(wait, 1000, 20000));
  }

  // Paused, black or nothing loaded: deliver at the output rate.
  void freeRunLocked(std::unique_lock<std::mutex>& lk, double period, int64_t periodUs) {
    FreeRun& run = presenter_.freeRun();
    int64_t due = run.nextUs;
    int64_t now = clock_->now();
    if (due == 0 || due < now - 10 * periodUs) due = now;
    if (due > now) {
      lk.unlock();
      clock_->sleepUntil(due, std::chrono::milliseconds(20));
      lk.lock();
      return;
    }
    run.nextUs = due + periodUs;
    if (empty_ || (core_.state() == eMS_Paused && !black_ && !current_)) return;
    if (!black_ && bypassLocked()) return;
    // Silence is counted on a time line of its own so that the samples per picture keep
    // the exact rate (1601 and 1602 alternating at 29.97).
    double silenceTime = static_cast<double>(run.count++) * period;
    deliverLocked(lk, black_ ? nullptr : current_.get(), silenceTime, period, true);
  }

  // Running and anchored: waits for the tick that is due, takes its picture and delivers it.
  void presentTickLocked(std::unique_lock<std::mutex>& lk, double period, int64_t periodUs) {
    Schedule& schedule = presenter_.schedule();
    int64_t due = schedule.dueUs(period);
    int64_t now = clock_->now();
    if (due > now) {
      uint64_t s = serial_;
      lk.unlock();
      clock_->sleepUntil(due, std::chrono::milliseconds(20));
      lk.lock();
      if (s != serial_) anchored_ = false;
      return;
    }
    double srcPeriod = srcRate_q_.num > 0 ? av_q2d(av_inv_q(srcRate_q_)) : period;
    bool advanced = takeDuePicturesLocked(schedule.tickTime(period), srcPeriod, now);
    // Following the live end may have anchored the schedule again on the newest picture.
    double tickTime = schedule.tickTime(period);
    if (!advanced && pictures_.empty() && !nothingDueLocked(lk, due, tickTime, srcPeriod, periodUs)) return;
    if (!current_) {
      presenterCv_.wait_for(lk, std::chrono::milliseconds(20));
      return;
    }
    if (bypassLocked()) return;
    // Out point reached.
    if (userOut_ > userIn_ && current_->time >= userOut_) {
      if (loop_) {
        seekLocked(userIn_);
      } else {
        core_.setState(eMS_Paused);
      }
      return;
    }
    deliverLocked(lk, current_.get(), tickTime, period, false, schedule.speed);
    schedule.advance();
    rebuildStepLocked(period);
  }

  // Takes every picture due by `tickTime` (the last one is shown, the others count as
  // skipped). Whether the picture shown changed.
  bool takeDuePicturesLocked(double tickTime, double srcPeriod, int64_t now) {
    while (!pictures_.empty() && pictures_.front().serial != serial_) pictures_.pop_front();
    bool advanced = false;
    int taken = 0;
    while (!pictures_.empty() && pictures_.front().time <= tickTime + srcPeriod / 2) {
      takePictureLocked(std::move(pictures_.front()));
      pictures_.pop_front();
      advanced = true;
      ++taken;
    }
    if (followLive_ && pictures_.size() >= 2) {
      // Following the live end with pictures waiting: the schedule has fallen behind the
      // writer (the burst decoded after a seek, or a stall). Jump to the newest so the lag
      // comes back to what the pipeline itself takes.
      taken += static_cast<int>(pictures_.size());
      for (Picture& p : pictures_) takePictureLocked(std::move(p));
      pictures_.clear();
      advanced = true;
      presenter_.schedule().anchor(now, current_->time, current_->captureUs);
      dropSoundsBeforeLocked(current_->time);
    }
    if (taken > 1) skipped_ += static_cast<uint64_t>(taken - 1);
    if (advanced) {
      readerCv_.notify_all();
      if (current_->captureUs > 0) {
        lagUs_ = now - current_->captureUs;
        lagAtUs_ = now;
      }
    }
    return advanced;
  }

  // Makes `next` the picture on air. The stored packets of a picture replaced before it left
  // (skipped to keep up) go out with the next one, so a copy of the stream misses none.
  void takePictureLocked(Picture&& next) {
    if (current_ && current_->coded && next.coded && current_->serial == next.serial) {
      auto& mine = current_->coded->packets;
      auto& theirs = next.coded->packets;
      mine.insert(mine.end(), std::make_move_iterator(theirs.begin()), std::make_move_iterator(theirs.end()));
      theirs = std::move(mine);
    }
    current_ = std::make_shared<Picture>(std::move(next));
  }

  // No new picture for the tick due at `due`. Whether to deliver the tick with the picture
  // already shown; false when the tick waits (a picture is about to come) or the source ended.
  bool nothingDueLocked(std::unique_lock<std::mutex>& lk, int64_t due, double tickTime, double srcPeriod,
                        int64_t periodUs) {
    bool behind = !current_ || current_->time + srcPeriod / 2 < tickTime;
    if (ended_ && behind) {
      handleEnd(lk);
      return false;
    }
    if (behind && followLive_) {
      // At the live end the lag is what the pipeline takes: wait for the next picture and,
      // after a real stall, count again from it instead of rushing through what piled up.
      presenterCv_.wait_for(lk, std::chrono::milliseconds(5));
      if (!pictures_.empty() && pictures_.front().serial == serial_) {
        int64_t late = clock_->now() - due;
        if (late > 3 * periodUs) {
          int64_t wall = clock_->now();
          presenter_.schedule().anchor(wall, pictures_.front().time, pictures_.front().captureUs);
        }
      }
      return false;
    }
    if (behind && clock_->now() - due < periodUs / 2) {
      // A picture a little late keeps its tick.
      presenterCv_.wait_for(lk, std::chrono::milliseconds(2));
      return false;
    }
    // Nothing for this tick (a hole in the buffer, a slow disk): the output keeps its
    // cadence with the picture it has and the schedule stands, so the delay after the
    // hole is the delay before it.
    if (behind && current_) ++repeated_;
    return true;
  }

  // End of a file: loop to the in-point, or hold the last picture, paused.
  void handleEnd(std::unique_lock<std::mutex>&) {
    if (loop_ && !isBuffer_) {
      seekLocked(userIn_);
      return;
    }
    if (isBuffer_) {
      // The writer stopped: hold the last picture.
      ended_ = true;
    }
    core_.setState(eMS_Paused);
  }

  // Builds and delivers one output frame: the picture (or black), the audio of the period
  // starting at `time`, mapped, gained and metered. Called with m_ held; delivery runs
  // without it.
  // A held picture (a dump waiting for its new place) keeps the sound of its own serial and
  // leaves the queued sound of the new place alone.
  void deliverLocked(std::unique_lock<std::mutex>& lk, Picture* pic, double time, double period, bool silent,
                     double speed = 1.0, bool held = false) {
    const OutputLayout layout{outVideo_,   sourceVideoProps(), outAudio_, black_ ? 0 : srcChannels_,
                              srcWidth_,   srcHeight_,         channelMap_};
    std::deque<Sound> none;
    std::shared_ptr<Frame> frame = held ? presenter_.compose(pic, none, *holdSerial_, silent, layout, time, period, speed)
                                        : presenter_.compose(pic, sounds_, serial_, silent, layout, time, period, speed);
    // The sound queue has room again.
    if (!silent && layout.sourceChannels > 0) readerCv_.notify_all();
    if (!frame) return;
    frame->speed = speed;
    // The stored packets leave with the picture's first frame only; a picture shown again
    // (paused, held, repeated) says where it came from and brings none, which a copy of the
    // stream tells apart from black.
    if (pic && pic->coded) {
      frame->coded = std::move(pic->coded);
    } else if (pic && pic->streams) {
      auto none = std::make_shared<CodedMedia>();
      none->streams = pic->streams;
      frame->coded = std::move(none);
    }
    if (pic) {
      position_ = pic->time;
      if (pic->serial == serial_) hasPos_ = false;
    }
    lk.unlock();
    core_.deliver(frame);
    lk.lock();
  }

  std::shared_ptr<Clock> clock_;
  std::shared_ptr<AudioTrack> track_;

  std::mutex threadMutex_;
  std::thread readerThread_, presenterThread_;
  bool started_ = false;

  // Everything below is guarded by m_.
  std::mutex m_;
  std::condition_variable readerCv_, presenterCv_;
  bool quit_ = false;
  std::map<std::string, std::string> props_;
  std::vector<int> channelMap_;
  bool recalcOnOpen_ = false;
  std::string path_;
  bool loop_ = false, black_ = false, empty_ = true, isBuffer_ = false;
  sbe::IndexView index_;
  double userIn_ = 0, userOut_ = 0, fileDuration_ = 0;
  uint64_t serial_ = 0;
  bool wantOpen_ = false, wantSeek_ = false;
  double seekPos_ = 0;
  std::string openError_;
  std::unique_ptr<DelayBufferReader> reader_;
  std::atomic<bool> storableAsItComes_{false};
  std::deque<Picture> pictures_;
  std::deque<Sound> sounds_;
  bool ended_ = false;
  bool anchored_ = false;
  // Playing at the newest picture of a buffer being written: pictures waiting in the queue are
  // latency to drop, not material to show.
  bool followLive_ = false;
  std::optional<double> pendingLag_, alignLag_;
  double posOverride_ = 0, position_ = 0;
  bool hasPos_ = false;
  uint64_t skipped_ = 0;
  uint64_t audioDroppedBefore_ = 0;  // by the readers this player closed; under m_
  uint64_t decodedBefore_ = 0;       // pictures the readers this player closed decoded; under m_
  uint64_t repeated_ = 0;  // ticks that showed the previous picture again: nothing was due
  std::optional<int64_t> lagUs_;
  int64_t lagAtUs_ = 0;  // when the picture `lagUs_` was read from went out
  double bypassIn_ = -1, bypassOut_ = -1;  // "object::bypass"; -1 when none
  uint64_t bypassJumps_ = 0;
  std::optional<int64_t> targetLagUs_;  // "object::delay.target"
  double rebuildRate_ = 0.05;           // "object::delay.rebuild_percent" / 100
  struct DumpSpan {
    double fromTime, toTime;
    int64_t fromCaptureUs, toCaptureUs;
  };
  std::optional<DumpSpan> lastDump_;
  uint64_t dumps_ = 0;
  // Set from a dump until its new place is anchored: the serial of the picture held on air.
  std::optional<uint64_t> holdSerial_;
  std::shared_ptr<Picture> current_;
  // The schedule, the pace of free-running output, the audio mixer and the black picture;
  // the presenting thread's own, used with m_ held.
  Presenter presenter_;

  std::optional<M_VID_PROPS> outVideo_;
  AVRational outRate_{30000, 1001};
  std::optional<M_AUD_PROPS> outAudio_;
  int srcWidth_ = 0, srcHeight_ = 0, srcChannels_ = 0, srcRate_ = 0;
  AVRational srcRate_q_{0, 1};
};

}  // namespace

std::shared_ptr<MFile> MFileCreateWithClock(std::shared_ptr<Clock> clock) {
  return std::make_shared<FilePlayer>(clock ? std::move(clock) : Clock::system());
}

}  // namespace kv::media

std::shared_ptr<MFile> MFileCreate() { return kv::media::MFileCreateWithClock(kv::media::Clock::system()); }
