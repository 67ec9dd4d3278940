#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "base/rate_statistics.h"

namespace rtqos {

struct AlrExperimentSettings {
  float pacing_factor = 2.5f;
  int64_t max_queue_length_ms = 2000;
  int32_t start_usage_percent = 60;
  int32_t end_usage_percent = 70;
};

// From the screen-share field trial, if that is installed and complete.
std::optional<AlrExperimentSettings> ParseAlrExperimentSettings();

// Tells whether the sender is in an application-limited region: sending clearly less than the
// estimate allows. Used under the pacer's lock.
class AlrDetector {
 public:
  AlrDetector();

  void SetBitrate(uint32_t estimate_bps) { estimate_bps_ = estimate_bps; }
  void OnSent(size_t bytes, int64_t now_ms);
  // Nothing outside a region.
  std::optional<int64_t> RegionStartTimeMs() const { return region_start_ms_; }

 private:
  const AlrExperimentSettings settings_;
  rtc::RateStatistics send_rate_;
  uint32_t estimate_bps_ = 0;
  std::optional<int64_t> region_start_ms_;
};

}  // namespace rtqos
