// Screen content: the block sums behind the feature search, and the steps of the line searches.
#pragma once

#include "h264/common/kernel_table.h"
#include "h264/simd/vectors.h"

namespace h264::simd {
namespace {

// Sums the samples of blocks, for one block or for every position of a plane, and provides search
// steps that test eight offsets at once or turn columns into rows. The frame version uses the
// single-block version for its first row and right edge, and otherwise updates the sums of the row
// above. InstallScreenContent puts them into the function table, the search steps only where
// SSE4.1 is available.
template <int kSize>
int32_t SumOfSingleBlock(const uint8_t* block, int stride) {
  V128 sums = V128::Zero();
  for (ptrdiff_t y = 0; y < kSize; y += 16 / kSize) {
    // A SAD against zero is the plain sum of the bytes.
    sums = Add32(sums, SadU8(LoadRows<kSize, V128>(block + y * stride, stride), V128::Zero()));
  }
  return Sum64(sums);
}

// Below the first row, a sum is the one above it plus the row that enters the block minus the row
// that leaves it.
template <int kSize>
void SumOfBlockOfFrame(const uint8_t* plane, int width, int height, int stride, uint16_t* features,
                       uint32_t* counts) {
  using V = Widest;
  for (int y = 0; y < height; ++y, plane += stride, features += width) {
    int x = 0;
    for (; y > 0 && x + V::kWords <= width; x += V::kWords) {
      const uint8_t* leaving = plane - stride + x;
      // For size 8, row 1 covers rows 1 to 8: the sums of row 0 plus row 8 minus row 0 of the
      // plane. Blocks start at every position, so samples must be readable kSize - 1 columns and
      // rows beyond width and height.
      const uint8_t* entering = leaving + kSize * stride;
      V sums = V::Load(features - width + x);
#pragma GCC unroll 4
      for (int i = 0; i < kSize; ++i) {
        // Intermediate words may wrap, but a final sum is at most 256 * 255 = 65280 and therefore
        // comes out exact.
        sums = sums + (LoadWidened<V>(entering + i) - LoadWidened<V>(leaving + i));
      }
      sums.Store(features + x);
    }
    for (; x < width; ++x) features[x] = SumOfSingleBlock<kSize>(plane + x, stride);
    // Adds to the counts without clearing them, so the caller decides where a histogram starts.
    // `counts` needs an entry for every possible sum.
    for (x = 0; x < width; ++x) ++counts[features[x]];
  }
}

#ifdef __SSE4_1__
template <int kSize>
int32_t SadAtEightOffsets(const uint8_t* src, int src_stride, const uint8_t* ref, int ref_stride,
                          const uint16_t* costs, int32_t* index) {
  // The low two bits choose which four bytes of the block are compared, and bit 2 starts the
  // window four bytes later to match.
  constexpr int kFirstFour = 0, kSecondFour = 0b101;
  V128 sads = V128::Zero();
#pragma GCC unroll 2
  for (int y = 0; y < kSize; ++y, src += src_stride, ref += ref_stride) {
    for (int x = 0; x < kSize; x += 8) {
      // Each step reads 16 reference bytes, so the rows must be readable past the block at the
      // last offset.
      const __m128i window = V128::Load(ref + x).v, block = LoadBytes<8>(src + x).v;
      sads = sads + V128{_mm_mpsadbw_epu8(window, block, kFirstFour)} +
             V128{_mm_mpsadbw_epu8(window, block, kSecondFour)};
    }
  }
  // With the index in the low bits of each total, the minimum also settles ties.
  const V128 zero = V128::Zero(), added = V128::Load(costs);
  const V128 low = ShiftLeft32(Add32(ZipLow16(sads, zero), ZipLow16(added, zero)), 3);
  const V128 high = ShiftLeft32(Add32(ZipHigh16(sads, zero), ZipHigh16(added, zero)), 3);
  const auto min = [](V128 a, V128 b) { return V128{_mm_min_epi32(a.v, b.v)}; };
  // A total of 50 at offsets 2 and 5 becomes 402 and 405, so the lower offset wins. Shifting 402
  // right by 3 returns the 50, which includes the offset's cost.
  V128 best = min(low | V128{_mm_setr_epi32(0, 1, 2, 3)}, high | V128{_mm_setr_epi32(4, 5, 6, 7)});
  best = min(best, ZipHigh64(best, best));
  const int32_t winner = First32(min(best, ShiftRightU64(best, 32)));
  *index = winner & 7;
  return winner >> 3;
}

template <int kSize>
void TransposeBlockStrip(uint8_t* dst, int dst_stride, const uint8_t* src, int src_stride,
                         int count) {
  // A strip kSize wide and count * kSize high becomes one kSize high, built from 8x8 tiles: source
  // row y turns into destination column y.
  for (ptrdiff_t y = 0; y < count * kSize; y += 8) {
    for (ptrdiff_t x = 0; x < kSize; x += 8) {
      V128 rows[8], columns[4];
      for (int i = 0; i < 8; ++i) rows[i] = LoadBytes<8>(src + (y + i) * src_stride + x);
      TransposeBytes8x8(rows, columns);
      for (int i = 0; i < 4; ++i) {
        // Each vector carries two source columns, the even one in its low half and the odd one in
        // its high half.
        StoreBytes<8>(dst + (x + 2 * i) * dst_stride + y, columns[i]);
        StoreBytes<8>(dst + (x + 2 * i + 1) * dst_stride + y, ZipHigh64(columns[i], columns[i]));
      }
    }
  }
}
#endif

inline void InstallScreenContent(SZuziFuncPtrList& table) {
  table.pfFeatureSum8x8Block = SumOfSingleBlock<8>;
  table.pfFeatureSum16x16Block = SumOfSingleBlock<16>;
  table.pfFeatureSum8x8Frame = SumOfBlockOfFrame<8>;
  table.pfFeatureSum16x16Frame = SumOfBlockOfFrame<16>;
#ifdef __SSE4_1__
  // Without SSE4.1 these four entries are not written and keep what the table held before.
  table.pfLineSad8Wide = SadAtEightOffsets<8>;
  table.pfLineSad16Wide = SadAtEightOffsets<16>;
  table.pfTransposeStrip8 = TransposeBlockStrip<8>;
  table.pfTransposeStrip16 = TransposeBlockStrip<16>;
#endif
}

}  // namespace
}  // namespace h264::simd
