// Turns slices into NAL units, the same way on the caller's thread and on a worker's.
#pragma once

#include "h264/encoder/frame/encoder_context.h"
#include "h264/encoder/macroblock/slice_coder.h"
#include "h264/encoder/slice/slice_layout.h"

namespace h264 {

// Codes the slice into its active writer, behind a prefix unit where the layer has them, and
// leaves the units' records in its `sSliceBs`.
inline EncResult CodeSliceNals(SZuziEncoderContext& ctx, SSliceRecord& slice) {
  const SNalHeader& header = ctx.pCodingLayer->sNalHeader;
  SBitWriter& writer = *slice.pActiveBsWriter;
  auto& [prefix, nal] = slice.sSliceBs.sNals;
  CopySliceHeaderTemplate(*ctx.pCodingLayer, slice);
  slice.sSliceBs.bHasPrefix = ctx.bPrefixNalWanted;
  if (ctx.bPrefixNalWanted) prefix = WritePrefixNal(writer, header.uiNalRefIdc);
  nal = OpenNalRecord(writer, header.iNalUnitType, header.uiNalRefIdc);
  const EncResult result = CodeOneSlice(ctx, slice);
  CloseNalRecord(writer, nal);
  return result;
}

// Hands `code_slice` one size-limited slice after another until the partition is used up.
template <typename CodeSlice>
EncResult ZuziCodeOnePicPartition(SZuziEncoderContext& ctx, int partition, CodeSlice code_slice) {
  SCodingLayer& layer = *ctx.pCodingLayer;
  while (!layer.sPartitions[partition].IsCoded()) {
    SSliceRecord* const slice = OpenSliceOfPartition(ctx, partition);
    if (slice == nullptr) return EncResultNoResources;
    if (const EncResult result = code_slice(*slice)) return result;
    AddSliceBoundary(layer, partition, *slice);
  }
  return EncResultOk;
}

}  // namespace h264
