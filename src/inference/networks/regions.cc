#include "inference/networks/regions.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace nexo::networks {
namespace {

// Four float lanes, one colour and a spare: the compiler's generic vectors, SSE2 on x86-64 and
// plain code elsewhere. Each lane does the arithmetic of one channel as the scalar code would.
typedef float F4 __attribute__((vector_size(16)));
typedef uint32_t U4 __attribute__((vector_size(16)));

// The four bytes at p as floats.
F4 Bytes4(const uint8_t* p) {
#if defined(__SSE2__)
  int32_t word;
  std::memcpy(&word, p, sizeof word);
  const __m128i zero = _mm_setzero_si128();
  const __m128i bytes = _mm_cvtsi32_si128(word);
  return _mm_cvtepi32_ps(_mm_unpacklo_epi16(_mm_unpacklo_epi8(bytes, zero), zero));
#else
  return F4{static_cast<float>(p[0]), static_cast<float>(p[1]), static_cast<float>(p[2]),
            static_cast<float>(p[3])};
#endif
}

// Each lane held to 0..255, without branches.
F4 Clamp255(F4 v) {
  const F4 zero{}, full = zero + 255.0f;
  const F4 floored = v < zero ? zero : v;
  return floored > full ? full : floored;
}

// BT.601 video range to RGB, clamped, lane by lane: each lane's Y, U and V to its red, green and
// blue, added at `weight` (1 for a tap inside the frame, 0 outside).
void AddRgb(F4 y, F4 u, F4 v, F4 weight, F4* red, F4* green, F4* blue) {
  const F4 c = 1.164383f * (y - 16.0f), d = u - 128.0f, e = v - 128.0f;
  *red += weight * Clamp255(c + 1.596027f * e);
  *green += weight * Clamp255(c - 0.391762f * d - 0.812968f * e);
  *blue += weight * Clamp255(c + 2.017232f * d);
}

// The two pixels either side of coordinate `at` of a line of `size` pixels, held at its ends, and
// the weight of the second.
struct Span {
  int first, second;
  float weight;
};

// The floor of a coordinate inside a frame.
int Floor(double at) {
  const int i = static_cast<int>(at);
  return i - (static_cast<double>(i) > at);
}

Span SpanAt(double at, int size) {
  const int i = Floor(at);
  return {std::clamp(i, 0, size - 1), std::min(i + 1, size - 1),
          static_cast<float>(at - static_cast<double>(i))};
}

// Bilinear samples of one byte plane of `channels` interleaved channels, in its pixel-centre
// coordinates.
struct Plane {
  const uint8_t* data;
  int width, height, stride, channels;

  bool inside(double x, double y) const {
    return x >= -0.5 && y >= -0.5 && x <= width - 0.5 && y <= height - 0.5;
  }

