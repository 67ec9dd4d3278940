#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "realtime/common/windowed_filter.h"
#include "realtime/congestion/bbr/bandwidth_sampler.h"
#include "realtime/congestion/bbr/drain_measurement.h"
#include "realtime/congestion/bbr/loss_trackers.h"
#include "realtime/congestion/bbr/rtt_stats.h"
#include "realtime/congestion/network_controller.h"

namespace rtqos {
namespace bbr {

// Estimates the bottleneck's bandwidth and the least round trip from transport-wide feedback, and
// derives from them the target, pacing and padding rates and the congestion window.
//
// It starts at a high gain until the bandwidth stops growing, drains the queue that this built, and
// from then on cycles the gain around 1 to probe for more. For live media it differs from BBR as
// published: padding stands in for data that the encoder does not have, rates make up for random
// loss, and a second, short filter brings the estimate down as soon as the window is overrun.
//
// Times are microseconds unless named otherwise. The owner serialises all calls.
class BbrNetworkController final : public NetworkControllerInterface {
 public:
  enum class Mode { kStartup = 0, kDrain = 1, kProbeBw = 2 };

  explicit BbrNetworkController(const ControllerCreateParams& params);

  // These two go back to start-up, but keep what has been learnt of the path.
  ControllerUpdate OnRestart(int64_t at_time) override;
  ControllerUpdate OnRouteChange(const RouteChangeEvent& event) override;
  ControllerUpdate OnProcessTick(const ProcessTick& tick) override;
  ControllerUpdate OnRttReport(const RoundTripUpdate&) override { return {}; }
  ControllerUpdate OnPacketSent(const SentPacketInfo& packet) override;
  ControllerUpdate OnRateLimits(const RateLimits& limits) override;
  ControllerUpdate OnLossReport(const LossReport&) override { return {}; }
  ControllerUpdate OnFeedback(const FeedbackBatch& batch) override;

  int64_t GetMinRtt() const override { return rtt_min_ != 0 ? rtt_min_ : kInitialRttUs; }
  int64_t GetRecentRtt() const override { return ori_rtt_; }
  int8_t GetLossPercent() const override;
  int64_t GetLostPacketCount() const override { return loss_tracker_.lost(); }
  int64_t GetExpectedPacketCount() const override { return loss_tracker_.expected(); }
  int8_t GetFeedbackLossPercent() const override;
  int64_t GetPredictedFeedbackBandwidth() const override;
  int64_t GetConfiguredMaxRate() const override { return configured_max_rate_; }

  void SetStartBitrate(int32_t bitrate_bps) override { sampler_.SetStartBitrate(bitrate_bps); }
  void SetAudioMaxBitrate(int64_t bitrate_bps) override { audio_max_bps_ = bitrate_bps; }

 private:
  using Results = std::span<const PacketFeedbackResult>;

  enum class RecoveryState { kNotInRecovery = 0, kConservation = 1, kGrowth = 3 };

  // When feedback last showed congestion.
  struct CongestionMark {
    int64_t time_ms;
    int64_t feedback_count;
  };

  // The extremes of the round trips in one feedback.
  struct BatchRtts {
    void Add(const AckRateSample& sample);

    int64_t packet_max = 0;
    int64_t packet_min = 1'000'000'000;
    int64_t instant = kPlusInfinity;
    int64_t raw = kPlusInfinity;
  };

  static constexpr double kStartupGain = 2.885f;
  static constexpr int64_t kInitialCongestionWindow = 4300;
  static constexpr int64_t kStartupLimitBps = 2'500'000;
  static constexpr int kProbePhase = 0;
  // A round trip this much above the least means that a queue has built up.
  static constexpr int64_t kLongQueueMs = 500;

  // Events and their bookkeeping: bbr_network_controller.cc.
  void SetConstraints(const RateLimits& limits);
  bool ShouldJumpToNewMaximum(int64_t new_max_bps) const;
  void JumpToMaximum();
  void WatchDataInFlight(const SentPacketInfo& packet);
  void CheckFeedbackGap(int64_t excess_in_flight);
  void CountFeedback(const FeedbackBatch& batch);
  void CountLosses(const FeedbackBatch& batch, size_t received_count);
  bool UpdateRoundTripCounter(int64_t last_acked);
  void UpdateRecoveryState(int64_t last_acked, bool has_losses, bool is_round_start);
  int64_t MsSinceLastFeedback(int64_t now) const;

