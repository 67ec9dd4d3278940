// What the convolution operators share: resolving a node's input and weights, the checks of
// prepare, the output tensor, the fixed-point weight copy, the plan of the node's algorithm and
// the kernel of each path, for operators 3-5, 7, 8, 12 and 13. Graph thread only.
#pragma once

#include <cstdint>

#include "inference/aai/cpu/conv_params.h"
#include "inference/aai/graph/aai_cg_core.h"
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

}  // namespace aai_convops
