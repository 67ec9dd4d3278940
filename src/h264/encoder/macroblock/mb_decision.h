// The state of mode decision for one slice, and the set-up that precedes each macroblock.
#pragma once

#include <cstdint>

#include "h264/encoder/analysis/frame_analysis.h"
#include "h264/encoder/frame/picture.h"
#include "h264/encoder/macroblock/partitions.h"
#include "h264/encoder/macroblock/slice_coding.h"
#include "h264/encoder/motion/motion_search.h"

namespace h264 {

struct SMbDecision : SSliceCoding {
  SMbDecision(SZuziEncoderContext& ctx, SSliceRecord& slice);

  SMotionSearch& SearchOf(Partition part) { return sSearches[part.type][part.Raster()]; }

  // Fixed for the slice.
  const SFrameAnalysis& analysis;
  SEncPicture& current;
  const SEncPicture& reference;         // number 0; the current picture in an I slice
  const SEncPicture* pReferenceSource;  // what it was coded from, where that is kept
  const int8_t* pBackgroundFlags;       // per macroblock; null without background detection
  int32_t iMvRange;
  int32_t uiMvScaleShift = 0;  // brings the reference's own vectors to this picture's distance
  float fSkipCostFactor = 1;   // the same for its skip costs
  bool bSubPelWanted;
  bool bWholeRows;              // the slice begins and ends with a macroblock row
  MotionVector sScrollMv = {};  // whole samples; zero unless the picture scrolled

  // Of the current macroblock.
  int32_t iLambda = 0;    // the cost of one bit of a mode
  int32_t iCostLuma = 0;  // of the best choice so far
  int32_t iRefIdx = 0;
  int32_t iMotionCostPred = 0;
  int32_t iPredCost = 0;       // SAD of all three planes of the latest 16x16 prediction
  int32_t iSkipLumaCost = 0;   // -1 unless a skip was weighed under fast rate convergence
  MotionVector sBaseMv = {};   // the lower spatial layer's vector, else zero
  uint8_t iStaticIdc[4] = {};  // a `StaticBlockKind` for each quadrant
  SMotionSearch sSearches[kBlockSizeCount][16];
};

// Points the cache at the macroblock, resets its record and loads its intra neighbourhood. Its QP
// must be set.
void SetupMb(SMbDecision& md, SMacroblock& mb);

// Follows `SetupMb` where inter modes are tried. Selects reference 0.
void SetupInterMb(SMbDecision& md, SMacroblock& mb);

// Points the cache at the macroblock's place in reference `index`.
void SelectReference(SMbDecision& md, const SMacroblock& mb, int index);

}  // namespace h264
