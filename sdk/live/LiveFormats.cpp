/*
 * Builds the format lists a live object offers and reads the rates, waits and format choices that
 * callers give. The pattern and capture lists write each entry's position into eVideoFormat, which
 * matchVideoFormat tries first when it looks a format up. Nothing is remembered between calls; a
 * list is built anew each time.
 */
#include "sdk/live/LiveFormats.h"

#include "sdk/Formats.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>

extern "C" {
#include <libavutil/mathematics.h>
}

namespace kv::media {

namespace {

M_VID_PROPS vid(int index, int w, int h, double rate, bool interlaced) {
  M_VID_PROPS p;
  p.eVideoFormat = index;
  p.nWidth = w;
  p.nHeight = h;
  p.dblRate = rate;
  p.bInterlaced = interlaced;
  p.nAspectX = 16;
  p.nAspectY = 9;
  return p;
}

// Wide enough for 29.97 to equal 30000/1001 (29.97003), narrow enough to keep it apart from 30.
bool sameRate(double a, double b) { return std::fabs(a - b) < 0.005; }

}  // namespace

FormatList patternFormats() {
  struct Row {
    const char* name;
    int w, h;
    double rate;
    bool interlaced;
  };
  // Interlaced rows carry the frame rate, not the field rate: 1080i 50 has 25.0.
  static const Row rows[] = {
      {"720p 25", 1280, 720, 25.0, false},
      {"720p 29.97", 1280, 720, 30000.0 / 1001, false},
      {"720p 50", 1280, 720, 50.0, false},
      {"720p 59.94", 1280, 720, 60000.0 / 1001, false},
      {"1080i 50 (25 frames)", 1920, 1080, 25.0, true},
      {"1080i 59.94 (29.97 frames)", 1920, 1080, 30000.0 / 1001, true},
      {"1080p 25", 1920, 1080, 25.0, false},
      {"1080p 29.97", 1920, 1080, 30000.0 / 1001, false},
      {"1080p 50", 1920, 1080, 50.0, false},
      {"1080p 59.94", 1920, 1080, 60000.0 / 1001, false},
  };
  FormatList out;
  int i = 0;
  for (const Row& r : rows) {
    out.emplace_back(r.name, vid(i, r.w, r.h, r.rate, r.interlaced));
    ++i;
  }
  return out;
}

AVRational patternRate(double rate) {
  if (sameRate(rate, 30000.0 / 1001)) return {30000, 1001};
  if (sameRate(rate, 60000.0 / 1001)) return {60000, 1001};
  if (sameRate(rate, 24000.0 / 1001)) return {24000, 1001};
  // Written with ! so that NaN takes the default as well as zero and negative rates.
  if (!(rate > 0)) return {25, 1};
  return av_d2q(rate, 100000);
}

FormatList captureFormats(const std::vector<CaptureFormat>& formats) {
  FormatList out;
  int i = 0;
  for (const CaptureFormat& f : formats) {
    const double rate = static_cast<double>(f.rateNum) / f.rateDen;
    char name[64];
    if (f.width > 0)
      std::snprintf(name, sizeof name, "%dx%d %.2f%s", f.width, f.height, rate, f.interlaced ? "i" : "p");
    else
      std::snprintf(name, sizeof name, "Full screen %.2f", rate);
    M_VID_PROPS p = vid(i++, f.width, f.height, rate, f.interlaced);
    // The display shape of a captured picture is not known here, so the 16:9 set by vid is taken
    // back.
    p.nAspectX = p.nAspectY = 0;
    out.emplace_back(name, p);
  }
  return out;
}

AudioFormatList inputAudioFormats() {
  return {{"48 kHz 2 ch", {2, 48000, 32}}, {"48 kHz 8 ch", {8, 48000, 32}}, {"48 kHz 16 ch", {16, 48000, 32}}};
}

std::optional<double> parseWaitSeconds(const std::string& text) {
  std::string t = text;
  t.erase(std::remove_if(t.begin(), t.end(), [](unsigned char c) { return std::isspace(c); }), t.end());
  bool ms = false, s = false;
  // "ms" is tested first because it also ends in "s": "1500ms" gives 1.5, "2000s" stays 2000, and
  // a bare "2000" becomes 2.
  if (t.size() > 2 && t.compare(t.size() - 2, 2, "ms") == 0) {
    ms = true;
    t.resize(t.size() - 2);
  } else if (t.size() > 1 && t.back() == 's') {
    s = true;
    t.pop_back();
  }
  try {
    size_t used = 0;
    double v = std::stod(t, &used);
    // stod stops at the first character it cannot use and accepts "inf"; these tests refuse "10x",
    // infinity and negative times. Empty text makes it throw instead.
    if (used != t.size() || !std::isfinite(v) || v < 0) return std::nullopt;
    // Plain numbers of 100 and more are milliseconds: the calling forms pass "2000" and
    // "1500", and nobody means to wait half an hour for a live source to answer.
    if (ms || (!s && v >= 100)) v /= 1000.0;
    return v;
  } catch (...) {
    return std::nullopt;
  }
}

int matchVideoFormat(const FormatList& list, const M_VID_PROPS& props) {
  const int n = static_cast<int>(list.size());
  auto same = [&](const M_VID_PROPS& p) {
    return p.nWidth == props.nWidth && p.nHeight == props.nHeight && sameRate(p.dblRate, props.dblRate) &&
           p.bInterlaced == props.bInterlaced;
  };
  if (props.eVideoFormat >= 0 && props.eVideoFormat < n) {
    const M_VID_PROPS& p = list[props.eVideoFormat].second;
    // A bare index, with size and rate left at 0, is taken as it is. Once a size or rate is given
    // the entry must agree, or the search below decides.
    if (same(p) || (props.nWidth == 0 && props.nHeight == 0 && props.dblRate == 0)) return props.eVideoFormat;
  }
  for (int i = 0; i < n; ++i)
    if (same(list[i].second)) return i;
  return -1;
}

}  // namespace kv::media

namespace kv::media {

// Keeps the order of the shared table, since callers address entries by index.
FormatList outputVideoFormats() {
  FormatList out;
  for (const VideoFormatEntry& e : OutputVideoFormats()) out.emplace_back(e.name, e.props);
  return out;
}

AudioFormatList outputAudioFormats() {
  AudioFormatList out;
  for (const AudioFormatEntry& e : OutputAudioFormats()) out.emplace_back(e.name, e.props);
  return out;
}

}  // namespace kv::media
