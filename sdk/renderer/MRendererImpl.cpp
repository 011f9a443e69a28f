// The playout output: a source shown full screen on a chosen screen, or written to a V4L2
// video output device.

#include "sdk/MRenderer.h"

#include "platform/Log.h"
#include "sdk/internal/ListAttributes.h"
#include "sdk/internal/ObjectCore.h"
#include "sdk/preview/PreviewEngine.h"
#include "sdk/renderer/V4l2Output.h"

#include <QGuiApplication>
#include <QScreen>
#include <QThread>

#include <map>
#include <mutex>
#include <vector>

namespace kv::media {

namespace {

// Plays a source out to one chosen device, either a full-screen window through PreviewEngine or a
// V4L2 output through V4l2Output. The device list is built afresh on request and devices are
// chosen by their full name. DeviceSet only records the choice; ObjectStart copies it, closes
// whatever ran before and starts the matching path, so a new choice takes effect at the next
// start. Properties are kept as plain text, apart from the statistics, which come from the engine.
struct RendererDevice {
  std::string name;
  int screen = -1;         // index in QGuiApplication::screens(), or -1
  std::string v4l2Path;    // "/dev/videoN" for V4L2 outputs
};

// Screens come first, then V4L2 outputs, and a device's index is its place in this joint list. The
// name counts screens from 1 while the field counts from 0: screen 0 is listed as "Screen 1: ...".
// Without a Qt application there are no screens to ask for, and only V4L2 outputs are returned.
std::vector<RendererDevice> listDevices() {
  std::vector<RendererDevice> out;
  if (QGuiApplication::instance()) {
    const auto screens = QGuiApplication::screens();
    for (int i = 0; i < screens.size(); ++i) {
      RendererDevice d;
      d.name = "Screen " + std::to_string(i + 1) + ": " + screens[i]->name().toStdString();
      d.screen = i;
      out.push_back(d);
    }
  }
  for (const auto& [path, card] : v4l2OutputDevices()) {
    RendererDevice d;
    d.name = card + " (" + path + ")";
    d.v4l2Path = path;
    out.push_back(d);
  }
  return out;
}

// False as well when no Qt application exists, so callers then skip all widget work.
bool onUiThread() {
  return QGuiApplication::instance() && QThread::currentThread() == QGuiApplication::instance()->thread();
}

// Threads: start, close and the state are called from one thread at a time (the window's
// user-interface thread; a screen output can start only there), and only they touch v4l2_ and
// the engine's screen binding. mutex_ guards the chosen device, its parameters and the
// properties. The pictures travel on the engine's and the V4L2 output's own threads.
class RendererObject final : public WithObjectCore<MRenderer>,
                             public std::enable_shared_from_this<RendererObject> {
 public:
  RendererObject() : engine_("renderer") {}
  // Both outputs are stopped while all members still exist. The window itself is deleted by the
  // engine's destructor, so the last reference to a renderer with an open window has to be dropped
  // on the user-interface thread.
  ~RendererObject() override {
    engine_.stop();
    if (v4l2_) v4l2_->stop();
  }

  // IMDevice
  MResult DeviceGetCount(const std::string& kind, int& count) override {
    // Cleared before the check, so a refused kind leaves the caller with 0.
    count = 0;
    if (kind != "renderer") return MResult::Fail("the renderer has no devices of kind '" + kind + "'");
    count = static_cast<int>(listDevices().size());
    return MResult::Ok();
  }
  MResult DeviceGetByIndex(const std::string& kind, int index, std::string& name,
                           std::string& description) override {
    if (kind != "renderer") return MResult::Fail("the renderer has no devices of kind '" + kind + "'");
    // The list is taken anew on each call, so an index holds only until a screen or device is
    // added or removed.
    auto devices = listDevices();
    if (index < 0 || index >= static_cast<int>(devices.size()))
      return MResult::Fail("renderer device index " + std::to_string(index) + " out of range");
    name = devices[index].name;
    description = devices[index].screen >= 0 ? "full-screen output window" : "V4L2 video output";
    return MResult::Ok();
  }
  MResult DeviceSet(const std::string& kind, const std::string& name, const std::string& params) override {
    if (kind != "renderer") return MResult::Fail("the renderer has no devices of kind '" + kind + "'");
    if (name.empty()) return MResult::Fail("no playout device selected");
    for (const auto& d : listDevices()) {
      if (d.name == name) {
        // The lock covers just the copy, not the listing of devices. A name that matches nothing
        // leaves the earlier choice in place.
        std::lock_guard lock(mutex_);
        device_ = d;
        params_ = params;
        return MResult::Ok();
      }
    }
    return MResult::Fail("no playout device named \"" + name + "\"");
  }
  MResult DeviceGet(const std::string& kind, std::string& name, std::string& params, int& index) override {
    if (kind != "renderer") return MResult::Fail("the renderer has no devices of kind '" + kind + "'");
    std::lock_guard lock(mutex_);
    name = device_.name;
    params = params_;
    // Stays -1 when no device has been chosen or the chosen one is no longer listed; the name and
    // parameters are still returned.
    index = -1;
    auto devices = listDevices();
    for (size_t i = 0; i < devices.size(); ++i)
      if (devices[i].name == device_.name) index = static_cast<int>(i);
    return MResult::Ok();
  }
  // One page: the properties set on the renderer, each changeable as text.
  MResult DeviceShowProps(const std::string&, const std::string&, MAttributesPtr& props) override {
    std::vector<AttributeInfo> list;
    {
      std::lock_guard lock(mutex_);
      for (const auto& [k, v] : props_) {
        AttributeInfo a;
        a.name = k;
        a.type = "string";
        list.push_back(std::move(a));
      }
    }
    // The attribute page may outlive the renderer, so it holds a weak reference: it neither keeps
    // the output alive nor reaches a destroyed object. The names are a snapshot taken here, while
    // values are read from and written to the renderer at the time of each call.
    std::weak_ptr<RendererObject> weak = weak_from_this();
    props = std::make_shared<ListAttributes>(
        std::move(list),
        [weak](const std::string& name) {
          std::string v;
          if (auto self = weak.lock()) (void)self->PropsGet(name, v);  // unknown: an empty value
          return v;
        },
        [weak](const std::string& name, const std::string& value) {
          auto self = weak.lock();
          return self ? self->PropsSet(name, value) : MResult::Fail("the renderer is closed");
        });
    return MResult::Ok();
  }

  // IMObject
  MResult ObjectStart(const std::shared_ptr<IMObject>& source) override {
    if (!source) return MResult::Fail("the renderer needs a source object");
    // Working on a copy keeps mutex_ free during the slow start below. Both checks before the
    // close leave a running output untouched when they fail; errors after it leave the renderer
    // closed or in error.
    RendererDevice d;
    {
      std::lock_guard lock(mutex_);
      d = device_;
    }
    if (d.name.empty()) return MResult::Fail("no playout device selected");
    (void)ObjectClose();  // whatever was shown before goes first
    if (d.screen >= 0) {
      if (!onUiThread()) return MResult::Fail("screen outputs start on the user-interface thread");
      const auto screens = QGuiApplication::screens();
      // Screens can be unplugged between DeviceSet and the start. With index 1 chosen and one
      // screen left, 1 >= 1 fails here instead of reading past the list.
      if (d.screen >= screens.size()) return MResult::Fail("screen \"" + d.name + "\" is no longer connected");
      // The window comes before the source, so the converter has a target and a size from the
      // first picture on.
      if (MResult r = engine_.showOnScreen(screens[d.screen], d.name); r.failed()) return r;
      // The engine starts with sound off by default. Turning it on before start() lets start() see
      // the flag and open the audio output.
      engine_.setEnable(true, true);
      if (MResult r = engine_.start(source); r.failed()) {
        // The window is already on screen at this point and would otherwise stay there, black,
        // with no source.
        engine_.unbind();
        return r;
      }
    } else {
      // Held locally until it has started, so v4l2_ is set only for an output that started
      // successfully.
      auto out = std::make_unique<V4l2Output>(d.v4l2Path);
      if (MResult r = out->start(source); r.failed()) {
        core_.setState(eMS_Error);
        return r;
      }
      v4l2_ = std::move(out);
    }
    kv::log::info("renderer", "output to " + d.name);
    core_.setState(eMS_Running);
    return MResult::Ok();
  }
  // May be called when nothing is running, as ObjectStart does. The engine stops first, which
  // joins the converter thread before the window it draws for is deleted. Widgets may be deleted
  // only on the user-interface thread, so a close from elsewhere ends the pictures but leaves the
  // window.
  MResult ObjectClose() override {
    engine_.stop();
    if (onUiThread()) engine_.unbind();
    if (v4l2_) {
      v4l2_->stop();
      v4l2_.reset();
    }
    core_.setState(eMS_Closed);
    return MResult::Ok();
  }
  MResult ObjectStateGet(eMState& state) override {
    state = core_.state();
    // A V4L2 output can fail on its own thread long after the start succeeded. The failure is
    // picked up when the state is asked for; the stored state remains eMS_Running.
    if (state == eMS_Running && v4l2_ && v4l2_->failed()) state = eMS_Error;
    return MResult::Ok();
  }
  MResult ObjectFrameGet(MFramePtr& frame, const std::string&) override {
    frame = engine_.lastFrame();
    return frame ? MResult::Ok() : MResult::Fail("no frame shown yet");
  }

  // IMProps: stored as given; statistics of the screen output are read through.
  MResult PropsSet(const std::string& name, const std::string& value) override {
    if (name.empty()) return MResult::Fail("empty property name");
    std::lock_guard lock(mutex_);
    props_[name] = value;
    return MResult::Ok();
  }
  MResult PropsGet(const std::string& name, std::string& value) override {
    // Statistics bypass props_ and need no mutex_, since the engine has its own lock. The search
    // at position 0 matches only names that begin with the prefix.
    if (name.rfind("stat::", 0) == 0) return engine_.getProp(name, value);
    std::lock_guard lock(mutex_);
    auto it = props_.find(name);
    if (it == props_.end()) return MResult::Fail("renderer property '" + name + "' is not set");
    value = it->second;
    return MResult::Ok();
  }

 private:
  PreviewEngine engine_;
  std::unique_ptr<V4l2Output> v4l2_;
  std::mutex mutex_;
  // An empty name means no device has been chosen yet.
  RendererDevice device_;
  std::string params_;
  std::map<std::string, std::string> props_;
};

}  // namespace

}  // namespace kv::media

// The object has to be owned by a shared_ptr, because DeviceShowProps takes a weak reference from
// it.
std::shared_ptr<MRenderer> MRendererCreate() { return std::make_shared<kv::media::RendererObject>(); }
