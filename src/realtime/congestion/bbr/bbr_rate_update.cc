// What BBR answers with: the pacing rate, the congestion window, the target rate and the padding.

#include <algorithm>
#include <string>
#include <utility>

#include "base/time_utils.h"
#include "realtime/common/gray_switches.h"
#include "realtime/common/rqse_log.h"
#include "realtime/congestion/bbr/bbr_network_controller.h"

namespace rtqos::bbr {
namespace {

constexpr int64_t kMinCongestionWindow = 200;
constexpr int64_t kMaxCongestionWindow = 1'250'000;
constexpr int64_t kMaxPacingRateBps = 6'000'000;
constexpr double kMaxGain = 4.0;
constexpr double kBackOff = 0.9;
constexpr double kLongRttBackOff = 0.7;
constexpr int64_t kLongRttMs = 600;

// A window covers at least this much time.
constexpr int64_t kRttFloorUs = 50'000;
constexpr int64_t kStartupRttFloorUs = 200'000;
// At 100 kbps, 300 ms of data is 3750 bytes, while the usual 50 ms would be 625, less than one
// full-size packet.
constexpr int64_t kLowRateRttFloorUs = 300'000;
constexpr int64_t kLowRateBps = 100'000;

constexpr int64_t kPaddingHoldMs = 5000;
constexpr double kPaddingNeededBelowShare = 0.8;
constexpr int64_t kStatisticsIntervalMs = 5000;

int64_t LimitPacingRate(int64_t rate) { return std::clamp(rate, kMinRateBps, kMaxPacingRateBps); }

}  // namespace

// The window is the bandwidth-delay product times the gain and the loss coefficient, of which at
// most 4 is used. At 1 Mbps and a 40 ms round trip the 50 ms floor applies, so a gain and
// coefficient of 1 give 6250 bytes. Without a bandwidth estimate the initial window is scaled
// instead.
int64_t BbrNetworkController::TargetCongestionWindow(double gain) {
  const int64_t rtt = std::max(GetMinRtt(), kRttFloorUs);
  const int64_t bandwidth = BandwidthEstimate();
  const int64_t bdp = BytesIn(rtt, bandwidth);
  int64_t window = Scale(bdp, std::min(loss_coefficient_, kMaxGain) * gain);
  if (window == 0) window = Scale(kInitialCongestionWindow, gain);
  RQSE_LOG(LS_VERBOSE) << " BBRBW pacing_gain_ BBRBW TargetCongestionWindow gain " << gain
                       << " BandwidthEstimate() " << bandwidth << " rtt " << UsToMs(rtt)
                       << " downstream_congestion_delay_ " << UsToMs(downstream_congestion_delay_)
                       << " bdp " << bdp * 8 << " congestion_window " << window * 8;
  // Only gains of 1 and more get the lower limit; a draining gain may ask for less than 200 bytes.
  return gain >= 1 ? std::max(window, kMinCongestionWindow) : window;
}

// PacingRateForGain() reads both coefficients, so this has to run before it. Without the switch,
// loss_coefficient_ is also held to what the loss of drained queues justifies, and so never
// exceeds bw_compensate_coeff_ here.
void BbrNetworkController::UpdateLossCompensation() {
  bw_compensate_coeff_ = LossCompensation(loss_filter_.GetSecondBest() / 100.0);
  loss_coefficient_ = bw_compensate_coeff_;
  if (!Gray().bwmax_loss_compensate_opt) {
    loss_coefficient_ = std::min(loss_coefficient_, LossCompensation(drain_.LossPercent() / 100.0));
  }
}

void BbrNetworkController::CalculatePacingRate(int64_t data_in_flight) {
  const int64_t bandwidth = BandwidthEstimate();
  if (bandwidth == 0) return;
  UpdateLossCompensation();

  int64_t rate = LimitPacingRate(PacingRateForGain(bandwidth, data_in_flight));
  if (constraints_.max_rate_bps) {
    const int64_t max_rate = MaxRateWithLossCompensation();
    // Applied after the limits, so a low configured maximum wins over kMinRateBps. Probing may go
    // to twice the compensated maximum: 2 Mbps allows 4 Mbps.
    rate = std::min(rate, mode_ == Mode::kProbeBw ? ScaleRate(max_rate, 2) : max_rate);
  }
  if (recovery_state_ != RecoveryState::kNotInRecovery) {
    // Until full bandwidth is reached, the code below lowers pacing_rate_ only to the startup
    // limit, so this restart from the third best bandwidth is what lets it fall in recovery.
    pacing_rate_ = LimitPacingRate(ScaleRate(bw_max_origin_.GetThirdBest(), pacing_gain_));
  }

  if (is_at_full_bandwidth_) {
    pacing_rate_ = rate;
  } else if (pacing_rate_ == 0 && rtt_stats_.min_rtt() != 0) {
    pacing_rate_ = LimitPacingRate(RateOf(kInitialCongestionWindow, rtt_stats_.min_rtt()));
  } else {
    pacing_rate_ = std::max(pacing_rate_, rate);
    if (IsStartupLimited()) pacing_rate_ = std::min(pacing_rate_, kStartupLimitBps);
  }
  RQSE_LOG(LS_VERBOSE) << " BBRBW pacing rate is " << (is_at_full_bandwidth_ ? "" : "not ")
                       << "at full bw  target rate " << rate << " pacing_rate_ " << pacing_rate_
                       << " pacing_gain_ " << pacing_gain_ << " best bw " << bandwidth << " mode "
                       << static_cast<int>(mode_);
}

// When the gain is exactly 1, the loss compensation itself becomes the gain, and too much data in
// flight takes a tenth off: 1 Mbps with a coefficient of 1.1 gives 1.1 Mbps, or 990 kbps when over
// the target.
int64_t BbrNetworkController::PacingRateForGain(int64_t bandwidth, int64_t data_in_flight) {
  if (pacing_gain_ > 1) {
    return mode_ == Mode::kProbeBw ? ProbingRate(bandwidth) : ScaleRate(bandwidth, pacing_gain_);
  }
  if (pacing_gain_ < 1) return ScaleRate(bandwidth, DrainingGain(data_in_flight));
  double gain = std::min(bw_compensate_coeff_, kMaxGain);
  if (data_in_flight > TargetCongestionWindow(gain)) gain *= kBackOff;
  return ScaleRate(bandwidth, gain);
}

// At the configured maximum the pacing gain gives way to 1, so only loss compensation raises the
// rate. A configured minimum can lift the base, but not past twice the compensated estimate: an
// estimate of 300 kbps, a minimum of 1 Mbps, a gain of 1.25 and a coefficient of 1 make 1.25 Mbps,
// cut to 600 kbps.
int64_t BbrNetworkController::ProbingRate(int64_t bandwidth) {
  const bool at_maximum = constraints_.max_rate_bps && MaxRateWithLossCompensation() <= bandwidth;
  const double gain =
      std::clamp((at_maximum ? 1.0 : pacing_gain_) * bw_compensate_coeff_, 1.0, kMaxGain);
  const int64_t rate = ScaleRate(std::max(bandwidth, constraints_.min_rate_bps.value_or(0)), gain);
  return std::min(rate, ScaleRate(bandwidth, 2 * bw_compensate_coeff_));
}

// The back-offs multiply. A gain of 0.75 with a loss coefficient of 1 becomes 0.675 when more than
// the target is in flight, and 0.4725 when the latest round trip is also over 600 ms. With the
// switch, only the queue delay is tested and only the 0.9 applies.
double BbrNetworkController::DrainingGain(int64_t data_in_flight) {
  double gain = std::min(pacing_gain_ * loss_coefficient_, kMaxGain);
  if (Gray().bwmax_loss_compensate_opt) return QueueDelayMs() > kLongRttMs ? gain * kBackOff : gain;
  if (data_in_flight > TargetCongestionWindow(gain)) gain *= kBackOff;
  if (UsToMs(instant_rtt_) > kLongRttMs) gain *= kLongRttBackOff;
  return gain;
}

// Allowances for jitter and downstream delay are added after the gain, so that it does not
// multiply them. At 1 Mbps with a 50 ms round trip, a window gain of 2, a coefficient of 1.2, 20
// ms of jitter and no downstream delay, 6250 * 2.2 + 2500 gives 16250 bytes.
void BbrNetworkController::CalculateCongestionWindow() {
  int64_t rtt_floor = kStartupRttFloorUs;
  if (mode_ != Mode::kStartup) {
    rtt_floor = BandwidthEstimate() <= kLowRateBps ? kLowRateRttFloorUs : kRttFloorUs;
  }
  // A gain above 1 stretches the fast round trip, while a draining gain counts as 1 and does not
  // shrink it.
  const int64_t fast_rtt =
      Gray().fast_rtt_param == 1 ? 0 : Scale(FastRtt(), std::max(pacing_gain_, 1.0));
  const int64_t rtt = std::max({fast_rtt, rtt_floor, GetMinRtt()});

  int64_t window =
      Scale(BytesIn(rtt, BandwidthEstimate()), window_gain_ + bw_compensate_coeff_ - 1);
  window += BytesIn(MsToUs(JitterMs()), BandwidthEstimate());
  window += BytesIn(downstream_congestion_delay_, BandwidthEstimate());
  // With no bandwidth estimate all three terms are zero.
  if (window == 0) window = Scale(kInitialCongestionWindow, window_gain_);
  congestion_window_ = std::clamp(window, kMinCongestionWindow, kMaxCongestionWindow);
  RQSE_LOG(LS_VERBOSE) << "CalculateCongestionWindow_new congestion_window_ " << window
                       << " min_Rtt_Fast_ " << UsToMs(min_rtt_fast_) << " downlinkDelay "
                       << UsToMs(downstream_congestion_delay_) << " meanRtt "
                       << UsToMs(rtt_stats_.mean_deviation()) << " jitter_avg_ "
                       << UsToMs(jitter_avg_) << " bw_compensate_coeff_ " << bw_compensate_coeff_;
}

// Not a plain getter: while draining at full bandwidth it also records the rate in
// drain_pacing_floor_. Before a pacing rate exists, it spreads the initial window, times the
// startup gain, over the minimum round trip.
int64_t BbrNetworkController::GetPacingRate() {
  if (pacing_rate_ == 0) return RateOf(Scale(kInitialCongestionWindow, kStartupGain), GetMinRtt());
  if (pacing_gain_ < 1 && is_at_full_bandwidth_) drain_pacing_floor_ = pacing_rate_;
  return pacing_rate_;
}

// The order matters. GetPacingRate() comes before drain_pacing_floor_ is read, or the target would
// use the floor of an earlier call. ShouldPad() comes before the statistics check, which reads a
// flag that it sets.
ControllerUpdate BbrNetworkController::CreateRateUpdate(int64_t at_time) {
  int64_t best = BandwidthEstimate();
  if (best == 0) best = start_rate_;
  const int64_t rtt = GetMinRtt();
  const int64_t pacing_rate = GetPacingRate();
  // With the switch, the target does not fall below the last pacing rate recorded while draining:
  // an estimate of 800 kbps and a floor of 900 kbps give 900 kbps.
  const int64_t floor = Gray().bwmax_loss_compensate_opt ? drain_pacing_floor_ : 0;
  const int64_t target = ScaleRate(std::max(best, floor), 1.0);
  RQSE_LOG(LS_VERBOSE) << " bbr target rate CreateRateUpdate  best bw " << best << " min rtt "
                       << UsToMs(rtt) << " pacing_rate " << pacing_rate << " target_rate " << target
                       << " mode_ " << static_cast<int>(mode_);
  shared_state_->feedback_loss_fraction = GetFeedbackLossPercent() / 100.0f;

  ControllerUpdate update;
  update.best_bandwidth_bps = best;
  update.congestion_window = congestion_window_;
  // Two round trips go out: round_trip_time_us is the minimum, while rtt_ms comes from ori_rtt_. A
  // loss rate of 0.1 is sent as 25.5.
  update.target_rate = {.at_time = at_time,
                        .estimated_bandwidth_bps = target,
                        .round_trip_time_us = rtt,
                        .bwe_period_us = 8 * rtt,
                        .loss_ratio_255 = static_cast<float>(loss_tracker_.loss_rate_1s() * 255),
                        .rtt_ms = UsToMs(ori_rtt_),
                        .target_rate_bps = target};

  // At least 1 us, so that the time window is never zero. A round trip of 80 ms at 1 Mbps gives 20
  // ms and 2500 bytes.
  const int64_t time_window = std::max<int64_t>(Scale(rtt, 0.25), 1);
  const int64_t data_window = BytesIn(time_window, pacing_rate);
  // Padding gets the same budget as the data, or none. ShouldPad() changes state, so call it once
  // for each update.
  update.pacing = {at_time, data_window, time_window, ShouldPad(at_time) ? data_window : 0};
  update.pacing_gain = pacing_gain_;  // After ShouldPad(), which may change the phase.

  if (IsStatisticsLineDue()) LogStatistics(update);
  return update;
}

bool BbrNetworkController::ShouldPad(int64_t at_time) {
  const bool pad = constraints_.max_rate_bps
                       ? ShouldPadBelowMaximum(at_time)
                       : mode_ == Mode::kStartup || (mode_ == Mode::kProbeBw && pacing_gain_ > 1);
  if (!Gray().enable_padding_danger_opt || !is_padding_danger_) return pad;

  // The danger ends when the cycle comes to the probe phase, and padding may resume in that same
  // call.
  is_padding_danger_ = cycle_current_offset_ != kProbePhase;
  RQSE_LOG(LS_VERBOSE) << " bbr begin congestion not froze padding danger cycle_current_offset_:"
                       << cycle_current_offset_ << " is_padding_danger_:" << is_padding_danger_
                       << " pacing gain:" << pacing_gain_;
  return pad && !is_padding_danger_;
}

// Once a healthy path has shown that it carries the maximum, there is nothing left to find out.
bool BbrNetworkController::ShouldPadBelowMaximum(int64_t at_time) {
  const int64_t max_rate = MaxRateWithLossCompensation();
  const bool reached = HasReachedMaximum(max_rate);
  // The old value lets each change be acted on once: reaching the maximum clears the danger, and
  // losing it enters the danger phase.
  const bool was_reached = std::exchange(padding_stopped_at_max_, reached);
  sampler_.SetFreezeBwe(reached);
  if (reached) {
    if (!was_reached) is_padding_danger_ = false;
    padding_wants_statistics_ = false;
    return false;
  }

  // A gain of exactly 1 pads here, unlike in the case without a maximum. This is decided before
  // EnterPaddingDangerPhase(), which may change the phase.
  const bool pad = mode_ == Mode::kStartup || (mode_ == Mode::kProbeBw && pacing_gain_ >= 1);
  if (was_reached) EnterPaddingDangerPhase(at_time);
  const bool well_below = bw_avg_ < max_rate * kPaddingNeededBelowShare;
  // Restarts the five seconds that HasReachedMaximum() waits for. With a maximum of 2 Mbps, an
  // average under 1.6 Mbps does so.
  if (well_below && mode_ != Mode::kStartup) last_padding_need_ms_ = rtc::NowMillis();
  if (pad || well_below) padding_wants_statistics_ = true;
  return pad;
}

bool BbrNetworkController::HasReachedMaximum(int64_t max_rate) {
  const bool healthy =
      UsToMs(FastRtt()) < 400 && QueueDelayMs() < 200 && loss_tracker_.loss_rate_1s() < 0.2;
  return healthy && mode_ == Mode::kProbeBw && MaxBandwidthWithLimits() >= max_rate &&
         rtc::NowMillis() - last_padding_need_ms_ > kPaddingHoldMs;
}

// Also records when the window last limited the sender, which the final test needs: a widened
// window with a round trip of 800 ms or more is suspect only within three seconds of that. With a
// screen stream, a full window neither counts nor refreshes the time.
bool BbrNetworkController::LooksSuspect(int64_t now_ms) {
  if (data_in_flight_ >= congestion_window_ && !shared_state_->is_pub_stream_have_screen) {
    last_window_limited_ms_ = now_ms;
    return true;
  }
  if (instant_rtt_ >= 2'000'000) return true;
  const bool window_is_widened =
      UsToMs(rtt_fast_ext_) > 0 || UsToMs(downstream_congestion_delay_) > 300 ||
      (jitter_avg_ >= 0 && JitterMs() > 100) || bw_compensate_coeff_ > 1.2;
  return window_is_widened && instant_rtt_ >= 800'000 && now_ms - last_window_limited_ms_ <= 3000;
}

// Suspect states are reported on each update, without an interval. A bad network waits five
// seconds from the last line of any kind, since LogStatistics() sets that time, while padding has
// a timer of its own.
bool BbrNetworkController::IsStatisticsLineDue() {
  const int64_t now_ms = rtc::NowMillis();
  const auto is_long_ago = [&](int64_t ms) { return now_ms - ms >= kStatisticsIntervalMs; };
  if (LooksSuspect(now_ms)) return true;
  if (!shared_state_->is_network_ok && is_long_ago(last_statistics_ms_)) return true;
  if (!padding_wants_statistics_ || !is_long_ago(last_padding_statistics_ms_)) return false;
  last_padding_statistics_ms_ = now_ms;
  return true;
}

void BbrNetworkController::LogStatistics(const ControllerUpdate& update) {
  last_statistics_ms_ = rtc::NowMillis();
  // Taken and emptied, so that each line shows only the feedback intervals gathered since the line
  // before.
  const std::vector<int64_t> intervals_ms = std::exchange(feedback_intervals_ms_, {});
  // Outside the log statement: the estimate must not depend on whether the log is on.
  const int64_t bdp = TargetCongestionWindow(1.0);
  const auto intervals = [&] {
    std::string text;
    for (int64_t ms : intervals_ms) text += std::to_string(ms / 10) + "-";
    return text;
  };

  // The window and the data in flight are in bytes here. The 1bdp figure includes the loss
  // coefficient and the 200-byte lower limit.
  RQSE_LOG(LS_INFO) << " bbrbw best bw " << *update.best_bandwidth_bps << " instant_bw "
                    << InstantBandwidth() << " bw_avg_ " << bw_avg_ << " predict_feedback_bw_ "
                    << predict_next_feedback_bandwidth_ << " bw_max_origin "
                    << bw_max_origin_.GetBest() << " bw_max_congest " << bw_max_congest_.GetBest()
                    << " 1bdp " << bdp << " pacing_gain_ " << pacing_gain_ << " send_rate "
                    << last_valid_sample_.group_send_rate << " congestion_window "
                    << congestion_window_ << " data_in_flight " << data_in_flight_
                    << " min_rtt: " << UsToMs(GetMinRtt()) << " ms mrtt_20s_f_:" << mrtt_20s_f_
                    << " instant_rtt " << UsToMs(instant_rtt_) << " ori_rtt_ " << UsToMs(ori_rtt_)
                    << " min_Rtt_Fast_ " << UsToMs(min_rtt_fast_) << " rtt_fast_ext_ "
                    << UsToMs(rtt_fast_ext_) << " downstream_conges_d "
                    << UsToMs(downstream_congestion_delay_) << " cycle_offset_ "
                    << cycle_current_offset_ << " round_trip_ " << round_trip_count_ << " pa_dan "
                    << is_padding_danger_ << " loss_rate_1s: " << loss_tracker_.loss_rate_1s()
                    << " loss_rate_drain " << drain_.LossPercent() / 100.0
                    << " pacing_rate: " << update.pacing->pacing_rate_bps() << " bps drain_jitter_ "
                    << JitterMs() << " padding_config_rate " << update.pacing->padding_rate_bps()
                    << " fb_cnt_:" << fb_cnt_ << " cf_avg_ " << cf_avg_ << " bps  rf_count_ "
                    << recv_feedback_count_ << " fb_seq_:" << int{fb_seq_} << " fb_val(10ms) "
                    << intervals() << " mx_con " << continual_loss_.max_run_x100() << " ok "
                    << shared_state_->is_network_ok.load();
}

}  // namespace rtqos::bbr
