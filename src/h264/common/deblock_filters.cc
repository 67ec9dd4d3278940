/*
 * Smooths the samples on both sides of a block edge, in place. Each kernel walks along the edge,
 * sixteen lines for luma and eight in each chroma plane, and LineAt gives it a view of the samples
 * across the edge at that point. The same arithmetic therefore serves both edge directions. Every
 * line is tested on its own; the normal filters then limit their changes by `tc`, while the strong
 * ones replace samples with weighted averages.
 */
#include "h264/common/deblock_filters.h"

#include <cstdlib>

#include "h264/common/sample.h"

namespace h264 {
namespace {

// The samples of one line on one side of an edge, counted away from it.
struct Side {
  // A Side is a view: copying it copies no samples, and writes reach the picture even through a
  // const Side. The step is negative on the p side. For a horizontal edge with stride 32, p[1] is
  // at q0 - 64.
  uint8_t& operator[](int distance) const { return nearest[distance * step]; }

  uint8_t* nearest;
  int step;
};

struct Line {
  Line(uint8_t* q0, int across) : p{q0 - across, -across}, q{q0, across} {}

  // A step this small is a coding artefact and not an edge of the picture.
  bool NeedsFilter(int alpha, int beta) const {
    // The comparisons are strict, so an alpha or beta of 0 turns filtering off.
    return std::abs(p[0] - q[0]) < alpha && std::abs(p[1] - p[0]) < beta &&
           std::abs(q[1] - q[0]) < beta;
  }

  // With p samples of 60 and q samples of 68 this is (32 - 8 + 4) >> 3 = 3, which moves p0 up to
  // 63 and q0 down to 65 if the limit allows.
  int EdgeDelta() const { return ((q[0] - p[0]) * 4 + p[1] - q[1] + 4) >> 3; }

  void MoveEdgeSamples(int delta, int limit) const {
    // `limit` must not be negative, or the clamp bounds would be reversed. The callers skip such
    // lines beforehand.
    delta = std::clamp(delta, -limit, limit);
    p[0] = ClipSample(p[0] + delta);
    q[0] = ClipSample(q[0] - delta);
  }

