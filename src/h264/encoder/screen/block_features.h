// An index of a screen picture by block sum, which finds far-away copies of a block, and the state
// that decides from picture to picture whether such searches pay. Built on the caller's thread
// before the slices start; their threads only read it, apart from the atomic counters.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include "h264/common/kernel_table.h"
#include "h264/common/memory_align.h"
#include "h264/encoder/frame/results.h"

namespace h264 {

struct SCodingLayer;
struct SEncPicture;

// Allocation flags. The upper half is a feature mode, of which only 0 is in use.
inline constexpr uint32_t kFeatureBlocks8x8 = 0x4;
inline constexpr uint32_t kFeatureBlocks16x16 = 0x400;
inline constexpr uint32_t kScreenFeatureFlags = 0x307;

// Of one reconstructed picture.
struct SBlockFeatureStore {
  bool bSixteenBlocks = false;  // sums of 16x16 blocks rather than 8x8
  bool bFeaturesValid = false;
  // By block sum: how many positions have it, and where their list starts in `pLocationPointer`.
  AlignedArray<uint32_t> pTimesOfFeatureValue;
  AlignedArray<uint16_t*> pLocationOfFeature;
  AlignedArray<uint16_t*> pFeatureValuePointerList;  // cursors, while the lists are filled
  AlignedArray<uint16_t> pLocationPointer;           // (x, y) in quarter samples
  // By block size: a cheaper match ends the search before the line and feature stages.
  std::array<int32_t, kBlockSizeCount> uiStopCost{};
};

// Of the layer.
struct SFeatureSearchPreparation {
  static constexpr int kInitialGainLevel = 2;

  AlignedArray<uint16_t> pFeatureOfBlock;  // the sum at each position, while a store is built
  bool bFeatureSearchOn = true;
  int32_t iFeatureGainLevel = kInitialGainLevel;  // pictures that the search may yet fail to pay
  bool bTwoAxisMotion = false;                    // recent pictures moved like camera footage

  // Intra block copy.
  bool bBlockCopy = false;
  bool bScreenToolsOn = false;
  int32_t iPicturesWithoutGain = 0;

  // Summed over a picture's slices.
  std::atomic<int32_t> iFeatureGain = 0;
  std::atomic<int32_t> iTransformSkipOffCount = 0;
  std::atomic<int32_t> iTransformSkipOnCount = 0;
};

EncResult AllocFeatureOfBlock(CMemoryAlign& memory, int width, int height, uint32_t flags,
                              SFeatureSearchPreparation& preparation);
EncResult AllocScreenBlockFeatureStorage(CMemoryAlign& memory, int width, int height,
                                         uint32_t flags, SBlockFeatureStore& store);

// Indexes the picture's luma, with `sums` as work space.
void BuildScreenBlockFeatures(const SZuziFuncPtrList& kernels, const SEncPicture& picture,
                              uint16_t* sums, SBlockFeatureStore& store);

void SetFeatureStopCosts(int qp, SBlockFeatureStore& store);
// Switches the line and feature stages off for searches in the store's picture.
void ResetFeatureStopCosts(SBlockFeatureStore& store);

// Moves the gain level by what the searches saved in the picture just coded.
void AdaptFeatureSearch(SCodingLayer& layer);

}  // namespace h264
