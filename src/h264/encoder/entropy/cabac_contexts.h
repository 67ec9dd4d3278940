// The initial CABAC context states of clause 9.3.1.1 of ITU-T H.264. Any thread.
#pragma once

#include <array>
#include <cstdint>

#include "h264/encoder/entropy/cabac_engine.h"

namespace h264 {

using CabacContextRow = std::array<uint8_t, kCabacContextCount>;

// `model` is 0 for I slices and cabac_init_idc + 1 otherwise.
const CabacContextRow& CabacInitialStates(int model, int qp);

}  // namespace h264
