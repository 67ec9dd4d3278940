// Chooses how a macroblock of a P slice is coded, and codes it. Under intra block copy it also
// serves I slices, whose only reference is the picture itself.
#pragma once

#include "h264/encoder/macroblock/mb_decision.h"

namespace h264 {

void DecideInterMb(SMbDecision& md, SMacroblock& mb);

// For the top spatial layer: lets the decision of the layer below guide this one.
void DecideEnhancementLayerMb(SMbDecision& md, SMacroblock& mb);

}  // namespace h264
