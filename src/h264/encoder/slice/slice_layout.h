// How a layer picture is cut into slices, and the records that hold them.
#pragma once

#include <cstdint>
#include <span>

#include "h264/encoder/frame/coding_layer.h"
#include "h264/encoder/frame/results.h"

namespace h264 {

struct SZuziEncoderContext;

inline int GetCurrentSliceNum(const SCodingLayer& layer) { return layer.sSliceSeg.iSliceCount; }

// The slices that a layer is first given room for.
int GetInitialSliceCount(const SvcSliceArgument& argument);

// Builds the layout and the slice records of spatial layer `layer_index`.
EncResult InitSliceInLayer(SZuziEncoderContext& ctx, SCodingLayer& layer, int layer_index);

// Gives the slices of a fixed or raster layout these macroblock counts.
void ApplySliceRunLengths(SCodingLayer& layer, std::span<const int32_t> counts);

// Cuts a size-limited layer into one partition for each thread, before each picture.
void PartitionLayerForThreads(const SZuziEncoderContext& ctx, SCodingLayer& layer);

// Readies slice `slice_index` of a fixed layout for the current picture.
SSliceRecord& BindSlice(SCodingLayer& layer, int slice_index);

// Readies the partition's next size-limited slice, adding records when they have run out. Null
// when memory has.
SSliceRecord* BindNextSliceOfPartition(SZuziEncoderContext& ctx, SCodingLayer& layer,
                                       int partition);

// Moves the partition on past a size-limited slice that has been coded.
void AddSliceBoundary(SCodingLayer& layer, int partition, const SSliceRecord& slice);

inline bool IsPartitionCoded(const SCodingLayer& layer, int partition) {
  return layer.LastCodedMbIdxOfPartition[partition] >= layer.iEndMbInPartition[partition];
}

// Lists the partitions' slices in stream order once all are coded.
void ReOrderSliceInLayer(SCodingLayer& layer);

}  // namespace h264
