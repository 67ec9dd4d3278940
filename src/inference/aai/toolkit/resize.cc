/*
 * Crops and resizes 8-bit images by describing each one as one or more planes, a pointer with
 * size, byte stride and channel count, and running a plane routine on each. The entry points check
 * their arguments first, so the plane routines assume valid sizes and strides. An image resize
 * copies when the sizes agree, averages when both axes halve exactly, and otherwise samples by
 * nearest neighbour or by one of two bilinears, chosen by whether the height grows. The raw-buffer
 * entry points go straight to one fixed routine. Working tables live only for the call, so no
 * state is shared between calls.
 */
#include "inference/aai/toolkit/resize.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "inference/aai/toolkit/kernels.h"
#include "inference/aai/toolkit/scoped.h"
#include "inference/aai/toolkit/status.h"
#include "nexo/effects/aai_toolkit.h"

namespace {

constexpr const char* kResizerPath = "src/image/aai_image_resizer.c";
// Scaling on both axes keeps a sample within int32_t: 255 * 2048 * 2048 = 1069547520.
constexpr int32_t kOne = 2048;  // 1.0 in the 11-bit weights

int32_t Clamp(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : (v > hi ? hi : v); }

// One plane of 8-bit data: `channels` bytes per pixel.
struct Plane {
  // Not owned. The pointer is mutable because the same type describes sources, which the routines
  // below only read.
  uint8_t* data;
  int32_t width, height;
  int64_t stride;
  int32_t channels;
};

// The product is taken in 64 bits so that a large width cannot wrap and pass. Padding after a row
// is allowed; a zero or negative stride fails because a row holds at least one byte.
bool ValidBuffer(const void* data, int32_t width, int32_t height, int64_t stride,
                 int32_t channels) {
  return data && width > 0 && height > 0 && channels > 0 && stride >= int64_t{width} * channels;
}

// The two source samples, and the 11-bit weight of the second, that destination position i
// reads along an axis of `extent` source samples at `scale` source samples a position; a
// position off either end reads the end sample alone.
struct Tap11 {
  int32_t first, next, weight;
};

// Pixel centres are aligned, hence the half-pixel shifts. With 6 samples read by 4 positions the
// scale is 1.5: position 0 gives f = 0.25, so samples 0 and 1 with weight 512, and position 3
// gives f = 4.75, so samples 4 and 5 with weight 1536.
Tap11 Tap11At(int32_t i, float scale, int32_t extent) {
  const float f = scale * (static_cast<float>(i) + 0.5f) - 0.5f;
  const auto first = static_cast<int32_t>(std::floor(f));
  // With 2 samples read by 4 positions, position 0 gives f = -0.25 and position 3 gives f = 1.25.
  // Both leave through these two returns, so `next` never points past the last sample.
  if (first < 0) return {0, 0, 0};
  if (first >= extent - 1) return {extent - 1, extent - 1, 0};
  return {first, first + 1,
          static_cast<int32_t>(std::floor((f - static_cast<float>(first)) * kOne))};
}

// The 11-bit bilinear of any channel count: column table once, then one kernel call per row.
int Bilinear11(const Plane& d, const Plane& s) {
  const int32_t ch = d.channels;
  const int64_t values = int64_t{d.width} * ch;
  aai::ScopedArray<int32_t> off0(values), off1(values), wx(values);
  if (!off0 || !off1 || !wx) return AAI_RET_ERR_MEMORY;
  const float scale_x = static_cast<float>(s.width) / static_cast<float>(d.width);
  for (int32_t x = 0; x < d.width; ++x) {
    const Tap11 tap = Tap11At(x, scale_x, s.width);
    for (int32_t k = 0; k < ch; ++k) {
      // Offsets count bytes from the row start: with 3 channels, source pixel 4 gives 12, 13 and
      // 14. At the ends both offsets are equal, so the second read stays inside the row.
      off0[int64_t{x} * ch + k] = tap.first * ch + k;
      off1[int64_t{x} * ch + k] = tap.next * ch + k;
      wx[int64_t{x} * ch + k] = tap.weight;
    }
  }
  const float scale_y = static_cast<float>(s.height) / static_cast<float>(d.height);
  const aai::ToolkitKernels& kernels = aai::Kernels();
  for (int32_t y = 0; y < d.height; ++y) {
    const Tap11 tap = Tap11At(y, scale_y, s.height);
    kernels.bilinear11_row(s.data + tap.first * s.stride, s.data + tap.next * s.stride, off0.get(),
                           off1.get(), wx.get(), tap.weight, d.data + y * d.stride,
                           static_cast<int32_t>(values));
  }
  return AAI_RET_OK;
}

// Rounds to nearest, where Tap11At rounds down: 0.7 becomes 1434 here and 1433 there. The two
// bilinears can therefore differ slightly on the same input.
int32_t RoundWeight(float w) { return static_cast<int32_t>(std::lround(w * kOne)); }

// The bilinear with separately rounded weights and a cache of two interpolated source rows.
int Bilinear22(const Plane& d, const Plane& s) {
  const int32_t ch = d.channels;
  const int64_t values = int64_t{d.width} * ch;
  aai::ScopedArray<int32_t> offset(values), a0(values), a1(values);
  aai::ScopedArray<int32_t> row_a(values), row_b(values);
  if (!offset || !a0 || !a1 || !row_a || !row_b) return AAI_RET_ERR_MEMORY;
  const double scale_x = 1.0 / (static_cast<double>(d.width) / s.width);
  const double scale_y = 1.0 / (static_cast<double>(d.height) / s.height);
  int64_t border = values;  // values from here on read one source column only
  for (int32_t x = 0; x < d.width; ++x) {
    const float fx = (static_cast<float>(x) + 0.5f) * static_cast<float>(scale_x) - 0.5f;
    int32_t sx = static_cast<int32_t>(std::floor(fx));
    float f = fx - static_cast<float>(sx);
    if (sx < 0) {
      sx = 0;
      f = 0;
    }
    // Past this point the right-hand neighbour would lie outside the row. Since fx grows with x,
    // every later column is in the same position, so a single limit is enough. For width 2 to 4, x
    // = 3 gives fx = 1.25 and border = 3 * ch.
    if (sx + 1 >= s.width) {
      border = std::min(border, int64_t{x} * ch);
      if (sx >= s.width - 1) {
        sx = s.width - 1;
        f = 0;
      }
    }
    for (int32_t k = 0; k < ch; ++k) {
      offset[int64_t{x} * ch + k] = sx * ch + k;
      // The weights are rounded apart, so their sum can differ from 2048: f = 1/4096 gives 2048
      // and 1.
      a0[int64_t{x} * ch + k] = RoundWeight(1.0f - f);
      a1[int64_t{x} * ch + k] = RoundWeight(f);
    }
  }
  auto interpolate = [&](int32_t row, int32_t* out) {
    const uint8_t* src = s.data + row * s.stride;
    for (int64_t i = 0; i < border; ++i) {
      out[i] = src[offset[i]] * a0[i] + src[offset[i] + ch] * a1[i];
    }
    // Multiplying by kOne puts these values on the same scale as the weighted ones above; the
    // vertical step treats the whole row alike.
    for (int64_t i = border; i < values; ++i) out[i] = src[offset[i]] * kOne;
  };
  int32_t* rows[2] = {row_a.get(), row_b.get()};
  // Row -1 never matches, because r0 and r1 are clamped to 0 or more, so the first destination row
  // fills both slots.
  int32_t cached[2] = {-1, -1};
  const aai::ToolkitKernels& kernels = aai::Kernels();
  for (int32_t y = 0; y < d.height; ++y) {
    const float fy = (static_cast<float>(y) + 0.5f) * static_cast<float>(scale_y) - 0.5f;
    const int32_t sy = static_cast<int32_t>(std::floor(fy));
    const float g = fy - static_cast<float>(sy);
    // Above the first and below the last source row both indexes clamp to the same row, and g
    // needs no correction because the two weights then apply to equal values. For height 2 to 4, y
    // = 0 gives sy = -1, r0 = r1 = 0 and g = 0.75.
    const int32_t r0 = Clamp(sy, 0, s.height - 1);
    const int32_t r1 = Clamp(sy + 1, 0, s.height - 1);
    // Keep whichever cached row is still needed; interpolate the others.
    if (cached[0] != r0) {
      if (cached[1] == r0) {
        // Stepping down one source row turns the old lower row into the upper one. Only the
        // pointers trade places; the stale row lands in slot 1, where the next check replaces it
        // if it is not r1.
        std::swap(rows[0], rows[1]);
        std::swap(cached[0], cached[1]);
      } else {
        interpolate(r0, rows[0]);
        cached[0] = r0;
      }
    }
    if (cached[1] != r1) {
      interpolate(r1, rows[1]);
      cached[1] = r1;
    }
    kernels.bilinear22_vertical(rows[0], rows[1], RoundWeight(1.0f - g), RoundWeight(g),
                                d.data + y * d.stride, static_cast<int32_t>(values));
  }
  return AAI_RET_OK;
}

// Reads source rows 2y and 2y + 1 for destination row y without looking at the source's own size,
// so the caller must ensure that the source has at least twice the destination's width and height.
void Mean2(const Plane& d, const Plane& s) {
  const aai::ToolkitKernels& kernels = aai::Kernels();
  for (int32_t y = 0; y < d.height; ++y) {
    kernels.mean2_row(s.data + 2 * y * s.stride, s.data + (2 * y + 1) * s.stride,
                      d.data + y * d.stride, d.width * d.channels, d.channels);
  }
}

// Takes the sample at floor(position * ratio): 6 columns into 4 gives a ratio of 1.5 and columns
// 0, 1, 3 and 4. The column table is built once and reused for each row.
int Nearest(const Plane& d, const Plane& s) {
  aai::ScopedArray<int32_t> columns(d.width);
  if (!columns) return AAI_RET_ERR_MEMORY;
  const float rx = static_cast<float>(s.width) / static_cast<float>(d.width);
  const float ry = static_cast<float>(s.height) / static_cast<float>(d.height);
  const int32_t bytes = d.channels == 1 ? 1 : 3;
  for (int32_t x = 0; x < d.width; ++x) {
    // The upper limit guards against a float product that rounds up to the source width.
    columns[x] =
        std::min(static_cast<int32_t>(std::floor(static_cast<float>(x) * rx)), s.width - 1);
  }
  for (int32_t y = 0; y < d.height; ++y) {
    const int32_t sy =
        std::min(static_cast<int32_t>(std::floor(static_cast<float>(y) * ry)), s.height - 1);
    const uint8_t* in = s.data + sy * s.stride;
    uint8_t* out = d.data + y * d.stride;
    for (int32_t x = 0; x < d.width; ++x)
      std::memcpy(out + x * bytes, in + columns[x] * bytes, bytes);
  }
  return AAI_RET_OK;
}

// The Y, U and V planes of a format-5 image; chroma at half size.
void PlanesOf(const aai_matrix* m, Plane out[3]) {
  // A chroma stride of 0 means that none was given, and half the luma stride is used.
  const int64_t cs_u = m->u_stride ? static_cast<int64_t>(m->u_stride) : int64_t(m->stride / 2);
  const int64_t cs_v = m->v_stride ? static_cast<int64_t>(m->v_stride) : int64_t(m->stride / 2);
  out[0] = {m->data, m->cols, m->rows, static_cast<int64_t>(m->stride), 1};
  // Chroma sizes round down: a 5x5 image gets 2x2 chroma planes, and a one-row image gets chroma
  // planes of height 0, which PlaneUsable rejects.
  out[1] = {m->u_data, m->cols >> 1, m->rows >> 1, cs_u, 1};
  out[2] = {m->v_data, m->cols >> 1, m->rows >> 1, cs_v, 1};
}

// The channel count follows from the format, not from the header's channel field, so this suits
// only interleaved formats of one or three bytes per pixel.
Plane InterleavedOf(const aai_matrix* m) {
  return {m->data, m->cols, m->rows, static_cast<int64_t>(m->stride),
          m->format == AAI_FORMAT_GRAY ? 1 : 3};
}

bool PlaneUsable(const Plane& p) { return p.data && p.width > 0 && p.height > 0; }

// An exact 2:1 reduction on both axes takes the mean whatever the mode. Otherwise only the height
// selects the bilinear: going from 100x80 to 200x40 uses Bilinear11 although the width grows. An
// unusable plane counts as success and nothing is written.
int ResizePlane(const Plane& d, const Plane& s, int mode) {
  if (!PlaneUsable(d) || !PlaneUsable(s)) return AAI_RET_OK;
  if (s.width == 2 * d.width && s.height == 2 * d.height) {
    Mean2(d, s);
    return AAI_RET_OK;
  }
  if (mode == AAI_RESIZE_NEAREST) return Nearest(d, s);
  return s.height < d.height ? Bilinear22(d, s) : Bilinear11(d, s);
}

// The byte count must fit both strides, and the two planes must not overlap, as memcpy requires.
void CopyRows(const Plane& d, const Plane& s, int32_t rows, int64_t bytes) {
  for (int32_t y = 0; y < rows; ++y) {
    std::memcpy(d.data + y * d.stride, s.data + y * s.stride, static_cast<size_t>(bytes));
  }
}

void CopySameSize(aai_matrix* d, const aai_matrix* s) {
  // Equal data pointers are taken as shared storage, which needs no copy and which memcpy must not
  // be given.
  if (d->data == s->data) return;
  if (s->format != AAI_FORMAT_I420) {
    const Plane dp = InterleavedOf(d), sp = InterleavedOf(s);
    // Further planes are treated as more rows following at the same stride.
    CopyRows(dp, sp, s->rows * s->planes, int64_t{s->cols} * sp.channels);
    return;
  }
  Plane dp[3], sp[3];
  PlanesOf(d, dp);
  PlanesOf(s, sp);
  CopyRows(dp[0], sp[0], s->rows, s->cols);
  for (int p = 1; p < 3; ++p) {
    if (!dp[p].data || !sp[p].data) continue;
    // Rounded up, unlike the widths from PlanesOf: 5 columns copy 3 chroma bytes per row.
    const int64_t chroma_width = (int64_t{s->cols} + 1) / 2;
    CopyRows(dp[p], sp[p], s->rows / 2, chroma_width);
    // With 5 columns and a stride of 8 on both sides, the extra row copies min(3, 8 / 4) = 2
    // bytes.
    if (s->rows & 1) {
      // The partial chroma row of an odd height holds a quarter of the aligned width.
      const int64_t partial =
          std::min<int64_t>(chroma_width, static_cast<int64_t>(std::min(d->stride, s->stride) / 4));
      std::memcpy(dp[p].data + (s->rows / 2) * dp[p].stride,
                  sp[p].data + (s->rows / 2) * sp[p].stride, static_cast<size_t>(partial));
    }
  }
}

// Apart from gray and I420, a format accepted here is read by InterleavedOf as three bytes per
// pixel, so any addition must have that layout.
bool ResizableFormat(int32_t format) {
  switch (format) {
    case AAI_FORMAT_BGR:
    case AAI_FORMAT_RGB:
    case AAI_FORMAT_GRAY:
    case AAI_FORMAT_I420:
    case AAI_FORMAT_LAB:
    case AAI_FORMAT_3CH_C:
      return true;
    default:
      return false;
  }
}

// A crop operand: 8-bit, interleaved with one or three channels at a stride that holds a row,
// or planar 4:2:0 with its planes.
bool CroppableLayout(const aai_matrix* m) {
  if (m->format == AAI_FORMAT_I420) return m->u_data && m->v_data && m->stride >= uint64_t(m->cols);
  if (m->format == AAI_FORMAT_YUV444 || m->format == AAI_FORMAT_YUV420_A ||
      m->format == AAI_FORMAT_YUV420_B) {
    return false;
  }
  // The casts also refuse a negative column count, which becomes a huge unsigned value that the
  // stride cannot reach.
  return m->elem_size == 1 && m->channels > 0 &&
         m->stride >= static_cast<uint64_t>(m->cols) * static_cast<uint64_t>(m->channels);
}

// Each destination pixel reads the source position clamped into the plane, which is what repeats
// the border. With 10 source columns, x = 8 and a width of 4, the columns read are 8, 9, 9 and 9.
// Adding in 64 bits keeps an origin near the int32_t limit from overflowing.
void CropPlane(const Plane& d, const Plane& s, int32_t x, int32_t y) {
  const int32_t ch = d.channels;
  const int32_t last_col = std::max(s.width - 1, 0);
  const int32_t last_row = std::max(s.height - 1, 0);
  for (int32_t j = 0; j < d.height; ++j) {
    const uint8_t* in = s.data + std::clamp<int64_t>(int64_t{y} + j, 0, last_row) * s.stride;
    uint8_t* out = d.data + j * d.stride;
    // When the columns lie wholly inside the source, the row is copied in one piece; rows above or
    // below the image can still take this path, since the row was clamped already.
    if (x >= 0 && int64_t{x} + d.width <= s.width) {
      std::memcpy(out, in + int64_t{x} * ch, static_cast<size_t>(d.width) * ch);
      continue;
    }
    for (int32_t k = 0; k < d.width; ++k) {
      const int64_t col = std::clamp<int64_t>(int64_t{x} + k, 0, last_col);
      std::memcpy(out + int64_t{k} * ch, in + col * ch, static_cast<size_t>(ch));
    }
  }
}

}  // namespace

