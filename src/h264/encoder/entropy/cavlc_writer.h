// The macroblock layer in CAVLC (clauses 7.3.4 and 7.3.5 of ITU-T H.264).
#pragma once

#include "h264/encoder/macroblock/slice_coding.h"

namespace h264 {

// Appends a decided macroblock; a skip only lengthens the pending run. One without mb_qp_delta
// takes the running QP. Fails when a level cannot be coded or the buffer is nearly full.
bool WriteMbCavlc(SSliceCoding& coding, SMacroblock& mb);

// CAVLC has no 8x8 blocks: deals each 64-level list out to four 4x4 lists and counts those.
void SplitLevelLists8x8(const SSliceCoding& coding, SMacroblock& mb);

}  // namespace h264
