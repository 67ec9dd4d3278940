/*
 * Holds two independent views of packet loss. One counts expected and lost packets per period and
 * reports the rate of the last closed period. The other finds the longest run of consecutive
 * losses, joining runs that cross from one feedback to the next, in whichever order the two
 * arrive.
 */
#include "realtime/congestion/bbr/loss_trackers.h"

#include <algorithm>
#include <utility>

namespace rtqos::bbr {
namespace {

constexpr int64_t kLossPeriodMs = 1000;
constexpr int64_t kMinPacketsPerPeriod = 20;

constexpr int64_t kRunMemoryMs = 5000;
constexpr size_t kMaxRememberedFeedbacks = 200;
constexpr int64_t kMaxRunHoldMs = 15'000;
constexpr float kMaxRunDecay = 0.995f;

}  // namespace

void LossRateTracker::Update(int64_t now_ms, int64_t expected, int64_t lost, int64_t found) {
  current_.expected += expected;
  current_.lost += lost;
  // Each taken off where it was counted lost: this period, or else the one before.
  for (Period* period : {&current_, &last_}) {
    // With 3 lost in this period and 4 in the last, 5 found packets take 3 here and 2 there. The
    // bound keeps both counts from going negative.
    const int64_t taken = std::clamp<int64_t>(found, 0, std::min(period->lost, period->expected));
    period->lost -= taken;
    period->expected -= taken;
    found -= taken;
  }
  // A thin stream stretches the period past one second until 20 packets are expected.
  if (current_.expected < kMinPacketsPerPeriod || now_ms < next_update_ms_) return;
  last_ = std::exchange(current_, {});
  next_update_ms_ = now_ms + kLossPeriodMs;
}

double LossRateTracker::loss_rate_1s() const {
  return last_.expected == 0 ? 0 : std::min(static_cast<double>(last_.lost) / last_.expected, 1.0);
}

void ContinualLossTracker::Update(const FeedbackBatch& batch) {
  const int64_t now_ms = UsToMs(batch.feedback_time_us);
  const uint8_t count = batch.feedback_count;
  if (by_feedback_count_.contains(count)) return;
  Expire(now_ms);

  LossRuns runs = CountRuns(batch);
  runs.stored_ms = now_ms;
  UpdateMaxContinualLoss(runs.longest, now_ms);
  // The count is eight bits wide, so the neighbour before 0 is 255 and runs join across the wrap.
  Join(runs.head, count - 1, &LossRuns::tail, now_ms);
  Join(runs.tail, count + 1, &LossRuns::head, now_ms);
  if (!runs.IsSpent()) by_feedback_count_[count] = runs;
}

// Needs a batch that is not empty and is in sequence order. For 10 to 15 with 10, 11, 14 and 15
// lost, the longest run, head and tail are each 2.
ContinualLossTracker::LossRuns ContinualLossTracker::CountRuns(const FeedbackBatch& batch) {
  const int64_t first = batch.results.front().sent.sequence_number;
  const int64_t last = batch.results.back().sent.sequence_number;
  LossRuns runs;
  int32_t run = 0;
  int64_t previous = -1;
  for (const PacketFeedbackResult& result : batch.results) {
    if (result.received()) continue;
    const int64_t number = result.sent.sequence_number;
    run = number == previous + 1 ? run + 1 : 1;
    previous = number;
    runs.longest = std::max(runs.longest, run);
    if (number - run + 1 == first) runs.head.run = run;
  }
  if (previous == last) runs.tail.run = run;
  return runs;
}

void ContinualLossTracker::Expire(int64_t now_ms) {
  if (now_ms - last_expiry_ms_ <= kRunMemoryMs) return;
  last_expiry_ms_ = now_ms;
  std::erase_if(by_feedback_count_,
                [&](const auto& entry) { return now_ms - entry.second.stored_ms > kRunMemoryMs; });
  if (by_feedback_count_.size() > kMaxRememberedFeedbacks) by_feedback_count_.clear();
}

void ContinualLossTracker::Join(End& own, uint8_t neighbour_count, End LossRuns::*facing_end,
                                int64_t now_ms) {
  const auto neighbour = by_feedback_count_.find(neighbour_count);
  if (neighbour == by_feedback_count_.end()) return;
  End& facing = neighbour->second.*facing_end;
  // Both ends get the joined length: 3 here and 2 there become 5.
  own = facing = {.run = own.run + facing.run, .merged = true};
  UpdateMaxContinualLoss(own.run, now_ms);
  // Must come last, because erasing the neighbour invalidates facing.
  if (neighbour->second.IsSpent()) by_feedback_count_.erase(neighbour);
}

void ContinualLossTracker::UpdateMaxContinualLoss(int32_t run, int64_t now_ms) {
  if (run * 100 > max_run_x100_) {
    max_run_x100_ = run * 100;
    max_run_time_ms_ = now_ms;
  } else if (now_ms - max_run_time_ms_ > kMaxRunHoldMs) {
    const double gain = 1 - kMaxRunDecay;
    // After 15 seconds without a new maximum, each call decays it slightly: 900 with a run of 2
    // becomes 895.5 + 1, stored as 896.
    max_run_x100_ = static_cast<int32_t>(max_run_x100_ * kMaxRunDecay + run * gain * 100);
  }
}

}  // namespace rtqos::bbr
