/*
 * Prepares the state from which macroblocks are decided, once for the slice and again before each
 * macroblock. `DescribeSlice` gathers settings and strides from the context into the base of
 * `SMbDecision`, and the constructor adds the pictures and what follows from their temporal
 * layers. `SetupMb` then aims the slice's one cache at a macroblock and clears old results from
 * its record. `SetupInterMb` builds on that with motion neighbours, a reference and vector limits,
 * and `SelectReference` can re-aim the cache at another reference afterwards.
 */
#include "h264/encoder/macroblock/mb_decision.h"

#include <algorithm>
#include <cstring>

#include "h264/encoder/frame/encoder_context.h"
#include "h264/encoder/macroblock/neighbours.h"
#include "h264/encoder/macroblock/prefetch.h"
#include "h264/encoder/screen/block_features.h"

namespace h264 {
namespace {

// Indexed by luma QP. From QP 12 the value doubles about every 6 steps: 1 at 12, 2 at 18, 4 at 24,
// 64 at 48.
constexpr uint8_t kModeLambda[kQpCount] = {1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,
                                           1,  1,  1,  2,  2,  2,  2,  3,  3,  3,  4,  4,  4,
                                           5,  6,  6,  7,  8,  9,  10, 11, 13, 14, 16, 18, 20,
                                           23, 25, 29, 32, 36, 40, 45, 51, 57, 64, 72, 81, 91};

// By the temporal layers between a picture and its reference.
constexpr float kSkipCostFactor[kMaxTemporalLayers] = {1.0f, 1.3f, 1.3f, 0.0f};

SSliceCoding DescribeSlice(SZuziEncoderContext& ctx, SSliceRecord& slice) {
  const SZuziSvcCodingParam& param = *ctx.pSvcParam;
  const SCodingLayer& layer = *ctx.pCodingLayer;
  const bool intra = ctx.iCurSliceType == kSliceI;
  return {
      .kernels = *ctx.pFuncList,
      .functions = ctx.sMbFuncs,
      .param = param,
      .layer = layer,
      .slice = slice,
      .cache = slice.sMbCache,
      .iSrcStride = layer.iSourceStride[0],
      .iSrcChromaStride = layer.iSourceStride[1],
      .iRecStride = layer.iReconStride[0],
      .iRecChromaStride = layer.iReconStride[1],
      .iMbCols = layer.iLayerMbCols,
      .iFirstMb = slice.sHeader.iFirstMbInSlice,
      .iRefCount = intra ? 0 : slice.sHeader.uiRefCount,
      .iChromaQpOffset = layer.pLayerPps->iChromaOffset,
      .bIntraSlice = intra,
      .bMayUse8x8 = layer.pLayerPps->bTransform8x8,
      .bSadCost = param.iComplexityMode == LOW_COMPLEXITY,
      .bSliceIbc = param.bEnableIBC,
      .bScreenToolsOn = param.bEnableIBC && layer.pFeatureSearchPreparation->bScreenToolsOn,
  };
}

// `range` must fit in 16 bits, or the casts would wrap.
MotionWindow MakeWindow(int range, int min_x, int min_y, int max_x, int max_y) {
  const auto limit = [range](int v) { return static_cast<int16_t>(std::clamp(v, -range, range)); };
  return {limit(min_x), limit(min_y), limit(max_x), limit(max_y)};
}

// A block may lie just outside the picture, touching its edge. With 80 columns, column 2 has left
// = 32 and right = 1248, so x runs from -48 to 1248 before the clamp to the vector range.
void SetMotionLimits(SMbDecision& md, const SMacroblock& mb) {
  const int left = kMbSize * mb.iColumn;
  const int top = kMbSize * mb.iRow;
  const int right = kMbSize * md.iMbCols - left;
  const int bottom = kMbSize * md.layer.iLayerMbRows - top;
  md.cache.sMotionLimits = MakeWindow(md.iMvRange, -left - kMbSize, -top - kMbSize, right, bottom);
  if (!md.bSliceIbc) return;

  // The current picture has no border yet, so a copied block must lie inside it.
  const int slice_top = kMbSize * (md.iFirstMb / md.iMbCols);
  // Upward the limit is the slice's first row, not the picture's. A slice starting at macroblock
  // 160 of 80 columns has its top at 32, so a macroblock in row 5 may reach 48 samples up. A slice
  // with partial rows gets an all-zero window.
  md.cache.iSliceLimits = md.bWholeRows
                              ? MakeWindow(md.iMvRange, -left, slice_top - top, right - kMbSize, 1)
                              : MotionWindow{};
}

// The macroblocks to come are likely to move as the one above does.
void PrefetchReference(const SMbDecision& md, const SMacroblock& mb) {
  const SMacroblockCache& cache = md.cache;
  // The vector above the rightmost 4x4 column. It is in quarter luma samples and chroma has half
  // the resolution, hence shifts of 2 and 3: x = 22 moves luma by 5 samples and chroma by 2.
  const MotionVector mv = cache.iMvGrid[MotionGridIndex(3, -1)];
  const int chroma_offset = (mv.y >> 3) * md.iRecChromaStride + (mv.x >> 3);
  const uint8_t* const moved[3] = {cache.pReference[0] + (mv.y >> 2) * md.iRecStride + (mv.x >> 2),
                                   cache.pReference[1] + chroma_offset,
                                   cache.pReference[2] + chroma_offset};
  PrefetchAhead(moved, md.iRecStride, md.iRecChromaStride, mb.iColumn);
}

}  // namespace

SMbDecision::SMbDecision(SZuziEncoderContext& ctx, SSliceRecord& slice)
    : SSliceCoding(DescribeSlice(ctx, slice)),
      analysis(*ctx.pVaa),
      current(*ctx.pReconPic),
      reference(bIntraSlice ? current : *ctx.pActiveRefPic),
      pReferenceSource(ctx.pRefSourcePic),
      pBackgroundFlags(param.bEnableBackgroundDetection ? analysis.pVaaBackgroundMbFlag.data()
                                                        : nullptr),
      iMvRange(ctx.iMvRange),
      bWholeRows(iFirstMb % iMbCols == 0 && slice.iSliceMbCount % iMbCols == 0) {
  const int top_temporal_id = ctx.LayerParam().uiMaxTemporalId;
  // The highest temporal layer goes without sub-sample search unless it is the only one: with a
  // top id of 2, layers 0 and 1 get it.
  bSubPelWanted =
      param.iSubPelRefine > 1 && (top_temporal_id == 0 || ctx.uiTemporalId < top_temporal_id);
  if (param.IsScreenContent() && analysis.sScroll.scrollDetected) {
    sScrollMv = MakeMv(analysis.sScroll.scrollMvX, analysis.sScroll.scrollMvY);
  }
  if (bIntraSlice) return;
  // The floor of 0 keeps a reference from a higher layer from giving a negative table index. Layer
  // 2 predicted from layer 0 gives 2, and so a factor of 1.3.
  uiMvScaleShift = std::max(ctx.uiTemporalId - reference.uiTemporalId, 0);
  if (param.bMdSwitchA) fSkipCostFactor = kSkipCostFactor[uiMvScaleShift];
}

void SetupMb(SMbDecision& md, SMacroblock& mb) {
  SMacroblockCache& cache = md.cache;
  const SCodingLayer& layer = md.layer;
  for (int plane = 0; plane < 3; ++plane) {
    const int size = plane == 0 ? kMbSize : kChromaMbSize;
    // Row 2, column 3 with a luma stride of 1344 gives 16 * (2 * 1344 + 3) = 43056.
    cache.pSource[plane] =
        layer.pSourcePlanes[plane] + size * (mb.iRow * layer.iSourceStride[plane] + mb.iColumn);
    cache.pRecon[plane] =
        layer.pReconPlanes[plane] + size * (mb.iRow * layer.iReconStride[plane] + mb.iColumn);
  }
  PrefetchAhead(cache.pSource, md.iSrcStride, md.iSrcChromaStride, mb.iColumn);
  PrefetchAhead(cache.pRecon, md.iRecStride, md.iRecChromaStride, mb.iColumn);
  cache.pPredLuma = cache.pMemPredMb;
  cache.pPredChroma = cache.pMemPredMb + kLumaMbSamples;
  cache.bZeroMotion = false;
  LoadIntraNeighbourInfo(cache, mb, md.iMbCols);

  // `HasResidual` reads the pattern, so a value left from earlier coding would make it answer
  // wrongly.
  mb.uiCodedPattern = 0;
  mb.uiChromaMode = 0;
  mb.bUse8x8 = false;
  mb.bAllow8x8 = true;
  mb.bIbcOn = md.bSliceIbc;
  mb.bSccOn = md.param.bEnableSccOpt;
  std::memset(mb.bBypass, 0, sizeof mb.bBypass);

  md.iLambda = kModeLambda[mb.uiQpY];
  // Starts at the ceiling, so that a first real cost can beat it.
  md.iCostLuma = kNoCost;
}

void SetupInterMb(SMbDecision& md, SMacroblock& mb) {
  SMacroblockCache& cache = md.cache;
  cache.pSkipCostEntry = &md.current.pMbSkipSad[mb.iIndex];
  cache.uiRefKind = md.reference.uiRefMbType[mb.iIndex];
  // The neighbours and the reference must both be in the cache before `PrefetchReference`, which
  // combines the vector above with the reference pointers.
  LoadMbNeighbourInfo(cache, mb, md.iMbCols,
                      md.pBackgroundFlags ? md.pBackgroundFlags + mb.iIndex : nullptr);
  SelectReference(md, mb, 0);
  PrefetchReference(md, mb);
  SetMotionLimits(md, mb);
  // Cross gains count for one macroblock. `iFeatureGain` runs over the slice and so is not cleared
  // here.
  if (md.bSliceIbc) std::memset(cache.iCrossGain, 0, sizeof cache.iCrossGain);

  // Neighbours take this as a start vector, so it must not keep an old value if no 16x16 search
  // runs.
  mb.uiMotion16x16 = md.current.sMvList[mb.iIndex] = {};
  md.iPredCost = kNoCost;
  // 0 would be a valid cost, so -1 marks that no skip was weighed.
  md.iSkipLumaCost = -1;
  md.iMotionCostPred = 0;
  md.sBaseMv = {};
  std::memset(md.iStaticIdc, 0, sizeof md.iStaticIdc);
}

void SelectReference(SMbDecision& md, const SMacroblock& mb, int index) {
  SMacroblockCache& cache = md.cache;
  // With one reference, index 0 is `reference` and index 1 the current picture, for intra block
  // copy.
  const bool is_current = index == md.iRefCount;
  const SEncPicture& picture = is_current ? md.current : md.reference;
  const int luma_offset = kMbSize * (mb.iRow * md.iRecStride + mb.iColumn);
  const int chroma_offset = kChromaMbSize * (mb.iRow * md.iRecChromaStride + mb.iColumn);
  md.iRefIdx = index;
  cache.pReference[0] = picture.pPlaneData[0] + luma_offset;
  cache.pReference[1] = picture.pPlaneData[1] + chroma_offset;
  cache.pReference[2] = picture.pPlaneData[2] + chroma_offset;
  for (int plane = 0; plane < 4; ++plane) {
    // Null is written too, lest the planes of the previously selected reference remain in use.
    cache.pReferenceSub[plane] =
        picture.bHalfPelReady ? picture.pLumaPlanes[plane] + luma_offset : nullptr;
  }
}

}  // namespace h264
