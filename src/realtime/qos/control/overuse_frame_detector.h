#pragma once

#include <cstdint>
#include <deque>
#include <optional>

#include "base/exp_smoother.h"

namespace rtqos {

class AdaptationObserverInterface;

// Hears the capture time and encode time of each frame measured, both in ms.
class EncodeTimingObserver {
 public:
  virtual ~EncodeTimingObserver() = default;
  virtual void OnEncodeTiming(int64_t capture_time_ms, int32_t encode_duration_ms) = 0;
};

class CpuOveruseMetricsObserver {
 public:
  virtual ~CpuOveruseMetricsObserver() = default;
  virtual void OnEncodeMetrics(int32_t encode_ms, int32_t encode_usage_percent) = 0;
};

struct CpuOveruseOptions {
  // Until there are enough samples, the usage is taken to lie midway between these.
  int32_t low_usage_threshold_percent = 42;
  int32_t high_usage_threshold_percent = 85;
  int32_t frame_timeout_ms = 1'500;  // A longer pause restarts the measurement.
  int32_t min_frame_samples = 120;
  // For a check of the usage against the thresholds, which this detector does not make.
  int32_t min_process_count = 3;
  int32_t high_threshold_consecutive_count = 2;
};

// Estimates how much of the time between frames goes into encoding them. It only reports: it keeps
// the adaptation observer that it is given, but never asks it to adapt. Control queue only.
class OveruseFrameDetector {
 public:
  OveruseFrameDetector(const CpuOveruseOptions& options, CpuOveruseMetricsObserver& observer,
                       AdaptationObserverInterface* adaptation_observer = nullptr,
                       EncodeTimingObserver* timing_observer = nullptr);

  void OnTargetFramerateUpdated(int32_t fps);
  void FrameCaptured(int32_t pixels, uint32_t timestamp, int64_t time_us);
  // A frame is measured a second after its capture, when all its layers must have been sent. A
  // negative duration stands for the time from capture to sending.
  void FrameSent(uint32_t timestamp, int64_t time_us, int32_t encode_duration_us);

 private:
  struct FrameTiming {
    uint32_t timestamp;
    int64_t capture_us;
    std::optional<int64_t> sent_us;
  };

  void ResetAll(int32_t pixels);
  void Measure(const FrameTiming& frame, int32_t encode_duration_us);
  float InitialUsagePercent() const;
  int32_t UsagePercent() const;

  const CpuOveruseOptions options_;
  CpuOveruseMetricsObserver& observer_;
  [[maybe_unused]] AdaptationObserverInterface* const adaptation_observer_;
  EncodeTimingObserver* const timing_observer_;
  int32_t pixels_ = 0;
  float max_frame_interval_ms_ = 45;
  std::optional<int64_t> last_capture_us_;
  std::optional<int64_t> last_measured_capture_us_;
  std::deque<FrameTiming> frames_;
  int64_t sample_count_ = 0;
  rtc::ExpSmoother encode_ms_;
  rtc::ExpSmoother frame_interval_ms_;
};

}  // namespace rtqos
