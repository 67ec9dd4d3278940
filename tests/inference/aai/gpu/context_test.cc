#include "inference/aai/gpu/context.h"

#include <gtest/gtest.h>

#include <string>

namespace aai_gpu {
namespace {

constexpr const char* kKernels[] = {
    "cvt_f_NCHW_to_NC4HW4",
    "cvt_f_NC4HW4_to_NCHW",
    "conv3x3",
    "conv3x3_no_if",
    "conv1x1_1x1",
    "conv1x1_z44",
    "conv1x1",
    "conv3x3s1_dw_tiling8x8",
    "conv_dw",
    "conv",
    "unary_sigmoid_x4",
    "unary_hardswish_x4",
    "binary_add_x1",
    "mul_broadcast",
    "matmul",
    "linear",
    "pooling_global_max",
    "pooling_max",
    "pooling_global_average",
    "pooling_avg",
    "concat_dim1_num3",
    "concat_dim1_num4",
    "affine",
    "bn1d",
    "copy_byte",
};

TEST(Context, EveryKernelOfTheBundleBuildsAndIsCachedByName) {
  Ref<Context> context = Context::initWithMetalLib(AAI_KERNEL_BUNDLE);
  ASSERT_TRUE(context);
  EXPECT_EQ(context->library()->kernel_count(), std::size(kKernels));
  for (const char* name : kKernels) {
    SCOPED_TRACE(name);
    ComputePipelineState* pipeline = context->pipelineWithName(name);
    ASSERT_NE(pipeline, nullptr);
    EXPECT_EQ(context->pipelineWithName(name), pipeline);
    EXPECT_EQ(pipeline->threadExecutionWidth(), 32u);
    EXPECT_EQ(pipeline->maxTotalThreadsPerThreadgroup(), 1024u);
  }
  EXPECT_EQ(context->pipelineWithName("conv5x5"), nullptr);
  EXPECT_EQ(context->pipelineWithName("conv5x5"), nullptr);
  EXPECT_EQ(context->pipelineWithName(nullptr), nullptr);
  EXPECT_EQ(context->caches().size(), std::size(kKernels));
}

}  // namespace
}  // namespace aai_gpu
