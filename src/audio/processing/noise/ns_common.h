// Sizes shared by the parts of the noise suppressor.

#pragma once

#include <array>
#include <cstddef>

namespace corvyn_apm {

inline constexpr size_t kNsMaxFftSize = 512;
inline constexpr size_t kNsMaxBins = kNsMaxFftSize / 2 + 1;
// With the shorter transform only the first 129 values are in use.
using NsBins = std::array<float, kNsMaxBins>;

// In blocks.
inline constexpr int kNsShortStartUp = 25;
inline constexpr int kNsLongStartUp = 50;

// Keeps divisors away from zero.
inline constexpr float kNsEpsilon = 0.0001f;

}  // namespace corvyn_apm
