// The ways in which a macroblock gets by without a motion search: skip, and a vector known in
// advance. All work against reference 0.
#pragma once

#include "h264/encoder/macroblock/mb_decision.h"

namespace h264 {

// Builds the skip prediction in `pSkipMb` and judges it. On acceptance the macroblock has the skip
// vector and `iCostLuma` its cost, but may still become something else. Even `force` fails when
// the vector leads too far outside the picture.
bool TrySkip(SMbDecision& md, SMacroblock& mb, bool force = false);

// `TrySkip`, unless nothing suggests a skip: neither the neighbours nor the reference picture.
bool TrySkipIfAllowed(SMbDecision& md, SMacroblock& mb, bool neighbours_suggest);

// Settles an accepted skip.
void CodeSkipMb(SMbDecision& md, SMacroblock& mb);

// Codes the macroblock with `mv`: as a skip, for which it must be the skip vector, or as 16x16.
void CodeMbWithVector(SMbDecision& md, SMacroblock& mb, MotionVector mv, bool as_skip);

// Codes a macroblock that the analysis calls background without motion, if its chroma agrees.
// Clears `among_skips` next to such a macroblock, whose skip says nothing about its neighbours.
bool DecideBackgroundSkip(SMbDecision& md, SMacroblock& mb, bool& among_skips);

}  // namespace h264
