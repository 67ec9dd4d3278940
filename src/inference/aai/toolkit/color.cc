/*
 * Checks a pair of images once, then hands them to a converter picked by the code; the converters
 * return no status, so they rely on those checks for matching sizes, formats and non-null chroma
 * planes. Pixels are walked row by row through the stride of each matrix, so padded rows work. The
 * 4:2:0 paths delegate the even part of the image to the row kernels and fill an odd last column
 * or row themselves. The L*a*b* paths share one global table set, which is read through Lab() so
 * that it is built first.
 */
#include "inference/aai/toolkit/color.h"

#include <cmath>
#include <cstring>
#include <mutex>
#include <utility>

#include "inference/aai/toolkit/kernels.h"
#include "inference/aai/toolkit/status.h"

namespace {

constexpr const char* kColorPath = "src/image/aai_image_color_space.c";
constexpr int kSplineIntervals = 1024;

// Linear light is stored as 0..2040, so 2040 stands for 1.0 and indexes cube_root in the same
// unit. The cube_root values are scaled by 32768, which is why BgrToLab shifts by 15. Each spline
// row holds the coefficients of 1, f, f^2 and f^3 for one interval.
struct LabTables {
  uint16_t srgb_to_linear[256];
  uint16_t cube_root[3072];
  float spline[kSplineIntervals][4];
};

LabTables g_lab;
std::once_flag g_lab_once;

// Writes the globals and its own static work arrays without a lock, so it must run only through
// the once flag.
void BuildLabTables() {
  for (int i = 0; i < 256; ++i) {
    const float t = static_cast<float>(i) * 0.003921569f;
    const float lin = t <= 0.04045f ? t / 12.92f : std::pow((t + 0.055f) / 1.055f, 2.4f);
    g_lab.srgb_to_linear[i] = static_cast<uint16_t>(std::lround(lin * 2040.0f));
  }
  for (int i = 0; i < 3072; ++i) {
    const float t = static_cast<float>(i) * 0.0004901961f;
    // The curve is linear near zero, where the cube root is too steep; InverseF undoes both
    // branches.
    const float f = t >= 0.008856f ? std::cbrt(t) : 7.787f * t + 0.13793103f;
    g_lab.cube_root[i] = static_cast<uint16_t>(std::lround(f * 32768.0f));
  }
  // The natural cubic spline through the sRGB encoding at 1025 points.
  static double p[kSplineIntervals + 1], l[kSplineIntervals], m[kSplineIntervals],
      c[kSplineIntervals + 1];
  for (int i = 0; i <= kSplineIntervals; ++i) {
    const double x = static_cast<double>(i) / kSplineIntervals;
    p[i] = x <= 0.0031308 ? 12.92 * x : 1.055 * std::pow(x, 1.0 / 2.4) - 0.055;
  }
  l[0] = m[0] = 0;
  for (int i = 1; i < kSplineIntervals - 1; ++i) {
    // Forward elimination of c[i-1] + 4 c[i] + c[i+1] = 3 (p[i+1] - 2 p[i] + p[i-1]). Each step
    // needs the one before it: l[1] = 1 / 4, then l[2] = 1 / 3.75.
    l[i] = 1.0 / (4.0 - l[i - 1]);
    m[i] = (3.0 * (p[i + 1] - 2.0 * p[i] + p[i - 1]) - m[i - 1]) * l[i];
  }
  l[kSplineIntervals - 1] = m[kSplineIntervals - 1] = 0;
  c[kSplineIntervals] = 0;
  // Back substitution has to run downward because c[i] needs c[i + 1]. The four coefficients of an
  // interval add up to p[i + 1], so neighbouring pieces meet without a jump.
  for (int i = kSplineIntervals - 1; i >= 0; --i) {
    c[i] = m[i] - l[i] * c[i + 1];
    g_lab.spline[i][0] = static_cast<float>(p[i]);
    g_lab.spline[i][1] = static_cast<float>(p[i + 1] - p[i] - (c[i + 1] + 2.0 * c[i]) / 3.0);
    g_lab.spline[i][2] = static_cast<float>(c[i]);
    g_lab.spline[i][3] = static_cast<float>((c[i + 1] - c[i]) / 3.0);
  }
}

// The build call comes first on each use; after the first build it only passes the once flag.
const LabTables& Lab() {
  aai_init_lab_tables();
  return g_lab;
}

uint8_t Clamp255(int32_t v) { return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }

// The stride counts bytes. For a planar image this addresses the luma plane, and the row is
// writable even through a const matrix.
uint8_t* RowOf(const aai_matrix* m, int32_t y) { return m->data + y * m->stride; }

bool IsThreeChannelInterleaved(const aai_matrix* m) {
  const bool planar = m->format == AAI_FORMAT_I420 || m->format == AAI_FORMAT_YUV444 ||
                      m->format == AAI_FORMAT_YUV420_A || m->format == AAI_FORMAT_YUV420_B;
  // The range test on type must stay ahead of the table lookup it protects. The stride test makes
  // sure that a row holds three bytes per pixel.
  return !planar && m->type < AAI_TYPE_CODE_COUNT && aai_type_channels[m->type] == 3 &&
         (m->type & 7) <= AAI_TYPE_S8 && m->stride >= 3 * static_cast<uint64_t>(m->cols);
}

void ToGray(aai_matrix* d, const aai_matrix* s) {
  const int channels = d->channels == 3 ? 3 : 1;
  for (int32_t y = 0; y < s->rows; ++y) {
    const uint8_t* in = RowOf(s, y);
    uint8_t* out = RowOf(d, y);
    for (int32_t x = 0; x < s->cols; ++x, in += 3) {
      // The weights add up to 16384, so white stays 255, and 8192 rounds to nearest. B, G, R = 10,
      // 20, 30 gives 366182 >> 14 = 22.
      const auto g =
          static_cast<uint8_t>((1868 * in[0] + 9617 * in[1] + 4899 * in[2] + 8192) >> 14);
      for (int k = 0; k < channels; ++k) out[x * channels + k] = g;
    }
  }
}

// Exchanging within one buffer needs its own branch: the copying loop would overwrite the first
// channel before reading it for the third.
void SwapOuterChannels(aai_matrix* d, const aai_matrix* s, int code) {
  if (d->data == s->data) {
    for (int32_t y = 0; y < s->rows; ++y) {
      uint8_t* row = RowOf(d, y);
      for (int32_t x = 0; x < s->cols; ++x) std::swap(row[3 * x], row[3 * x + 2]);
    }
    // The tag changes only when it matches the source side of the code, so an image with another
    // tag keeps it. Testing the code as well keeps the second line from undoing the first when
    // both arguments are the same matrix.
    if (code == AAI_COLOR_BGR2RGB && s->format == AAI_FORMAT_BGR) d->format = AAI_FORMAT_RGB;
    if (code == AAI_COLOR_RGB2BGR && s->format == AAI_FORMAT_RGB) d->format = AAI_FORMAT_BGR;
    return;
  }
  for (int32_t y = 0; y < s->rows; ++y) {
    const uint8_t* in = RowOf(s, y);
    uint8_t* out = RowOf(d, y);
    for (int32_t x = 0; x < s->cols; ++x) {
      out[3 * x] = in[3 * x + 2];
      out[3 * x + 1] = in[3 * x + 1];
      out[3 * x + 2] = in[3 * x];
    }
  }
}

void BgrToI420(aai_matrix* d, const aai_matrix* s) {
  const aai::ToolkitKernels& k = aai::Kernels();
  const int32_t w = s->cols, h = s->rows;
  const int32_t pairs = w / 2;
  // Chroma rows are placed half a luma stride apart, not by u_stride or v_stride, so the planes of
  // the destination must be laid out that way.
  const uint64_t chroma_stride = d->stride / 2;
  for (int32_t y = 0; y + 1 < h; y += 2) {
    const uint8_t* s0 = RowOf(s, y);
    const uint8_t* s1 = RowOf(s, y + 1);
    uint8_t* y0 = RowOf(d, y);
    uint8_t* y1 = RowOf(d, y + 1);
    uint8_t* u = d->u_data + (y / 2) * chroma_stride;
    uint8_t* v = d->v_data + (y / 2) * chroma_stride;
    k.bgr_to_i420_rows(s0, s1, y0, y1, u, v, pairs);
    // The kernel covers whole pairs only. With w = 5 it fills luma 0..3 and chroma 0..1; luma 4
    // then repeats luma 3 and chroma 2 repeats chroma 1. At least two columns are needed for pairs
    // - 1 to be valid.
    if (w & 1) {
      y0[w - 1] = y0[w - 2];
      y1[w - 1] = y1[w - 2];
      u[pairs] = u[pairs - 1];
      v[pairs] = v[pairs - 1];
    }
  }
  // An odd last row has no partner for the kernel, so its luma repeats the finished row above,
  // including that row's filled last column.
  if (h & 1) {
    std::memcpy(RowOf(d, h - 1), RowOf(d, h - 2), static_cast<size_t>(w));
    // The partial chroma row repeats the leading part of the row above it.
    const size_t partial = d->stride / 4;
    const int32_t full = h / 2;
    for (uint8_t* plane : {d->u_data, d->v_data}) {
      std::memcpy(plane + full * chroma_stride, plane + (full - 1) * chroma_stride, partial);
    }
  }
}

void I420ToBgr(aai_matrix* d, const aai_matrix* s) {
  const aai::ToolkitKernels& k = aai::Kernels();
  const int32_t w = s->cols, h = s->rows;
  const int32_t even_h = h & ~1;
  for (int32_t y = 0; y < even_h; ++y) {
    uint8_t* out = RowOf(d, y);
    // Two luma rows share one chroma row: rows 4 and 5 both read chroma row 2.
    k.i420_to_bgr_row(RowOf(s, y), s->u_data + (y / 2) * s->u_stride,
                      s->v_data + (y / 2) * s->v_stride, out, w / 2);
  }
  // With an odd width the last pixel of the copied row is not final yet; the column loop below
  // runs over all h rows and sets it, so it must come second.
  if (h & 1) std::memcpy(RowOf(d, h - 1), RowOf(d, h - 2), 3 * static_cast<size_t>(w));
  if (w & 1) {
    for (int32_t y = 0; y < h; ++y)
      std::memcpy(RowOf(d, y) + 3 * (w - 1), RowOf(d, y) + 3 * (w - 2), 3);
  }
}

void BgrToLab(aai_matrix* d, const aai_matrix* s) {
  const LabTables& t = Lab();
  for (int32_t y = 0; y < s->rows; ++y) {
    const uint8_t* in = RowOf(s, y);
    uint8_t* out = RowOf(d, y);
    for (int32_t x = 0; x < s->cols; ++x, in += 3, out += 3) {
      const int32_t b = t.srgb_to_linear[in[0]];
      const int32_t g = t.srgb_to_linear[in[1]];
      const int32_t r = t.srgb_to_linear[in[2]];
      // Each of the three weight rows adds up to 4096, so the index never passes 2040 and equal b,
      // g, r give equal fx, fy, fz, hence a = b = 128.
      const int32_t fx = t.cube_root[(1777 * r + 1541 * g + 778 * b + 2048) >> 12];
      const int32_t fy = t.cube_root[(871 * r + 2929 * g + 296 * b + 2048) >> 12];
      const int32_t fz = t.cube_root[(73 * r + 448 * g + 3575 * b + 2048) >> 12];
      // The constants combine offset and rounding: 4210688 is 128 * 32768 + 16384. White has fy =
      // 32768 and gives (9699328 - 1320550) >> 15 = 255; black has fy = 4520 and gives 0.
      out[0] = Clamp255((296 * fy - 1320550) >> 15);
      out[1] = Clamp255((500 * (fx - fy) + 4210688) >> 15);
      out[2] = Clamp255((200 * (fy - fz) + 4210688) >> 15);
    }
  }
}

uint8_t EncodeLinear(const LabTables& t, float value) {
  value = value < 0.0f ? 0.0f : (value > 1.0f ? 1.0f : value);
  const float position = value * 1024.0f;
  int32_t k = static_cast<int32_t>(position);
  // A value of exactly 1.0 gives position 1024, one past the last piece; the clamp selects piece
  // 1023 with f = 1, its right end.
  k = k < 0 ? 0 : (k > 1023 ? 1023 : k);
  const float f = position - static_cast<float>(k);
  const float* c = t.spline[k];
  float encoded = (((c[3] * f + c[2]) * f + c[1]) * f + c[0]) * 255.0f;
  encoded = encoded < 0.0f ? 0.0f : (encoded > 255.0f ? 255.0f : encoded);
  return static_cast<uint8_t>(encoded);
}

float InverseF(float f) { return f <= 0.2068927f ? (f - 0.13793103f) * 0.12841916f : f * f * f; }

void LabToBgr(aai_matrix* d, const aai_matrix* s) {
  const LabTables& t = Lab();
  for (int32_t y = 0; y < s->rows; ++y) {
    const uint8_t* in = RowOf(s, y);
    uint8_t* out = RowOf(d, y);
    for (int32_t x = 0; x < s->cols; ++x, in += 3, out += 3) {
      // Bytes go back to real units: L from 0..255 to 0..100, a and b to signed values around
      // zero.
      const float l = static_cast<float>(in[0]) * 0.39215687f;
      const float a = static_cast<float>(in[1] - 128);
      const float b = static_cast<float>(in[2] - 128);
      float fy = 0, yy = 0;
      // Below this lightness the linear branch of the curve applies, so yy comes first and fy
      // follows from it; above it fy comes first and is cubed.
      if (l <= 7.999625f) {
        yy = l * 0.001107052f;
        fy = 7.787f * yy + 0.13793103f;
      } else {
        fy = (l + 16.0f) * 0.00862069f;
        yy = fy * fy * fy;
      }
      const float xx = InverseF(fy + a * 0.002f);
      const float zz = InverseF(fy - b * 0.005f);
      // The coefficients of each line add up to about 1, so a neutral colour comes out with equal
      // channels. Results outside 0..1 are clamped in EncodeLinear.
      const float red = 3.0799327f * xx - 1.53715f * yy - 0.54278198f * zz;
      const float green = -0.9212352f * xx + 1.875991f * yy + 0.045244265f * zz;
      const float blue = 0.052890975f * xx - 0.204043f * yy + 1.1511517f * zz;
      out[0] = EncodeLinear(t, blue);
      out[1] = EncodeLinear(t, green);
      out[2] = EncodeLinear(t, red);
    }
  }
}

void BgrToYuv444(aai_matrix* d, const aai_matrix* s) {
  for (int32_t y = 0; y < s->rows; ++y) {
    const uint8_t* in = RowOf(s, y);
    uint8_t* py = RowOf(d, y);
    uint8_t* pu = d->u_data + y * d->u_stride;
    uint8_t* pv = d->v_data + y * d->v_stride;
    for (int32_t x = 0; x < s->cols; ++x, in += 3) {
      const int32_t b = in[0], g = in[1], r = in[2];
      py[x] = static_cast<uint8_t>(((3211 * b + 16515 * g + 8421 * r + 16384) >> 15) + 16);
      // The chroma weights cancel to 1, too little to move a gray pixel from 128, and full blue
      // reaches 240, so no clamp is needed. Some weights differ by one from those in
      // BgrToI420Rows, so the two paths are not bit-identical.
      pu[x] = static_cast<uint8_t>(((14385 * b - 4849 * r - 9535 * g + 16384) >> 15) + 128);
      pv[x] = static_cast<uint8_t>(((14385 * r - 2326 * b - 12058 * g + 16384) >> 15) + 128);
    }
  }
}

void Yuv444ToBgr(aai_matrix* d, const aai_matrix* s) {
  for (int32_t y = 0; y < s->rows; ++y) {
    const uint8_t* py = RowOf(s, y);
    const uint8_t* pu = s->u_data + y * s->u_stride;
    const uint8_t* pv = s->v_data + y * s->v_stride;
    uint8_t* out = RowOf(d, y);
    for (int32_t x = 0; x < s->cols; ++x, out += 3) {
      // The constant is 16 * 9535 less 4096, which removes the black level and rounds in one step:
      // y = 16 gives 4096 >> 13 = 0 and y = 235 gives 255.
      const int32_t c = 9535 * py[x] - 148464;
      const int32_t du = pu[x] - 128, dv = pv[x] - 128;
      out[0] = Clamp255((c + 16515 * du) >> 13);
      out[1] = Clamp255((c - 3211 * du - 6651 * dv) >> 13);
      out[2] = Clamp255((c + 13074 * dv) >> 13);
    }
  }
}

bool HasPlanes(const aai_matrix* m) { return m->u_data && m->v_data; }

}  // namespace

