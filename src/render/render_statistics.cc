/*
 * Counts frames into a rate and folds the cost of one frame in each period into a running average.
 */
#include "render/render_statistics.h"

#include <algorithm>
#include <utility>

#include "base/logging.h"

namespace avcore {
namespace {

constexpr char kTag[] = "VideoRender";
constexpr int64_t kAverageWindow = 200;
constexpr int64_t kRatePeriodMs = 1000;

}  // namespace

void RenderStatistics::CountFrame(int64_t begin_ms, int64_t end_ms) {
  ++frame_count_;
  // More than 1000 ms must pass, and the frame that ends the period is counted in it.
  if (end_ms - second_start_ms_ <= kRatePeriodMs) return;
  frames_per_second_ = std::exchange(frame_count_, 0);
  second_start_ms_ = end_ms;
  AddCost(end_ms - begin_ms);
  NEXO_LOGF(LS_DEBUG, kTag, "render st fps %d waste %lld ms", frames_per_second(),
            static_cast<long long>(end_ms - begin_ms));
}

// Until the window is full, the newest sample stands in for all that are missing.
void RenderStatistics::AddCost(int64_t cost_ms) {
  // With costs of 7 and then 9, the first gives 7 and the second (7 + 199 * 9) / 200 = 8, with 198
  // carried over so that rounding losses do not add up.
  const int64_t kept = std::min(samples_++, kAverageWindow - 1);
  const int64_t total = kept * average_cost_ms_ + remainder_ + (kAverageWindow - kept) * cost_ms;
  average_cost_ms_ = total / kAverageWindow;
  remainder_ = total % kAverageWindow;
}

}  // namespace avcore
