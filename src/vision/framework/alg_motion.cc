#include "vision/framework/alg_motion.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace bellis::algorithm {
namespace {

// Samples across and down the box: enough detail to tell shifts apart, few enough to stay cheap.
constexpr int kSamplesAcross = 32;
// A box must hold this share of its samples on both frames for its shift to count.
constexpr double kLeastOverlap = 0.5;
// The smallest box side worth following, in pixels.
constexpr float kLeastSide = 8;

struct Grid {
  int x0, y0, x1, y1;  // the box, clipped to the picture
  int spacing;         // pixels between samples
};

// The mean absolute difference of the samples moved by (dx, dy), over those inside both frames;
// infinity when too few are.
double Cost(const GreyView& from, const GreyView& to, const Grid& grid, int dx, int dy) {
  int64_t sum = 0;
  int64_t counted = 0;
  int64_t all = 0;
  for (int y = grid.y0; y < grid.y1; y += grid.spacing) {
    const int ty = y + dy;
    for (int x = grid.x0; x < grid.x1; x += grid.spacing) {
      ++all;
      const int tx = x + dx;
      if (tx < 0 || ty < 0 || tx >= to.size.width || ty >= to.size.height) continue;
      sum += std::abs(static_cast<int>(from.At(x, y)) - static_cast<int>(to.At(tx, ty)));
      ++counted;
    }
  }
  if (counted == 0 || static_cast<double>(counted) < kLeastOverlap * static_cast<double>(all)) {
    return std::numeric_limits<double>::infinity();
  }
  return static_cast<double>(sum) / static_cast<double>(counted);
}

// The best shift within `reach` of (cx, cy) in steps of `step`; ties go to the shift nearer
// (cx, cy), which is searched first.
void Search(const GreyView& from, const GreyView& to, const Grid& grid, int cx, int cy, int reach,
            int step, int* best_x, int* best_y) {
  double best = Cost(from, to, grid, cx, cy);
  *best_x = cx;
  *best_y = cy;
  int best_distance = 0;
  for (int dy = -reach; dy <= reach; dy += step) {
    for (int dx = -reach; dx <= reach; dx += step) {
      const int distance = std::abs(dx) + std::abs(dy);
      if (distance == 0) continue;
      const double cost = Cost(from, to, grid, cx + dx, cy + dy);
      if (cost < best || (cost == best && distance < best_distance)) {
        best = cost;
        *best_x = cx + dx;
        *best_y = cy + dy;
        best_distance = distance;
      }
    }
  }
}

}  // namespace

GreyView GreyOf(const AlgInputData& input) {
  GreyView view;
  view.size = input.GetSize();
  YuvPlanes planes;
  const auto format = static_cast<PixelFormat>(input.GetPixelFormat());
  if (format == PixelFormat::kRgb8 || format == PixelFormat::kRgba8 ||
      format == PixelFormat::kBgra8) {
    view.step = format == PixelFormat::kRgb8 ? 3 : 4;
    const uint8_t* data = input.GetData();
    if (data == nullptr) return {};
    view.data = data + 1;  // green
    view.stride = input.GetStride() > 0 ? input.GetStride() : view.size.width * view.step;
    return view;
  }
  if (input.GetYuvPlanes(&planes) && planes.planes[0] != nullptr) {
    view.data = planes.planes[0];
    view.stride = planes.strides[0];
    view.step = 1;
    return view;
  }
  return {};
}

Vec2 EstimateShift(const GreyView& from, const GreyView& to, const Rect& box, int reach) {
  if (from.IsEmpty() || to.IsEmpty() || !(from.size == to.size) || reach <= 0) return {};
  if (!(box.width >= kLeastSide && box.height >= kLeastSide)) return {};
  Grid grid{};
  grid.x0 = std::clamp(static_cast<int>(std::floor(box.x)), 0, from.size.width);
  grid.y0 = std::clamp(static_cast<int>(std::floor(box.y)), 0, from.size.height);
  grid.x1 = std::clamp(static_cast<int>(std::ceil(box.x + box.width)), 0, from.size.width);
  grid.y1 = std::clamp(static_cast<int>(std::ceil(box.y + box.height)), 0, from.size.height);
  if (grid.x1 - grid.x0 < kLeastSide || grid.y1 - grid.y0 < kLeastSide) return {};
  grid.spacing = std::max(1, std::max(grid.x1 - grid.x0, grid.y1 - grid.y0) / kSamplesAcross);
  int coarse_x = 0, coarse_y = 0;
  Search(from, to, grid, 0, 0, reach, grid.spacing, &coarse_x, &coarse_y);
  int x = coarse_x, y = coarse_y;
  if (grid.spacing > 1) Search(from, to, grid, coarse_x, coarse_y, grid.spacing, 1, &x, &y);
  return {static_cast<float>(x), static_cast<float>(y)};
}

}  // namespace bellis::algorithm
