// The Hadamard costs. Two things keep them short. The first horizontal stage is a multiply-add on a
// row that is loaded twice, once for the sums of its pairs and once for their differences. The last
// stage is never computed, because |x + y| + |x - y| = 2 max(|x|, |y|) and the cost is halved
// anyway.
#pragma once

#include "h264/common/butterflies.h"
#include "h264/common/kernel_table.h"
#include "h264/simd/vectors.h"

namespace h264::simd {
namespace {

// The 4x4 blocks that one set of four vectors transforms: `kColumns` x `kRows` samples.
template <int kColumns, int kRows>
struct HadamardTile {
  using V = WidestIf<(kColumns * kRows > 32)>;
  // A lone 4x4 block fills the vector only by being in it twice.
  static constexpr int kCopies = kColumns * kRows == 16 ? 2 : 1;

  // The row at `p`, together with the row four further down in a tile of eight rows.
  SIMD_INLINE static V LoadDoubled(const uint8_t* p, ptrdiff_t stride) {
    if constexpr (kColumns == 16) {
      return Repeat<V>(V128::Load(p));
    } else if constexpr (V::kHalves == 2) {
      SIMD_IF_AVX2(return LoadRepeated<8>(p, p + 4 * stride));
    } else if constexpr (kColumns == 8) {
      return ZipLow64(LoadBytes<8>(p), LoadBytes<8>(p));
    } else if constexpr (kRows == 8) {
      const V128 rows = ZipLow32(LoadBytes<4>(p), LoadBytes<4>(p + 4 * stride));
      return ZipLow64(rows, rows);
    } else {
      return V::Splat32(First32(LoadBytes<4>(p)));
    }
  }

  SIMD_INLINE static V FirstStage(V doubled) {
    const V128 sums = BytePairs<V128>(1, 1), differences = BytePairs<V128>(1, -1);
    return MulAddPairs8(doubled, kColumns == 16 ? V::Join(sums, differences)
                                                : Repeat<V>(ZipLow64(sums, differences)));
  }

  SIMD_INLINE static V Row(const uint8_t* p, ptrdiff_t stride) {
    return FirstStage(LoadDoubled(p, stride));
  }

  // Only the even lanes count. Each gains at most 2040, so they can collect 32 of these.
  SIMD_INLINE static V LastStage(V coefficients) {
    const V magnitudes = Abs16(coefficients);
    return Max16(magnitudes, ShiftRightU32(magnitudes, 16));
  }

  SIMD_INLINE static int32_t Total(V sums) {
    return static_cast<uint32_t>(Sum32(sums & V::Splat32(0xffff))) / kCopies;
  }
};

template <int kWidth, int kHeight>
int32_t BlockSatd(const uint8_t* a, int a_stride, const uint8_t* b, int b_stride) {
  constexpr int kColumns = kWidth < Widest::kWords ? kWidth : Widest::kWords;
  constexpr int kRows = kColumns < Widest::kWords && kHeight > 4 ? 8 : 4;
  using Tile = HadamardTile<kColumns, kRows>;
  using V = typename Tile::V;
  const ptrdiff_t a_step = a_stride, b_step = b_stride;
  V sums = V::Zero();
  for (int y = 0; y < kHeight; y += kRows, a += kRows * a_step, b += kRows * b_step) {
    for (int x = 0; x < kWidth; x += kColumns) {
      V rows[4];
      SIMD_UNROLL for (int i = 0; i < 4; ++i) {
        rows[i] = Tile::Row(a + i * a_step + x, a_step) - Tile::Row(b + i * b_step + x, b_step);
      }
      HadamardButterflies(rows);
      sums = sums + ((Tile::LastStage(rows[0]) + Tile::LastStage(rows[1])) +
                     (Tile::LastStage(rows[2]) + Tile::LastStage(rows[3])));
    }
  }
  return Tile::Total(sums);
}

// Two of the three stages of the 8-point transform; the third pairs x[i] with x[i + 4].
template <typename V>
SIMD_INLINE void HadamardOfBothHalves(V (&x)[8]) {
  for (int first = 0; first < 8; first += 4) {
    V half[4] = {x[first], x[first + 1], x[first + 2], x[first + 3]};
    HadamardButterflies(half);
    for (int i = 0; i < 4; ++i) x[first + i] = half[i];
  }
}

inline int32_t HadamardCost8x8Quad(const uint8_t* a, int a_stride, const uint8_t* b, int b_stride) {
  using V = Widest;
  V total = V::Zero();
  for (int y = 0; y < 16; y += 8) {
    for (int x = 0; x < 16; x += V::kWords) {
      V rows[8];
      SIMD_UNROLL for (ptrdiff_t i = 0; i < 8; ++i) {
        rows[i] =
            LoadWidened<V>(a + (y + i) * a_stride + x) - LoadWidened<V>(b + (y + i) * b_stride + x);
      }
      HadamardOfBothHalves(rows);
      for (int i = 0; i < 4; ++i) {
        const V sum = rows[i] + rows[i + 4];
        rows[i + 4] = rows[i] - rows[i + 4];
        rows[i] = sum;
      }
      Transpose(rows);
      HadamardOfBothHalves(rows);
      V sums = V::Zero();  // At most 20400 a lane, which is why each block is widened by itself.
      for (int i = 0; i < 4; ++i) sums = sums + Max16(Abs16(rows[i]), Abs16(rows[i + 4]));
      total = Add32(total, MulAddPairs16(sums, V::Splat16(1)));
    }
  }
  return (Sum32(total) + 1) >> 1;
}

inline void InstallHadamard(SZuziFuncPtrList& table) {
  ForEachBlockSize([&]<int kWidth, int kHeight>(BlockSize size) {
    table.pfBlockSatd[size] = BlockSatd<kWidth, kHeight>;
  });
  table.pfBlockSa8d16x16 = HadamardCost8x8Quad;
}

}  // namespace
}  // namespace h264::simd
