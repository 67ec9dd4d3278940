/*
 * Runs a slice from its header to its end, one macroblock at a time: rate control sets a QP, a
 * decision routine chosen once per slice codes the macroblock, and its syntax is written. Where
 * the writer's state was saved, the writing can be undone. After an overflow the same macroblock
 * is coded again at a higher QP; after an exceeded size limit it is left to the next slice. Kinds,
 * skip costs and QPs are recorded for pictures that later use this one as reference.
 */
#include "h264/encoder/macroblock/slice_coder.h"

#include "h264/common/cpu_features.h"
#include "h264/common/quant_tables.h"
#include "h264/encoder/entropy/cavlc_writer.h"
#include "h264/encoder/entropy/writer_state.h"
#include "h264/encoder/macroblock/inter_decision.h"
#include "h264/encoder/macroblock/intra_decision.h"
#include "h264/encoder/macroblock/neighbours.h"
#include "h264/encoder/rate_control/rate_control.h"
#include "h264/encoder/screen/block_features.h"

namespace h264 {
namespace {

// A macroblock that cannot be written is coded again, this much coarser.
constexpr int kRetryQpStep = 2;
// Kept free in a size-limited slice for its header and its end.
constexpr uint32_t kSliceSizeMargin = 100;

class SliceCoder {
 public:
  SliceCoder(SZuziEncoderContext& ctx, SSliceRecord& slice)
      : ctx_(ctx),
        layer_(*ctx.pCodingLayer),
        slice_(slice),
        cabac_(layer_.pLayerPps->bCabac),
        size_limited_(layer_.sSliceSeg.uiSliceMode == SM_SIZELIMITED_SLICE),
        end_mb_(slice.sHeader.iFirstMbInSlice + slice.iSliceMbCount),
        md_(ctx, slice),
        decide_(ChooseDecision()) {}

  EncResult Code() {
    StartSliceData();
    int index = md_.iFirstMb;
    for (; index < end_mb_; ++index) {
      SMacroblock& mb = layer_.pMbList[index];
      if (!CodeMacroblock(mb)) return EncResultMacroblockOverflow;
      if (size_limited_ && DynSlcJudgeSliceBoundaryStepBack(index)) break;
      RcFinishMacroblock(ctx_, mb, md_.iCostLuma, slice_);
    }
    // After a step back, `index` is the macroblock taken back and is not counted: a slice from 40
    // that breaks at 52 holds 12, namely 40 to 51.
    slice_.iSliceMbCount = index - md_.iFirstMb;
    FinishSliceData();
    return EncResultOk;
  }

 private:
  SMbFunctions::MbStep ChooseDecision() const {
    // With block copy the current picture is itself a reference, so even an intra slice can need
    // the inter decision.
    if (md_.bIntraSlice)
      return md_.bScreenToolsOn && !size_limited_ ? DecideInterMb : DecideIntraMb;
    const bool enhances = layer_.bHasLowerLayer && ctx_.uiCurDependencyId == md_.param.TopLayer();
    return enhances ? DecideEnhancementLayerMb : DecideInterMb;
  }

  void StartSliceData() {
    ZuziPrefetchHint(kZigzagScan4x4);
    ZuziPrefetchHint(&slice_.iMbSkipRun);
    // The first mb_qp_delta is relative to this value, and CABAC starts from it as well.
    slice_.uiLastMbQp = layer_.pLayerPps->iInitQp + slice_.sHeader.iSliceQpDelta;
    slice_.iMbSkipRun = 0;
    md_.cache.iFeatureGain = 0;
    if (cabac_) CabacStartSlice(slice_, slice_.uiLastMbQp);
    start_bits_ = SliceBitsWritten(ctx_, slice_);
  }

  void FinishSliceData() {
    if (!cabac_) {
      SBitWriter& writer = *slice_.pActiveBsWriter;
      // CAVLC writes a run of skips in front of the next coded macroblock, so a run that ends the
      // slice is still pending.
      if (slice_.iMbSkipRun != 0) AppendUe(writer, slice_.iMbSkipRun);
      slice_.iSliceBits = BitPosition(writer) - slice_.iHeaderStartBit + 1;
    }
    FinishSliceEntropy(slice_, cabac_);
    if (SFeatureSearchPreparation* screen = layer_.pFeatureSearchPreparation.get()) {
      screen->iFeatureGain += md_.cache.iFeatureGain;
      screen->iTransformSkipOffCount += md_.iTransformSkipOffCount;
      screen->iTransformSkipOnCount += md_.iTransformSkipOnCount;
    }
  }

