#pragma once

// IEEE 754 binary16 to binary32, exact for every one of the 65536 codes (subnormals, infinities
// and NaNs included), through three small tables built at compile time. Used wherever the model
// stores half-precision values: compressed weights and half-precision constants. Any thread.

#include <array>
#include <bit>
#include <cstdint>

namespace Tavro {

namespace half_detail {

// The binary32 bits of the mantissa field m of a subnormal or zero binary16 value (exponent 0),
// normalised; index 0 is +0.
constexpr uint32_t subnormalBits(uint32_t m) {
  if (m == 0) return 0;
  uint32_t exponent = 0;
  while ((m & 0x400u) == 0) {
    m <<= 1;
    exponent -= 0x00800000u;  // one binade lower
  }
  m &= ~0x400u;
  exponent += 0x38800000u;  // 2^-14, the smallest normal exponent of binary16
  return (m << 13) | exponent;
}

constexpr std::array<uint32_t, 2048> makeMantissaTable() {
  std::array<uint32_t, 2048> table{};
  for (uint32_t i = 0; i < 1024; ++i) table[i] = subnormalBits(i);
  for (uint32_t i = 1024; i < 2048; ++i) table[i] = 0x38000000u + ((i - 1024) << 13);
  return table;
}

// Binary32 exponent (and sign) bits per binary16 sign-and-exponent field.
constexpr std::array<uint32_t, 64> makeExponentTable() {
  std::array<uint32_t, 64> table{};
  for (uint32_t i = 1; i < 31; ++i) table[i] = i << 23;
  table[31] = 0x47800000u;  // infinities and NaNs
  table[32] = 0x80000000u;
  for (uint32_t i = 33; i < 63; ++i) table[i] = 0x80000000u + ((i - 32) << 23);
  table[63] = 0xC7800000u;
  return table;
}

// Which half of the mantissa table a sign-and-exponent field uses: 0 for exponent 0.
constexpr std::array<uint16_t, 64> makeOffsetTable() {
  std::array<uint16_t, 64> table{};
  for (uint32_t i = 0; i < 64; ++i) table[i] = (i == 0 || i == 32) ? 0 : 1024;
  return table;
}

inline constexpr std::array<uint32_t, 2048> kMantissa = makeMantissaTable();
inline constexpr std::array<uint32_t, 64> kExponent = makeExponentTable();
inline constexpr std::array<uint16_t, 64> kOffset = makeOffsetTable();

}  // namespace half_detail

constexpr float halfToFloat(uint16_t half) {
  const uint32_t high = half >> 10;
  const uint32_t bits = half_detail::kMantissa[half_detail::kOffset[high] + (half & 0x3ffu)] +
                        half_detail::kExponent[high];
  return std::bit_cast<float>(bits);
}

}  // namespace Tavro
