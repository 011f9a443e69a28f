/*
 * Makes a synthetic source: numbered pictures with colour bars, a moving box, a clock and a frame
 * counter, and a tone of matching length for each. The constructor corrects the configuration and
 * draws the still background once; video() copies that background and paints the changing parts
 * over it, in an order where later layers win. Picture position and sound both follow from the
 * frame index alone, so no rounding error builds up over a long run. The noise seed is the one
 * thing a call to video() changes in the object, so such calls on one object must not overlap;
 * audio() changes nothing.
 */
#include "sdk/live/TestPattern.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <numbers>

#include "sdk/TimeStrip.h"

extern "C" {
#include <libavutil/channel_layout.h>
}

namespace kv::media {

namespace {

struct Yuv {
  uint8_t y, u, v;
};

// 75% bars, BT.709 limited range: white, yellow, cyan, green, magenta, red, blue.
constexpr Yuv kBars[] = {{180, 128, 128}, {168, 44, 136}, {145, 147, 44}, {133, 63, 52},
                         {63, 193, 204},  {51, 109, 212}, {28, 212, 120}};
constexpr Yuv kBlack{16, 128, 128};
// White at the top of limited range, used for the text and for the moving box.
constexpr uint8_t kTextY = 235;

// A 5x7 bitmap font for what the pattern writes: digits, ':', '.', ' ' and 'F'. Each row is
// five bits, most significant on the left.
struct Glyph {
  char c;
  uint8_t rows[7];
};
constexpr Glyph kFont[] = {
    {'0', {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E}}, {'1', {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E}},
    {'2', {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F}}, {'3', {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E}},
    {'4', {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02}}, {'5', {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E}},
    {'6', {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E}}, {'7', {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08}},
    {'8', {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E}}, {'9', {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C}},
    {':', {0x00, 0x0C, 0x0C, 0x00, 0x0C, 0x0C, 0x00}}, {'.', {0x00, 0x00, 0x00, 0x00, 0x00, 0x0C, 0x0C}},
    {'F', {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x10}}, {' ', {0, 0, 0, 0, 0, 0, 0}},
};

// Returns null for a character the font lacks; drawText then leaves its cell black.
const Glyph* glyphFor(char c) {
  for (const Glyph& g : kFont)
    if (g.c == c) return &g;
  return nullptr;
}

// Draws `text` with its top-left corner at (x, y), each font pixel `scale` pixels wide, on a
// black box one font pixel larger all round. Clipped to the plane.
void drawText(AVFrame* f, int x, int y, int scale, const char* text) {
  const int n = static_cast<int>(std::strlen(text));
  // A character takes five columns and a gap, with one more column at the left edge, and seven
  // rows get a margin above and below. Twelve characters at scale 6 give (12 * 6 + 1) * 6 = 438 by
  // 54 pixels.
  const int boxW = (n * 6 + 1) * scale, boxH = 9 * scale;
  auto put = [&](int px, int py, uint8_t v) {
    // Luma writes in this function pass through here, so a text box partly outside the picture is
    // cut off instead of writing past the plane.
    if (px < 0 || py < 0 || px >= f->width || py >= f->height) return;
    f->data[0][static_cast<std::ptrdiff_t>(py) * f->linesize[0] + px] = v;
  };
  for (int py = y; py < y + boxH; ++py)
    for (int px = x; px < x + boxW; ++px) put(px, py, kBlack.y);
  // Chroma planes have half the size, so the coordinates are halved. Without neutral chroma the
  // box would keep the tint of whatever lies beneath it.
  for (int py = y / 2; py < (y + boxH) / 2 && py < f->height / 2; ++py)
    for (int px = std::max(0, x / 2); px < (x + boxW) / 2 && px < f->width / 2; ++px) {
      if (py < 0) continue;
      f->data[1][static_cast<std::ptrdiff_t>(py) * f->linesize[1] + px] = 128;
      f->data[2][static_cast<std::ptrdiff_t>(py) * f->linesize[2] + px] = 128;
    }
  for (int i = 0; i < n; ++i) {
    const Glyph* g = glyphFor(text[i]);
    if (!g) continue;
    // The place comes from the character's index, so a skipped character still takes up its width.
    const int gx = x + scale + i * 6 * scale, gy = y + scale;
    for (int row = 0; row < 7; ++row)
      for (int col = 0; col < 5; ++col)
        if (g->rows[row] & (0x10 >> col))
          for (int sy = 0; sy < scale; ++sy)
            for (int sx = 0; sx < scale; ++sx) put(gx + col * scale + sx, gy + row * scale + sy, kTextY);
  }
}

}  // namespace

TestPattern::TestPattern(const TestPatternConfig& config) : config_(config) {
  // Clearing the lowest bit makes a size even, 1921 becoming 1920, because the 4:2:0 chroma planes
  // are exactly half as wide and high. The minimum leaves room for the time strip.
  config_.width = std::max(kTimeStripWidth, config_.width & ~1);
  config_.height = std::max(kTimeStripHeight * 4, config_.height & ~1);
  // The rate is a divisor in frameOffsetUs and sampleStart, so zero or negative parts are replaced
  // before either can run.
  if (config_.frameRate.num <= 0 || config_.frameRate.den <= 0) config_.frameRate = {25, 1};
  config_.channels = std::clamp(config_.channels, 0, 16);
  if (config_.sampleRate <= 0) config_.sampleRate = 48000;
  // Has to come last, since it sizes the planes from the corrected width and height.
  buildBars();
}

void TestPattern::buildBars() {
  const int w = config_.width, h = config_.height, cw = w / 2, ch = h / 2;
  // The base planes are packed without padding, so row y starts at y * w. Starting from black also
  // leaves neutral chroma under the ramp and below it.
  baseY_.assign(static_cast<size_t>(w) * h, kBlack.y);
  baseU_.assign(static_cast<size_t>(cw) * ch, kBlack.u);
  baseV_.assign(static_cast<size_t>(cw) * ch, kBlack.v);
  const int barsH = h * 2 / 3;
  // x * 7 / w picks the bar: at width 1920, x = 274 still gives 0, 275 gives 1, and the last
  // column, 1919, gives 6, so the index stays inside kBars.
  for (int y = 0; y < barsH; ++y)
    for (int x = 0; x < w; ++x) baseY_[static_cast<size_t>(y) * w + x] = kBars[x * 7 / w].y;
  for (int y = 0; y < barsH / 2; ++y)
    for (int x = 0; x < cw; ++x) {
      baseU_[static_cast<size_t>(y) * cw + x] = kBars[x * 7 / cw].u;
      baseV_[static_cast<size_t>(y) * cw + x] = kBars[x * 7 / cw].v;
    }
  // A luma ramp under the bars shows clipping and range errors.
  const int rampTop = barsH, rampBottom = barsH + h / 12;
  // At 1080 lines the ramp covers rows 720 to 809, and at width 1920 it climbs from 16 to 234.
  for (int y = rampTop; y < rampBottom && y < h; ++y)
    for (int x = 0; x < w; ++x) baseY_[static_cast<size_t>(y) * w + x] = static_cast<uint8_t>(16 + x * 219 / w);
}

// Scaled from the index each time and rounded to nearest. At 30000/1001, frame 1 starts at 33367
// us and frame 3 at 100100, where adding up rounded periods would give 100101.
int64_t TestPattern::frameOffsetUs(int64_t index) const {
  return av_rescale(index, int64_t{1000000} * config_.frameRate.den, config_.frameRate.num);
}

// At 48 kHz and 30000/1001 a frame lasts 1601.6 samples, so the starts are 0, 1602, 3203, 4805,
// 6406 and 8008.
int64_t TestPattern::sampleStart(int64_t index) const {
  return av_rescale(index, int64_t{config_.sampleRate} * config_.frameRate.den, config_.frameRate.num);
}

AVFramePtr TestPattern::video(int64_t index, int64_t captureTimeUs) {
  const int w = config_.width, h = config_.height, cw = w / 2, ch = h / 2;
  AVFramePtr f = makeFrame();
  f->format = AV_PIX_FMT_YUV420P;
  f->width = w;
  f->height = h;
  if (av_frame_get_buffer(f.get(), 32) < 0) return {};
  f->pts = index;
  f->sample_aspect_ratio = {1, 1};
  // Limited range and BT.709 are declared to match the values in kBars; other tags would make a
  // player show wrong colours.
  f->color_range = AVCOL_RANGE_MPEG;
  f->colorspace = AVCOL_SPC_BT709;
  f->color_primaries = AVCOL_PRI_BT709;
  f->color_trc = AVCOL_TRC_BT709;
  // Only marks the frame as interlaced. Both fields show the same moment, as the box is drawn at
  // one position.
  f->interlaced_frame = config_.interlaced ? 1 : 0;
  f->top_field_first = config_.interlaced ? 1 : 0;

  // Copied row by row, because the frame's lines may be padded while the base planes are not.
  for (int y = 0; y < h; ++y)
    std::memcpy(f->data[0] + static_cast<std::ptrdiff_t>(y) * f->linesize[0], &baseY_[static_cast<size_t>(y) * w], w);
  for (int y = 0; y < ch; ++y) {
    std::memcpy(f->data[1] + static_cast<std::ptrdiff_t>(y) * f->linesize[1], &baseU_[static_cast<size_t>(y) * cw], cw);
    std::memcpy(f->data[2] + static_cast<std::ptrdiff_t>(y) * f->linesize[2], &baseV_[static_cast<size_t>(y) * cw], cw);
  }

  // The moving box sweeps the band under the ramp, one sweep every few seconds.
  const int box = std::max(16, h / 12) & ~1;
  const int travel = std::max(1, w - box);
  const int step = std::max(2, w / 160);
  // A triangle wave: the phase runs over twice the travel and its second half is mirrored. At
  // 1920x1080 the box is 90 wide, the travel 1830 and the step 12, so frame 152 puts it at 1824,
  // frame 153 at 1824 on the way back, and the cycle lasts 305 frames.
  const int64_t phase = (index * step) % (2 * travel);
  const int bx = static_cast<int>(phase < travel ? phase : 2 * travel - phase) & ~1;
  const int by = (h * 2 / 3 + h / 12 + h / 48) & ~1;
  for (int y = by; y < by + box && y < h; ++y)
    std::memset(f->data[0] + static_cast<std::ptrdiff_t>(y) * f->linesize[0] + bx, kTextY, box);

  if (config_.noise) {
    // xorshift32; four pixels per draw keeps 1080p well under a frame period.
    uint32_t s = noiseSeed_;
    for (int y = kTimeStripHeight; y < h; ++y) {
      uint8_t* row = f->data[0] + static_cast<std::ptrdiff_t>(y) * f->linesize[0];
      // Stops before a group would cross the right edge, so up to three columns there can stay
      // without noise.
      for (int x = 0; x + 3 < w; x += 4) {
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        for (int k = 0; k < 4; ++k) {
          // Five bits from each byte of the draw give an offset from -16 to 15; the clamp keeps
          // the sum within limited range.
          const int n = static_cast<int>((s >> (8 * k)) & 0x1F) - 16;
          row[x + k] = static_cast<uint8_t>(std::clamp(row[x + k] + n, 16, 235));
        }
      }
    }
    // Carried over so the next picture gets different noise. Xorshift never leaves zero, so the
    // seed must not be zero.
    noiseSeed_ = s;
  }

  // Burnt-in local time and frame counter.
  const int scale = std::max(2, h / 180);
  const time_t secs = static_cast<time_t>(captureTimeUs / 1000000);
  struct tm local {};
  localtime_r(&secs, &local);
  char timeText[32];
  // The milliseconds are the remainder within the second: 1234567 us shows second 1 and .234.
  std::snprintf(timeText, sizeof timeText, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min,
                local.tm_sec, static_cast<int>((captureTimeUs / 1000) % 1000));
  char countText[32];
  std::snprintf(countText, sizeof countText, "F %09lld", static_cast<long long>(index));
  const int textW = 12 * 6 * scale;
  const int tx = std::max(0, (w - textW) / 2) & ~1;
  const int ty = (by + box + scale * 2) & ~1;
  // Drawn after the noise so the digits stay sharp. The lines are ten font pixels apart and a box
  // is nine high, which leaves a narrow gap between them.
  drawText(f.get(), tx, ty, scale, timeText);
  drawText(f.get(), tx, ty + 10 * scale, scale, countText);

  // Written last, so that no other layer can paint over it.
  WriteTimeStrip(f->data[0], f->linesize[0], w, h, TimeStripValue(captureTimeUs));
  return f;
}

AVFramePtr TestPattern::audio(int64_t index) {
  if (config_.channels <= 0) return {};
  const int64_t first = sampleStart(index);
  // The difference of two neighbouring starts, not a fixed count: 1602 or 1601 samples at
  // 30000/1001. Successive frames therefore join without gap or overlap.
  const int n = static_cast<int>(sampleStart(index + 1) - first);
  AVFramePtr f = makeFrame();
  f->format = AV_SAMPLE_FMT_FLTP;
  f->sample_rate = config_.sampleRate;
  f->nb_samples = n;
  av_channel_layout_default(&f->ch_layout, config_.channels);
  if (av_frame_get_buffer(f.get(), 0) < 0) return {};
  // Counted in samples, whereas video() counts its pts in frames.
  f->pts = first;
  const int rate = config_.sampleRate;
  const double w = 2.0 * std::numbers::pi * kToneHz / rate;
  for (int c = 0; c < config_.channels; ++c) {
    // extended_data is needed because up to 16 planar channels are allowed and data holds just
    // eight pointers.
    float* out = reinterpret_cast<float*>(f->extended_data[c]);
    // The gap's edges ramp over 2 ms: a hard cut clicks and makes lossy codecs overshoot.
    const int64_t gapStart = int64_t{2} * kToneGapMs * c * rate / 1000, gapEnd = gapStart + int64_t{kToneGapMs} * rate / 1000;
    // 96 samples at 48 kHz: 24 samples before the gap, the level is 24 / 96 = 0.25.
    const int64_t ramp = rate / 500;
    for (int i = 0; i < n; ++i) {
      const int64_t s = first + i;
      // Each channel's gap starts two gap lengths after the previous channel's, so the silence
      // tells the channels apart. The sine also restarts with each second, which joins smoothly
      // only for a whole number of cycles per second.
      const int64_t inSecond = s % rate;
      double level = 1.0;
      if (inSecond >= gapStart && inSecond < gapEnd) level = 0.0;
      else if (inSecond >= gapStart - ramp && inSecond < gapStart) level = static_cast<double>(gapStart - inSecond) / ramp;
      else if (inSecond >= gapEnd && inSecond < gapEnd + ramp) level = static_cast<double>(inSecond - gapEnd) / ramp;
      // Phase from the sample count within the second keeps the sine exact for hours.
      out[i] = static_cast<float>(level * kTonePeak * std::sin(w * static_cast<double>(inSecond)));
    }
  }
  return f;
}

}  // namespace kv::media
