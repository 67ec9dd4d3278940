// The quantiser's tables, one row per QP, and the coefficient scans. A 4x4 row has eight entries:
// coefficient i uses entry i & 7. An 8x8 row has one entry per coefficient.
#pragma once

#include <array>
#include <cstdint>

#include "h264/common/standard_tables.h"

namespace h264 {

// Scan index to position in the stored block (8x8 blocks are stored transposed).
inline constexpr uint8_t kZigzagScan4x4[16] = {0, 1,  4,  8,  5, 2,  3,  6,
                                               9, 12, 13, 10, 7, 11, 14, 15};
inline constexpr uint8_t kLosslessScan4x4[16] = {0, 1,  4,  5,  8, 2,  6,  3,
                                                 9, 12, 13, 10, 7, 11, 14, 15};
inline constexpr uint8_t kZigzagScan8x8[64] = {
    0,  8,  1,  2,  9,  16, 24, 17, 10, 3,  4,  11, 18, 25, 32, 40, 33, 26, 19, 12, 5,  6,
    13, 20, 27, 34, 41, 48, 56, 49, 42, 35, 28, 21, 14, 7,  15, 22, 29, 36, 43, 50, 57, 58,
    51, 44, 37, 30, 23, 31, 38, 45, 52, 59, 60, 53, 46, 39, 47, 54, 61, 62, 55, 63};

// To the sparse-block decision, a level is worth one for each of these limits that the run of zeros
// before it stays below.
inline constexpr int kRunCostLimits4x4[3] = {1, 3, 6};
inline constexpr int kRunCostLimits8x8[3] = {4, 12, 24};
// The worth of a block that must not be dropped.
inline constexpr int kLargeLevelCost = 9;

// Intra blocks take their 4x4 rounding this many rows further down: a third of a step, not a sixth.
inline constexpr int kIntraRoundingOffset = 6;

template <typename T, int kColumns, int kRows = kQpCount>
using QpTable = std::array<std::array<T, kColumns>, kRows>;

extern const QpTable<int16_t, 8> kQuantMultiplier4x4;
extern const QpTable<int16_t, 8, kQpCount + kIntraRoundingOffset> kQuantRounding4x4;
extern const QpTable<uint16_t, 8> kDequantScale4x4;

extern const QpTable<int16_t, 64> kQuantMultiplier8x8;
// 11/64 of a step, for blocks of every kind.
extern const QpTable<int16_t, 64> kQuantRounding8x8;
// One row per QP mod 6: sixteen times the standard's normAdjust8x8.
extern const QpTable<int16_t, 64, 6> kDequantScale8x8;

// For the trellis: half a step of rounding, and the step itself in 1/256.
extern const QpTable<int16_t, 8> kTrellisRounding4x4;
extern const QpTable<int16_t, 64> kTrellisRounding8x8;
extern const QpTable<int32_t, 16> kTrellisScale4x4;
extern const QpTable<int32_t, 64> kTrellisScale8x8;

}  // namespace h264
