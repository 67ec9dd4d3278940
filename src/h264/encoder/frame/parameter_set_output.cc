#include "h264/encoder/frame/parameter_set_output.h"

#include "h264/encoder/frame/encoder_output.h"
#include "h264/encoder/syntax/parameter_set_strategy.h"

namespace h264 {
namespace {

// Writes units in front of a picture of one type, and remembers the first failure.
class ParameterSetWriter {
 public:
  ParameterSetWriter(SZuziEncoderContext& ctx, FrameType type)
      : ctx_(ctx), out_(*ctx.pOut), strategy_(*ctx.pParamSetStrategy), type_(type) {}

  EncResult WriteAllParameterSets() {
    WriteEverySps();
    WriteEveryPps(/*renumber=*/true);
    return CloseLayer(0);
  }

  EncResult WritePpsOnly(bool renumber) {
    WriteEveryPps(renumber);
    return CloseLayer(0);
  }

  // A listing has one spatial layer, and its ids stay as they are.
  EncResult WriteSavcParaset() {
    WriteEverySps();
    CloseLayer(0);
    WriteEveryPps(/*renumber=*/false);
    return CloseLayer(0);
  }

  EncResult WriteLayerParameterSets(int layer) {
    WriteSpsNal(strategy_.SpsOfLayer(layer), kSpsKind);
    CloseLayer(layer);
    WritePpsNal(strategy_.sets().pPPSArray[strategy_.IndicesOfLayer(layer).iPpsIndex], true);
    return CloseLayer(layer);
  }

 private:
  void WriteEverySps() {
    for (const ParameterSetKind kind : {kSpsKind, kSubsetSpsKind}) {
      for (const SpsRecord& sps : strategy_.sets().SequenceSets(kind)) WriteSpsNal(sps, kind);
    }
  }

  void WriteEveryPps(bool renumber) {
    strategy_.PreparePpsRound();
    for (PpsRecord& pps : strategy_.sets().pPPSArray) WritePpsNal(pps, renumber);
  }

  void WriteSpsNal(const SpsRecord& sps, ParameterSetKind kind) {
    if (type_ == videoFrameTypeIDR) strategy_.OnParameterSetEmitted(sps.uiRecordId, kind);
    const bool subset = kind == kSubsetSpsKind;
    SNalRecord nal =
        OpenNalRecord(out_.sBsWriter, subset ? kNalSubsetSps : kNalSps, kNalRefHighest);
    const auto write = subset ? WriteSubsetSpsRbsp : WriteSpsRbsp;
    write(sps, strategy_.WrittenId(kind, sps.uiRecordId), out_.sBsWriter);
    Emit(nal);
  }

  void WritePpsNal(PpsRecord& pps, bool renumber) {
    if (renumber) strategy_.OnParameterSetEmitted(pps.uiRecordId, kPpsKind);
    const uint32_t id = strategy_.WrittenId(kPpsKind, pps.uiRecordId);
    pps.bSizeFields = ctx_.pSvcParam->bEnableRCC;
    ctx_.iCurPpsId = pps.bSizeFields ? static_cast<int32_t>(id) : 0;
    if (pps.bSizeFields) {
      pps.sSize.iWidthInMbs = ctx_.ppDqLayerList[0]->iLayerMbCols;
      pps.sSize.iHeightInMbs = ctx_.ppDqLayerList[0]->iLayerMbRows;
    }
    SNalRecord nal = OpenNalRecord(out_.sBsWriter, kNalPps, kNalRefHighest);
    WritePpsRbsp(pps, id, strategy_.WrittenSpsIdOf(pps), out_.sBsWriter);
    Emit(nal);
  }

  void Emit(SNalRecord& nal) {
    CloseNalRecord(out_.sBsWriter, nal);
    if (result_ == EncResultOk) result_ = out_.Emit(nal);
  }

  EncResult CloseLayer(int layer) {
    out_.CloseLayer({.uiSpatialId = static_cast<uint8_t>(layer), .eFrameType = type_});
    return result_;
  }

  SZuziEncoderContext& ctx_;
  SZuziEncoderOutput& out_;
  IZuziParametersetStrategy& strategy_;
  const FrameType type_;
  EncResult result_ = EncResultOk;
};

EncResult InsertPps(SZuziEncoderContext& ctx, ParameterSetWriter& writer) {
  const SZuziSvcCodingParam& param = *ctx.pSvcParam;
  if (param.eSpsPpsIdStrategy != INCREASING_ID || param.bSimulcastAVC) {
    ZuziCodecTrace(ctx.sTraceCtx, kTraceError,
                   "PrepareEncoderFrame(), eSpsPpsIdStrategy=SPS_LISTING or CONSTANT_ID, or "
                   "bSimulcastAVC, not compatible with iInsertPPS!");
    ctx.iInsertPPS = PpsInsertion::kNone;
    return EncResultOk;
  }
  // A decoder that missed the PPS gets the same one again.
  const bool renumber = ctx.iInsertPPS != PpsInsertion::kForRecovery;
  ctx.iInsertPPS = PpsInsertion::kSent;
  return writer.WritePpsOnly(renumber);
}

}  // namespace

EncResult WriteParameterSetsForPicture(SZuziEncoderContext& ctx, FrameType type, int layer) {
  if (ctx.uiTemporalId != 0) return EncResultOk;
  SZuziSvcCodingParam& param = *ctx.pSvcParam;
  ParameterSetWriter writer(ctx, type);
  if (type != videoFrameTypeIDR && !ctx.bInsertParaSetPending) {
    return ctx.iInsertPPS == PpsInsertion::kNone ? EncResultOk : InsertPps(ctx, writer);
  }
  param.bInsertParaSet = false;
  ctx.iInsertPPS = PpsInsertion::kNone;
  if (IsListingStrategy(param.eSpsPpsIdStrategy)) return writer.WriteSavcParaset();
  return param.bSimulcastAVC ? writer.WriteLayerParameterSets(layer)
                             : writer.WriteAllParameterSets();
}

EncResult EncodeParameterSetsOnly(SZuziEncoderContext& ctx, FrameBsInfo& frame) {
  ctx.pOut->ResetFrameOutput(frame);
  frame.eFrameType = videoFrameTypeNone;
  return ParameterSetWriter(ctx, videoFrameTypeNone).WriteAllParameterSets();
}

}  // namespace h264
