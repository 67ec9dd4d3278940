/*
 * Runs the reference handling of a layer picture, from marking through the choice of a reference
 * to the filing of the reconstruction. The base class fixes the sequence in BuildRefList and
 * UpdateRefList, and derived classes replace single steps: how a reference is chosen, where a
 * picture is filed and what happens to its source. They share the layer's lists and `SLTRState`
 * through the context. ZuziUpdateRefSyntax turns the outcome into header fields, so it must run
 * after MarkPicture and BuildRefList.
 */
#include "h264/encoder/reference/reference_strategy.h"

#include <algorithm>

#include "h264/encoder/analysis/screen_preprocess.h"
#include "h264/encoder/reference/long_term_marking.h"
#include "h264/encoder/reference/lossless_marking.h"

namespace h264 {
namespace {

// Short-term references by temporal layer, with long-term ones for recovery from loss.
class CZuziReference_TemporalLayer : public IZuziReferenceStrategy {
 public:
  explicit CZuziReference_TemporalLayer(SZuziEncoderContext& ctx) : ctx_(ctx) {}

  void MarkPicture() override { DecideLtrMarking(ctx_); }

  bool BuildRefList() override {
    const bool intra = ctx_.iCurSliceType == kSliceI;
    // Must come before the picture is filed, since it empties both lists. It also discards
    // whatever MarkPicture left in the long-term state.
    if (intra) ResetLists();
    ctx_.pActiveRefPic = intra ? nullptr : ChooseReference();
    ctx_.pRefSourcePic = nullptr;
    if (ctx_.pSvcParam->bEnableIBC) {
      // Intra block copy needs the reconstruction's identity before coding, not just in
      // UpdateRefList. The grey fill replaces the samples that an earlier picture left in the
      // reused buffer.
      StampReconstruction();
      FillWithMidGrey(*ctx_.pReconPic);
    }
    return intra || ctx_.pActiveRefPic != nullptr;
  }

  void UpdateRefList() override {
    SEncPicture& picture = *ctx_.pReconPic;
    PrepareForPrediction(*ctx_.pFuncList, picture, ctx_.pScratchBuf.data());
    StampReconstruction();
    // Must be set before TakeFreePicture, which would otherwise hand out this same buffer for the
    // next picture. Filing also comes first, so that buffers it releases can be found.
    picture.bUsedAsRef = true;
    picture.uiRecieveConfirmed = kLtrUnconfirmed;
    FilePicture(picture);
    TakeFreePicture();
  }

 protected:
  // Long-term references serve only temporal layer 0, either on a recovery request or, with
  // `bEncInitiativeLTR`, for a picture being marked itself. If the decoder has confirmed none, the
  // result is null and BuildRefList returns false for the P picture; there is no fall back to a
  // short-term one.
  virtual SEncPicture* ChooseReference() {
    const SZuziSvcCodingParam& param = *ctx_.pSvcParam;
    const SLTRState& ltr = ctx_.LayerLtr();
    const bool from_long_term =
        param.bEnableLongTermReference && ctx_.uiTemporalId == 0 &&
        (ltr.bRecoveryRequested || (param.bEncInitiativeLTR && ltr.bMarkCurPicAsLtr));
    return from_long_term ? ChooseConfirmedLongTerm(ctx_) : ChooseShortTerm();
  }

  virtual void FilePicture(SEncPicture& picture) {
    std::vector<SEncPicture*>& short_term = ctx_.LayerRefs().pShortTermList;
    short_term.insert(short_term.begin(), &picture);
    if (ctx_.uiTemporalId != 0) return;
    // Runs before the loop below, while the older short-term pictures are still listed.
    if (ctx_.pSvcParam->bEnableLongTermReference) UpdateLongTermList(ctx_);
    // Nothing that follows a picture of temporal layer 0 refers to a short-term one before it.
    while (short_term.size() > 1) DropOldestShortTerm();
  }

