// The bodies of the toolkit's row kernels, included once by each instruction-set level. Integer
// arithmetic follows the fixed-point formulas exactly; floating-point sums keep their order.
// Only the files of toolkit/levels and kernels.cc include it.
#pragma once

#include <cstdint>
#include <cstring>

#include "inference/aai/toolkit/kernels.h"

namespace aai {

// 2^(i / 64) / 103.4086474621308, correctly rounded; built once.
const double* ExpTable();

namespace bodies {
// Internal linkage: each level compiles its own copy with its own instruction set.
namespace {

uint8_t Clamp255(int32_t v) { return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }

// Each chroma sample colours two neighbouring pixels, six output bytes per pair. An odd last
// column is left to the caller.
void I420ToBgrRow(const uint8_t* y, const uint8_t* u, const uint8_t* v, uint8_t* bgr,
                  int32_t pairs) {
  for (int32_t i = 0; i < pairs; ++i) {
    const int32_t du = u[i] - 128;
    const int32_t dv = v[i] - 128;
    const int32_t blue = 16531 * du;
    const int32_t green = -6660 * dv - 3203 * du;
    const int32_t red = 13074 * dv;
    for (int32_t j = 0; j < 2; ++j) {
      // With neutral chroma, y = 16 gives 4096 >> 13 = 0 and y = 235 gives 255. Luma or chroma
      // beyond the nominal range can leave 0..255, hence the clamps.
      const int32_t c = 9535 * y[2 * i + j] - 148464;
      uint8_t* out = bgr + 6 * i + 3 * j;
      out[0] = Clamp255((c + blue) >> 13);
      out[1] = Clamp255((c + green) >> 13);
      out[2] = Clamp255((c + red) >> 13);
    }
  }
}

// Uses the same weights as the 4:4:4 conversion. They add up to 28147, which keeps the result
// within 16..235 without a clamp; a gray of 100 gives 86 + 16 = 102.
uint8_t LumaOf(const uint8_t* p) {
  return static_cast<uint8_t>(((3211 * p[0] + 16515 * p[1] + 8421 * p[2] + 16384) >> 15) + 16);
}

void BgrToI420Rows(const uint8_t* bgr0, const uint8_t* bgr1, uint8_t* y0, uint8_t* y1, uint8_t* u,
                   uint8_t* v, int32_t pairs) {
  for (int32_t i = 0; i < 2 * pairs; ++i) {
    y0[i] = LumaOf(bgr0 + 3 * i);
    y1[i] = LumaOf(bgr1 + 3 * i);
  }
  for (int32_t i = 0; i < pairs; ++i) {
    const uint8_t* a = bgr0 + 6 * i;
    const uint8_t* b = bgr1 + 6 * i;
    // The four pixels of a 2 x 2 block are averaged and rounded per channel before the chroma
    // formula; computing chroma per pixel and averaging afterwards would give other values.
    // Samples 10, 11, 12, 14 give 49 >> 2 = 12.
    const int32_t bm = (a[0] + a[3] + b[0] + b[3] + 2) >> 2;
    const int32_t gm = (a[1] + a[4] + b[1] + b[4] + 2) >> 2;
    const int32_t rm = (a[2] + a[5] + b[2] + b[5] + 2) >> 2;
    u[i] = static_cast<uint8_t>(((14385 * bm - 4850 * rm - 9535 * gm + 16384) >> 15) + 128);
    v[i] = static_cast<uint8_t>(((14385 * rm - 12059 * gm - 2327 * bm + 16384) >> 15) + 128);
  }
}

// Halves two rows into one. The count is in output values, not pixels, so each source row must
// hold twice as many.
void Mean2Row(const uint8_t* row0, const uint8_t* row1, uint8_t* out, int32_t count,
              int32_t channels) {
  if (channels == 1) {
    for (int32_t i = 0; i < count; ++i) {
      out[i] = static_cast<uint8_t>(
          (row0[2 * i] + row0[2 * i + 1] + row1[2 * i] + row1[2 * i + 1] + 2) >> 2);
    }
    return;
  }
  // Interleaved pixels: value k of output pixel x averages value k of source pixels 2x, 2x + 1.
  const int32_t pixels = count / channels;
  for (int32_t x = 0; x < pixels; ++x) {
    for (int32_t k = 0; k < channels; ++k) {
      // For three channels, x = 1 and k = 2 this is 8, so values 8 and 11 of both rows make output
      // value 5.
      const int32_t s = 2 * x * channels + k;
      out[x * channels + k] = static_cast<uint8_t>(
          (row0[s] + row0[s + channels] + row1[s] + row1[s + channels] + 2) >> 2);
    }
  }
}

// Weights are in units of 1/2048, and each row is rounded to an integer before the vertical blend,
// so the order of the passes affects the last bit. Samples 10 and 20 with wx = 512 give 26624 >>
// 11 = 13. Weights within 0..2048 keep the result in byte range, which the cast relies on.
void Bilinear11Row(const uint8_t* top, const uint8_t* bottom, const int32_t* off0,
                   const int32_t* off1, const int32_t* wx, int32_t wy, uint8_t* out,
                   int32_t count) {
  for (int32_t i = 0; i < count; ++i) {
    const int32_t t0 = top[off0[i]];
    const int32_t b0 = bottom[off0[i]];
    const int32_t t = (t0 * 2048 + wx[i] * (top[off1[i]] - t0) + 1024) >> 11;
    const int32_t b = (b0 * 2048 + wx[i] * (bottom[off1[i]] - b0) + 1024) >> 11;
    out[i] = static_cast<uint8_t>((t * 2048 + (b - t) * wy + 1024) >> 11);
  }
}

// The shift takes off the scales of both passes, so row values times weights must carry a factor
// of 2^22 in total. Rows of 100 * 2048 and 200 * 2048 with b0 = b1 = 1024 give 150. There is no
// clamp.
void Bilinear22Vertical(const int32_t* row0, const int32_t* row1, int32_t b0, int32_t b1,
                        uint8_t* out, int32_t count) {
  for (int32_t i = 0; i < count; ++i) {
    out[i] = static_cast<uint8_t>((b0 * row0[i] + b1 * row1[i] + (1 << 21)) >> 22);
  }
}

template <typename T, int kCols>
void GemmTile(const T* a_panel, const T* b_panel, int64_t depth, T* sums) {
  // Sums start at zero and grow in inner order, so a depth of zero yields zeros. The result is a
  // full row-major tile; alpha, beta and the cutting of edges are left to the caller.
  T acc[kTileRows][kCols] = {};
  for (int64_t p = 0; p < depth; ++p) {
    const T* a = a_panel + p * kTileRows;
    const T* b = b_panel + p * kCols;
    for (int r = 0; r < kTileRows; ++r) {
      for (int c = 0; c < kCols; ++c) acc[r][c] += a[r] * b[c];
    }
  }
  std::memcpy(sums, acc, sizeof(acc));
}

// e^x by a 64-entry table and a degree-5 polynomial: k = round(x 64 / ln 2) ties to even, the
// scale 2^(k >> 6) built from its exponent bits without subnormals.
double ExpOne(double x, const double* table) {
  uint64_t bits = 0;
  std::memcpy(&bits, &x, sizeof(bits));
  const uint64_t exponent = (bits >> 52) & 0x7ff;
  double t = 0;
  // True for |x| < 2048. Larger magnitudes, infinities and NaN take the other branch, where the
  // sign bit alone picks a t far enough out to end in 0 or infinity; this also keeps the integer
  // conversion below in range.
  if ((exponent & ~uint64_t{1}) < 1033) {
    t = x * 92.33248261689366;
  } else {
    t = (bits >> 63) ? -192000.0 : 192000.0;
  }
  // Adding and removing 1.5 * 2^52 rounds to an integer, ties to even, for |t| < 2^51.
  constexpr double kRounder = 6755399441055744.0;
  const double kf = (t + kRounder) - kRounder;
  // The remainder is measured in powers of two, at most 1/128 in size. The polynomial gives
  // 103.4086474621308 * 2^r, and the table entries carry the inverse of that factor.
  const double r = (t - kf) * 0.015625;
  const double p = ((((0.13825440165858396 * r + 0.9945944344074722) * r + 5.7396048189422615) * r +
                     24.841498169168357) *
                        r +
                    71.67741243389332) *
                       r +
                   103.4086474621308;
  const int64_t k = static_cast<int64_t>(kf);
  // The shift rounds down and the mask stays non-negative, so k = -1 splits into 2^-1 * 2^(63/64).
  // For x = 1, k = 92 splits into 2^1 * 2^(28/64), and r = 0.0052 supplies the rest of e.
  const int64_t q = (k >> 6) + 1023;
  double s = 0;
  // At the ends of this range the bit pattern itself is the answer: q = 0 gives 0.0 and q = 2047
  // gives infinity.
  if (q >= 0 && q < 2048) {
    const uint64_t scale_bits = static_cast<uint64_t>(q) << 52;
    std::memcpy(&s, &scale_bits, sizeof(s));
  } else {
    // -65472 is -1023 * 64, the smallest k with q >= 0, so lower values underflow to zero and the
    // others overflow.
    s = k < -65472 ? 0.0 : __builtin_inf();
  }
  // The grouping matters near the top of the range: s * table is about a hundred times smaller
  // than s, while p * s could overflow although the final result fits.
  return p * (s * table[k & 63]);
}

// Replaces the values in place, fetching the shared table once per call.
void ExpF64(double* values, int64_t count) {
  const double* table = ExpTable();
  for (int64_t i = 0; i < count; ++i) values[i] = ExpOne(values[i], table);
}

}  // namespace
}  // namespace bodies
}  // namespace aai

