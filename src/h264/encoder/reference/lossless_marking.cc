/*
 * Gives each P picture a long-term index, finds its reference and keeps `pLongRefList` matching
 * the operations written for the decoder. The steps share `SLTRState`: ZuziMarkPicScreen chooses
 * `iCurLtrIdx` and puts it into the header template, ZuziBuildRefListScreen looks up a reference,
 * and UpdateRefListLossless files the coded picture under the chosen index. The list holds at most
 * one picture per index, in ascending order, and the lookups rely on both.
 */
#include "h264/encoder/reference/lossless_marking.h"

#include <algorithm>
#include <bit>

namespace h264 {
namespace {

// One picture of the pool stays free for the reconstruction.
int HighestIndex(const SZuziSvcCodingParam& param) { return std::max(param.iNumRefFrame - 2, 0); }

// The count of trailing zero bits is the base-2 logarithm of a power of two: a GOP of 8 gives 3. A
// GOP of 1 gives 0, which is raised to 1 so that layer 0 still counts.
int ReferenceLayerCount(const SZuziSvcCodingParam& param) {
  return std::max(std::countr_zero(param.uiGopSize), 1);
}

// Null means that the index is free.
SEncPicture* PictureAtIndex(const SReferenceList& refs, int index) {
  const auto found = std::ranges::find(refs.pLongRefList, index, &SEncPicture::iLongTermPicNum);
  return found == refs.pLongRefList.end() ? nullptr : *found;
}

bool IsOrdinaryAt(const SEncPicture* picture, int temporal_id) {
  return !picture->bIsSceneLTR && picture->uiTemporalId == temporal_id;
}

// The highest temporal layer that can spare a picture.
int LayerToEvictFrom(SZuziEncoderContext& ctx) {
  // Two pictures are required so that the layer still has one after giving one up. With ordinary
  // pictures in layers 0, 0 and 1, layer 1 has just one, so layer 0 is chosen.
  for (int id = kMaxTemporalLayers - 1; id >= 0; --id) {
    const auto at_layer = [id](const SEncPicture* picture) { return IsOrdinaryAt(picture, id); };
    if (std::ranges::count_if(ctx.LayerRefs().pLongRefList, at_layer) >= 2) return id;
  }
  return ReferenceLayerCount(*ctx.pSvcParam) - 1;
}

int IndexForOrdinaryPicture(SZuziEncoderContext& ctx) {
  const int highest = HighestIndex(*ctx.pSvcParam);
  // A free index costs no reference, so the lowest one is taken before any picture is replaced.
  for (int index = 0; index <= highest; ++index) {
    if (PictureAtIndex(ctx.LayerRefs(), index) == nullptr) return index;
  }
  const int temporal_id = LayerToEvictFrom(ctx);
  // Stands when the chosen layer holds no ordinary picture. With `iNumRefFrame` 2 the highest
  // index is 0, but right after an intra picture this is 1, and the final minimum brings it back
  // to 0.
  int index = ctx.LayerLtr().iCurLtrIdx;
  int greatest_age = -1;
  for (const SEncPicture* picture : ctx.LayerRefs().pLongRefList) {
    const int age = FrameNumDistance(ctx.LayerParam().iLayerFrameNum, picture->iFrameNum);
    if (IsOrdinaryAt(picture, temporal_id) && age > greatest_age) {
      greatest_age = age;
      index = picture->iLongTermPicNum;
    }
  }
  return std::min(index, highest);
}

// Searches from the highest index down. Layer 0 is open to every picture, while any other layer
// must lie strictly below the current one: a picture of layer 2 may take layer 0 or 1.
SEncPicture* AnyReferenceBelow(SZuziEncoderContext& ctx) {
  const std::vector<SEncPicture*>& long_term = ctx.LayerRefs().pLongRefList;
  for (auto it = long_term.rbegin(); it != long_term.rend(); ++it) {
    SEncPicture* const picture = *it;
    if (picture->uiTemporalId != 0 && picture->uiTemporalId >= ctx.uiTemporalId) continue;
    ZuziCodecTrace(ctx.sTraceCtx, kTraceDebug,
                   "ZuziBuildRefListScreen(), ref !current iFrameNum = %d, ref iFrameNum = %d,LTR "
                   "number = %zu",
                   ctx.LayerParam().iLayerFrameNum, picture->iFrameNum, long_term.size());
    return picture;
  }
  return nullptr;
}

SEncPicture* ReferenceAtIndex(SZuziEncoderContext& ctx, int index) {
  SEncPicture* const picture = PictureAtIndex(ctx.LayerRefs(), index);
  // Unlike AnyReferenceBelow, this admits a reference of the picture's own temporal layer. A scene
  // picture accepts only another scene picture.
  if (picture == nullptr || picture->uiTemporalId > ctx.uiTemporalId ||
      (ctx.bCurPicIsSceneLtr && !picture->bIsSceneLTR)) {
    return nullptr;
  }
  ZuziCodecTrace(ctx.sTraceCtx, kTraceDebug,
                 "ZuziBuildRefListScreen(), current iFrameNum = %d, current Tid = %d, ref "
                 "iFrameNum = %d, ref uiTemporalId = %d, ref is Scene LTR = %d, LTR count = "
                 "%zu,iNumRef = %d",
                 ctx.LayerParam().iLayerFrameNum, ctx.uiTemporalId, picture->iFrameNum,
                 picture->uiTemporalId, picture->bIsSceneLTR, ctx.LayerRefs().pLongRefList.size(),
                 ctx.pSvcParam->iNumRefFrame);
  return picture;
}

void TraceLongTermList(SZuziEncoderContext& ctx) {
  ZuziCodecTrace(ctx.sTraceCtx, kTraceDebug,
                 "ZuziBuildRefListScreen(), CurrentFramePoc=%d, isLTR=%d",
                 ctx.LayerParam().iLayerPoc, ctx.bCurPicIsSceneLtr);
  for (int index = 0; index < ctx.pSvcParam->iNumRefFrame; ++index) {
    const SEncPicture* const p = PictureAtIndex(ctx.LayerRefs(), index);
    if (p == nullptr) {
      ZuziCodecTrace(ctx.sTraceCtx, kTraceDebug, "ZuziBuildRefListScreen()\tRefLot[%d]: NULL",
                     index);
      continue;
    }
    ZuziCodecTrace(ctx.sTraceCtx, kTraceDebug,
                   "ZuziBuildRefListScreen()\tRefLot[%d]: iPoc=%d, iPictureType=%d, bUsedAsRef=%d, "
                   "bIsLongRef=%d, bIsSceneLTR=%d, uiTemporalId=%d, iFrameNum=%d, "
                   "iMarkFrameNum=%d, iLongTermPicNum=%d, uiRecieveConfirmed=%d",
                   index, p->iPoc, p->iPictureType, p->bUsedAsRef, p->bIsLongRef, p->bIsSceneLTR,
                   p->uiTemporalId, p->iFrameNum, p->iMarkFrameNum, p->iLongTermPicNum,
                   p->uiRecieveConfirmed);
  }
}

}  // namespace

void ZuziMarkPicScreen(SZuziEncoderContext& ctx) {
  if (ctx.iCurSliceType == kSliceI) return;
  const SZuziSvcCodingParam& param = *ctx.pSvcParam;
  SLTRState& ltr = ctx.LayerLtr();
  // With `iNumRefFrame` 5 and a GOP of 4, this is 5 - 2 - 1 = 2: scene pictures alternate between
  // indices 0 and 1, out of 0 to 3. At zero or below, no picture is marked as a scene picture.
  const int scene_indices = param.iNumRefFrame - ReferenceLayerCount(param) - 1;
  ltr.bMarkCurPicAsLtr = scene_indices > 0 && ctx.uiTemporalId == 0 && ctx.bCurPicIsSceneLtr;
  if (ltr.bMarkCurPicAsLtr) {
    ltr.iPicsSinceMark = 0;
    ltr.iCurLtrIdx = static_cast<int32_t>(ltr.iSceneLtrCounter++ % scene_indices);
  } else {
    ltr.iCurLtrIdx = IndexForOrdinaryPicture(ctx);
  }
  // This picture is now the nearest reference of the layers above it.
  const int first_served = ctx.uiTemporalId == 0 ? 0 : ctx.uiTemporalId + 1;
  std::fill(ltr.iLtrIdxByTid.begin() + first_served, ltr.iLtrIdxByTid.end(), ltr.iCurLtrIdx);

  // The limit comes first because an index above it cannot be assigned. ZuziUpdateRefSyntax later
  // finds these operations and sets the adaptive flag.
  ctx.pCodingLayer->sHeaderTemplate.sMarking.sOperations = {
      {{SMarkingOperation::kSetMaxLongTermIdx, HighestIndex(param)},
       {SMarkingOperation::kCurrentToLongTerm, ltr.iCurLtrIdx}}};
}

SEncPicture* ZuziBuildRefListScreen(SZuziEncoderContext& ctx) {
  const SEncPicture* const source = ctx.pVaa->GetScreenRefCandidate(ctx.bCurPicIsSceneLtr).pSource;
  // AnyReferenceBelow serves only when the analysis names no source with an index in range.
  const bool named = source != nullptr && source->iLongTermPicNum <= ctx.pSvcParam->iLTRRefNum;
  SEncPicture* const reference =
      named ? ReferenceAtIndex(ctx, source->iLongTermPicNum) : AnyReferenceBelow(ctx);
  TraceLongTermList(ctx);
  return reference;
}

void UpdateRefListLossless(SZuziEncoderContext& ctx, SEncPicture& picture) {
  SLTRState& ltr = ctx.LayerLtr();
  std::vector<SEncPicture*>& long_term = ctx.LayerRefs().pLongRefList;
  const bool intra = ctx.iCurSliceType == kSliceI;
  picture.bIsLongRef = true;
  picture.bIsSceneLTR = intra || ltr.bMarkCurPicAsLtr;
  picture.iLongTermPicNum = ltr.iCurLtrIdx;
  // Replaces the state that UpdateRefList set just before filing the picture.
  picture.uiRecieveConfirmed = kLtrNeverReported;
  ctx.bMarkedAsLtr[ctx.uiCurDependencyId] = picture.bIsSceneLTR;

  // The marking operations also end whatever lies above the highest index.
  std::erase_if(long_term, [&](SEncPicture* older) {
    const int index = older->iLongTermPicNum;
    // Releasing the previous holder of the index keeps indices unique and lets its buffer be used
    // again.
    if (index != picture.iLongTermPicNum && index <= HighestIndex(*ctx.pSvcParam)) return false;
    ReleaseReferencePicture(*older);
    return true;
  });
  long_term.insert(std::ranges::upper_bound(long_term, picture.iLongTermPicNum, {},
                                            &SEncPicture::iLongTermPicNum),
                   &picture);

  ltr.bMarkCurPicAsLtr = false;
  if (intra) {
    // The intra picture holds index 0, so the scene counter goes on from 1. With two scene indices
    // the next scene picture takes index 1, and the one after it replaces the intra picture.
    ltr.iCurLtrIdx = 1;
    ltr.iSceneLtrCounter = 1;
  } else {
    ++ltr.iPicsSinceMark;
  }
}

}  // namespace h264
