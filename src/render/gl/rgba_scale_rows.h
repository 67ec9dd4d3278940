// The body of ScaleRgba, for the files that compile it at each vector level and for nothing else:
// every name here has internal linkage, so that each level keeps its own copies. The arithmetic is
// in integers past the taps' places, so that every level writes the same bytes.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "render/gl/rgba_scale.h"
#include "render/gl/rgba_scale_levels.h"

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
  // Two source rows scaled across, in 256ths, as the lines need them; the weights of the two
  // texels of each value drawn; and the texels of the row being scaled, gathered side by side, so
  // that the weighing runs over whole vectors.
  uint16_t* const values = rgba_scale_levels::SizedRows(rows, row_values * 5);
  uint16_t* across[2] = {values, values + row_values};
  uint16_t* const keep = values + 2 * row_values;
  uint16_t* const take = values + 3 * row_values;
  uint8_t* const before_texels = reinterpret_cast<uint8_t*>(values + 4 * row_values);
  uint8_t* const after_texels = before_texels + row_values;
  for (size_t column = 0; column < columns.size(); ++column) {
    for (int channel = 0; channel < kChannels; ++channel) {
      keep[column * kChannels + channel] = static_cast<uint16_t>(kOne - columns[column].weight);
      take[column * kChannels + channel] = static_cast<uint16_t>(columns[column].weight);
    }
  }
  int held[2] = {-1, -1};
  const auto source_row = [&](int row) {
    const int stored = from.last_row_first ? from.height - 1 - row : row;
    return from.pixels + static_cast<size_t>(stored) * from.width * kChannels;
  };
  const auto scale_across = [&](int row, uint16_t* out) {
    const uint8_t* in = source_row(row);
    for (size_t column = 0; column < columns.size(); ++column) {
      const Tap& tap = columns[column];
      std::memcpy(before_texels + column * kChannels,
                  in + static_cast<size_t>(tap.before) * kChannels, kChannels);
      std::memcpy(after_texels + column * kChannels,
                  in + static_cast<size_t>(tap.after) * kChannels, kChannels);
    }
    // A channel times at most 256, and the two weights sum to 256: within 16 bits.
    for (size_t i = 0; i < row_values; ++i) {
      out[i] = static_cast<uint16_t>(before_texels[i] * keep[i] + after_texels[i] * take[i]);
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
    const auto keep_line = static_cast<uint16_t>(kOne - line.weight);
    const auto take_line = static_cast<uint16_t>(line.weight);
    for (size_t i = 0; i < row_values; ++i) {
      const uint32_t sum = uint32_t{before[i]} * keep_line + uint32_t{after[i]} * take_line;
      *to++ = static_cast<uint8_t>((sum + kOne * kOne / 2) >> 16);
    }
  }
}

}  // namespace

}  // namespace avcore
