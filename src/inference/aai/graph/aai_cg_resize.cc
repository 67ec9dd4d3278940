/*
 * Resizes float32 planes on the CPU by nearest neighbour or by bilinear interpolation on one of
 * two sampling grids. Bind checks the mode and stores the parameters, prepare derives the output
 * extents from the scales and creates the output, and run describes both tensors as a stack of
 * planes for the chosen kernel. The kernels work out source positions from the actual extents, not
 * from the scales, so an output size that was truncated still spans the whole input. Prepare must
 * succeed before run.
 */
#include "inference/aai/graph/aai_cg_resize.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include "inference/aai/graph/aai_cg_node.h"

namespace {

using aai_graph::DataOf;
using aai_graph::Dim;

constexpr int32_t kHighestBindableMode = 2;

// The integer part toward zero, minus 1 when that is above v.
int32_t Floor(double v) {
  const auto i = static_cast<int32_t>(v);
  return static_cast<double>(i) > v ? i - 1 : i;
}

// trunc(extent x scale) as a float32 product, or 0 when that is no positive 32-bit extent.
int32_t ScaledExtent(int32_t extent, float scale) {
  const float product = static_cast<float>(extent) * scale;
  // Written as a negated range so that a NaN scale also fails it. 5 x 1.5 = 7.5 gives 7, while 3 x
  // 0.3 stays below 1 and gives 0.
  if (!(product >= 1.0f && product < 2147483648.0f)) return 0;
  return static_cast<int32_t>(product);
}

// Input planes are w x h and output planes width x height, stored one after another, `count` of
// them. Borrowed pointers, valid for one run.
struct Planes {
  const float* in;
  float* out;
  int32_t w, h, width, height, count;
};

// Looks the source column and row up in tables built once, since they are the same for each plane.
// Going from 2 to 4 columns the step is 0.5, so the columns read are 0, 0, 1, 1.
int32_t Nearest(const Planes& p) {
  std::vector<int32_t> cx(static_cast<size_t>(p.width));
  std::vector<int32_t> ry(static_cast<size_t>(p.height));
  const float sx = static_cast<float>(p.w) / static_cast<float>(p.width);
  const float sy = static_cast<float>(p.h) / static_cast<float>(p.height);
  for (int32_t x = 0; x < p.width; ++x) {
    // The clamp catches a product that float rounding carries up to the extent itself.
    cx[x] = std::min(Floor(static_cast<float>(x) * sx), p.w - 1);
  }
  for (int32_t y = 0; y < p.height; ++y) {
    ry[y] = std::min(Floor(static_cast<float>(y) * sy), p.h - 1);
  }
  for (int32_t plane = 0; plane < p.count; ++plane) {
    const float* in = p.in + int64_t{plane} * p.w * p.h;
    float* out = p.out + int64_t{plane} * p.width * p.height;
    for (int32_t y = 0; y < p.height; ++y) {
      const float* row = in + int64_t{ry[y]} * p.w;
      for (int32_t x = 0; x < p.width; ++x) out[int64_t{y} * p.width + x] = row[cx[x]];
    }
  }
  return AAI_RET_OK;
}

// One axis of the corner-aligned grid: the source index and the weight of its successor.
struct Tap {
  int32_t i0;
  float f;
};

// Maps t from 0..1 onto 0..n-1. For n = 5, t = 0.375 lands at 1.5, giving index 1 and weight 0.5.
Tap CornerTap(float t, int32_t n) {
  const float s = t * static_cast<float>(n - 1);
  Tap tap{Floor(s), 0.0f};
  if (tap.i0 < 0) {
    tap.i0 = 0;
  } else {
    tap.f = s - static_cast<float>(tap.i0);
  }
  // At the last index there is no successor, so its weight must be exactly 0. This also absorbs a
  // t that accumulated rounding has pushed slightly above 1, and the case n = 1.
  if (tap.i0 >= n - 1) {
    tap.i0 = n - 1;
    tap.f = 0.0f;
  }
  return tap;
}

int32_t CornerAligned(const Planes& p) {
  // For a single output row this is infinite, but it is added only after that row was computed at
  // t = 0. The same holds for a single column.
  const float row_step = 1.0f / static_cast<float>(p.height - 1);
  const float column_step = 1.0f / static_cast<float>(p.width - 1);
  for (int32_t plane = 0; plane < p.count; ++plane) {
    const float* in = p.in + int64_t{plane} * p.w * p.h;
    float* out = p.out + int64_t{plane} * p.width * p.height;
    float t = 0.0f;
    // The position is accumulated by adding the step, so its rounding error builds up along the
    // axis; multiplying y by the step would give slightly different results.
    for (int32_t y = 0; y < p.height; ++y, t += row_step) {
      const Tap ty = CornerTap(t, p.h);
      const float* r0 = in + int64_t{ty.i0} * p.w;
      // In the last input row this points past the plane, and it is read only when ty.f is not 0,
      // which CornerTap rules out there.
      const float* r1 = r0 + p.w;
      float u = 0.0f;
      for (int32_t x = 0; x < p.width; ++x, u += column_step) {
        const Tap tx = CornerTap(u, p.w);
        // A neighbour of weight 0 is not read: it may lie past the last row or column.
        auto horizontal = [&](const float* row) {
          return tx.f == 0.0f ? row[tx.i0] * (1.0f - tx.f)
                              : (row[tx.i0 + 1] * tx.f) + (row[tx.i0] * (1.0f - tx.f));
        };
        const float top = horizontal(r0);
        out[int64_t{y} * p.width + x] =
            ty.f == 0.0f ? top * (1.0f - ty.f) : (horizontal(r1) * ty.f) + (top * (1.0f - ty.f));
      }
    }
  }
  return AAI_RET_OK;
}

// Source position of output index `i` on the pixel-centre grid.
float CentrePosition(int32_t i, int32_t out_size, int32_t in_size) {
  const float centre = static_cast<float>(i) + 0.5f;
  const double scale = static_cast<double>(out_size) / static_cast<double>(in_size);
  return static_cast<float>(static_cast<double>(centre) * (1.0 / scale) - 0.5);
}

// Weights for x0 and its right neighbour; with `border` set the neighbour does not exist and x0 is
// copied.
struct ColumnTap {
  int32_t x0;
  float w0, w1;
  bool border;
};

// Horizontal pass of one input row.
void HorizontalPass(const float* row, const std::vector<ColumnTap>& taps, float* dst) {
  for (size_t x = 0; x < taps.size(); ++x) {
    const ColumnTap& t = taps[x];
    dst[x] = t.border ? row[t.x0] : (row[t.x0 + 1] * t.w1) + (row[t.x0] * t.w0);
  }
}

// Interpolates along rows first, then blends two such rows for each output row. For a 2 to 4
// resize, the source row 10, 20 becomes 10, 12.5, 17.5, 20.
int32_t PixelCentre(const Planes& p) {
  std::vector<ColumnTap> columns(static_cast<size_t>(p.width));
  bool border = false;
  for (int32_t x = 0; x < p.width; ++x) {
    const float sx = CentrePosition(x, p.width, p.w);
    ColumnTap t{Floor(sx), 0.0f, 0.0f, false};
    float fx = 0.0f;
    // Left of the first centre the weight stays 0, so the first value is repeated rather than
    // extrapolated.
    if (t.x0 < 0) {
      t.x0 = 0;
    } else {
      fx = sx - static_cast<float>(t.x0);
    }
    // From the first column whose right neighbour is past the row on, all copy the last value.
    if (border || t.x0 + 1 >= p.w) {
      border = true;
      t.x0 = p.w - 1;
      fx = 0.0f;
    }
    t.border = border;
    t.w0 = 1.0f - fx;
    t.w1 = fx;
    columns[x] = t;
  }
  std::vector<float> a(static_cast<size_t>(p.width));
  std::vector<float> b(static_cast<size_t>(p.width));
  for (int32_t plane = 0; plane < p.count; ++plane) {
    const float* in = p.in + int64_t{plane} * p.w * p.h;
    float* out = p.out + int64_t{plane} * p.width * p.height;
    // Reset for each plane, because the cached rows belong to the plane they were read from. -1
    // matches no clamped row.
    int32_t pa = -1;
    int32_t pb = -1;
    for (int32_t y = 0; y < p.height; ++y) {
      const float sy = CentrePosition(y, p.height, p.h);
      const int32_t y0 = Floor(sy);
      const float fy = sy - static_cast<float>(y0);
      // Above the first and below the last centre both indices name the same row, so the blend
      // returns that row for whatever fy is.
      const int32_t ya = std::clamp(y0, 0, p.h - 1);
      const int32_t yb = y0 < -1 ? 0 : std::min(y0 + 1, p.h - 1);
      // Rows already passed horizontally are reused.
      bool computed_a = false;
      if (ya != pa) {
        if (ya == pb) {
          // Moving down by one row makes the old lower row the new upper one. The copy must happen
          // before b is overwritten below. Going from 2 to 4 rows, this leaves 3 horizontal passes
          // per plane.
          a = b;
        } else {
          HorizontalPass(in + int64_t{ya} * p.w, columns, a.data());
          computed_a = true;
        }
      }
      if (computed_a || yb != pb) HorizontalPass(in + int64_t{yb} * p.w, columns, b.data());
      pa = ya;
      pb = yb;
      float* dst = out + int64_t{y} * p.width;
      for (int32_t x = 0; x < p.width; ++x) dst[x] = (b[x] * fy) + (a[x] * (1.0f - fy));
    }
  }
  return AAI_RET_OK;
}

}  // namespace

