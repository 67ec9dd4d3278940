// The pre-processing's statistics, denoising and down-sampling.
#pragma once

#include "h264/common/preprocess_kernels.h"
#include "h264/simd/families/intra.h"
#include "h264/simd/families/sad.h"
#include "h264/simd/vectors.h"

namespace h264::simd {
namespace {

// Compares pictures block by block, smooths samples in place and scales pictures down, and
// publishes these routines as entries of one SVpKernels table. The statistics pass gathers raw
// sums for two neighbouring 8x8 blocks at a time, then folds an upper and a lower pair into the
// four results of a macroblock. Both kinds of scaling describe an output by its source column and
// its blend, and share one loop that deals with the end of a row. No state is kept between calls,
// but InstallPreprocessing has to run before the entries it sets are called.
inline void Sad8x8Row(const uint8_t* a, int a_stride, const uint8_t* b, int b_stride, int count,
                      int32_t* sads) {
  using V = Widest;
  // SadU8 leaves one sum per eight bytes, so a vector covers one 8x8 block for each of its 64-bit
  // lanes.
  constexpr int kBlocks = V::kBytes / 8;
  for (; count >= kBlocks; count -= kBlocks, a += V::kBytes, b += V::kBytes, sads += kBlocks) {
    V sums = V::Zero();
    for (ptrdiff_t y = 0; y < 8; ++y) {
      sums = Add32(sums, SadU8(V::Load(a + y * a_stride), V::Load(b + y * b_stride)));
    }
    // A sum is at most 64 * 255 = 16320 and sits in the low half of its 64-bit lane, so the even
    // 32-bit lanes are the results in block order.
    StoreBytes<4 * kBlocks>(sads, EvenLanes32(sums.Half(0), sums.Half(1)));
  }
  // The pointers have moved on with the vector loop, so the blocks left over count from zero
  // again.
  for (int i = 0; i < count; ++i)
    sads[i] = BlockSad<8, 8>(a + 8 * i, a_stride, b + 8 * i, b_stride);
}

template <typename V>
SIMD_INLINE V SquaresOfBytes(V bytes) {
  // Each 32-bit lane ends up with two squares from the low half and two from the high half. That
  // mixes the left and the right block, so the result serves for a total over all lanes, not for
  // one 8x8 block.
  const V low = WidenLow(bytes), high = WidenHigh(bytes);
  return Add32(MulAddPairs16(low, low), MulAddPairs16(high, high));
}

// Of two 8x8 blocks side by side, one in each 64-bit lane. What a variant does not store is
// optimised away.
struct BlockPairStatistics {
  using V = Widest;

  SIMD_INLINE BlockPairStatistics(const uint8_t* cur, ptrdiff_t cur_stride, const uint8_t* ref,
                                  ptrdiff_t ref_stride) {
#pragma GCC unroll 4
    // Each half of a vector holds one row of 16 samples, so y advances by the number of halves.
    for (int y = 0; y < 8; y += V::kHalves) {
      const V a = LoadRows<16, V>(cur + y * cur_stride, cur_stride);
      const V b = LoadRows<16, V>(ref + y * ref_stride, ref_stride);
      const V difference = AbsDiffU8(a, b);
      sads = Add32(sads, SadU8(a, b));
      cur_sums = Add32(cur_sums, SadU8(a, V::Zero()));
      ref_sums = Add32(ref_sums, SadU8(b, V::Zero()));
      largest = MaxU8(largest, difference);
      squares = Add32(squares, SquaresOfBytes(a));
      squared_differences = Add32(squared_differences, SquaresOfBytes(difference));
    }
  }

