// Prediction with weights and offsets, from interleaved chroma, and the cache hints that go with
// it.
#pragma once

#include "h264/simd/uninstalled/plane_view.h"

namespace h264::uninstalled {

// `weight` / 64 of `a` and the rest of `b`, rounded and clipped.
void WeightedAverage(Destination dst, Source a, Source b, Size size, int weight);

// clip(((sample * scale + half) >> shift) + offset), where `half` rounds the shift.
struct ExplicitWeight {
  int scale, shift, offset;
};
void ApplyWeight(Destination dst, Source src, Size size, ExplicitWeight weight);

// Saturating; a negative offset subtracts.
void AddOffset(Destination dst, Source src, Size size, int offset);

// Eighth-sample prediction of both components from a plane of Cb, Cr pairs. The whole vector is
// applied.
void CompensateInterleavedChroma(Destination cb, Destination cr, Source pairs, int mv_x, int mv_y,
                                 Size size);

// Four successive macroblock columns together hint all rows of the macroblocks 64 bytes further on.
void PrefetchSourceRows(Source luma, Source chroma, int mb_column, bool chroma422);
// Hints eight rows 64 bytes further on: the upper eight of a macroblock at parity 1, else the
// lower.
void PrefetchReferenceRows(Source reference, int parity);

}  // namespace h264::uninstalled