  template <int kCount>
  void sample(double x, double y, float* out) const {
    const Span sx = SpanAt(x, width), sy = SpanAt(y, height);
    const uint8_t* r0 = data + static_cast<ptrdiff_t>(sy.first) * stride;
    const uint8_t* r1 = data + static_cast<ptrdiff_t>(sy.second) * stride;
    const int a = sx.first * channels, b = sx.second * channels;
    for (int c = 0; c < kCount; ++c) {
      const float top = r0[a + c] + sx.weight * (r0[b + c] - r0[a + c]);
      const float bottom = r1[a + c] + sx.weight * (r1[b + c] - r1[a + c]);
      out[c] = top + sy.weight * (bottom - top);
    }
  }
};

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
      // Inside: the four neighbours, all channels at once.
      const F4 ax = F4{} + static_cast<float>(x - ix), ay = F4{} + static_cast<float>(y - iy);
      const uint8_t* p = plane.data + static_cast<ptrdiff_t>(iy) * plane.stride + ix * kChannels;
      const F4 p00 = Bytes4(p), p01 = Bytes4(p + kChannels);
      const F4 p10 = Bytes4(p + plane.stride), p11 = Bytes4(p + plane.stride + kChannels);
      const F4 top = p00 + ax * (p01 - p00), bottom = p10 + ax * (p11 - p10);
      const F4 v = top + ay * (bottom - top);
      *sum += kBgr ? F4{v[2], v[1], v[0], 0.0f} : v;
      return;
    }
    float v[3];
    plane.sample<3>(x, y, v);
    *sum += kBgr ? F4{v[2], v[1], v[0], 0.0f} : F4{v[0], v[1], v[2], 0.0f};
  }
};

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
    bool inner = true;
    for (int k = 0; k < 4; ++k) {
      inner = inner && xs[k] >= 0.5 && ys[k] >= 0.5 && xs[k] < inner_right && ys[k] < inner_bottom;
    }
    if (!inner) {
      for (int k = 0; k < 4; ++k) {
        F4 one{};
        add(xs[k], ys[k], &one);
        (*red)[k] += one[0];
        (*green)[k] += one[1];
        (*blue)[k] += one[2];
      }
      return;
    }
    // Each lane's two luma pairs, and its two chroma pairs of U and V (NV12's U, V, U, V).
    U4 luma_top{}, luma_bottom{}, chroma_top{}, chroma_bottom{}, v_top{}, v_bottom{};
    F4 ax{}, ay{}, bx{}, by{};
    for (int k = 0; k < 4; ++k) {
      const double cx = (xs[k] + 0.5) * 0.5 - 0.5, cy = (ys[k] + 0.5) * 0.5 - 0.5;
      const int ix = static_cast<int>(xs[k]), iy = static_cast<int>(ys[k]);
      const int icx = static_cast<int>(cx), icy = static_cast<int>(cy);
      ax[k] = static_cast<float>(xs[k] - ix);
      ay[k] = static_cast<float>(ys[k] - iy);
      bx[k] = static_cast<float>(cx - icx);
      by[k] = static_cast<float>(cy - icy);
      const uint8_t* l = luma.data + static_cast<ptrdiff_t>(iy) * luma.stride + ix;
      luma_top[k] = Pair(l);
      luma_bottom[k] = Pair(l + luma.stride);
      const uint8_t* c = u.data + static_cast<ptrdiff_t>(icy) * u.stride + icx * u.channels;
      if constexpr (kNv12) {
        chroma_top[k] = Pair(c) | Pair(c + 2) << 16;
        chroma_bottom[k] = Pair(c + u.stride) | Pair(c + u.stride + 2) << 16;
      } else {
        const uint8_t* cv = v.data + static_cast<ptrdiff_t>(icy) * v.stride + icx;
        chroma_top[k] = Pair(c);
        chroma_bottom[k] = Pair(c + u.stride);
        v_top[k] = Pair(cv);
        v_bottom[k] = Pair(cv + v.stride);
      }
    }
    // Byte `at` of each lane as floats.
    const auto byte = [](U4 word, int at) {
      return __builtin_convertvector((word >> (8 * at)) & 0xff, F4);
    };
    const auto bilinear = [](F4 p00, F4 p01, F4 p10, F4 p11, F4 wx, F4 wy) {
      const F4 top = p00 + wx * (p01 - p00), bottom = p10 + wx * (p11 - p10);
      return top + wy * (bottom - top);
    };
    const F4 y = bilinear(byte(luma_top, 0), byte(luma_top, 1), byte(luma_bottom, 0),
                          byte(luma_bottom, 1), ax, ay);
    F4 cu, cv;
    if constexpr (kNv12) {
      cu = bilinear(byte(chroma_top, 0), byte(chroma_top, 2), byte(chroma_bottom, 0),
                    byte(chroma_bottom, 2), bx, by);
      cv = bilinear(byte(chroma_top, 1), byte(chroma_top, 3), byte(chroma_bottom, 1),
                    byte(chroma_bottom, 3), bx, by);
    } else {
      cu = bilinear(byte(chroma_top, 0), byte(chroma_top, 1), byte(chroma_bottom, 0),
                    byte(chroma_bottom, 1), bx, by);
      cv = bilinear(byte(v_top, 0), byte(v_top, 1), byte(v_bottom, 0), byte(v_bottom, 1), bx, by);
    }
    AddRgb(y, cu, cv, F4{} + 1.0f, red, green, blue);
  }

 private:
  // Two neighbouring bytes, the first in the low byte.
  static uint32_t Pair(const uint8_t* p) { return p[0] | static_cast<uint32_t>(p[1]) << 8; }
};

