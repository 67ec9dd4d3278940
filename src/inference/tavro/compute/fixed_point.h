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

// Wrapping 32-bit addition and subtraction, as the fixed-point formats define them.
inline int32_t fixedAdd(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}
inline int32_t fixedSub(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}
inline int32_t fixedShiftLeft(int32_t a, int shift) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) << shift);
}

// x / 2^exponent rounded to nearest, ties away from zero, for exponents 0..63.
inline int64_t roundingDivideByPOT64(int64_t x, int exponent) {
  if (exponent <= 0) return x;
  if (exponent > 62) return 0;
  const int64_t mask = (int64_t{1} << exponent) - 1;
  const int64_t remainder = x & mask;
  const int64_t threshold = (mask >> 1) + (x < 0 ? 1 : 0);
  return (x >> exponent) + (remainder > threshold ? 1 : 0);
}

// e^a for a in [-1/4, 0), Q0.31 in and out.
inline int32_t fixedExpQuarterInterval(int32_t a) {
  constexpr int32_t kExpMinusOneEighth = 1895147668;  // e^-1/8
  constexpr int32_t kOneThird = 715827883;
  const int32_t x = fixedAdd(a, 1 << 28);
  const int32_t x2 = fixedDoublingHighMul(x, x);
  const int32_t x3 = fixedDoublingHighMul(x2, x);
  const int32_t x4 = fixedDoublingHighMul(x2, x2);
  const int32_t x4over4 = RoundingDivideByPOT(x4, 2);
  const int32_t poly =
      RoundingDivideByPOT(fixedAdd(fixedDoublingHighMul(fixedAdd(x4over4, x3), kOneThird), x2), 1);
  return fixedAdd(kExpMinusOneEighth, fixedDoublingHighMul(kExpMinusOneEighth, fixedAdd(x, poly)));
}

// e^a for a <= 0 in Q(integerBits).(31 - integerBits), integerBits 1..7; result Q0.31.
inline int32_t fixedExpNegative(int32_t a, int integerBits) {
  if (a == 0) return INT32_MAX;
  const int fractional = 31 - integerBits;
  const int32_t quarter = int32_t{1} << (fractional - 2);
  const int32_t r = fixedSub(a & (quarter - 1), quarter);
  int32_t result = fixedExpQuarterInterval(fixedShiftLeft(r, integerBits));
  const int32_t remainder = fixedSub(r, a);
  // e^-(2^E) for E = -2 .. 4.
  constexpr int32_t kFactors[] = {1672461947, 1302514674, 790015084, 290630308,
                                  39332535,   720401,     242};
  for (int k = 0; k < 7 && k - 2 < integerBits; ++k) {
    const int bit = fractional - 2 + k;
    if (bit < 31 && (static_cast<uint32_t>(remainder) >> bit) & 1u) {
      result = fixedDoublingHighMul(result, kFactors[k]);
    }
  }
  return result;
}

// 1 / (1 + x) for x in [0, 1) in Q0.31; result Q0.31.
inline int32_t fixedReciprocalOnePlus(int32_t a) {
  const int32_t half =
      a == INT32_MIN ? -1 : static_cast<int32_t>((int64_t{a} + (int64_t{1} << 31)) / 2);
  constexpr int32_t kFortyEightOverSeventeen = 1515870810;       // Q2.29
  constexpr int32_t kMinusThirtyTwoOverSeventeen = -1010580540;  // Q2.29
  constexpr int32_t kOneQ29 = 1 << 29;
  int32_t x =
      fixedAdd(kFortyEightOverSeventeen, fixedDoublingHighMul(half, kMinusThirtyTwoOverSeventeen));
  for (int i = 0; i < 3; ++i) {
    const int32_t t = fixedDoublingHighMul(half, x);
    const int32_t oneMinus = fixedSub(kOneQ29, t);
    const int32_t m = fixedDoublingHighMul(x, oneMinus);
    const int32_t times4 = m < -((1 << 29) - 1) ? INT32_MIN : m >= (1 << 29) ? INT32_MAX : m * 4;
    x = fixedAdd(x, times4);
  }
  if (x < -((1 << 30) - 1)) return INT32_MIN;
  if (x >= (1 << 30)) return INT32_MAX;
  return x * 2;
}

}  // namespace Tavro
