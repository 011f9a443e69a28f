#pragma once
// Names and format tables of the live object: the test pattern's device, lines and formats,
// the input audio formats, and small parsers of property values.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sdk/MPlatform.h"
#include "sdk/live/LiveDevices.h"

extern "C" {
#include <libavutil/rational.h>
}

namespace kv::media {

inline const char* const kTestPatternName = "Test Pattern";
inline const char* const kPatternLines[2] = {"Bars", "Bars + noise"};
inline const char* const kToneLine = "1 kHz tone";

using FormatList = std::vector<std::pair<std::string, M_VID_PROPS>>;
using AudioFormatList = std::vector<std::pair<std::string, M_AUD_PROPS>>;

// The test pattern's formats: 720p and 1080i/p at 25, 29.97, 50 and 59.94.
FormatList patternFormats();
// Exact rate of a pattern format's dblRate (29.97 is 30000/1001, not 2997/100).
AVRational patternRate(double rate);
FormatList captureFormats(const std::vector<CaptureFormat>& formats);
// Input audio formats of every live device: 48 kHz with 2, 8 or 16 channels.
AudioFormatList inputAudioFormats();
// The output ("convert") tables, shared with the player.
FormatList outputVideoFormats();
AudioFormatList outputAudioFormats();

// Index of the entry of `list` that `props` names: its eVideoFormat when that entry has the
// same picture, else the first entry with the same size, rate and scan; -1 when none.
int matchVideoFormat(const FormatList& list, const M_VID_PROPS& props);

// A wait in seconds: "10", "2.5", "2.5s", "1500ms". Plain numbers of 100 or more are taken as
// milliseconds. Nothing for text that is not a time.
std::optional<double> parseWaitSeconds(const std::string& text);

}  // namespace kv::media
