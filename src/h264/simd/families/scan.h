// The coefficient scans, and the measures of a block that all start from a mask of its levels.
#pragma once

#include "h264/common/kernel_table.h"
#include "h264/common/quant_tables.h"
#include "h264/simd/vectors.h"

namespace h264::simd {
namespace {

// Sixteen levels as bytes; saturation keeps zeros, signs and ones.
SIMD_INLINE V128 LevelBytes(const int16_t* levels) {
  return Pack8(V128::Load(levels), V128::Load(levels + 8));
}

// Bit i is set when level i is not zero.
template <int kCount>
SIMD_INLINE uint64_t NonzeroMask(const int16_t* levels) {
  if constexpr (kCount == 4) {
    const V128 four = LoadBytes<8>(levels);
    return ByteMask(Equal8(Pack8(four, four), V128::Zero())) % 16 ^ 15;
  }
  uint64_t mask = 0;
  for (int i = 0; i < kCount; i += 16) {
    mask |= uint64_t{ByteMask(Equal8(LevelBytes(levels + i), V128::Zero())) ^ 0xffff} << i;
  }
  return mask;
}

SIMD_INLINE int HighestBit(uint64_t mask) { return mask ? 63 ^ __builtin_clzll(mask) : -1; }

template <int kCount>
int32_t LastNonzero(const int16_t* levels) {
  return HighestBit(NonzeroMask<kCount>(levels));
}

inline int32_t CountNonzero16(const int16_t* levels) {
  return __builtin_popcountll(NonzeroMask<16>(levels));
}

// The positions that a run of fewer than `kLength` zeros separates from a level or from the start.
template <int kLength>
SIMD_INLINE uint64_t AfterShortRun(uint64_t mask) {
  if constexpr (kLength == 1) {
    return mask << 1 | 1;
  } else {
    const uint64_t shorter = AfterShortRun<(kLength + 1) / 2>(mask);
    return shorter | shorter << (kLength / 2);
  }
}

// A level's cost is the number of the three limits that its run stays below.
template <const int (&kLimits)[3]>
SIMD_INLINE int32_t SumOfRunCosts(uint64_t mask) {
  return __builtin_popcountll(mask & AfterShortRun<kLimits[0]>(mask)) +
         __builtin_popcountll(mask & AfterShortRun<kLimits[1]>(mask)) +
         __builtin_popcountll(mask & AfterShortRun<kLimits[2]>(mask));
}

inline int32_t ZeroRunCost4x4(const int16_t* levels) {
  return SumOfRunCosts<kRunCostLimits4x4>(NonzeroMask<16>(levels));
}

inline int32_t ZeroRunCost8x8(const int16_t* levels) {
  // 1 - level is 0, 1 or 2 for the small levels, and more, as an unsigned byte, for all others.
  V128 largest = V128::Zero();
  for (int i = 0; i < 64; i += 16) {
    largest = MaxU8(largest, Sub8(V128::Splat8(1), LevelBytes(levels + i)));
  }
  if (ByteMask(Equal8(SubSaturatedU8(largest, V128::Splat8(2)), V128::Zero())) != 0xffff) {
    return kLargeLevelCost;
  }
  return SumOfRunCosts<kRunCostLimits8x8>(NonzeroMask<64>(levels));
}

inline int32_t CavlcParamCal(const int16_t* coef, uint8_t* runs, int16_t* levels, int32_t* count,
                             int last_index) {
  // One place up, above a marker that ends the last run.
  uint32_t mask = (last_index < 4 ? NonzeroMask<4>(coef) : NonzeroMask<16>(coef)) << 1 | 1;
  const int length = HighestBit(mask);
  int found = 0;
  for (int place = length; place > 0; ++found) {
    mask ^= 1u << place;
    const int next = 31 ^ __builtin_clz(mask);
    levels[found] = coef[place - 1];
    runs[found] = static_cast<uint8_t>(place - next - 1);
    place = next;
  }
  *count = found;
  return length - found;
}

#ifdef __SSSE3__
// For every pair of an output and an input vector: the shuffle that moves the levels between them.
template <int kCount>
struct ScanShuffles {
  constexpr ScanShuffles(const uint8_t (&order)[kCount], int first) {
    for (int out = 0; out < kCount; ++out) {
      const int position = out + first < kCount ? order[out + first] : -8;
      for (int in = 0; in < kCount / 8; ++in) {
        const bool taken = position >> 3 == in;
        used[out / 8][in] |= taken;
        for (int byte = 0; byte < 2; ++byte) {
          indices[out / 8][in][out % 8 * 2 + byte] = taken ? position % 8 * 2 + byte : -1;
        }
      }
    }
  }

  alignas(16) int8_t indices[kCount / 8][kCount / 8][16] = {};
  bool used[kCount / 8][kCount / 8] = {};
};

// From the scan index `kFirst` on, followed by zeros.
template <int kCount, const uint8_t (&kOrder)[kCount], int kFirst>
void Scan(int16_t* __restrict out, const int16_t* __restrict in) {
  static constexpr ScanShuffles<kCount> kShuffles(kOrder, kFirst);
  SIMD_UNROLL for (int to = 0; to < kCount / 8; ++to) {
    V128 levels = V128::Zero();
    SIMD_UNROLL for (int from = 0; from < kCount / 8; ++from) {
      if (!kShuffles.used[to][from]) continue;
      levels =
          levels | Shuffle8(V128::Load(in + 8 * from), V128::Load(kShuffles.indices[to][from]));
    }
    levels.Store(out + 8 * to);
  }
}
#endif

inline void InstallScans(SZuziFuncPtrList& table) {
#ifdef __SSSE3__
  table.pfScanZigzag4x4 = table.pfScanZigzag4x4Plain = Scan<16, kZigzagScan4x4, 0>;
  table.pfScanZigzag4x4Ac = Scan<16, kZigzagScan4x4, 1>;
  table.pfScanZigzag8x8 = Scan<64, kZigzagScan8x8, 0>;
#endif
  table.pfLastIndex4 = LastNonzero<4>;
  table.pfLastIndex16 = table.pfLastIndex16Fast = LastNonzero<16>;
  table.pfLastIndex64 = LastNonzero<64>;
  table.pfCountNonZero16 = CountNonzero16;
  table.pfCoefficientCost4x4 = ZeroRunCost4x4;
  table.pfCoefficientCost8x8 = ZeroRunCost8x8;
  table.pfCavlcParamCal = CavlcParamCal;
}

}  // namespace
}  // namespace h264::simd
