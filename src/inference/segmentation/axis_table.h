#pragma once

#include <span>

// The per-axis coordinate tables of the bilinear resizers: for each destination column (or row),
// the source index to the left (above) and the weight of the next one. Pure functions for the
// image conversions and the mask upsampler, on any thread.
namespace air {

struct AxisSample {
  int index = 0;
  float fraction = 0;
};

// Corner-aligned: the first entry samples source 0, the last one source `source_size` - 1 (as
// index source_size - 2 with fraction 1), the others p = i x (source - 1) / (destination - 1)
// in single precision. `table` has one entry per destination position.
inline void BuildAlignedAxis(int source_size, std::span<AxisSample> table) {
  const int last = static_cast<int>(table.size()) - 1;
  if (last < 0) return;
  table[0] = {};
  if (last == 0) return;
  const float scale = static_cast<float>(source_size - 1) / static_cast<float>(last);
  for (int i = 1; i < last; ++i) {
    const float p = scale * static_cast<float>(i);
    const int index = static_cast<int>(p);  // p >= 0, so this is the floor
    table[i] = {index, p - static_cast<float>(index)};
  }
  table[last] = {source_size - 2, 1.0f};
}

// Linear interpolation from one sample to the next.
inline float Lerp(float from, float to, float fraction) { return from + (to - from) * fraction; }

// Bilinear interpolation between four samples, in the order that fixes its rounding: along each
// row first, then between the rows.
inline float Interpolate(float top_left, float top_right, float bottom_left, float bottom_right,
                         float fx, float fy) {
  return Lerp(Lerp(top_left, top_right, fx), Lerp(bottom_left, bottom_right, fx), fy);
}

}  // namespace air
