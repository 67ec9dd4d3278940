// The deblocking filters, on 16-bit lanes with one line across the edge in each. An edge is two
// groups of eight lines: its two halves for luma, its two planes for chroma. A wide vector takes
// both groups at once. Vertical edges are transposed on the way in and out.
#pragma once

#include "h264/common/kernel_table.h"
#include "h264/simd/vectors.h"

namespace h264::simd {
namespace {

// Names the direction in which the edge itself runs: across a horizontal edge neighbouring samples
// lie a stride apart, across a vertical one a single byte.
enum class Edge { kHorizontal, kVertical };

// The samples on both sides of the edge, counted away from it.
struct EdgeSamples {
  // Index 0 touches the edge; p lies above or to the left of it, q below or to the right. Entries
  // beyond the loaded depth are not set.
  Widest p[4], q[4];
};

// The lines that one vector holds; the second half's lie `apart` bytes after the first's.
template <Edge kEdge>
struct EdgeLines {
  using V = Widest;

  // Fetches at least `kDepth` samples on each side. A vertical edge takes two or four, so that
  // each line is a word of 4 or 8 bytes.
  template <int kDepth>
  SIMD_INLINE void Load(EdgeSamples& s) const {
    if constexpr (kEdge == Edge::kHorizontal) {
      SIMD_UNROLL for (int i = 0; i < kDepth; ++i) {
        s.p[i] = WidenLow(LoadHalves<8, V>(q0 - (i + 1) * stride, apart));
        s.q[i] = WidenLow(LoadHalves<8, V>(q0 + i * stride, apart));
      }
    } else {
      constexpr int kReach = kDepth <= 2 ? 2 : 4;
      V rows[8], columns[4];
      SIMD_UNROLL for (int y = 0; y < 8; ++y) {
        rows[y] = LoadHalves<2 * kReach, V>(q0 + y * stride - kReach, apart);
      }
      TransposeBytes8x8(rows, columns);
      // After the transposition each vector holds two neighbouring columns, the even one in its
      // low half. With a reach of 4, p[0] is column 3, the high half of columns[1], and q[0] is
      // column 4, the low half of columns[2].
      const auto column = [&](int x) {
        return x & 1 ? WidenHigh(columns[x / 2]) : WidenLow(columns[x / 2]);
      };
      SIMD_UNROLL for (int i = 0; i < kReach; ++i) {
        s.p[i] = column(kReach - 1 - i);
        s.q[i] = column(kReach + i);
      }
    }
  }

  // Clips to samples. A vertical edge writes back one unchanged column more on each side where that
  // makes whole words.
  template <int kDepth>
  SIMD_INLINE void Store(const EdgeSamples& s) const {
    if constexpr (kEdge == Edge::kHorizontal) {
      SIMD_UNROLL for (int i = 0; i < kDepth; ++i) {
        StoreHalves<8>(q0 - (i + 1) * stride, apart, PackU8(s.p[i], s.p[i]));
        StoreHalves<8>(q0 + i * stride, apart, PackU8(s.q[i], s.q[i]));
      }
    } else if constexpr (kDepth <= 2) {
      // Writes p1, p0, q0 and q1 even at depth 1, so the caller must have loaded two samples on
      // each side.
      V rows[2];
      ToRows(s.p[1], s.p[0], s.q[0], s.q[1], rows);
      SIMD_UNROLL for (int y = 0; y < 8; y += 2) {
        const V two = y & 2 ? ZipHigh64(rows[y / 4], rows[y / 4]) : rows[y / 4];
        StoreHalves<4>(q0 + y * stride - 2, apart, two);
        StoreHalves<4>(q0 + (y + 1) * stride - 2, apart, ShiftRightU64(two, 32));
      }
    } else {
      // Writes all eight columns, p3 to q3, so the outermost samples must be valid although the
      // filter leaves them alone.
      V left[2], right[2];
      ToRows(s.p[3], s.p[2], s.p[1], s.p[0], left);
      ToRows(s.q[0], s.q[1], s.q[2], s.q[3], right);
      SIMD_UNROLL for (int y = 0; y < 8; y += 2) {
        const V two =
            y & 2 ? ZipHigh32(left[y / 4], right[y / 4]) : ZipLow32(left[y / 4], right[y / 4]);
        StoreHalves<8>(q0 + y * stride - 4, apart, two);
        StoreHalves<8>(q0 + (y + 1) * stride - 4, apart, ZipHigh64(two, two));
      }
    }
  }

