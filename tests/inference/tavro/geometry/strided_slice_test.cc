// StridedSlice decomposed on tensors and run on the CPU backend: masks, negative steps and
// random slices against an independent index formula; malformed slices refused.
#include "inference/tavro/shape/strided_slice.h"

#include "inference/tavro/geometry/geometry_test_support.h"

namespace Tavro::test {
namespace {

OpBuffer sliceOp(const StridedSliceMasks& masks) {
  StridedSliceParamT param;
  param.beginMask = masks.begin;
  param.endMask = masks.end;
  param.ellipsisMask = masks.ellipsis;
  param.newAxisMask = masks.newAxis;
  param.shrinkAxisMask = masks.shrinkAxis;
  return makeOp(OpType_StridedSlice, param);
}

// Runs the slice on a counting input; the output's values, or nothing when it is refused.
std::optional<std::vector<float>> slice(CpuFixture& cpu, const std::vector<int>& shape,
                                        const std::vector<int>& begin, const std::vector<int>& end,
                                        const std::vector<int>& strides,
                                        const StridedSliceMasks& masks) {
  std::vector<StridedSliceAxis> axes;
  if (!resolveStridedSlice(shape, begin, end, strides, masks, &axes)) return std::nullopt;
  Decomposition run(cpu);
  auto input = countingTensor(shape, DataFormat_NCHW);
  auto b = intTensor(begin);
  auto e = intTensor(end);
  auto s = intTensor(strides);
  std::vector<int> outShape = stridedSliceExtents(axes);
  auto output = shapedTensor(outShape, DataFormat_NCHW);
  const OpBuffer op = sliceOp(masks);
  if (!run.decompose(op.get(), {input.get(), b.get(), e.get(), s.get()}, {output.get()})) {
    return std::nullopt;
  }
  // The pipeline runs nothing for an empty output.
  const int count = TensorUtils::elementCount(output.get());
  if (count == 0) return std::vector<float>{};
  if (run.run() != kNoError) return std::nullopt;
  return std::vector<float>(output->host<float>(), output->host<float>() + count);
}

TEST(StridedSliceGeometry, OneAxisCases) {
  CpuFixture cpu(1);
  struct Case {
    int begin, end, stride;
    StridedSliceMasks masks;
    std::vector<float> expected;
  };
  const std::vector<Case> cases = {
      {-1, 0, 1, {0, 1}, {4}},
      {-5, 0, 1, {0, 1}, {0, 1, 2, 3, 4}},
      // A begin before the first element wraps around the axis, in both directions.
      {-6, 0, 1, {0, 1}, {4}},
      {-7, 5, 1, {}, {3, 4}},
      {-6, 0, -1, {0, 1}, {4, 3, 2, 1, 0}},
      {-9, 0, 1, {0, 0, 0, 0, 1}, {1}},
      {4, -6, -1, {}, {4, 3, 2, 1, 0}},
      // A begin at or past the extent starts at the last element when stepping back.
      {5, 1, -1, {}, {4, 3, 2}},
      {9, -9, -2, {}, {4, 2, 0}},
      // The masks mean the whole axis, backwards too.
      {2, 2, -1, {1, 1}, {4, 3, 2, 1, 0}},
      {2, 2, -2, {1, 1}, {4, 2, 0}},
      {0, 0, 2, {1, 1}, {0, 2, 4}},
      // Empty ranges keep nothing, whatever the step.
      {3, 3, 2, {}, {}},
      {3, 1, 2, {}, {}},
      {1, 3, -1, {}, {}},
      // Shrink keeps the element at begin.
      {-2, 0, 1, {0, 0, 0, 0, 1}, {3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.begin << ":" << c.end << ":" << c.stride);
    const auto values = slice(cpu, {5}, {c.begin}, {c.end}, {c.stride}, c.masks);
    ASSERT_TRUE(values.has_value());
    EXPECT_EQ(*values, c.expected);
  }
}

TEST(StridedSliceGeometry, EllipsisAndNewAxes) {
  CpuFixture cpu(1);
  // [2, 3, 4]: ellipsis then 1:3 on the last axis.
  auto values = slice(cpu, {2, 3, 4}, {0, 1}, {0, 3}, {1, 1}, {0, 0, 1, 0, 0});
  ASSERT_TRUE(values.has_value());
  std::vector<float> expected;
  for (int i = 0; i < 6; ++i) {
    for (int x = 1; x < 3; ++x) expected.push_back(static_cast<float>(i * 4 + x));
  }
  EXPECT_EQ(*values, expected);
  // An ellipsis bit past the last entry: leading dimensions full, entries on the trailing ones.
  values = slice(cpu, {2, 3, 4}, {1}, {3}, {1}, {0, 0, 4, 0, 0});
  ASSERT_TRUE(values.has_value());
  EXPECT_EQ(*values, expected);
  // A new axis consumes no dimension: the next entry still applies to dimension 0.
  values = slice(cpu, {3, 2}, {0, 1}, {0, 3}, {1, 1}, {0, 0, 0, 1, 0});
  ASSERT_TRUE(values.has_value());
  EXPECT_EQ(*values, (std::vector<float>{2, 3, 4, 5}));
}

// Random slices of ranks 1 to 6 with steps of both signs, against a formula written from the
// definition for begins and ends inside [-extent, extent].
TEST(StridedSliceGeometry, RandomSlicesAgainstTheIndexFormula) {
  CpuFixture cpu(2);
  uint32_t state = 777;
  auto next = [&state](int bound) {
    state = state * 1664525u + 1013904223u;
    return static_cast<int>((state >> 8) % static_cast<uint32_t>(bound));
  };
  for (int trial = 0; trial < 80; ++trial) {
    const int rank = 1 + trial % 6;
    std::vector<int> shape(rank), begin(rank), end(rank), strides(rank);
    for (int d = 0; d < rank; ++d) {
      shape[d] = 1 + next(4);
      begin[d] = next(2 * shape[d] + 1) - shape[d];
      end[d] = next(2 * shape[d] + 1) - shape[d];
      strides[d] = (next(3) + 1) * (next(2) == 0 ? -1 : 1);
    }
    SCOPED_TRACE(testing::Message() << "trial " << trial);
    // Per dimension the kept indices: begin and end made non-negative, then stepped.
    std::vector<std::vector<int>> kept(rank);
    for (int d = 0; d < rank; ++d) {
      const int e = shape[d];
      int b = begin[d] < 0 ? begin[d] + e : begin[d];
      int s = end[d] < 0 ? end[d] + e : end[d];
      if (strides[d] < 0) b = std::min(b, e - 1);
      for (int i = b; strides[d] > 0 ? i < s : i > s; i += strides[d]) kept[d].push_back(i);
    }
    std::vector<float> expected;
    std::vector<int> index(rank, 0);
    const std::vector<int> inStrides = logicalStrides(shape);
    bool empty = false;
    for (const auto& list : kept) empty = empty || list.empty();
    while (!empty) {
      int source = 0;
      for (int d = 0; d < rank; ++d) source += kept[d][index[d]] * inStrides[d];
      expected.push_back(static_cast<float>(source));
      int d = rank - 1;
      while (d >= 0 && ++index[d] == static_cast<int>(kept[d].size())) index[d--] = 0;
      if (d < 0) break;
    }
    const auto values = slice(cpu, shape, begin, end, strides, {});
    ASSERT_TRUE(values.has_value());
    ASSERT_EQ(*values, expected);
  }
}

TEST(StridedSliceGeometry, MalformedSlicesFail) {
  CpuFixture cpu(1);
  // A stride of 0, two ellipsis bits, more entries than dimensions.
  EXPECT_FALSE(slice(cpu, {5}, {0}, {5}, {0}, {}).has_value());
  EXPECT_FALSE(slice(cpu, {2, 3}, {0, 0}, {1, 1}, {1, 1}, {0, 0, 3, 0, 0}).has_value());
  EXPECT_FALSE(slice(cpu, {5}, {0, 0}, {1, 1}, {1, 1}, {}).has_value());
  // An output shape that does not hold the slice, and begins without host memory.
  Decomposition run(cpu);
  auto input = countingTensor({5}, DataFormat_NCHW);
  auto b = intTensor({0});
  auto e = intTensor({3});
  auto s = intTensor({1});
  auto wrong = shapedTensor({4}, DataFormat_NCHW);
  const OpBuffer op = sliceOp({});
  EXPECT_FALSE(run.decompose(op.get(), {input.get(), b.get(), e.get(), s.get()}, {wrong.get()}));
  auto missing = shapedTensor({1}, DataFormat_NCHW, ElementType::of<int32_t>());
  auto right = shapedTensor({3}, DataFormat_NCHW);
  EXPECT_FALSE(
      run.decompose(op.get(), {input.get(), missing.get(), e.get(), s.get()}, {right.get()}));
}

}  // namespace
}  // namespace Tavro::test
