// The writer's configuration surface: the format list, codec lists, attributes described from
// the libraries' options, and the configuration string.

#include "sdk/MWriter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <vector>

namespace {

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// The list the streaming form shows: network formats plus those named "Apple".
std::vector<std::string> shownFormats(MWriter& w) {
  std::vector<std::string> shown;
  int count = 0;
  EXPECT_TRUE(w.ConfigGetCount("format", count).ok());
  for (int i = 0; i < count; ++i) {
    std::string name, desc;
    EXPECT_TRUE(w.ConfigGetByIndex("format", i, name, desc).ok());
    MAttributesPtr attrs;
    EXPECT_TRUE(w.ConfigSet("format", name, attrs).ok()) << name;
    bool network = false;
    EXPECT_TRUE(attrs->AttributesBoolGet("network", network).ok());
    if (network || lower(name).find("apple") != std::string::npos) shown.push_back(name);
  }
  return shown;
}

std::map<std::string, std::string> pairsOf(MWriter& w) {
  std::string all;
  EXPECT_TRUE(w.ConfigGetAll(1, all).ok());
  // Parse back through a second writer, which is what the form does with its text.
  auto other = MWriterCreate();
  EXPECT_TRUE(other->ConfigSetAll(all).ok()) << all;
  std::string again;
  other->ConfigGetAll(1, again);
  EXPECT_EQ(all, again);
  std::map<std::string, std::string> out;
  size_t i = 0;
  while (i < all.size()) {
    while (i < all.size() && all[i] == ' ') ++i;
    size_t eq = all.find('=', i);
    if (eq == std::string::npos) break;
    std::string key = all.substr(i, eq - i);
    size_t end = all.find('\'', eq + 2);
    while (end != std::string::npos && all[end - 1] == '\\') end = all.find('\'', end + 1);
    out[key] = all.substr(eq + 2, end - eq - 2);
    i = end + 1;
  }
  return out;
}

TEST(WriterFormats, ShownListMatchesTheUrlStartersOfTheStreamingForm) {
  auto w = MWriterCreate();
  auto shown = shownFormats(*w);
  ASSERT_GE(shown.size(), 10u);
  auto container = [&](int i) {
    MAttributesPtr a;
    std::string all;
    w->ConfigSet("format", shown[i], a);
    w->ConfigGetAll(1, all);
    return all;
  };
  struct Expect { int index; const char* protocol; };
  for (Expect e : std::vector<Expect>{{0, "rtmp://"}, {1, "udp://"}, {2, "rtsp://"}, {3, "rtmp"},
                                      {4, "rtmp"}, {5, "http://"}}) {
    EXPECT_NE(container(e.index).find(std::string("protocol='") + e.protocol), std::string::npos)
        << e.index << " " << shown[e.index];
  }
  for (int i = 6; i <= 8; ++i) EXPECT_NE(shown[i].find("SRT"), std::string::npos) << shown[i];
  EXPECT_NE(shown[9].find("Apple"), std::string::npos);
  // Only the SRT entries carry "SRT" in their name: the form shows its SRT panel on it.
  for (size_t i = 0; i < shown.size(); ++i)
    if (i < 6 || i > 8) {
      EXPECT_EQ(lower(shown[i]).find("srt"), std::string::npos) << shown[i];
    }
}

TEST(WriterFormats, CodecListsFollowTheFormatAndDefaultFirst) {
  auto w = MWriterCreate();
  MAttributesPtr a;
  ASSERT_TRUE(w->ConfigSet("format", "RTMP (FLV)", a).ok());
  int n = 0;
  ASSERT_TRUE(w->ConfigGetCount("format::video", n).ok());
  ASSERT_GT(n, 0);
  std::string first, desc, current;
  w->ConfigGetByIndex("format::video", 0, first, desc);
  w->ConfigGet("format::video", current, a);
  EXPECT_EQ(first, current);
  EXPECT_EQ(first, "libx264");
  std::vector<std::string> audio;
  w->ConfigGetCount("format::audio", n);
  for (int i = 0; i < n; ++i) {
    std::string name;
    w->ConfigGetByIndex("format::audio", i, name, desc);
    audio.push_back(name);
  }
  EXPECT_NE(std::find(audio.begin(), audio.end(), "aac"), audio.end());
  // FLV cannot carry Opus; MPEG-TS can.
  EXPECT_EQ(std::find(audio.begin(), audio.end(), "libopus"), audio.end());
  EXPECT_FALSE(w->ConfigSet("format::audio", "libopus", a).ok());
  EXPECT_TRUE(w->ConfigSet("format", "UDP (MPEG-TS)", a).ok());
  EXPECT_TRUE(w->ConfigSet("format::audio", "libopus", a).ok());
  EXPECT_FALSE(w->ConfigSet("format::video", "no-such-codec", a).ok());
  EXPECT_FALSE(w->ConfigSet("format", "no-such-format", a).ok());
}

TEST(WriterAttributes, DescribedFromTheLibrariesOptions) {
  auto w = MWriterCreate();
  MAttributesPtr v;
  ASSERT_TRUE(w->ConfigSet("format::video", "libx264", v).ok());
  struct Case { const char* name; const char* type; const char* def; const char* values; bool help = true; };
  // A named-values option whose every value is named is fixed; a boolean; a plain number;
  // generic codec options next to the encoder's own.
  for (Case c : std::vector<Case>{{"weightp", "option", "", "none,simple,smart"},
                                  {"fast-pskip", "bool", "auto", "true,false", false},
                                  {"b", "int64", "", ""},
                                  {"crf", "float", "", ""}}) {
    std::string type, def, values, help;
    ASSERT_TRUE(v->AttributesInfoGet(c.name, eMIT_Type, type).ok()) << c.name;
    v->AttributesInfoGet(c.name, eMIT_Default, def);
    v->AttributesInfoGet(c.name, eMIT_Values, values);
    v->AttributesInfoGet(c.name, eMIT_Help, help);
    EXPECT_EQ(type, c.type) << c.name;
    if (*c.def) {
      EXPECT_EQ(def, c.def) << c.name;
    }
    EXPECT_EQ(values, c.values) << c.name;
    EXPECT_EQ(!help.empty(), c.help) << c.name;
  }
  // Fixed lists allow only their names, and their default is one of them.
  int count = 0, fixed = 0;
  ASSERT_TRUE(v->AttributesInfoGetCount(count).ok());
  for (int i = 0; i < count; ++i) {
    std::string n, t, vals, d;
    v->AttributesInfoGetByIndex(i, n);
    v->AttributesInfoGet(n, eMIT_Type, t);
    if (t != "option_fixed") continue;
    ++fixed;
    v->AttributesInfoGet(n, eMIT_Values, vals);
    v->AttributesInfoGet(n, eMIT_Default, d);
    EXPECT_NE(("," + vals + ",").find("," + d + ","), std::string::npos) << n << " " << d << " in " << vals;
    EXPECT_FALSE(v->AttributesStringSet(n, "not-a-listed-value").ok()) << n;
  }
  EXPECT_GT(fixed, 0);
  // Options whose names are suggestions only (a number may be typed) are "option".
  MAttributesPtr f;
  ASSERT_TRUE(w->ConfigSet("format", "UDP (MPEG-TS)", f).ok());
  std::string type, values;
  ASSERT_TRUE(f->AttributesInfoGet("mpegts_service_type", eMIT_Type, type).ok());
  f->AttributesInfoGet("mpegts_service_type", eMIT_Values, values);
  EXPECT_EQ(type, "option");
  EXPECT_NE(values.find("digital_tv"), std::string::npos);
  // Protocol options are format attributes too.
  EXPECT_TRUE(f->AttributesInfoGet("pkt_size", eMIT_Type, type).ok());

  // Index access lists every attribute exactly once and hides the read-only "network".
  ASSERT_TRUE(f->AttributesInfoGetCount(count).ok());
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i) {
    std::string n;
    ASSERT_TRUE(f->AttributesInfoGetByIndex(i, n).ok());
    names.push_back(n);
  }
  EXPECT_EQ(std::find(names.begin(), names.end(), "network"), names.end());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end());
  EXPECT_FALSE(f->AttributesInfoGetByIndex(count, type).ok());
}