  // Bandwidth and round trip: bbr_estimation.cc.
  void UpdateDownstreamRtt(int64_t local_arrival, int64_t remote_arrival);
  void UpdateBandwidthAndMinRtt(int64_t now, Results received, int64_t prior_in_flight);
  BatchRtts SampleAcks(int64_t now, Results received);
  void UpdateFeedbackRateAverage(int64_t sample_rate, Results received);
  void UpdateOriginBandwidth(int64_t sample_rate);
  void PredictFeedbackBandwidth(int64_t prior_in_flight);
  void UpdateCongestionBandwidth(int64_t now, int64_t prior_in_flight);
  void PushCongestionBandwidth(int64_t rate, int times = 1);
  void UpdateMinRtt(int64_t now, int64_t sample);
  void SetFastMinRtt(int64_t rtt);
  // Each call moves the smoothing on.
  int64_t BandwidthEstimate();
  int64_t SmoothEstimate(int64_t estimate) const;
  int64_t MaxBandwidthWithLimits();
  int64_t MaxRateWithLossCompensation();
  int64_t CapRateForLargeVideo(int64_t rate);
  float AudioAllowance() const;
  bool IsStartupLimited() const;
  int64_t InstantBandwidth() const { return last_valid_sample_.pacing_gain_last_pkt_datarate; }
  int64_t JitterMs() const { return drain_.JitterMs().value_or(UsToMs(jitter_avg_)); }
  int64_t FastRtt() const;
  int64_t QueueDelayMs() const { return UsToMs(instant_rtt_) - UsToMs(GetMinRtt()); }
  // What gets one packet through when this share of them is lost.
  static double LossCompensation(double loss) { return 1 / ((1 - loss) + 0.01f); }

  // Modes and the gain cycle: bbr_modes.cc.
  void EnterStartupMode();
  void EnterProbeBandwidthMode(int64_t now);
  void EnterPaddingDangerPhase(int64_t now);
  void CheckIfFullBandwidthReached();
  void MaybeExitStartupOrDrain(const FeedbackBatch& batch);
  void UpdateGainCyclePhase(int64_t now, int64_t prior_in_flight, bool has_losses,
                            bool is_round_start);
  bool IsPhaseTimeUp(int64_t now, bool is_round_start) const;
  bool HasDrained(int64_t in_flight);
  void UpdateLossAverage(int64_t now);
  void AdvancePhase(int64_t now, int64_t prior_in_flight);

  // The answer: bbr_rate_update.cc.
  int64_t TargetCongestionWindow(double gain);
  void UpdateLossCompensation();
  void CalculatePacingRate(int64_t data_in_flight);
  int64_t PacingRateForGain(int64_t bandwidth, int64_t data_in_flight);
  int64_t ProbingRate(int64_t bandwidth);
  double DrainingGain(int64_t data_in_flight);
  void CalculateCongestionWindow();
  int64_t GetPacingRate();
  ControllerUpdate CreateRateUpdate(int64_t at_time);
  bool ShouldPad(int64_t at_time);
  bool ShouldPadBelowMaximum(int64_t at_time);
  bool HasReachedMaximum(int64_t max_rate);
  bool LooksSuspect(int64_t now_ms);
  bool IsStatisticsLineDue();
  void LogStatistics(const ControllerUpdate& update);

  EngineSharedState* const shared_state_;
  BandwidthSampler sampler_;
  RttStats rtt_stats_;
  DrainMeasurement drain_;

  // Limits.
  RateLimits constraints_;
  int64_t start_rate_ = 800'000;
  int64_t configured_max_rate_ = 0;
  int64_t audio_max_bps_ = 165'400;
  bool is_audio_mode_ = false;

  // Packets and rounds.
  int64_t last_sent_packet_ = -1;
  int64_t last_received_packet_ = -1;
  std::optional<int64_t> last_pkt_send_time_;
  int64_t round_trip_count_ = 0;
  int64_t current_round_end_ = 0;
  int64_t last_round_time_ms_ = 0;
  RecoveryState recovery_state_ = RecoveryState::kNotInRecovery;
  int64_t end_of_recovery_ = -1;

