#include "inference/networks/regions.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace nexo::networks {
namespace {

struct Rgb {
  float r = 0.0f, g = 0.0f, b = 0.0f;
};

// One BT.601 video-range colour.
Rgb FromYuv(float y, float u, float v) {
  const float c = 1.164383f * (y - 16.0f);
  const float d = u - 128.0f;
  const float e = v - 128.0f;
  return {std::clamp(c + 1.596027f * e, 0.0f, 255.0f),
          std::clamp(c - 0.391762f * d - 0.812968f * e, 0.0f, 255.0f),
          std::clamp(c + 2.017232f * d, 0.0f, 255.0f)};
}

// Bilinear sample of one byte plane of `channels` interleaved channels at (x, y) in that plane's
// pixel-centre coordinates, or false outside it.
struct Plane {
  const uint8_t* data;
  int width, height, stride, channels;

  bool sample(float x, float y, int channel_count, float* out) const {
    if (x < -0.5f || y < -0.5f || x > static_cast<float>(width) - 0.5f ||
        y > static_cast<float>(height) - 0.5f) {
      return false;
    }
    const float fx = std::floor(x), fy = std::floor(y);
    const float ax = x - fx, ay = y - fy;
    const int x0 = std::clamp(static_cast<int>(fx), 0, width - 1);
    const int y0 = std::clamp(static_cast<int>(fy), 0, height - 1);
    const int x1 = std::min(static_cast<int>(fx) + 1, width - 1);
    const int y1 = std::min(static_cast<int>(fy) + 1, height - 1);
    const uint8_t* r0 = data + static_cast<ptrdiff_t>(y0) * stride;
    const uint8_t* r1 = data + static_cast<ptrdiff_t>(y1) * stride;
    for (int c = 0; c < channel_count; ++c) {
      const float top =
          r0[x0 * channels + c] + ax * (r0[x1 * channels + c] - r0[x0 * channels + c]);
      const float bottom =
          r1[x0 * channels + c] + ax * (r1[x1 * channels + c] - r1[x0 * channels + c]);
      out[c] = top + ay * (bottom - top);
    }
    return true;
  }
};

class Sampler {
 public:
  explicit Sampler(const FrameView& f) : f_(f) {}

