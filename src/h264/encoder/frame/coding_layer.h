// One spatial layer as the slices see it: its macroblocks, its cut into slices, and the pictures
// and parameter sets of the picture being coded. Written on the caller's thread between pictures;
// a slice thread writes only its own macroblocks, slices and partition.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "h264/common/memory_align.h"
#include "h264/encoder/frame/picture.h"
#include "h264/encoder/macroblock/macroblock.h"
#include "h264/encoder/params/encode_params.h"
#include "h264/encoder/slice/slice_record.h"
#include "h264/encoder/syntax/nal_unit.h"
#include "h264/encoder/syntax/parameter_sets.h"

namespace h264 {

struct SFeatureSearchPreparation;

inline constexpr int kMaxSliceThreads = 4;

// How the picture is cut. A slice is always a run of macroblocks in raster order.
struct SSliceSegment {
  SliceMode uiSliceMode = SM_SINGLE_SLICE;
  int32_t iCountNumMb = 0;
  uint32_t uiSliceSizeConstraint = 0;  // Bytes.
};

// A part of the picture that one thread cuts into size-limited slices as it goes.
struct SPartition {
  bool IsCoded() const { return iNextMb > iEndMbInPartition; }

  int32_t iNextMb = 0;
  int32_t iEndMbInPartition = -1;  // Its last macroblock.
  int32_t iPartitionSliceCount = 0;
};

struct SCodingLayer {
  SCodingLayer();
  ~SCodingLayer();

  int16_t iLayerMbCols = 0;
  int16_t iLayerMbRows = 0;
  AlignedArray<SMacroblock> pMbList;

  // The picture being coded.
  SNalHeader sNalHeader;
  SSliceHeaderFields sHeaderTemplate;    // What all its slices have in common.
  const SpsRecord* pLayerSps = nullptr;  // The subset SPS in a scalable layer.
  const PpsRecord* pLayerPps = nullptr;
  std::array<const uint8_t*, 3> pSourcePlanes{};
  std::array<int32_t, 3> iSourceStride{};
  std::array<uint8_t*, 3> pReconPlanes{};
  std::array<int32_t, 3> iReconStride{};
  SEncPicture* pLayerRef = nullptr;
  SEncPicture* pLayerRecon = nullptr;
  SCodingLayer* pLowerLayer = nullptr;  // Coded just before this one, from the same input.
  bool bHasLowerLayer = false;

  int8_t iLoopFilterDisableIdc = 0;
  int8_t iLoopFilterAlphaC0Offset = 0;  // Twice the parameter.
  int8_t iLoopFilterBetaOffset = 0;
  bool bDeblockInSlices = false;  // For this picture, each slice's thread does it.

  SSliceSegment sSliceSeg;
  // The records of each partition; a layout that is not size-limited has all of its in the first.
  std::array<std::vector<std::unique_ptr<SSliceRecord>>, kMaxSliceThreads> sThreadSliceBuffer;
  std::vector<SSliceRecord*> ppSliceInLayer;  // The picture's slices in stream order.
  bool bThreadBitstreams = false;             // The slices are coded on worker threads.
  std::array<SPartition, kMaxSliceThreads> sPartitions;
  int32_t iPartitionCount = 1;

  std::unique_ptr<SFeatureSearchPreparation> pFeatureSearchPreparation;  // Screen content only.
};

}  // namespace h264
