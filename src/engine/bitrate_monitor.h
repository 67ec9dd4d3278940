#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "core/encoder_statistics.h"
#include "core/live_pusher_config.h"
#include "engine/pusher.h"

namespace engine {

// What bitrate control should do about the last second.
struct Adjustment {
  enum class Kind {
    kNone,
    kBitrate,  // Aim at `kbps`.
    kStepDown,
    kStepUp,
    kNetworkPoor,
    kControlFailed,  // The encoder does not follow its target.
    kNetworkReset,   // The real-time transport grants nothing.
    kStillPoor,
    kRecovered,
  };

  static constexpr Adjustment Bitrate(int kbps) { return {Kind::kBitrate, kbps}; }
  bool operator==(const Adjustment&) const = default;

  // The code of the event that reports it; for the other kinds, the number that the log shows.
  int64_t code() const;

  Kind kind = Kind::kNone;
  int kbps = 0;
};

// Decides once a second how the video should adapt to the network. Over RTMP it watches the send
// queue and the socket, and moves the bitrate in steps; a real-time transport has an estimate of
// its own, which is followed. Engine queue only.
class BitrateMonitor {
 public:
  void SetConfig(const avcore::LivePusherConfig& config);
  // The pusher's transport chooses the rule.
  void Bind(std::shared_ptr<Pusher> pusher);
  // Unbinds.
  void Reset();

  Adjustment GetAdjustment(const avcore::EncoderRealtimeInfo& encoder);

  // The level of `avcore::kResolutionLevels` that a step leads to. Call only for a step that
  // `GetAdjustment` has asked for.
  int LevelAfter(Adjustment::Kind step) const;
  // A poor network has been reported, and no recovery since.
  bool poor_reported() const { return poor_reported_; }

 private:
  Adjustment RtmpRule(const avcore::EncoderRealtimeInfo& encoder, const LinkState& link);
  Adjustment OnRtmpCongested(int real_bps, int target_bps, int bandwidth_bps);
  Adjustment OnRtmpCalm(int target_bps);
  Adjustment ConfirmVerdict(Adjustment verdict);

  Adjustment RealtimeRule(const avcore::EncoderRealtimeInfo& encoder, int qos_bps);
  Adjustment FollowEstimate(int qos_bps);

  std::optional<Adjustment> autoResolutionCheck(int kbps);
  Adjustment Recover();

  int min_bps() const { return config_.minBitrate * 1000; }
  int max_bps() const { return config_.maxBitrate * 1000; }
  int initial_bps() const { return config_.initialBitrate * 1000; }

  avcore::LivePusherConfig config_;
  std::optional<int> level_;
  std::optional<int> initial_level_;  // The first that was known; steps never go above it.
  std::shared_ptr<Pusher> pusher_;
  bool poor_reported_ = false;
  int last_realtime_kbps_ = 0;

  // Ticks in a row.
  int overflow_ticks_ = 0;
  int slow_send_ticks_ = 0;
  int congested_ticks_ = 0;
  int calm_ticks_ = 0;
  int overshoot_ticks_ = 0;
  int unreported_verdicts_ = 0;
  int low_estimate_ticks_ = 0;
  int step_down_ticks_ = 0;
  int step_up_ticks_ = 0;
};

}  // namespace engine
