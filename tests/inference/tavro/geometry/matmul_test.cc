// Batched matrix products and InnerProduct decomposed on tensors and run on the CPU backend
// against naive loops.
#include <cmath>

#include "inference/tavro/geometry/geometry_test_support.h"
#include "inference/tavro/support/model_builder.h"

namespace Tavro::test {
namespace {

// Runs matrix products on seeded tensors and compares every output element with a sum accumulated
// in double, within 1e-5. The batched test works out the output shape and the operand matrices by
// itself, so broadcasting is checked independently of the decomposition. The InnerProduct test
// calls the geometry computer with one context kept across several batch sizes, to see that its
// constants are reused. Both end with operands that decompose must refuse.
std::unique_ptr<Tensor> seededTensor(const std::vector<int>& shape, uint32_t seed) {
  auto tensor = hostTensor(shape, DataFormat_NCHW);
  const auto values = seededValues(TensorUtils::elementCount(tensor.get()), seed);
  std::copy(values.begin(), values.end(), tensor->host<float>());
  return tensor;
}

OpBuffer batchMatMulOp(bool transposeA, bool transposeB) {
  BatchMatMulParamT param;
  param.transposeA = transposeA;
  param.transposeB = transposeB;
  return makeOp(OpType_BatchMatMul, param);
}

TEST(MatMulGeometry, BatchesAndBroadcastsAgainstNaiveLoops) {
  CpuFixture cpu(2);
  struct Case {
    std::vector<int> a, b;  // as stored
    bool ta, tb, bias;
    int loops;  // expected While commands
  };
  // The cases cover equal batches, broadcasting on both sides at once, both transposes with a
  // bias, operands of unequal rank and a plain product. In the second, batch axes {2, 1} and {1,
  // 5} give an output of {2, 5, 3, 6}.
  const std::vector<Case> cases = {
      {{2, 3, 4}, {2, 4, 5}, false, false, false, 1},
      {{2, 1, 3, 4}, {1, 5, 4, 6}, false, false, false, 1},
      {{2, 4, 3}, {2, 5, 4}, true, true, true, 1},
      {{3, 4}, {2, 3, 4, 2}, false, false, false, 1},
      {{3, 4}, {4, 2}, false, false, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "a rank " << c.a.size() << " b rank " << c.b.size()
                                    << " transposes " << c.ta << c.tb);
    const int ad = static_cast<int>(c.a.size()), bd = static_cast<int>(c.b.size());
    const int m = c.ta ? c.a[ad - 1] : c.a[ad - 2];
    const int k = c.ta ? c.a[ad - 2] : c.a[ad - 1];
    const int n = c.tb ? c.b[bd - 2] : c.b[bd - 1];
    const int cd = std::max(ad, bd);
    std::vector<int> outShape(cd);
    for (int p = 0; p < cd - 2; ++p) {
      // Batch axes are aligned from the right, and an axis the shorter operand lacks counts as 1.
      // For ranks 2 and 4, p = 0 gives pa = -2.
      const int pa = p - (cd - ad), pb = p - (cd - bd);
      outShape[p] = std::max(pa >= 0 ? c.a[pa] : 1, pb >= 0 ? c.b[pb] : 1);
    }
    outShape[cd - 2] = m;
    outShape[cd - 1] = n;
    Decomposition run(cpu);
    auto a = seededTensor(c.a, 1);
    auto b = seededTensor(c.b, 2);
    auto bias = seededTensor({n}, 3);
    auto o = shapedTensor(outShape, DataFormat_NCHW);
    std::vector<Tensor*> inputs = {a.get(), b.get()};
    if (c.bias) inputs.push_back(bias.get());
    MatMulParamT plain;
    plain.transposeA = c.ta;
    plain.transposeB = c.tb;
    // Two-dimensional products pass through, to the backend's plain product.
    const OpBuffer op = cd == 2 ? makeOp(OpType_MatMul, plain) : batchMatMulOp(c.ta, c.tb);
    ASSERT_TRUE(run.decompose(op.get(), inputs, {o.get()}));
    EXPECT_EQ(run.countOf(OpType_While), c.loops);
    ASSERT_EQ(run.run(), kNoError);
    int matrices = 1;
    for (int p = 0; p < cd - 2; ++p) matrices *= outShape[p];
    for (int index = 0; index < matrices; ++index) {
      // The operands' matrices for this output matrix, broadcasting axes of extent 1.
      int rest = index, fromA = 0, fromB = 0, strideA = 1, strideB = 1;
      // Splits the matrix index into batch coordinates, innermost axis first. In the second case
      // index 7 gives q = 2 on the axis of 5 and q = 1 on the axis of 2, so it pairs matrix 1 of a
      // with matrix 2 of b.
      for (int p = cd - 3; p >= 0; --p) {
        const int q = rest % outShape[p];
        rest /= outShape[p];
        const int pa = p - (cd - ad), pb = p - (cd - bd);
        if (pa >= 0) {
          fromA += (c.a[pa] == 1 ? 0 : q) * strideA;
          strideA *= c.a[pa];
        }
        if (pb >= 0) {
          fromB += (c.b[pb] == 1 ? 0 : q) * strideB;
          strideB *= c.b[pb];
        }
      }
      // A stored matrix of a has m * k elements whether it is transposed or not, so the offset
      // needs no case for ta.
      const float* am = a->host<float>() + fromA * m * k;
      const float* bm = b->host<float>() + fromB * k * n;
      for (int i = 0; i < m; ++i) {
        for (int j = 0; j < n; ++j) {
          double sum = c.bias ? bias->host<float>()[j] : 0.0;
          for (int t = 0; t < k; ++t) {
            // A transposed a is stored as k rows of m and a transposed b as n rows of k, so the
            // summation index t moves to the other axis.
            sum += double{c.ta ? am[t * m + i] : am[i * k + t]} *
                   (c.tb ? bm[j * k + t] : bm[t * n + j]);
          }
          ASSERT_NEAR(o->host<float>()[(index * m + i) * n + j], sum, 1e-5)
              << index << " " << i << " " << j;
        }
      }
    }
  }
  // Operands that disagree on K or on a batch axis are refused.
  Decomposition run(cpu);
  // a has 4 columns and b has 5 rows, so K disagrees. With b3 K fits, but batches of 2 and 3
  // cannot broadcast because neither is 1.
  auto a = seededTensor({2, 3, 4}, 1);
  auto b = seededTensor({2, 5, 5}, 2);
  auto o = shapedTensor({2, 3, 5}, DataFormat_NCHW);
  EXPECT_FALSE(run.decompose(batchMatMulOp(false, false).get(), {a.get(), b.get()}, {o.get()}));
  auto b3 = seededTensor({3, 4, 5}, 2);
  EXPECT_FALSE(run.decompose(batchMatMulOp(false, false).get(), {a.get(), b3.get()}, {o.get()}));
}

// Batches 1, 3 and 1 again on one context: the weights are made once, the single bias row is
// broadcast to every batch.
TEST(InnerProductGeometry, AgainstNaiveLoopsAcrossBatches) {
  CpuFixture cpu(2);
  const int c = 5, features = 12;
  InnerProductParamT param;
  param.outputCount = c;
  // One row of 12 weights per output, where 12 is the flattened 3 * 2 * 2 of the input below.
  param.weight = seededValues(c * features, 7);
  param.bias = seededValues(c, 8);
  const OpBuffer op = makeOp(OpType_InnerProduct, param);
  // The fixture keeps ownership of the backend, hence the deleter that does nothing. The context
  // is declared after the fixture and so is destroyed before it.
  GeometryComputer::Context context(std::shared_ptr<Backend>(cpu.backend.get(), [](Backend*) {}),
                                    true, ForwardType_CPU);
  for (const int batch : {1, 3, 1}) {
    SCOPED_TRACE(batch);
    Decomposition run(cpu);
    auto x = seededTensor({batch, 3, 2, 2}, 9 + batch);
    auto o = shapedTensor({batch, c, 1, 1}, DataFormat_NCHW);
    TensorUtils::getDescription(o.get())->usage = UsageOutput;
    // Cleared before each batch while the constants have to survive, which the count at the end of
    // the loop body checks.
    context.clear();
    CommandBuffer decomposed;
    ASSERT_TRUE(GeometryComputer::search(OpType_InnerProduct, 2)
                    ->compute(op.get(), {x.get()}, {o.get()}, context, decomposed));
    // The commands go into run by hand because the decomposition used the shared context and not
    // run.decompose.
    GeometryComputerUtils::appendExecutableCommands(decomposed, run.commands, context);
    ASSERT_EQ(run.run(), kNoError);
    for (int b = 0; b < batch; ++b) {
      for (int j = 0; j < c; ++j) {
        double sum = param.bias[j];
        for (int t = 0; t < features; ++t) {
          sum += double{param.weight[j * features + t]} * x->host<float>()[b * features + t];
        }
        ASSERT_NEAR(o->host<float>()[b * c + j], sum, 1e-5) << b << " " << j;
      }
    }
    // Two constants, weights and bias, after every batch: a second set made for batch 3 would
    // raise the count.
    EXPECT_EQ(context.findConstTensors(op.get()).size(), 2u);
  }
  // Weights that do not divide into the output count, or do not match the features.
  CpuFixture other(1);
  Decomposition run(other);
  auto x = seededTensor({1, 12}, 1);
  auto o = shapedTensor({1, 5}, DataFormat_NCHW);
  // 59 weights do not divide into 5 outputs.
  param.weight.pop_back();
  EXPECT_FALSE(run.decompose(makeOp(OpType_InnerProduct, param).get(), {x.get()}, {o.get()}));
  // 50 weights do divide into 5 outputs, but give 10 features where the input has 12.
  param.weight = seededValues(c * 10, 7);
  EXPECT_FALSE(run.decompose(makeOp(OpType_InnerProduct, param).get(), {x.get()}, {o.get()}));
}

}  // namespace
}  // namespace Tavro::test
