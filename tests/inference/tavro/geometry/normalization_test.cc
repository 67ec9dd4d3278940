// Normalize, LRN and CosineSimilarity decomposed on tensors and run on the CPU backend against
// naive double-precision loops.
#include <cmath>
#include <random>

#include "inference/tavro/cpu/float_ops_test_support.h"
#include "inference/tavro/geometry/geometry_test_support.h"

namespace Tavro::test {
namespace {

// Builds one op at a time, lets a Decomposition turn it into work for the CPU backend and compares
// the result with a reference summed in double. A test makes the op and its tensors first, calls
// decompose with an output of the expected shape, and calls run once decompose has succeeded.
// Refusal cases stop at decompose and expect false. Where the layout varies, the references read
// through positionIn, so one loop serves both planar and packed channels.
OpBuffer normalizeOp(bool across, float eps, std::vector<float> scales) {
  NormalizeParamT param;
  param.acrossSpatial = across ? 1 : 0;
  param.eps = eps;
  param.scales = std::move(scales);
  return makeOp(OpType_Normalize, param);
}

// Region 0 averages squares over neighbouring channels, region 1 over a square spatial window
// inside one channel, as the reference loop below reads them.
OpBuffer lrnOp(int region, int size, float alpha, float beta) {
  LrnParamT param;
  param.regionType = region;
  param.localSize = size;
  param.alpha = alpha;
  param.beta = beta;
  return makeOp(OpType_LRN, param);
}

TEST(NormalizeGeometry, DividesByTheNormAndScalesPerChannel) {
  CpuFixture cpu(2);
  for (const DataFormat format : {DataFormat_NCHW, DataFormat_NC4HW4}) {
    for (const bool across : {false, true}) {
      SCOPED_TRACE(testing::Message() << "format " << int(format) << " across " << across);
      // Five channels leave the second block of four partly filled in NC4HW4, so padding lanes
      // that leaked into the norm would show up here.
      const int n = 2, c = 5, s = 6;
      auto x = randomTensor({n, c, 2, 3}, format, -2, 2, 4);
      // One factor per channel. No two are equal, so a mixed-up channel order changes the result,
      // and the negative one checks that the sign is kept.
      const std::vector<float> scales = {0.5f, 1.0f, 1.5f, -2.0f, 3.0f};
      const OpBuffer op = normalizeOp(across, 1e-3f, scales);
      auto y = shapedTensor({n, c, 2, 3}, format);
      Decomposition run(cpu);
      ASSERT_TRUE(run.decompose(op.get(), {x.get()}, {y.get()}));
      ASSERT_EQ(run.run(), kNoError);
      for (int b = 0; b < n; ++b) {
        for (int p = 0; p < s; ++p) {
          double sum = 0;
          for (int k = 0; k < c; ++k) {
            for (int q = 0; q < s; ++q) {
              // Without across, the norm covers the 5 channels at position p. With it, all 30
              // values of the batch entry go in and the sum is the same for each p.
              if (!across && q != p) continue;
              const double v = x->host<float>()[positionIn(format, b, k, q, n, c, s)];
              sum += v * v;
            }
          }
          for (int k = 0; k < c; ++k) {
            const size_t i = positionIn(format, b, k, p, n, c, s);
            // eps is added under the root, so a sum of 0 divides by sqrt(0.001), about 0.032, and
            // not by 0.
            ASSERT_NEAR(y->host<float>()[i],
                        x->host<float>()[i] * scales[k] / std::sqrt(sum + 1e-3), 1e-5);
          }
        }
      }
    }
  }
  // Fewer scales than channels are refused.
  auto x = randomTensor({1, 3, 2, 2}, DataFormat_NCHW, -1, 1, 1);
  auto y = shapedTensor({1, 3, 2, 2}, DataFormat_NCHW);
  const OpBuffer op = normalizeOp(false, 0, {1.0f});
  Decomposition run(cpu);
  EXPECT_FALSE(run.decompose(op.get(), {x.get()}, {y.get()}));
}

TEST(LRNGeometry, AcrossAndWithinChannelsAgainstANaiveLoop) {
  CpuFixture cpu(2);
  const int n = 2, c = 6, h = 4, w = 5;
  for (const DataFormat format : {DataFormat_NCHW, DataFormat_NC4HW4}) {
    for (const int region : {0, 1}) {
      for (const int size : {3, 4}) {
        SCOPED_TRACE(testing::Message()
                     << "format " << int(format) << " region " << region << " size " << size);
        auto x = randomTensor({n, c, h, w}, format, -2, 2, 6);
        const float alpha = 0.7f, beta = 0.75f;
        const OpBuffer op = lrnOp(region, size, alpha, beta);
        auto y = shapedTensor({n, c, h, w}, format);
        Decomposition run(cpu);
        ASSERT_TRUE(run.decompose(op.get(), {x.get()}, {y.get()}));
        ASSERT_EQ(run.run(), kNoError);
        // An even size gives a lopsided window: with size 4, p is 2 and the window runs from 2
        // before the element to 1 after it. Size 3 reaches 1 to both sides.
        const int p = size / 2;
        const auto at = [&](int b, int k, int yy, int xx) -> double {
          // Neighbours outside the tensor count as 0 while the divisor stays whole: at channel 0
          // with size 3, two real squares are still divided by 3.
          if (k < 0 || k >= c || yy < 0 || yy >= h || xx < 0 || xx >= w) return 0;
          return x->host<float>()[positionIn(format, b, k, yy * w + xx, n, c, h * w)];
        };
        for (int b = 0; b < n; ++b) {
          for (int k = 0; k < c; ++k) {
            for (int yy = 0; yy < h; ++yy) {
              for (int xx = 0; xx < w; ++xx) {
                double sum = 0;
                if (region == 0) {
                  for (int j = 0; j < size; ++j) sum += std::pow(at(b, k - p + j, yy, xx), 2);
                  sum /= size;
                } else {
                  for (int i = 0; i < size; ++i) {
                    for (int j = 0; j < size; ++j)
                      sum += std::pow(at(b, k, yy - p + i, xx - p + j), 2);
                  }
                  sum /= size * size;
                }
                // alpha scales the mean of the squares, not their sum. The base is at least 1, so
                // the negative power stays finite.
                const double expected = at(b, k, yy, xx) * std::pow(1 + alpha * sum, -beta);
                ASSERT_NEAR(y->host<float>()[positionIn(format, b, k, yy * w + xx, n, c, h * w)],
                            expected, 1e-4);
              }
            }
          }
        }
      }
    }
  }
  auto x = randomTensor({1, 3, 2, 2}, DataFormat_NCHW, -1, 1, 1);
  auto y = shapedTensor({1, 3, 2, 2}, DataFormat_NCHW);
  // A localSize of 0 would leave an empty window and a mean over no terms, so decompose has to
  // refuse it.
  const OpBuffer op = lrnOp(0, 0, 1, 1);
  Decomposition run(cpu);
  EXPECT_FALSE(run.decompose(op.get(), {x.get()}, {y.get()}));
}

TEST(CosineSimilarityGeometry, AlongEachAxis) {
  CpuFixture cpu(2);
  const std::vector<int> shape = {2, 3, 4};
  for (int axis = 0; axis < 3; ++axis) {
    SCOPED_TRACE(axis);
    auto a = randomTensor(shape, DataFormat_NCHW, -1, 1, 1);
    auto b = randomTensor(shape, DataFormat_NCHW, -1, 1, 2);
    // One all-zero line gives 0, not a division by zero.
    for (int i = 0; i < 4; ++i) {
      if (axis == 2) a->host<float>()[i] = b->host<float>()[i] = 0;
    }
    auto axisTensor = hostTensor({1}, DataFormat_NCHW, ElementType::of<int32_t>());
    axisTensor->host<int32_t>()[0] = axis;
    std::vector<int> outShape = shape;
    // The reduced axis disappears from the output: axis 1 of [2, 3, 4] leaves [2, 4].
    outShape.erase(outShape.begin() + axis);
    auto y = shapedTensor(outShape, DataFormat_NCHW);
    const OpBuffer op = makeOp(OpType_CosineSimilarity);
    Decomposition run(cpu);
    ASSERT_TRUE(run.decompose(op.get(), {a.get(), b.get(), axisTensor.get()}, {y.get()}));
    ASSERT_EQ(run.run(), kNoError);
    const std::vector<int> strides = logicalStrides(shape);
    // The shape is seen as outside x axis x inside; for axis 1 that is 2 x 3 x 4.
    int outside = 1, inside = 1;
    for (int i = 0; i < axis; ++i) outside *= shape[i];
    for (int i = axis + 1; i < 3; ++i) inside *= shape[i];
    for (int o = 0; o < outside; ++o) {
      for (int i = 0; i < inside; ++i) {
        double ab = 0, aa = 0, bb = 0;
        for (int k = 0; k < shape[axis]; ++k) {
          // For axis 1, o = 1, k = 2 and i = 3 give (1 * 3 + 2) * 4 + 3 = 23, the last of the 24
          // elements.
          const int at = (o * shape[axis] + k) * inside + i;
          ab += double(a->host<float>()[at]) * b->host<float>()[at];
          aa += double(a->host<float>()[at]) * a->host<float>()[at];
          bb += double(b->host<float>()[at]) * b->host<float>()[at];
        }
        // The small constant is added to the product of both squared norms, so the zeroed line
        // gives 0 / 0.0001 = 0.
        ASSERT_NEAR(y->host<float>()[o * inside + i], ab / std::sqrt(aa * bb + 1e-8), 1e-5);
      }
    }
  }
  auto a = randomTensor(shape, DataFormat_NCHW, -1, 1, 1);
  // This is the shape that axis 2 would give, so an axis of -1 counted from the end would fit it;
  // the test fixes that -1 is refused instead.
  auto y = shapedTensor({2, 3}, DataFormat_NCHW);
  for (const int axis : {3, -1}) {
    auto axisTensor = hostTensor({1}, DataFormat_NCHW, ElementType::of<int32_t>());
    axisTensor->host<int32_t>()[0] = axis;
    const OpBuffer op = makeOp(OpType_CosineSimilarity);
    Decomposition run(cpu);
    EXPECT_FALSE(run.decompose(op.get(), {a.get(), a.get(), axisTensor.get()}, {y.get()}));
  }
}

}  // namespace
}  // namespace Tavro::test
