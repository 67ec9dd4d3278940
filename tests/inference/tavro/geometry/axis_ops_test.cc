// Concat, Pack, Slice, Unpack, SliceTf, Reverse and ReverseSequence decomposed on tensors and run
// on the CPU backend against index formulas; malformed operators refused.
#include "inference/tavro/geometry/geometry_test_support.h"

namespace Tavro::test {
namespace {

// Covers Concat and Unpack, whose parameter here is the axis alone; Pack and Slice use parameter
// types of their own and are built inside their tests. The axis goes in as given, so a negative
// one has to be resolved by the decomposition.
OpBuffer axisOp(OpType type, int axis) {
  AxisT param;
  param.axis = axis;
  return makeOp(type, param);
}

TEST(AxisGeometry, ConcatAndPackPlaceEachInput) {
  CpuFixture cpu(1);
  // [2, 1, 3], an empty [2, 0, 3] and [2, 2, 3] on axis 1 (given as -2).
  {
    Decomposition run(cpu);
    auto a = countingTensor({2, 1, 3}, DataFormat_NCHW);
    auto empty = shapedTensor({2, 0, 3}, DataFormat_NCHW);
    auto b = countingTensor({2, 2, 3}, DataFormat_NCHW, 100.0f);
    auto o = shapedTensor({2, 3, 3}, DataFormat_NCHW);
    ASSERT_TRUE(
        run.decompose(axisOp(OpType_Concat, -2).get(), {a.get(), empty.get(), b.get()}, {o.get()}));
    ASSERT_EQ(run.run(), kNoError);
    for (int i = 0; i < 18; ++i) {
      const int n = i / 9, c = i / 3 % 3, x = i % 3;
      // Row 0 comes from the first input, which has one row per n; rows 1 and 2 come from the
      // last, which has two and counts from 100. For i = 14, n is 1, c is 1 and x is 2, so the
      // value is 100 + (2 + 0) * 3 + 2 = 108. The empty input must not shift the rows that follow
      // it.
      const float expected = c == 0 ? static_cast<float>(n * 3 + x)
                                    : 100.0f + static_cast<float>((n * 2 + c - 1) * 3 + x);
      ASSERT_EQ(o->host<float>()[i], expected) << i;
    }
    // Inputs that overflow the output's axis are refused.
    auto small = shapedTensor({2, 2, 3}, DataFormat_NCHW);
    // The inputs bring 1 + 2 rows, and the output has only 2 on that axis.
    EXPECT_FALSE(run.decompose(axisOp(OpType_Concat, 1).get(), {a.get(), b.get()}, {small.get()}));
  }
  {
    Decomposition run(cpu);
    PackParamT param;
    param.axis = 1;
    const OpBuffer pack = makeOp(OpType_Pack, param);
    // The unique_ptrs own the tensors and the second vector only borrows them, so this one must
    // live until run() has read the inputs.
    std::vector<std::unique_ptr<Tensor>> parts;
    std::vector<Tensor*> inputs;
    for (int i = 0; i < 3; ++i) {
      // Each part counts 0 to 5 on top of its own multiple of ten, so a value shows which input it
      // came from.
      parts.push_back(countingTensor({2, 3}, DataFormat_NCHW, 10.0f * i));
      inputs.push_back(parts.back().get());
    }
    auto o = shapedTensor({2, 3, 3}, DataFormat_NCHW);
    ASSERT_TRUE(run.decompose(pack.get(), inputs, {o.get()}));
    ASSERT_EQ(run.run(), kNoError);
    for (int i = 0; i < 18; ++i) {
      const int n = i / 9, m = i / 3 % 3, x = i % 3;
      // The new axis sits between n and x. For i = 13, n is 1, m is 1 and x is 1, which gives 10 +
      // 3 + 1 = 14.
      ASSERT_EQ(o->host<float>()[i], 10.0f * m + static_cast<float>(n * 3 + x)) << i;
    }
  }
}

TEST(AxisGeometry, SliceAndUnpackSplitTheAxis) {
  CpuFixture cpu(1);
  {
    Decomposition run(cpu);
    // Only the axis is set here, so the split into 2 and 3 rows follows from the shapes of the
    // outputs.
    SliceParamT param;
    param.axis = 1;
    const OpBuffer slice = makeOp(OpType_Slice, param);
    auto input = countingTensor({2, 5, 3}, DataFormat_NCHW);
    auto first = shapedTensor({2, 2, 3}, DataFormat_NCHW);
    auto second = shapedTensor({2, 3, 3}, DataFormat_NCHW);
    ASSERT_TRUE(run.decompose(slice.get(), {input.get()}, {first.get(), second.get()}));
    ASSERT_EQ(run.run(), kNoError);
    for (int i = 0; i < 12; ++i) {
      // One batch of the input holds 5 * 3 = 15 elements and this output takes the first 6 of
      // them. Element 7 is therefore 15 + 1 = 16.
      ASSERT_EQ(first->host<float>()[i], static_cast<float>(i / 6 * 15 + i % 6)) << i;
    }
    for (int i = 0; i < 18; ++i) {
      // This output starts after the two rows, or 6 elements, that went to the first one. Element
      // 10 is 15 + 6 + 1 = 22.
      ASSERT_EQ(second->host<float>()[i], static_cast<float>(i / 9 * 15 + 6 + i % 9)) << i;
    }
    // Outputs that together pass the axis are refused.
    auto third = shapedTensor({2, 4, 3}, DataFormat_NCHW);
    // 2 + 4 rows are asked of an axis that has 5.
    EXPECT_FALSE(run.decompose(slice.get(), {input.get()}, {first.get(), third.get()}));
  }
  {
    Decomposition run(cpu);
    auto input = countingTensor({4, 5}, DataFormat_NCHW);
    std::vector<std::unique_ptr<Tensor>> parts;
    std::vector<Tensor*> outputs;
    for (int j = 0; j < 5; ++j) {
      parts.push_back(shapedTensor({4}, DataFormat_NCHW));
      outputs.push_back(parts.back().get());
    }
    // Axis -1 is the columns, so output j collects column j: its element i is i * 5 + j, for
    // example 17 for j = 2 and i = 3. The axis disappears, which is why each output has rank 1.
    ASSERT_TRUE(run.decompose(axisOp(OpType_Unpack, -1).get(), {input.get()}, outputs));
    ASSERT_EQ(run.run(), kNoError);
    for (int j = 0; j < 5; ++j) {
      for (int i = 0; i < 4; ++i) ASSERT_EQ(parts[j]->host<float>()[i], i * 5 + j) << j;
    }
  }
}

TEST(AxisGeometry, SliceTfAgainstTheIndexFormula) {
  CpuFixture cpu(1);
  struct Case {
    std::vector<int> in, begin, out;
  };
  // The first case reads a single element, at 1 * 20 + 0 * 5 + 2 = 22. The second keeps the last
  // dimension whole, and the third has rank 5 with windows on four of its dimensions.
  const std::vector<Case> cases = {
      {{3, 4, 5}, {1, 0, 2}, {1, 1, 1}},
      {{3, 4, 5}, {1, 1, 0}, {2, 1, 5}},
      {{3, 3, 3, 3, 3}, {0, 1, 0, 1, 1}, {2, 2, 3, 2, 2}},
  };
  for (const Case& c : cases) {
    Decomposition run(cpu);
    auto input = countingTensor(c.in, DataFormat_NCHW);
    auto begin = intTensor(c.begin);
    auto size = intTensor(c.out);
    auto output = shapedTensor(c.out, DataFormat_NCHW);
    // The operator is a temporary that is gone when this statement ends, so whatever decompose()
    // leaves for run() must not point into it.
    ASSERT_TRUE(run.decompose(makeOp(OpType_SliceTf).get(), {input.get(), begin.get(), size.get()},
                              {output.get()}));
    ASSERT_EQ(run.run(), kNoError);
    for (int i = 0; i < TensorUtils::elementCount(output.get()); ++i) {
      ASSERT_EQ(output->host<float>()[i], static_cast<float>(windowSource(c.in, c.out, c.begin, i)))
          << i;
    }
  }
  // Begins that leave the input, negative ones, and begins without host memory are refused.
  Decomposition run(cpu);
  auto input = countingTensor({3, 4}, DataFormat_NCHW);
  auto output = shapedTensor({2, 2}, DataFormat_NCHW);
  // A window of 2 rows from row 2 would end at row 4 of 3; the second begin is below zero.
  for (const auto& begin : {std::vector<int>{2, 0}, std::vector<int>{-1, 0}}) {
    auto b = intTensor(begin);
    EXPECT_FALSE(
        run.decompose(makeOp(OpType_SliceTf).get(), {input.get(), b.get()}, {output.get()}));
  }
  // The begins are needed while decomposing, before anything runs, so a tensor that has a shape
  // but no values cannot serve.
  auto missing = shapedTensor({2}, DataFormat_NCHW, ElementType::of<int32_t>());
  EXPECT_FALSE(
      run.decompose(makeOp(OpType_SliceTf).get(), {input.get(), missing.get()}, {output.get()}));
}

TEST(AxisGeometry, ReverseAndReverseSequence) {
  CpuFixture cpu(1);
  for (int axis = 0; axis < 3; ++axis) {
    Decomposition run(cpu);
    const std::vector<int> shape = {2, 3, 4};
    auto input = countingTensor(shape, DataFormat_NCHW);
    auto axisTensor = intTensor({axis});
    auto output = shapedTensor(shape, DataFormat_NCHW);
    ASSERT_TRUE(run.decompose(makeOp(OpType_Reverse).get(), {input.get(), axisTensor.get()},
                              {output.get()}));
    ASSERT_EQ(run.run(), kNoError);
    const std::vector<int> strides = logicalStrides(shape);
    for (int i = 0; i < 24; ++i) {
      int source = 0;
      for (int d = 0; d < 3; ++d) {
        const int c = i / strides[d] % shape[d];
        // Only the coordinate on the reversed axis is mirrored. With strides {12, 4, 1} and axis
        // 2, element 5 has coordinates (0, 1, 1) and reads 0 + 4 + (3 - 1) = 6.
        source += (d == axis ? shape[d] - 1 - c : c) * strides[d];
      }
      ASSERT_EQ(output->host<float>()[i], static_cast<float>(source)) << axis << " " << i;
    }
  }
  {
    Decomposition run(cpu);
    auto input = countingTensor({2, 3}, DataFormat_NCHW);
    auto output = shapedTensor({2, 3}, DataFormat_NCHW);
    // The tensor has rank 2, so 2 is the first axis past its end.
    auto axis = intTensor({2});
    EXPECT_FALSE(
        run.decompose(makeOp(OpType_Reverse).get(), {input.get(), axis.get()}, {output.get()}));
    auto missing = shapedTensor({1}, DataFormat_NCHW, ElementType::of<int32_t>());
    EXPECT_FALSE(
        run.decompose(makeOp(OpType_Reverse).get(), {input.get(), missing.get()}, {output.get()}));
  }
  // Batch on dimension 2, sequence on dimension 0, of a [4, 2, 3, 2] tensor.
  ReverseSequenceParamT param;
  param.batchDim = 2;
  param.seqDim = 0;
  const OpBuffer reverseSequence = makeOp(OpType_ReverseSequence, param);
  const std::vector<int> shape = {4, 2, 3, 2};
  // One length for each of the 3 indices of the batch dimension, in the range 1 to 4 that the
  // sequence dimension allows.
  const std::vector<int> lengths = {4, 1, 3};
  {
    Decomposition run(cpu);
    auto input = countingTensor(shape, DataFormat_NCHW);
    auto length = intTensor(lengths);
    auto output = shapedTensor(shape, DataFormat_NCHW);
    ASSERT_TRUE(run.decompose(reverseSequence.get(), {input.get(), length.get()}, {output.get()}));
    ASSERT_EQ(run.run(), kNoError);
    const std::vector<int> strides = logicalStrides(shape);
    for (int i = 0; i < 48; ++i) {
      const int s = i / strides[0], b = i / strides[2] % 3;
      // The first lengths[b] steps are mirrored and later ones stay where they are. For b = 2 the
      // length is 3, so steps 0, 1, 2 read 2, 1, 0 and step 3 reads itself. Element 4 has s = 0
      // and b = 2, and so reads 4 + 2 * 12 = 28.
      const int from = s < lengths[b] ? lengths[b] - 1 - s : s;
      ASSERT_EQ(output->host<float>()[i], static_cast<float>(i + (from - s) * strides[0])) << i;
    }
  }
  // A length of 0, a length beyond the 4 steps, and two lengths for three batch indices.
  for (const auto& bad :
       {std::vector<int>{4, 0, 3}, std::vector<int>{4, 5, 3}, std::vector<int>{4, 1}}) {
    Decomposition run(cpu);
    auto input = countingTensor(shape, DataFormat_NCHW);
    auto length = intTensor(bad);
    auto output = shapedTensor(shape, DataFormat_NCHW);
    EXPECT_FALSE(run.decompose(reverseSequence.get(), {input.get(), length.get()}, {output.get()}));
  }
}

}  // namespace
}  // namespace Tavro::test
