// Motion compensation. A block is cut into upright strips of 16, 8 or 4 columns, and each strip is
// walked from top to bottom; a width that leaves columns over ends in a strip that overlaps.
#pragma once

#include "h264/common/mc_kernels.h"
#include "h264/simd/vectors.h"

namespace h264::simd {
namespace {

// Calls `strip.template operator()<columns>(x)`.
template <typename Strip>
SIMD_INLINE void ForEachStrip(int width, Strip strip) {
  // Width must be at least 4, or the last strip would start before column 0. A width of 21 gives
  // sixteen columns at 0, four at 16 and four at 17, the last redoing columns 17 to 19 to reach
  // column 20.
  int x = 0;
  for (; x + 16 <= width; x += 16) strip.template operator()<16>(x);
  if (width & 8) {
    strip.template operator()<8>(x);
    x += 8;
  }
  for (; x < width; x += 4) strip.template operator()<4>(x + 4 <= width ? x : width - 4);
}

// The filter (1, -5, 20, 20, -5, 1), on the sums of its outer, middle and inner pairs of samples.
template <typename V>
SIMD_INLINE V SixTap(V outer, V middle, V inner) {
  // Factored so that a single multiplication does: outer - 5 * middle + 20 * inner is outer + 5 *
  // (4 * inner - middle). On pairs of 8-bit samples the result lies between -2550 and 10710.
  return outer + ((inner << 2) - middle) * V::Splat16(5);
}

// (SixTap + 512) >> 10 of values that are tap sums themselves, without leaving 16 bits. The one sum
// that can overflow saturates, and then the sample is clipped either way.
template <typename V>
SIMD_INLINE V CentreOf(V outer, V middle, V inner) {
  // The nested shifts build (outer - 5 * middle + 20 * inner) >> 4, and the final rounding shift
  // by 6 completes the 10. A flat area of 100 has tap sums of 3200 and pairs of 6400, and (6400 +
  // 32) >> 6 is 100 again.
  return RoundShift16((AddSaturated16((outer - middle) >> 2, inner - middle) >> 2) + inner, 6);
}

// Filters at the half position between `p` and `p + step`. A step of 1 runs along the row and a
// step of one stride runs down the column. The sums are left unrounded, so CentreOf can filter
// them a second time.
template <typename V>
SIMD_INLINE V TapSumsAlong(const uint8_t* p, ptrdiff_t step) {
  // Pair 0 holds the two samples nearest the half position, pair 2 the outermost, `p - 2 * step`
  // and `p + 3 * step`.
  const auto pair = [=](int i) {
    return LoadWidened<V>(p - i * step) + LoadWidened<V>(p + (i + 1) * step);
  };
  return SixTap(pair(2), pair(1), pair(0));
}

// Gives the same sums as TapSumsAlong with a step of 1, but from one window that is shuffled three
// times instead of six widened loads.
template <typename V>
SIMD_INLINE V HorizontalTapSums(const uint8_t* p) {
#ifdef __SSSE3__
  const V window = LoadHalves<16, V>(p - 2, 8);
  // Word k of the result holds window bytes k + i and k + i + 1. Starts of 0, 2 and 4 therefore
  // cover the six taps two by two, the window itself beginning two samples left of `p`.
  const auto pairs_from = [=](char i) {
    const V128 indices = {_mm_setr_epi8(i, i + 1, i + 1, i + 2, i + 2, i + 3, i + 3, i + 4, i + 4,
                                        i + 5, i + 5, i + 6, i + 6, i + 7, i + 7, i + 8)};
    return Shuffle8(window, Repeat<V>(indices));
  };
  return MulAddPairs8(pairs_from(0), BytePairs<V>(1, -5)) +
         MulAddPairs8(pairs_from(2), BytePairs<V>(20, 20)) +
         MulAddPairs8(pairs_from(4), BytePairs<V>(-5, 1));
#else
  return TapSumsAlong<V>(p, 1);
#endif
}

// What becomes of the samples of a strip: they replace the destination's, or are averaged with
// them.
enum class Blend { kReplace, kAverage };

// With kAverage the destination is an input too, so the row must already hold the first
// prediction.
template <int kColumns, Blend kBlend>
SIMD_INLINE void PutRow(uint8_t* dst, V128 samples) {
  StoreBytes<kColumns>(
      dst, kBlend == Blend::kAverage ? AverageU8(samples, LoadBytes<kColumns>(dst)) : samples);
}

// Keeps six rows of `row_at` in registers, so that each is made once.
template <int kColumns, Blend kBlend, typename RowAt, typename Filter>
SIMD_INLINE void FilterDownwards(const uint8_t* src, ptrdiff_t src_stride, uint8_t* dst,
                                 ptrdiff_t dst_stride, int height, RowAt row_at, Filter filter) {
  // Five rows are made before the loop and one in each pass, height + 5 in all, from two above the
  // block to three below it.
  auto r0 = row_at(src - 2 * src_stride), r1 = row_at(src - src_stride), r2 = row_at(src);
  auto r3 = row_at(src + src_stride), r4 = row_at(src + 2 * src_stride);
  for (src += 2 * src_stride; height > 0; --height, dst += dst_stride) {
    // `src` stands on the row two below the output row, so this step fetches the sixth tap, three
    // below. The half position filtered lies between r2 and r3.
    const auto r5 = row_at(src += src_stride);
    PutRow<kColumns, kBlend>(dst, Narrow(filter(r0 + r5, r1 + r4, r2 + r3)));
    r0 = r1, r1 = r2, r2 = r3, r3 = r4, r4 = r5;
  }
}

// Makes one strip of one plane. The plane, the width and the blend are template arguments, so the
// row loops hold no tests for them.
template <HalfPelPlane kPlane, int kColumns, Blend kBlend>
void InterpolateStrip(const uint8_t* src, ptrdiff_t src_stride, uint8_t* dst, ptrdiff_t dst_stride,
                      int height) {
  using V = WidestIf<kColumns == 16>;
  if constexpr (kPlane == kPlaneFull) {
    for (; height > 0; --height, src += src_stride, dst += dst_stride) {
      PutRow<kColumns, kBlend>(dst, LoadBytes<kColumns>(src));
    }
  } else if constexpr (kColumns > V::kWords) {
    // Sixteen columns do not fit one vector of eight words, so two strips of eight run side by
    // side. The recursion ends there, since eight columns do fit.
    InterpolateStrip<kPlane, 8, kBlend>(src, src_stride, dst, dst_stride, height);
    InterpolateStrip<kPlane, 8, kBlend>(src + 8, src_stride, dst + 8, dst_stride, height);
  } else if constexpr (kPlane == kPlaneHorizontal) {
    for (; height > 0; --height, src += src_stride, dst += dst_stride) {
      PutRow<kColumns, kBlend>(dst, Narrow(RoundShift16(HorizontalTapSums<V>(src), 5)));
    }
  } else if constexpr (kPlane == kPlaneVertical) {
    FilterDownwards<kColumns, kBlend>(
        src, src_stride, dst, dst_stride, height,
        [](const uint8_t* p) { return LoadWidened<V>(p); },
        [](V outer, V middle, V inner) { return RoundShift16(SixTap(outer, middle, inner), 5); });
  } else {
    // Rows are filtered across first and their unrounded sums then down. Rounding in between would
    // change the result.
    FilterDownwards<kColumns, kBlend>(
        src, src_stride, dst, dst_stride, height,
        [](const uint8_t* p) { return HorizontalTapSums<V>(p); },
        [](V outer, V middle, V inner) { return CentreOf(outer, middle, inner); });
  }
}

// The horizontal tap sums of one column in eight rows; rows from `count` on repeat the last.
SIMD_INLINE V128 ColumnTapSums(const uint8_t* p, ptrdiff_t stride, int count) {
  // Each row takes eight bytes of which six count; the two zero weights cancel the others. Two
  // rows share a vector.
  const V128 taps = {_mm_setr_epi8(1, -5, 20, 20, -5, 1, 0, 0, 1, -5, 20, 20, -5, 1, 0, 0)};
  const auto row = [=](int y) {
    return LoadBytes<8>(p - 2 + (y < count ? y : count - 1) * stride);
  };
  // Adds neighbouring words and packs two vectors into one. A row leaves two_rows as four words,
  // three partial sums and a zero; the first fold leaves two of them and the second leaves one,
  // with the rows still in order.
  const auto fold = [](V128 a, V128 b) {
    return Pack16(MulAddPairs16(a, V128::Splat16(1)), MulAddPairs16(b, V128::Splat16(1)));
  };
  const auto two_rows = [=](int y) { return MulAddPairs8(ZipLow64(row(y), row(y + 1)), taps); };
  return fold(fold(two_rows(0), two_rows(2)), fold(two_rows(4), two_rows(6)));
}

// One column with a row in each lane, which costs a fraction of a strip.
template <HalfPelPlane kPlane>
SIMD_INLINE void InterpolateColumn(const uint8_t* src, ptrdiff_t src_stride, uint8_t* dst,
                                   ptrdiff_t dst_stride, int height) {
  // The centre plane filters the sums downwards as well, so it needs two rows above the block and
  // three below: 21 rows for a height of 16.
  constexpr int kRowsAbove = kPlane == kPlaneCentre ? 2 : 0;
  const int rows = kPlane == kPlaneCentre ? height + 5 : height;
  // Both arrays have room for heights up to 24: the centre plane then has 29 rows, stored as four
  // groups of eight. The zeros matter when the last group below reads past the stored rows, as
  // with a height of 17; those lanes are never copied out.
  int16_t sums[32] = {};
  uint8_t samples[24];
  for (int y = 0; y < rows; y += 8) {
    // The last group may be short. Its spare lanes repeat the last row, so no row beyond it is
    // read.
    const uint8_t* top = src + (y - kRowsAbove) * src_stride;
    (y + 8 <= rows ? ColumnTapSums(top, src_stride, 8) : ColumnTapSums(top, src_stride, rows - y))
        .Store(sums + y);
  }
  for (int y = 0; y < height; y += 8) {
    // Entry 0 of `sums` is the row two above the block in the centre plane, so pair 0 is the outer
    // pair here, the reverse of TapSumsAlong.
    const auto pair = [&](int i) {
      return V128::Load(sums + y + i) + V128::Load(sums + y + 5 - i);
    };
    StoreBytes<8>(samples + y,
                  Narrow(kPlane == kPlaneCentre ? CentreOf(pair(0), pair(1), pair(2))
                                                : RoundShift16(V128::Load(sums + y), 5)));
  }
  // Only `height` samples are written, although they were computed in groups of eight.
  for (int y = 0; y < height; ++y) dst[y * dst_stride] = samples[y];
}

// The search asks for one column more than its block has.
template <HalfPelPlane kPlane>
void McHalfPel(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width,
               int height) {
  // A width of 17 becomes one column at 16 and a strip of 16. The vertical plane is left out
  // because InterpolateColumn starts from horizontal sums; its odd column is covered by the
  // overlapping strip of ForEachStrip.
  if (kPlane != kPlaneVertical && width % 4 == 1) {
    --width;
    InterpolateColumn<kPlane>(src + width, src_stride, dst + width, dst_stride, height);
  }
  ForEachStrip(width, [=]<int kColumns>(int x) {
    InterpolateStrip<kPlane, kColumns, Blend::kReplace>(src + x, src_stride, dst + x, dst_stride,
                                                        height);
  });
}

using StripFunc = void (*)(const uint8_t*, ptrdiff_t, uint8_t*, ptrdiff_t, int);

// By plane and width / 8.
template <Blend kBlend>
constexpr StripFunc kStrips[kHalfPelPlaneCount][3] = {
#define STRIPS_OF(plane)                                                    \
  {                                                                         \
    InterpolateStrip<plane, 4, kBlend>, InterpolateStrip<plane, 8, kBlend>, \
        InterpolateStrip<plane, 16, kBlend>                                 \
  }
    STRIPS_OF(kPlaneFull), STRIPS_OF(kPlaneHorizontal), STRIPS_OF(kPlaneVertical),
    STRIPS_OF(kPlaneCentre)
#undef STRIPS_OF
};

// Takes only the quarter-sample fraction from the vector, so `src` must already stand at the
// whole-sample position. Widths of 4, 8 and 16 select entries 0, 1 and 2 of kStrips.
inline void McLuma(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int mv_x,
                   int mv_y, int width, int height) {
  const int dx = mv_x & 3, dy = mv_y & 3;
  // A fraction of 3 lies nearer the next row or column, so the first plane is taken one row down
  // when dy is 3, and the second one column right when dx is 3.
  kStrips<Blend::kReplace>[kFirstPlaneOfFraction[4 * dy + dx]][width >> 3](
      src + (dy == 3 ? src_stride : 0), src_stride, dst, dst_stride, height);
  // With both fractions even the position lies on a plane and is finished. Otherwise the second
  // plane is averaged into what the first call wrote, so the order of the two calls matters.
  if (((dx | dy) & 1) == 0) return;
  kStrips<Blend::kAverage>[kSecondPlaneOfFraction[4 * dy + dx]][width >> 3](
      src + (dx == 3), src_stride, dst, dst_stride, height);
}

// Two rows a step.
template <int kWidth>
SIMD_INLINE void ChromaBilinear(const uint8_t* src, ptrdiff_t src_stride, uint8_t* dst,
                                ptrdiff_t dst_stride, int dx, int dy, int height) {
  // A whole-sample position is a plain copy, which reads neither the extra column nor the extra
  // row that the blend needs. Both paths write two rows a step, so height must be even.
  if ((dx | dy) == 0) {
    for (; height > 0; height -= 2, src += 2 * src_stride, dst += 2 * dst_stride) {
      std::memcpy(dst, src, kWidth);
      std::memcpy(dst + dst_stride, src + src_stride, kWidth);
    }
    return;
  }
  // Both bytes stay below 256, so one multiplication scales the pair.
  const int across = (8 - dx) | dx << 8;
  // For dx = 2 and dy = 4, `across` holds 6 and 2, and both weight vectors hold 24 and 8. The four
  // weights add up to 64, which the shift by 6 takes out. None exceeds 64, so they also fit signed
  // bytes.
  const V128 upper_weights = V128::Splat16(across * (8 - dy));
  const V128 lower_weights = V128::Splat16(across * dy);
  const auto pairs = [](const uint8_t* p) {
    return ZipLow8(LoadBytes<kWidth>(p), LoadBytes<kWidth>(p + 1));
  };
  const auto blend = [=](V128 upper, V128 lower) {
    return Narrow(
        RoundShift16(MulAddPairs8(upper, upper_weights) + MulAddPairs8(lower, lower_weights), 6));
  };
  // The lower row of one blend is the upper row of the next, so each row is loaded and interleaved
  // once.
  for (V128 row = pairs(src); height > 0; height -= 2, dst += 2 * dst_stride) {
    const V128 middle = pairs(src + src_stride);
    StoreBytes<kWidth>(dst, blend(row, middle));
    row = pairs(src += 2 * src_stride);
    StoreBytes<kWidth>(dst + dst_stride, blend(middle, row));
  }
}

inline void McChroma(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int mv_x,
                     int mv_y, int width, int height) {
  const int dx = mv_x & 7, dy = mv_y & 7;
  if (width == 8) return ChromaBilinear<8>(src, src_stride, dst, dst_stride, dx, dy, height);
  if (width == 4) return ChromaBilinear<4>(src, src_stride, dst, dst_stride, dx, dy, height);
  ChromaBilinear<2>(src, src_stride, dst, dst_stride, dx, dy, height);
}

SIMD_INLINE void PixelAvg(uint8_t* dst, int dst_stride, const uint8_t* a, int a_stride,
                          const uint8_t* b, int b_stride, int width, int height) {
  ForEachStrip(width, [=]<int kColumns>(int x) {
    const auto average_row = [=](ptrdiff_t y) {
      StoreBytes<kColumns>(dst + y * dst_stride + x,
                           AverageU8(LoadBytes<kColumns>(a + y * a_stride + x),
                                     LoadBytes<kColumns>(b + y * b_stride + x)));
    };
    for (int y = 0; y + 1 < height; y += 2) average_row(y), average_row(y + 1);
    if (height & 1) average_row(height - 1);
  });
}

// Finds the two planes whose average is the prediction for a vector, by the same rule as McLuma.
// The pointers lead into the caller's planes, which share one stride.
struct PlaneSources {
  PlaneSources(const uint8_t* const* planes, int stride, int mv_x, int mv_y) {
    const int dx = mv_x & 3, dy = mv_y & 3;
    // The shift rounds down and the mask gives the matching remainder, so negative vectors work:
    // -1 becomes column -1 and fraction 3.
    const int offset = (mv_x >> 2) + (mv_y >> 2) * stride;
    first = planes[kFirstPlaneOfFraction[4 * dy + dx]] + offset + (dy == 3 ? stride : 0);
    second = planes[kSecondPlaneOfFraction[4 * dy + dx]] + offset + (dx == 3);
    if (((dx | dy) & 1) == 0) second = first;
  }