  Side p, q;
};

bool IsSmooth(Side side, int beta) { return std::abs(side[2] - side[0]) < beta; }

void FilterLumaNormal(Line line, int beta, int tc0) {
  // Must be taken before the loop, which changes the p[1] and q[1] that it depends on.
  const int delta = line.EdgeDelta();
  const int middle = AverageSamples(line.p[0], line.q[0]);
  int tc = tc0;
  for (const Side side : {line.p, line.q}) {
    if (!IsSmooth(side, beta)) continue;
    // With side[2] and side[1] at 60, a middle of 64 and tc0 = 1, the change of 2 is cut to 1. A
    // tc0 of 0 changes nothing here, yet each smooth side still widens the limit for the edge
    // samples by one.
    side[1] += std::clamp((side[2] + middle - 2 * side[1]) >> 1, -tc0, tc0);
    ++tc;
  }
  line.MoveEdgeSamples(delta, tc);
}

// `other0` and `other1` are the unfiltered samples across the edge.
void FilterSideStrong(Side side, int other0, int other1, bool three_samples) {
  if (!three_samples) {
    side[0] = static_cast<uint8_t>((2 * side[1] + side[0] + other1 + 2) >> 2);
    return;
  }
  // Summed before any write, since all three results need the old samples; side[2] is written last
  // for the same reason. With 60 on this side and 68 across, inner is 188 and the samples become
  // 63, 62 and 61.
  const int inner = side[1] + side[0] + other0;
  side[0] = static_cast<uint8_t>((side[2] + 2 * inner + other1 + 4) >> 3);
  side[1] = static_cast<uint8_t>((side[2] + inner + 2) >> 2);
  side[2] = static_cast<uint8_t>((2 * side[3] + 3 * side[2] + inner + 4) >> 3);
}

void FilterStrong(Line line, bool three_of_p, bool three_of_q) {
  // Filtering the p side overwrites these two, and the q side needs their old values.
  const int p0 = line.p[0];
  const int p1 = line.p[1];
  FilterSideStrong(line.p, line.q[0], line.q[1], three_of_p);
  FilterSideStrong(line.q, p0, p1, three_of_q);
}

enum class Edge { kHorizontal, kVertical };

template <Edge kEdge>
Line LineAt(uint8_t* q0, int stride, int index) {
  return kEdge == Edge::kHorizontal ? Line(q0 + index, stride) : Line(q0 + index * stride, 1);
}

template <Edge kEdge>
void DeblockLumaBsLt4_c(uint8_t* q0, int stride, int alpha, int beta, const int8_t* tc) {
  for (int i = 0; i < 16; ++i) {
    const Line line = LineAt<kEdge>(q0, stride, i);
    // A tc0 of 0 still filters luma, unlike chroma, where the value must be above 0.
    if (tc[i / 4] >= 0 && line.NeedsFilter(alpha, beta)) FilterLumaNormal(line, beta, tc[i / 4]);
  }
}

template <Edge kEdge>
void DeblockLumaBs4_c(uint8_t* q0, int stride, int alpha, int beta) {
  for (int i = 0; i < 16; ++i) {
    const Line line = LineAt<kEdge>(q0, stride, i);
    if (!line.NeedsFilter(alpha, beta)) continue;
    // An alpha of 40 gives a bound of 12: a step of 11 may change three samples per side, a step
    // of 12 only the nearest one.
    const bool small_step = std::abs(line.p[0] - line.q[0]) < (alpha >> 2) + 2;
    FilterStrong(line, small_step && IsSmooth(line.p, beta), small_step && IsSmooth(line.q, beta));
  }
}

template <Edge kEdge>
void DeblockChromaBsLt4_c(uint8_t* cb_q0, uint8_t* cr_q0, int stride, int alpha, int beta,
                          const int8_t* tc) {
  for (uint8_t* q0 : {cb_q0, cr_q0}) {
    for (int i = 0; i < 8; ++i) {
      const Line line = LineAt<kEdge>(q0, stride, i);
      // Each `tc` value covers two chroma lines, and both planes use the same four values.
      if (tc[i / 2] > 0 && line.NeedsFilter(alpha, beta)) {
        line.MoveEdgeSamples(line.EdgeDelta(), tc[i / 2]);
      }
    }
  }
}

template <Edge kEdge>
void DeblockChromaBs4_c(uint8_t* cb_q0, uint8_t* cr_q0, int stride, int alpha, int beta) {
  for (uint8_t* q0 : {cb_q0, cr_q0}) {
    for (int i = 0; i < 8; ++i) {
      const Line line = LineAt<kEdge>(q0, stride, i);
      if (line.NeedsFilter(alpha, beta)) FilterStrong(line, false, false);
    }
  }
}

void NormaliseNonZeroFlags_c(uint8_t* counts) {
  constexpr int kBlocksPerMacroblock = 24;
  for (int i = 0; i < kBlocksPerMacroblock; ++i) counts[i] = counts[i] != 0;
}

}  // namespace

void InitDeblockKernels(SZuziFuncPtrList& table) {
  table.pfDeblockLumaNormalHorEdge = DeblockLumaBsLt4_c<Edge::kHorizontal>;
  table.pfDeblockLumaStrongHorEdge = DeblockLumaBs4_c<Edge::kHorizontal>;
  table.pfDeblockLumaNormalVerEdge = DeblockLumaBsLt4_c<Edge::kVertical>;
  table.pfDeblockLumaStrongVerEdge = DeblockLumaBs4_c<Edge::kVertical>;
  table.pfDeblockChromaNormalHorEdge = DeblockChromaBsLt4_c<Edge::kHorizontal>;
  table.pfDeblockChromaStrongHorEdge = DeblockChromaBs4_c<Edge::kHorizontal>;
  table.pfDeblockChromaNormalVerEdge = DeblockChromaBsLt4_c<Edge::kVertical>;
  table.pfDeblockChromaStrongVerEdge = DeblockChromaBs4_c<Edge::kVertical>;
  table.pfNonZeroToFlags = NormaliseNonZeroFlags_c;
}

}  // namespace h264
