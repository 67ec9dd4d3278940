// The portable quantisers and dequantisers.
#include <algorithm>
#include <array>
#include <cstdlib>

#include "h264/common/quant_tables.h"
#include "h264/encoder/kernels/kernels.h"
#include "h264/encoder/kernels/portable_kernels.h"

namespace h264 {
namespace {

// Quantises in place and returns the level's magnitude.
int Quantise(int16_t& coef, uint32_t ff, uint32_t mf) {
  // The sign is set aside and put back afterwards, so that positive and negative values round
  // alike. A coefficient of -100 with ff 21 and mf 13107 gives 121 * 13107 >> 16 = 24, stored as
  // -24.
  const int magnitude = static_cast<int>((std::abs(coef) + ff) * mf >> 16);
  coef = static_cast<int16_t>(coef < 0 ? -magnitude : magnitude);
  return magnitude;
}

// The table rows repeat after `kRowLength` entries. Returns the largest magnitude.
template <int kCount, int kRowLength>
int16_t QuantiseBlock(int16_t* coef, const int16_t* ff, const int16_t* mf) {
  int largest = 0;
  for (int i = 0; i < kCount; ++i) {
    largest = std::max(largest, Quantise(coef[i], ff[i % kRowLength], mf[i % kRowLength]));
  }
  return static_cast<int16_t>(largest);
}

// Drops the maximum, for the slots that return nothing.
template <int kCount, int kRowLength>
void Quant(int16_t* coef, const int16_t* ff, const int16_t* mf) {
  QuantiseBlock<kCount, kRowLength>(coef, ff, mf);
}

// Takes four blocks of 16 coefficients, one after the other, and stores one maximum for each.
void Quant4x4QuadMax(int16_t* coef, const int16_t* ff, const int16_t* mf, int16_t* max) {
  for (int block = 0; block < 4; ++block)
    max[block] = QuantiseBlock<16, 8>(coef + 16 * block, ff, mf);
}

void QuantDc4x4(int16_t* coef, int32_t ff, int32_t mf) {
  for (int i = 0; i < 16; ++i) Quantise(coef[i], ff, mf);
}

// Here `mf` comes before `ff`, the reverse of the other quantisers. The result is 1 if any level
// is left, else 0.
int32_t Quant8x8(int16_t* coef, const int16_t* mf, const int16_t* ff) {
  return QuantiseBlock<64, 64>(coef, ff, mf) != 0;
}

// Of four values that lie `step` apart.
std::array<int16_t, 4> Hadamard2x2(const int16_t* f, int step) {
  // Sums and differences of each pair, then of the pairs: 4, 3, 2, 1 becomes 10, 2, 4, 0.
  const int s01 = f[0] + f[step], d01 = f[0] - f[step];
  const int s23 = f[2 * step] + f[3 * step], d23 = f[2 * step] - f[3 * step];
  return {static_cast<int16_t>(s01 + s23), static_cast<int16_t>(d01 + d23),
          static_cast<int16_t>(s01 - s23), static_cast<int16_t>(d01 - d23)};
}

// `quad` holds four blocks of 16 coefficients, each with its DC first, hence the step of 16.
// Returns how many of the four levels are not zero.
int32_t ChromaDcHadamardQuant(int16_t* quad, int32_t ff, int32_t mf, int16_t* levels,
                              int16_t* levels_copy) {
  std::array<int16_t, 4> dc = Hadamard2x2(quad, 16);
  int32_t count = 0;
  for (int i = 0; i < 4; ++i) {
    // The DC has already gone into the transform. Clearing it leaves just the AC coefficients in
    // the block.
    quad[16 * i] = 0;
    count += Quantise(dc[i], ff, mf) != 0;
    levels[i] = levels_copy[i] = dc[i];
  }
  return count;
}

// Tells whether ChromaDcHadamardQuant would leave any level, without changing `quad`: the lambda
// quantises its own copy. Stops at the first level that survives.
int32_t ChromaDcSkipTest(const int16_t* quad, int32_t ff, int32_t mf) {
  return std::ranges::any_of(Hadamard2x2(quad, 16),
                             [=](int16_t dc) { return Quantise(dc, ff, mf) != 0; });
}

template <int kCount, int kRowLength>
void Dequant(int16_t* coef, const uint16_t* scale) {
  // The product fits an int for any input; the cast then keeps its low 16 bits.
  for (int i = 0; i < kCount; ++i) coef[i] = static_cast<int16_t>(coef[i] * scale[i % kRowLength]);
}

// ITU-T H.264 clause 8.5.13.1.
void Dequant8x8(int16_t* coef, int qp) {
  const auto& scale = kDequantScale8x8[qp % 6];
  // Zero from QP 36 to 41, positive above and negative below. At QP 20 it is -3, so a product of
  // 100 becomes (100 + 4) >> 3 = 13.
  const int shift = qp / 6 - 6;
  for (int i = 0; i < 64; ++i) {
    const int value = coef[i] * scale[i];
    coef[i] =
        static_cast<int16_t>(shift >= 0 ? value << shift : (value + (1 << (-shift - 1))) >> -shift);
  }
}

}  // namespace

// A row length of 1 means that only the first entry of `ff` and of `mf` is read.
void QuantFlat4x4Max(int16_t* coef, const int16_t* ff, const int16_t* mf, int16_t* max) {
  *max = QuantiseBlock<16, 1>(coef, ff, mf);
}

void DequantLumaDcLowQp(int16_t* dc, int qp) {
  const int scale = kDequantScale4x4[qp][0];
  // Adding 2 rounds the division by 4 to nearest: a value of 3 with a scale of 10 gives 32 >> 2 =
  // 8.
  for (int i = 0; i < 16; ++i) dc[i] = static_cast<int16_t>((dc[i] * scale + 2) >> 2);
}

void ChromaDcInverseDequant(int16_t* dc, int32_t scale) {
  const std::array<int16_t, 4> sums = Hadamard2x2(dc, 1);
  // All four sums are taken before the first write, so the work can be done in place. The shift
  // rounds down: -15 becomes -8.
  for (int i = 0; i < 4; ++i) dc[i] = static_cast<int16_t>(sums[i] * scale >> 1);
}

// The template arguments are the number of coefficients and the length after which the table row
// repeats: 1 for flat scaling, 8 for a 4x4 block whose third and fourth rows scale like its first
// two.
void InitQuantKernels(SZuziFuncPtrList& table) {
  table.pfQuantFlat4x4 = Quant<16, 1>;
  table.pfQuant4x4 = Quant<16, 8>;
  table.pfQuant4x4Quad = Quant<64, 8>;
  table.pfQuant4x4QuadMax = Quant4x4QuadMax;
  table.pfQuantDc4x4 = QuantDc4x4;
  table.pfQuant8x8 = Quant8x8;
  table.pfChromaDcTransformQuant = ChromaDcHadamardQuant;
  table.pfChromaDcSkipTest = ChromaDcSkipTest;
  table.pfDequantFlat4x4 = Dequant<16, 1>;
  table.pfDequant4x4 = Dequant<16, 8>;
  table.pfDequant4x4Quad = Dequant<64, 8>;
  table.pfDequant8x8 = Dequant8x8;
}

}  // namespace h264
