// The colour lookup that turns every colour into its negative, as the effects engine reads lookup
// images: 8 x 8 tiles of 64 x 64, blue choosing the tile, red and green the place in it. Tests
// that apply it can judge the output by a closed formula. Any thread.
#pragma once

#include <cstdint>
#include <vector>

namespace nexo::test {

inline constexpr int kLookupSide = 512;  // Width and height of the image, in pixels.

// Tightly packed RGBA rows, opaque.
inline std::vector<uint8_t> NegativeLookupRgba() {
  constexpr int kTileSide = 64;
  constexpr int kTilesPerRow = kLookupSide / kTileSide;
  constexpr int kMaxLevel = kTileSide - 1;
  std::vector<uint8_t> rgba(kLookupSide * kLookupSide * 4);
  for (int y = 0; y < kLookupSide; ++y) {
    for (int x = 0; x < kLookupSide; ++x) {
      uint8_t* p = &rgba[(y * kLookupSide + x) * 4];
      const int blue = (y / kTileSide) * kTilesPerRow + x / kTileSide;
      p[0] = static_cast<uint8_t>(255 - (x % kTileSide) * 255 / kMaxLevel);
      p[1] = static_cast<uint8_t>(255 - (y % kTileSide) * 255 / kMaxLevel);
      p[2] = static_cast<uint8_t>(255 - blue * 255 / kMaxLevel);
      p[3] = 255;
    }
  }
  return rgba;
}

}  // namespace nexo::test
