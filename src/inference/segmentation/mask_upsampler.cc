/*
 * Enlarges a one-channel byte mask by bilinear interpolation, with an optional lookup that
 * steepens its edge. Each call to resize first brings the column and row tables up to date, then
 * splits the output rows into shares for the thread pool. The shares only read the tables, and
 * each writes its own output rows and its own part of blends_, so they need no lock.
 */
#include "inference/segmentation/mask_upsampler.h"

#include <cmath>
#include <span>

#include "inference/tavro/compute/parallel_for.h"

namespace air {
namespace {

// Half-pixel centres: p = (i + 0.5) x source / destination - 0.5, clamped to the source.
void BuildHalfPixelAxis(int source_size, std::span<AxisSample> table) {
  // From 4 samples to 8 the scale is 0.5: output 1 lies at p = 0.25, between samples 0 and 1, and
  // output 7 at 3.25, past the last sample.
  const float scale = static_cast<float>(source_size) / static_cast<float>(table.size());
  const float last = static_cast<float>(source_size - 1);
  for (size_t i = 0; i < table.size(); ++i) {
    const float p = (static_cast<float>(i) + 0.5f) * scale - 0.5f;
    if (p < 0) {
      table[i] = {};
    } else if (p > last) {
      // The end is written as the last pair with fraction 1, because ResizeRows also reads the
      // sample at index + 1. This is why a source side needs at least two samples.
      table[i] = {source_size - 2, 1.0f};
    } else {
      const int index = static_cast<int>(p);
      // p can equal the last sample exactly, as with 5 samples to 5, where output 4 has p = 4.
      // Index 4 would have no right neighbour, so the entry becomes index 3 with fraction 1.
      table[i] = index >= source_size - 1 ? AxisSample{source_size - 2, 1.0f}
                                          : AxisSample{index, p - static_cast<float>(index)};
    }
  }
}

// Sizes the table first, since both builders take the destination size from the length of the
// table.
void BuildAxis(int source_size, int destination_size, bool aligned,
               std::vector<AxisSample>& table) {
  table.assign(destination_size, AxisSample{});
  if (aligned) {
    BuildAlignedAxis(source_size, table);
  } else {
    BuildHalfPixelAxis(source_size, table);
  }
}

}  // namespace

MaskUpsampler::MaskUpsampler() {
  for (int v = 0; v < 256; ++v) {
    // Byte 128 gives t of about -0.44 and a result of 155; bytes 0 and 255 keep their values.
    const float t = (static_cast<float>(v) / 255.0f - kCentre) * -kSlope;
    const float value = std::round((1.0f / (1.0f + std::exp(t))) * 255.0f);
    sharpenTable_[v] = static_cast<uint8_t>(std::fmin(std::fmax(value, 0.0f), 255.0f));
  }
}

// Each axis is rebuilt only when one of its two sizes or the alignment changes. built_ forces both
// on the first call.
void MaskUpsampler::UpdateTables(int source_width, int source_height, int destination_width,
                                 int destination_height, int channels, bool align_corners) {
  const bool remap = !built_ || align_corners != aligned_;
  if (remap || destination_width != destination_width_ || source_width != source_width_) {
    BuildAxis(source_width, destination_width, align_corners, columns_);
  }
  if (remap || destination_height != destination_height_ || source_height != source_height_) {
    BuildAxis(source_height, destination_height, align_corners, rows_);
  }
  source_width_ = source_width;
  source_height_ = source_height;
  destination_width_ = destination_width;
  destination_height_ = destination_height;
  channels_ = channels;
  aligned_ = align_corners;
  built_ = true;
  // Two rows of floats for each share, sized here before the shares start so that the buffer does
  // not move while they hold pointers into it.
  blends_.resize(static_cast<size_t>(2 * kWorkers) * static_cast<size_t>(destination_width));
}

// Handles output rows first_row up to but not including end_row. `top` and `bottom` each hold one
// float per output column and belong to this call alone.
void MaskUpsampler::ResizeRows(const uint8_t* source, int source_row_length, uint8_t* destination,
                               int destination_row_length, int first_row, int end_row,
                               bool use_table, float* top, float* bottom) const {
  // Neighbouring output rows mostly fall between the same two source rows: their blends along
  // each row are made once and kept for every output row between them.
  int blended = -1;
  for (int y = first_row; y < end_row; ++y) {
    const AxisSample& row = rows_[y];
    // Starting from -1 makes the first row of a share fill its blends, so no share depends on
    // another's.
    if (row.index != blended) {
      const uint8_t* upper = source + static_cast<size_t>(row.index) * source_row_length;
      const uint8_t* lower = upper + source_row_length;
      for (size_t x = 0; x < columns_.size(); ++x) {
        const int left = columns_[x].index;
        const float fx = columns_[x].fraction;
        top[x] = Lerp(upper[left], upper[left + 1], fx);
        bottom[x] = Lerp(lower[left], lower[left + 1], fx);
      }
      blended = row.index;
    }
    uint8_t* out = destination + static_cast<size_t>(y) * destination_row_length;
    for (size_t x = 0; x < columns_.size(); ++x) {
      // The fraction is cut off, not rounded: 127.9 becomes 127. The table is applied after
      // interpolation, so the steep edge is formed at the output resolution.
      const int level = static_cast<int>(Lerp(top[x], bottom[x], row.fraction));
      out[x] = use_table ? sharpenTable_[level] : static_cast<uint8_t>(level);
    }
  }
}

void MaskUpsampler::resize(const uint8_t* source, int source_width, int source_height,
                           int source_row_length, uint8_t* destination, int destination_width,
                           int destination_height, int destination_row_length, int channels,
                           bool align_corners, bool use_table) {
  UpdateTables(source_width, source_height, destination_width, destination_height, channels,
               align_corners);
  // The tables and the remembered geometry have been updated by now, but the destination stays
  // untouched.
  if (channels != 1) return;
  // The last share also takes the remainder: 10 rows split into 2, 2, 2 and 4. Below four rows the
  // share is 0 and the last one does all the work.
  const int share = destination_height / kWorkers;
  const size_t width = static_cast<size_t>(destination_width);
  Tavro::parallelFor(kWorkers, [&](size_t k) {
    const int first = static_cast<int>(k) * share;
    const int end = static_cast<int>(k) == kWorkers - 1 ? destination_height : first + share;
    float* top = blends_.data() + 2 * k * width;
    ResizeRows(source, source_row_length, destination, destination_row_length, first, end,
               use_table, top, top + width);
  });
}

}  // namespace air
