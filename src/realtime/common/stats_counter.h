// Small statistics over samples. None of them is thread-safe.

#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "base/clock.h"

namespace rtqos {

// The count, range and mean of the samples of one period.
class SampleInterval {
 public:
  struct Stats {
    int64_t count = 0;
    int32_t minimum = -1;  // Both -1 without a sample.
    int32_t maximum = -1;
    int32_t average = 0;
  };

  // Returns the sum so far.
  int64_t AddSample(int32_t value);
  Stats GetStats() const { return stats_; }
  void Reset() { *this = {}; }

 private:
  Stats stats_;
  int64_t sum_ = 0;
};

// Turns samples into one metric for each interval. An interval is closed by the first sample that
// comes after it.
class StatsCounter {
 public:
  using Observer = std::function<void(int32_t metric)>;

  virtual ~StatsCounter() = default;

  void Add(int32_t sample);
  bool HasSample() const { return interval_start_ms_.has_value(); }
  // Over all the metrics reported.
  SampleInterval::Stats GetAggregate() const { return aggregated_.GetStats(); }

 protected:
  // The observer may be empty.
  StatsCounter(const rtmedia::Clock* clock, int64_t process_interval_ms, Observer observer,
               bool include_empty_intervals);

  virtual int32_t GetMetric(int64_t sum_of_samples) const = 0;
  virtual int32_t GetValueForEmptyInterval() const = 0;

 private:
  void CloseElapsedIntervals(int64_t now_ms);
  void Report(int32_t metric);

  const rtmedia::Clock* const clock_;
  const int64_t process_interval_ms_;
  const Observer observer_;
  const bool include_empty_intervals_;
  std::optional<int64_t> interval_start_ms_;
  int64_t sum_ = 0;
  SampleInterval aggregated_;
};

// The sum of the samples per second, every two seconds.
class RateCounter final : public StatsCounter {
 public:
  RateCounter(const rtmedia::Clock* clock, Observer observer, bool include_empty_intervals);

 private:
  int32_t GetMetric(int64_t sum_of_samples) const override;
  int32_t GetValueForEmptyInterval() const override { return 0; }
};

// The mean of the last samples, for any number of them up to the window, in constant time.
class MovingAverage {
 public:
  explicit MovingAverage(size_t window) : prefix_sums_(window + 1) {}

  void AddSample(int32_t sample);
  // Nothing if there are fewer samples than asked for, or none.
  std::optional<int32_t> GetAverage(size_t sample_count) const;
  std::optional<int32_t> GetAverage() const { return GetAverage(Size()); }
  size_t Size() const;
  void Reset();

 private:
  int64_t SumOfFirst(size_t count) const { return prefix_sums_[count % prefix_sums_.size()]; }

  size_t count_ = 0;
  std::vector<int64_t> prefix_sums_;  // A ring.
};

}  // namespace rtqos
