/*
 * Joins the send path to a BBR controller: packets and their transport feedback go through the
 * adapter, which makes batches of them, the controller answers each batch, and the control handler
 * carries the answer out on the pacer. The controller and its handler are made together when the
 * first observer registers; until then packets are tracked and feedback is read, but nothing is
 * estimated. Estimates also update a shared verdict on the network, which the handler reads when
 * it next samples the queues. `lock_` guards the estimating state and `stats_lock_` the polled
 * figures; where both are held, `stats_lock_` is taken second.
 */
#include "realtime/congestion/send_side_congestion_controller.h"

#include <algorithm>

#include "realtime/common/gray_switches.h"
#include "realtime/common/rqse_log.h"
#include "realtime/congestion/bbr/bbr_network_controller.h"
#include "realtime/rtcp/packets/transport_feedback.h"

namespace rtqos {
namespace {

constexpr int32_t kMinBps = 30'000;
constexpr int32_t kStartBps = 800'000;
constexpr int32_t kInitialMaxBps = 2'000'000;
// Not 0, which MakeLimits() would turn into no maximum at all.
constexpr int32_t kAudioOnlyMaxBps = 1;
// Put on top of the requested rate for the controller's maximum, and divided out again in
// GoodBandwidthThreshold().
constexpr float kVideoHeadroom = 1.2f;

constexpr int64_t kRetransmissionWindowMs = 500;
constexpr int64_t kIdleProcessIntervalMs = 50;
constexpr int64_t kRemoteReportLifeMs = 4000;
constexpr int64_t kRembLifeMs = 60'000;
// Turns percent into the 0 to 255 scale and back: 40% is 100, and 100% is 250, which still fits a
// byte.
constexpr double kLossBytePerPercent = 2.5;

// A good network has nearly the bandwidth asked for, or this much, and stays below the other two.
constexpr int64_t kMaxPaddingBps = 1'000'000;
constexpr int64_t kBadRttMs = 600;
constexpr int32_t kBadLossPercent = 50;

// The uplink share of sound by audio engine mode: modes 16 to 19 send at 48 kHz and need more.
constexpr int32_t kFirstWideAudioMode = 16;
constexpr int32_t kLastWideAudioMode = 17;
constexpr int32_t kFirstWidestAudioMode = 18;
constexpr int32_t kLastWidestAudioMode = 19;
constexpr int32_t kWideAudioMaxBps = 212'400;
constexpr int32_t kWidestAudioMaxBps = 300'000;
constexpr int32_t kDefaultAudioMaxBps = 165'400;

int32_t AudioMaxBps(int32_t audio_engine_mode) {
  if (audio_engine_mode >= kFirstWideAudioMode && audio_engine_mode <= kLastWideAudioMode) {
    return kWideAudioMaxBps;
  }
  if (audio_engine_mode >= kFirstWidestAudioMode && audio_engine_mode <= kLastWidestAudioMode) {
    return kWidestAudioMaxBps;
  }
  return kDefaultAudioMaxBps;
}

}  // namespace

SendSideCongestionController::SendSideCongestionController(const rtmedia::Clock* clock,
                                                           PacedSender::PacketSender* router,
                                                           int32_t start_bps, int32_t min_bps,
                                                           int32_t max_bps,
                                                           EngineSharedState* shared_state)
    : clock_(clock),
      shared_state_(shared_state),
      controller_factory_(std::make_unique<BbrNetworkControllerFactory>()),
      pacer_(clock, router, shared_state),
      retransmission_rate_limiter_(clock, kRetransmissionWindowMs),
      transport_feedback_adapter_(clock),
      last_report_block_time_us_(MsToUs(clock->NowMs())) {
  RQSE_LOG(LS_INFO) << "InitBWE max_padding_bitrate_bps  " << max_bps << " min_bps " << min_bps
                    << " start_bps " << start_bps;
  pacer_.SetEstimatedBitrate(start_bps);
  pacer_.SetMinPacingBitrate(min_bps);
}

void SendSideCongestionController::RegisterNetworkObserver(Observer* observer) {
  std::scoped_lock lock(lock_);
  // The first observer stays until it is deregistered; another is ignored meanwhile.
  if (observer_ || !observer) return;
  observer_ = observer;
  MaybeCreateController();
  control_handler_->SetObserver(observer);
}

// The controller and its handler stay, so estimating goes on with nobody told, and a later
// observer finds the state as it is.
void SendSideCongestionController::DeRegisterNetworkObserver() {
  std::scoped_lock lock(lock_);
  observer_ = nullptr;
  if (control_handler_) control_handler_->SetObserver(nullptr);
}

// Making both in one step lets the other methods use `control_handler_` wherever `controller_` is
// set. The lock must be held.
void SendSideCongestionController::MaybeCreateController() {
  if (controller_) return;
  control_handler_.emplace(observer_, &pacer_, shared_state_);
  const RateLimits limits = MakeLimits(kMinBps, kInitialMaxBps, kStartBps);
  controller_ = controller_factory_->Create({limits, shared_state_});
  // Feedback may have come before the observer; the first answer then takes effect now, not with
  // the next feedback.
  if (has_feedback_) control_handler_->ApplyUpdate(controller_->OnProcessTick({limits.at_time}));
}

void SendSideCongestionController::SetPacketArrivedObserver(PacketArrivedObserver* observer) {
  std::scoped_lock lock(lock_);
  packet_arrived_observer_ = observer;
}

void SendSideCongestionController::AddFeedbackObserver(PacketFeedbackObserver* observer) {
  std::scoped_lock lock(lock_);
  transport_feedback_adapter_.AddFeedbackObserver(observer);
}

void SendSideCongestionController::RemoveFeedbackObserver(PacketFeedbackObserver* observer) {
  std::scoped_lock lock(lock_);
  transport_feedback_adapter_.RemoveFeedbackObserver(observer);
}

RateLimits SendSideCongestionController::MakeLimits(int64_t min_bps, int64_t max_bps,
                                                    int64_t start_bps) const {
  // A maximum of 0 or less means none, a start of 0 or less is left out, and a negative minimum
  // becomes 0.
  return {.at_time = MsToUs(clock_->NowMs()),
          .min_rate_bps = std::max<int64_t>(min_bps, 0),
          .max_rate_bps = max_bps > 0 ? max_bps : kPlusInfinity,
          .starting_rate_bps = start_bps > 0 ? std::optional(start_bps) : std::nullopt};
}

void SendSideCongestionController::SetBweBitrates(int32_t min_bps, int32_t start_bps,
                                                  int32_t max_bps) {
  std::scoped_lock lock(lock_);
  if (start_bps == -1 || max_bps == -1 || !controller_) return;
  ControllerUpdate update =
      controller_->OnRateLimits(MakeLimits(min_bps, kAudioOnlyMaxBps, kStartBps));
  // Overwritten before the handler stores it, so that it reports from the start rate and not from
  // a target under the 1 bps maximum.
  if (auto& report = update.target_rate) {
    report->estimated_bandwidth_bps = report->target_rate_bps = kStartBps;
  }
  RQSE_LOG(LS_INFO) << "SetBweBitrates max_padding_bitrate_bps  " << kAudioOnlyMaxBps << " min_bps "
                    << min_bps << " start_bps " << start_bps;
  control_handler_->ApplyUpdate(update);
  controller_->SetStartBitrate(kStartBps);
}

void SendSideCongestionController::SetAllocatedSendBitrateLimits(int32_t min_send_bps,
                                                                 int32_t max_padding_bps) {
  std::scoped_lock lock(lock_);
  if (max_padding_bps == 0) max_padding_bps = kAudioOnlyMaxBps;
  // A request of 1,000,000 becomes a maximum of 1,200,000. The audio-only 1 becomes 1.2 and is
  // truncated to 1, so it still counts as a maximum.
  const float max_video_bwe_bps = max_padding_bps * kVideoHeadroom;
  if (controller_) {
    const ControllerUpdate update =
        controller_->OnRateLimits(MakeLimits(kMinBps, Truncate(max_video_bwe_bps), kStartBps));
    // The controller has been given the new limits either way, but before any feedback its answer
    // does not reach the pacer.
    if (has_feedback_) control_handler_->ApplyUpdate(update);
  }
  pacer_.SetMinPacingBitrate(min_send_bps);
  RQSE_LOG(LS_INFO) << "Update max_padding_bitrate_bps  " << max_padding_bps
                    << " max_video_bwe_bps_ " << max_video_bwe_bps << " min_send_bitrate_bps "
                    << min_send_bps;
  // Kept without the headroom, and after 0 has become 1: this is the rate that the network verdict
  // is measured against.
  total_requested_padding_bitrate_ = max_padding_bps;
}

void SendSideCongestionController::SetEngineMode(int32_t audio_engine_mode) {
  std::scoped_lock lock(lock_);
  if (!controller_) return;
  controller_->SetAudioMaxBitrate(AudioMaxBps(audio_engine_mode));
  RQSE_LOG(LS_INFO) << " SetEngineMode audio_max_bps " << AudioMaxBps(audio_engine_mode);
}

void SendSideCongestionController::OnRouteChanged(int32_t packet_overhead_bytes, int32_t start_bps,
                                                  int32_t min_bps, int32_t max_bps) {
  std::scoped_lock lock(lock_);
  transport_overhead_bytes_per_packet_ = packet_overhead_bytes;
  if (IsEstimating()) {
    const RateLimits limits = MakeLimits(min_bps, max_bps, start_bps);
    control_handler_->ApplyUpdate(controller_->OnRouteChange({limits.at_time, limits}));
  }
  // Bytes under way on the old route no longer count for the pacer; a later feedback sets the
  // number anew.
  pacer_.SetOutstandingBytes(0);
}

// Clears what was learned about packets and quality. The verdict starts out good and stays so
// until the next estimate is judged; the controller itself is not told.
void SendSideCongestionController::ResetNetwork() {
  std::scoped_lock lock(lock_);
  transport_feedback_adapter_.Reset();
  pacer_.ResetNetworkState();
  ResetQualityFilters();
  shared_state_->is_network_ok = true;
}

void SendSideCongestionController::ResetQualityFilters() {
  const int64_t now_ms = clock_->NowMs();
  max_bandwidth_filter_.Reset(0, now_ms);
  max_rtt_filter_.Reset(0, now_ms);
  max_loss_filter_.Reset(0, now_ms);
}

int64_t SendSideCongestionController::TimeToNextProcess() {
  std::scoped_lock lock(lock_);
  return control_handler_ ? control_handler_->TimeToNextProcess() : kIdleProcessIntervalMs;
}

void SendSideCongestionController::Process() {
  std::scoped_lock lock(lock_);
  // The first packet added or sent sets `media_sent_`; before that, this only restarts the
  // handler's timer.
  if (control_handler_) control_handler_->Process(media_sent_);
}

void SendSideCongestionController::AddPacket(uint32_t ssrc, uint16_t transport_sequence_number,
                                             size_t size, const PaceInfo& pace_info) {
  std::scoped_lock lock(lock_);
  media_sent_ = true;
  RQSE_LOG(LS_VERBOSE) << " BBRBW length " << size << " transport_overhead_bytes_per_packet_ "
                       << transport_overhead_bytes_per_packet_;
  transport_feedback_adapter_.RegisterPacket(ssrc, transport_sequence_number, size, pace_info);
}

void SendSideCongestionController::OnSentPacket(const SentPacketReport& report) {
  if (report.packet_id == SentPacketReport::kNoPacketId) return;
  std::scoped_lock lock(lock_);
  // A repeat of the last report is dropped, so that neither the adapter nor the controller sees
  // the packet twice.
  if (report.packet_id == last_sent_.packet_id && report.send_time_ms == last_sent_.send_time_ms) {
    return;
  }
  media_sent_ = true;
  last_sent_ = report;
  const std::optional<SentPacketInfo> sent = transport_feedback_adapter_.OnPacketSent(report);
  if (sent && controller_) controller_->OnPacketSent(*sent);
}

void SendSideCongestionController::OnTransportFeedback(const rtcp::TransportFeedback& feedback) {
  std::scoped_lock lock(lock_);
  const FeedbackIdentity identity{.base_sequence_number = feedback.BaseSequenceNumber(),
                                  .feedback_count = feedback.feedback_count(),
                                  .status_count = feedback.status_count()};
  // Stores the new identity and compares the old in one go: the same feedback twice in a row is
  // dropped, or its losses would be counted twice.
  if (std::exchange(last_feedback_, identity) == identity) return;

  if (const auto batch = transport_feedback_adapter_.ConvertFeedback(feedback)) {
    has_feedback_ = true;
    if (packet_arrived_observer_) {
      packet_arrived_observer_->OnPacketsArrived(GroupReceivedPacketsByStream(*batch));
    }
    if (controller_) Estimate(*batch);
  }

  // Done even if the feedback gave no batch. It may make the handler report once more; that change
  // is then seen by the next Estimate().
  const int64_t in_flight = transport_feedback_adapter_.InFlightBytes();
  RQSE_LOG(LS_VERBOSE) << " bbr in_flight_data " << in_flight;
  if (IsEstimating()) control_handler_->SetOutstandingBytes(in_flight);
}

// Needs `controller_` and the lock. The update has to be applied before GetNetInfo(), as applying
// it is what refreshes the estimate. The flag also covers reports made since the last feedback,
// such as from Process(). The verdict found here acts on a later queue sample, where a bad network
// caps the encoders' share at 0.9.
void SendSideCongestionController::Estimate(const FeedbackBatch& batch) {
  const ControllerUpdate update = controller_->OnFeedback(batch);
  control_handler_->ApplyUpdate(update);
  control_handler_->SetOutstandingDrainRate(controller_->GetPredictedFeedbackBandwidth());

  const auto [estimate, updated] = control_handler_->GetNetInfo();
  if (updated) CalculateNetworkIsOK(estimate);
  StoreFeedbackStats(update, estimate);
}

void SendSideCongestionController::StoreFeedbackStats(const ControllerUpdate& update,
                                                      const NetworkEstimate& estimate) {
  // Without a new target, the bandwidth of the previous stats is carried over. GetFeedbackStats()
  // has let go of `stats_lock_` before it is taken below.
  FeedbackStats stats{.origin_bandwidth_bps = GetFeedbackStats().origin_bandwidth_bps,
                      .loss = estimate.fraction_loss,
                      .rtt_ms = estimate.rtt_ms};
  if (update.target_rate) {
    stats.origin_bandwidth_bps = static_cast<int32_t>(update.target_rate->target_rate_bps);
  }
  if (!Gray().disable_short_peroid_lossrate_for_fec) {
    stats.loss = static_cast<uint8_t>(controller_->GetFeedbackLossPercent() * kLossBytePerPercent);
  }
  // Figures from the remote side count for 4 s; once older, they are left at the defaults of
  // FeedbackStats.
  if (clock_->NowMs() - shared_state_->remote_report_time_ms <= kRemoteReportLifeMs) {
    stats.remote_loss = shared_state_->remote_loss;
    stats.remote_rtt_ms = shared_state_->remote_rtt_ms;
  }
  RQSE_LOG(LS_VERBOSE) << "OnTransportFeedback: bw: " << estimate.target_bitrate_bps
                       << ", loss:" << int{estimate.fraction_loss} << ", rtt:" << estimate.rtt_ms
                       << ", origin bw:" << stats.origin_bandwidth_bps;
  std::scoped_lock lock(stats_lock_);
  feedback_stats_ = stats;
}

void SendSideCongestionController::CalculateNetworkIsOK(const NetworkEstimate& estimate) {
  const int64_t now_ms = clock_->NowMs();
  const auto loss_percent = static_cast<int32_t>(estimate.fraction_loss / kLossBytePerPercent);
  shared_state_->twcc_rtt = static_cast<int32_t>(estimate.rtt_ms);
  shared_state_->twcc_loss_rate = loss_percent;
  max_bandwidth_filter_.Update(estimate.target_bitrate_bps, now_ms);
  max_rtt_filter_.Update(estimate.rtt_ms, now_ms);
  max_loss_filter_.Update(loss_percent, now_ms);

  // While nothing has been requested, the verdict stays as it is. For audio alone the request is 1
  // and the threshold 0, so that round trip and loss decide.
  if (total_requested_padding_bitrate_ != 0) {
    shared_state_->is_network_ok = max_bandwidth_filter_.GetBest() >= GoodBandwidthThreshold() &&
                                   max_rtt_filter_.GetBest() < kBadRttMs &&
                                   max_loss_filter_.GetThirdBest() < kBadLossPercent;
  }
  RQSE_LOG(LS_VERBOSE) << "CalculateNetworkIsOK: g_is_network_ok "
                       << shared_state_->is_network_ok.load() << " max_bwe_rate "
                       << max_bandwidth_filter_.GetBest() << " max_twcc_rtt "
                       << max_rtt_filter_.GetBest() << " max_twcc_loss "
                       << max_loss_filter_.GetThirdBest() << " bandwidth "
                       << estimate.target_bitrate_bps << " twcc_loss_rate_ " << loss_percent
                       << " rtt " << estimate.rtt_ms << " total_requested_padding_bitrate_ "
                       << total_requested_padding_bitrate_ << " kMaxPaddingBps " << kMaxPaddingBps;
}

int64_t SendSideCongestionController::GoodBandwidthThreshold() const {
  int64_t wanted_bps = total_requested_padding_bitrate_;
  if (Gray().big_video_opt_param > 0) {
    // Takes the headroom out again, to compare like with like. A maximum so small that this gives
    // 0 is passed over, as it would make the threshold 0.
    const int64_t capped_bps = Truncate(controller_->GetConfiguredMaxRate() / kVideoHeadroom);
    if (capped_bps > 0) wanted_bps = std::min(wanted_bps, capped_bps);
  }
  // A request of 800,000 needs 720,000; one of 2,000,000 would need 1,800,000 and is held to
  // 1,000,000.
  return std::min(Truncate(wanted_bps * 0.9), kMaxPaddingBps);
}

void SendSideCongestionController::OnReportBlocks(std::span<const ReportBlockData> blocks,
                                                  int64_t rtt_ms, int64_t now_ms) {
  std::scoped_lock lock(lock_);
  ReportLoss(blocks, MsToUs(now_ms));
  if (IsEstimating()) {
    control_handler_->ApplyUpdate(controller_->OnRttReport({MsToUs(now_ms), MsToUs(rtt_ms)}));
  }
}

void SendSideCongestionController::ReportLoss(std::span<const ReportBlockData> blocks,
                                              int64_t now_us) {
  int64_t lost = 0;
  int64_t expected = 0;
  for (const ReportBlockData& block : blocks) {
    // The first block of a source is stored and compared with itself, so it adds 0 and only sets
    // the baseline.
    ReportBlockData& last = last_report_blocks_.try_emplace(block.source_ssrc, block).first->second;
    // The cast to 32 bits keeps a step right when a counter wraps: from 4,294,967,295 to 2 is 3.
    // The loss can also step back, when late or duplicate packets arrive.
    lost += static_cast<int32_t>(block.cumulative_lost - last.cumulative_lost);
    expected += static_cast<int32_t>(block.extended_high_seq - last.extended_high_seq);
    last = block;
  }
  // What goes on has at least one packet received. Otherwise the start time stays too, so the next
  // period reported reaches back to the last one that passed.
  if (expected == 0 || lost >= expected) return;

  const int64_t start_us = std::exchange(last_report_block_time_us_, now_us);
  if (IsEstimating()) {
    control_handler_->ApplyUpdate(
        controller_->OnLossReport({now_us, start_us, now_us, lost, expected - lost}));
  }
}

void SendSideCongestionController::OnEstimatedBitrate(uint32_t bitrate_bps) {
  RQSE_LOG(LS_VERBOSE) << "bbr bwe receive remb " << bitrate_bps;
  // Only `stats_lock_` is taken, so this does not wait for whoever holds `lock_`.
  std::scoped_lock lock(stats_lock_);
  remb_bitrate_bps_ = bitrate_bps;
  remb_time_ms_ = clock_->NowMs();
}

uint32_t SendSideCongestionController::GetRembBitrate() const {
  std::scoped_lock lock(stats_lock_);
  // After 60 s the value counts as gone and reads 0.
  return clock_->NowMs() - remb_time_ms_ > kRembLifeMs ? 0 : remb_bitrate_bps_;
}

FeedbackStats SendSideCongestionController::GetFeedbackStats() const {
  std::scoped_lock lock(stats_lock_);
  return feedback_stats_;
}

std::vector<SentPacketRecord> SendSideCongestionController::GetLastFeedbackRecords() const {
  std::scoped_lock lock(lock_);
  return transport_feedback_adapter_.LastFeedbackRecords();
}

std::optional<int32_t> SendSideCongestionController::GetTargetBitrate() const {
  std::scoped_lock lock(lock_);
  if (!control_handler_ || !control_handler_->GetTargetReport()) return std::nullopt;
  // The controller's bandwidth, not the target cut back by the handler.
  return static_cast<int32_t>(control_handler_->GetTargetReport()->estimated_bandwidth_bps);
}

TwccNetInfo SendSideCongestionController::GetTwccNetInfo() const {
  std::scoped_lock lock(lock_);
  if (!controller_) return {};
  const TwccNetInfo info{.loss_percent = controller_->GetLossPercent(),
                         .rtt_ms = UsToMs(controller_->GetRecentRtt()),
                         .lost_packets = controller_->GetLostPacketCount(),
                         .expected_packets = controller_->GetExpectedPacketCount()};
  RQSE_LOG(LS_VERBOSE) << " GetTwccNetInfo bbr " << info.rtt_ms << " twcc_loss_rate "
                       << int{info.loss_percent} << " last_lost_pkts " << info.lost_packets
                       << " last_expected_pkts " << info.expected_packets;
  return info;
}

}  // namespace rtqos
