// An open-loop pitch search at 16 kHz. It narrows the lag down at 4 kHz, at 8 kHz and then at the
// full rate, so that only a few lags are ever correlated in full.

#pragma once

#include <array>
#include <cstddef>
#include <span>

namespace corvyn_apm {

// 20 ms of past, then the two subframes of 5 ms that are analysed.
inline constexpr size_t kPitchFrameLength = 480;

// All zero for an unvoiced frame.
struct Pitch {
  std::array<int, 2> lags{};  // Of each subframe: 32 to 288 samples.
  int contour = 0;
  float correlation = 0;

  bool voiced() const { return lags[0] != 0; }
};

// `residual` is the whitened signal. A frame is voiced when its normalised correlation exceeds
// `threshold`, from 0 to 1. Lags close to that of `previous` are preferred.
Pitch AnalyzePitch(std::span<const float, kPitchFrameLength> residual, float threshold,
                   const Pitch& previous);

}  // namespace corvyn_apm
