// The portable coefficient scans and the measures of a scanned block.
#include <algorithm>
#include <cstdlib>

#include "h264/common/quant_tables.h"
#include "h264/encoder/kernels/portable_kernels.h"

namespace h264 {
namespace {

// The order is a template argument, so its length also sets how many values are written. `out` and
// `in` must not overlap, as positions are read out of sequence.
template <const auto& kOrder>
void Scan(int16_t* out, const int16_t* in) {
  for (const uint8_t position : kOrder) *out++ = in[position];
}

// Leaves out the DC, so AC coefficient 1 of the scan lands at index 0. The last entry is zeroed to
// fill up the sixteen.
void ScanZigzag4x4Ac(int16_t* out, const int16_t* in) {
  for (int i = 0; i < 15; ++i) out[i] = in[kZigzagScan4x4[i + 1]];
  out[15] = 0;
}

// Gives -1 if no level up to `index` is nonzero, and returns a negative `index` as it is.
int LastNonZeroUpTo(const int16_t* levels, int index) {
  while (index >= 0 && levels[index] == 0) --index;
  return index;
}

template <int kCount>
int32_t LastNonZero(const int16_t* levels) {
  return LastNonZeroUpTo(levels, kCount - 1);
}

int32_t CountNonZero16(const int16_t* levels) {
  return static_cast<int32_t>(16 - std::count(levels, levels + 16, 0));
}

// Each nonzero level adds one point for every limit that exceeds the run of zeros before it. With
// limits 1, 3 and 6, a run of 2 would cost 2. The size of the level plays no part, and zeros after
// the last level are free.
template <int kCount, const int (&kLimits)[3]>
int32_t SumOfRunCosts(const int16_t* levels) {
  int32_t cost = 0;
  for (int i = 0, run = 0; i < kCount; ++i) {
    if (levels[i] == 0) {
      ++run;
    } else {
      for (const int limit : kLimits) cost += run < limit;
      run = 0;
    }
  }
  return cost;
}

// One magnitude above 1 settles the cost; the runs are weighed only when every level is -1, 0 or
// 1.
int32_t CoefficientCost8x8(const int16_t* levels) {
  const bool large =
      std::any_of(levels, levels + 64, [](int level) { return std::abs(level) > 1; });
  return large ? kLargeLevelCost : SumOfRunCosts<64, kRunCostLimits8x8>(levels);
}

// Lists the nonzero levels from last to first, each with the number of zeros directly before it,
// and returns all zeros below the last level. For 5, 0, 0, -1 the levels are -1, 5, the runs 2, 0,
// the count 2 and the result 2.
int32_t CavlcParamCal(const int16_t* coef, uint8_t* runs, int16_t* levels, int32_t* count,
                      int last_index) {
  // `last_index` may be too high, since the search skips trailing zeros. Anything below -1 is
  // raised to -1, so that an empty block returns 0.
  const int last = LastNonZeroUpTo(coef, std::max(last_index, -1));
  int found = 0;
  for (int position = last; position >= 0; ++found) {
    const int next = LastNonZeroUpTo(coef, position - 1);
    levels[found] = coef[position];
    runs[found] = static_cast<uint8_t>(position - next - 1);
    position = next;
  }
  *count = found;
  return last + 1 - found;
}

}  // namespace

void InitScanKernels(SZuziFuncPtrList& table) {
  // Several slots share a portable member here; a vector set can still replace each slot
  // separately.
  table.pfScanZigzag4x4 = table.pfScanZigzag4x4Plain = Scan<kZigzagScan4x4>;
  table.pfScanLossless4x4 = Scan<kLosslessScan4x4>;
  table.pfScanZigzag4x4Ac = ScanZigzag4x4Ac;
  table.pfScanZigzag8x8 = Scan<kZigzagScan8x8>;
  table.pfLastIndex4 = LastNonZero<4>;
  table.pfLastIndex15 = table.pfLastIndex15Fast = LastNonZero<15>;
  table.pfLastIndex16 = table.pfLastIndex16Fast = LastNonZero<16>;
  table.pfLastIndex64 = LastNonZero<64>;
  table.pfCountNonZero16 = CountNonZero16;
  table.pfCoefficientCost4x4 = SumOfRunCosts<16, kRunCostLimits4x4>;
  table.pfCoefficientCost8x8 = CoefficientCost8x8;
  table.pfCavlcParamCal = CavlcParamCal;
}

}  // namespace h264
