#include "h264/encoder/slice/slice_layout.h"

#include <algorithm>
#include <new>

#include "h264/encoder/entropy/writer_state.h"
#include "h264/encoder/frame/encoder_output.h"

namespace h264 {
namespace {

// A slice may take twice its share of the picture's bytes.
size_t SliceBitstreamSize(const SvcSpatialLayerParam& config, int slice_index) {
  const SvcSliceArgument& argument = config.sSliceArgument;
  const int64_t layer_size = LayerBitstreamSize(config);
  int64_t share = layer_size / GetInitialSliceCount(argument);
  if (argument.uiSliceMode == SM_SIZELIMITED_SLICE) {
    share = std::clamp<int64_t>(argument.uiSliceSizeConstraint, share, layer_size);
  } else {
    const int mb_count = (config.iVideoWidth / 16) * (config.iVideoHeight / 16);
    share = std::max(share, layer_size * argument.uiSliceMbNum[slice_index] / mb_count);
  }
  return 2 * share + kMinBytesAfterMb;
}

// Brings the partition's records up to `count`. May run on the partition's thread.
bool ReallocateSliceList(SZuziEncoderContext& ctx, SCodingLayer& layer, int layer_index,
                         int partition, size_t count) try {
  const SvcSpatialLayerParam& config = ctx.pSvcParam->sSpatialLayers[layer_index];
  const bool size_limited = layer.sSliceSeg.uiSliceMode == SM_SIZELIMITED_SLICE;
  auto& records = layer.sThreadSliceBuffer[partition];
  while (records.size() < count) {
    auto slice = std::make_unique<SSliceRecord>();
    slice->iSliceIdx = static_cast<int32_t>(records.size());
    slice->pActiveBsWriter = &ctx.pOut->sBsWriter;
    if (layer.bThreadBitstreams) {
      SSliceBitstream& own = slice->sSliceBs;
      const size_t size = SliceBitstreamSize(config, slice->iSliceIdx);
      slice->pActiveBsWriter = &own.sBsWriter;
      if (!own.pBs.Allocate(ctx.pMemAlign, size)) return false;
      if (!size_limited && !own.pBsRawNal.Allocate(ctx.pMemAlign, size)) return false;
    }
    records.push_back(std::move(slice));
  }
  return true;
} catch (const std::bad_alloc&) {
  return false;
}

// The bytes an I picture is likely to take.
int32_t ExpectedIntraBytes(const SZuziEncoderContext& ctx) {
  const SvcSpatialLayerParam& config = ctx.pSvcParam->sSpatialLayers[ctx.uiCurDependencyId];
  if (ctx.pSvcParam->iRCMode != RC_DISABLED_MODE) {
    return config.iSpatialBitrate / static_cast<int>(ctx.LayerParam().fInputFrameRate) / 8;
  }
  constexpr int kBytesPerMbAtQp26 = 60;
  const int32_t at_qp26 = ctx.pCodingLayer->sSliceSeg.iCountNumMb * kBytesPerMbAtQp26;
  const int above = std::clamp(config.iDLayerQp, 0, kMaxQp) - 26;
  return above < 0 ? at_qp26 * -above / 4 : at_qp26 >> (above / 4);
}

}  // namespace

int32_t LayerBitstreamSize(const SvcSpatialLayerParam& layer) {
  return layer.iVideoWidth * layer.iVideoHeight * 3 / 2 + kMinBytesAfterMb;
}

int GetInitialSliceCount(const SvcSliceArgument& argument) {
  return argument.uiSliceMode == SM_SIZELIMITED_SLICE ? kMaxSlicesPerLayer : argument.iSliceNum;
}

EncResult InitSliceInLayer(SZuziEncoderContext& ctx, SCodingLayer& layer, int layer_index) {
  const SvcSliceArgument& argument = ctx.pSvcParam->sSpatialLayers[layer_index].sSliceArgument;
  const int32_t mb_count = layer.iLayerMbCols * layer.iLayerMbRows;
  const int slices = GetInitialSliceCount(argument);
  layer.sSliceSeg = {argument.uiSliceMode, mb_count,
                     static_cast<uint32_t>(argument.uiSliceSizeConstraint)};
  layer.bThreadBitstreams = ctx.iActivePartitions > 1 && argument.uiSliceMode != SM_SINGLE_SLICE;

  if (argument.uiSliceMode == SM_SIZELIMITED_SLICE) {
    layer.iPartitionCount = mb_count / ctx.iActivePartitions < 2 ? 1 : ctx.iActivePartitions;
    layer.ppSliceInLayer.reserve(mb_count);
    for (int partition = 0; partition < layer.iPartitionCount; ++partition) {
      const int records = slices / layer.iPartitionCount + 1;
      if (!ReallocateSliceList(ctx, layer, layer_index, partition, records)) {
        return EncResultNoResources;
      }
    }
    return EncResultOk;
  }

  if (!ReallocateSliceList(ctx, layer, layer_index, 0, slices)) return EncResultNoResources;
  for (const auto& slice : layer.sThreadSliceBuffer[0]) layer.ppSliceInLayer.push_back(slice.get());
  ApplySliceRunLengths(layer, slices == 1 ? std::span(&mb_count, 1)
                                          : std::span(argument.uiSliceMbNum).first(slices));
  return EncResultOk;
}

void ApplySliceRunLengths(SCodingLayer& layer, std::span<const int32_t> counts) {
  int32_t first = 0;
  for (SSliceRecord* slice : layer.ppSliceInLayer) {
    slice->sHeader.iFirstMbInSlice = first;
    slice->iSliceMbCount = counts[slice->iSliceIdx];
    first += slice->iSliceMbCount;
  }
}

void CopySliceHeaderTemplate(const SCodingLayer& layer, SSliceRecord& slice) {
  const int32_t first_mb = slice.sHeader.iFirstMbInSlice;
  slice.sHeader = layer.sHeaderTemplate;
  slice.sHeader.iFirstMbInSlice = first_mb;
  slice.bSvcExtHeader = layer.sNalHeader.iNalUnitType == kNalScalableSlice;
}

void PartitionLayerForThreads(SZuziEncoderContext& ctx) {
  SCodingLayer& layer = *ctx.pCodingLayer;
  const SSliceSegment& segment = layer.sSliceSeg;
  const int32_t share = segment.iCountNumMb / layer.iPartitionCount;
  for (int i = 0; i < layer.iPartitionCount; ++i) {
    layer.sPartitions[i] = {.iNextMb = i * share, .iEndMbInPartition = (i + 1) * share - 1};
  }
  layer.sPartitions[layer.iPartitionCount - 1].iEndMbInPartition = segment.iCountNumMb - 1;

  if (ctx.iCurSliceType == kSliceI &&
      int64_t{segment.uiSliceSizeConstraint} < ExpectedIntraBytes(ctx) / kMaxSlicesPerLayer) {
    ZuziCodecTrace(ctx.sTraceCtx, kTraceWarning,
                   "Set-SliceConstraint(%d) too small for current resolution (MB# %d) under QP/BR!",
                   segment.uiSliceSizeConstraint, segment.iCountNumMb);
  }
}

SSliceRecord* OpenSliceOfPartition(SZuziEncoderContext& ctx, int partition) {
  SCodingLayer& layer = *ctx.pCodingLayer;
  const SPartition& part = layer.sPartitions[partition];
  const auto& records = layer.sThreadSliceBuffer[partition];
  if (part.iPartitionSliceCount == std::ssize(records) &&
      !ReallocateSliceList(ctx, layer, ctx.uiCurDependencyId, partition, 2 * records.size())) {
    ZuziCodecTrace(ctx.sTraceCtx, kTraceError,
                   "CZuziH264SVCEncoder::ReallocateSliceList: pNewSliceList is NULL");
    return nullptr;
  }
  SSliceRecord& slice = *records[part.iPartitionSliceCount];
  // Distinct across the partitions without their knowing each other's slice counts.
  slice.iSliceIdx = partition + part.iPartitionSliceCount * layer.iPartitionCount;
  slice.sHeader.iFirstMbInSlice = part.iNextMb;
  slice.iSliceMbCount = part.iEndMbInPartition - part.iNextMb + 1;
  return &slice;
}

void AddSliceBoundary(SCodingLayer& layer, int partition, const SSliceRecord& slice) {
  SPartition& part = layer.sPartitions[partition];
  part.iNextMb += slice.iSliceMbCount;
  ++part.iPartitionSliceCount;
}

void ReOrderSliceInLayer(SCodingLayer& layer) {
  layer.ppSliceInLayer.clear();
  for (int partition = 0; partition < layer.iPartitionCount; ++partition) {
    for (int i = 0; i < layer.sPartitions[partition].iPartitionSliceCount; ++i) {
      layer.ppSliceInLayer.push_back(layer.sThreadSliceBuffer[partition][i].get());
    }
  }
}

}  // namespace h264
