// Mode decisions for screen content, most of which is unchanged or merely scrolled.
#pragma once

#include "h264/encoder/macroblock/mb_decision.h"

namespace h264 {

// Codes a macroblock that the analysis found unchanged, in place or after the picture's scroll,
// with that vector. Otherwise leaves its quadrants' findings in `iStaticIdc`.
bool TryStaticSkip(SMbDecision& md, SMacroblock& mb);

// The partition decision at low complexity: searches 8x8 blocks only, and joins equal ones.
void DecideSubMbScreen(SMbDecision& md, SMacroblock& mb);

}  // namespace h264
