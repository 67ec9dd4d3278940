#pragma once

#include <cstdint>

namespace rtqos {

// Serial order of 16-bit numbers. At exactly half the range, the larger number is the newer.
constexpr bool IsNewerSequenceNumber(uint16_t number, uint16_t than) {
  constexpr uint16_t kHalfRange = 0x8000;
  const uint16_t distance = number - than;
  return distance == kHalfRange ? number > than : distance != 0 && distance < kHalfRange;
}

}  // namespace rtqos
