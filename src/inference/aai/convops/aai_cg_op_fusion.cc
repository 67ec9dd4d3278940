/*
 * Runs a convolution, its channel bias and an activation as one graph node, either plain (operator
 * 12) or with batch normalisation folded in (operator 13). Both operators share templates over
 * their two node records. PrepareCommon checks the node and makes its output, the operator's own
 * prepare then readies the weights, and PrepareFinish completes the node from them. The run
 * functions depend on what prepare left in the record: the output, the shifts, the plan or GPU
 * layer, and the weights. On the CPU, Run picks the fixed-point or float32 kernel and applies the
 * epilogue in place on the output. The operators differ there mainly in the tensor the kernel
 * reads, `weights` for 12 and `folded` for 13.
 */
#include "inference/aai/convops/aai_cg_op_fusion.h"

#include <cstring>

#include "base/logging.h"
#include "inference/aai/convops/conv_epilogue.h"
#include "inference/aai/convops/conv_node.h"
#include "inference/aai/cpu/conv_geometry.h"
#include "inference/aai/cpu/direct_conv.h"
#include "inference/aai/cpu/fixed_conv.h"
#include "inference/aai/graph/aai_cg_support.h"
#include "inference/aai/graph/aai_metal_functions.h"
#include "inference/aai/toolkit/matrix.h"
#include "inference/aai/toolkit/memory.h"
#include "inference/aai/toolkit/status.h"