  // From four columns to eight rows of four bytes.
  SIMD_INLINE static void ToRows(V a, V b, V c, V d, V (&rows)[2]) {
    const V ac = PackU8(a, c), bd = PackU8(b, d);
    rows[0] = ZipLow16(ZipLow8(ac, bd), ZipHigh8(ac, bd));
    rows[1] = ZipHigh16(ZipLow8(ac, bd), ZipHigh8(ac, bd));
  }

  uint8_t* q0;
  ptrdiff_t stride;
  // Signed, because the second chroma plane may lie before the first in memory.
  ptrdiff_t apart;
};

// Strict comparison: a difference equal to the limit fails. The result is a mask per lane, all
// ones or zero.
SIMD_INLINE Widest IsCloserThan(int limit, Widest a, Widest b) {
  return Widest::Splat16(limit) > Abs16(a - b);
}

SIMD_INLINE Widest NeedsFilter(const EdgeSamples& s, int alpha, int beta) {
  // Taking the larger of the two inner steps lets one comparison check both against beta.
  return IsCloserThan(alpha, s.p[0], s.q[0]) &
         (Widest::Splat16(beta) > Max16(Abs16(s.p[1] - s.p[0]), Abs16(s.q[1] - s.q[0])));
}

// The limit must not be negative, or the two bounds would cross. A limit of 0 forces the result to
// 0, which is how callers switch off single lanes.
SIMD_INLINE Widest ClampToLimit(Widest value, Widest limit) {
  return Min16(Max16(value, Widest::Zero() - limit), limit);
}

// With p1 = p0 = 60 and q0 = q1 = 68 this gives (8 * 4 + 60 - 68) / 8 = 3, which moves the edge
// samples to 63 and 65 if the limit allows it.
SIMD_INLINE Widest EdgeDelta(const EdgeSamples& s) {
  return RoundShift16(((s.q[0] - s.p[0]) << 2) + s.p[1] - s.q[1], 3);
}

// The results may leave the sample range; Store clips them when it packs the lanes into bytes.
SIMD_INLINE void MoveEdgeSamples(EdgeSamples& s, Widest delta) {
  s.p[0] = s.p[0] + delta;
  s.q[0] = s.q[0] - delta;
}

// What the strong filters do to the sample next to the edge where they change no other.
SIMD_INLINE Widest SmoothedEdgeSample(const Widest (&side)[4], const Widest (&other)[4]) {
  return RoundShift16(side[1] + side[1] + side[0] + other[1], 2);
}

template <Edge kEdge>
SIMD_INLINE void FilterLumaNormal(EdgeLines<kEdge> lines, int alpha, int beta, Widest tc0) {
  EdgeSamples s;
  lines.template Load<3>(s);
  // A limit of -1 marks lines that must stay as they are. A limit of 0 still filters, because
  // smooth sides can raise it below.
  const Widest filtered = NeedsFilter(s, alpha, beta) & (tc0 > Widest::Splat16(-1));
  if (ByteMask(filtered) == 0) return;
  // Has to be computed before the second samples are filtered, since it depends on the old p1 and
  // q1.
  const Widest delta = EdgeDelta(s);
  const Widest middle = AverageU16(s.p[0], s.q[0]);
  Widest tc = tc0;
  // Runs once for each side. It moves the second sample by at most tc0 where that side is smooth,
  // and widens the limit for the edge samples there: tc0 = 2 becomes 4 when both sides are smooth.
  const auto filter_second_sample = [&](Widest(&side)[4]) {
    const Widest smooth = IsCloserThan(beta, side[2], side[0]);
    const Widest change = ((side[2] + middle) >> 1) - side[1];
    side[1] = side[1] + ClampToLimit(change, tc0 & smooth & filtered);
    tc = tc - smooth;  // A set mask is -1.
  };
  filter_second_sample(s.p);
  filter_second_sample(s.q);
  // The mask is needed again because the limit has grown: a line marked -1 with two smooth sides
  // has reached 1 by now.
  MoveEdgeSamples(s, ClampToLimit(delta, tc & filtered));
  lines.template Store<2>(s);
}

template <Edge kEdge>
SIMD_INLINE void FilterLumaStrong(EdgeLines<kEdge> lines, int alpha, int beta) {
  EdgeSamples s;
  lines.template Load<4>(s);
  const Widest filtered = NeedsFilter(s, alpha, beta);
  if (ByteMask(filtered) == 0) return;
  // Only a small step across the edge permits the long filter. With alpha = 40 the limit is 12, so
  // p0 and q0 may differ by at most 11.
  const Widest small_step = filtered & IsCloserThan((alpha >> 2) + 2, s.p[0], s.q[0]);
  // Results go to a separate record, because the second side must still see the unfiltered samples
  // of the first. Each side decides for itself whether three samples change or just the one at the
  // edge.
  const auto filter_side = [&](const Widest(&in)[4], const Widest(&other)[4], Widest(&out)[4]) {
    const Widest three = small_step & IsCloserThan(beta, in[2], in[0]);
    const Widest inner = in[1] + in[0] + other[0];
    // The shared sums build the long filters: for the p side out[0] is (p2 + 2 * p1 + 2 * p0 + 2 *
    // q0 + q1) / 8, rounded, and out[1] is (p2 + p1 + p0 + q0) / 4.
    const Widest four = inner + in[2];
    out[0] = Select(three, RoundShift16(four + inner + other[1], 3),
                    Select(filtered, SmoothedEdgeSample(in, other), in[0]));
    out[1] = Select(three, RoundShift16(four, 2), in[1]);
    out[2] = Select(three, RoundShift16(((in[3] + in[2]) << 1) + four, 3), in[2]);
    // Unchanged, but a vertical edge writes it back with the rest of its 8-byte line.
    out[3] = in[3];
  };
  EdgeSamples out;
  filter_side(s.p, s.q, out.p);
  filter_side(s.q, s.p, out.q);
  lines.template Store<3>(out);
}

template <Edge kEdge>
SIMD_INLINE void FilterChromaNormal(EdgeLines<kEdge> lines, int alpha, int beta, Widest tc) {
  EdgeSamples s;
  lines.template Load<2>(s);
  // Only the edge samples move. Negative limits are raised to 0 first, since ClampToLimit cannot
  // take them, and so leave their lines unchanged.
  MoveEdgeSamples(
      s, ClampToLimit(EdgeDelta(s), Max16(tc, Widest::Zero()) & NeedsFilter(s, alpha, beta)));
  lines.template Store<1>(s);
}

template <Edge kEdge>
SIMD_INLINE void FilterChromaStrong(EdgeLines<kEdge> lines, int alpha, int beta) {
  EdgeSamples s;
  lines.template Load<2>(s);
  const Widest filtered = NeedsFilter(s, alpha, beta);
  const Widest p0 = SmoothedEdgeSample(s.p, s.q), q0 = SmoothedEdgeSample(s.q, s.p);
  // Lanes that fail the test keep their old value and are written back with it.
  s.p[0] = Select(filtered, p0, s.p[0]);
  s.q[0] = Select(filtered, q0, s.q[0]);
  lines.template Store<1>(s);
}

// Each of the four limits in two lanes.
SIMD_INLINE V128 LoadLimitPairs(const int8_t* tc) {
  const V128 bytes = LoadBytes<4>(tc);
  // Doubling each byte and shifting the 16-bit lane right by 8 extends the sign, so that a limit
  // of -1 stays -1.
  const V128 words = ZipLow8(bytes, bytes) >> 8;
  return ZipLow16(words, words);
}

template <Edge kEdge>
SIMD_INLINE EdgeLines<kEdge> LumaLines(uint8_t* q0, ptrdiff_t stride, int group) {
  // The second half of a horizontal edge starts 8 samples to the right, that of a vertical edge 8
  // rows down.
  const ptrdiff_t apart = kEdge == Edge::kHorizontal ? 8 : 8 * stride;
  return {q0 + group * apart, stride, apart};
}

template <Edge kEdge>
SIMD_INLINE EdgeLines<kEdge> ChromaLines(uint8_t* cb, uint8_t* cr, ptrdiff_t stride, int group) {
  // The distance is taken between integers, as subtracting pointers into separate planes is
  // undefined. A wide vector starts at cb and reaches cr through `apart`.
  return {group == 0 ? cb : cr, stride,
          reinterpret_cast<intptr_t>(cr) - reinterpret_cast<intptr_t>(cb)};
}

template <Edge kEdge>
void DeblockLuma(uint8_t* q0, int stride, int alpha, int beta, const int8_t* tc) {
  const V128 pairs = LoadLimitPairs(tc);
  // Each limit governs four luma lines: {1, 2, 3, -1} becomes 1 1 1 1 2 2 2 2 for the first group
  // and 3 3 3 3 -1 -1 -1 -1 for the second.
  const V128 limits[2] = {ZipLow32(pairs, pairs), ZipHigh32(pairs, pairs)};
  // A vector with one half makes two passes, one with two halves a single pass, in which Join
  // supplies the limits of both groups.
  for (int group = 0; group < 2; group += Widest::kHalves) {
    FilterLumaNormal(LumaLines<kEdge>(q0, stride, group), alpha, beta,
                     Widest::Join(limits[group], limits[1]));
  }
}

template <Edge kEdge>
void DeblockLumaStrong(uint8_t* q0, int stride, int alpha, int beta) {
  for (int group = 0; group < 2; group += Widest::kHalves) {
    FilterLumaStrong(LumaLines<kEdge>(q0, stride, group), alpha, beta);
  }
}

template <Edge kEdge>
void DeblockChroma(uint8_t* cb, uint8_t* cr, int stride, int alpha, int beta, const int8_t* tc) {
  // Both planes use the same limits, and each limit governs two chroma lines.
  const Widest limits = Repeat<Widest>(LoadLimitPairs(tc));
  for (int group = 0; group < 2; group += Widest::kHalves) {
    FilterChromaNormal(ChromaLines<kEdge>(cb, cr, stride, group), alpha, beta, limits);
  }
}

template <Edge kEdge>
void DeblockChromaStrong(uint8_t* cb, uint8_t* cr, int stride, int alpha, int beta) {
  for (int group = 0; group < 2; group += Widest::kHalves) {
    FilterChromaStrong(ChromaLines<kEdge>(cb, cr, stride, group), alpha, beta);
  }
}

inline void InstallDeblocking(SZuziFuncPtrList& table) {
  table.pfDeblockLumaNormalHorEdge = DeblockLuma<Edge::kHorizontal>;
  table.pfDeblockLumaStrongHorEdge = DeblockLumaStrong<Edge::kHorizontal>;
  table.pfDeblockLumaNormalVerEdge = DeblockLuma<Edge::kVertical>;
  table.pfDeblockLumaStrongVerEdge = DeblockLumaStrong<Edge::kVertical>;
  table.pfDeblockChromaNormalHorEdge = DeblockChroma<Edge::kHorizontal>;
  table.pfDeblockChromaStrongHorEdge = DeblockChromaStrong<Edge::kHorizontal>;
  table.pfDeblockChromaNormalVerEdge = DeblockChroma<Edge::kVertical>;
  table.pfDeblockChromaStrongVerEdge = DeblockChromaStrong<Edge::kVertical>;
}

}  // namespace
}  // namespace h264::simd
