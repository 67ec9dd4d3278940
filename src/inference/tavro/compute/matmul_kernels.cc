/*
 * Rearranges the two operands of a float matrix product into the packed order its kernels read.
 * packMatMulA gathers pixels from C4 tensors into rows of eP floats, one row per reduction index,
 * and packMatMulB groups the weights by four output channels.
 */
#include "inference/tavro/compute/matmul_kernels.h"

#include <algorithm>
#include <cstring>

#include "inference/tavro/compute/layout_kernels.h"

namespace Tavro {

void getMatMulPackMode(int* eP, int* lP, int* hP) {
  *eP = kMatMulEPack;
  *lP = kMatMulLPack;
  *hP = kMatMulHPack;
}

void packMatMulA(float* dest, float* const* sources, const int32_t info[4],
                 const int32_t* segments) {
  const int32_t count = info[0];
  const size_t planeStride = info[1], eP = info[2], pixelStride = info[3];
  for (int32_t i = 0; i < count; ++i) {
    const int32_t* segment = segments + 4 * i;
    const size_t e = segment[0], l = segment[1], eOffset = segment[2], lOffset = segment[3];
    // A panel row is eP floats long, so with eP = 16, lOffset = 4 and eOffset = 8 the segment
    // starts at float 72.
    float* dst = dest + lOffset * eP + eOffset;
    const float* source = sources[i];
    if (pixelStride == 1 && eOffset + e <= eP) {
      // Consecutive pixels inside one panel: each channel block is a 4 x e transpose.
      size_t y = 0;
      for (; y + 4 <= l; y += 4) {
        const float* plane = source + (y / 4) * planeStride * 4;
        float* rows = dst + y * eP;
        for (size_t x = 0; x < e; ++x) {
          rows[x] = plane[4 * x];
          rows[eP + x] = plane[4 * x + 1];
          rows[2 * eP + x] = plane[4 * x + 2];
          rows[3 * eP + x] = plane[4 * x + 3];
        }
      }
      for (; y < l; ++y) {
        const float* plane = source + (y / 4) * planeStride * 4 + (y % 4);
        for (size_t x = 0; x < e; ++x) dst[y * eP + x] = plane[4 * x];
      }
      continue;
    }
    for (size_t y = 0; y < l; ++y) {
      // Channel y lies in plane y / 4 at lane y % 4: channel 6 is lane 2 of plane 1. planeStride
      // counts pixels of four floats, hence the factor 4.
      const float* plane = source + (y / 4) * planeStride * 4 + (y % 4);
      float* row = dst + y * eP;
      for (size_t x = 0; x < e; ++x) row[x % eP] = plane[x * pixelStride * 4];
    }
  }
}

void packMatMulB(float* dest, const float* source, size_t h, size_t l, bool transpose) {
  const size_t blocks = h / 4, rest = h % 4;
  // The fill must precede the copies, which write only `rest` floats per group in the last block.
  // For h = 6, l = 3 it clears 24 floats; group k = 1 of the last block then gets source[10] and
  // source[11] at dest[16] and dest[17], leaving 18 and 19 zero.
  if (rest != 0) std::fill_n(dest, (blocks + 1) * 4 * l, 0.0f);
  if (transpose) {
    const int32_t offsets[2] = {static_cast<int32_t>(l), static_cast<int32_t>(l)};
    packC4Planar<float>(dest, source, l, h, offsets);
    return;
  }
  for (size_t y = 0; y < blocks; ++y) {
    for (size_t k = 0; k < l; ++k) std::copy_n(source + k * h + 4 * y, 4, dest + (y * l + k) * 4);
  }
  if (rest == 0) return;
  for (size_t k = 0; k < l; ++k) {
    std::copy_n(source + k * h + 4 * blocks, rest, dest + 4 * blocks * l + 4 * k);
  }
}

}  // namespace Tavro
