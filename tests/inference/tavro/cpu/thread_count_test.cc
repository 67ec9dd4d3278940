// A backend of one thread runs every operator's loops on its caller's thread: no loop is handed to
// the pool. The same operators on four threads hand theirs out, so the sizes below are large
// enough for the pool to take them.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "inference/tavro/compute/parallel_for.h"
#include "inference/tavro/cpu/cpu_test_support.h"
#include "inference/tavro/cpu/float_ops_test_support.h"

namespace Tavro::test {
namespace {

// One operator to measure. The function builds its own tensors and op on each call, so the same
// work can be repeated on a fresh backend for each thread count, and the name labels failures.
struct Case {
  std::string name;
  std::function<ErrorCode(CpuFixture&)> run;
};

// Resizes 24 x 20 pixels to 40 x 36 with the given resize type. The scales are input size over
// output size, 20 / 36 across and 24 / 40 down, and must be changed together with the shapes
// above.
ErrorCode runInterp(CpuFixture& cpu, int mode) {
  auto x = randomTensor({2, 16, 24, 20}, DataFormat_NC4HW4, -1.0f, 1.0f, 3);
  auto out = hostTensor({2, 16, 40, 36}, DataFormat_NC4HW4);
  InterpT param;
  param.resizeType = mode;
  param.widthScale = 20.0f / 36.0f;
  param.heightScale = 24.0f / 40.0f;
  return runOp(cpu, makeOp(OpType_Interp, param), {x.get()}, {out.get()});
}

// A deconvolution of 8 channels to 8 over a 48 x 48 input, kernel x kernel at `stride`.
ErrorCode runDeconvolution(CpuFixture& cpu, int kernel, int stride) {
  constexpr int kChannels = 8, kSide = 48;
  auto x = randomTensor({1, kChannels, kSide, kSide}, DataFormat_NC4HW4, -1.0f, 1.0f, 7);
  // The output size without padding: the last of 48 input pixels starts at 47 * stride and spreads
  // over one kernel. Kernel 6 at stride 2 gives 47 * 2 + 6 = 100, and kernel 2 at stride 2 gives
  // 96.
  const int side = (kSide - 1) * stride + kernel;
  auto out = hostTensor({1, kChannels, side, side}, DataFormat_NC4HW4);
  Convolution2DT conv;
  conv.common = std::make_unique<Convolution2DCommonT>();
  conv.common->kernelX = conv.common->kernelY = kernel;
  conv.common->strideX = conv.common->strideY = stride;
  conv.common->inputCount = conv.common->outputCount = kChannels;
  // One weight for each input channel, output channel and kernel cell: 8 * 8 * 6 * 6 = 2304 for
  // kernel 6. Constant values will do, as the results are not compared, just the error code and
  // the loop count.
  conv.weight.assign(static_cast<size_t>(kChannels) * kChannels * kernel * kernel, 0.25f);
  conv.bias.assign(kChannels, 0.5f);
  return runOp(cpu, makeOp(OpType_Deconvolution, std::move(conv)), {x.get()}, {out.get()});
}

TEST(CpuThreadCount, OneThreadHandsNoLoopToThePool) {
  const std::vector<Case> cases = {
      {"moments",
       [](CpuFixture& cpu) {
         auto x = randomTensor({2, 16, 12, 12}, DataFormat_NC4HW4, -2.0f, 5.0f, 1);
         auto mean = hostTensor({2, 16, 1, 1}, DataFormat_NC4HW4);
         auto variance = hostTensor({2, 16, 1, 1}, DataFormat_NC4HW4);
         return runOp(cpu, makeOp(OpType_Moments, MomentsParamT{}), {x.get()},
                      {mean.get(), variance.get()});
       }},
      {"instance normalisation",
       [](CpuFixture& cpu) {
         auto x = randomTensor({2, 16, 12, 12}, DataFormat_NC4HW4, -2.0f, 5.0f, 2);
         // Mean and variance are inputs of this operator, one value per batch and channel. The
         // variance is drawn from 0.5 to 2, which keeps it clear of zero.
         auto mean = randomTensor({2, 16, 1, 1}, DataFormat_NC4HW4, -1.0f, 1.0f, 3);
         auto variance = randomTensor({2, 16, 1, 1}, DataFormat_NC4HW4, 0.5f, 2.0f, 4);
         BatchNormParamT param;
         param.channels = 16;
         param.slopes.assign(16, 1.5f);
         param.biases.assign(16, 0.25f);
         auto out = hostTensor({2, 16, 12, 12}, DataFormat_NC4HW4);
         return runOp(cpu, makeOp(OpType_InstanceNorm, param),
                      {x.get(), mean.get(), variance.get()}, {out.get()});
       }},
      {"nearest resize", [](CpuFixture& cpu) { return runInterp(cpu, 1); }},
      {"rounded nearest resize", [](CpuFixture& cpu) { return runInterp(cpu, 4); }},
      {"cubic resize", [](CpuFixture& cpu) { return runInterp(cpu, 3); }},
      {"row times matrix",
       [](CpuFixture& cpu) {
         auto a = randomTensor({1, 512}, DataFormat_NCHW, -1.0f, 1.0f, 5);
         auto b = randomTensor({256, 512}, DataFormat_NCHW, -1.0f, 1.0f, 6);
         auto c = hostTensor({1, 256}, DataFormat_NCHW);
         MatMulParamT param;
         // With b transposed, the 256 x 512 matrix acts as 512 x 256, so a row of 512 gives a row
         // of 256.
         param.transposeB = true;
         return runOp(cpu, makeOp(OpType_MatMul, param), {a.get(), b.get()}, {c.get()});
       }},
      {"column-to-image deconvolution",
       [](CpuFixture& cpu) { return runDeconvolution(cpu, 2, 2); }},
      {"strided deconvolution", [](CpuFixture& cpu) { return runDeconvolution(cpu, 6, 2); }},
      {"window over the whole input",
       [](CpuFixture& cpu) {
         // A 2 x 2 kernel fits a 2 x 2 input at a single position, so the output is 1 x 1 and the
         // work lies in the channels: 196 * 288 * 4 = 225792 weights.
         auto x = randomTensor({1, 288, 2, 2}, DataFormat_NC4HW4, -1.0f, 1.0f, 8);
         auto out = hostTensor({1, 196, 1, 1}, DataFormat_NC4HW4);
         Convolution2DT conv;
         conv.common = std::make_unique<Convolution2DCommonT>();
         conv.common->kernelX = conv.common->kernelY = 2;
         conv.common->inputCount = 288;
         conv.common->outputCount = 196;
         conv.weight.assign(size_t{196} * 288 * 4, 0.25f);
         conv.bias.assign(196, 0.5f);
         return runOp(cpu, makeOp(OpType_Convolution, std::move(conv)), {x.get()}, {out.get()});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const int threads : {1, 4}) {
      CpuFixture cpu(threads);
      // The counter keeps running across cases, so the difference around one run is what counts.
      // It is read after the backend is built, which leaves out loops offered during setup.
      const uint64_t before = parallelLoopsOffered();
      ASSERT_EQ(c.run(cpu), kNoError) << threads << " threads";
      if (threads == 1) {
        // Equality is needed, not a small difference: a single loop offered by any operator on one
        // thread fails the case.
        EXPECT_EQ(parallelLoopsOffered(), before) << "one thread";
      } else if (parallelPoolThreads() > 0) {
        // This half shows that the case is large enough to detect a handed-out loop; without it,
        // an operator too small to split would pass the one-thread check trivially. It is skipped
        // when the pool has no threads.
        EXPECT_GT(parallelLoopsOffered(), before) << "four threads";
      }
    }
  }
}

}  // namespace
}  // namespace Tavro::test
