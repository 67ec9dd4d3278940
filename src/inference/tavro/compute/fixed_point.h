// Integer-only requantization of the unsigned 8-bit executions: a 32-bit sum is brought back to
// output units by a Q31 multiplier and a pair of power-of-two shifts, derived once from the real
// scale. Small inline functions for inner loops; all arithmetic is defined for every input.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace Tavro {

struct FixedPointMultiplier {
  int32_t multiplier = 0;
  int32_t leftShift = 0;   // never negative
  int32_t rightShift = 0;  // never positive
};

// real = q * 2^e with q in [0.5, 1); the multiplier is q in Q31, the exponent goes to one of the
// shifts. A real of 0 gives all zeros.
inline FixedPointMultiplier fixedPointMultiplier(double real) {
  FixedPointMultiplier m;
  if (real == 0.0) return m;
  int exponent = 0;
  const double q = std::frexp(real, &exponent);
  int64_t qFixed = std::llround(q * 2147483648.0);
  if (qFixed == (int64_t{1} << 31)) {
    qFixed = int64_t{1} << 30;
    ++exponent;
  }
  m.multiplier = static_cast<int32_t>(qFixed);
  if (exponent >= 0) {
    m.leftShift = exponent;
  } else {
    m.rightShift = exponent;
  }
  return m;
}

// Whether requantize can apply the multiplier: the right shift must stay within 31 bits (a real
// multiplier of at least 2^-32) and the left shift too. Executions refuse other models.
inline bool isUsableMultiplier(const FixedPointMultiplier& m) {
  return m.rightShift >= -31 && m.leftShift <= 31;
}

// The high 32 bits of 2 a b, rounded to nearest; saturates the one overflowing case.
inline int32_t fixedDoublingHighMul(int32_t a, int32_t b) {
  if (a == INT32_MIN && b == INT32_MIN) return INT32_MAX;
  const int64_t p = int64_t{a} * int64_t{b};
  const int64_t nudge = p >= 0 ? (int64_t{1} << 30) : (1 - (int64_t{1} << 30));
  return static_cast<int32_t>((p + nudge) / (int64_t{1} << 31));
}

// x / 2^exponent rounded to nearest, ties away from zero. exponent must lie in 0..31; values
// outside are taken as the nearest end.
inline int32_t RoundingDivideByPOT(int32_t x, int32_t exponent) {
  exponent = std::clamp(exponent, 0, 31);
  const int64_t mask = (int64_t{1} << exponent) - 1;
  const int64_t remainder = int64_t{x} & mask;
  const int64_t threshold = (mask >> 1) + (x < 0 ? 1 : 0);
  return (x >> exponent) + (remainder > threshold ? 1 : 0);
}

// acc x 2^leftShift (wrapping in 32 bits), times the multiplier, divided by 2^-rightShift. The
// caller then adds the output zero point and clamps.
inline int32_t requantize(int32_t acc, int32_t multiplier, int32_t leftShift, int32_t rightShift) {
  const uint32_t shifted = static_cast<uint32_t>(acc) << std::clamp(leftShift, 0, 31);
  const int32_t y = fixedDoublingHighMul(static_cast<int32_t>(shifted), multiplier);
  return RoundingDivideByPOT(y, -rightShift);
}

}  // namespace Tavro
