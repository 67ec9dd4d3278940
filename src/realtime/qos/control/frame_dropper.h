#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "base/exp_smoother.h"
#include "base/rate_statistics.h"
#include "realtime/common/engine_shared_state.h"

namespace rtqos {

// A leaky bucket that encoded frames fill and the target bitrate drains. While it overflows, frames
// are dropped, evenly spaced. Sizes are kbit and rates kbit/s. Not thread-safe.
class FrameDropper {
 public:
  explicit FrameDropper(const EngineSharedState& state);

  void Reset();
  void Enable(bool enable) { enabled_ = enable; }
  void SetRates(float bitrate_kbps, float incoming_frame_rate);

  // For each frame, in this order.
  void Fill(size_t bytes, bool delta_frame);
  void Leak(uint32_t input_framerate);
  bool DropFrame();

 private:
  // Lets a large frame into the bucket in equal parts, so that it alone causes no drop.
  void Spread(float kbits, float frames);
  void CapAccumulator();
  void UpdateDropRatio();
  // Nothing while the encoder's output is unknown, or the switch says not to look at it.
  std::optional<bool> IsEncoderAboveTarget();
  bool DropMostFrames(float ratio);
  bool DropSomeFrames(float ratio);

  const EngineSharedState& state_;
  bool enabled_ = true;
  rtc::RateStatistics encoded_kbps_{1'000, 1};
  rtc::ExpSmoother key_frame_ratio_;
  rtc::ExpSmoother delta_frame_size_avg_kbits_;
  rtc::ExpSmoother drop_ratio_;

  struct Bucket {
    float accumulator = 0;
    float accumulator_max = 150;
    float target_bitrate = 300;
    float incoming_frame_rate = 30;  // Of the last SetRates().
    float input_framerate = 30;      // Of the last Leak().
    float spread_frames = 15;
    int32_t spread_frames_left = 0;
    float spread_chunk = 0;
    bool was_below_max = true;
    bool drop_next = false;
    int32_t drop_count = 0;  // The present run: of drops if positive, of kept frames if negative.
  } bucket_;
};

}  // namespace rtqos
