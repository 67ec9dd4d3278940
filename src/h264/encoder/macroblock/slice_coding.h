// What every step of macroblock coding needs to know about the slice it works in. Lives on the
// stack of the slice's thread while the slice is coded.
#pragma once

#include <cstdint>

#include "h264/common/kernel_table.h"
#include "h264/common/standard_tables.h"
#include "h264/encoder/frame/coding_layer.h"
#include "h264/encoder/macroblock/macroblock_cache.h"
#include "h264/encoder/macroblock/mb_functions.h"
#include "h264/encoder/params/coding_param.h"
#include "h264/encoder/slice/slice_record.h"

namespace h264 {

inline constexpr int kMbSize = 16;
inline constexpr int kChromaMbSize = 8;
// Where the chroma blocks lie in a packed prediction.
inline constexpr int kLumaMbSamples = kMbSize * kMbSize;
inline constexpr int kChromaMbSamples = kChromaMbSize * kChromaMbSize;

struct SSliceCoding {
  const SZuziFuncPtrList& kernels;
  const SMbFunctions& functions;
  const SZuziSvcCodingParam& param;
  const SCodingLayer& layer;
  SSliceRecord& slice;
  SMacroblockCache& cache;

  // The reconstruction and the reference share their strides.
  int32_t iSrcStride;
  int32_t iSrcChromaStride;
  int32_t iRecStride;
  int32_t iRecChromaStride;

  int32_t iMbCols;
  int32_t iFirstMb;
  int32_t iRefCount;  // earlier pictures in list 0; none in an I slice
  int32_t iChromaQpOffset;
  bool bIntraSlice;
  bool bMayUse8x8;
  bool bSadCost;  // low complexity: inter decisions compare SADs, not SATDs

  // Intra block copy makes the current picture reference number `iRefCount`.
  bool bSliceIbc;
  bool bScreenToolsOn;  // block copy and transform skip are worth trying in this picture
  int32_t iTransformSkipOffCount = 0;
  int32_t iTransformSkipOnCount = 0;

  void SetQp(SMacroblock& mb, int qp) const {
    mb.uiQpY = static_cast<uint8_t>(qp);
    mb.uiQpC = ChromaQp(qp, iChromaQpOffset);
  }
  // For a macroblock that writes no mb_qp_delta.
  void TakeRunningQp(SMacroblock& mb) const { SetQp(mb, slice.uiLastMbQp); }

  // Makes the macroblock's QP the running one and returns mb_qp_delta, which is taken modulo 52.
  int AdvanceRunningQp(const SMacroblock& mb) const {
    const int delta = mb.uiQpY - slice.uiLastMbQp;
    slice.uiLastMbQp = mb.uiQpY;
    if (delta > 25) return delta - kQpCount;
    return delta < -26 ? delta + kQpCount : delta;
  }
};

}  // namespace h264
