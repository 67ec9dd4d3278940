/*
 * Folds each round-trip sample into a smoothed mean and a mean deviation with fixed weights, after
 * dropping samples that are not positive and finite.
 */
#include "realtime/congestion/bbr/rtt_stats.h"

#include <cstdlib>

#include "realtime/common/rqse_log.h"
#include "realtime/congestion/units.h"

namespace rtqos::bbr {

void RttStats::UpdateRtt(int64_t send_delta_us, int64_t ack_delay_us) {
  if (send_delta_us <= 0 || send_delta_us == kPlusInfinity) {
    RQSE_LOG(LS_WARNING) << "Ignoring measured send_delta, because it's is "
                         << "either infinite, zero, or negative.  send_delta = ";
    return;
  }
  if (min_rtt_ == 0 || send_delta_us < min_rtt_) min_rtt_ = send_delta_us;
  // The peer's delay comes off only if something positive remains, as 0 means no sample.
  latest_rtt_ = send_delta_us > ack_delay_us ? send_delta_us - ack_delay_us : send_delta_us;
  previous_srtt_ = smoothed_rtt_;
  if (smoothed_rtt_ == 0) {
    smoothed_rtt_ = latest_rtt_;
    mean_deviation_ = latest_rtt_ / 2;
    return;
  }

  // Must precede the new mean, as the deviation is from the old one. With 100,000 smoothed, 50,000
  // deviation and a 60,000 sample: 47,500 deviation, then 95,000 smoothed.
  const int64_t deviation = std::abs(smoothed_rtt_ - latest_rtt_);
  mean_deviation_ = Scale(mean_deviation_, 0.75) + Scale(deviation, 0.25);
  smoothed_rtt_ = Scale(smoothed_rtt_, 0.875) + Scale(latest_rtt_, 0.125);
  RQSE_LOG(LS_VERBOSE) << " smoothed_rtt ms: " << UsToMs(smoothed_rtt_)
                       << " mean_deviation ms: " << UsToMs(mean_deviation_)
                       << " rtt_sample ms : " << UsToMs(latest_rtt_) << " min_rtt ms "
                       << UsToMs(min_rtt_);
}

}  // namespace rtqos::bbr
