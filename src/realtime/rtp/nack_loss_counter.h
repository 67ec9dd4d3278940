#pragma once

#include <cstdint>
#include <mutex>
#include <set>
#include <span>

#include "realtime/rtp/rtp_rtcp_types.h"

namespace rtqos {

// Sorts NACKed sequence numbers into single losses and bursts. The most recent hundred are kept,
// so that a repeated NACK does not count twice. Any thread.
class NackLossCounter {
 public:
  void Add(std::span<const uint16_t> sequence_numbers);
  NackLossStats GetCounts() const;

 private:
  mutable std::mutex lock_;
  std::set<int64_t> pending_;  // Unwrapped.
  NackLossStats flushed_;
};

}  // namespace rtqos
