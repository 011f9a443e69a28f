// The MWriter object: configuration (formats, codecs, attributes, the configuration string)
// and the life of its stream sessions.

#include "sdk/MWriter.h"

#include "platform/Log.h"
#include "sdk/internal/FFmpeg.h"
#include "sdk/internal/ObjectCore.h"
#include "sdk/writer/StreamCopy.h"
#include "sdk/writer/StreamSession.h"
#include "sdk/writer/WriterConfig.h"

#include <algorithm>
#include <locale>
#include <sstream>
#include <cstdlib>
#include <mutex>

namespace kv::media::writer {

namespace {

// Configuration shared between the writer and the attribute sets it hands out, which stay
// bound to their section (a format set follows the format now selected).
struct SharedConfig {
  // No code here holds this and the writer's mutex_ together; they are taken one after the other,
  // so there is no lock order to keep.
  std::mutex mutex;
  WriterConfig config = defaultConfig();
};

bool sectionOf(const std::string& type, Section& s) {
  if (type == "format") s = Section::Format;
  else if (type == "format::video") s = Section::Video;
  else if (type == "format::audio") s = Section::Audio;
  else return false;
  return true;
}

// A view of one section's attributes that holds no values itself: each call looks the list up
// again under the shared lock, so after another codec or format is chosen the same object answers
// for the new one. An index or count got before such a change may no longer fit.
class SectionAttributes final : public IMAttributes {
 public:
  SectionAttributes(std::shared_ptr<SharedConfig> shared, Section s) : shared_(std::move(shared)), s_(s) {}

  MResult AttributesInfoGetCount(int& count) override {
    std::lock_guard lock(shared_->mutex);
    count = static_cast<int>(visible().size());
    return MResult::Ok();
  }
  MResult AttributesInfoGetByIndex(int index, std::string& name) override {
    std::lock_guard lock(shared_->mutex);
    // Indexes count the attributes that are not hidden, as AttributesInfoGetCount does; hidden
    // ones can still be reached by name.
    auto v = visible();
    if (index < 0 || index >= static_cast<int>(v.size()))
      return MResult::Fail("attribute index " + std::to_string(index) + " out of range");
    name = v[index]->name;
    return MResult::Ok();
  }
  MResult AttributesInfoGet(const std::string& name, int kind, std::string& text) override {
    std::lock_guard lock(shared_->mutex);
    const AttributeInfo* a = findAttribute(list(), name);
    text.clear();
    if (!a) return unknown(name);
    return attributeInfoText(*a, kind, text);
  }
  MResult AttributesHave(const std::string& name, bool& has, std::string& value) override {
    std::lock_guard lock(shared_->mutex);
    const AttributeInfo* a = findAttribute(list(), name);
    if (!a) {
      has = false;
      value.clear();
      return unknown(name);
    }
    // Reports what is explicitly set: an attribute left at its default has an empty value and has
    // = false, where AttributesStringGet would give the default. A hidden attribute shows its
    // default in both, whatever the configuration holds.
    value = a->hidden ? a->def : shared_->config.get(s_, name);
    has = !value.empty();
    return MResult::Ok();
  }
  MResult AttributesStringSet(const std::string& name, const std::string& value) override {
    std::lock_guard lock(shared_->mutex);
    const AttributeInfo* a = findAttribute(list(), name);
    if (!a) return unknown(name);
    // Checked before it is stored, so a refused value leaves the previous one in place.
    if (MResult r = validateValue(*a, value); r.failed()) return r;
    shared_->config.put(s_, name, value);
    return MResult::Ok();
  }
  MResult AttributesStringGet(const std::string& name, std::string& value) override {
    std::lock_guard lock(shared_->mutex);
    const AttributeInfo* a = findAttribute(list(), name);
    if (!a) {
      value.clear();
      return unknown(name);
    }
    value = a->hidden ? a->def : shared_->config.get(s_, name);
    if (value.empty()) value = a->def;
    return MResult::Ok();
  }
  MResult AttributesBoolGet(const std::string& name, bool& value) override {
    std::string text;
    // The lock is taken inside AttributesStringGet; taking it here as well would deadlock, since
    // the mutex is not recursive.
    if (MResult r = AttributesStringGet(name, text); r.failed()) {
      value = false;
      return r;
    }
    std::string t = text;
    std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return std::tolower(c); });
    // Words or a nonzero number count as true: "Yes", "1" and "0.5" do, while "0", "off" and an
    // empty text do not, as atof gives 0 for text that is not a number.
    value = t == "true" || t == "yes" || t == "on" || (!t.empty() && std::atof(t.c_str()) != 0.0);
    return MResult::Ok();
  }

