/*
 * Turns measurements of the link and the encoder into one decision per call, which the caller must
 * carry out. GetAdjustment needs a bound pusher and picks a rule by its transport: RTMP is judged
 * by its socket and send queue, a real-time link by its own estimate. Both rules offer the bitrate
 * they have in mind to autoResolutionCheck, which may answer with a resolution step instead.
 * Counters kept between calls make a condition last before it is acted on, and `poor_reported_`
 * pairs a reported poor network with a later recovery.
 */
#include "engine/bitrate_monitor.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "base/logging.h"
#include "core/event_codes.h"
#include "core/quality_presets.h"

namespace engine {
namespace {

using enum Adjustment::Kind;

constexpr char kTag[] = "BitMonit";

// Compared with the client's raw average per send call, which is in microseconds: a socket that
// needs more than this for one chunk is filling up.
constexpr int kSlowSendUs = 100;
constexpr int kTicksToBelieveSocket = 3;
constexpr int kTicksToBelieveOvershoot = 3;
constexpr int kTicksToStepResolution = 2;
// A change needs this many ticks to show in the measurements.
constexpr int kTicksBetweenChanges = 4;

constexpr double kShareOfBandwidth = 0.95;
constexpr double kFastIncrease = 1.1;     // Below the initial bitrate.
constexpr int kSlowIncreaseBps = 20'000;  // From there on.

// No step leads below this level, and a push that starts at it or lower never changes its
// resolution.
constexpr int kLowestLevel = 2;
// The one level that is not about 16:9; a step passes over it where it can.
constexpr int kFourByThreeLevel = 3;

// Whether `condition` has now held for `needed` ticks in a row.
bool Persists(bool condition, int& ticks, int needed) {
  // One tick without the condition starts the count again. With `needed` at 3, the ticks true,
  // true, false, true, true, true give a yes only at the last.
  ticks = condition ? ticks + 1 : 0;
  return ticks >= needed;
}

// True for the first of a run of ticks, and then whenever the last change has had time to show.
bool MayChange(int& ticks) {
  // From 0 the counter runs 1, 2, 3, 4, 1, so the answer is yes on the 1st, 5th and 9th tick.
  // Setting it to 0 makes the next tick a first one.
  ticks = ticks % kTicksBetweenChanges + 1;
  return ticks == 1;
}

int ForLog(const Adjustment& adjustment) { return static_cast<int>(adjustment.code()); }

}  // namespace

int64_t Adjustment::code() const {
  switch (kind) {
    case kNone:
    case kBitrate:
      return kbps;
    case kStepDown:
      return 1;
    case kStepUp:
      return 2;
    case kNetworkPoor:
      return avcore::kErrNetworkTooPoor;
    case kControlFailed:
      return avcore::kErrBitrateControlFailed;
    case kNetworkReset:
      return avcore::kErrRealtimeNetworkReset;
    case kStillPoor:
      return avcore::kErrNetworkStillPoor;
    case kRecovered:
      return avcore::kEventNetworkRecovered;
  }
  return 0;
}

void BitrateMonitor::SetConfig(const avcore::LivePusherConfig& config) {
  config_ = config;
  level_ = avcore::FindResolutionLevel(config.videoEncodingWidht, config.videoEncodingHeight);
  // `level_` follows the size in use, while this one keeps its first known value. The gap between
  // them after a step down is the room for stepping up again.
  if (!initial_level_) initial_level_ = level_;
  poor_reported_ = false;
  unreported_verdicts_ = 0;
  low_estimate_ticks_ = 0;
  NEXO_LOGF(LS_DEBUG, kTag, "set config with config=%p", static_cast<const void*>(&config));
}

void BitrateMonitor::Bind(std::shared_ptr<Pusher> pusher) {
  // Clears what was learned about the previous pusher before the new one is taken. The new pusher
  // must not be null, as it is used at once.
  Reset();
  pusher_ = std::move(pusher);
  pusher_->ResetStatisticsInfo();
}

void BitrateMonitor::Reset() {
  pusher_.reset();
  poor_reported_ = false;
  low_estimate_ticks_ = 0;
  // With 0 here, the first estimate of the next push gets through even if it equals the last one
  // of this push.
  last_realtime_kbps_ = 0;
}

Adjustment BitrateMonitor::GetAdjustment(const avcore::EncoderRealtimeInfo& encoder) {
  if (!pusher_) return {};
  const LinkState link = pusher_->GetLinkState(config_.latestBitrateWindow);
  return pusher_->transport() == Transport::kRtmp ? RtmpRule(encoder, link)
                                                  : RealtimeRule(encoder, link.bandwidth_bps);
}

Adjustment BitrateMonitor::Recover() {
  poor_reported_ = false;
  return {kRecovered};
}

// ---- RTMP ----

Adjustment BitrateMonitor::RtmpRule(const avcore::EncoderRealtimeInfo& encoder,
                                    const LinkState& link) {
  // Both conditions are counted before the check for unusable figures below, so a tick without a
  // measurement still counts for the socket. With a 64000-byte buffer, more than 32000 bytes must
  // be queued three ticks in a row.
  const bool overflow = Persists(link.socket_queued_bytes > link.socket_buffer_bytes / 2,
                                 overflow_ticks_, kTicksToBelieveSocket);
  const bool slow =
      Persists(link.send_time_us > kSlowSendUs, slow_send_ticks_, kTicksToBelieveSocket);
  const int real_bps = static_cast<int>(encoder.measured_bitrate_bps);
  const int target_bps = encoder.target_bitrate_kbps * 1000;
  if (real_bps <= 0 || link.bandwidth_bps < 0 || target_bps < 0) return {};
  NEXO_LOGF(LS_DEBUG, kTag,
            "rtmp bitrate_info:cacheSize %d codecRealBitrate %d codecDstBitrate %d rtmpBandWidth "
            "%d socketBufferOverflow %d socketSendTimeDelay %d",
            link.video_queue_length, real_bps / 1000, encoder.target_bitrate_kbps,
            link.bandwidth_bps / 1000, overflow, slow);

  const bool socket_stuck = overflow || slow;
  // A stuck socket alone is not enough: the queue must also be longer than one second's worth at
  // the configured rate, which at 25 fps means 26 or more.
  if (socket_stuck && link.video_queue_length > config_.fps) {
    const Adjustment result = OnRtmpCongested(real_bps, target_bps, link.bandwidth_bps);
    const bool is_verdict = result.kind == kNetworkPoor || result.kind == kControlFailed;
    // Only verdicts wait for repetition. A lower bitrate or a resolution step goes out at once.
    return is_verdict ? ConfirmVerdict(result) : result;
  }
  // An overshoot counts only while the congestion lasts; a tick without it starts the count again.
  overshoot_ticks_ = 0;
  if (!socket_stuck && link.video_queue_length == 1) return OnRtmpCalm(target_bps);
  // Neither congested nor calm: the bitrate stays, but a bandwidth above the initial bitrate can
  // still end a reported poor network.
  return poor_reported_ && link.bandwidth_bps > initial_bps() ? Recover() : Adjustment{};
}

Adjustment BitrateMonitor::OnRtmpCongested(int real_bps, int target_bps, int bandwidth_bps) {
  // The first congested tick may act at once, then every fourth. Only OnRtmpCalm starts this count
  // again, so a tick in between does not allow an early change.
  if (!MayChange(congested_ticks_)) return {};
  calm_ticks_ = 0;

  const auto lower = [this](int bps, Adjustment otherwise) {
    const Adjustment result = autoResolutionCheck(bps / 1000).value_or(otherwise);
    NEXO_LOGF(LS_WARNING, kTag, "adjust bitrate:%d", ForLog(result));
    return result;
  };
  // Below the minimum there are two stages. With a minimum of 300 kbps and a bandwidth of 200, a
  // target of 800 first drops to 300; if the target is already 300, the network is called poor. A
  // resolution step can take the place of either.
  if (bandwidth_bps < min_bps()) {
    return lower(bandwidth_bps, target_bps == min_bps() ? Adjustment{kNetworkPoor}
                                                        : Adjustment::Bitrate(config_.minBitrate));
  }
  if (bandwidth_bps < target_bps) {
    // A bandwidth of 1000 kbps under a target of 1500 gives 950. One of 310 with a minimum of 300
    // would give 294, so the minimum holds.
    const int bps = std::max(min_bps(), static_cast<int>(bandwidth_bps * kShareOfBandwidth));
    pusher_->ResetStatisticsInfo();
    return lower(bps, Adjustment::Bitrate(bps / 1000));
  }

  // The link would carry the target, so the encoder may be producing far more than that.
  if (real_bps <= bandwidth_bps || std::abs(target_bps - real_bps) <= target_bps / 2) return {};
  // Example: with a target of 1000 kbps and a bandwidth of 1200, a measured 1600 is off by 600,
  // more than half the target. A measured 1400 is off by 400 and passes.
  NEXO_LOGF(LS_WARNING, kTag, "bitrate_info: can not effectively control the bit rate");
  // MayChange has let only every fourth tick come this far, so a steady overshoot is confirmed on
  // the 9th congested tick, not the 3rd.
  if (++overshoot_ticks_ < kTicksToBelieveOvershoot) return {};
  overshoot_ticks_ = 0;
  return {kControlFailed};
}

Adjustment BitrateMonitor::OnRtmpCalm(int target_bps) {
  unreported_verdicts_ = 0;
  congested_ticks_ = 0;
  if (!MayChange(calm_ticks_)) return {};

  // With an initial bitrate of 1000 kbps, a target of 800 rises to 880, 950 stops at 1000 instead
  // of 1045, and 1000 goes on to 1020.
  const int raised_bps = target_bps < initial_bps()
                             ? std::min(static_cast<int>(target_bps * kFastIncrease), initial_bps())
                             : target_bps + kSlowIncreaseBps;
  const int bps = std::min(raised_bps, max_bps());
  // Worked out even if a recovery replaces it below, because the call also advances the counts for
  // a resolution step.
  const Adjustment result =
      autoResolutionCheck(bps / 1000).value_or(Adjustment::Bitrate(bps / 1000));
  NEXO_LOGF(LS_DEBUG, kTag, "adjust bitrate:%d", ForLog(result));
  pusher_->ResetStatisticsInfo();
  // A push that starts at its maximum can never get above its initial bitrate.
  return poor_reported_ && (bps > initial_bps() || bps == max_bps()) ? Recover() : result;
}

// A verdict is reported after it has repeated, and then not again until the network recovers.
Adjustment BitrateMonitor::ConfirmVerdict(Adjustment verdict) {
  NEXO_LOGF(LS_WARNING, kTag, "control time %d", unreported_verdicts_);
  // With `bitrateControlTimes` at 2, two verdicts are swallowed and the third is reported. A calm
  // tick starts the count again.
  if (unreported_verdicts_ < config_.bitrateControlTimes || poor_reported_) {
    ++unreported_verdicts_;
    return {};
  }
  poor_reported_ = true;
  unreported_verdicts_ = 0;
  return verdict;
}

// ---- Real-time ----

Adjustment BitrateMonitor::RealtimeRule(const avcore::EncoderRealtimeInfo& encoder, int qos_bps) {
  const int real_bps = static_cast<int>(encoder.measured_bitrate_bps);
  const int target_bps = encoder.target_bitrate_kbps * 1000;
  // A measured 0 is accepted here, unlike in RtmpRule, so the estimate can be followed before the
  // encoder has a figure.
  if (real_bps < 0 || target_bps < 0 || qos_bps < 0) {
    NEXO_LOGF(LS_INFO, kTag,
              "Error birate value, won't udpate vrtc codecRealBitrate=%d, codecDstBitrate=%d, "
              "bitrate:%d",
              real_bps, target_bps, qos_bps);
    return {};
  }
  NEXO_LOGF(LS_DEBUG, kTag,
            "vrtc bitrate_info:codecRealBitrate %d codecDstBitrate %d vrtcBandWidth %d mMinBitrate "
            "%d mMaxBitrate %d mInitBitrate %d",
            real_bps, target_bps, qos_bps, min_bps(), max_bps(), initial_bps());

  Adjustment result = FollowEstimate(qos_bps);
  // The first poor result passes as kNetworkPoor and sets the flag; further ones become kStillPoor
  // until a recovery or a new config clears it.
  if (result.kind == kNetworkPoor && std::exchange(poor_reported_, true)) return {kStillPoor};
  // The estimates 800, 800, 750 give a change, nothing, and a change. Other kinds leave the
  // remembered value alone.
  if (result.kind == kBitrate && std::exchange(last_realtime_kbps_, result.kbps) == result.kbps) {
    NEXO_LOGF(LS_DEBUG, kTag, "Same bitrate, won't udpate vrtc bitrate:%d", result.kbps);
    result = {};
  }
  NEXO_LOGF(LS_INFO, kTag, "vrtc last adjust bitrate:%d", ForLog(result));
  return result;
}

Adjustment BitrateMonitor::FollowEstimate(int qos_bps) {
  // Checked before the minimum, since 0 would otherwise pass for a merely low estimate.
  if (qos_bps == 0) return {kNetworkReset};
  const int kbps = qos_bps / 1000;

  if (qos_bps < min_bps()) {
    // The first low tick follows the estimate even below the minimum. Where a step down is due and
    // its count starts at 0, the low ticks give kBitrate, then kNetworkPoor, then kStepDown, as
    // the step needs two checks.
    const Adjustment result = low_estimate_ticks_++ == 0
                                  ? Adjustment::Bitrate(kbps)
                                  : autoResolutionCheck(kbps).value_or(Adjustment{kNetworkPoor});
    NEXO_LOGF(LS_DEBUG, kTag, "Less than min bitrate, vrtc adjust bitrate:%d ", ForLog(result));
    return result;
  }

  low_estimate_ticks_ = 0;
  Adjustment result =
      autoResolutionCheck(kbps).value_or(Adjustment::Bitrate(std::min(kbps, config_.maxBitrate)));
  // A resolution step carries 0 in `kbps`, so it is not replaced by the recovery, which waits for
  // a later tick.
  if (poor_reported_ && result.kbps > config_.minBitrate) result = Recover();
  NEXO_LOGF(LS_DEBUG, kTag, "More than min bitrate, vrtc adjust bitrate:%d", ForLog(result));
  return result;
}

// ---- Resolution ----

std::optional<Adjustment> BitrateMonitor::autoResolutionCheck(int kbps) {
  // An empty optional compares as less than a value, so an unknown initial level also ends here.
  // No value means: keep the resolution and use the bitrate.
  if (!config_.enableAutoResolution || initial_level_ <= kLowestLevel) {
    NEXO_LOGF(LS_DEBUG, kTag, "vrtc autoResolutionCheck, won't change Resolution");
    return std::nullopt;
  }
  const auto preset_of = [this](int level) {
    const avcore::ResolutionLevel size = avcore::kResolutionLevels[level];
    return avcore::FindQualityPreset(config_.qualityMode, size.short_side, size.long_side);
  };
  const auto confirm = [](int& ticks, const char* direction, Adjustment::Kind step) {
    ++ticks;
    NEXO_LOGF(LS_INFO, kTag, "vrtc autoResolutionCheck, take %s resolution, count=%d", direction,
              ticks);
    // The first call leaves 1 and gives no step, so the caller falls back on its own answer. The
    // second wraps to 0 and gives the step, ready for a new count.
    ticks %= kTicksToStepResolution;
    return ticks == 0 ? std::optional(Adjustment{step}) : std::nullopt;
  };

  if (level_ && preset_of(*level_)) {
    // If the next lower level's preset starts at 500 kbps, 499 counts towards a step down and 500
    // does not. Stepping up instead takes the current preset's maximum, which keeps the two
    // thresholds apart.
    if (level_ > kLowestLevel && kbps < preset_of(*level_ - 1)->initial_kbps) {
      return confirm(step_down_ticks_, "down", kStepDown);
    }
    if (level_ < initial_level_ && kbps >= preset_of(*level_)->max_kbps) {
      return confirm(step_up_ticks_, "up", kStepUp);
    }
  }
  // A bitrate that suits the current level breaks the run in both directions.
  step_down_ticks_ = 0;
  step_up_ticks_ = 0;
  return std::nullopt;
}

int BitrateMonitor::LevelAfter(Adjustment::Kind step) const {
  const int direction = step == kStepUp ? 1 : -1;
  const int next = *level_ + direction;
  const bool may_pass = step == kStepDown || initial_level_ > kFourByThreeLevel;
  // From level 4 down, 3 is passed over and 2 results. From 2 up, an initial level of 5 leads to
  // 4, but an initial level of 3 leads to 3, for passing it would go above the start.
  return next == kFourByThreeLevel && may_pass ? next + direction : next;
}

}  // namespace engine
