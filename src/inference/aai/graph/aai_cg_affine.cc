/*
 * Maps output positions through a 2x3 matrix to image positions and blends the four surrounding
 * pixels there, plane by plane. Prepare comes first: it finds the two inputs, sizes and creates
 * the output, publishes the fixed-point shift and, for the GPU, makes the layer. Run then follows
 * one path from that record: the GPU layer if the backend is Metal, else the integer kernel, else
 * the float loop, which draws its positions from Grid and its pixels from Sample. The record
 * borrows both inputs and owns the output and the layer until destroy.
 */
#include "inference/aai/graph/aai_cg_affine.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "inference/aai/graph/aai_cg_node.h"
#include "inference/aai/graph/aai_metal_functions.h"

namespace {

using aai_graph::DataOf;
using aai_graph::Dim;
using aai_graph::Sar;

constexpr const char* kSource = "src/inference/aai/graph/aai_cg_affine.cc";
constexpr int64_t kMatrixValues = 6;

// trunc(extent x scale), or 0 when the product is no positive 32-bit extent.
int32_t ScaledExtent(int32_t extent, float scale) {
  // The negated range test also turns NaN into 0, and the upper bound of 2^31 keeps the cast to
  // int32 defined. An extent of 5 scaled by 0.5 gives 2.5 and so 2.
  const float product = static_cast<float>(extent) * scale;
  if (!(product >= 1.0f && product < 2147483648.0f)) return 0;
  return static_cast<int32_t>(product);
}

// The normalised sampling positions of an output row or column, -1 .. 1.
class Grid {
 public:
  // With size 5 the corner-aligned step is 0.5. With size 1 the step divides by zero, but it is
  // not used then, because index 0 returns -1 without it.
  Grid(int32_t size, bool align_corners)
      : align_corners_(align_corners),
        step_(2.0f / static_cast<float>(size - 1)),
        reciprocal_(1.0f / static_cast<float>(size)) {}

  // Position `index`, for consecutive indexes from 0 (the corner-aligned grid accumulates).
  float Next(int32_t index) {
    // Pixel centres: size 4 gives -0.75, -0.25, 0.25 and 0.75, half a pixel inside the edges.
    if (!align_corners_) {
      return ((static_cast<float>(index) + 0.5f) * reciprocal_ - 0.5f) * 2.0f;
    }
    // Index 0 restarts the sum, and each later call adds one step to the previous result, so
    // indexes must not be skipped or repeated. The rounding of repeated addition is part of the
    // result; -1 + index * step could differ in the last bits.
    const float value = index == 0 ? -1.0f : accumulated_ + step_;
    accumulated_ = value;
    return value;
  }

