/*
 * Intervals close without a timer: adding a sample first settles whatever intervals the clock has
 * passed, and only then counts the sample towards the one now open. A subclass turns the closed
 * sum into a metric, which goes into the running aggregate before the observer hears of it. The
 * moving average stands apart and answers from a ring of running sums.
 */
#include "realtime/common/stats_counter.h"

#include <algorithm>
#include <utility>

namespace rtqos {
namespace {

constexpr int64_t kRateIntervalMs = 2000;

}  // namespace

int64_t SampleInterval::AddSample(int32_t value) {
  const bool is_first = stats_.count++ == 0;
  stats_.minimum = is_first ? value : std::min(stats_.minimum, value);
  stats_.maximum = is_first ? value : std::max(stats_.maximum, value);
  sum_ += value;
  stats_.average = static_cast<int32_t>(sum_ / stats_.count);
  return sum_;
}

StatsCounter::StatsCounter(const rtmedia::Clock* clock, int64_t process_interval_ms,
                           Observer observer, bool include_empty_intervals)
    : clock_(clock),
      process_interval_ms_(process_interval_ms),
      observer_(std::move(observer)),
      include_empty_intervals_(include_empty_intervals) {}

void StatsCounter::Add(int32_t sample) {
  const int64_t now_ms = clock_->NowMs();
  if (!interval_start_ms_) interval_start_ms_ = now_ms;
  CloseElapsedIntervals(now_ms);
  sum_ += sample;
}

void StatsCounter::CloseElapsedIntervals(int64_t now_ms) {
  // Started at 1000 with intervals of 2000, a sample at 7500 gives 3: the start moves to 7000,
  // still aligned to the first sample. The sum belongs to the first of the three; the other two
  // were empty.
  const int64_t elapsed = (now_ms - *interval_start_ms_) / process_interval_ms_;
  if (elapsed <= 0) return;
  *interval_start_ms_ += elapsed * process_interval_ms_;

  Report(GetMetric(std::exchange(sum_, 0)));
  if (!include_empty_intervals_) return;
  for (int64_t i = 1; i < elapsed; ++i) Report(GetValueForEmptyInterval());
}

void StatsCounter::Report(int32_t metric) {
  aggregated_.AddSample(metric);
  if (observer_) observer_(metric);
}

RateCounter::RateCounter(const rtmedia::Clock* clock, Observer observer,
                         bool include_empty_intervals)
    : StatsCounter(clock, kRateIntervalMs, std::move(observer), include_empty_intervals) {}

int32_t RateCounter::GetMetric(int64_t sum_of_samples) const {
  // Adding half the divisor rounds to the nearest: a sum of 5 gives 6000 / 2000 = 3 for 2.5 per
  // second.
  return static_cast<int32_t>((sum_of_samples * 1000 + kRateIntervalMs / 2) / kRateIntervalMs);
}

void MovingAverage::AddSample(int32_t sample) {
  const int64_t sum = SumOfFirst(count_) + sample;
  // The ring has one slot more than the window, so the sum just before the oldest sample in the
  // window is still there to subtract.
  prefix_sums_[++count_ % prefix_sums_.size()] = sum;
}

std::optional<int32_t> MovingAverage::GetAverage(size_t sample_count) const {
  if (sample_count == 0 || sample_count > Size()) return std::nullopt;
  const int64_t sum = SumOfFirst(count_) - SumOfFirst(count_ - sample_count);
  return static_cast<int32_t>(sum / static_cast<int64_t>(sample_count));
}

size_t MovingAverage::Size() const { return std::min(count_, prefix_sums_.size() - 1); }

void MovingAverage::Reset() {
  count_ = 0;
  std::ranges::fill(prefix_sums_, 0);
}

}  // namespace rtqos
