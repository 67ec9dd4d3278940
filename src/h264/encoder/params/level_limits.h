// The level limits of Table A-1 of ITU-T H.264.
#pragma once

#include <array>
#include <cstdint>

namespace h264 {

inline constexpr int kLevel1b = 9;

struct SLevelLimits {
  // Bits a second at the NAL layer.
  constexpr int32_t MaxBitrate() const { return iMaxBr * 1200; }

  int32_t iLevelIdc;
  int32_t iMaxMbps;  // Macroblocks a second.
  int32_t iMaxFs;    // Macroblocks in a picture.
  int32_t iMaxDpbMbs;
  int32_t iMaxBr;          // Thousands of bits a second.
  int32_t iMaxCpb;         // Thousands of bits.
  int16_t iMinVerticalMv;  // Quarter samples.
  int16_t iMaxVerticalMv;
  int16_t iMinCr;
  int16_t iMaxMvsPer2Mb;
};

// From the least capable level to the most.
inline constexpr std::array<SLevelLimits, 17> LevelLimitTable = {{
    {10, 1485, 99, 396, 64, 175, -256, 255, 2, INT16_MAX},
    {kLevel1b, 1485, 99, 396, 128, 350, -256, 255, 2, INT16_MAX},
    {11, 3000, 396, 900, 192, 500, -512, 511, 2, INT16_MAX},
    {12, 6000, 396, 2376, 384, 1000, -512, 511, 2, INT16_MAX},
    {13, 11880, 396, 2376, 768, 2000, -512, 511, 2, INT16_MAX},
    {20, 11880, 396, 2376, 2000, 2000, -512, 511, 2, INT16_MAX},
    {21, 19800, 792, 4752, 4000, 4000, -1024, 1023, 2, INT16_MAX},
    {22, 20250, 1620, 8100, 4000, 4000, -1024, 1023, 2, INT16_MAX},
    {30, 40500, 1620, 8100, 10000, 10000, -1024, 1023, 2, 32},
    {31, 108000, 3600, 18000, 14000, 14000, -2048, 2047, 4, 16},
    {32, 216000, 5120, 20480, 20000, 20000, -2048, 2047, 4, 16},
    {40, 245760, 8192, 32768, 20000, 25000, -2048, 2047, 4, 16},
    {41, 245760, 8192, 32768, 50000, 62500, -2048, 2047, 2, 16},
    {42, 522240, 8704, 34816, 50000, 62500, -2048, 2047, 2, 16},
    {50, 589824, 22080, 110400, 135000, 135000, -2048, 2047, 2, 16},
    {51, 983040, 36864, 184320, 240000, 240000, -2048, 2047, 2, 16},
    {52, 2073600, 36864, 184320, 240000, 240000, -2048, 2047, 2, 16},
}};

// The highest level's limits stand in for a value that names no level.
constexpr const SLevelLimits& LimitsOfLevel(int level_idc) {
  for (const SLevelLimits& limits : LevelLimitTable) {
    if (limits.iLevelIdc == level_idc) return limits;
  }
  return LevelLimitTable.back();
}

}  // namespace h264
