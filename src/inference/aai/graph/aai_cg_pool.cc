/*
 * Slides a window over each channel plane and stores its average or maximum, on the CPU or, for
 * the average, through a Metal layer. The exported functions of both operators share one bind, one
 * prepare and one destroy, which take or ignore the operator type as needed. Prepare checks the
 * parameters, sizes the output and creates it, and must succeed before run. The CPU kernels all go
 * through one loop template that clips the window and leaves the arithmetic to a small callback.
 */
#include "inference/aai/graph/aai_cg_pool.h"

#include "inference/aai/graph/aai_cg_node.h"
#include "inference/aai/graph/aai_metal_functions.h"

namespace {

using aai_graph::DataOf;
using aai_graph::Dim;
using aai_graph::Plane;

constexpr const char* kSource = "src/inference/aai/graph/aai_cg_pool.cc";

// Strides of at least 1 keep the size division in Prepare defined, and kernels of at least 1 do
// the same for the averages.
bool ValidParams(const aai_pool_params& p) {
  return p.kernel_w >= 1 && p.kernel_h >= 1 && p.stride_w >= 1 && p.stride_h >= 1 && p.pad_w >= 0 &&
         p.pad_h >= 0 && p.pad_w < p.kernel_w && p.pad_h < p.kernel_h;
}

// The part of one window that lies inside the plane: rows y0..y1 and columns x0..x1, exclusive
// ends. Paddings smaller than the kernel keep at least one value in every window.
struct Window {
  int32_t x0, x1, y0, y1;
};

// With kernel 3, stride 2 and pad 1 on 5 columns, output column 0 starts at -1 and is clipped to
// 0..2, while column 1 covers 1..4 in full. The clipped window no longer shows the kernel size, so
// an average has to take its divisor from the parameters.
Window WindowAt(const aai_pool_params& p, int32_t ox, int32_t oy, int32_t w, int32_t h) {
  const int32_t left = ox * p.stride_w - p.pad_w;
  const int32_t top = oy * p.stride_h - p.pad_h;
  Window win{left, left + p.kernel_w, top, top + p.kernel_h};
  if (win.x0 < 0) win.x0 = 0;
  if (win.y0 < 0) win.y0 = 0;
  if (win.x1 > w) win.x1 = w;
  if (win.y1 > h) win.y1 = h;
  return win;
}

// Calls reduce(plane, window) for every output value of every channel and stores its result.
template <typename T, typename Reduce>
int32_t Pool(aai_tensor* output, const aai_tensor* input, const aai_pool_params& p, Reduce reduce) {
  // A null result here also covers an element type other than T, so int16 data never reaches a
  // float kernel or the reverse.
  const T* in = DataOf<T>(input);
  T* out = DataOf<T>(output);
  if (in == nullptr || out == nullptr || Dim(input, 2) != Dim(output, 2) || !ValidParams(p)) {
    return AAI_RET_ERR_PARA;
  }
  const int32_t channels = Dim(input, 2);
  const int32_t w = Dim(input, 0);
  const int32_t h = Dim(input, 1);
  const int32_t ow = Dim(output, 0);
  const int32_t oh = Dim(output, 1);
  // An empty input counts as success and leaves the output untouched.
  if (channels <= 0 || w <= 0 || h <= 0) return AAI_RET_OK;
  for (int32_t c = 0; c < channels; ++c) {
    // Plane is 64-bit, which keeps the offsets of later channels from overflowing.
    const T* plane = in + c * Plane(input);
    T* dst = out + c * Plane(output);
    for (int32_t oy = 0; oy < oh; ++oy) {
      for (int32_t ox = 0; ox < ow; ++ox) {
        const Window win = WindowAt(p, ox, oy, w, h);
        // An output larger than the input supports puts whole windows outside the plane. With 4
        // columns, kernel and stride 2, output column 2 would start at 4 and is refused. Values
        // written before that point remain in the output.
        if (win.x0 >= win.x1 || win.y0 >= win.y1) return AAI_RET_ERR_PARA;
        dst[int64_t{oy} * ow + ox] = reduce(plane, w, win);
      }
    }
  }
  return AAI_RET_OK;
}

// Mean over the window with the padding counted as zeros: (sum / kernel_w) / kernel_h.
int32_t AveragePool(aai_tensor* output, const aai_tensor* input, const aai_pool_params& p) {
  const auto kw = static_cast<float>(p.kernel_w);
  const auto kh = static_cast<float>(p.kernel_h);
  return Pool<float>(output, input, p, [&](const float* plane, int32_t w, const Window& win) {
    float sum = 0.0f;
    for (int32_t y = win.y0; y < win.y1; ++y) {
      for (int32_t x = win.x0; x < win.x1; ++x) sum += plane[int64_t{y} * w + x];
    }
    // Divides by the full kernel even when the window was clipped. A corner window that keeps 2 x
    // 2 ones of a 3 x 3 kernel gives 4 / 9, not 1. The two separate divisions can round
    // differently from one division by the area.
    return (sum / kw) / kh;
  });
}

int32_t MaxPool(aai_tensor* output, const aai_tensor* input, const aai_pool_params& p) {
  return Pool<float>(output, input, p, [](const float* plane, int32_t w, const Window& win) {
    // Seeded from the first value inside the plane, not from 0, so a window of only negative
    // values gives the right maximum. If this seed is a NaN, no comparison succeeds and the result
    // is NaN.
    float best = plane[int64_t{win.y0} * w + win.x0];
    for (int32_t y = win.y0; y < win.y1; ++y) {
      for (int32_t x = win.x0; x < win.x1; ++x) {
        const float v = plane[int64_t{y} * w + x];
        if (v > best) best = v;  // a NaN never replaces the running maximum
      }
    }
    return best;
  });
}

int32_t AveragePoolFixed(aai_tensor* output, int32_t output_shift, const aai_tensor* input,
                         int32_t input_shift, const aai_pool_params& p) {
  // The sign and range tests come first, so the subtractions after them cannot overflow.
  if (input_shift < 0 || output_shift < 0 || output_shift > 15 || input_shift - output_shift > 31 ||
      output_shift - input_shift > 31) {
    return AAI_RET_ERR_PARA;
  }
  // May be 0 for a bad kernel, but Pool refuses such parameters before the callback divides by it.
  const int64_t area = int64_t{p.kernel_w} * p.kernel_h;
  return Pool<int16_t>(output, input, p, [&](const int16_t* plane, int32_t w, const Window& win) {
    int64_t sum = 0;
    for (int32_t y = win.y0; y < win.y1; ++y) {
      for (int32_t x = win.x0; x < win.x1; ++x) sum += plane[int64_t{y} * w + x];
    }
    // The division truncates toward zero, and since a window holds at most `area` int16 values the
    // quotient fits 32 bits. Values 5, 6, 7 and 9 sum to 27 and give 6.
    const auto q = static_cast<uint32_t>(static_cast<int32_t>(sum / area));
    // Rescales from the input shift to the output shift. Going from 12 to 10 turns 6 into 1 and -6
    // into -2, because the arithmetic shift rounds down, unlike the division before it.
    if (output_shift < input_shift)
      return aai_graph::Low16(aai_graph::Sar(q, input_shift - output_shift));
    // Only the low 16 bits are kept, with no saturation: 20000 shifted left by 2 is 80000 and is
    // stored as 14464.
    return aai_graph::Low16(q << (output_shift - input_shift));
  });
}

int32_t Bind(aai_computation_graph* graph, int32_t id, const void* params, int32_t type,
             aai_cg_run_fn run) {
  // Only the average has a fixed-point kernel.
  return aai_graph::BindWithParams(graph, id, type, run, params, &aai_pool_node::params,
                                   type == AAI_OP_AVGPOOL);
}

int32_t Prepare(aai_computation_graph* graph, int32_t id, int32_t type) {
  if (graph == nullptr || id < 0) return AAI_RET_ERR_PARA;
  auto* node = aai_graph::RecordOf<aai_pool_node>(graph, id, {type});
  if (node == nullptr || aai_cg_input_count(graph, id) > 1) return AAI_RET_ERR_PARA;
  const bool metal = node->backend == AAI_BACKEND_METAL;
  // Maximum pooling has only its float32 CPU kernel.
  if (type == AAI_OP_MAXPOOL && graph->fixed_point == 1) return AAI_RET_ERR_PARA;
  if (type == AAI_OP_MAXPOOL && metal) return AAI_RET_ERR_NOT_SUPPORT;
  aai_cg_input input{};
  aai_cg_resolve_input(graph, id, 0, &input);
  if (node->fixed_point == 1) {
    node->input_shift = input.shift;
    node->output_shift = aai_cg_shift(graph, id);
    // The same bounds on the output shift as the kernel's, so a bad one fails here and not at
    // every run.
    if (!aai_graph::ShiftIn(node->input_shift) || !aai_graph::ShiftIn(node->output_shift, 0, 15)) {
      return AAI_RET_ERR_PARA;
    }
  }
  // Other input kinds leave the pointer as it was; while it is null no output can be sized.
  if (input.kind == AAI_OP_INPUT || input.kind == AAI_CG_OPERATOR_INPUT) node->input = input.tensor;
  const aai_pool_params& p = node->params;
  if (node->input != nullptr) {
    if (node->input->ndims != 3 || !ValidParams(p)) return AAI_RET_ERR_PARA;
    if (const int32_t layout = aai_cg_require_planar(node->input); layout != AAI_RET_OK) {
      return layout;
    }
    // The padding moves the windows but does not enter the size. 5 columns with kernel 3 and
    // stride 2 give (5 - 3) / 2 + 1 = 2, whatever the pad.
    const int32_t dims[3] = {(node->input->dims[0] - p.kernel_w) / p.stride_w + 1,
                             (node->input->dims[1] - p.kernel_h) / p.stride_h + 1,
                             node->input->dims[2]};
    node->output = aai_graph::NewTensor(metal, 3, dims, node->input->type);
  }
  if (node->output == nullptr) {
    aai_cg_report_missing_output(kSource, __LINE__);
    return AAI_RET_ERR_MEMORY;
  }
  if (metal) {
    // The operator can be fixed to the average, as maximum pooling on the GPU was turned away
    // above.
    node->metal_layer = aai_metal_create_pooling_layer(node->output, node->input, AAI_OP_AVGPOOL,
                                                       &node->params, graph->metal_backend);
    // The output stays in the record on this failure, and destroy releases it.
    if (node->metal_layer == nullptr) return AAI_RET_ERR_MEMORY;
  }
  return AAI_RET_OK;
}

int32_t Destroy(void** record) {
  if (record == nullptr || *record == nullptr) return AAI_RET_ERR_PARA;
  auto* node = static_cast<aai_pool_node*>(*record);
  // Fits both operators: a maximum node never gets a layer, so only its output and record are
  // freed. The input is borrowed and left alone.
  return aai_graph::ReleaseRecord(record, node, aai_metal_release_pooling_layer);
}

}  // namespace

