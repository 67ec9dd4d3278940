/*
 * Lays out anchor centres, decodes a detector's regressions and logits into boxes around them, and
 * merges the boxes that overlap. An anchor's position in the vector is its only link to its logit
 * and its row of boxes, so the layers must be given in the order the network emits its rows. The
 * decoded list may go to weightedSuppression unsorted, as that sorts by score itself and uses
 * intersectionOverUnion to form its groups.
 */
#include "inference/networks/ssd_decoding.h"

#include <algorithm>
#include <cmath>

namespace nexo::networks {

std::vector<Anchor> makeAnchors(int input_size, std::span<const AnchorLayer> layers) {
  std::vector<Anchor> anchors;
  if (input_size < 1) return {};
  for (size_t i = 0; i < layers.size();) {
    const int stride = layers[i].stride;
    int per_cell = 0;
    size_t j = i;
    // Gathers the run of layers sharing this stride. With input 128 and strides 8, 16, 16, 16 of 2
    // anchors each, the first run gives 16 x 16 x 2 = 512 anchors and the second 8 x 8 x 6 = 384.
    for (; j < layers.size() && layers[j].stride == stride; ++j) {
      if (layers[j].anchors_per_cell < 1) return {};
      per_cell += layers[j].anchors_per_cell;
    }
    // Must come before the division by the stride below.
    if (stride < 1) return {};
    const int grid = (input_size + stride - 1) / stride;
    for (int y = 0; y < grid; ++y) {
      for (int x = 0; x < grid; ++x) {
        const Anchor a{(static_cast<float>(x) + 0.5f) / static_cast<float>(grid),
                       (static_cast<float>(y) + 0.5f) / static_cast<float>(grid)};
        anchors.insert(anchors.end(), static_cast<size_t>(per_cell), a);
      }
    }
    i = j;
  }
  return anchors;
}

std::vector<Detection> decodeDetections(std::span<const float> boxes, std::span<const float> logits,
                                        std::span<const Anchor> anchors, int input_size,
                                        int keypoint_count, float threshold) {
  const size_t n = anchors.size();
  // The test for no anchors comes first because the remainder by n below would otherwise divide by
  // zero.
  if (n == 0 || input_size < 1 || keypoint_count < 0 || logits.size() != n ||
      boxes.size() % n != 0) {
    return {};
  }
  const size_t row = boxes.size() / n;
  // A row may be longer than the box and keypoints need; the values after them are ignored.
  if (row < 4 + 2 * static_cast<size_t>(keypoint_count)) return {};
  const float side = static_cast<float>(input_size);
  std::vector<Detection> found;
  for (size_t i = 0; i < n; ++i) {
    // Infinite logits become 100 or -100 and stay in play; NaN passes through the clamp and is
    // dropped by the next check.
    const float logit = std::clamp(logits[i], -100.0f, 100.0f);
    if (!std::isfinite(logit)) continue;
    const float score = 1.0f / (1.0f + std::exp(-logit));
    if (score < threshold) continue;
    const float* r = boxes.data() + i * row;
    Detection d;
    // With a side of 128, an offset of 12.8 pixels moves the centre 0.1 from the anchor.
    d.cx = anchors[i].x + r[0] / side;
    d.cy = anchors[i].y + r[1] / side;
    d.width = r[2] / side;
    d.height = r[3] / side;
    d.score = score;
    d.keypoints.resize(static_cast<size_t>(keypoint_count));
    for (int k = 0; k < keypoint_count; ++k) {
      d.keypoints[k] = {anchors[i].x + r[4 + 2 * k] / side, anchors[i].y + r[5 + 2 * k] / side};
    }
    // The sizes are tested as negated comparisons so that NaN fails them too.
    if (!std::isfinite(d.cx) || !std::isfinite(d.cy) || !(d.width > 0.0f) || !(d.height > 0.0f) ||
        !std::isfinite(d.width) || !std::isfinite(d.height)) {
      continue;
    }
    found.push_back(std::move(d));
  }
  return found;
}

float intersectionOverUnion(const Detection& a, const Detection& b) {
  const float area_a = a.width * a.height;
  const float area_b = b.width * b.height;
  if (!(area_a > 0.0f) || !(area_b > 0.0f)) return 0.0f;
  const float w = std::min(a.cx + a.width / 2, b.cx + b.width / 2) -
                  std::max(a.cx - a.width / 2, b.cx - b.width / 2);
  const float h = std::min(a.cy + a.height / 2, b.cy + b.height / 2) -
                  std::max(a.cy - a.height / 2, b.cy - b.height / 2);
  // Must be tested before multiplying: boxes apart on both axes have two negative extents, whose
  // product would pass for an overlap.
  if (w <= 0.0f || h <= 0.0f) return 0.0f;
  const float inter = w * h;
  return inter / (area_a + area_b - inter);
}

std::vector<Detection> weightedSuppression(std::vector<Detection> detections, float iou) {
  // The stable sort keeps equal scores in their incoming order, so ties always group the same way.
  std::stable_sort(detections.begin(), detections.end(),
                   [](const Detection& a, const Detection& b) { return a.score > b.score; });
  std::vector<Detection> merged;
  std::vector<bool> taken(detections.size(), false);
  for (size_t i = 0; i < detections.size(); ++i) {
    if (taken[i]) continue;
    // Overlap is measured against this box throughout, not against the growing mean, so a group
    // cannot drift along a chain of neighbours.
    const Detection& top = detections[i];
    // Corners rather than centre and size are averaged, so that the merged box spans the
    // weighted mean of the edges.
    double total = 0.0, x1 = 0.0, y1 = 0.0, x2 = 0.0, y2 = 0.0;
    std::vector<double> points(2 * top.keypoints.size(), 0.0);
    for (size_t j = i; j < detections.size(); ++j) {
      if (taken[j]) continue;
      const Detection& d = detections[j];
      // A detection with another keypoint count would not fit `points`; it stays untaken and leads
      // or joins a later group.
      if (j != i &&
          (intersectionOverUnion(top, d) <= iou || d.keypoints.size() != top.keypoints.size())) {
        continue;
      }
      taken[j] = true;
      const double w = d.score;
      total += w;
      x1 += w * (d.cx - d.width / 2);
      y1 += w * (d.cy - d.height / 2);
      x2 += w * (d.cx + d.width / 2);
      y2 += w * (d.cy + d.height / 2);
      for (size_t k = 0; k < d.keypoints.size(); ++k) {
        points[2 * k] += w * d.keypoints[k].x;
        points[2 * k + 1] += w * d.keypoints[k].y;
      }
    }
    Detection m;
    m.score = top.score;
    // Scores 0.9 and 0.6 with left edges 0.1 and 0.2 give a left edge of (0.09 + 0.12) / 1.5 =
    // 0.14.
    m.cx = static_cast<float>((x1 + x2) / (2 * total));
    m.cy = static_cast<float>((y1 + y2) / (2 * total));
    m.width = static_cast<float>((x2 - x1) / total);
    m.height = static_cast<float>((y2 - y1) / total);
    m.keypoints.resize(top.keypoints.size());
    for (size_t k = 0; k < m.keypoints.size(); ++k) {
      m.keypoints[k] = {static_cast<float>(points[2 * k] / total),
                        static_cast<float>(points[2 * k + 1] / total)};
    }
    merged.push_back(std::move(m));
  }
  return merged;
}

}  // namespace nexo::networks