 private:
  // Call with shared_->mutex held: the choice of list depends on the format and codecs now
  // selected.
  const std::vector<AttributeInfo>& list() const {
    const WriterConfig& c = shared_->config;
    if (s_ == Section::Format) return formatAttributes(c.entry);
    return codecAttributes(s_ == Section::Video ? c.videoCodec : c.audioCodec);
  }
  std::vector<const AttributeInfo*> visible() const {
    std::vector<const AttributeInfo*> out;
    for (const auto& a : list())
      if (!a.hidden) out.push_back(&a);
    return out;
  }
  MResult unknown(const std::string& name) const {
    return MResult::Fail("unknown attribute '" + name + "'");
  }

  std::shared_ptr<SharedConfig> shared_;
  Section s_;
};

// Threads: any caller's (the window's stream worker, the user-interface thread, the property
// editor), one start or close at a time. mutex_ guards the destination, the session pointer and
// the last session's counts; shared_->mutex the configuration, which the attribute sets handed
// out change too. The session is started and stopped outside mutex_ (a stop joins its thread,
// which may wait on the network), and runs its frames on its own thread.
class WriterObject final : public kv::media::WithObjectCore<MWriter> {
 public:
  // The session's callbacks hold a plain pointer to this object, so the session has to be stopped
  // before the members go away.
  ~WriterObject() override { (void)ObjectClose(); }

  // IMObject
  MResult ObjectStart(const std::shared_ptr<IMObject>& source) override {
    if (!source) return MResult::Fail("the writer needs a source object");
    std::string url;
    WriterConfig config;
    {
      std::lock_guard lock(mutex_);
      url = url_;
    }
    if (url.empty()) return MResult::Fail("no destination set (WriterNameSet)");
    {
      std::lock_guard lock(shared_->mutex);
      // The session gets its own copy: later changes through ConfigSet or an attribute set take
      // effect at the next start.
      config = shared_->config;
    }
    if (config.videoCodec.empty() || config.audioCodec.empty())
      return MResult::Fail("the configuration has no video or audio codec");
    // Encoding one stream needs the decoded frames and copying the other the stored packets,
    // in step with each other; the writer does one or the other for both.
    if ((config.videoCodec == kCopyCodec) != (config.audioCodec == kCopyCodec))
      return MResult::Fail("\"copy\" must be chosen for both video and audio, or for neither");
    (void)ObjectClose();  // a running session goes first
    // Everything that can be refused has been checked by now, so a bad configuration does not cost
    // the caller a session that is still running.
    auto session = std::make_shared<StreamSession>(url, std::move(config), ioTimeout_.load());
    session->onSent = [this](const MFramePtr& f) { core_.deliver(f); };
    session->onResumed = [this](double time, int64_t captureUs) {
      std::ostringstream position;
      // The classic locale also keeps digit grouping out of the capture time. A time of 12.5 s and
      // a capture time of 1700000000000000 us give "12.500000,1700000000000000".
      position.imbue(std::locale::classic());  // a point, whatever the user's locale
      position.setf(std::ios::fixed);
      position.precision(6);
      position << time << ',' << captureUs;
      const std::string where = position.str();
      {
        std::lock_guard lock(mutex_);
        ++resumes_;
        lastResume_ = where;
      }
      // Sent after mutex_ is released, so a handler called from here can read the writer's
      // properties, which lock it.
      core_.sendEvent("stream.resumed", where);
    };
    {
      std::lock_guard lock(mutex_);
      // Stored before the start, so that a state query or a close from another thread already
      // finds this session. The callbacks are set earlier still, before the session has a thread
      // to call them from.
      session_ = session;
    }
    session->start(source);
    return MResult::Ok();
  }
  MResult ObjectClose() override {
    std::shared_ptr<StreamSession> session;
    {
      std::lock_guard lock(mutex_);
      // Taking the pointer out under the lock leaves one caller to stop the session; a second
      // close finds none and returns Ok.
      session = std::move(session_);
      session_.reset();
      if (session) {
        // The counts are copied in the same locked step that detaches the session, so PropsGet
        // goes from the live figures to these without a gap.
        lastSent_ = session->framesSent();
        lastDropped_ = session->framesDropped();
      }
    }
    if (session) session->stop();
    return MResult::Ok();
  }
  MResult ObjectStateGet(eMState& state) override {
    std::lock_guard lock(mutex_);
    state = session_ ? session_->state() : eMS_Closed;
    return MResult::Ok();
  }
  MResult ObjectFrameGet(MFramePtr& frame, const std::string&) override { return core_.lastFrame(frame); }

