#pragma once

#include <cstdint>
#include <memory>

#include "base/rate_statistics.h"
#include "realtime/common/stats_counter.h"
#include "realtime/qos/control/video_control_types.h"

namespace rtqos {

// Watches the QP, the drops and the bitrate of an H.264 or HEVC camera stream, and every few
// seconds asks for a step down or up. It is made and used on one task queue, which runs its checks.
class QualityScaler {
 public:
  QualityScaler(AdaptationObserverInterface& observer, VideoCodecType codec);
  ~QualityScaler();
  QualityScaler(const QualityScaler&) = delete;
  QualityScaler& operator=(const QualityScaler&) = delete;

  void ReportQP(int32_t qp);
  void ReportFrameDrop();
  void ReportEncodedBitrate(uint64_t bits, int64_t now_ms);
  void SetCurrentBitrate(uint32_t bps);
  void ReportFPS(int32_t fps);

 private:
  // A check returns the time until it is due again.
  using Check = int64_t (QualityScaler::*)();

  void Schedule(Check check, int64_t delay_ms);
  int64_t CheckQP();
  int64_t CheckBandwidth();
  void JudgeQP();
  void JudgeBandwidth();
  // `name` is that of the check, for the log.
  bool HasEnoughFrames(const char* name) const;
  bool IsOvershooting(uint32_t encoded_bps) const;
  void AdaptUp(AdaptReason reason);
  void AdaptDown(AdaptReason reason);
  void ResetSamples();

  struct QpThresholds {
    int32_t low = -1;
    int32_t high = -1;
  };
  static QpThresholds ThresholdsFor(VideoCodecType codec);

  AdaptationObserverInterface& observer_;
  const QpThresholds thresholds_;
  // Pending checks hold it weakly, and end with it.
  const std::shared_ptr<QualityScaler*> self_ = std::make_shared<QualityScaler*>(this);
  bool fast_rampup_ = true;  // Until the first step down.

  MovingAverage average_qp_{60};
  MovingAverage drop_percent_{60};
  // In these two, a dropped frame counts as a poor one.
  MovingAverage short_qp_{5};
  MovingAverage long_qp_{15};
  rtc::RateStatistics encoded_kbps_{1'000, 1};

  uint32_t current_bitrate_bps_ = 0;
  uint32_t last_bitrate_bps_ = 0;  // At the last step for bandwidth or, before one, the last check.
  bool adapted_to_bandwidth_ = false;
  int32_t cur_fps_ = 0;
};

}  // namespace rtqos
