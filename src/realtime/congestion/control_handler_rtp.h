#pragma once

#include <cstdint>
#include <optional>

#include "realtime/common/engine_shared_state.h"
#include "realtime/congestion/network_controller.h"
#include "realtime/pacing/paced_sender.h"

namespace rtqos {

struct NetworkEstimate {
  uint32_t target_bitrate_bps = 0;
  uint8_t fraction_loss = 0;  // Out of 255, over the last second.
  int64_t rtt_ms = 0;
  int64_t bwe_period_ms = 0;
};

class TargetRateObserver {
 public:
  virtual ~TargetRateObserver() = default;
  // On every change, and about every 100 ms without one.
  virtual void OnNetworkChanged(const NetworkEstimate& estimate) = 0;
};

// Carries out a network controller's answers: programs the pacer, and reports the target bitrate,
// cut back while the pacer has a backlog. Used under the congestion controller's lock.
class ControlHandler {
 public:
  ControlHandler(TargetRateObserver* observer, PacedSender* pacer, EngineSharedState* shared_state);

  // May be null.
  void SetObserver(TargetRateObserver* observer) { observer_ = observer; }

  void ApplyUpdate(const ControllerUpdate& update);
  void SetOutstandingBytes(int64_t bytes);
  void SetOutstandingDrainRate(int64_t rate_bps);

  int64_t TimeToNextProcess() const;
  void Process(bool media_sent);

  struct NetInfo {
    NetworkEstimate estimate;
    bool updated;  // Reported since the last call.
  };
  NetInfo GetNetInfo();
  const std::optional<TargetRateReport>& GetTargetReport() const { return last_target_report_; }

 private:
  void OnNetworkInvalidation();
  uint32_t ShapeTarget(uint32_t target_bps);
  void SampleQueues(uint32_t target_bps);
  void UpdateRatioAndLevels();
  bool HasChanged(const NetworkEstimate& estimate);

  TargetRateObserver* observer_;
  PacedSender* const pacer_;
  EngineSharedState* const shared_state_;
  const bool queue_mode_;

  std::optional<TargetRateReport> last_target_report_;
  int64_t max_band_kbps_ = 0;
  NetworkEstimate reported_;
  bool net_info_updated_ = true;
  int64_t last_report_time_ms_ = 0;
  int64_t last_process_time_ms_;

  double encoding_rate_ratio_ = 1.0;
  int64_t pacer_len_ms_av_ = 0;
  int64_t screen_pacer_len_ms_av_ = 0;
  int64_t last_queue_sample_ms_ = 0;
};

}  // namespace rtqos
