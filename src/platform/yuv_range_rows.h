// The rescaling of samples between ranges, for the files that compile it at each vector level and
// for nothing else: every name here has internal linkage, so that each level keeps its own copies.
// The arithmetic is in integers, so that every level writes the same bytes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/yuv_range_levels.h"

namespace platform {
namespace {

constexpr int kFullSpan = 255;
constexpr int kLumaSpan = 219;
constexpr int kChromaSpan = 224;
constexpr int kVideoBlack = 16;
constexpr int kNeutral = 128;

// Arithmetic, because it vectorises and a table does not. Reads every `kStep`th sample of `from`
// from the first on and writes as many to `to`, which may be `from` when the step is 1.
template <int kFromOrigin, int kFromSpan, int kToOrigin, int kToSpan, int kStep = 1>
void Rescale(std::span<const uint8_t> from, uint8_t* to) {
  constexpr int kShift = 14;
  constexpr int16_t kGain = ((kToSpan << kShift) + kFromSpan / 2) / kFromSpan;
  const size_t count = (from.size() + kStep - 1) / kStep;
  for (size_t i = 0; i < count; ++i) {
    // One fractional bit survives the high half of the product, for rounding.
    const auto centred =
        static_cast<int16_t>((from[i * kStep] - kFromOrigin) * (1 << (17 - kShift)));
    const auto doubled = static_cast<int16_t>((centred * kGain) >> 16);
    const auto scaled = static_cast<int16_t>(((doubled + 1) >> 1) + kToOrigin);
    to[i] = static_cast<uint8_t>(std::clamp<int16_t>(scaled, 0, kFullSpan));
  }
}

void ExpandLuma(std::span<const uint8_t> from, uint8_t* to) {
  Rescale<kVideoBlack, kLumaSpan, 0, kFullSpan>(from, to);
}
void ExpandChroma(std::span<const uint8_t> from, uint8_t* to) {
  Rescale<kNeutral, kChromaSpan, kNeutral, kFullSpan>(from, to);
}
void CompressLuma(std::span<const uint8_t> from, uint8_t* to) {
  Rescale<0, kFullSpan, kVideoBlack, kLumaSpan>(from, to);
}
void CompressChroma(std::span<const uint8_t> from, uint8_t* to) {
  Rescale<kNeutral, kFullSpan, kNeutral, kChromaSpan>(from, to);
}
void CompressChromaPairs(std::span<const uint8_t> pairs, uint8_t* to_u, uint8_t* to_v) {
  constexpr int kPair = 2;
  Rescale<kNeutral, kFullSpan, kNeutral, kChromaSpan, kPair>(pairs, to_u);
  Rescale<kNeutral, kFullSpan, kNeutral, kChromaSpan, kPair>(pairs.subspan(1), to_v);
}

constexpr range_levels::Kernels kKernels = {&ExpandLuma, &ExpandChroma, &CompressLuma,
                                            &CompressChroma, &CompressChromaPairs};

}  // namespace
}  // namespace platform
