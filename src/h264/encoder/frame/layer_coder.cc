#include "h264/encoder/frame/layer_coder.h"

#include "h264/encoder/frame/encoder_output.h"
#include "h264/encoder/frame/temporal_promotion.h"
#include "h264/encoder/macroblock/deblocking.h"
#include "h264/encoder/slice/load_balancing.h"
#include "h264/encoder/slice/slice_layout.h"
#include "h264/encoder/slice/slice_nal.h"
#include "h264/encoder/slice/task_manager.h"

namespace h264 {
namespace {

bool IsSizeLimited(const SCodingLayer& layer) {
  return layer.sSliceSeg.uiSliceMode == SM_SIZELIMITED_SLICE;
}

bool NeedsDeblocking(const SZuziEncoderContext& ctx) {
  const SCodingLayer& layer = *ctx.pCodingLayer;
  return layer.iLoopFilterDisableIdc != kDeblockNowhere &&
         (layer.sNalHeader.uiNalRefIdc != kNalRefDisposable || ctx.pSvcParam->bReconDumpOn);
}

void ConfigureDeblocking(SZuziEncoderContext& ctx) {
  const SZuziSvcCodingParam& param = *ctx.pSvcParam;
  SCodingLayer& layer = *ctx.pCodingLayer;
  const bool no_slice_edges = layer.sSliceSeg.uiSliceMode == SM_SINGLE_SLICE &&
                              param.iLoopFilterDisableIdc == kDeblockInsideSlices;
  layer.iLoopFilterDisableIdc =
      static_cast<int8_t>(no_slice_edges ? kDeblockEverywhere : param.iLoopFilterDisableIdc);
  layer.iLoopFilterAlphaC0Offset = static_cast<int8_t>(2 * param.iLoopFilterAlphaC0Offset);
  layer.iLoopFilterBetaOffset = static_cast<int8_t>(2 * param.iLoopFilterBetaOffset);
  layer.bDeblockInSlices = layer.bThreadBitstreams &&
                           layer.iLoopFilterDisableIdc == kDeblockInsideSlices &&
                           NeedsDeblocking(ctx);
}

EncResult CodeSliceIntoOutput(SZuziEncoderContext& ctx, SSliceRecord& slice) {
  const SCodingLayer& layer = *ctx.pCodingLayer;
  if (const EncResult result = CodeSliceNals(ctx, slice)) return result;
  if (layer.sSliceSeg.uiSliceMode == SM_SINGLE_SLICE && MayPromoteToT0(ctx)) {
    PromoteFrameToT0(ctx, slice.sSliceBs.sNals.back().iRbspSize);
  }
  for (const SNalRecord& nal : slice.sSliceBs.Nals()) {
    if (const EncResult result = ctx.pOut->Emit(nal, layer.sNalHeader)) return result;
  }
  return EncResultOk;
}

EncResult CodeOnThisThread(SZuziEncoderContext& ctx) {
  SCodingLayer& layer = *ctx.pCodingLayer;
  if (IsSizeLimited(layer)) {
    const EncResult result = ZuziCodeOnePicPartition(
        ctx, 0, [&](SSliceRecord& slice) { return CodeSliceIntoOutput(ctx, slice); });
    ReOrderSliceInLayer(layer);
    return result;
  }
  for (SSliceRecord* slice : layer.ppSliceInLayer) {
    if (const EncResult result = CodeSliceIntoOutput(ctx, *slice)) return result;
  }
  return EncResultOk;
}

EncResult RepackIfPromoted(SZuziEncoderContext& ctx) {
  const SCodingLayer& layer = *ctx.pCodingLayer;
  int32_t bytes = 0;
  for (const SSliceRecord* slice : layer.ppSliceInLayer) bytes += slice->sSliceBs.uiWrittenBytes;
  if (!MayPromoteToT0(ctx) || !PromoteFrameToT0(ctx, bytes)) return EncResultOk;
  for (SSliceRecord* slice : layer.ppSliceInLayer) {
    if (const EncResult result = WriteSliceBs(layer.sNalHeader, slice->sSliceBs)) return result;
  }
  return EncResultOk;
}

EncResult AppendSliceBitstreams(SZuziEncoderContext& ctx) {
  for (const SSliceRecord* slice : ctx.pCodingLayer->ppSliceInLayer) {
    const SSliceBitstream& own = slice->sSliceBs;
    if (const EncResult result =
            ctx.pOut->Append(own.pBs.span().first(own.uiWrittenBytes),
                             std::span(own.iNalLen).first(own.Nals().size()))) {
      return result;
    }
  }
  return EncResultOk;
}

EncResult CodeOnWorkers(SZuziEncoderContext& ctx) {
  SCodingLayer& layer = *ctx.pCodingLayer;
  if (IsLoadBalanced(ctx)) CheckSliceBalance(ctx);
  if (const EncResult result = ctx.pSliceTaskManager->ExecuteTasks(ctx.uiCurDependencyId)) {
    ZuziCodecTrace(ctx.sTraceCtx, kTraceError,
                   "ZuziEncoderEncodeExt(), multi-slice (mode %d) encoding error = %d!",
                   layer.sSliceSeg.uiSliceMode, result);
    return result;
  }
  if (IsLoadBalanced(ctx)) ComputeSliceSpeedShares(layer);

  if (IsSizeLimited(layer)) {
    ReOrderSliceInLayer(layer);
  } else if (const EncResult result = RepackIfPromoted(ctx)) {
    return result;
  }
  return AppendSliceBitstreams(ctx);
}

}  // namespace

EncResult CodeLayerPicture(SZuziEncoderContext& ctx) {
  const SCodingLayer& layer = *ctx.pCodingLayer;
  ConfigureDeblocking(ctx);
  if (IsSizeLimited(layer)) PartitionLayerForThreads(ctx);
  const EncResult result = layer.bThreadBitstreams ? CodeOnWorkers(ctx) : CodeOnThisThread(ctx);
  // A picture that was promoted meanwhile can need it only now.
  if (result == EncResultOk && !layer.bDeblockInSlices && NeedsDeblocking(ctx)) {
    DeblockLayerPicture(ctx);
  }
  return result;
}

}  // namespace h264
