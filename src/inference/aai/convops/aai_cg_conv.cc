/*
 * Takes five plain convolution operators of a computation graph through bind, prepare, run and
 * destroy. Bind stores the parameters and the run function in a node record; prepare resolves the
 * inputs, checks them and makes the output; run reads what prepare left in the record, so that
 * order is required. Full, depthwise and pointwise convolutions share one prepare and one run,
 * which choose between float32, fixed-point and Metal paths. The dilated and transposed ones share
 * a simpler prepare and have their own runs. Registration enters these operators, and two fused
 * ones, into the operator table.
 */
#include "inference/aai/convops/aai_cg_conv.h"

#include <cstring>
#include <utility>

#include "inference/aai/convops/aai_cg_op_fusion.h"
#include "inference/aai/convops/conv_node.h"
#include "inference/aai/cpu/direct_conv.h"
#include "inference/aai/cpu/fixed_conv.h"
#include "inference/aai/graph/aai_cg_support.h"
#include "inference/aai/graph/aai_metal_functions.h"
#include "inference/aai/toolkit/matrix.h"
#include "inference/aai/toolkit/memory.h"
#include "inference/aai/toolkit/status.h"

namespace {

using aai_convops::Kind;

// Tells which node types have an aai_conv_node as their record. aai_cg_conv_output relies on this
// before its cast, so a type with another record must not be added. The fused operators registered
// below are not in the list.
bool IsPlainConv(int32_t type) {
  return type == AAI_OP_CONV || type == AAI_OP_DWCONV || type == AAI_OP_PWCONV ||
         type == AAI_OP_DILCONV || type == AAI_OP_DECONV;
}

// kNone stands for the dilated and transposed operators. Bind turns it into "no fixed-point path",
// so giving one of them a kind here would also change how it is bound.
Kind KindOf(int32_t type) {
  switch (type) {
    case AAI_OP_CONV:
      return Kind::kFull;
    case AAI_OP_DWCONV:
      return Kind::kDepthwise;
    case AAI_OP_PWCONV:
      return Kind::kPointwise;
    default:
      return Kind::kNone;
  }
}

aai_conv_node* NodeAt(aai_computation_graph* graph, int32_t id, int32_t type) {
  return aai_convops::ConvNodeAt<aai_conv_node>(graph, id, type);
}

// Operators 3, 4 and 5 have a fixed-point path; 7 and 8 run in float32 only.
int32_t Bind(aai_computation_graph* graph, int32_t id, const void* params, int32_t type,
             aai_cg_run_fn run) {
  return aai_convops::BindConvNode<aai_conv_node>(graph, id, params, type, run,
                                                  KindOf(type) != Kind::kNone);
}

// The weights must hold the kernels, and the bias when the node adds one.
bool WeightsFit(const aai_tensor* weights, const aai_conv_params& p, bool reads_bias) {
  // Float32 is required of fixed-point nodes too, because their integer weights are quantized from
  // this tensor afterwards.
  if (weights == nullptr || weights->type != AAI_TYPE_F32 || weights->data == nullptr) {
    return false;
  }
  // The bias takes one value per output channel on top of the kernels: 72 kernel values and 8
  // output channels need 80 with a bias. A longer tensor passes as well.
  const int64_t needed =
      aai_convops::KernelCount(p) + (reads_bias && p.has_bias == 1 ? p.out_channels : 0);
  return weights->count >= needed;
}

// The output dims of the transposed convolution: the input spread by the stride, padded by
// kernel - 1 - pad on each side (and output_pad_h below), then convolved; at least three dims.
// False when an extent is below 1 or beyond int32.
bool TransposedOutputDims(const aai_tensor* input, const aai_conv_params& p, int32_t* ndims,
                          int32_t dims[AAI_TENSOR_MAX_DIMS]) {
  // Computed in 64 bits so that large strides or pads reach the range check below without
  // wrapping. A one-dimensional input counts as one row high.
  const int64_t in_w = input->dims[0];
  const int64_t in_h = input->ndims > 1 ? input->dims[1] : 1;
  // For width 4, stride 2, kernel 3, pad 1 and dilation 1 this is 4 + 3 * 1 + 2 * 1 - 2 * 1 = 7,
  // which equals the usual (4 - 1) * 2 - 2 * 1 + 3.
  const int64_t width = in_w + (in_w - 1) * (p.stride_w - 1) +
                        2 * (int64_t{p.kernel_w} - 1 - p.pad_w) -
                        (int64_t{p.kernel_w} - 1) * p.dilation_w;
  const int64_t height = in_h + (in_h - 1) * (p.stride_h - 1) + p.output_pad_h +
                         2 * (int64_t{p.kernel_h} - 1 - p.pad_h) -
                         (int64_t{p.kernel_h} - 1) * p.dilation_h;
  if (width < 1 || height < 1 || width > INT32_MAX || height > INT32_MAX) return false;
  *ndims = input->ndims < 3 ? 3 : input->ndims;
  // Dims past the third stay 1, whatever the input has there.
  for (int32_t i = 0; i < AAI_TENSOR_MAX_DIMS; ++i) dims[i] = 1;
  dims[0] = static_cast<int32_t>(width);
  dims[1] = static_cast<int32_t>(height);
  dims[2] = p.out_channels;
  return true;
}

// Prepare of operators 3, 4 and 5.
int32_t PrepareGrouped(aai_computation_graph* graph, int32_t id, int32_t type) {
  // The checks run from cheap to dependent: record, inputs, geometry, input shape, weight size.
  // Each failure returns at once, and what was already stored in the node stays there for Destroy
  // to release.
  if (graph == nullptr || id < 0) return AAI_RET_ERR_PARA;
  aai_conv_node* node = NodeAt(graph, id, type);
  if (node == nullptr) return AAI_RET_ERR_PARA;
  const aai_conv_params& p = node->params;
  const bool fixed = node->fixed_point == 1;
  const bool metal = node->backend == AAI_BACKEND_METAL;
  // The fixed-point graph has only the direct kernels: the others would read int16 as float32.
  if (fixed && node->algorithm != AAI_CONV_DIRECT) return AAI_RET_ERR_PARA;

  // The resolved weights are held apart from node->weights, since a fixed-point node must end up
  // with its own quantized copy there and not with the graph's tensor.
  aai_tensor* constant = nullptr;
  if (int32_t status = aai_convops::ResolveNodeInputs(graph, id, node, fixed, &constant);
      status != AAI_RET_OK) {
    return status;
  }
  // The geometry has to be checked before WeightsFit and OutputDims derive sizes from it.
  if (int32_t status = aai_convops::CheckGeometry(p, KindOf(type), false); status != AAI_RET_OK) {
    return status;
  }
  if (int32_t status = aai_convops::CheckInput(node->input, p, fixed); status != AAI_RET_OK) {
    return status;
  }
  if (!WeightsFit(constant, p, true)) return AAI_RET_ERR_PARA;
  if (fixed) {
    // The whole tensor is quantized, bias included, so one shift serves both the kernels and the
    // bias step in RunGrouped. The node owns this copy, and Destroy frees it.
    node->weights = aai_convops::QuantizedCopy(constant, constant->count, &node->weight_shift);
    if (node->weights == nullptr) return AAI_RET_ERR_PARA;
  } else {
    // Borrowed: Destroy leaves the weights of a float32 node alone.
    node->weights = constant;
  }
  int32_t ndims = 0;
  int32_t dims[AAI_TENSOR_MAX_DIMS];
  if (!aai_convops::OutputDims(node->input, p, false, &ndims, dims)) return AAI_RET_ERR_PARA;
  // The blocked algorithm asks for its own kind of output here, and RunGrouped picks the matching
  // bias function from the same field. The two choices must stay in step.
  if (int32_t status = aai_convops::MakeNodeOutput(
          node->input, ndims, dims, node->algorithm == AAI_CONV_BLOCKED, metal, &node->output);
      status != AAI_RET_OK) {
    return status;
  }
  if (fixed) node->output_shift = aai_cg_shift(graph, id);
  // Comes last because it is handed the final weights, which for a fixed-point node are the
  // quantized copy.
  return aai_convops::FinishPrepare(graph, node, node->weights, p, AAI_ACT_NONE);
}

// Prepare of operators 7 and 8: float32 on the CPU only.
int32_t PrepareUngrouped(aai_computation_graph* graph, int32_t id, int32_t type) {
  if (graph == nullptr || id < 0) return AAI_RET_ERR_PARA;
  aai_conv_node* node = NodeAt(graph, id, type);
  if (node == nullptr) return AAI_RET_ERR_PARA;
  // Refused by the graph's own flag, because there is no integer kernel for these operators. The
  // Metal case below gets a different status, so a caller can tell an unsupported backend from a
  // bad parameter.
  if (graph->fixed_point == 1) return AAI_RET_ERR_PARA;
  if (node->backend == AAI_BACKEND_METAL) return AAI_RET_ERR_NOT_SUPPORT;
  const aai_conv_params& p = node->params;
  const bool dilated = type == AAI_OP_DILCONV;

  // No quantized copy is ever needed here, so the resolved tensor goes straight into the node.
  if (int32_t status = aai_convops::ResolveNodeInputs(graph, id, node, false, &node->weights);
      status != AAI_RET_OK) {
    return status;
  }
  if (int32_t status = aai_convops::CheckGeometry(p, Kind::kNone, dilated); status != AAI_RET_OK) {
    return status;
  }
  if (int32_t status = aai_convops::CheckInput(node->input, p, false); status != AAI_RET_OK) {
    return status;
  }
  // Only the kernels are counted. Unlike RunGrouped, the runs of these two operators call no bias
  // function after the kernel.
  if (!WeightsFit(node->weights, p, false)) return AAI_RET_ERR_PARA;

  int32_t ndims = 0;
  int32_t dims[AAI_TENSOR_MAX_DIMS];
  // The output size is the one check that differs: a dilated convolution uses the common formula,
  // a transposed one grows its input by the stride.
  const bool sized = dilated ? aai_convops::OutputDims(node->input, p, false, &ndims, dims)
                             : TransposedOutputDims(node->input, p, &ndims, dims);
  if (!sized) return AAI_RET_ERR_PARA;
  if (int32_t status =
          aai_convops::MakeNodeOutput(node->input, ndims, dims, false, false, &node->output);
      status != AAI_RET_OK) {
    return status;
  }
  if (!dilated) {
    // The turned kernels live in the node's own copy, so the model's weights stay as loaded
    // and other nodes over the same weights see them unturned.
    node->rotated = aai_tensor_clone_shape(node->weights);
    // Only the tensor is made here. Its values are filled in by the first aai_cg_deconv_run.
    if (node->rotated == nullptr) return AAI_RET_ERR_MEMORY;
  }
  return AAI_RET_OK;
}

// Runs the kernel, then adds the bias to the output in place. The kind comes from the exported run
// function that was bound, not from the node's type.
int32_t RunGrouped(void* record, Kind kind) {
  auto* node = static_cast<aai_conv_node*>(record);
  if (node == nullptr) return AAI_RET_ERR_PARA;
  // Metal returns before the bias step below, so the layer has to deliver the finished output.
  if (node->backend == AAI_BACKEND_METAL) {
    if (node->metal_layer == nullptr) return AAI_RET_ERR_PARA;
    return aai_metal_forward_conv_layer(node->output, node->input, node->weights,
                                        node->metal_layer);
  }
  if (node->input == nullptr || node->output == nullptr || node->weights == nullptr) {
    return AAI_RET_ERR_PARA;
  }
  // Every algorithm but the direct one needs the plan; the direct one may run without it.
  if (node->algorithm != AAI_CONV_DIRECT && node->plan == nullptr) return AAI_RET_ERR_PARA;
  const bool fixed = node->fixed_point == 1 && node->algorithm == AAI_CONV_DIRECT;
  const aai_conv_params* p = &node->params;
  const int32_t status =
      fixed ? aai_convops::RunFixedKernel(kind, node->output, node->output_shift, node->input,
                                          node->input_shift, node->weights, node->weight_shift, p,
                                          &node->threads)
            : aai_convops::RunFloatKernel(kind, node->algorithm, node->output, node->input,
                                          node->weights, p, &node->threads, node->plan);
  if (status != AAI_RET_OK) return status;
  // Any value other than exactly 1 means no bias, the same test that WeightsFit uses.
  if (p->has_bias != 1) return AAI_RET_OK;
  if (fixed) {
    // Source and destination are the same tensor with the same shift, so adding the bias leaves
    // the output's scale as it was.
    return aai_add_channel_bias_fixed(node->output, node->output_shift, node->output,
                                      node->output_shift, node->weights, node->weight_shift, p,
                                      &node->threads);
  }
  // A blocked output is not laid out like a planar one, so its channels need their own bias
  // function.
  if (node->algorithm == AAI_CONV_BLOCKED) {
    return aai_add_channel_bias_blocked(node->output, node->output, node->weights, p,
                                        &node->threads);
  }
  return aai_add_channel_bias_planar(node->output, node->output, node->weights, p, &node->threads);
}

// Turns every kernel plane of the copy by 180 degrees: rows reversed, then rows exchanged.
void RotateKernels(aai_tensor* weights, const aai_conv_params& p) {
  // A 3x3 kernel 1 2 3 / 4 5 6 / 7 8 9 becomes 3 2 1 / 6 5 4 / 9 8 7 and then 9 8 7 / 6 5 4 / 3 2
  // 1. Doing it twice restores the original, so it must run exactly once on each copy.
  auto* values = static_cast<float*>(weights->data);
  const int64_t taps = int64_t{p.kernel_w} * p.kernel_h;
  // Every pair of output and input channel has its own plane; values behind the last plane are not
  // touched.
  const int64_t planes = int64_t{p.out_channels} * p.in_channels;
  for (int64_t plane = 0; plane < planes; ++plane) {
    float* k = values + plane * taps;
    for (int32_t m = 0; m < p.kernel_h; ++m) {
      float* row = k + int64_t{m} * p.kernel_w;
      // Stopping at half the width swaps each pair once and leaves the middle column of an odd
      // kernel in place. The row loop below does the same with the height.
      for (int32_t n = 0; n < p.kernel_w / 2; ++n) std::swap(row[n], row[p.kernel_w - 1 - n]);
    }
    for (int32_t m = 0; m < p.kernel_h / 2; ++m) {
      float* upper = k + int64_t{m} * p.kernel_w;
      float* lower = k + int64_t{p.kernel_h - 1 - m} * p.kernel_w;
      for (int32_t n = 0; n < p.kernel_w; ++n) std::swap(upper[n], lower[n]);
    }
  }
}

int32_t Destroy(void** record) {
  if (record == nullptr || *record == nullptr) return AAI_RET_ERR_PARA;
  auto* node = static_cast<aai_conv_node*>(*record);
  // Only a fixed-point node owns its weights; in float32 they are the graph's tensor, which other
  // nodes may still use. Both owned tensors go before ReleaseConvNode, which is handed the node
  // itself.
  if (node->fixed_point == 1) aai_convops::DestroyOwned(&node->weights);
  aai_convops::DestroyOwned(&node->rotated);
  return aai_convops::ReleaseConvNode(node, record);
}

}  // namespace

