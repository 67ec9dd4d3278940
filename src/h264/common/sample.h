// Arithmetic on 8-bit samples for the portable kernels.
#pragma once

#include <algorithm>
#include <cstdint>

namespace h264 {

constexpr uint8_t ClipSample(int value) { return static_cast<uint8_t>(std::clamp(value, 0, 255)); }

// Halves round up.
constexpr uint8_t AverageSamples(int a, int b) { return static_cast<uint8_t>((a + b + 1) >> 1); }

}  // namespace h264
