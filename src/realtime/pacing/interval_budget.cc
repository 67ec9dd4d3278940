/*
 * Keeps a byte balance that time raises and sending lowers, clamped on both sides to a window of
 * the target rate. A rate change resizes that window at once.
 */
#include "realtime/pacing/interval_budget.h"

#include <utility>

#include "realtime/common/gray_switches.h"
#include "realtime/common/rqse_log.h"

namespace rtqos {
namespace {

constexpr int64_t kPerKindWindowMs = 100;
constexpr int64_t kSingleQueueWindowMs = 500;

}  // namespace

void IntervalBudget::set_target_rate_kbps(int32_t rate_kbps) {
  const bool per_kind = Gray().enable_bbr;
  const int32_t previous_kbps = std::exchange(target_rate_kbps_, std::max(rate_kbps, 0));
  // Kilobits per second times milliseconds are bits: 800 kbps allow 10,000 bytes over 100 ms and
  // 50,000 over 500 ms.
  budget_cap_bytes_ = target_rate_kbps_ * (per_kind ? kPerKindWindowMs : kSingleQueueWindowMs) / 8;
  bytes_remaining_ = std::clamp(bytes_remaining_, -budget_cap_bytes_, budget_cap_bytes_);

  // Savings and debt shrink with the rate: a fall from 1000 to 600 kbps turns 5000 bytes into
  // about 3000. Rates are never negative, so after a fall the divisor is above zero.
  if (per_kind && target_rate_kbps_ < previous_kbps) {
    const float fall = static_cast<float>(previous_kbps - target_rate_kbps_) / previous_kbps;
    bytes_remaining_ = static_cast<int64_t>((1 - fall) * bytes_remaining_);
  }
}

void IntervalBudget::IncreaseBudget(int64_t elapsed_ms) {
  const bool was_overspent = bytes_remaining_ < 0;
  const int64_t bytes = elapsed_ms * target_rate_kbps_ / 8;
  bytes_remaining_ = std::min(bytes_remaining_ + bytes, budget_cap_bytes_);
  RQSE_LOG(LS_VERBOSE) << " send_rate " << (was_overspent ? "" : " ") << "IncreaseBudget  bytes "
                       << bytes << " bytes_remaining_ " << bytes_remaining_ << " delta_time_ms "
                       << elapsed_ms << " target_rate_kbps_ " << target_rate_kbps_ << " handle "
                       << this;
}

void IntervalBudget::UseBudget(size_t bytes) {
  // Debt stops at one window, so a large overshoot cannot block sending for longer than that
  // window takes to refill.
  bytes_remaining_ = std::max(bytes_remaining_ - static_cast<int64_t>(bytes), -budget_cap_bytes_);
  RQSE_LOG(LS_VERBOSE) << " send_rate UseBudget  bytes " << bytes << " bytes_remaining_ "
                       << bytes_remaining_ << " handle " << this;
}

}  // namespace rtqos
