// Residual coding of one macroblock: transform, quantisation, the dropping of what is not worth its
// bits, and reconstruction. Each step leaves levels in the cache, counts and pattern bits in the
// macroblock, and the final samples in the picture.
#pragma once

#include <cstdint>

#include "h264/encoder/macroblock/mb_decision.h"

namespace h264 {

// Against `pPredLuma`.
void EncodeIntra16x16Luma(SMbDecision& md, SMacroblock& mb);
// Block `block` in coding order, against `pBestBlk4`.
void EncodeIntra4x4Block(SMbDecision& md, SMacroblock& mb, int block);
// Against `pPredLuma`, with the transform that `bUse8x8` names. Clears the pattern first.
void CodeInterLumaResidual(SMbDecision& md, SMacroblock& mb);
// Both planes, against packed predictions.
void CodeChromaResidual(SMbDecision& md, SMacroblock& mb, const uint8_t* prediction);

// Takes `pSkipMb` as it is.
void ReconstructSkip(SMbDecision& md);

// Whether the residual of `pSkipMb` would quantise to nothing worth coding. `plane` is 1 or 2.
bool LumaResidualNegligible(SMbDecision& md, const SMacroblock& mb);
bool ChromaResidualNegligible(SMbDecision& md, const SMacroblock& mb, int plane);

}  // namespace h264