// Defines the table of one level; used once in each level's file.
#define AAI_DEFINE_TOOLKIT_KERNELS(name, level_name)                                           \
  const ::aai::ToolkitKernels name = {                                                         \
      level_name,                                                                              \
      [](const uint8_t* y, const uint8_t* u, const uint8_t* v, uint8_t* bgr, int32_t pairs) {  \
        ::aai::bodies::I420ToBgrRow(y, u, v, bgr, pairs);                                      \
      },                                                                                       \
      [](const uint8_t* a, const uint8_t* b, uint8_t* y0, uint8_t* y1, uint8_t* u, uint8_t* v, \
         int32_t pairs) { ::aai::bodies::BgrToI420Rows(a, b, y0, y1, u, v, pairs); },          \
      [](const uint8_t* r0, const uint8_t* r1, uint8_t* out, int32_t count, int32_t ch) {      \
        ::aai::bodies::Mean2Row(r0, r1, out, count, ch);                                       \
      },                                                                                       \
      [](const uint8_t* top, const uint8_t* bottom, const int32_t* o0, const int32_t* o1,      \
         const int32_t* wx, int32_t wy, uint8_t* out, int32_t count) {                         \
        ::aai::bodies::Bilinear11Row(top, bottom, o0, o1, wx, wy, out, count);                 \
      },                                                                                       \
      [](const int32_t* r0, const int32_t* r1, int32_t b0, int32_t b1, uint8_t* out,           \
         int32_t count) { ::aai::bodies::Bilinear22Vertical(r0, r1, b0, b1, out, count); },    \
      [](const double* a, const double* b, int64_t depth, double* sums) {                      \
        ::aai::bodies::GemmTile<double, ::aai::kTileColsF64>(a, b, depth, sums);               \
      },                                                                                       \
      [](const float* a, const float* b, int64_t depth, float* sums) {                         \
        ::aai::bodies::GemmTile<float, ::aai::kTileColsF32>(a, b, depth, sums);                \
      },                                                                                       \
      [](double* values, int64_t count) { ::aai::bodies::ExpF64(values, count); },             \
  }
