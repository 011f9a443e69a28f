// The live object on a machine without capture hardware: device lists, formats, properties,
// frames of the test pattern, gain and mute.

#include <gtest/gtest.h>

#include <QThread>

#include <chrono>
#include <cmath>
#include <set>

#include "sdk/Formats.h"
#include "sdk/MPlatform.h"
#include "sdk/TimeStrip.h"
#include "sdk/internal/AudioTrack.h"
#include "sdk/live/ExternalAudio.h"
#include "sdk/live/LiveFormats.h"
#include "tests/sdk/live_support.h"
#include "tests/support/TestSupport.h"

namespace {

std::vector<std::string> names(IMDevice& dev, const std::string& kind) {
  int count = -1;
  EXPECT_TRUE(dev.DeviceGetCount(kind, count).ok()) << kind;
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) {
    std::string name, description;
    EXPECT_TRUE(dev.DeviceGetByIndex(kind, i, name, description).ok());
    out.push_back(name);
  }
  return out;
}

// A live object running the test pattern at a small format, with a collector on its frames.
struct Running {
  std::shared_ptr<MLive> live = MLiveCreate();
  kv::test::FrameCollector frames;
  explicit Running(int channels = 2) {
    M_AUD_PROPS a{channels, 48000, 32};
    EXPECT_TRUE(live->FormatAudioSet(eMFT_Input, a).ok());
    live->FrameSinkAdd(frames.sink());
    EXPECT_TRUE(live->ObjectStart(nullptr).ok());
  }
  ~Running() { live->ObjectClose(); }
  MFramePtr waitFrames(size_t n) {
    EXPECT_TRUE(kv::test::waitUntil([&] { return frames.total() >= n; }, 15000)) << frames.total();
    auto all = frames.frames();
    return all.empty() ? nullptr : all.back();
  }
};

}  // namespace

TEST(LiveDevices, MachineWithoutDevicesOffersTheTestPatternFirst) {
  auto live = MLiveCreate();
  const auto video = names(*live, "video");
  ASSERT_FALSE(video.empty());
  EXPECT_EQ(video.front(), "Test Pattern");
  for (const char* kind : {"ext_audio", "audio"}) {
    const auto audio = names(*live, kind);
    ASSERT_FALSE(audio.empty()) << kind;
    EXPECT_EQ(audio.front(), "Test Pattern");
  }
  EXPECT_EQ(names(*live, "video::line-in"), (std::vector<std::string>{"Bars", "Bars + noise"}));
  EXPECT_EQ(names(*live, "audio::line-in").size(), 1u);

  std::string name, params;
  int index = -2;
  ASSERT_TRUE(live->DeviceGet("video", name, params, index).ok());
  EXPECT_EQ(name, "Test Pattern");
  EXPECT_EQ(index, 0);

  // Unknown kinds, devices and lines fail with a message and change nothing.
  int count = 0;
  EXPECT_TRUE(live->DeviceGetCount("renderer", count).failed());
  MResult r = live->DeviceSet("video", "No Such Camera", "");
  EXPECT_TRUE(r.failed());
  EXPECT_NE(r.message.find("No Such Camera"), std::string::npos);
  EXPECT_TRUE(live->DeviceSet("video::line-in", "Composite 7", "").failed());
  ASSERT_TRUE(live->DeviceGet("video::line-in", name, params, index).ok());
  EXPECT_EQ(name, "Bars");
  std::string description;
  EXPECT_TRUE(live->DeviceGetByIndex("video", 99, name, description).failed());
}