extern "C" {

int32_t aai_cg_resize_bind(aai_computation_graph* graph, int32_t id, const void* params) {
  if (params == nullptr) return AAI_RET_ERR_PARA;
  const auto* p = static_cast<const aai_resize_params*>(params);
  // Checked before a record is made, so a refused mode leaves nothing in the graph. Passing here
  // is not enough to run: only nearest and bilinear have kernels.
  if (p->mode > kHighestBindableMode) return AAI_RET_ERR_NOT_SUPPORT;
  aai_resize_node* node = nullptr;
  const int32_t status = aai_graph::BindNode(graph, id, AAI_OP_RESIZE, aai_cg_resize_run, &node);
  if (status == AAI_RET_OK) node->params = *p;
  return status;
}

int32_t aai_cg_resize_prepare(aai_computation_graph* graph, int32_t id) {
  if (graph == nullptr || id < 0) return AAI_RET_ERR_PARA;
  auto* node = aai_graph::RecordOf<aai_resize_node>(graph, id, {AAI_OP_RESIZE});
  if (node == nullptr || aai_cg_input_count(graph, id) > 1) return AAI_RET_ERR_PARA;
  // Float32 on the CPU only: int16 data would be read as float, GPU outputs have no host data.
  if (graph->fixed_point == 1) return AAI_RET_ERR_PARA;
  if (node->backend == AAI_BACKEND_METAL) return AAI_RET_ERR_NOT_SUPPORT;
  aai_cg_input input{};
  aai_cg_resolve_input(graph, id, 0, &input);
  if (input.kind == AAI_OP_INPUT || input.kind == AAI_CG_OPERATOR_INPUT) node->input = input.tensor;
  // With no input to size from, an output that already exists is kept and counts as success.
  if (node->input == nullptr) return node->output != nullptr ? AAI_RET_OK : AAI_RET_ERR_MEMORY;
  if (const int32_t layout = aai_cg_require_planar(node->input); layout != AAI_RET_OK) {
    return layout;
  }
  if (node->input->ndims < 2) return AAI_RET_ERR_PARA;
  int32_t dims[AAI_TENSOR_MAX_DIMS] = {};
  // Only the first two extents are scaled; the others carry over unchanged.
  std::copy_n(node->input->dims, node->input->ndims, dims);
  dims[0] = ScaledExtent(dims[0], node->params.scale_w);
  dims[1] = ScaledExtent(dims[1], node->params.scale_h);
  // A scale that yields no usable extent is reported with the same status as a failed allocation.
  if (dims[0] == 0 || dims[1] == 0) return AAI_RET_ERR_MEMORY;
  node->output = aai_tensor_create(node->input->ndims, dims, node->input->type);
  return node->output != nullptr ? AAI_RET_OK : AAI_RET_ERR_MEMORY;
}

int32_t aai_cg_resize_run(void* record) {
  auto* node = static_cast<aai_resize_node*>(record);
  if (node == nullptr) return AAI_RET_ERR_PARA;
  const float* in = DataOf<float>(node->input);
  float* out = DataOf<float>(node->output);
  if (in == nullptr || out == nullptr || node->input->ndims < 2 || node->output->ndims < 2 ||
      Dim(node->input, 2) != Dim(node->output, 2)) {
    return AAI_RET_ERR_PARA;
  }
  const Planes planes{in,
                      out,
                      Dim(node->input, 0),
                      Dim(node->input, 1),
                      Dim(node->output, 0),
                      Dim(node->output, 1),
                      std::max(1, Dim(node->output, 2))};
  // Keeps an allocation failure from leaving through the C interface. The kernels allocate their
  // tables before writing any value, so the output is then still unchanged.
  try {
    switch (node->params.mode) {
      case AAI_RESIZE_NEAREST:
        return Nearest(planes);
      case AAI_RESIZE_BILINEAR:
        return node->params.align_corners == 1 ? CornerAligned(planes) : PixelCentre(planes);
      default:
        return AAI_RET_ERR_NOT_SUPPORT;
    }
  } catch (const std::bad_alloc&) {
    return AAI_RET_ERR_MEMORY;  // the position tables
  }
}

int32_t aai_cg_resize_destroy(void** record) {
  if (record == nullptr || *record == nullptr) return AAI_RET_ERR_PARA;
  auto* node = static_cast<aai_resize_node*>(*record);
  // Only the output and the record are owned; the input belongs to the node that produced it.
  aai_graph::DestroyTensor(&node->output);
  aai_graph::FreeRecord(record);
  return AAI_RET_OK;
}

aai_tensor* aai_cg_resize_output(aai_computation_graph* graph, int32_t id) {
  auto* node = aai_graph::RecordOf<aai_resize_node>(graph, id, {AAI_OP_RESIZE});
  return node != nullptr ? node->output : nullptr;
}

}  // extern "C"
