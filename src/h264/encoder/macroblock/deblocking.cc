/*
 * Smooths block edges by visiting macroblocks in increasing index order. For each it rates the
 * four segments of an edge, packs the ratings into one 32-bit word, and hands edges whose word is
 * not zero to the kernels. The order matters: a macroblock's left and top edges are filtered
 * together with neighbours that come earlier in the list, and their uiCodedBlocks must already be
 * current when the strength is computed. Samples are changed in place, so later edges see the
 * output of earlier ones.
 */
#include "h264/encoder/macroblock/deblocking.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>

#include "h264/common/standard_tables.h"
#include "h264/encoder/macroblock/prefetch.h"
#include "h264/encoder/macroblock/slice_coding.h"

namespace h264 {
namespace {

// The boundary strengths of an edge's four segments, one byte each, the first in the lowest.
using EdgeStrength = uint32_t;
// Multiplying by this copies a strength into all four bytes: 4 * 0x01010101 is 0x04040404.
constexpr EdgeStrength kEverySegment = 0x01010101;
constexpr EdgeStrength kIntraMbEdge = 4 * kEverySegment;
constexpr EdgeStrength kIntraInnerEdge = 3 * kEverySegment;

enum class Edges { kVertical, kHorizontal };

// A bit for each 4x4 luma block, in raster order, whose transform block has coefficients.
uint16_t FindCodedBlocks(const SZuziFuncPtrList& kernels, SMacroblock& mb) {
  if ((mb.uiCodedPattern & kPatternLuma) == 0) return 0;
  if (mb.bUse8x8) {
    // With the 8x8 transform a pattern bit stands for a whole quadrant, so all four of its 4x4
    // blocks are marked. Bit 2, for example, gives 0x00CC, which is blocks 2, 3, 6 and 7.
    const auto quadrant = [&](int bit, int blocks) { return mb.uiCodedPattern & bit ? blocks : 0; };
    return quadrant(1, 0x0033) | quadrant(2, 0x00CC) | quadrant(4, 0x3300) | quadrant(8, 0xCC00);
  }
  // Overwrites the counts with flags, so nothing after this point can read the real counts of this
  // macroblock.
  kernels.pfNonZeroToFlags(mb.pNzCounts);
  static_assert(std::endian::native == std::endian::little);
  uint64_t flags[2];
  std::memcpy(flags, mb.pNzCounts, sizeof flags);
  // Packs eight bytes of 0 or 1 into eight bits. The multiplication moves byte k from bit 8k to
  // bit 56 + k, and no two partial products meet, so no carry disturbs the result. Bytes 0 and 3
  // set give 0b1001. A byte above 1 would break this.
  const auto gather = [](uint64_t bytes) { return (bytes * 0x0102040810204080) >> 56; };
  return static_cast<uint16_t>(gather(flags[0]) | gather(flags[1]) << 8);
}

// 1 in each segment of column or row `line` whose block is in `blocks`.
template <Edges kEdges>
EdgeStrength SegmentsOf(uint32_t blocks, int line) {
  // The factor has bits 0, 7, 14 and 21, so bit i of the row also lands on bit 8i, and the mask
  // drops the other copies. A row of 0b0101 becomes 0x00010001.
  if (kEdges == Edges::kHorizontal)
    return ((blocks >> 4 * line & 0xF) * 0x00204081) & kEverySegment;
  const uint32_t column = blocks >> line & 0x1111;
  // The column's bits sit at 0, 4, 8 and 12. The first step moves the lower two rows up to bits 16
  // and 20; the second moves rows 1 and 3 on to bits 8 and 24. Rows 1 and 3 set, 0x1010, become
  // 0x01000100.
  const uint32_t halves = (column | column << 8) & 0x00110011;
  return (halves | halves << 4) & kEverySegment;
}

bool MovesAsOne(const SMacroblock& mb) { return (mb.uiKind & (kMbSkip | kMbInter16x16)) != 0; }

// Vectors are in quarter samples, so the limit is one whole sample in either direction. The OR
// exceeds 3 exactly when one of the differences does: 2 | 1 is 3 and passes as close, 4 | 0 does
// not.
bool FarApart(MotionVector a, MotionVector b) {
  return (std::abs(a.x - b.x) | std::abs(a.y - b.y)) > 3;
}

// Of the edge before column or row `line` of `mb`; `before` holds the blocks on its other side.
// Both are inter macroblocks, and all partitions of one share their reference.
template <Edges kEdges>
EdgeStrength InterEdgeStrength(const SMacroblock& before, const SMacroblock& mb, int line) {
  const int other = (line + 3) & 3;
  const EdgeStrength coded =
      SegmentsOf<kEdges>(mb.uiCodedBlocks, line) | SegmentsOf<kEdges>(before.uiCodedBlocks, other);
  EdgeStrength moved = 0;
  if (before.pRefOf8x8[0] != mb.pRefOf8x8[0]) {
    moved = kEverySegment;
  } else if (MovesAsOne(before) && MovesAsOne(mb)) {
    // With one vector per macroblock, motion can differ at the outer edge alone, and a single
    // comparison settles all four segments.
    moved = line == 0 && FarApart(before.pMotion[0], mb.pMotion[0]) ? kEverySegment : 0;
  } else {
    constexpr int kAcross = kEdges == Edges::kVertical ? 1 : 4;
    constexpr int kAlong = kEdges == Edges::kVertical ? 4 : 1;
    for (int i = 0; i < 4; ++i) {
      moved |= FarApart(before.pMotion[other * kAcross + i * kAlong],
                        mb.pMotion[line * kAcross + i * kAlong])
               << 8 * i;
    }
  }
  // A segment with coefficients on either side gets 2, one with differing motion alone gets 1. The
  // mask keeps the two from adding up to 3: coded 0x00000001 and moved 0x00000101 give 0x00000102.
  return coded << 1 | (moved & ~coded);
}

class Deblocker {
 public:
  Deblocker(const SCodingLayer& layer, const SZuziFuncPtrList& kernels,
            const SSliceHeaderFields& header)
      : layer_(layer), kernels_(kernels), header_(header) {}

