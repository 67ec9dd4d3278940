// CABAC coding of a macroblock's residual (clause 9.3 of ITU-T H.264), and of blocks without
// transform, which are our own extension under intra block copy.
#pragma once

#include <cstdint>

#include "h264/encoder/macroblock/slice_coding.h"

namespace h264 {

// Fails when the buffer is nearly full.
bool CabacPutMbResidual(const SSliceCoding& coding, SMacroblock& mb);

// The bits that 4x4 luma block `block` (coding order) would take now, with or without transform as
// its `bBypass` says. The count grid must be up to date. Leaves the engine as it was.
int32_t CabacMeasureLumaBlock(const SSliceCoding& coding, const SMacroblock& mb, int block);

}  // namespace h264