  // When the whole pool is in use, the oldest short-term picture gives up its buffer, so that list
  // must not be empty then. The lossless strategy never fills it and depends on its index limit to
  // leave a buffer free.
  virtual void TakeFreePicture() {
    SReferenceList& refs = ctx_.LayerRefs();
    const auto free = std::ranges::find_if(
        refs.pPicturePool, [](const auto& picture) { return !picture->bUsedAsRef; });
    refs.pNextReconPic = free != refs.pPicturePool.end() ? free->get() : DropOldestShortTerm();
  }

  SZuziEncoderContext& ctx_;

 private:
  void ResetLists() {
    SReferenceList& refs = ctx_.LayerRefs();
    refs.pShortTermList.clear();
    refs.pLongRefList.clear();
    for (const auto& picture : refs.pPicturePool) ReleaseReferencePicture(*picture);
    ctx_.LayerLtr() = {};
    ctx_.bLtrAtTid[ctx_.uiCurDependencyId] = {};
  }

  // The list is newest first, so the first match is the nearest usable picture. For a picture of
  // layer 1 and listed layers 2, 1, 0, the first is skipped and the second taken. Skipping higher
  // layers keeps a stream decodable when they are dropped.
  SEncPicture* ChooseShortTerm() {
    for (SEncPicture* picture : ctx_.LayerRefs().pShortTermList) {
      if (picture->uiTemporalId > ctx_.uiTemporalId) continue;
      ZuziCodecTrace(ctx_.sTraceCtx, kTraceDetail,
                     "ZuziBuildRefList pCtx->uiTemporalId = %d,pRef->iFrameNum = %d, delta "
                     "frameNum=%d, pRef->uiTemporalId = %d",
                     ctx_.uiTemporalId, picture->iFrameNum,
                     ctx_.LayerParam().iLayerFrameNum - picture->iFrameNum, picture->uiTemporalId);
      return picture;
    }
    return nullptr;
  }

  void StampReconstruction() {
    SEncPicture& picture = *ctx_.pReconPic;
    picture.uiTemporalId = ctx_.uiTemporalId;
    picture.uiPicSpatialId = ctx_.uiCurDependencyId;
    picture.iFrameNum = ctx_.LayerParam().iLayerFrameNum;
    picture.iPoc = ctx_.LayerParam().iLayerPoc;
  }

  SEncPicture* DropOldestShortTerm() {
    std::vector<SEncPicture*>& short_term = ctx_.LayerRefs().pShortTermList;
    SEncPicture* const oldest = short_term.back();
    short_term.pop_back();
    ReleaseReferencePicture(*oldest);
    return oldest;
  }
};

// Also keeps the source of each reference, since screen content is compared without coding noise.
class CZuziReference_Screen : public CZuziReference_TemporalLayer {
 public:
  using CZuziReference_TemporalLayer::CZuziReference_TemporalLayer;

  void PrepareRefStaticIdc() override {
    // Needs a non-null `pActiveRefPic`, hence a P picture for which BuildRefList succeeded.
    ctx_.pRefSourcePic = Preprocess().FindSource(*ctx_.pActiveRefPic);
    Preprocess().ComputeRefStaticIdc(*ctx_.pActiveRefPic);
  }

 protected:
  void TakeFreePicture() override {
    SEncPicture& source = *ctx_.pSourcePic;
    // Copies only the SReferenceMarks part, so the source keeps its own samples. FilePicture has
    // already set the marks by now, and StoreSource must come after this copy to store a source
    // that carries them.
    static_cast<SReferenceMarks&>(source) = *ctx_.pReconPic;
    source.iAverageQp = ctx_.pReconPic->iAverageQp;
    CZuziReference_TemporalLayer::TakeFreePicture();
    StoreSource();
  }

  virtual void StoreSource() { Preprocess().UpdateScreenPicStore(); }

  // The cast is unchecked: `pVPP` must hold a CZuziPreProcessScreen whenever a screen strategy is
  // in use.
  CZuziPreProcessScreen& Preprocess() { return static_cast<CZuziPreProcessScreen&>(*ctx_.pVPP); }
};

// Nothing is ever lost, so every reference is long-term and the most similar one is used.
class CZuziReference_LosslessWithLtr final : public CZuziReference_Screen {
 public:
  using CZuziReference_Screen::CZuziReference_Screen;

