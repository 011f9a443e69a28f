#pragma once
// The writer's configuration: which format entry, which codecs, and the attribute values set
// on each, with the libraries' option tables describing what may be set. Plain data plus the
// catalogue of formats and attributes; no threads, no I/O. Internal to sdk/writer.

#include "sdk/MPlatform.h"
#include "sdk/internal/OptionAttributes.h"

#include <string>
#include <utility>
#include <vector>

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

// The attributes of a format entry (muxer and protocol options) or of an encoder (its private
// options and the generic codec options of its media type). Cached; stable references.
const std::vector<AttributeInfo>& formatAttributes(int entry);
const std::vector<AttributeInfo>& codecAttributes(const std::string& codecName);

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
