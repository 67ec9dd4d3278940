/*
 * Takes one input picture through preprocessing, the choice of its type, the coding of its spatial
 * layers and the bookkeeping afterwards. In simulcast each layer settles its own type and temporal
 * id; otherwise the first layer in the order settles them for all. EncodeLayer works on one layer
 * at a time and shares its state with the other modules through the context, so EnterLayer has to
 * come first: LayerParam, LayerRc and LayerRefs all follow the current dependency id. An error
 * ends the call at once, whereas a skipped picture returns success.
 */
#include "h264/encoder/frame/frame_encoder.h"

#include <algorithm>
#include <cinttypes>
#include <utility>

#include "h264/common/distortion.h"
#include "h264/encoder/analysis/preprocess.h"
#include "h264/encoder/frame/encoder_output.h"
#include "h264/encoder/frame/frame_type.h"
#include "h264/encoder/frame/layer_coder.h"
#include "h264/encoder/frame/parameter_set_output.h"
#include "h264/encoder/frame/recon_dump.h"
#include "h264/encoder/params/level_limits.h"
#include "h264/encoder/rate_control/frame_skipping.h"
#include "h264/encoder/rate_control/rate_control.h"
#include "h264/encoder/reference/reference_strategy.h"
#include "h264/encoder/syntax/parameter_set_strategy.h"

namespace h264 {
namespace {

// The road of one input picture.
class FrameEncoder {
 public:
  // Holds references and two working values, so one object serves one call; whatever must last
  // until the next picture is kept in the context.
  FrameEncoder(SZuziEncoderContext& ctx, FrameBsInfo& frame)
      : ctx_(ctx), param_(*ctx.pSvcParam), frame_(frame) {}

  EncResult Encode(const SourcePicture& input) {
    StartFrame(input.uiTimeStamp);
    if (const EncResult result = ctx_.pVPP->BuildSpatialPicList(input)) return result;
    // Runs before any skip is decided, so the windows also move on for a picture that yields no
    // output. The hook may be null.
    if (const auto advance = ctx_.pfRateControl.pfAdvanceMaxBitrateWindows) {
      advance(ctx_, frame_.uiTimeStamp);
    }
    if (ctx_.sLayerOrder.empty()) {
      // With no layer to code, the input still uses up its place in the temporal pattern. A skip
      // decided later in EncodeJointly does not.
      AdvanceEveryLayer();
      ZuziCodecTrace(ctx_.sTraceCtx, kTraceDebug,
                     "[Rc] Frame timestamp = %" PRId64
                     ", skip one frame due to preprocessing return (temporal layer settings or "
                     "else)",
                     input.uiTimeStamp);
      // FinishFrame is not needed here, because ResetFrameOutput has already marked the frame as
      // skipped.
      return EncResultOk;
    }
    const EncResult result = param_.bSimulcastAVC ? EncodeSimulcast() : EncodeJointly();
    if (result == EncResultOk) FinishFrame();
    return result;
  }

 private:
  void StartFrame(int64_t timestamp) {
    ctx_.pOut->ResetFrameOutput(frame_);
    ctx_.bCurPicIsSceneLtr = false;
    ctx_.bMarkedAsLtr = {};
    // EnterLayer links each layer to the one found here, so clearing it gives the first layer of
    // this picture no lower layer.
    ctx_.pCodingLayer = nullptr;
    frame_.uiTimeStamp = RcNormaliseTimestamp(timestamp, ctx_.iLastInputTimestamp,
                                              param_.sSpatialLayers[param_.TopLayer()].fFrameRate);
  }

  void AdvanceEveryLayer() {
    for (SLayerInternalParam& layer : param_.sDependencyLayers) ++layer.iCodingIndex;
  }

  // A single layer, or scalable layers, which share one type and one temporal id.
  EncResult EncodeJointly() {
    if (const EncResult result = PrepareEncoderFrame(ctx_.sLayerOrder.front().iDependencyId)) {
      return result;
    }
    if (type_ == videoFrameTypeSkipped) return EncResultOk;
    for (const SLayerToCode& entry : ctx_.sLayerOrder) {
      if (const EncResult result = EncodeLayer(entry)) return result;
    }
    // Comes after the loop because an IDR sets the index of each coded layer back to 0 on entry.
    // The picture after an IDR therefore stands at index 1.
    AdvanceEveryLayer();
    return EncResultOk;
  }