  void Filter(int first_mb, int count) {
    if (header_.uiDisableDeblockingFilterIdc == kDeblockNowhere) return;
    for (SMacroblock& mb : layer_.pMbList.span().subspan(first_mb, count)) DeblockMacroblock(mb);
  }

 private:
  struct Thresholds {
    int alpha;
    int beta;
    const int8_t* tc0;  // by boundary strength

    // The filter needs sample differences below alpha and beta, which is impossible when one of
    // them is 0, so the kernel call can be spared.
    bool CanFilter() const { return alpha != 0 && beta != 0; }
  };

  // The offsets can push the index outside the tables, hence the clamping. Alpha and tc0 share one
  // index; beta has its own.
  Thresholds ThresholdsAt(int qp) const {
    const int index_a = std::clamp(qp + header_.iAlphaC0Offset, 0, kMaxQp);
    const int index_b = std::clamp(qp + header_.iBetaOffset, 0, kMaxQp);
    return {kDeblockAlpha[index_a], kDeblockBeta[index_b], kDeblockTc0[index_a]};
  }

  void DeblockMacroblock(SMacroblock& mb) {
    const auto corner = [&](int plane) { return EdgeStart<Edges::kVertical>(mb, plane, 0); };
    const uint8_t* const planes[3] = {corner(0), corner(1), corner(2)};
    PrefetchAhead(planes, layer_.iReconStride[0], layer_.iReconStride[1], mb.iColumn);
    // Must precede both FilterEdges calls, which read the mask. Intra macroblocks can go without,
    // because an edge that touches one gets a fixed strength.
    if (!IsIntra(mb.uiKind)) mb.uiCodedBlocks = FindCodedBlocks(kernels_, mb);
    const bool across_slices = header_.uiDisableDeblockingFilterIdc == kDeblockEverywhere;
    // When filtering crosses slices, the position in the picture decides whether a neighbour
    // exists; otherwise the macroblock's own neighbour flags do.
    const bool has_left = across_slices ? mb.iColumn > 0 : mb.uiNeighbours & kNeighbourLeft;
    const bool has_top = across_slices ? mb.iRow > 0 : mb.uiNeighbours & kNeighbourTop;
    // The standard filters vertical edges before horizontal ones, and the second pass works on
    // samples the first has changed. Swapping them would make the reconstruction differ from a
    // decoder's.
    FilterEdges<Edges::kVertical>(mb, has_left ? &mb - 1 : nullptr);
    FilterEdges<Edges::kHorizontal>(mb, has_top ? &mb - layer_.iLayerMbCols : nullptr);
  }

  template <Edges kEdges>
  void FilterEdges(const SMacroblock& mb, const SMacroblock* neighbour) const {
    const bool intra = IsIntra(mb.uiKind);
    if (neighbour != nullptr) {
      const EdgeStrength strength = intra || IsIntra(neighbour->uiKind)
                                        ? kIntraMbEdge
                                        : InterEdgeStrength<kEdges>(*neighbour, mb, 0);
      if (strength != 0) {
        // An outer edge uses the rounded-up mean of both QPs: 26 and 29 give 28. Chroma averages
        // the chroma QPs rather than converting the luma mean.
        FilterLuma<kEdges>(mb, 0, strength, (mb.uiQpY + neighbour->uiQpY + 1) >> 1);
        FilterChroma<kEdges>(mb, 0, strength, (mb.uiQpC + neighbour->uiQpC + 1) >> 1);
      }
    }
    // One vector and no coefficients mean strength 0 on all inner edges, so the loop would find
    // nothing to do.
    if (MovesAsOne(mb) && mb.uiCodedBlocks == 0) return;

    const int step = mb.bUse8x8 ? 2 : 1;
    for (int line = step; line < 4; line += step) {
      const EdgeStrength strength =
          intra ? kIntraInnerEdge : InterEdgeStrength<kEdges>(mb, mb, line);
      if (strength == 0) continue;
      FilterLuma<kEdges>(mb, line, strength, mb.uiQpY);
      if (line == 2) FilterChroma<kEdges>(mb, line, strength, mb.uiQpC);
    }
  }

