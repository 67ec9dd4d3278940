// Intra prediction, and the costs of its three simplest modes in one pass.
#pragma once

#include "h264/common/intra_directions.h"
#include "h264/common/kernel_table.h"
#include "h264/simd/families/hadamard.h"
#include "h264/simd/vectors.h"

namespace h264::simd {
namespace {

// The sum of absolute differences from zero is the plain sum. It covers the whole vector, so it
// counts on LoadBytes clearing the bytes after the first kCount.
template <int kCount>
SIMD_INLINE int SumOfTop(const uint8_t* recon, ptrdiff_t stride) {
  return Sum64(SadU8(LoadBytes<kCount>(recon - stride), V128::Zero()));
}

// The left neighbours are one stride apart in memory, so they are collected one by one.
template <int kCount>
SIMD_INLINE int SumOfLeft(const uint8_t* recon, ptrdiff_t stride) {
  int sum = 0;
  for (int y = 0; y < kCount; ++y) sum += recon[y * stride - 1];
  return sum;
}

// The mean of the 2 * kSize edge samples, rounded to nearest: (sum + 4) / 8 for a 4x4 block and
// (sum + 16) / 32 for 16x16. Both edges must exist.
template <int kSize>
SIMD_INLINE int LumaDc(const uint8_t* recon, ptrdiff_t stride) {
  const unsigned sum = SumOfTop<kSize>(recon, stride) + SumOfLeft<kSize>(recon, stride);
  return (sum + kSize) / (2 * kSize);
}

// A row of the upper and a row of the lower half of the chroma DC prediction, each twice.
SIMD_INLINE void ChromaDcRows(const uint8_t* recon, ptrdiff_t stride, V128 (&rows)[2]) {
  // Each 4x4 quarter has its own mean. The two on the main diagonal use the top and left samples
  // beside them; the upper right uses only the top and the lower left only the left, hence the
  // shifts by 3 and by 2.
  const int top0 = SumOfTop<4>(recon, stride), top1 = SumOfTop<4>(recon + 4, stride);
  const int left0 = SumOfLeft<4>(recon, stride), left1 = SumOfLeft<4>(recon + 4 * stride, stride);
  rows[0] = ZipLow32(V128::Splat8((top0 + left0 + 4) >> 3), V128::Splat8((top1 + 2) >> 2));
  rows[1] = ZipLow32(V128::Splat8((left1 + 2) >> 2), V128::Splat8((top1 + left1 + 4) >> 3));
}

// Predictions are stored without gaps, a row every 16 bytes, so one repeated row fills the 256
// bytes whatever the vector size.
SIMD_INLINE void Fill16x16(uint8_t* pred, V128 row) {
  for (int i = 0; i < 256; i += Widest::kBytes) Repeat<Widest>(row).Store(pred + i);
}

inline void PredictVertical16x16(uint8_t* pred, const uint8_t* recon, int stride) {
  Fill16x16(pred, V128::Load(recon - stride));
}

inline void PredictHorizontal16x16(uint8_t* pred, const uint8_t* recon, int stride) {
  for (ptrdiff_t y = 0; y < 16; ++y) V128::Splat8(recon[y * stride - 1]).Store(pred + 16 * y);
}

inline void PredictDc16x16(uint8_t* pred, const uint8_t* recon, int stride) {
  Fill16x16(pred, V128::Splat8(LumaDc<16>(recon, stride)));
}

inline void PredictChromaDc(uint8_t* pred, const uint8_t* recon, int stride) {
  V128 rows[2];
  ChromaDcRows(recon, stride, rows);
  // Each store writes two rows of eight, so the first two stores make the upper half and the last
  // two the lower half.
  for (int i = 0; i < 4; ++i) rows[i / 2].Store(pred + 16 * i);
}

// Luma at 16, chroma at 8. No value leaves 16 bits.
template <int kSize>
void PredictPlane(uint8_t* pred, const uint8_t* recon, int stride) {
  using V = Widest;
  // The slopes are measured around this index, 7 for luma and 3 for chroma. The sample at (x, y)
  // is (a + b * (x - kCentre) + c * (y - kCentre) + 16) >> 5, clipped to a byte.
  constexpr int kCentre = kSize / 2 - 1;
  constexpr int kSlopeScale = kSize == 16 ? 5 : 34;
  const uint8_t* top = recon - stride;
  const uint8_t* left = recon - 1;
  const V128 counting = {_mm_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7)};
  const V128 after = WidenLow(LoadBytes<kSize / 2>(top + kCentre + 1));
  const V128 before = WidenLow(LoadBytes<kSize / 2>(top - 1));
  // Samples right of the centre are weighted 1, 2, 3 and so on, those left of it -kSize / 2 up to
  // -1, beginning with the corner at top[-1]. For chroma the upper four lanes are zero, so their
  // weights do not count.
  const int horizontal = Sum32(Add32(MulAddPairs16(after, counting + V128::Splat16(1)),
                                     MulAddPairs16(before, counting - V128::Splat16(kSize / 2))));
  int vertical = 0;
  // The same sum down the left edge. In its last step kCentre - i is -1, which is again the
  // corner.
  for (ptrdiff_t i = 1; i <= kSize / 2; ++i) {
    vertical += i * (left[(kCentre + i) * stride] - left[(kCentre - i) * stride]);
  }
  const int a = 16 * (top[kSize - 1] + left[(kSize - 1) * stride]);
  const int b = (kSlopeScale * horizontal + 32) >> 6;
  const int c = (kSlopeScale * vertical + 32) >> 6;

