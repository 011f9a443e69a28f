/*
 * Holds the table of output formats, asks FFmpeg which codecs and options the build has for them,
 * and keeps a selection as ordered name and value pairs that can be written to text and read back.
 * An entry's index in formatEntries() ties this together: codecsFor() and formatAttributes() look
 * things up by it and selectFormat() stores it. Selecting goes from the outside in, format, then
 * codec, then single values, because each step resets what lies inside it. parseConfig() follows
 * that order and checks attributes against the same lists from which toString() fills in defaults.
 */
#include "sdk/writer/WriterConfig.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
}

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>

namespace kv::media::writer {

namespace {

// Codec lists per container. The libraries cannot tell for every muxer which codecs it
// carries (MPEG-TS and RTSP answer "unknown"), so the offer is ours; encoders missing from
// this build are left out when the list is read. Each list ends with "copy": the delay
// buffer's stored stream, sent without encoding when the container carries its codec.
const std::vector<std::string> kFlvVideo = {"libx264", "flv", "mpeg4", "h263", "copy"};
// The order counts: selectFormat() takes the first name this build has, so sound here starts as
// aac and falls back to libmp3lame if aac is missing.
const std::vector<std::string> kFlvAudio = {"aac", "libmp3lame", "libspeex", "nellymoser",
                                            "pcm_s16le", "copy"};
const std::vector<std::string> kTsVideo = {"libx264", "libx265", "mpeg2video", "mpeg4",
                                           "mpeg1video", "copy"};
const std::vector<std::string> kTsAudio = {"aac", "libmp3lame", "mp2", "ac3", "libopus",
                                           "libtwolame", "copy"};
const std::vector<std::string> kRtspVideo = {"libx264", "libx265", "mpeg4", "mpeg2video",
                                             "libvpx", "copy"};
const std::vector<std::string> kRtspAudio = {"aac", "libopus", "mp2", "libmp3lame", "ac3",
                                             "pcm_mulaw", "pcm_alaw", "copy"};
const std::vector<std::string> kHlsVideo = {"libx264", "libx265", "copy"};
const std::vector<std::string> kHlsAudio = {"aac", "libmp3lame", "ac3", "copy"};
const std::vector<std::string> kMkvVideo = {"libx264", "libx265", "mpeg2video", "mpeg4",
                                            "libvpx-vp9", "libvpx", "mjpeg", "ffv1", "copy"};
const std::vector<std::string> kMkvAudio = {"aac", "libopus", "flac", "libmp3lame", "ac3",
                                            "mp2", "pcm_s16le", "libvorbis", "copy"};

// What a freshly selected codec starts with: broadcast-sized bit rates instead of the
// libraries' 200 kbit/s, and an x264 speed that keeps up in real time on modest machines.
Values codecPresets(Section s, const std::string& codec) {
  Values v;
  if (codec == "copy") return v;
  if (s == Section::Video) {
    v.emplace_back("b", "4M");
    if (codec == "libx264" || codec == "libx265") v.emplace_back("preset", "veryfast");
  } else if (s == Section::Audio) {
    // The bit rate of PCM follows from its sample rate, sample size and channels, so none is set
    // for it.
    if (codec.rfind("pcm_", 0) != 0) v.emplace_back("b", "128K");
  }
  return v;
}

std::string protocolName(const std::string& protocol) {
  auto p = protocol.find(':');
  return p == std::string::npos ? protocol : protocol.substr(0, p);
}

// std::tolower needs a value in the unsigned char range; a negative plain char, as in UTF-8 text,
// would be undefined behaviour.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::string normalizedProtocol(const std::string& p) {
  std::string n = lower(protocolName(p));
  return n.empty() ? n : n + "://";
}

Values::iterator findValue(Values& v, const std::string& name) {
  return std::find_if(v.begin(), v.end(), [&](const auto& kv) { return kv.first == name; });
}

bool isEncoder(const std::string& name, AVMediaType type) {
  const AVCodec* c = avcodec_find_encoder_by_name(name.c_str());
  return c && c->type == type;
}

}  // namespace

