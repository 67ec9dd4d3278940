// ELU, Selu, Threshold, TanH, Sigmoid and reductions decomposed on tensors and run on the CPU
// backend against their definitions.
#include <cmath>

#include "inference/tavro/geometry/geometry_test_support.h"

namespace Tavro::test {
namespace {

// Makes a one-dimensional tensor with its own copy of the values, so the vector may go away
// afterwards.
std::unique_ptr<Tensor> valuesTensor(const std::vector<float>& values) {
  auto tensor = hostTensor({static_cast<int>(values.size())}, DataFormat_NCHW);
  std::copy(values.begin(), values.end(), tensor->host<float>());
  return tensor;
}

// Decomposes the op into commands, runs them and copies the output out before the tensors are
// destroyed. The checks are non-fatal because a function returning a value cannot use the ASSERT
// forms. An output without memory therefore yields an empty vector, and callers check the size
// before indexing.
std::vector<float> runOn(CpuFixture& cpu, const OpBuffer& op, const std::vector<float>& x) {
  Decomposition run(cpu);
  auto input = valuesTensor(x);
  auto output = shapedTensor({static_cast<int>(x.size())}, DataFormat_NCHW);
  EXPECT_TRUE(run.decompose(op.get(), {input.get()}, {output.get()}));
  EXPECT_EQ(run.run(), kNoError);
  if (output->host<float>() == nullptr) return {};
  return std::vector<float>(output->host<float>(), output->host<float>() + x.size());
}

TEST(ActivationGeometry, AgainstTheirDefinitions) {
  CpuFixture cpu(1);
  ScalarParamT alpha;
  alpha.value = 1.0f;
  auto elu = runOn(cpu, makeOp(OpType_ELU, alpha), {-1, 0, 2});
  ASSERT_EQ(elu.size(), 3u);
  // Negative inputs go through an exponential, alpha * (exp(-1) - 1) = -0.632, and get a
  // tolerance; the positive input passes through unchanged and must be exact.
  EXPECT_NEAR(elu[0], std::exp(-1.0) - 1, 3e-4);
  EXPECT_NEAR(elu[1], 0.0f, 1e-6);
  EXPECT_EQ(elu[2], 2.0f);

  SeluParamT selu;
  selu.scale = 2.0f;
  selu.alpha = 0.5f;
  auto seluValues = runOn(cpu, makeOp(OpType_Selu, selu), {-1, 3});
  ASSERT_EQ(seluValues.size(), 2u);
  // Here scale * alpha is 2 * 0.5 = 1, giving -0.632 again, while a positive input is just scaled,
  // 2 * 3 = 6.
  EXPECT_NEAR(seluValues[0], 2 * 0.5 * (std::exp(-1.0) - 1), 3e-4);
  EXPECT_EQ(seluValues[1], 6.0f);

  ScalarParamT threshold;
  threshold.value = 0.5f;
  // The comparison is strict: an input equal to the threshold gives 0, not 1.
  EXPECT_EQ(runOn(cpu, makeOp(OpType_Threshold, threshold), {0.5f, 0.6f, -3.0f}),
            (std::vector<float>{0, 1, 0}));
}

TEST(ActivationGeometry, TanhAndSigmoidAreOneUnaryCommand) {
  CpuFixture cpu(1);
  const std::vector<float> x = {-2.5f, 0.0f, 0.75f, 4.0f};
  for (const OpType type : {OpType_TanH, OpType_Sigmoid}) {
    SCOPED_TRACE(type);
    Decomposition run(cpu);
    auto input = valuesTensor(x);
    auto output = shapedTensor({4}, DataFormat_NCHW);
    const OpBuffer op = makeOp(type);
    ASSERT_TRUE(run.decompose(op.get(), {input.get()}, {output.get()}));
    ASSERT_EQ(run.commands.command.size(), 1u);
    EXPECT_EQ(run.countOf(OpType_UnaryOp), 1);
    ASSERT_EQ(run.run(), kNoError);
    for (size_t i = 0; i < x.size(); ++i) {
      const double expected =
          type == OpType_TanH ? std::tanh(double{x[i]}) : 1.0 / (1.0 + std::exp(-double{x[i]}));
      EXPECT_NEAR(output->host<float>()[i], expected, 2e-4) << i;
    }
  }
}

OpBuffer reductionOp(int operation, std::vector<int> dims) {
  ReductionParamT param;
  param.operation = static_cast<int8_t>(operation);
  param.dims = std::move(dims);
  // Reduced axes are dropped from the shape, so [2, 3, 4, 5] over axes 1 and 3 leaves [2, 4].
  param.keepDims = false;
  return makeOp(OpType_Reduction, param);
}

TEST(ReductionGeometry, AxesReduceInStages) {
  CpuFixture cpu(1);
  // Sum (code 0) of [2, 3, 4, 5] over axes 1 and 3.
  Decomposition run(cpu);
  auto x = countingTensor({2, 3, 4, 5}, DataFormat_NCHW);
  auto y = shapedTensor({2, 4}, DataFormat_NCHW);
  ASSERT_TRUE(run.decompose(reductionOp(0, {1, 3}).get(), {x.get()}, {y.get()}));
  // Each reduced axis becomes a reduction command of its own, hence two for two axes.
  EXPECT_EQ(run.countOf(OpType_Reduction), 2);
  ASSERT_EQ(run.run(), kNoError);
  for (int n = 0; n < 2; ++n) {
    for (int h = 0; h < 4; ++h) {
      double sum = 0;
      for (int c = 0; c < 3; ++c) {
        // The input holds its own flat index. For n = 0 and h = 0 the three channels add 10, 110
        // and 210, so the first output is 330. Sums this small are exact in float.
        for (int w = 0; w < 5; ++w) sum += ((n * 3 + c) * 4 + h) * 5 + w;
      }
      ASSERT_EQ(y->host<float>()[n * 4 + h], static_cast<float>(sum)) << n << " " << h;
    }
  }
  // The product over an empty input is 1 in every output element, with no command.
  Decomposition empty(cpu);
  auto nothing = shapedTensor({3, 0}, DataFormat_NCHW);
  auto ones = shapedTensor({3}, DataFormat_NCHW);
  ASSERT_TRUE(empty.decompose(reductionOp(6, {1}).get(), {nothing.get()}, {ones.get()}));
  EXPECT_TRUE(empty.commands.command.empty());
  // The commands are never run here, so the ones must already have been written while decomposing.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ones->host<float>()[i], 1.0f) << i;
}

}  // namespace
}  // namespace Tavro::test