TEST(LiveFormats, TestPatternOffers720pAnd1080AtBroadcastRates) {
  auto live = MLiveCreate();
  int count = 0;
  ASSERT_TRUE(live->FormatVideoGetCount(eMFT_Input, count).ok());
  std::set<std::pair<int, int>> rates;  // height, rate x 100
  for (int i = 0; i < count; ++i) {
    M_VID_PROPS p;
    std::string name;
    ASSERT_TRUE(live->FormatVideoGetByIndex(eMFT_Input, i, p, name).ok());
    EXPECT_FALSE(name.empty());
    rates.insert({p.nHeight, static_cast<int>(std::lround(p.dblRate * 100))});
  }
  for (int h : {720, 1080})
    for (int r : {2500, 2997, 5000, 5994}) EXPECT_TRUE(rates.count({h, r})) << h << " @ " << r;

  // Choosing a format by its properties selects that entry.
  M_VID_PROPS p;
  std::string name;
  ASSERT_TRUE(live->FormatVideoGetByIndex(eMFT_Input, 3, p, name).ok());
  ASSERT_TRUE(live->FormatVideoSet(eMFT_Input, p).ok());
  M_VID_PROPS got;
  int index = -1;
  std::string gotName;
  ASSERT_TRUE(live->FormatVideoGet(eMFT_Input, got, index, gotName).ok());
  EXPECT_EQ(index, 3);
  EXPECT_EQ(gotName, name);
  M_VID_PROPS odd;
  odd.nWidth = 333;
  odd.nHeight = 222;
  odd.dblRate = 12;
  EXPECT_TRUE(live->FormatVideoSet(eMFT_Input, odd).failed());

  // Audio: 1 to 16 channels.
  for (int ch : {0, 17}) EXPECT_TRUE(live->FormatAudioSet(eMFT_Input, M_AUD_PROPS{ch, 48000, 32}).failed()) << ch;
  ASSERT_TRUE(live->FormatAudioSet(eMFT_Input, M_AUD_PROPS{16, 48000, 32}).ok());
  M_AUD_PROPS a;
  ASSERT_TRUE(live->FormatAudioGet(eMFT_Input, a, index, gotName).ok());
  EXPECT_EQ(a.nChannels, 16);
}

TEST(LiveFormats, OutputTablesAreThePlayersAndEntry16SetsTheInputAudio) {
  // The engine's creation step takes output audio format 16 of the live object and sets it as
  // the live object's input audio format.
  auto live = MLiveCreate();
  int count = 0;
  ASSERT_TRUE(live->FormatAudioGetCount(eMFT_Convert, count).ok());
  ASSERT_EQ(count, static_cast<int>(kv::media::OutputAudioFormats().size()));
  ASSERT_GT(count, 16);
  M_AUD_PROPS a;
  std::string name;
  ASSERT_TRUE(live->FormatAudioGetByIndex(eMFT_Convert, 16, a, name).ok());
  EXPECT_EQ(name, kv::media::OutputAudioFormats()[16].name);
  ASSERT_TRUE(live->FormatAudioSet(eMFT_Input, a).ok());
  M_AUD_PROPS in;
  int index = -1;
  ASSERT_TRUE(live->FormatAudioGet(eMFT_Input, in, index, name).ok());
  EXPECT_EQ(in.nChannels, a.nChannels);
  ASSERT_TRUE(live->FormatVideoGetCount(eMFT_Convert, count).ok());
  ASSERT_EQ(count, static_cast<int>(kv::media::OutputVideoFormats().size()));
  M_VID_PROPS v;
  ASSERT_TRUE(live->FormatVideoGetByIndex(eMFT_Convert, eMVF_HD1080_5994i, v, name).ok());
  EXPECT_EQ(v.nHeight, 1080);
  EXPECT_TRUE(v.bInterlaced);
}

TEST(LiveProps, BufferPropertiesHaveDefaultsAndRefuseNonsense) {
  auto live = MLiveCreate();
  std::string v;
  const std::pair<const char*, const char*> defaults[] = {{"object::mdelay.enabled", "false"},
                                                          {"object::mdelay.reset_on_open", "true"},
                                                          {"object::mdelay.delete_on_close", "false"},
                                                          {"object::mdelay.available", "0.000"}};
  for (const auto& [name, value] : defaults) {
    ASSERT_TRUE(live->PropsGet(name, v).ok()) << name;
    EXPECT_EQ(v, value) << name;
  }
  EXPECT_TRUE(live->PropsGet("no.such.property", v).failed());
  ASSERT_TRUE(live->PropsSet("device::vanc.capture", "true").ok());
  ASSERT_TRUE(live->PropsGet("device::vanc.capture", v).ok());
  EXPECT_EQ(v, "true");

  const std::pair<const char*, const char*> refused[] = {{"object::mdelay.enabled", "maybe"},
                                                         {"object::mdelay.available", "12"},
                                                         {"file::open_url.max_wait", "soon"},
                                                         {"object::mdelay.reset_on_open", "2x"}};
  for (const auto& [name, value] : refused) EXPECT_TRUE(live->PropsSet(name, value).failed()) << name;
  // Enabling without a buffer path fails and stays off.
  MResult r = live->PropsSet("object::mdelay.enabled", "true");
  EXPECT_TRUE(r.failed());
  ASSERT_TRUE(live->PropsGet("object::mdelay.enabled", v).ok());
  EXPECT_EQ(v, "false");
}

