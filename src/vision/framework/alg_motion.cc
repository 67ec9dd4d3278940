#include "vision/framework/alg_motion.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

namespace bellis::algorithm {
namespace {

// Samples across and down the box at the finest step, and at the coarser ones.
constexpr int kSamplesAcross = 32;
constexpr int kCoarseSamplesAcross = 16;
// A box must hold this share of its samples on both frames for its shift to count.
constexpr double kLeastOverlap = 0.5;
// The smallest box side worth following, in pixels.
constexpr float kLeastSide = 8;

// Sums of a frame's grey levels over the rectangles of one region, from its integral image.
class RegionSums {
 public:
  RegionSums(const GreyView& view, int x0, int y0, int x1, int y1)
      : x0_(x0), y0_(y0), width_(x1 - x0), height_(y1 - y0) {
    sums_.assign(static_cast<size_t>(width_ + 1) * (height_ + 1), 0);
    for (int y = 0; y < height_; ++y) {
      int64_t row = 0;
      for (int x = 0; x < width_; ++x) {
        row += view.At(x0 + x, y0 + y);
        At(x + 1, y + 1) = At(x + 1, y) + row;
      }
    }
  }
  // The mean over the square of radius `r` about (x, y), cut to the region; -1 outside it.
  double Mean(int x, int y, int r) const {
    const int left = std::max(x - r - x0_, 0), right = std::min(x + r + 1 - x0_, width_);
    const int top = std::max(y - r - y0_, 0), bottom = std::min(y + r + 1 - y0_, height_);
    if (left >= right || top >= bottom) return -1;
    const int64_t sum = Get(right, bottom) - Get(left, bottom) - Get(right, top) + Get(left, top);
    return static_cast<double>(sum) / ((right - left) * (bottom - top));
  }

 private:
  int64_t& At(int x, int y) { return sums_[static_cast<size_t>(y) * (width_ + 1) + x]; }
  int64_t Get(int x, int y) const { return sums_[static_cast<size_t>(y) * (width_ + 1) + x]; }

  int x0_, y0_, width_, height_;
  std::vector<int64_t> sums_;
};

struct Box {
  int x0, y0, x1, y1;  // clipped to the picture
};

// The samples of the box at one step: `across` of them a side, each the mean of the square of
// radius `r` about it on the first frame, read once for all the shifts tried at that step.
struct Sample {
  int x, y;
  double mean;
};

void TakeSamples(const RegionSums& from, const Box& box, int across, int r,
                 std::vector<Sample>* samples) {
  const int spacing = std::max(1, std::max(box.x1 - box.x0, box.y1 - box.y0) / across);
  samples->clear();
  for (int y = box.y0; y < box.y1; y += spacing) {
    for (int x = box.x0; x < box.x1; x += spacing) samples->push_back({x, y, from.Mean(x, y, r)});
  }
}

// The mean absolute difference of the samples from the same squares moved by (dx, dy) on the
// second frame; infinity when too few of the moved ones lie on the picture.
double Cost(const std::vector<Sample>& samples, const RegionSums& to, SSize size, int dx, int dy,
            int r) {
  double sum = 0;
  int64_t counted = 0;
  for (const Sample& sample : samples) {
    const int tx = sample.x + dx, ty = sample.y + dy;
    if (tx < 0 || ty < 0 || tx >= size.width || ty >= size.height) continue;
    sum += std::abs(sample.mean - to.Mean(tx, ty, r));
    ++counted;
  }
  const auto all = static_cast<double>(samples.size());
  if (counted == 0 || static_cast<double>(counted) < kLeastOverlap * all) {
    return std::numeric_limits<double>::infinity();
  }
  return sum / static_cast<double>(counted);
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
    view.data = data;
    const bool bgr = format == PixelFormat::kBgra8;
    view.red = bgr ? 2 : 0;
    view.green = 1;
    view.blue = bgr ? 0 : 2;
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
  const SSize size = from.size;
  Box clipped{};
  clipped.x0 = std::clamp(static_cast<int>(std::floor(box.x)), 0, size.width);
  clipped.y0 = std::clamp(static_cast<int>(std::floor(box.y)), 0, size.height);
  clipped.x1 = std::clamp(static_cast<int>(std::ceil(box.x + box.width)), 0, size.width);
  clipped.y1 = std::clamp(static_cast<int>(std::ceil(box.y + box.height)), 0, size.height);
  if (clipped.x1 - clipped.x0 < kLeastSide || clipped.y1 - clipped.y0 < kLeastSide) return {};
  // Coarse to fine. The coarsest step is the largest power of two within half the reach: every
  // shift on its grid that the reach holds is tried, and the next past it on each side, so that a
  // box that moved farther than the reach is found beyond it (and refused) rather than at the
  // reach's edge. Then the steps halve down to one pixel, each trying the eight shifts around
  // the best so far, whose sum reaches across the grid's spacing. At each step the samples are
  // smoothed over a square of about the step, so that the coarse steps see the box's shape
  // rather than its detail, and a shift wins only by being strictly better.
  int step = 1;
  while (step * 4 <= reach) step *= 2;
  const int grid = reach / step + 1;
  // How far the samples may move, and the most that a sample's smoothing reads around it.
  const int farthest = (grid + 1) * step;
  const int smoothing = step / 2 + 1;
  const auto region = [&](const GreyView& view, int margin) {
    return RegionSums(view, std::max(clipped.x0 - margin, 0), std::max(clipped.y0 - margin, 0),
                      std::min(clipped.x1 + margin, size.width),
                      std::min(clipped.y1 + margin, size.height));
  };
  const RegionSums before = region(from, smoothing);
  const RegionSums after = region(to, farthest + smoothing);
  int x = 0, y = 0;
  std::vector<Sample> samples;
  {
    const int r = step / 2;
    TakeSamples(before, clipped, step > 2 ? kCoarseSamplesAcross : kSamplesAcross, r, &samples);
    double best = Cost(samples, after, size, 0, 0, r);
    for (int gy = -grid; gy <= grid; ++gy) {
      for (int gx = -grid; gx <= grid; ++gx) {
        if (gx == 0 && gy == 0) continue;
        const double cost = Cost(samples, after, size, gx * step, gy * step, r);
        if (cost < best) {
          best = cost;
          x = gx * step;
          y = gy * step;
        }
      }
    }
  }
  for (step /= 2; step >= 1; step /= 2) {
    const int r = step / 2;
    TakeSamples(before, clipped, step > 2 ? kCoarseSamplesAcross : kSamplesAcross, r, &samples);
    double best = Cost(samples, after, size, x, y, r);
    int best_x = x, best_y = y;
    for (int dy = -step; dy <= step; dy += step) {
      for (int dx = -step; dx <= step; dx += step) {
        if (dx == 0 && dy == 0) continue;
        const double cost = Cost(samples, after, size, x + dx, y + dy, r);
        if (cost < best) {
          best = cost;
          best_x = x + dx;
          best_y = y + dy;
        }
      }
    }
    x = best_x;
    y = best_y;
  }
  if (std::abs(x) > reach || std::abs(y) > reach) return {};
  return {static_cast<float>(x), static_cast<float>(y)};
}

}  // namespace bellis::algorithm
