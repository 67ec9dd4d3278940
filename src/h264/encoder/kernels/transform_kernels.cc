// The portable forward and inverse transforms. Coefficients keep the low 16 bits of their value.
#include <limits>

#include "h264/common/butterflies.h"
#include "h264/common/sample.h"
#include "h264/encoder/kernels/kernels.h"
#include "h264/encoder/kernels/portable_kernels.h"

namespace h264 {
namespace {

// Lambdas can be handed over as values, and `auto&` keeps the array's length, so one object serves
// lines of 4 and of 8.
constexpr auto kForward = [](auto& line) { ForwardButterflies(line); };
constexpr auto kInverse = [](auto& line) { InverseButterflies(line); };
constexpr auto kHadamard = [](auto& line) { HadamardButterflies(line); };

// The working copy of a block, held in int so that the passes have headroom above 16 bits. It is
// addressed as rows[y][x] whatever the order in memory; Load and Store do the conversion.
template <int kSize>
struct Block {
  template <typename ValueAt>
  explicit Block(ValueAt value_at) {
    for (int y = 0; y < kSize; ++y) {
      for (int x = 0; x < kSize; ++x) rows[y][x] = value_at(x, y);
    }
  }

  template <typename Butterflies>
  void TransformRows(Butterflies butterflies) {
    for (auto& row : rows) butterflies(row);
  }

  // The butterflies take a contiguous line, so each column is copied out, transformed and copied
  // back.
  template <typename Butterflies>
  void TransformColumns(Butterflies butterflies) {
    for (int x = 0; x < kSize; ++x) {
      int column[kSize];
      for (int y = 0; y < kSize; ++y) column[y] = rows[y][x];
      butterflies(column);
      for (int y = 0; y < kSize; ++y) rows[y][x] = column[y];
    }
  }

  // 4x4 blocks are stored in raster order, 8x8 blocks transposed.
  static constexpr int IndexOf(int x, int y) { return kSize == 4 ? 4 * y + x : 8 * x + y; }

  static Block Load(const int16_t* coef) {
    return Block([=](int x, int y) { return coef[IndexOf(x, y)]; });
  }

  void Store(int16_t* coef) const {
    for (int y = 0; y < kSize; ++y) {
      for (int x = 0; x < kSize; ++x) coef[IndexOf(x, y)] = static_cast<int16_t>(rows[y][x]);
    }
  }

