#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "inference/segmentation/axis_table.h"

namespace air {

// Scales a one-channel byte mask from the network's resolution up to the frame's, bilinearly,
// and optionally through a logistic table that steepens the mask's soft edge. It keeps its
// coordinate tables while the geometry stays, and spreads the rows over four shares per call, run
// on the inference runtime's thread pool.
// One per segmentation context; not for two callers at once.
class MaskUpsampler {
 public:
  static constexpr int kWorkers = 4;

  MaskUpsampler();

  // Fills `destination`. Writes nothing unless `channels` is 1. Source and destination are at
  // least 2 x 2 and hold their row lengths (in bytes) times their heights.
  void resize(const uint8_t* source, int source_width, int source_height, int source_row_length,
              uint8_t* destination, int destination_width, int destination_height,
              int destination_row_length, int channels, bool align_corners, bool use_table);

  // 255 / (1 + e^(-20 (v / 255 - 0.48))), rounded, for every byte v.
  const std::array<uint8_t, 256>& sharpenTable() const { return sharpenTable_; }

 private:
  void UpdateTables(int source_width, int source_height, int destination_width,
                    int destination_height, int channels, bool align_corners);
  void ResizeRows(const uint8_t* source, int source_row_length, uint8_t* destination,
                  int destination_row_length, int first_row, int end_row, bool use_table,
                  float* top, float* bottom) const;

  static constexpr float kCentre = 0.48f;
  static constexpr float kSlope = 20.0f;

  std::array<uint8_t, 256> sharpenTable_;
  std::vector<AxisSample> columns_;
  std::vector<AxisSample> rows_;
  // Per share, the blends along the current source row pair: upper row, then lower row.
  std::vector<float> blends_;
  int source_width_ = 0;
  int source_height_ = 0;
  int destination_width_ = 0;
  int destination_height_ = 0;
  int channels_ = 0;
  bool aligned_ = false;
  bool built_ = false;
};

}  // namespace air
