// The body of ScaleRgba, for the files that compile it at each vector level and for nothing else:
// every name here has internal linkage, so that each level keeps its own copies. The arithmetic is
// in integers past the taps' places, so that every level writes the same bytes.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "render/gl/rgba_scale.h"

namespace avcore {
namespace {

constexpr int kChannels = 4;
constexpr int kOne = 256;  // A weight of one, in 256ths.

// Where the centre of each of `drawn` pixels falls among `own` texels: the texel before it, the
// one after, both clamped to the picture, and the weight of the one after.
struct Tap {
  int before;
  int after;
  int weight;
};

uint64_t Lanes(const uint8_t* texel) {
  return uint64_t{texel[0]} | uint64_t{texel[1]} << 16 | uint64_t{texel[2]} << 32 |
         uint64_t{texel[3]} << 48;
}

std::vector<Tap> Taps(int own, int drawn) {
  std::vector<Tap> taps(static_cast<size_t>(drawn));
  const double step = static_cast<double>(own) / drawn;
  for (int i = 0; i < drawn; ++i) {
    const double at = (i + 0.5) * step - 0.5;
    const double floor = std::floor(at);
    int weight = static_cast<int>(std::lround((at - floor) * kOne));
    int before = static_cast<int>(floor);
    if (weight == kOne) {
      ++before;
      weight = 0;
    }
    taps[static_cast<size_t>(i)] = {std::clamp(before, 0, own - 1),
                                    std::clamp(before + 1, 0, own - 1), weight};
  }
  return taps;
}

void ScalePicture(const RgbaPicture& from, uint8_t* to, int width, int height,
                  std::vector<uint16_t>& rows) {
  if (from.width <= 0 || from.height <= 0 || width <= 0 || height <= 0) return;
  const std::vector<Tap> columns = Taps(from.width, width);
  const std::vector<Tap> lines = Taps(from.height, height);
  const size_t row_values = static_cast<size_t>(width) * kChannels;
  // Each source row scaled across once, in 256ths, as the lines need them.
  rows.resize(row_values * 2);
  uint16_t* across[2] = {rows.data(), rows.data() + row_values};
  int held[2] = {-1, -1};
  const auto source_row = [&](int row) {
    const int stored = from.last_row_first ? from.height - 1 - row : row;
    return from.pixels + static_cast<size_t>(stored) * from.width * kChannels;
  };
  const auto scale_across = [&](int row, uint16_t* out) {
    const uint8_t* in = source_row(row);
    for (const Tap& tap : columns) {
      // The four channels of a texel in four 16-bit lanes, each weighed by one multiplication: a
      // channel times at most 256 stays within its lane.
      const uint64_t mixed = Lanes(in + static_cast<size_t>(tap.before) * kChannels) *
                                 static_cast<uint64_t>(kOne - tap.weight) +
                             Lanes(in + static_cast<size_t>(tap.after) * kChannels) *
                                 static_cast<uint64_t>(tap.weight);
      for (int channel = 0; channel < kChannels; ++channel) {
        *out++ = static_cast<uint16_t>(mixed >> (16 * channel));
      }
    }
  };
  const auto row_across = [&](int row) -> const uint16_t* {
    for (int slot = 0; slot < 2; ++slot) {
      if (held[slot] == row) return across[slot];
    }
    // The lines go down the picture, so the row held longer ago is the one no longer needed.
    const int slot = held[0] < held[1] ? 0 : 1;
    scale_across(row, across[slot]);
    held[slot] = row;
    return across[slot];
  };
  for (const Tap& line : lines) {
    const uint16_t* before = row_across(line.before);
    const uint16_t* after = row_across(line.after);
    // Both factors of 16 bits, which the vector units multiply into 32 at once.
    const auto keep = static_cast<uint16_t>(kOne - line.weight);
    const auto take = static_cast<uint16_t>(line.weight);
    for (size_t i = 0; i < row_values; ++i) {
      const uint32_t sum = uint32_t{before[i]} * keep + uint32_t{after[i]} * take;
      *to++ = static_cast<uint8_t>((sum + kOne * kOne / 2) >> 16);
    }
  }
}

}  // namespace

}  // namespace avcore