  // Each half of a vector makes sixteen samples, eight from `first` and eight from `second`.
  constexpr int kRowsPerHalf = 16 / kSize;
  // The first eight samples of row 0, with the rounding term already in. Flat edges of 100 give a
  // = 3200 and no slope, and 3216 >> 5 is 100.
  const V128 start = V128::Splat16(a - kCentre * (b + c) + 16) + V128::Splat16(b) * counting;
  V first = V::Join(start, start + V128::Splat16(kRowsPerHalf * c));
  // The second eight samples continue the same row in luma, eight columns on, but are the next row
  // in chroma, one `c` on.
  const V to_second = V::Splat16(kSize == 16 ? 8 * b : c);
  // Moves every lane past all the rows that one vector holds: one per half for luma, two per half
  // for chroma.
  const V step = V::Splat16(V::kHalves * kRowsPerHalf * c);
  for (int i = 0; i < kSize * kSize; i += V::kBytes, first = first + step) {
    PackU8(first >> 5, (first + to_second) >> 5).Store(pred + i);
  }
}

#ifdef __SSSE3__
// The edge line from index -5 to 9 lies in one vector. Both filters run over all of it, and two
// shuffles pick the block's samples out of the results.
inline constexpr int kFirstEdgeIndex = -5;

// A byte shuffle in which an index of -1 produces zero.
struct EdgeShuffle {
  int8_t indices[16];
};

// Worked out at compile time. Each of the 16 samples belongs to either the two-tap or the
// three-tap filter and is -1 in the other's shuffle, so the two results can simply be combined
// with OR.
constexpr EdgeShuffle PickFromEdge(Intra4x4Mode mode, bool three_taps) {
  EdgeShuffle shuffle = {};
  for (int i = 0; i < 16; ++i) {
    const EdgeTap tap = DirectionalTap(mode, i & 3, i >> 2);
    shuffle.indices[i] = tap.three_taps == three_taps ? tap.first - kFirstEdgeIndex : -1;
  }
  return shuffle;
}

// Lays the edge out as one line: the left samples from the bottom up in bytes 1 to 4, the corner
// in byte 5 and the top from byte 6 on. Parts the mode does not use are not read and stay zero.
template <Intra4x4Mode kMode>
SIMD_INLINE V128 LoadEdge(const uint8_t* recon, ptrdiff_t stride) {
  constexpr int kTopCount = TopSamplesOf(kMode);
  V128 edge = V128::Zero();
  if constexpr (kTopCount > 0) {
    static constexpr EdgeShuffle kPlaceTop = [] {
      EdgeShuffle shuffle = {};
      for (int i = 0; i < 16; ++i) {
        // Positions past the last top sample repeat it, so taps that run over the end of the edge
        // still see a valid neighbour.
        const int x = i + kFirstEdgeIndex - 1;
        shuffle.indices[i] = x < 0 ? -1 : x < kTopCount ? x : kTopCount - 1;
      }
      return shuffle;
    }();
    edge = Shuffle8(LoadBytes<kTopCount>(recon - stride), V128::Load(&kPlaceTop));
  }
  if constexpr (UsesLeftSamples(kMode)) {
    const auto left = [=](int y) { return int64_t{recon[y * stride - 1]}; };
    // The corner is read only by modes that use both edges. The multiplication by 0x101 puts the
    // lowest left sample in bytes 0 and 1, repeating it at the other end of the line.
    const int64_t corner = kTopCount > 0 ? left(-1) : 0;
    edge = edge | V128{_mm_cvtsi64_si128(left(3) * 0x101 | left(2) << 16 | left(1) << 24 |
                                         left(0) << 32 | corner << 40)};
  }
  return edge;
}

// Shifting the edge by one and two bytes lines up each sample with its next two neighbours, so
// every possible two-tap and three-tap result is computed at once. For a = 0, b = 0, c = 1 the
// outer mean rounds up to 1 and is corrected to 0; without that the result would be 1 instead of
// (0 + 0 + 1 + 2) >> 2 = 0.
template <Intra4x4Mode kMode>
void PredictDirectional(uint8_t* pred, const uint8_t* recon, int stride) {
  static constexpr EdgeShuffle kFromTwoTaps = PickFromEdge(kMode, false);
  static constexpr EdgeShuffle kFromThreeTaps = PickFromEdge(kMode, true);
  const V128 a = LoadEdge<kMode>(recon, stride);
  const V128 b = {_mm_srli_si128(a.v, 1)};
  const V128 c = {_mm_srli_si128(a.v, 2)};
  // With the outer mean rounded down, the second mean gives (a + 2b + c + 2) >> 2 exactly.
  const V128 outer = Sub8(AverageU8(a, c), (a ^ c) & V128::Splat8(1));
  (Shuffle8(AverageU8(a, b), V128::Load(&kFromTwoTaps)) |
   Shuffle8(AverageU8(outer, b), V128::Load(&kFromThreeTaps)))
      .Store(pred);
}
#endif

struct TrioCosts {
  int32_t vertical, horizontal, dc;
};

// The transform is linear, so the source is transformed once and each prediction's transform is
// subtracted. The vertical and DC predictions have coefficients in their first row only.
template <int kColumns>
class TrioSatd {
 public:
  using Tile = HadamardTile<kColumns, 4>;
  using V = typename Tile::V;

