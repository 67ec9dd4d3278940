/*
 * Derives a rate from the mean spacing of recent time stamps. Old stamps leave only when a new one
 * is added, so the rate keeps its last value after events stop.
 */
#include "core/frame_rate_meter.h"

#include <algorithm>
#include <iterator>

namespace avcore {
namespace {

constexpr int64_t kMinSpanUs = 5000;

}  // namespace

void FrameRateMeter::Add(int64_t now_us) {
  const std::lock_guard lock(mutex_);
  while (!stamps_us_.empty() && stamps_us_.front() + window_us_ < now_us) stamps_us_.pop_front();
  stamps_us_.push_back(now_us);
}

float FrameRateMeter::Rate() const {
  const std::lock_guard lock(mutex_);
  if (stamps_us_.size() < 2) return 0;
  const int64_t span_us = stamps_us_.back() - stamps_us_.front();
  if (span_us < kMinSpanUs) return 0;
  // Five stamps 40000 us apart span 160000 us; 160000 / 4 = 40000 gives 25 a second. The floor of
  // 1 prevents a division by zero.
  const int64_t interval_us = std::max<int64_t>(1, span_us / (std::ssize(stamps_us_) - 1));
  return static_cast<float>(1e6 / static_cast<double>(interval_us));
}

void FrameRateMeter::Reset() {
  const std::lock_guard lock(mutex_);
  stamps_us_.clear();
}

}  // namespace avcore
