#pragma once

#include <cstdint>

namespace rtc {

// A small xorshift generator that repeats for a seed; not for secrets. A seed of 0 gives only
// zeros. Not thread-safe.
class Random {
 public:
  explicit Random(uint64_t seed) : state_(seed) {}

  uint32_t Rand() {
    state_ ^= state_ >> 12;
    state_ ^= state_ << 25;
    state_ ^= state_ >> 27;
    return static_cast<uint32_t>(state_) * kMultiplier;
  }

  // From `low` to `high`, both included.
  uint32_t Rand(uint32_t low, uint32_t high) {
    const uint64_t range = uint64_t{high - low} + 1;
    return low + static_cast<uint32_t>(Rand() * range >> 32);
  }

 private:
  static constexpr uint32_t kMultiplier = 1'332'534'557;

  uint64_t state_;
};

}  // namespace rtc
