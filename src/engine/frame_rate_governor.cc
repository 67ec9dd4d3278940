/*
 * Decides once per tick whether the capture rate should fall, rise by one or stay. `OnTick` sorts
 * the load into backlog, calm or neither; the first two go to `OnBacklog` and `OnCalm`, and
 * anything but calm restarts the count of calm ticks. `OnCalm` raises nothing until `OnBacklog`
 * has once lowered the rate, so ticks must arrive in order.
 */
#include "engine/frame_rate_governor.h"

#include "base/logging.h"

namespace engine {
namespace {

constexpr int kCalmTicksToRaise = 10;
constexpr int64_t kLowPerformanceIntervalMs = 30'000;

}  // namespace

FrameRateGovernor::Decision FrameRateGovernor::OnTick(const Load& load, int64_t now_ms) {
  if (load.render_backlog > BacklogLimit(load.configured_fps)) {
    calm_ticks_ = 0;
    return OnBacklog(load, now_ms);
  }
  // A backlog of 1 that is in hand counts as 0 waiting, hence calm; 2 with one in hand is neither.
  if (load.render_backlog - std::min(load.render_in_hand, 1) <= 0) return OnCalm(load);
  calm_ticks_ = 0;
  return {};
}

FrameRateGovernor::Decision FrameRateGovernor::OnBacklog(const Load& load, int64_t now_ms) {
  Decision decision = {.drop_backlog = true};
  if (!load.capture_fps || load.render_fps <= 0) return decision;

  if (load.render_fps < load.configured_fps) {
    decision.capture_fps = load.render_fps;
    fps_lowered_ = true;
  }
  if (load.render_fps < load.min_fps && !load.paused) {
    NEXO_LOG(LS_VERBOSE) << "low performance";
    decision.low_performance = !last_low_performance_ms_ ||
                               now_ms - *last_low_performance_ms_ >= kLowPerformanceIntervalMs;
    if (decision.low_performance) last_low_performance_ms_ = now_ms;
  }
  return decision;
}

FrameRateGovernor::Decision FrameRateGovernor::OnCalm(const Load& load) {
  if (!fps_lowered_ || ++calm_ticks_ < kCalmTicksToRaise) return {};
  calm_ticks_ = 0;
  if (!load.capture_fps || load.render_cost_ms == 0) return {};

  const int raised = *load.capture_fps + 1;
  // At 40 ms a frame, 1000 / 40 = 25, so 24 is allowed and 25 is not.
  if (raised > load.configured_fps || raised >= 1000 / load.render_cost_ms) return {};
  return {.capture_fps = raised};
}

}  // namespace engine
