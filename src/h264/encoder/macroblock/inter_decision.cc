/*
 * Decides P-slice macroblocks by trying cheap answers first: skip, then a 16x16 search, then intra
 * against finer partitions, and finally coding the winner. md.iCostLuma carries the luma cost that
 * the next candidate has to beat, so the order of the steps is part of the result. The
 * enhancement-layer entry also consults the co-located macroblock below, for a starting vector or
 * as a hint that motion search is not worthwhile. Both entries share FinishInterMb for the closing
 * stages.
 */
#include "h264/encoder/macroblock/inter_decision.h"

#include <algorithm>

#include "h264/encoder/macroblock/intra_decision.h"
#include "h264/encoder/macroblock/partition_search.h"
#include "h264/encoder/macroblock/residual.h"
#include "h264/encoder/macroblock/skip_decision.h"
#include "h264/encoder/motion/mv_prediction.h"

namespace h264 {
namespace {

constexpr int kAllNeighbours =
    kNeighbourLeft | kNeighbourTop | kNeighbourTopRight | kNeighbourTopLeft;
// In the fast decision, a searched vector replaces an accepted skip that costs this much more.
constexpr double kSkipMargin = 1.002;

// The bits of `uiNeighbours` that belong to skipped macroblocks.
int SkippedNeighbours(const SMacroblock& mb, int mb_cols) {
  // The availability bit is tested first, so that a neighbour outside the list is not
  // dereferenced.
  const auto skipped = [&](MbNeighbour side, int distance) {
    return (mb.uiNeighbours & side) != 0 && (&mb - distance)->uiKind == kMbSkip ? side : 0;
  };
  return skipped(kNeighbourLeft, 1) | skipped(kNeighbourTop, mb_cols) |
         skipped(kNeighbourTopRight, mb_cols - 1) | skipped(kNeighbourTopLeft, mb_cols + 1);
}

// At the highest QP only skipping saves any more bits, so it is taken unless it is twice as bad.
bool SkipAtHighestQp(SMbDecision& md, SMacroblock& mb) {
  // With a luma cost of 500, a skip costing 1000 is still taken and one costing 1001 is refused. A
  // negative skip cost rules the skip out.
  if (md.iSkipLumaCost < 0 || mb.uiQpY < kMaxQp || md.param.iMaxQp < kMaxQp || md.bIntraSlice ||
      2 * md.iCostLuma < md.iSkipLumaCost) {
    return false;
  }
  // The search may have left another reference selected, and the skip is built from reference 0,
  // so this has to come before TrySkip.
  SelectReference(md, mb, 0);
  TrySkip(md, mb, true);
  CodeSkipMb(md, mb);
  return true;
}

// A 16x16 macroblock without coefficients, on reference 0 and with the predicted skip vector,
// decodes to the same picture as a skip but costs more bits. It must run after the residual is
// coded, since uiCodedPattern is not known earlier.
void ConvertToSkipIfEquivalent(SMbDecision& md, SMacroblock& mb) {
  SMacroblockCache& cache = md.cache;
  if (mb.uiKind != kMbInter16x16 || mb.uiCodedPattern != 0 || md.iRefIdx != 0) return;
  if (mb.pMotion[0] != PredictSkipMv(cache, md.bSliceIbc)) return;
  mb.uiKind = kMbSkip;
  md.iPredCost = LumaSad(md, cache.pPredLuma) + ChromaSad(md, cache.pPredChroma);
}

void CodeInterMb(SMbDecision& md, SMacroblock& mb) {
  SMacroblockCache& cache = md.cache;
  const int32_t satd = RefineAndCompensate(md, mb);
  // Takes the 8x8 transform when its transformed difference is strictly smaller than the 4x4 one.
  // The choice has to stand before the luma residual is coded.
  mb.bUse8x8 =
      md.bMayUse8x8 && mb.bAllow8x8 &&
      md.kernels.pfBlockSa8d16x16(cache.pSource[0], md.iSrcStride, cache.pPredLuma, kMbSize) < satd;
  CodeInterLumaResidual(md, mb);
  CodeChromaResidual(md, mb, cache.pPredChroma);
  ConvertToSkipIfEquivalent(md, mb);
  cache.bZeroMotion = mb.pMotion[0].IsZero();
}

// Follows an accepted skip or the 16x16 search.
void FinishInterMb(SMbDecision& md, SMacroblock& mb, bool skip_accepted) {
  if (SkipAtHighestQp(md, mb)) return;
  // Intra is the one rival an accepted skip still faces; no partitions are searched.
  if (skip_accepted) {
    if (!TryIntraInPSlice(md, mb)) CodeSkipMb(md, mb);
    return;
  }

  mb.uiKind = kMbInter16x16;
  const bool intra_twice = md.param.bPresetRefine != 0;
  int32_t intra_cost = 0;
  // The refining preset tests intra on both sides of the partition search: here against the 16x16
  // cost, and later, with the saved intra cost, against the partitioned one.
  if (intra_twice ? TryIntraFirst(md, mb, intra_cost) : TryIntraInPSlice(md, mb)) return;
  md.functions.pfInterPartitionDecide(md, mb);
  if (intra_twice && TryIntraAfterInter(md, mb, intra_cost)) return;
  // Asked a second time because the comparison now uses the cost after the partition search.
  if (!SkipAtHighestQp(md, mb)) CodeInterMb(md, mb);
}

int32_t SearchSelectedReference(SMbDecision& md, SMacroblock& mb) {
  // The prediction depends on md.iRefIdx, so the reference must be selected before this function
  // is called.
  if (!md.param.bMdSwitchA) md.iMotionCostPred = PredictMotionCost(md.cache, md.iRefIdx);
  return SearchInter16x16(md, mb);
}

// Leaves the better reference selected: the earlier picture, or the rows above in this one.
void SearchReferences(SMbDecision& md, SMacroblock& mb) {
  if (!md.bIntraSlice) md.iCostLuma = SearchSelectedReference(md, mb);
  // A vertical limit of 0 or more means that no vector can point upwards, so this picture offers
  // no rows to copy from.
  if (!md.bScreenToolsOn || md.cache.iSliceLimits.iMvMinY >= 0) return;

  const SMotionSearch earlier = md.bIntraSlice ? SMotionSearch{} : md.SearchOf(kWholeMb);
  const int32_t earlier_cost_prediction = md.iMotionCostPred;
  SelectReference(md, mb, md.iRefCount);
  const int32_t cost = SearchSelectedReference(md, mb);
  if (cost < md.iCostLuma) {
    md.iCostLuma = cost;
    return;
  }
  // The second search has overwritten the shared state. Everything it touched is put back, or
  // later steps would pair the earlier reference with the wrong vector and cost. A tie also ends
  // here and keeps the earlier picture.
  SelectReference(md, mb, 0);
  md.SearchOf(kWholeMb) = earlier;
  md.iMotionCostPred = earlier_cost_prediction;
  mb.uiMotion16x16 = md.current.sMvList[mb.iIndex] = earlier.sBestMv;
}

const SMacroblock& MbInLowerLayer(const SMbDecision& md, const SMacroblock& mb) {
  // The layer below is taken to be half the size, but may be smaller still.
  const SCodingLayer& lower = *md.layer.pLowerLayer;
  // In a lower layer 20 columns wide, column 41 maps to 20 and is clamped to 19.
  const int column = std::min(mb.iColumn / 2, lower.iLayerMbCols - 1);
  const int row = std::min(mb.iRow / 2, lower.iLayerMbRows - 1);
  return lower.pMbList[row * lower.iLayerMbCols + column];
}

}  // namespace

void DecideInterMb(SMbDecision& md, SMacroblock& mb) {
  const int skipped = SkippedNeighbours(mb, md.iMbCols);
  bool among_skips = skipped == kAllNeighbours;
  if (DecideBackgroundSkip(md, mb, among_skips)) return;
  const auto try_static = md.functions.pfSceneSkipDecide;
  if (try_static != nullptr && !md.bScreenToolsOn && try_static(md, mb)) return;

  const bool fast = md.param.bMdSwitchA;
  // A skip is tried if some neighbour was skipped; the fast decision also tries it where a
  // neighbour is unavailable.
  if (!TrySkipIfAllowed(md, mb, skipped != 0 || (fast && mb.uiNeighbours != kAllNeighbours))) {
    SearchReferences(md, mb);
    return FinishInterMb(md, mb, false);
  }
  if (among_skips) return CodeSkipMb(md, mb);

  bool keep_skip = true;
  if (fast && !md.bSliceIbc) {
    const int32_t cost = SearchInter16x16(md, mb);
    // The margin favours the skip: against a searched cost of 5000, a skip at 5005 stays and one
    // at 5015 loses.
    keep_skip = md.iCostLuma <= kSkipMargin * cost;
    if (!keep_skip) md.iCostLuma = cost;
  }
  FinishInterMb(md, mb, keep_skip);
}

void DecideEnhancementLayerMb(SMbDecision& md, SMacroblock& mb) {
  const SMacroblock& below = MbInLowerLayer(md, mb);
  if (!IsIntra(below.uiKind)) {
    // Picks the first 4x4 block of the quadrant below this macroblock: an odd row and an even
    // column give index 8. The vector is doubled to match the larger picture.
    const MotionVector mv = below.pMotion[8 * (mb.iRow & 1) + 2 * (mb.iColumn & 1)];
    md.sBaseMv = MakeMv(2 * mv.x, 2 * mv.y);
  }

  const int skipped = SkippedNeighbours(mb, md.iMbCols);
  // Setting the top-left bit by hand means that only the other three neighbours have to be
  // skipped.
  bool among_skips = (skipped | kNeighbourTopLeft) == kAllNeighbours;
  if (DecideBackgroundSkip(md, mb, among_skips)) return;
  const bool skip_accepted = TrySkipIfAllowed(md, mb, skipped != 0);
  if (skip_accepted && among_skips) return CodeSkipMb(md, mb);

  // Intra below suggests poor motion prediction, so no vector is searched and intra 16x16 is
  // compared directly with md.iCostLuma.
  if (IsIntra(below.uiKind)) {
    const int32_t cost = DecideIntra16x16(md);
    return cost < md.iCostLuma ? FinishIntraMb(md, mb, cost) : CodeSkipMb(md, mb);
  }
  if (!skip_accepted) md.iCostLuma = SearchSelectedReference(md, mb);
  FinishInterMb(md, mb, skip_accepted);
}

}  // namespace h264
