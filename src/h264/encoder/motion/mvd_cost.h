// What a motion vector costs to write, in the units of a prediction error.
#pragma once

#include <array>
#include <cstdint>

#include "h264/common/standard_tables.h"
#include "h264/encoder/syntax/bit_writer.h"

namespace h264 {

// The cost of one bit of a vector difference, by QP.
inline constexpr uint8_t kMotionLambda[kQpCount] = {
    1, 1, 1, 1, 1, 1, 1, 1, 1,  1,  1,  1,  1,  1,  2,  2,  2,  2,  2,  2,  3,  3,  3,  3,  4,  4,
    4, 5, 5, 6, 7, 7, 8, 9, 10, 11, 12, 13, 15, 16, 18, 20, 23, 25, 28, 31, 34, 38, 42, 47, 52, 58};

// Quarter samples. Neither a search nor a detected scroll yields vectors that differ by more.
inline constexpr int kMaxMvd = 8192;

inline constexpr auto kMvdBits = [] {
  std::array<uint8_t, 2 * kMaxMvd + 1> bits{};
  for (int d = -kMaxMvd; d <= kMaxMvd; ++d) {
    bits[kMaxMvd + d] = static_cast<uint8_t>(UeCodeLength(SeCodeNumber(d)));
  }
  return bits;
}();

inline int MvdBits(int difference) { return kMvdBits[kMaxMvd + difference]; }

}  // namespace h264