  // These zeros are in place before the constructor's body adds to them. The three sums keep one
  // value per 64-bit lane, while `largest` still holds a maximum for every byte column.
  V sads = V::Zero(), cur_sums = V::Zero(), ref_sums = V::Zero(), largest = V::Zero();
  V squares = V::Zero(), squared_differences = V::Zero();
};

// Adding the halves joins rows that were loaded together. The results come out as upper left,
// upper right, lower left, lower right.
SIMD_INLINE V128 FourSums(Widest upper, Widest lower) {
  return EvenLanes32(AddHalves32(upper), AddHalves32(lower));
}

SIMD_INLINE V128 FourMaxima(Widest upper, Widest lower) {
  // Shifting by 32 folds a block's eight column maxima into four bytes, which then fit one even
  // 32-bit lane.
  const auto fold = [](Widest bytes) {
    const V128 half = MaxU8(bytes.Half(0), bytes.Half(1));
    return MaxU8(half, ShiftRightU64(half, 32));
  };
  V128 maxima = EvenLanes32(fold(upper), fold(lower));
  // For a lane with the bytes 3, 9, 4, 7 the shift by 16 leaves 4, 9 at the bottom and the shift
  // by 8 then leaves 9. The mask removes the stale bytes above it.
  maxima = MaxU8(maxima, ShiftRightU32(maxima, 16));
  maxima = MaxU8(maxima, ShiftRightU32(maxima, 8)) & V128::Splat32(0xff);
  return Narrow(Pack16(maxima, maxima));
}

template <VaaMoments kMoments, bool kBackground>
int32_t VaaStatistics(const uint8_t* cur, int cur_stride, const uint8_t* ref, int ref_stride,
                      int mb_columns, int mb_rows, const VaaOutputs& outputs) {
  // Stores through the output pointers cannot change a local copy, so the pointers need not be
  // read again for every macroblock.
  const VaaOutputs out = outputs;
  V128 total = V128::Zero();
  // `mb` is not reset per row: results lie in raster order, four entries per macroblock for the
  // 8x8 outputs and one for the 16x16 outputs.
  for (ptrdiff_t row = 0, mb = 0; row < mb_rows; ++row) {
    for (int x = 0; x < 16 * mb_columns; x += 16, ++mb) {
      const uint8_t* a = cur + 16 * row * cur_stride + x;
      const uint8_t* b = ref + 16 * row * ref_stride + x;
      const BlockPairStatistics upper(a, cur_stride, b, ref_stride);
      const BlockPairStatistics lower(a + 8 * cur_stride, cur_stride, b + 8 * ref_stride,
                                      ref_stride);
      const V128 sads = FourSums(upper.sads, lower.sads);
      sads.Store(out.sad8x8 + 4 * mb);
      total = Add32(total, sads);
      if (kBackground) {
        // These are signed, current minus reference, so a block that got darker gives a negative
        // value.
        FourSums(Sub32(upper.cur_sums, upper.ref_sums), Sub32(lower.cur_sums, lower.ref_sums))
            .Store(out.sum_of_diff8x8 + 4 * mb);
        StoreBytes<4>(out.mad8x8 + 4 * mb, FourMaxima(upper.largest, lower.largest));
      }
      // The levels are compared by rank: kVaaVarianceAndSsd must not rank below kVaaVariance, or
      // the sums would be skipped for it.
      if (kMoments >= kVaaVariance) {
        out.sum16x16[mb] = Sum64(Add32(upper.cur_sums, lower.cur_sums));
        out.sum_of_square16x16[mb] = Sum32(Add32(upper.squares, lower.squares));
      }
      if (kMoments >= kVaaVarianceAndSsd) {
        out.ssd16x16[mb] = Sum32(Add32(upper.squared_differences, lower.squared_differences));
      }
    }
  }
  return Sum32(total);
}

// The sum wraps on its way but ends within 16 unsigned bits.
inline void BilateralLumaFilter8(uint8_t* samples, int stride) {
  const V128 centre = LoadWidened<V128>(samples);
  // The centre starts with the full weight of 256. Adding weight * difference for a neighbour
  // moves that share from the centre to the neighbour, so the weights need no division at the end.
  V128 sum = centre << 8;
  SIMD_UNROLL for (int i = 0; i < 9; ++i) {
    if (i == 4) continue;
    // Reads one sample beyond the eight on every side. The store comes after all loads, but a
    // later call on an adjacent group reads the samples filtered here.
    const V128 difference = LoadWidened<V128>(samples + (i / 3 - 1) * stride + i % 3 - 1) - centre;
    const V128 closeness = Max16(V128::Splat16(kBilateralRange) - Abs16(difference), V128::Zero());
    // A closeness of 16 gives the weight 16 * 16 >> 5 = 8, which moves the centre by 8/256 of the
    // difference. A neighbour that differs by kBilateralRange or more has no influence.
    sum = sum + (closeness * closeness >> 5) * difference;
  }
  StoreBytes<8>(samples, Narrow(ShiftRightU16(sum, 8)));
}

inline void WaverageChromaFilter8(uint8_t* samples, int stride) {
  V128 sum = V128::Zero();
  // The window reaches two samples beyond the eight on every side. Sums are kept in 16-bit words
  // and divided by 64, so weights that total 64 leave a flat area unchanged.
  SIMD_UNROLL for (int y = 0; y < 5; ++y) {
    SIMD_UNROLL for (int x = 0; x < 5; ++x) {
      sum = sum + LoadWidened<V128>(samples + (y - 2) * stride + x - 2) *
                      V128::Splat16(kChromaDenoiseWeights[y][x]);
    }
  }
  StoreBytes<8>(samples, Narrow(sum >> 6));
}

// Makes the outputs from `first` on, eight at a time: `group(i, gather)` returns those from i on as
// words. `gather(row)` puts into each lane the pair of samples at `column_of(output)` in that row.
// The last group repeats the last output, so nothing is read or written past the end.
template <typename ColumnOf, typename Group>
SIMD_INLINE void ForEachEightOutputs(uint8_t* dst, int first, int count, ColumnOf column_of,
                                     Group group) {
  for (int i = first; i < count; i += 8) {
    const auto make = [&](auto output_of) {
      return Narrow(group(i, [&](const uint8_t* row) {
        const auto pair = [&](int lane) {
          int16_t samples;
          // Copies two adjacent bytes from any address, the left sample becoming the low byte of
          // the lane.
          std::memcpy(&samples, row + column_of(output_of(i + lane)), sizeof samples);
          return samples;
        };
        return V128{
            _mm_setr_epi16(pair(0), pair(1), pair(2), pair(3), pair(4), pair(5), pair(6), pair(7))};
      }));
    };
    if (i + 8 <= count) {
      StoreBytes<8>(dst + i, make([](int output) { return output; }));
    } else {
      // With a count of 11 the second group starts at 8 and makes outputs 8, 9, 10, 10, 10, 10,
      // 10, 10, of which three bytes are copied.
      const V128 rest = make([=](int output) { return output < count ? output : count - 1; });
      std::memcpy(dst + i, &rest, count - i);
    }
  }
}

template <typename V>
SIMD_INLINE V MeansOfPairs(V pairs) {
  return AverageU16(pairs & V::Splat16(0xff), ShiftRightU16(pairs, 8));
}

template <int kFactor, typename V>
SIMD_INLINE V MeansOfSquares(V upper, V lower) {
  // The averages round up, so their order shows in the result: 0, 2 above 1, 1 gives 2 when
  // columns are averaged first and 1 when rows are. Merging the two paths would change the output.
  if (kFactor == 2 && kHasSsse3) return MeansOfPairs(AverageU8(upper, lower));
  return AverageU16(MeansOfPairs(upper), MeansOfPairs(lower));
}

template <int kFactor>
void BoxDown(uint8_t* dst, int dst_stride, int dst_width, int dst_height, const uint8_t* src,
             int src_stride) {
  using V = Widest;
  for (ptrdiff_t y = 0; y < dst_height; ++y, dst += dst_stride) {
    // Whatever the factor, an output is the mean of just the 2x2 samples at the top left of its
    // cell. For a factor of 4, output 1 of row 2 uses columns 4 and 5 of rows 8 and 9.
    const uint8_t* upper = src + kFactor * y * src_stride;
    const uint8_t* lower = upper + src_stride;
    int x = 0;
    // Only at a factor of 2 do the pairs of neighbouring outputs touch, so that a plain load can
    // replace the gathering.
    for (; kFactor == 2 && x + V::kWords <= dst_width; x += V::kWords) {
      StoreBytes<V::kWords>(
          dst + x, Narrow(MeansOfSquares<kFactor>(V::Load(upper + 2 * x), V::Load(lower + 2 * x))));
    }
    ForEachEightOutputs(
        dst, x, dst_width, [](int output) { return kFactor * output; },
        [=](int, auto gather) { return MeansOfSquares<kFactor>(gather(upper), gather(lower)); });
  }
}

// `blend(upper pairs, lower pairs, horizontal fractions)` returns eight outputs as words.
template <int kXBits, typename Blend>
SIMD_INLINE void BilinearRow(uint8_t* dst, int count, const uint8_t* upper, const uint8_t* lower,
                             uint32_t x_step, Blend blend) {
  // Starts half a unit in and multiplies in 64 bits, since a 32-bit step times the column could
  // overflow.
  const auto position = [=](int output) { return (1 << (kXBits - 1)) + uint64_t{x_step} * output; };
  const V128 steps = V128::Splat16(x_step) * V128{_mm_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7)};
  ForEachEightOutputs(
      dst, 0, count, [=](int output) { return position(output) >> kXBits; },
      [=](int first, auto gather) {
        // Wrapping at 16 bits is harmless because only the low kXBits are kept. With 15 bits and a
        // step of 49152, output 1 is at 16384 + 49152 = 65536: column 2, and the wrapped word
        // correctly gives the fraction 0.
        const V128 fractions =
            (V128::Splat16(position(first)) + steps) & V128::Splat16((1 << kXBits) - 1);
        return blend(gather(upper), gather(lower), fractions);
      });
}

// The two weights of a fraction f are f and kBilinearOne - f. The largest fraction equals this
// value, so the other weight reaches zero but never goes negative.
inline constexpr int kBilinearOne = (1 << kBilinearBits) - 1;

// Every pair of samples by its two weights, as the low and the high four 32-bit sums.
struct WeightedPairs {
  // Interleaving the weights lines them up with the left and right sample of each pair. The
  // multiplication is signed, so weights have to stay below 32768.
  SIMD_INLINE WeightedPairs(V128 pairs, V128 first_weights, V128 second_weights)
      : low(MulAddPairs16(WidenLow(pairs), ZipLow16(first_weights, second_weights))),
        high(MulAddPairs16(WidenHigh(pairs), ZipHigh16(first_weights, second_weights))) {}

