#include "sdk/TimeStrip.h"

#include <cstdlib>

namespace kv::media {

namespace {

// Limited-range black and white: survive any encoder's range conversion.
constexpr uint8_t kBlack = 16;
constexpr uint8_t kWhite = 235;
constexpr int kThreshold = (kBlack + kWhite) / 2;
// Blocks whose mean lies this close to the threshold are neither black nor white: a damaged
// strip, or a picture without one.
constexpr int kAmbiguity = 40;
// Pixels of each block's border that the reader ignores (ringing and chroma-free smearing
// from lossy codecs sit there).
constexpr int kMargin = 4;

void fillBlock(uint8_t* luma, int linesize, int x0, int y0, uint8_t v) {
  for (int y = y0; y < y0 + kTimeStripBlock; ++y) {
    uint8_t* row = luma + static_cast<std::ptrdiff_t>(y) * linesize + x0;
    for (int x = 0; x < kTimeStripBlock; ++x) row[x] = v;
  }
}

// -1: ambiguous, 0: black, 1: white.
int judgeBlock(const uint8_t* luma, int linesize, int x0, int y0) {
  int sum = 0, count = 0;
  for (int y = y0 + kMargin; y < y0 + kTimeStripBlock - kMargin; ++y) {
    const uint8_t* row = luma + static_cast<std::ptrdiff_t>(y) * linesize;
    for (int x = x0 + kMargin; x < x0 + kTimeStripBlock - kMargin; ++x) {
      sum += row[x];
      ++count;
    }
  }
  const int mean = sum / count;
  if (std::abs(mean - kThreshold) < kAmbiguity) return -1;
  return mean > kThreshold ? 1 : 0;
}

}  // namespace

bool WriteTimeStrip(uint8_t* luma, int linesize, int width, int height, uint32_t value) {
  if (!luma || width < kTimeStripWidth || height < kTimeStripHeight || linesize < kTimeStripWidth)
    return false;
  for (int i = 0; i < kTimeStripBits; ++i) {
    const bool bit = (value >> i) & 1u;
    fillBlock(luma, linesize, i * kTimeStripBlock, 0, bit ? kWhite : kBlack);
    fillBlock(luma, linesize, i * kTimeStripBlock, kTimeStripBlock, bit ? kBlack : kWhite);
  }
  return true;
}

std::optional<uint32_t> ReadTimeStrip(const uint8_t* luma, int linesize, int width, int height) {
  if (!luma || width < kTimeStripWidth || height < kTimeStripHeight || linesize < kTimeStripWidth)
    return std::nullopt;
  uint32_t value = 0;
  for (int i = 0; i < kTimeStripBits; ++i) {
    const int bit = judgeBlock(luma, linesize, i * kTimeStripBlock, 0);
    const int complement = judgeBlock(luma, linesize, i * kTimeStripBlock, kTimeStripBlock);
    if (bit < 0 || complement < 0 || bit == complement) return std::nullopt;
    if (bit) value |= (1u << i);
  }
  return value;
}

int64_t TimeStripUnwrapMs(uint32_t value, int64_t referenceMs) {
  constexpr int64_t kWrap = int64_t{1} << 32;
  const int64_t base = referenceMs - (referenceMs & (kWrap - 1));  // floor for non-negative refs
  int64_t best = base + value;
  for (int64_t candidate : {best - kWrap, best + kWrap})
    if (std::llabs(candidate - referenceMs) < std::llabs(best - referenceMs)) best = candidate;
  return best;
}

}  // namespace kv::media