TEST(WriterAttributes, SetGetHaveAndRejectedValues) {
  auto w = MWriterCreate();
  MAttributesPtr v;
  ASSERT_TRUE(w->ConfigSet("format::video", "libx264", v).ok());
  bool has = true;
  std::string value;
  ASSERT_TRUE(v->AttributesHave("crf", has, value).ok());
  EXPECT_FALSE(has);
  EXPECT_TRUE(v->AttributesStringSet("b", "3M").ok());
  ASSERT_TRUE(v->AttributesHave("b", has, value).ok());
  EXPECT_TRUE(has);
  EXPECT_EQ(value, "3M");
  // Rejected values change nothing and say why.
  for (auto [name, bad] : std::vector<std::pair<std::string, std::string>>{
           {"b", "lots"}, {"weightp", "sometimes"}, {"video_size", "wide"}, {"video_size", "641x360"}}) {
    MResult r = v->AttributesStringSet(name, bad);
    EXPECT_FALSE(r.ok()) << name << "=" << bad;
    EXPECT_FALSE(r.message.empty());
  }
  v->AttributesStringGet("b", value);
  EXPECT_EQ(value, "3M");
  EXPECT_FALSE(v->AttributesStringSet("no_such_attribute", "1").ok());
  // A value typed one keystroke at a time ends as typed; empty text unsets.
  EXPECT_TRUE(v->AttributesStringSet("video_size", "1280X720").ok());
  EXPECT_TRUE(v->AttributesStringSet("crf", "2").ok());
  EXPECT_TRUE(v->AttributesStringSet("crf", "23").ok());
  v->AttributesStringGet("crf", value);
  EXPECT_EQ(value, "23");
  EXPECT_TRUE(v->AttributesStringSet("crf", "").ok());
  v->AttributesHave("crf", has, value);
  EXPECT_FALSE(has);
  std::string all;
  w->ConfigGetAll(1, all);
  EXPECT_NE(all.find("video::b='3M'"), std::string::npos) << all;
  EXPECT_NE(all.find("video::video_size='1280X720'"), std::string::npos) << all;
}

