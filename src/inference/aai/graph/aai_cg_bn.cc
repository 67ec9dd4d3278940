/*
 * Normalises a tensor as (x - mean) * gamma / sqrt(variance + epsilon) + beta, with one parameter
 * set for each element (BN1D) or each channel (BN2D). All parameters sit in one tensor of four
 * equal groups, which the kernels index by group number times group length. Prepare must precede
 * run: it resolves the inputs, borrows the parameters or quantises a copy, and creates the output
 * and any GPU layer. BN1D runs on the GPU, in fixed point or in float, while BN2D runs in float
 * only. Destroy has to follow the same ownership split for the parameters.
 */
#include "inference/aai/graph/aai_cg_bn.h"

#include <algorithm>
#include <cmath>

#include "inference/aai/cpu/quantize.h"
#include "inference/aai/graph/aai_cg_node.h"
#include "inference/aai/graph/aai_metal_functions.h"

namespace {

using aai_graph::DataOf;
using aai_graph::Dim;

constexpr const char* kSource = "src/inference/aai/graph/aai_cg_bn.cc";
constexpr float kDefaultEpsilon = 1e-5f;
constexpr int32_t kMinOutputShift = 8;

// The order of the groups in the parameter tensor. With 12 values each group has 3, so the
// variances start at index 3 * 3 = 9.
enum { kGamma = 0, kBeta = 1, kMean = 2, kVariance = 3, kGroups = 4 };

int32_t Bind(aai_computation_graph* graph, int32_t id, const void* params, int32_t type,
             aai_cg_run_fn run) {
  // Only the element-wise normalisation has a fixed-point kernel.
  return aai_graph::BindWithParams(graph, id, type, run, params, &aai_bn_node::bn,
                                   type == AAI_OP_BN1D);
}

// Values each parameter group must cover: every element (10) or every channel (11).
int64_t NeededPerGroup(const aai_bn_node* node) {
  // A 1D node with 256 elements needs 1024 parameter values in all; a 2D node with 64 channels
  // needs 256, whatever its plane size.
  return node->type == AAI_OP_BN1D ? node->input->count : Dim(node->input, 2);
}

// The int16 copy of the parameters, each group with its own shift.
int32_t QuantizeParams(aai_bn_node* node, const aai_tensor* params) {
  // This copy belongs to the node, unlike the borrowed float parameters, and is freed by destroy.
  node->params = aai_tensor_create(params->ndims, params->dims, aai_graph::kInt16);
  if (node->params == nullptr) return AAI_RET_ERR_MEMORY;
  const auto c = static_cast<int32_t>(params->count / kGroups);
  int32_t status = AAI_RET_OK;
  for (int32_t g = 0; g < kGroups; ++g) {
    // A group beyond the int16 range at every shift would wrap: refuse it.
    if (aai_tensor_find_fixed_shift(&node->group_shifts[g], params, g * c, c) != 0) {
      return AAI_RET_ERR_PARA;
    }
    status = aai_tensor_quantize(node->params, params, g * c, c, node->group_shifts[g]);
  }
  return status;
}

// Resolves input and parameters; 0 or the failing status.
int32_t ResolveInputs(aai_computation_graph* graph, int32_t id, aai_bn_node* node,
                      const aai_tensor** params) {
  const int32_t count = aai_cg_input_count(graph, id);
  if (count > 2) return AAI_RET_ERR_PARA;
  for (int32_t k = 0; k < count; ++k) {
    aai_cg_input input{};
    aai_cg_resolve_input(graph, id, k, &input);
    // The kind decides the role, not the position: a constant is the parameter tensor and anything
    // else the input. A missing input or parameter tensor is no error here; it leaves a null that
    // prepare later turns into the missing-output report.
    if (input.kind == AAI_OP_CONSTANT) {
      *params = input.tensor;
    } else {
      node->input = input.kind == AAI_OP_DATA ? nullptr : input.tensor;
      node->input_shift = input.shift;
    }
  }
  return AAI_RET_OK;
}

int32_t CheckParams(const aai_bn_node* node, const aai_tensor* params) {
  if (node->input == nullptr || params == nullptr) return AAI_RET_OK;  // reported below
  // Groups may be longer than needed but not shorter, since the run loops index every group up to
  // that count.
  if (DataOf<float>(params) == nullptr || params->count / kGroups < NeededPerGroup(node)) {
    return AAI_RET_ERR_PARA;
  }
  return aai_cg_require_planar(node->input);
}

// Arithmetic shift of a 64-bit value, left for a negative count.
int64_t ShiftRight(int64_t value, int32_t shift) {
  // The left shift goes through unsigned because shifting a negative value left is not defined in
  // older C++. A value of -3 with shift -2 gives -12; -5 with shift 1 gives -3, rounded down.
  return shift >= 0 ? value >> shift : static_cast<int64_t>(static_cast<uint64_t>(value) << -shift);
}

bool ValidShift(int32_t shift) { return shift >= 0 && shift <= 30; }

}  // namespace