  // IMProps
  MResult PropsSet(const std::string& name, const std::string& value) override {
    if (name == "io_timeout") {
      double s = std::atof(value.c_str());
      if (s <= 0) return MResult::Fail("io_timeout must be a positive number of seconds");
      // Handed to a session when it is created; a running one keeps the timeout it started with.
      ioTimeout_.store(s);
      return MResult::Ok();
    }
    return MResult::Fail("unknown or read-only writer property '" + name + "'");
  }
  MResult PropsGet(const std::string& name, std::string& value) override {
    std::lock_guard lock(mutex_);
    // The running session's own count, or the last one's after a close; a new session starts over,
    // unlike the resumes below, which add up across sessions.
    if (name == "stat::frames") value = std::to_string(session_ ? session_->framesSent() : lastSent_);
    else if (name == "stat::dropped") value = std::to_string(session_ ? session_->framesDropped() : lastDropped_);
    else if (name == "stat::message") value = session_ ? kv::log::RedactUrl(session_->message()) : std::string();
    else if (name == "io_timeout") value = std::to_string(ioTimeout_.load());
    // A copied stream's resumes at a key frame: how many, and where the last one landed (time
    // line position in seconds, capture time in us since the epoch); empty before the first.
    else if (name == "stat::copy.resumed") value = resumes_ ? std::to_string(resumes_) + "," + lastResume_ : std::string();
    else return MResult::Fail("unknown writer property '" + name + "'");
    return MResult::Ok();
  }

  // IMWriter
  MResult WriterNameSet(const std::string& url, const std::string& config) override {
    // An empty destination means stop and forget. ObjectClose locks mutex_ itself, so it has to
    // run before the lock is taken here.
    if (url.empty()) {
      (void)ObjectClose();
      std::lock_guard lock(mutex_);
      url_.clear();
      return MResult::Ok();
    }
    // The configuration goes first: if it does not parse, the old destination stays as well. A
    // running session is not touched by either; both are read at the next ObjectStart.
    if (!config.empty())
      if (MResult r = ConfigSetAll(config); r.failed()) return r;
    std::lock_guard lock(mutex_);
    url_ = url;
    return MResult::Ok();
  }
  MResult WriterNameGet(std::string& url) override {
    std::lock_guard lock(mutex_);
    // Callers see the redacted form; url_ keeps the full text that ObjectStart passes to the
    // session.
    url = kv::log::RedactUrl(url_);
    return MResult::Ok();
  }

