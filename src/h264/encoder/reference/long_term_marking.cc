/*
 * Keeps up to two long-term reference pictures per spatial layer as recovery points for a decoder
 * that has lost pictures. DecideLtrMarking settles whether the current base picture is marked, and
 * UpdateLongTermList, which has to follow it for the same picture, carries that out and then
 * applies the decoder's feedback. Feedback and recovery requests arrive separately:
 * AcceptLtrMarkingFeedback and FilterLTRRecoveryRequest mostly store them in the layer's
 * SLTRState, where the next picture finds them. ChooseConfirmedLongTerm hands out a picture the
 * decoder is known to hold. When no long-term picture can help, the layer's bEncCurFrmAsIdrFlag is
 * set instead.
 */
#include "h264/encoder/reference/long_term_marking.h"

#include <algorithm>

namespace h264 {
namespace {

// Allows the indices 0 and 1, so one picture can stay confirmed while another waits for feedback.
// Confirm relies on there being exactly two when it computes the other index.
constexpr int kHighestLongTermIdx = 1;
// The count saturates here; the tests in this code only tell 0, 1 and more apart.
constexpr int kMaxCountedSuccesses = 7;
constexpr int kAssumedFeedbackDelay = 15;

// Since frame_num wraps, a distance of more than half its range counts as earlier. Equal numbers
// are not later.
bool IsLater(int frame_num, int other) {
  const int distance = FrameNumDistance(frame_num, other);
  return distance > 0 && distance <= kMaxFrameNum / 2;
}

// Takes a pointer so that it can serve directly as the predicate over the long-term list.
bool IsConfirmed(const SEncPicture* picture) {
  return picture->uiRecieveConfirmed == kLtrConfirmed;
}

// Returns whether any picture was dropped.
template <typename Predicate>
bool DropLongTermIf(SZuziEncoderContext& ctx, Predicate should_drop) {
  // The release happens inside the predicate because the dropped pointers can't be read back once
  // the survivors have been shifted over them. std::erase_if tests each element once, so no entry
  // is released twice.
  return std::erase_if(ctx.LayerRefs().pLongRefList, [&](SEncPicture* picture) {
           if (!should_drop(*picture)) return false;
           ReleaseReferencePicture(*picture);
           return true;
         }) > 0;
}

void CountSuccess(SLTRState& ltr) {
  ltr.iLTRMarkSuccessNum = std::min(ltr.iLTRMarkSuccessNum + 1, kMaxCountedSuccesses);
}

// While the only confirmed picture is the IDR, a recovery picture is marked at once.
void MarkRecoveryPictureEarly(SZuziEncoderContext& ctx) {
  SLTRState& ltr = ctx.LayerLtr();
  // Only confirmed pictures survive. DecideLtrMarking has checked that there is one, so this never
  // empties the list.
  DropLongTermIf(ctx, [&](const SEncPicture& picture) {
    if (IsConfirmed(&picture)) return false;
    ZuziCodecTrace(ctx.sTraceCtx, kTraceWarning,
                   "LTR ,delete the previous non-confirmed ltr to mark current ltr-rec frame as "
                   "ltr, invalid LTR delete ,ltrPOC=%d, ltrFrameNum =%d, pLtr->iLtrMarkFbDelay=%d, "
                   "curFn=%d",
                   picture.iPoc, picture.iFrameNum, ltr.iLtrMarkFbDelay,
                   ctx.LayerParam().iLayerFrameNum);
    return true;
  });
  ZuziCodecTrace(ctx.sTraceCtx, kTraceWarning,
                 "current frame is ltr-rec frame, iLTRMarkSuccessNum=%d, current frame must be "
                 "marked as ltr",
                 ltr.iLTRMarkSuccessNum);
}

// Feedback names a picture by its frame_num alone, so two long-term pictures with the same number
// could not be told apart.
bool IsMarkFrameNumFree(SZuziEncoderContext& ctx) {
  return std::ranges::none_of(ctx.LayerRefs().pLongRefList, [&](const SEncPicture* picture) {
    return picture->iFrameNum == ctx.LayerParam().iLayerFrameNum;
  });
}

void WriteMarkingSyntax(SZuziEncoderContext& ctx) {
  const SLayerInternalParam& layer = ctx.LayerParam();
  const int index = ctx.LayerLtr().iCurLtrIdx;
  // The maximum index comes first, because the decoder must accept index 1 before a picture can be
  // given it. The short-term list must not be empty here, as its last entry is read below.
  auto operation = ctx.pCodingLayer->sHeaderTemplate.sMarking.sOperations.begin();
  *operation++ = {SMarkingOperation::kSetMaxLongTermIdx, kHighestLongTermIdx};
  // Adaptive marking suspends the sliding window, so the last picture of temporal layer 0 has to
  // make room, unless it is long-term itself.
  const SEncPicture& last_base = *ctx.LayerRefs().pShortTermList.back();
  // A picture marked by PromoteToLongTerm stays in this list for a while, but the decoder already
  // holds it as long-term, so a command to drop it as short-term would find nothing.
  if (!last_base.bIsLongRef) {
    *operation++ = {SMarkingOperation::kDropShortTerm,
                    FrameNumDistance(layer.iLayerFrameNum, last_base.iFrameNum)};
  }
  *operation = {SMarkingOperation::kCurrentToLongTerm, index};
  ZuziCodecTrace(ctx.sTraceCtx, kTraceInfo,
                 "mmco 6: Mark a cur pic as LTR, ltrIdx=%d, curFn=%d, curPoc=%d", index,
                 layer.iLayerFrameNum, layer.iLayerPoc);
}

// The picture stays in the short-term list until the next one of temporal layer 0.
void PromoteToLongTerm(SZuziEncoderContext& ctx) {
  const int index = ctx.LayerLtr().iCurLtrIdx;
  // An index belongs to one picture at a time. The decoder frees the former holder when the index
  // is reassigned, and this keeps the encoder's list in step.
  DropLongTermIf(ctx, [&](const SEncPicture& older) { return older.iLongTermPicNum == index; });
  SEncPicture& picture = *ctx.pReconPic;
  picture.bIsLongRef = true;
  picture.iLongTermPicNum = index;
  // The time allowed for confirmation is counted from this number in IsInvalidLongTerm.
  picture.iMarkFrameNum = picture.iFrameNum;
  ctx.pVaa->uiMarkedLtrIdx = static_cast<uint8_t>(index);
  ctx.bMarkedAsLtr[ctx.uiCurDependencyId] = true;
  ZuziCodecTrace(ctx.sTraceCtx, kTraceInfo,
                 "encoder LTR mark mode =0, Mark STR index 0 as LTR (FrameNum=%d, MarkFrameNum=%d)",
                 picture.iFrameNum, picture.iMarkFrameNum);
}

// Does nothing when no short-term picture is marked. The picture goes to the front, so searches of
// the long-term list meet the latest arrival first. The erase comes last because it invalidates
// the iterator.
void MoveMarkedPictureToLongTermList(SZuziEncoderContext& ctx) {
  SReferenceList& refs = ctx.LayerRefs();
  const auto marked = std::ranges::find_if(refs.pShortTermList, &SEncPicture::bIsLongRef);
  if (marked == refs.pShortTermList.end()) return;
  ctx.bLtrAtTid[ctx.uiCurDependencyId][(*marked)->uiTemporalId] = true;
  refs.pLongRefList.insert(refs.pLongRefList.begin(), *marked);
  refs.pShortTermList.erase(marked);
}

void Confirm(SZuziEncoderContext& ctx, SEncPicture& confirmed) {
  SLTRState& ltr = ctx.LayerLtr();
  confirmed.uiRecieveConfirmed = kLtrConfirmed;
  ctx.pVaa->uiConfirmedLtrIdx = static_cast<uint8_t>(confirmed.iLongTermPicNum);
  // With both decoder positions equal, the range of lost pictures tested in IsInvalidLongTerm is
  // empty, so the confirmed picture is not dropped by it straight afterwards.
  ltr.iLastRecoverFrameNum = ltr.iLastCorFrameNumDec = ltr.iCurFrameNumInDec =
      ltr.iLtrMarkFbFrameNum;
  DropLongTermIf(ctx, [&](const SEncPicture& other) {
    if (&other == &confirmed) return false;
    ZuziCodecTrace(
        ctx.sTraceCtx, kTraceInfo,
        "LTR poc=%d confirmed; remove other LTR after confirmed one! LTR poc=%d removed ",
        confirmed.iPoc, other.iPoc);
    return true;
  });
  CountSuccess(ltr);
  // The next mark takes the other index, 1 after 0 and 0 after 1, so it can't replace the
  // confirmed picture before it is itself confirmed.
  ltr.iCurLtrIdx = kHighestLongTermIdx - confirmed.iLongTermPicNum;
  ltr.bLtrMarkPending = true;
}

// The picture was dropped before its feedback came, so feedback is slower than was assumed.
void LearnFromLateFeedback(SZuziEncoderContext& ctx) {
  SLTRState& ltr = ctx.LayerLtr();
  const SLTRState before = ltr;
  const int frame_num = ctx.LayerParam().iLayerFrameNum;
  // If feedback for frame_num 5 is handled at 40, the delay becomes 35 and later pictures may wait
  // 70 before they are dropped.
  ltr.iLtrMarkFbDelay = FrameNumDistance(frame_num, ltr.iLtrMarkFbFrameNum);
  CountSuccess(ltr);
  ZuziCodecTrace(ctx.sTraceCtx, kTraceWarning,
                 "iLtrMarkFbFrameNum=%d is deleted too early, currently frameNum=%d, "
                 "pLtr->iLtrMarkFbDelay=%d, iLTRMarkSuccessNum=%d, so update iLtrMarkFbDelay=%d, "
                 "iLTRMarkSuccessNum=%d",
                 ltr.iLtrMarkFbFrameNum, frame_num, before.iLtrMarkFbDelay,
                 before.iLTRMarkSuccessNum, ltr.iLtrMarkFbDelay, ltr.iLTRMarkSuccessNum);
}

// Confirms the picture named by the feedback. With bEncInitiativeLTR the first unconfirmed picture
// will do, whatever its number, and finding none says nothing about the delay.
void HandleMarkingReceived(SZuziEncoderContext& ctx) {
  const bool on_own_initiative = ctx.pSvcParam->bEncInitiativeLTR;
  const SLTRState& ltr = ctx.LayerLtr();
  ZuziCodecTrace(ctx.sTraceCtx, kTraceInfo,
                 "pLtr->uiLtrMarkState = %d, pLtr.iCurLtrIdx = %d , pLtr->iLtrMarkFbFrameNum = %d "
                 ",pCtx->iFrameNum = %d ",
                 ltr.uiLtrMarkState, ltr.iCurLtrIdx, ltr.iLtrMarkFbFrameNum,
                 ctx.LayerParam().iLayerFrameNum);
  int position = 0;
  for (SEncPicture* picture : ctx.LayerRefs().pLongRefList) {
    ZuziCodecTrace(ctx.sTraceCtx, kTraceInfo,
                   "pLongRefList[%d]->iFrameNum=%d, pLongRefList[%d]->uiRecieveConfirmed=%d",
                   position, picture->iFrameNum, position, picture->uiRecieveConfirmed);
    ++position;
    const bool named = picture->iFrameNum == ltr.iLtrMarkFbFrameNum;
    // The return has to be immediate: Confirm erases from the list this loop is walking, which
    // invalidates its iterators.
    if ((named || on_own_initiative) && !IsConfirmed(picture)) return Confirm(ctx, *picture);
    // A repeated report stops here, so it neither counts as another success nor is taken for late
    // feedback.
    if (named) {
      ZuziCodecTrace(ctx.sTraceCtx, kTraceWarning, "iLtrMarkFbFrameNum=%d is confirmed before!",
                     ltr.iLtrMarkFbFrameNum);
      return;
    }
  }
  if (!on_own_initiative) LearnFromLateFeedback(ctx);
}

void HandleMarkingFeedback(SZuziEncoderContext& ctx) {
  SLTRState& ltr = ctx.LayerLtr();
  if (ltr.uiLtrMarkState == kLtrMarkingReceived || ctx.pSvcParam->bEncInitiativeLTR) {
    HandleMarkingReceived(ctx);
  } else if (ltr.uiLtrMarkState == kLtrMarkingLost) {
    DropLongTermIf(ctx, [&](const SEncPicture& picture) {
      return picture.iFrameNum == ltr.iLtrMarkFbFrameNum;
    });
    // The index is left as it was, so the replacement takes the one the lost picture had.
    ltr.bLtrMarkPending = true;
    if (ltr.iLTRMarkSuccessNum == 0) ctx.LayerParam().bEncCurFrmAsIdrFlag = true;
  }
  // Clears the report so that it is applied to one picture only.
  ltr.uiLtrMarkState = kLtrNoFeedback;
}

bool IsInvalidLongTerm(SZuziEncoderContext& ctx, const SEncPicture& picture) {
  const SLTRState& ltr = ctx.LayerLtr();
  // Covers the pictures after the last correct one, up to and including the decoder's current one.
  // With 10 and 14, the numbers 11 to 14 are dropped while 10 and 15 stay. Being confirmed does
  // not exempt a picture from this test.
  if (IsLater(picture.iFrameNum, ltr.iLastCorFrameNumDec) &&
      !IsLater(picture.iFrameNum, ltr.iCurFrameNumInDec)) {
    if (IsConfirmed(&picture)) {
      ZuziCodecTrace(ctx.sTraceCtx, kTraceError, "is uiRecieveConfirmed LTR invalid ???");
    }
    ZuziCodecTrace(ctx.sTraceCtx, kTraceWarning,
                   "LTR ,invalid LTR delete ,long_term_idx = %d , iFrameNum =%d, "
                   "pLtr->iLastCorFrameNumDec=%d, pLtr->iCurFrameNumInDec=%d ",
                   picture.iLongTermPicNum, picture.iFrameNum, ltr.iLastCorFrameNumDec,
                   ltr.iCurFrameNumInDec);
    return true;
  }
  // Twice the delay is allowed. A picture marked at 100 with a delay of 15 has until 130 and is
  // dropped at 131. Confirmed pictures do not expire.
  const int deadline = picture.iMarkFrameNum + 2 * ltr.iLtrMarkFbDelay;
  if (IsConfirmed(&picture) || !IsLater(ctx.LayerParam().iLayerFrameNum, deadline)) return false;
  ZuziCodecTrace(ctx.sTraceCtx, kTraceInfo,
                 "LTR ,too long not confirmed, invalid LTR delete ,ltrPOC=%d, long_term_idx = %d , "
                 "iMarkFrameNum =%d, pLtr->iLtrMarkFbDelay=%d, iLastCorFrameNumDec=%d, "
                 "iCurFrameNumInDec=%d ",
                 picture.iPoc, picture.iLongTermPicNum, picture.iMarkFrameNum, ltr.iLtrMarkFbDelay,
                 ltr.iLastCorFrameNumDec, ltr.iCurFrameNumInDec);
  return true;
}

void DropInvalidLongTerms(SZuziEncoderContext& ctx) {
  if (!DropLongTermIf(ctx, [&](const SEncPicture& p) { return IsInvalidLongTerm(ctx, p); })) return;
  ctx.LayerLtr().bLtrMarkPending = true;
  // Without a long-term picture there is nothing to recover from, so an IDR picture is requested.
  if (ctx.LayerRefs().pLongRefList.empty()) ctx.LayerParam().bEncCurFrmAsIdrFlag = true;
}

// False when the decoder is too far behind for anything but an IDR picture.
bool ReconcilePps(SZuziEncoderContext& ctx, const LtrRecoveryRequest& request) {
  const auto current = static_cast<uint32_t>(ctx.iCurPpsId);
  if (current == request.uiPPSId) return true;
  // The decoder may be one parameter set behind: it reports 4 while 5 is current, or the highest
  // id while 0 is current, which the modulo covers. Sending the PPS again then closes the gap.
  if (current == (request.uiPPSId + 1) % MAX_PPS_COUNT) {
    ZuziCodecTrace(ctx.sTraceCtx, kTraceWarning,
                   "pCtx->iCurPpsId == (pRequest->uiPPSId + 1)%%MAX_PPS_COUNT, "
                   "pRequest->uiPPSId=%d, pCtx->iCurPpsId=%d, insert pps!",
                   request.uiPPSId, current);
    ctx.iInsertPPS = PpsInsertion::kForRecovery;
    return true;
  }
  ZuziCodecTrace(ctx.sTraceCtx, kTraceWarning,
                 "pCtx->iCurPpsId != (pRequest->uiPPSId + 1)%%MAX_PPS_COUNT, pRequest->uiPPSId=%d, "
                 "pCtx->iCurPpsId=%d, force to encode idr?=%d!",
                 request.uiPPSId, current, request.bIDRFrameAllowed);
  return false;
}

// Returns whether only an IDR picture can answer the request.
bool HandleRecoveryRequest(SZuziEncoderContext& ctx, const LtrRecoveryRequest& request) {
  // The layer is used as an index unchecked; FilterLTRRecoveryRequest has tested its range.
  const uint16_t idr_pic_id = ctx.pSvcParam->sDependencyLayers[request.iLayer].uiIdrPicId;
  // A different id means the decoder is not working from the current IDR picture, so the long-term
  // pictures kept since then are no use to it.
  if (request.uiIDRPicId != idr_pic_id) {
    ZuziCodecTrace(ctx.sTraceCtx, kTraceWarning,
                   "pRequest->uiIDRPicId != pParamInternal->uiIdrPicId, pRequest->uiIDRPicId=%d, "
                   "pParamInternal->uiIdrPicId=%d, force to encode IDR frame?=%d",
                   request.uiIDRPicId, idr_pic_id, request.bIDRFrameAllowed);
    return true;
  }
  // Has to precede the next test, which would ignore the request instead of answering it with an
  // IDR picture.
  if (request.iLastCorrectFrameNum == -1) {
    ZuziCodecTrace(ctx.sTraceCtx, kTraceError,
                   "Receive LTR recovery pRequest, pRequest->iLastCorrectFrameNum == -1, but "
                   "pRequest->uiIDRPicId == pParamInternal->uiIdrPicId, force to encode I frame");
    return true;
  }
  // Just the pair 1 and 0 is acted on. Any other returns false, which changes neither the recovery
  // flag nor the IDR flag.
  if (request.iLastCorrectFrameNum != 1 || request.iCurrentFrameNum != 0) {
    ZuziCodecTrace(ctx.sTraceCtx, kTraceError,
                   "Receive invalid LTR recovery pRequest, pRequest->iLastCorrectFrameNum=%d, "
                   "pRequest->iCurrentFrameNum=%d, ignored! ",
                   request.iLastCorrectFrameNum, request.iCurrentFrameNum);
    ZuziCodecTrace(ctx.sTraceCtx, kTraceInfo,
                   "Receive LTR recovery pRequest,feedback_type = %d ,uiIdrPicId = %d , "
                   "current_frame_num = %d , last correct frame num = %d",
                   request.iRequestType, request.uiIDRPicId, request.iCurrentFrameNum,
                   request.iLastCorrectFrameNum);
    return false;
  }
  if (ctx.pSvcParam->bEnableRCC && !ReconcilePps(ctx, request)) return true;

  ZuziCodecTrace(ctx.sTraceCtx, kTraceInfo,
                 "Receive valid LTR recovery pRequest, pRequest->iCurrentFrameNum==0 && "
                 "pRequest->iLastCorrectFrameNum==1: indicate long time no decodable frame in "
                 "decoder!");
  if (std::ranges::any_of(ctx.ppRefPicListExt[request.iLayer].pLongRefList, IsConfirmed)) {
    ctx.pLtrState[request.iLayer].bRecoveryRequested = true;
    return false;
  }
  ZuziCodecTrace(ctx.sTraceCtx, kTraceWarning,
                 "Receive valid LTR recovery pRequest, but pRefList->uiLongRefCount==0, force to "
                 "encode IDR=%d",
                 request.bIDRFrameAllowed);
  // Withdraws the insertion ReconcilePps may just have asked for, since the answer is now an IDR
  // picture.
  ctx.iInsertPPS = PpsInsertion::kNone;
  return true;
}

}  // namespace

void DecideLtrMarking(SZuziEncoderContext& ctx) {
  const SZuziSvcCodingParam& param = *ctx.pSvcParam;
  if (!param.bEnableLongTermReference || ctx.iCurSliceType != kSliceP || ctx.uiTemporalId != 0) {
    return;
  }
  SLTRState& ltr = ctx.LayerLtr();
  // A negative period acts as 0. The comparison is strict: the marked picture itself raises the
  // count to 1, so a period of 30 makes the 31st picture after it the earliest candidate.
  bool due = ltr.bLtrMarkPending && ltr.iPicsSinceMark > std::max(param.iLtrMarkPeriod, 0);
  if (!due && ltr.bRecoveryRequested && ltr.iLTRMarkSuccessNum <= 1 &&
      std::ranges::any_of(ctx.LayerRefs().pLongRefList, IsConfirmed)) {
    MarkRecoveryPictureEarly(ctx);
    // Setting the pending flag as well lets the request outlive this picture if its frame_num is
    // taken, because bRecoveryRequested is cleared after each one.
    due = ltr.bLtrMarkPending = true;
  }
  ltr.bMarkCurPicAsLtr = due && IsMarkFrameNumFree(ctx);
  if (!ltr.bMarkCurPicAsLtr) return;
  // Holds back periodic marking until this mark is confirmed, reported lost or dropped, each of
  // which sets the flag again.
  ltr.bLtrMarkPending = false;
  ltr.iPicsSinceMark = 0;
  ltr.iLtrIdxByTid.fill(ltr.iCurLtrIdx);
  WriteMarkingSyntax(ctx);
}

// Returns null when nothing is confirmed. A successful call also records the current frame_num as
// the last recovery, so it is more than a lookup.
SEncPicture* ChooseConfirmedLongTerm(SZuziEncoderContext& ctx) {
  const std::vector<SEncPicture*>& long_term = ctx.LayerRefs().pLongRefList;
  const auto found = std::ranges::find_if(long_term, IsConfirmed);
  if (found == long_term.end()) return nullptr;
  ctx.LayerLtr().iLastRecoverFrameNum = ctx.LayerParam().iLayerFrameNum;
  ZuziCodecTrace(ctx.sTraceCtx, kTraceInfo,
                 "ZuziBuildRefList pRef is LTR! iLastRecoverFrameNum = %d, pRef iFrameNum = %d,LTR "
                 "number = %zu,",
                 ctx.LayerLtr().iLastRecoverFrameNum, (*found)->iFrameNum, long_term.size());
  return *found;
}

void UpdateLongTermList(SZuziEncoderContext& ctx) {
  SLTRState& ltr = ctx.LayerLtr();
  if (ctx.iCurSliceType == kSliceI) {
    // A decoder that lacks the IDR picture asks for a new one, so it needs no confirmation.
    PromoteToLongTerm(ctx);
    ctx.pReconPic->uiRecieveConfirmed = kLtrConfirmed;
    ctx.pVaa->uiConfirmedLtrIdx = 0;
    ltr.iCurLtrIdx = 1;
    ltr.iLTRMarkSuccessNum = 1;
    ltr.bLtrMarkPending = true;
    ltr.iLtrMarkFbDelay = kAssumedFeedbackDelay;
    return;
  }

  if (ltr.bMarkCurPicAsLtr) {
    PromoteToLongTerm(ctx);
  } else {
    MoveMarkedPictureToLongTermList(ctx);
  }
  // Feedback comes after the move, so that a picture that has just entered the long-term list can
  // be confirmed, and before the clean-up, so that a confirmation arriving at the last moment
  // saves its picture from expiring.
  HandleMarkingFeedback(ctx);
  DropInvalidLongTerms(ctx);
  ltr.bRecoveryRequested = false;
  ltr.bMarkCurPicAsLtr = false;
  ++ltr.iPicsSinceMark;
}

// Returns false only for a layer out of range while long-term references are on; an ignored
// request still returns true. With them off, the request applies to all spatial layers and its
// layer number is not used.
bool FilterLTRRecoveryRequest(SZuziEncoderContext& ctx, const LtrRecoveryRequest& request) {
  SZuziSvcCodingParam& param = *ctx.pSvcParam;
  ZuziCodecTrace(ctx.sTraceCtx, kTraceDebug,
                 "FilterLTRRecoveryRequest(), pLTRRecoverRequest->bIDRFrameAllowed=%d",
                 request.bIDRFrameAllowed);
  // A request that allows no IDR picture does not cancel one that is already due.
  if (!param.bEnableLongTermReference) {
    for (int layer = 0; layer < param.iSpatialLayerNum; ++layer) {
      param.sDependencyLayers[layer].bEncCurFrmAsIdrFlag |= request.bIDRFrameAllowed;
    }
    return true;
  }
  if (request.iLayer < 0 || request.iLayer >= param.iSpatialLayerNum) return false;
  if (request.iRequestType == kLtrRecoveryRequest && HandleRecoveryRequest(ctx, request)) {
    param.sDependencyLayers[request.iLayer].bEncCurFrmAsIdrFlag |= request.bIDRFrameAllowed;
  }
  return true;
}

// Only stores the report, and a second one before the next UpdateLongTermList replaces the first.
void AcceptLtrMarkingFeedback(SZuziEncoderContext& ctx, const LtrMarkingFeedback& feedback) {
  const SZuziSvcCodingParam& param = *ctx.pSvcParam;
  if (!param.bEnableLongTermReference || feedback.iLayer < 0 ||
      feedback.iLayer >= param.iSpatialLayerNum) {
    return;
  }
  const SLayerInternalParam& layer = param.sDependencyLayers[feedback.iLayer];
  const LtrFeedbackType type = feedback.iRequestType;
  // Feedback from before the latest IDR picture is discarded, since its frame_num could now match
  // an unrelated picture.
  if (feedback.uiIDRPicId != layer.uiIdrPicId ||
      (type != kLtrMarkingReceived && type != kLtrMarkingLost)) {
    ZuziCodecTrace(ctx.sTraceCtx, kTraceInfo,
                   "Receive LTR marking feedback, feedback_type = %d , uiIdrPicId = %d , "
                   "LTR_frame_num = %d , cur_idr_pic_id = %d",
                   type, feedback.uiIDRPicId, feedback.iLtrFrameNum, layer.uiIdrPicId);
    return;
  }
  SLTRState& ltr = ctx.pLtrState[feedback.iLayer];
  ltr.uiLtrMarkState = type;
  ltr.iLtrMarkFbFrameNum = feedback.iLtrFrameNum;
  // Measured afresh with each accepted report: feedback for 20 arriving at 24 gives 4, so
  // unconfirmed pictures then expire more than 8 after their marking.
  ltr.iLtrMarkFbDelay = FrameNumDistance(layer.iLayerFrameNum, feedback.iLtrFrameNum);
  ZuziCodecTrace(ctx.sTraceCtx, kTraceInfo,
                 "Receive valid LTR marking feedback, feedback_type = %d , uiIdrPicId = %d , "
                 "LTR_frame_num = %d , cur_idr_pic_id = %d, pLtr->iLtrMarkFbDelay=%d",
                 type, feedback.uiIDRPicId, feedback.iLtrFrameNum, layer.uiIdrPicId,
                 ltr.iLtrMarkFbDelay);
}

}  // namespace h264
