/*
 * Holds the steps that convolution nodes share between binding and release: finding inputs,
 * checking geometry, sizing and creating the output, quantizing weights, and building, running and
 * destroying a plan. Prepare code checks the parameters before OutputDims divides by the strides,
 * and creates the output before FinishPrepare builds the plan from the weights. The algorithm code
 * is the only record of a plan's real type, so the same code must be used to make, run and destroy
 * it. Failures come back as status codes, false or null, and the node record owns what was
 * created.
 */
#include "inference/aai/convops/conv_node.h"

#include <cstring>

#include "inference/aai/cpu/blocked_conv.h"
#include "inference/aai/cpu/conv_geometry.h"
#include "inference/aai/cpu/direct_conv.h"
#include "inference/aai/cpu/fixed_conv.h"
#include "inference/aai/cpu/packed_plan.h"
#include "inference/aai/cpu/quantize.h"
#include "inference/aai/graph/aai_cg_node.h"
#include "inference/aai/graph/aai_cg_support.h"
#include "inference/aai/toolkit/status.h"

namespace aai_convops {
namespace {

// Passed with __LINE__ to the graph's error report.
constexpr const char* kSource = "src/inference/aai/convops/conv_node.cc";

using aai_graph::Dim;
using aai_graph::kFloat32;
using aai_graph::kInt16;

}  // namespace

Kind FusedKind(const aai_conv_params& p) {
  // Must precede the next test, which would also accept a 1x1 kernel. With one group the depthwise
  // test is never reached, even for a single channel.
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
    // An input that cannot be resolved is skipped, not reported here. Its pointer stays null, and
    // ResolveNodeInputs turns that into an error.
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

// The bias follows the kernels directly, so its offset equals the number of kernel values. The
// bias itself is not counted.
int64_t KernelCount(const aai_conv_params& p) { return aai_cpu::BiasOffset(p); }

int32_t CheckGeometry(const aai_conv_params& p, Kind kind, bool dilated) {
  if (p.in_channels < 1 || p.out_channels < 1 || p.kernel_w < 1 || p.kernel_h < 1 ||
      p.stride_w < 1 || p.stride_h < 1 || p.pad_w < 0 || p.pad_h < 0 ||
      (p.has_bias != 0 && p.has_bias != 1)) {
    return AAI_RET_ERR_PARA;
  }
  // The dilated path decides here and ignores kind; it accepts one group or depthwise grouping.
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
  // Reached only for a value outside the enumeration.
  return AAI_RET_ERR_PARA;
}

int32_t CheckInput(const aai_tensor* input, const aai_conv_params& p, bool fixed_point) {
  if (input == nullptr || input->ndims < 1) return AAI_RET_ERR_PARA;
  if (input->type != (fixed_point ? kInt16 : kFloat32)) return AAI_RET_ERR_PARA;
  if (Dim(input, 2) != p.in_channels) return AAI_RET_ERR_PARA;
  // Dimensions past the third must be 1, so a single image is accepted: 32 x 32 x 16 x 1 passes
  // and 32 x 32 x 16 x 2 does not.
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
    // Width 224 with kernel 3, padding 1 and stride 2 gives (224 - 3 + 2) / 2 + 1 = 112. No
    // dilation appears because CheckGeometry requires it to be 1 for these kernels. The 64-bit
    // arithmetic keeps large extents from overflowing.
    width = (int64_t{Dim(input, 0)} - p.kernel_w + 2 * int64_t{p.pad_w}) / p.stride_w + 1;
    height = (int64_t{Dim(input, 1)} - p.kernel_h + 2 * int64_t{p.pad_w}) / p.stride_h + 1;
  } else {
    width = aai_cpu::ConvOutputExtent(Dim(input, 0), p.kernel_w, p.stride_w, p.pad_w, p.dilation_w);
    height =
        aai_cpu::ConvOutputExtent(Dim(input, 1), p.kernel_h, p.stride_h, p.pad_h, p.dilation_h);
  }
  // On false, neither ndims nor dims has been written.
  if (width < 1 || height < 1 || width > INT32_MAX || height > INT32_MAX) return false;
  *ndims = input->ndims < 3 ? 3 : input->ndims;
  // Fills the whole array, so dimensions past the channels are 1 whatever count the input has.
  for (int i = 0; i < AAI_TENSOR_MAX_DIMS; ++i) dims[i] = 1;
  dims[0] = static_cast<int32_t>(width);
  dims[1] = static_cast<int32_t>(height);
  dims[2] = p.out_channels;
  return true;
}

// The element type follows the input, so an int16 node gets an int16 output.
aai_tensor* MakeOutput(const aai_tensor* input, int32_t ndims, const int32_t* dims, bool header) {
  return header ? aai_tensor_create_header(ndims, dims, input->type)
                : aai_tensor_create(ndims, dims, input->type);
}

// The caller owns the returned tensor. The shift is stored only on success, and the search for it
// runs before the allocation, so a failed search has nothing to release.
aai_tensor* QuantizedCopy(const aai_tensor* weights, int64_t count, int32_t* shift) {
  // The upper bound on count makes the casts to int32_t below lossless.
  if (count < 1 || count > weights->count || count > INT32_MAX) return nullptr;
  int32_t found = 0;
  if (aai_tensor_find_fixed_shift(&found, weights, 0, static_cast<int32_t>(count)) != 0) {
    return nullptr;
  }
  aai_tensor* copy = aai_tensor_create(weights->ndims, weights->dims, kInt16);
  if (copy == nullptr) return nullptr;
  // Only the first count values are quantized below; without this the rest would be left
  // undefined.
  std::memset(copy->data, 0, copy->byte_len);
  if (aai_tensor_quantize(copy, weights, 0, static_cast<int32_t>(count), found) != 0) {
    aai_tensor_destroy(&copy);
    return nullptr;
  }
  *shift = found;
  return copy;
}

bool FixedShiftsValid(int32_t input_shift, int32_t weight_shift, int32_t output_shift) {
  // A product of input and weight carries the sum of their shifts and moves right by this amount.
  // Shifts 12 and 14 into 10 give 16, which is accepted; 3 and 5 into 10 give -2, which is
  // refused.
  const int64_t product = int64_t{input_shift} + weight_shift - output_shift;
  const int64_t bias_move = int64_t{output_shift} - weight_shift;
  // weight_shift has no range test of its own; the two differences bound it through the other
  // shifts.
  return product >= 0 && product <= 30 && bias_move >= -30 && bias_move <= 30 &&
         output_shift >= 0 && output_shift <= 30 && input_shift >= 0 && input_shift <= 30;
}

// The pointer's real type depends on the algorithm. Null is also the answer for the direct
// algorithm, so FinishPrepare calls this only for the others, where null means failure.
void* MakePlan(int32_t algorithm, const aai_tensor* input, const aai_tensor* weights,
               const aai_conv_params* p, const int32_t* threads) {
  if (algorithm == AAI_CONV_PACKED) return aai_conv_create_packed_plan(input, weights, p, threads);
  if (algorithm == AAI_CONV_BLOCKED) return aai_conv_create_weight_pack(input, weights, p, threads);
  return nullptr;
}

// Clears the pointer after the release, so a second call does nothing. The algorithm must be the
// one given to MakePlan, because it selects the cast.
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
  // Both casts are made up front, but only the pointer that matches algorithm is used; the direct
  // kernels use neither.
  const auto* packed = static_cast<const aai_conv_packed_plan*>(plan);
  const auto* pack = static_cast<const aai_conv_weight_pack*>(plan);
  switch (kind) {
    case Kind::kPointwise:
      if (algorithm == AAI_CONV_PACKED)
        return aai_conv5_packed_run(output, input, weights, p, packed);
      if (algorithm == AAI_CONV_BLOCKED)
        return aai_conv5_blocked_real32(output, input, weights, p, pack);
      // The direct kernels take the thread setting here, while the other two received it when
      // their plan was made.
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

// Takes no algorithm, since fixed point has direct kernels only; a plan is never consulted.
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

int32_t ReportMissingInputs() {
  // The line reported is this one, whichever operator called.
  aai_cg_report_missing_output(kSource, __LINE__);
  return AAI_RET_ERR_MEMORY;
}

// When the layout step fails, the new tensor stays in output and remains the caller's to destroy.
// ReleaseConvNode does so when it is the record's output.
int32_t MakeNodeOutput(const aai_tensor* input, int32_t ndims, const int32_t* dims, bool blocked,
                       bool metal, aai_tensor** output) {
  *output = MakeOutput(input, ndims, dims, metal);
  if (*output == nullptr) {
    aai_cg_report_missing_output(kSource, __LINE__);
    return AAI_RET_ERR_MEMORY;
  }
  return SetOutputLayout(*output, input, blocked, metal);
}

int32_t SetOutputLayout(aai_tensor* output, const aai_tensor* input, bool blocked, bool metal) {
  // The blocked kernels write their own layout whatever the input's is, so the planar check is
  // skipped.
  if (blocked && !metal) return aai_tensor_set_layout(output, AAI_LAYOUT_BLOCKED);
  // The GPU path skips this check and takes over the input's layout unchanged.
  if (!metal) {
    if (const int32_t layout = aai_cg_require_planar(input); layout != AAI_RET_OK) return layout;
  }
  aai_tensor_set_layout(output, input->layout);
  return AAI_RET_OK;
}

// Records start zeroed, so the null test lets one be released before prepare has filled it.
void DestroyOwned(aai_tensor** tensor) {
  if (*tensor != nullptr) aai_tensor_destroy(tensor);
}

}  // namespace aai_convops
