/*
 * Turns the selected source (test pattern, capture device, URL or file) into delivered frames and,
 * on request, a delay buffer recording. Selections and properties land in sel_; starting or
 * restarting builds the sound input and then the source from them. The source calls back: onFrame
 * swaps in captured sound, applies gain, and passes the frame to the recorder and then to core_,
 * while onPacket feeds the recorder packets to store unchanged. mutex_ guards the selection, the
 * device lists and the source, audioMutex_ the separate sound input, recMutex_ the recorder and
 * passthrough_. Methods ending in Locked expect mutex_ to be held.
 */
#include "sdk/live/LiveObject.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <sstream>

#include "platform/Log.h"
#include "platform/LogResult.h"
#include "sdk/internal/FFmpeg.h"
#include "sdk/internal/Frame.h"
#include "sdk/internal/PropertyText.h"
#include "sdk/live/DemuxSource.h"
#include "sdk/live/DeviceParams.h"
#include "sdk/live/LiveFormats.h"
#include "sdk/live/TestPatternSource.h"

namespace kv::media {

namespace {

const char* kLog = "live";

// Defaults of the properties the live object knows; PropsGet answers these when unset.
const std::map<std::string, std::string>& knownDefaults() {
  // propLocked falls back to this table too. A name that is neither set nor listed here makes
  // PropsGet fail.
  static const std::map<std::string, std::string> defaults = {
      {"object::mdelay.buffer_path", ""},
      {"object::mdelay.buffer_duration", "60"},
      {"object::mdelay.quality", "80"},
      {"object::mdelay.delete_on_close", "false"},
      {"object::mdelay.reset_on_open", "true"},
      {"object::mdelay.enabled", "false"},
      {"file::open_url.max_wait", "10"},
      {"object::watch_dog.lock_maxtime", "5"},
      {"test_pattern.noise", "false"},
  };
  return defaults;
}

// A source that is no device: a URL, or a file given by its full path.
bool namesStreamOrFile(const std::string& name) {
  if (isUrl(name)) return true;
  std::error_code ec;
  // The error_code overload answers false for a path that cannot be examined, where the other one
  // would throw. A relative path does not count as a file and is looked up as a device name.
  return !name.empty() && name[0] == '/' && std::filesystem::is_regular_file(name, ec);
}

}  // namespace

// The pattern and its tone are selected from the outset, so ObjectStart works without any
// DeviceSet and without a device scan.
LiveObject::LiveObject(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {
  sel_.videoDevice = kTestPatternName;
  sel_.videoLine = kPatternLines[0];
  sel_.audioDevice = kTestPatternName;
  sel_.audioLine = kToneLine;
  core_.setState(eMS_Closed);
}

LiveObject::~LiveObject() {
  (void)ObjectClose();
  // Destroying a std::thread that is still joinable ends the program.
  if (closer_.joinable()) closer_.join();
}

// ---------------------------------------------------------------------------------------------
// IMObject

MResult LiveObject::ObjectStart(const std::shared_ptr<IMObject>&) {
  {
    std::lock_guard lock(mutex_);
    // A second start succeeds and leaves the running capture alone.
    if (started_) return MResult::Ok();
    started_ = true;
    // Set before capture begins, because onFrame subtracts it to get a frame's time. restartSource
    // leaves it as it is, so frame times run on across a change of source.
    startUs_ = clock_->now();
    startCaptureLocked();
    // started_ is taken back, or the next ObjectStart would report success with no source there.
    // Only a missing source counts here; one whose start() failed is still in source_.
    if (!source_) {
      started_ = false;
      return MResult::Fail("the live source could not be created");
    }
    core_.setState(eMS_Running);
  }
  return MResult::Ok();
}

void LiveObject::startCaptureLocked() {
  // The sound input comes first, so that it is in place when the source delivers its first frame.
  // If it cannot start it is dropped, and frames keep the sound the source gave them. audioMutex_
  // is taken here inside mutex_; taking the two in the opposite order elsewhere could deadlock.
  auto audio = makeAudioLocked();
  if (audio && audio->start().failed()) audio.reset();
  {
    std::lock_guard lock(audioMutex_);
    audio_ = audio;
  }
  source_ = makeSourceLocked();
  if (source_) {
    // A failed start is logged and the source stays in source_, so that stopCapture still stops
    // it.
    MResult r = source_->start(this);
    if (r.failed()) kv::log::error(kLog, "live source not started: " + r.message);
  }
}

// Stops the pictures first (no frame asks for sound after that), then the sound.
void LiveObject::stopCapture() {
  std::unique_ptr<LiveSource> source;
  {
    std::lock_guard lock(mutex_);
    // Moving the pointer out under the lock leaves source_ empty, so a second stop finds nothing
    // to do, and stop() itself runs without mutex_ held. The sound input below is handled the same
    // way.
    source = std::move(source_);
  }
  if (source) source->stop();
  std::shared_ptr<ExternalAudio> audio;
  {
    std::lock_guard lock(audioMutex_);
    audio = std::move(audio_);
  }
  if (audio) audio->stop();
}

std::shared_ptr<ExternalAudio> LiveObject::makeAudioLocked() {
  // A network or file source brings its own sound; the test pattern's tone needs nothing.
  if (isUrlLocked() || sel_.audioDevice == kTestPatternName) return nullptr;
  // The list must have been filled before, as DeviceSet does when it accepts an audio device. A
  // name that is no longer listed gives no separate sound input.
  for (const auto& d : audioDevices_)
    if (d.name == sel_.audioDevice && !d.inputFormat.empty())
      return std::make_shared<ExternalAudio>(d, std::clamp(sel_.audioFormat.nChannels, 1, 16), clock_);
  return nullptr;
}

MResult LiveObject::ObjectClose() {
  {
    std::lock_guard lock(mutex_);
    // Cleared first, so that a restartSource running at the same time finds the object stopped and
    // does not bring up a new source.
    started_ = false;
  }
  stopCapture();
  // Waits until the recorder has stopped, unlike switching the property off, which leaves that to
  // closer_.
  stopRecording(true);
  {
    std::lock_guard lock(mutex_);
    // Recording has ended without PropsSet, so the stored value is brought into line; otherwise
    // PropsGet would go on answering "true".
    sel_.props["object::mdelay.enabled"] = "false";
  }
  {
    std::lock_guard lock(recMutex_);
    // These stream parameters belong to the source just stopped; a recording started later must
    // not be given them.
    passthrough_.reset();
  }
  core_.setState(eMS_Closed);
  return MResult::Ok();
}

MResult LiveObject::ObjectFrameGet(MFramePtr& frame, const std::string&) { return core_.lastFrame(frame); }

void LiveObject::restartSource() {
  {
    std::lock_guard lock(mutex_);
    // While stopped, a changed selection just waits in sel_ for the next ObjectStart.
    if (!started_) return;
  }
  stopCapture();
  {
    std::lock_guard lock(recMutex_);
    passthrough_.reset();
    // Frames of the new source are encoded until it declares itself storable as it is.
    if (recorder_) recorder_->setPassthrough(nullptr);
  }
  std::lock_guard lock(mutex_);
  // mutex_ was free while the old source stopped. In that time ObjectClose may have ended the
  // capture, or another start or restart may have put a source in place; either way there is
  // nothing left to do.
  if (!started_ || source_) return;
  startCaptureLocked();
}

std::unique_ptr<LiveSource> LiveObject::makeSourceLocked() {
  const int channels = std::clamp(sel_.audioFormat.nChannels, 0, 16);
  const auto formats = inputVideoFormatsLocked();
  // The index is clamped because a rescan can leave the device with fewer formats than when it was
  // chosen: index 5 of a list of 3 uses entry 2. A URL or file has no list and keeps the default
  // props.
  M_VID_PROPS fmt = formats.empty() ? M_VID_PROPS{} : formats[std::clamp(sel_.videoFormat, 0, static_cast<int>(formats.size()) - 1)].second;
  const VideoEntry* entry = currentVideoLocked();
  if (entry && entry->pattern) {
    TestPatternConfig cfg;
    cfg.width = fmt.nWidth;
    cfg.height = fmt.nHeight;
    // Gives the generator an exact fraction: 29.97 becomes 30000/1001.
    cfg.frameRate = patternRate(fmt.dblRate);
    cfg.interlaced = fmt.bInterlaced;
    // With an audio capture device chosen, its sound replaces the tone frame by frame.
    cfg.channels = channels;
    // Noise comes on by either route, the line "Bars + noise" or the property.
    cfg.noise = sel_.videoLine == kPatternLines[1] || parseBool(propLocked("test_pattern.noise")).value_or(false);
    return std::make_unique<TestPatternSource>(cfg, clock_);
  }
  DemuxSourceConfig cfg;
  cfg.channels = channels;
  // Both waits are read only when a source is built, so a change to them reaches the next source,
  // not the running one.
  cfg.openWaitSec = parseWaitSeconds(propLocked("file::open_url.max_wait")).value_or(10);
  cfg.stallSec = parseWaitSeconds(propLocked("object::watch_dog.lock_maxtime")).value_or(5);
  cfg.options = parseParams(sel_.videoParams);
  if (entry) {
    cfg.url = entry->device.url;
    cfg.inputFormat = entry->device.inputFormat;
    // A device's pictures are to be encoded for the buffer rather than stored as packets.
    cfg.allowPassthrough = false;
    // Screen capture formats are 0 x 0, meaning whatever the screen gives, so no size is asked
    // for.
    if (fmt.nWidth > 0 && fmt.nHeight > 0)
      cfg.options.emplace("video_size", std::to_string(fmt.nWidth) + "x" + std::to_string(fmt.nHeight));
    if (fmt.dblRate > 0) {
      // Turned back into a fraction for the option text: 29.97003 gives "30000/1001", 25.0 gives
      // "25/1".
      AVRational r = av_d2q(fmt.dblRate, 100000);
      cfg.options.emplace("framerate", std::to_string(r.num) + "/" + std::to_string(r.den));
    }
    const auto& lines = entry->device.lines;
    const auto it = std::find(lines.begin(), lines.end(), sel_.videoLine);
    // The lines were listed in V4L2 input order, so the position found is the input number: the
    // second line gives "1".
    if (entry->device.inputFormat == "v4l2" && it != lines.end())
      cfg.options.emplace("channel", std::to_string(it - lines.begin()));
  } else {
    // No entry means a stream or file, whose name is itself what gets opened.
    cfg.url = sel_.videoDevice;
  }
  return std::make_unique<DemuxSource>(cfg, clock_);
}

// ---------------------------------------------------------------------------------------------
// Frames from the capture thread

void LiveObject::onFrame(SourceFrame&& f) {
  {
    std::lock_guard lock(audioMutex_);
    // audioMutex_ is held while samples are taken, so stopCapture cannot remove the sound input in
    // between. Placeholder frames keep the sound they came with.
    if (audio_ && !f.placeholder) {
      // Captured sound is asked for in the same number of samples as the sound it replaces, so the
      // frame keeps its length; a frame without sound gets an amount set by its frame rate.
      f.audio = f.audio ? audio_->take(f.audio->nb_samples) : audio_->takePeriod(f.frameRate);
    }
  }
  M_ANC_DATA anc{};
  // Meters start at silence, so channels the frame does not have, or a frame without sound, do not
  // read 0 dB, which is full level.
  for (auto& v : anc.audOriginal.arrVUMeter) v = kSilenceDb;
  for (auto& v : anc.audOutput.arrVUMeter) v = kSilenceDb;
  // Gain and mute act before the buffer: the input level is what gets recorded.
  if (f.audio && f.audio->format == AV_SAMPLE_FMT_FLTP)
    track_->process(reinterpret_cast<float* const*>(f.audio->extended_data), f.audio->ch_layout.nb_channels,
                    f.audio->nb_samples, f.audio->sample_rate, anc);
  {
    std::lock_guard lock(recMutex_);
    // Has to come before the Frame is built below, which moves the picture and sound out of f.
    if (recorder_) recorder_->pushFrame(f);
  }
  M_VID_PROPS vp;
  if (!f.video) {
    // A stored picture nobody looks at, left undecoded: its size is the stream's.
    std::lock_guard lock(recMutex_);
    if (passthrough_ && passthrough_->video) {
      vp.nWidth = passthrough_->video->width;
      vp.nHeight = passthrough_->video->height;
      vp.dblRate = av_q2d(f.frameRate);
    }
  } else {
    vp.nWidth = f.video->width;
    vp.nHeight = f.video->height;
    vp.dblRate = av_q2d(f.frameRate);
    vp.bInterlaced = f.video->interlaced_frame != 0;
    // Display aspect from the picture's size and its pixels' shape (square when unknown).
    const AVRational sar = f.video->sample_aspect_ratio.num > 0 ? f.video->sample_aspect_ratio : AVRational{1, 1};
    // 1440x1080 with 4:3 pixels gives 5760:3240, reduced to 16:9. The products are taken in 64
    // bits, and 1000 limits the reduced terms.
    av_reduce(&vp.nAspectX, &vp.nAspectY, int64_t{f.video->width} * sar.num, int64_t{f.video->height} * sar.den, 1000);
  }
  M_AUD_PROPS ap;
  if (f.audio) {
    ap.nChannels = f.audio->ch_layout.nb_channels;
    ap.nSamplesPerSec = f.audio->sample_rate;
    ap.nBitsPerSample = 32;
  }
  // Seconds since ObjectStart: a capture time 2500000 us after startUs_ gives 2.5.
  const double time = static_cast<double>(f.captureTimeUs - startUs_) / 1e6;
  // Picture and sound are moved, not copied, so vp and ap had to be filled from f before this
  // line.
  auto frame = std::make_shared<Frame>(std::move(f.video), std::move(f.audio), f.captureTimeUs, time);
  frame->props.vidProps = vp;
  frame->props.audProps = ap;
  frame->props.ancData = anc;
  // Delivered with none of the object's three mutexes held, so whoever receives the frame can read
  // properties that need them.
  core_.deliver(frame);
}

// Kept even when nothing records, because startRecording hands it to a recorder created later. A
// running recorder is told at once.
void LiveObject::onPassthrough(std::shared_ptr<const PassthroughStreams> streams) {
  std::lock_guard lock(recMutex_);
  passthrough_ = streams;
  if (recorder_) recorder_->setPassthrough(streams);
}

void LiveObject::onPacket(const AVPacket* pkt, bool video, int64_t captureTimeUs, int generation) {
  // Packets that arrive while nothing records are dropped here. The lock also keeps a packet from
  // reaching a new recorder before startRecording has given it the stream parameters.
  std::lock_guard lock(recMutex_);
  if (recorder_) recorder_->pushPacket(pkt, video, captureTimeUs, generation);
}

void LiveObject::onSourceState(bool connected, const std::string& message) {
  core_.sendEvent(connected ? "source.connected" : "source.lost", message);
}

// ---------------------------------------------------------------------------------------------
// Recording

MResult LiveObject::startRecording() {
  RecorderOptions ro;
  {
    std::lock_guard lock(mutex_);
    ro.buffer.path = propLocked("object::mdelay.buffer_path");
    if (ro.buffer.path.empty()) return MResult::Fail("object::mdelay.buffer_path is not set");
    const std::string duration = propLocked("object::mdelay.buffer_duration");
    try {
      ro.buffer.durationSec = std::stod(duration);
    } catch (...) {
      return MResult::Fail("object::mdelay.buffer_duration is not a number: " + duration);
    }
    // Written with ! so that NaN is refused along with zero and negative durations.
    if (!(ro.buffer.durationSec > 0)) return MResult::Fail("object::mdelay.buffer_duration must be above 0");
    ro.buffer.resetOnOpen = parseBool(propLocked("object::mdelay.reset_on_open")).value_or(true);
    ro.buffer.deleteOnClose = parseBool(propLocked("object::mdelay.delete_on_close")).value_or(false);
    const std::string quality = propLocked("object::mdelay.quality");
    try {
      // Out-of-range numbers are limited, not refused: 95 becomes 80 and -5 becomes 0.
      ro.quality = std::clamp(std::stoi(quality), 0, 80);
    } catch (...) {
      kv::log::warning(kLog, "object::mdelay.quality is not a number (" + quality + "): 80 used");
      ro.quality = 80;
    }
    ro.audioChannels = std::clamp(sel_.audioFormat.nChannels, 0, 16);
    ro.clock = clock_;
  }
  std::error_code ec;
  const auto folder = std::filesystem::path(ro.buffer.path).parent_path();
  // An empty folder part means a bare file name, which is accepted without this check.
  if (!folder.empty() && !std::filesystem::is_directory(folder, ec))
    return MResult::Fail("the delay buffer's folder does not exist: " + folder.string());
  // A previous recording of this object may still be closing its buffer.
  if (closer_.joinable()) closer_.join();
  {
    std::lock_guard lock(recMutex_);
    // Already recording counts as success; the running recorder keeps the settings it was made
    // with.
    if (recorder_) return MResult::Ok();
  }
  // The buffer opens on the first frame, on the writer's thread; what can be known now is
  // checked now, so that a START that cannot record says so instead of showing RECORD.
  if (MResult r = DelayBufferWriter::CheckStorage(ro.buffer, expectedBitRate(ro)); r.failed()) {
    kv::log::error(kLog, "delay buffer not started: " + r.message);
    return r;
  }
  std::lock_guard lock(recMutex_);
  // Asked again because recMutex_ was free during the storage check, when another caller may have
  // set up a recorder.
  if (recorder_) return MResult::Ok();
  auto recorder = std::make_shared<BufferRecorder>(ro);
  recorder->start();
  // Streams the source declared earlier are passed on before recorder_ is set, so the first packet
  // finds the recorder prepared.
  if (passthrough_) recorder->setPassthrough(passthrough_);
  recorder_ = recorder;
  // Stays set after the recording stops, so that available time, losses and failure counts can
  // still be read.
  lastRecorder_ = recorder;
  kv::log::info(kLog, "delay buffer recording to " + ro.buffer.path);
  return MResult::Ok();
}

// What the recording will write per second at most: the encoder's ceiling for the picture
// last delivered (else the selected input format) and the sound's rate; 0 while neither is
// known (a network source not connected yet).
int64_t LiveObject::expectedBitRate(const RecorderOptions& ro) {
  M_VID_PROPS vp;
  MFramePtr last;
  M_AV_PROPS props;
  // The delivered picture is preferred because a URL or file has no format list to go by. The
  // selected format serves while no usable picture has come.
  if (core_.lastFrame(last).ok() && last && last->FrameAVPropsGet(props).ok()) vp = props.vidProps;
  if (vp.nWidth <= 0 || vp.nHeight <= 0 || !(vp.dblRate > 0)) {
    // Takes mutex_ itself, so it must be called without it; std::mutex cannot be locked twice by
    // one thread.
    std::lock_guard lock(mutex_);
    const auto formats = inputVideoFormatsLocked();
    if (!formats.empty()) vp = formats[std::clamp(sel_.videoFormat, 0, static_cast<int>(formats.size()) - 1)].second;
  }
  if (vp.nWidth <= 0 || vp.nHeight <= 0 || !(vp.dblRate > 0)) return 0;
  // Sound counts as 64000 bit/s a channel: 2 channels add 128000, 16 add 1024000.
  return RecordingVideoBitRateCeiling(vp.nWidth, vp.nHeight, vp.dblRate, ro.quality) + 64000LL * ro.audioChannels;
}

void LiveObject::stopRecording(bool wait) {
  std::shared_ptr<BufferRecorder> recorder;
  {
    std::lock_guard lock(recMutex_);
    // From here on onFrame and onPacket find no recorder, so nothing new reaches it while it is
    // being stopped.
    recorder = std::move(recorder_);
  }
  // An earlier close is waited for first: assigning a new thread to closer_ while it is joinable
  // would end the program. The thread started below holds its own reference, which keeps the
  // recorder alive until stop() returns.
  if (closer_.joinable()) closer_.join();
  if (!recorder) return;
  if (wait) {
    kv::log::ifFailed("live", "recorder stop", recorder->stop());
  } else {
    // Flushing the encoder and closing the buffer takes a moment; the caller (the user
    // interface) does not wait for it.
    closer_ = std::thread([recorder] { kv::log::ifFailed("live", "recorder stop", recorder->stop()); });
  }
}

// ---------------------------------------------------------------------------------------------
// IMProps

std::string LiveObject::propLocked(const std::string& name) const {
  auto it = sel_.props.find(name);
  if (it != sel_.props.end()) return it->second;
  auto d = knownDefaults().find(name);
  return d != knownDefaults().end() ? d->second : std::string();
}

MResult LiveObject::PropsSet(const std::string& name, const std::string& value) {
  if (name.empty()) return MResult::Fail("property name is empty");
  // PropsGet works these out from the recorder, so a stored value would never be seen.
  if (name == "object::mdelay.available" || name == "object::mdelay.error" || name == "object::mdelay.write_failures")
    return MResult::Fail(name + " is read-only");
  if (name == "object::mdelay.enabled" || name == "object::mdelay.reset_on_open" ||
      name == "object::mdelay.delete_on_close" || name == "test_pattern.noise") {
    if (!parseBool(value)) return MResult::Fail(name + ": not true or false: " + value);
  }
  if ((name == "file::open_url.max_wait" || name == "object::watch_dog.lock_maxtime") && !parseWaitSeconds(value))
    return MResult::Fail(name + ": not a time in seconds: " + value);
  if (name == "object::mdelay.enabled") {
    // parseBool has a value here, since the check above has already returned for any other text.
    const bool on = *parseBool(value);
    if (on) {
      // Runs before the property is stored, so a start that fails leaves the old value in place.
      // startRecording locks mutex_ itself, which is why it is not held yet.
      MResult r = startRecording();
      if (r.failed()) return r;
    } else {
      stopRecording(false);
    }
    std::lock_guard lock(mutex_);
    // Stored in one spelling, whichever form parseBool accepted.
    sel_.props[name] = on ? "true" : "false";
    return MResult::Ok();
  }
  std::string old;
  {
    std::lock_guard lock(mutex_);
    // Includes the default, so setting noise to "false" for the first time is no change and
    // restarts nothing. Names not in the table are stored as well, and PropsGet returns them
    // afterwards.
    old = propLocked(name);
    sel_.props[name] = value;
  }
  if (name == "object::mdelay.buffer_duration") {
    try {
      const double d = std::stod(value);
      std::lock_guard lock(recMutex_);
      // A running recording takes the new length without a restart. Text that is not a number is
      // left for startRecording to refuse.
      if (recorder_ && d > 0) recorder_->setDurationSec(d);
    } catch (...) {
    }
  }
  // Compares parsed values, so another spelling of the same setting does not interrupt capture.
  // The lock is released by now, as restartSource needs it.
  if (name == "test_pattern.noise" && parseBool(old) != parseBool(value)) restartSource();
  return MResult::Ok();
}

// Names answered from live state are handled first, then values that were set, then the defaults.
MResult LiveObject::PropsGet(const std::string& name, std::string& value) {
  if (name == "object::mdelay.available") {
    std::shared_ptr<BufferRecorder> r;
    {
      std::lock_guard lock(recMutex_);
      // The pointer is copied under the lock and the recorder asked after it is released, so a
      // slow answer does not keep onFrame waiting for recMutex_. The copy also keeps the recorder
      // alive meanwhile.
      r = lastRecorder_;
    }
    char text[32];
    // Seconds with three decimals; "0.000" when this object has not recorded yet.
    std::snprintf(text, sizeof text, "%.3f", r ? r->availableSeconds() : 0.0);
    value = text;
    return MResult::Ok();
  }
  if (name == "stat::input.stored_as_it_comes") {
    // Whether the source's packets go to the buffer as they come ("true") or its pictures are
    // encoded ("false": another codec, a device, the test pattern, or no source open yet).
    std::lock_guard lock(recMutex_);
    value = passthrough_ ? "true" : "false";
    return MResult::Ok();
  }
  if (name == "stat::input_lost" || name == "stat::input_losses" || name == "stat::input_lost_at" ||
      name == "stat::input_regained_at") {
    // The input as the recording saw it (times: capture clock, us since the epoch; 0 = never).
    std::shared_ptr<BufferRecorder> r;
    {
      std::lock_guard lock(recMutex_);
      r = lastRecorder_;
    }
    // Without any recording so far, a default state answers for all four names.
    const InputLossState loss = r ? r->inputLoss() : InputLossState{};
    if (name == "stat::input_lost") value = loss.lost ? "true" : "false";
    else if (name == "stat::input_losses") value = std::to_string(loss.losses);
    else if (name == "stat::input_lost_at") value = std::to_string(loss.lostAtUs);
    else value = std::to_string(loss.regainedAtUs);
    return MResult::Ok();
  }
  // What was lost on the way in, counted: items the recorder dropped (behind, or a picture it
  // could not convert) in this recording; sound samples the source drained from a FIFO grown
  // too long and pictures it could not convert; the separate sound input's samples dropped
  // (too many waiting) and missing (silence given instead) while it runs.
  if (name == "stat::recorder_dropped") {
    std::shared_ptr<BufferRecorder> r;
    {
      std::lock_guard lock(recMutex_);
      r = lastRecorder_;
    }
    value = std::to_string(r ? r->droppedItems() : 0);
    return MResult::Ok();
  }
  if (name == "stat::video.decoded") {
    // Pictures the source decoded: none while its packets are stored as they come and nobody
    // looks at them.
    std::lock_guard lock(mutex_);
    // stopCapture takes source_ away under this same lock, so the source cannot vanish during the
    // call. Between sources the answer is 0.
    value = std::to_string(source_ ? source_->decodedPictures() : 0);
    return MResult::Ok();
  }
  if (name == "stat::source_audio_dropped" || name == "stat::source_pictures_lost" ||
      name == "stat::external_audio_dropped" || name == "stat::external_audio_missing") {
    uint64_t n = 0;
    // The prefix decides which lock is needed: source_ belongs to mutex_, the sound input to
    // audioMutex_.
    if (name.rfind("stat::source_", 0) == 0) {
      std::lock_guard lock(mutex_);
      if (source_) n = name == "stat::source_audio_dropped" ? source_->droppedAudioSamples() : source_->lostPictures();
    } else {
      std::lock_guard lock(audioMutex_);
      if (audio_) n = name == "stat::external_audio_dropped" ? audio_->droppedSamples() : audio_->missingSamples();
    }
    value = std::to_string(n);
    return MResult::Ok();
  }
  // Why the recording cannot write its buffer now (it could not open it, or the disk is full or
  // failing), empty while it writes or does not record; and how many times writing failed.
  if (name == "object::mdelay.error" || name == "object::mdelay.write_failures") {
    std::shared_ptr<BufferRecorder> active, last;
    {
      std::lock_guard lock(recMutex_);
      active = recorder_;
      last = lastRecorder_;
    }
    // The error comes from the running recording only and is empty once it stops; the failure
    // count comes from the latest one, running or not.
    if (name == "object::mdelay.error") value = active ? active->lastError() : std::string();
    else value = std::to_string(last ? last->writeFailures() : 0);
    return MResult::Ok();
  }
  std::lock_guard lock(mutex_);
  auto it = sel_.props.find(name);
  if (it != sel_.props.end()) {
    value = it->second;
    return MResult::Ok();
  }
  auto d = knownDefaults().find(name);
  if (d == knownDefaults().end()) return MResult::Fail("unknown property: " + name);
  value = d->second;
  return MResult::Ok();
}

// ---------------------------------------------------------------------------------------------
// IMDevice

void LiveObject::refreshVideoDevicesLocked() {
  videoDevices_.clear();
  VideoEntry pattern;
  pattern.name = kTestPatternName;
  pattern.pattern = true;
  videoDevices_.push_back(pattern);
  for (auto& d : listVideoCaptureDevices()) {
    VideoEntry e;
    // The name is copied before the device is moved, which would leave d.name unspecified.
    e.name = d.name;
    e.device = std::move(d);
    videoDevices_.push_back(std::move(e));
  }
}

void LiveObject::refreshAudioDevicesLocked() {
  audioDevices_.clear();
  // The tone's inputFormat stays empty, which tells makeAudioLocked that there is no device to
  // open.
  CaptureDevice tone;
  tone.name = kTestPatternName;
  tone.lines = {kToneLine};
  audioDevices_.push_back(tone);
  for (auto& d : listAudioCaptureDevices()) audioDevices_.push_back(std::move(d));
}

// Null means the selected name is not in the list, which the rest of the class takes for a URL or
// file. The pointer holds only while mutex_ is held and the list is not rebuilt.
const LiveObject::VideoEntry* LiveObject::currentVideoLocked() const {
  for (const auto& e : videoDevices_)
    if (e.name == sel_.videoDevice) return &e;
  if (sel_.videoDevice == kTestPatternName) {
    // Before the first scan the list is empty, yet the default selection must still resolve to the
    // pattern.
    static const VideoEntry pattern{kTestPatternName, true, {}};
    return &pattern;
  }
  return nullptr;
}

bool LiveObject::isUrlLocked() const { return currentVideoLocked() == nullptr; }

std::vector<std::string> LiveObject::videoLinesLocked() const {
  const VideoEntry* e = currentVideoLocked();
  if (!e) return {};
  if (e->pattern) return {kPatternLines[0], kPatternLines[1]};
  return e->device.lines;
}

std::vector<std::string> LiveObject::audioLinesLocked() const {
  for (const auto& d : audioDevices_)
    if (d.name == sel_.audioDevice) return d.lines;
  // Lets the tone's line be found before any audio scan has filled the list.
  if (sel_.audioDevice == kTestPatternName) return {kToneLine};
  return {};
}

// sel_.videoFormat is an index into this list, so it means something only together with the
// selected device. A URL or file gives an empty list.
std::vector<std::pair<std::string, M_VID_PROPS>> LiveObject::inputVideoFormatsLocked() const {
  const VideoEntry* e = currentVideoLocked();
  if (!e) return {};
  if (e->pattern) return patternFormats();
  return captureFormats(e->device.formats);
}

MResult LiveObject::DeviceGetCount(const std::string& kind, int& count) {
  std::lock_guard lock(mutex_);
  count = 0;
  if (kind == "video") {
    // Counting devices rescans the hardware, so newly plugged ones show up here. DeviceGetByIndex
    // scans only when its list is empty, which keeps its indexes in step with the count last
    // given.
    refreshVideoDevicesLocked();
    count = static_cast<int>(videoDevices_.size());
  } else if (kind == "audio" || kind == "ext_audio") {
    refreshAudioDevicesLocked();
    count = static_cast<int>(audioDevices_.size());
  } else if (kind == "video::line-in") {
    count = static_cast<int>(videoLinesLocked().size());
  } else if (kind == "audio::line-in") {
    if (audioDevices_.empty()) refreshAudioDevicesLocked();
    count = static_cast<int>(audioLinesLocked().size());
  } else {
    return MResult::Fail("unknown device kind: " + kind);
  }
  return MResult::Ok();
}

MResult LiveObject::DeviceGetByIndex(const std::string& kind, int index, std::string& name, std::string& description) {
  std::lock_guard lock(mutex_);
  // Shared by the four kinds. On a bad index it fails and leaves both name and description as the
  // caller had them.
  auto pick = [&](const std::vector<std::string>& names) -> MResult {
    if (index < 0 || index >= static_cast<int>(names.size()))
      return MResult::Fail("no " + kind + " number " + std::to_string(index));
    name = names[index];
    description = name;
    return MResult::Ok();
  };
  if (kind == "video") {
    if (videoDevices_.empty()) refreshVideoDevicesLocked();
    std::vector<std::string> names;
    for (const auto& e : videoDevices_) names.push_back(e.name);
    MResult r = pick(names);
    // Index 0 is the pattern, which has no input format or URL to show and gets its own text
    // below.
    if (r.ok() && index > 0) description = videoDevices_[index].device.inputFormat + " " + videoDevices_[index].device.url;
    if (r.ok() && index == 0) description = "Built-in colour bars, time strip and 1 kHz tone";
    return r;
  }
  if (kind == "audio" || kind == "ext_audio") {
    if (audioDevices_.empty()) refreshAudioDevicesLocked();
    std::vector<std::string> names;
    for (const auto& d : audioDevices_) names.push_back(d.name);
    return pick(names);
  }
  if (kind == "video::line-in") return pick(videoLinesLocked());
  if (kind == "audio::line-in") return pick(audioLinesLocked());
  return MResult::Fail("unknown device kind: " + kind);
}

MResult LiveObject::DeviceSet(const std::string& kind, const std::string& name, const std::string& params) {
  {
    std::lock_guard lock(mutex_);
    if (kind == "video") {
      if (!listsLoaded_ || (!namesStreamOrFile(name) && !currentVideoLocked())) refreshVideoDevicesLocked();
      bool known = false;
      for (const auto& e : videoDevices_) known = known || e.name == name;
      if (!known && !namesStreamOrFile(name))
        return MResult::Fail("no video device named \"" + name + "\"");
      // Choosing the same device with the same params again keeps the chosen line and format.
      const bool same = sel_.videoDevice == name && sel_.videoParams == params;
      sel_.videoDevice = name;
      sel_.videoParams = params;
      if (!same) {
        // Read after sel_.videoDevice has changed, so these are the new device's lines. The old
        // line and format index referred to the previous device's lists and are reset to the first
        // entries.
        const auto lines = videoLinesLocked();
        sel_.videoLine = lines.empty() ? std::string() : lines[0];
        sel_.videoFormat = 0;
      }
      listsLoaded_ = true;
    } else if (kind == "audio" || kind == "ext_audio") {
      // Scans on each call, so a device plugged in since the last listing can be chosen by name.
      refreshAudioDevicesLocked();
      bool known = false;
      for (const auto& d : audioDevices_) known = known || d.name == name;
      if (!known) return MResult::Fail("no audio device named \"" + name + "\"");
      if (sel_.audioDevice != name) {
        sel_.audioDevice = name;
        const auto lines = audioLinesLocked();
        sel_.audioLine = lines.empty() ? std::string() : lines[0];
      }
      sel_.audioParams = params;
    } else if (kind == "video::line-in" || kind == "audio::line-in") {
      // The line must be one the currently selected device has, so the device is to be set before
      // its line.
      const auto lines = kind == "video::line-in" ? videoLinesLocked() : audioLinesLocked();
      if (std::find(lines.begin(), lines.end(), name) == lines.end())
        return MResult::Fail("the device has no line named \"" + name + "\"");
      (kind == "video::line-in" ? sel_.videoLine : sel_.audioLine) = name;
    } else {
      return MResult::Fail("unknown device kind: " + kind);
    }
  }
  // Outside the block above, because restartSource locks mutex_ itself. It runs even when the
  // selection is unchanged, so setting the same device again reopens the source.
  restartSource();
  return MResult::Ok();
}

MResult LiveObject::DeviceGet(const std::string& kind, std::string& name, std::string& params, int& index) {
  std::lock_guard lock(mutex_);
  index = -1;
  params.clear();
  auto find = [&](const std::vector<std::string>& names, const std::string& current) {
    // The selected name is reported even when it is not in the list, as with a URL; the index is
    // then -1 and the call still succeeds.
    name = current;
    auto it = std::find(names.begin(), names.end(), current);
    index = it == names.end() ? -1 : static_cast<int>(it - names.begin());
  };
  if (kind == "video") {
    if (videoDevices_.empty()) refreshVideoDevicesLocked();
    std::vector<std::string> names;
    for (const auto& e : videoDevices_) names.push_back(e.name);
    find(names, sel_.videoDevice);
    params = sel_.videoParams;
  } else if (kind == "audio" || kind == "ext_audio") {
    if (audioDevices_.empty()) refreshAudioDevicesLocked();
    std::vector<std::string> names;
    for (const auto& d : audioDevices_) names.push_back(d.name);
    find(names, sel_.audioDevice);
    params = sel_.audioParams;
  } else if (kind == "video::line-in") {
    find(videoLinesLocked(), sel_.videoLine);
  } else if (kind == "audio::line-in") {
    find(audioLinesLocked(), sel_.audioLine);
  } else {
    return MResult::Fail("unknown device kind: " + kind);
  }
  return MResult::Ok();
}

// ---------------------------------------------------------------------------------------------
// IMFormat

MResult LiveObject::FormatVideoGetCount(eMFormatType type, int& count) {
  // The output table does not depend on the selection, so no lock is needed. Any other type means
  // the input formats, which do.
  if (type == eMFT_Convert) {
    count = static_cast<int>(outputVideoFormats().size());
    return MResult::Ok();
  }
  std::lock_guard lock(mutex_);
  count = static_cast<int>(inputVideoFormatsLocked().size());
  return MResult::Ok();
}

MResult LiveObject::FormatVideoGetByIndex(eMFormatType type, int index, M_VID_PROPS& props, std::string& name) {
  std::vector<std::pair<std::string, M_VID_PROPS>> list;
  if (type == eMFT_Convert) {
    list = outputVideoFormats();
  } else {
    std::lock_guard lock(mutex_);
    list = inputVideoFormatsLocked();
  }
  if (index < 0 || index >= static_cast<int>(list.size()))
    return MResult::Fail("no video format number " + std::to_string(index));
  name = list[index].first;
  props = list[index].second;
  return MResult::Ok();
}

MResult LiveObject::FormatVideoSet(eMFormatType type, const M_VID_PROPS& props) {
  if (type == eMFT_Convert) {
    const auto list = outputVideoFormats();
    const int i = matchVideoFormat(list, props);
    if (i < 0) return MResult::Fail("no such output video format");
    std::lock_guard lock(mutex_);
    // Stores the table's entry rather than the caller's props, which may have held nothing but an
    // index. Capture is not restarted for an output format.
    convertVideo_ = list[i].second;
    convertVideoIndex_ = i;
    return MResult::Ok();
  }
  {
    std::lock_guard lock(mutex_);
    const auto list = inputVideoFormatsLocked();
    const int i = matchVideoFormat(list, props);
    if (i < 0)
      return MResult::Fail("the video source offers no format " + std::to_string(props.nWidth) + "x" +
                           std::to_string(props.nHeight) + " at " + std::to_string(props.dblRate) + " fps");
    // Choosing the current format again does not interrupt capture.
    if (i == sel_.videoFormat) return MResult::Ok();
    sel_.videoFormat = i;
  }
  restartSource();
  return MResult::Ok();
}

MResult LiveObject::FormatVideoGet(eMFormatType type, M_VID_PROPS& props, int& index, std::string& name) {
  std::lock_guard lock(mutex_);
  if (type == eMFT_Convert) {
    props = convertVideo_;
    index = convertVideoIndex_;
    const auto list = outputVideoFormats();
    name = index >= 0 && index < static_cast<int>(list.size()) ? list[index].first : std::string();
    return MResult::Ok();
  }
  const auto list = inputVideoFormatsLocked();
  // A URL or file brings its own format, so there is nothing to choose from; the outputs are
  // cleared before failing.
  if (list.empty()) {
    props = {};
    index = -1;
    name.clear();
    return MResult::Fail("the video source has no formats to choose from");
  }
  // The same clamp as in makeSourceLocked, so the format reported is the one a source would be
  // opened with.
  index = std::clamp(sel_.videoFormat, 0, static_cast<int>(list.size()) - 1);
  props = list[index].second;
  name = list[index].first;
  return MResult::Ok();
}

MResult LiveObject::FormatAudioGetCount(eMFormatType type, int& count) {
  count = static_cast<int>((type == eMFT_Convert ? outputAudioFormats() : inputAudioFormats()).size());
  return MResult::Ok();
}

MResult LiveObject::FormatAudioGetByIndex(eMFormatType type, int index, M_AUD_PROPS& props, std::string& name) {
  const auto list = type == eMFT_Convert ? outputAudioFormats() : inputAudioFormats();
  if (index < 0 || index >= static_cast<int>(list.size()))
    return MResult::Fail("no audio format number " + std::to_string(index));
  name = list[index].first;
  props = list[index].second;
  return MResult::Ok();
}

MResult LiveObject::FormatAudioSet(eMFormatType type, const M_AUD_PROPS& props) {
  if (type == eMFT_Convert) {
    const auto list = outputAudioFormats();
    int found = -1;
    // Stops at the first entry whose channels, rate and bits all agree.
    for (int i = 0; i < static_cast<int>(list.size()) && found < 0; ++i)
      if (list[i].second.nChannels == props.nChannels && list[i].second.nSamplesPerSec == props.nSamplesPerSec &&
          list[i].second.nBitsPerSample == props.nBitsPerSample)
        found = i;
    if (found < 0) return MResult::Fail("no such output audio format");
    std::lock_guard lock(mutex_);
    convertAudio_ = props;
    convertAudioIndex_ = found;
    return MResult::Ok();
  }
  // Any count from 1 to 16 is taken, not only the listed 2, 8 and 16.
  if (props.nChannels < 1 || props.nChannels > 16)
    return MResult::Fail("the live input takes 1 to 16 audio channels, not " + std::to_string(props.nChannels));
  {
    std::lock_guard lock(mutex_);
    // Only the channel count is compared, since rate and sample size are fixed below; asking for
    // the same count at another rate changes nothing and does not restart capture.
    if (sel_.audioFormat.nChannels == props.nChannels) return MResult::Ok();
    // Capture is always at 48 kHz (the buffer's rate); other rates are converted on input.
    sel_.audioFormat = {props.nChannels, 48000, 32};
  }
  restartSource();
  return MResult::Ok();
}

MResult LiveObject::FormatAudioGet(eMFormatType type, M_AUD_PROPS& props, int& index, std::string& name) {
  std::lock_guard lock(mutex_);
  if (type == eMFT_Convert) {
    props = convertAudio_;
    index = convertAudioIndex_;
    const auto list = outputAudioFormats();
    name = index >= 0 && index < static_cast<int>(list.size()) ? list[index].first : std::string();
    return MResult::Ok();
  }
  props = sel_.audioFormat;
  const auto list = inputAudioFormats();
  index = -1;
  // Used for counts outside the list: 6 channels give "6 ch 48 kHz" with index -1, while 8
  // channels take the list's name and index 1.
  name = std::to_string(props.nChannels) + " ch 48 kHz";
  for (int i = 0; i < static_cast<int>(list.size()); ++i)
    if (list[i].second.nChannels == props.nChannels) {
      index = i;
      name = list[i].first;
    }
  return MResult::Ok();
}

// ---------------------------------------------------------------------------------------------
// IMAudio

MResult LiveObject::AudioTracksGetCount(int& count) {
  count = 1;
  return MResult::Ok();
}

MResult LiveObject::AudioTrackGetByIndex(int index, std::shared_ptr<IMAudioTrack>& track) {
  if (index != 0) return MResult::Fail("the live object has one audio track (index 0)");
  // The caller shares the object that onFrame runs the sound through, so gain set on it acts on
  // the frames that follow.
  track = track_;
  return MResult::Ok();
}

}  // namespace kv::media

// The object comes back closed, with pattern and tone selected; capture begins with ObjectStart.
std::shared_ptr<MLive> MLiveCreate() { return std::make_shared<kv::media::LiveObject>(); }
