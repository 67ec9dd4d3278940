/*
 * Computes predicted samples one position at a time, and separately issues cache hints for rows 64
 * bytes further right. The sample functions share ForEachPosition and keep no state; where a
 * result can leave the sample range, ClipSample brings it back.
 */
#include "h264/simd/uninstalled/weighted_prediction.h"

#include "h264/common/sample.h"

namespace h264::uninstalled {
namespace {

void PrefetchRows(Source plane, int first_row, int count) {
  constexpr int kBytesAhead = 64;
  for (int y = first_row; y < first_row + count; ++y) {
    __builtin_prefetch(plane.origin + y * plane.stride + kBytesAhead);
  }
}

}  // namespace

void WeightedAverage(Destination dst, Source a, Source b, Size size, int weight) {
  ForEachPosition(size, [=](int x, int y) {
    // The two weights sum to 64 and 32 rounds the shift. A weight outside 0 to 64 can overshoot:
    // 100 and 50 at weight 80 give (8000 - 800 + 32) >> 6 = 113.
    dst(x, y) = ClipSample((a(x, y) * weight + b(x, y) * (64 - weight) + 32) >> 6);
  });
}

void ApplyWeight(Destination dst, Source src, Size size, ExplicitWeight weight) {
  // Halving after the shift gives 0 for shift 0, where 1 << (shift - 1) would be undefined.
  const int half = (1 << weight.shift) / 2;
  ForEachPosition(size, [=](int x, int y) {
    dst(x, y) = ClipSample(((src(x, y) * weight.scale + half) >> weight.shift) + weight.offset);
  });
}

void AddOffset(Destination dst, Source src, Size size, int offset) {
  ApplyWeight(dst, src, size, {.scale = 1, .shift = 0, .offset = offset});
}

void CompensateInterleavedChroma(Destination cb, Destination cr, Source pairs, int mv_x, int mv_y,
                                 Size size) {
  // The shift rounds down and the mask stays positive, so -3 becomes whole step -1 and fraction 5.
  const Source src = pairs.At(2 * (mv_x >> 3), mv_y >> 3);
  const int dx = mv_x & 7, dy = mv_y & 7;
  const auto across = [=](int x, int y) { return (8 - dx) * src(x, y) + dx * src(x + 2, y); };
  // Reads one pair and one row beyond the block even at fraction 0. The weights sum to 64, so
  // nothing needs clipping.
  const auto blend = [=](int x, int y) {
    return static_cast<uint8_t>(((8 - dy) * across(x, y) + dy * across(x, y + 1) + 32) >> 6);
  };
  ForEachPosition(size, [=](int x, int y) {
    cb(x, y) = blend(2 * x, y);
    cr(x, y) = blend(2 * x + 1, y);
  });
}

void PrefetchSourceRows(Source luma, Source chroma, int mb_column, bool chroma422) {
  // Column 5 hints luma rows 4 to 7.
  PrefetchRows(luma, 4 * (mb_column % 4), 4);
  PrefetchRows(chroma, 2 * (mb_column % 4), chroma422 ? 4 : 2);
}

void PrefetchReferenceRows(Source reference, int parity) {
  PrefetchRows(reference, parity == 0 ? 8 : 0, 8);
}

}  // namespace h264::uninstalled
