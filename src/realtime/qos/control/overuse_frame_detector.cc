/*
 * Estimates what share of the time between captured frames goes into encoding, and reports it as a
 * percentage. FrameCaptured smooths the capture interval and queues the frame; FrameSent stamps it
 * and, a second after its capture, passes it to Measure, which smooths the encode time and
 * reports. ResetAll restarts both averages and the queue together when the picture size changes or
 * the capture pauses too long.
 */
#include "realtime/qos/control/overuse_frame_detector.h"

#include <algorithm>

#include "base/field_trial.h"
#include "realtime/common/rqse_log.h"

namespace rtqos {
namespace {

constexpr float kEncodeTimeAlpha = 0.995f;
constexpr float kFrameIntervalAlpha = 0.998f;
constexpr float kInitialFrameIntervalMs = 40;
constexpr int32_t kMinFramerate = 7;
constexpr int32_t kMaxFramerate = 30;
constexpr float kFrameIntervalMargin = 1.35f;
constexpr int64_t kMeasureDelayUs = 1'000'000;
// A trial could make the detector simulate overuse; no such estimator exists here.
constexpr char kSimulatedOveruseTrial[] = "RtMedia-ForceSimulatedOveruseIntervalMs";

// A sample weighs as much as the frames that its interval would hold at the full rate.
float SampleWeight(float interval_ms) {
  // At 30 fps a frame lasts 33.3 ms, so a gap of 100 ms weighs 3. The cap of 7, reached at about
  // 233 ms, keeps one long gap from swamping the average.
  return std::min(7.f, interval_ms / (1000.f / kMaxFramerate));
}

}  // namespace

OveruseFrameDetector::OveruseFrameDetector(const CpuOveruseOptions& options,
                                           CpuOveruseMetricsObserver& observer,
                                           AdaptationObserverInterface* adaptation_observer,
                                           EncodeTimingObserver* timing_observer)
    : options_(options),
      observer_(observer),
      adaptation_observer_(adaptation_observer),
      timing_observer_(timing_observer),
      encode_ms_(kEncodeTimeAlpha),
      frame_interval_ms_(kFrameIntervalAlpha) {
  if (const std::string group = rtmedia::field_trial::FindFullName(kSimulatedOveruseTrial);
      !group.empty()) {
    RQSE_LOG(LS_WARNING) << kSimulatedOveruseTrial << " " << group << " is not supported";
  }
  ResetAll(0);
  OnTargetFramerateUpdated(kMaxFramerate);
}

void OveruseFrameDetector::OnTargetFramerateUpdated(int32_t fps) {
  // The division is in whole ms: 30 fps gives 33 and a cap of 44.55 ms, 7 fps gives 142 and 191.7
  // ms. The clamp also rules out a division by zero.
  const int32_t interval_ms = 1000 / std::clamp(fps, kMinFramerate, kMaxFramerate);
  max_frame_interval_ms_ = static_cast<float>(interval_ms) * kFrameIntervalMargin;
}

void OveruseFrameDetector::ResetAll(int32_t pixels) {
  pixels_ = pixels;
  frames_.clear();
  last_capture_us_ = last_measured_capture_us_ = std::nullopt;
  sample_count_ = 0;
  frame_interval_ms_.Reset(kFrameIntervalAlpha);
  frame_interval_ms_.Apply(1, kInitialFrameIntervalMs);
  encode_ms_.Reset(kEncodeTimeAlpha);
  // Seeded so that the ratio to the interval equals the initial usage: by default, 63.5% of 40 ms
  // is 25.4 ms.
  encode_ms_.Apply(1, InitialUsagePercent() * kInitialFrameIntervalMs / 100);
}

void OveruseFrameDetector::FrameCaptured(int32_t pixels, uint32_t timestamp, int64_t time_us) {
  const bool timed_out =
      last_capture_us_ && time_us - *last_capture_us_ > options_.frame_timeout_ms * int64_t{1000};
  // The reset also forgets the last capture, so the pause itself adds no interval to the new
  // average.
  if (pixels != pixels_ || timed_out) ResetAll(pixels);
  if (last_capture_us_) {
    const float interval_ms = static_cast<float>(time_us - *last_capture_us_) / 1000;
    frame_interval_ms_.Apply(SampleWeight(interval_ms), interval_ms);
  }
  last_capture_us_ = time_us;
  frames_.push_back({timestamp, time_us, std::nullopt});
}

void OveruseFrameDetector::FrameSent(uint32_t timestamp, int64_t time_us,
                                     int32_t encode_duration_us) {
  const auto frame = std::ranges::find(frames_, timestamp, &FrameTiming::timestamp);
  // A later call with the same timestamp overwrites the time, so the last layer sent counts.
  if (frame != frames_.end()) frame->sent_us = time_us;

  while (!frames_.empty() && time_us - frames_.front().capture_us >= kMeasureDelayUs) {
    if (frames_.front().sent_us) Measure(frames_.front(), encode_duration_us);
    frames_.pop_front();
  }
}

void OveruseFrameDetector::Measure(const FrameTiming& frame, int32_t encode_duration_us) {
  if (encode_duration_us < 0) {
    encode_duration_us = static_cast<int32_t>(*frame.sent_us - frame.capture_us);
  }
  if (timing_observer_)
    timing_observer_->OnEncodeTiming(frame.timestamp / 1000, encode_duration_us / 1000);
  // The first frame measured after a reset only sets the starting point, so 120 samples take 121
  // frames.
  if (last_measured_capture_us_) {
    const int64_t interval_ms = (frame.capture_us - *last_measured_capture_us_) / 1000;
    ++sample_count_;
    encode_ms_.Apply(SampleWeight(static_cast<float>(interval_ms)),
                     static_cast<float>(encode_duration_us) / 1000);
  }
  last_measured_capture_us_ = frame.capture_us;
  observer_.OnEncodeMetrics(encode_duration_us / 1000, UsagePercent());
}

float OveruseFrameDetector::InitialUsagePercent() const {
  return static_cast<float>(options_.low_usage_threshold_percent +
                            options_.high_usage_threshold_percent) /
         2;
}

int32_t OveruseFrameDetector::UsagePercent() const {
  // The upper bound keeps a slow capture from hiding the load: 20 ms of encoding at intervals of
  // 100 ms counts against 44.55 ms for a target of 30 fps, giving 45% and not 20%.
  const float interval_ms = std::clamp(frame_interval_ms_.filtered(), 1.f, max_frame_interval_ms_);
  const float usage = sample_count_ < options_.min_frame_samples
                          ? InitialUsagePercent()
                          : 100 * encode_ms_.filtered() / interval_ms;
  return static_cast<int32_t>(usage + 0.5);
}

}  // namespace rtqos
