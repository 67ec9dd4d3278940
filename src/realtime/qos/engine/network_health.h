#pragma once

#include <cstdint>
#include <string>

#include "realtime/common/windowed_filter.h"

namespace rtqos {

// Judges one path by the server's recent reports about it. Under the engine's lock.
class CalulateNetWorkIsOK {
 public:
  // A threshold of 0 is not checked. Losses are out of 255.
  CalulateNetWorkIsOK(std::string track_id, int64_t rtt_threshold_ms, int64_t loss_threshold,
                      int64_t bandwidth_threshold_kbps);

  void SetBandwidthThreshold(int64_t kbps);
  // Takes a report. A bandwidth of 0 is unknown.
  bool IsNetworkOK(int32_t rtt_ms, int32_t loss, int32_t bandwidth_kbps);

 private:
  std::string track_id_;
  int64_t rtt_threshold_ms_;
  int64_t loss_threshold_;
  int64_t bandwidth_threshold_kbps_;
  WindowedMinFilter<int32_t> bandwidth_kbps_;
  WindowedMaxFilter<int32_t> rtt_ms_;
  WindowedMaxFilter<int32_t> loss_;
};

}  // namespace rtqos
