/*
 * Pins the conversions between floats and half bit patterns: chosen values at the rounding
 * boundaries, then all 65,536 patterns sent to float and back, then the array forms with their
 * status codes.
 */
#include "inference/aai/gpu/half.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

namespace aai_gpu {
namespace {

TEST(GpuHalf, RoundsToNearestWithTiesToEven) {
  const struct {
    float value;
    uint16_t half;
  } cases[] = {
      {0.0f, 0x0000},
      {-0.0f, 0x8000},
      {1.0f, 0x3c00},
      {1.0f + 0x1p-11f, 0x3c00},      // tie: down to the even neighbour
      {1.0f + 3 * 0x1p-11f, 0x3c02},  // tie: up to the even neighbour
      {1.0f + 0x1p-11f + 0x1p-20f, 0x3c01},
      {65504.0f, 0x7bff},
      {65519.0f, 0x7bff},
      {65520.0f, 0x7c00},  // ties up to infinity
      {-1e9f, 0xfc00},
      {0x1p-14f, 0x0400},  // smallest normal
      {0x1p-24f, 0x0001},  // smallest subnormal
      {0x1p-25f, 0x0000},  // tie with zero
      {3 * 0x1p-26f, 0x0001},
      {0x1.8p-24f, 0x0002},  // 1.5 units: tie to even 2
      {std::numeric_limits<float>::infinity(), 0x7c00},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FloatToHalf(c.value), c.half) << c.value;
  }
  // Only being NaN is checked, as no particular payload is promised.
  EXPECT_TRUE(std::isnan(HalfToFloat(FloatToHalf(std::numeric_limits<float>::quiet_NaN()))));
}

TEST(GpuHalf, EveryHalfSurvivesTheRoundTrip) {
  // The counter is wider than a half because a uint16_t would wrap from 0xffff to 0 and never end
  // the loop.
  for (uint32_t h = 0; h <= 0xffff; ++h) {
    const float f = HalfToFloat(static_cast<uint16_t>(h));
    // NaN payloads need not survive, so those patterns are left out.
    if (std::isnan(f)) continue;
    ASSERT_EQ(FloatToHalf(f), h) << std::hex << h;
  }
  EXPECT_EQ(HalfToFloat(0x0001), 0x1p-24f);
  // The largest subnormal, 1023 units of 2^-24.
  EXPECT_EQ(HalfToFloat(0x03ff), 0x3ffp-24f);
  EXPECT_EQ(HalfToFloat(0xc000), -2.0f);
}

TEST(GpuHalf, ArrayConversions) {
  const float in[3] = {0.5f, -3.0f, 1000.0f};
  uint16_t halves[3] = {};
  float out[3] = {};
  EXPECT_EQ(aai_float32_to_float16(in, halves, 3), 0);
  EXPECT_EQ(aai_float16_to_float32(halves, out, 3), 0);
  EXPECT_EQ(out[2], 1000.0f);
  // A null pointer on either side or a negative count returns 1.
  EXPECT_EQ(aai_float32_to_float16(nullptr, halves, 3), 1);
  EXPECT_EQ(aai_float16_to_float32(halves, nullptr, 3), 1);
  EXPECT_EQ(aai_float32_to_float16(in, halves, -1), 1);
}

}  // namespace
}  // namespace aai_gpu