// A region over a grid of taps x taps bilinear samples per input pixel, averaged: the frame point
// of each input pixel walked along the region's turned axes, its taps at fixed offsets from it.
inline constexpr int kMaxTaps = 4;

// Whether a source also adds one tap of four input pixels at once.
template <class Source>
constexpr bool FourAtOnce() {
  if constexpr (requires { Source::kFourAtOnce; }) {
    return Source::kFourAtOnce;
  } else {
    return false;
  }
}

template <class Source>
void GridCut(const Source& source, const Region& region, float* out, int width, int height,
             int taps) {
  const double c = std::cos(static_cast<double>(region.angle));
  const double s = std::sin(static_cast<double>(region.angle));
  const double side = region.side;
  const double step_u = side / width, step_v = side / height;
  // One input column along the region's x axis, one input row along its y axis, in the frame.
  const double column_x = c * step_u, column_y = s * step_u;
  const double row_x = -s * step_v, row_y = c * step_v;
  // Each tap's frame point in input pixel (0, 0), row by row.
  struct Tap {
    double x, y;
  };
  taps = std::clamp(taps, 1, kMaxTaps);
  std::array<Tap, kMaxTaps * kMaxTaps> taps_of_pixel;
  const std::span<const Tap> grid(taps_of_pixel.data(), static_cast<size_t>(taps) * taps);
  for (int ty = 0, i = 0; ty < taps; ++ty) {
    const double v = (ty + 0.5) / taps * step_v - side / 2;
    for (int tx = 0; tx < taps; ++tx) {
      const double u = (tx + 0.5) / taps * step_u - side / 2;
      taps_of_pixel[i++] = {region.cx + c * u - s * v, region.cy + s * u + c * v};
    }
  }
  // Exact for 1, 4 and 16 taps; within a unit of the last place of the quotient for 9.
  const F4 mean = F4{} + 1.0f / static_cast<float>(taps * taps);
  for (int y = 0; y < height; ++y) {
    const double start_x = y * row_x, start_y = y * row_y;
    int x = 0;
    if constexpr (FourAtOnce<Source>()) {
      // Four input pixels side by side, each in its own lane.
      for (; x + 4 <= width; x += 4, out += 12) {
        double at_x[4], at_y[4], xs[4], ys[4];
        for (int k = 0; k < 4; ++k) {
          at_x[k] = start_x + (x + k) * column_x;
          at_y[k] = start_y + (x + k) * column_y;
        }
        F4 red{}, green{}, blue{};
        for (const Tap& tap : grid) {
          for (int k = 0; k < 4; ++k) {
            xs[k] = tap.x + at_x[k];
            ys[k] = tap.y + at_y[k];
          }
          source.add4(xs, ys, &red, &green, &blue);
        }
        red *= mean;
        green *= mean;
        blue *= mean;
        for (int k = 0; k < 4; ++k) {
          out[3 * k] = red[k];
          out[3 * k + 1] = green[k];
          out[3 * k + 2] = blue[k];
        }
      }
    }
    for (; x < width; ++x, out += 3) {
      const double at_x = start_x + x * column_x, at_y = start_y + x * column_y;
      F4 sum{};
      for (const Tap& tap : grid) source.add(tap.x + at_x, tap.y + at_y, &sum);
      sum *= mean;
      for (int k = 0; k < 3; ++k) out[k] = sum[k];
    }
  }
}

// An upright region of an NV12 or I420 frame, sampled as GridCut samples it, each tap converted:
// the taps of an upright grid lie on a few frame columns and rows, so each frame row that a tap
// reads is sampled once at every tap's columns (luma and chroma each on their own grid), and each
// input row then mixes two such rows per tap row and converts its taps in contiguous runs.
using AxisTap = CutScratch::AxisTap;

