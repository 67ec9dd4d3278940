// Chooses how an intra macroblock is predicted, and codes it. A cost is a prediction error plus
// lambda times an estimate of the mode's bits.
#pragma once

#include <cstdint>

#include "h264/encoder/macroblock/mb_decision.h"

namespace h264 {

// Returns the best 16x16 cost, with the mode in `uiBestI16Mode` and its prediction in `pPredLuma`.
int32_t DecideIntra16x16(SMbDecision& md);

// Make the macroblock intra 4x4 if that beats `iCostLuma`. They code the blocks as they go, so the
// luma must be coded anew if it does not. The gated form leaves flat macroblocks alone and tries
// fewer modes.
void TryIntra4x4(SMbDecision& md, SMacroblock& mb);
void TryIntra4x4Gated(SMbDecision& md, SMacroblock& mb);

// The whole decision and coding of a macroblock of an I slice.
void DecideIntraMb(SMbDecision& md, SMacroblock& mb);
// The same, after `DecideIntra16x16` has given `cost_16x16`.
void FinishIntraMb(SMbDecision& md, SMacroblock& mb, int32_t cost_16x16);

// Intra against the inter cost in `iCostLuma`. True when the macroblock has been coded as intra.
bool TryIntraInPSlice(SMbDecision& md, SMacroblock& mb);
// A pair for before and after the partition search: the first takes only a clear win.
bool TryIntraFirst(SMbDecision& md, SMacroblock& mb, int32_t& cost_16x16);
bool TryIntraAfterInter(SMbDecision& md, SMacroblock& mb, int32_t cost_16x16);

}  // namespace h264
