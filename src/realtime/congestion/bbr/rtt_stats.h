#pragma once

#include <cstdint>

namespace rtqos::bbr {

// The round trip assumed before any has been measured.
inline constexpr int64_t kInitialRttUs = 100'000;

// The smoothed round-trip time and its mean deviation, in microseconds; all 0 before a sample.
class RttStats {
 public:
  // `ack_delay_us` is how long the peer held its answer back.
  void UpdateRtt(int64_t send_delta_us, int64_t ack_delay_us);
  void Reset() { latest_rtt_ = min_rtt_ = smoothed_rtt_ = mean_deviation_ = 0; }

  int64_t latest_rtt() const { return latest_rtt_; }
  int64_t min_rtt() const { return min_rtt_; }
  int64_t smoothed_rtt() const { return smoothed_rtt_; }
  int64_t previous_srtt() const { return previous_srtt_; }
  int64_t mean_deviation() const { return mean_deviation_; }

 private:
  int64_t latest_rtt_ = 0;
  int64_t min_rtt_ = 0;
  int64_t smoothed_rtt_ = 0;
  int64_t previous_srtt_ = 0;
  int64_t mean_deviation_ = 0;
};

}  // namespace rtqos::bbr