namespace {

using aai_convops::Kind;

// Passed with __LINE__ when an allocation fails at prepare. It is a literal, so it has to be
// edited by hand if the file moves.
constexpr const char* kSource = "src/inference/aai/convops/aai_cg_op_fusion.cc";

void PrintError(int32_t status) {
  const char* message = aai_result_message(status);
  NEXO_LOGF(LS_ERROR, "aai", "AAI_ERROR: %s", message != nullptr ? message : "Unknown error!");
}

// The activation codes that have a meaning; others leave the kernel's output as it is.
bool KnownActivation(int32_t code) { return code >= AAI_ACT_NONE && code <= AAI_ACT_TANH; }

// The common fields of the two fused records, for the steps they share.
template <typename Node>
const aai_conv_params& Conv(const Node* node) {
  return node->params.conv;
}

// Both fused operators have a fixed-point path.
template <typename Node>
int32_t Bind(aai_computation_graph* graph, int32_t id, const void* params, int32_t type,
             aai_cg_run_fn run) {
  return aai_convops::BindConvNode<Node>(graph, id, params, type, run, true);
}

using aai_convops::ConvNodeAt;

// Weight count of an operator-12 node: the kernels, and the bias when it has one; of an
// operator-13 node exactly the kernels, the optional bias and the four normalisation vectors.
bool WeightsFit(const aai_tensor* weights, const aai_conv_params& p, bool batch_norm) {
  if (weights == nullptr || weights->type != AAI_TYPE_F32 || weights->data == nullptr) {
    return false;
  }
  // Counts are summed in 64 bits so that large parameters do not wrap. With 1152 kernel values, 16
  // output channels and a bias, operator 13 needs exactly 1152 + 16 + 4 x 16 = 1232 values, while
  // operator 12 accepts 1168 or more.
  const int64_t kernels = aai_convops::KernelCount(p);
  const int64_t bias = p.has_bias == 1 ? p.out_channels : 0;
  if (batch_norm) return weights->count == kernels + bias + 4 * int64_t{p.out_channels};
  return weights->count >= kernels + bias;
}

// The steps of prepare shared by both operators, up to the weights: resolving, checking and
// sizing the output. Leaves the constant tensor in *constant.
template <typename Node>
int32_t PrepareCommon(aai_computation_graph* graph, int32_t id, Node* node, bool batch_norm,
                      aai_tensor** constant) {
  const aai_conv_params& p = Conv(node);
  const bool fixed = node->fixed_point == 1;
  const bool metal = node->backend == AAI_BACKEND_METAL;
  // Run takes the fixed-point path only for the direct algorithm. With any other one, a
  // fixed-point node would fall through to the float32 kernels with int16 weights.
  if (fixed && node->algorithm != AAI_CONV_DIRECT) return AAI_RET_ERR_PARA;
  // Has to come first: the checks below read node->input and *constant, which this call fills in.
  if (int32_t status = aai_convops::ResolveNodeInputs(graph, id, node, fixed, constant);
      status != AAI_RET_OK) {
    return status;
  }
  const Kind kind = aai_convops::FusedKind(p);
  if (kind == Kind::kNone) return AAI_RET_ERR_PARA;
  // The output size reads pad_w on both axes, as the fused shape always has; a node with other
  // pads or a dilation would be sized and computed differently.
  if (p.pad_h != p.pad_w) return AAI_RET_ERR_PARA;
  if (int32_t status = aai_convops::CheckGeometry(p, kind, false); status != AAI_RET_OK) {
    return status;
  }
  if (int32_t status = aai_convops::CheckInput(node->input, p, fixed); status != AAI_RET_OK) {
    return status;
  }
  // Both prepares go on to convert or fold this tensor by counts taken from the parameters, so its
  // size is settled here. The fold returns no status, so a mismatch could not be noticed after it.
  if (!WeightsFit(*constant, p, batch_norm)) return AAI_RET_ERR_PARA;
  int32_t ndims = 0;
  int32_t dims[AAI_TENSOR_MAX_DIMS];
  if (!aai_convops::OutputDims(node->input, p, true, &ndims, dims)) return AAI_RET_ERR_PARA;
  // Made only after every check has passed, so a rejected node gets no output from this call. The
  // blocked flag uses the same comparison as Run's call of FloatEpilogue, which keeps the tensor's
  // layout and the epilogue's in step.
  if (int32_t status = aai_convops::MakeNodeOutput(
          node->input, ndims, dims, node->algorithm == AAI_CONV_BLOCKED, metal, &node->output);
      status != AAI_RET_OK) {
    return status;
  }
  if (fixed) node->output_shift = aai_cg_shift(graph, id);
  return AAI_RET_OK;
}

// The steps after the weights, with the node's activation fused into a GPU layer.
template <typename Node>
int32_t PrepareFinish(aai_computation_graph* graph, Node* node, aai_tensor* kernel_weights) {
  return aai_convops::FinishPrepare(graph, node, kernel_weights, Conv(node),
                                    node->params.active_type);
}

// Bias (when present) and activation after a float32 kernel, on the layout of the path.
int32_t FloatEpilogue(aai_tensor* output, const aai_tensor* weights, const aai_conv_params* p,
                      bool with_bias, int32_t code, bool blocked, const int32_t* threads) {
  // This return precedes the bias step, so a code outside the table, such as 7, skips the channel
  // bias as well as the activation.
  if (!KnownActivation(code)) return AAI_RET_OK;
  if (code == AAI_ACT_NONE) {
    if (!with_bias) return AAI_RET_OK;
    return blocked ? aai_add_channel_bias_blocked(output, output, weights, p, threads)
                   : aai_add_channel_bias_planar(output, output, weights, p, threads);
  }
  // ReLU without a bias treats each element alone, so it needs neither the weights nor the layout.
  // With a bias, the channel of each element matters and the general routine below is told whether
  // the output is blocked.
  if (code == AAI_ACT_RELU && !with_bias) return aai_relu_real32(output, output, threads);
  return aai_convops::BiasActivationReal32(output, output, weights, *p, with_bias, code, blocked);
}

// The fixed-point kernel and its epilogue, with the output's shift on both sides of the bias.
int32_t RunFixed(aai_tensor* output, int32_t output_shift, const aai_tensor* input,
                 int32_t input_shift, const aai_tensor* weights, int32_t weight_shift,
                 const aai_conv_params* p, int32_t code, bool with_bias, const int32_t* threads) {
  // The exported run_fixed functions hand their caller's tensors straight to this point, and *p is
  // dereferenced by the kernel choice below.
  if (output == nullptr || input == nullptr || weights == nullptr || p == nullptr) {
    return AAI_RET_ERR_PARA;
  }
  const int32_t status =
      aai_convops::RunFixedKernel(aai_convops::FusedKind(*p), output, output_shift, input,
                                  input_shift, weights, weight_shift, p, threads);
  if (status != AAI_RET_OK) return status;
  if (!KnownActivation(code)) return AAI_RET_OK;
  // There is no layout choice as in FloatEpilogue, because fixed point is admitted only with the
  // direct algorithm.
  if (code == AAI_ACT_NONE) {
    if (!with_bias) return AAI_RET_OK;
    return aai_add_channel_bias_fixed(output, output_shift, output, output_shift, weights,
                                      weight_shift, p, threads);
  }
  return aai_convops::BiasActivationFixed(output, output_shift, output, output_shift, weights,
                                          weight_shift, *p, with_bias, code);
}

// The run of both operators, given the weights that the kernels read.
template <typename Node>
int32_t Run(Node* node, const aai_tensor* kernel_weights, bool with_bias, bool report) {
  const aai_conv_params* p = &Conv(node);
  if (node->fixed_point == 1 && node->algorithm == AAI_CONV_DIRECT) {
    return RunFixed(node->output, node->output_shift, node->input, node->input_shift,
                    kernel_weights, node->weight_shift, p, node->params.active_type, with_bias,
                    &node->threads);
  }
  if (node->algorithm != AAI_CONV_DIRECT && node->algorithm != AAI_CONV_BLOCKED &&
      node->algorithm != AAI_CONV_PACKED) {
    return AAI_RET_OK;
  }
  const bool direct = node->algorithm == AAI_CONV_DIRECT;
  // The direct algorithm may run with a null plan; the blocked and packed ones may not.
  if (node->input == nullptr || node->output == nullptr || kernel_weights == nullptr ||
      (!direct && node->plan == nullptr)) {
    if (report && direct) NEXO_LOGF(LS_ERROR, "aai", "AAI_ERROR: Invalid Input Params");
    return AAI_RET_ERR_PARA;
  }
  const int32_t status =
      aai_convops::RunFloatKernel(aai_convops::FusedKind(*p), node->algorithm, node->output,
                                  node->input, kernel_weights, p, &node->threads, node->plan);
  if (status != AAI_RET_OK) {
    if (report && direct) PrintError(status);
    return status;
  }
  // The epilogue gets the same tensor as the kernel because the bias sits right after the kernels
  // in it. For operator 13 that is the folded bias, not the one in the model's weights.
  return FloatEpilogue(node->output, kernel_weights, p, with_bias, node->params.active_type,
                       node->algorithm == AAI_CONV_BLOCKED, &node->threads);
}

}  // namespace

