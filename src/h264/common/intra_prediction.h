// The intra predictors that the encoder and the pre-processing share. Each is an IntraPredFunc for
// a square block of `kSize` samples.
#pragma once

#include <cstdint>
#include <cstring>

#include "h264/common/sample.h"

namespace h264 {

template <int kSize>
void IntraPredVertical(uint8_t* pred, const uint8_t* recon, int stride) {
  for (int y = 0; y < kSize; ++y) std::memcpy(pred + y * kSize, recon - stride, kSize);
}

template <int kSize>
void IntraPredHorizontal(uint8_t* pred, const uint8_t* recon, int stride) {
  for (int y = 0; y < kSize; ++y) std::memset(pred + y * kSize, recon[y * stride - 1], kSize);
}

// Luma at 16, chroma at 8.
template <int kSize>
void IntraPredPlane(uint8_t* pred, const uint8_t* recon, int stride) {
  constexpr int kCentre = kSize / 2 - 1;
  constexpr int kSlopeScale = kSize == 16 ? 5 : 34;
  const uint8_t* top = recon - stride;
  const uint8_t* left = recon - 1;
  int horizontal = 0;
  int vertical = 0;
  for (int i = 1; i <= kSize / 2; ++i) {
    horizontal += i * (top[kCentre + i] - top[kCentre - i]);
    vertical += i * (left[(kCentre + i) * stride] - left[(kCentre - i) * stride]);
  }
  const int a = 16 * (top[kSize - 1] + left[(kSize - 1) * stride]);
  const int b = (kSlopeScale * horizontal + 32) >> 6;
  const int c = (kSlopeScale * vertical + 32) >> 6;
  for (int y = 0; y < kSize; ++y) {
    for (int x = 0; x < kSize; ++x) {
      *pred++ = ClipSample((a + b * (x - kCentre) + c * (y - kCentre) + 16) >> 5);
    }
  }
}

}  // namespace h264
