#include "h264/encoder/params/slice_validation.h"

#include <algorithm>

#include "h264/common/threads.h"

namespace h264 {
namespace {

constexpr int kMinMbsToSplit = 49;
constexpr int kMaxMacroblockBytes = 400;

void UseSingleSlice(SvcSliceArgument& argument) {
  argument = {.uiSliceMode = SM_SINGLE_SLICE, .iSliceNum = 1, .uiSliceSizeConstraint = 0};
}

// Under rate control a slice is made of whole blocks of this many macroblocks.
int SliceBlockSize(int mb_cols) { return (mb_cols >= kWideLayerMbCols ? 4 : 2) * mb_cols; }

int LimitSliceCountForRc(int mb_count, int block, int slices) {
  while (slices > 0 && mb_count < slices * block) slices = (slices - 1) & ~1;
  return std::max(slices, 1);
}

bool SplitSlicesByGom(int mb_count, int block, SvcSliceArgument& argument) {
  const int slices = argument.iSliceNum;
  const int target = std::max((mb_count / slices + block / 2) / block, 1) * block;
  int left = mb_count;
  for (int i = 0; i < slices - 1; ++i) {
    const int most = (left - (slices - 1 - i) * block) / block * block;
    const int count = std::min(target, most);
    if (count <= 0) return false;
    argument.uiSliceMbNum[i] = count;
    left -= count;
  }
  argument.uiSliceMbNum[slices - 1] = left;
  return left >= block;
}

// There are more macroblocks than slices, so none is left empty.
void SplitSlicesEvenly(int mb_count, SvcSliceArgument& argument) {
  const int slices = argument.iSliceNum;
  std::fill_n(argument.uiSliceMbNum.begin(), slices, mb_count / slices);
  argument.uiSliceMbNum[slices - 1] += mb_count % slices;
}

// Cuts the caller's counts off at the picture's end, or adds a slice for what they leave over.
bool FitRasterSliceMbNum(int mb_count, SvcSliceArgument& argument) {
  int left = mb_count;
  for (int i = 0; i < kMaxSlicesPerLayer; ++i) {
    int32_t& count = argument.uiSliceMbNum[i];
    if (count <= 0 || count > left) count = left;
    left -= count;
    if (left == 0) {
      argument.iSliceNum = i + 1;
      return true;
    }
  }
  return false;
}

EncResult SliceArgumentValidationFixedSliceMode(const ZuziTraceHandle* trace,
                                                SvcSliceArgument& argument, RateControlMode mode,
                                                int mb_cols, int mb_rows) {
  const int mb_count = mb_cols * mb_rows;
  argument.uiSliceSizeConstraint = 0;
  if (argument.iSliceNum == 0) argument.iSliceNum = ZuziGetLogicalCpuCount();
  if (argument.iSliceNum <= 1 || mb_count < kMinMbsToSplit) {
    ZuziCodecTrace(trace, kTraceInfo,
                   "SliceArgumentValidationFixedSliceMode(), uiSliceNum(%d) you set for "
                   "SM_FIXEDSLCNUM_SLICE, now turn to SM_SINGLE_SLICE type%s!",
                   argument.iSliceNum,
                   argument.iSliceNum <= 1 ? "" : " as CountMbNum less than MIN_NUM_MB_PER_SLICE");
    UseSingleSlice(argument);
    return EncResultOk;
  }
  if (argument.iSliceNum > kMaxSlicesPerLayer) {
    argument.iSliceNum = kMaxSlicesPerLayer;
    ZuziCodecTrace(trace, kTraceWarning,
                   "SliceArgumentValidationFixedSliceMode(), uiSliceNum exceed MAX_SLICES_NUM! So "
                   "setting slice num eqaul to MAX_SLICES_NUM(%d)!",
                   kMaxSlicesPerLayer);
  }
  if (mode == RC_DISABLED_MODE) {
    SplitSlicesEvenly(mb_count, argument);
    return EncResultOk;
  }

  const int block = SliceBlockSize(mb_cols);
  const int slices = LimitSliceCountForRc(mb_count, block, argument.iSliceNum);
  if (slices != argument.iSliceNum) {
    argument.iSliceNum = slices;
    ZuziCodecTrace(trace, kTraceWarning,
                   "SliceArgumentValidationFixedSliceMode(), unsupported setting with Resolution "
                   "and uiSliceNum combination under RC on! So uiSliceNum is changed to %d!",
                   slices);
  }
  if (slices < 2 || !SplitSlicesByGom(mb_count, block, argument)) {
    ZuziCodecTrace(trace, kTraceError,
                   "SliceArgumentValidationFixedSliceMode(), unsupported setting with Resolution "
                   "and uiSliceNum (%d) combination  under RC on! Consider setting single slice "
                   "with this resolution!",
                   slices);
    return EncResultBadParameter;
  }
  return EncResultOk;
}

EncResult ValidateRasterSlices(const ZuziTraceHandle* trace, SvcSliceArgument& argument,
                               RateControlMode mode, int mb_cols, int mb_rows) {
  const int mb_count = mb_cols * mb_rows;
  argument.uiSliceSizeConstraint = 0;
  if (argument.uiSliceMbNum[0] == 0) {
    if (mb_rows > kMaxSlicesPerLayer) {
      ZuziCodecTrace(trace, kTraceError,
                     "ParamValidationExt(), invalid uiSliceNum (%d) settings more than MAX(%d)!",
                     mb_rows, kMaxSlicesPerLayer);
      return EncResultBadParameter;
    }
    argument.iSliceNum = mb_rows;
    std::fill_n(argument.uiSliceMbNum.begin(), mb_rows, mb_cols);
    return EncResultOk;
  }

  if (!FitRasterSliceMbNum(mb_count, argument)) {
    ZuziCodecTrace(trace, kTraceError, "ParamValidationExt(), invalid uiSliceMbNum (%d) settings!",
                   argument.uiSliceMbNum[0]);
    return EncResultBadParameter;
  }
  if (argument.iSliceNum == 1) {
    ZuziCodecTrace(trace, kTraceWarning,
                   "ParamValidationExt(), pSlice setting for SM_RASTER_SLICE now turn to "
                   "SM_SINGLE_SLICE!");
  } else if (mode != RC_DISABLED_MODE) {
    ZuziCodecTrace(trace, kTraceError,
                   "ParamValidationExt(), WARNING: GOM based RC do not support SM_RASTER_SLICE!");
  }
  if (argument.iSliceNum == 1 || mb_count < kMinMbsToSplit) UseSingleSlice(argument);
  return EncResultOk;
}

EncResult ValidateSizeLimitedSlices(const ZuziTraceHandle* trace, SvcSliceArgument& argument,
                                    uint32_t max_nal_size) {
  int32_t& constraint = argument.uiSliceSizeConstraint;
  if (constraint <= kMaxMacroblockBytes) {
    ZuziCodecTrace(trace, kTraceError,
                   "ParamValidationExt(), invalid iSliceSize (%d) settings!should be larger than  "
                   "MAX_MACROBLOCK_SIZE_IN_BYTE(%d)",
                   constraint, kMaxMacroblockBytes);
    return EncResultBadParameter;
  }
  if (max_nal_size != 0) {
    if (max_nal_size < kMaxMacroblockBytes + kNalHeaderAllowance) {
      ZuziCodecTrace(trace, kTraceError,
                     "ParamValidationExt(), invalid uiMaxNalSize (%d) settings! should be larger "
                     "than (NAL_HEADER_ADD_0X30BYTES + MAX_MACROBLOCK_SIZE_IN_BYTE)(%d)",
                     max_nal_size, kMaxMacroblockBytes + kNalHeaderAllowance);
      return EncResultBadParameter;
    }
    if (static_cast<uint32_t>(constraint) > max_nal_size - kNalHeaderAllowance) {
      ZuziCodecTrace(trace, kTraceWarning,
                     "ParamValidationExt(), slice mode = SM_SIZELIMITED_SLICE, "
                     "uiSliceSizeConstraint = %d ,uiMaxNalsize = %d, will take uiMaxNalsize!",
                     constraint, max_nal_size);
      constraint = static_cast<int32_t>(max_nal_size - kNalHeaderAllowance);
    }
  }
  constraint -= kNalHeaderAllowance;
  return EncResultOk;
}

}  // namespace

EncResult ValidateSliceArgument(const ZuziTraceHandle* trace, SZuziSvcCodingParam& param,
                                int layer) {
  SvcSliceArgument& argument = param.sSpatialLayers[layer].sSliceArgument;
  const int mb_cols = MacroblocksAcross(param.sSpatialLayers[layer].iVideoWidth);
  const int mb_rows = MacroblocksAcross(param.sSpatialLayers[layer].iVideoHeight);
  if (argument.uiSliceMode < SM_SINGLE_SLICE || argument.uiSliceMode > SM_SIZELIMITED_SLICE) {
    ZuziCodecTrace(trace, kTraceError, "ParamValidationExt(), invalid uiSliceMode (%d) settings!",
                   argument.uiSliceMode);
    return EncResultBadParameter;
  }
  if (argument.uiSliceMode != SM_SIZELIMITED_SLICE && param.uiMaxNalSize != 0) {
    ZuziCodecTrace(trace, kTraceWarning,
                   "ParamValidationExt(), current layer %d uiSliceMode (%d) settings may not "
                   "fulfill MaxNalSize = %d",
                   layer, argument.uiSliceMode, param.uiMaxNalSize);
  }

  switch (mb_cols * mb_rows == 1 ? SM_SINGLE_SLICE : argument.uiSliceMode) {
    case SM_FIXEDSLCNUM_SLICE:
      return SliceArgumentValidationFixedSliceMode(trace, argument, param.iRCMode, mb_cols,
                                                   mb_rows);
    case SM_RASTER_SLICE:
      return ValidateRasterSlices(trace, argument, param.iRCMode, mb_cols, mb_rows);
    case SM_SIZELIMITED_SLICE:
      return ValidateSizeLimitedSlices(trace, argument, param.uiMaxNalSize);
    case SM_SINGLE_SLICE:
      break;
  }
  UseSingleSlice(argument);
  return EncResultOk;
}

}  // namespace h264
