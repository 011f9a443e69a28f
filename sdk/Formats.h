#pragma once
// The broadcast formats a player converts its output to ("convert" formats). The list index
// is the format's number: the configuration stores it, so entries are only ever appended.

#include <string>
#include <vector>

#include "sdk/MPlatform.h"

namespace kv::media {

struct VideoFormatEntry {
  M_VID_PROPS props;   // props.eVideoFormat == the entry's index
  int rateNum = 0, rateDen = 1;  // exact frame rate (frames, not fields, per second)
  std::string name;
};

struct AudioFormatEntry {
  M_AUD_PROPS props;
  std::string name;
};

const std::vector<VideoFormatEntry>& OutputVideoFormats();
const std::vector<AudioFormatEntry>& OutputAudioFormats();

// Index of the entry matching `props`: by props.eVideoFormat when that is a valid index,
// otherwise by size, rate and scan; -1 when none matches.
int FindOutputVideoFormat(const M_VID_PROPS& props);
// Index of the entry with the same channels, rate and sample size; -1 when none.
int FindOutputAudioFormat(const M_AUD_PROPS& props);

// Display names for any format, listed or not ("1920x1080 29.97i", "48000 Hz 16 ch 24 bit").
std::string VideoFormatName(const M_VID_PROPS& props);
std::string AudioFormatName(const M_AUD_PROPS& props);

}  // namespace kv::media
