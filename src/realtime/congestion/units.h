// Congestion control counts time in microseconds, sizes in bytes and rates in bits per second, all
// in signed 64 bits. These conversions fix how each result is rounded; none of them overflows.

#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace rtqos {

// Not set, never, or without limit.
inline constexpr int64_t kPlusInfinity = std::numeric_limits<int64_t>::max();

constexpr int64_t MsToUs(int64_t ms) { return ms * 1000; }

constexpr int64_t UsToMs(int64_t us) {
  return us == kPlusInfinity ? kPlusInfinity : (us + 500) / 1000 - (us < 0);
}

// Far beyond any real value, and small enough for a few of them to be added.
inline constexpr int64_t kLargestResult = int64_t{1} << 56;

constexpr int64_t Truncate(double value) {
  return static_cast<int64_t>(std::clamp<double>(value, -kLargestResult, kLargestResult));
}

// A time or a size times a factor.
inline int64_t Scale(int64_t value, double factor) { return Truncate(std::round(factor * value)); }

// In whole bytes per second.
inline int64_t ScaleRate(int64_t rate_bps, double factor) {
  return Scale(rate_bps / 8, factor) * 8;
}

constexpr int64_t BytesIn(int64_t duration_us, int64_t rate_bps) {
  const __int128 product = __int128{rate_bps / 8} * duration_us;
  return Truncate(static_cast<double>((product + 500'000) / 1'000'000 - (product < 0)));
}

// The duration must be positive.
constexpr int64_t RateOf(int64_t bytes, int64_t duration_us) {
  return Truncate(static_cast<double>(__int128{bytes} * 1'000'000 / duration_us)) * 8;
}

}  // namespace rtqos