extern "C" {

void aai_init_lab_tables(void) { std::call_once(g_lab_once, BuildLabTables); }

int aai_image_convert_color(aai_matrix* destination, const aai_matrix* source, int code) {
  aai_matrix* d = destination;
  const aai_matrix* s = source;
  // The null tests must come first, since the shape comparisons read both matrices. Every
  // converter below loops over the source size and trusts the destination to match.
  if (!d || !s || !d->data || !s->data || d->rows != s->rows || d->cols != s->cols ||
      d->planes != s->planes) {
    AAI_REPORT_CODE(AAI_CODE_PARA, kColorPath);
    return AAI_RET_ERR_PARA;
  }
  // Reports and refuses unless the source has the given format and the caller's condition on the
  // destination, already evaluated, holds.
  auto formats = [&](int from, bool to_ok) {
    if (s->format == from && to_ok) return true;
    AAI_REPORT_CODE(AAI_CODE_PARA, kColorPath);
    return false;
  };
  // The 4:2:0 paths read a left neighbour and a row above: they need two of each.
  const bool halvable = s->cols >= 2 && s->rows >= 2;
  switch (code) {
    case AAI_COLOR_BGR2GRAY:
      if (!formats(AAI_FORMAT_BGR, d->format == AAI_FORMAT_GRAY || d->format == AAI_FORMAT_BGR)) {
        return AAI_RET_ERR_PARA;
      }
      ToGray(d, s);
      return AAI_RET_OK;
    case AAI_COLOR_BGR2RGB:
    case AAI_COLOR_RGB2BGR:
      // This pair of codes tests the memory layout instead of the format tag, so a suitable
      // three-channel image with another tag is accepted too.
      if (!IsThreeChannelInterleaved(s) || !IsThreeChannelInterleaved(d)) {
        AAI_REPORT_CODE(AAI_CODE_PARA, kColorPath);
        return AAI_RET_ERR_PARA;
      }
      SwapOuterChannels(d, s, code);
      return AAI_RET_OK;
    case AAI_COLOR_BGR2I420:
      if (!formats(AAI_FORMAT_BGR, d->format == AAI_FORMAT_I420 && HasPlanes(d) && halvable)) {
        return AAI_RET_ERR_PARA;
      }
      BgrToI420(d, s);
      return AAI_RET_OK;
    case AAI_COLOR_I420TOBGR:
      if (!formats(AAI_FORMAT_I420, d->format == AAI_FORMAT_BGR && HasPlanes(s) && halvable)) {
        return AAI_RET_ERR_PARA;
      }
      I420ToBgr(d, s);
      return AAI_RET_OK;
    case AAI_COLOR_BGR2LAB:
      if (!formats(AAI_FORMAT_BGR, d->format == AAI_FORMAT_LAB)) return AAI_RET_ERR_PARA;
      BgrToLab(d, s);
      return AAI_RET_OK;
    case AAI_COLOR_LAB2BGR:
      if (!formats(AAI_FORMAT_LAB, d->format == AAI_FORMAT_BGR)) return AAI_RET_ERR_PARA;
      LabToBgr(d, s);
      return AAI_RET_OK;
    case AAI_COLOR_BGR2YUV444:
      if (s->format != AAI_FORMAT_BGR || d->format != AAI_FORMAT_YUV444 || !HasPlanes(d)) {
        AAI_REPORT("Color space parameters error!", kColorPath);
        return AAI_RET_ERR_PARA;
      }
      BgrToYuv444(d, s);
      return AAI_RET_OK;
    case AAI_COLOR_YUV4442BGR:
      if (s->format != AAI_FORMAT_YUV444 || d->format != AAI_FORMAT_BGR || !HasPlanes(s)) {
        AAI_REPORT("Color space parameters error!", kColorPath);
        return AAI_RET_ERR_PARA;
      }
      Yuv444ToBgr(d, s);
      return AAI_RET_OK;
    default:
      return AAI_RET_ERR_NOT_SUPPORT;
  }
}

}  // extern "C"
