/*
 * Turns a stream of acknowledgements into one loss and one round-trip sample per request.
 * Restart() sets two markers, and until an ack reaches both, gaps between ack numbers are added up
 * as loss. The first ack at or past both finishes whatever was requested. Loss then goes to a
 * minimum filter, and round trips to a ten-second window whose percentile spread is smoothed into
 * the jitter.
 */
#include "realtime/congestion/bbr/drain_measurement.h"

#include <algorithm>
#include <utility>

#include "realtime/common/rqse_log.h"
#include "realtime/congestion/units.h"

namespace rtqos::bbr {
namespace {

constexpr int64_t kRttWindowMs = 10'000;
constexpr size_t kMinRttSamples = 5;
constexpr float kHighPercentile = 0.9f;
constexpr float kLowPercentile = 0.05f;
constexpr float kJitterMemory = 0.92f;

}  // namespace

// Requests are left alone, and so is last_acked_, so the first gap is counted from the ack before
// the restart.
void DrainMeasurement::Restart(int64_t latest_sent, int64_t latest_received) {
  sent_marker_ = latest_sent;
  received_marker_ = latest_received;
  loss_pkt_in_drain_cyc_ = 0;
}

void DrainMeasurement::OnAck(const Ack& ack, int64_t now_ms) {
  if (ack.sequence_number < std::max(sent_marker_, received_marker_)) {
    // After 10, an ack of 13 adds 2. A late ack adds a negative number.
    if (loss_wanted_) loss_pkt_in_drain_cyc_ += ack.sequence_number - last_acked_ - 1;
  } else if (loss_wanted_ || rtt_wanted_) {
    Finish(ack, now_ms);
  }
  ExpireRtts(now_ms);
  last_acked_ = ack.sequence_number;
  RQSE_LOG(LS_VERBOSE) << " drain sucses ack_sequence_number  " << last_acked_;
}

void DrainMeasurement::Finish(const Ack& ack, int64_t now_ms) {
  // Clearing the request as it is served makes later acks pass without measuring until the next
  // one.
  if (std::exchange(loss_wanted_, false)) TakeLoss(ack);
  if (std::exchange(rtt_wanted_, false)) TakeRtt(UsToMs(ack.rtt_us), now_ms);
  RQSE_LOG(LS_VERBOSE) << " drain sucsess instant_rtt  " << UsToMs(ack.rtt_us) << " max rtt "
                       << RttPercentile(kHighPercentile) << " min rtt "
                       << RttPercentile(kLowPercentile) << " drain_sucess_loss_rate "
                       << drain_sucess_loss_rate_ << " loss_pkt_in_drain_cyc_ "
                       << loss_pkt_in_drain_cyc_ << " pkt_sum "
                       << ack.sequence_number - received_marker_ + 1 << " acked_packets.size() "
                       << ack.received_count;
}

void DrainMeasurement::TakeLoss(const Ack& ack) {
  // At least 1, since a finishing ack is not below received_marker_. From 100 to 149 it is 50, and
  // 4 missing packets make 8 percent.
  const int64_t covered = ack.sequence_number - received_marker_ + 1;
  const float percent = std::cmp_less(covered, ack.received_count)
                            ? ack.loss_percent
                            : static_cast<float>(loss_pkt_in_drain_cyc_ * 100.0 / covered);
  // Reordering makes the gaps add up to anything, below zero too.
  drain_sucess_loss_rate_ = std::clamp(percent, 0.0f, 100.0f);
  // The counter stands in for time, so the filter's window is counted in measurements.
  loss_filter_.Update(static_cast<uint32_t>(drain_sucess_loss_rate_), measurement_count_++);
}

void DrainMeasurement::TakeRtt(int64_t rtt_ms, int64_t now_ms) {
  rtt_samples_.push_back({rtt_ms, now_ms});
  sorted_rtts_ms_.insert(std::ranges::upper_bound(sorted_rtts_ms_, rtt_ms), rtt_ms);
  const int64_t spread_ms = RttPercentile(kHighPercentile) - RttPercentile(kLowPercentile);
  // A held 20 ms and a new spread of 50 ms give 50 * 0.08 + 20 * 0.92 = 22.4 before truncation.
  drain_jitter_ms_ = Truncate(spread_ms * (1 - kJitterMemory) + drain_jitter_ms_ * kJitterMemory);
}

void DrainMeasurement::ExpireRtts(int64_t now_ms) {
  while (!rtt_samples_.empty() && now_ms - rtt_samples_.front().time_ms > kRttWindowMs) {
    // Equal values are interchangeable, so removing the first match keeps both containers in step.
    sorted_rtts_ms_.erase(std::ranges::lower_bound(sorted_rtts_ms_, rtt_samples_.front().rtt_ms));
    rtt_samples_.pop_front();
  }
}

int64_t DrainMeasurement::RttPercentile(float fraction) const {
  if (sorted_rtts_ms_.empty()) return 0;
  // Rounds down to a sample: of 8, the high percentile takes index 6 and the low one index 0.
  return sorted_rtts_ms_[static_cast<size_t>((sorted_rtts_ms_.size() - 1) * fraction)];
}

std::optional<int64_t> DrainMeasurement::JitterMs() const {
  if (rtt_samples_.size() < kMinRttSamples) return std::nullopt;
  return drain_jitter_ms_;
}

}  // namespace rtqos::bbr