extern "C" {

int32_t aai_cg_bn1d_bind(aai_computation_graph* graph, int32_t id, const void* params) {
  return Bind(graph, id, params, AAI_OP_BN1D, aai_cg_bn1d_run);
}

int32_t aai_cg_bn2d_bind(aai_computation_graph* graph, int32_t id, const void* params) {
  return Bind(graph, id, params, AAI_OP_BN2D, aai_cg_bn2d_run);
}

int32_t aai_cg_bn_prepare(aai_computation_graph* graph, int32_t id) {
  if (graph == nullptr || id < 0) return AAI_RET_ERR_PARA;
  auto* node = aai_graph::RecordOf<aai_bn_node>(graph, id, {AAI_OP_BN1D, AAI_OP_BN2D});
  if (node == nullptr) return AAI_RET_ERR_PARA;
  const bool metal = node->backend == AAI_BACKEND_METAL;
  // Operator 11 has neither a fixed-point nor a GPU kernel.
  if (node->type == AAI_OP_BN2D && graph->fixed_point == 1) return AAI_RET_ERR_PARA;
  if (node->type == AAI_OP_BN2D && metal) return AAI_RET_ERR_NOT_SUPPORT;
  const aai_tensor* params = nullptr;
  int32_t status = ResolveInputs(graph, id, node, &params);
  if (status == AAI_RET_OK) status = CheckParams(node, params);
  if (status != AAI_RET_OK) return status;
  const bool fixed = node->fixed_point == 1;
  if (params != nullptr) {
    if (fixed) {
      // Only a parameter error leaves at once. If the copy could not be allocated, node->params is
      // null, no output is made and the failure is reported below.
      status = QuantizeParams(node, params);
      if (status == AAI_RET_ERR_PARA) return status;
    } else {
      // Borrowed: the cast only fits the field's type, and destroy must leave this tensor alone.
      node->params = const_cast<aai_tensor*>(params);
    }
  }
  if (node->input != nullptr && node->params != nullptr) {
    node->output =
        metal ? aai_tensor_create_header(node->input->ndims, node->input->dims, node->input->type)
              : aai_tensor_clone_shape(node->input);
  }
  if (node->output == nullptr) {
    aai_cg_report_missing_output(kSource, __LINE__);
    status = AAI_RET_ERR_MEMORY;
  }
  if (fixed) {
    // The output takes the coarser of the gamma and variance shifts, but at least 8. Shifts 12 and
    // 10 give 10; shifts 5 and 10 give 8.
    node->output_shift = std::max(
        kMinOutputShift, std::min(node->group_shifts[kGamma], node->group_shifts[kVariance]));
    aai_cg_set_shift(graph, id, node->output_shift);
    if (!ValidShift(node->input_shift)) return AAI_RET_ERR_PARA;
  }
  if (status == AAI_RET_OK && metal) {
    // The fixed BN1D code is right here because a BN2D node on the GPU was refused above.
    node->metal_layer = aai_metal_create_batchnorm1d_layer(node->output, node->input, node->params,
                                                           AAI_OP_BN1D, graph->metal_backend);
    if (node->metal_layer == nullptr) status = AAI_RET_ERR_MEMORY;
  }
  return status;
}

int32_t aai_cg_bn1d_run(void* record) {
  auto* node = static_cast<aai_bn_node*>(record);
  if (node == nullptr) return AAI_RET_ERR_PARA;
  if (node->backend == AAI_BACKEND_METAL) {
    // The forward call takes the input first, while the create call in prepare takes the output
    // first.
    return aai_metal_forward_batchnorm1d_layer(node->input, node->output, node->metal_layer);
  }
  if (node->fixed_point == 1) {
    return aai_batchnorm_fixed(node->output, node->output_shift, node->input, node->input_shift,
                               node->params, node->group_shifts[kGamma], node->group_shifts[kBeta],
                               node->group_shifts[kMean], node->group_shifts[kVariance], &node->bn);
  }
  const float* in = DataOf<float>(node->input);
  const float* p = DataOf<float>(node->params);
  float* out = DataOf<float>(node->output);
  if (in == nullptr || p == nullptr || out == nullptr ||
      !aai_graph::SameShape(node->input, node->output) ||
      node->params->count / kGroups < node->output->count) {
    return AAI_RET_ERR_PARA;
  }
  const int64_t c = node->params->count / kGroups;
  const float epsilon = node->bn.epsilon;
  for (int64_t i = 0; i < node->output->count; ++i) {
    // Epsilon keeps the root above zero for an element without variance. Ignoring epsilon, x = 3,
    // mean 1, gamma 2, variance 4 and beta 0.5 give 2 * 2 / 2 + 0.5 = 2.5.
    out[i] =
        (in[i] - p[kMean * c + i]) * p[kGamma * c + i] / std::sqrt(p[kVariance * c + i] + epsilon) +
        p[kBeta * c + i];
  }
  return AAI_RET_OK;
}

// Has no backend or fixed-point branch, because prepare refuses both for this operator.
int32_t aai_cg_bn2d_run(void* record) {
  auto* node = static_cast<aai_bn_node*>(record);
  if (node == nullptr) return AAI_RET_ERR_PARA;
  const float* in = DataOf<float>(node->input);
  const float* p = DataOf<float>(node->params);
  float* out = DataOf<float>(node->output);
  if (in == nullptr || p == nullptr || out == nullptr ||
      !aai_graph::SameShape(node->input, node->output)) {
    return AAI_RET_ERR_PARA;
  }
  const int32_t channels = Dim(node->output, 2);
  const int64_t plane = aai_graph::Plane(node->output);
  // An empty tensor succeeds before the parameter count is looked at.
  if (channels <= 0 || plane <= 0) return AAI_RET_OK;
  const int64_t c = node->params->count / kGroups;
  if (c < channels) return AAI_RET_ERR_PARA;
  const float epsilon = node->bn.epsilon;
  for (int32_t ch = 0; ch < channels; ++ch) {
    // The root and division are done once per channel, leaving a subtraction, a multiplication and
    // an addition for each element of the plane.
    const float s = (1.0f / std::sqrt(p[kVariance * c + ch] + epsilon)) * p[kGamma * c + ch];
    const float mean = p[kMean * c + ch];
    const float beta = p[kBeta * c + ch];
    for (int64_t i = 0; i < plane; ++i)
      out[ch * plane + i] = (in[ch * plane + i] - mean) * s + beta;
  }
  return AAI_RET_OK;
}

int32_t aai_cg_bn_destroy(void** record) {
  if (record == nullptr || *record == nullptr) return AAI_RET_ERR_PARA;
  auto* node = static_cast<aai_bn_node*>(*record);
  aai_graph::DestroyTensor(&node->output);
  // Only the fixed-point path made its own parameters; freeing them in the float case would
  // destroy a tensor the graph still holds.
  if (node->fixed_point == 1) aai_graph::DestroyTensor(&node->params);
  if (node->backend == AAI_BACKEND_METAL && node->type == AAI_OP_BN1D &&
      node->metal_layer != nullptr) {
    // The layer goes before the record, which holds the only pointer to it used here.
    aai_metal_release_batchnorm1d_layer(node->metal_layer);
  }
  aai_graph::FreeRecord(record);
  return AAI_RET_OK;
}

aai_tensor* aai_cg_bn_output(aai_computation_graph* graph, int32_t id) {
  auto* node = aai_graph::RecordOf<aai_bn_node>(graph, id, {AAI_OP_BN1D, AAI_OP_BN2D});
  return node != nullptr ? node->output : nullptr;
}

int32_t aai_batchnorm_fixed(aai_tensor* output, int32_t output_shift, const aai_tensor* input,
                            int32_t input_shift, const aai_tensor* bn, int32_t gamma_shift,
                            int32_t beta_shift, int32_t mean_shift, int32_t var_shift,
                            const aai_bn_params* params) {
  const int16_t* in = DataOf<int16_t>(input);
  const int16_t* p = DataOf<int16_t>(bn);
  int16_t* out = DataOf<int16_t>(output);
  if (in == nullptr || p == nullptr || out == nullptr || gamma_shift < 0 || beta_shift < 0 ||
      mean_shift < 0 || var_shift < 0 || !aai_graph::SameShape(input, output)) {
    return AAI_RET_ERR_PARA;
  }
  const int64_t c = bn->count / kGroups;
  // The limit of 15 on var_shift keeps the scaled variance in 32 bits: 32767 * 2^15 is below 2^30.
  if (c < output->count || !ValidShift(input_shift) || !ValidShift(output_shift) ||
      var_shift > 15 || gamma_shift > 15 || mean_shift > 15 || beta_shift > 15) {
    return AAI_RET_ERR_PARA;
  }
  const double epsilon = params != nullptr ? static_cast<double>(params->epsilon) : kDefaultEpsilon;
  // Epsilon in Q(2 * var_shift), the format of the radicand. With var_shift 12 and 1e-5 it is
  // 167.8, cut to 167; with var_shift 8 it is 0.66 and becomes 0. The negated test below also
  // refuses NaN.
  const double scaled_epsilon = std::ldexp(1.0, 2 * var_shift) * epsilon;
  if (!(scaled_epsilon >= 0.0 && scaled_epsilon < 2147483648.0)) return AAI_RET_ERR_PARA;
  const auto e = static_cast<int32_t>(scaled_epsilon);
  const bool input_finer = input_shift >= mean_shift;
  // Fraction bits of the quotient: those of gamma and of the finer of input and mean, less those
  // of the root. Gamma 12, input 10, mean 8 and variance 11 give t = 11 and align = 2. It can be
  // negative, which ShiftRight allows for.
  const int32_t t = gamma_shift + (input_finer ? input_shift : mean_shift) - var_shift;
  const int32_t align = input_finer ? input_shift - mean_shift : mean_shift - input_shift;
  for (int64_t i = 0; i < output->count; ++i) {
    const int32_t gamma = p[kGamma * c + i];
    const int32_t beta = p[kBeta * c + i];
    const int32_t mean = p[kMean * c + i];
    const int32_t var = p[kVariance * c + i];
    // The coarser operand is shifted up to the finer one, so the subtraction loses no bits.
    const int64_t centred =
        input_finer ? int64_t{in[i]} - (int64_t{mean} << align) : (int64_t{in[i]} << align) - mean;
    const int64_t numerator = centred * gamma;
    // The extra factor 2^var_shift makes the root come out in Q(var_shift). With var_shift 8, a
    // variance of 4.0 is 1024, the radicand 262144 and the root 512, which is 2.0.
    const auto radicand = static_cast<int32_t>(
        static_cast<uint32_t>(var) * (uint32_t{1} << var_shift) + static_cast<uint32_t>(e));
    if (radicand <= 0) return AAI_RET_ERR_PARA;  // no square root to divide by
    // A positive radicand gives a root of at least 1, so the division below is defined. The two
    // precisions can truncate differently: 1073741823 gives 32768 in float but 32767 in double, so
    // merging the branches would change results.
    const auto denominator = input_finer
                                 ? static_cast<int64_t>(std::sqrt(static_cast<float>(radicand)))
                                 : static_cast<int64_t>(std::sqrt(static_cast<double>(radicand)));
    // Integer division truncates toward zero, whereas the right shifts around it round down.
    const int64_t q = numerator / denominator;
    // Beta in Q(t): shifted left, or right when it carries more fraction bits than t.
    const int64_t aligned_beta = ShiftRight(beta, beta_shift - t);
    // From Q(t) to the output's format; t = 11 and output shift 8 drop three bits.
    out[i] =
        aai_graph::Low16(static_cast<uint32_t>(ShiftRight(q + aligned_beta, t - output_shift)));
  }
  return AAI_RET_OK;
}

}  // extern "C"
