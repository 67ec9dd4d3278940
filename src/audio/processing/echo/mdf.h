#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "audio/processing/echo/aec_common.h"
#include "audio/processing/echo/aec_kernels.h"
#include "audio/processing/echo/mdf_residual.h"

namespace corvyn_apm {

// A multi-delay block frequency-domain echo canceller for one microphone and one loudspeaker. Its
// step size follows the estimated share of echo in the error, so it needs no double-talk detector,
// and the blocks that hold most of the echo path adapt fastest. One thread at a time.
class MdfEcho {
 public:
  // `filter_length` is in samples.
  explicit MdfEcho(size_t filter_length, KernelSet kernels = BestKernelSet());

  // Forgets the echo path.
  void Reset();
  // Returns `near` less the echo of `far`.
  AecPcmBlock Cancel(const AecPcmBlock& near, const AecPcmBlock& far);

  // The power spectrum of the echo that the last Cancel left; see MdfResidualEstimator.
  AecBins GetResidual() { return residual_.ScaleEchoEstimate(signals_); }
  AecBins GetResidualDt(std::span<const float> noise) {
    return residual_.TrackTransfer(signals_, noise);
  }
  MdfResidualEstimator& residual_estimator() { return residual_; }
  const MdfResidualEstimator& residual_estimator() const { return residual_; }

  void set_sampling_rate(int rate) { signals_.rate = rate; }
  // Shortens the filter, or lengthens it again up to the length that it was made with.
  void SetBlocksInUse(size_t blocks);

  const MdfSignals& signals() const { return signals_; }
  // From 0 to 1: how much echo there is to be heard.
  float echo_indicator() const { return echo_indicator_; }
  // The block with most of the filter's energy, which is the echo's delay. -1 before the first.
  int strongest_block() const { return strongest_block_; }
  // Whether the last Cancel gave up on a diverged filter, and how often that has happened.
  bool was_reset() const { return was_reset_; }
  int reset_count() const { return reset_count_; }
  // The taps in use, scaled by 32767 times the transform size.
  std::vector<int> ImpulseResponse();

 private:
  // Sums over one block, all pre-emphasised.
  struct Energies {
    float error, echo, near, far;
    float error_echo;  // The cross term.
  };

  // Everything that a reset clears, beside the filter itself.
  struct State {
    State() { step_sizes.fill(1); }

    uint64_t cancel_count = 0;
    int failures = 0;
    float adaptation_sum = 0;
    float pyy = 1;
    float last_near = 0, last_far = 0, last_output = 0, last_echo = 0;  // Emphasis memories.
    Spectrum error;
    AecBins far_power{}, mean_error_power{}, mean_echo_power{};
    AecBins step_sizes;
  };

  std::span<Spectrum> filter() { return std::span(weights_).first(blocks_); }
  void TakeInput(const AecPcmBlock& near, const AecPcmBlock& far);
  void UpdateStepFactors();
  void Adapt();
  AecBlock EstimateEcho();
  bool CheckHealth(const Energies& energies, AecPcmBlock& out);
  void UpdateLeak(const Energies& energies, const AecBins& error_power, const AecBins& echo_power);
  void UpdateIndicator(const Energies& energies, float residual_ratio);
  void UpdateStepSizes(Energies energies, const Spectrum& echo);

  const AecKernels& kernels_;
  AecFft fft_;
  size_t blocks_;
  std::vector<Spectrum> weights_;
  std::vector<float> step_factors_;
  SpectrumHistory far_spectra_;
  State state_;
  MdfSignals signals_;
  MdfResidualEstimator residual_;

  float echo_to_near_ = 0;
  float residual_to_error_ = 0;
  float echo_indicator_ = 0;
  int strongest_block_ = -1;
  bool was_reset_ = false;
  int reset_count_ = 0;
};

}  // namespace corvyn_apm
