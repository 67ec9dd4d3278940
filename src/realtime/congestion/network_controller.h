// The contract between the send-side congestion controller and the estimator that it drives.

#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "realtime/common/engine_shared_state.h"
#include "realtime/congestion/feedback_batch.h"
#include "realtime/congestion/units.h"

namespace rtqos {

struct RateLimits {
  int64_t at_time = kPlusInfinity;
  std::optional<int64_t> min_rate_bps = {};
  // For video, so a maximum of next to nothing means that there is only audio.
  std::optional<int64_t> max_rate_bps = {};
  std::optional<int64_t> starting_rate_bps = {};
};

struct ControllerCreateParams {
  RateLimits limits;
  EngineSharedState* shared_state;
};

struct RouteChangeEvent {
  int64_t at_time = kPlusInfinity;
  RateLimits limits;
};

struct ProcessTick {
  int64_t at_time = kPlusInfinity;
};

// These two come from RTCP receiver reports.
struct RoundTripUpdate {
  int64_t receive_time_us;
  int64_t round_trip_time_us;
  bool smoothed = false;
};

struct LossReport {
  int64_t receive_time_us;
  int64_t start_time_us;
  int64_t end_time_us;
  int64_t packets_lost;
  int64_t packets_received;
};

// Rates, as bytes for each `time_window`.
struct PacingSettings {
  int64_t pacing_rate_bps() const { return RateOf(data_window, time_window); }
  int64_t padding_rate_bps() const { return RateOf(pad_window, time_window); }

  int64_t at_time;
  int64_t data_window;
  int64_t time_window;
  int64_t pad_window;
};

struct ProbeClusterRequest {
  int64_t at_time;
  int32_t bitrate_bps;
};

// What the encoders may use.
struct TargetRateReport {
  int64_t at_time = kPlusInfinity;
  int64_t estimated_bandwidth_bps = 0;
  int64_t round_trip_time_us = 0;  // The minimum.
  int64_t bwe_period_us = 0;
  float loss_ratio_255 = 0;  // Over the last second.
  int64_t rtt_ms = 0;        // The latest.
  int64_t target_rate_bps = 0;
};

// A controller's answer to an event. What it leaves out stays as it was.
struct ControllerUpdate {
  std::optional<int64_t> congestion_window = {};
  std::optional<PacingSettings> pacing = {};
  std::vector<ProbeClusterRequest> probe_clusters = {};
  std::optional<TargetRateReport> target_rate = {};
  std::optional<int64_t> best_bandwidth_bps = {};  // Comes with `pacing`, as does the gain.
  double pacing_gain = 1.0;
};

// Not thread-safe: the owner serialises all calls.
class NetworkControllerInterface {
 public:
  virtual ~NetworkControllerInterface() = default;

  virtual ControllerUpdate OnRestart(int64_t at_time) = 0;
  virtual ControllerUpdate OnRouteChange(const RouteChangeEvent& event) = 0;
  virtual ControllerUpdate OnProcessTick(const ProcessTick& tick) = 0;
  virtual ControllerUpdate OnRttReport(const RoundTripUpdate& update) = 0;
  virtual ControllerUpdate OnPacketSent(const SentPacketInfo& packet) = 0;
  virtual ControllerUpdate OnRateLimits(const RateLimits& limits) = 0;
  virtual ControllerUpdate OnLossReport(const LossReport& report) = 0;
  virtual ControllerUpdate OnFeedback(const FeedbackBatch& batch) = 0;

  virtual int64_t GetMinRtt() const = 0;
  virtual int64_t GetRecentRtt() const = 0;
  // These three are of the last complete period of about a second.
  virtual int8_t GetLossPercent() const = 0;
  virtual int64_t GetLostPacketCount() const = 0;
  virtual int64_t GetExpectedPacketCount() const = 0;
  virtual int8_t GetFeedbackLossPercent() const = 0;
  // How fast the data in flight is expected to drain until the next feedback.
  virtual int64_t GetPredictedFeedbackBandwidth() const = 0;
  virtual int64_t GetConfiguredMaxRate() const = 0;

  virtual void SetStartBitrate(int32_t bitrate_bps) = 0;
  // Allowed on top of the maximum rate.
  virtual void SetAudioMaxBitrate(int64_t bitrate_bps) = 0;
};

class NetworkControllerFactoryInterface {
 public:
  virtual ~NetworkControllerFactoryInterface() = default;

  virtual std::unique_ptr<NetworkControllerInterface> Create(
      const ControllerCreateParams& params) = 0;
  // How often its controllers want OnProcessTick().
  virtual int64_t GetProcessInterval() const = 0;
};

}  // namespace rtqos
