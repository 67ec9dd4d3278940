// The portable measures of how far two blocks of samples are apart.
#pragma once

#include <cstdint>
#include <cstdlib>

#include "h264/common/kernel_table.h"

namespace h264 {

template <int kWidth, int kHeight>
int32_t ZuziBlockSad(const uint8_t* a, int a_stride, const uint8_t* b, int b_stride) {
  int32_t sum = 0;
  for (int y = 0; y < kHeight; ++y, a += a_stride, b += b_stride) {
    for (int x = 0; x < kWidth; ++x) sum += std::abs(a[x] - b[x]);
  }
  return sum;
}

// In decibels: 99.99 for equal or empty pictures, -1 when one of them is missing.
float ZuziPicturePsnr(const uint8_t* a, int a_stride, const uint8_t* b, int b_stride, int width,
                      int height);

// Installs the portable members of the SAD and SSD slots.
void InitDistortionKernels(SZuziFuncPtrList& table);

}  // namespace h264
