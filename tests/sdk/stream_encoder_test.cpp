// The stream's encoding side on its own: what becomes of the sound when the source changes its
// sample rate on the way.

#include "sdk/internal/FFmpeg.h"
#include "sdk/internal/Frame.h"
#include "sdk/writer/StreamEncoder.h"
#include "sdk/writer/StreamOutput.h"
#include "sdk/writer/WriterConfig.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace kv::media;
using namespace kv::media::writer;

namespace {

AVFramePtr picture() {
  AVFramePtr f = makeFrame();
  f->format = AV_PIX_FMT_YUV420P;
  f->width = 320;
  f->height = 240;
  EXPECT_GE(av_frame_get_buffer(f.get(), 0), 0);
  for (int p = 0; p < 3; ++p)
    for (int y = 0; y < (p ? 120 : 240); ++y) memset(f->data[p] + y * f->linesize[p], 128, p ? 160 : 320);
  return f;
}

// A short tone: few enough samples that nothing reaches the (unopened) output.
AVFramePtr sound(int rate, int samples) {
  AVFramePtr f = makeFrame();
  f->format = AV_SAMPLE_FMT_FLTP;
  f->sample_rate = rate;
  f->nb_samples = samples;
  av_channel_layout_default(&f->ch_layout, 2);
  EXPECT_GE(av_frame_get_buffer(f.get(), 0), 0);
  for (int c = 0; c < 2; ++c)
    for (int i = 0; i < samples; ++i)
      reinterpret_cast<float*>(f->extended_data[c])[i] = 0.5f * std::sin(i * 0.06f);
  return f;
}

}  // namespace

// A source that changes rate is followed; a rate the resampler cannot take stops the run with
// the reason instead of streaming on without sound.
TEST(StreamEncoder, ASoundRateTheResamplerCannotTakeIsReported) {
  const WriterConfig config = defaultConfig();
  StreamEncoder encoder(config);
  Frame first(picture(), sound(48000, 100), 0, 0);
  first.props.vidProps.dblRate = 25;
  const MResult opened = encoder.open(first);
  ASSERT_TRUE(opened.ok()) << opened.message;
  const std::string url = "udp://127.0.0.1:9";
  StreamOutput output(url, config, 1'000'000, {nullptr, nullptr});

  // No picture in these periods: nothing goes to the encoders' packets yet.
  const MResult followed = encoder.encode(Frame(nullptr, sound(44100, 100), 0, 0.04), output);
  EXPECT_TRUE(followed.ok()) << followed.message;

  for (int rate : {0, -1}) {
    SCOPED_TRACE(rate);
    StreamEncoder fresh(config);
    ASSERT_TRUE(fresh.open(first).ok());
    const MResult r = fresh.encode(Frame(nullptr, sound(rate, 100), 0, 0.04), output);
    ASSERT_TRUE(r.failed()) << "the sound would be lost without a word";
    EXPECT_NE(r.message.find("48000 to " + std::to_string(rate) + " Hz"), std::string::npos) << r.message;
  }
}