  // A skipped picture takes no place in its layer's temporal pattern.
  EncResult EncodeSimulcast() {
    // A layer whose present place in the pattern is not coded steps past it here, since the loop
    // below advances only layers that it codes.
    for (SLayerInternalParam& layer : param_.sDependencyLayers) {
      if (TemporalIdOf(layer) == kPositionNotCoded) ++layer.iCodingIndex;
    }
    for (const SLayerToCode& entry : ctx_.sLayerOrder) {
      if (const EncResult result = PrepareEncoderFrame(entry.iDependencyId)) return result;
      if (type_ == videoFrameTypeSkipped) continue;
      if (const EncResult result = EncodeLayer(entry)) return result;
      // LayerParam() is the layer that EncodeLayer has just entered. A skip or a failure leaves
      // the loop body earlier, so the index then stays put.
      ++ctx_.LayerParam().iCodingIndex;
    }
    return EncResultOk;
  }

  uint8_t TemporalIdOf(const SLayerInternalParam& layer) const {
    return TidOfCodingIndex(layer, layer.iCodingIndex, param_.uiGopSize);
  }

  // Settles the picture's type and temporal id, and sends the parameter sets that it needs.
  EncResult PrepareEncoderFrame(int layer) {
    // The skip verdict is worked out first and handed in, but it is not final: ChooseFrameType may
    // still return an IDR.
    type_ = ChooseFrameType(ctx_, layer, RcDecideFrameSkip(ctx_, frame_.uiTimeStamp, layer));
    if (type_ == videoFrameTypeSkipped) {
      AccountForSkip(layer);
      return EncResultOk;
    }
    // Must follow the choice of type, which sets the coding index to 0 for an IDR and so changes
    // the temporal id found here.
    ctx_.uiTemporalId = temporal_id_ = TemporalIdOf(param_.sDependencyLayers[layer]);
    return WriteParameterSetsForPicture(ctx_, type_, layer);
  }

  void AccountForSkip(int layer) {
    if (const auto account = ctx_.pfRateControl.pfAccountSkippedFrame) {
      for (const SLayerToCode& entry : ctx_.sLayerOrder) {
        // In joint coding one decision skips all layers of the picture, so each is charged; in
        // simulcast only the layer that was skipped.
        if (!param_.bSimulcastAVC || entry.iDependencyId == layer)
          account(ctx_, entry.iDependencyId);
      }
    }
    ZuziCodecTrace(ctx_.sTraceCtx, kTraceDebug,
                   "[Rc] Frame timestamp = %" PRId64
                   ", iDid = %d,skip one frame due to target_br, continual skipped %d frames",
                   frame_.uiTimeStamp, layer, ctx_.pZuziSvcRc[layer].iContinualSkipFrames);
  }

  EncResult EncodeLayer(const SLayerToCode& entry) {
    EnterLayer(entry);
    ctx_.pVPP->AnalyzeLayerPicture();
    SetupLayerForPicture();
    if (!ChooseReference()) return EncResultReferenceFailure;
    // The complexity figures serve rate control alone, so they are left out when it is off. They
    // are gathered after the reference is known and before the rate control starts the picture.
    if (param_.iRCMode != RC_DISABLED_MODE) ctx_.pVPP->AnalyzeComplexity();
    ctx_.pfRateControl.pfStartPicture(ctx_, frame_.uiTimeStamp);
    SelectPictureKernels(ctx_);
    ReportPicture();

    if (const EncResult result = CodeLayerPicture(ctx_)) return result;
    // The size passed on is that of the units added since the last closed layer. Filler is written
    // later, in WritePadding, and is not part of it.
    LearnFromPicture(ctx_.pOut->CloseLayer({.uiTemporalId = ctx_.uiTemporalId,
                                            .uiSpatialId = ctx_.uiCurDependencyId,
                                            .eFrameType = type_,
                                            .uiLayerType = kVideoLayer,
                                            .iSubSeqId = SubSequenceId()}));
    CheckLevelSizeLimit();
    // The dump and the PSNR need the source and reconstruction of this layer, so both come before
    // KeepPictures, which rotates the pictures.
    if (param_.bReconDumpOn) DumpReconPicture(ctx_);
    if (param_.bCalcPSNR) MeasurePsnr();
    KeepPictures();
    return WritePadding();
  }