  // The first sample after the edge.
  template <Edges kEdges>
  uint8_t* EdgeStart(const SMacroblock& mb, int plane, int line) const {
    const int size = plane == 0 ? kMbSize : kChromaMbSize;
    const int stride = layer_.iReconStride[plane];
    return layer_.pReconPlanes[plane] + size * (mb.iRow * stride + mb.iColumn) +
           line * (size / 4) * (kEdges == Edges::kVertical ? 1 : stride);
  }

  // In one store, so that a vector kernel can load the four at once without waiting.
  static void FillClipping(int8_t (&tc)[4], const Thresholds& limits, EdgeStrength strength,
                           int bias) {
    uint32_t packed = 0;
    for (int shift = 0; shift < 32; shift += 8) {
      // The mask suffices because strength 4 takes the strong path before reaching here. The cast
      // to uint8_t stops a negative table entry from spreading its sign bits into the other
      // segments.
      packed |= uint32_t{static_cast<uint8_t>(limits.tc0[strength >> shift & 3] + bias)} << shift;
    }
    std::memcpy(tc, &packed, sizeof tc);
  }

  template <Edges kEdges>
  void FilterLuma(const SMacroblock& mb, int line, EdgeStrength strength, int qp) const {
    constexpr bool kVertical = kEdges == Edges::kVertical;
    const Thresholds limits = ThresholdsAt(qp);
    if (!limits.CanFilter()) return;
    uint8_t* samples = EdgeStart<kEdges>(mb, 0, line);
    const int stride = layer_.iReconStride[0];
    if (strength == kIntraMbEdge) {
      return (kVertical ? kernels_.pfDeblockLumaStrongVerEdge
                        : kernels_.pfDeblockLumaStrongHorEdge)(samples, stride, limits.alpha,
                                                               limits.beta);
    }
    int8_t tc[4];
    FillClipping(tc, limits, strength, 0);
    (kVertical ? kernels_.pfDeblockLumaNormalVerEdge : kernels_.pfDeblockLumaNormalHorEdge)(
        samples, stride, limits.alpha, limits.beta, tc);
  }

  template <Edges kEdges>
  void FilterChroma(const SMacroblock& mb, int line, EdgeStrength strength, int qp) const {
    constexpr bool kVertical = kEdges == Edges::kVertical;
    const Thresholds limits = ThresholdsAt(qp);
    if (!limits.CanFilter()) return;
    uint8_t* cb = EdgeStart<kEdges>(mb, 1, line);
    uint8_t* cr = EdgeStart<kEdges>(mb, 2, line);
    const int stride = layer_.iReconStride[1];
    if (strength == kIntraMbEdge) {
      return (kVertical ? kernels_.pfDeblockChromaStrongVerEdge
                        : kernels_.pfDeblockChromaStrongHorEdge)(cb, cr, stride, limits.alpha,
                                                                 limits.beta);
    }
    int8_t tc[4];
    // Chroma clips at tc0 + 1, which the bias of 1 supplies.
    FillClipping(tc, limits, strength, 1);
    (kVertical ? kernels_.pfDeblockChromaNormalVerEdge : kernels_.pfDeblockChromaNormalHorEdge)(
        cb, cr, stride, limits.alpha, limits.beta, tc);
  }

  // Held by reference, so a Deblocker must not outlive the arguments it was built from.
  const SCodingLayer& layer_;
  const SZuziFuncPtrList& kernels_;
  const SSliceHeaderFields& header_;
};

}  // namespace

void DeblockLayerPicture(SZuziEncoderContext& ctx) {
  // All slices of a picture share their filter settings.
  const SCodingLayer& layer = *ctx.pCodingLayer;
  Deblocker(layer, *ctx.pFuncList, layer.ppSliceInLayer.front()->sHeader)
      .Filter(0, layer.sSliceSeg.iCountNumMb);
}

void DeblockSlice(const SCodingLayer& layer, const SZuziFuncPtrList& kernels,
                  const SSliceRecord& slice) {
  Deblocker(layer, kernels, slice.sHeader)
      .Filter(slice.sHeader.iFirstMbInSlice, slice.iSliceMbCount);
}

}  // namespace h264