  void MarkPicture() override { ZuziMarkPicScreen(ctx_); }

 private:
  SEncPicture* ChooseReference() override { return ZuziBuildRefListScreen(ctx_); }
  void FilePicture(SEncPicture& picture) override { UpdateRefListLossless(ctx_, picture); }
  void StoreSource() override { Preprocess().UpdateScreenPicStoreLossless(); }
};

SRefListModification NameShortTermReference(const SZuziEncoderContext& ctx) {
  int32_t distance_minus1 = ctx.LayerParam().iLayerFrameNum - ctx.pActiveRefPic->iFrameNum - 1;
  if (distance_minus1 < 0) {
    ZuziCodecTrace(ctx.sTraceCtx, kTraceInfo, "ZuziUpdateRefSyntax():::uiAbsDiffPicNumMinus1:%d",
                   distance_minus1);
    // Frame numbers wrap at `kMaxFrameNum`. For current number 2 and reference `kMaxFrameNum` - 1,
    // the difference is 2 - `kMaxFrameNum`, which becomes 2 here: the reference lies three numbers
    // back.
    distance_minus1 += kMaxFrameNum;
    ZuziCodecTrace(ctx.sTraceCtx, kTraceInfo,
                   "ZuziUpdateRefSyntax():::uiAbsDiffPicNumMinus1< 0, update as:%d",
                   distance_minus1);
  }
  return {SRefListModification::kSubtractPicNum, distance_minus1};
}

}  // namespace

std::unique_ptr<IZuziReferenceStrategy> CreateReferenceStrategy(SZuziEncoderContext& ctx) {
  const SZuziSvcCodingParam& param = *ctx.pSvcParam;
  // Tested first, so it wins when the content is screen content too.
  if (param.UsesLosslessLtr()) return std::make_unique<CZuziReference_LosslessWithLtr>(ctx);
  if (param.IsScreenContent()) return std::make_unique<CZuziReference_Screen>(ctx);
  return std::make_unique<CZuziReference_TemporalLayer>(ctx);
}

bool AllocReferenceList(SZuziEncoderContext& ctx, int layer) {
  const SZuziSvcCodingParam& param = *ctx.pSvcParam;
  const SvcSpatialLayerParam& size = param.sSpatialLayers[layer];
  SReferenceList& refs = ctx.ppRefPicListExt[layer];
  // One more than the most references, for the picture being reconstructed. On failure the
  // remaining entries stay null, and the strategies dereference every entry, so the layer cannot
  // be used.
  refs.pPicturePool.resize(param.iMaxNumRefFrame + 1);
  refs.pShortTermList.reserve(refs.pPicturePool.size());
  refs.pLongRefList.reserve(refs.pPicturePool.size());
  for (auto& picture : refs.pPicturePool) {
    picture = AllocPicture(ctx.pMemAlign, size.iVideoWidth, size.iVideoHeight,
                           ReconstructionExtras(param));
    if (!picture) return false;
  }
  refs.pNextReconPic = refs.pPicturePool.front().get();
  return true;
}

void ZuziUpdateRefSyntax(SZuziEncoderContext& ctx) {
  SSliceHeaderFields& header = ctx.pCodingLayer->sHeaderTemplate;
  const SEncPicture* const reference = ctx.pActiveRefPic;
  if (reference == nullptr) {
    // Replaces the whole marking structure, so no operations remain in the header of a picture
    // without a reference.
    header.sMarking = {.bLongTermReference = ctx.pSvcParam->bEnableLongTermReference};
    return;
  }
  header.uiRequestedRefCount = 1;
  header.sListModification[0] =
      reference->bIsLongRef
          ? SRefListModification{SRefListModification::kLongTermPicNum, reference->iLongTermPicNum}
          : NameShortTermReference(ctx);
  // Operations left by MarkPicture make the marking adaptive; an immediate `kEnd` leaves the
  // decoder to its sliding window.
  header.sMarking.bAdaptive = header.sMarking.sOperations[0].iCode != SMarkingOperation::kEnd;
}

}  // namespace h264
