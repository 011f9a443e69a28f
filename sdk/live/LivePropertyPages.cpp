// The live object's property pages. Each attribute reads the selection when asked and applies a
// change at once through the object's own calls, so the page and the object never disagree.

#include <utility>
#include <vector>

#include "sdk/internal/FFmpeg.h"
#include "sdk/internal/ListAttributes.h"
#include "sdk/live/DeviceParams.h"
#include "sdk/live/LiveFormats.h"
#include "sdk/live/LiveObject.h"

extern "C" {
#include <libavutil/opt.h>
}

namespace kv::media {

// What a page builder hands to DeviceShowProps. The list is fixed when the page is opened, while
// get and set run later, whenever the page's holder calls them, so they look up the object's state
// again instead of using values from the opening.
struct LiveObject::PropertyPage {
  std::vector<AttributeInfo> list;
  ListAttributes::Getter get;
  ListAttributes::Setter set;
};

namespace {

AttributeInfo attribute(std::string name, std::string type, std::string def, std::string values, std::string help) {
  AttributeInfo a;
  a.name = std::move(name);
  a.type = std::move(type);
  a.def = std::move(def);
  a.values = std::move(values);
  a.help = std::move(help);
  return a;
}

// Answers a setter whose live object is gone. The getters return a plain string and so give an
// empty one in that case.
MResult closedObject() { return MResult::Fail("the live object is closed"); }

// The settable options of a capture device's demuxer, minus those the object sets itself.
void addDeviceOptions(std::vector<AttributeInfo>& list, const std::string& inputFormat,
                      std::initializer_list<const char*> setByObject) {
  // An empty or unknown format name adds no options; the caller gets a shorter page and no error.
  const AVInputFormat* f = inputFormat.empty() ? nullptr : av_find_input_format(inputFormat.c_str());
  if (!f) return;
  for (auto& a : optionAttributes(f->priv_class, AV_OPT_FLAG_DECODING_PARAM)) {
    bool ours = false;
    for (const char* name : setByObject) ours = ours || a.name == name;
    if (!ours) list.push_back(std::move(a));
  }
}

}  // namespace

// The caller holds mutex_. The member pointer picks which of the selection's parameter strings is
// parsed, so video and audio share this lookup. An option that is not in the string gives an empty
// value, not the device's default.
std::string LiveObject::deviceOptionLocked(std::string Selection::*params, const std::string& name) const {
  const auto options = parseParams(sel_.*params);
  const auto it = options.find(name);
  return it == options.end() ? std::string() : it->second;
}

// Reading the parameter string, changing one option and storing the result happen under one lock,
// so two setters at once cannot lose each other's change. The lock ends before restartSource is
// called, and the restart is asked for even when the value equals the stored one.
void LiveObject::setDeviceOption(std::string Selection::*params, const std::string& name, const std::string& value) {
  {
    std::lock_guard lock(mutex_);
    sel_.*params = withParam(sel_.*params, name, value);
  }
  restartSource();
}

MResult LiveObject::DeviceShowProps(const std::string& kind, const std::string& page, MAttributesPtr& props) {
  // Cleared first, so a refused call leaves the caller with null and not with an earlier page.
  props.reset();
  PropertyPage parts;
  // Kind and page are compared exactly, so "Video" is refused. The refusal must return at once,
  // since parts would otherwise reach ListAttributes with empty functions.
  if (kind == "video" && page == "device") parts = videoDevicePage();
  else if (kind == "video" && page == "stream") parts = videoFormatPage();
  else if (kind == "audio" && page == "device") parts = audioDevicePage();
  else if (kind == "audio" && page == "stream") parts = audioFormatPage();
  else return MResult::Fail("no property page \"" + page + "\" for " + kind);
  props = std::make_shared<ListAttributes>(std::move(parts.list), std::move(parts.get), std::move(parts.set));
  return MResult::Ok();
}

LiveObject::PropertyPage LiveObject::videoDevicePage() {
  // The page can outlive the live object: a weak pointer does not keep the object alive, and get
  // and set lock it anew on each call. weak_from_this gives an empty pointer unless a shared_ptr
  // already owns the object.
  std::weak_ptr<LiveObject> weak = weak_from_this();
  PropertyPage page;
  {
    std::lock_guard lock(mutex_);
    // May be null, which only the capture device branch has to test. When none of the branches
    // applies, the page has no attributes.
    const VideoEntry* entry = currentVideoLocked();
    if (sel_.videoDevice == kTestPatternName) {
      page.list.push_back(attribute("test_pattern.noise", "bool", "false", "true,false",
                                    "Moving noise over the whole picture, like a camera's: the encoder works as "
                                    "hard as on a real picture."));
    } else if (isUrlLocked()) {
      page.list.push_back(attribute("file::open_url.max_wait", "double", "10", "",
                                    "Seconds to wait for the source to open before trying again."));
      page.list.push_back(attribute("object::watch_dog.lock_maxtime", "double", "5", "",
                                    "Seconds without data after which the source counts as lost and is opened again."));
    } else if (entry && !entry->pattern) {
      // The capture device's own options, minus those the format and line choice set.
      addDeviceOptions(page.list, entry->device.inputFormat,
                       {"video_size", "framerate", "channel", "list_formats", "list_standards"});
    }
  }
  page.get = [weak](const std::string& name) -> std::string {
    auto self = weak.lock();
    if (!self) return {};
    std::lock_guard lock(self->mutex_);
    // The name alone decides where a value lives: "file::open_url.max_wait" and
    // "test_pattern.noise" are properties of the object, anything else is an option in
    // videoParams. Searching backwards from position 0 can match only at the start, so this is a
    // prefix test.
    if (name.find("::") != std::string::npos || name.rfind("test_pattern.", 0) == 0) return self->propLocked(name);
    return self->deviceOptionLocked(&Selection::videoParams, name);
  };
  page.set = [weak](const std::string& name, const std::string& value) -> MResult {
    auto self = weak.lock();
    if (!self) return closedObject();
    // Must sort names exactly as the getter does, or a value would be written to one place and
    // read from another. No lock is held here, because setDeviceOption takes mutex_ itself.
    if (name.find("::") != std::string::npos || name.rfind("test_pattern.", 0) == 0) {
      return self->PropsSet(name, value);
    }
    self->setDeviceOption(&Selection::videoParams, name, value);
    // Means that the option was stored and a restart asked for; setDeviceOption reports nothing
    // about whether the device took the value.
    return MResult::Ok();
  };
  return page;
}

LiveObject::PropertyPage LiveObject::videoFormatPage() {
  std::weak_ptr<LiveObject> weak = weak_from_this();
  PropertyPage page;
  std::string names;
  std::string current;
  {
    std::lock_guard lock(mutex_);
    const auto formats = inputVideoFormatsLocked();
    for (const auto& f : formats) names += (names.empty() ? "" : ",") + f.first;
    // The first format offered, published as the attribute's default. The one actually selected
    // comes from the getter.
    if (!formats.empty()) current = formats.front().first;
  }
  page.list.push_back(attribute("format", "option_fixed", current, names,
                                "The picture size, rate and scanning the device delivers."));
  page.get = [weak](const std::string&) -> std::string {
    auto self = weak.lock();
    if (!self) return {};
    std::lock_guard lock(self->mutex_);
    const auto formats = self->inputVideoFormatsLocked();
    // An index into a list that is built again on each call, so it is checked against the present
    // size; a negative or outgrown index reads as an empty name.
    const int i = self->sel_.videoFormat;
    return i >= 0 && i < static_cast<int>(formats.size()) ? formats[i].first : std::string();
  };
  page.set = [weak](const std::string&, const std::string& value) -> MResult {
    auto self = weak.lock();
    if (!self) return closedObject();
    M_VID_PROPS chosen{};
    bool found = false;
    {
      std::lock_guard lock(self->mutex_);
      // The properties are copied out under the lock and applied after it is released. If two
      // formats share a name, the first one counts.
      for (const auto& f : self->inputVideoFormatsLocked())
        if (!found && f.first == value) {
          chosen = f.second;
          found = true;
        }
    }
    if (!found) return MResult::Fail("the video source offers no format \"" + value + "\"");
    return self->FormatVideoSet(eMFT_Input, chosen);
  };
  return page;
}

LiveObject::PropertyPage LiveObject::audioDevicePage() {
  std::weak_ptr<LiveObject> weak = weak_from_this();
  PropertyPage page;
  std::string inputFormat;
  {
    std::lock_guard lock(mutex_);
    // Fills the device list on first use, so the page also works when nobody has listed the
    // devices before. If no name matches the selection, inputFormat stays empty and the page has
    // no options.
    if (audioDevices_.empty()) refreshAudioDevicesLocked();
    for (const auto& d : audioDevices_)
      if (d.name == sel_.audioDevice) inputFormat = d.inputFormat;
  }
  addDeviceOptions(page.list, inputFormat, {"sample_rate", "channels"});
  page.get = [weak](const std::string& name) -> std::string {
    auto self = weak.lock();
    if (!self) return {};
    std::lock_guard lock(self->mutex_);
    return self->deviceOptionLocked(&Selection::audioParams, name);
  };
  // Unlike the video page, this one has no object properties, so every name goes to audioParams.
  page.set = [weak](const std::string& name, const std::string& value) -> MResult {
    auto self = weak.lock();
    if (!self) return closedObject();
    self->setDeviceOption(&Selection::audioParams, name, value);
    return MResult::Ok();
  };
  return page;
}

LiveObject::PropertyPage LiveObject::audioFormatPage() {
  std::weak_ptr<LiveObject> weak = weak_from_this();
  PropertyPage page;
  std::string names;
  // This list does not depend on the object, as the setter below also asks for it without self, so
  // no mutex_ is taken here.
  const auto formats = inputAudioFormats();
  for (const auto& f : formats) names += (names.empty() ? "" : ",") + f.first;
  page.list.push_back(attribute("format", "option_fixed", formats.empty() ? std::string() : formats.front().first,
                                names, "The number of sound channels taken from the source (always 48 kHz)."));
  page.get = [weak](const std::string&) -> std::string {
    auto self = weak.lock();
    if (!self) return {};
    M_AUD_PROPS p{};
    int index = -1;
    std::string name;
    (void)self->FormatAudioGet(eMFT_Input, p, index, name);  // none set: an empty name
    return name;
  };
  page.set = [weak](const std::string&, const std::string& value) -> MResult {
    auto self = weak.lock();
    if (!self) return closedObject();
    // Goes through the same list the page was built from, so each name in the attribute's values
    // finds its properties here.
    for (const auto& f : inputAudioFormats())
      if (f.first == value) return self->FormatAudioSet(eMFT_Input, f.second);
    return MResult::Fail("no audio format \"" + value + "\"");
  };
  return page;
}

}  // namespace kv::media