extern "C" {

int32_t aai_cg_avgpool_bind(aai_computation_graph* graph, int32_t id, const void* params) {
  return Bind(graph, id, params, AAI_OP_AVGPOOL, aai_cg_avgpool_run);
}
int32_t aai_cg_maxpool_bind(aai_computation_graph* graph, int32_t id, const void* params) {
  return Bind(graph, id, params, AAI_OP_MAXPOOL, aai_cg_maxpool_run);
}
int32_t aai_cg_avgpool_prepare(aai_computation_graph* graph, int32_t id) {
  return Prepare(graph, id, AAI_OP_AVGPOOL);
}
int32_t aai_cg_maxpool_prepare(aai_computation_graph* graph, int32_t id) {
  return Prepare(graph, id, AAI_OP_MAXPOOL);
}

int32_t aai_cg_avgpool_run(void* record) {
  auto* node = static_cast<aai_pool_node*>(record);
  if (node == nullptr) return AAI_RET_ERR_PARA;
  if (node->backend == AAI_BACKEND_METAL) {
    return aai_metal_forward_pooling_layer(node->output, node->input, node->metal_layer);
  }
  if (node->fixed_point == 1) {
    return AveragePoolFixed(node->output, node->output_shift, node->input, node->input_shift,
                            node->params);
  }
  return AveragePool(node->output, node->input, node->params);
}

int32_t aai_cg_maxpool_run(void* record) {
  auto* node = static_cast<aai_pool_node*>(record);
  if (node == nullptr) return AAI_RET_ERR_PARA;
  // Needs no backend test, because prepare refuses a maximum node on the GPU.
  return MaxPool(node->output, node->input, node->params);
}

int32_t aai_cg_avgpool_destroy(void** record) { return Destroy(record); }
int32_t aai_cg_maxpool_destroy(void** record) { return Destroy(record); }

aai_tensor* aai_cg_pool_output(aai_computation_graph* graph, int32_t id) {
  auto* node = aai_graph::RecordOf<aai_pool_node>(graph, id, {AAI_OP_MAXPOOL, AAI_OP_AVGPOOL});
  return node != nullptr ? node->output : nullptr;
}

int32_t aai_avgpool_fixed(aai_tensor* output, int32_t output_shift, const aai_tensor* input,
                          int32_t input_shift, int32_t k) {
  // Kernel and stride are both k, so windows neither overlap nor leave gaps. The output's own dims
  // decide how many are computed: with k = 2, 5 columns and an output 2 wide, the last column is
  // not read.
  const aai_pool_params p = {k, k, k, k, 0, 0};
  return AveragePoolFixed(output, output_shift, input, input_shift, p);
}

}  // extern "C"
