/*
 * Keeps a running total beside a ring of millisecond buckets, so a rate is read without summing
 * the window. Updates and reads both slide the window first, which subtracts the buckets left
 * behind.
 */
#include "base/rate_statistics.h"

#include <algorithm>
#include <limits>

#include "base/checks.h"

namespace rtc {

RateStatistics::RateStatistics(int64_t window_ms, float scale) : scale_(scale) {
  NEXO_CHECK_GT(window_ms, 0);
  buckets_.resize(window_ms);
}

void RateStatistics::Reset() {
  std::ranges::fill(buckets_, Bucket());
  total_ = {};
  oldest_time_ms_.reset();
  oldest_index_ = 0;
}

void RateStatistics::Update(uint64_t count, int64_t now_ms) {
  if (!oldest_time_ms_) oldest_time_ms_ = now_ms;
  if (now_ms < *oldest_time_ms_) return;
  EraseOld(now_ms);
  // EraseOld() has kept the offset below the ring's size. With 100 buckets, the oldest at 98 and a
  // sample 5 ms later, the slot is 103 % 100 = 3.
  Bucket& bucket = buckets_[(oldest_index_ + (now_ms - *oldest_time_ms_)) % buckets_.size()];
  bucket.sum += count;
  ++bucket.samples;
  total_.sum += count;
  ++total_.samples;
}

std::optional<uint32_t> RateStatistics::Rate(int64_t now_ms) {
  if (!oldest_time_ms_) return std::nullopt;
  EraseOld(now_ms);
  const int64_t active_ms = now_ms - *oldest_time_ms_ + 1;
  if (total_.samples == 0 || active_ms <= 1) return std::nullopt;
  if (total_.samples == 1 && active_ms < window_ms()) return std::nullopt;
  const float rate = scale_ / static_cast<float>(active_ms) * static_cast<float>(total_.sum) + 0.5f;
  return static_cast<uint32_t>(std::min<double>(rate, std::numeric_limits<uint32_t>::max()));
}

void RateStatistics::EraseOld(int64_t now_ms) {
  int64_t& oldest_ms = *oldest_time_ms_;
  const int64_t window_start_ms = now_ms - window_ms() + 1;
  for (; total_.samples > 0 && oldest_ms < window_start_ms; ++oldest_ms) {
    Bucket& bucket = buckets_[oldest_index_];
    total_.sum -= bucket.sum;
    total_.samples -= bucket.samples;
    bucket = {};
    if (++oldest_index_ == buckets_.size()) oldest_index_ = 0;
  }
  // The loop stops once no samples remain, so an idle gap is jumped here rather than stepped
  // through. The buckets are all zero then, and any index may be the oldest. An earlier time never
  // moves the window back.
  oldest_ms = std::max(oldest_ms, window_start_ms);
}

}  // namespace rtc