TEST(WriterConfigString, ReadsTheFormsDefaultAndRoundTrips) {
  auto w = MWriterCreate();
  const std::string text =
      "format='mpegts' protocol='udp://' \nvideo::codec='mpeg2video' video::b='2M' \n"
      "audio::codec='libmp3lame' audio::b='128K'";
  ASSERT_TRUE(w->ConfigSetAll(text).ok());
  auto pairs = pairsOf(*w);
  EXPECT_EQ(pairs["format"], "mpegts");
  EXPECT_EQ(pairs["protocol"], "udp://");
  EXPECT_EQ(pairs["video::codec"], "mpeg2video");
  EXPECT_EQ(pairs["video::b"], "2M");
  EXPECT_EQ(pairs["audio::codec"], "libmp3lame");
  EXPECT_EQ(pairs["audio::b"], "128K");
  std::string name;
  MAttributesPtr a;
  w->ConfigGet("format", name, a);
  EXPECT_EQ(name, "UDP (MPEG-TS)");
}

TEST(WriterConfigString, TableOfRoundTrips) {
  struct Case { const char* text; const char* format; const char* key; const char* value; };
  for (Case c : std::vector<Case>{
           // The SRT entries share container and protocol; the mode tells them apart.
           {"format='mpegts' protocol='srt://' mode='listener'", "SRT Listener (MPEG-TS)", "mode", "listener"},
           {"format='mpegts' protocol='srt://'", "SRT Caller (MPEG-TS)", "mode", "caller"},
           {"format='flv' protocol='rtmps://' video::codec='libx264' video::g='50'", "RTMPS (FLV)", "video::g", "50"},
           // Quotes and backslashes inside values survive; a bare value is read too.
           {"format='hls' hls_base_url='it\\'s a \\\\ test'", "Apple HLS (playlist)", "hls_base_url", "it\\'s a \\\\ test"},
           {"format=rtsp protocol=rtsp:// rtsp_transport=tcp", "RTSP (publish)", "rtsp_transport", "tcp"},
           {"format='Matroska File'", "Matroska File", "format", "matroska"},
       }) {
    auto w = MWriterCreate();
    ASSERT_TRUE(w->ConfigSetAll(c.text).ok()) << c.text;
    std::string name;
    MAttributesPtr a;
    w->ConfigGet("format", name, a);
    EXPECT_EQ(name, c.format) << c.text;
    auto pairs = pairsOf(*w);
    EXPECT_EQ(pairs[c.key], c.value) << c.text;
  }
}

TEST(WriterConfigString, MalformedTextFailsAndChangesNothing) {
  auto w = MWriterCreate();
  ASSERT_TRUE(w->ConfigSetAll("format='flv' protocol='rtmp://' video::b='3M'").ok());
  std::string before;
  w->ConfigGetAll(1, before);
  for (const char* bad : {"format='mpegts", "format='mpegts' video::codec='no-such-codec'",
                          "format='nope'", "format='mpegts' video::b='abc'",
                          "format='mpegts' bogus='1'", "='x'", "format", "video::b='1M'",
                          "format='mpegts' format='flv'", "format='mpegts'video::b='1M'",
                          "format='mpegts' odd::b='1'", "format='mpegts' network='0'",
                          "format='flv' protocol='rtmp://' audio::codec='libopus'"}) {
    MResult r = w->ConfigSetAll(bad);
    EXPECT_FALSE(r.ok()) << bad;
    EXPECT_FALSE(r.message.empty()) << bad;
    std::string after;
    w->ConfigGetAll(1, after);
    EXPECT_EQ(after, before) << bad;
  }
  // WriterNameSet with bad text fails the same way and keeps the destination unset.
  EXPECT_FALSE(w->WriterNameSet("udp://127.0.0.1:1234", "format='mpegts").ok());
  std::string url;
  w->WriterNameGet(url);
  EXPECT_TRUE(url.empty());
}

TEST(WriterConfigString, FlagZeroListsDefaultsToo) {
  auto w = MWriterCreate();
  std::string set, all;
  w->ConfigGetAll(1, set);
  w->ConfigGetAll(0, all);
  EXPECT_GT(all.size(), set.size());
  EXPECT_NE(all.find("video::crf="), std::string::npos);
  // Everything it lists is readable back.
  auto other = MWriterCreate();
  EXPECT_TRUE(other->ConfigSetAll(all).ok());
}

TEST(WriterObject, StartWithoutDestinationOrSourceFails) {
  auto w = MWriterCreate();
  EXPECT_FALSE(w->ObjectStart(nullptr).ok());
  eMState s;
  w->ObjectStateGet(s);
  EXPECT_EQ(s, eMS_Closed);
  // Credentials never come back out.
  ASSERT_TRUE(w->WriterNameSet("rtmp://user:hunter2@127.0.0.1/live/key", "").ok());
  std::string url;
  w->WriterNameGet(url);
  EXPECT_EQ(url.find("hunter2"), std::string::npos) << url;
}

}  // namespace