  const uint8_t* first;
  const uint8_t* second;
};

// A plane averaged with itself is a copy, and one that costs no branch on the fraction.
inline void McLumaFromPlanes(uint8_t* dst, int dst_stride, const uint8_t* const* planes,
                             int plane_stride, int mv_x, int mv_y, int width, int height) {
  const PlaneSources from(planes, plane_stride, mv_x, mv_y);
  PixelAvg(dst, dst_stride, from.first, plane_stride, from.second, plane_stride, width, height);
}

// May return a pointer into a plane instead of filling `dst`, so the caller must go on with the
// returned pointer and the updated `*dst_stride` together. On entry `*dst_stride` is the stride of
// `dst`.
inline const uint8_t* McLumaRefFromPlanes(uint8_t* dst, int* dst_stride,
                                          const uint8_t* const* planes, int plane_stride, int mv_x,
                                          int mv_y, int width, int height) {
  const PlaneSources from(planes, plane_stride, mv_x, mv_y);
  if (((mv_x | mv_y) & 1) == 0) {
    *dst_stride = plane_stride;
    return from.first;
  }
  PixelAvg(dst, *dst_stride, from.first, plane_stride, from.second, plane_stride, width, height);
  return dst;
}

// Calls `group(x)` for a vector's worth of columns at a time; the last group may overlap.
template <typename Group>
SIMD_INLINE void ForEachGroup(int width, Group group) {
  // With eight words a vector and a width of 21 the groups start at 0, 8 and 13. The width must be
  // at least one vector, or the last group would start before column 0.
  for (ptrdiff_t x = 0; x < width - Widest::kWords; x += Widest::kWords) group(x);
  group(width - Widest::kWords);
}

// Builds all three half-sample planes row by row. The centre plane is filtered down first and
// across second, the other way round from InterpolateStrip; unrounded sums make both orders agree.
inline void HalfPelPlaneFilter(uint8_t* horizontal, uint8_t* vertical, uint8_t* centre,
                               const uint8_t* src, int stride, int width, int height,
                               int16_t* scratch) {
  using V = Widest;
  for (ptrdiff_t row = 0; height > 0; --height, row += stride) {
    // Covers columns -2 to width + 2, since the centre filter needs two sums to the left and three
    // to the right. `scratch` holds one row of width + 5 sums, and the vertical plane is written
    // in those margins too.
    ForEachGroup(width + 5, [=](ptrdiff_t x) {
      const V sums = TapSumsAlong<V>(src + row + x - 2, stride);
      sums.Store(scratch + x);
      StoreBytes<V::kWords>(vertical + row + x - 2, Narrow(RoundShift16(sums, 5)));
    });
    // Runs after the whole row of sums is stored, because each group reads five entries past its
    // own. Entry x of `scratch` belongs to column x - 2, so pair 0 is the outer one.
    ForEachGroup(width, [=](ptrdiff_t x) {
      const auto pair = [=](int i) {
        return V::Load(scratch + x + i) + V::Load(scratch + x + 5 - i);
      };
      StoreBytes<V::kWords>(centre + row + x, Narrow(CentreOf(pair(0), pair(1), pair(2))));
      StoreBytes<V::kWords>(horizontal + row + x,
                            Narrow(RoundShift16(HorizontalTapSums<V>(src + row + x), 5)));
    });
  }
}

inline void InstallInterpolation(SZuziMcKernels& table) {
  table.pfHalfPelHorizontal = McHalfPel<kPlaneHorizontal>;
  table.pfHalfPelVertical = McHalfPel<kPlaneVertical>;
  table.pfHalfPelCentre = McHalfPel<kPlaneCentre>;
  table.pfChromaCompensate = McChroma;
  table.pfLumaCompensate = McLuma;
  table.pfAverageBlocks = PixelAvg;
  table.pfBuildHalfPelPlanes = HalfPelPlaneFilter;
  table.pfLumaPredFromPlanes = McLumaFromPlanes;
  table.pfLumaRefFromPlanes = McLumaRefFromPlanes;
}

}  // namespace
}  // namespace h264::simd
