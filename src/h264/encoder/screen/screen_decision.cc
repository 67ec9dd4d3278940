#include "h264/encoder/screen/screen_decision.h"

#include <algorithm>

#include "h264/encoder/macroblock/partition_search.h"
#include "h264/encoder/macroblock/skip_decision.h"
#include "h264/encoder/motion/mv_prediction.h"

namespace h264 {
namespace {

// With the screen optimisations, a QP this fine is meant to polish even what has not changed.
constexpr int kPolishingQp = 14;
// A reference at least this coarse, and this much coarser, gets a residual instead of a skip.
constexpr int kCoarseReferenceQp = 27;
constexpr int kCoarseReferenceGap = 6;

// `shift` is in whole luma samples.
bool IsUnchanged(const SMbDecision& md, StaticBlockKind kind, MotionVector shift) {
  if (std::ranges::count(md.iStaticIdc, kind) != 4) return false;
  const int offset = (shift.y >> 1) * md.iRecChromaStride + (shift.x >> 1);
  const auto plane_differs = [&](int plane) {
    const SEncPicture* source = md.pReferenceSource;
    const uint8_t* before = source == nullptr
                                ? md.cache.pReference[plane]
                                : source->pPlaneData[plane] +
                                      (md.cache.pReference[plane] - md.reference.pPlaneData[plane]);
    return md.kernels.pfBlockSad[kBlock8x8](md.cache.pSource[plane], md.iSrcChromaStride,
                                            before + offset, md.iRecChromaStride) != 0;
  };
  return !plane_differs(1) && !plane_differs(2);
}

bool CheckStaticScrolled(const SMbDecision& md, const SMacroblock& mb) {
  const int x = kMbSize * mb.iColumn + md.sScrollMv.x;
  const int y = kMbSize * mb.iRow + md.sScrollMv.y;
  const bool inside = x >= 0 && x <= kMbSize * (md.iMbCols - 1) && y >= 0 &&
                      y <= kMbSize * (md.layer.iLayerMbRows - 1);
  return md.analysis.sScroll.scrollDetected && inside &&
         IsUnchanged(md, kBlockScrolled, md.sScrollMv);
}

void CodeStaticMacroblock(SMbDecision& md, SMacroblock& mb, MotionVector mv) {
  const int reference_qp = md.reference.pRefMbQp[mb.iIndex];
  const bool fine_enough =
      reference_qp < kCoarseReferenceQp || reference_qp - mb.uiQpY < kCoarseReferenceGap;
  CodeMbWithVector(md, mb, mv, fine_enough && PredictSkipMv(md.cache, md.bSliceIbc) == mv);
}

void MergeEqualQuarters(SMbDecision& md, SMacroblock& mb) {
  const auto same = [&](int a, int b) {
    return md.SearchOf(QuadrantOf(a)).sBestMv == md.SearchOf(QuadrantOf(b)).sBestMv;
  };
  const bool rows_equal = same(0, 1) && same(2, 3);
  const bool columns_equal = same(0, 2) && same(1, 3);
  if (rows_equal == columns_equal) return;

  mb.uiKind = rows_equal ? kMbInter16x8 : kMbInter8x16;
  ForEachTile(kWholeMb, ShapeOfKind(mb.uiKind), [&](Partition half) {
    const SMotionSearch& second = md.SearchOf(QuadrantOf(half.Quadrant() + (rows_equal ? 1 : 2)));
    SMotionSearch& merged = md.SearchOf(half) = md.SearchOf(QuadrantOf(half.Quadrant()));
    merged.uiBlockType = half.type;
    merged.uiSearchCost += second.uiSearchCost;
    merged.uiBlockCost += second.uiBlockCost;
    merged.sPredMv = PredictMv(md.cache, half, md.iRefIdx, md.bSliceIbc);
  });
}

}  // namespace

bool TryStaticSkip(SMbDecision& md, SMacroblock& mb) {
  if (md.bIntraSlice || md.analysis.pVaaBlockStaticIdc == nullptr) return false;
  const int stride = 2 * md.iMbCols;
  const uint8_t* marks = md.analysis.pVaaBlockStaticIdc + 2 * (mb.iRow * stride + mb.iColumn);
  std::copy_n(marks, 2, md.iStaticIdc);
  std::copy_n(marks + stride, 2, md.iStaticIdc + 2);
  if (mb.bSccOn && mb.uiQpY <= kPolishingQp) return false;

  if (IsUnchanged(md, kBlockStatic, {})) {
    CodeStaticMacroblock(md, mb, {});
  } else if (CheckStaticScrolled(md, mb)) {
    CodeStaticMacroblock(md, mb, MakeMv(4 * md.sScrollMv.x, 4 * md.sScrollMv.y));
  } else {
    return false;
  }
  return true;
}

void DecideSubMbScreen(SMbDecision& md, SMacroblock& mb) {
  if (!md.cache.ReferenceIsCurrent() &&
      md.kernels.pfSadPatternOf4(&md.analysis.sad8x8[4 * mb.iIndex]) == kEvenSadPattern) {
    return;
  }
  if (!TryInter8x8(md, mb)) return;
  DecideSubPartitions(md, mb);
  if (std::ranges::count(mb.uiSubKind, kSub8x8) == 4) MergeEqualQuarters(md, mb);
}

}  // namespace h264
