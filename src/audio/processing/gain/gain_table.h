#pragma once

#include <array>
#include <cstdint>
#include <optional>

namespace corvyn_apm {

// Gains in Q16. Entry i is for an input whose squared peak has i leading zeros in 32 bits: entry 1
// is full scale, and each further one lies 3 dB lower.
using GainTable = std::array<int32_t, 32>;

// A 3:1 compression curve with a soft knee. Empty when the compression gain is out of range.
std::optional<GainTable> CalculateGainTable(int compression_gain_db, int target_level_dbfs,
                                            bool limiter_enable, int analog_target);

}  // namespace corvyn_apm
