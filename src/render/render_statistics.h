#pragma once

#include <atomic>
#include <cstdint>

namespace avcore {

// How many frames are drawn in a second and what one costs. Counted on the render thread; the two
// results may be read from any.
class RenderStatistics {
 public:
  void RestartSecond(int64_t now_ms) { second_start_ms_ = now_ms; }
  void CountFrame(int64_t begin_ms, int64_t end_ms);

  // Of the last full second.
  int frames_per_second() const { return frames_per_second_; }
  // A running average that takes one frame of every second.
  int64_t average_cost_ms() const { return average_cost_ms_; }

 private:
  void AddCost(int64_t cost_ms);

  int64_t second_start_ms_ = 0;
  int frame_count_ = 0;
  int64_t samples_ = 0;
  int64_t remainder_ = 0;
  std::atomic<int> frames_per_second_ = 0;
  std::atomic<int64_t> average_cost_ms_ = 0;
};

}  // namespace avcore
