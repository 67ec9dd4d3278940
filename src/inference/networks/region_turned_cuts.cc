// Any region, turned or not, over a grid of bilinear taps per input pixel: one source of samples
// for each pixel order, and the grid walked along the region's turned axes.

#include <array>
#include <cmath>
#include <span>

#include "inference/networks/region_sampling.h"

namespace nexo::networks::sampling {
namespace {

// Each source adds the colour at frame point (x, y), pixel centres at whole numbers, to `sum`,
// and nothing outside the frame.
template <int kChannels, bool kBgr>
struct PackedSource {
  Plane plane;
  // The last column whose pixel and the next can be read four bytes each, and the last row with a
  // row below it.
  int last_column, last_row;

  explicit PackedSource(const FrameView& f)
      : plane{f.planes[0], f.width, f.height, f.strides[0], kChannels},
        last_column(f.width - (kChannels == 3 ? 3 : 2)),
        last_row(f.height - 2) {}

  void add(double x, double y, F4* sum) const {
    if (!plane.inside(x, y)) return;
    const int ix = Floor(x), iy = Floor(y);
    if (ix >= 0 && iy >= 0 && ix <= last_column && iy <= last_row) {
      *sum += InOrder(Inner(x, y, ix, iy));
      return;
    }
    float v[3];
    plane.sample<3>(x, y, v);
    *sum += kBgr ? F4{v[2], v[1], v[0], 0.0f} : F4{v[0], v[1], v[2], 0.0f};
  }

 private:
  // Inside: the four neighbours of (x, y) from pixel (ix, iy), all channels at once.
  F4 Inner(double x, double y, int ix, int iy) const {
    const F4 ax = F4{} + static_cast<float>(x - ix), ay = F4{} + static_cast<float>(y - iy);
    const uint8_t* p = plane.data + static_cast<ptrdiff_t>(iy) * plane.stride + ix * kChannels;
    const F4 p00 = Bytes4(p), p01 = Bytes4(p + kChannels);
    const F4 p10 = Bytes4(p + plane.stride), p11 = Bytes4(p + plane.stride + kChannels);
    const F4 top = p00 + ax * (p01 - p00), bottom = p10 + ax * (p11 - p10);
    return top + ay * (bottom - top);
  }
  static F4 InOrder(F4 v) { return kBgr ? F4{v[2], v[1], v[0], 0.0f} : v; }
};

// Byte `at` of each lane as floats.
F4 LaneByte(U4 word, int at) { return __builtin_convertvector((word >> (8 * at)) & 0xff, F4); }

F4 Bilinear(F4 p00, F4 p01, F4 p10, F4 p11, F4 wx, F4 wy) {
  const F4 top = p00 + wx * (p01 - p00), bottom = p10 + wx * (p11 - p10);
  return top + wy * (bottom - top);
}

// NV12 and I420: each tap's Y, U and V, each bilinear on its own plane's grid, converted; add4()
// takes the taps whose neighbours are all inside the frame four at a time, add() the others.
template <bool kNv12>
struct YuvSource {
  Plane luma, u, v;
  double chroma_right, chroma_bottom;
  // The points whose luma and chroma neighbours are all inside the frame: x in [0.5, right),
  // where chroma's coordinate (x + 0.5) / 2 - 0.5 is at least 0, and y in [0.5, bottom).
  double inner_right, inner_bottom;

  explicit YuvSource(const FrameView& f)
      : luma{f.planes[0], f.width, f.height, f.strides[0], 1},
        u{f.planes[1], (f.width + 1) / 2, (f.height + 1) / 2, f.strides[1], kNv12 ? 2 : 1},
        // NV12's V is the second of each chroma pair.
        v{kNv12 ? f.planes[1] : f.planes[2], u.width, u.height, kNv12 ? f.strides[1] : f.strides[2],
          kNv12 ? 2 : 1},
        chroma_right(u.width - 1),
        chroma_bottom(u.height - 1),
        inner_right(std::min(luma.width - 1.0, 2.0 * u.width - 1.5)),
        inner_bottom(std::min(luma.height - 1.0, 2.0 * u.height - 1.5)) {}

  void add(double x, double y, F4* sum) const {
    if (!luma.inside(x, y)) return;
    // Chroma sits between each 2 x 2 block of luma; at the frame's edge it is held.
    const double cx = std::clamp((x + 0.5) * 0.5 - 0.5, 0.0, chroma_right);
    const double cy = std::clamp((y + 0.5) * 0.5 - 0.5, 0.0, chroma_bottom);
    float s[3];
    luma.sample<1>(x, y, s);
    if constexpr (kNv12) {
      u.sample<2>(cx, cy, s + 1);
    } else {
      u.sample<1>(cx, cy, s + 1);
      v.sample<1>(cx, cy, s + 2);
    }
    F4 red{}, green{}, blue{};
    AddRgb(F4{} + s[0], F4{} + s[1], F4{} + s[2], F4{} + 1.0f, &red, &green, &blue);
    *sum += F4{red[0], green[0], blue[0], 0.0f};
  }

