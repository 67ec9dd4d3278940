/*
 * Weighs each request against the windowed rate before counting it. One lock covers both the check
 * and the update, so two callers cannot both take the last of the allowance, and refused bytes are
 * never counted.
 */
#include "base/rate_limiter.h"

#include "base/logging.h"

RateLimiter::RateLimiter(const rtmedia::Clock* clock, int64_t window_ms)
    : clock_(clock), window_ms_(window_ms), rate_(window_ms, rtc::RateStatistics::kBpsScale) {}

bool RateLimiter::TryUseRate(size_t bytes) {
  const std::lock_guard lock(mutex_);
  const int64_t now_ms = clock_->NowMs();
  if (const std::optional<uint32_t> current_bps = rate_.Rate(now_ms)) {
    // Spreads the bytes over the whole window: 1000 bytes in 500 ms add 16000 bps.
    const uint64_t addition_bps = uint64_t{bytes} * 8000 / window_ms_;
    if (*current_bps + addition_bps > max_rate_bps_) {
      NEXO_LOG(LS_VERBOSE) << "RateLimiter::TryUseRate  current_rate " << *current_bps
                           << " bitrate_addition_bps " << addition_bps << " max_rate_bps "
                           << max_rate_bps_ << " windows_size_ms " << window_ms_;
      return false;
    }
  }
  rate_.Update(bytes, now_ms);
  return true;
}

void RateLimiter::SetMaxRate(uint32_t max_rate_bps) {
  const std::lock_guard lock(mutex_);
  max_rate_bps_ = max_rate_bps;
}
