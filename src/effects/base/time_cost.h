// Timing records for the log. They record only while info lines are printed, so they cost a
// comparison when logging is at its default level. One thread at a time.

#pragma once

#include <cstdint>
#include <deque>
#include <string>

namespace bellis {

// The running summaries of the engine and its algorithms keep fewer than this many of their
// latest durations (Print's `keep_limit`).
inline constexpr int kTimeCostWindow = 30;

// A named list of durations in microseconds, printed as count, average, maximum, minimum and last.
class TimeCost {
 public:
  TimeCost(std::string name, bool use_microseconds);

  void AddDuration(int64_t microseconds);
  // Marks the start and the end of one duration on the process clock.
  void Begin();
  void End();

  // Logs the summary at info level, then empties the list when `clear`, else drops the oldest
  // durations until fewer than `keep_limit` remain.
  void Print(bool clear, int keep_limit);

  size_t GetCount() const { return durations_.size(); }

 private:
  const std::string name_;
  const bool use_microseconds_;
  std::deque<int64_t> durations_;
  int64_t begin_us_ = 0;
};

// Logs the time from its construction to its destruction at info level.
class ScopedTimeCost {
 public:
  ScopedTimeCost(std::string name, bool use_microseconds);
  ~ScopedTimeCost();
  ScopedTimeCost(const ScopedTimeCost&) = delete;
  ScopedTimeCost& operator=(const ScopedTimeCost&) = delete;

 private:
  const std::string name_;
  const bool use_microseconds_;
  const int64_t start_us_;
};

}  // namespace bellis