  // Adds the four rows from `y` on of the columns from `x` on. `dc_row` is doubled.
  SIMD_INLINE void Add(const uint8_t* recon, ptrdiff_t recon_stride, const uint8_t* src,
                       ptrdiff_t src_stride, int x, int y, V dc_row) {
    // The tile has four rows, so LoadDoubled never uses its stride, and 0 will do. A horizontal
    // prediction is constant along a row, so its row is the left sample in every byte; it is read
    // from column -1 whatever `x` is.
    V rows[4], left[4];
    SIMD_UNROLL for (int i = 0; i < 4; ++i) {
      rows[i] = Tile::Row(src + (y + i) * src_stride + x, 0);
      left[i] = Tile::FirstStage(V::Splat8(recon[(y + i) * recon_stride - 1]));
    }
    HadamardButterflies(rows);
    HadamardButterflies(left);
    // Four equal rows leave nothing in transformed rows 1 to 3, so the vertical and DC predictions
    // share this part of the cost.
    const V rest = Tile::LastStage(rows[1]) + Tile::LastStage(rows[2]) + Tile::LastStage(rows[3]);
    const V top = Tile::Row(recon - recon_stride + x, 0);
    // The first transformed row of four equal rows is four times the row, hence the shift by 2.
    vertical_ = vertical_ + rest + Tile::LastStage(rows[0] - (top << 2));
    dc_ = dc_ + rest + Tile::LastStage(rows[0] - (Tile::FirstStage(dc_row) << 2));
    for (int i = 0; i < 4; ++i) horizontal_ = horizontal_ + Tile::LastStage(rows[i] - left[i]);
  }