// Append new entries rather than inserting them: the index is an entry's identity, defaultConfig()
// uses 1, and the order decides ties in findFormat(). The table copies the lists above on the
// first call, so a static initialiser in another source file must not call it, as those lists may
// not exist yet.
const std::vector<FormatEntry>& formatEntries() {
  static const std::vector<FormatEntry> entries = {
      {"RTMP (FLV)", "flv", "rtmp://", true, {}, kFlvVideo, kFlvAudio},
      {"UDP (MPEG-TS)", "mpegts", "udp://", true, {}, kTsVideo, kTsAudio},
      {"RTSP (publish)", "rtsp", "rtsp://", true, {}, kRtspVideo, kRtspAudio},
      {"RTMPS (FLV)", "flv", "rtmps://", true, {}, kFlvVideo, kFlvAudio},
      {"RTMPT (FLV)", "flv", "rtmpt://", true, {}, kFlvVideo, kFlvAudio},
      {"HTTP (MPEG-TS)", "mpegts", "http://", true, {}, kTsVideo, kTsAudio},
      {"SRT Caller (MPEG-TS)", "mpegts", "srt://", true, {{"mode", "caller"}}, kTsVideo, kTsAudio},
      {"SRT Listener (MPEG-TS)", "mpegts", "srt://", true, {{"mode", "listener"}}, kTsVideo,
       kTsAudio},
      {"SRT Rendezvous (MPEG-TS)", "mpegts", "srt://", true, {{"mode", "rendezvous"}}, kTsVideo,
       kTsAudio},
      // A rolling live playlist: old segments are deleted so the folder does not fill the disk.
      {"Apple HLS (playlist)", "hls", "", false,
       {{"hls_time", "2"}, {"hls_list_size", "6"}, {"hls_flags", "delete_segments"}}, kHlsVideo,
       kHlsAudio},
      {"MPEG-TS File", "mpegts", "", false, {}, kTsVideo, kTsAudio},
      {"Matroska File", "matroska", "", false, {}, kMkvVideo, kMkvAudio},
  };
  return entries;
}

// Each list is built once and stays cached. std::map leaves its elements in place on later
// inserts, so the returned reference stays valid after the lock is released. An index outside the
// table throws std::out_of_range from at() before anything is cached.
const std::vector<AttributeInfo>& formatAttributes(int entry) {
  static std::mutex mutex;
  static std::map<int, std::vector<AttributeInfo>> cache;
  std::lock_guard lock(mutex);
  auto it = cache.find(entry);
  if (it != cache.end()) return it->second;
  std::vector<AttributeInfo> list;
  std::set<std::string> seen;
  const FormatEntry& e = formatEntries().at(entry);
  AttributeInfo network;
  network.name = "network";
  network.type = "bool";
  network.help = "The format sends to a network destination (read only).";
  network.def = e.network ? "1" : "0";
  network.hidden = true;
  seen.insert("network");
  list.push_back(network);
  if (const AVOutputFormat* of = av_guess_format(e.container, nullptr, nullptr))
    addOptionAttributes(list, seen, of->priv_class, AV_OPT_FLAG_ENCODING_PARAM);
  std::string proto = protocolName(e.protocol);
  if (!proto.empty())
    addOptionAttributes(list, seen, avio_protocol_get_class(proto.c_str()), AV_OPT_FLAG_ENCODING_PARAM);
  return cache.emplace(entry, std::move(list)).first->second;
}

// A name without an encoder, `copy` and the empty name included, gets an empty list, which is
// cached too; parseConfig() then refuses any attribute for it.
const std::vector<AttributeInfo>& codecAttributes(const std::string& codecName) {
  static std::mutex mutex;
  static std::map<std::string, std::vector<AttributeInfo>> cache;
  std::lock_guard lock(mutex);
  auto it = cache.find(codecName);
  if (it != cache.end()) return it->second;
  std::vector<AttributeInfo> list;
  std::set<std::string> seen;
  if (const AVCodec* c = avcodec_find_encoder_by_name(codecName.c_str())) {
    // The general codec context class carries options for both pictures and sound, so its query
    // below also passes the medium's flag; the codec's own class is queried without it.
    int media = c->type == AVMEDIA_TYPE_VIDEO ? AV_OPT_FLAG_VIDEO_PARAM : AV_OPT_FLAG_AUDIO_PARAM;
    if (c->type == AVMEDIA_TYPE_VIDEO) {
      AttributeInfo size;
      size.name = "video_size";
      size.type = "image_size";
      size.help = "Picture size sent, WIDTHxHEIGHT; empty sends the source's size.";
      seen.insert(size.name);
      list.push_back(size);
    }
    addOptionAttributes(list, seen, c->priv_class, AV_OPT_FLAG_ENCODING_PARAM);
    addOptionAttributes(list, seen, avcodec_get_class(), AV_OPT_FLAG_ENCODING_PARAM | media);
  }
  return cache.emplace(codecName, std::move(list)).first->second;
}

