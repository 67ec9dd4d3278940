// Everything that belongs to one slice while it is coded. Only the slice's thread touches it
// between the dispatch of the picture's tasks and the wait for them.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "h264/common/memory_align.h"
#include "h264/encoder/entropy/cabac_engine.h"
#include "h264/encoder/macroblock/macroblock_cache.h"
#include "h264/encoder/rate_control/rate_control_state.h"
#include "h264/encoder/syntax/bit_writer.h"
#include "h264/encoder/syntax/nal_unit.h"
#include "h264/encoder/syntax/slice_header.h"

namespace h264 {

// A slice's NAL units, and the buffers it has for them when it is coded on a worker thread.
struct SSliceBitstream {
  std::span<const SNalRecord> Nals() const { return std::span(sNals).last(bHasPrefix ? 2 : 1); }

  std::array<SNalRecord, 2> sNals;  // The prefix unit and the slice.
  bool bHasPrefix = false;

  SBitWriter sBsWriter;
  AlignedArray<uint8_t> pBs;  // The packed units.
  std::array<int32_t, 2> iNalLen{};
  int32_t uiWrittenBytes = 0;
  // The slice's payload, kept while the picture may still be moved to temporal layer 0.
  AlignedArray<uint8_t> pBsRawNal;
};

struct alignas(64) SSliceRecord {
  SMacroblockCache sMbCache{};
  SCabacEngine sCabac{};

  SBitWriter* pActiveBsWriter = nullptr;  // The slice's own, or the one of the picture's output.
  SSliceBitstream sSliceBs;
  SSliceHeaderFields sHeader;
  bool bSvcExtHeader = false;

  int32_t iHeaderStartBit = 0;    // Writer position.
  int32_t iHeaderListEndBit = 0;  // From the start of the header to the end of the list syntax.
  // From the start of the header to its end with CABAC; to one past the slice data with CAVLC.
  int32_t iSliceBits = 0;

  int32_t iSliceIdx = 0;
  uint8_t uiLastMbQp = 0;
  int32_t iMbSkipRun = 0;
  uint32_t uiCabacInitIdc = 0;

  // A size-limited slice starts out with the rest of its partition and is shortened when full.
  int32_t iSliceMbCount = 0;
  uint32_t uiSliceConsumeTime = 0;  // Microseconds.
  int32_t iComplexityRatio = 0;     // This slice's share of the picture's speed, in percent.
  SSliceRcState sRcState;
};

}  // namespace h264