extern "C" {

// The size argument must agree with the destination's own size; it is a check, not a way to fill
// part of the destination.
int aai_image_crop_clamped(aai_matrix* destination, const aai_matrix* source, aai_point origin,
                           aai_size size) {
  aai_matrix* d = destination;
  const aai_matrix* s = source;
  if (!d || !s || !d->data || !s->data || d->cols != size.width || d->rows != size.height ||
      d->channels != s->channels || size.width <= 0 || size.height <= 0) {
    return AAI_RET_ERR_PARA;
  }
  if ((s->format == AAI_FORMAT_I420) != (d->format == AAI_FORMAT_I420) || !CroppableLayout(s) ||
      !CroppableLayout(d)) {
    return AAI_RET_ERR_PARA;
  }
  if (s->format == AAI_FORMAT_I420) {
    Plane dp[3], sp[3];
    PlanesOf(d, dp);
    PlanesOf(s, sp);
    CropPlane(dp[0], sp[0], origin.x, origin.y);
    if (size.height >= 2) {
      for (int p = 1; p < 3; ++p) {
        Plane chroma = dp[p];
        chroma.width = size.width >> 1;
        chroma.height = size.height >> 1;
        // The chroma origin is halved rounding down, also for negative values: 5 becomes 2 and -3
        // becomes -2.
        if (chroma.width > 0) CropPlane(chroma, sp[p], origin.x >> 1, origin.y >> 1);
      }
    }
    return AAI_RET_OK;
  }
  if (s->channels != 1 && s->channels != 3) return AAI_RET_ERR_NOT_SUPPORT;
  const Plane dp{d->data, d->cols, d->rows, static_cast<int64_t>(d->stride), d->channels};
  const Plane sp{s->data, s->cols, s->rows, static_cast<int64_t>(s->stride), s->channels};
  CropPlane(dp, sp, origin.x, origin.y);
  return AAI_RET_OK;
}

int aai_image_resize(aai_matrix* destination, const aai_matrix* source, int mode) {
  aai_matrix* d = destination;
  const aai_matrix* s = source;
  if (!d || !s || !d->data || !s->data || d->kind != AAI_MATRIX_KIND_IMAGE ||
      s->kind != AAI_MATRIX_KIND_IMAGE || d->type != s->type || d->format != s->format ||
      !ResizableFormat(d->format) || d->cols <= 0 || d->rows <= 0 || s->cols <= 0 || s->rows <= 0 ||
      (d->format == AAI_FORMAT_I420 && (!d->u_data || !d->v_data || !s->u_data || !s->v_data))) {
    AAI_REPORT_CODE(AAI_CODE_PARA, kResizerPath);
    return AAI_RET_ERR_PARA;
  }
  // Tested before the mode, so a plain copy succeeds with any mode value; the exact halving below
  // is exempt from the mode check too.
  if (d->rows == s->rows && d->cols == s->cols && d->planes == s->planes) {
    CopySameSize(d, s);
    return AAI_RET_OK;
  }
  const bool halving = s->cols == 2 * d->cols && s->rows == 2 * d->rows;
  if (!halving && mode != AAI_RESIZE_NEAREST && mode != AAI_RESIZE_BILINEAR) {
    AAI_REPORT_CODE(AAI_CODE_NOT_SUPPORT, kResizerPath);
    return AAI_RET_ERR_NOT_SUPPORT;
  }
  if (d->format != AAI_FORMAT_I420) return ResizePlane(InterleavedOf(d), InterleavedOf(s), mode);
  Plane dp[3], sp[3];
  PlanesOf(d, dp);
  PlanesOf(s, sp);
  // Every plane takes the path that the image's sizes choose.
  const bool upscale = s->rows < d->rows;
  for (int p = 0; p < 3; ++p) {
    const Plane& dplane = dp[p];
    Plane splane = sp[p];
    // A one-row or one-column image has no usable chroma here, and only its luma is resized.
    if (!PlaneUsable(dplane) || !PlaneUsable(splane)) continue;
    int result = AAI_RET_OK;
    if (halving) {
      // Halved sizes round down, so chroma need not be exactly 2:1 when the image is. From 6 to 3
      // columns, chroma goes from 3 to 1, and the source is cut to 2 columns to fit the mean.
      splane.width = 2 * dplane.width;
      splane.height = 2 * dplane.height;
      Mean2(dplane, splane);
    } else if (mode == AAI_RESIZE_NEAREST) {
      result = Nearest(dplane, splane);
    } else {
      result = upscale ? Bilinear22(dplane, splane) : Bilinear11(dplane, splane);
    }
    // Planes finished before a failure keep their new contents.
    if (result != AAI_RET_OK) return result;
  }
  return AAI_RET_OK;
}

int aai_resize_nearest(uint8_t* dst, int32_t dst_width, int32_t dst_height, int32_t dst_stride,
                       const uint8_t* src, int32_t src_width, int32_t src_height,
                       int32_t src_stride, int32_t channels) {
  // Found before the checks, so that the strides are tested against the bytes really copied per
  // pixel.
  const int32_t bytes = channels == 1 ? 1 : 3;
  if (!ValidBuffer(dst, dst_width, dst_height, dst_stride, bytes) ||
      !ValidBuffer(src, src_width, src_height, src_stride, bytes)) {
    return AAI_RET_ERR_PARA;
  }
  return Nearest({dst, dst_width, dst_height, dst_stride, bytes},
                 {const_cast<uint8_t*>(src), src_width, src_height, src_stride, bytes});
}

// Uses Bilinear11 for enlarging and reducing alike, with no shortcut for equal or halved sizes.
int gray_image_resizer_bilinear(uint8_t* dst, int32_t dst_width, int32_t dst_height,
                                int32_t dst_stride, const uint8_t* src, int32_t src_width,
                                int32_t src_height, int32_t src_stride) {
  if (!ValidBuffer(dst, dst_width, dst_height, dst_stride, 1) ||
      !ValidBuffer(src, src_width, src_height, src_stride, 1)) {
    return AAI_RET_ERR_PARA;
  }
  return Bilinear11({dst, dst_width, dst_height, dst_stride, 1},
                    {const_cast<uint8_t*>(src), src_width, src_height, src_stride, 1});
}

// Takes any positive channel count and uses Bilinear22 in both directions. Buffers are checked
// first, so bad buffers give AAI_RET_ERR_PARA even when elem_kind is unsupported as well.
int fast_bilinear_resizer(uint8_t* dst, int32_t dst_width, int32_t dst_height, int32_t dst_stride,
                          int32_t channels, const uint8_t* src, int32_t src_width,
                          int32_t src_height, int32_t src_stride, int32_t elem_kind) {
  if (!ValidBuffer(dst, dst_width, dst_height, dst_stride, channels) ||
      !ValidBuffer(src, src_width, src_height, src_stride, channels)) {
    return AAI_RET_ERR_PARA;
  }
  if (elem_kind != 0) return AAI_RET_ERR_NOT_SUPPORT;
  return Bilinear22({dst, dst_width, dst_height, dst_stride, channels},
                    {const_cast<uint8_t*>(src), src_width, src_height, src_stride, channels});
}

// The source may be larger than twice the destination; the surplus is ignored. A 5-row source with
// a 2-row destination uses rows 0 to 3.
int resizer2_linear(uint8_t* dst, int32_t dst_width, int32_t dst_height, int32_t dst_stride,
                    const uint8_t* src, int32_t src_width, int32_t src_height, int32_t src_stride,
                    int32_t channels) {
  if (!ValidBuffer(dst, dst_width, dst_height, dst_stride, channels) ||
      !ValidBuffer(src, src_width, src_height, src_stride, channels) ||
      int64_t{src_width} < 2 * int64_t{dst_width} ||
      int64_t{src_height} < 2 * int64_t{dst_height}) {
    return AAI_RET_ERR_PARA;
  }
  if (channels != 1 && channels != 3) return AAI_RET_OK;
  Mean2({dst, dst_width, dst_height, dst_stride, channels},
        {const_cast<uint8_t*>(src), src_width, src_height, src_stride, channels});
  return AAI_RET_OK;
}

}  // extern "C"
