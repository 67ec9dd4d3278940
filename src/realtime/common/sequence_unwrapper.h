#pragma once

#include <cstdint>
#include <optional>

#include "realtime/common/sequence_number.h"

namespace rtqos {

// Turns 16-bit sequence numbers into ones that do not wrap and are never negative.
class SeqNum16Unwrapper {
 public:
  // The reading of `value` that is nearest to the last one stored.
  int64_t Expand(uint16_t value) const {
    constexpr int64_t kRange = 1 << 16;
    if (!last_) return value;
    const auto last16 = static_cast<uint16_t>(*last_);
    const int64_t forward = *last_ + static_cast<uint16_t>(value - last16);
    const bool is_behind = value != last16 && !IsNewerSequenceNumber(value, last16);
    return is_behind && forward >= kRange ? forward - kRange : forward;
  }

  void Store(int64_t unwrapped) { last_ = unwrapped; }
  // Expands and stores.
  int64_t Unwrap(uint16_t value) { return last_.emplace(Expand(value)); }

 private:
  std::optional<int64_t> last_;
};

}  // namespace rtqos
