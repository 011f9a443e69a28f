#pragma once
// What may be set on an object, described from the libraries' option tables (AVOption) or by
// the object itself: the writer's formats and codecs, a capture device's demuxer, a playout
// device. Plain data and the checks on it; no stage depends on it being here.

#include "sdk/MPlatform.h"

#include <set>
#include <string>
#include <vector>

struct AVClass;

namespace kv::media {

// Description of one attribute, from an AVOption or from the object itself.
struct AttributeInfo {
  std::string name;
  std::string type;      // "option", "option_fixed", "bool", or the value type
  std::string help;
  std::string def;       // default as text
  std::string values;    // allowed values joined by ","
  const AVClass* owner = nullptr;  // class whose option this is; null for the object's own
  bool hidden = false;   // answered by name but not listed (read-only facts like "network")
  bool defReadable = true;  // the default text is accepted back as a value
};

// The settable options of any libavformat/libavdevice/libavcodec class carrying `requiredFlags`
// (e.g. a capture device's demuxer with AV_OPT_FLAG_DECODING_PARAM), described as above.
std::vector<AttributeInfo> optionAttributes(const AVClass* cls, int requiredFlags);
// Appends those of `cls` whose names are not in `seen` yet (and adds them to it), so that a
// list gathered from several classes names each option once.
void addOptionAttributes(std::vector<AttributeInfo>& list, std::set<std::string>& seen, const AVClass* cls,
                         int requiredFlags);
const AttributeInfo* findAttribute(const std::vector<AttributeInfo>& list, const std::string& name);
// One piece of an attribute's description (eMIT_Help, eMIT_Type, eMIT_Default, eMIT_Values).
MResult attributeInfoText(const AttributeInfo& info, int kind, std::string& text);

// Checks that `value` is accepted by the attribute; a failure names the attribute and value.
MResult validateValue(const AttributeInfo& info, const std::string& value);

}  // namespace kv::media