  SIMD_INLINE TrioCosts Costs() const {
    return {Tile::Total(vertical_), Tile::Total(horizontal_), Tile::Total(dc_)};
  }

 private:
  // Every call of Add puts four values of at most 2040 in a lane, so eight calls reach 65280 and
  // still fit 16 bits. A 16x16 block on vectors of eight words makes exactly eight; a larger area
  // would need a new object.
  V vertical_ = V::Zero(), horizontal_ = V::Zero(), dc_ = V::Zero();
};

// The first of the cheapest.
struct ModeChoice {
  // The comparison is strict, so on equal costs the mode tried earlier stays. The order of the
  // calls is therefore part of the result.
  void Try(int32_t other_mode, int32_t other_cost) {
    if (other_cost < cost) *this = {other_mode, other_cost};
  }

  int32_t mode, cost;
};

// Each mode's cost is its SATD plus the charge the caller passes for it. The winner is written to
// `pred` as 16 bytes without gaps. Ties go to DC, then to horizontal.
inline int32_t IntraBestOfThree4x4Satd(const uint8_t* recon, int recon_stride, const uint8_t* src,
                                       int src_stride, uint8_t* pred, int32_t* mode,
                                       int32_t dc_cost, int32_t horizontal_cost,
                                       int32_t vertical_cost) {
  // One splat serves twice, as the doubled DC row for Add and as the finished prediction if DC
  // wins.
  const V128 dc = V128::Splat8(LumaDc<4>(recon, recon_stride));
  TrioSatd<4> trio;
  trio.Add(recon, recon_stride, src, src_stride, 0, 0, dc);
  const TrioCosts costs = trio.Costs();
  ModeChoice best = {kI4Dc, costs.dc + dc_cost};
  best.Try(kI4Horizontal, costs.horizontal + horizontal_cost);
  best.Try(kI4Vertical, costs.vertical + vertical_cost);
  if (best.mode == kI4Horizontal) {
    const auto row = [=](int y) {
      // The multiplication copies the byte into all four positions: 0x7f becomes 0x7f7f7f7f.
      return static_cast<int>(recon[y * recon_stride - 1] * 0x01010101u);
    };
    V128{_mm_setr_epi32(row(0), row(1), row(2), row(3))}.Store(pred);
  } else {
    (best.mode == kI4Dc ? dc : V128::Splat32(First32(LoadBytes<4>(recon - recon_stride))))
        .Store(pred);
  }
  *mode = best.mode;
  return best.cost;
}

inline TrioCosts SatdTrio16x16(const uint8_t* recon, int recon_stride, const uint8_t* src,
                               int src_stride, int dc) {
  TrioSatd<Widest::kWords> trio;
  for (int y = 0; y < 16; y += 4) {
    for (int x = 0; x < 16; x += Widest::kWords) {
      // `recon` stays at the block's corner, and Add applies `x` and `y` itself, because the
      // prediction edges do not move with the tile.
      trio.Add(recon, recon_stride, src, src_stride, x, y, Widest::Splat8(dc));
    }
  }
  return trio.Costs();
}

// Compares whole rows with the three predictions without building any of them in memory.
inline TrioCosts SadTrio16x16(const uint8_t* recon, int recon_stride, const uint8_t* src,
                              int src_stride, int dc) {
  using V = Widest;
  const V top = Repeat<V>(V128::Load(recon - recon_stride));
  const auto left = [=](ptrdiff_t y) { return V128::Splat8(recon[y * recon_stride - 1]); };
  V vertical = V::Zero(), horizontal = V::Zero(), flat = V::Zero();
#pragma GCC unroll 2
  for (ptrdiff_t y = 0; y < 16; y += V::kHalves) {
    const V rows = LoadRows<16, V>(src + y * src_stride, src_stride);
    vertical = Add32(vertical, SadU8(rows, top));
    // With two rows in a vector each half gets its own left sample. With one row both arguments of
    // Join are the same row.
    horizontal = Add32(horizontal, SadU8(rows, V::Join(left(y), left(y + V::kHalves - 1))));
    flat = Add32(flat, SadU8(rows, V::Splat8(dc)));
  }
  return {Sum64(vertical), Sum64(horizontal), Sum64(flat)};
}

// `kMeasure` supplies the three costs, as SATD or SAD, and the choice is the same for both. The
// mean is computed once, for the measurement and for the prediction. Vertical carries no charge
// for its mode and also wins ties.
template <auto kMeasure>
int32_t IntraBestOfThree16x16(const uint8_t* recon, int recon_stride, const uint8_t* src,
                              int src_stride, int32_t* mode, int32_t lambda, uint8_t* pred) {
  const int dc = LumaDc<16>(recon, recon_stride);
  const TrioCosts costs = kMeasure(recon, recon_stride, src, src_stride, dc);
  ModeChoice best = {kI16Vertical, costs.vertical};
  best.Try(kI16Horizontal, costs.horizontal + 2 * lambda);
  best.Try(kI16Dc, costs.dc + 2 * lambda);
  if (best.mode == kI16Horizontal) {
    PredictHorizontal16x16(pred, recon, recon_stride);
  } else {
    Fill16x16(pred, best.mode == kI16Dc ? V128::Splat8(dc) : V128::Load(recon - recon_stride));
  }
  *mode = best.mode;
  return best.cost;
}

inline int32_t IntraBestOfThreeChromaSatd(const uint8_t* cb_recon, int recon_stride,
                                          const uint8_t* cb_src, int src_stride, int32_t* mode,
                                          int32_t lambda, const uint8_t* cr_recon,
                                          const uint8_t* cr_src) {
  // Cb and Cr share one mode, so both planes are added into the same sums: four calls of Add, well
  // within the limit of a lane.
  TrioSatd<8> trio;
  for (int plane = 0; plane < 2; ++plane) {
    const uint8_t* recon = plane == 0 ? cb_recon : cr_recon;
    V128 dc_rows[2];
    ChromaDcRows(recon, recon_stride, dc_rows);
    // The DC prediction differs between the upper and the lower four rows, so each half passes its
    // own row.
    for (int half = 0; half < 2; ++half) {
      trio.Add(recon, recon_stride, plane == 0 ? cb_src : cr_src, src_stride, 0, 4 * half,
               dc_rows[half]);
    }
  }
  const TrioCosts costs = trio.Costs();
  ModeChoice best = {kChromaVertical, costs.vertical + 2 * lambda};
  best.Try(kChromaHorizontal, costs.horizontal + 2 * lambda);
  // DC carries no charge, but being tried last it loses a tie. Only the mode and its cost are
  // returned; no prediction is written.
  best.Try(kChromaDc, costs.dc);
  *mode = best.mode;
  return best.cost;
}

// Entries not assigned here keep what the table held. That includes the directional 4x4 modes when
// SSSE3 is not enabled, since PredictDirectional depends on its byte shuffle.
inline void InstallIntra(SZuziFuncPtrList& table) {
  table.pfPredI16[kI16Vertical] = PredictVertical16x16;
  table.pfPredI16[kI16Horizontal] = PredictHorizontal16x16;
  table.pfPredI16[kI16Dc] = PredictDc16x16;
  table.pfPredI16[kI16Plane] = PredictPlane<16>;
  table.pfPredChroma[kChromaDc] = PredictChromaDc;
  table.pfPredChroma[kChromaPlane] = PredictPlane<8>;
#ifdef __SSSE3__
  ForEachDirectionalMode(
      [&]<Intra4x4Mode kMode>() { table.pfPredI4[kMode] = PredictDirectional<kMode>; });
#endif
  table.pfIntraSatdTrio4x4 = IntraBestOfThree4x4Satd;
  table.pfIntraSatdTrio16x16 = IntraBestOfThree16x16<SatdTrio16x16>;
  table.pfIntraSadTrio16x16 = IntraBestOfThree16x16<SadTrio16x16>;
  table.pfIntraSatdTrioChroma = IntraBestOfThreeChromaSatd;
}

}  // namespace
}  // namespace h264::simd
