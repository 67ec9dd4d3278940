/*
 * Derives an extra round-trip allowance from changes in one-way delay between successive packets.
 * Rises of more than 100 ms build up a base, and other changes after that are summed separately.
 * The last packet of a feedback triggers Recompute(), which subtracts the size of that sum from
 * the base and applies the configured cap. The base is not reduced by this; only Reset() clears
 * it.
 */
#include "realtime/congestion/bbr/fast_rtt_extension.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "realtime/common/gray_switches.h"
#include "realtime/common/rqse_log.h"
#include "realtime/congestion/units.h"

namespace rtqos::bbr {
namespace {

constexpr int64_t kJumpMs = 100;
constexpr int64_t kMaxBaseUs = 1'000'000;
// By `fast_rtt_ext_param`.
constexpr int64_t kCapsUs[] = {kMaxBaseUs, 0, 100'000, 200'000, 300'000, 400'000, 600'000, 800'000};

}  // namespace

void FastRttExtension::OnPacket(int64_t number, int64_t sent_time_us, int64_t arrival_us,
                                bool is_last_of_feedback) {
  // Only differences between delays are used, so a constant offset between the sending and
  // receiving clocks cancels out.
  const int64_t delay_us = arrival_us - sent_time_us;
  // The first packet only sets the reference. Reset() keeps it, so the next packet still has
  // something to compare with.
  const std::optional<int64_t> previous_us = std::exchange(last_delay_us_, delay_us);
  if (!previous_us) return;

  const int64_t change_us = delay_us - *previous_us;
  RQSE_LOG(LS_VERBOSE) << " OnPacketAcknowledgedInner delay_change:" << UsToMs(change_us)
                       << " packet_number:" << number
                       << " last fast_rtt_ext_:" << UsToMs(fast_rtt_ext_)
                       << " fast_rtt_ext_base_:" << UsToMs(fast_rtt_ext_base_);
  if (UsToMs(change_us) > kJumpMs) {
    // The first jump after a reset is forgiven 100 ms: jumps of 250 and then 150 ms make a base of
    // 150 and then 300 ms.
    const int64_t tolerated_us = std::exchange(first_jitter_, false) ? MsToUs(kJumpMs) : 0;
    fast_rtt_ext_base_ = std::min(fast_rtt_ext_base_ + change_us - tolerated_us, kMaxBaseUs);
    RQSE_LOG(LS_VERBOSE) << " OnPacketAcknowledgedInner delay_change(jitter) " << UsToMs(change_us)
                         << " fast_rtt_ext_base_ " << UsToMs(fast_rtt_ext_base_)
                         << " fast_rtt_ext_take_off_ " << UsToMs(fast_rtt_ext_take_off_)
                         << " fast_rtt_ext_ " << UsToMs(fast_rtt_ext_);
  } else if (fast_rtt_ext_base_ > 0) {
    fast_rtt_ext_take_off_ += change_us;
  }
  if (fast_rtt_ext_base_ > 0 && is_last_of_feedback) Recompute();
}

void FastRttExtension::Recompute() {
  const int64_t made_up_ms = std::abs(UsToMs(fast_rtt_ext_take_off_));
  const int64_t left_us =
      made_up_ms < UsToMs(fast_rtt_ext_base_) ? fast_rtt_ext_base_ - MsToUs(made_up_ms) : 0;
  const int64_t old_ms = UsToMs(fast_rtt_ext_);
  // The parameter is used directly as an index and must be 0 to 7. A base of 250 ms with 80 ms
  // made up leaves 170 ms, which parameter 2 cuts to 100 ms; parameter 1 keeps the extension at
  // zero.
  fast_rtt_ext_ = std::min(left_us, kCapsUs[Gray().fast_rtt_ext_param]);

  if (std::abs(UsToMs(fast_rtt_ext_) - old_ms) > kJumpMs) {
    RQSE_LOG(LS_INFO) << " bbrbw OnPacketAcknowledgedInner fast_rtt_ext_ change big old:" << old_ms
                      << " new:" << UsToMs(fast_rtt_ext_) << " fast_rtt_ext_tmp:" << UsToMs(left_us)
                      << " fast_rtt_ext_base_:" << UsToMs(fast_rtt_ext_base_)
                      << " fast_rtt_ext_take_off_:" << UsToMs(fast_rtt_ext_take_off_);
  }
}

void FastRttExtension::Reset() {
  if (UsToMs(fast_rtt_ext_) > 0) {
    RQSE_LOG(LS_INFO) << " bbrbw ResetFastRttExt fast_rtt_ext_:" << UsToMs(fast_rtt_ext_)
                      << " fast_rtt_ext_base_:" << UsToMs(fast_rtt_ext_base_)
                      << " fast_rtt_ext_take_off_:" << UsToMs(fast_rtt_ext_take_off_);
  }
  fast_rtt_ext_ = fast_rtt_ext_base_ = fast_rtt_ext_take_off_ = 0;
  first_jitter_ = true;
}

}  // namespace rtqos::bbr
