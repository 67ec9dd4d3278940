// The AVX-512 members of the costs that motion search and mode decision call most: the SADs and
// Hadamard costs of blocks 16 samples wide. Each 512-bit vector holds four rows, where the AVX2
// members hold two. They give their twins' results to the bit: every sum is of integers, and only
// the order of its additions differs.
//
// Like the other levels, everything but the filler has internal linkage, and nothing here calls a
// library function or instantiates a template of a shared header with a type of external linkage.

// GCC 12's AVX-512 header makes its undefined registers from themselves, which its own warning
// about uninitialised values takes for a fault at every use.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

#include <cstddef>
#include <cstdint>

#include "h264/simd/levels/levels.h"

namespace h264::simd {
namespace {

#define AVX512_INLINE [[gnu::always_inline]] inline

AVX512_INLINE __m128i LoadRow(const uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// Four rows of sixteen samples, `stride` apart, the first in the lowest quarter.
AVX512_INLINE __m512i LoadFourRows(const uint8_t* p, ptrdiff_t stride) {
  __m512i rows = _mm512_castsi128_si512(LoadRow(p));
  rows = _mm512_inserti32x4(rows, LoadRow(p + stride), 1);
  rows = _mm512_inserti32x4(rows, LoadRow(p + 2 * stride), 2);
  return _mm512_inserti32x4(rows, LoadRow(p + 3 * stride), 3);
}

template <bool kPacked>
AVX512_INLINE __m512i LoadSourceRows(const uint8_t* p, ptrdiff_t stride) {
  if constexpr (kPacked) return _mm512_loadu_si512(p);
  return LoadFourRows(p, stride);
}

// The sums of a block 16 wide against `kCount` candidates, each in the low halves of the 64-bit
// lanes of its vector.
template <int kHeight, bool kPacked, int kCount>
AVX512_INLINE void AccumulateSads(const uint8_t* block, ptrdiff_t stride,
                                  const uint8_t* const (&refs)[kCount], ptrdiff_t ref_stride,
                                  __m512i (&sums)[kCount]) {
  for (__m512i& sum : sums) sum = _mm512_setzero_si512();
  ptrdiff_t offset = 0;
  for (int y = 0; y < kHeight; y += 4, block += 4 * stride, offset += 4 * ref_stride) {
    const __m512i rows = LoadSourceRows<kPacked>(block, stride);
    for (int i = 0; i < kCount; ++i) {
      const __m512i sad = _mm512_sad_epu8(rows, LoadFourRows(refs[i] + offset, ref_stride));
      sums[i] = _mm512_add_epi64(sums[i], sad);
    }
  }
}

// The eight 64-bit lanes of each of `low` and `high` added into one 32-bit lane each; a sum of a
// block fits in 32 bits, so the two can share a vector.
AVX512_INLINE __m128i FoldPair(__m512i low, __m512i high) {
  const __m512i both = _mm512_or_si512(low, _mm512_slli_epi64(high, 32));
  const __m256i quarters =
      _mm256_add_epi32(_mm512_castsi512_si256(both), _mm512_extracti64x4_epi64(both, 1));
  return _mm_add_epi32(_mm256_castsi256_si128(quarters), _mm256_extracti128_si256(quarters, 1));
}

// sads[i] for the candidates of `sums`; three candidates store the last sum twice.
template <int kCount>
AVX512_INLINE void StoreSads(const __m512i (&sums)[kCount], int32_t* sads) {
  const __m128i first = FoldPair(sums[0], sums[1]);
  const __m128i second = FoldPair(sums[2], sums[kCount - 1]);
  const __m128i total =
      _mm_add_epi32(_mm_unpacklo_epi64(first, second), _mm_unpackhi_epi64(first, second));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(sads), total);
}

template <int kHeight>
int32_t BlockSad16(const uint8_t* a, int a_stride, const uint8_t* b, int b_stride) {
  __m512i sums[1];
  AccumulateSads<kHeight, false>(a, a_stride, {b}, b_stride, sums);
  return static_cast<int32_t>(_mm512_reduce_add_epi64(sums[0]));
}

template <int kHeight>
void SadFourNeighbours16(const uint8_t* a, int a_stride, const uint8_t* b, int b_stride,
                         int32_t* sads) {
  __m512i sums[4];
  AccumulateSads<kHeight, false>(a, a_stride, {b - b_stride, b + b_stride, b - 1, b + 1}, b_stride,
                                 sums);
  StoreSads(sums, sads);
}

template <int kHeight>
void SadThreeRefs16(const uint8_t* src, const uint8_t* ref0, const uint8_t* ref1,
                    const uint8_t* ref2, int ref_stride, int32_t* sads) {
  __m512i sums[3];
  AccumulateSads<kHeight, true>(src, kPackedSourceStride, {ref0, ref1, ref2}, ref_stride, sums);
  StoreSads(sums, sads);
}

template <int kHeight>
void SadFourRefs16(const uint8_t* src, const uint8_t* ref0, const uint8_t* ref1,
                   const uint8_t* ref2, const uint8_t* ref3, int ref_stride, int32_t* sads) {
  __m512i sums[4];
  AccumulateSads<kHeight, true>(src, kPackedSourceStride, {ref0, ref1, ref2, ref3}, ref_stride,
                                sums);
  StoreSads(sums, sads);
}

// The Hadamard cost as the other levels compute it (see families/hadamard.h): the first horizontal
// stage a multiply-add on a row held twice, once against the weights of the sums of its pairs and
// once against those of their differences; the last stage replaced by the larger magnitude. Of a
// band of eight rows, the low half of a vector takes row i and the high half row i + 4.
AVX512_INLINE __m512i HadamardRow(const uint8_t* p, ptrdiff_t stride) {
  constexpr short kSums = 1 | 1 << 8, kDifferences = 1 - (1 << 8);
  const __m512i weights =
      _mm512_broadcast_i64x4(_mm256_set_m128i(_mm_set1_epi16(kDifferences), _mm_set1_epi16(kSums)));
  const __m512i upper = _mm512_broadcast_i32x4(LoadRow(p));
  const __m512i both = _mm512_mask_broadcast_i32x4(upper, 0xff00, LoadRow(p + 4 * stride));
  return _mm512_maddubs_epi16(both, weights);
}

// Only the even 16-bit lanes count. Each gains at most 4 x 2040 in a band, so the two bands of a
// 16x16 block stay within 16 bits.
AVX512_INLINE __m512i LastStage(__m512i coefficients) {
  const __m512i magnitudes = _mm512_abs_epi16(coefficients);
  return _mm512_max_epi16(magnitudes, _mm512_srli_epi32(magnitudes, 16));
}

template <int kHeight>
int32_t BlockSatd16(const uint8_t* a, int a_stride, const uint8_t* b, int b_stride) {
  const ptrdiff_t a_step = a_stride, b_step = b_stride;
  __m512i sums = _mm512_setzero_si512();
  for (int y = 0; y < kHeight; y += 8, a += 8 * a_step, b += 8 * b_step) {
    __m512i rows[4];
    for (int i = 0; i < 4; ++i) {
      rows[i] = _mm512_sub_epi16(HadamardRow(a + i * a_step, a_step),
                                 HadamardRow(b + i * b_step, b_step));
    }
    const __m512i s01 = _mm512_add_epi16(rows[0], rows[1]);
    const __m512i d01 = _mm512_sub_epi16(rows[0], rows[1]);
    const __m512i s23 = _mm512_add_epi16(rows[2], rows[3]);
    const __m512i d23 = _mm512_sub_epi16(rows[2], rows[3]);
    const __m512i band = _mm512_add_epi16(_mm512_add_epi16(LastStage(_mm512_add_epi16(s01, s23)),
                                                           LastStage(_mm512_sub_epi16(s01, s23))),
                                          _mm512_add_epi16(LastStage(_mm512_sub_epi16(d01, d23)),
                                                           LastStage(_mm512_add_epi16(d01, d23))));
    sums = _mm512_add_epi16(sums, band);
  }
  const __m512i even = _mm512_and_si512(sums, _mm512_set1_epi32(0xffff));
  return _mm512_reduce_add_epi32(even);
}

}  // namespace

void InstallAvx512(SZuziFuncPtrList& table) {
  table.pfBlockSad[kBlock16x16] = BlockSad16<16>;
  table.pfBlockSad[kBlock16x8] = BlockSad16<8>;
  table.pfBlockSadCross[kBlock16x16] = SadFourNeighbours16<16>;
  table.pfBlockSadCross[kBlock16x8] = SadFourNeighbours16<8>;
  table.pfBlockSadThree[kBlock16x16] = SadThreeRefs16<16>;
  table.pfBlockSadThree[kBlock16x8] = SadThreeRefs16<8>;
  table.pfBlockSadFour[kBlock16x16] = SadFourRefs16<16>;
  table.pfBlockSadFour[kBlock16x8] = SadFourRefs16<8>;
  table.pfBlockSatd[kBlock16x16] = BlockSatd16<16>;
  table.pfBlockSatd[kBlock16x8] = BlockSatd16<8>;
}

}  // namespace h264::simd