  void EnterLayer(const SLayerToCode& entry) {
    SCodingLayer& layer = *ctx_.ppDqLayerList[entry.iDependencyId];
    // Stores the layer entered before this one and makes this one current in a single step. When
    // layers 0 and 1 are coded jointly, layer 0 gets null and layer 1 gets layer 0.
    layer.pLowerLayer = std::exchange(ctx_.pCodingLayer, &layer);
    layer.bHasLowerLayer = layer.pLowerLayer != nullptr;
    ctx_.uiCurDependencyId = static_cast<uint8_t>(entry.iDependencyId);
    // Set again for each layer, so that a promotion in one layer does not carry over to the next.
    ctx_.uiTemporalId = temporal_id_;
    // Needs the dependency id set above, and must precede the loop below, which copies the slice
    // type and POC that it settles.
    SetPictureTypeAndCounters(ctx_, type_);

    ctx_.pSourcePic = entry.pSource;
    ctx_.pReconPic = ctx_.LayerRefs().pNextReconPic;
    // Half-sample planes still held by this picture would belong to its former samples.
    ctx_.pReconPic->bHalfPelReady = false;
    for (SEncPicture* picture : {ctx_.pSourcePic, ctx_.pReconPic}) {
      picture->iPictureType = ctx_.iCurSliceType;
      picture->iPoc = ctx_.LayerParam().iLayerPoc;
    }
    // Only the lowest layer outside simulcast gets prefix units: on request, or without one as
    // soon as there is more than one spatial layer.
    ctx_.bPrefixNalWanted = !param_.bSimulcastAVC && entry.iDependencyId == 0 &&
                            (param_.bPrefixNalAddingCtrl || param_.iSpatialLayerNum > 1);
    ctx_.bInsertParaSetPending = param_.bInsertParaSet;
  }

  NalUnitType ChooseNalType() {
    // Asking for the type uses up the kSent mark, so call this once for each layer picture. A
    // second call would return an ordinary type, and the mark takes precedence over both the
    // scalable and the IDR type.
    if (ctx_.iInsertPPS == PpsInsertion::kSent) {
      ctx_.iInsertPPS = PpsInsertion::kNone;
      return kNalSliceAfterNewPps;
    }
    if (!param_.IsAvcLayer(ctx_.uiCurDependencyId)) return kNalScalableSlice;
    return type_ == videoFrameTypeIDR ? kNalIdrSlice : kNalSlice;
  }

  uint8_t ChooseNalRefIdc() const {
    const int levels_below_top = ctx_.LayerParam().iHighestTemporalLevel - ctx_.uiTemporalId;
    // With a highest level of 2, temporal ids 0, 1 and 2 give highest, low and disposable. With a
    // highest level of 3, id 1 is two levels below the top and also gets the highest. Testing id 0
    // first keeps pictures usable as references when there is just one temporal layer.
    if (ctx_.uiTemporalId == 0 || levels_below_top > 1) return kNalRefHighest;
    return levels_below_top == 1 ? kNalRefLow : kNalRefDisposable;
  }

  void SetupLayerForPicture() {
    SCodingLayer& layer = *ctx_.pCodingLayer;
    const uint8_t ref_idc = ChooseNalRefIdc();
    layer.sNalHeader = {.uiNalRefIdc = ref_idc,
                        .iNalUnitType = ChooseNalType(),
                        .bIdrFlag = type_ == videoFrameTypeIDR,
                        .uiDependencyId = ctx_.uiCurDependencyId,
                        .uiTemporalId = ctx_.uiTemporalId,
                        .bDiscardableFlag = ctx_.bPrefixNalWanted && ref_idc == kNalRefDisposable};

    IZuziParametersetStrategy& sets = *ctx_.pParamSetStrategy;
    layer.pLayerSps = &sets.SpsOfLayer(ctx_.uiCurDependencyId);
    // For an IDR, uiIdrPicId was already raised in EnterLayer, so the PPS is picked with the
    // number of the new period.
    layer.pLayerPps = &sets.PpsForPicture(ctx_.uiCurDependencyId, ctx_.LayerParam().uiIdrPicId);
    layer.sHeaderTemplate = {.pSps = layer.pLayerSps,
                             .pPps = layer.pLayerPps,
                             .uiPpsId = sets.WrittenId(kPpsKind, layer.pLayerPps->uiRecordId)};

    // Copies the plane pointers, not the samples; the layer reads straight from the source
    // picture.
    std::ranges::copy(ctx_.pSourcePic->pPlaneData, layer.pSourcePlanes.begin());
    layer.iSourceStride = ctx_.pSourcePic->iPlaneStride;
    layer.pLayerRecon = ctx_.pReconPic;
    layer.pReconPlanes = ctx_.pReconPic->pPlaneData;
    layer.iReconStride = ctx_.pReconPic->iPlaneStride;
  }

