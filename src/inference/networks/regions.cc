#include "inference/networks/regions.h"

#include <algorithm>
#include <cmath>

#include "inference/networks/region_sampling.h"

namespace nexo::networks {

FrameView FrameView::packed(PixelOrder order, const uint8_t* data, int width, int height,
                            int stride) {
  FrameView view;
  view.order = order;
  view.width = width;
  view.height = height;
  view.planes[0] = data;
  view.strides[0] = stride;
  return view;
}

bool FrameView::valid() const {
  if (width < 1 || height < 1 || planes[0] == nullptr) return false;
  const int cw = (width + 1) / 2;
  switch (order) {
    case PixelOrder::kRgb:
      return strides[0] >= 3 * width;
    case PixelOrder::kRgba:
    case PixelOrder::kBgra:
      return strides[0] >= 4 * width;
    case PixelOrder::kNv12:
      return strides[0] >= width && planes[1] != nullptr && strides[1] >= 2 * cw;
    case PixelOrder::kI420:
      return strides[0] >= width && planes[1] != nullptr && planes[2] != nullptr &&
             strides[1] >= cw && strides[2] >= cw;
  }
  return false;
}

void Region::toFrame(float x, float y, int width, int height, float* fx, float* fy) const {
  const float u = (x / static_cast<float>(width) - 0.5f) * side;
  const float v = (y / static_cast<float>(height) - 0.5f) * side;
  const float c = std::cos(angle), s = std::sin(angle);
  *fx = cx + c * u - s * v;
  *fy = cy + s * u + c * v;
}

void Region::toInput(float fx, float fy, int width, int height, float* x, float* y) const {
  const float dx = fx - cx, dy = fy - cy;
  const float c = std::cos(angle), s = std::sin(angle);
  const float u = c * dx + s * dy;
  const float v = -s * dx + c * dy;
  *x = (u / side + 0.5f) * static_cast<float>(width);
  *y = (v / side + 0.5f) * static_cast<float>(height);
}

Region letterboxRegion(const FrameView& frame) {
  // Frame pixel i covers [i - 0.5, i + 0.5] in the sampler's coordinates.
  return Region{static_cast<float>(frame.width) / 2 - 0.5f,
                static_cast<float>(frame.height) / 2 - 0.5f,
                static_cast<float>(std::max(frame.width, frame.height)), 0.0f};
}

bool cutRegion(const FrameView& frame, const Region& region, std::span<float> input, int width,
               int height, CutScratch* scratch) {
  if (!frame.valid() || width < 1 || height < 1 ||
      input.size() != static_cast<size_t>(width) * static_cast<size_t>(height) * 3 ||
      !(region.side > 0.0f) || !std::isfinite(region.side) || !std::isfinite(region.cx) ||
      !std::isfinite(region.cy) || !std::isfinite(region.angle)) {
    return false;
  }
  // Frame pixels per input pixel: above 2, each input pixel averages its footprint so that the
  // detector does not see every tenth pixel of a large frame; an upright region exactly, a turned
  // one over a grid of samples.
  const float ratio = region.side / static_cast<float>(std::min(width, height));
  const bool packed = frame.order == PixelOrder::kRgb || frame.order == PixelOrder::kRgba ||
                      frame.order == PixelOrder::kBgra;
  CutScratch own;
  CutScratch& memory = scratch != nullptr ? *scratch : own;
  if (ratio > 2.0f && region.angle == 0.0f) {
    if (packed) {
      sampling::AreaCut(frame, region, input.data(), width, height, memory);
    } else {
      sampling::YuvAreaCut(frame, region, input.data(), width, height, memory);
    }
    return true;
  }
  // Clamped as a float: a region from a network's outputs may be far larger than any frame.
  const int taps = static_cast<int>(std::clamp(std::ceil(ratio / 2.0f), 1.0f, 4.0f));
  if (region.angle == 0.0f && !packed) {
    sampling::UprightYuvCut(frame, region, input.data(), width, height, taps, memory);
  } else {
    sampling::GridCut(frame, region, input.data(), width, height, taps);
  }
  return true;
}

namespace {

// `at` mirrored about the nearer of the line's ends `low` and `high` when it lies beyond either,
// then held at least `inside` within them (a frame narrower than its mirrored band repeats its
// edge).
float Mirrored(float at, float low, float high, float inside) {
  if (at < low) at = 2 * low - at;
  if (at > high) at = 2 * high - at;
  return std::clamp(at, std::min(low + inside, (low + high) / 2),
                    std::max(high - inside, (low + high) / 2));
}

}  // namespace

void mirrorOutside(const FrameView& frame, const Region& region, std::span<float> input, int width,
                   int height, MirroredEdges edges) {
  if (!frame.valid() || width < 1 || height < 1 ||
      input.size() != static_cast<size_t>(width) * static_cast<size_t>(height) * 3 ||
      !(region.side > 0.0f) || !std::isfinite(region.side) || !std::isfinite(region.cx) ||
      !std::isfinite(region.cy) || !std::isfinite(region.angle)) {
    return;
  }
  // Frame pixel i covers [i - 0.5, i + 0.5]. An input pixel whose footprint reaches past an edge
  // (its centre within half an input pixel of it) holds some black: it is mirrored too, and its
  // mirror is taken from at least one and a half input pixels inside, whose nearest input pixel
  // lies a whole pixel inside, untouched by the mirroring. Each frame axis is mirrored on its own,
  // so a pixel past a corner takes the frame's corner mirrored through it.
  const float ux = region.side / static_cast<float>(width);
  const float uy = region.side / static_cast<float>(height);
  const float half = 0.5f * std::max(ux, uy);
  const float c = std::cos(region.angle), s = std::sin(region.angle);
  const float low = -0.5f;
  const float x_high = static_cast<float>(frame.width) - 0.5f;
  const float y_high = static_cast<float>(frame.height) - 0.5f;
  // With kAcross the frame's axis that runs nearest the region's own x axis (the frame's x for an
  // upright region) keeps its edges black.
  const bool across_only = edges == MirroredEdges::kAcross;
  const bool keep_x = across_only && std::abs(c) >= std::abs(s);
  const bool keep_y = across_only && !keep_x;
  const auto inside = [&](float at, float high) { return at >= low + half && at <= high - half; };
  const auto outside = [&](float at, float high) { return at < low || at > high; };
  for (int y = 0; y < height; ++y) {
    const float v = (static_cast<float>(y) + 0.5f) * uy - 0.5f * region.side;
    for (int x = 0; x < width; ++x) {
      const float u = (static_cast<float>(x) + 0.5f) * ux - 0.5f * region.side;
      const float fx = region.cx + c * u - s * v, fy = region.cy + s * u + c * v;
      // Beside the frame past an edge that stays black, the picture stays black.
      if ((keep_x && outside(fx, x_high)) || (keep_y && outside(fy, y_high))) continue;
      const bool x_in = keep_x || inside(fx, x_high), y_in = keep_y || inside(fy, y_high);
      if (x_in && y_in) continue;
      const float mx = (x_in ? fx : Mirrored(fx, low, x_high, 3 * half)) - region.cx;
      const float my = (y_in ? fy : Mirrored(fy, low, y_high, 3 * half)) - region.cy;
      // Back into the input, to its nearest pixel.
      const float mu = c * mx + s * my, mv = -s * mx + c * my;
      const float ix = std::floor((mu + 0.5f * region.side) / ux);
      const float iy = std::floor((mv + 0.5f * region.side) / uy);
      if (!(ix >= 0 && iy >= 0 && ix < static_cast<float>(width) &&
            iy < static_cast<float>(height))) {
        continue;
      }
      const size_t from =
          (static_cast<size_t>(iy) * static_cast<size_t>(width) + static_cast<size_t>(ix)) * 3;
      const size_t to = (static_cast<size_t>(y) * static_cast<size_t>(width) + x) * 3;
      std::copy(&input[from], &input[from] + 3, &input[to]);
    }
  }
}

}  // namespace nexo::networks