  V128 low, high;
};

inline void BilinearLumaDown(uint8_t* dst, int count, const uint8_t* upper, const uint8_t* lower,
                             uint32_t x_step, uint32_t y_fraction) {
  BilinearRow<kBilinearLumaXBits>(dst, count, upper, lower, x_step, [=](V128 a, V128 b, V128 fx) {
    const auto weigh = [=](V128 pairs, int y_weight) {
      const V128 weight = V128::Splat16(y_weight);
      // The inverted bits equal 65535 - fx. For fx = 32768 and a row weight of 16384 the two
      // weights are 8191 and 8192, so one multiplication per sample applies both directions.
      return WeightedPairs(pairs, MulHighU16(fx ^ V128::Splat16(-1), weight),
                           MulHighU16(fx, weight));
    };
    const auto round = [](V128 top, V128 bottom) {
      return ShiftRight32(Add32(Add32(top, bottom), V128::Splat32(1 << 14)), 15);
    };
    const WeightedPairs top = weigh(a, kBilinearOne - y_fraction), bottom = weigh(b, y_fraction);
    return Pack16(round(top.low, bottom.low), round(top.high, bottom.high));
  });
}

inline void BilinearChromaDown(uint8_t* dst, int count, const uint8_t* upper, const uint8_t* lower,
                               uint32_t x_step, uint32_t y_fraction) {
  const V128 y_weights = WordPairs<V128>(kBilinearOne - y_fraction, y_fraction);
  // The products need 38 bits, so the low byte of each row's sum is weighted by itself.
  const auto blend_rows = [=](V128 top, V128 bottom) {
    // Puts the two rows' values into one lane as words, which requires each to fit 15 bits. A sum
    // of 0x12345 therefore goes in as 0x123 and 0x45, and the second product is shifted down by 8
    // before they are added.
    const auto weigh = [=](V128 a, V128 b) {
      return MulAddPairs16(a | ShiftLeft32(b, 16), y_weights);
    };
    const V128 byte = V128::Splat32(0xff);
    const V128 sum = Add32(weigh(ShiftRight32(top, 8), ShiftRight32(bottom, 8)),
                           ShiftRight32(weigh(top & byte, bottom & byte), 8));
    return ShiftRight32(Add32(sum, V128::Splat32(1 << 21)), 22);
  };
  BilinearRow<kBilinearBits>(dst, count, upper, lower, x_step, [=](V128 a, V128 b, V128 fx) {
    const V128 rest = V128::Splat16(kBilinearOne) - fx;
    const WeightedPairs top(a, rest, fx), bottom(b, rest, fx);
    return Pack16(blend_rows(top.low, bottom.low), blend_rows(top.high, bottom.high));
  });
}

inline void InstallPreprocessing(SVpKernels& table) {
  table.sad16x16 = BlockSad<16, 16>;
  table.sad8x8 = BlockSad<8, 8>;
  table.sad8x8_row = Sad8x8Row;
  table.vertical16x16 = PredictVertical16x16;
  table.horizontal16x16 = PredictHorizontal16x16;
  table.plane16x16 = PredictPlane<16>;
  table.plane8x8 = PredictPlane<8>;
  // The indices repeat the template arguments; a mismatch would make a call write outputs that its
  // caller did not ask for, or omit some.
  table.statistics[kVaaNoMoments][false] = VaaStatistics<kVaaNoMoments, false>;
  table.statistics[kVaaNoMoments][true] = VaaStatistics<kVaaNoMoments, true>;
  table.statistics[kVaaVariance][false] = VaaStatistics<kVaaVariance, false>;
  table.statistics[kVaaVariance][true] = VaaStatistics<kVaaVariance, true>;
  table.statistics[kVaaVarianceAndSsd][false] = VaaStatistics<kVaaVarianceAndSsd, false>;
  table.statistics[kVaaVarianceAndSsd][true] = VaaStatistics<kVaaVarianceAndSsd, true>;
  table.bilateral_luma8 = BilateralLumaFilter8;
  table.weighted_chroma8 = WaverageChromaFilter8;
  table.half = BoxDown<2>;
  table.third = BoxDown<3>;
  table.quarter = BoxDown<4>;
  table.bilinear_luma = BilinearLumaDown;
  table.bilinear_chroma = BilinearChromaDown;
}

}  // namespace
}  // namespace h264::simd