extern "C" {

// Bind is where the run function reaches the node. The registration table below has no entry for
// it, so a wrong pairing here would run the wrong kernel.
int32_t aai_cg_conv_bind(aai_computation_graph* graph, int32_t id, const void* params) {
  return Bind(graph, id, params, AAI_OP_CONV, aai_cg_conv_run);
}
int32_t aai_cg_dwconv_bind(aai_computation_graph* graph, int32_t id, const void* params) {
  return Bind(graph, id, params, AAI_OP_DWCONV, aai_cg_dwconv_run);
}
int32_t aai_cg_pwconv_bind(aai_computation_graph* graph, int32_t id, const void* params) {
  return Bind(graph, id, params, AAI_OP_PWCONV, aai_cg_pwconv_run);
}
int32_t aai_cg_dilconv_bind(aai_computation_graph* graph, int32_t id, const void* params) {
  return Bind(graph, id, params, AAI_OP_DILCONV, aai_cg_dilconv_run);
}
int32_t aai_cg_deconv_bind(aai_computation_graph* graph, int32_t id, const void* params) {
  return Bind(graph, id, params, AAI_OP_DECONV, aai_cg_deconv_run);
}

// The type passed on is used both to look up the node and to derive its kind, so it has to be the
// one that the matching bind used.
int32_t aai_cg_conv_prepare(aai_computation_graph* graph, int32_t id) {
  return PrepareGrouped(graph, id, AAI_OP_CONV);
}
int32_t aai_cg_dwconv_prepare(aai_computation_graph* graph, int32_t id) {
  return PrepareGrouped(graph, id, AAI_OP_DWCONV);
}
int32_t aai_cg_pwconv_prepare(aai_computation_graph* graph, int32_t id) {
  return PrepareGrouped(graph, id, AAI_OP_PWCONV);
}
int32_t aai_cg_dilconv_prepare(aai_computation_graph* graph, int32_t id) {
  return PrepareUngrouped(graph, id, AAI_OP_DILCONV);
}
int32_t aai_cg_deconv_prepare(aai_computation_graph* graph, int32_t id) {
  return PrepareUngrouped(graph, id, AAI_OP_DECONV);
}

int32_t aai_cg_conv_run(void* record) { return RunGrouped(record, Kind::kFull); }
int32_t aai_cg_dwconv_run(void* record) { return RunGrouped(record, Kind::kDepthwise); }
int32_t aai_cg_pwconv_run(void* record) { return RunGrouped(record, Kind::kPointwise); }

int32_t aai_cg_dilconv_run(void* record) {
  auto* node = static_cast<aai_conv_node*>(record);
  if (node == nullptr) return AAI_RET_ERR_PARA;
  return aai_conv7_direct_real32(node->output, node->input, node->weights, &node->params,
                                 &node->threads);
}

int32_t aai_cg_deconv_run(void* record) {
  auto* node = static_cast<aai_conv_node*>(record);
  if (node == nullptr || node->rotated == nullptr || node->weights == nullptr ||
      node->weights->data == nullptr) {
    return AAI_RET_ERR_PARA;
  }
  // The first run copies the weights and turns the copy; later runs reuse it. Weights changed
  // after that first run therefore have no effect on this node.
  if (node->kernels_rotated == 0) {
    // Copies the full byte length, so the clone must be as large as the weights.
    std::memcpy(node->rotated->data, node->weights->data, node->weights->byte_len);
    RotateKernels(node->rotated, node->params);
    node->kernels_rotated = 1;
  }
  return aai_deconv_direct_real32(node->output, node->input, node->rotated, &node->params);
}

int32_t aai_cg_conv_destroy(void** record) { return Destroy(record); }
int32_t aai_cg_dwconv_destroy(void** record) { return Destroy(record); }
int32_t aai_cg_pwconv_destroy(void** record) { return Destroy(record); }
int32_t aai_cg_dilconv_destroy(void** record) { return Destroy(record); }
int32_t aai_cg_deconv_destroy(void** record) { return Destroy(record); }

aai_tensor* aai_cg_conv_output(aai_computation_graph* graph, int32_t id) {
  // The type is tested before the cast, because the record of another operator may be a different
  // struct.
  if (!IsPlainConv(aai_cg_node_type(graph, id))) return nullptr;
  return static_cast<aai_conv_node*>(aai_cg_node_record(graph, id))->output;
}

int32_t aai_cg_register_conv_operators(void) {
  struct Row {
    int32_t type;
    aai_op_entry entry;
  };
  // Static, because the address of each entry is passed to the registry and must not point into a
  // finished call.
  static const Row kRows[] = {
      {AAI_OP_CONV,
       {aai_cg_conv_bind, aai_cg_conv_prepare, aai_cg_conv_destroy, aai_cg_conv_output, nullptr}},
      {AAI_OP_DWCONV,
       {aai_cg_dwconv_bind, aai_cg_dwconv_prepare, aai_cg_dwconv_destroy, aai_cg_conv_output,
        nullptr}},
      {AAI_OP_PWCONV,
       {aai_cg_pwconv_bind, aai_cg_pwconv_prepare, aai_cg_pwconv_destroy, aai_cg_conv_output,
        nullptr}},
      {AAI_OP_DILCONV,
       {aai_cg_dilconv_bind, aai_cg_dilconv_prepare, aai_cg_dilconv_destroy, aai_cg_conv_output,
        nullptr}},
      {AAI_OP_DECONV,
       {aai_cg_deconv_bind, aai_cg_deconv_prepare, aai_cg_deconv_destroy, aai_cg_conv_output,
        nullptr}},
      {AAI_OP_CONV_ACT,
       {aai_cg_conv_act_bind, aai_cg_conv_act_prepare, aai_cg_conv_act_destroy,
        aai_cg_conv_act_output, nullptr}},
      {AAI_OP_CONV_BN_ACT,
       {aai_cg_conv_bn_act_bind, aai_cg_conv_bn_act_prepare, aai_cg_conv_bn_act_destroy,
        aai_cg_conv_bn_act_output, nullptr}},
  };
  // Stops at the first failure and returns its status; rows registered before it are not taken
  // back.
  for (const Row& row : kRows) {
    if (int32_t status = aai_cg_register_operator(row.type, &row.entry); status != AAI_RET_OK) {
      return status;
    }
  }
  return AAI_RET_OK;
}

}  // extern "C"
