// The per-bin loops of the echo cancellers, in a plain and a vector form.

#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "audio/processing/dsp/processor.h"
#include "audio/processing/echo/aec_common.h"

namespace corvyn_apm {

// The spectra of the latest far-end windows.
class SpectrumHistory {
 public:
  explicit SpectrumHistory(size_t depth) : slots_(depth) {}

  void Push(const Spectrum& spectrum) {
    newest_ = (newest_ == 0 ? slots_.size() : newest_) - 1;
    slots_[newest_] = spectrum;
  }
  void Clear() { slots_.assign(slots_.size(), {}); }
  // Age 0 is the newest.
  const Spectrum& operator[](size_t age) const { return slots_[(newest_ + age) % slots_.size()]; }

 private:
  std::vector<Spectrum> slots_;
  size_t newest_ = 0;
};

// Smoothed auto and cross spectra of the near end (d), the linear output (e) and the far end (x).
struct CoherenceState {
  CoherenceState() {
    sd.fill(1);
    sx.fill(1);
  }

  AecBins sd, sx, se{};
  Spectrum sde, sxd;
  bool diverged = false;            // The filter adds more than it removes,
  bool extremely_diverged = false;  // and by more than 13 dB.
};

// Gains above their threshold are pulled toward `feedback`, more so at high frequencies.
struct OverdriveTargets {
  float feedback = 0;  // Also the threshold of the lower half of the bins.
  float high_threshold = 0;
};

struct AecKernels {
  // Partition i of `filter` is applied to the far spectrum of age i.
  Spectrum (*filter_far)(const SpectrumHistory& far, std::span<const Spectrum> filter);
  // Normalises by the far power, limits the magnitude to `threshold` and multiplies by `step`.
  void (*scale_error)(const AecBins& far_power, float threshold, float step, Spectrum& error);
  // One constrained gradient step on every partition.
  void (*adapt)(const SpectrumHistory& far, const Spectrum& error, AecFft& fft,
                std::span<Spectrum> filter);
  // One unconstrained step on one partition: partition += factor * conj(far) * error.
  void (*add_gradient)(const Spectrum& far, const Spectrum& error, float factor,
                       Spectrum& partition);
  float (*energy)(const Spectrum& spectrum);
  // Weights the gains, then raises them to a power that is `scaling` at DC and twice that at the
  // top. The vector form approximates the power to within 1 %.
  void (*overdrive)(OverdriveTargets targets, float scaling, AecBins& gain);
  void (*suppress)(const AecBins& gain, Spectrum& spectrum);
  void (*update_coherence)(float rate, const Spectrum& error, const Spectrum& near,
                           const Spectrum& far, CoherenceState& state);
  void (*coherence)(const CoherenceState& state, AecBins& near_error, AecBins& near_far);
};

const AecKernels& AecKernelsFor(KernelSet set);

}  // namespace corvyn_apm
