/*
 * Estimates the echo as the sum of past far-end spectra times a learned response per partition,
 * and subtracts it from the near end in the time domain. A block goes through TrackFarEnd first,
 * for its spectrum and the power that normalises the step, and then Cancel, which adds the
 * spectrum to the history, filters with it and adapts the response.
 */
#include "audio/processing/echo/adaptive_filter.h"

#include "audio/processing/dsp/sample_math.h"

namespace corvyn_apm {

AdaptiveFilter::AdaptiveFilter(const AecSettings& settings, KernelSet kernels)
    : settings_(settings),
      kernels_(AecKernelsFor(kernels)),
      fft_(kernels),
      response_(kExtendedPartitions) {}

void AdaptiveFilter::Reset() {
  far_power_ = {};
  far_history_.Clear();
  ClearResponse();
}

void AdaptiveFilter::ClearResponse() { std::ranges::fill(response_, Spectrum{}); }

void AdaptiveFilter::TrackFarEnd(const AecWindow& far) {
  far_ = fft_.Forward(far);
  if (!settings_.refined_filter) {
    // One block's power times the partition count stands in for the power of the whole history.
    const auto partitions = static_cast<float>(settings_.partitions);
    for (size_t k = 0; k < kAecBins; ++k)
      Smooth(far_power_[k], partitions * Norm(far_.At(k)), 0.1f);
    return;
  }
  far_power_ = {};
  for (size_t age = 0; age < settings_.partitions; ++age) {
    const Spectrum& spectrum = far_history_[age];
    for (size_t k = 0; k < kAecBins; ++k) far_power_[k] += Norm(spectrum.At(k));
  }
}

AecBlock AdaptiveFilter::Cancel(const AecBlock& near) {
  far_history_.Push(far_);
  const std::span<Spectrum> response = std::span(response_).first(settings_.partitions);
  const AecWindow echo = fft_.Inverse(kernels_.filter_far(far_history_, response));
  AecBlock error = near;
  // The product of spectra is a circular convolution whose older half wraps around, so only the
  // newer 128 samples are usable echo.
  AddScaled(NewerHalf(echo), -1, error);

  // Zeros take the place of the older half, for which there is no valid error.
  Spectrum step = fft_.Forward(Concatenate(AecBlock{}, error));
  kernels_.scale_error(far_power_, ErrorThreshold(), StepSize(), step);
  kernels_.adapt(far_history_, step, fft_, response);
  return error;
}

size_t AdaptiveFilter::PartitionDelay() const {
  std::array<float, kExtendedPartitions> energies{};
  // Unused partitions keep energy 0 and ties go to the earliest, so a cleared response gives 0.
  for (size_t i = 0; i < settings_.partitions; ++i) energies[i] = kernels_.energy(response_[i]);
  return static_cast<size_t>(std::ranges::max_element(energies) - energies.begin());
}

float AdaptiveFilter::StepSize() const {
  if (settings_.refined_filter) return 0.05f;
  if (settings_.extended_filter) return 0.4f;
  return settings_.rate_factor == 1 ? 0.6f : 0.5f;
}

float AdaptiveFilter::ErrorThreshold() const {
  if (settings_.extended_filter) return 1e-6f;
  return settings_.rate_factor == 1 ? 2e-6f : 1.5e-6f;
}

}  // namespace corvyn_apm
