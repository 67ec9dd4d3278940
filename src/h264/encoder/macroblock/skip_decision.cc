/*
 * Settles macroblocks without a motion search, by testing the skip vector or zero motion. For a
 * skip, the prediction is built, costed and held against several thresholds; acceptance stores the
 * vector, but the macroblock is not reconstructed until `CodeSkipMb`. Background macroblocks are
 * coded at once, as a skip if the skip vector happens to be zero and as 16x16 otherwise. Kinds,
 * costs and QPs recorded with the reference picture steer these choices.
 */
#include "h264/encoder/macroblock/skip_decision.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "h264/encoder/macroblock/partition_search.h"
#include "h264/encoder/macroblock/residual.h"
#include "h264/encoder/motion/mv_prediction.h"

namespace h264 {
namespace {

// How far outside the picture a skipped macroblock may start. Interpolation then stays inside the
// reference's border.
constexpr int kMaxSkipBefore = 29;
constexpr int kMaxSkipBeyond = 12;

// Background is not copied from a reference at least this coarse, and this much coarser.
constexpr int kCoarseReferenceQp = 27;
constexpr int kMaxBackgroundQpGap = 3;
// Chroma SADs: thresholds up to the first are too small to trust; a plane above the second moved.
constexpr int32_t kMinTrustedSkipCost = 128;
// Over the 64 samples of a plane's 8x8 block, 640 is an average difference of 10.
constexpr int32_t kMaxBackgroundChromaSad = 640;

bool IsUsableSkipVector(const SMbDecision& md, const SMacroblock& mb, MotionVector mv) {
  if (md.cache.ReferenceIsCurrent())
    return IsCodedArea(md.cache.iSliceLimits, mv.x >> 2, mv.y >> 2);
  // Vectors are in quarter samples and the shift rounds down: in column 0, -116 gives -29 and
  // passes, while -118 gives -30 and fails.
  const int x = kMbSize * mb.iColumn + (mv.x >> 2);
  const int y = kMbSize * mb.iRow + (mv.y >> 2);
  return x >= -kMaxSkipBefore && x <= kMbSize * md.iMbCols + kMaxSkipBeyond &&
         y >= -kMaxSkipBefore && y <= kMbSize * md.layer.iLayerMbRows + kMaxSkipBeyond;
}

// The skip cost of the co-located macroblock, or 0 unless that was skipped.
int32_t EarlierSkipCost(const SMbDecision& md, const SMacroblock& mb) {
  // Background skips do not count: they are recorded under their own kind, with a cost of 0.
  const bool skipped = md.reference.iPictureType == kSliceP && md.cache.uiRefKind == kMbSkip;
  return skipped ? md.reference.pMbSkipSad[mb.iIndex] : 0;
}

bool IsGoodEnoughToSkip(SMbDecision& md, const SMacroblock& mb) {
  // Without an earlier cost the third test cannot pass, as no SAD is below 0. The residual tests
  // run only when the cost tests have failed, and all three planes must pass.
  return md.iPredCost == 0 || md.iPredCost < PredictSkipThreshold(md.cache, md.param.bMdSwitchA) ||
         md.iPredCost < static_cast<int32_t>(md.fSkipCostFactor * EarlierSkipCost(md, mb)) ||
         (LumaResidualNegligible(md, mb) && ChromaResidualNegligible(md, mb, 1) &&
          ChromaResidualNegligible(md, mb, 2));
}

void SetWholeMbVector(SMbDecision& md, SMacroblock& mb, MotionVector mv) {
  md.kernels.pfBroadcastMbMv(mb.pMotion, std::bit_cast<uint32_t>(mv));
  std::ranges::fill(mb.pRefOf8x8, 0);
  mb.uiMotion16x16 = md.current.sMvList[mb.iIndex] = mv;
}

bool ChromaIsStill(SMbDecision& md, const SMacroblock& mb) {
  const SMacroblockCache& cache = md.cache;
  int32_t total = 0;
  for (int plane = 1; plane <= 2; ++plane) {
    const int32_t sad = md.kernels.pfBlockSad[kBlock8x8](
        cache.pSource[plane], md.iSrcChromaStride, cache.pReference[plane], md.iRecChromaStride);
    if (sad > kMaxBackgroundChromaSad) return false;
    total += sad;
  }
  // Limits of 128 or less are ignored: with a total of 300, a limit of 100 has no effect, but one
  // of 300 already counts as motion.
  const auto reaches = [total](int32_t limit) {
    return limit > kMinTrustedSkipCost && total >= limit;
  };
  return !reaches(PredictSkipThreshold(cache, md.param.bMdSwitchA)) &&
         !reaches(EarlierSkipCost(md, mb));
}

// Brings the picture that the analysis compares with up to date at this macroblock.
void RefreshAnalysisReference(const SMbDecision& md, const SMacroblock& mb) {
  const SEncPicture* earlier = md.analysis.pBackgroundReference;
  if (earlier == nullptr) return;
  for (int plane = 0; plane < 3; ++plane) {
    // The source is read with this stride too, so both pictures must share their layout.
    const int stride = earlier->iPlaneStride[plane];
    const int offset = (plane == 0 ? kMbSize : kChromaMbSize) * (mb.iRow * stride + mb.iColumn);
    (plane == 0 ? md.kernels.pfCopyBlock16x16 : md.kernels.pfCopyBlock8x8)(
        earlier->pPlaneData[plane] + offset, stride, md.cache.pSource[plane], stride);
  }
}

void CodeZeroMotionMb(SMbDecision& md, SMacroblock& mb) {
  // The decoder derives a skip's vector itself, so zero motion can be a skip only where the
  // derived vector is zero.
  const bool as_skip = PredictSkipMv(md.cache, md.bSliceIbc).IsZero();
  CodeMbWithVector(md, mb, {}, as_skip);
  if (!as_skip) return;
  // Replaces the `kMbSkip` that `CodeMbWithVector` has just set, so it has to follow that call.
  mb.uiKind = kMbBackgroundSkip;
  RefreshAnalysisReference(md, mb);
}

}  // namespace

bool TrySkip(SMbDecision& md, SMacroblock& mb, bool force) {
  SMacroblockCache& cache = md.cache;
  const MotionVector mv = PredictSkipMv(cache, md.bSliceIbc);
  if (!IsUsableSkipVector(md, mb, mv)) return false;

  uint8_t* chroma = cache.pSkipMb + kLumaMbSamples;
  CompensateMb(md, mv, cache.pSkipMb, chroma);
  const int32_t luma_sad = LumaSad(md, cache.pSkipMb);
  const auto luma_cost = [&] { return md.bSadCost ? luma_sad : LumaSatd(md, cache.pSkipMb); };
  md.iPredCost = luma_sad + ChromaSad(md, chroma);
  // Set before the verdict, so a refused skip leaves its luma cost behind too.
  if (md.param.bRCFastConverge) md.iSkipLumaCost = luma_cost();
  if (!force && !IsGoodEnoughToSkip(md, mb)) return false;

  SetWholeMbVector(md, mb, mv);
  md.iCostLuma = luma_cost();
  if (md.bSadCost) mb.iCost = luma_sad;
  return true;
}

bool TrySkipIfAllowed(SMbDecision& md, SMacroblock& mb, bool neighbours_suggest) {
  // A background skip counts here, unlike in `EarlierSkipCost`.
  const bool skipped_before = md.reference.iPictureType == kSliceP &&
                              (md.cache.uiRefKind & (kMbSkip | kMbBackgroundSkip)) != 0;
  return (neighbours_suggest || skipped_before || mb.bSccOn) && TrySkip(md, mb);
}

void CodeSkipMb(SMbDecision& md, SMacroblock& mb) {
  ReconstructSkip(md);
  mb.uiKind = kMbSkip;
  mb.uiCodedPattern = 0;
  std::memset(mb.pNzCounts, 0, sizeof mb.pNzCounts);
  md.TakeRunningQp(mb);
  // Reads the stored vector, so `SetWholeMbVector` must have run before.
  md.cache.bZeroMotion = mb.pMotion[0].IsZero();
}

void CodeMbWithVector(SMbDecision& md, SMacroblock& mb, MotionVector mv, bool as_skip) {
  SMacroblockCache& cache = md.cache;
  uint8_t* luma = as_skip ? cache.pSkipMb : cache.pPredLuma;
  uint8_t* chroma = luma + kLumaMbSamples;
  CompensateMb(md, mv, luma, chroma);
  SetWholeMbVector(md, mb, mv);
  mb.iCost = LumaSad(md, luma);
  if (as_skip) {
    md.iPredCost = mb.iCost + ChromaSad(md, chroma);
    md.iCostLuma = 0;
    return CodeSkipMb(md, mb);
  }

  mb.uiKind = kMbInter16x16;
  cache.iMvPred[0] = PredictMv(cache, kWholeMb, 0, md.bSliceIbc);
  cache.bZeroMotion = mv.IsZero();
  md.iCostLuma = md.bSadCost ? mb.iCost : LumaSatd(md, luma);
  CodeInterLumaResidual(md, mb);
  CodeChromaResidual(md, mb, chroma);
}

bool DecideBackgroundSkip(SMbDecision& md, SMacroblock& mb, bool& among_skips) {
  if (md.pBackgroundFlags == nullptr || md.bIntraSlice) return false;
  const int8_t* background = md.pBackgroundFlags + mb.iIndex;
  // Updated before the macroblock's own flag is tested, so the caller sees the change even when
  // this returns false.
  among_skips =
      among_skips && !background[-1] && !background[-md.iMbCols] && !background[1 - md.iMbCols];
  if (!*background || IsIntra(md.cache.uiRefKind)) return false;

  const int reference_qp = md.reference.pRefMbQp[mb.iIndex];
  // Both conditions must hold: at QP 26 a reference QP of 30 is refused but 29 is not, and at QP
  // 20 a reference QP of 26 passes despite the gap of 6.
  if (reference_qp >= kCoarseReferenceQp && reference_qp - mb.uiQpY > kMaxBackgroundQpGap) {
    return false;
  }
  if (!ChromaIsStill(md, mb)) return false;
  CodeZeroMotionMb(md, mb);
  return true;
}

}  // namespace h264
