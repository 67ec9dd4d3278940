/*
 * Chooses, for a screen picture, the earlier sources that it resembles most, and keeps the store
 * of sources from which they are chosen. DetectSceneChange clears the last results, lists the
 * usable sources, measures scroll and then block differences, and leaves the winners in the
 * context's frame analysis. Later steps read them there, so detection has to come first for each
 * picture. After coding, an update method moves the current source among the references and frees
 * an entry for the next input.
 */
#include "h264/encoder/analysis/screen_preprocess.h"

#include <algorithm>
#include <cstdint>

namespace h264 {
namespace {

// Picks the reference that differs least. Within a margin of that difference the finer QP wins,
// and the nearest reference wins outright.
class ReferenceContest {
 public:
  // After a win with 1000 the band is 800 to 1100. A candidate at 1050 then wins if its QP is
  // lower or if it is the nearest, and the band moves to 840 to 1155, so the order of entry
  // matters. The limits start at INT64_MAX, which lets the first entry win.
  void Enter(const SReferenceCandidate& candidate, int64_t difference, bool nearest) {
    const int qp = candidate.pSource->iAverageQp;
    const bool wins =
        nearest ? difference < high_ : difference < low_ || (difference <= high_ && qp < qp_);
    if (!wins) return;
    best_ = candidate;
    low_ = difference * 8 / 10;
    high_ = difference * 11 / 10;
    qp_ = qp;
  }

  const SReferenceCandidate& best() const { return best_; }

