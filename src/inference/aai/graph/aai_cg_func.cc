/*
 * Implements the graph's one-input activations, its two adds and its multiply, on the CPU and
 * through Metal layers on the GPU. Bind ties a node to a run function and copies the graph's
 * fixed-point flag for the operators that have an int16 kernel. Prepare then resolves the inputs,
 * checks layouts and shifts, picks or creates the output tensor and builds the GPU layer. Run
 * receives nothing but the record, so it depends on what bind and prepare stored there. Where a
 * run function has several paths, it tests the backend first and the fixed-point flag second.
 * Destroy gives back what the record owns, which differs by backend and operator.
 */
#include "inference/aai/graph/aai_cg_func.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "inference/aai/cpu/quantize.h"
#include "inference/aai/graph/aai_cg_node.h"
#include "inference/aai/graph/aai_metal_functions.h"
#include "inference/aai/toolkit/math_functions.h"
#include "inference/aai/toolkit/matrix.h"

namespace {

using aai_graph::DataOf;
using aai_graph::Dim;
using aai_graph::Low16;
using aai_graph::Plane;
using aai_graph::Sar;

// Goes with __LINE__ into aai_cg_report_missing_output when a binary node ends its prepare without
// an output tensor.
constexpr const char* kSource = "src/inference/aai/graph/aai_cg_func.cc";
constexpr int32_t kSigmoidShift = 15;  // the fixed-point sigmoid's output is always Q15

using aai_graph::IsMetal;

// "Full" operands of a multiply have more than one pixel per plane; "vectors" have one.
bool IsVector(const aai_tensor* t) { return Dim(t, 0) == 1 && Dim(t, 1) == 1; }

// The record may be touched only after BindNode succeeds; on failure node can still be null. Only
// sigmoid and hard-swish take the flag, because the other activations have no int16 path to
// choose.
int32_t BindUnary(aai_computation_graph* graph, int32_t id, int32_t type, aai_cg_run_fn run) {
  aai_unary_node* node = nullptr;
  const int32_t status = aai_graph::BindNode(graph, id, type, run, &node);
  if (status == AAI_RET_OK && (type == AAI_OP_SIGMOID || type == AAI_OP_HSWISH)) {
    node->fixed_point = graph->fixed_point;
  }
  return status;
}

// Multiply is left out of the flag copy since it has no int16 kernel; in a fixed-point graph its
// prepare refuses the node.
int32_t BindBinary(aai_computation_graph* graph, int32_t id, int32_t type, aai_cg_run_fn run) {
  aai_binary_node* node = nullptr;
  const int32_t status = aai_graph::BindNode(graph, id, type, run, &node);
  if (status == AAI_RET_OK && type != AAI_OP_MUL) node->fixed_point = graph->fixed_point;
  return status;
}

// Operators without a fixed-point or GPU kernel are refused where they would read data of
// another element type, or host data that the GPU keeps on the device.
int32_t RefuseUnsupported(const aai_computation_graph* graph, int32_t type) {
  // ReLU, ReLU6, softmax and multiply fall outside this list. Their CPU kernels read float32, so
  // running them on int16 tensors would misread the values.
  const bool fixed_path = type == AAI_OP_SIGMOID || type == AAI_OP_HSWISH ||
                          type == AAI_OP_CONST_ADD || type == AAI_OP_ADD;
  if (graph->fixed_point == 1 && !fixed_path) return AAI_RET_ERR_PARA;
  // The run functions of ReLU and ReLU6 have no GPU branch and go straight to the tensor's host
  // data, so the refusal has to happen at prepare.
  if (IsMetal(graph->backend) && (type == AAI_OP_RELU || type == AAI_OP_RELU6)) {
    return AAI_RET_ERR_NOT_SUPPORT;
  }
  return AAI_RET_OK;
}

// An input data node or an operator's output; constants and type-1 nodes give none.
aai_tensor* OperandTensor(const aai_cg_input& input, bool take_constant) {
  // The caller decides about constants: binary prepare accepts them as ordinary operands, while
  // the activations and the constant add pass false and get null for one.
  if (input.kind == AAI_OP_INPUT || input.kind == AAI_CG_OPERATOR_INPUT) return input.tensor;
  if (take_constant && input.kind == AAI_OP_CONSTANT) return input.tensor;
  return nullptr;
}

// The layout rules of the binary operators: equal layouts, and planar data wherever a channel
// value is broadcast over a plane.
int32_t CheckBinaryLayouts(int32_t type, const aai_tensor* a, const aai_tensor* b) {
  // Exactly one operand is a vector, so the product is a per-channel scale. Only the full operand
  // needs a check: with one pixel per plane, a vector's values already lie in channel order.
  if (type == AAI_OP_MUL && (IsVector(a) != IsVector(b))) {
    return aai_cg_require_planar(IsVector(a) ? b : a);
  }
  int32_t status = aai_cg_require_same_layout(a, b);
  // Different counts mean that b is broadcast, one value per channel. AddPerChannel and
  // aai_add_fixed then treat a as consecutive planes, so interleaved channels would receive the
  // wrong addends.
  if (status == AAI_RET_OK && type == AAI_OP_CONST_ADD && b->count != a->count) {
    status = aai_cg_require_planar(a);
  }
  return status;
}

// Shifts the fixed-point kernels can apply to 32-bit values.
bool UnaryShiftsValid(const aai_unary_node* node) {
  // Mirrors the limits that aai_hswish_fixed tests again at run time, so a bad shift fails at
  // prepare. The second term is the kernel's final right shift, s2.
  if (node->type == AAI_OP_HSWISH) {
    return aai_graph::ShiftIn(node->input_shift, 0, 27) &&
           aai_graph::ShiftIn(node->input_shift - node->output_shift + 15);
  }
  return node->type != AAI_OP_SIGMOID || aai_graph::ShiftIn(node->input_shift);
}

// Both operands are aligned to the larger shift, so the distance from there to the output shift is
// what the kernel really shifts by. With shifts 10 and 12 and output shift 9, that distance is 3.
bool AddShiftsValid(int32_t a_shift, int32_t b_shift, int32_t output_shift) {
  const int32_t s = std::max(a_shift, b_shift);
  return aai_graph::ShiftIn(a_shift) && aai_graph::ShiftIn(b_shift) &&
         aai_graph::ShiftIn(std::abs(output_shift - s));
}

// Applies f to each value, reading in[i] before writing out[i], so input and output may be the
// same tensor. The input may be longer than the output; its extra values are ignored.
template <typename F>
int32_t ForEachValue(aai_tensor* output, const aai_tensor* input, F f) {
  const float* in = DataOf<float>(input);
  float* out = DataOf<float>(output);
  if (in == nullptr || out == nullptr || input->count < output->count) return AAI_RET_ERR_PARA;
  for (int64_t i = 0; i < output->count; ++i) out[i] = f(in[i]);
  return AAI_RET_OK;
}

// Computes exp(x - m - log(sum of exp(x - m))) per group, with m the group's maximum. Subtracting
// m keeps each exponent at or below 0, so large scores cannot overflow exp. Both m and the sum are
// complete before the first write and y[i] needs only x[i], which is why out may equal in.
void Softmax(float* out, const float* in, int64_t groups, int32_t g) {
  for (int64_t k = 0; k < groups; ++k) {
    const float* x = in + k * g;
    float* y = out + k * g;
    float m = -3.4028235e38f;
    for (int32_t i = 0; i < g; ++i) {
      if (x[i] > m) m = x[i];
    }
    float sum = 0.0f;
    for (int32_t i = 0; i < g; ++i) sum += std::exp(x[i] - m);
    // The sum is 0 when every value in the group is negative infinity. Taking log(0) would then
    // lead to infinity minus infinity, a NaN; the fallback makes the group's outputs 0 instead.
    const float log_sum = sum == 0.0f ? m - 100.0f : m + std::log(sum);
    for (int32_t i = 0; i < g; ++i) y[i] = std::exp(x[i] - log_sum);
  }
}

// Example: q = 4096 with scale 1/4096 is 1.0, the quotient is 0.73106, and times 32768 it rounds
// to 23955. An input of 0 gives 16384, which is 0.5 in Q15.
int16_t SigmoidQ15(int16_t q, float scale) {
  const float v = static_cast<float>(q) * scale;
  const auto c = static_cast<float>(std::exp(static_cast<double>(v)));
  // Where e^v overflows float the quotient is 1; Q15 cannot hold 1.0, so it saturates there.
  const float y = std::isinf(c) ? 1.0f : c / (c + 1.0f);
  // The comparison is made on the float, before the cast, because 32768 does not fit int16_t.
  const float scaled = std::nearbyint(y * 32768.0f);
  return scaled >= 32767.0f ? int16_t{32767} : static_cast<int16_t>(scaled);
}

int32_t SigmoidFixed(aai_unary_node* node) {
  const int16_t* in = DataOf<int16_t>(node->input);
  int16_t* out = DataOf<int16_t>(node->output);
  if (in == nullptr || out == nullptr || node->input->count < node->output->count ||
      node->input_shift < 0 || node->input_shift > 30) {
    return AAI_RET_ERR_PARA;
  }
  // An input shift of n means a raw value stands for raw / 2^n, so the scale is 2^-n. It is
  // computed once and shared by the whole loop.
  const auto scale = static_cast<float>(1.0 / std::ldexp(1.0, node->input_shift));
  for (int64_t i = 0; i < node->output->count; ++i) out[i] = SigmoidQ15(in[i], scale);
  return AAI_RET_OK;
}

// Sigmoid works on each value alone, so the tensor's shape does not matter and both tensors are
// described to the matrix routine as n values in one dimension. That dimension is an int32_t,
// hence the INT32_MAX limit before the cast.
int32_t SigmoidFloat(aai_unary_node* node) {
  aai_tensor* in = node->input;
  aai_tensor* out = node->output;
  if (DataOf<float>(in) == nullptr || DataOf<float>(out) == nullptr || in->count != out->count ||
      in->type != out->type || in->count > INT32_MAX) {
    return AAI_RET_ERR_PARA;
  }
  aai_matrix source{};
  aai_matrix destination{};
  const auto n = static_cast<int32_t>(in->count);
  if (aai_matrix_init(&source, 1, n, 1, in->type) != 0 ||
      aai_matrix_init(&destination, 1, n, 1, out->type) != 0 ||
      aai_matrix_attach_data(&source, in->data, static_cast<int64_t>(in->byte_len)) != 0 ||
      aai_matrix_attach_data(&destination, out->data, static_cast<int64_t>(out->byte_len)) != 0) {
    return AAI_RET_ERR_PARA;
  }
  return aai_matrix_sigmoid(&destination, &source);
}

// out = a + b with one b value per channel plane of a.
int32_t AddPerChannel(aai_tensor* output, const aai_tensor* a, const aai_tensor* b) {
  // No checks here: AddFloat has already established non-null data, equal dimensions of a and
  // output, and one b value per channel.
  const float* pa = DataOf<float>(a);
  const float* pb = DataOf<float>(b);
  float* po = DataOf<float>(output);
  const int64_t plane = Plane(a);
  const int32_t channels = Dim(a, 2);
  for (int32_t c = 0; c < channels; ++c) {
    const float* src = pa + c * plane;
    float* dst = po + c * plane;
    for (int64_t i = 0; i < plane; ++i) dst[i] = src[i] + pb[c];
  }
  return AAI_RET_OK;
}

int32_t AddFloat(aai_binary_node* node) {
  aai_tensor* out = node->output;
  const aai_tensor* a = node->a;
  const aai_tensor* b = node->b;
  if (DataOf<float>(a) == nullptr || DataOf<float>(b) == nullptr || DataOf<float>(out) == nullptr ||
      !aai_graph::SameDims3(a, out) || a->count != out->count) {
    return AAI_RET_ERR_PARA;
  }
  // Equal counts are tested first, so a tensor with a single pixel per plane takes the elementwise
  // path even though its count also equals the channel count.
  if (a->count == b->count) {
    const float* pa = DataOf<float>(a);
    const float* pb = DataOf<float>(b);
    float* po = DataOf<float>(out);
    for (int64_t i = 0; i < out->count; ++i) po[i] = pa[i] + pb[i];
    return AAI_RET_OK;
  }
  if (b->count == Dim(a, 2) && out->ndims == 3) return AddPerChannel(out, a, b);
  return AAI_RET_ERR_PARA;
}

// out plane c = full plane c x vector[c].
int32_t ScaleChannels(aai_tensor* out, const aai_tensor* full, const aai_tensor* vector) {
  // The vector's count must equal the output's channels, or pv[c] would run past its end. The full
  // operand must match the output exactly, since both are indexed with the same plane offset.
  const float* pf = DataOf<float>(full);
  const float* pv = DataOf<float>(vector);
  float* po = DataOf<float>(out);
  const int32_t channels = Dim(out, 2);
  if (pf == nullptr || pv == nullptr || po == nullptr || vector->count != channels ||
      !aai_graph::SameDims3(full, out) || full->count != out->count) {
    return AAI_RET_ERR_PARA;
  }
  const int64_t plane = Plane(out);
  for (int32_t c = 0; c < channels; ++c) {
    for (int64_t i = 0; i < plane; ++i) po[c * plane + i] = pf[c * plane + i] * pv[c];
  }
  return AAI_RET_OK;
}

int32_t MulFloat(aai_binary_node* node) {
  aai_tensor* out = node->output;
  const aai_tensor* a = node->a;
  const aai_tensor* b = node->b;
  if (a == nullptr || b == nullptr || out == nullptr) return AAI_RET_ERR_PARA;
  // The vector may stand on either side, and ScaleChannels wants the full operand first. If both
  // are vectors, this branch still gives the elementwise product, because each plane then holds
  // one value.
  if (IsVector(a)) return ScaleChannels(out, b, a);
  if (IsVector(b)) return ScaleChannels(out, a, b);
  const float* pa = DataOf<float>(a);
  const float* pb = DataOf<float>(b);
  float* po = DataOf<float>(out);
  if (pa == nullptr || pb == nullptr || po == nullptr || !aai_graph::SameDims3(a, out) ||
      !aai_graph::SameDims3(b, out) || a->count != out->count || b->count != out->count) {
    return AAI_RET_ERR_PARA;
  }
  for (int64_t i = 0; i < out->count; ++i) po[i] = pa[i] * pb[i];
  return AAI_RET_OK;
}

// The constant of a fixed-point constant add: its shift and an int16 copy owned by the node.
int32_t QuantizeConstant(aai_binary_node* node, const aai_tensor* constant) {
  // Drops the copy from an earlier constant or an earlier prepare, so that replacing node->b does
  // not leak it.
  if (node->b != nullptr) aai_tensor_destroy(&node->b);
  // No shift fits values beyond the int16 range: converting them anyway would wrap.
  if (aai_tensor_find_fixed_shift(&node->b_shift, constant, 0,
                                  static_cast<int32_t>(constant->count)) != 0) {
    return AAI_RET_ERR_PARA;
  }
  // The copy is needed because the graph's constant is float32 while aai_add_fixed reads int16.
  // The node owns it from here on, and aai_cg_const_add_destroy frees it even if the quantization
  // below fails.
  node->b = aai_tensor_create(constant->ndims, constant->dims, aai_graph::kInt16);
  if (node->b == nullptr) return AAI_RET_ERR_MEMORY;
  return aai_tensor_quantize(node->b, constant, 0, static_cast<int32_t>(constant->count),
                             node->b_shift);
}

}  // namespace

