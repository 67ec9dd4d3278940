#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace rtqos {

// An allowance of bytes that grows with time at a target rate. Savings and debt are both bounded by
// a window of that rate, which limits a burst. Used under the pacer's lock.
class IntervalBudget {
 public:
  explicit IntervalBudget(int32_t initial_rate_kbps) { set_target_rate_kbps(initial_rate_kbps); }

  void set_target_rate_kbps(int32_t rate_kbps);
  void IncreaseBudget(int64_t elapsed_ms);
  void UseBudget(size_t bytes);
  int64_t RemainingBytes() const { return std::max<int64_t>(bytes_remaining_, 0); }

 private:
  int32_t target_rate_kbps_ = 0;
  int64_t budget_cap_bytes_ = 0;
  int64_t bytes_remaining_ = 0;  // Negative when overspent.
};

}  // namespace rtqos
