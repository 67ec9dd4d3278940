#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace rtc {

// A rate over a sliding window, with one bucket for each millisecond. Not thread-safe.
class RateStatistics {
 public:
  // The scale that turns counts of bytes into bits per second.
  static constexpr float kBpsScale = 8000.0f;

  // The rate is the count per millisecond times `scale`.
  RateStatistics(int64_t window_ms, float scale);

  // Forgets every sample; the window starts again with the next.
  void Reset();
  // A sample from before the window is ignored.
  void Update(uint64_t count, int64_t now_ms);
  // Nothing while there is too little to tell: no sample, a single millisecond, or a single sample
  // in a window that has not yet grown to its full length.
  std::optional<uint32_t> Rate(int64_t now_ms);

 private:
  struct Bucket {
    uint64_t sum = 0;
    uint64_t samples = 0;
  };

  int64_t window_ms() const { return std::ssize(buckets_); }
  void EraseOld(int64_t now_ms);

  std::vector<Bucket> buckets_;  // A ring.
  float scale_;
  Bucket total_;
  std::optional<int64_t> oldest_time_ms_;  // Unset before the first sample.
  size_t oldest_index_ = 0;
};

}  // namespace rtc
