#include "sdk/TimeStrip.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

using namespace kv::media;

namespace {

struct Plane {
  int width = 640, height = 48, linesize = 704;  // padded rows, as decoders give them
  std::vector<uint8_t> data = std::vector<uint8_t>(static_cast<size_t>(linesize) * height, 128);
  uint8_t* p() { return data.data(); }
  uint8_t& at(int x, int y) { return data[static_cast<size_t>(y) * linesize + x]; }
};

}  // namespace

TEST(TimeStrip, RoundTripsValues) {
  for (uint32_t v : {0u, 1u, 0x80000000u, 0xFFFFFFFFu, 0xA5A55A5Au, 123456789u}) {
    Plane plane;
    ASSERT_TRUE(WriteTimeStrip(plane.p(), plane.linesize, plane.width, plane.height, v));
    auto read = ReadTimeStrip(plane.p(), plane.linesize, plane.width, plane.height);
    ASSERT_TRUE(read.has_value()) << v;
    EXPECT_EQ(*read, v);
  }
}

TEST(TimeStrip, SurvivesMildCodecNoiseAndEdgeSmear) {
  Plane plane;
  const uint32_t v = 0x13579BDFu;
  ASSERT_TRUE(WriteTimeStrip(plane.p(), plane.linesize, plane.width, plane.height, v));
  // Pseudo-random noise of +-20 everywhere, and fully wrong edge pixels on each block.
  uint32_t seed = 1;
  for (int y = 0; y < kTimeStripHeight; ++y)
    for (int x = 0; x < kTimeStripWidth; ++x) {
      seed = seed * 1103515245u + 12345u;
      int n = static_cast<int>((seed >> 16) % 41) - 20;
      int val = plane.at(x, y) + n;
      if (x % kTimeStripBlock == 0 || y % kTimeStripBlock == 0) val = 255 - val;
      plane.at(x, y) = static_cast<uint8_t>(std::clamp(val, 0, 255));
    }
  auto read = ReadTimeStrip(plane.p(), plane.linesize, plane.width, plane.height);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, v);
}

TEST(TimeStrip, RejectsDamagedOrAbsentStrip) {
  struct Case {
    const char* what;
    void (*damage)(Plane&);
  };
  const Case cases[] = {
      {"no strip at all (flat grey)", [](Plane&) {}},
      {"complement row equals the bit row",
       [](Plane& p) {
         for (int y = 0; y < kTimeStripBlock; ++y)
           for (int x = 0; x < kTimeStripWidth; ++x)
             p.at(x, y + kTimeStripBlock) = p.at(x, y);
       }},
      {"one block greyed out",
       [](Plane& p) {
         for (int y = 0; y < kTimeStripBlock; ++y)
           for (int x = 0; x < kTimeStripBlock; ++x) p.at(5 * kTimeStripBlock + x, y) = 128;
       }},
      {"one bit flipped without its complement",
       [](Plane& p) {
         for (int y = 0; y < kTimeStripBlock; ++y)
           for (int x = 0; x < kTimeStripBlock; ++x) {
             uint8_t& px = p.at(31 * kTimeStripBlock + x, y);
             px = static_cast<uint8_t>(255 - px);
           }
       }},
  };
  for (const Case& c : cases) {
    Plane plane;
    if (&c != &cases[0]) {
      ASSERT_TRUE(WriteTimeStrip(plane.p(), plane.linesize, plane.width, plane.height, 0x0F0F1234u));
    }
    c.damage(plane);
    EXPECT_FALSE(ReadTimeStrip(plane.p(), plane.linesize, plane.width, plane.height).has_value())
        << c.what;
  }
}

TEST(TimeStrip, RefusesPlanesTooSmall) {
  std::vector<uint8_t> small(static_cast<size_t>(kTimeStripWidth - 1) * kTimeStripHeight, 0);
  EXPECT_FALSE(WriteTimeStrip(small.data(), kTimeStripWidth - 1, kTimeStripWidth - 1,
                              kTimeStripHeight, 7));
  EXPECT_FALSE(ReadTimeStrip(small.data(), kTimeStripWidth - 1, kTimeStripWidth - 1,
                             kTimeStripHeight).has_value());
  EXPECT_FALSE(ReadTimeStrip(nullptr, 0, 0, 0).has_value());
}

TEST(TimeStrip, UnwrapsAroundReference) {
  const int64_t now = 1'800'000'000'000;  // a 2027 wall-clock time in ms
  for (int64_t delta : {int64_t{0}, int64_t{-5000}, int64_t{86'400'000}, int64_t{-86'400'000}}) {
    const int64_t t = now + delta;
    EXPECT_EQ(TimeStripUnwrapMs(TimeStripValue(t * 1000), now), t) << delta;
  }
  // Across the 2^32 wrap itself.
  const int64_t wrapPoint = (now >> 32 << 32) + (int64_t{1} << 32);
  EXPECT_EQ(TimeStripUnwrapMs(TimeStripValue((wrapPoint + 10) * 1000), wrapPoint - 10),
            wrapPoint + 10);
}
