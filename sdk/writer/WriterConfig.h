#pragma once
// The writer's configuration: which format entry, which codecs, and the attribute values set
// on each, with the libraries' option tables describing what may be set. Plain data plus the
// catalogue of formats and attributes; no threads, no I/O. Internal to sdk/writer.

#include "sdk/MPlatform.h"

#include <string>
#include <utility>
#include <vector>

struct AVClass;
struct AVCodec;
struct AVOutputFormat;

namespace kv::media::writer {

enum class Section { Format, Video, Audio };

struct FormatEntry {
  const char* name;       // list name shown to the operator
  const char* container;  // muxer name
  const char* protocol;   // scheme with "://", or "" for a plain file path
  bool network;
  std::vector<std::pair<std::string, std::string>> presets;  // format attributes set on selection
  std::vector<std::string> videoCodecs;                      // default first
  std::vector<std::string> audioCodecs;
};

// The fixed format list (documented in sdk/MWriter.h).
const std::vector<FormatEntry>& formatEntries();

// Description of one attribute, from an AVOption or from the writer itself.
struct AttributeInfo {
  std::string name;
  std::string type;      // "option", "option_fixed", "bool", or the value type
  std::string help;
  std::string def;       // default as text
  std::string values;    // allowed values joined by ","
  const AVClass* owner = nullptr;  // class whose option this is; null for the writer's own
  bool hidden = false;   // answered by name but not listed (read-only facts like "network")
  bool defReadable = true;  // the default text is accepted back as a value
};

// The attributes of a format entry (muxer and protocol options) or of an encoder (its private
// options and the generic codec options of its media type). Cached; stable references.
const std::vector<AttributeInfo>& formatAttributes(int entry);
const std::vector<AttributeInfo>& codecAttributes(const std::string& codecName);
// The settable options of any libavformat/libavdevice class carrying `requiredFlags` (e.g. a
// capture device's demuxer with AV_OPT_FLAG_DECODING_PARAM), described as above.
std::vector<AttributeInfo> optionAttributes(const AVClass* cls, int requiredFlags);
const AttributeInfo* findAttribute(const std::vector<AttributeInfo>& list, const std::string& name);
// One piece of an attribute's description (eMIT_Help, eMIT_Type, eMIT_Default, eMIT_Values).
MResult attributeInfoText(const AttributeInfo& info, int kind, std::string& text);

// Checks that `value` is accepted by the attribute; a failure names the attribute and value.
MResult validateValue(const AttributeInfo& info, const std::string& value);

using Values = std::vector<std::pair<std::string, std::string>>;  // in the order first set

struct WriterConfig {
  int entry = 1;  // UDP (MPEG-TS)
  Values format;
  std::string videoCodec;
  Values video;
  std::string audioCodec;
  Values audio;

  const FormatEntry& formatEntry() const { return formatEntries()[entry]; }
  // Selects a format entry: its presets, its default codecs with their presets.
  void selectFormat(int entry);
  // Selects a codec of the section (its presets replace the section's values).
  void selectCodec(Section s, const std::string& codec);
  Values& values(Section s);
  const Values& values(Section s) const;

  // Text of an attribute set in the section, or empty.
  std::string get(Section s, const std::string& name) const;
  // Sets (empty value: removes) without checks.
  void put(Section s, const std::string& name, const std::string& value);

  std::string toString(bool onlySet) const;
};

WriterConfig defaultConfig();

// Index of a format entry by list name or container name (with protocol when not empty).
int findFormat(const std::string& nameOrContainer, const std::string& protocol, const Values& attrs);

// Codecs that the format entry offers for the section, default first, each available here.
std::vector<std::string> codecsFor(int entry, Section s);

// Parses a configuration string into a complete configuration, checking every name and value.
MResult parseConfig(const std::string& text, WriterConfig& out);

// Splits text into key/value pairs (the string form's syntax only).
MResult tokenize(const std::string& text, Values& out);

}  // namespace kv::media::writer
