/*
 * Checks the matrix product of the CPU backend against sums worked out in double precision. Each
 * case fills its operands from a seeded generator, has the backend create an execution from an
 * operator, resizes it, runs it and compares the outputs one by one. A second test covers refusal,
 * at resize for shapes that do not fit and at creation for an operator without parameters.
 */
#include <random>

#include "inference/tavro/backend/cpu/cpu_matmul.h"
#include "inference/tavro/cpu/cpu_test_support.h"

namespace Tavro::test {
namespace {

// C = op(A) x op(B) (+ bias) through the operator's creator against a double loop: vector paths
// (one row or one column), padded and in-place biases, both transposes, and 1 and 4 threads.
TEST(CpuMatMul, ProductsAgainstADoubleLoop) {
  // A is e x l and B is l x h once the transposes are applied, so l is the dimension summed away.
  const struct {
    int e, l, h;
    bool transposeA, transposeB, bias;
  } cases[] = {
      {1, 5, 1, false, false, false},  {7, 9, 1, true, false, true},
      {1, 9, 6, false, true, true},    {5, 3, 6, true, false, true},
      {8, 16, 8, false, false, true},  {33, 20, 13, true, true, false},
      {64, 70, 40, false, true, true},
  };
  std::mt19937 random(21);
  std::uniform_real_distribution<float> values(-1, 1);
  for (const int threads : {1, 4}) {
    CpuFixture cpu(threads);
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << c.e << "x" << c.l << "x" << c.h << " tA " << c.transposeA
                                      << " tB " << c.transposeB << " threads " << threads);
      auto A = hostTensor(c.transposeA ? std::vector<int>{c.l, c.e} : std::vector<int>{c.e, c.l},
                          DataFormat_NCHW);
      auto B = hostTensor(c.transposeB ? std::vector<int>{c.h, c.l} : std::vector<int>{c.l, c.h},
                          DataFormat_NCHW);
      auto bias = hostTensor({c.h}, DataFormat_NCHW);
      auto C = hostTensor({c.e, c.h}, DataFormat_NCHW);
      // The bias is drawn even where it is unused, so the sequence of values does not depend on
      // that flag.
      for (Tensor* t : {A.get(), B.get(), bias.get()}) {
        for (int i = 0; i < t->elementSize(); ++i) t->host<float>()[i] = values(random);
      }
      MatMulParamT param;
      param.transposeA = c.transposeA;
      param.transposeB = c.transposeB;
      const OpBuffer op = makeOp(OpType_MatMul, param);
      std::vector<Tensor*> inputs = {A.get(), B.get()};
      // Here the presence of a third input alone asks for a bias; param is set the same way
      // without it.
      if (c.bias) inputs.push_back(bias.get());
      auto execution = cpu.backend->onCreate(inputs, {C.get()}, op.get());
      ASSERT_NE(execution, nullptr);
      ASSERT_EQ(execution->onResize(inputs, {C.get()}), kNoError);
      ASSERT_EQ(execution->onExecute(inputs, {C.get()}), kNoError);
      for (int i = 0; i < c.e; ++i) {
        for (int j = 0; j < c.h; ++j) {
          double expected = c.bias ? bias->host<float>()[j] : 0.0;
          for (int k = 0; k < c.l; ++k) {
            const float a =
                c.transposeA ? A->host<float>()[k * c.e + i] : A->host<float>()[i * c.l + k];
            const float b =
                c.transposeB ? B->host<float>()[j * c.l + k] : B->host<float>()[k * c.h + j];
            expected += double(a) * b;
          }
          // The reference adds up in double, so the tolerance is there for float rounding in the
          // tested product, over at most 70 products per element.
          ASSERT_NEAR(C->host<float>()[i * c.h + j], expected, 1e-4) << i << " " << j;
        }
      }
    }
  }
}

TEST(CpuMatMul, RefusesShapesThatDoNotMultiply) {
  CpuFixture cpu(1);
  auto A = hostTensor({4, 5}, DataFormat_NCHW);
  auto B = hostTensor({6, 3}, DataFormat_NCHW);
  auto C = hostTensor({4, 3}, DataFormat_NCHW);
  MatMulExecution execution(cpu.backend.get(), false, false, true, true);
  // A has 5 columns and B 6 rows, so there is no common length to sum over; the error comes from
  // onResize, where the shapes are first given.
  EXPECT_EQ(execution.onResize({A.get(), B.get()}, {C.get()}), kInvalidValue);
  const OpBuffer bare = makeOp(OpType_MatMul);
  EXPECT_EQ(cpu.backend->onCreate({A.get(), B.get()}, {C.get()}, bare.get()), nullptr);
}

}  // namespace
}  // namespace Tavro::test