// The tap of each of `count` input lines times `taps` taps along an axis of `size` luma pixels,
// the first line's first tap at `first` + step / taps / 2, on the luma and the chroma grid.
void AxisTaps(double first, double step, int count, int taps, int size, AxisTap* luma,
              AxisTap* chroma) {
  const int chroma_size = (size + 1) / 2;
  for (int line = 0, j = 0; line < count; ++line) {
    for (int t = 0; t < taps; ++t, ++j) {
      const double at = first + (t + 0.5) / taps * step + line * step;
      luma[j] = chroma[j] = AxisTap{};
      if (!(at >= -0.5 && at <= size - 0.5)) continue;
      const Span s = SpanAt(at, size);
      luma[j] = {s.first, s.second, s.weight, 1.0f};
      const Span c =
          SpanAt(std::clamp((at + 0.5) * 0.5 - 0.5, 0.0, chroma_size - 1.0), chroma_size);
      chroma[j] = {c.first, c.second, c.weight, 1.0f};
    }
  }
}

// Frame rows sampled at every column tap, kept while the input rows after may read them again:
// the rows an input row reads never lie above those of the input row before.
class SampledRows {
 public:
  SampledRows(std::vector<float>& memory, std::vector<int>& rows, int values, int planes)
      : memory_(memory), rows_(rows), values_(values), planes_(planes) {
    memory_.resize(static_cast<size_t>(kSlots) * values_ * planes_);
    rows_.assign(kSlots, -1);
  }

  // Frame row `row` of each plane sampled at the column taps, planes after each other; computed
  // by `sample(row, out)` unless held. The row of `keep` stays held.
  template <class Sample>
  const float* at(int row, const float* keep, const Sample& sample) {
    for (int k = 0; k < kSlots; ++k) {
      if (rows_[k] == row) return slot_memory(k);
    }
    // An empty slot, or else that of the topmost row: the one least likely to be read again.
    int slot = -1;
    for (int k = 0; k < kSlots; ++k) {
      if (slot_memory(k) != keep && (slot < 0 || rows_[k] < rows_[slot])) slot = k;
    }
    rows_[slot] = row;
    sample(row, slot_memory(slot));
    return slot_memory(slot);
  }

 private:
  // Each input row reads at most two frame rows per tap row.
  static constexpr int kSlots = 2 * kMaxTaps + 2;
  float* slot_memory(int k) {
    return memory_.data() + static_cast<ptrdiff_t>(k) * values_ * planes_;
  }

  std::vector<float>& memory_;
  std::vector<int>& rows_;
  int values_, planes_;
};

// The `count` bytes of a row as floats, in `values`.
const float* RowValues(const uint8_t* row, int count, std::vector<float>& values) {
  values.resize(static_cast<size_t>(count));
  float* v = values.data();
  for (int i = 0; i < count; ++i) v[i] = row[i];
  return v;
}

// A row's values `spacing` apart (from `offset`) sampled at the column taps.
void SampleRow(const float* row, int spacing, int offset, std::span<const AxisTap> columns,
               float* out) {
  for (const AxisTap& t : columns) {
    const float a = row[t.first * spacing + offset], b = row[t.second * spacing + offset];
    *out++ = a + t.weight * (b - a);
  }
}

