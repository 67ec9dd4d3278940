// Copies what a macroblock's neighbours left behind into the cache, where prediction and entropy
// coding find it in one place. `mb` must lie in its layer's array.
#pragma once

#include <cstdint>

#include "h264/encoder/macroblock/macroblock_cache.h"

namespace h264 {

// Non-zero counts, intra 4x4 modes and availability for intra prediction.
void LoadIntraNeighbourInfo(SMacroblockCache& cache, const SMacroblock& mb, int mb_cols);

// Vectors, references and costs. `background` is this macroblock's entry of the background flags,
// or null without them; a background neighbour does not count as a skip.
void LoadMbNeighbourInfo(SMacroblockCache& cache, const SMacroblock& mb, int mb_cols,
                         const int8_t* background);

// Puts the macroblock's own counts into the count grid.
void SaveNonZeroCounts(const SMacroblock& mb, SMacroblockCache& cache);

}  // namespace h264