// The property pages the input form's "Props" buttons open: each lists what can be changed on
// that page and a change reaches the object at once; nonsense is refused and changes nothing.
TEST(LiveProps, PropertyPagesShowAndChangeTheSelection) {
  auto live = MLiveCreate();
  auto valueOf = [](IMAttributes& a, const char* name) {
    std::string v;
    EXPECT_TRUE(a.AttributesStringGet(name, v).ok()) << name;
    return v;
  };
  auto info = [](IMAttributes& a, const char* name, int kind) {
    std::string v;
    a.AttributesInfoGet(name, kind, v);
    return v;
  };
  struct Page {
    const char* kind;
    const char* page;
    const char* attribute;
    const char* type;
    const char* good;
    const char* bad;
  };
  for (const Page& c : std::vector<Page>{{"video", "device", "test_pattern.noise", "bool", "true", "maybe"},
                                         {"video", "stream", "format", "option_fixed", "1080p 25", "999p 7"},
                                         {"audio", "stream", "format", "option_fixed", "", "3 channels"}}) {
    SCOPED_TRACE(std::string(c.kind) + "/" + c.page);
    MAttributesPtr page;
    ASSERT_TRUE(live->DeviceShowProps(c.kind, c.page, page).ok());
    ASSERT_NE(page, nullptr);
    int count = 0;
    page->AttributesInfoGetCount(count);
    ASSERT_EQ(count, 1);
    std::string name;
    page->AttributesInfoGetByIndex(0, name);
    EXPECT_EQ(name, c.attribute);
    EXPECT_EQ(info(*page, c.attribute, eMIT_Type), c.type);
    std::string good = c.good;
    if (good.empty()) {
      // The last audio format the list offers (another channel count than the default).
      std::string values = info(*page, c.attribute, eMIT_Values);
      good = values.substr(values.rfind(',') + 1);
    }
    const std::string before = valueOf(*page, c.attribute);
    EXPECT_TRUE(page->AttributesStringSet(c.attribute, c.bad).failed());
    EXPECT_EQ(valueOf(*page, c.attribute), before);
    ASSERT_TRUE(page->AttributesStringSet(c.attribute, good).ok());
    EXPECT_EQ(valueOf(*page, c.attribute), good);
  }
  // What the pages changed is the object's selection.
  std::string v;
  ASSERT_TRUE(live->PropsGet("test_pattern.noise", v).ok());
  EXPECT_EQ(v, "true");
  M_VID_PROPS vp{};
  int index = -1;
  ASSERT_TRUE(live->FormatVideoGet(eMFT_Input, vp, index, v).ok());
  EXPECT_EQ(v, "1080p 25");
  EXPECT_EQ(vp.nHeight, 1080);
  M_AUD_PROPS ap{};
  ASSERT_TRUE(live->FormatAudioGet(eMFT_Input, ap, index, v).ok());
  EXPECT_NE(ap.nChannels, 2);

  // A network source's page: its waits, in seconds.
  ASSERT_TRUE(live->DeviceSet("video", "udp://127.0.0.1:9", "").ok());
  MAttributesPtr page;
  ASSERT_TRUE(live->DeviceShowProps("video", "device", page).ok());
  EXPECT_TRUE(page->AttributesStringSet("file::open_url.max_wait", "soon").failed());
  ASSERT_TRUE(page->AttributesStringSet("file::open_url.max_wait", "3").ok());
  ASSERT_TRUE(live->PropsGet("file::open_url.max_wait", v).ok());
  EXPECT_EQ(v, "3");
  EXPECT_TRUE(page->AttributesStringSet("test_pattern.noise", "true").failed()) << "not on this page";

  MAttributesPtr none;
  EXPECT_TRUE(live->DeviceShowProps("video", "colour", none).failed());
  // A page kept after its object is gone refuses changes instead of reaching a dead object.
  live.reset();
  EXPECT_TRUE(page->AttributesStringSet("file::open_url.max_wait", "4").failed());
}

