// The MPreview object: a PreviewEngine bound to a widget, with the SDK's preview calls.

#include "sdk/MPreview.h"

#include "sdk/internal/ObjectCore.h"
#include "sdk/preview/PreviewEngine.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace kv::media {

namespace {

// Adapts the MPreview calls to a PreviewEngine, which owns the widgets, the converter thread and
// the sound. Almost every call goes straight through; this class adds only the object state and
// the check that a plug-in can draw. Binding a window and starting a source are independent, so
// they may come in either order: frames that arrive with no widget bound are taken off the queue
// and not converted.
class PreviewObject final : public WithObjectCore<MPreview> {
 public:
  PreviewObject() : engine_("preview") {}
  ~PreviewObject() override { engine_.stop(); }

  MResult ObjectStart(const std::shared_ptr<IMObject>& source) override {
    MResult r = engine_.start(source);
    core_.setState(r.ok() ? eMS_Running : eMS_Error);
    return r;
  }
  // Only the source, the converter thread and the sound end here. The bound widget stays, so a
  // later ObjectStart shows its pictures in the same place.
  MResult ObjectClose() override {
    engine_.stop();
    core_.setState(eMS_Closed);
    return MResult::Ok();
  }
  MResult ObjectFrameGet(MFramePtr& frame, const std::string&) override {
    frame = engine_.lastFrame();
    return frame ? MResult::Ok() : MResult::Fail("no frame received yet");
  }

  MResult PropsSet(const std::string& name, const std::string& value) override {
    return engine_.setProp(name, value);
  }
  MResult PropsGet(const std::string& name, std::string& value) override {
    return engine_.getProp(name, value);
  }

  MResult PreviewWindowSet(const std::string&, QWidget* window) override { return engine_.bind(window); }
  MResult PreviewEnable(const std::string&, bool audio, bool video) override {
    engine_.setEnable(audio, video);
    return MResult::Ok();
  }
  MResult PreviewFullScreen(const std::string&, bool on, int monitor) override {
    return engine_.fullScreen(on, monitor);
  }
  MResult PreviewAudioVolumeSet(const std::string&, int, double volumeDb) override {
    engine_.setVolumeDb(volumeDb);
    return MResult::Ok();
  }

  // A null plug-in fails the cast and is refused like one of the wrong type. Adding the same
  // overlay twice succeeds but keeps one entry, so a single PluginsRemove takes it out.
  MResult PluginsAdd(const std::shared_ptr<IMObject>& plugin, int) override {
    auto overlay = std::dynamic_pointer_cast<PreviewOverlay>(plugin);
    if (!overlay) return MResult::Fail("this object cannot be plugged into a preview");
    engine_.addOverlay(overlay);
    return MResult::Ok();
  }
  MResult PluginsRemove(const std::shared_ptr<IMObject>& plugin) override {
    auto overlay = std::dynamic_pointer_cast<PreviewOverlay>(plugin);
    if (!overlay || !engine_.removeOverlay(overlay)) return MResult::Fail("the plug-in is not in this preview");
    return MResult::Ok();
  }

 private:
  PreviewEngine engine_;
};

}  // namespace

}  // namespace kv::media

std::shared_ptr<MPreview> MPreviewCreate() { return std::make_shared<kv::media::PreviewObject>(); }