extern "C" {

int32_t aai_cg_sigmoid_bind(aai_computation_graph* graph, int32_t id, const void*) {
  return BindUnary(graph, id, AAI_OP_SIGMOID, aai_cg_sigmoid_run);
}
int32_t aai_cg_relu_bind(aai_computation_graph* graph, int32_t id, const void*) {
  return BindUnary(graph, id, AAI_OP_RELU, aai_cg_relu_run);
}
int32_t aai_cg_relu6_bind(aai_computation_graph* graph, int32_t id, const void*) {
  return BindUnary(graph, id, AAI_OP_RELU6, aai_cg_relu6_run);
}
int32_t aai_cg_hswish_bind(aai_computation_graph* graph, int32_t id, const void*) {
  return BindUnary(graph, id, AAI_OP_HSWISH, aai_cg_hswish_run);
}
int32_t aai_cg_softmax_bind(aai_computation_graph* graph, int32_t id, const void*) {
  return BindUnary(graph, id, AAI_OP_SOFTMAX, aai_cg_softmax_run);
}

// Requires a bound node with exactly one input. On the CPU the output is the input tensor itself,
// so a run overwrites the input's values; on the GPU the node creates its own header of the same
// shape and type.
int32_t aai_cg_unary_prepare(aai_computation_graph* graph, int32_t id) {
  auto* node = aai_graph::RecordOf<aai_unary_node>(
      graph, id, {AAI_OP_SIGMOID, AAI_OP_RELU, AAI_OP_RELU6, AAI_OP_HSWISH, AAI_OP_SOFTMAX});
  if (node == nullptr || aai_cg_input_count(graph, id) != 1) return AAI_RET_ERR_PARA;
  aai_cg_input input{};
  aai_cg_resolve_input(graph, id, 0, &input);
  node->input = OperandTensor(input, false);
  if (const int32_t refused = RefuseUnsupported(graph, node->type); refused != AAI_RET_OK) {
    return refused;
  }
  // Softmax normalizes runs of Dim 0 consecutive values, and only in a planar layout do those runs
  // hold values of one channel.
  if (node->type == AAI_OP_SOFTMAX) {
    if (const int32_t layout = aai_cg_require_planar(node->input); layout != AAI_RET_OK) {
      return layout;
    }
  }
  if (node->input != nullptr) {
    node->output =
        IsMetal(node->backend)
            ? aai_tensor_create_header(node->input->ndims, node->input->dims, node->input->type)
            : node->input;
  }
  // An input that did not resolve to a tensor leaves no output, and is therefore reported with the
  // memory code too.
  int32_t status = node->output != nullptr ? AAI_RET_OK : AAI_RET_ERR_MEMORY;
  if (graph->fixed_point == 1) {
    node->input_shift = input.shift;
    node->output_shift = aai_cg_shift(graph, id);
    if (node->type == AAI_OP_SIGMOID) {
      node->output_shift = kSigmoidShift;
      // The graph is told as well as the node: the sigmoid's output no longer has the shift
      // planned for this node, and code that asks the graph for it must see 15.
      aai_cg_set_shift(graph, id, kSigmoidShift);
    }
    if (!UnaryShiftsValid(node)) return AAI_RET_ERR_PARA;
  }
  // The GPU has no softmax: such a node prepares, and every run reports the missing kernel.
  if (status == AAI_RET_OK && IsMetal(node->backend) && node->type != AAI_OP_SOFTMAX) {
    node->metal_layer =
        aai_metal_create_unary_layer(node->output, node->input, node->type, graph->metal_backend);
    if (node->metal_layer == nullptr) status = AAI_RET_ERR_MEMORY;
  }
  return status;
}

// A node without tensors is treated as nothing to do and returns OK, unlike the other activations.
// The comparison x > 0 is false for NaN, so NaN becomes 0 here.
int32_t aai_cg_relu_run(void* record) {
  auto* node = static_cast<aai_unary_node*>(record);
  if (node == nullptr) return AAI_RET_ERR_PARA;
  if (node->input == nullptr || node->output == nullptr) return AAI_RET_OK;
  ForEachValue(node->output, node->input, [](float x) { return x > 0.0f ? x : 0.0f; });
  return AAI_RET_OK;
}

int32_t aai_cg_relu6_run(void* record) {
  auto* node = static_cast<aai_unary_node*>(record);
  if (node == nullptr) return AAI_RET_ERR_PARA;
  // With this argument order, std::max and std::min both return x when it is NaN, so NaN passes
  // through rather than turning into 0.
  return ForEachValue(node->output, node->input,
                      [](float x) { return std::min(std::max(x, 0.0f), 6.0f); });
}

int32_t aai_cg_hswish_run(void* record) {
  auto* node = static_cast<aai_unary_node*>(record);
  if (node == nullptr) return AAI_RET_ERR_PARA;
  if (IsMetal(node->backend)) {
    return aai_metal_forward_unary_layer(node->output, node->input, node->metal_layer);
  }
  if (node->fixed_point == 1) {
    return aai_hswish_fixed(node->output, node->output_shift, node->input, node->input_shift);
  }
  // Computes x * clamp(x + 3, 0, 6) / 6. Values at or below -3 give 0, values from 3 upward come
  // back as x apart from rounding, and 1.0 gives 4 / 6, about 0.667.
  return ForEachValue(node->output, node->input, [](float x) {
    return (std::min(std::max(x + 3.0f, 0.0f), 6.0f) * x) * 0.16666667f;
  });
}

int32_t aai_cg_sigmoid_run(void* record) {
  auto* node = static_cast<aai_unary_node*>(record);
  if (node == nullptr) return AAI_RET_ERR_PARA;
  if (IsMetal(node->backend)) {
    return aai_metal_forward_unary_layer(node->output, node->input, node->metal_layer);
  }
  return node->fixed_point == 1 ? SigmoidFixed(node) : SigmoidFloat(node);
}

int32_t aai_cg_softmax_run(void* record) {
  auto* node = static_cast<aai_unary_node*>(record);
  if (node == nullptr || IsMetal(node->backend)) return AAI_RET_ERR_PARA;  // no GPU softmax
  if (node->input == nullptr || node->output == nullptr) return AAI_RET_ERR_PARA;
  // The group size is the first dimension, so every row of a planar tensor is normalized on its
  // own. Output and input are the same tensor here, which the kernel allows.
  return aai_softmax_real32(node->output, node->input, Dim(node->input, 0));
}

int32_t aai_cg_unary_destroy(void** record) {
  if (record == nullptr || *record == nullptr) return AAI_RET_ERR_PARA;
  auto* node = static_cast<aai_unary_node*>(*record);
  int32_t status = AAI_RET_OK;
  if (IsMetal(node->backend)) {
    // On the GPU the output is the node's own header; on the CPU it is the input.
    aai_graph::DestroyTensor(&node->output);
    if (node->metal_layer != nullptr) status = aai_metal_release_unary_layer(node->metal_layer);
  }
  // The record is freed even when releasing the GPU layer failed; the caller still gets that
  // status, but has no record left to retry with.
  aai_graph::FreeRecord(record);
  return status;
}

aai_tensor* aai_cg_unary_output(aai_computation_graph* graph, int32_t id) {
  auto* node = aai_graph::RecordOf<aai_unary_node>(
      graph, id, {AAI_OP_SIGMOID, AAI_OP_RELU, AAI_OP_RELU6, AAI_OP_HSWISH, AAI_OP_SOFTMAX});
  return node != nullptr ? node->output : nullptr;
}

int32_t aai_cg_const_add_bind(aai_computation_graph* graph, int32_t id, const void*) {
  return BindBinary(graph, id, AAI_OP_CONST_ADD, aai_cg_add_run);
}
int32_t aai_cg_add_bind(aai_computation_graph* graph, int32_t id, const void*) {
  return BindBinary(graph, id, AAI_OP_ADD, aai_cg_add_run);
}
int32_t aai_cg_mul_bind(aai_computation_graph* graph, int32_t id, const void*) {
  return BindBinary(graph, id, AAI_OP_MUL, aai_cg_mul_run);
}

// Accepts the constant and the data input in either order, sorting them by kind. The fixed-point
// flag was copied at bind, so bind must come first.
int32_t aai_cg_const_add_prepare(aai_computation_graph* graph, int32_t id) {
  auto* node = aai_graph::RecordOf<aai_binary_node>(graph, id, {AAI_OP_CONST_ADD});
  if (node == nullptr) return AAI_RET_ERR_PARA;
  const bool fixed = node->fixed_point == 1;
  int32_t status = AAI_RET_OK;
  const int32_t count = aai_cg_input_count(graph, id);
  for (int32_t k = 0; k < count; ++k) {
    aai_cg_input input{};
    aai_cg_resolve_input(graph, id, k, &input);
    if (input.kind == AAI_OP_CONSTANT) {
      if (!fixed) {
        // In float mode the graph's constant is borrowed as it is, so destroy must not free it;
        // only the fixed-point copy belongs to the node.
        node->b = input.tensor;
      } else if (input.tensor != nullptr) {
        status = QuantizeConstant(node, input.tensor);
        if (status != AAI_RET_OK) return status;
      }
    } else {
      node->a = OperandTensor(input, false);
      if (fixed) node->a_shift = input.shift;
    }
  }
  // If either operand is missing, no output is set, and the check below reports it.
  if (node->a != nullptr && node->b != nullptr) {
    if (const int32_t layout = CheckBinaryLayouts(AAI_OP_CONST_ADD, node->a, node->b);
        layout != AAI_RET_OK) {
      return layout;
    }
    node->output = IsMetal(node->backend)
                       ? aai_tensor_create_header(node->a->ndims, node->a->dims, node->a->type)
                       : node->a;
  }
  if (node->output == nullptr) {
    aai_cg_report_missing_output(kSource, __LINE__);
    status = AAI_RET_ERR_MEMORY;
  }
  if (fixed) {
    // One bit less than the smaller operand shift leaves headroom for the carry of the sum. Shifts
    // 10 and 12 give 9: two values just under 32 at shift 10 add up to almost 64, which fits int16
    // at shift 9.
    node->output_shift = std::min(node->a_shift, node->b_shift) - 1;
    // Publishes the derived shift on the graph, replacing whatever was planned for this node, so
    // that later readers scale the sum correctly.
    aai_cg_set_shift(graph, id, node->output_shift);
    if (!AddShiftsValid(node->a_shift, node->b_shift, node->output_shift)) {
      return AAI_RET_ERR_PARA;
    }
  }
  if (status == AAI_RET_OK && IsMetal(node->backend)) {
    node->metal_layer = aai_metal_create_binary_layer(node->output, node->a, node->b,
                                                      AAI_OP_CONST_ADD, graph->metal_backend);
    if (node->metal_layer == nullptr) status = AAI_RET_ERR_MEMORY;
  }
  return status;
}

// Unlike the constant add, this takes the output shift from the graph instead of deriving it, and
// gives the node an output of its own, so neither operand is overwritten.
int32_t aai_cg_binary_prepare(aai_computation_graph* graph, int32_t id) {
  auto* node = aai_graph::RecordOf<aai_binary_node>(graph, id, {AAI_OP_ADD, AAI_OP_MUL});
  if (node == nullptr || aai_cg_input_count(graph, id) != 2) return AAI_RET_ERR_PARA;
  if (const int32_t refused = RefuseUnsupported(graph, node->type); refused != AAI_RET_OK) {
    return refused;
  }
  aai_cg_input first{};
  aai_cg_input second{};
  aai_cg_resolve_input(graph, id, 0, &first);
  aai_cg_resolve_input(graph, id, 1, &second);
  if (node->fixed_point == 1) {
    node->a_shift = first.shift;
    node->b_shift = second.shift;
    node->output_shift = aai_cg_shift(graph, id);
    if (!AddShiftsValid(node->a_shift, node->b_shift, node->output_shift)) {
      return AAI_RET_ERR_PARA;
    }
  }
  node->a = OperandTensor(first, true);
  node->b = OperandTensor(second, true);
  if (node->a != nullptr && node->b != nullptr) {
    if (const int32_t layout = CheckBinaryLayouts(node->type, node->a, node->b);
        layout != AAI_RET_OK) {
      return layout;
    }
    // The GPU multiplies by a per-channel vector only; a full product would yield nothing.
    if (IsMetal(node->backend) && node->type == AAI_OP_MUL && !IsVector(node->a) &&
        !IsVector(node->b)) {
      return AAI_RET_ERR_NOT_SUPPORT;
    }
    // The output takes the shape of the full operand. When a is the vector, that is b; using a
    // would leave room for just one value per channel.
    const aai_tensor* shape = IsVector(node->a) ? node->b : node->a;
    node->output = IsMetal(node->backend)
                       ? aai_tensor_create_header(shape->ndims, shape->dims, shape->type)
                       : aai_tensor_clone_shape(shape);
  }
  if (node->output == nullptr) {
    aai_cg_report_missing_output(kSource, __LINE__);
    return AAI_RET_ERR_MEMORY;
  }
  if (IsMetal(node->backend)) {
    // The GPU multiply takes the per-channel vector second.
    const bool swap = node->type == AAI_OP_MUL && IsVector(node->a) && !IsVector(node->b);
    node->metal_layer =
        aai_metal_create_binary_layer(node->output, swap ? node->b : node->a,
                                      swap ? node->a : node->b, node->type, graph->metal_backend);
    // An output already created stays in the record on this failure, for aai_cg_binary_destroy to
    // release.
    if (node->metal_layer == nullptr) return AAI_RET_ERR_MEMORY;
  }
  return AAI_RET_OK;
}

// Serves both the constant add and the two-input add; they differ only in how prepare filled the
// record.
int32_t aai_cg_add_run(void* record) {
  auto* node = static_cast<aai_binary_node*>(record);
  if (node == nullptr) return AAI_RET_ERR_PARA;
  if (IsMetal(node->backend)) {
    return aai_metal_forward_binary_layer(node->output, node->a, node->b, node->metal_layer);
  }
  if (node->fixed_point == 1) {
    return aai_add_fixed(node->output, node->output_shift, node->a, node->a_shift, node->b,
                         node->b_shift);
  }
  return AddFloat(node);
}

int32_t aai_cg_mul_run(void* record) {
  auto* node = static_cast<aai_binary_node*>(record);
  if (node == nullptr) return AAI_RET_ERR_PARA;
  if (IsMetal(node->backend)) {
    if (node->a == nullptr || node->b == nullptr) return AAI_RET_ERR_PARA;
    // Puts the full operand first and the vector second, the order the layer was created with when
    // just one operand is a vector.
    const bool a_vector = IsVector(node->a);
    if (!a_vector && !IsVector(node->b)) return AAI_RET_OK;  // the GPU has no full product
    return aai_metal_forward_binary_layer(node->output, a_vector ? node->b : node->a,
                                          a_vector ? node->a : node->b, node->metal_layer);
  }
  return MulFloat(node);
}

int32_t aai_cg_const_add_destroy(void** record) {
  if (record == nullptr || *record == nullptr) return AAI_RET_ERR_PARA;
  auto* node = static_cast<aai_binary_node*>(*record);
  // The flag doubles as the ownership mark for b: set, b is the int16 copy from QuantizeConstant;
  // clear, it is the graph's constant.
  if (node->fixed_point == 1) aai_graph::DestroyTensor(&node->b);
  // On the CPU the output is the borrowed input a, so it must be left alone; only the GPU header
  // and layer belong to the node.
  if (IsMetal(node->backend)) {
    aai_graph::DestroyTensor(&node->output);
    if (node->metal_layer != nullptr) aai_metal_release_binary_layer(node->metal_layer);
  }
  aai_graph::FreeRecord(record);
  return AAI_RET_OK;
}

int32_t aai_cg_binary_destroy(void** record) {
  if (record == nullptr || *record == nullptr) return AAI_RET_ERR_PARA;
  auto* node = static_cast<aai_binary_node*>(*record);
  // The output of these two operators belongs to the node on both backends, so no backend test is
  // needed here; the Metal release function is handed over for the layer.
  return aai_graph::ReleaseRecord(record, node, aai_metal_release_binary_layer);
}

aai_tensor* aai_cg_binary_output(aai_computation_graph* graph, int32_t id) {
  auto* node =
      aai_graph::RecordOf<aai_binary_node>(graph, id, {AAI_OP_CONST_ADD, AAI_OP_ADD, AAI_OP_MUL});
  return node != nullptr ? node->output : nullptr;
}

aai_tensor* aai_cg_binary_extra(aai_computation_graph* graph, int32_t id) {
  return aai_cg_binary_output(graph, id);
}

// Example: a = 1536 at shift 10 (1.5), b = 1024 at shift 12 (0.25), output shift 9. Here b is the
// base, s = 12, d = 2, t = 3 and the rounding term is 4. The sum is 1024 + 4 + (1536 << 2) = 7172,
// and 7172 >> 3 = 896, which is 1.75 at shift 9.
int32_t aai_add_fixed(aai_tensor* output, int32_t output_shift, const aai_tensor* a,
                      int32_t a_shift, const aai_tensor* b, int32_t b_shift) {
  const int16_t* pa = DataOf<int16_t>(a);
  const int16_t* pb = DataOf<int16_t>(b);
  int16_t* po = DataOf<int16_t>(output);
  if (pa == nullptr || pb == nullptr || po == nullptr || !aai_graph::SameDims3(a, output) ||
      a->count != output->count) {
    return AAI_RET_ERR_PARA;
  }
  const bool per_channel = b->count != a->count;
  // This must hold before the loop: it keeps i / plane within b's one value per channel.
  if (per_channel && !(output->ndims == 3 && b->count == Dim(a, 2))) return AAI_RET_ERR_PARA;
  // The operand with the larger shift is the base; the other is aligned to it.
  const bool base_is_a = a_shift > b_shift;
  const int32_t s = base_is_a ? a_shift : b_shift;
  const int32_t d = std::abs(a_shift - b_shift);
  const int32_t t = std::abs(output_shift - s);
  // Shifting a 32-bit value by 32 or more is undefined in C++, so larger distances are refused.
  if (d > 31 || t > 31) return AAI_RET_ERR_PARA;
  const bool right = s >= output_shift;
  // Rounding belongs to a right shift only: a left shift loses no bits.
  const uint32_t r = right && t > 0 ? uint32_t{1} << (t - 1) : 0;
  const int64_t plane = Plane(a);
  for (int64_t i = 0; i < output->count; ++i) {
    const int16_t va = pa[i];
    const int16_t vb = per_channel ? pb[i / plane] : pb[i];
    const auto x = static_cast<uint32_t>(static_cast<int32_t>(base_is_a ? va : vb));
    const auto y = static_cast<uint32_t>(static_cast<int32_t>(base_is_a ? vb : va));
    // The operands were sign-extended and then made unsigned, so that shifting a negative value
    // left and any carry out of 32 bits stay well defined. Sar then brings the sign back for the
    // right shift.
    const uint32_t sum = x + r + (y << d);
    po[i] = Low16(right ? Sar(sum, t) : sum << t);
  }
  return AAI_RET_OK;
}

// Example with both shifts 10 and x = 1024 (1.0): unit is 1024, m = min(6144, 3072 + 1024) = 4096,
// and p = (512 + 1024 * 4096) >> 10 = 4096. With s2 = 15 the result is (16384 + 4096 * 5461) >> 15
// = 683, or 0.667 at shift 10.
int32_t aai_hswish_fixed(aai_tensor* output, int32_t output_shift, const aai_tensor* input,
                         int32_t input_shift) {
  const int16_t* in = DataOf<int16_t>(input);
  int16_t* out = DataOf<int16_t>(output);
  if (in == nullptr || out == nullptr || input->count < output->count) return AAI_RET_ERR_PARA;
  // The factor 5461 / 32768 is about 1/6, so the division by 6 costs 15 extra fraction bits; this
  // shift removes them and moves from the input's scale to the output's.
  const int32_t s2 = input_shift - output_shift + 15;
  // At the upper limit of 27, 6 * unit is 805306368, which still fits int32_t.
  if (input_shift < 0 || input_shift > 27 || s2 < 0 || s2 > 31) return AAI_RET_ERR_PARA;
  const int32_t unit = 1 << input_shift;
  const uint32_t round = s2 > 0 ? uint32_t{1} << (s2 - 1) : 0;
  for (int64_t i = 0; i < output->count; ++i) {
    const int32_t x = in[i];
    // This is clamp(x + 3, 0, 6) in the input's scale, where unit stands for 1.0.
    const int32_t m = std::min(6 * unit, std::max(3 * unit + x, 0));
    const uint32_t p =
        Sar(static_cast<uint32_t>(unit / 2) + static_cast<uint32_t>(x) * static_cast<uint32_t>(m),
            input_shift);
    out[i] = Low16(Sar(round + p * 5461u, s2));
  }
  return AAI_RET_OK;
}

int32_t aai_softmax_real32(aai_tensor* output, const aai_tensor* input, int32_t group) {
  if (output == nullptr || input == nullptr || group < 1 || !aai_graph::SameShape(output, input)) {
    return AAI_RET_ERR_PARA;
  }
  const float* in = DataOf<float>(input);
  float* out = DataOf<float>(output);
  if (in == nullptr || out == nullptr || input->count < group) return AAI_RET_ERR_PARA;
  // The integer division drops an incomplete last group: 10 values in groups of 4 make 2 groups,
  // and values 8 and 9 are not written.
  Softmax(out, in, input->count / group, group);
  return AAI_RET_OK;
}

}  // extern "C"