 private:
  bool align_corners_;
  float step_;
  float reciprocal_;
  float accumulated_ = -1.0f;
};

// Bilinear sample of one plane at (sx, sy), zero outside the plane.
float Sample(const float* plane, int32_t w, int32_t h, float sx, float sy) {
  // A NaN position fails every comparison below and would read as outside; returning the sum
  // passes the NaN on to the output instead.
  if (std::isnan(sx) || std::isnan(sy)) return sx + sy;
  // Only positions with a neighbour inside are converted to integers.
  if (!(sx >= -1.0f && sx < static_cast<float>(w) && sy >= -1.0f && sy < static_cast<float>(h))) {
    return 0.0f;
  }
  // Floor, not truncation, so that -0.5 has its left neighbour at -1 and not at 0.
  const float fx0 = std::floor(sx);
  const float fy0 = std::floor(sy);
  const auto x0 = static_cast<int32_t>(fx0);
  const auto y0 = static_cast<int32_t>(fy0);
  const float fx1 = fx0 + 1.0f;
  const float fy1 = fy0 + 1.0f;
  // Neighbours outside the plane count as zero, which fades the border: at sx = -0.5 half the
  // weight falls on column -1 and half on column 0.
  auto at = [&](int32_t x, int32_t y) {
    return x >= 0 && x < w && y >= 0 && y < h ? plane[int64_t{y} * w + x] : 0.0f;
  };
  // Each weight is the area opposite its neighbour, and the four add up to one. At sx = 2.25, sy =
  // 1 they are w00 = 0.75, w10 = 0.25 and zero for the row below.
  const float w00 = (fx1 - sx) * (fy1 - sy);
  const float w10 = (fy1 - sy) * (sx - fx0);
  const float w01 = (fx1 - sx) * (sy - fy0);
  const float w11 = (sy - fy0) * (sx - fx0);
  return ((w00 * at(x0, y0) + w10 * at(x0 + 1, y0)) + w01 * at(x0, y0 + 1)) +
         w11 * at(x0 + 1, y0 + 1);
}

int32_t ResampleFloat(aai_affine_node* node) {
  const float* image = DataOf<float>(node->image);
  const float* m = DataOf<float>(node->matrix);
  float* out = DataOf<float>(node->output);
  if (image == nullptr || m == nullptr || out == nullptr || node->matrix->count != kMatrixValues ||
      Dim(node->output, 2) != Dim(node->image, 2)) {
    return AAI_RET_ERR_PARA;
  }
  const int32_t width = Dim(node->output, 0);
  const int32_t height = Dim(node->output, 1);
  const int32_t w = Dim(node->image, 0);
  const int32_t h = Dim(node->image, 1);
  const int32_t planes = std::max(1, Dim(node->output, 2));
  const bool corners = node->params.align_corners == 1;
  for (int32_t p = 0; p < planes; ++p) {
    const float* plane = image + int64_t{p} * w * h;
    float* dst = out + int64_t{p} * width * height;
    // The row grid starts afresh for each plane and the column grid for each row, matching the
    // index restart that Grid relies on.
    Grid rows(height, corners);
    for (int32_t i = 0; i < height; ++i) {
      const float y = rows.Next(i);
      Grid columns(width, corners);
      for (int32_t j = 0; j < width; ++j) {
        const float x = columns.Next(j);
        // The matrix takes an output position to an image position, not the reverse. 1 0 0 0 1 0
        // leaves positions alone, and m[2] = 1 moves the sampling point right by half the
        // normalised range.
        const float gx = (m[0] * x + m[1] * y) + m[2];
        const float gy = (m[3] * x + m[4] * y) + m[5];
        // Back to pixels by the same convention as the grid. Corner-aligned, -1 and 1 land on
        // pixels 0 and w - 1; otherwise they land on the outer edges -0.5 and w - 0.5. With w = 4,
        // gx = -0.75 gives (-0.375 + 0.5) * 4 - 0.5 = 0, the first pixel.
        const float sx = corners ? (gx + 1.0f) * 0.5f * static_cast<float>(w - 1)
                                 : (gx * 0.5f + 0.5f) * static_cast<float>(w) - 0.5f;
        const float sy = corners ? (gy + 1.0f) * 0.5f * static_cast<float>(h - 1)
                                 : (gy * 0.5f + 0.5f) * static_cast<float>(h) - 0.5f;
        dst[int64_t{i} * width + j] = Sample(plane, w, h, sx, sy);
      }
    }
  }
  return AAI_RET_OK;
}

}  // namespace

