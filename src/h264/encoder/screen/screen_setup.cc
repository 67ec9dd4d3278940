#include "h264/encoder/screen/screen_setup.h"

#include "h264/encoder/screen/block_features.h"
#include "h264/encoder/screen/screen_decision.h"
#include "h264/encoder/screen/screen_search.h"

namespace h264 {
namespace {

// SAD per macroblock, against the previous picture, above which a picture counts as active.
constexpr int kActiveSad = 30;
// Shares of the last picture's macroblocks, in percent, that tell how it moved.
constexpr int kMostlyStillShare = 90;
constexpr int kNotableShare = 10;
// Transform skip brings the screen tools on when chosen this often for each 100 transforms.
constexpr int kTransformSkipRatio = 200;
constexpr int kMaxBoostedGainLevel = 19;
// How far a ratio of transform-skip macroblocks (in percent, as above) raises the gain level.
constexpr int kStrongSkipRatio = 600;
constexpr int kClearSkipRatio = 300;
constexpr int kStrongGainStep = 20;
constexpr int kClearGainStep = 15;
constexpr int kGainStep = 8;
// Pictures after which searches that had stopped paying get another chance.
constexpr int kRetryPeriod = 100;

void ClassifyMotion(const SMotionCensus& shares, SFeatureSearchPreparation& screen) {
  if (shares.iZeroMotion > kMostlyStillShare || shares.iAxisMotion > kNotableShare) {
    screen.bTwoAxisMotion = false;
  } else if (shares.iTwoAxisMotion > kNotableShare) {
    screen.bTwoAxisMotion = true;
  }
}

bool FeatureSearchWanted(const SZuziEncoderContext& ctx, const SFeatureSearchPreparation& screen) {
  const SCodingLayer& layer = *ctx.pCodingLayer;
  const bool intra = ctx.iCurSliceType == kSliceI;
  const bool scrolled = ctx.pVaa->sScroll.scrollDetected;
  const bool paying = screen.iFeatureGainLevel != 0;
  const bool active =
      ctx.pVaa->iPictureSadTotal / (layer.iLayerMbCols * layer.iLayerMbRows) > kActiveSad ||
      (!intra && ctx.pActiveRefPic->bIsLongRef);
  if (!screen.bBlockCopy) return scrolled || (active && paying);
  return (!intra && !screen.bTwoAxisMotion) || ((paying || scrolled) && (active || intra));
}

// Under intra block copy, the tools also come on where the last picture favoured transform skip.
void DecideScreenTools(const SZuziEncoderContext& ctx, SFeatureSearchPreparation& screen) {
  const int weight = ctx.iCurSliceType == kSliceI ? 2 : 1;
  const int ratio =
      screen.iTransformSkipOnCount * 100 / (screen.iTransformSkipOffCount + 1) * weight;
  const bool allowed = ctx.pSvcParam->iEncSpeedupIdx == 0;
  const bool favoured = allowed && ratio >= kTransformSkipRatio;
  screen.bScreenToolsOn = favoured || (allowed && screen.bFeatureSearchOn);
  if (favoured && screen.iFeatureGainLevel <= kMaxBoostedGainLevel) {
    screen.iFeatureGainLevel += ratio >= kStrongSkipRatio  ? kStrongGainStep
                                : ratio >= kClearSkipRatio ? kClearGainStep
                                                           : kGainStep;
  }

  screen.iPicturesWithoutGain = screen.iFeatureGainLevel == 0 ? screen.iPicturesWithoutGain + 1 : 0;
  if (screen.iPicturesWithoutGain == kRetryPeriod) {
    screen.iFeatureGainLevel = SFeatureSearchPreparation::kInitialGainLevel;
  }
}

void SetStopCosts(const SZuziEncoderContext& ctx, SEncPicture* picture, bool search) {
  if (picture == nullptr) return;
  SBlockFeatureStore& store = *picture->pScreenBlockFeatureStorage;
  if (!search || ctx.pSvcParam->iEncSpeedupIdx > 1) return ResetFeatureStopCosts(store);
  SetFeatureStopCosts(picture == ctx.pReconPic ? ctx.iGlobalQp : picture->iAverageQp, store);
}

// On a lossless link the reference's source is kept, and its sums match the new source exactly.
void IndexReference(SZuziEncoderContext& ctx, SFeatureSearchPreparation& screen) {
  SBlockFeatureStore& store = *ctx.pActiveRefPic->pScreenBlockFeatureStorage;
  if (store.bFeaturesValid) return;
  const bool from_source = ctx.pSvcParam->UsesLosslessLtr() && ctx.pRefSourcePic != nullptr;
  BuildScreenBlockFeatures(*ctx.pFuncList, from_source ? *ctx.pRefSourcePic : *ctx.pActiveRefPic,
                           screen.pFeatureOfBlock.data(), store);
  SetStopCosts(ctx, ctx.pActiveRefPic, true);
}

void InstallSearches(const SZuziSvcCodingParam& param, bool features, SMbFunctions& functions) {
  const bool hexagon = param.iMotionSearchMode == kHexagonSearch;
  if (param.iComplexityMode == LOW_COMPLEXITY) functions.pfInterPartitionDecide = DecideSubMbScreen;
  functions.pfMotionSearch[kBlockStatic] = EvaluateZeroMotion;
  functions.pfMotionSearch[kBlockScrolled] = EvaluateScrollMotion;
  auto& refine = functions.pfRefineSearch;
  refine[kBlock16x16] = hexagon ? SearchHexagonThenCross : SearchDiamondThenCross;
  if (!features) return;
  refine[kBlock8x8] = hexagon ? SearchHexagonCrossFeature : SearchDiamondCrossFeature;
  if (param.bEnableSccOpt) {
    refine[kBlock4x4] = refine[kBlock8x4] = refine[kBlock4x8] = SearchDiamondCrossFeature;
  }
}

}  // namespace

void SelectScreenSearches(SZuziEncoderContext& ctx) {
  const SZuziSvcCodingParam& param = *ctx.pSvcParam;
  SFeatureSearchPreparation& screen = *ctx.pCodingLayer->pFeatureSearchPreparation;
  screen.bBlockCopy = param.bEnableIBC;
  screen.iFeatureGain = 0;
  // The store still describes what the picture held before.
  SBlockFeatureStore& own_store = *ctx.pReconPic->pScreenBlockFeatureStorage;
  own_store.bFeaturesValid = false;
  ResetFeatureStopCosts(own_store);

  const bool intra = ctx.iCurSliceType == kSliceI;
  if (intra && !screen.bBlockCopy) {
    screen.bFeatureSearchOn = true;
    screen.iFeatureGainLevel = SFeatureSearchPreparation::kInitialGainLevel;
  } else {
    ClassifyMotion(ctx.LayerRc().sShares, screen);
    screen.bFeatureSearchOn = FeatureSearchWanted(ctx, screen);
    if (screen.bBlockCopy) {
      DecideScreenTools(ctx, screen);
      const bool search = screen.bFeatureSearchOn || screen.bScreenToolsOn;
      SetStopCosts(ctx, ctx.pReconPic, search || intra);
      SetStopCosts(ctx, ctx.pActiveRefPic, search);
    } else if (screen.bFeatureSearchOn) {
      IndexReference(ctx, screen);
    }
    InstallSearches(param, screen.bFeatureSearchOn || screen.bBlockCopy, ctx.sMbFuncs);
    if (screen.bFeatureSearchOn) ctx.sMbFuncs.pfScreenMbHook = AdaptFeatureSearch;
  }
  screen.iTransformSkipOffCount = !screen.bScreenToolsOn;
  screen.iTransformSkipOnCount = screen.bScreenToolsOn;
}

}  // namespace h264
