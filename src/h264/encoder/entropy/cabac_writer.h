// The macroblock layer in CABAC (clause 9.3 of ITU-T H.264). Under intra block copy, I slices use
// the syntax of P slices, and vector differences into the current picture count whole samples.
#pragma once

#include "h264/encoder/macroblock/slice_coding.h"

namespace h264 {

// Writes the end_of_slice_flag of the previous macroblock, then this one. A macroblock without
// mb_qp_delta takes the running QP. Fails when the buffer is nearly full.
bool CabacPutMacroblock(SSliceCoding& coding, SMacroblock& mb);

}  // namespace h264
