/*
 * Decides whether a layer's picture becomes an IDR picture, a P picture or none, and keeps the
 * counters that go with it. ChooseFrameType comes first; SetPictureTypeAndCounters then applies
 * the type to the layer that the context names as current. A forced IDR travels through
 * bEncCurFrmAsIdrFlag, which RestartPictureCounters raises and the start of the IDR clears.
 */
#include "h264/encoder/frame/frame_type.h"

#include <algorithm>
#include <utility>

namespace h264 {
namespace {

// A camera's change of scene starts no IDR period sooner than this after the last.
constexpr uint32_t kMinPicturesBeforeSceneIdr = 16;

bool CameraNeedsIdr(const SZuziEncoderContext& ctx, const SLayerInternalParam& layer, bool scene) {
  // A scene change after 10 P pictures is ignored, after 16 it counts. The IDR period and a forced
  // IDR do not wait.
  scene = scene && layer.iPFramesSinceIdr >= kMinPicturesBeforeSceneIdr;
  if (!ctx.pVaa->bIdrPeriodFlag && !scene && !layer.bEncCurFrmAsIdrFlag) return false;
  ZuziCodecTrace(ctx.sTraceCtx, kTraceWarning,
                 "encoding videoFrameTypeIDR due to ( bIdrPeriodFlag %d, bSceneChangeFlag %d, "
                 "bEncCurFrmAsIdrFlag %d )",
                 ctx.pVaa->bIdrPeriodFlag, scene, layer.bEncCurFrmAsIdrFlag);
  return true;
}

bool ScreenNeedsIdr(SZuziEncoderContext& ctx, const SLayerInternalParam& layer, bool scene,
                    bool skip) {
  const SZuziSvcCodingParam& param = *ctx.pSvcParam;
  const bool due = ctx.pVaa->bIdrPeriodFlag || layer.bEncCurFrmAsIdrFlag;
  // Here a scene picture and an IDR are the same thing, so one value is both stored and returned.
  // A skip holds back a scene change but not an IDR that is due.
  if (!param.UsesLosslessLtr()) return ctx.bCurPicIsSceneLtr = due || (scene && !skip);

  // A new scene becomes one more long-term picture for as long as there is an index for it.
  ctx.bCurPicIsSceneLtr = due || scene;
  const auto scenes =
      std::ranges::count_if(ctx.ppRefPicListExt[0].pLongRefList, &SEncPicture::bIsSceneLTR);
  // With iLTRRefNum at 2, a new scene forces no IDR while one scene picture is held, but does once
  // two are.
  return due || (scene && scenes == param.iLTRRefNum);
}

}  // namespace

FrameType ChooseFrameType(SZuziEncoderContext& ctx, int layer, bool skip) {
  SZuziSvcCodingParam& param = *ctx.pSvcParam;
  SLayerInternalParam& counters = param.sDependencyLayers[layer];
  // A scene change counts only if all spatial layers are coded from this input; with two of three
  // in the order it is ignored.
  const bool scene =
      ctx.pVaa->bSceneChangeFlag && std::ssize(ctx.sLayerOrder) == param.iSpatialLayerNum;
  if (param.IsScreenContent() ? ScreenNeedsIdr(ctx, counters, scene, skip)
                              : CameraNeedsIdr(ctx, counters, scene)) {
    counters.iCodingIndex = 0;
    return videoFrameTypeIDR;
  }
  return skip ? videoFrameTypeSkipped : videoFrameTypeP;
}

void SetPictureTypeAndCounters(SZuziEncoderContext& ctx, FrameType type) {
  SLayerInternalParam& layer = ctx.LayerParam();
  const bool follows_reference =
      std::exchange(ctx.iLastNalRefIdc[ctx.uiCurDependencyId], 0) != kNalRefDisposable;
  if (type == videoFrameTypeIDR) {
    ctx.iCurSliceType = kSliceI;
    RestartPictureCounters(layer);
    // Has to follow RestartPictureCounters, which raises this flag; otherwise each following
    // picture would be an IDR as well.
    layer.bEncCurFrmAsIdrFlag = false;
    ++layer.uiIdrPicId;
    return;
  }
  ctx.iCurSliceType = kSliceP;
  ++layer.iPFramesSinceIdr;
  layer.iLayerPoc = (layer.iLayerPoc + 2) % (1 << kPocLsbBits);
  // The frame number moves only if the layer's previous picture was a reference, whereas the POC
  // above grows by 2 with each P picture and wraps to 0.
  if (follows_reference) layer.iLayerFrameNum = (layer.iLayerFrameNum + 1) % kMaxFrameNum;
}

void ForceCodingIDR(SZuziEncoderContext& ctx, int layer) {
  SZuziSvcCodingParam& param = *ctx.pSvcParam;
  ctx.sWindowClock.bRcWindowStarted = false;
  // Outside simulcast, or with an index out of range such as -1, the request applies to all
  // spatial layers.
  if (param.bSimulcastAVC && layer >= 0 && layer < kMaxSpatialLayers) {
    EncoderStatistics& statistics = ctx.sStatistics.sLayers[layer];
    RestartPictureCounters(param.sDependencyLayers[layer]);
    ++statistics.uIDRReqNum;
    ZuziCodecTrace(ctx.sTraceCtx, kTraceInfo, "ForceCodingIDR(iDid %d)at InputFrameCount=%d\n",
                   layer, statistics.uiInputFrameCount);
    return;
  }
  EncoderStatistics& statistics = ctx.sStatistics.sLayers[0];
  for (int i = 0; i < param.iSpatialLayerNum; ++i) {
    RestartPictureCounters(param.sDependencyLayers[i]);
    ++statistics.uIDRReqNum;
  }
  ZuziCodecTrace(ctx.sTraceCtx, kTraceInfo, "ForceCodingIDR(iDid 0-%d)at InputFrameCount=%d\n",
                 param.TopLayer(), statistics.uiInputFrameCount);
}

// uiIdrPicId is left alone, so successive IDR pictures keep getting different numbers.
void RestartPictureCounters(SLayerInternalParam& layer) {
  layer.iCodingIndex = layer.iPFramesSinceIdr = 0;
  layer.iLayerFrameNum = layer.iLayerPoc = 0;
  layer.bEncCurFrmAsIdrFlag = true;
}

}  // namespace h264
