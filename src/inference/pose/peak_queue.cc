/*
 * Keeps the newest values in a deque with the oldest at index 0 and scans it afresh on each isPeak
 * call; lastMid alone carries a result from one centred window to the next.
 */
#include "inference/pose/peak_queue.h"

#include <stdexcept>
#include <string>

namespace pose {

PeakQueue::PeakQueue(int window_size) : windowSize(window_size) {
  if (window_size < kMinWindow) {
    throw std::invalid_argument("PeakQueue: a window of " + std::to_string(window_size) +
                                " is refused; it must hold at least " + std::to_string(kMinWindow) +
                                " value");
  }
}

void PeakQueue::push(float value) {
  if (static_cast<int>(recentValues.size()) >= windowSize) recentValues.pop_front();
  recentValues.push_back(value);
}

bool PeakQueue::isPeak(float threshold) {
  if (static_cast<int>(recentValues.size()) < windowSize) return false;
  float maximum = -1, minimum = kNoMid;
  int minimum_at = -1;
  for (int i = 0; i < static_cast<int>(recentValues.size()); ++i) {
    const float v = recentValues[i];
    if (v > maximum) maximum = v;
    // The strict comparison keeps the first of equal minima, so 3, 1, 1 gives index 1.
    if (v < minimum) {
      minimum = v;
      minimum_at = i;
    }
  }
  if (!(maximum - minimum > threshold)) return false;
  if (minimum_at != windowSize / 2) return false;
  // Compared before lastMid is replaced; the starting 10000 lets a first minimum pass.
  const bool result = lastMid > minimum;
  lastMid = (maximum + minimum) * 0.5f;
  return result;
}

void PeakQueue::clear() {
  recentValues.clear();
  lastMid = kNoMid;
}

}  // namespace pose
