/*
 * Checks that the converter chosen for a pixel format and a channel count turns bytes into floats
 * as (byte - mean) * normal, channel by channel, and that formats outside the table give null.
 * Each case runs the chosen converter on a few pixels and compares the whole output buffer.
 */
#include "inference/tavro/backend/cpu/pixel_to_float.h"

#include <gtest/gtest.h>

#include <vector>

namespace Tavro::CV {
namespace {

TEST(PixelToFloat, SelectorAndConverters) {
  const float mean[4] = {1, 2, 3, 4};
  const float half[4] = {0.5f, 0.5f, 0.5f, 0.5f};
  const float noMean[4] = {0, 0, 0, 0};
  const float unit[4] = {1, 1, 1, 1};
  const struct {
    int format, channels;
    std::vector<uint8_t> bytes;
    const float* mean;
    const float* normal;
    std::vector<float> expected;
  } cases[] = {
      {1, 4, {11, 12, 13}, mean, half, {5, 5, 5, 0}},
      {2, 3, {11, 12, 13, 3, 4, 5}, mean, half, {5, 5, 5, 1, 1, 1}},
      {0, 3, {9, 10, 11, 12}, mean, half, {4, 4, 4, 4}},  // four floats whatever is asked
      {4, 4, {255, 0, 7, 8}, noMean, unit, {255, 0, 7, 8}},
      {3, 1, {0, 7, 255}, noMean, unit, {0, 7, 255}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "format " << c.format << " channels " << c.channels);
    const PixelToFloatConverter converter = selectPixelToFloatConverter(c.format, c.channels);
    ASSERT_NE(converter, nullptr);
    // No expected value is -1, so a float the converter leaves unwritten shows up.
    std::vector<float> out(c.expected.size(), -1.0f);
    // The last argument counts pixels, not bytes: six bytes of format 2 are 6 / 3 = 2 pixels.
    const size_t inChannels = c.format == 3 ? 1 : (c.format == 1 || c.format == 2 ? 3 : 4);
    converter(c.bytes.data(), out.data(), c.mean, c.normal, c.bytes.size() / inChannels);
    EXPECT_EQ(out, c.expected);
  }
  const float mean10[4] = {10, 0, 0, 0};
  const float normal2[4] = {2, 1, 1, 1};
  const uint8_t gray[2] = {10, 20};
  std::vector<float> out(8, -1.0f);
  // Gray fills just the first of four floats, (20 - 10) * 2 = 20 for the second pixel, and the
  // rest become 0.
  selectPixelToFloatConverter(3, 4)(gray, out.data(), mean10, normal2, 2);
  EXPECT_EQ(out, (std::vector<float>{0, 0, 0, 0, 20, 0, 0, 0}));
  EXPECT_EQ(selectPixelToFloatConverter(11, 4), nullptr);
  EXPECT_EQ(selectPixelToFloatConverter(-1, 4), nullptr);
}

}  // namespace
}  // namespace Tavro::CV
