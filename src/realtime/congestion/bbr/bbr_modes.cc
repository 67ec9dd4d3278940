// BBR's modes and its gain cycle.

#include <algorithm>

#include "realtime/common/gray_switches.h"
#include "realtime/common/rqse_log.h"
#include "realtime/congestion/bbr/bbr_network_controller.h"

namespace rtqos::bbr {
namespace {

// Growth is measured against the last rate that met the target. With 1,000,000 bps recorded,
// 1,200,000 counts as no growth and the record stays, so a later 1,300,000 still passes the mark
// of 1,250,000.
constexpr double kStartupGrowthTarget = 1.25;
constexpr int kRoundsWithoutGrowth = 3;
constexpr double kProbeWindowGain = 2.0;

// Probe, drain what that queued, then cruise.
constexpr double kCycleGains[] = {1.25, 0.75, 1, 1, 1, 1, 1, 1};
// Index of the 0.75 entry in kCycleGains. It and kProbePhase must move with the table.
constexpr int kDrainPhase = 1;
constexpr int64_t kLongestProbeUs = 2'000'000;
constexpr double kHeavyLoss = 0.3;
constexpr int64_t kHeavyLossProbeExtensionUs = 100'000;

// The share of the bandwidth-delay product at which the queue counts as drained.
double DrainTargetFactor(int64_t min_rtt_ms) {
  // A higher factor lets a drain end with more still in flight. At a least round trip of 250 ms it
  // is 0.8, or 0.85 with the switch on.
  const bool gentle = Gray().bwmax_loss_compensate_opt;
  if (min_rtt_ms < 200) return 0.9;
  if (min_rtt_ms < 400) return gentle ? 0.85 : 0.8;
  if (min_rtt_ms < 800) return gentle ? 0.8 : 0.7;
  return 0.5;
}

}  // namespace

// bandwidth_at_last_round_ is not cleared, so after a restart growth is still judged against the
// rate recorded earlier.
void BbrNetworkController::EnterStartupMode() {
  mode_ = Mode::kStartup;
  pacing_gain_ = window_gain_ = kStartupGain;
  round_trip_count_ = 0;
  rounds_without_bandwidth_gain_ = 0;
  is_at_full_bandwidth_ = false;
  padding_stopped_at_max_ = false;
  is_padding_danger_ = false;
}

void BbrNetworkController::EnterProbeBandwidthMode(int64_t now) {
  mode_ = Mode::kProbeBw;
  window_gain_ = kProbeWindowGain;
  cycle_current_offset_ = kProbePhase;
  pacing_gain_ = kCycleGains[kProbePhase];
  last_cycle_start_ = now;
  RQSE_LOG(LS_VERBOSE) << " BBRBW pacing gain " << pacing_gain_;
}

// Jumps the cycle straight to its draining phase and restarts the phase clock. mode_ is untouched,
// so the jump plays out only while the cycle is running.
void BbrNetworkController::EnterPaddingDangerPhase(int64_t now) {
  if (!Gray().enable_padding_danger_opt) return;
  cycle_current_offset_ = kDrainPhase;
  pacing_gain_ = kCycleGains[kDrainPhase];
  last_cycle_start_ = now;
  is_padding_danger_ = true;
  RQSE_LOG(LS_INFO) << " bbr begin congestion not froze padding force to 0.75";
}

// Loss alone never ends start-up.
void BbrNetworkController::CheckIfFullBandwidthReached() {
  // When the sender had too little data, the sample says nothing about the path, so it counts
  // neither as growth nor as a round without it.
  if (last_sample_is_app_limited_) return;
  const int64_t target = ScaleRate(bandwidth_at_last_round_, kStartupGrowthTarget);
  // Asked for once and kept, because each call to BandwidthEstimate() moves its smoothing on.
  const int64_t estimate = BandwidthEstimate();
  if (estimate >= target) {
    bandwidth_at_last_round_ = estimate;
    rounds_without_bandwidth_gain_ = 0;
    RQSE_LOG(LS_INFO) << "  bbrbw best bw CheckIfFullBandwidthReached is_at_full_bandwidth 0"
                      << "  bandwidth_at_last_round_ " << bandwidth_at_last_round_ << " target bw "
                      << target << " estimateBW " << estimate;
    return;
  }

  // A queue delay above kLongQueueMs ends start-up at once. OnFeedback can also call this between
  // round starts when the round trip is long, so the count may rise more than once a round.
  if (++rounds_without_bandwidth_gain_ >= kRoundsWithoutGrowth || QueueDelayMs() > kLongQueueMs) {
    is_at_full_bandwidth_ = true;
    RQSE_LOG(LS_INFO) << "  bbrbw best bw CheckIfFullBandwidthReached is_at_full_bandwidth 1"
                      << " bestbw " << estimate << " target bw " << target
                      << " exit_startup_on_loss 0 InRecovery "
                      << (recovery_state_ != RecoveryState::kNotInRecovery)
                      << " constant_sample_rtt_ " << UsToMs(instant_rtt_) << " rtt_min_ "
                      << UsToMs(GetMinRtt());
  }
  RQSE_LOG(LS_INFO) << " bbrbw best bw CheckIfFullBandwidthReachedis_at_full_bandwidth "
                    << is_at_full_bandwidth_ << " bestbw " << estimate << " target bw " << target
                    << " rounds_without_bandwidth_gain_ " << rounds_without_bandwidth_gain_;
}

// The two tests run in sequence, so one feedback can pass from start-up through drain to probing
// if little is in flight. window_gain_ keeps its start-up value during the drain.
void BbrNetworkController::MaybeExitStartupOrDrain(const FeedbackBatch& batch) {
  if (mode_ == Mode::kStartup && is_at_full_bandwidth_) {
    mode_ = Mode::kDrain;
    pacing_gain_ = 1 / kStartupGain;
  }
  if (mode_ == Mode::kDrain && batch.data_in_flight <= TargetCongestionWindow(1.0)) {
    EnterProbeBandwidthMode(batch.feedback_time_us);
  }
}

void BbrNetworkController::UpdateGainCyclePhase(int64_t now, int64_t prior_in_flight,
                                                bool has_losses, bool is_round_start) {
  min_rtt_fast_ = std::max(min_rtt_fast_, GetMinRtt());
  bool advance = IsPhaseTimeUp(now, is_round_start);

  // Cruising phases count here too, so a path that stays drained keeps renewing the round trip
  // measurement. Only the 0.75 phase also asks for loss and ends early.
  const bool drained = pacing_gain_ <= 1 && HasDrained(prior_in_flight);
  if (drained) {
    drain_.Restart(last_sent_packet_, last_received_packet_);
    drain_.WantRtt();
  }
  if (drained && pacing_gain_ < 1) {
    drain_.WantLoss();
    // With the queue just emptied, the present round trip replaces the fast minimum even if it is
    // higher. In the other branch the minimum can only fall, apart from the floor set at the top.
    SetFastMinRtt(instant_rtt_);
    sampler_.ResetFastRttExt();
    advance = true;
  } else {
    min_rtt_fast_ = std::min(min_rtt_fast_, instant_rtt_);
  }

  // A probe goes on until it has filled the path or lost something.
  if (pacing_gain_ > 1 && !has_losses && prior_in_flight < TargetCongestionWindow(pacing_gain_)) {
    // An unfilled, loss-free probe outlasts its time limit, unless the switch is on and the pacing
    // rate has already reached kStartupLimitBps.
    advance = advance && GetPacingRate() >= kStartupLimitBps && Gray().enable_limit_for_bbr_startup;
  }
  UpdateLossAverage(now);
  if (advance) AdvancePhase(now, prior_in_flight);
}

bool BbrNetworkController::IsPhaseTimeUp(int64_t now, bool is_round_start) const {
  const int64_t elapsed = now - last_cycle_start_;
  if (pacing_gain_ < 1) return is_round_start;
  if (pacing_gain_ == 1) return is_round_start || elapsed > GetMinRtt();

  // The cap comes before the extension, so a probe's limit is at most 2.1 s. A fast round trip of
  // 100 ms with 10 ms of jitter gives 120 ms, or 220 ms under heavy loss. rtt_fast_ext_ is still
  // the value from the previous feedback.
  int64_t limit = std::min(FastRtt() + 2 * MsToUs(JitterMs()), kLongestProbeUs);
  if (rtt_fast_ext_ > 0 && loss_tracker_.loss_rate_1s() > kHeavyLoss) {
    limit += kHeavyLossProbeExtensionUs;
  }
  return elapsed > limit;
}

bool BbrNetworkController::HasDrained(int64_t in_flight) {
  return in_flight <= TargetCongestionWindow(DrainTargetFactor(UsToMs(rtt_min_)));
}

void BbrNetworkController::UpdateLossAverage(int64_t now) {
  // The first feedback is taken whole. After that, an average of 10 and a feedback of 20 give 12;
  // the 1.15 margin makes that 13.8, which the cast cuts to 13. The cap matters because the margin
  // can carry the value past 100.
  smoothed_loss_percent_ = smoothed_loss_percent_
                               ? *smoothed_loss_percent_ * 0.8 + feedback_loss_percent_ * 0.2
                               : feedback_loss_percent_;
  const double margin = Gray().bwmax_loss_compensate_opt ? 1.0 : 1.15;
  const double percent = std::min(*smoothed_loss_percent_ * margin, 100.0);
  loss_filter_.Update(static_cast<uint32_t>(percent), UsToMs(now));
}

void BbrNetworkController::AdvancePhase(int64_t now, int64_t prior_in_flight) {
  // The offset and the clock move even when the gain does not, so pacing_gain_, not the offset,
  // tells what the cycle is doing. An undrained path can stay at 0.75 through the cruising
  // offsets, but wrapping to offset 0 starts a probe regardless.
  cycle_current_offset_ = (cycle_current_offset_ + 1) % std::ssize(kCycleGains);
  last_cycle_start_ = now;
  const double next_gain = kCycleGains[cycle_current_offset_];
  if (pacing_gain_ < 1) {
    // Draining takes over the cruising phases for as long as it needs them.
    if (next_gain == 1 && !HasDrained(prior_in_flight)) return;
    if (cycle_current_offset_ == kProbePhase) {
      drain_.Restart(last_sent_packet_, last_received_packet_);
      drain_.WantLoss();
    }
  }
  pacing_gain_ = next_gain;
}

}  // namespace rtqos::bbr
