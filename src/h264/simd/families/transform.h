// The forward and inverse transforms. A vector holds one row of as many blocks as fit: in each
// half, two 4x4 blocks side by side or one 8x8 block.
#pragma once

#include "h264/common/butterflies.h"
#include "h264/common/kernel_table.h"
#include "h264/simd/vectors.h"

namespace h264::simd {
namespace {

// Stores two consecutive vectors of each half's coefficients, which lie `apart` values from each
// other. Whole vectors, so that the quantiser's loads can be served from the stores.
template <typename V>
SIMD_INLINE void StoreSixteen(int16_t* coef, int apart, V first, V second) {
  if constexpr (V::kHalves == 1) {
    first.Store(coef);
    second.Store(coef + 8);
  } else {
    ZipLowHalves(first, second).Store(coef);
    ZipHighHalves(first, second).Store(coef + apart);
  }
}

// One block (4) or a quad (8), whose lower pair lies in the second half of a wide vector.
template <int kSize>
void ResidualTransform4x4(int16_t* coef, const uint8_t* src, int src_stride, const uint8_t* pred,
                          int pred_stride) {
  using V = WidestIf<kSize == 8>;
  const ptrdiff_t src_step = src_stride, pred_step = pred_stride;
  for (int top = 0; top < kSize; top += 4 * V::kHalves, coef += 32) {
    V x[4];
    SIMD_UNROLL for (int y = 0; y < 4; ++y) {
      const V source = LoadHalves<kSize, V>(src + (top + y) * src_step, 4 * src_step);
      const V prediction = LoadHalves<kSize, V>(pred + (top + y) * pred_step, 4 * pred_step);
      x[y] = kHasSsse3 ? MulAddPairs8(ZipLow8(source, prediction), BytePairs<V>(1, -1))
                       : WidenLow(source) - WidenLow(prediction);
    }
    ForwardButterflies(x);
    Transpose(x);
    ForwardButterflies(x);
    GatherColumns4x4(x);
    StoreSixteen(coef, 32, x[0], x[1]);
    if (kSize == 8) StoreSixteen(coef + 16, 32, x[2], x[3]);
  }
}

inline void ResidualTransform8x8Quad(int16_t* coef, const uint8_t* src, const uint8_t* pred) {
  using V = Widest;
  for (int top = 0; top < 16; top += 8) {
    for (int left = 0; left < 16; left += V::kWords, coef += 8 * V::kWords) {
      V x[8];
      SIMD_UNROLL for (int y = 0; y < 8; ++y) {
        x[y] = LoadWidened<V>(src + (top + y) * kPackedSourceStride + left) -
               LoadWidened<V>(pred + (top + y) * kTransform8x8Stride + left);
      }
      ForwardButterflies(x);
      Transpose(x);
      ForwardButterflies(x);
      SIMD_UNROLL for (int u = 0; u < 8; u += 2) StoreSixteen(coef + 8 * u, 64, x[u], x[u + 1]);
    }
  }
}

// An inverse pass in 32-bit lanes, which a residual of extreme contrast needs at a high QP. The
// last pass also rounds and scales; the first keeps the low 16 bits, as the portable kernels do.
template <bool kLastPass, typename V, int kCount>
SIMD_INLINE void InversePass(V (&x)[kCount]) {
  Lanes32<V> low[kCount], high[kCount];
  SIMD_UNROLL for (int i = 0; i < kCount; ++i) {
    low[i] = Lanes32<V>::FromLowWords(x[i]);
    high[i] = Lanes32<V>::FromHighWords(x[i]);
  }
  if (kLastPass) {
    // The first input reaches every output unscaled.
    low[0] = low[0] + Lanes32<V>{V::Splat32(32)};
    high[0] = high[0] + Lanes32<V>{V::Splat32(32)};
  }
  InverseButterflies(low);
  InverseButterflies(high);
  SIMD_UNROLL for (int i = 0; i < kCount; ++i) {
    x[i] = kLastPass ? Pack16((low[i] >> 6).lanes, (high[i] >> 6).lanes)
                     : Truncate16(low[i].lanes, high[i].lanes);
  }
}

// A block in each half of two vectors: from rows 0, 1 and 2, 3 to columns 0, 1 and 2, 3.
template <typename V>
SIMD_INLINE void LoadColumns4x4(const int16_t* coef, V& first, V& second) {
  constexpr int kToLowerPair = 32 * sizeof(int16_t);
  const V rows01 = LoadHalves<16, V>(coef, kToLowerPair);
  const V rows23 = LoadHalves<16, V>(coef + 8, kToLowerPair);
  const V rows02 = ZipLow16(rows01, rows23), rows13 = ZipHigh16(rows01, rows23);
  first = ZipLow16(rows02, rows13);
  second = ZipHigh16(rows02, rows13);
}

template <int kSize>
void InverseTransformAdd4x4(uint8_t* recon, int recon_stride, const uint8_t* pred, int pred_stride,
                            const int16_t* coef) {
  using V = WidestIf<kSize == 8>;
  for (ptrdiff_t top = 0; top < kSize; top += 4 * V::kHalves, coef += 32) {
    V x[4];
    LoadColumns4x4(coef, x[0], x[1]);
    LoadColumns4x4(coef + (kSize == 8 ? 16 : 0), x[2], x[3]);
    SideBySide4x4(x);
    InverseButterflies(x);  // It shifts only its inputs, so wrapping lanes give the low 16 bits.
    Transpose(x);
    InversePass<true>(x);
    SIMD_UNROLL for (int y = 0; y < 4; ++y) {
      x[y] = x[y] + WidenLow(LoadHalves<kSize, V>(pred + (top + y) * pred_stride, 4 * pred_stride));
    }
    SIMD_UNROLL for (int y = 0; y < 4; ++y) {
      StoreHalves<kSize>(recon + (top + y) * recon_stride, 4 * recon_stride, PackU8(x[y], x[y]));
    }
  }
}

// One block (8) or the four of a macroblock (16).
template <int kSize>
void InverseTransformAdd8x8(uint8_t* pixels, const int16_t* coef) {
  using V = WidestIf<kSize == 16>;
  for (int top = 0; top < kSize; top += 8) {
    for (int left = 0; left < kSize; left += V::kWords, coef += 8 * V::kWords) {
      V x[8];
      SIMD_UNROLL for (int u = 0; u < 8; ++u) {
        x[u] = LoadHalves<16, V>(coef + 8 * u, 64 * sizeof(int16_t));
      }
      InversePass<false>(x);
      Transpose(x);
      InversePass<true>(x);
      SIMD_UNROLL for (int y = 0; y < 8; ++y) {
        uint8_t* row = pixels + (top + y) * kTransform8x8Stride + left;
        StoreBytes<V::kWords>(row, Narrow(x[y] + LoadWidened<V>(row)));
      }
    }
  }
}

inline void DcOnlyReconstruct16x16(uint8_t* recon, int recon_stride, const uint8_t* pred,
                                   int pred_stride, const int16_t* dc) {
  for (int band = 0; band < 4; ++band) {
    // Shifted in two steps, so that the rounding cannot overflow.
    const V128 residuals = RoundShift16(LoadBytes<8>(dc + 4 * band) >> 1, 5);
    const V128 pairs = ZipLow16(residuals, residuals);
    for (int y = 0; y < 4; ++y, recon += recon_stride, pred += pred_stride) {
      const V128 row = V128::Load(pred);
      PackU8(WidenLow(row) + ZipLow32(pairs, pairs), WidenHigh(row) + ZipHigh32(pairs, pairs))
          .Store(recon);
    }
  }
}

inline void InstallTransforms(SZuziFuncPtrList& table) {
  table.pfForwardDct4x4 = ResidualTransform4x4<4>;
  table.pfForwardDct4x4Quad = ResidualTransform4x4<8>;
  table.pfForwardDct8x8Quad = ResidualTransform8x8Quad;
  table.pfIdctResAddPred = InverseTransformAdd4x4<4>;
  table.pfIdctFourResAddPred = InverseTransformAdd4x4<8>;
  table.pfIdct8x8ResAddPred = InverseTransformAdd8x8<8>;
  table.pfIdct8x8QuadResAddPred = InverseTransformAdd8x8<16>;
  table.pfReconDcOnly16x16 = DcOnlyReconstruct16x16;
}

}  // namespace
}  // namespace h264::simd