  // Feedback.
  int64_t recv_feedback_count_ = 0;
  uint8_t fb_seq_ = 0;
  int lc_fb_count_ = 0;  // How often the present silence has lowered the estimate.
  std::optional<int64_t> last_feedback_receive_time_;
  std::optional<int64_t> last_return_delay_;  // Offset by the difference between the two clocks.
  int64_t data_in_flight_ = 0;

  // Loss.
  LossRateTracker loss_tracker_;
  ContinualLossTracker continual_loss_;
  float feedback_loss_percent_ = 0;
  std::optional<float> smoothed_loss_percent_;
  WindowedMinFilter<uint32_t> loss_filter_;
  double bw_compensate_coeff_ = 0;
  double loss_coefficient_ = 0;  // The same, but for no more loss than a drained path has.

  // Bandwidth.
  WindowedMaxFilter<int64_t> bw_max_origin_{10, 0};              // Over rounds.
  WindowedMaxFilter<int64_t> bw_max_congest_{5, kPlusInfinity};  // Over `fb_cnt_`.
  int64_t fb_cnt_ = 0;                                           // Counts signs of congestion.
  int64_t c_bw_ = 0;                                             // The last rate given to it.
  bool c_bw_pushed_ = true;
  std::optional<CongestionMark> congestion_mark_;
  WindowedMaxFilter<int64_t> recent_max_{3, 0};
  WindowedMinFilter<int64_t> recent_min_{3, kPlusInfinity};
  int64_t recent_update_count_ = 0;
  int64_t recent_update_time_ms_;
  int64_t last_estimate_ = kPlusInfinity;
  int64_t bw_avg_ = 0;
  int64_t cf_avg_ = 0;  // The delivery rate within a feedback, averaged.
  int64_t predict_next_feedback_bandwidth_ = 0;
  AckRateSample last_valid_sample_;
  bool last_sample_is_app_limited_ = false;

  // Round trip.
  int64_t rtt_min_ = 0;
  WindowedMinFilter<int64_t> min_rtt_10s_;
  WindowedMinFilter<int64_t> min_rtt_20s_;
  bool mrtt_20s_f_ = false;  // The longer filter is in use.
  int64_t long_gap_time_ms_ = 0;
  int64_t instant_rtt_ = 0;  // The least of the last feedback, without downstream queueing.
  int64_t ori_rtt_ = 0;      // The same, with it.
  int64_t min_rtt_fast_ = 0;
  int64_t rtt_fast_ext_ = 0;
  int64_t jitter_avg_ = 0;
  int64_t downstream_relative_delay_ = 0;
  WindowedMinFilter<int64_t> downstream_min_;
  int64_t downstream_congestion_delay_ = 0;

  // Mode.
  Mode mode_ = Mode::kStartup;
  double pacing_gain_ = kStartupGain;
  double window_gain_ = kStartupGain;
  int cycle_current_offset_ = 0;
  int64_t last_cycle_start_ = 0;
  bool is_at_full_bandwidth_ = false;
  int rounds_without_bandwidth_gain_ = 0;
  int64_t bandwidth_at_last_round_ = 0;

  // Outputs.
  int64_t pacing_rate_ = 0;
  int64_t drain_pacing_floor_ = 0;
  int64_t congestion_window_ = kInitialCongestionWindow;
  bool padding_stopped_at_max_ = false;
  bool is_padding_danger_ = false;  // Padding is held back until the cycle next probes.
  int64_t last_padding_need_ms_ = 0;

  // The statistics line.
  std::vector<int64_t> feedback_intervals_ms_;
  bool padding_wants_statistics_ = false;
  int64_t last_window_limited_ms_ = 0;
  int64_t last_statistics_ms_;
  int64_t last_padding_statistics_ms_;
};

}  // namespace bbr

class BbrNetworkControllerFactory final : public NetworkControllerFactoryInterface {
 public:
  std::unique_ptr<NetworkControllerInterface> Create(
      const ControllerCreateParams& params) override {
    return std::make_unique<bbr::BbrNetworkController>(params);
  }
  int64_t GetProcessInterval() const override { return kPlusInfinity; }
};

}  // namespace rtqos