  bool CodeMacroblock(SMacroblock& mb) {
    const SMbFunctions& functions = md_.functions;
    const bool can_step_back = size_limited_ || !cabac_;
    if (can_step_back) functions.pfSaveWriterState(snapshot_, slice_);
    UpdateNeighbours(mb, slice_.iSliceIdx, md_.iFirstMb, md_.iMbCols);
    RcStartMacroblock(ctx_, mb, slice_);
    // Counted apart from `mb.uiQpY`, which a skip replaces with the running QP. From 47 the
    // retries use 49 and 51; 53 is beyond the maximum, so coding fails.
    for (int qp = mb.uiQpY;; qp += kRetryQpStep) {
      DecideMacroblock(mb);
      if (functions.pfWriteMbSyntax(md_, mb)) return true;
      if (!can_step_back || qp + kRetryQpStep > kMaxQp) return false;
      functions.pfRestoreWriterState(snapshot_, slice_);
      md_.SetQp(mb, qp + kRetryQpStep);
    }
  }

  void DecideMacroblock(SMacroblock& mb) {
    SetupMb(md_, mb);
    if (decide_ != DecideIntraMb) SetupInterMb(md_, mb);
    decide_(md_, mb);
    if (md_.bScreenToolsOn) CreditCrossGain(mb);
    // Has to see the background kind, which later pictures tell apart from a plain skip, before it
    // is replaced below.
    RecordMbKind(mb);
    RecordMbRefQp(mb);
    if (mb.uiKind == kMbBackgroundSkip) mb.uiKind = kMbSkip;
    if (!mb.HasResidual()) return;
    if (mb.bUse8x8 && !cabac_) SplitLevelLists8x8(md_, mb);
    SaveNonZeroCounts(mb, md_.cache);
  }

  // Under intra block copy, the line searches count as a gain only for the shape that was chosen.
  void CreditCrossGain(const SMacroblock& mb) {
    if (!IsInter(mb.uiKind) || mb.uiKind == kMbSkip) return;
    SMacroblockCache& cache = md_.cache;
    cache.iFeatureGain += cache.iCrossGain[cache.ReferenceIsCurrent()][ShapeOfKind(mb.uiKind)];
  }

  void RecordMbKind(const SMacroblock& mb) {
    md_.current.uiRefMbType[mb.iIndex] = mb.uiKind;
    md_.current.pMbSkipSad[mb.iIndex] = mb.uiKind == kMbSkip ? md_.iPredCost : 0;
  }

  // A macroblock that merely repeats the reference is as coarse as it was there.
  void RecordMbRefQp(const SMacroblock& mb) {
    // With a QP of 30 here and 24 in the reference, 24 is recorded, so `DecideBackgroundSkip`
    // later compares with the quality actually present.
    const bool repeated = mb.uiCodedPattern == 0 && md_.cache.bZeroMotion;
    md_.current.pRefMbQp[mb.iIndex] = repeated ? md_.reference.pRefMbQp[mb.iIndex] : mb.uiQpY;
  }

  // Takes the macroblock just written back, to open the next slice, if it made this one too long.
  bool DynSlcJudgeSliceBoundaryStepBack(int index) {
    // The first macroblock stays whatever its size: without it the slice would be empty and the
    // next would start at the same place.
    if (index == md_.iFirstMb || index + 1 == end_mb_) return false;
    // Rounds up to whole bytes. A constraint of 1200 leaves 1100: 8800 bits fit, while 8801 make
    // 1101 bytes and do not.
    const uint32_t bytes = (SliceBitsWritten(ctx_, slice_) - start_bits_ + 7) / 8;
    if (bytes <= layer_.sSliceSeg.uiSliceSizeConstraint - kSliceSizeMargin) return false;
    ZuziCodecTrace(
        ctx_.sTraceCtx, kTraceDetail,
        "DynSlcJudgeSliceBoundaryStepBack: AddSliceBoundary: iCurMbIdx=%d, uiLen=%d, iSliceIdx=%d",
        index, static_cast<int>(bytes), slice_.iSliceIdx);
    // The snapshot predates this macroblock even after retries, which restore it without taking a
    // new one.
    md_.functions.pfRestoreWriterState(snapshot_, slice_);
    return true;
  }

  SZuziEncoderContext& ctx_;
  SCodingLayer& layer_;
  SSliceRecord& slice_;
  const bool cabac_;
  const bool size_limited_;
  const int end_mb_;  // one past the last that the slice can hold
  SMbDecision md_;
  // Must be declared after `md_`, which `ChooseDecision` reads, since members are initialised in
  // declaration order.
  const SMbFunctions::MbStep decide_;
  SMbSnapshot snapshot_;
  int32_t start_bits_ = 0;
};

}  // namespace

EncResult CodeOneSlice(SZuziEncoderContext& ctx, SSliceRecord& slice) {
  // Comes before `Code` takes its starting bit count, so the header is not measured against the
  // size limit; the margin allows for it.
  WriteSliceHeader(ctx, slice);
  return SliceCoder(ctx, slice).Code();
}

}  // namespace h264
