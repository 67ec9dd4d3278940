/*
 * Works on the bit patterns with integer arithmetic, so the rounding does not depend on the
 * floating-point mode. FloatToHalf and HalfToFloat each convert one value without state, and the
 * two extern "C" functions check their arguments before running them over an array. A count of 0
 * with valid pointers writes nothing and succeeds.
 */
#include "inference/aai/gpu/half.h"

#include <bit>

#include "base/logging.h"

namespace aai_gpu {

uint16_t FloatToHalf(float value) {
  const auto bits = std::bit_cast<uint32_t>(value);
  const auto sign = static_cast<uint16_t>((bits >> 16) & 0x8000u);
  const uint32_t magnitude = bits & 0x7fffffffu;
  if (magnitude >= 0x7f800000u) {  // infinity, or NaN kept quiet with its top payload bits
    if (magnitude == 0x7f800000u) return sign | 0x7c00u;
    return static_cast<uint16_t>(sign | 0x7e00u | ((magnitude >> 13) & 0x3ffu));
  }
  if (magnitude >= 0x477ff000u) return sign | 0x7c00u;  // 65520 and above round to infinity
  if (magnitude < 0x38800000u) {                        // below 2^-14: subnormal or zero
    if (magnitude <= 0x33000000u) return sign;          // up to 2^-25, which ties to even 0
    const uint32_t exponent = magnitude >> 23;
    const uint32_t mantissa = (magnitude & 0x7fffffu) | 0x800000u;
    // Exponent 112, just below 2^-14, shifts by 14; exponent 102, just above 2^-25, shifts by 24.
    // For 2^-24 the exponent is 103, so 0x800000 >> 23 gives 1, the smallest subnormal half.
    const uint32_t shift = 126u - exponent;  // 14 .. 24
    uint32_t half = mantissa >> shift;
    const uint32_t rest = mantissa & ((1u << shift) - 1u);
    const uint32_t halfway = 1u << (shift - 1u);
    if (rest > halfway || (rest == halfway && (half & 1u) != 0)) ++half;
    return static_cast<uint16_t>(sign | half);
  }
  // For 1.0f, 0x3f800000 - 0x38000000 = 0x07800000, and shifting by 13 gives 0x3c00.
  uint32_t half = (magnitude - 0x38000000u) >> 13;  // exponent rebiased from 127 to 15
  const uint32_t rest = magnitude & 0x1fffu;
  // A round-up of a full mantissa carries into the exponent, which is the correct next value. It
  // cannot reach infinity here, as 65520 and above returned earlier.
  if (rest > 0x1000u || (rest == 0x1000u && (half & 1u) != 0)) ++half;
  return static_cast<uint16_t>(sign | half);
}

float HalfToFloat(uint16_t half) {
  const uint32_t sign = static_cast<uint32_t>(half & 0x8000u) << 16;
  const uint32_t exponent = (half >> 10) & 0x1fu;
  uint32_t mantissa = half & 0x3ffu;
  if (exponent == 0x1fu) return std::bit_cast<float>(sign | 0x7f800000u | (mantissa << 13));
  if (exponent != 0)
    return std::bit_cast<float>(sign | ((exponent + 112u) << 23) | (mantissa << 13));
  if (mantissa == 0) return std::bit_cast<float>(sign);
  // Each shift towards the implicit bit 0x400 lowers the exponent by one. Mantissa 1 takes ten
  // shifts and ends at e = 103, which is 2^-24.
  uint32_t e = 113;  // normalise the subnormal
  while ((mantissa & 0x400u) == 0) {
    mantissa <<= 1;
    --e;
  }
  return std::bit_cast<float>(sign | (e << 23) | ((mantissa & 0x3ffu) << 13));
}

}  // namespace aai_gpu

namespace {
constexpr const char kConversionError[] = "Error converting float32 to float16";
}

extern "C" {

int aai_float32_to_float16(const float* source, uint16_t* destination, int64_t count) {
  if (source == nullptr || destination == nullptr) return 1;
  if (count < 0) {
    NEXO_LOGF(LS_ERROR, "aai", "%s", kConversionError);
    return 1;
  }
  for (int64_t i = 0; i < count; ++i) destination[i] = aai_gpu::FloatToHalf(source[i]);
  return 0;
}

int aai_float16_to_float32(const uint16_t* source, float* destination, int64_t count) {
  if (source == nullptr || destination == nullptr) return 1;
  if (count < 0) {
    NEXO_LOGF(LS_ERROR, "aai", "%s", kConversionError);
    return 1;
  }
  for (int64_t i = 0; i < count; ++i) destination[i] = aai_gpu::HalfToFloat(source[i]);
  return 0;
}

}  // extern "C"
