/*
 * Derives echo statistics in decibels and a divergence rate from the powers of four signals.
 * Update feeds them in step, so the state of one level tells when the windows of all are full.
 * Short windows lead to ObserveDivergence, and long ones, made of short-window means, to
 * EndLongWindow.
 */
#include "audio/processing/echo/aec_metrics.h"

#include <cmath>

#include "audio/processing/dsp/sample_math.h"
#include "audio/processing/echo/aec_common.h"

namespace corvyn_apm {
namespace {

// A signal is active when its power exceeds its minimum by this factor; less for a noisy one.
constexpr float kActiveFactor = 40;
constexpr float kNoisyActiveFactor = 8;
constexpr float kNoisyPower = 300000;
constexpr int kMinEchoBlocks = 100;
constexpr int kObservationsPerFraction = 50;

}  // namespace

void EchoStatistic::Update(float numerator, float denominator) {
  // A ratio in decibels: 1000 over 10 gives 20, and two silent signals give 0.
  instant = 10 * (std::log10(numerator + kAecEpsilon) - std::log10(denominator + kAecEpsilon));
  max = std::max(max, instant);
  min = std::min(min, instant);
  sum += instant;
  average = sum / static_cast<float>(++counter);
  // The average already includes this value, and upper_mean collects the values that exceed it on
  // arrival.
  if (instant <= average) return;
  upper_sum += instant;
  upper_mean = upper_sum / static_cast<float>(++hicounter);
}

void AecMetrics::PowerLevel::Update(std::span<const float> samples) {
  frame.Add(Energy(samples) / static_cast<float>(samples.size()));
  if (!frame.block_done()) return;
  const float power = frame.mean();
  // Falls at once but rises by 0.1 % per window, to follow a growing noise floor. Silence is
  // skipped, as a minimum of 0 could never rise again.
  if (power > 0) minimum = power < minimum ? power : minimum * 1.001f;
  average.Add(power);
}

void AecMetrics::Update(const Block& block) {
  far_.Update(block.far);
  near_.Update(block.near);
  linear_output_.Update(block.linear_output);
  output_.Update(block.output);
  if (block.has_echo) ++echo_blocks_;
  if (linear_output_.frame.block_done()) ObserveDivergence();
  if (far_.average.block_done()) EndLongWindow();
}

void AecMetrics::ObserveDivergence() {
  const bool active = output_.frame.mean() > kActiveFactor * output_.minimum;
  const float increase = linear_output_.frame.mean() - near_.frame.mean();
  // The linear output must exceed the near end by 1 % and by at least 1: by more than 10 for a
  // near power of 1000, by more than 1 for 50.
  if (active && increase > std::max(0.01f * near_.frame.mean(), 1.f)) ++divergent_observations_;
  if (++observations_ < kObservationsPerFraction) return;
  stats_.divergent_fraction =
      static_cast<float>(divergent_observations_) / kObservationsPerFraction;
  // Each fraction covers its own 50 observations, in steps of 0.02.
  observations_ = divergent_observations_ = 0;
}

void AecMetrics::EndLongWindow() {
  const float factor = far_.minimum < kNoisyPower ? kActiveFactor : kNoisyActiveFactor;
  if (echo_blocks_ > kMinEchoBlocks && far_.frame.block_done() &&
      far_.average.mean() > factor * far_.minimum) {
    stats_.return_loss.Update(far_.average.mean(), near_.average.mean());
    stats_.linear_attenuation.Update(near_.average.mean(), linear_output_.average.mean());
    stats_.return_loss_enhancement.Update(near_.average.mean(), output_.average.mean());
  }
  // Cleared for rejected windows too, so their echo blocks do not count toward the next one.
  echo_blocks_ = 0;
}

}  // namespace corvyn_apm
