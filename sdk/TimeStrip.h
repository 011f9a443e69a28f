#pragma once
// The machine-readable time strip the test pattern stamps at the top left of every frame, so
// tests and benchmarks can tell from a decoded picture alone when it was captured.
//
// Layout: 32 blocks of 16x16 pixels in the first block row; block i (at x = 16 i) is white when
// bit i of the capture time (milliseconds since the Unix epoch, modulo 2^32) is 1, black when
// it is 0. The second block row (y = 16..31) carries the complement of each bit, so a damaged
// or absent strip is rejected instead of read as a wrong time.

#include <cstdint>
#include <optional>

namespace kv::media {

inline constexpr int kTimeStripBits = 32;
inline constexpr int kTimeStripBlock = 16;
inline constexpr int kTimeStripWidth = kTimeStripBits * kTimeStripBlock;  // 512 pixels
inline constexpr int kTimeStripHeight = 2 * kTimeStripBlock;             // 32 lines

// The value the strip carries for a capture time: milliseconds since the epoch, modulo 2^32.
inline uint32_t TimeStripValue(int64_t captureTimeUs) {
  return static_cast<uint32_t>(static_cast<uint64_t>(captureTimeUs / 1000));
}

// Writes the strip into a luma plane (8-bit, full or limited range: 235 and 16 are used so
// limited-range encoders keep them). The plane must be at least kTimeStripWidth x
// kTimeStripHeight; returns false and writes nothing otherwise.
bool WriteTimeStrip(uint8_t* luma, int linesize, int width, int height, uint32_t value);

// Reads the strip back from a decoded luma plane. Each block is judged from its inner pixels
// (compression smears the edges), against a threshold half way between black and white.
// Returns nothing when the plane is too small, a block is ambiguous, or any bit's complement
// does not match.
std::optional<uint32_t> ReadTimeStrip(const uint8_t* luma, int linesize, int width, int height);

// Recovers a full capture time in milliseconds from a strip value, given any reference time
// within +-24 days of it (the strip wraps every ~49.7 days).
int64_t TimeStripUnwrapMs(uint32_t value, int64_t referenceMs);

}  // namespace kv::media
