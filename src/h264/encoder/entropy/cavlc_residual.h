// CAVLC coding of one residual block (clause 9.2 of ITU-T H.264).
#pragma once

#include <cstdint>

#include "h264/common/kernel_table.h"
#include "h264/encoder/syntax/bit_writer.h"

namespace h264 {

// The nC of a chroma DC block.
inline constexpr int kChromaDcPrediction = -1;

// Writes `levels[0..last_index]`, or an empty block unless `coded`. `predicted_count` is nC. Fails,
// leaving the writer as it was, when a level is beyond the escape code.
bool CavlcPutResidualBlock(const SZuziFuncPtrList& kernels, const int16_t* levels, int last_index,
                           bool coded, int predicted_count, SBitWriter& writer);

}  // namespace h264
