/*
 * Exercises the GPU context without any layer on top: looking up pipelines by kernel name,
 * choosing threadgroup sizes, parsing the kernel bundle, and the life of command buffers and
 * device buffers. The sizing and parsing tests call static functions and need no context. The
 * others first load the bundle through initWithMetalLib, whose library is shared by the whole
 * process, so the first path that loads decides what later contexts get. Work is encoded into a
 * command buffer, committed, listed as waiting and then waited for, and its outcome is read from
 * the buffer's status.
 */
#include "inference/aai/gpu/context.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace aai_gpu {
namespace {

// The bundle must hold exactly these kernels: the first test compares their number with the
// library's own count, so a kernel added to the bundle needs its name here too.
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

TEST(GpuContext, EveryKernelOfTheBundleBuildsAndIsCachedByName) {
  Ref<Context> context = Context::initWithMetalLib(AAI_KERNEL_BUNDLE);
  ASSERT_TRUE(context);
  EXPECT_EQ(context->library()->kernel_count(), std::size(kKernels));
  for (const char* name : kKernels) {
    SCOPED_TRACE(name);
    ComputePipelineState* pipeline = context->pipelineWithName(name);
    ASSERT_NE(pipeline, nullptr);
    // The same pointer must come back, so a second lookup reuses the pipeline instead of building
    // another.
    EXPECT_EQ(context->pipelineWithName(name), pipeline);
    EXPECT_EQ(pipeline->threadExecutionWidth(), 32u);
    EXPECT_EQ(pipeline->maxTotalThreadsPerThreadgroup(), 1024u);
  }
  // An unknown name gives null on a repeated lookup as well, and leaves no entry behind: the cache
  // size checked below still equals the number of real kernels.
  EXPECT_EQ(context->pipelineWithName("conv5x5"), nullptr);
  EXPECT_EQ(context->pipelineWithName("conv5x5"), nullptr);
  EXPECT_EQ(context->pipelineWithName(nullptr), nullptr);
  EXPECT_EQ(context->caches().size(), std::size(kKernels));
}

// Up to 1024 threads per group are allowed here, yet none of the expected groups holds more than
// 64: 8 x 1 x 8 and 4 x 4 x 4 both come to exactly 64.
TEST(GpuContext, ThreadsPerGroupForLargeGroups) {
  const struct {
    Size3 threads, local;
  } cases[] = {
      {{1, 1, 100}, {1, 1, 64}},
      {{100, 1, 100}, {8, 1, 8}},
      {{100, 100, 100}, {4, 4, 4}},
      {{2, 2, 2}, {1, 1, 1}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Context::computeBestGroup(1024, 32, c.threads), c.local);
  }
  // The global size counts groups, not threads, and is rounded up: 100 threads in groups of 8 need
  // 13 groups, the last one partly filled.
  const GridThreads grid = Context::computeBestGroupAndLocal(1024, 32, {100, 1, 100});
  EXPECT_EQ(grid.globalSize, (Size3{13, 1, 13}));
  EXPECT_EQ(grid.localSize, (Size3{8, 1, 8}));
}

// Most rows multiply out to the width of 32, such as 8 x 4 x 1, even where a side is longer than
// the grid's, as 8 is for 6 threads. The 3 x 3 x 3 grid is the exception with 9 threads.
TEST(GpuContext, ThreadsPerGroupForSmallGroupsFillOneExecutionWidth) {
  const struct {
    Size3 threads, local;
  } cases[] = {
      {{64, 64, 1}, {32, 1, 1}}, {{6, 6, 16}, {8, 4, 1}}, {{2, 32, 1}, {2, 16, 1}},
      {{2, 2, 64}, {2, 2, 8}},   {{3, 4, 4}, {4, 2, 4}},  {{3, 3, 3}, {3, 3, 1}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Context::computeBestGroup(64, 32, c.threads), c.local);
    EXPECT_EQ(Context::threadsPerGroupWithThreads(c.threads, {32, 64, false}), c.local);
  }
  // With the z axis protected the depth counts by its rounded-up logarithm.
  EXPECT_EQ(Context::threadsPerGroupWithThreads({3, 3, 3}, {32, 64, true}), (Size3{4, 2, 4}));
}

TEST(GpuContext, CommitsEachShaderOnlyOnTheListedMachines) {
  for (const char* id : {"iPhone11,2", "iPhone12,8", "iPhone13,4"}) {
    EXPECT_TRUE(Context::commit_frequent(id)) << id;
  }
  // Near misses: a neighbouring number, another letter case and a trailing space must all fail, so
  // the whole identifier has to match exactly.
  for (const char* id : {"iPhone11,3", "iPhone13,5", "iphone11,2", "iPhone11,2 ", "x86_64", ""}) {
    EXPECT_FALSE(Context::commit_frequent(id)) << id;
  }
  EXPECT_FALSE(Context::commit_frequent(nullptr));
  EXPECT_FALSE(Context::commit_frequent());
}

TEST(GpuContext, BundleSectionsAreCheckedWhenParsed) {
  // Text before the first marker is dropped, and the common section is put in front of a kernel's
  // own source. Kernel b_2 has no body and still counts.
  const Ref<ShaderLibrary> good = ShaderLibrary::Parse(
      "notes\n@@ common\nfloat f;\n@@ kernel a\nvoid main(){}\n@@ kernel b_2\n");
  ASSERT_TRUE(good);
  EXPECT_EQ(good->kernel_count(), 2u);
  ASSERT_TRUE(good->newFunctionWithName("a"));
  EXPECT_EQ(good->newFunctionWithName("a")->source(), "float f;\nvoid main(){}\n");
  EXPECT_FALSE(good->newFunctionWithName("c"));
  // In order: empty text, no marker, no kernel, a repeated name, two words as a name, no name, an
  // unknown section kind, and a common section after a kernel.
  for (const char* bad : {
           "",
           "no sections at all\n",
           "@@ common\nonly common\n",
           "@@ kernel a\n@@ kernel a\n",
           "@@ kernel a b\n",
           "@@ kernel \n",
           "@@ shader a\n",
           "@@ kernel a\n@@ common\n",
       }) {
    EXPECT_FALSE(ShaderLibrary::Parse(bad)) << bad;
  }
  // The length is given because a string built from the bare literal would stop at the zero byte
  // and leave a well-formed bundle. The 14 bytes are 12 of text, the written zero and the
  // literal's own terminator.
  EXPECT_FALSE(ShaderLibrary::Parse(std::string("@@ kernel a\n\0", 14)));
  EXPECT_FALSE(ShaderLibrary::LoadFile("/nonexistent/aai.metallib"));
}

TEST(GpuContext, ContextsShareTheDeviceAndLibraryButNotTheirQueues) {
  Ref<Context> a = Context::initWithMetalLib(AAI_KERNEL_BUNDLE);
  // This path is never opened, since the library is already loaded. An empty path is still refused
  // below, even after a successful load.
  Ref<Context> b = Context::initWithMetalLib("another path, ignored after the first load");
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_EQ(a->device_of(), b->device_of());
  EXPECT_EQ(a->library(), b->library());
  EXPECT_NE(a->commandQueue().get(), b->commandQueue().get());
  EXPECT_FALSE(Context::initWithMetalLib(""));
  EXPECT_EQ(a->maxThreadgroupMemoryLength(), 32768u);
  EXPECT_FALSE(a->encoder());
}

TEST(GpuContext, CommitAndWait) {
  Ref<Context> context = Context::initWithMetalLib(AAI_KERNEL_BUNDLE);
  ASSERT_TRUE(context);
  context->wait();  // nothing listed: returns at once
  // The buffer has to be taken before the commit, because commit_net puts a new one in its place.
  // Holding it here lets the status be read after wait has emptied the list.
  const Ref<CommandBuffer> first = context->commandBuffer_net();
  context->commit_net();
  const Ref<CommandBuffer> second = context->commandBuffer_net();
  EXPECT_NE(first.get(), second.get());
  context->commit_net();  // the fresh, empty buffer is committed too
  EXPECT_EQ(context->waitings().size(), 2u);
  context->wait();
  EXPECT_TRUE(context->waitings().empty());
  EXPECT_EQ(first->status(), CommandBufferStatus::kCompleted);
  EXPECT_EQ(second->status(), CommandBufferStatus::kCompleted);
  first->commit();  // a second commit changes nothing
  EXPECT_EQ(first->status(), CommandBufferStatus::kCompleted);
}

TEST(GpuContext, ADispatchBeyondTheDeviceLimitsFailsItsCommandBuffer) {
  Ref<Context> context = Context::initWithMetalLib(AAI_KERNEL_BUNDLE);
  ASSERT_TRUE(context);
  ComputePipelineState* pipeline = context->pipelineWithName("copy_byte");
  ASSERT_NE(pipeline, nullptr);
  Ref<CommandBuffer> buffer = context->newCmdBuffer();
  Ref<ComputeCommandEncoder> encoder = buffer->computeCommandEncoder();
  encoder->setComputePipelineState(pipeline);
  // About a million groups of one thread each. The dispatch itself reports nothing; the failure
  // shows only in the buffer's status once it has run.
  encoder->dispatchThreadgroups({1u << 20, 1, 1}, {1, 1, 1});
  encoder->endEncoding();
  // No commit is made in this test, so timeUsed has to run the buffer for the status below to be
  // final.
  context->timeUsed(buffer.get());
  EXPECT_EQ(buffer->status(), CommandBufferStatus::kError);
}

TEST(GpuContext, BuffersAreZeroFilledWholeWords) {
  Ref<Context> context = Context::initWithMetalLib(AAI_KERNEL_BUNDLE);
  ASSERT_TRUE(context);
  // 13 bytes are rounded up to the next multiple of 4, which is 16, and the padding must be zero
  // too.
  const Ref<DeviceBuffer> buffer = context->newDeviceBuffer(13, kAccessShared);
  ASSERT_TRUE(buffer);
  EXPECT_EQ(buffer->length(), 16u);
  const auto* bytes = static_cast<const unsigned char*>(buffer->contents());
  EXPECT_TRUE(std::all_of(bytes, bytes + 16, [](unsigned char b) { return b == 0; }));
  const char text[] = "abc";
  const Ref<DeviceBuffer> copy = context->newDeviceBuffer(3, text, kAccessWriteCombined);
  EXPECT_EQ(std::string(static_cast<const char*>(copy->contents()), 3), "abc");
  EXPECT_EQ(Context::optionForAccess(kAccessWriteCombined), 1u);
  EXPECT_EQ(Context::optionForAccess(kAccessPrivate), 32u);
  // An access value that is not known falls back to option 0.
  EXPECT_EQ(Context::optionForAccess(9), 0u);
}

}  // namespace
}  // namespace aai_gpu