TEST(LiveFrames, TestPatternFramesCarryCaptureTimeAndLoudness) {
  Running run(16);
  run.waitFrames(10);
  int64_t previous = 0;
  for (const MFramePtr& f : run.frames.frames()) {
    const MPlaneView luma = f->FrameLumaPlane();
    auto strip = kv::media::ReadTimeStrip(luma.data, luma.linesize, luma.width, luma.height);
    ASSERT_TRUE(strip.has_value());
    EXPECT_EQ(*strip, kv::media::TimeStripValue(f->FrameCaptureTimeUs()));
    EXPECT_GT(f->FrameCaptureTimeUs(), previous);
    previous = f->FrameCaptureTimeUs();
    M_AV_PROPS props;
    ASSERT_TRUE(f->FrameAVPropsGet(props).ok());
    EXPECT_EQ(props.audProps.nChannels, 16);
    EXPECT_EQ(props.vidProps.nAspectX, 16);
    EXPECT_EQ(props.vidProps.nAspectY, 9);
    EXPECT_EQ(props.ancData.audOutput.nValidChannels, 16);
    for (int c = 0; c < 16; ++c) {
      // A frame may hold a channel's ident gap, never only silence.
      EXPECT_NEAR(props.ancData.audOriginal.arrVUMeter[c], -20.0, 0.1) << c;
    }
  }
  // The capture time is the wall clock's, within the scheduling slack of a loaded machine.
  const int64_t now = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_LT(std::llabs(now - previous), 2'000'000);
  MFramePtr last;
  EXPECT_TRUE(run.live->ObjectFrameGet(last, "").ok());
  EXPECT_TRUE(last);
}

TEST(LiveFrames, GainAndMuteActOnTheOutputNotTheOriginal) {
  Running run(2);
  int tracks = 0;
  ASSERT_TRUE(run.live->AudioTracksGetCount(tracks).ok());
  ASSERT_EQ(tracks, 1);
  std::shared_ptr<IMAudioTrack> track;
  ASSERT_TRUE(run.live->AudioTrackGetByIndex(0, track).ok());
  ASSERT_TRUE(track->TrackGainSet(0, -6.0, 0).ok());
  ASSERT_TRUE(track->TrackMuteSet(1, true, 0).ok());
  double g = 0;
  bool m = false;
  ASSERT_TRUE(track->TrackGainGet(0, g).ok());
  EXPECT_DOUBLE_EQ(g, -6.0);
  ASSERT_TRUE(track->TrackMuteGet(1, m).ok());
  EXPECT_TRUE(m);
  EXPECT_TRUE(track->TrackGainSet(40, 0, 0).failed());
  const size_t seen = run.frames.total();
  run.waitFrames(seen + 5);
  const MFramePtr f = run.frames.frames().back();
  M_AV_PROPS props;
  f->FrameAVPropsGet(props);
  EXPECT_NEAR(props.ancData.audOriginal.arrVUMeter[0], -20.0, 0.1);
  EXPECT_NEAR(props.ancData.audOutput.arrVUMeter[0], -26.0, 0.1);
  EXPECT_NEAR(props.ancData.audOriginal.arrVUMeter[1], -20.0, 0.1);
  EXPECT_LE(props.ancData.audOutput.arrVUMeter[1], -99.0);
  M_AUD_LOUDNESS original, output;
  ASSERT_TRUE(track->TrackLoudnessGet(original, output).ok());
  EXPECT_EQ(output.nValidChannels, 2);
}

TEST(LiveFrames, DeviceChangeWhileRunningKeepsFramesFlowing) {
  Running run(2);
  run.waitFrames(3);
  ASSERT_TRUE(run.live->DeviceSet("video::line-in", "Bars + noise", "").ok());
  M_VID_PROPS p;
  std::string name;
  ASSERT_TRUE(run.live->FormatVideoGetByIndex(eMFT_Input, 6, p, name).ok());  // 1080p 25
  ASSERT_TRUE(run.live->FormatVideoSet(eMFT_Input, p).ok());
  run.frames.clear();
  const MFramePtr f = run.waitFrames(3);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->FrameLumaPlane().height, 1080);
  eMState state;
  run.live->ObjectStateGet(state);
  EXPECT_EQ(state, eMS_Running);
  run.live->ObjectClose();
  run.live->ObjectStateGet(state);
  EXPECT_EQ(state, eMS_Closed);
}

