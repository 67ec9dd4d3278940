// The packed plan of convolution algorithm 2.
#include "inference/aai/cpu/packed_plan.h"

#include <algorithm>
#include <cstring>

#include "inference/aai/cpu/conv_geometry.h"
#include "inference/aai/cpu/im2col_packers.h"
#include "inference/aai/cpu/kernel_status.h"
#include "inference/aai/cpu/mat_mul_micro_kernels.h"
#include "inference/aai/cpu/tensor_view.h"
#include "inference/aai/toolkit/memory.h"

namespace aai_cpu {
namespace {

// Computes a convolution as a matrix product: the weights are A, with a row per output channel,
// and the input windows are B, with a column per output pixel. aai_conv_create_packed_plan fixes
// the geometry, picks a kind and stores a packed copy of the weights; the run functions only read
// the plan and take fresh scratch on each call, until aai_conv_destroy_packed_plan frees it. The
// generic kind lays out all windows and multiplies once, while the others build and multiply a
// band for each output row, the depthwise kinds channel by channel.
constexpr int kPanel = 8;            // panel rows and columns of the one-group kinds
// Both widths are tied to the micro-kernels used below: the tile loop accepts the 8x8 kernel only
// with panels of 8 and 8, the 1x16 kernel only with 1 and 16, and otherwise returns without
// writing.
constexpr int kDepthwisePanel = 16;  // column block of the depthwise kinds

int64_t RoundUp(int64_t value, int64_t multiple) {
  return (value + multiple - 1) / multiple * multiple;
}

// Relies on the numbering of the kinds: the depthwise ones must come last, with AAI_PLAN_DW_3X3_S1
// as their lowest.
bool IsDepthwiseKind(int kind) { return kind >= AAI_PLAN_DW_3X3_S1; }

// Only an exact match of kernel, pad and stride gets a special kind. A 3x3 kernel without padding
// is generic for one group but gives -1 for depthwise, which has no general fallback. With one
// channel, groups is 1 and the one-group kind is taken.
int KindOf(int groups, int kernel, int pad, int stride) {
  struct Row {
    int kernel, pad, stride, one_group, depthwise;
  };
  constexpr Row kRows[] = {
      {1, 0, 1, AAI_PLAN_1X1, -1},
      {3, 1, 1, AAI_PLAN_3X3_S1, AAI_PLAN_DW_3X3_S1},
      {3, 1, 2, AAI_PLAN_3X3_S2, AAI_PLAN_DW_3X3_S2},
      {5, 2, 1, AAI_PLAN_5X5_S1, AAI_PLAN_DW_5X5_S1},
      {5, 2, 2, AAI_PLAN_5X5_S2, AAI_PLAN_DW_5X5_S2},
  };
  for (const Row& r : kRows) {
    if (r.kernel == kernel && r.pad == pad && r.stride == stride) {
      return groups == 1 ? r.one_group : r.depthwise;
    }
  }
  return groups == 1 ? AAI_PLAN_GENERIC : -1;
}

// Scratch floats of one call; the bands of kinds 1-9 have room for one band per thread.
int64_t ScratchFloats(const aai_conv_packed_plan& plan) {
  // The caller's thread count is stored unchecked, so zero or less must still leave room for one
  // band.
  const int64_t threads = std::max(plan.threads, 1);
  const int64_t taps = int64_t{plan.kernel} * plan.kernel;
  switch (plan.kind) {
    case AAI_PLAN_GENERIC:
      // The whole im2col matrix: a 34 x 34 input with 3 channels and an unpadded 3x3 kernel gives
      // 32 * 32 columns by 27 rows, 27648 floats.
      return int64_t{plan.spatial_size} * plan.im2col_depth;
    case AAI_PLAN_1X1:
      return threads * plan.in_channels * RoundUp(plan.out_w, kPanel);
    default:
      // Uses taps because a depthwise plan leaves im2col_depth at zero.
      if (IsDepthwiseKind(plan.kind)) return threads * taps * RoundUp(plan.out_w, kDepthwisePanel);
      // The packers write the last column block at full width, so an out_w of 20 needs room for 24
      // columns.
      return threads * plan.im2col_depth * RoundUp(plan.out_w, kPanel);
  }
}

// One output row's band of a one-group 3x3 or 5x5 kind, column blocks of 8.
template <int K, int S>
void OneGroupBand(float* band, const float* input, const aai_conv_packed_plan& plan, int in_w,
                  int in_h, int y) {
  const int64_t plane = int64_t{in_w} * in_h;
  // A block has the layout copy_b_blocked gives a B panel, im2col_depth rows of 8 values, so the
  // tile loop can read the band directly.
  const int64_t block_floats = int64_t{plan.im2col_depth} * kPanel;
  for (int x0 = 0; x0 < plan.out_w; x0 += kPanel) {
    const int valid = std::min(kPanel, plan.out_w - x0);
    float* block = band + (x0 / kPanel) * block_floats;
    for (int c = 0; c < plan.in_channels; ++c) {
      // Row c * K * K + ky * K + kx of a block must meet the weight with the same index in its
      // kernel. For K = 3, channel 2, ky 1 and kx 0 that is row 21.
      float* channel = block + int64_t{c} * K * K * kPanel;
      const float* source = input + c * plane;
      // The 5x5 packer zeroes rows outside the image itself; for 3x3 the loop below has to do it.
      if (K == 5) {
        auto rows = valid == kPanel ? Im2colRows<K, S, false> : Im2colRows<K, S, true>;
        rows(channel, source, in_w, in_h, y, x0, kPanel, valid);
        continue;
      }
      auto row = valid == kPanel ? Im2colRow<K, S, false> : Im2colRow<K, S, true>;
      for (int ky = 0; ky < K; ++ky) {
        float* out = channel + int64_t{ky} * K * kPanel;
        // The input row under kernel row ky. For y = 0, ky = 0 and K = 3 it is -1, the top
        // padding, which must be written as zeros because the scratch memory is reused from row to
        // row.
        const int r = y * S + ky - (K - 1) / 2;
        if (r < 0 || r >= in_h) {
          std::fill(out, out + K * kPanel, 0.0f);
        } else {
          row(out, source + int64_t{r} * in_w, in_w, x0, kPanel, valid);
        }
      }
    }
  }
}

// Here plane is a single channel, so a block is just K * K rows of 16. With out_w 20 and K = 3 the
// second block starts at float 144 and has 4 valid columns.
template <int K, int S>
void DepthwiseBand(float* band, const float* plane, const aai_conv_packed_plan& plan, int in_w,
                   int in_h, int y) {
  for (int x0 = 0; x0 < plan.out_w; x0 += kDepthwisePanel) {
    const int valid = std::min(kDepthwisePanel, plan.out_w - x0);
    float* block = band + (x0 / kDepthwisePanel) * int64_t{K} * K * kDepthwisePanel;
    auto rows = valid == kDepthwisePanel ? Im2colRows<K, S, false> : Im2colRows<K, S, true>;
    rows(block, plane, in_w, in_h, y, x0, kDepthwisePanel, valid);
  }
}

// Turns the run-time kind into compile-time K and S. The input is the whole image for one-group
// kinds but one channel's plane for depthwise kinds. The generic and 1x1 kinds have no case and
// would leave the band unwritten; the run function fills their scratch by other means.
void BuildBand(float* band, const float* input, const aai_conv_packed_plan& plan, int in_w,
               int in_h, int y) {
  switch (plan.kind) {
    case AAI_PLAN_3X3_S1:
      return OneGroupBand<3, 1>(band, input, plan, in_w, in_h, y);
    case AAI_PLAN_3X3_S2:
      return OneGroupBand<3, 2>(band, input, plan, in_w, in_h, y);
    case AAI_PLAN_5X5_S1:
      return OneGroupBand<5, 1>(band, input, plan, in_w, in_h, y);
    case AAI_PLAN_5X5_S2:
      return OneGroupBand<5, 2>(band, input, plan, in_w, in_h, y);
    case AAI_PLAN_DW_3X3_S1:
      return DepthwiseBand<3, 1>(band, input, plan, in_w, in_h, y);
    case AAI_PLAN_DW_3X3_S2:
      return DepthwiseBand<3, 2>(band, input, plan, in_w, in_h, y);
    case AAI_PLAN_DW_5X5_S1:
      return DepthwiseBand<5, 1>(band, input, plan, in_w, in_h, y);
    case AAI_PLAN_DW_5X5_S2:
      return DepthwiseBand<5, 2>(band, input, plan, in_w, in_h, y);
  }
}

// The full K x N im2col matrix of the generic kind.
void FillIm2col(float* matrix, const float* input, int in_channels, int in_w, int in_h, int kernel,
                int pad, int stride, int out_w, int out_h) {
  // The pointer only moves forward, so the loop order is the layout: channel, ky and kx choose the
  // matrix row, in the order of the weights, and y and x choose the column.
  float* out = matrix;
  for (int c = 0; c < in_channels; ++c) {
    const float* plane = input + int64_t{c} * in_w * in_h;
    for (int ky = 0; ky < kernel; ++ky) {
      for (int kx = 0; kx < kernel; ++kx) {
        for (int y = 0; y < out_h; ++y) {
          const int r = y * stride + ky - pad;
          if (r < 0 || r >= in_h) {
            // Rows in the padding still have to advance the pointer by out_w, or every later value
            // would shift.
            out = std::fill_n(out, out_w, 0.0f);
            continue;
          }
          for (int x = 0; x < out_w; ++x) {
            const int col = x * stride + kx - pad;
            *out++ = (col >= 0 && col < in_w) ? plane[int64_t{r} * in_w + col] : 0.0f;
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace aai_cpu

// Derives everything except the weights, whose pointer is left null. Every check comes before the
// plan is cleared, so a refused call leaves the plan untouched.
extern "C" int aai_conv_packed_plan_init(int32_t in_channels, int32_t out_channels, int32_t in_w,
                                         int32_t in_h, int32_t kernel, int32_t pad, int32_t stride,
                                         int32_t groups, int32_t threads,
                                         aai_conv_packed_plan* plan) {
  if (plan == nullptr || kernel < 1 || stride < 1 || in_channels < 1 || out_channels < 1) {
    return AAI_RET_ERR_PARA;
  }
  // The padded input must hold at least one kernel. Without this test the division below would
  // round toward zero and hide the error: width 2, kernel 3 and stride 2 give -1 / 2 + 1 = 1
  // column.
  if (int64_t{in_w} + 2 * int64_t{pad} - kernel < 0 ||
      int64_t{in_h} + 2 * int64_t{pad} - kernel < 0) {
    return AAI_RET_ERR_PARA;
  }
  // A depthwise plan makes one output plane per input channel.
  if (groups != 1 && (groups != in_channels || out_channels != in_channels))
    return AAI_RET_ERR_PARA;
  const int kind = aai_cpu::KindOf(groups, kernel, pad, stride);
  if (kind < 0) return AAI_RET_ERR_PARA;
  // Width 7, pad 1, kernel 3 and stride 2 give (7 + 2 - 3) / 2 + 1 = 4.
  const int64_t out_w = (int64_t{in_w} + 2 * pad - kernel) / stride + 1;
  const int64_t out_h = (int64_t{in_h} + 2 * pad - kernel) / stride + 1;
  const int64_t depth = int64_t{in_channels} * kernel * kernel;
  // Both products are narrowed to 32 bits below, and the plane size is later passed as the int row
  // stride of the product.
  if (out_w * out_h > INT32_MAX || depth > INT32_MAX) return AAI_RET_ERR_PARA;
  *plan = {};
  plan->out_w = static_cast<int32_t>(out_w);
  plan->out_h = static_cast<int32_t>(out_h);
  plan->kind = kind;
  // These fields stay zero in a depthwise plan, so code serving both sorts must use in_channels
  // and kernel instead. Kinds stored as panels round packed_rows up, 20 channels to 24; the
  // generic kind keeps plain rows because the blocked multiply packs them itself.
  if (groups == 1) {
    plan->panel_rows = aai_cpu::kPanel;
    plan->panel_columns = aai_cpu::kPanel;
    plan->micro_kernel = mat_mul_micro_kernel_8x8;
    plan->spatial_size = static_cast<int32_t>(out_w * out_h);
    plan->im2col_depth = static_cast<int32_t>(depth);
    plan->depth = static_cast<int32_t>(depth);
    plan->out_channels = out_channels;
    plan->packed_rows = kind == AAI_PLAN_GENERIC
                            ? out_channels
                            : static_cast<int32_t>(aai_cpu::RoundUp(out_channels, aai_cpu::kPanel));
  } else {
    // Depthwise weights count as one long row of in_channels * K * K values, with channel c
    // starting at c * K * K.
    plan->packed_rows = 1;
  }
  plan->packed_depth = static_cast<int32_t>(depth);
  plan->threads = threads;
  plan->in_channels = in_channels;
  plan->in_w = in_w;
  plan->in_h = in_h;
  plan->kernel = kernel;
  plan->pad = pad;
  plan->stride = stride;
  return AAI_RET_OK;
}

extern "C" int aai_conv_packed_plan_pack_weights(float* destination, const float* weights,
                                                 const aai_conv_packed_plan* plan) {
  if (destination == nullptr || weights == nullptr || plan == nullptr) return AAI_RET_ERR_PARA;
  // The range test relies on the one-group panel kinds being numbered together, from
  // AAI_PLAN_3X3_S1 to AAI_PLAN_1X1. Other kinds are copied in their order. In both cases the
  // destination must hold packed_depth * packed_rows floats.
  if (plan->kind >= AAI_PLAN_3X3_S1 && plan->kind <= AAI_PLAN_1X1) {
    copy_a_blocked(plan->out_channels, plan->depth, aai_cpu::kPanel, weights, plan->depth,
                   destination);
  } else {
    std::copy_n(weights, int64_t{plan->packed_depth} * plan->packed_rows, destination);
  }
  return AAI_RET_OK;
}

// Returns null for every failure; a plan that is returned belongs to the caller, together with its
// weights.
extern "C" aai_conv_packed_plan* aai_conv_create_packed_plan(const aai_tensor* input,
                                                             const aai_tensor* weights,
                                                             const aai_conv_params* params,
                                                             const int32_t* threads) {
  if (input == nullptr || weights == nullptr || params == nullptr || threads == nullptr) {
    return nullptr;
  }
  const aai_conv_params& p = *params;
  // The plan stores one kernel size, one pad and one stride, and its packers know no dilation, so
  // anything else has no plan.
  if (p.kernel_w != p.kernel_h || p.stride_w != p.stride_h || p.pad_w != p.pad_h ||
      p.dilation_w != 1 || p.dilation_h != 1) {
    return nullptr;
  }
  aai_conv_packed_plan geometry;
  if (aai_conv_packed_plan_init(p.in_channels, p.out_channels, aai_cpu::TensorDim(input, 0),
                                aai_cpu::TensorDim(input, 1), p.kernel_w, p.pad_w, p.stride_w,
                                p.groups, *threads, &geometry) != 0) {
    return nullptr;
  }
  // The stored weights must hold every kernel the plan copies.
  const int64_t values =
      int64_t{geometry.packed_depth} *
      (geometry.kind == AAI_PLAN_GENERIC || aai_cpu::IsDepthwiseKind(geometry.kind)
           ? geometry.packed_rows
           : p.out_channels);
  // The count above leaves out padding rows, which the source does not have: 20 channels of depth
  // 27 need 540 stored values, though the packed copy takes 24 * 27 = 648.
  const float* source = aai_cpu::ElementsOf<float>(weights, values);
  if (source == nullptr || (weights->type & 7) != aai_cpu::kTypeFloat32) return nullptr;

  auto* plan = static_cast<aai_conv_packed_plan*>(aai_calloc(1, sizeof(aai_conv_packed_plan)));
  if (plan == nullptr) return nullptr;
  *plan = geometry;
  plan->packed_weights = static_cast<float*>(
      aai_malloc(int64_t{plan->packed_depth} * plan->packed_rows * int64_t{sizeof(float)}));
  if (plan->packed_weights == nullptr) {
    aai_free(plan);
    return nullptr;
  }
  // The status can be ignored, since it reports only null pointers and all three have been
  // checked.
  aai_conv_packed_plan_pack_weights(plan->packed_weights, source, plan);
  return plan;
}

// Takes the address of the caller's pointer to clear it, so a second call through it returns an
// error instead of freeing twice. A plan filled by aai_conv_packed_plan_init alone has no weights
// and is refused, as it need not be heap memory.
extern "C" int aai_conv_destroy_packed_plan(aai_conv_packed_plan** plan) {
  if (plan == nullptr || *plan == nullptr || (*plan)->packed_weights == nullptr)
    return AAI_RET_ERR_PARA;
  aai_free((*plan)->packed_weights);
  aai_free(*plan);
  *plan = nullptr;
  return AAI_RET_OK;
}

// The weights arrive apart from the plan and must have the layout that
// aai_conv_packed_plan_pack_weights makes for this same plan; their size cannot be checked here.
extern "C" int aai_conv_packed_plan_run(float* output, const float* packed_weights,
                                        const float* input, int32_t in_channels, int32_t,
                                        int32_t in_w, int32_t in_h, int32_t kernel, int32_t pad,
                                        int32_t stride, const aai_conv_packed_plan* plan) {
  using aai_cpu::kBad;
  if (output == nullptr || packed_weights == nullptr || input == nullptr || plan == nullptr) {
    return kBad;
  }
  // The plan's bands and products are sized for the input it was made for.
  if (in_channels != plan->in_channels || in_w != plan->in_w || in_h != plan->in_h) return kBad;
  // Only the generic kind reads these three arguments; for the others the kind already fixes them,
  // so they are not compared.
  if (plan->kind == AAI_PLAN_GENERIC &&
      (kernel != plan->kernel || pad != plan->pad || stride != plan->stride)) {
    return kBad;
  }
  float* scratch = static_cast<float*>(
      aai_malloc(std::max<int64_t>(aai_cpu::ScratchFloats(*plan), 1) * int64_t{sizeof(float)}));
  if (scratch == nullptr) return aai_cpu::kNoMemory;
  const int64_t out_plane = int64_t{plan->out_w} * plan->out_h;
  // Rows of the product are output channels, so consecutive rows lie a whole plane apart and the
  // results land in planar order without a copy.
  const int ldc = static_cast<int>(out_plane);
  const int taps = plan->kernel * plan->kernel;
  switch (plan->kind) {
    case AAI_PLAN_GENERIC:
      aai_cpu::FillIm2col(scratch, input, in_channels, in_w, in_h, kernel, pad, stride, plan->out_w,
                          plan->out_h);
      blocked_mat_mul_row_major_real32(plan->out_channels, plan->spatial_size, plan->depth,
                                       packed_weights, plan->depth, scratch, 1.0f, 0.0f,
                                       plan->spatial_size, output, plan->spatial_size,
                                       aai_cpu::kPanel, aai_cpu::kPanel, plan->micro_kernel);
      break;
    case AAI_PLAN_DW_3X3_S1:
    case AAI_PLAN_DW_3X3_S2:
    case AAI_PLAN_DW_5X5_S1:
    case AAI_PLAN_DW_5X5_S2:
      for (int c = 0; c < in_channels; ++c) {
        const float* plane = input + int64_t{c} * in_w * in_h;
        for (int y = 0; y < plan->out_h; ++y) {
          aai_cpu::BuildBand(scratch, plane, *plan, in_w, in_h, y);
          // A 1 x K*K by K*K x out_w product for one output row. The channel's weights already
          // form a panel of one row, so they need no repacking.
          mat_mul_kernel_row_major(1, plan->out_w, taps, output + c * out_plane + y * plan->out_w,
                                   ldc, packed_weights + int64_t{c} * taps, 1.0f, 0.0f, scratch, 1,
                                   aai_cpu::kDepthwisePanel, mat_mul_micro_kernel_1x16);
        }
      }
      break;
    default:
      for (int y = 0; y < plan->out_h; ++y) {
        if (plan->kind == AAI_PLAN_1X1) {
          // A 1x1 window is the pixel itself, so row y of all channels is already B: one matrix
          // row per channel, a plane apart. Pad 0 and stride 1 make out_w equal in_w.
          copy_b_blocked(in_channels, plan->out_w, aai_cpu::kPanel, input + int64_t{y} * in_w,
                         in_w * in_h, scratch);
        } else {
          aai_cpu::BuildBand(scratch, input, *plan, in_w, in_h, y);
        }
        // Fills row y of every output channel at once. Passing the true out_channels makes the
        // tile loop drop the padding rows of the last weight panel.
        mat_mul_kernel_row_major(plan->out_channels, plan->out_w, plan->depth,
                                 output + int64_t{y} * plan->out_w, ldc, packed_weights, 1.0f, 0.0f,
                                 scratch, aai_cpu::kPanel, aai_cpu::kPanel, plan->micro_kernel);
      }
      break;
  }
  aai_free(scratch);
  return aai_cpu::kOk;
}

namespace aai_cpu {
namespace {

// The weights tensor is only tested for null; the values used are the plan's packed copy, so
// changing the tensor after the plan was made has no effect.
int PackedRun(aai_tensor* output, const aai_tensor* input, const aai_tensor* weights,
              const aai_conv_params* params, const aai_conv_packed_plan* plan, bool pointwise) {
  if (output == nullptr || input == nullptr || weights == nullptr || params == nullptr ||
      plan == nullptr) {
    return kBad;
  }
  const ImageView<float> out = ViewOf<float>(output);
  const ImageView<const float> in = ViewOf<const float>(input);
  if (!out || !in) return kBad;
  // A depthwise plan holds zero in out_channels, and its output has as many channels as its input.
  const int out_channels = IsDepthwiseKind(plan->kind) ? plan->in_channels : plan->out_channels;
  if (out.width != plan->out_w || out.height != plan->out_h || out.channels != out_channels ||
      in.channels != plan->in_channels) {
    return kBad;
  }
  const int kernel = pointwise ? 1 : params->kernel_w;
  const int pad = pointwise ? 0 : params->pad_w;
  const int stride = pointwise ? 1 : params->stride_w;
  return aai_conv_packed_plan_run(out.data, plan->packed_weights, in.data, params->in_channels,
                                  params->out_channels, in.width, in.height, kernel, pad, stride,
                                  plan);
}

}  // namespace
}  // namespace aai_cpu

// This entry and the conv4 one make the same call; the plan's kind decides between the full and
// the depthwise path.
extern "C" int aai_conv3_packed_run(aai_tensor* output, const aai_tensor* input,
                                    const aai_tensor* weights, const aai_conv_params* params,
                                    const aai_conv_packed_plan* plan) {
  return aai_cpu::PackedRun(output, input, weights, params, plan, false);
}

extern "C" int aai_conv4_packed_run(aai_tensor* output, const aai_tensor* input,
                                    const aai_tensor* weights, const aai_conv_params* params,
                                    const aai_conv_packed_plan* plan) {
  return aai_cpu::PackedRun(output, input, weights, params, plan, false);
}

// Passes kernel 1, pad 0 and stride 1 whatever the parameters say. A generic plan never has that
// geometry, which KindOf maps to AAI_PLAN_1X1, so the run refuses it here.
extern "C" int aai_conv5_packed_run(aai_tensor* output, const aai_tensor* input,
                                    const aai_tensor* weights, const aai_conv_params* params,
                                    const aai_conv_packed_plan* plan) {
  return aai_cpu::PackedRun(output, input, weights, params, plan, true);
}
