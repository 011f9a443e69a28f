/*
 * Carries frames from a source's thread to one destination through a bounded queue and a worker
 * thread. start() launches the worker and then subscribes; the sink feeds push(), while the worker
 * waits for a usable first frame, opens the output from what that frame says and loops until a
 * stop or a failed write. A failure before the header is out ends in eMS_Error, a later one in
 * eMS_Break. stop() joins the worker, so it must be called from another thread.
 */
#include "sdk/writer/StreamSession.h"

#include "platform/Log.h"
#include "sdk/internal/FFmpeg.h"
#include "sdk/internal/Frame.h"
#include "sdk/writer/StreamCopy.h"
#include "sdk/writer/StreamEncoder.h"
#include "sdk/writer/StreamOutput.h"
#include "platform/ThreadName.h"

extern "C" {
#include <libavutil/time.h>
}

#include <algorithm>
#include <cmath>

namespace kv::media::writer {

namespace {

constexpr const char* kLog = "writer";

}  // namespace

// The time-out has a floor of half a second: 0.2 becomes 500,000 microseconds, 10 becomes
// 10,000,000.
StreamSession::StreamSession(std::string url, WriterConfig config, double ioTimeoutSeconds)
    : url_(std::move(url)), config_(std::move(config)),
      ioTimeoutUs_(static_cast<int64_t>(std::max(0.5, ioTimeoutSeconds) * 1e6)) {}

StreamSession::~StreamSession() { stop(); }

// Meant to be called once per session: assigning to a thread that is still joinable ends the
// process, and after stop() the `stopping_` flag stays set, so a new worker would leave
// waitFirst() at once.
void StreamSession::start(const std::shared_ptr<IMObject>& source) {
  source_ = source;
  thread_ = std::thread([this] {
    platform::nameThisThread("kv-stream-out");
    run();
  });
  // The sink holds no strong reference to the session: stop() removes it before the session
  // goes away.
  gate_->session = this;
  // The lambda owns a share of the gate, so a late call still finds its mutex after the session is
  // gone. push() runs with the gate locked, which makes the lock order gate first, then `mutex_`.
  MFrameSink sink = [gate = gate_](const MFramePtr& f) {
    std::lock_guard lock(gate->mutex);
    if (gate->session) gate->session->push(f);
  };
  // A copy sends the stored packets: the source need not decode its pictures for it.
  sinkId_ = config_.videoCodec == kCopyCodec ? source->FrameSinkAddWithoutPictures(std::move(sink))
                                             : source->FrameSinkAdd(std::move(sink));
}

void StreamSession::stop() {
  if (auto src = source_.lock(); src && sinkId_) src->FrameSinkRemove(sinkId_);
  sinkId_ = 0;
  {
    std::lock_guard lock(gate_->mutex);
    gate_->session = nullptr;
  }
  source_.reset();
  if (!thread_.joinable()) return;
  // Grace time for the flush and trailer; after it every blocked call is interrupted.
  stopDeadlineUs_.store(av_gettime_relative() + 1500000);
  // The deadline goes in before the flag: interrupted() tests the flag first, and with the
  // deadline still 0 it would cut off a running write at once instead of granting the 1.5 seconds.
  stopping_.store(true);
  cv_.notify_all();
  thread_.join();
}

std::string StreamSession::message() const {
  std::lock_guard lock(mutex_);
  return message_;
}

void StreamSession::push(const MFramePtr& frame) {
  if (!frame) return;
  {
    std::lock_guard lock(mutex_);
    if (stopping_.load()) return;
    eMState s = state_.load();
    if (s == eMS_Error || s == eMS_Break) return;
    if (queue_.size() >= queueLimit_) {
      queue_.pop_front();
      if (s == eMS_Running) {
        dropped_.fetch_add(1);
        ++gapFrames_;
      }
    }
    queue_.push_back(frame);
  }
  cv_.notify_one();
}

// Until the header is out a stop interrupts at once, as there is nothing to flush yet; while
// running, blocked calls may go on until the deadline.
bool StreamSession::interrupted() const {
  return stopping_.load() && (state_.load() != eMS_Running || av_gettime_relative() > stopDeadlineUs_.load());
}

int StreamSession::interruptCallback(void* opaque) {
  return static_cast<StreamSession*>(opaque)->interrupted() ? 1 : 0;
}

void StreamSession::fail(eMState s, const std::string& message) {
  {
    std::lock_guard lock(mutex_);
    message_ = message;
    queue_.clear();
  }
  // The state changes after the message is stored, so a caller who sees the failure state can
  // already read its reason.
  state_.store(s);
  kv::log::warning(kLog, kv::log::RedactUrl(url_) + ": " + message);
}

// `wanted` runs with `mutex_` held, so it must be quick and must not call back into push() or
// message().
MFramePtr StreamSession::waitFirst(const std::function<bool(const Frame&)>& wanted) {
  while (true) {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return stopping_.load() || !queue_.empty(); });
    if (stopping_.load()) return nullptr;
    MFramePtr first = std::move(queue_.front());
    queue_.pop_front();
    const Frame* f = dynamic_cast<const Frame*>(first.get());
    if (f && wanted(*f)) return first;
  }
}

// `holder` and `frame` are the same object. onSent runs on the worker, so a slow hook delays
// encoding and lets the queue fill.
MResult StreamSession::send(StreamEncoder& encoder, StreamOutput& output, const MFramePtr& holder,
                            const Frame& frame) {
  if (MResult r = encoder.encode(frame, output); r.failed()) return r;
  sent_.fetch_add(1);
  if (onSent) onSent(holder);
  return MResult::Ok();
}