  // The same tap of four input pixels, at frame points (xs[k], ys[k]): their colours added to
  // lane k of `red`, `green` and `blue`. The lanes do the arithmetic of add() side by side.
  static constexpr bool kFourAtOnce = true;
  void add4(const double* xs, const double* ys, F4* red, F4* green, F4* blue) const {
    if (!Inner(xs, ys)) {
      for (int k = 0; k < 4; ++k) {
        F4 one{};
        add(xs[k], ys[k], &one);
        (*red)[k] += one[0];
        (*green)[k] += one[1];
        (*blue)[k] += one[2];
      }
      return;
    }
    const Lanes lanes = Gather(xs, ys);
    AddRgb(LaneLuma(lanes), LaneU(lanes), LaneV(lanes), F4{} + 1.0f, red, green, blue);
  }

 private:
  // Each lane's two luma pairs, and its two chroma pairs of U and V (NV12's U, V, U, V), with the
  // weights of the second pixels on the luma and the chroma grid.
  struct Lanes {
    U4 luma_top{}, luma_bottom{}, chroma_top{}, chroma_bottom{}, v_top{}, v_bottom{};
    F4 ax{}, ay{}, bx{}, by{};
  };

  bool Inner(const double* xs, const double* ys) const {
    bool inner = true;
    for (int k = 0; k < 4; ++k) {
      inner = inner && xs[k] >= 0.5 && ys[k] >= 0.5 && xs[k] < inner_right && ys[k] < inner_bottom;
    }
    return inner;
  }

  Lanes Gather(const double* xs, const double* ys) const {
    Lanes n;
    for (int k = 0; k < 4; ++k) {
      const double cx = (xs[k] + 0.5) * 0.5 - 0.5, cy = (ys[k] + 0.5) * 0.5 - 0.5;
      const int ix = static_cast<int>(xs[k]), iy = static_cast<int>(ys[k]);
      const int icx = static_cast<int>(cx), icy = static_cast<int>(cy);
      n.ax[k] = static_cast<float>(xs[k] - ix);
      n.ay[k] = static_cast<float>(ys[k] - iy);
      n.bx[k] = static_cast<float>(cx - icx);
      n.by[k] = static_cast<float>(cy - icy);
      const uint8_t* l = luma.data + static_cast<ptrdiff_t>(iy) * luma.stride + ix;
      n.luma_top[k] = Pair(l);
      n.luma_bottom[k] = Pair(l + luma.stride);
      const uint8_t* c = u.data + static_cast<ptrdiff_t>(icy) * u.stride + icx * u.channels;
      if constexpr (kNv12) {
        n.chroma_top[k] = Pair(c) | Pair(c + 2) << 16;
        n.chroma_bottom[k] = Pair(c + u.stride) | Pair(c + u.stride + 2) << 16;
      } else {
        const uint8_t* cv = v.data + static_cast<ptrdiff_t>(icy) * v.stride + icx;
        n.chroma_top[k] = Pair(c);
        n.chroma_bottom[k] = Pair(c + u.stride);
        n.v_top[k] = Pair(cv);
        n.v_bottom[k] = Pair(cv + v.stride);
      }
    }
    return n;
  }

  static F4 LaneLuma(const Lanes& n) {
    return Bilinear(LaneByte(n.luma_top, 0), LaneByte(n.luma_top, 1), LaneByte(n.luma_bottom, 0),
                    LaneByte(n.luma_bottom, 1), n.ax, n.ay);
  }
  static F4 LaneU(const Lanes& n) {
    // NV12's U is byte 0 of each pair of pairs, and the next pixel's byte 2.
    constexpr int kNext = kNv12 ? 2 : 1;
    return Bilinear(LaneByte(n.chroma_top, 0), LaneByte(n.chroma_top, kNext),
                    LaneByte(n.chroma_bottom, 0), LaneByte(n.chroma_bottom, kNext), n.bx, n.by);
  }
  static F4 LaneV(const Lanes& n) {
    if constexpr (kNv12) {
      return Bilinear(LaneByte(n.chroma_top, 1), LaneByte(n.chroma_top, 3),
                      LaneByte(n.chroma_bottom, 1), LaneByte(n.chroma_bottom, 3), n.bx, n.by);
    } else {
      return Bilinear(LaneByte(n.v_top, 0), LaneByte(n.v_top, 1), LaneByte(n.v_bottom, 0),
                      LaneByte(n.v_bottom, 1), n.bx, n.by);
    }
  }

