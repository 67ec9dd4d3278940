// The intra prediction modes that a block may use with the neighbours it has, and the numbers by
// which they are written.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>

#include "h264/common/kernel_table.h"
#include "h264/encoder/macroblock/macroblock_cache.h"

namespace h264 {

// The forms of DC prediction for missing neighbours are all written as DC.
constexpr int I16ModeCode(int mode) { return mode > kI16Plane ? kI16Dc : mode; }
constexpr int I4ModeCode(int mode) { return mode > kI4HorizontalUp ? kI4Dc : mode; }
constexpr int ChromaModeCode(int mode) { return mode > kChromaPlane ? kChromaDc : mode; }

inline constexpr int kIntraLeftAndTop = kIntraLeft | kIntraTop;
inline constexpr int kIntraCorner = kIntraLeftAndTop | kIntraTopLeft;

// Modes in the order in which they are tried; the earlier one wins a tie.
class ModeList {
 public:
  constexpr ModeList() = default;
  constexpr ModeList(std::initializer_list<int> modes) { Add(modes); }
  constexpr void Add(std::initializer_list<int> modes) {
    for (const int mode : modes) modes_[size_++] = static_cast<uint8_t>(mode);
  }
  constexpr const uint8_t* begin() const { return modes_; }
  constexpr const uint8_t* end() const { return modes_ + size_; }

 private:
  uint8_t modes_[9] = {};
  uint8_t size_ = 0;
};

// A table indexed by `IntraNeighbour` bits.
template <typename Rule>
constexpr auto ByNeighbours(Rule rule) {
  std::array<decltype(rule(0)), 16> table{};
  for (int neighbours = 0; neighbours < 16; ++neighbours) table[neighbours] = rule(neighbours);
  return table;
}

inline constexpr auto kI16Candidates = ByNeighbours([](int has) -> ModeList {
  if ((has & kIntraCorner) == kIntraCorner) {
    return {kI16Vertical, kI16Horizontal, kI16Dc, kI16Plane};
  }
  if ((has & kIntraLeftAndTop) == kIntraLeftAndTop) return {kI16Vertical, kI16Horizontal, kI16Dc};
  if (has & kIntraLeft) return {kI16DcLeft, kI16Horizontal};
  if (has & kIntraTop) return {kI16DcTop, kI16Vertical};
  return {kI16Dc128};
});

inline constexpr auto kChromaCandidates = ByNeighbours([](int has) -> ModeList {
  if ((has & kIntraCorner) == kIntraCorner) {
    return {kChromaVertical, kChromaHorizontal, kChromaDc, kChromaPlane};
  }
  if ((has & kIntraLeftAndTop) == kIntraLeftAndTop) {
    return {kChromaVertical, kChromaHorizontal, kChromaDc};
  }
  if (has & kIntraLeft) return {kChromaDcLeft, kChromaHorizontal};
  if (has & kIntraTop) return {kChromaDcTop, kChromaVertical};
  return {kChromaDc128};
});

inline constexpr auto kI4Candidates = ByNeighbours([](int has) -> ModeList {
  if ((has & kIntraTop) == 0) {
    if (has & kIntraLeft) return {kI4DcLeft, kI4Horizontal, kI4HorizontalUp};
    return {kI4Dc128};
  }
  ModeList modes = has & kIntraLeft ? ModeList{kI4Dc, kI4Horizontal, kI4Vertical, kI4HorizontalUp}
                                    : ModeList{kI4DcTop, kI4Vertical};
  if (has & kIntraTopRight) modes.Add({kI4DiagDownLeft, kI4VerticalLeft});
  if ((has & kIntraCorner) == kIntraCorner) {
    modes.Add({kI4DiagDownRight, kI4VerticalRight, kI4HorizontalDown});
  }
  return modes;
});

// The neighbours of each 4x4 block, in coding order, by those of its macroblock.
inline constexpr auto kBlockNeighbours = ByNeighbours([](int mb_has) {
  std::array<uint8_t, 16> blocks{};
  for (int block = 0; block < 16; ++block) {
    const auto is_coded = [&](int x, int y) -> bool {
      if (y < 0) return mb_has & (x < 0 ? kIntraTopLeft : x < 4 ? kIntraTop : kIntraTopRight);
      if (x < 0) return mb_has & kIntraLeft;
      // Coding order and raster order are each other's inverse.
      return x < 4 && kBlockRaster[4 * y + x] < block;
    };
    const int x = kBlockX4[block];
    const int y = kBlockY4[block];
    blocks[block] = static_cast<uint8_t>(
        is_coded(x - 1, y) * kIntraLeft | is_coded(x, y - 1) * kIntraTop |
        is_coded(x - 1, y - 1) * kIntraTopLeft | is_coded(x + 1, y - 1) * kIntraTopRight);
  }
  return blocks;
});

}  // namespace h264
