/*
 * Holds the fixed tables of output video and audio formats and translates between a format's
 * properties, its index and its name. Each table is built on first use and then shared by
 * reference. The lookups go through the same tables, so an index they return can be used directly
 * on the vector. For video that index is also stored in the entry as eVideoFormat, which later
 * calls accept in place of a search.
 */
#include "sdk/Formats.h"

#include <cmath>
#include <cstdio>

namespace kv::media {
namespace {

VideoFormatEntry video(int index, const char* name, int w, int h, int rateNum, int rateDen, bool interlaced,
                       int ax, int ay) {
  VideoFormatEntry e;
  e.props.eVideoFormat = index;
  e.props.nWidth = w;
  e.props.nHeight = h;
  // The cast comes before the division to keep the fraction: 30000 / 1001 gives about 29.97, where
  // integer division would give 29. The exact pair is kept beside it in rateNum and rateDen.
  e.props.dblRate = static_cast<double>(rateNum) / rateDen;
  e.props.bInterlaced = interlaced;
  e.props.nAspectX = ax;
  e.props.nAspectY = ay;
  e.rateNum = rateNum;
  e.rateDen = rateDen;
  e.name = name;
  return e;
}

std::vector<VideoFormatEntry> makeVideo() {
  // Interlaced rates are frame rates: "1080i 59.94" carries 59.94 fields, 29.97 frames.
  std::vector<VideoFormatEntry> v;
  // The index is the table's size before the push, so the order of the calls below defines every
  // eVideoFormat. A row inserted in the middle would renumber all rows after it; a new one belongs
  // at the end, as the 720p rows 22 and 23 show.
  auto add = [&](const char* name, int w, int h, int n, int d, bool i, int ax, int ay) {
    v.push_back(video(static_cast<int>(v.size()), name, w, h, n, d, i, ax, ay));
  };
  add("NTSC 720x486 29.97i 4:3", 720, 486, 30000, 1001, true, 4, 3);        // 0
  add("NTSC 720x486 29.97i 16:9", 720, 486, 30000, 1001, true, 16, 9);      // 1
  add("PAL 720x576 25i 4:3", 720, 576, 25, 1, true, 4, 3);                  // 2
  add("PAL 720x576 25i 16:9", 720, 576, 25, 1, true, 16, 9);                // 3
  add("HD720 1280x720 50p", 1280, 720, 50, 1, false, 16, 9);                // 4
  add("HD720 1280x720 59.94p", 1280, 720, 60000, 1001, false, 16, 9);       // 5
  add("HD720 1280x720 60p", 1280, 720, 60, 1, false, 16, 9);                // 6
  add("HD1080 1920x1080 23.98p", 1920, 1080, 24000, 1001, false, 16, 9);    // 7
  add("HD1080 1920x1080 24p", 1920, 1080, 24, 1, false, 16, 9);             // 8
  add("HD1080 1920x1080 25p", 1920, 1080, 25, 1, false, 16, 9);             // 9
  add("HD1080 1920x1080 29.97p", 1920, 1080, 30000, 1001, false, 16, 9);    // 10
  add("HD1080 1920x1080 30p", 1920, 1080, 30, 1, false, 16, 9);             // 11
  add("HD1080 1920x1080 50i", 1920, 1080, 25, 1, true, 16, 9);              // 12
  add("HD1080 1920x1080 50p", 1920, 1080, 50, 1, false, 16, 9);             // 13
  add("HD1080 1920x1080 59.94p", 1920, 1080, 60000, 1001, false, 16, 9);    // 14
  add("HD1080 1920x1080 59.94i", 1920, 1080, 30000, 1001, true, 16, 9);     // 15
  add("HD1080 1920x1080 60i", 1920, 1080, 30, 1, true, 16, 9);              // 16
  add("HD1080 1920x1080 60p", 1920, 1080, 60, 1, false, 16, 9);             // 17
  add("UHD 3840x2160 25p", 3840, 2160, 25, 1, false, 16, 9);                // 18
  add("UHD 3840x2160 29.97p", 3840, 2160, 30000, 1001, false, 16, 9);       // 19
  add("UHD 3840x2160 50p", 3840, 2160, 50, 1, false, 16, 9);                // 20
  add("UHD 3840x2160 59.94p", 3840, 2160, 60000, 1001, false, 16, 9);       // 21
  add("HD720 1280x720 29.97p", 1280, 720, 30000, 1001, false, 16, 9);       // 22
  add("HD720 1280x720 25p", 1280, 720, 25, 1, false, 16, 9);                // 23
  return v;
}

std::vector<AudioFormatEntry> makeAudio() {
  std::vector<AudioFormatEntry> a;
  auto add = [&](int ch, int rate, int bits) {
    AudioFormatEntry e;
    e.props.nChannels = ch;
    e.props.nSamplesPerSec = rate;
    e.props.nBitsPerSample = bits;
    // The name is built from the properties, so all three must be filled in first.
    e.name = AudioFormatName(e.props);
    a.push_back(e);
  };
  // Entries 8 and 16 are the 16-channel 48 kHz formats the station plays out.
  add(1, 48000, 16);   // 0
  add(2, 48000, 16);   // 1
  add(4, 48000, 16);   // 2
  add(6, 48000, 16);   // 3
  add(8, 48000, 16);   // 4
  add(2, 44100, 16);   // 5
  add(2, 32000, 16);   // 6
  add(12, 48000, 16);  // 7
  add(16, 48000, 16);  // 8
  add(1, 48000, 24);   // 9
  add(2, 48000, 24);   // 10
  add(4, 48000, 24);   // 11
  add(6, 48000, 24);   // 12
  add(8, 48000, 24);   // 13
  add(2, 44100, 24);   // 14
  add(12, 48000, 24);  // 15
  add(16, 48000, 24);  // 16
  add(2, 48000, 32);   // 17
  add(16, 48000, 32);  // 18
  return a;
}

}  // namespace

const std::vector<VideoFormatEntry>& OutputVideoFormats() {
  // Built once, on the first call, and never changed afterwards, so references to the table and
  // its entries stay valid until static destruction.
  static const std::vector<VideoFormatEntry> v = makeVideo();
  return v;
}

const std::vector<AudioFormatEntry>& OutputAudioFormats() {
  static const std::vector<AudioFormatEntry> a = makeAudio();
  return a;
}

// An eVideoFormat inside the table wins outright, and size, rate and aspect are then not looked
// at. To search by properties a caller must set it out of range, such as -1; a zero selects entry
// 0. Returns -1 when nothing matches.
int FindOutputVideoFormat(const M_VID_PROPS& p) {
  const auto& v = OutputVideoFormats();
  if (p.eVideoFormat >= 0 && p.eVideoFormat < static_cast<int>(v.size())) return p.eVideoFormat;
  // The rate tolerance of 0.01 accepts rounded values yet keeps neighbours apart: 23.98 matches
  // 24000/1001 (off by about 0.004), while 24 does not (off by 0.024). An nAspectX of 0 accepts
  // any aspect and the first row wins, so 720x486 interlaced at 29.97 gives entry 0, the 4:3 one.
  for (const auto& e : v)
    if (e.props.nWidth == p.nWidth && e.props.nHeight == p.nHeight && e.props.bInterlaced == p.bInterlaced &&
        std::fabs(e.props.dblRate - p.dblRate) < 0.01 &&
        (p.nAspectX == 0 || (e.props.nAspectX == p.nAspectX && e.props.nAspectY == p.nAspectY)))
      return e.props.eVideoFormat;
  return -1;
}

int FindOutputAudioFormat(const M_AUD_PROPS& p) {
  const auto& a = OutputAudioFormats();
  // Channels and sample rate must match exactly. A bit depth of 0 accepts any, and the lowest
  // index wins: 2 channels at 48000 Hz give entry 1, the 16-bit one.
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].props.nChannels == p.nChannels && a[i].props.nSamplesPerSec == p.nSamplesPerSec &&
        (p.nBitsPerSample == 0 || a[i].props.nBitsPerSample == p.nBitsPerSample))
      return static_cast<int>(i);
  return -1;
}

std::string VideoFormatName(const M_VID_PROPS& p) {
  // As in FindOutputVideoFormat(), an index inside the table decides alone, and the other fields
  // count only when it is out of range.
  int i = p.eVideoFormat;
  const auto& v = OutputVideoFormats();
  if (i >= 0 && i < static_cast<int>(v.size())) return v[i].name;
  char buf[64];
  // Prints the frame rate even for interlaced formats, so 1920x1080 interlaced at 25 reads
  // "1920x1080 25.00i" here, while the table calls it "50i". snprintf cuts off whatever would not
  // fit in the buffer.
  std::snprintf(buf, sizeof buf, "%dx%d %.2f%c", p.nWidth, p.nHeight, p.dblRate, p.bInterlaced ? 'i' : 'p');
  return buf;
}

std::string AudioFormatName(const M_AUD_PROPS& p) {
  return std::to_string(p.nSamplesPerSec) + " Hz " + std::to_string(p.nChannels) + " ch " +
         std::to_string(p.nBitsPerSample) + " bit";
}

}  // namespace kv::media
