#pragma once

#include <deque>

namespace pose {

// The most recent values of a motion signal in a fixed window, and whether the window has just
// passed a minimum worth counting: at the window's centre, with a large enough range, and below
// the mid-level of the previous one. The owner serialises all calls.
class PeakQueue {
 public:
  static constexpr int kMinWindow = 1;

  PeakQueue() : PeakQueue(10) {}
  // Throws std::invalid_argument for a window below kMinWindow, which could hold no value.
  explicit PeakQueue(int window_size);

  // Appends a value, dropping the oldest when the window is full.
  void push(float value);
  // Whether the window's minimum lies at its centre with a range above `threshold` and below the
  // last such window's mid-level; remembers this window's mid-level when it is centred.
  bool isPeak(float threshold);
  // Empties the window and forgets the last mid-level.
  void clear();

  float lastMidLevel() const { return lastMid; }

 private:
  static constexpr float kNoMid = 10000;

  int windowSize;
  float lastMid = kNoMid;
  std::deque<float> recentValues;
};

}  // namespace pose