void StreamSession::runCopy() {
  const MFramePtr first = waitFirst([](const Frame& f) { return f.coded && f.coded->streams; });
  if (!first) return;
  // A reference into the first frame; `first` keeps it alive for the whole run, even after `next`
  // has moved on.
  const CodedStreams& streams = *static_cast<const Frame&>(*first).coded->streams;
  if (MResult r = checkCopyCarried(config_, streams); r.failed()) return fail(eMS_Error, r.message);
  {
    std::lock_guard lock(mutex_);
    // For example, 30000/1001 frames per second gives 59.94 and so 60, while 3 per second gives 6
    // and is raised to 8.
    queueLimit_ = static_cast<size_t>(std::max(8.0, std::ceil(2 * av_q2d(streams.frameRate))));
  }
  StreamOutput output(url_, config_, ioTimeoutUs_, {&StreamSession::interruptCallback, this});
  StreamCopy copy([] { return av_gettime_relative(); });
  copy.onResume = onResumed;
  kv::log::info(kLog, "opening " + kv::log::RedactUrl(url_) + " (" + config_.formatEntry().name + ", copying " +
                          avcodec_get_name(streams.video->codec_id) +
                          (streams.audio ? std::string(" and ") + avcodec_get_name(streams.audio->codec_id) : "") + ")");
  if (MResult r = copy.open(streams, output); r.failed()) {
    // An open that a stop interrupted is not reported as an error; the state stays eMS_Stopped.
    if (stopping_.load()) return;
    return fail(eMS_Error, r.message);
  }
  state_.store(eMS_Running);
  kv::log::info(kLog, "transmitting to " + kv::log::RedactUrl(url_));

  MFramePtr next = first;
  MResult r = MResult::Ok();
  while (true) {
    if (const Frame* fr = dynamic_cast<const Frame*>(next.get())) {
      r = copy.send(*fr, output);
      if (r.failed()) break;
      sent_.fetch_add(1);
      if (onSent) onSent(next);
    }
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return stopping_.load() || !queue_.empty(); });
    if (stopping_.load()) break;
    next = queue_.front();
    queue_.pop_front();
    // A frame dropped from the queue took its packets with it: the copy notices the gap in
    // their count and resumes at the next key frame.
    gapFrames_ = 0;
  }
  if (r.failed()) {
    if (!stopping_.load()) fail(eMS_Break, r.message);
    return;
  }
  output.finish();
  kv::log::info(kLog, "stopped " + kv::log::RedactUrl(url_) + ": " + std::to_string(sent_.load()) + " frames sent, " +
                          std::to_string(dropped_.load()) + " dropped, " + std::to_string(copy.resumes()) +
                          " resumes at a key frame, " + std::to_string(copy.blackPictures()) + " black pictures encoded");
}

void StreamSession::run() {
  if (config_.videoCodec == kCopyCodec) return runCopy();
  const MFramePtr first = waitFirst([](const Frame& f) { return f.video() != nullptr; });
  if (!first) return;
  const Frame& firstFrame = static_cast<const Frame&>(*first);

  StreamEncoder encoder(config_);
  if (MResult r = encoder.open(firstFrame); r.failed()) return fail(eMS_Error, r.message);
  {
    std::lock_guard lock(mutex_);
    queueLimit_ = static_cast<size_t>(std::max(8.0, std::ceil(2 * av_q2d(encoder.frameRate()))));
  }

  StreamOutput output(url_, config_, ioTimeoutUs_, {&StreamSession::interruptCallback, this});
  kv::log::info(kLog, "opening " + kv::log::RedactUrl(url_) + " (" + config_.formatEntry().name + ")");
  if (MResult r = output.open(encoder.video(), encoder.audio(), encoder.frameRate()); r.failed()) {
    if (stopping_.load()) return;
    return fail(eMS_Error, r.message);
  }
  state_.store(eMS_Running);
  kv::log::info(kLog, "transmitting to " + kv::log::RedactUrl(url_));

  MResult r = send(encoder, output, first, firstFrame);
  while (r.ok()) {
    MFramePtr next;
    int64_t gap = 0;
    {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [&] { return stopping_.load() || !queue_.empty(); });
      // Frames still queued at a stop are left unsent, which keeps the grace time for the flush
      // and the trailer.
      if (stopping_.load()) break;
      next = queue_.front();
      queue_.pop_front();
      // Frame and gap are taken under one lock so that they belong together. Drops come off the
      // front, so the gap lies just before `next`: with frames 1 to 3 dropped, frame 4 comes with
      // a gap of 3, and skip(3) moves the time on before it is encoded.
      gap = gapFrames_;
      gapFrames_ = 0;
    }
    if (gap > 0) encoder.skip(gap);
    if (const Frame* fr = dynamic_cast<const Frame*>(next.get())) r = send(encoder, output, next, *fr);
  }

  if (r.failed()) {
    // Stopping interrupts a blocked write on purpose; that is not a broken connection.
    if (!stopping_.load()) fail(eMS_Break, r.message);
    return;
  }
  // Orderly end: drain the encoders and close the stream properly (HLS writes its last
  // playlist here) within the grace time.
  if (encoder.flush(output).ok()) output.finish();
  kv::log::info(kLog, "stopped " + kv::log::RedactUrl(url_) + ": " + std::to_string(sent_.load()) +
                          " frames sent, " + std::to_string(dropped_.load()) + " dropped");
}

}  // namespace kv::media::writer
