#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "audio/processing/dsp/band_frame.h"
#include "audio/processing/filters/qmf.h"
#include "audio/processing/filters/three_band_filter_bank.h"

namespace corvyn_apm {

// Takes 10 ms frames of one channel apart and puts them together again, with the filter bank that
// their rate needs. One thread at a time.
class BandSplitter {
 public:
  explicit BandSplitter(BandLayout layout = {});

  void Split(std::span<const int16_t> frame, FloatBands& bands);
  void Merge(const FloatBands& bands, std::span<int16_t> frame);

 private:
  BandLayout layout_;
  QmfAnalysis qmf_analysis_;
  QmfSynthesis qmf_synthesis_;
  std::optional<ThreeBandFilterBank> three_bands_;
};

}  // namespace corvyn_apm