  bool ChooseReference() {
    IZuziReferenceStrategy& references = *ctx_.pRefManager;
    references.MarkPicture();
    // A failure here makes EncodeLayer give up before any slice of the layer is coded, and the
    // caller receives EncResultReferenceFailure.
    if (!references.BuildRefList()) {
      ZuziCodecTrace(ctx_.sTraceCtx, kTraceWarning,
                     "ZuziEncoderEncodeExt(), ZuziBuildRefList failed for P frames, "
                     "pCtx->iNumRef0= 0. ForceCodingIDR!");
      ZuziCodecTrace(
          ctx_.sTraceCtx, kTraceError,
          "ZuziEncoderEncodeExt(), Logic Error Found in temporal level. ForceCodingIDR!");
      return false;
    }
    if (ctx_.iCurSliceType == kSliceP) references.PrepareRefStaticIdc();
    ZuziUpdateRefSyntax(ctx_);
    ctx_.pCodingLayer->pLayerRef = ctx_.pActiveRefPic;
    return true;
  }

  void ReportPicture() {
    const SEncPicture* const reference = ctx_.pActiveRefPic;
    frame_.iPicPoc = ctx_.LayerParam().iLayerPoc;
    // An IDR picture has no reference and reports -1, which cannot be mistaken for a POC, as those
    // start at 0.
    frame_.iRefPicPoc = reference ? reference->iPoc : -1;
    frame_.uiIdrPicId = ctx_.LayerParam().uiIdrPicId;
    // Set only if a recovery was asked for, the picture is in the lowest temporal layer and its
    // reference is a confirmed long-term one. The null test must stay ahead of the access.
    frame_.bLtrRefFlag = ctx_.LayerLtr().bRecoveryRequested && ctx_.uiTemporalId == 0 &&
                         reference && reference->uiRecieveConfirmed == kLtrConfirmed;
    ctx_.pReconPic->bRefIsConfirmedLtr = frame_.bLtrRefFlag;
  }

  // 0 for an IDR picture, 2 for a scene picture, then one for each temporal layer.
  int32_t SubSequenceId() const {
    // Tested before the scene flag, because an IDR in screen content sets that flag too. A plain P
    // picture of temporal id 1 gets 3 + 1 = 4.
    if (type_ == videoFrameTypeIDR) return 0;
    return ctx_.bCurPicIsSceneLtr ? 2 : 3 + ctx_.uiTemporalId;
  }

  void LearnFromPicture(int32_t bytes) {
    // Pictures of the top temporal layer leave both figures alone, so they keep describing the
    // last picture below it.
    if (ctx_.uiTemporalId != ctx_.LayerParam().uiMaxTemporalId) {
      ctx_.iRefActBits = bytes;
      ctx_.iRefTargetBits = ctx_.LayerRc().iTargetBits;
    }
    if (const auto finish = ctx_.pfRateControl.pfFinishPicture) finish(ctx_, bytes);
    RcLogFrame(ctx_, frame_.uiTimeStamp, frame_.iFrameSize);
    ctx_.pReconPic->iAverageQp = ctx_.LayerRc().iMeanMbQp;
    ctx_.sMbFuncs.pfScreenMbHook(*ctx_.pCodingLayer);
  }

  void CheckLevelSizeLimit() const {
    const SvcSpatialLayerParam& layer = param_.sSpatialLayers[ctx_.uiCurDependencyId];
    const int32_t raw_size = layer.iVideoWidth * layer.iVideoHeight * 3 / 2;
    // For 640x480 the raw size is 460800 bytes, so an iMinCr of 4 would allow 115200. Going over
    // it only logs a warning; the picture is still delivered.
    if (frame_.iFrameSize <= raw_size / LimitsOfLevel(layer.uiLevelIdc).iMinCr) return;
    ZuziCodecTrace(ctx_.sTraceCtx, kTraceWarning,
                   "ZuziEncoderEncodeExt()MinCr Checking,codec bitstream size is larger than Level "
                   "limitation");
  }

