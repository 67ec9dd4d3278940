/*
 * Turns each network estimate into a rate per stream: it collects what the unsuspended streams ask
 * for, lets the allocator share out the bitrate, and hands the shares to the streams' dynamic
 * controls. A round starts when the estimate changes, or by a direct call to Redistribute, which
 * reuses the last estimate. Rounds are linked through audio: the redundancy that the audio
 * strategy answers with becomes part of the audio demand in the next round. Apart from this, each
 * estimate, changed or not, passes a heavy-loss check that may ask the host for a network change.
 */
#include "realtime/qos/engine/bandwidth_distributor.h"

#include <algorithm>
#include <array>

#include "base/time_utils.h"
#include "realtime/common/gray_switches.h"
#include "realtime/common/rqse_log.h"

namespace rtqos {
namespace {

constexpr int64_t kLossCheckIntervalMs = 300;
constexpr int64_t kNetChangeIntervalMs = 10'000;
constexpr int64_t kMaxRttForNetChangeMs = 999;
// Modes 0 to 2 are passed to the host; a higher one is dropped in CheckForHeavyLoss.
constexpr int32_t kNetChangeModes = 3;
constexpr int64_t kSubscriberGraceMs = 10'000;
constexpr double kUsableDownlinkShare = 0.9;
// Brings the server's integer loss to the 0 to 1 scale of the local estimate: 64 becomes 0.25.
constexpr float kLossScale = 256;

// Settings 0 to 3 pick a threshold from the table. A negative setting turns into a huge index
// through the cast, so the one bounds check catches it too and gives 0.7.
float HeavyLossThreshold() {
  constexpr std::array kThresholds{0.6f, 0.7f, 0.8f, 0.9f};
  const auto index = static_cast<size_t>(Gray().net_change_loss_threshold);
  return index < kThresholds.size() ? kThresholds[index] : 0.7f;
}

}  // namespace

BandwidthDistributor::BandwidthDistributor(EngineSharedState& state, Call& call,
                                           const ServerReports& reports, HostAdapter& host)
    : state_(state), call_(call), reports_(reports), host_(host) {}

void BandwidthDistributor::OnNetworkEstimate(const PathEstimate& estimate) {
  // Has to come before the comparison: a path that stays equally bad repeats the same estimate,
  // and would otherwise never be checked again.
  CheckForHeavyLoss(estimate);
  if (estimate == estimate_) return;
  estimate_ = estimate;
  Redistribute();
}

void BandwidthDistributor::CheckForHeavyLoss(const PathEstimate& estimate) {
  // The setting counts from 1, so 0 gives mode -1 and turns the check off, while 1 to 3 give modes
  // 0 to 2.
  const int32_t mode = Gray().net_change_mode_param - 1;
  const int64_t now_ms = rtc::NowMillis();
  if (mode < 0 || now_ms <= last_loss_check_ms_ + kLossCheckIntervalMs) return;
  // Moved on even if the loss turns out to be light, so at most one estimate in 300 ms is looked
  // at.
  last_loss_check_ms_ = now_ms;

  const float threshold = HeavyLossThreshold();
  // Both conditions must hold: with a round trip above 999 ms nothing is reported, however heavy
  // the loss.
  if (estimate.rtt_ms > kMaxRttForNetChangeMs || estimate.loss < threshold) return;
  if (!host_.wants_net_change()) {
    RQSE_LOG(LS_WARNING) << "do_net_change callback is null";
    return;
  }
  // A second, longer limit, counted from the last change that was passed on. Heavy loss that lasts
  // 25 s leads to about three calls, not one every 300 ms.
  if (mode >= kNetChangeModes || now_ms <= last_net_change_ms_ + kNetChangeIntervalMs) return;
  last_net_change_ms_ = now_ms;
  RQSE_LOG(LS_INFO) << "do_net_change change now mode = " << mode
                    << " loss_threshold:" << threshold;
  host_.OnNetChange(static_cast<uint32_t>(mode));
}

void BandwidthDistributor::SetParticipantNumber(uint16_t participant_number) {
  RQSE_LOG(LS_VERBOSE) << "kApiEventParticipantNumber: participant_number " << participant_number
                       << " old_participant_number " << participant_number_;
  // The grace period starts when the number leaves 0. Going from 2 to 3 keeps the old start;
  // falling to 0 and rising again begins a new one.
  if (participant_number_ == 0 && participant_number != 0) {
    participants_since_ms_ = rtc::NowMillis();
  }
  participant_number_ = participant_number;
}

void BandwidthDistributor::Redistribute() {
  std::vector<bw_alloc_in_t> demands = CollectDemands();
  state_.is_pub_stream_have_screen =
      std::ranges::count(demands, StreamType::kScreen, &bw_alloc_in_t::type) > 0;
  // Must precede the next two steps, since it can turn an unpushed camera into a pushed one, and
  // both the limits and the shares depend on that.
  PushLargestCameraIfNoneIs(demands);
  ReportLimits(demands);
  allocator_.Update(demands, estimate_.bitrate_bps);
  // Holds at most as many results as there are stream types, taken in the order of the demands.
  snapshot_ = allocator_.GetAll(kStreamTypeCount);

  UpdateAudioStrategy();
  // Suspended streams are updated as well, although they made no demand; what they get is whatever
  // the allocator holds for their type.
  for (const auto& [ssrc, stream] : call_.video_streams()) UpdateVideoControl(*stream);
}

std::vector<bw_alloc_in_t> BandwidthDistributor::CollectDemands() {
  std::vector<bw_alloc_in_t> demands;
  // Audio goes in first, so its result also comes first in the snapshot.
  if (AudioSendStream* audio = call_.audio_stream(); audio && !audio->rtp().is_suspended()) {
    demands.push_back(DemandOf(*audio));
  }
  for (const auto& [ssrc, video] : call_.video_streams()) {
    if (!video->rtp().is_suspended()) demands.push_back(DemandOf(*video));
  }
  return demands;
}

// Audio is pushed whether or not anyone subscribes. Its redundancy figures are those of the
// previous strategy answer, or the initial values before there is one.
bw_alloc_in_t BandwidthDistributor::DemandOf(AudioSendStream& stream) const {
  const AudioSendStream::Stats stats = stream.GetStats(false);
  return {.type = stream.config().type,
          .profile_bps = static_cast<uint32_t>(stream.dynamic_control().GetMaxBitrate()),
          .min_bps = stream.config().profile.min_bw,
          .push_reason = PushReason::kAlways,
          .sent_media = stats.media_bps,
          .sent_arq = stats.nack_bps,
          .red_cnt = audio_red_count_,
          .red_br = audio_red_bps_};
}

bw_alloc_in_t BandwidthDistributor::DemandOf(VideoSendStream& stream) const {
  const SendStreamConfig& config = stream.config();
  // A camera that nobody subscribes to leaves here unpushed; PushLargestCameraIfNoneIs may still
  // change that for one of them.
  PushReason reason = PushReason::kNotPushed;
  if (config.type == StreamType::kScreen) {
    reason = PushReason::kAlways;
  } else if (state_.subscription_list.IsPushedOrRecentlyStopped(config.profile.msid)) {
    reason = PushReason::kSubscribed;
  }
  RQSE_LOG(LS_VERBOSE) << "RQSE:on_network_changed_process(), track: " << config.profile.msid
                       << ", stream_push_reason:" << static_cast<int>(reason);

  const SendRates rates = stream.GetStats(false).rates;
  return {.type = config.type,
          .profile_bps = config.profile.def_bw,
          .min_bps = config.profile.min_bw,
          .push_reason = reason,
          .down_limit = DownlinkLimit(config),
          .sent_media = rates.video_bps,
          .sent_red = rates.fec_bps,
          .sent_arq = rates.nack_bps};
}

// The large camera stream is never limited, and the screen goes by the large layer's figure.
uint32_t BandwidthDistributor::DownlinkLimit(const SendStreamConfig& config) const {
  // An old report must not hold a stream down, so without a fresh one there is no limit.
  if (!reports_.IsUpstreamFresh()) return 0;
  const UpstreamInfo& info = reports_.upstream();
  const int kbps = config.type == StreamType::kSmall    ? info.video_bw_small_kbps
                   : config.type == StreamType::kSuper  ? info.video_bw_super_kbps
                   : config.type == StreamType::kScreen ? info.video_bw_large_kbps
                                                        : 0;
  // Covers both a type without a limit and a figure the server left at 0. Otherwise a tenth is
  // held back: 1000 kbps gives a limit of 900,000 bit/s.
  if (kbps == 0) return 0;
  RQSE_LOG(LS_VERBOSE) << "RQSE:on_network_changed_process(), track: " << config.profile.msid
                       << ", downlink_limit_bps:" << kbps * 1000;
  return static_cast<uint32_t>(kbps * 1000 * kUsableDownlinkShare);
}

// One camera stream is sent though nobody subscribes, until others have had the time to do so.
void BandwidthDistributor::PushLargestCameraIfNoneIs(std::span<bw_alloc_in_t> demands) const {
  // While the participant number is 0 the grace period cannot run out, so the fallback stays in
  // force however long that lasts.
  if (const int64_t waited_ms = rtc::NowMillis() - participants_since_ms_;
      participant_number_ != 0 && waited_ms > kSubscriberGraceMs) {
    RQSE_LOG(LS_VERBOSE) << "update_pub_by_max_profile: participant_number " << participant_number_
                         << " diff " << waited_ms;
    return;
  }
  bw_alloc_in_t* largest = nullptr;
  for (bw_alloc_in_t& demand : demands) {
    if (!IsCamera(demand.type)) continue;
    // One pushed camera is enough to make the fallback needless, even if a larger one is unpushed.
    if (demand.pushed()) return;
    // With equal profiles the later one wins: of 500k, 1500k and 1500k the third is taken.
    if (!largest || demand.profile_bps >= largest->profile_bps) largest = &demand;
  }
  if (!largest) return;
  // Written through the span into the caller's demands, which is how the later steps of the round
  // see it.
  largest->push_reason = PushReason::kLargestCamera;
  RQSE_LOG(LS_VERBOSE) << "update_pub_by_max_profile: max_stream_index " << largest - demands.data()
                       << " master_max_bps " << largest->profile_bps << " stream_type "
                       << static_cast<int>(largest->type) << " subscribe_limit_bps "
                       << largest->down_limit;
}

void BandwidthDistributor::ReportLimits(std::span<const bw_alloc_in_t> demands) {
  Limits limits;
  for (const bw_alloc_in_t& demand : demands) {
    // Audio and unpushed video do not count. Two pushed streams with minimum and profile of
    // 100k/300k and 400k/1200k are reported as 500k/1500k.
    if (!demand.pushed_video()) continue;
    limits.min_bps += demand.min_bps;
    limits.profile_bps += demand.profile_bps;
  }
  // The call is told only of a changed pair, so repeated rounds with the same streams leave it
  // alone.
  if (limits == reported_limits_) return;
  reported_limits_ = limits;
  call_.SetAllocatedBitrates(limits.min_bps, limits.profile_bps);
}

void BandwidthDistributor::UpdateAudioStrategy() {
  AudioSendStream* const stream = call_.audio_stream();
  // Without a listener the strategy is not computed at all, and the redundancy figures keep their
  // values.
  if (!stream || !host_.wants_audio_strategy()) return;

  const bool fresh = reports_.IsUpstreamFresh();
  const UpstreamInfo& remote = reports_.upstream();
  const uint32_t audio_bps = allocator_.Get(StreamType::kAudio).alloc_media;
  // Without a fresh report the remote loss is given as 0 and the remote round trip and bandwidth
  // as -1. The video rate is what audio leaves over; the min keeps the unsigned subtraction from
  // wrapping: with 50k for audio and an estimate of 30k it gives 0.
  const auto result = stream->dynamic_control().UpdateAudioDynamicInfo(
      {.ssrc = stream->config().profile.ssrc,
       .loss = estimate_.loss,
       .rtt = static_cast<int32_t>(estimate_.rtt_ms),
       .bw = estimate_.bitrate_bps,
       .r_loss = fresh ? remote.loss_rate / kLossScale : 0,
       .drtt = fresh ? remote.rtt_ms : -1,
       .dbw = fresh ? remote.audio_bw_kbps : -1,
       .a_av_bw = audio_bps,
       .v_av_bw = estimate_.bitrate_bps - std::min(audio_bps, estimate_.bitrate_bps)});
  // No answer means no change: the previous redundancy stays in use and the host hears nothing.
  if (!result) return;

  state_.last_red_count = audio_red_count_ = result->tar_red;
  audio_red_bps_ = result->tar_red_br;
  state_.last_red_bitrate = static_cast<int32_t>(audio_red_bps_);
  host_.OnAudioStrategy({.ssrc = result->ssrc,
                         .bitrate_bps = result->tar_br,
                         .red_count = static_cast<uint8_t>(result->tar_red)});
}

// The share is looked up by type, so two streams of one type would both be given the first one's
// figure.
void BandwidthDistributor::UpdateVideoControl(VideoSendStream& stream) {
  stream.dynamic_control().UpdateVidoDynamicInfo(VideoBitrateInfo{
      .twcc_lossrate = estimate_.loss,
      .twcc_rtt = static_cast<int32_t>(estimate_.rtt_ms),
      .twcc_bandwidth = estimate_.bitrate_bps,
      .background_lossrate = static_cast<uint8_t>(estimate_.loss),
      .video_avaliable_bandwidth = allocator_.Get(stream.config().type).alloc_media});
}

}  // namespace rtqos