  // The colour at frame point (x, y), pixel centres at whole numbers; false outside the frame.
  bool at(float x, float y, Rgb* rgb) const {
    float v[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    switch (f_.order) {
      case PixelOrder::kRgb:
      case PixelOrder::kRgba:
      case PixelOrder::kBgra: {
        const int channels = f_.order == PixelOrder::kRgb ? 3 : 4;
        if (!Plane{f_.planes[0], f_.width, f_.height, f_.strides[0], channels}.sample(x, y, 3, v))
          return false;
        *rgb = f_.order == PixelOrder::kBgra ? Rgb{v[2], v[1], v[0]} : Rgb{v[0], v[1], v[2]};
        return true;
      }
      case PixelOrder::kNv12:
      case PixelOrder::kI420: {
        if (!Plane{f_.planes[0], f_.width, f_.height, f_.strides[0], 1}.sample(x, y, 1, v))
          return false;
        // Chroma sits between each 2 x 2 block of luma; at the frame's edge it is held.
        const int cw = (f_.width + 1) / 2, ch = (f_.height + 1) / 2;
        const float cx = std::clamp((x + 0.5f) / 2 - 0.5f, 0.0f, static_cast<float>(cw - 1));
        const float cy = std::clamp((y + 0.5f) / 2 - 0.5f, 0.0f, static_cast<float>(ch - 1));
        if (f_.order == PixelOrder::kNv12) {
          Plane{f_.planes[1], cw, ch, f_.strides[1], 2}.sample(cx, cy, 2, v + 1);
        } else {
          Plane{f_.planes[1], cw, ch, f_.strides[1], 1}.sample(cx, cy, 1, v + 1);
          Plane{f_.planes[2], cw, ch, f_.strides[2], 1}.sample(cx, cy, 1, v + 2);
        }
        *rgb = FromYuv(v[0], v[1], v[2]);
        return true;
      }
    }
    return false;
  }

 private:
  const FrameView& f_;
};

// Pixel centres i with a <= i < b: [first, last).
void CentresWithin(float a, float b, int* first, int* last) {
  *first = static_cast<int>(std::ceil(a));
  *last = std::max(*first, static_cast<int>(std::ceil(b)));
}

// An upright region of a packed frame, each input pixel the mean of the frame pixels whose centres
// its footprint holds (those outside the frame black): one pass over the frame rows it covers.
void AreaCut(const FrameView& frame, const Region& region, float* out, int width, int height) {
  const int channels = frame.order == PixelOrder::kRgb ? 3 : 4;
  const bool bgr = frame.order == PixelOrder::kBgra;
  const float step_u = region.side / static_cast<float>(width);
  const float step_v = region.side / static_cast<float>(height);
  const float left = region.cx - region.side / 2, top = region.cy - region.side / 2;
  std::vector<int> x0(static_cast<size_t>(width)), x1(static_cast<size_t>(width));
  for (int x = 0; x < width; ++x) {
    CentresWithin(left + x * step_u, left + (x + 1) * step_u, &x0[x], &x1[x]);
  }
  std::vector<float> sums(static_cast<size_t>(width) * 3);
  for (int y = 0; y < height; ++y) {
    int y0, y1;
    CentresWithin(top + y * step_v, top + (y + 1) * step_v, &y0, &y1);
    std::fill(sums.begin(), sums.end(), 0.0f);
    for (int fy = std::max(y0, 0); fy < std::min(y1, frame.height); ++fy) {
      const uint8_t* row = frame.planes[0] + static_cast<ptrdiff_t>(fy) * frame.strides[0];
      for (int x = 0; x < width; ++x) {
        uint32_t r = 0, g = 0, b = 0;
        for (int fx = std::max(x0[x], 0); fx < std::min(x1[x], frame.width); ++fx) {
          const uint8_t* p = row + fx * channels;
          r += p[0];
          g += p[1];
          b += p[2];
        }
        float* s = &sums[static_cast<size_t>(x) * 3];
        s[0] += static_cast<float>(bgr ? b : r);
        s[1] += static_cast<float>(g);
        s[2] += static_cast<float>(bgr ? r : b);
      }
    }
    for (int x = 0; x < width; ++x, out += 3) {
      const float n = static_cast<float>(std::max(1, (x1[x] - x0[x]) * (y1 - y0)));
      for (int c = 0; c < 3; ++c) out[c] = sums[static_cast<size_t>(x) * 3 + c] / n;
    }
  }
}

}  // namespace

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
               int height) {
  if (!frame.valid() || width < 1 || height < 1 ||
      input.size() != static_cast<size_t>(width) * static_cast<size_t>(height) * 3 ||
      !(region.side > 0.0f) || !std::isfinite(region.side) || !std::isfinite(region.cx) ||
      !std::isfinite(region.cy) || !std::isfinite(region.angle)) {
    return false;
  }
  // Frame pixels per input pixel: above 2, each input pixel averages its footprint so that the
  // detector does not see every tenth pixel of a large frame; an upright region of a packed frame
  // exactly, others over a grid of samples.
  const float ratio = region.side / static_cast<float>(std::min(width, height));
  const bool packed = frame.order == PixelOrder::kRgb || frame.order == PixelOrder::kRgba ||
                      frame.order == PixelOrder::kBgra;
  if (ratio > 2.0f && region.angle == 0.0f && packed) {
    AreaCut(frame, region, input.data(), width, height);
    return true;
  }
  const Sampler sampler(frame);
  const int taps = std::clamp(static_cast<int>(std::ceil(ratio / 2.0f)), 1, 4);
  const float c = std::cos(region.angle), s = std::sin(region.angle);
  const float step_u = region.side / static_cast<float>(width);
  const float step_v = region.side / static_cast<float>(height);
  float* out = input.data();
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x, out += 3) {
      float r = 0.0f, g = 0.0f, b = 0.0f;
      for (int ty = 0; ty < taps; ++ty) {
        for (int tx = 0; tx < taps; ++tx) {
          const float u =
              (static_cast<float>(x) + (static_cast<float>(tx) + 0.5f) / taps) * step_u -
              region.side / 2;
          const float v =
              (static_cast<float>(y) + (static_cast<float>(ty) + 0.5f) / taps) * step_v -
              region.side / 2;
          Rgb px;
          if (sampler.at(region.cx + c * u - s * v, region.cy + s * u + c * v, &px)) {
            r += px.r;
            g += px.g;
            b += px.b;
          }
        }
      }
      const float n = static_cast<float>(taps * taps);
      out[0] = r / n;
      out[1] = g / n;
      out[2] = b / n;
    }
  }
  return true;
}

}  // namespace nexo::networks
