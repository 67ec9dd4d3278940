// A two-band quadrature-mirror filter on 16-bit samples. Each object carries the state of one
// channel in one direction.

#pragma once

#include <cstdint>
#include <span>

#include "audio/processing/filters/all_pass.h"

namespace corvyn_apm {

inline constexpr AllPassCascade::Coefficients kQmfSet1 = {6418, 36982, 57261};
inline constexpr AllPassCascade::Coefficients kQmfSet2 = {21333, 49062, 63010};

class QmfAnalysis {
 public:
  // Each band gets half as many samples as `in` has.
  void Split(std::span<const int16_t> in, std::span<int16_t> low, std::span<int16_t> high);

 private:
  AllPassCascade odd_{kQmfSet1};
  AllPassCascade even_{kQmfSet2};
};

class QmfSynthesis {
 public:
  void Merge(std::span<const int16_t> low, std::span<const int16_t> high, std::span<int16_t> out);

 private:
  AllPassCascade sum_{kQmfSet2};
  AllPassCascade difference_{kQmfSet1};
};

}  // namespace corvyn_apm