extern "C" {

int32_t aai_cg_affine_bind(aai_computation_graph* graph, int32_t id, const void* params) {
  return aai_graph::BindWithParams(graph, id, AAI_OP_AFFINE, aai_cg_affine_run, params,
                                   &aai_affine_node::params, true);
}

int32_t aai_cg_affine_prepare(aai_computation_graph* graph, int32_t id) {
  if (graph == nullptr || id < 0) return AAI_RET_ERR_PARA;
  auto* node = aai_graph::RecordOf<aai_affine_node>(graph, id, {AAI_OP_AFFINE});
  if (node == nullptr || aai_cg_input_count(graph, id) != 2) return AAI_RET_ERR_PARA;
  for (int32_t k = 0; k < 2; ++k) {
    aai_cg_input input{};
    aai_cg_resolve_input(graph, id, k, &input);
    // Inputs of other kinds, constants included, count as missing and end the preparation.
    aai_tensor* tensor =
        input.kind == AAI_OP_INPUT || input.kind == AAI_CG_OPERATOR_INPUT ? input.tensor : nullptr;
    if (tensor == nullptr) return AAI_RET_ERR_MEMORY;
    // The six values identify the matrix, so the two inputs may come in either order.
    if (tensor->count == kMatrixValues) {
      node->matrix = tensor;
      node->matrix_shift = input.shift;
    } else {
      node->image = tensor;
      node->image_shift = input.shift;
    }
  }
  const bool metal = node->backend == AAI_BACKEND_METAL;
  int32_t status = AAI_RET_OK;
  if (node->image != nullptr && node->matrix != nullptr) {
    if (const int32_t layout = aai_cg_require_planar(node->image); layout != AAI_RET_OK) {
      return layout;
    }
    // All dims are copied first so that the plane count and further dims carry over; only width
    // and height are scaled.
    int32_t dims[AAI_TENSOR_MAX_DIMS] = {};
    std::memcpy(dims, node->image->dims, sizeof(dims));
    dims[0] = ScaledExtent(node->image->dims[0], node->params.scale_w);
    dims[1] = node->image->ndims > 1 ? ScaledExtent(node->image->dims[1], node->params.scale_h) : 1;
    // An extent below 1 (or no number) gives no output, reported below.
    if (node->image->ndims >= 2 && dims[0] > 0 && dims[1] > 0) {
      node->output = aai_graph::NewTensor(metal, node->image->ndims, dims, node->image->type);
    }
  }
  if (node->output == nullptr) {
    aai_cg_report_missing_output(kSource, __LINE__);
    status = AAI_RET_ERR_MEMORY;
  }
  if (node->fixed_point == 1) {
    // Taking the smaller shift keeps the kernel's last right shift from being negative:
    // image_shift + matrix_shift - output_shift is then the larger of the two. Shifts 8 and 12
    // give output shift 8 and a final shift of 12.
    node->output_shift = std::min(node->image_shift, node->matrix_shift);
    aai_cg_set_shift(graph, id, node->output_shift);
    if (!aai_graph::ShiftIn(node->matrix_shift, 0, 15) || !aai_graph::ShiftIn(node->image_shift)) {
      return AAI_RET_ERR_PARA;
    }
  }
  // The layer is made from the output tensor, so this waits until the output exists.
  if (status == AAI_RET_OK && metal) {
    node->metal_layer = aai_metal_create_affine_layer(node->output, node->image, node->matrix,
                                                      AAI_OP_AFFINE, graph->metal_backend);
    if (node->metal_layer == nullptr) status = AAI_RET_ERR_MEMORY;
  }
  return status;
}

int32_t aai_cg_affine_run(void* record) {
  auto* node = static_cast<aai_affine_node*>(record);
  if (node == nullptr) return AAI_RET_ERR_PARA;
  if (node->backend == AAI_BACKEND_METAL) {
    return aai_metal_forward_affine_layer(node->output, node->image, node->matrix,
                                          node->metal_layer);
  }
  if (node->fixed_point == 1) {
    return aai_affine_resample_fixed(node->output, node->output_shift, node->image,
                                     node->image_shift, node->matrix, node->matrix_shift,
                                     &node->params);
  }
  return ResampleFloat(node);
}

int32_t aai_cg_affine_destroy(void** record) {
  if (record == nullptr || *record == nullptr) return AAI_RET_ERR_PARA;
  auto* node = static_cast<aai_affine_node*>(*record);
  return aai_graph::ReleaseRecord(record, node, aai_metal_release_affine_layer);
}

aai_tensor* aai_cg_affine_output(aai_computation_graph* graph, int32_t id) {
  auto* node = aai_graph::RecordOf<aai_affine_node>(graph, id, {AAI_OP_AFFINE});
  return node != nullptr ? node->output : nullptr;
}

int32_t aai_affine_resample_fixed(aai_tensor* output, int32_t output_shift, const aai_tensor* image,
                                  int32_t image_shift, const aai_tensor* matrix,
                                  int32_t matrix_shift, const aai_affine_params* params) {
  const int16_t* src = DataOf<int16_t>(image);
  const int16_t* m16 = DataOf<int16_t>(matrix);
  int16_t* out = DataOf<int16_t>(output);
  if (src == nullptr || m16 == nullptr || out == nullptr || params == nullptr ||
      matrix->count != kMatrixValues || Dim(output, 2) != Dim(image, 2)) {
    return AAI_RET_ERR_PARA;
  }
  const int32_t p = matrix_shift;
  // Pixels in Q(image_shift) times weights in Q(p) carry image_shift + p fraction bits; this many
  // must go to reach the output's format.
  const int32_t final_shift = image_shift + p - output_shift;
  if (p < 0 || p > 15 || image_shift < 0 || final_shift < 0 || final_shift > 62) {
    return AAI_RET_ERR_PARA;
  }
  const int32_t width = Dim(output, 0);
  const int32_t height = Dim(output, 1);
  const int32_t w = Dim(image, 0);
  const int32_t h = Dim(image, 1);
  const int32_t planes = std::max(1, Dim(output, 2));
  const int32_t one = 1 << p;
  // Serves both as one half in Q(p) and as the rounding addend; it is 0 when p is 0.
  const uint32_t half = static_cast<uint32_t>(one >> 1);
  uint32_t m[kMatrixValues];
  for (int k = 0; k < kMatrixValues; ++k) m[k] = static_cast<uint32_t>(int32_t{m16[k]});
  // 32-bit two's-complement arithmetic throughout: products may wrap, shifts are arithmetic.
  auto product = [&](uint32_t a, uint32_t b) { return Sar(a * b + half, p); };
  for (int32_t plane = 0; plane < planes; ++plane) {
    const int16_t* s = src + int64_t{plane} * w * h;
    int16_t* dst = out + int64_t{plane} * width * height;
    for (int32_t i = 0; i < height; ++i) {
      // Pixel centres in Q(p), with the division done first in integers. For p = 8 and height 4 a
      // half step is 64, and row 0 gives 64 - 256 = -192, which is -0.75.
      const auto gy = static_cast<uint32_t>((2 * i + 1) * (one / height) - one);
      for (int32_t j = 0; j < width; ++j) {
        const auto gx = static_cast<uint32_t>((2 * j + 1) * (one / width) - one);
        const uint32_t x = m[2] + product(m[0], gx) + product(m[1], gy);
        const uint32_t y = m[5] + product(m[3], gx) + product(m[4], gy);
        // The integer form of (x / 2 + 0.5) * w - 0.5. For p = 8, w = 4 and x = -192 it is (-96 +
        // 128) * 4 - 128 = 0, the first pixel.
        const uint32_t sx = (Sar(x, 1) + half) * static_cast<uint32_t>(w) - half;
        const uint32_t sy = (Sar(y, 1) + half) * static_cast<uint32_t>(h) - half;
        const auto x0 = static_cast<int32_t>(Sar(sx, p));
        const auto y0 = static_cast<int32_t>(Sar(sy, p));
        // These are distances, not coordinates as in Sample: fx1 is the weight of column x0 + 1
        // and fx0 that of x0, and together they make one in Q(p).
        const uint32_t fx1 = sx - (static_cast<uint32_t>(x0) << p);
        const uint32_t fx0 = (static_cast<uint32_t>(x0 + 1) << p) - sx;
        const uint32_t fy1 = sy - (static_cast<uint32_t>(y0) << p);
        const uint32_t fy0 = (static_cast<uint32_t>(y0 + 1) << p) - sy;
        auto at = [&](int64_t xx, int64_t yy) {
          return xx >= 0 && xx < w && yy >= 0 && yy < h
                     ? static_cast<uint32_t>(int32_t{s[yy * w + xx]})
                     : 0u;
        };
        const uint32_t w00 = Sar(fy0 * fx0 + half, p);
        const uint32_t w10 = Sar(fy0 * fx1 + half, p);
        const uint32_t w01 = Sar(fx0 * fy1 + half, p);
        const uint32_t w11 = Sar(fy1 * fx1 + half, p);
        const uint32_t sum = at(x0, int64_t{y0} + 1) * w01 + at(x0, y0) * w00 +
                             at(int64_t{x0} + 1, y0) * w10 +
                             at(int64_t{x0} + 1, int64_t{y0} + 1) * w11;
        // Widened before the addend so that rounding cannot overflow 32 bits. When output and
        // image shifts agree, final_shift equals p and the result rounds to nearest.
        const int64_t widened = int64_t{static_cast<int32_t>(sum)} + half;
        dst[int64_t{i} * width + j] =
            aai_graph::Low16(static_cast<uint32_t>(widened >> final_shift));
      }
    }
  }
  return AAI_RET_OK;
}

}  // extern "C"