TEST(LiveProps, WaitTimesReadAsSecondsOrMilliseconds) {
  // The calling forms pass "2000" and "1500" meaning milliseconds; small plain numbers are
  // seconds; suffixes say it outright.
  const std::pair<const char*, double> cases[] = {{"10", 10},      {"2.5", 2.5},  {"2000", 2.0}, {"1500", 1.5},
                                                  {"250ms", 0.25}, {"3s", 3.0},   {" 7 ", 7.0},  {"99", 99}};
  for (const auto& [text, seconds] : cases) {
    auto v = kv::media::parseWaitSeconds(text);
    ASSERT_TRUE(v.has_value()) << text;
    EXPECT_DOUBLE_EQ(*v, seconds) << text;
  }
  for (const char* bad : {"", "soon", "-1", "5 min", "nan"}) EXPECT_FALSE(kv::media::parseWaitSeconds(bad).has_value()) << bad;
}

TEST(LiveExternalAudio, ASeparateAudioInputFeedsThePicturesPeriodByPeriod) {
  // An audio capture device under another source's pictures, with libavdevice's lavfi input
  // standing in for ALSA: paced in real time, taken one picture period at a time.
  kv::media::ExternalAudio audio("sine=frequency=1000:sample_rate=44100", "lavfi", 2, kv::media::Clock::system());
  ASSERT_TRUE(audio.start().ok());
  ASSERT_TRUE(kv::test::waitUntil([&] { return audio.connected(); }, 10000));
  QThread::msleep(200);
  float loudest = -100;
  for (int i = 0; i < 50; ++i) {  // two seconds at 25 pictures a second
    QThread::msleep(40);
    kv::media::AVFramePtr f = audio.take(1920);
    ASSERT_TRUE(f);
    ASSERT_EQ(f->nb_samples, 1920);
    ASSERT_EQ(f->ch_layout.nb_channels, 2);
    loudest = std::max(loudest, kv::media::PeakDb(reinterpret_cast<const float*>(f->extended_data[0]), 1920));
  }
  audio.stop();
  EXPECT_NEAR(loudest, -18.1, 0.5);  // ffmpeg's sine: peak 1/8
  // Both clocks are the system's here: the FIFO neither overflows nor runs dry for long.
  EXPECT_LT(audio.droppedSamples(), 48000u / 2);
  EXPECT_LT(audio.missingSamples(), 48000u / 2);
}

TEST(LiveExternalAudio, EachPicturePeriodTakesWhatTheRunningTotalOwes) {
  // Pictures without sound of their own take their periods' samples from the device. Over an
  // hour the sound must end where the pictures end: 1601.6 samples a period at 29.97 taken as
  // 1602 each would leave it 0.9 s behind.
  struct Case {
    AVRational rate;
    int fewest, most;
  } cases[] = {{{30000, 1001}, 1601, 1602}, {{60000, 1001}, 800, 801}, {{24000, 1001}, 2002, 2002}, {{25, 1}, 1920, 1920}};
  kv::media::ExternalAudio audio("sine=frequency=1000:sample_rate=48000", "lavfi", 2, kv::media::Clock::system());
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.rate.num) + "/" + std::to_string(c.rate.den));
    const int periods = 3000;
    int64_t total = 0;
    int fewest = INT32_MAX, most = 0;
    for (int i = 0; i < periods; ++i) {
      kv::media::AVFramePtr f = audio.takePeriod(c.rate);
      ASSERT_TRUE(f);
      total += f->nb_samples;
      fewest = std::min(fewest, f->nb_samples);
      most = std::max(most, f->nb_samples);
    }
    EXPECT_EQ(total, av_rescale(int64_t{periods} * 48000, c.rate.den, c.rate.num));
    EXPECT_EQ(fewest, c.fewest);
    EXPECT_EQ(most, c.most);
  }
}