// Throws away earlier choices: the format values go back to the entry's presets and both codecs to
// the first available. As each list ends in `copy`, which needs no encoder, a build with none of
// the listed encoders ends up with `copy`.
void WriterConfig::selectFormat(int e) {
  entry = e;
  format = formatEntry().presets;
  auto v = codecsFor(e, Section::Video);
  auto a = codecsFor(e, Section::Audio);
  selectCodec(Section::Video, v.empty() ? std::string() : v.front());
  selectCodec(Section::Audio, a.empty() ? std::string() : a.front());
}

// Replaces the section's values with the codec's presets, so values put earlier are lost, even
// when the same codec is selected again. Meant for picture and sound: Section::Format would leave
// both codecs alone but empty the format's values.
void WriterConfig::selectCodec(Section s, const std::string& codec) {
  if (s == Section::Video) videoCodec = codec;
  if (s == Section::Audio) audioCodec = codec;
  values(s) = codecPresets(s, codec);
}

Values& WriterConfig::values(Section s) {
  return s == Section::Format ? format : s == Section::Video ? video : audio;
}
const Values& WriterConfig::values(Section s) const {
  return s == Section::Format ? format : s == Section::Video ? video : audio;
}

std::string WriterConfig::get(Section s, const std::string& name) const {
  for (const auto& [k, v] : values(s))
    if (k == name) return v;
  return {};
}

// An empty value removes the name. A known name is changed in place and a new one goes to the end,
// so edits do not reorder the text that toString() writes.
void WriterConfig::put(Section s, const std::string& name, const std::string& value) {
  Values& v = values(s);
  auto it = findValue(v, name);
  if (value.empty()) {
    if (it != v.end()) v.erase(it);
  } else if (it != v.end()) {
    it->second = value;
  } else {
    v.emplace_back(name, value);
  }
}

