// What the convolution operators share: binding and finding a record, resolving a node's input
// and weights, the checks of prepare, the output tensor and its layout, the fixed-point weight
// copy, the plan of the node's algorithm or its GPU layer, the kernel of each path and the
// release of a record, for operators 3-5, 7, 8, 12 and 13. Graph thread only.
#pragma once

#include <cstdint>
#include <cstring>

#include "inference/aai/cpu/conv_params.h"
#include "inference/aai/graph/aai_cg_core.h"
#include "inference/aai/graph/aai_cg_support.h"
#include "inference/aai/graph/aai_metal_functions.h"
#include "inference/aai/toolkit/memory.h"
#include "inference/aai/toolkit/status.h"
#include "inference/aai/toolkit/tensor.h"

namespace aai_convops {

// Which kernel family a convolution takes.
enum class Kind { kPointwise, kFull, kDepthwise, kNone };

// The kind of a fused convolution, by its parameters: 1x1 with one group, one group,
// depthwise, or none of these.
Kind FusedKind(const aai_conv_params& p);

// What prepare found among a node's predecessors.
struct Inputs {
  aai_tensor* input = nullptr;
  int32_t input_shift = 0;
  aai_tensor* weights = nullptr;  // the constant node's tensor
};

// Walks the predecessors in order; the last of each kind wins.
Inputs ResolveInputs(aai_computation_graph* graph, int32_t id);

// Reports a node without its input or its constant as an allocation error, and returns 2.
int32_t ReportMissingInputs();

// Resolves the node's input (with its shift when `keep_shift`) and the constant tensor, stored
// through `weights`. 0; 2, reported, when either is missing.
template <typename Node>
int32_t ResolveNodeInputs(aai_computation_graph* graph, int32_t id, Node* node, bool keep_shift,
                          aai_tensor** weights) {
  const Inputs found = ResolveInputs(graph, id);
  node->input = found.input;
  if (keep_shift) node->input_shift = found.input_shift;
  *weights = found.weights;
  if (found.input == nullptr || found.weights == nullptr) return ReportMissingInputs();
  return AAI_RET_OK;
}

// How many weight values a node of these parameters needs: the kernels, plus the bias when
// `bias` is set.
int64_t KernelCount(const aai_conv_params& p);

// The geometry checks of prepare for a kernel of kind `kind`; the dilated convolution passes
// `dilated`, the transposed one kNone. 1 when a field is out of range, the grouping is not the
// kernel's, or the kernel would ignore a field (a dilation, or the pointwise kernels' window).
int32_t CheckGeometry(const aai_conv_params& p, Kind kind, bool dilated);

// The input's channel count must be in_channels, its element type the graph's.
int32_t CheckInput(const aai_tensor* input, const aai_conv_params& p, bool fixed_point);

// The output dims of a convolution (width, height from the parameters; pad_w serves both sides
// when `fused`) with the input's dimension count; false when an extent is below 1.
bool OutputDims(const aai_tensor* input, const aai_conv_params& p, bool fused, int32_t* ndims,
                int32_t dims[AAI_TENSOR_MAX_DIMS]);

// The output tensor: a header on the GPU, with host data on the CPU; null on failure.
aai_tensor* MakeOutput(const aai_tensor* input, int32_t ndims, const int32_t* dims, bool header);

// The int16 copy of a float32 tensor's first `count` values (the rest zero) in the shift that
// fits them, stored through `shift`. Null when no shift fits or memory runs out.
aai_tensor* QuantizedCopy(const aai_tensor* weights, int64_t count, int32_t* shift);

// Whether a fixed-point node's shifts suit the kernels: product shift 0..30 and a bias that can be
// moved between the weight and output shifts.
bool FixedShiftsValid(int32_t input_shift, int32_t weight_shift, int32_t output_shift);

// The plan of algorithm 1 (weight pack) or 2 (packed plan), or null.
void* MakePlan(int32_t algorithm, const aai_tensor* input, const aai_tensor* weights,
               const aai_conv_params* p, const int32_t* threads);
void DestroyPlan(int32_t algorithm, void** plan);

// The convolution of one path, bias not added. kNone computes nothing and returns 0.
int32_t RunFloatKernel(Kind kind, int32_t algorithm, aai_tensor* output, const aai_tensor* input,
                       const aai_tensor* weights, const aai_conv_params* p, const int32_t* threads,
                       const void* plan);
int32_t RunFixedKernel(Kind kind, aai_tensor* output, int32_t output_shift, const aai_tensor* input,
                       int32_t input_shift, const aai_tensor* weights, int32_t weight_shift,
                       const aai_conv_params* p, const int32_t* threads);

// Destroys a tensor the node owns, when there is one.
void DestroyOwned(aai_tensor** tensor);

// Output layout: blocked after the channel-blocked kernels on the CPU; otherwise the input's,
// which must then be planar for the CPU kernels that read planes. 0 or 4.
int32_t SetOutputLayout(aai_tensor* output, const aai_tensor* input, bool blocked, bool metal);

// The node's output of these dims (MakeOutput), stored through `output`, with its layout set.
// 0; 2, reported, without memory; 4 as SetOutputLayout.
int32_t MakeNodeOutput(const aai_tensor* input, int32_t ndims, const int32_t* dims, bool blocked,
                       bool metal, aai_tensor** output);

// The bind of a convolution record of type Node: zeroed, the parameters copied, the graph's
// algorithm, backend and threads, and its fixed-point flag where the operator has a fixed-point
// path. 0; 1 for a null argument or an id the graph cannot take; 2 without memory.
template <typename Node>
int32_t BindConvNode(aai_computation_graph* graph, int32_t id, const void* params, int32_t type,
                     aai_cg_run_fn run, bool fixed_capable) {
  if (graph == nullptr || params == nullptr) return AAI_RET_ERR_PARA;
  auto* node = static_cast<Node*>(aai_calloc(1, sizeof(Node)));
  if (node == nullptr) return AAI_RET_ERR_MEMORY;
  node->type = type;
  std::memcpy(&node->params, params, sizeof(node->params));
  node->algorithm = graph->conv_algorithm;
  node->backend = graph->backend;
  node->threads = graph->threads;
  node->fixed_point = fixed_capable ? graph->fixed_point : 0;
  if (aai_cg_store_node(graph, id, node, run) != AAI_RET_OK) {
    aai_free(node);
    return AAI_RET_ERR_PARA;
  }
  return AAI_RET_OK;
}

// The record at `id` when the node there is of `type`, else null.
template <typename Node>
Node* ConvNodeAt(aai_computation_graph* graph, int32_t id, int32_t type) {
  if (aai_cg_node_type(graph, id) != type) return nullptr;
  return static_cast<Node*>(aai_cg_node_record(graph, id));
}

// The last steps of prepare, once the output and the weights the kernels read are in place:
// the shift check of a fixed-point node, then its GPU layer (with `activation` fused) or the
// plan of its algorithm.
template <typename Node>
int32_t FinishPrepare(aai_computation_graph* graph, Node* node, aai_tensor* weights,
                      const aai_conv_params& p, int32_t activation) {
  if (node->fixed_point == 1 &&
      !FixedShiftsValid(node->input_shift, node->weight_shift, node->output_shift)) {
    return AAI_RET_ERR_PARA;
  }
  if (node->backend == AAI_BACKEND_METAL) {
    node->plan = nullptr;
    node->metal_layer = aai_metal_create_conv_layer(node->output, node->input, weights, &p,
                                                    activation, graph->metal_backend);
    return node->metal_layer != nullptr ? AAI_RET_OK : AAI_RET_ERR_MEMORY;
  }
  if (node->algorithm != AAI_CONV_DIRECT) {
    node->plan = MakePlan(node->algorithm, node->input, weights, &p, &node->threads);
    if (node->plan == nullptr) return AAI_RET_ERR_MEMORY;
  }
  return AAI_RET_OK;
}

// Releases what every convolution record owns (the output, the plan, the GPU layer) and then the
// record, clearing the caller's pointer. The operator releases its own tensors first.
template <typename Node>
int32_t ReleaseConvNode(Node* node, void** record) {
  DestroyOwned(&node->output);
  DestroyPlan(node->algorithm, &node->plan);
  if (node->backend == AAI_BACKEND_METAL && node->metal_layer != nullptr) {
    aai_metal_release_conv_layer(node->metal_layer);
  }
  aai_free(node);
  *record = nullptr;
  return AAI_RET_OK;
}

}  // namespace aai_convops