  int rows[kSize][kSize];
};

// Each prediction sample is read before the sample at the same place is written, so `recon` and
// `pred` may be the same buffer if the strides match. InPlace relies on this.
template <int kSize, typename ResidualAt>
void AddResidual(uint8_t* recon, int recon_stride, const uint8_t* pred, int pred_stride,
                 ResidualAt residual_at) {
  for (int y = 0; y < kSize; ++y, recon += recon_stride, pred += pred_stride) {
    for (int x = 0; x < kSize; ++x) recon[x] = ClipSample(pred[x] + residual_at(x, y));
  }
}

// Columns first: the 8-point transform rounds, so the order shows.
template <int kSize>
void ForwardDct(int16_t* coef, const uint8_t* src, int src_stride, const uint8_t* pred,
                int pred_stride) {
  Block<kSize> block(
      [=](int x, int y) { return src[y * src_stride + x] - pred[y * pred_stride + x]; });
  block.TransformColumns(kForward);
  block.TransformRows(kForward);
  block.Store(coef);
}

// Quarters run left to right, then down, and `coef` moves on by a whole block after each.
// IdctFourResAddPred and ApplyToFour8x8 expect the same order.
template <int kSize>
void ForwardDctQuad(int16_t* coef, const uint8_t* src, int src_stride, const uint8_t* pred,
                    int pred_stride) {
  for (int y = 0; y < 2 * kSize; y += kSize) {
    for (int x = 0; x < 2 * kSize; x += kSize, coef += kSize * kSize) {
      ForwardDct<kSize>(coef, src + y * src_stride + x, src_stride, pred + y * pred_stride + x,
                        pred_stride);
    }
  }
}

// Fixes the strides of both buffers, which the callers of this slot do not pass.
void ForwardDct8x8Quad(int16_t* coef, const uint8_t* src, const uint8_t* pred) {
  ForwardDctQuad<8>(coef, src, kPackedSourceStride, pred, kTransform8x8Stride);
}

// The results of the first pass are kept in 16 bits, those of the second in 32.
template <int kSize>
void IdctResAddPred(uint8_t* recon, int recon_stride, const uint8_t* pred, int pred_stride,
                    const int16_t* coef) {
  auto block = Block<kSize>::Load(coef);
  block.TransformRows([](auto& row) {
    kInverse(row);
    // An intermediate value that does not fit wraps before the column pass sees it: 40000 becomes
    // -25536.
    for (int& value : row) value = static_cast<int16_t>(value);
  });
  block.TransformColumns(kInverse);
  // The sum carries six fraction bits, and 32 is half a sample: 100 becomes 132 >> 6 = 2.
  AddResidual<kSize>(recon, recon_stride, pred, pred_stride,
                     [&](int x, int y) { return (block.rows[y][x] + 32) >> 6; });
}

template <int kSize>
void IdctFourResAddPred(uint8_t* recon, int recon_stride, const uint8_t* pred, int pred_stride,
                        const int16_t* coef) {
  for (int y = 0; y < 2 * kSize; y += kSize) {
    for (int x = 0; x < 2 * kSize; x += kSize, coef += kSize * kSize) {
      IdctResAddPred<kSize>(recon + y * recon_stride + x, recon_stride, pred + y * pred_stride + x,
                            pred_stride, coef);
    }
  }
}

// Turns a reconstruction between two buffers into one on a single buffer, which holds the
// prediction on entry and the result on return.
template <ReconstructFunc kReconstruct>
void InPlace(uint8_t* pixels, const int16_t* coef) {
  kReconstruct(pixels, kTransform8x8Stride, pixels, kTransform8x8Stride, coef);
}

// Stores the residual times 4 and in reverse raster order: the sample at x = 1, y = 2 goes to
// index 15 - 8 - 1 = 6. ReconNoTransform4x4 reads with the same reversed index, so the two have to
// change together.
void ResidualShift4x4(int16_t* coef, const uint8_t* src, int src_stride, const uint8_t* pred,
                      int pred_stride) {
  for (int y = 0; y < 4; ++y, src += src_stride, pred += pred_stride) {
    for (int x = 0; x < 4; ++x) coef[15 - 4 * y - x] = static_cast<int16_t>(4 * (src[x] - pred[x]));
  }
}

void ReconNoTransform4x4(uint8_t* recon, int recon_stride, const uint8_t* pred, int pred_stride,
                         const int16_t* coef) {
  // Rounds away four fraction bits: a coefficient of 40 adds 48 >> 4 = 3 to its sample.
  AddResidual<4>(recon, recon_stride, pred, pred_stride,
                 [=](int x, int y) { return (coef[15 - 4 * y - x] + 8) >> 4; });
}

// Every sample of a 4x4 block gets the same residual. The DC values are in raster order: the
// sample at x = 9, y = 5 uses entry 1 * 4 + 2 = 6.
void ReconDcOnly16x16(uint8_t* recon, int recon_stride, const uint8_t* pred, int pred_stride,
                      const int16_t* dc) {
  AddResidual<16>(recon, recon_stride, pred, pred_stride,
                  [=](int x, int y) { return (dc[y / 4 * 4 + x / 4] + 32) >> 6; });
}

// Gathers the DC of sixteen blocks that lie in coding order, 16 coefficients each, and leaves the
// result in raster order.
void LumaDcHadamard4x4(int16_t* dc, const int16_t* coef) {
  Block<4> block([=](int x, int y) {
    // Interleaves the bits of x and y, the inverse of the split in InitBlockOffsets. For x = 2, y
    // = 1 the block is 2 + 4 = 6, so its DC is coef[96].
    const int index = (x & 1) + 2 * (y & 1) + 4 * (x >> 1) + 8 * (y >> 1);
    return coef[16 * index];
  });
  block.TransformRows(kHadamard);
  // Sixteen values add up beyond 16 bits, so the halved result is clamped where Store alone would
  // let it wrap.
  block.TransformColumns([](auto& column) {
    using Limits = std::numeric_limits<int16_t>;
    kHadamard(column);
    for (int& value : column)
      value = std::clamp<int>((value + 1) >> 1, Limits::min(), Limits::max());
  });
  block.Store(dc);
}

void LumaDcInverseHadamardScale(int16_t* dc, int32_t scale) {
  Hadamard4x4(dc);
  // The product is taken unsigned, so a large one wraps instead of overflowing a signed int; its
  // low 16 bits are kept.
  for (int i = 0; i < 16; ++i) dc[i] = static_cast<int16_t>(dc[i] * static_cast<uint32_t>(scale));
}

}  // namespace

// Neither halves nor clamps, unlike LumaDcHadamard4x4. Results beyond 16 bits wrap in Store.
void Hadamard4x4(int16_t* dc) {
  auto block = Block<4>::Load(dc);
  block.TransformRows(kHadamard);
  block.TransformColumns(kHadamard);
  block.Store(dc);
}

void ForwardDct8x8(int16_t* coef, const uint8_t* src, int src_stride, const uint8_t* pred,
                   int pred_stride) {
  ForwardDct<8>(coef, src, src_stride, pred, pred_stride);
}

// The inverse works in place at a fixed stride, so the prediction is copied to a scratch block
// first and the result copied out afterwards. `pred` is read in full before `dst` is written, so
// the two may overlap.
void ReconThroughScratch8x8(uint8_t* dst, int dst_stride, const uint8_t* pred, int pred_stride,
                            const int16_t* coef, ReconstructInPlaceFunc inverse8x8,
                            CopyBlockFunc copy8x8) {
  uint8_t scratch[8 * kTransform8x8Stride];
  copy8x8(scratch, kTransform8x8Stride, pred, pred_stride);
  inverse8x8(scratch, coef);
  copy8x8(dst, dst_stride, scratch, kTransform8x8Stride);
}

// The two 8x8 inverse slots take a single buffer, hence the InPlace wrapper; the 4x4 slots take
// separate buffers and strides.
void InitTransformKernels(SZuziFuncPtrList& table) {
  table.pfResidualNoTransform = ResidualShift4x4;
  table.pfForwardDct4x4 = ForwardDct<4>;
  table.pfForwardDct4x4Quad = ForwardDctQuad<4>;
  table.pfForwardDct8x8Quad = ForwardDct8x8Quad;
  table.pfLumaDcTransform = LumaDcHadamard4x4;
  table.pfLumaDcInverseTransform = LumaDcInverseHadamardScale;
  table.pfIdctResAddPred = IdctResAddPred<4>;
  table.pfIdctFourResAddPred = IdctFourResAddPred<4>;
  table.pfIdct8x8ResAddPred = InPlace<IdctResAddPred<8>>;
  table.pfIdct8x8QuadResAddPred = InPlace<IdctFourResAddPred<8>>;
  table.pfReconNoTransform = ReconNoTransform4x4;
  table.pfReconDcOnly16x16 = ReconDcOnly16x16;
}

}  // namespace h264
