/*
 * Compares camera pictures with stored sources of earlier ones to find scene changes, background
 * macroblocks, quantiser offsets and complexity. The scene test looks at the top layer while the
 * input is being prepared; the other analyses work on the layer that the context names as current.
 * RotateLayerPictures files the current source under its temporal id, where later pictures look
 * for their reference, so it has to come after the layer's analyses.
 */
#include "h264/encoder/analysis/camera_preprocess.h"

#include <algorithm>
#include <utility>

namespace h264 {
namespace {

// The temporal id of the reference, by [temporal stages][position in the GOP].
constexpr uint8_t kReferenceTemporalId[kMaxTemporalLayers][kMaxGopSize] = {
    {0}, {0, 0}, {0, 0, 0, 1}, {0, 0, 0, 2, 0, 1, 1, 2}};

}  // namespace

CZuziPreProcessVideo::CZuziPreProcessVideo(SZuziEncoderContext& ctx) : CZuziPreProcess(ctx) {
  for (int layer = 0; layer < param_.iSpatialLayerNum; ++layer) {
    // Set here because AllocSpatialPictures sizes the store through StoreSize, which adds the
    // long-term entries to this count.
    store_count_[layer] = WorkingPictureCount(layer);
  }
}

SEncPicture& CZuziPreProcessVideo::ConfirmedLtrSource(int layer) const {
  return *source_store_[layer][store_count_[layer] + ctx_.pVaa->uiConfirmedLtrIdx];
}

bool CZuziPreProcessVideo::DetectSceneChange() {
  const int top = param_.TopLayer();
  const SLayerInternalParam& layer = param_.sDependencyLayers[top];
  // Only the first position of a GOP is tested, and not when an IDR picture is already due.
  if (!param_.bEnableSceneChangeDetect || ctx_.pVaa->bIdrPeriodFlag || layer.bEncCurFrmAsIdrFlag ||
      layer.iCodingIndex % param_.uiGopSize != 0) {
    return false;
  }
  // During recovery AnalysisReference also picks the confirmed long-term source for temporal id 0,
  // so the scene test and the block analysis compare with the same picture.
  const SEncPicture* const reference =
      ctx_.pLtrState[top].bRecoveryRequested ? &ConfirmedLtrSource(top) : previous_source_[top];
  SVpSceneChangeResult result;
  // A failed analysis counts as no scene change, and so does any level other than
  // kSceneLargeChange.
  return Run(kVpSceneChangeVideo, result, GetLayerPicture(top), reference) &&
         result.changeLevel == kSceneLargeChange;
}

SEncPicture& CZuziPreProcessVideo::AnalysisReference() {
  const int layer = ctx_.uiCurDependencyId;
  if (ctx_.uiTemporalId == 0 && ctx_.LayerLtr().bRecoveryRequested)
    return ConfirmedLtrSource(layer);
  const uint32_t position = ctx_.LayerParam().iCodingIndex % param_.uiGopSize;
  // With 3 stages, position 6 reads entry 1 from the table, the latest source kept for temporal
  // layer 1; position 7 reads entry 2.
  return *source_store_[layer][kReferenceTemporalId[param_.iDecompositionStages][position]];
}

void CZuziPreProcessVideo::AnalyzeBlocks(SEncPicture& reference) {
  SFrameAnalysis& analysis = *ctx_.pVaa;
  if (param_.bEnableBackgroundDetection) DetectBackground(reference);
  if (!param_.bEnableAdaptiveQuant) return;
  AdaptiveQuantParam request{
      .pVaaRecord = &analysis,
      .pMotionTextureUnit = analysis.pMotionTextureUnit.data(),
      .pMotionTextureIndexToDeltaQp = analysis.pMotionTextureIndexToDeltaQp.data()};
  Run(kVpAdaptiveQuant, request, *ctx_.pSourcePic, &reference);
  analysis.fAverageDeltaQp = request.fAverageDeltaQp;
}

void CZuziPreProcessVideo::DetectBackground(SEncPicture& reference) {
  SFrameAnalysis& analysis = *ctx_.pVaa;
  analysis.pBackgroundReference = &reference;
  if (ctx_.iCurSliceType == kSliceI || reference.iPictureType == kSliceI) {
    // The array outlives the picture, so without this the flags of an earlier picture would still
    // stand.
    std::ranges::fill(analysis.pVaaBackgroundMbFlag, 0);
    return;
  }
  SVpBgdParam request{.backgroundMbFlag = analysis.pVaaBackgroundMbFlag.data(),
                      .vaaResult = &analysis};
  Run(kVpBackgroundDetection, request, *ctx_.pSourcePic, &reference);
}

void CZuziPreProcessVideo::AnalyzeComplexity() {
  const SEncPicture* const reference = ctx_.pActiveRefPic;
  const bool by_gom = param_.iRCMode == RC_BITRATE_MODE || param_.iRCMode == RC_TIMESTAMP_MODE;
  // Quality mode needs a reference for its frame SAD; without one the method returns and
  // iFrameComplexity keeps its old value. The two by_gom modes fall back to variance instead.
  const bool by_picture = param_.iRCMode == RC_QUALITY_MODE && reference != nullptr;
  if (param_.bPlainPathEligible || !(by_gom || by_picture)) return;

  SFrameAnalysis& analysis = *ctx_.pVaa;
  SLayerRateControl& rc = ctx_.LayerRc();
  std::ranges::fill(rc.pGomCostAnalysis, 0);
  const ComplexityMode gom_mode = reference ? kComplexityGomSad : kComplexityGomVariance;
  SVpComplexityParam request{.analysisMode = by_gom ? gom_mode : kComplexityFrameSad,
                             .calcBackground = reference && param_.bEnableBackgroundDetection,
                             .mbNumInGom = rc.iGomMbCount,
                             .gomComplexity = rc.pGomCostPrev.data(),
                             .gomForegroundBlockNum = rc.pGomCostAnalysis.data(),
                             .backgroundMbFlag = analysis.pVaaBackgroundMbFlag.data(),
                             .refMbType = reference ? reference->uiRefMbType.data() : nullptr,
                             .vaaResult = &analysis};
  Run(kVpComplexityAnalysis, request, *ctx_.pSourcePic, reference);
  analysis.iFrameComplexity = request.frameComplexity;
}

void CZuziPreProcessVideo::RotateLayerPictures() {
  const int layer = ctx_.uiCurDependencyId;
  const size_t temporal_id = ctx_.uiTemporalId;
  // The current source sits in the last working entry. With a count of 4 that is entry 3: temporal
  // ids 0 to 2 are filed, and id 3 returns at once.
  const size_t current = store_count_[layer] - 1;
  if (temporal_id >= current) return;  // Nothing refers to it: the next input takes its place.

  PictureStore& store = source_store_[layer];
  // The marked source still lies in the entry that the current one is about to take, so it moves
  // to its long-term slot first. Entry A, long-term L and current C become C, A and L, and L is
  // overwritten by the next input. Swapping in the other order would store C as the long-term
  // source.
  if (std::exchange(ctx_.bLtrAtTid[layer][temporal_id], false)) {
    std::swap(store[temporal_id], store[store_count_[layer] + ctx_.pVaa->uiMarkedLtrIdx]);
  }
  std::swap(store[temporal_id], store[current]);
  previous_source_[layer] = store[temporal_id].get();
}

}  // namespace h264
