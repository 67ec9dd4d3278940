/*
 * Turns sent packets, feedback and limit changes into rate updates, and keeps the counters that
 * the estimation, mode and rate steps share. Feedback is the main path: losses and rounds are
 * counted first, then bandwidth and round trip are sampled, then the mode is chosen, and last the
 * pacing rate and window are computed from it. Between feedbacks, each sent packet is checked
 * against the window, so that congestion can lower the estimate before the next feedback comes.
 * Limit changes can instead raise the estimate at once when only the old maximum held it down. The
 * order of steps matters, because many of them read what the previous feedback left in the fields.
 */
#include "realtime/congestion/bbr/bbr_network_controller.h"

#include <algorithm>
#include <iterator>

#include "base/time_utils.h"
#include "realtime/common/gray_switches.h"
#include "realtime/common/rqse_log.h"

namespace rtqos::bbr {
namespace {

constexpr int64_t kFilterWindowMs = 10'000;
constexpr uint32_t kAssumedLossPercent = 10;
// A maximum at or below this puts the controller in audio mode.
constexpr int64_t kAudioOnlyMaxRateBps = 20;
constexpr int64_t kLongestRoundMs = 2000;
constexpr int64_t kHopelessRttUs = 2'000'000;
constexpr int64_t kStartupCheckRttMs = 1000;
// Bounds the pushes within one silence; the next feedback sets the count back to zero.
constexpr int kMaxFeedbackGapPushes = 6;
// Feedback missing this long, plus a step for each level of `feedback_lost_fast_drain_rtt_thre`,
// means the path is congested.
constexpr int64_t kFeedbackGapBaseMs = 300;
// At level 2 the limit is 300 + 2 * 100 = 500 ms.
constexpr int64_t kFeedbackGapStepMs = 100;
constexpr size_t kMaxLoggedIntervals = 15;

}  // namespace

BbrNetworkController::BbrNetworkController(const ControllerCreateParams& params)
    : shared_state_(params.shared_state),
      loss_filter_(kFilterWindowMs, kAssumedLossPercent, rtc::NowMillis()),
      recent_update_time_ms_(rtc::NowMillis()),
      min_rtt_10s_(kFilterWindowMs, kPlusInfinity),
      min_rtt_20s_(2 * kFilterWindowMs, kPlusInfinity),
      downstream_min_(kFilterWindowMs, kPlusInfinity),
      last_statistics_ms_(rtc::NowMillis()),
      last_padding_statistics_ms_(rtc::NowMillis()) {
  RQSE_LOG(LS_INFO) << "Create BBRBW controller, this: " << this;
  // Without a starting rate in the limits, the field's default stays.
  start_rate_ = params.limits.starting_rate_bps.value_or(start_rate_);
  SetConstraints(params.limits);
}

void BbrNetworkController::SetConstraints(const RateLimits& limits) {
  constraints_ = limits;
  // An absent maximum is reported as 0 here, while constraints_ still tells that it is absent.
  configured_max_rate_ = limits.max_rate_bps.value_or(0);
}

ControllerUpdate BbrNetworkController::OnRestart(int64_t at_time) {
  EnterStartupMode();
  rtt_stats_.Reset();
  return CreateRateUpdate(at_time);
}

ControllerUpdate BbrNetworkController::OnRouteChange(const RouteChangeEvent& event) {
  RQSE_LOG(LS_VERBOSE) << "BBRBW on network route change";
  // The new limits must be in place before the restart, which builds the update that is returned.
  SetConstraints(event.limits);
  start_rate_ = event.limits.starting_rate_bps.value_or(start_rate_);
  return OnRestart(event.at_time);
}

ControllerUpdate BbrNetworkController::OnProcessTick(const ProcessTick& tick) {
  RQSE_LOG(LS_VERBOSE) << "BBRBW on process interval";
  return CreateRateUpdate(tick.at_time);
}

ControllerUpdate BbrNetworkController::OnRateLimits(const RateLimits& limits) {
  const std::optional<int64_t> max_bps = limits.max_rate_bps;
  // Decided before SetConstraints() and the change of is_audio_mode_, because it compares the new
  // maximum with the old limits and mode. The jump itself comes after both, so that it works with
  // the new ones.
  const bool jump = max_bps && ShouldJumpToNewMaximum(*max_bps);
  SetConstraints(limits);
  if (max_bps) {
    is_audio_mode_ = *max_bps <= kAudioOnlyMaxRateBps;
    sampler_.SetPaddingProfileRate(*max_bps);
    RQSE_LOG(LS_INFO) << " BBR max_bwe " << *max_bps << " bps is_at_full_bandwidth_ "
                      << is_at_full_bandwidth_ << " is_audio_mode_ " << is_audio_mode_ << " handle "
                      << this;
  }
  if (jump) JumpToMaximum();
  return CreateRateUpdate(limits.at_time);
}

// An estimate that only the old maximum held down need not climb to the new one.
bool BbrNetworkController::ShouldJumpToNewMaximum(int64_t new_max_bps) const {
  // During start-up the estimate is still climbing quickly by itself, and an infinite maximum
  // gives no rate to jump to.
  if (!is_at_full_bandwidth_ || new_max_bps == kPlusInfinity) return false;
  // Leaving audio mode, the jump needs a new maximum above the audio allowance and an estimate
  // that had reached that allowance. With an allowance of 200,000, an estimate of 250,000 and a
  // new maximum of 1,000,000 qualify.
  if (is_audio_mode_) {
    const int64_t allowance = Truncate(AudioAllowance());
    if (Gray().disable_audio_change_to_video_bw_opt || allowance >= new_max_bps ||
        last_estimate_ < allowance) {
      return false;
    }
  } else if (Gray().disable_video_change_to_video_bw_opt || !sampler_.FreezeBwe() ||
             constraints_.max_rate_bps.value_or(0) >= new_max_bps - audio_max_bps_ / 2) {
    // For video the rise must exceed half the audio maximum. With 165,400 that is 82,700, so a new
    // maximum of 1,000,000 needs an old one below 917,300. An absent old maximum counts as 0.
    return false;
  }
  RQSE_LOG(LS_INFO) << (is_audio_mode_ ? " BBR audio change to video"
                                       : " BBR video change to larger video")
                    << " and is_bw_max_need_change_for_profile_change is ture"
                    << (is_audio_mode_ ? " handle " : "  handle ") << this;
  return true;
}

void BbrNetworkController::JumpToMaximum() {
  const int64_t rate = MaxRateWithLossCompensation();
  // The sample is entered under the present round, and the count then moves on, so that the next
  // sample falls in a later one.
  bw_max_origin_.Update(rate, round_trip_count_++);
  // A lower value in the congestion filter would go on holding the estimate down, so the new rate
  // is pushed there as well.
  if (bw_max_congest_.GetBest() < rate) PushCongestionBandwidth(rate);
  bw_avg_ = rate;
}

ControllerUpdate BbrNetworkController::OnPacketSent(const SentPacketInfo& packet) {
  last_sent_packet_ = packet.sequence_number;
  sampler_.NotePacketSent(packet.send_time_us, packet.sequence_number, packet.size,
                          packet.data_in_flight);
  // WatchDataInFlight() dereferences both times, so it must wait for a first feedback and an
  // earlier packet. It also logs the previous send time, which is why that field is updated
  // afterwards.
  if (last_feedback_receive_time_ && last_pkt_send_time_) WatchDataInFlight(packet);
  last_pkt_send_time_ = packet.send_time_us;
  return {};
}

// Notices congestion between two feedbacks, and when there are none.
void BbrNetworkController::WatchDataInFlight(const SentPacketInfo& packet) {
  const int64_t elapsed = packet.send_time_us - *last_feedback_receive_time_;
  // Feedback lags behind delivery, so what the path should have delivered since the last one is
  // taken off. At a predicted 1,000,000 bps, 40 ms account for 5,000 bytes: 20,000 in flight leave
  // 15,000, which overruns a window of 12,000.
  const int64_t predicted = BytesIn(elapsed, predict_next_feedback_bandwidth_);
  const int64_t excess = std::max<int64_t>(packet.data_in_flight - predicted, 0);
  RQSE_LOG(LS_VERBOSE) << " send_pkt_data_in_flight  " << excess << " cwnd " << congestion_window_
                       << " predict_byte_in_flight " << predicted << " msg.data_in_flight "
                       << packet.data_in_flight << " time_diff " << UsToMs(elapsed)
                       << " predict_next_feedback_bandwidth_ " << predict_next_feedback_bandwidth_
                       << " msg.send_time " << UsToMs(packet.send_time_us)
                       << " last_pkt_send_time_ " << UsToMs(*last_pkt_send_time_)
                       << " last_feedback_receive_time_ " << UsToMs(*last_feedback_receive_time_);
  if (excess <= congestion_window_) return;
  // The flag keeps a run of packets over the window from pushing the same rate again and again. It
  // starts true, so nothing is pushed before a first rate has been prepared.
  if (!c_bw_pushed_) PushCongestionBandwidth(c_bw_);
  c_bw_pushed_ = true;
  if (Gray().feedback_lost_fast_drain) CheckFeedbackGap(excess);
}

void BbrNetworkController::CheckFeedbackGap(int64_t excess_in_flight) {
  // The mark holds only while no feedback has arrived since it was set; a newer one changes the
  // count, and the silence is then not taken for congestion.
  if (!congestion_mark_ || congestion_mark_->feedback_count != recv_feedback_count_) return;
  const int64_t now_ms = rtc::NowMillis();
  const int64_t interval_ms = now_ms - congestion_mark_->time_ms;
  const int64_t limit_ms =
      kFeedbackGapBaseMs + kFeedbackGapStepMs * Gray().feedback_lost_fast_drain_rtt_thre;
  if (interval_ms <= limit_ms || lc_fb_count_ >= kMaxFeedbackGapPushes) return;

  ++lc_fb_count_;
  // bw_max_congest_ yields the largest rate in its window, so a single low entry need not lower
  // it. The setting adds further pushes.
  const int times = 1 + Gray().feedback_lost_fast_drain_times;
  PushCongestionBandwidth(c_bw_, times);
  // Restarts the wait for the next push. The mark's feedback count stays as it was, so the same
  // silence can push again after another full limit.
  congestion_mark_->time_ms = now_ms;
  RQSE_LOG(LS_INFO) << " bbrbw fb too long time_now:" << now_ms << " interval:" << interval_ms
                    << " interval_max:" << limit_ms << " lc_fb_count_:" << lc_fb_count_
                    << " origin in_flight:" << excess_in_flight
                    << " congestion:" << congestion_window_
                    << " recv_feedback_count_:" << recv_feedback_count_ << " times_tmp:" << times
                    << " fb_cnt_:" << fb_cnt_ << " max_cong:" << bw_max_congest_.GetBest();
}

ControllerUpdate BbrNetworkController::OnFeedback(const FeedbackBatch& batch) {
  // The code below relies on at least one result: it calls back() on the batch, and CountLosses()
  // divides by its size.
  if (batch.results.empty()) return {};
  const int64_t now = batch.feedback_time_us;
  std::vector<PacketFeedbackResult> received;
  std::ranges::copy_if(batch.results, std::back_inserter(received),
                       &PacketFeedbackResult::received);
  const bool has_losses = received.size() < batch.results.size();

  CountFeedback(batch);
  CountLosses(batch, received.size());
  rtt_stats_.UpdateRtt(now - batch.results.back().sent.send_time_us, 0);

  bool is_round_start = false;
  // A feedback that reports only losses brings no round trip or rate sample and starts no round,
  // but it still passes through the mode and rate steps below.
  if (!received.empty()) {
    const int64_t last_acked = received.back().sent.sequence_number;
    UpdateDownstreamRtt(now, received.back().receive_time_us);
    // Rounds are counted before the bandwidth is sampled, because the bandwidth filter is indexed
    // by round. Recovery comes after both, as it needs is_round_start and may move the end of the
    // round.
    is_round_start = UpdateRoundTripCounter(last_acked);
    UpdateBandwidthAndMinRtt(now, received, batch.prior_in_flight);
    UpdateRecoveryState(last_acked, has_losses, is_round_start);
    if (!last_pkt_send_time_) {
      RQSE_LOG(LS_ERROR) << "Received feedback before information about sent packets.";
    }
  }
  sampler_.DropStaleLost();

  if (mode_ == Mode::kProbeBw) {
    UpdateGainCyclePhase(now, batch.prior_in_flight, has_losses, is_round_start);
    RQSE_LOG(LS_VERBOSE) << " BBRBW pacing_gain_ " << pacing_gain_;
  }
  if (mode_ != Mode::kProbeBw || ori_rtt_ > kHopelessRttUs) sampler_.ResetFastRttExt();
  // Read after the gain cycle has run, so the cycle sees this value at the next feedback.
  rtt_fast_ext_ = sampler_.FastRttExt();

  if (!is_at_full_bandwidth_ && (is_round_start || UsToMs(instant_rtt_) > kStartupCheckRttMs ||
                                 QueueDelayMs() > kLongQueueMs)) {
    // Precedes MaybeExitStartupOrDrain(), so that reaching full bandwidth ends start-up within the
    // same feedback.
    CheckIfFullBandwidthReached();
  }
  MaybeExitStartupOrDrain(batch);

  CalculatePacingRate(batch.data_in_flight);
  CalculateCongestionWindow();
  // Must stay behind CountFeedback(), which measures the interval from the previous feedback's
  // time.
  last_feedback_receive_time_ = now;
  return CreateRateUpdate(now);
}

void BbrNetworkController::CountFeedback(const FeedbackBatch& batch) {
  fb_seq_ = batch.feedback_count;
  ++recv_feedback_count_;
  lc_fb_count_ = 0;
  if (feedback_intervals_ms_.size() < kMaxLoggedIntervals) {
    feedback_intervals_ms_.push_back(MsSinceLastFeedback(batch.feedback_time_us));
  }
  data_in_flight_ = batch.prior_in_flight;
  RQSE_LOG(LS_VERBOSE) << " prior_in_flight " << batch.prior_in_flight * 8;
}

void BbrNetworkController::CountLosses(const FeedbackBatch& batch, size_t received_count) {
  if (Gray().enable_red_use_max_continual_loss) {
    continual_loss_.Update(batch);
    shared_state_->max_continual_loss = continual_loss_.max_run_x100() / 100;
  }
  for (const PacketFeedbackResult& result : batch.results) {
    if (!result.received()) sampler_.NotePacketLost(result.sent.sequence_number);
  }

  const int64_t total = std::ssize(batch.results);
  const int64_t lost = total - static_cast<int64_t>(received_count);
  // The cast avoids an integer division, which would give 0 for any partial loss. With 17 of 20
  // received, this is about 15, and the sampler gets about 0.15.
  feedback_loss_percent_ = static_cast<float>(lost) / total * 100;
  loss_tracker_.Update(UsToMs(batch.feedback_time_us), total, lost, batch.received_after_loss);
  sampler_.SetFeedbackLossRate(feedback_loss_percent_ / 100);
}

bool BbrNetworkController::UpdateRoundTripCounter(int64_t last_acked) {
  const int64_t now_ms = rtc::NowMillis();
  // A round ends when a packet sent after its start is acknowledged. If the end is 500, packet 501
  // opens a new round, which lasts until something beyond the last packet sent by now is
  // acknowledged. The time limit opens one even without such progress.
  if (last_acked <= current_round_end_ && now_ms - last_round_time_ms_ <= kLongestRoundMs) {
    return false;
  }
  ++round_trip_count_;
  current_round_end_ = last_sent_packet_;
  last_round_time_ms_ = now_ms;
  RQSE_LOG(LS_VERBOSE) << "BBRBW round_trip_count_ " << round_trip_count_;
  return true;
}

void BbrNetworkController::UpdateRecoveryState(int64_t last_acked, bool has_losses,
                                               bool is_round_start) {
  // Every feedback with losses moves the end forward. If 900 was the last packet sent, recovery
  // ends only with a loss-free feedback that acknowledges 901 or later.
  if (has_losses) end_of_recovery_ = last_sent_packet_;
  if (recovery_state_ == RecoveryState::kNotInRecovery) {
    if (!has_losses) return;
    recovery_state_ = RecoveryState::kConservation;
    // Starts the round afresh, so that conservation normally lasts a whole round before a round
    // start turns it into growth.
    current_round_end_ = last_sent_packet_;
  } else if (!has_losses && last_acked > end_of_recovery_) {
    recovery_state_ = RecoveryState::kNotInRecovery;
  } else if (is_round_start) {
    recovery_state_ = RecoveryState::kGrowth;
  }
}

int64_t BbrNetworkController::MsSinceLastFeedback(int64_t now) const {
  // The first feedback has no predecessor and yields 0, as does a time that runs backwards.
  return std::max<int64_t>(UsToMs(now) - UsToMs(last_feedback_receive_time_.value_or(now)), 0);
}

int8_t BbrNetworkController::GetLossPercent() const {
  // Truncates to whole percent: a share of 0.129 gives 12. A share of at most 1 stays within
  // int8_t.
  return static_cast<int8_t>(loss_tracker_.loss_rate_1s() * 100);
}

int8_t BbrNetworkController::GetFeedbackLossPercent() const {
  return static_cast<int8_t>(feedback_loss_percent_);
}

int64_t BbrNetworkController::GetPredictedFeedbackBandwidth() const {
  // The floor also covers the time before a first prediction, when the field is still 0.
  return std::max(predict_next_feedback_bandwidth_, kMinRateBps);
}

}  // namespace rtqos::bbr
