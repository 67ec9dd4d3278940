/*
 * Checks the conversion of floats to 16-bit fixed point and the search for the shift to use with
 * it. Both work on part of a tensor and return 1 for arguments they refuse.
 */
#include "inference/aai/cpu/quantize.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "inference/aai/cpu/conv_fixture.h"

namespace aai_test {
namespace {

TensorPtr Values(const std::vector<float>& values) {
  auto t = MakeTensor({static_cast<int32_t>(values.size())});
  std::copy(values.begin(), values.end(), F(t));
  return t;
}

TEST(Quantize, RoundsToEvenAndKeepsTheLowSixteenBits) {
  auto source = Values({2.5f, 3.5f, -2.5f, 40000.0f, 0.75f});
  auto destination = MakeTensor({5}, kInt16);
  ASSERT_EQ(aai_tensor_quantize(destination.get(), source.get(), 0, 4, 0), 0);
  const int16_t* q = Data<int16_t>(destination);
  EXPECT_EQ(q[0], 2);
  EXPECT_EQ(q[1], 4);
  EXPECT_EQ(q[2], -2);
  EXPECT_EQ(q[3], -25536);
  // The arguments after the tensors are start, count and shift: from index 4 one value, 0.75 * 2^2
  // = 3.
  ASSERT_EQ(aai_tensor_quantize(destination.get(), source.get(), 4, 1, 2), 0);
  EXPECT_EQ(q[4], 3);

  EXPECT_EQ(aai_tensor_quantize(destination.get(), source.get(), 0, 5, 16), 1);
  EXPECT_EQ(aai_tensor_quantize(destination.get(), source.get(), 0, 5, -1), 1);
  // A count of 6 exceeds the five values, as does 3 + 3 in the next call.
  EXPECT_EQ(aai_tensor_quantize(destination.get(), source.get(), 0, 6, 0), 1);
  EXPECT_EQ(aai_tensor_quantize(destination.get(), source.get(), 3, 3, 0), 1);
  EXPECT_EQ(aai_tensor_quantize(source.get(), source.get(), 0, 1, 0), 1);
  EXPECT_EQ(aai_tensor_quantize(destination.get(), source.get(), 0, 0, 0), 0);
}

TEST(FixedShift, TheLargestShiftUnderWhichBothExtremesFit) {
  // 1.0 stops at 14 because 2^15 = 32768 does not fit, while -1.0 reaches -32768 at 15.
  const struct {
    std::vector<float> values;
    int status, shift;
  } cases[] = {
      {{1.0f}, 0, 14},
      {{-1.0f}, 0, 15},
      {{0.0f, 0.0f}, 0, 15},
      {{32767.0f}, 0, 0},
      {{32768.0f}, 1, -7},
      {{-2.0f, 2.0f}, 0, 13},
      {{-2.0f, 1.9f}, 0, 14},
      {{-2.0f, 1.99999f}, 0, 13},  // 1.99999 would wrap to -2 at shift 14
      {{std::nanf(""), 0.5f}, 0, 15},
      {{-40000.0f}, 1, -7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.values[0]);
    auto t = Values(c.values);
    // -7 is no possible result, so finding it again proves that a failed search wrote nothing.
    int32_t shift = -7;
    // Here the last two arguments are begin and end, and an end of 100 past the data is accepted.
    EXPECT_EQ(aai_tensor_find_fixed_shift(&shift, t.get(), 0, 100), c.status);
    EXPECT_EQ(shift, c.shift);
  }
  auto t = Values({1.0f});
  int32_t shift = -7;
  EXPECT_EQ(aai_tensor_find_fixed_shift(&shift, t.get(), 1, 1), 1);  // empty range
  EXPECT_EQ(aai_tensor_find_fixed_shift(&shift, t.get(), -1, 1), 1);
  auto ints = MakeTensor({1}, kInt16);
  EXPECT_EQ(aai_tensor_find_fixed_shift(&shift, ints.get(), 0, 1), 1);
  EXPECT_EQ(shift, -7);
}

}  // namespace
}  // namespace aai_test