  void MeasurePsnr() {
    const auto psnr = [&source = *ctx_.pSourcePic, &recon = *ctx_.pReconPic](int plane) {
      // The chroma planes have half the width and height: 640x360 luma means 320x180 for planes 1
      // and 2.
      const int shift = plane == 0 ? 0 : 1;
      return ZuziPicturePsnr(recon.pPlaneData[plane], recon.iPlaneStride[plane],
                             source.pPlaneData[plane], source.iPlaneStride[plane],
                             source.iPixelWidth >> shift, source.iPixelHeight >> shift);
    };
    frame_.fPsnrY = psnr(0);
    frame_.fPsnrU = psnr(1);
    frame_.fPsnrV = psnr(2);
  }

  void KeepPictures() {
    const uint8_t ref_idc = ctx_.pCodingLayer->sNalHeader.uiNalRefIdc;
    // SetPictureTypeAndCounters reads this at the layer's next picture to decide whether the frame
    // number advances.
    ctx_.iLastNalRefIdc[ctx_.uiCurDependencyId] = ref_idc;
    // A disposable picture must not enter the reference list, since no later picture may predict
    // from it.
    if (ref_idc != kNalRefDisposable) ctx_.pRefManager->UpdateRefList();
    ctx_.pVPP->RotateLayerPictures();
  }

  EncResult WritePadding() {
    // Taking the amount and clearing it together ensures that the same padding is not written
    // again with the next picture.
    const int32_t bytes = std::exchange(ctx_.LayerRc().iPaddingBytes, 0);
    if (bytes <= 0) return EncResultOk;
    if (const EncResult result = ctx_.pOut->WriteFillerNal(bytes)) return result;
    ctx_.pOut->CloseLayer({.eFrameType = type_, .iSubSeqId = SubSequenceId()});
    return EncResultOk;
  }

  void FinishFrame() {
    // Besides the frame, this marks the first record behind the used ones. The static_assert
    // beside the output buffer guarantees that this record exists.
    frame_.eFrameType = frame_.sLayerInfo[frame_.iLayerNum].eFrameType = type_;
    ZuziCodecTrace(ctx_.sTraceCtx, kTraceDebug,
                   "ZuziEncoderEncodeExt() OutputInfo iLayerNum = %d,iFrameSize = %d",
                   frame_.iLayerNum, frame_.iFrameSize);
    for (int i = 0; i < frame_.iLayerNum; ++i) {
      const LayerBsInfo& layer = frame_.sLayerInfo[i];
      // type_ belongs to the layer prepared last. If layer 0 was an IDR and layer 1 a P picture,
      // the record of layer 0 differs and the frame becomes mixed; the same happens if the last
      // layer was skipped after another was coded.
      if (layer.eFrameType != type_) frame_.eFrameType = videoFrameTypeMixed;
      // Reads the first length of the record, so a layer must hold at least one unit when it is
      // closed.
      ZuziCodecTrace(ctx_.sTraceCtx, kTraceDebug,
                     "ZuziEncoderEncodeExt() OutputInfo iLayerId = %d,iNalType = %d,iNalCount = "
                     "%d, first Nal Length=%d,uiSpatialId = %d,uiTemporalId = %d,iSubSeqId = %d",
                     i, layer.uiLayerType, layer.iNalCount, layer.pNalLengthInByte[0],
                     layer.uiSpatialId, layer.uiTemporalId, layer.iSubSeqId);
    }
  }

  SZuziEncoderContext& ctx_;
  SZuziSvcCodingParam& param_;
  FrameBsInfo& frame_;
  FrameType type_ = videoFrameTypeSkipped;  // Of the layer prepared last.
  uint8_t temporal_id_ = 0;                 // As planned; a layer may yet be promoted.
};

}  // namespace

EncResult ZuziEncoderEncodeExt(SZuziEncoderContext& ctx, FrameBsInfo& frame,
                               const SourcePicture& input) {
  return FrameEncoder(ctx, frame).Encode(input);
}

}  // namespace h264