extern "C" {

// ---- operator 12 ----

int32_t aai_cg_conv_act_bind(aai_computation_graph* graph, int32_t id, const void* params) {
  return Bind<aai_conv_act_node>(graph, id, params, AAI_OP_CONV_ACT, aai_cg_conv_act_run);
}

int32_t aai_cg_conv_act_prepare(aai_computation_graph* graph, int32_t id) {
  if (graph == nullptr || id < 0) return AAI_RET_ERR_PARA;
  auto* node = ConvNodeAt<aai_conv_act_node>(graph, id, AAI_OP_CONV_ACT);
  if (node == nullptr) return AAI_RET_ERR_PARA;
  aai_tensor* constant = nullptr;
  if (int32_t status = PrepareCommon(graph, id, node, false, &constant); status != AAI_RET_OK) {
    return status;
  }
  // Fixed point converts the whole tensor, kernels and bias together, so a single weight_shift
  // serves both. The copy belongs to the node, whereas the float32 branch only borrows the
  // constant node's tensor; destroy tells the two apart by the same flag.
  if (node->fixed_point == 1) {
    node->weights = aai_convops::QuantizedCopy(constant, constant->count, &node->weight_shift);
    if (node->weights == nullptr) return AAI_RET_ERR_PARA;
  } else {
    node->weights = constant;
  }
  return PrepareFinish(graph, node, node->weights);
}

int32_t aai_cg_conv_act_run(void* record) {
  auto* node = static_cast<aai_conv_act_node*>(record);
  if (node == nullptr) return AAI_RET_ERR_PARA;
  // The GPU layer already contains the activation, so this path must not continue into Run's
  // epilogue. A second hard-sigmoid, for example, would turn an output of 0 into 0.5 and then into
  // 3.5 / 6, about 0.58.
  if (node->backend == AAI_BACKEND_METAL) {
    if (node->metal_layer == nullptr) return AAI_RET_ERR_PARA;
    return aai_metal_forward_conv_layer(node->output, node->input, node->weights,
                                        node->metal_layer);
  }
  return Run(node, node->weights, node->params.conv.has_bias == 1, false);
}

int32_t aai_cg_conv_act_destroy(void** record) {
  if (record == nullptr || *record == nullptr) return AAI_RET_ERR_PARA;
  auto* node = static_cast<aai_conv_act_node*>(*record);
  // Only the fixed-point copy is the node's own. In float32 this pointer is the constant node's
  // tensor, and destroying it here would take the weights away from their owner.
  if (node->fixed_point == 1) aai_convops::DestroyOwned(&node->weights);
  return aai_convops::ReleaseConvNode(node, record);
}

aai_tensor* aai_cg_conv_act_output(aai_computation_graph* graph, int32_t id) {
  if (graph == nullptr) return nullptr;
  auto* node = ConvNodeAt<aai_conv_act_node>(graph, id, AAI_OP_CONV_ACT);
  return node != nullptr ? node->output : nullptr;
}

// Needs no graph or node: the caller supplies the tensors and shifts that prepare would otherwise
// have set. Weights must already be int16, with the bias after the kernels when has_bias is 1.
int32_t aai_conv_act_run_fixed(aai_tensor* output, int32_t output_shift, const aai_tensor* input,
                               int32_t input_shift, const aai_tensor* weights, int32_t weight_shift,
                               const aai_conv_act_params* params, const int32_t* threads) {
  if (params == nullptr) return AAI_RET_ERR_PARA;
  return RunFixed(output, output_shift, input, input_shift, weights, weight_shift, &params->conv,
                  params->active_type, params->conv.has_bias == 1, threads);
}

// ---- operator 13 ----

int32_t aai_cg_conv_bn_act_bind(aai_computation_graph* graph, int32_t id, const void* params) {
  return Bind<aai_conv_bn_act_node>(graph, id, params, AAI_OP_CONV_BN_ACT, aai_cg_conv_bn_act_run);
}

int32_t aai_cg_conv_bn_act_prepare(aai_computation_graph* graph, int32_t id) {
  if (graph == nullptr || id < 0) {
    PrintError(AAI_RET_ERR_PARA);
    return AAI_RET_ERR_PARA;
  }
  auto* node = ConvNodeAt<aai_conv_bn_act_node>(graph, id, AAI_OP_CONV_BN_ACT);
  if (node == nullptr) return AAI_RET_ERR_PARA;
  aai_tensor* constant = nullptr;
  if (int32_t status = PrepareCommon(graph, id, node, true, &constant); status != AAI_RET_OK) {
    return status;
  }
  node->weights = constant;
  const aai_conv_params& p = node->params.conv;
  if (node->fixed_point == 1) {
    // The fold works on float32 values, so it goes to a temporary tensor first and the int16
    // conversion follows. weight_shift then belongs to the folded values rather than to the
    // model's weights.
    aai_tensor* scratch = aai_tensor_clone_shape(constant);
    if (scratch == nullptr) {
      aai_cg_report_missing_output(kSource, __LINE__);
      return AAI_RET_ERR_MEMORY;
    }
    aai_fold_batchnorm_into_conv(scratch, constant, &node->params);
    // Converts only the kernels and the folded bias, leaving out whatever follows them in the
    // scratch tensor. With 1152 kernel values and 16 channels, that is 1168 values.
    node->folded = aai_convops::QuantizedCopy(scratch, aai_convops::KernelCount(p) + p.out_channels,
                                              &node->weight_shift);
    // Released before the result is tested, so the scratch tensor is freed on success and on
    // failure alike.
    aai_tensor_destroy(&scratch);
    if (node->folded == nullptr) return AAI_RET_ERR_PARA;
  } else {
    // Cloning the constant's shape leaves room for a folded bias even when the convolution had
    // none, since the space of the four normalisation vectors is included.
    node->folded = aai_tensor_clone_shape(constant);
    if (node->folded == nullptr) {
      aai_cg_report_missing_output(kSource, __LINE__);
      return AAI_RET_ERR_MEMORY;
    }
    // With gamma 2 and variance plus epsilon 16 the scale is 0.5: a kernel value of 0.8 becomes
    // 0.4, and a bias of 1 with mean 3 and beta 0.5 becomes (1 - 3) x 0.5 + 0.5 = -0.5.
    aai_fold_batchnorm_into_conv(node->folded, constant, &node->params);
  }
  // The folded bias is always there.
  if (node->backend == AAI_BACKEND_METAL) node->params.conv.has_bias = 1;
  // has_bias may change only after the fold, which needs the model's value to find gamma: directly
  // after the kernels, or out_channels values later when there is a bias.
  return PrepareFinish(graph, node, node->folded);
}

int32_t aai_cg_conv_bn_act_run(void* record) {
  auto* node = static_cast<aai_conv_bn_act_node*>(record);
  if (node == nullptr) return AAI_RET_ERR_PARA;
  if (node->backend == AAI_BACKEND_METAL) {
    return aai_metal_forward_conv_layer(node->output, node->input, node->folded, node->metal_layer);
  }
  // The bias is applied whatever has_bias says, because the fold produces one even for a
  // convolution without it. The last argument turns on error logging for the direct algorithm.
  return Run(node, node->folded, true, true);
}

int32_t aai_cg_conv_bn_act_destroy(void** record) {
  if (record == nullptr || *record == nullptr) return AAI_RET_ERR_PARA;
  auto* node = static_cast<aai_conv_bn_act_node*>(*record);
  // `folded` is the node's own in both float32 and fixed point, so no flag is tested. `weights`
  // stays untouched because it is always borrowed here.
  aai_convops::DestroyOwned(&node->folded);
  return aai_convops::ReleaseConvNode(node, record);
}

aai_tensor* aai_cg_conv_bn_act_output(aai_computation_graph* graph, int32_t id) {
  if (graph == nullptr) return nullptr;
  auto* node = ConvNodeAt<aai_conv_bn_act_node>(graph, id, AAI_OP_CONV_BN_ACT);
  return node != nullptr ? node->output : nullptr;
}

// Expects kernels that are already folded and converted to int16. The out_channels bias values
// must follow them even when has_bias is 0, since the bias is always added.
int32_t aai_conv_bn_act_run_fixed(aai_tensor* output, int32_t output_shift, const aai_tensor* input,
                                  int32_t input_shift, const aai_tensor* folded,
                                  int32_t weight_shift, const aai_conv_bn_act_params* params,
                                  const int32_t* threads) {
  if (params == nullptr) return AAI_RET_ERR_PARA;
  return RunFixed(output, output_shift, input, input_shift, folded, weight_shift, &params->conv,
                  params->active_type, true, threads);
}

}  // extern "C"
