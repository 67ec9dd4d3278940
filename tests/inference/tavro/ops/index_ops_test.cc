// Index and sequence operators through real sessions against brute-force loops.
#include <algorithm>
#include <numeric>

#include "inference/tavro/ops/session_runner.h"

namespace Tavro::test {
namespace {

// Larger values first, equal values by position.
std::vector<int> bruteTopK(const std::vector<float>& row, int k) {
  // Positions are sorted, not values. They start in ascending order and the sort is stable, so
  // equal values stay in that order; a plain std::sort would leave ties open.
  std::vector<int> order(row.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return row[a] > row[b]; });
  // A k beyond the row's length yields the whole row.
  order.resize(std::min<size_t>(order.size(), static_cast<size_t>(k)));
  return order;
}

TEST(IndexOps, TopKV2SelectsTheLargestOfEveryRow) {
  const int rows = 3, length = 7;
  std::vector<float> x = seededValues(rows * length, 21);
  // At seven values to a row, elements 9, 11 and 12 are columns 2, 4 and 5 of row 1.
  x[9] = x[11] = x[12] = 0.99f;  // ties in row 1 keep the earlier position first
  // k equal to the row length asks for a full sort of each row.
  for (const int k : {1, 2, 3, 7}) {
    SCOPED_TRACE(k);
    ModelBuilder b;
    const int in = b.input("x", {rows, length});
    const int kk = b.constantInt("k", {}, {k});
    // The operator has two outputs: the values, read as "top", and their positions, read as
    // "top:1".
    const std::vector<int> top = b.op(OpType_TopKV2, "top", {in, kk}, {}, 2);
    b.markOutput(top[0]);
    b.markOutput(top[1]);
    SessionRunner net(b);
    ASSERT_TRUE(net.ready());
    ASSERT_EQ(net.run({{"x", {rows, length}, x}}), kNoError);
    const std::vector<float> values = net.read<float>("top");
    const std::vector<int32_t> indices = net.read<int32_t>("top:1");
    ASSERT_EQ(values.size(), static_cast<size_t>(rows * k));
    for (int r = 0; r < rows; ++r) {
      const std::vector<float> row(x.begin() + r * length, x.begin() + (r + 1) * length);
      const std::vector<int> expected = bruteTopK(row, k);
      for (int m = 0; m < k; ++m) {
        // Positions count from the start of their own row, not of the whole tensor, so they index
        // row directly.
        EXPECT_EQ(indices[r * k + m], expected[m]) << r << "," << m;
        EXPECT_EQ(values[r * k + m], row[expected[m]]);
      }
    }
  }
}

// Bytes go through both by their own type: TopKV2 orders them unsigned, ScatterNd adds them
// wrapping around.
TEST(IndexOps, TopKV2AndScatterNdTakeBytes) {
  {
    ModelBuilder b;
    const int in = b.input("x", {2, 4}, DataFormat_NCHW, DataType_UINT8);
    const int kk = b.constantInt("k", {}, {2});
    const std::vector<int> top = b.op(OpType_TopKV2, "top", {in, kk}, {}, 2);
    b.markOutput(top[0]);
    b.markOutput(top[1]);
    SessionRunner net(b);
    ASSERT_TRUE(net.ready());
    ASSERT_EQ(net.run({{"x", {2, 4}, std::vector<uint8_t>{3, 250, 7, 250, 0, 1, 200, 9}}}),
              kNoError);
    // Read as signed bytes, 250 would be -6 and fall behind 3 and 7. The two 250s also tie, so
    // column 1 comes before column 3.
    EXPECT_EQ(net.read<uint8_t>("top"), (std::vector<uint8_t>{250, 250, 200, 9}));
    EXPECT_EQ(net.read<int32_t>("top:1"), (std::vector<int32_t>{1, 3, 2, 3}));
  }
  {
    ModelBuilder b;
    const int indices = b.input("i", {3, 1}, DataFormat_NCHW, DataType_INT32);
    const int values = b.input("u", {3}, DataFormat_NCHW, DataType_UINT8);
    const int shape = b.constantInt("s", {1}, {2});
    b.markOutput(b.op1(OpType_ScatterNd, "out", {indices, values, shape}));
    SessionRunner net(b);
    ASSERT_TRUE(net.ready());
    ASSERT_EQ(net.run({{"i", {3, 1}, std::vector<int32_t>{1, 1, 0}},
                       {"u", {3}, std::vector<uint8_t>{200, 100, 5}}}),
              kNoError);
    // Index 1 is hit twice: 200 + 100 is 300, which wraps to 44 in a byte.
    EXPECT_EQ(net.read<uint8_t>("out"), (std::vector<uint8_t>{5, 44}));
  }
}

TEST(IndexOps, UniqueAndSetDiffKeepFirstAppearances) {
  ModelBuilder b;
  const int x = b.constantInt("x", {7}, {4, 2, 4, 9, 2, -1, 9});
  const int y = b.constantInt("y", {2}, {2, 7});
  const std::vector<int> unique = b.op(OpType_Unique, "u", {x}, {}, 2);
  b.markOutput(unique[0]);
  b.markOutput(unique[1]);
  b.markOutput(b.op1(OpType_SetDiff1D, "d", {x, y}));
  SessionRunner net(b);
  ASSERT_TRUE(net.ready());
  ASSERT_EQ(net.run({}), kNoError);
  EXPECT_EQ(net.read<int32_t>("u"), (std::vector<int32_t>{4, 2, 9, -1}));
  // The second output gives, for each input element, its position in the first: both 4s map to 0,
  // both 9s to 2.
  EXPECT_EQ(net.read<int32_t>("u:1"), (std::vector<int32_t>{0, 1, 0, 2, 1, 3, 2}));
  // SetDiff1D drops what y contains but does not remove duplicates, so 4 and 9 appear twice. The 7
  // in y matches nothing and has no effect.
  EXPECT_EQ(net.read<int32_t>("d"), (std::vector<int32_t>{4, 4, 9, -1, 9}));
  // The output length depends on the values: seven elements less the two 2s.
  EXPECT_EQ(net.shape("d"), (std::vector<int>{5}));
}

TEST(IndexOps, ScatterNdAccumulatesSlicesAndSkipsTuplesOutsideTheOutput) {
  // The first case has both kinds of trouble in one tensor: index 1 twice, whose updates must add
  // up, and 3 and -1, which lie outside an output of three. The later ones vary the tuple depth
  // and the way the updates are shaped.
  const struct {
    std::vector<int> indexShape;
    std::vector<int32_t> indices;
    std::vector<int> updateShape;
    std::vector<int> outShape;
  } cases[] = {
      {{4, 1}, {1, 1, 3, -1}, {4}, {3}},
      {{3, 2}, {0, 1, 2, 0, 0, 1}, {3, 1, 4}, {3, 2, 4}},
      {{2, 1}, {2, 0}, {2, 2, 4}, {3, 2, 4}},
      {{2, 2}, {1, 5, 0, 0}, {2, 1}, {2, 3}},
      // Updates shaped as the indices' leading extents and the output's extents past the depth.
      {{3, 2}, {0, 1, 2, 0, 0, 1}, {3, 4}, {3, 2, 4}},
      {{2, 2}, {1, 2, 0, 0}, {2}, {2, 3}},
      {{2, 2, 1}, {2, 0, 1, 2}, {2, 2, 3}, {3, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.indices));
    int updates = 1;
    for (int e : c.updateShape) updates *= e;
    const std::vector<float> u = seededValues(updates, 5);
    ModelBuilder b;
    const int indices = b.input("i", c.indexShape, DataFormat_NCHW, DataType_INT32);
    const int values = b.input("u", c.updateShape);
    const int shape = b.constantInt("s", {static_cast<int>(c.outShape.size())}, c.outShape);
    b.markOutput(b.op1(OpType_ScatterNd, "out", {indices, values, shape}));
    SessionRunner net(b);
    ASSERT_TRUE(net.ready());
    ASSERT_EQ(net.run({{"i", c.indexShape, c.indices}, {"u", c.updateShape, u}}), kNoError);
    // Naive: each in-range tuple adds its slice at the row-major offset of its leading extents.
    const int depth = c.indexShape.back();
    // The last extent of the indices is the number of coordinates per tuple, and the extents
    // before it only arrange the tuples: {2, 2, 1} holds four tuples of one coordinate.
    const int tuples = static_cast<int>(c.indices.size()) / depth;
    int total = 1;
    for (int e : c.outShape) total *= e;
    // The slice length comes from the element count, not from the updates' shape, so {3, 1, 4} and
    // {3, 4} both give slices of four for three tuples.
    const int slice = updates / tuples;
    std::vector<float> expected(total, 0.0f);
    for (int t = 0; t < tuples; ++t) {
      int offset = 0;
      bool inside = true;
      for (int j = 0; j < depth; ++j) {
        const int v = c.indices[t * depth + j];
        inside = inside && v >= 0 && v < c.outShape[j];
        int stride = 1;
        for (size_t a = j + 1; a < c.outShape.size(); ++a) stride *= c.outShape[a];
        // For the tuple (2, 0) in an output of {3, 2, 4} the strides are 8 and 4, so its slice
        // fills elements 16 to 19. The sum also runs for tuples outside the output, but it is not
        // used then.
        offset += v * stride;
      }
      // One coordinate out of range drops the whole slice. Each coordinate is checked by itself,
      // because a bad one could still give an offset inside the output, in another row.
      if (!inside) continue;
      for (int s = 0; s < slice; ++s) expected[offset + s] += u[t * slice + s];
    }
    // Exact equality holds because no element receives more than two updates, so the order of
    // adding cannot change the rounding.
    EXPECT_EQ(net.read<float>("out"), expected);
  }
}

// Both indices are valid rows of the output, so this is not the skipping case above: the slice
// length is what does not fit, and the run must report it.
TEST(IndexOps, ScatterNdRefusesSlicesThatPassTheOutputsEnd) {
  // Slices of 8 into rows of 2: index 4 would write 8 values from element 8 of 10.
  ModelBuilder b;
  const int indices = b.input("i", {2, 1}, DataFormat_NCHW, DataType_INT32);
  const int values = b.input("u", {2, 8});
  const int shape = b.constantInt("s", {2}, {5, 2});
  b.markOutput(b.op1(OpType_ScatterNd, "out", {indices, values, shape}));
  SessionRunner net(b);
  ASSERT_TRUE(net.ready());
  const ErrorCode code = net.run(
      {{"i", {2, 1}, std::vector<int32_t>{0, 4}}, {"u", {2, 8}, std::vector<float>(16, 1.0f)}});
  // SessionRunner::run gives kComputeSizeError when the resize fails, so this code means that the
  // shapes passed planning and the refusal came later.
  EXPECT_EQ(code, kInvalidValue);
}

TEST(IndexOps, UnravelIndexGivesCoordinatesAndRefusesAnEmptyDimension) {
  {
    ModelBuilder b;
    const int flat = b.input("f", {3}, DataFormat_NCHW, DataType_INT32);
    const int dims = b.constantInt("d", {3}, {2, 3, 4});
    b.markOutput(b.op1(OpType_UnravelIndex, "c", {flat, dims}));
    SessionRunner net(b);
    ASSERT_TRUE(net.ready());
    ASSERT_EQ(net.run({{"f", {3}, std::vector<int32_t>{5, 23, 13}}}), kNoError);
    // The result has one row per dimension and one column per index. With strides 12, 4 and 1, 5
    // becomes (0, 1, 1), 23 becomes (1, 2, 3) and 13 becomes (1, 0, 1), read down the columns.
    EXPECT_EQ(net.read<int32_t>("c"), (std::vector<int32_t>{0, 1, 1, 1, 2, 0, 1, 3, 1}));
  }
  {
    ModelBuilder b;
    const int flat = b.input("f", {2}, DataFormat_NCHW, DataType_INT32);
    const int dims = b.constantInt("d", {2}, {0, 4});
    b.markOutput(b.op1(OpType_UnravelIndex, "c", {flat, dims}));
    SessionRunner net(b);
    ASSERT_TRUE(net.ready());
    // Any error will do, so the test does not fix whether planning or execution refuses the zero
    // extent.
    EXPECT_NE(net.run({{"f", {2}, std::vector<int32_t>{5, 7}}}), kNoError);
  }
}

TEST(IndexOps, OneHotExpandsAlongItsAxis) {
  // With a depth of 3, the indices 5 and -1 match no position, so their vectors hold only the off
  // value.
  const std::vector<int32_t> idx = {0, 2, 5, -1, 1, 1};
  for (const int axis : {-1, 0, 1}) {
    SCOPED_TRACE(axis);
    ModelBuilder b;
    const int indices = b.input("i", {2, 3}, DataFormat_NCHW, DataType_INT32);
    const int depth = b.constantInt("depth", {}, {3});
    const int on = b.constant("on", {}, {2.5f});
    const int off = b.constant("off", {}, {-1.0f});
    OneHotParamT p;
    p.axis = axis;
    b.markOutput(b.op1(OpType_OneHot, "h", {indices, depth, on, off}, param(p)));
    SessionRunner net(b);
    ASSERT_TRUE(net.ready());
    ASSERT_EQ(net.run({{"i", {2, 3}, idx}}), kNoError);
    // The output has one axis more than the 2x3 indices, so -1 means axis 2, the last of three.
    const int a = axis < 0 ? 2 : axis;
    // outer is the product of the index extents before the new axis, inner that of those after it:
    // 1 and 6 for axis 0, 2 and 3 for axis 1, 6 and 1 for axis 2.
    const int outer = a == 0 ? 1 : (a == 1 ? 2 : 6);
    const int inner = 6 / outer;
    std::vector<float> expected;
    for (int o = 0; o < outer; ++o) {
      // Running the depth loop between outer and inner produces the elements in row-major order.
      // For axis 1 the first three test 0, 2, 5 against 0 and give 2.5, -1, -1.
      for (int d = 0; d < 3; ++d) {
        for (int i = 0; i < inner; ++i) expected.push_back(idx[o * inner + i] == d ? 2.5f : -1.0f);
      }
    }
    EXPECT_EQ(net.read<float>("h"), expected);
  }
}

}  // namespace
}  // namespace Tavro::test
