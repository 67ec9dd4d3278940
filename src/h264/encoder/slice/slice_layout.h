// How a layer picture is cut into slices, and the records that hold them. The functions that take
// a partition run on its thread and touch no other; the rest run on the caller's thread.
#pragma once

#include <cstdint>
#include <span>

#include "h264/encoder/frame/encoder_context.h"

namespace h264 {

// The most that the raw payloads of one picture of this layer may take, in bytes.
int32_t LayerBitstreamSize(const SvcSpatialLayerParam& layer);

// The slices that a layer is first given records for.
int GetInitialSliceCount(const SvcSliceArgument& argument);

// Builds the layout and the slice records of spatial layer `layer_index`.
EncResult InitSliceInLayer(SZuziEncoderContext& ctx, SCodingLayer& layer, int layer_index);

// With size-limited slices, known only once the picture is coded.
inline int GetCurrentSliceNum(const SCodingLayer& layer) {
  return static_cast<int>(layer.ppSliceInLayer.size());
}

// Gives the slices of a fixed or raster layout these macroblock counts.
void ApplySliceRunLengths(SCodingLayer& layer, std::span<const int32_t> counts);

// Gives the slice what all slices of the current picture have in common.
void CopySliceHeaderTemplate(const SCodingLayer& layer, SSliceRecord& slice);

// Cuts the current size-limited layer into one partition for each thread, before each picture.
void PartitionLayerForThreads(SZuziEncoderContext& ctx);

// Readies a slice for the rest of the partition, adding records when they have run out. Null when
// memory has.
SSliceRecord* OpenSliceOfPartition(SZuziEncoderContext& ctx, int partition);

// Moves the partition on past that slice, once it has been coded.
void AddSliceBoundary(SCodingLayer& layer, int partition, const SSliceRecord& slice);

// Lists the partitions' slices in stream order once all are coded.
void ReOrderSliceInLayer(SCodingLayer& layer);

}  // namespace h264