namespace {
// The inverse of the quoted branch of tokenize(): `it's` becomes `'it\'s'` and `a\b` becomes
// `'a\\b'`.
std::string quoted(const std::string& v) {
  std::string out = "'";
  for (char c : v) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

void appendSection(std::string& out, const char* prefix, const Values& set,
                   const std::vector<AttributeInfo>* all) {
  for (const auto& [k, v] : set) out += " " + std::string(prefix) + k + "=" + quoted(v);
  if (!all) return;
  for (const auto& a : *all) {
    if (a.hidden || a.def.empty() || !a.defReadable) continue;
    bool isSet = std::any_of(set.begin(), set.end(), [&](const auto& kv) { return kv.first == a.name; });
    if (!isSet) out += " " + std::string(prefix) + a.name + "=" + quoted(a.def);
  }
}
}  // namespace

// The format is written by container, not by its display name, so the protocol and the preset
// values are what let findFormat() tell the entries apart again. With the libx264 presets the
// picture part reads `video::codec='libx264' video::b='4M' video::preset='veryfast'`.
std::string WriterConfig::toString(bool onlySet) const {
  const FormatEntry& e = formatEntry();
  std::string out = "format=" + quoted(e.container);
  if (*e.protocol) out += " protocol=" + quoted(e.protocol);
  appendSection(out, "", format, onlySet ? nullptr : &formatAttributes(entry));
  if (!videoCodec.empty()) {
    out += " video::codec=" + quoted(videoCodec);
    appendSection(out, "video::", video, onlySet ? nullptr : &codecAttributes(videoCodec));
  }
  if (!audioCodec.empty()) {
    out += " audio::codec=" + quoted(audioCodec);
    appendSection(out, "audio::", audio, onlySet ? nullptr : &codecAttributes(audioCodec));
  }
  return out;
}

WriterConfig defaultConfig() {
  WriterConfig c;
  // Index 1 is the UDP (MPEG-TS) entry.
  c.selectFormat(1);
  return c;
}

std::vector<std::string> codecsFor(int entry, Section s) {
  const FormatEntry& e = formatEntries().at(entry);
  std::vector<std::string> out;
  const auto& list = s == Section::Video ? e.videoCodecs : e.audioCodecs;
  AVMediaType type = s == Section::Video ? AVMEDIA_TYPE_VIDEO : AVMEDIA_TYPE_AUDIO;
  for (const auto& name : list)
    if (name == "copy" || isEncoder(name, type)) out.push_back(name);
  return out;
}

// Tries the display name first, in any letter case and regardless of protocol, then container plus
// protocol: `mpegts` with `udp` gives the UDP entry, without a protocol the MPEG-TS file. Returns
// -1 if nothing matches.
int findFormat(const std::string& nameOrContainer, const std::string& protocol, const Values& attrs) {
  const auto& entries = formatEntries();
  for (size_t i = 0; i < entries.size(); ++i)
    if (lower(entries[i].name) == lower(nameOrContainer)) return static_cast<int>(i);
  std::string wantProto = normalizedProtocol(protocol);
  int best = -1;
  // Lower than the -1 of a contradicted entry, so such an entry still wins when there is nothing
  // better: HLS with hls_time='4' scores -1 and is found all the same.
  int bestScore = -2;
  for (size_t i = 0; i < entries.size(); ++i) {
    const FormatEntry& e = entries[i];
    if (lower(e.container) != lower(nameOrContainer)) continue;
    if (normalizedProtocol(e.protocol) != wantProto) continue;
    // Entries sharing container and protocol differ by their presets (the SRT modes): the
    // one whose presets the attributes repeat wins, else the first.
    int score = 0;
    for (const auto& preset : e.presets) {
      // Not a structured binding: clang 14 (the fuzz build) cannot capture one in a lambda.
      auto it = std::find_if(attrs.begin(), attrs.end(), [&](const auto& kv) { return kv.first == preset.first; });
      if (it == attrs.end()) continue;
      if (it->second == preset.second) {
        ++score;
      } else {
        score = -1;
        break;
      }
    }
    // Strictly greater keeps the first of equals. SRT with mode='listener' scores -1, 1 and -1 and
    // picks the listener; without a mode all three score 0 and the caller wins.
    if (score > bestScore) {
      best = static_cast<int>(i);
      bestScore = score;
    }
  }
  return best;
}

// Splits the text into pairs in their order; empty text gives none and succeeds. On failure `out`
// keeps the pairs read before the error, so use it only on success.
MResult tokenize(const std::string& text, Values& out) {
  out.clear();
  size_t i = 0, n = text.size();
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (true) {
    while (i < n && space(text[i])) ++i;
    if (i >= n) break;
    size_t keyStart = i;
    while (i < n && text[i] != '=' && !space(text[i]) && text[i] != '\'') ++i;
    std::string key = text.substr(keyStart, i - keyStart);
    // No space may stand before the equals sign: `b =4M` stops at the space and fails. The
    // reported position counts from 1.
    if (key.empty() || i >= n || text[i] != '=')
      return MResult::Fail("configuration text: expected name='value' at position " +
                           std::to_string(keyStart + 1));
    ++i;  // '='
    std::string value;
    if (i < n && text[i] == '\'') {
      ++i;
      bool closed = false;
      while (i < n) {
        char c = text[i++];
        // A backslash escapes only a quote or another backslash; before anything else it is kept,
        // so `'C:\dir'` reads as written. A value ending in a backslash must double it, or the
        // closing quote is taken as part of the value.
        if (c == '\\' && i < n && (text[i] == '\'' || text[i] == '\\')) {
          value += text[i++];
        } else if (c == '\'') {
          closed = true;
          break;
        } else {
          value += c;
        }
      }
      if (!closed)
        return MResult::Fail("configuration text: unterminated quote in the value of '" + key + "'");
      if (i < n && !space(text[i]))
        return MResult::Fail("configuration text: missing space after the value of '" + key + "'");
    } else {
      size_t vs = i;
      while (i < n && !space(text[i])) {
        if (text[i] == '\'')
          return MResult::Fail("configuration text: stray quote in the value of '" + key + "'");
        ++i;
      }
      value = text.substr(vs, i - vs);
    }
    out.emplace_back(std::move(key), std::move(value));
  }
  return MResult::Ok();
}

// `out` is written only after everything has passed, so a failed parse leaves the caller's
// configuration as it was.
MResult parseConfig(const std::string& text, WriterConfig& out) {
  Values pairs;
  if (MResult r = tokenize(text, pairs); r.failed()) return r;
  std::string format, protocol, videoCodec, audioCodec;
  Values fmt, vid, aud;
  std::set<std::string> keys;
  for (auto& [k, v] : pairs) {
    if (!keys.insert(k).second) return MResult::Fail("configuration text: '" + k + "' given twice");
    // The full codec names are tested before the section prefixes, which would otherwise take them
    // as an attribute named `codec`. The 7 is the length of both prefixes: `video::b` becomes `b`.
    if (k == "format") format = v;
    else if (k == "protocol") protocol = v;
    else if (k == "video::codec") videoCodec = v;
    else if (k == "audio::codec") audioCodec = v;
    else if (k.rfind("video::", 0) == 0) vid.emplace_back(k.substr(7), v);
    else if (k.rfind("audio::", 0) == 0) aud.emplace_back(k.substr(7), v);
    else if (k.find("::") != std::string::npos)
      return MResult::Fail("configuration text: unknown section in '" + k + "'");
    else fmt.emplace_back(k, v);
  }
  if (format.empty()) return MResult::Fail("configuration text: no format given");
  int entry = findFormat(format, protocol, fmt);
  if (entry < 0)
    return MResult::Fail("configuration text: unknown format '" + format + "'" +
                         (protocol.empty() ? std::string() : " over '" + protocol + "'"));
  WriterConfig c;
  c.selectFormat(entry);
  auto applyCodec = [&](Section s, const std::string& codec, const Values& attrs) -> MResult {
    const char* what = s == Section::Video ? "video" : "audio";
    if (!codec.empty()) {
      auto offered = codecsFor(entry, s);
      if (std::find(offered.begin(), offered.end(), codec) == offered.end())
        return MResult::Fail(std::string("configuration text: ") + what + " codec '" + codec +
                             "' is not available for " + c.formatEntry().name);
      c.selectCodec(s, codec);
    }
    // With no codec in the text this is the one selectFormat() chose, and the attributes are
    // checked against that.
    const std::string& current = s == Section::Video ? c.videoCodec : c.audioCodec;
    for (const auto& [k, v] : attrs) {
      const AttributeInfo* info = findAttribute(codecAttributes(current), k);
      if (!info)
        return MResult::Fail(std::string("configuration text: '") + current + "' has no attribute '" + k + "'");
      if (MResult r = validateValue(*info, v); r.failed())
        return MResult::Fail("configuration text: " + std::string(what) + "::" + r.message);
      // Lands on top of the presets: with libx264, video::b='6M' replaces the 4M while the
      // veryfast preset stays.
      c.put(s, k, v);
    }
    return MResult::Ok();
  };
  for (const auto& [k, v] : fmt) {
    const AttributeInfo* info = findAttribute(formatAttributes(entry), k);
    if (!info || info->hidden)
      return MResult::Fail("configuration text: format '" + format + "' has no attribute '" + k + "'");
    if (MResult r = validateValue(*info, v); r.failed())
      return MResult::Fail("configuration text: " + r.message);
    c.put(Section::Format, k, v);
  }
  if (MResult r = applyCodec(Section::Video, videoCodec, vid); r.failed()) return r;
  if (MResult r = applyCodec(Section::Audio, audioCodec, aud); r.failed()) return r;
  out = std::move(c);
  return MResult::Ok();
}

}  // namespace kv::media::writer