 private:
  SReferenceCandidate best_;
  int64_t low_ = INT64_MAX;
  int64_t high_ = INT64_MAX;
  int qp_ = 0;
};

// Counts whole 8x8 blocks: 1280x720 gives 160 * 90 = 14400. A static map has one byte for each.
int BlockCount(const SEncPicture& picture) {
  return (picture.iPixelWidth / 8) * (picture.iPixelHeight / 8);
}

}  // namespace

CZuziPreProcessScreen::CZuziPreProcessScreen(SZuziEncoderContext& ctx) : CZuziPreProcess(ctx) {
  candidates_.reserve(kMaxReferences + 1);
}

size_t CZuziPreProcessScreen::StoreSize(int layer) const {
  return std::max<size_t>(WorkingPictureCount(layer) + param_.iLTRRefNum,
                          param_.iMaxNumRefFrame + 1);
}

// The maps lie back to back, so with 14400 blocks map 2 starts at byte 28800. The block count is
// that of the current source.
uint8_t* CZuziPreProcessScreen::StaticMap(size_t index) const {
  return ctx_.pVaa->pStaticIdcMaps.data() + index * BlockCount(*store_.front());
}

bool CZuziPreProcessScreen::DetectSceneChange() {
  SFrameAnalysis& analysis = *ctx_.pVaa;
  // Cleared before the early return, so that the last picture's results, which point into the
  // store, cannot be taken for this one's.
  analysis.sScroll = {};
  analysis.sBestReference = analysis.sBestSceneLtr = {};
  analysis.pVaaBlockStaticIdc = StaticMap(0);
  std::fill_n(analysis.pVaaBlockStaticIdc, BlockCount(*store_.front()), kBlockChanged);
  if (analysis.bIdrPeriodFlag) return false;
  analysis.iSceneChangeIdc =
      param_.sDependencyLayers[0].bEncCurFrmAsIdrFlag ? kSceneLargeChange : SceneChangeDetect();
  return analysis.iSceneChangeIdc == kSceneLargeChange;
}

void CZuziPreProcessScreen::ListCandidates(int temporal_id) {
  candidates_.clear();
  const bool lossless = param_.UsesLosslessLtr();
  for (const auto& source : std::span(store_).subspan(1)) {
    // On a lossless link a layer above 0 refers only to lower ones, or to a scene picture.
    const bool usable = lossless ? source->bIsSceneLTR || source->uiTemporalId == 0 ||
                                       source->uiTemporalId < temporal_id
                                 : source->uiTemporalId <= temporal_id;
    if (source->bUsedAsRef && usable) candidates_.push_back(source.get());
  }
  if (!lossless) return;
  std::ranges::reverse(candidates_);
  const auto nearest = std::ranges::find(candidates_, ctx_.pLtrState[0].iLtrIdxByTid[temporal_id],
                                         &SEncPicture::iLongTermPicNum);
  // Moves the nearest one to the front and keeps the order of the rest: d c b a with b nearest
  // becomes b d c a. SceneChangeDetect measures scroll against the front entry.
  if (nearest != candidates_.end()) std::rotate(candidates_.begin(), nearest, nearest + 1);
}

SceneChangeLevel CZuziPreProcessScreen::SceneChangeDetect() {
  const SLayerInternalParam& layer = param_.sDependencyLayers[0];
  const int temporal_id = TidOfCodingIndex(layer, layer.iCodingIndex, param_.uiGopSize);
  ListCandidates(temporal_id);
  if (candidates_.empty()) {
    ZuziCodecTrace(ctx_.sTraceCtx, kTraceError,
                   "SceneChangeDetect() iAvailableRefNum=0 but not I.");
    return kSceneLargeChange;
  }

  SFrameAnalysis& analysis = *ctx_.pVaa;
  const SEncPicture& current = *store_.front();
  // Scroll is measured once, against the first candidate, and that result goes into the comparison
  // with the others too.
  Run(kVpScrollDetection, analysis.sScroll, current, candidates_.front());
  ReferenceContest any;
  ReferenceContest scenes;
  for (size_t i = 0; i < std::min<size_t>(candidates_.size(), param_.iMaxNumRefFrame); ++i) {
    const SReferenceCandidate candidate{candidates_[i], StaticMap(i)};
    SVpSceneChangeResult result{.staticBlockMap = candidate.pStaticIdc, .scroll = analysis.sScroll};
    if (!Run(kVpSceneChangeScreen, result, current, candidate.pSource)) continue;
    const bool nearest =
        candidate.pSource->iLongTermPicNum == ctx_.pLtrState[0].iLtrIdxByTid[temporal_id];
    any.Enter(candidate, result.frameComplexity, nearest);
    if (candidate.pSource->bIsSceneLTR) scenes.Enter(candidate, result.frameComplexity, nearest);
    // Stops at 1% moving blocks or fewer, 144 of 14400. Candidates after that are not measured,
    // scene pictures included.
    if (result.motionBlockCount * 100 <= BlockCount(current)) break;  // Close enough.
  }
  ZuziCodecTrace(ctx_.sTraceCtx, kTraceDebug, "iVaaFrameSceneChangeIdc = 0,codingIdx = %d",
                 layer.iCodingIndex);
  analysis.sBestReference = any.best();
  analysis.sBestSceneLtr = scenes.best();
  return kSceneSimilar;
}

SEncPicture& CZuziPreProcessScreen::AnalysisReference() {
  SEncPicture* const best = ctx_.pVaa->GetScreenRefCandidate(ctx_.bCurPicIsSceneLtr).pSource;
  // The chosen candidate can be empty, for instance when detection returned early; entry 1 of the
  // store then stands in.
  return best ? *best : *store_[1];
}

SEncPicture* CZuziPreProcessScreen::FindSource(const SEncPicture& reference) const {
  for (const auto& source : std::span(store_).subspan(1)) {
    if (source->bUsedAsRef && source->iFrameNum == reference.iFrameNum &&
        source->iLongTermPicNum == reference.iLongTermPicNum) {
      return source.get();
    }
  }
  return nullptr;
}

void CZuziPreProcessScreen::ComputeRefStaticIdc(const SEncPicture& reference) {
  SFrameAnalysis& analysis = *ctx_.pVaa;
  const SReferenceCandidate& best = analysis.sBestReference;
  // The null test matters because FindSource also returns null, and two nulls would pass for a
  // match.
  if (best.pSource != nullptr && best.pSource == FindSource(reference)) {
    analysis.pVaaBlockStaticIdc = best.pStaticIdc;
    return;
  }
  SVpSceneChangeResult result{.staticBlockMap = analysis.pVaaBlockStaticIdc,
                              .scroll = analysis.sScroll};
  Run(kVpSceneChangeScreen, result, *store_.front(), &reference);
}

void CZuziPreProcessScreen::AnalyzeComplexity() {
  SLayerRateControl& rc = ctx_.LayerRc();
  std::ranges::fill(rc.pGomCostPrev, 0);
  // Macroblocks per group over macroblocks per row gives rows: 480 / 120 = 4.
  SVpScreenComplexityParam request{.mbRowsPerGom = rc.iGomMbCount / ctx_.pCodingLayer->iLayerMbCols,
                                   .gomComplexity = rc.pGomCostPrev.data(),
                                   .idrFlag = ctx_.iCurSliceType == kSliceI,
                                   .scroll = ctx_.pVaa->sScroll};
  Run(kVpComplexityScreen, request, *ctx_.pSourcePic, ctx_.pActiveRefPic);
  ctx_.pVaa->iFrameComplexity = request.frameComplexity;
}

void CZuziPreProcessScreen::UpdateScreenPicStore() {
  const size_t kept = std::min(ctx_.LayerRefs().pShortTermList.size(), store_.size() - 1);
  // With two short-term references, the entries cur a b c become b cur a c. Then b is released to
  // take the next input, and c because it lies beyond the list.
  std::rotate(store_.begin(), store_.begin() + kept, store_.begin() + kept + 1);
  ReleaseReferencePicture(*store_.front());
  for (const auto& stale : std::span(store_).subspan(kept + 1)) ReleaseReferencePicture(*stale);
}

void CZuziPreProcessScreen::UpdateScreenPicStoreLossless() {
  // A source sits at one plus its long-term index, so index 2 trades places with entry 3, whose
  // old picture becomes the next input buffer.
  std::swap(store_.front(), store_[1 + ctx_.pReconPic->iLongTermPicNum]);
  ReleaseReferencePicture(*store_.front());
  const std::vector<SEncPicture*>& long_term = ctx_.LayerRefs().pLongRefList;
  for (const auto& source : std::span(store_).subspan(1)) {
    const int index = source->iLongTermPicNum;
    if (std::ranges::find(long_term, index, &SEncPicture::iLongTermPicNum) == long_term.end()) {
      ReleaseReferencePicture(*source);
    }
  }
}

}  // namespace h264
