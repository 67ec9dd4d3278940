#include "audio/processing/gain/gain_table.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>

namespace corvyn_apm {
namespace {

constexpr int64_t kOne = 1 << 14;  // Everything is Q14 unless it says otherwise.
constexpr int64_t kLog2Of10 = 54426;
constexpr int64_t kStepDb = 49321;  // 10 log10(2)
constexpr int64_t kLog2OfE = 23637;
// 2^f is taken as two straight lines that meet at f = 1/2 with this value.
constexpr int64_t kPow2Knee = 22817;
constexpr int kMaxGainDifference = 127;

// log2(1 + e^i) in Q8. The curve reads up to three entries past the largest gain difference.
int64_t Generator(int64_t i) {
  static const auto table = [] {
    std::array<uint16_t, kMaxGainDifference + 4> values;
    for (size_t n = 0; n < values.size(); ++n) {
      values[n] = static_cast<uint16_t>(std::lround(256 * std::log2(1 + std::exp(n))));
    }
    return values;
  }();
  return table[static_cast<size_t>(i)];
}

// log2(1 + e^x), interpolated from the generator; for negative x it is that of |x| less |x| log2 e.
int64_t SoftPlus(int64_t x) {
  const int64_t magnitude = std::abs(x);
  const int64_t whole = magnitude / kOne;
  const int64_t q22 =
      Generator(whole) * kOne + magnitude % kOne * (Generator(whole + 1) - Generator(whole));
  if (x >= 0) return q22 >> 8;

  // The product is formed from the 17 leading bits of the magnitude.
  const int zeros = std::countl_zero(static_cast<uint32_t>(magnitude));
  const int dropped = std::max(15 - zeros, 0);
  const int64_t linear = ((magnitude >> dropped << dropped) * kLog2OfE) >> 6;
  return std::max<int64_t>(q22 - linear, 0) >> 8;
}

// The gain in dB / 20.
int64_t CompressorLogGain(int step, int max_gain_db, int gain_difference) {
  const int64_t knee = Generator(gain_difference);
  const int64_t input = gain_difference * kOne - (2 * kStepDb * (step - 1) + 1) / 3;
  const int64_t numerator = max_gain_db * knee * 64 - SoftPlus(input) * gain_difference;
  const int64_t q15 = numerator * 512 / (20 * knee);
  return (q15 + (q15 < 0 ? -1 : 1)) / 2;
}

int64_t LimiterLogGain(int step, int target_level_dbfs) {
  return ((step - 1) * kStepDb - target_level_dbfs * kOne + 10) / 20;
}

// 10^y in Q16.
int32_t Pow10(int64_t y) {
  const int64_t log2 =
      y > 39000 ? ((y >> 1) * kLog2Of10 + kOne / 4) >> 13 : (y * kLog2Of10 + kOne / 2) >> 14;
  const int64_t exponent = log2 + 16 * kOne;
  if (exponent < 0) return 0;
  const int64_t whole = exponent / kOne;
  if (whole > 30) return INT32_MAX;

  const int64_t f = exponent % kOne;
  const int64_t mantissa = f >= kOne / 2 ? kOne - (((kOne - f) * (2 * kOne - kPow2Knee)) >> 13)
                                         : (f * (kPow2Knee - kOne)) >> 13;
  return static_cast<int32_t>(((kOne + mantissa) << whole) >> 14);
}

}  // namespace

std::optional<GainTable> CalculateGainTable(int compression_gain_db, int target_level_dbfs,
                                            bool limiter_enable, int analog_target) {
  const int gain_difference = (2 * compression_gain_db + 1) / 3;
  if (gain_difference < 0 || gain_difference > kMaxGainDifference) return std::nullopt;
  const int max_gain_db = analog_target - target_level_dbfs +
                          std::max((2 * (compression_gain_db - analog_target) + 1) / 3, 0);
  const int limited_steps = limiter_enable ? 2 + analog_target * 8192 / 24660 : 0;

  GainTable table;
  for (int step = 0; step < std::ssize(table); ++step) {
    table[static_cast<size_t>(step)] =
        Pow10(step < limited_steps ? LimiterLogGain(step, target_level_dbfs)
                                   : CompressorLogGain(step, max_gain_db, gain_difference));
  }
  return table;
}

}  // namespace corvyn_apm
