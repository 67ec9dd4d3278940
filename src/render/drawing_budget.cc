/*
 * Sums up how many pictures wait behind each one drawn, and turns each ended window into a
 * shedding level. OnPicture closes a due window before counting its own picture, EndWindow stores
 * the figures in last_second_, and Judge reads them from there.
 */
#include "render/drawing_budget.h"

#include <algorithm>

namespace avcore {

int DrawingBudget::OnPicture(int64_t now_ms, int64_t waiting) {
  if (window_start_ms_ < 0) window_start_ms_ = now_ms;
  // No timer ends a window, so it can last longer than kWindowMs; its real length is what counts
  // towards the calm.
  if (now_ms - window_start_ms_ >= kWindowMs) EndWindow(now_ms);
  ++pictures_;
  waiting = std::max<int64_t>(waiting, 0);
  waiting_sum_ += waiting;
  most_waiting_ = std::max(most_waiting_, waiting);
  return level_;
}

void DrawingBudget::EndWindow(int64_t now_ms) {
  const int64_t length_ms = now_ms - window_start_ms_;
  window_start_ms_ = now_ms;
  // A window without pictures (the push paused) tells nothing.
  if (pictures_ == 0) return;
  const double mean_waiting = static_cast<double>(waiting_sum_) / static_cast<double>(pictures_);
  last_second_ = {
      .pictures = pictures_, .mean_waiting = mean_waiting, .most_waiting = most_waiting_};
  pictures_ = waiting_sum_ = most_waiting_ = 0;
  Judge(now_ms, length_ms);
  last_second_.level = level_;
  ++seconds_ended_;
}

void DrawingBudget::Judge(int64_t now_ms, int64_t length_ms) {
  const double mean_waiting = last_second_.mean_waiting;
  const bool behind = mean_waiting >= kBehindWaiting;
  const bool calm = last_second_.most_waiting <= kCalmWaiting;
  if (behind) {
    calm_ms_ = 0;
    if (level_ == kMostShed) return;
    if (last_given_back_ms_ >= 0 && now_ms - last_given_back_ms_ < kRelapseMs) {
      // Repeated relapses give 3000, 6000, 12000, 24000 and then 48000 ms, where it stays.
      calm_needed_ms_ = std::min(2 * calm_needed_ms_, kLongestCalmMs);
    }
    level_ = mean_waiting >= kFarBehindWaiting ? kMostShed : level_ + 1;
    return;
  }
  // A mean of 2, say, is neither behind nor calm: the level stays, but the calm run starts over.
  if (!calm) {
    calm_ms_ = 0;
    return;
  }
  calm_ms_ += length_ms;
  if (level_ == 0) {
    if (now_ms - unshed_since_ms_ >= kForgetMs) calm_needed_ms_ = kFirstCalmMs;
    return;
  }
  if (calm_ms_ < calm_needed_ms_) return;
  calm_ms_ = 0;
  last_given_back_ms_ = now_ms;
  if (--level_ == 0) unshed_since_ms_ = now_ms;
}

}  // namespace avcore
