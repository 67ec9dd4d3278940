/*
 * Builds, for a reconstructed picture, lists of the positions that share a block sum, and sets the
 * limits that decide when a search uses them. Allocation fixes the block side and array sizes, and
 * BuildScreenBlockFeatures relies on both, so the picture must have the allocated dimensions. A
 * store starts invalid with its stop costs at the maximum. After a picture is coded,
 * AdaptFeatureSearch turns the summed savings into a level for later pictures.
 */
#include "h264/encoder/screen/block_features.h"

#include <algorithm>
#include <limits>

#include "h264/common/standard_tables.h"
#include "h264/encoder/frame/coding_layer.h"
#include "h264/encoder/frame/picture.h"

namespace h264 {
namespace {

constexpr int kMaxGainLevel = 5;
// Cost saved per macroblock from which the searches count as paying.
constexpr int kMinFeatureGain = 3;
constexpr int kMinBlockCopyGain = 101;

// The 8x8 flag decides alone: `kScreenFeatureFlags` contains 0x4, so it selects side 8.
int FeatureBlockSide(uint32_t flags) { return (flags & kFeatureBlocks8x8) != 0 ? 8 : 16; }

// At least one, so that a picture of a single block still has its arrays.
size_t PositionCount(int width, int height, int side) {
  return std::max((width - side) * (height - side), 1);
}

// Sixteen times the quantiser's step.
int StepOfQp(int qp) {
  // The step doubles with every 6 QP. QP 26 gives 13 << 4 = 208, a step of 13.
  static constexpr int kFirstSteps[6] = {10, 11, 13, 14, 16, 18};
  return kFirstSteps[qp % 6] << (qp / 6);
}

}  // namespace

EncResult AllocFeatureOfBlock(CMemoryAlign& memory, int width, int height, uint32_t flags,
                              SFeatureSearchPreparation& preparation) {
  const size_t positions = PositionCount(width, height, FeatureBlockSide(flags));
  return preparation.pFeatureOfBlock.Allocate(memory, positions, "pFeatureOfBlock")
             ? EncResultOk
             : EncResultNoResources;
}

EncResult AllocScreenBlockFeatureStorage(CMemoryAlign& memory, int width, int height,
                                         uint32_t flags, SBlockFeatureStore& store) {
  if ((flags & kFeatureBlocks8x8) != 0 && (flags & kFeatureBlocks16x16) != 0) {
    return EncResultBadParameter;
  }
  const int side = FeatureBlockSide(flags);
  // One entry for each possible sum including 0: 16321 for 8x8 and 65281 for 16x16. Both ranges
  // fit the 16-bit sums.
  const size_t values = side * side * 255 + 1;
  store.bSixteenBlocks = side == 16;
  store.bFeaturesValid = false;
  ResetFeatureStopCosts(store);
  const bool allocated =
      store.pTimesOfFeatureValue.Allocate(memory, values,
                                          "pScreenBlockFeatureStorage->pTimesOfFeatureValue") &&
      store.pLocationOfFeature.Allocate(memory, values,
                                        "pScreenBlockFeatureStorage->pLocationOfFeature") &&
      store.pLocationPointer.Allocate(memory, 2 * PositionCount(width, height, side),
                                      "pScreenBlockFeatureStorage->pLocationPointer") &&
      store.pFeatureValuePointerList.Allocate(
          memory, values, "pScreenBlockFeatureStorage->pFeatureValuePointerList");
  return allocated ? EncResultOk : EncResultNoResources;
}

void BuildScreenBlockFeatures(const SZuziFuncPtrList& kernels, const SEncPicture& picture,
                              uint16_t* sums, SBlockFeatureStore& store) {
  const int side = store.bSixteenBlocks ? 16 : 8;
  const int width = picture.iPixelWidth - side;
  const int height = picture.iPixelHeight - side;
  uint32_t* counts = store.pTimesOfFeatureValue.data();
  uint16_t** cursors = store.pFeatureValuePointerList.data();

  // Counts of the previous picture must go first. The counts then determine where each list
  // starts, and only after that can positions be written through the cursors.
  std::ranges::fill(store.pTimesOfFeatureValue, 0);
  (store.bSixteenBlocks ? kernels.pfFeatureSum16x16Frame : kernels.pfFeatureSum8x8Frame)(
      picture.pPlaneData[0], width, height, picture.iPlaneStride[0], sums, counts);
  kernels.pfFeatureHashInit(counts, store.pLocationPointer.data(),
                            static_cast<int>(store.pTimesOfFeatureValue.size()),
                            store.pLocationOfFeature.data(), cursors);
  kernels.pfFeatureLocationFill(sums, width, height, cursors);
  store.bFeaturesValid = true;
}

void SetFeatureStopCosts(int qp, SBlockFeatureStore& store) {
  // The clamp also keeps the table index and the shift in StepOfQp valid. QP 26 gives (30 * 208 +
  // 4800) >> 3 = 1380 for 16x16, and the loop scales it by area: 345 for 8x8.
  const int whole_mb = (30 * StepOfQp(std::clamp(qp, 0, kMaxQp)) + 4800) >> 3;
  for (int size = 0; size < kBlockSizeCount; ++size) {
    store.uiStopCost[size] = whole_mb * kBlockWidth[size] * kBlockHeight[size] / 256;
  }
}

void ResetFeatureStopCosts(SBlockFeatureStore& store) {
  // Any real cost lies below this maximum, so a search ends before those stages.
  store.uiStopCost.fill(std::numeric_limits<int32_t>::max());
}

void AdaptFeatureSearch(SCodingLayer& layer) {
  SFeatureSearchPreparation& screen = *layer.pFeatureSearchPreparation;
  // Average saving per macroblock, rounded down. With 3600 macroblocks, a gain of 10000 gives 2
  // and lowers the level, while 10800 gives 3 and raises it. The sum is not cleared here.
  const int gain = screen.iFeatureGain / (layer.iLayerMbCols * layer.iLayerMbRows);
  if (gain < (screen.bBlockCopy ? kMinBlockCopyGain : kMinFeatureGain)) {
    // The comparison adds or subtracts 0 or 1, which holds the level between 0 and
    // `kMaxGainLevel`. From the initial 2, two poor pictures in a row bring it to 0.
    screen.iFeatureGainLevel -= screen.iFeatureGainLevel > 0;
  } else {
    screen.iFeatureGainLevel += screen.iFeatureGainLevel < kMaxGainLevel;
  }
}

}  // namespace h264