  // IMConfig
  MResult ConfigGetCount(const std::string& type, int& count) override {
    Section s;
    if (!sectionOf(type, s)) return badType(type);
    if (s == Section::Format) {
      count = static_cast<int>(formatEntries().size());
    } else {
      std::lock_guard lock(shared_->mutex);
      // Codecs are counted for the format now selected, so a caller listing them chooses the
      // format first.
      count = static_cast<int>(codecsFor(shared_->config.entry, s).size());
    }
    return MResult::Ok();
  }
  MResult ConfigGetByIndex(const std::string& type, int index, std::string& name,
                           std::string& description) override {
    Section s;
    if (!sectionOf(type, s)) return badType(type);
    std::vector<std::string> names;
    if (s == Section::Format) {
      for (const auto& e : formatEntries()) names.push_back(e.name);
    } else {
      std::lock_guard lock(shared_->mutex);
      // Copied out, so the range check and the description below need no lock.
      names = codecsFor(shared_->config.entry, s);
    }
    if (index < 0 || index >= static_cast<int>(names.size()))
      return MResult::Fail(type + " index " + std::to_string(index) + " out of range");
    name = names[index];
    description = describe(s, index, name);
    return MResult::Ok();
  }
  MResult ConfigSet(const std::string& type, const std::string& value, MAttributesPtr& attributes) override {
    Section s;
    if (!sectionOf(type, s)) return badType(type);
    {
      std::lock_guard lock(shared_->mutex);
      WriterConfig& c = shared_->config;
      if (s == Section::Format) {
        // An exact match by findFormat is tried first, and the container name only when that gives
        // a negative index.
        int e = findFormat(value, "", {});
        if (e < 0) {
          // A container name alone: its first entry.
          const auto& entries = formatEntries();
          for (size_t i = 0; i < entries.size() && e < 0; ++i)
            if (value == entries[i].container) e = static_cast<int>(i);
        }
        if (e < 0) return MResult::Fail("unknown format '" + value + "'");
        c.selectFormat(e);
      } else {
        auto offered = codecsFor(c.entry, s);
        // The codec has to be one the selected format offers; a refusal changes nothing and leaves
        // the caller's attributes pointer as it was.
        if (std::find(offered.begin(), offered.end(), value) == offered.end())
          return MResult::Fail("codec '" + value + "' is not available for " + c.formatEntry().name);
        c.selectCodec(s, value);
      }
    }
    // Made outside the lock; it refers to the shared configuration and so sees the selection just
    // made.
    attributes = std::make_shared<SectionAttributes>(shared_, s);
    return MResult::Ok();
  }
  MResult ConfigGet(const std::string& type, std::string& value, MAttributesPtr& attributes) override {
    Section s;
    if (!sectionOf(type, s)) return badType(type);
    {
      std::lock_guard lock(shared_->mutex);
      const WriterConfig& c = shared_->config;
      value = s == Section::Format ? c.formatEntry().name : s == Section::Video ? c.videoCodec : c.audioCodec;
    }
    attributes = std::make_shared<SectionAttributes>(shared_, s);
    return MResult::Ok();
  }
  MResult ConfigGetAll(int flags, std::string& config) override {
    std::lock_guard lock(shared_->mutex);
    config = shared_->config.toString(flags != 0);
    return MResult::Ok();
  }
  MResult ConfigSetAll(const std::string& config) override {
    WriterConfig parsed;
    // Parsed into a separate object first, so an error leaves the current configuration whole, and
    // other threads see the old one or the new one but no mixture.
    if (MResult r = parseConfig(config, parsed); r.failed()) return r;
    std::lock_guard lock(shared_->mutex);
    shared_->config = std::move(parsed);
    return MResult::Ok();
  }

 private:
  static MResult badType(const std::string& type) {
    return MResult::Fail("unknown configuration type '" + type + "'");
  }
  // The index is used for formats only and must already be checked against formatEntries(). An
  // entry with container "flv" and protocol "rtmp" reads "flv over rtmp"; with an empty protocol
  // it reads "flv file".
  static std::string describe(Section s, int index, const std::string& name) {
    if (s == Section::Format) {
      const FormatEntry& e = formatEntries()[index];
      return std::string(e.container) + (*e.protocol ? std::string(" over ") + e.protocol : std::string(" file"));
    }
    if (name == kCopyCodec) return "the delay buffer's stream as stored, not encoded";
    const AVCodec* c = avcodec_find_encoder_by_name(name.c_str());
    // FFmpeg's long name where this build has the encoder, otherwise the codec's own name, so the
    // text is not empty for a named codec.
    return c && c->long_name ? c->long_name : name;
  }

  std::shared_ptr<SharedConfig> shared_ = std::make_shared<SharedConfig>();
  std::mutex mutex_;
  std::string url_;
  std::shared_ptr<StreamSession> session_;
  uint64_t lastSent_ = 0, lastDropped_ = 0;
  uint64_t resumes_ = 0;    // a copy's resumes at a key frame, every session; under mutex_
  std::string lastResume_;  // where the last one landed, as stat::copy.resumed gives it
  // In seconds. Atomic because PropsSet and ObjectStart use it without taking mutex_.
  std::atomic<double> ioTimeout_{10.0};
};

}  // namespace

}  // namespace kv::media::writer

std::shared_ptr<MWriter> MWriterCreate() {
  return std::make_shared<kv::media::writer::WriterObject>();
}
