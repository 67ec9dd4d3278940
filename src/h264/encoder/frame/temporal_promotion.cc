#include "h264/encoder/frame/temporal_promotion.h"

#include "h264/encoder/rate_control/rate_control.h"

namespace h264 {

bool MayPromoteToT0(const SZuziEncoderContext& ctx) {
  const SZuziSvcCodingParam& param = *ctx.pSvcParam;
  // A picture that was not coded as the answer to a recovery request must not pass for it, and on
  // a lossless link a reference needs more marking syntax than can be put in afterwards.
  return param.bSceneChangeT0 && param.iRCMode == RC_BITRATE_MODE && ctx.uiTemporalId != 0 &&
         !ctx.bPrefixNalWanted && ctx.pActiveRefPic->uiTemporalId == 0 &&
         !ctx.pLtrState[ctx.uiCurDependencyId].bRecoveryRequested && !param.UsesLosslessLtr();
}

bool PromoteFrameToT0(SZuziEncoderContext& ctx, int32_t bytes) {
  const int32_t target_bits = ctx.LayerRc().iTargetBits;
  if (target_bits >= ctx.iRefTargetBits || bytes <= ctx.iRefActBits ||
      bytes <= int64_t{target_bits} * 3 / 16) {
    return false;
  }
  ZuziCodecTrace(ctx.sTraceCtx, kTraceWarning,
                 "targetBits %d < RefTargetBits %d, && actBits %d > RefActBits %d, && actBits>1.5 "
                 "targetBits,  changed t%d to t0",
                 target_bits, ctx.iRefTargetBits, bytes * 8, ctx.iRefActBits * 8, ctx.uiTemporalId);

  SCodingLayer& layer = *ctx.pCodingLayer;
  for (SSliceRecord* slice : layer.ppSliceInLayer) {
    SNalRecord& nal = slice->sSliceBs.sNals.back();
    if (nal.uiNalRefIdc == kNalRefDisposable) {
      nal.iRbspSize = InsertMarkingBit(*slice, nal.pRbsp, nal.iRbspSize);
    }
    nal.uiNalRefIdc = kNalRefHighest;
  }
  layer.sNalHeader.uiNalRefIdc = kNalRefHighest;
  layer.sNalHeader.uiTemporalId = ctx.uiTemporalId = 0;
  // The pattern starts anew, except in a scalable layer, which has to stay in step with its base.
  if (ctx.pSvcParam->IsAvcLayer(ctx.uiCurDependencyId)) ctx.LayerParam().iCodingIndex = 0;
  RcRestartWindow(ctx);
  return true;
}

}  // namespace h264
