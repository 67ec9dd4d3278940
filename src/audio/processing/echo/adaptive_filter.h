#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "audio/processing/echo/aec_common.h"
#include "audio/processing/echo/aec_kernels.h"

namespace corvyn_apm {

// The settings of the echo-canceller core that its stages follow.
struct AecSettings {
  int rate_factor = 2;  // The rate of band 0 over 8000.
  size_t bands = 1;
  NlpMode nlp_mode = NlpMode::kCoherenceModerate;
  size_t partitions = kNormalPartitions;
  bool extended_filter = true;
  bool refined_filter = false;  // Slower steps, normalised by the power of the whole history.
  bool delay_agnostic = false;  // The caller aligns the far end; reported delays are ignored.
  bool use_mdf = false;         // The multi-delay filter takes the place of the adaptive filter.
};

// A partitioned-block frequency-domain filter with normalised LMS adaptation.
class AdaptiveFilter {
 public:
  // `settings` must outlive the filter.
  AdaptiveFilter(const AecSettings& settings, KernelSet kernels);

  void Reset();
  void ClearResponse();

  // For every block, also while the filter is not in use.
  void TrackFarEnd(const AecWindow& far);
  // Returns `near` less the echo of the far end last tracked, and adapts.
  AecBlock Cancel(const AecBlock& near);

  // The partition with the most energy.
  size_t PartitionDelay() const;

 private:
  float StepSize() const;
  float ErrorThreshold() const;

  const AecSettings& settings_;
  const AecKernels& kernels_;
  AecFft fft_;
  Spectrum far_;
  AecBins far_power_{};
  SpectrumHistory far_history_{kExtendedPartitions};
  std::vector<Spectrum> response_;
};

}  // namespace corvyn_apm
