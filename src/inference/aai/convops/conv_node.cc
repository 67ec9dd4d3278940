#include "inference/aai/convops/conv_node.h"

#include <cstring>
#include <vector>

#include "inference/aai/convops/aai_cg_conv.h"
#include "inference/aai/convops/aai_cg_op_fusion.h"
#include "inference/aai/cpu/blocked_conv.h"
#include "inference/aai/cpu/conv_geometry.h"
#include "inference/aai/cpu/direct_conv.h"
#include "inference/aai/cpu/fixed_conv.h"
#include "inference/aai/cpu/packed_plan.h"
#include "inference/aai/cpu/quantize.h"
#include "inference/aai/graph/aai_cg_support.h"
#include "inference/aai/toolkit/status.h"

namespace aai_convops {
namespace {

constexpr uint32_t kFloat32 = 6;
constexpr uint32_t kInt16 = 3;

int32_t DimOf(const aai_tensor* t, int index) { return index < t->ndims ? t->dims[index] : 1; }

// The fields of a convolution record that say how it computes.
struct ConvSetting {
  const aai_conv_params* params = nullptr;
  Kind kind = Kind::kNone;
  int32_t algorithm = AAI_CONV_DIRECT;
  int32_t backend = AAI_BACKEND_CPU;
  int32_t fixed_point = 0;
};

template <typename Node>
ConvSetting SettingOf(const Node* node, const aai_conv_params& p, Kind kind) {
  return ConvSetting{&p, kind, node->algorithm, node->backend, node->fixed_point};
}

// The setting of node `id` when it is a convolution of operator 3, 4, 5, 12 or 13.
bool FindConv(const aai_computation_graph* graph, int32_t id, ConvSetting* setting) {
  void* record = aai_cg_node_record(graph, id);
  switch (aai_cg_node_type(graph, id)) {
    case AAI_OP_CONV:
    case AAI_OP_DWCONV:
    case AAI_OP_PWCONV: {
      const auto* node = static_cast<const aai_conv_node*>(record);
      const Kind kind = node->type == AAI_OP_CONV     ? Kind::kFull
                        : node->type == AAI_OP_DWCONV ? Kind::kDepthwise
                                                      : Kind::kPointwise;
      *setting = SettingOf(node, node->params, kind);
      return true;
    }
    case AAI_OP_CONV_ACT: {
      const auto* node = static_cast<const aai_conv_act_node*>(record);
      *setting = SettingOf(node, node->params.conv, FusedKind(node->params.conv));
      return true;
    }
    case AAI_OP_CONV_BN_ACT: {
      const auto* node = static_cast<const aai_conv_bn_act_node*>(record);
      *setting = SettingOf(node, node->params.conv, FusedKind(node->params.conv));
      return true;
    }
    default:
      return false;
  }
}

// A node that computes on channel-blocked data and writes a blocked result.
bool ComputesBlocked(const aai_computation_graph* graph, int32_t id) {
  ConvSetting s;
  return FindConv(graph, id, &s) && s.algorithm == AAI_CONV_BLOCKED &&
         s.backend == AAI_BACKEND_CPU && s.fixed_point == 0 && BlockedShape(*s.params, s.kind);
}

// The element-wise nodes that pass a blocked order on: activations and the sum of two maps.
// Products and constant sums may broadcast a per-channel vector over planes, so they count as
// readers of planes.
bool PassesBlocked(const aai_computation_graph* graph, int32_t id) {
  switch (aai_cg_node_type(graph, id)) {
    case AAI_OP_SIGMOID:
    case AAI_OP_RELU:
    case AAI_OP_RELU6:
    case AAI_OP_HSWISH:
    case AAI_OP_ADD:
      return true;
    default:
      return false;
  }
}

const int32_t* IdsOf(const aai_vector* list, int64_t* count) {
  *count = list != nullptr ? list->count : 0;
  return list != nullptr ? static_cast<const int32_t*>(list->data) : nullptr;
}

}  // namespace

Kind FusedKind(const aai_conv_params& p) {
  if (p.groups == 1 && p.kernel_w == 1 && p.kernel_h == 1) return Kind::kPointwise;
  if (p.groups == 1) return Kind::kFull;
  if (aai_cpu::IsDepthwise(p)) return Kind::kDepthwise;
  return Kind::kNone;
}

Inputs ResolveInputs(aai_computation_graph* graph, int32_t id) {
  Inputs found;
  const int32_t count = aai_cg_input_count(graph, id);
  for (int32_t k = 0; k < count; ++k) {
    aai_cg_input input{};
    if (aai_cg_resolve_input(graph, id, k, &input) != AAI_RET_OK) continue;
    if (input.kind == AAI_OP_CONSTANT) {
      found.weights = input.tensor;
    } else {
      found.input = input.tensor;
      found.input_shift = input.shift;
    }
  }
  return found;
}

int64_t KernelCount(const aai_conv_params& p) { return aai_cpu::BiasOffset(p); }

int32_t CheckGeometry(const aai_conv_params& p, Kind kind, bool dilated) {
  if (p.in_channels < 1 || p.out_channels < 1 || p.kernel_w < 1 || p.kernel_h < 1 ||
      p.stride_w < 1 || p.stride_h < 1 || p.pad_w < 0 || p.pad_h < 0 ||
      (p.has_bias != 0 && p.has_bias != 1)) {
    return AAI_RET_ERR_PARA;
  }
  if (dilated) {
    if (p.dilation_w < 1 || p.dilation_h < 1) return AAI_RET_ERR_PARA;
    if (p.groups != 1 && !aai_cpu::IsDepthwise(p)) return AAI_RET_ERR_PARA;
    return AAI_RET_OK;
  }
  // Every other kernel reads its taps side by side.
  if (p.dilation_w != 1 || p.dilation_h != 1) return AAI_RET_ERR_PARA;
  switch (kind) {
    case Kind::kPointwise:
      // The pointwise kernels read the input at the output's own pixel.
      if (p.groups != 1 || p.kernel_w != 1 || p.kernel_h != 1 || p.stride_w != 1 ||
          p.stride_h != 1 || p.pad_w != 0 || p.pad_h != 0) {
        return AAI_RET_ERR_PARA;
      }
      return AAI_RET_OK;
    case Kind::kFull:
      return p.groups == 1 ? AAI_RET_OK : AAI_RET_ERR_PARA;
    case Kind::kDepthwise:
      return aai_cpu::IsDepthwise(p) ? AAI_RET_OK : AAI_RET_ERR_PARA;
    case Kind::kNone:
      return p.groups == 1 ? AAI_RET_OK : AAI_RET_ERR_PARA;  // the transposed convolution
  }
  return AAI_RET_ERR_PARA;
}

int32_t CheckInput(const aai_tensor* input, const aai_conv_params& p, bool fixed_point) {
  if (input == nullptr || input->ndims < 1) return AAI_RET_ERR_PARA;
  if (input->type != (fixed_point ? kInt16 : kFloat32)) return AAI_RET_ERR_PARA;
  if (DimOf(input, 2) != p.in_channels) return AAI_RET_ERR_PARA;
  for (int i = 3; i < input->ndims; ++i) {
    if (input->dims[i] != 1) return AAI_RET_ERR_PARA;
  }
  return AAI_RET_OK;
}

bool OutputDims(const aai_tensor* input, const aai_conv_params& p, bool fused, int32_t* ndims,
                int32_t dims[AAI_TENSOR_MAX_DIMS]) {
  int64_t width;
  int64_t height;
  if (fused) {
    width = (int64_t{DimOf(input, 0)} - p.kernel_w + 2 * int64_t{p.pad_w}) / p.stride_w + 1;
    height = (int64_t{DimOf(input, 1)} - p.kernel_h + 2 * int64_t{p.pad_w}) / p.stride_h + 1;
  } else {
    width =
        aai_cpu::ConvOutputExtent(DimOf(input, 0), p.kernel_w, p.stride_w, p.pad_w, p.dilation_w);
    height =
        aai_cpu::ConvOutputExtent(DimOf(input, 1), p.kernel_h, p.stride_h, p.pad_h, p.dilation_h);
  }
  if (width < 1 || height < 1 || width > INT32_MAX || height > INT32_MAX) return false;
  *ndims = input->ndims < 3 ? 3 : input->ndims;
  for (int i = 0; i < AAI_TENSOR_MAX_DIMS; ++i) dims[i] = 1;
  dims[0] = static_cast<int32_t>(width);
  dims[1] = static_cast<int32_t>(height);
  dims[2] = p.out_channels;
  return true;
}

aai_tensor* MakeOutput(const aai_tensor* input, int32_t ndims, const int32_t* dims, bool header) {
  return header ? aai_tensor_create_header(ndims, dims, input->type)
                : aai_tensor_create(ndims, dims, input->type);
}

aai_tensor* QuantizedCopy(const aai_tensor* weights, int64_t count, int32_t* shift) {
  if (count < 1 || count > weights->count || count > INT32_MAX) return nullptr;
  int32_t found = 0;
  if (aai_tensor_find_fixed_shift(&found, weights, 0, static_cast<int32_t>(count)) != 0) {
    return nullptr;
  }
  aai_tensor* copy = aai_tensor_create(weights->ndims, weights->dims, kInt16);
  if (copy == nullptr) return nullptr;
  std::memset(copy->data, 0, copy->byte_len);
  if (aai_tensor_quantize(copy, weights, 0, static_cast<int32_t>(count), found) != 0) {
    aai_tensor_destroy(&copy);
    return nullptr;
  }
  *shift = found;
  return copy;
}

bool FixedShiftsValid(int32_t input_shift, int32_t weight_shift, int32_t output_shift) {
  const int64_t product = int64_t{input_shift} + weight_shift - output_shift;
  const int64_t bias_move = int64_t{output_shift} - weight_shift;
  return product >= 0 && product <= 30 && bias_move >= -30 && bias_move <= 30 &&
         output_shift >= 0 && output_shift <= 30 && input_shift >= 0 && input_shift <= 30;
}

void* MakePlan(int32_t algorithm, const aai_tensor* input, const aai_tensor* weights,
               const aai_conv_params* p, const int32_t* threads) {
  if (algorithm == AAI_CONV_PACKED) return aai_conv_create_packed_plan(input, weights, p, threads);
  if (algorithm == AAI_CONV_BLOCKED) return aai_conv_create_weight_pack(input, weights, p, threads);
  return nullptr;
}

void DestroyPlan(int32_t algorithm, void** plan) {
  if (*plan == nullptr) return;
  if (algorithm == AAI_CONV_PACKED) {
    auto* packed = static_cast<aai_conv_packed_plan*>(*plan);
    aai_conv_destroy_packed_plan(&packed);
  } else if (algorithm == AAI_CONV_BLOCKED) {
    auto* pack = static_cast<aai_conv_weight_pack*>(*plan);
    aai_conv_destroy_weight_pack(&pack);
  }
  *plan = nullptr;
}

int32_t RunFloatKernel(Kind kind, int32_t algorithm, aai_tensor* output, const aai_tensor* input,
                       const aai_tensor* weights, const aai_conv_params* p, const int32_t* threads,
                       const void* plan) {
  const auto* packed = static_cast<const aai_conv_packed_plan*>(plan);
  const auto* pack = static_cast<const aai_conv_weight_pack*>(plan);
  switch (kind) {
    case Kind::kPointwise:
      if (algorithm == AAI_CONV_PACKED)
        return aai_conv5_packed_run(output, input, weights, p, packed);
      if (algorithm == AAI_CONV_BLOCKED)
        return aai_conv5_blocked_real32(output, input, weights, p, pack);
      return aai_conv5_direct_real32(output, input, weights, p, threads);
    case Kind::kFull:
      if (algorithm == AAI_CONV_PACKED)
        return aai_conv3_packed_run(output, input, weights, p, packed);
      if (algorithm == AAI_CONV_BLOCKED)
        return aai_conv3_blocked_real32(output, input, weights, p, pack);
      return aai_conv3_direct_real32(output, input, weights, p, threads);
    case Kind::kDepthwise:
      if (algorithm == AAI_CONV_PACKED)
        return aai_conv4_packed_run(output, input, weights, p, packed);
      if (algorithm == AAI_CONV_BLOCKED)
        return aai_conv4_blocked_real32(output, input, weights, p, pack);
      return aai_conv4_direct_real32(output, input, weights, p, threads);
    case Kind::kNone:
      return AAI_RET_OK;
  }
  return AAI_RET_OK;
}

int32_t RunFixedKernel(Kind kind, aai_tensor* output, int32_t output_shift, const aai_tensor* input,
                       int32_t input_shift, const aai_tensor* weights, int32_t weight_shift,
                       const aai_conv_params* p, const int32_t* threads) {
  switch (kind) {
    case Kind::kPointwise:
      return aai_conv5_direct_fixed(output, output_shift, input, input_shift, weights, weight_shift,
                                    p, threads);
    case Kind::kFull:
      return aai_conv3_direct_fixed(output, output_shift, input, input_shift, weights, weight_shift,
                                    p, threads);
    case Kind::kDepthwise:
      return aai_conv4_direct_fixed(output, output_shift, input, input_shift, weights, weight_shift,
                                    p, threads);
    case Kind::kNone:
      return AAI_RET_OK;
  }
  return AAI_RET_OK;
}

void DestroyOwned(aai_tensor** tensor) {
  if (*tensor != nullptr) aai_tensor_destroy(tensor);
}

bool BlockedShape(const aai_conv_params& p, Kind kind) {
  switch (kind) {
    case Kind::kPointwise:
      return true;
    case Kind::kFull:
    case Kind::kDepthwise:
      return p.kernel_w == 3 && p.kernel_h == 3 && p.stride_w == p.stride_h &&
             (p.stride_w == 1 || p.stride_w == 2) && p.pad_w == 1 && p.pad_h == 1;
    case Kind::kNone:
      return false;
  }
  return false;
}

namespace {

// Walks the tensors joined to node `id`'s output through element-wise nodes: false as soon as
// one of them is read by a node that needs planes or made by one that writes planes.
bool ReadersTakeBlocked(const aai_computation_graph* graph, int32_t id) {
  std::vector<char> seen(static_cast<size_t>(graph->node_capacity), 0);
  std::vector<int32_t> pending{id};
  seen[static_cast<size_t>(id)] = 1;
  auto join = [&](int32_t other) {
    if (seen[static_cast<size_t>(other)] == 0) {
      seen[static_cast<size_t>(other)] = 1;
      pending.push_back(other);
    }
  };
  while (!pending.empty()) {
    const int32_t node = pending.back();
    pending.pop_back();
    int64_t count = 0;
    if (PassesBlocked(graph, node)) {
      // Every operand of an element-wise node must come blocked as well.
      const int32_t* operands = IdsOf(graph->predecessors[node], &count);
      for (int64_t k = 0; k < count; ++k) {
        if (!ComputesBlocked(graph, operands[k]) && !PassesBlocked(graph, operands[k])) {
          return false;
        }
        join(operands[k]);
      }
    }
    const int32_t* readers = IdsOf(graph->successors[node], &count);
    for (int64_t k = 0; k < count; ++k) {
      if (PassesBlocked(graph, readers[k])) {
        join(readers[k]);
      } else if (!ComputesBlocked(graph, readers[k])) {
        return false;
      }
    }
  }
  return true;
}

}  // namespace

int32_t StageBlockedOutput(aai_computation_graph* graph, int32_t id, aai_tensor* output,
                           aai_tensor** staged) {
  if (graph == nullptr || id < 0 || id >= graph->node_capacity || output == nullptr) {
    return AAI_RET_ERR_PARA;
  }
  if (ReadersTakeBlocked(graph, id)) return AAI_RET_OK;
  *staged = aai_tensor_clone_shape(output);
  if (*staged == nullptr) return AAI_RET_ERR_MEMORY;
  aai_tensor_set_layout(*staged, AAI_LAYOUT_BLOCKED);
  aai_tensor_set_layout(output, AAI_LAYOUT_PLANAR);
  return AAI_RET_OK;
}

int32_t HandOnPlanes(aai_tensor* output, const aai_tensor* staged) {
  if (output == nullptr || staged == nullptr || output->data == nullptr ||
      staged->data == nullptr || output->elem_size != 4 || staged->elem_size != 4 ||
      output->count != staged->count || DimOf(output, 0) != DimOf(staged, 0) ||
      DimOf(output, 1) != DimOf(staged, 1) || DimOf(output, 2) != DimOf(staged, 2)) {
    return AAI_RET_ERR_PARA;
  }
  aai_tensor_blocked_to_planar(static_cast<uint32_t*>(output->data),
                               static_cast<const uint32_t*>(staged->data), DimOf(output, 2),
                               DimOf(output, 1), DimOf(output, 0));
  return AAI_RET_OK;
}

}  // namespace aai_convops
