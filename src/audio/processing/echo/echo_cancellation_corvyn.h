#pragma once

#include <optional>
#include <span>

#include "audio/processing/dsp/band_frame.h"
#include "audio/processing/dsp/fifo.h"
#include "audio/processing/echo/aec_core_corvyn.h"
#include "audio/processing/echo/aec_types.h"
#include "audio/processing/echo/skew_compensation.h"

namespace corvyn_apm {

// The front end of the echo canceller. It checks every call, feeds the far end to the core in
// blocks, and keeps the core's far buffer in line with the delay that the caller reports.
//
// For every 10 ms call BufferFarend, then Process. One thread at a time; the object is large and
// belongs on the heap.
class CorvynAec {
 public:
  int Init(int near_rate, int card_rate);
  // A refused record may still have changed the skew mode.
  int SetConfig(const AecConfig& config);
  // For the core's own switches.
  AecCore& core() { return core_; }

  // Both take 80 or 160 samples per band. `delay_ms` is the time from playing a sample to
  // capturing its echo; `skew` is samples played less samples recorded since the last frame.
  int BufferFarend(std::span<const float> far);
  int Process(FloatBands& frame, int delay_ms, int skew);
  void ResetFarend();

  // Empty before Init.
  std::optional<AecMetricsReport> GetMetrics() const;
  AecInfo GetInfo() const;

 private:
  // When the known delay follows the filtered one: their difference, in samples, must have left
  // the range from `lower` to `upper` for a while. The known delay then lies `margin` below.
  struct DelayRule {
    int upper, lower, margin;
  };

  struct State {
    bool far_started = false;
    bool starting = true;
    int delay_in_card = 0;  // ms

    // The normal filter starts once the reported delay has been steady.
    std::optional<int> start_blocks;
    int checked_frames = 0;
    int stable_frames = 0;
    int stable_sum = 0;
    int first_delay = 0;

    // In samples.
    int known_delay = 0;
    std::optional<int> filtered_delay;
    int last_difference = 0;
    int change_frames = 0;

    bool skew_mode = false;
    int skew_frames = 0;
    bool resampling = false;
    float skew = 0;
    SkewResampler resampler;

    int far_frames = 0;
    int near_frames = 0;
    int last_frame_gap = 0;
    int period_frames = 0;
    int running_peak = 0;
    int output_peak = 0;
  };

  int rate_factor() const { return core_.settings().rate_factor; }
  int SamplesIn(int ms) const { return ms * 8 * rate_factor(); }
  bool compensating() const { return state_.skew_mode && state_.resampling; }

  int ProcessAt8kHz(FloatBands& frame, int delay_ms, int skew);
  int ProcessFrame(FloatBands& frame, int delay_ms, int skew);
  void ProcessExtended(FloatBands& frame, int delay_ms);
  int ProcessNormal(FloatBands& frame, int delay_ms, int skew);
  bool UpdateSkew(int raw_skew, size_t frame_length);
  void CheckDelayStability(int blocks);
  void StartUpNormal(int blocks);
  int DelayAfterThisFrame() const;
  void FollowDelay(float filtered_delay, const DelayRule& rule);
  void WatchHealth(std::span<const float> output);

  AecCore core_;
  int near_rate_ = 0;  // 0 before Init.
  int card_rate_ = 0;
  State state_;
  SkewEstimator skew_estimator_;
  Fifo<float> far_queue_{4 * kAecFrameLength};
  Fifo<float> input_at_8khz_{3 * kAecFrameLength};
  Fifo<float> output_at_8khz_{3 * kAecFrameLength};
};

}  // namespace corvyn_apm
