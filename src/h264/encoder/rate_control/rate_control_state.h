// What rate control remembers of each spatial layer, temporal layer and slice.
//
// Bits are budgeted over a window of eight pictures, in which each temporal GOP weighs 2000. Inside
// a picture the QP is corrected at the start of each group of macroblock rows (GOM). Complexity is
// the quantiser step times the bits it gave. Steps are held in hundredths.
#pragma once

#include <array>
#include <cstdint>

#include "h264/common/memory_align.h"
#include "h264/encoder/params/encode_params.h"

namespace h264 {

inline constexpr int kRcWindowPictures = 8;

// Macroblocks by their motion.
struct SMotionCensus {
  int32_t iZeroMotion = 0;
  int32_t iAxisMotion = 0;
  int32_t iTwoAxisMotion = 0;
  int32_t iIntra = 0;
};

struct SSliceRcState {
  int32_t iGomIndex = 0;
  int32_t iSliceQp = 0;
  int32_t iFirstMb = 0;
  int32_t iLastMb = 0;
  int32_t iNextGomMb = 0;  // Where the next GOM begins.
  int32_t iQpSum = 0;
  int32_t iQpCount = 0;
  int32_t iSliceTargetBits = 0;
  int32_t iBitsAtMbStart = 0;
  int32_t iSliceBitsUsed = 0;
  int32_t iGomBitsUsed = 0;
  int32_t iGomBudget = 0;
  int64_t iGomCost = 0;  // Not yet added to the layer's `pGomCostCoded`.
  SMotionCensus sCounts;
};

// A running estimate of how many bits a kind of picture takes.
struct SComplexityModel {
  int64_t iLinearCmplx = 0;     // Of the coded pictures.
  int64_t iFrameCmplxMean = 0;  // Of the same pictures, as the frame analysis saw them.
  int32_t iSamples = 0;         // Saturates at 255.
};

struct STemporalOverRc {
  int64_t iFrameBitsFloorTl = 0;
  int64_t iFrameBitsCeilTl = 0;
  int32_t iShareTl = 0;  // Weight of one picture.
  int32_t iShareTlAlt = 0;
  int64_t iWindowBitsUsedTl = 0;
  SComplexityModel sInter;
  int32_t iQpFloorTl = 0;
  int32_t iQpCeilTl = 0;
};

struct SLayerRateControl {
  // Fixed at set-up.
  int32_t iRcVaryPercentage = 0;
  int32_t iMbCount = 0;
  int32_t iGomMbCount = 0;
  int32_t iGomCount = 0;
  int32_t iSkipQpThreshold = 0;
  int32_t iFrameQpUp = 0;  // How far the QP may move from one picture to the next.
  int32_t iFrameQpDown = 0;
  int32_t iMinQpLayer = 0;
  int32_t iMaxQpLayer = 0;

  // Derived from the bitrate and the frame rate.
  int32_t iBitrateSeen = 0;
  double dFrameRateSeen = 0;
  int32_t iMeanFrameBits = 0;
  int32_t iMeanFrameBitsAtMax = 0;
  int32_t iBufferSizeSkip = 0;  // Half a second of bits.

  // The window.
  int32_t iGopLength = 0;
  int32_t iGopsPerWindow = 0;
  int32_t iGopsStarted = 0;
  int32_t iWindowPos = 0;
  int64_t iWindowBitsLeft = 0;
  int32_t iWindowWeightLeft = 0;
  std::array<uint8_t, kRcWindowPictures> uiTidAtWindowPos{};
  std::array<STemporalOverRc, kMaxTemporalLayers> pTemporalOverRc;

  // The picture being coded.
  int32_t iTargetBits = 0;
  int64_t iTargetBitsPerMbX100 = 0;
  bool bBudgetExhausted = false;
  bool bGomQpActive = true;
  int32_t iQStep = 0;
  int32_t iFrameQpFloor = 0;
  int32_t iFrameQpCeiling = 0;
  AlignedArray<int32_t> pGomCostAnalysis;  // Foreground macroblocks, from the frame analysis.
  AlignedArray<int32_t> pGomCostPrev;      // Expected costs, from the frame analysis.
  AlignedArray<int64_t> pGomCostCoded;

  // The pictures coded so far.
  SComplexityModel sIntra;
  int32_t iIntraCmplxMbCount = 0;
  int32_t iStartQp = 0;  // Of the last I picture.
  int32_t iLastFrameQp = 0;
  int32_t iMeanMbQp = 0;
  int32_t iFrameDqBits = 0;
  int32_t iSmoothedFrameBits = 0;
  SMotionCensus sShares;  // Percent.

  // Skipping. Windows A and B measure the maximum bitrate over five seconds, half a period apart.
  int64_t iBufferFullnessSkip = 0;
  int64_t iWindowExcessA = 0;
  int64_t iWindowExcessB = 0;
  bool bWindowAOverflowed = false;
  bool bWindowBOverflowed = false;
  bool bSkipFlag = false;
  int32_t iContinualSkipFrames = 0;
  int32_t iSkipFrameNum = 0;
  int64_t iLastTimestamp = 0;

  // Padding.
  int64_t iPaddingFullness = 0;
  int32_t iPaddingBytes = 0;  // Owed after this picture.
};

// The clock of the maximum-bitrate windows, in milliseconds.
struct SBitrateWindowClock {
  bool bRcWindowStarted = false;
  bool bSecondHalf = false;
  int64_t iStart = 0;
  int64_t iElapsedA = 0;
  int64_t iElapsedB = 0;
};

struct SMacroblock;
struct SSliceRecord;
struct SZuziEncoderContext;

// The steps of one rate-control mode. A null entry is a step the mode does not have.
struct SRateControlOps {
  void (*pfStartPicture)(SZuziEncoderContext&, int64_t timestamp) = nullptr;
  void (*pfJudgeFrameDelay)(SZuziEncoderContext&, int64_t timestamp, int layer) = nullptr;
  void (*pfFinishPicture)(SZuziEncoderContext&, int32_t bytes) = nullptr;
  void (*pfStartMacroblock)(SZuziEncoderContext&, SMacroblock&, SSliceRecord&) = nullptr;
  void (*pfFinishMacroblock)(SZuziEncoderContext&, const SMacroblock&, int32_t cost,
                             SSliceRecord&) = nullptr;
  void (*pfJudgeMaxBitrateSkip)(SZuziEncoderContext&, int layer) = nullptr;
  void (*pfAccountSkippedFrame)(SZuziEncoderContext&, int layer) = nullptr;
  void (*pfAdvanceMaxBitrateWindows)(SZuziEncoderContext&, int64_t timestamp) = nullptr;
};

}  // namespace h264
