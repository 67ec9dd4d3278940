// The motion search of a macroblock's partitions, the choice between their shapes, and the
// prediction of the one chosen. All work against the reference that is selected.
#pragma once

#include <cstdint>

#include "h264/encoder/macroblock/mb_decision.h"

namespace h264 {

// `pfSadPatternOf4` of four nearly equal quadrants.
inline constexpr int kEvenSadPattern = 15;

// Returns the cost, and offers the vector to later macroblocks and pictures as a start.
int32_t SearchInter16x16(SMbDecision& md, SMacroblock& mb);

// Searches the blocks of `shape` that tile `area` and returns their summed cost.
int32_t SearchTiles(SMbDecision& md, const SMacroblock& mb, Partition area, BlockSize shape);

// Makes the macroblock four 8x8 blocks if that beats `iCostLuma`, by `margin` as a factor.
bool TryInter8x8(SMbDecision& md, SMacroblock& mb, double margin = 1);
// Divides the 8x8 blocks further where that pays, if the settings allow.
void DecideSubPartitions(SMbDecision& md, SMacroblock& mb);

// Follow the 16x16 search, and leave the best kind and its cost. The second tries only the shape
// that the picture analysis points to.
void DecidePartitions(SMbDecision& md, SMacroblock& mb);
void DecidePartitionsByHint(SMbDecision& md, SMacroblock& mb);

// Refines the vectors of the macroblock's kind, stores them, and predicts the macroblock into
// `pPredLuma` and `pPredChroma`. Returns the SATD of the luma prediction.
int32_t RefineAndCompensate(SMbDecision& md, SMacroblock& mb);

// Predicts the whole macroblock at `mv`, into packed blocks.
void CompensateMb(const SMbDecision& md, MotionVector mv, uint8_t* luma, uint8_t* chroma);

// The errors of packed predictions.
int32_t LumaSad(const SMbDecision& md, const uint8_t* luma);
int32_t LumaSatd(const SMbDecision& md, const uint8_t* luma);
int32_t ChromaSad(const SMbDecision& md, const uint8_t* chroma);

}  // namespace h264
