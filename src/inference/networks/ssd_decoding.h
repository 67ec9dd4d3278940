#pragma once

// The single-shot detectors' fixed anchors and the decoding of their two outputs (regressions
// and score logits, one row per anchor) into detections, merged by weighted suppression.
//
// Anchors all have size 1 and lie at the cell centres ((x + 0.5) / grid width, (y + 0.5) / grid
// height) of a grid of ceil(input / stride) cells a side, row by row, each cell's anchors
// together, the layers in order. Consecutive layers of one stride share one grid, their anchors
// per cell added up. No function keeps state.

#include <cstddef>
#include <span>
#include <vector>

namespace nexo::networks {

struct AnchorLayer {
  int stride = 0;
  int anchors_per_cell = 0;
};

// A centre normalised to the input.
struct Anchor {
  float x = 0.0f;
  float y = 0.0f;
};

struct Point {
  float x = 0.0f;
  float y = 0.0f;
};

// Normalised to the detector's input: the box's centre and size and the keypoints.
struct Detection {
  float cx = 0.0f;
  float cy = 0.0f;
  float width = 0.0f;
  float height = 0.0f;
  std::vector<Point> keypoints;
  float score = 0.0f;
};

// Empty for a side or a stride below 1 or a layer without anchors.
std::vector<Anchor> makeAnchors(int input_size, std::span<const AnchorLayer> layers);

// Rows of `boxes` hold, per anchor, the box's centre offset (x, y) and size (width, height),
// then (x, y) per keypoint, all in input pixels of a side `input_size`; `logits` one score
// logit per anchor. Keeps the anchors whose sigmoid of the clamped logit reaches `threshold`.
// Empty when the sizes do not fit the anchors and keypoints.
std::vector<Detection> decodeDetections(std::span<const float> boxes, std::span<const float> logits,
                                        std::span<const Anchor> anchors, int input_size,
                                        int keypoint_count, float threshold);

// Intersection over union of two boxes; 0 when either has no area.
float intersectionOverUnion(const Detection& a, const Detection& b);

// From the highest score down: each detection and the rest that overlap it by more than `iou`
// become one, their boxes and keypoints the score-weighted mean, their score the highest.
std::vector<Detection> weightedSuppression(std::vector<Detection> detections, float iou = 0.3f);

}  // namespace nexo::networks