// Four floats at p, which need not be aligned.
F4 Load4(const float* p) {
  F4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

void Store4(float* p, F4 v) { std::memcpy(p, &v, sizeof v); }

void UprightYuvCut(const FrameView& frame, const Region& region, float* out, int width, int height,
                   int taps, CutScratch& scratch) {
  const bool nv12 = frame.order == PixelOrder::kNv12;
  taps = std::clamp(taps, 1, kMaxTaps);
  const double side = region.side;
  // The column taps of an input row, input column by column, and after them to a multiple of four
  // taps outside the frame, so that every run is whole.
  const int n = width * taps, padded = (n + 3) / 4 * 4;
  scratch.axis_taps.resize(2 * static_cast<size_t>(padded) +
                           2 * static_cast<size_t>(height) * taps);
  AxisTap* luma_columns = scratch.axis_taps.data();
  AxisTap* chroma_columns = luma_columns + padded;
  AxisTap* luma_rows = chroma_columns + padded;
  AxisTap* chroma_rows = luma_rows + static_cast<ptrdiff_t>(height) * taps;
  AxisTaps(region.cx - side / 2, side / width, width, taps, frame.width, luma_columns,
           chroma_columns);
  std::fill(luma_columns + n, luma_columns + padded, AxisTap{});
  std::fill(chroma_columns + n, chroma_columns + padded, AxisTap{});
  AxisTaps(region.cy - side / 2, side / height, height, taps, frame.height, luma_rows, chroma_rows);
  const std::span<const AxisTap> luma_taps(luma_columns, static_cast<size_t>(padded));
  const std::span<const AxisTap> chroma_taps(chroma_columns, static_cast<size_t>(padded));
  SampledRows luma(scratch.luma_rows, scratch.luma_row_of_slot, padded, 1);
  SampledRows chroma(scratch.chroma_rows, scratch.chroma_row_of_slot, padded, 2);
  const int chroma_width = (frame.width + 1) / 2;
  std::vector<float>& values = scratch.row_values;
  const auto sample_luma = [&](int row, float* o) {
    const uint8_t* bytes = frame.planes[0] + static_cast<ptrdiff_t>(row) * frame.strides[0];
    SampleRow(RowValues(bytes, frame.width, values), 1, 0, luma_taps, o);
  };
  const auto sample_chroma = [&](int row, float* o) {
    const uint8_t* u = frame.planes[1] + static_cast<ptrdiff_t>(row) * frame.strides[1];
    if (nv12) {
      const float* pairs = RowValues(u, 2 * chroma_width, values);
      SampleRow(pairs, 2, 0, chroma_taps, o);
      SampleRow(pairs, 2, 1, chroma_taps, o + padded);
      return;
    }
    const uint8_t* v = frame.planes[2] + static_cast<ptrdiff_t>(row) * frame.strides[2];
    SampleRow(RowValues(u, chroma_width, values), 1, 0, chroma_taps, o);
    SampleRow(RowValues(v, chroma_width, values), 1, 0, chroma_taps, o + padded);
  };
  // Whether each column tap is inside the frame, and its colour summed over the tap rows, red,
  // green and blue runs.
  scratch.tap_sums.resize(4 * static_cast<size_t>(padded));
  float* inside = scratch.tap_sums.data();
  float* red = inside + padded;
  float* green = red + padded;
  float* blue = green + padded;
  for (int j = 0; j < padded; ++j) inside[j] = luma_columns[j].inside;
  const F4 zero{};
  const float mean = 1.0f / static_cast<float>(taps * taps);
  for (int y = 0; y < height; ++y) {
    std::fill(red, red + 3 * static_cast<ptrdiff_t>(padded), 0.0f);
    for (int ty = 0; ty < taps; ++ty) {
      const AxisTap& lr = luma_rows[static_cast<ptrdiff_t>(y) * taps + ty];
      const AxisTap& cr = chroma_rows[static_cast<ptrdiff_t>(y) * taps + ty];
      if (lr.inside == 0.0f) continue;
      const float* l0 = luma.at(lr.first, nullptr, sample_luma);
      const float* l1 = luma.at(lr.second, l0, sample_luma);
      const float* c0 = chroma.at(cr.first, nullptr, sample_chroma);
      const float* c1 = chroma.at(cr.second, c0, sample_chroma);
      const F4 a = zero + lr.weight, b = zero + cr.weight;
      for (int j = 0; j < padded; j += 4) {
        const F4 top = Load4(l0 + j), u0 = Load4(c0 + j), v0 = Load4(c0 + padded + j);
        const F4 luma_value = top + a * (Load4(l1 + j) - top);
        const F4 u = u0 + b * (Load4(c1 + j) - u0);
        const F4 v = v0 + b * (Load4(c1 + padded + j) - v0);
        F4 r = Load4(red + j), g = Load4(green + j), bl = Load4(blue + j);
        AddRgb(luma_value, u, v, Load4(inside + j), &r, &g, &bl);
        Store4(red + j, r);
        Store4(green + j, g);
        Store4(blue + j, bl);
      }
    }
    for (int x = 0; x < width; ++x, out += 3) {
      float sum[3] = {0.0f, 0.0f, 0.0f};
      for (int t = x * taps; t < (x + 1) * taps; ++t) {
        sum[0] += red[t];
        sum[1] += green[t];
        sum[2] += blue[t];
      }
      for (int k = 0; k < 3; ++k) out[k] = sum[k] * mean;
    }
  }
}

// Pixel centres i with a <= i < b: [first, last). Bounds far beyond any frame are held there,
// which keeps the conversion to int defined.
void CentresWithin(float a, float b, int* first, int* last) {
  constexpr float kFar = 1e9f;
  *first = static_cast<int>(std::ceil(std::clamp(a, -kFar, kFar)));
  *last = std::max(*first, static_cast<int>(std::ceil(std::clamp(b, -kFar, kFar))));
}

// Each of `count` input columns from `left`, `step` frame pixels wide: its frame columns inside a
// frame `frame_width` wide, [first_column, last_column), and its footprint's width, which counts
// those outside the frame as black.
void ColumnFootprints(float left, float step, int count, int frame_width, CutScratch& scratch) {
  scratch.first_column.resize(static_cast<size_t>(count));
  scratch.last_column.resize(static_cast<size_t>(count));
  scratch.footprint_width.resize(static_cast<size_t>(count));
  for (int x = 0; x < count; ++x) {
    int& first = scratch.first_column[x];
    int& last = scratch.last_column[x];
    CentresWithin(left + x * step, left + (x + 1) * step, &first, &last);
    scratch.footprint_width[x] = last - first;
    first = std::clamp(first, 0, frame_width);
    last = std::clamp(last, 0, frame_width);
  }
}

// An upright region of a packed frame, each input pixel the mean of the frame pixels whose centres
// its footprint holds (those outside the frame black): for each input row, the columns of its
// frame rows summed once, then each input pixel's columns.
void AreaCut(const FrameView& frame, const Region& region, float* out, int width, int height,
             CutScratch& scratch) {
  const int channels = frame.order == PixelOrder::kRgb ? 3 : 4;
  const int red = frame.order == PixelOrder::kBgra ? 2 : 0, blue = 2 - red;
  const float step_u = region.side / static_cast<float>(width);
  const float step_v = region.side / static_cast<float>(height);
  const float left = region.cx - region.side / 2, top = region.cy - region.side / 2;
  std::vector<int>& x0 = scratch.first_column;
  std::vector<int>& x1 = scratch.last_column;
  std::vector<int>& wide = scratch.footprint_width;
  ColumnFootprints(left, step_u, width, frame.width, scratch);
  // The frame columns that any input pixel holds, and their sums down the current footprint rows.
  const ptrdiff_t begin = static_cast<ptrdiff_t>(x0.front()) * channels;
  const ptrdiff_t end = std::max(begin, static_cast<ptrdiff_t>(x1.back()) * channels);
  std::vector<uint32_t>& columns = scratch.column_sums;
  columns.resize(static_cast<size_t>(frame.width) * channels);
  for (int y = 0; y < height; ++y) {
    int y0, y1;
    CentresWithin(top + y * step_v, top + (y + 1) * step_v, &y0, &y1);
    const int n_rows = y1 - y0;
    std::fill(columns.begin() + begin, columns.begin() + end, 0u);
    for (int fy = std::max(y0, 0); fy < std::min(y1, frame.height); ++fy) {
      const uint8_t* row = frame.planes[0] + static_cast<ptrdiff_t>(fy) * frame.strides[0];
      uint32_t* column = columns.data();
      for (ptrdiff_t i = begin; i < end; ++i) column[i] += row[i];
    }
    for (int x = 0; x < width; ++x, out += 3) {
      uint64_t sum[3] = {0, 0, 0};
      for (const uint32_t *p = columns.data() + static_cast<ptrdiff_t>(x0[x]) * channels,
                          *last = columns.data() + static_cast<ptrdiff_t>(x1[x]) * channels;
           p < last; p += channels) {
        sum[0] += p[0];
        sum[1] += p[1];
        sum[2] += p[2];
      }
      const float n = static_cast<float>(std::max<int64_t>(1, int64_t{wide[x]} * n_rows));
      out[0] = static_cast<float>(sum[red]) / n;
      out[1] = static_cast<float>(sum[1]) / n;
      out[2] = static_cast<float>(sum[blue]) / n;
    }
  }
}

// The clamped pixel range [first, last) of the chroma samples whose centres (luma 2 k + 0.5) lie
// in luma footprint [a, b); when none does, the one nearest to the footprint's luma pixels
// [luma_first, luma_last), if it has any.
void ChromaWithin(float a, float b, int luma_first, int luma_last, int chroma_size, int* first,
                  int* last) {
  CentresWithin((a - 0.5f) / 2, (b - 0.5f) / 2, first, last);
  *first = std::clamp(*first, 0, chroma_size);
  *last = std::clamp(*last, 0, chroma_size);
  if (*first == *last && luma_first < luma_last) {
    *first = std::clamp((luma_first + luma_last - 1) / 4, 0, chroma_size - 1);
    *last = *first + 1;
  }
}

// An upright region of an NV12 or I420 frame over footprints, as AreaCut cuts a packed one: each
// input pixel converts the means of the luma and of the chroma samples whose centres its footprint
// holds inside the frame, and takes the share of the footprint inside the frame (the rest black).
// The conversion is affine but for its clamp, so this is the mean of the pixels' colours wherever
// no pixel is clamped, at the cost of summing the planes' bytes once.
void YuvAreaCut(const FrameView& frame, const Region& region, float* out, int width, int height,
                CutScratch& scratch) {
  const bool nv12 = frame.order == PixelOrder::kNv12;
  const int chroma_width = (frame.width + 1) / 2, chroma_height = (frame.height + 1) / 2;
  const float step_u = region.side / static_cast<float>(width);
  const float step_v = region.side / static_cast<float>(height);
  const float left = region.cx - region.side / 2, top = region.cy - region.side / 2;
  // Per input column its luma footprint, then its chroma columns.
  ColumnFootprints(left, step_u, width, frame.width, scratch);
  std::vector<int>& x0 = scratch.first_column;
  std::vector<int>& x1 = scratch.last_column;
  std::vector<int>& wide = scratch.footprint_width;
  x0.resize(2 * static_cast<size_t>(width));
  x1.resize(2 * static_cast<size_t>(width));
  int* c0 = x0.data() + width;
  int* c1 = x1.data() + width;
  for (int x = 0; x < width; ++x) {
    ChromaWithin(left + x * step_u, left + (x + 1) * step_u, x0[x], x1[x], chroma_width, &c0[x],
                 &c1[x]);
  }
  // The luma columns' sums down the footprint's rows, and the chroma's (U, V pairs).
  std::vector<uint32_t>& sums = scratch.column_sums;
  sums.resize(static_cast<size_t>(frame.width) + 2 * static_cast<size_t>(chroma_width));
  uint32_t* luma = sums.data();
  uint32_t* chroma = luma + frame.width;
  const int luma_begin = x0[0], luma_end = std::max(luma_begin, x1[width - 1]);
  const int chroma_begin = *std::min_element(c0, c0 + width);
  const int chroma_end = std::max(chroma_begin, *std::max_element(c1, c1 + width));
  const F4 zero{};
  for (int y = 0; y < height; ++y) {
    const float a = top + y * step_v, b = top + (y + 1) * step_v;
    int y0, y1, cy0, cy1;
    CentresWithin(a, b, &y0, &y1);
    const int rows = y1 - y0;
    y0 = std::clamp(y0, 0, frame.height);
    y1 = std::clamp(y1, 0, frame.height);
    ChromaWithin(a, b, y0, y1, chroma_height, &cy0, &cy1);
    std::fill(luma + luma_begin, luma + luma_end, 0u);
    std::fill(chroma + 2 * chroma_begin, chroma + 2 * chroma_end, 0u);
    for (int fy = y0; fy < y1; ++fy) {
      const uint8_t* row = frame.planes[0] + static_cast<ptrdiff_t>(fy) * frame.strides[0];
      for (int i = luma_begin; i < luma_end; ++i) luma[i] += row[i];
    }
    for (int fy = cy0; fy < cy1; ++fy) {
      const uint8_t* u = frame.planes[1] + static_cast<ptrdiff_t>(fy) * frame.strides[1];
      if (nv12) {
        for (int i = 2 * chroma_begin; i < 2 * chroma_end; ++i) chroma[i] += u[i];
        continue;
      }
      const uint8_t* v = frame.planes[2] + static_cast<ptrdiff_t>(fy) * frame.strides[2];
      for (int i = chroma_begin; i < chroma_end; ++i) {
        chroma[2 * i] += u[i];
        chroma[2 * i + 1] += v[i];
      }
    }
    for (int x = 0; x < width; ++x, out += 3) {
      const int64_t inside = int64_t{x1[x] - x0[x]} * (y1 - y0);
      const int64_t samples = int64_t{c1[x] - c0[x]} * (cy1 - cy0);
      if (inside <= 0 || samples <= 0) {
        out[0] = out[1] = out[2] = 0.0f;
        continue;
      }
      uint64_t sum_y = 0, sum_u = 0, sum_v = 0;
      for (int i = x0[x]; i < x1[x]; ++i) sum_y += luma[i];
      for (int i = c0[x]; i < c1[x]; ++i) {
        sum_u += chroma[2 * i];
        sum_v += chroma[2 * i + 1];
      }
      const float share = static_cast<float>(inside) /
                          static_cast<float>(std::max<int64_t>(1, int64_t{wide[x]} * rows));
      F4 r{}, g{}, bl{};
      AddRgb(zero + static_cast<float>(sum_y) / static_cast<float>(inside),
             zero + static_cast<float>(sum_u) / static_cast<float>(samples),
             zero + static_cast<float>(sum_v) / static_cast<float>(samples), zero + share, &r, &g,
             &bl);
      out[0] = r[0];
      out[1] = g[0];
      out[2] = bl[0];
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
  if (ratio > 2.0f && region.angle == 0.0f) {
    CutScratch own;
    if (packed) {
      AreaCut(frame, region, input.data(), width, height, scratch != nullptr ? *scratch : own);
    } else {
      YuvAreaCut(frame, region, input.data(), width, height, scratch != nullptr ? *scratch : own);
    }
    return true;
  }
  // Clamped as a float: a region from a network's outputs may be far larger than any frame.
  const int taps = static_cast<int>(std::clamp(std::ceil(ratio / 2.0f), 1.0f, 4.0f));
  float* out = input.data();
  if (region.angle == 0.0f && !packed) {
    CutScratch own;
    UprightYuvCut(frame, region, out, width, height, taps, scratch != nullptr ? *scratch : own);
    return true;
  }
  switch (frame.order) {
    case PixelOrder::kRgb:
      GridCut(PackedSource<3, false>(frame), region, out, width, height, taps);
      break;
    case PixelOrder::kRgba:
      GridCut(PackedSource<4, false>(frame), region, out, width, height, taps);
      break;
    case PixelOrder::kBgra:
      GridCut(PackedSource<4, true>(frame), region, out, width, height, taps);
      break;
    case PixelOrder::kNv12:
      GridCut(YuvSource<true>(frame), region, out, width, height, taps);
      break;
    case PixelOrder::kI420:
      GridCut(YuvSource<false>(frame), region, out, width, height, taps);
      break;
  }
  return true;
}

}  // namespace nexo::networks
