// Quantisation and dequantisation.
#pragma once

#include "h264/common/kernel_table.h"
#include "h264/common/quant_tables.h"
#include "h264/simd/vectors.h"

namespace h264::simd {
namespace {

// Quantises one vector of coefficients in place and returns the magnitudes of the levels.
SIMD_INLINE Widest QuantiseVector(int16_t* coef, Widest ff, Widest mf) {
  // Computes (|c| + ff) * mf >> 16 and puts the sign back afterwards, so rounding is symmetric
  // around zero. For c = -100, ff = 20 and mf = 8192 this is 120 * 8192 >> 16 = 15, stored as -15.
  const Widest values = Widest::Load(coef);
  const Widest magnitudes = MulHighU16(AddSaturatedU16(Abs16(values), ff), mf);
  WithSignOf16(magnitudes, values).Store(coef);
  return magnitudes;
}

// Returns the largest magnitude that each lane has seen.
template <int kCount>
SIMD_INLINE Widest QuantiseRun(int16_t* coef, Widest ff, Widest mf) {
  // Max16 compares signed words, which is right for magnitudes as long as mf is below 32768.
  Widest largest = QuantiseVector(coef, ff, mf);
  for (int i = Widest::kWords; i < kCount; i += Widest::kWords) {
    largest = Max16(largest, QuantiseVector(coef + i, ff, mf));
  }
  return largest;
}

// A row has eight entries, so coefficients i and i + 8 of a block share a factor.
SIMD_INLINE Widest LoadTableRow(const void* row) { return Repeat<Widest>(V128::Load(row)); }

template <int kCount>
void QuantBlocks4x4(int16_t* coef, const int16_t* ff, const int16_t* mf) {
  QuantiseRun<kCount>(coef, LoadTableRow(ff), LoadTableRow(mf));
}

// One rounding term and one multiplier serve all sixteen values; both are cut to 16 bits.
inline void QuantBlock4x4Dc(int16_t* coef, int32_t ff, int32_t mf) {
  QuantiseRun<16>(coef, Widest::Splat16(ff), Widest::Splat16(mf));
}

inline void QuantFourBlocks4x4Max(int16_t* coef, const int16_t* ff, const int16_t* mf,
                                  int16_t* max) {
  const Widest rounding = LoadTableRow(ff), multipliers = LoadTableRow(mf);
  Widest largest[4];
  for (int block = 0; block < 4; ++block) {
    largest[block] = QuantiseRun<16>(coef + 16 * block, rounding, multipliers);
  }
  // Interleaves two blocks' words and takes the maximum, so that the lanes alternate between a and
  // b and each block keeps half as many candidates.
  const auto fold = [](Widest a, Widest b) { return Max16(ZipLow16(a, b), ZipHigh16(a, b)); };
  const Widest upper = fold(largest[0], largest[1]), lower = fold(largest[2], largest[3]);
  // The lanes now repeat in the order block 0, 1, 2, 3. What remains is to fold the repetitions
  // together until four words are left.
  const Widest all = Max16(ZipLow32(upper, lower), ZipHigh32(upper, lower));
  const V128 half = Max16(all.Half(0), all.Half(1));
  StoreBytes<8>(max, Max16(half, ZipHigh64(half, half)));
}

// The multipliers come before the rounding terms here, the reverse of the 4x4 routines, and both
// tables hold an entry for each of the 64 coefficients.
inline int32_t QuantBlock8x8(int16_t* coef, const int16_t* mf, const int16_t* ff) {
  Widest any = Widest::Zero();
  for (int i = 0; i < 64; i += Widest::kWords) {
    // Combining magnitudes with OR is enough, because the result is only whether a level is
    // nonzero.
    any = any | QuantiseVector(coef + i, Widest::Load(ff + i), Widest::Load(mf + i));
  }
  return ByteMask(any > Widest::Zero()) != 0;
}

// The 2x2 transform of the four DC coefficients of a quad, in the low four lanes.
SIMD_INLINE V128 ChromaDcHadamard(const int16_t* quad) {
  // Each DC is the first coefficient of its block, 16 words apart. The values 10, 6, 4, 2 become
  // 22, 6, 10, 2: the total, left minus right, top minus bottom, and the difference of the
  // diagonals.
  const auto term = [=](int block, int16_t across, int16_t down) {
    return V128::Splat16(quad[16 * block]) *
           V128{_mm_setr_epi16(1, across, down, across * down, 0, 0, 0, 0)};
  };
  return (term(0, 1, 1) + term(1, -1, 1)) + (term(2, 1, -1) + term(3, -1, -1));
}

// Same formula as QuantiseVector, without the sign, which the zero test can do without.
SIMD_INLINE V128 QuantiseChromaDc(V128 values, int32_t ff, int32_t mf) {
  return MulHighU16(AddSaturatedU16(Abs16(values), V128::Splat16(ff)), V128::Splat16(mf));
}

// One bit for each of the low four lanes that is above zero.
SIMD_INLINE uint32_t ChromaDcMask(V128 magnitudes) {
  // ByteMask yields two equal bits per word; 0x55 keeps one of them, so a population count of the
  // mask counts levels.
  return ByteMask(magnitudes > V128::Zero()) & 0x55;
}

inline int32_t ChromaDcTransformQuant2x2(int16_t* quad, int32_t ff, int32_t mf, int16_t* levels,
                                         int16_t* levels_copy) {
  // The DC values must be read before the loop below clears them in `quad`.
  const V128 values = ChromaDcHadamard(quad);
  const V128 magnitudes = QuantiseChromaDc(values, ff, mf);
  // Whole vectors are rewritten, so that the quantiser's loads can be served from the stores.
  const Widest without_dc =
      Widest::Join({_mm_setr_epi16(0, -1, -1, -1, -1, -1, -1, -1)}, V128::Splat16(-1));
  for (int i = 0; i < 64; i += 16) (Widest::Load(quad + i) & without_dc).Store(quad + i);
  StoreBytes<8>(levels, WithSignOf16(magnitudes, values));
  StoreBytes<8>(levels_copy, WithSignOf16(magnitudes, values));
  return __builtin_popcount(ChromaDcMask(magnitudes));
}

// Leaves `quad` as it was and stores no levels, so it can run ahead of the real transform.
inline int32_t ChromaDcQuantTest2x2(const int16_t* quad, int32_t ff, int32_t mf) {
  return ChromaDcMask(QuantiseChromaDc(ChromaDcHadamard(quad), ff, mf)) != 0;
}

template <int kCount>
void DequantBlocks4x4(int16_t* coef, const uint16_t* scale) {
  const Widest scales = LoadTableRow(scale);
  // Keeps the low 16 bits of each product, with no rounding or shift.
  for (int i = 0; i < kCount; i += Widest::kWords)
    (Widest::Load(coef + i) * scales).Store(coef + i);
}

// The flat scales are multiples of 16, so from QP 12 on nothing is left to round.
inline void DequantBlock8x8ByQp(int16_t* coef, int qp) {
  using V = Widest;
  // Each of the six rows has 64 scales. The period of six steps selects the row, and every full
  // period doubles the scale.
  const auto* row = reinterpret_cast<const int16_t*>(&kDequantScale8x8) + 64 * (qp % 6);
  const int octave = qp / 6;
  for (int i = 0; i < 64; i += V::kWords) {
    const V levels = V::Load(coef + i);
    const V scales = V::Load(row + i) >> 4;
    if (octave >= 2) {
      (levels * (scales << (octave - 2))).Store(coef + i);
      continue;
    }
    // Computes (level * shifted + 2) >> 2 in 32 bits by pairing each level with 1 and each scale
    // with 2. A level of 1 and a reduced scale of 18 in octave 0 give 20 >> 2 = 5, which is 4.5
    // rounded up.
    const V one = V::Splat16(1), two = V::Splat16(2), shifted = scales << octave;
    Truncate16(ShiftRight32(MulAddPairs16(ZipLow16(levels, one), ZipLow16(shifted, two)), 2),
               ShiftRight32(MulAddPairs16(ZipHigh16(levels, one), ZipHigh16(shifted, two)), 2))
        .Store(coef + i);
  }
}

inline void InstallQuant(SZuziFuncPtrList& table) {
  // The template argument counts coefficients: 16 is one block and 64 is four consecutive ones.
  table.pfQuant4x4 = QuantBlocks4x4<16>;
  table.pfQuant4x4Quad = QuantBlocks4x4<64>;
  table.pfQuantDc4x4 = QuantBlock4x4Dc;
  table.pfQuant4x4QuadMax = QuantFourBlocks4x4Max;
  table.pfQuant8x8 = QuantBlock8x8;
  table.pfChromaDcTransformQuant = ChromaDcTransformQuant2x2;
  table.pfChromaDcSkipTest = ChromaDcQuantTest2x2;
  table.pfDequant4x4 = DequantBlocks4x4<16>;
  table.pfDequant4x4Quad = DequantBlocks4x4<64>;
  table.pfDequant8x8 = DequantBlock8x8ByQp;
}

}  // namespace
}  // namespace h264::simd
