/*
 * Turns a controller's answers into pacer settings and into a bitrate reported to the observer.
 * ApplyUpdate() keeps the latest target, and OnNetworkInvalidation() shapes it again whenever a
 * target, a new in-flight count or a Process() call with media comes in, so the reported rate can
 * move without a new target. Shaping multiplies the target by a ratio that is taken from smoothed
 * pacer backlogs, sampled at intervals, and from the shared network verdict. HasChanged() then
 * decides if the observer hears of it, and GetNetInfo() hands the same estimate to the congestion
 * controller.
 */
#include "realtime/congestion/control_handler_rtp.h"

#include <algorithm>
#include <utility>

#include "base/time_utils.h"
#include "realtime/common/gray_switches.h"
#include "realtime/common/rqse_log.h"

namespace rtqos {
namespace {

constexpr int64_t kProcessIntervalMs = 50;
constexpr int64_t kRepeatReportMs = 100;
constexpr int64_t kQueueSampleIntervalMs = 100;
constexpr double kBadNetworkRatio = 0.9;
constexpr uint32_t kLeastUsableTargetBps = 50'000;

// Beyond either backlog, the encoders get no more than this share of the target.
struct BacklogStep {
  int64_t screen_ms;
  int64_t pacer_ms;
  double ratio_cap;
};

// Ordered from the heaviest backlog down, since the search takes the first step that matches:
// sorted the other way, any backlog would stop at 0.9.
constexpr BacklogStep kBacklogSteps[] = {
    {1500, 350, 0.3}, {750, 250, 0.5}, {500, 150, 0.7}, {400, 100, 0.8}, {200, 50, 0.9},
};

// Rises slowly, so that one large frame does not count as a backlog, and falls at once.
int64_t SmoothQueueLength(int64_t average_ms, int64_t sample_ms) {
  // From an average of 100 ms, a sample of 200 gives 110, while one of 40 gives 40.
  return sample_ms <= average_ms ? sample_ms : Truncate(average_ms * 0.9 + sample_ms * 0.1);
}

// Of a very low target, leaves some to the audio.
uint32_t LowBandwidthTarget(uint32_t target_bps) {
  if (target_bps >= 100'000) return target_bps;
  // 80,000 gives 50,000 and 40,000 gives 20,000; the floor also keeps the unsigned subtraction
  // from wrapping below 0.
  return std::max(target_bps, kLeastUsableTargetBps) - 30'000;
}

}  // namespace

ControlHandler::ControlHandler(TargetRateObserver* observer, PacedSender* pacer,
                               EngineSharedState* shared_state)
    : observer_(observer),
      pacer_(pacer),
      shared_state_(shared_state),
      queue_mode_(Gray().enable_bbr == 1),
      last_process_time_ms_(rtc::NowMillis()) {}

void ControlHandler::ApplyUpdate(const ControllerUpdate& update) {
  if (const auto& window = update.congestion_window) {
    pacer_->SetCongestionWindow(*window == kPlusInfinity ? PacedSender::kNoCongestionWindow
                                                         : *window);
  }
  if (update.pacing) {
    pacer_->SetPacingRates(static_cast<uint32_t>(update.pacing->pacing_rate_bps()),
                           static_cast<uint32_t>(update.pacing->padding_rate_bps()));
    // Rounded to the nearest kbps: 1,234,600 gives 1235. No bandwidth counts as 0.
    max_band_kbps_ = (update.best_bandwidth_bps.value_or(0) + 500) / 1000;
    pacer_->SetMaxBandwidthKbps(static_cast<uint32_t>(max_band_kbps_));
    pacer_->SetPaceGain(update.pacing_gain);
  }
  for (const ProbeClusterRequest& probe : update.probe_clusters) {
    pacer_->AddProbeCluster(probe.bitrate_bps);
  }
  if (update.target_rate) {
    last_target_report_ = update.target_rate;
    OnNetworkInvalidation();
  }
}

void ControlHandler::SetOutstandingBytes(int64_t bytes) {
  pacer_->SetOutstandingBytes(bytes);
  OnNetworkInvalidation();
}

void ControlHandler::SetOutstandingDrainRate(int64_t rate_bps) {
  pacer_->SetOutstandingDrainRate(static_cast<uint32_t>(rate_bps));
}

int64_t ControlHandler::TimeToNextProcess() const {
  return std::max<int64_t>(last_process_time_ms_ + kProcessIntervalMs - rtc::NowMillis(), 0);
}

void ControlHandler::Process(bool media_sent) {
  if (media_sent) OnNetworkInvalidation();
  RQSE_LOG(LS_VERBOSE) << " OnNetworkInvalidation s  last_target_bitrate_bps_ "
                       << (last_target_report_ ? last_target_report_->target_rate_bps : 0);
  last_process_time_ms_ = rtc::NowMillis();
}

ControlHandler::NetInfo ControlHandler::GetNetInfo() {
  // Reading clears the flag, so a second reader would miss the change. It starts out true, so the
  // first call always says updated.
  return {reported_, std::exchange(net_info_updated_, false)};
}

void ControlHandler::OnNetworkInvalidation() {
  if (!last_target_report_) return;
  const TargetRateReport& report = *last_target_report_;
  RQSE_LOG(LS_VERBOSE) << " OnNetworkInvalidation BBRBW target_bitrate_bps "
                       << report.target_rate_bps << " rtt_ms " << report.rtt_ms
                       << " loss_ratio_255 " << report.loss_ratio_255;
  // The loss is clamped before the cast, as a float outside the range of uint8_t has no defined
  // conversion.
  const NetworkEstimate estimate{
      .target_bitrate_bps = ShapeTarget(static_cast<uint32_t>(report.target_rate_bps)),
      .fraction_loss = static_cast<uint8_t>(std::clamp(report.loss_ratio_255, 0.0f, 255.0f)),
      .rtt_ms = report.rtt_ms,
      .bwe_period_ms = UsToMs(report.bwe_period_us)};
  if (!HasChanged(estimate)) return;

  RQSE_LOG(LS_VERBOSE) << "BBRBW target_bitrate_bps" << estimate.target_bitrate_bps;
  if (observer_) observer_->OnNetworkChanged(estimate);
  net_info_updated_ = true;
}

uint32_t ControlHandler::ShapeTarget(uint32_t target_bps) {
  if (queue_mode_ && Gray().enable_bbr) {
    SampleQueues(target_bps);
    target_bps = static_cast<uint32_t>(target_bps * encoding_rate_ratio_);
  } else if (queue_mode_) {
    // Reached when the switch was on at construction and is off now: a ratio left over from a
    // backlog must not return with it.
    encoding_rate_ratio_ = 1.0;
    if (target_bps < kLeastUsableTargetBps) target_bps = 0;
  }
  return Gray().enable_low_bw_for_min_pacing ? LowBandwidthTarget(target_bps) : target_bps;
}

void ControlHandler::SampleQueues(uint32_t target_bps) {
  const int64_t now_ms = rtc::NowMillis();
  // The smoothing weighs each sample alike, so without this limit frequent calls would make the
  // averages rise faster. In between, the last ratio stays in force.
  if (now_ms - last_queue_sample_ms_ <= kQueueSampleIntervalMs) return;
  last_queue_sample_ms_ = now_ms;

  const int64_t audio_resends_ms = pacer_->AudioRetransmissionQueueTimeMs();
  const int64_t video_resends_ms = pacer_->VideoRetransmissionQueueTimeMs();
  const int64_t screen_resends_ms = pacer_->ScreenRetransmissionQueueTimeMs();
  const int64_t audio_ms = pacer_->AudioQueueTimeMs();
  const int64_t video_ms = pacer_->VideoQueueTimeMs();
  const int64_t screen_ms = pacer_->ScreenQueueTimeMs();
  const int64_t pacer_len_ms = audio_resends_ms + video_resends_ms + audio_ms + video_ms;

  shared_state_->pacer_len_ms = static_cast<int32_t>(pacer_len_ms);
  pacer_len_ms_av_ = SmoothQueueLength(pacer_len_ms_av_, pacer_len_ms);
  screen_pacer_len_ms_av_ =
      SmoothQueueLength(screen_pacer_len_ms_av_, screen_resends_ms + screen_ms);
  UpdateRatioAndLevels();

  if (shared_state_->pacer_queue_level_ms > 50 || shared_state_->screen_queue_level_ms > 150) {
    RQSE_LOG(LS_INFO) << " BBRBW pacer target_bitrate_bps " << target_bps << " encoding_rate_ratio "
                      << encoding_rate_ratio_ << " pacer_len_ms_av_ " << pacer_len_ms_av_
                      << " pacer_len_ms " << pacer_len_ms << " screen_pacer_len_ms_av_ "
                      << screen_pacer_len_ms_av_ << " max_band " << max_band_kbps_
                      << " ARetransBytesToMs " << audio_resends_ms << " VRetransBytesToMs "
                      << video_resends_ms << " ABytesToMs " << audio_ms << " ABufferToMs "
                      << pacer_->AudioOldestPacketAgeMs() << " VBytesToMs " << video_ms
                      << " VBufferToMs " << pacer_->VideoOldestPacketAgeMs() << " SByteToMs "
                      << screen_ms << " SRetransBytesToMs " << screen_resends_ms;
  }
}

// The ratio only falls while there is a backlog, and is restored when that has gone.
void ControlHandler::UpdateRatioAndLevels() {
  // Widens the pacer limits but not the screen ones: at level 1, 50 ms becomes 100.
  const int64_t tolerance = Gray().bbr_network_invalidation_level + 1;
  int64_t pacer_level_ms = pacer_len_ms_av_;
  int64_t screen_level_ms = screen_pacer_len_ms_av_;

  // With a tolerance of 1, a pacer average of 120 ms and no screen backlog, the step is {400, 100,
  // 0.8}.
  const auto step = std::ranges::find_if(kBacklogSteps, [&](const BacklogStep& candidate) {
    return screen_level_ms > candidate.screen_ms || pacer_level_ms > candidate.pacer_ms * tolerance;
  });
  if (step == std::end(kBacklogSteps)) {
    encoding_rate_ratio_ = 1.0;
  } else {
    // Easing from the 0.5 step to the 0.8 one keeps 0.5; only a sample within every limit lifts
    // it.
    encoding_rate_ratio_ = std::min(encoding_rate_ratio_, step->ratio_cap);
    // Raises both levels to the step's limits, so that either backlog shows in both: the 120 ms
    // above also publish a screen level of 400.
    pacer_level_ms = std::max(pacer_level_ms, step->pacer_ms * tolerance);
    screen_level_ms = std::max(screen_level_ms, step->screen_ms);
  }
  // Applies without a backlog too, where 1.0 becomes 0.9.
  if (!shared_state_->is_network_ok) {
    encoding_rate_ratio_ = std::min(encoding_rate_ratio_, kBadNetworkRatio);
  }
  shared_state_->pacer_queue_level_ms = static_cast<int32_t>(pacer_level_ms);
  shared_state_->screen_queue_level_ms = static_cast<int32_t>(screen_level_ms);
}

bool ControlHandler::HasChanged(const NetworkEstimate& estimate) {
  const int64_t now_ms = rtc::NowMillis();
  const bool repeat_is_due = now_ms - last_report_time_ms_ >= kRepeatReportMs;
  // Only a due repeat restarts the clock, so a change reported in between does not put the next
  // repeat off.
  if (repeat_is_due) last_report_time_ms_ = now_ms;

  // Stored even if nothing is reported, so each call compares with the one before, and
  // GetNetInfo() has the newest values.
  const NetworkEstimate last = std::exchange(reported_, estimate);
  // At a target of 0, new loss or round-trip values wait for the repeat.
  const bool path_changed =
      estimate.fraction_loss != last.fraction_loss || estimate.rtt_ms != last.rtt_ms;
  return repeat_is_due || estimate.target_bitrate_bps != last.target_bitrate_bps ||
         (estimate.target_bitrate_bps > 0 && path_changed);
}

}  // namespace rtqos
