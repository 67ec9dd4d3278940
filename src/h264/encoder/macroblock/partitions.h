// The shapes into which an inter macroblock is divided.
#pragma once

#include <cstdint>

#include "h264/common/kernel_table.h"
#include "h264/encoder/macroblock/macroblock.h"

namespace h264 {

// A block with a motion vector of its own. Positions and sizes ending in 4 count 4x4 blocks.
struct Partition {
  BlockSize type;
  int x4;
  int y4;

  constexpr int Width() const { return kBlockWidth[type]; }
  constexpr int Height() const { return kBlockHeight[type]; }
  constexpr int Width4() const { return Width() / 4; }
  constexpr int Height4() const { return Height() / 4; }
  constexpr int Raster() const { return y4 * 4 + x4; }
  constexpr int Quadrant() const { return (y4 & 2) + (x4 >> 1); }
  constexpr int LumaOffset(int stride) const { return 4 * (y4 * stride + x4); }
  constexpr int ChromaOffset(int stride) const { return 2 * (y4 * stride + x4); }
};

inline constexpr Partition kWholeMb = {kBlock16x16, 0, 0};

constexpr Partition QuadrantOf(int quadrant) {
  return {kBlock8x8, (quadrant & 1) * 2, quadrant & 2};
}

constexpr BlockSize ShapeOfSubKind(int sub_kind) {
  if (sub_kind == kSub8x8) return kBlock8x8;
  if (sub_kind == kSub8x4) return kBlock8x4;
  return sub_kind == kSub4x8 ? kBlock4x8 : kBlock4x4;
}

// Sets the partition's entries in a map of 4x4 blocks, given the first of them.
template <typename T>
inline void FillPartition(T* first, int stride, Partition part, T value) {
  const auto fill = [=](int width, int height) {
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) first[y * stride + x] = value;
    }
  };
  // The commonest shape, with sizes that the compiler knows.
  part.type == kBlock16x16 ? fill(4, 4) : fill(part.Width4(), part.Height4());
}

// Visits the blocks of type `shape` that tile `area`, in coding order.
template <typename Visit>
inline void ForEachTile(Partition area, BlockSize shape, Visit visit) {
  const Partition tile = {shape, 0, 0};
  for (int y4 = area.y4; y4 < area.y4 + area.Height4(); y4 += tile.Height4()) {
    for (int x4 = area.x4; x4 < area.x4 + area.Width4(); x4 += tile.Width4()) {
      visit(Partition{shape, x4, y4});
    }
  }
}

// The shape that mb_type names.
constexpr BlockSize ShapeOfKind(uint32_t kind) {
  if (kind == kMbInter16x8) return kBlock16x8;
  if (kind == kMbInter8x16) return kBlock8x16;
  return kind == kMbInter8x8 ? kBlock8x8 : kBlock16x16;
}

// Visits every block of an inter macroblock that has a motion vector, in coding order.
template <typename Visit>
inline void ForEachPartition(const SMacroblock& mb, Visit visit) {
  if (mb.uiKind == kMbInter16x16) return visit(kWholeMb);
  ForEachTile(kWholeMb, ShapeOfKind(mb.uiKind), [&](Partition part) {
    const bool split = part.type == kBlock8x8;
    ForEachTile(part, split ? ShapeOfSubKind(mb.uiSubKind[part.Quadrant()]) : part.type, visit);
  });
}

}  // namespace h264