  // Two neighbouring bytes, the first in the low byte.
  static uint32_t Pair(const uint8_t* p) { return p[0] | static_cast<uint32_t>(p[1]) << 8; }
};

// Whether a source also adds one tap of four input pixels at once.
template <class Source>
constexpr bool FourAtOnce() {
  if constexpr (requires { Source::kFourAtOnce; }) {
    return Source::kFourAtOnce;
  } else {
    return false;
  }
}

// The grid of a cut: the frame step of one input column along the region's x axis and of one
// input row along its y axis, and each tap's frame point in input pixel (0, 0), row by row.
struct Grid {
  struct Tap {
    double x, y;
  };
  double column_x, column_y, row_x, row_y;
  std::array<Tap, kMaxTaps * kMaxTaps> taps_of_pixel;
  size_t count;
  F4 mean;  // the share of each tap
  std::span<const Tap> taps() const { return {taps_of_pixel.data(), count}; }
};

Grid GridOf(const Region& region, int width, int height, int taps) {
  const double c = std::cos(static_cast<double>(region.angle));
  const double s = std::sin(static_cast<double>(region.angle));
  const double side = region.side;
  const double step_u = side / width, step_v = side / height;
  Grid g;
  g.column_x = c * step_u;
  g.column_y = s * step_u;
  g.row_x = -s * step_v;
  g.row_y = c * step_v;
  taps = std::clamp(taps, 1, kMaxTaps);
  g.count = static_cast<size_t>(taps) * taps;
  for (int ty = 0, i = 0; ty < taps; ++ty) {
    const double v = (ty + 0.5) / taps * step_v - side / 2;
    for (int tx = 0; tx < taps; ++tx) {
      const double u = (tx + 0.5) / taps * step_u - side / 2;
      g.taps_of_pixel[i++] = {region.cx + c * u - s * v, region.cy + s * u + c * v};
    }
  }
  // Exact for 1, 4 and 16 taps; within a unit of the last place of the quotient for 9.
  g.mean = F4{} + 1.0f / static_cast<float>(taps * taps);
  return g;
}

// Input pixels x to x + 3 of the row that starts at frame point (start_x, start_y), each in its
// own lane, into `out`.
template <class Source>
void CutFour(const Source& source, const Grid& grid, double start_x, double start_y, int x,
             float* out) {
  double at_x[4], at_y[4], xs[4], ys[4];
  for (int k = 0; k < 4; ++k) {
    at_x[k] = start_x + (x + k) * grid.column_x;
    at_y[k] = start_y + (x + k) * grid.column_y;
  }
  F4 red{}, green{}, blue{};
  for (const Grid::Tap& tap : grid.taps()) {
    for (int k = 0; k < 4; ++k) {
      xs[k] = tap.x + at_x[k];
      ys[k] = tap.y + at_y[k];
    }
    source.add4(xs, ys, &red, &green, &blue);
  }
  red *= grid.mean;
  green *= grid.mean;
  blue *= grid.mean;
  for (int k = 0; k < 4; ++k) {
    out[3 * k] = red[k];
    out[3 * k + 1] = green[k];
    out[3 * k + 2] = blue[k];
  }
}

// Input pixel x of the same row.
template <class Source>
void CutOne(const Source& source, const Grid& grid, double start_x, double start_y, int x,
            float* out) {
  const double at_x = start_x + x * grid.column_x, at_y = start_y + x * grid.column_y;
  F4 sum{};
  for (const Grid::Tap& tap : grid.taps()) source.add(tap.x + at_x, tap.y + at_y, &sum);
  sum *= grid.mean;
  for (int k = 0; k < 3; ++k) out[k] = sum[k];
}

template <class Source>
void CutOverGrid(const Source& source, const Region& region, float* out, int width, int height,
                 int taps) {
  const Grid grid = GridOf(region, width, height, taps);
  for (int y = 0; y < height; ++y) {
    const double start_x = y * grid.row_x, start_y = y * grid.row_y;
    int x = 0;
    if constexpr (FourAtOnce<Source>()) {
      for (; x + 4 <= width; x += 4, out += 12) CutFour(source, grid, start_x, start_y, x, out);
    }
    for (; x < width; ++x, out += 3) CutOne(source, grid, start_x, start_y, x, out);
  }
}

}  // namespace

void GridCut(const FrameView& frame, const Region& region, float* out, int width, int height,
             int taps) {
  switch (frame.order) {
    case PixelOrder::kRgb:
      CutOverGrid(PackedSource<3, false>(frame), region, out, width, height, taps);
      break;
    case PixelOrder::kRgba:
      CutOverGrid(PackedSource<4, false>(frame), region, out, width, height, taps);
      break;
    case PixelOrder::kBgra:
      CutOverGrid(PackedSource<4, true>(frame), region, out, width, height, taps);
      break;
    case PixelOrder::kNv12:
      CutOverGrid(YuvSource<true>(frame), region, out, width, height, taps);
      break;
    case PixelOrder::kI420:
      CutOverGrid(YuvSource<false>(frame), region, out, width, height, taps);
      break;
  }
}

}  // namespace nexo::networks::sampling
