// What the residual steps share: table rows and block positions.
#pragma once

#include <cstdint>

#include "h264/common/quant_tables.h"
#include "h264/encoder/macroblock/macroblock_cache.h"

namespace h264 {

// The 4x4 table rows of one QP.
struct Quantiser {
  Quantiser(int qp, bool intra_rounding)
      : rounding(kQuantRounding4x4[intra_rounding ? qp + kIntraRoundingOffset : qp].data()),
        multiplier(kQuantMultiplier4x4[qp].data()),
        scale(kDequantScale4x4[qp].data()) {}

  // The DC transforms have twice the gain.
  int32_t DcRounding() const { return 2 * rounding[0]; }
  int32_t DcMultiplier() const { return multiplier[0] >> 1; }

  const int16_t* rounding;
  const int16_t* multiplier;
  const uint16_t* scale;
};

constexpr int QuadrantOffset(int quadrant, int stride) {
  return 8 * ((quadrant >> 1) * stride + (quadrant & 1));
}

// Of a 4x4 luma block, by its place in coding order.
constexpr int BlockOffset(int block, int stride) {
  return 4 * (kBlockY4[block] * stride + kBlockX4[block]);
}

}  // namespace h264
