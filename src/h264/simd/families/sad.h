// Sums of absolute and of squared differences, and the spread of a macroblock's 4x4 means.
#pragma once

#include "h264/common/kernel_table.h"
#include "h264/simd/vectors.h"

namespace h264::simd {
namespace {

// Measures how far blocks of samples differ and fills the matching entries of the SZuziFuncPtrList
// table. The SAD routines all go through AccumulateSads, which leaves partial sums in 64-bit
// lanes; its callers differ in how they fold these into one, three or four results. Blocks 16
// samples wide use the widest vector. The squared differences are built from strips of four rows,
// and the intra measure works on one block alone. Nothing is kept between calls.
template <int kWidth>
using SadVector = WidestIf<kWidth == 16>;

// The partial sums of one block against `kCount` candidates, which share its loads.
template <int kWidth, int kHeight, bool kPacked = false, int kCount>
SIMD_INLINE void AccumulateSads(const uint8_t* block, ptrdiff_t stride,
                                const uint8_t* const (&refs)[kCount], ptrdiff_t ref_stride,
                                SadVector<kWidth> (&sums)[kCount]) {
  using V = SadVector<kWidth>;
  // Narrow rows are stacked to fill a vector: in 16 bytes, two rows of 8 or four rows of 4.
  // kHeight has to be a multiple of this, or the last load would go past the block.
  constexpr int kRows = V::kBytes / kWidth;
  for (V& sum : sums) sum = V::Zero();
  ptrdiff_t offset = 0;
#pragma GCC unroll 4
  for (int y = 0; y < kHeight; y += kRows, block += kRows * stride, offset += kRows * ref_stride) {
    // A packed block of width 16 has no gaps between its rows, so a single load can take several
    // at once.
    const V rows = kPacked && kWidth == 16 ? V::Load(block) : LoadRows<kWidth, V>(block, stride);
    for (int i = 0; i < kCount; ++i) {
      sums[i] = Add32(sums[i], SadU8(rows, LoadRows<kWidth, V>(refs[i] + offset, ref_stride)));
    }
  }
}

template <int kWidth, int kHeight>
int32_t BlockSad(const uint8_t* a, int a_stride, const uint8_t* b, int b_stride) {
  SadVector<kWidth> sums[1];
  // A single candidate is passed as an array of one, and adding all lanes gives the block's SAD.
  AccumulateSads<kWidth, kHeight>(a, a_stride, {b}, b_stride, sums);
  return Sum64(sums[0]);
}

// Three candidates store the last sum twice.
template <int kWidth, int kHeight, bool kPacked, int kCount>
SIMD_INLINE void StoreSads(const uint8_t* block, int stride, const uint8_t* const (&refs)[kCount],
                           int ref_stride, int32_t* sads) {
  SadVector<kWidth> sums[kCount];
  AccumulateSads<kWidth, kHeight, kPacked>(block, stride, refs, ref_stride, sums);
  // Pairs up the partial sums of two candidates, leaving a's total in lane 0 and b's in lane 2.
  const auto fold = [](auto a, auto b) {
    return AddHalves32(Add32(ZipLow64(a, b), ZipHigh64(a, b)));
  };
  // `sads` needs room for four values even with three candidates, as sums[kCount - 1] is then
  // sums[2].
  EvenLanes32(fold(sums[0], sums[1]), fold(sums[2], sums[kCount - 1])).Store(sads);
}

template <int kWidth, int kHeight>
void SadFourNeighbours(const uint8_t* a, int a_stride, const uint8_t* b, int b_stride,
                       int32_t* sads) {
  // The results are in the order above, below, left, right. The reference must be readable one row
  // and one sample beyond the block on each side.
  StoreSads<kWidth, kHeight, false>(a, a_stride, {b - b_stride, b + b_stride, b - 1, b + 1},
                                    b_stride, sads);
}

template <int kWidth, int kHeight>
void SadThreeRefs(const uint8_t* src, const uint8_t* ref0, const uint8_t* ref1, const uint8_t* ref2,
                  int ref_stride, int32_t* sads) {
  // There is no stride argument for `src`: it must be laid out with kPackedSourceStride.
  StoreSads<kWidth, kHeight, true>(src, kPackedSourceStride, {ref0, ref1, ref2}, ref_stride, sads);
}

template <int kWidth, int kHeight>
void SadFourRefs(const uint8_t* src, const uint8_t* ref0, const uint8_t* ref1, const uint8_t* ref2,
                 const uint8_t* ref3, int ref_stride, int32_t* sads) {
  StoreSads<kWidth, kHeight, true>(src, kPackedSourceStride, {ref0, ref1, ref2, ref3}, ref_stride,
                                   sads);
}

inline void BlockSad16x16Per8x8(const uint8_t* a, int a_stride, const uint8_t* b, int b_stride,
                                int32_t* sads) {
  Widest upper[1], lower[1];
  // The left and right 8 columns fall into different 64-bit lanes, so two 16x8 passes give all
  // four quadrants.
  AccumulateSads<16, 8>(a, a_stride, {b}, b_stride, upper);
  AccumulateSads<16, 8>(a + 8 * a_stride, a_stride, {b + 8 * b_stride}, b_stride, lower);
  EvenLanes32(AddHalves32(upper[0]), AddHalves32(lower[0])).Store(sads);
}

// Over four rows: the left 4x4 block's sum in lane 0 and the right one's in lane 2.
template <int kWidth>
SIMD_INLINE V128 SsdOfFourRows(const uint8_t* a, ptrdiff_t a_stride, const uint8_t* b,
                               ptrdiff_t b_stride) {
  V128 sums = V128::Zero();
  for (int y = 0; y < 4; ++y, a += a_stride, b += b_stride) {
    // Differences need 16 bits, as they range from -255 to 255; their squares are added in 32
    // bits.
    const V128 difference = WidenLow(LoadBytes<kWidth>(a)) - WidenLow(LoadBytes<kWidth>(b));
    sums = Add32(sums, MulAddPairs16(difference, difference));
  }
  // Lanes 1 and 3 keep partial sums, so callers must read the even lanes.
  return Add32(sums, ShiftRightU64(sums, 32));
}

inline int32_t Ssd4x4(const uint8_t* a, int a_stride, const uint8_t* b, int b_stride) {
  return First32(SsdOfFourRows<4>(a, a_stride, b, b_stride));
}

inline void SsdPer4x4Of8x4(const uint8_t* a, int a_stride, const uint8_t* b, int b_stride,
                           int32_t* ssds) {
  const V128 sums = SsdOfFourRows<8>(a, a_stride, b, b_stride);
  StoreBytes<8>(ssds, EvenLanes32(sums, sums));
}

template <int kSize>
void SsdPer4x4(const uint8_t* a, int a_stride, const uint8_t* b, int b_stride, int32_t* ssds) {
  // Results are grouped by 8x8 quadrant rather than by rows of 4x4 blocks. At size 16, the 4x4
  // block at x = 8, y = 4 is the third of the second quadrant and goes to index 6.
  for (int y = 0; y < kSize; y += 8) {
    for (int x = 0; x < kSize; x += 8, ssds += 4) {
      const auto rows = [=](int top) {
        return SsdOfFourRows<8>(a + top * a_stride + x, a_stride, b + top * b_stride + x, b_stride);
      };
      EvenLanes32(rows(y), rows(y + 4)).Store(ssds);
    }
  }
}

inline int32_t AnalysisVaaInfoIntra(const uint8_t* block, int stride) {
  V128 sums = V128::Zero(), squares = V128::Zero();
  for (int band = 0; band < 4; ++band) {
    V128 pairs = V128::Zero();
    for (int y = 0; y < 4; ++y, block += stride) {
      // Multiplying by one adds neighbouring samples. Four rows reach at most 4 * 510 = 2040, well
      // within a word.
      pairs = pairs + MulAddPairs8(V128::Load(block), V128::Splat8(1));
    }
    // Adds the words in pairs to get the total of each 4x4 block, and divides by 16, dropping the
    // remainder.
    const V128 means = ShiftRightU32(MulAddPairs16(pairs, V128::Splat16(1)), 4);
    sums = Add32(sums, means);
    squares = Add32(squares, MulAddPairs16(means, means));
  }
  const int32_t sum = Sum32(sums);
  // This is 16 times the variance of the sixteen means. Eight means of 10 and eight of 20 give
  // 4000 - (240 * 240 >> 4) = 400.
  return Sum32(squares) - (sum * sum >> 4);
}

inline void InstallSad(SZuziFuncPtrList& table) {
  // The dimensions arrive as template arguments, so every block size gets its own instantiations.
  ForEachBlockSize([&]<int kWidth, int kHeight>(BlockSize size) {
    table.pfBlockSad[size] = BlockSad<kWidth, kHeight>;
    table.pfBlockSadCross[size] = SadFourNeighbours<kWidth, kHeight>;
    table.pfBlockSadThree[size] = SadThreeRefs<kWidth, kHeight>;
    table.pfBlockSadFour[size] = SadFourRefs<kWidth, kHeight>;
  });
  table.pfSad16x16By8x8 = BlockSad16x16Per8x8;
  table.pfSsd4x4 = Ssd4x4;
  table.pfSsd8x4By4x4 = SsdPer4x4Of8x4;
  table.pfSsd8x8By4x4 = SsdPer4x4<8>;
  table.pfSsd16x16By4x4 = SsdPer4x4<16>;
  table.pfIntraVariance16x16 = AnalysisVaaInfoIntra;
}

}  // namespace
}  // namespace h264::simd
