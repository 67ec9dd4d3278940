// Normalisations, reductions and index operators against loops written from their definitions.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <utility>

#include "inference/tavro/backend/cpu/cpu_float_ops.h"
#include "inference/tavro/cpu/cpu_test_support.h"
#include "inference/tavro/cpu/float_ops_test_support.h"

namespace Tavro::test {
namespace {

// Runs normalisation, reduction and index operators through the CPU backend and compares their
// outputs with double-precision loops, sorted rows or short hand-written tables. A test builds a
// CpuFixture with a thread count, fills host tensors, wraps a parameter struct with makeOp and
// passes inputs and outputs to runOp, whose error code is checked before output values are read.
// Packed tensors are addressed through positionIn or forEachElement, planar ones by row-major
// arithmetic written out in the test. The refusal tests look at the error code alone, so their
// tensors need no contents. No state passes from one test to another.
const ElementType kI32 = ElementType::of<int32_t>();

// Per (image, channel) mean and variance over the plane, in double.
void naiveMoments(const Tensor* x, int batch, int channels, int area, std::vector<double>& mean,
                  std::vector<double>& variance) {
  // assign both sizes and clears the vectors, so a caller may pass used ones. The entry of image n
  // and channel c is n * channels + c: with 5 channels, image 1 channel 2 is entry 7.
  mean.assign(static_cast<size_t>(batch * channels), 0.0);
  variance.assign(mean.size(), 0.0);
  // The layout comes from the tensor itself, so positionIn finds logical position s of the plane
  // whatever order the memory is in.
  const DataFormat format = TensorUtils::getDescription(x)->format;
  for (int n = 0; n < batch; ++n) {
    for (int c = 0; c < channels; ++c) {
      double sum = 0, squares = 0;
      for (int s = 0; s < area; ++s)
        sum += x->host<float>()[positionIn(format, n, c, s, batch, channels, area)];
      // The mean must be complete before the second pass, which sums squared distances from it.
      // Both divide by area, not area - 1: a plane of 1 and 3 has mean 2 and variance 1.
      const double m = sum / area;
      for (int s = 0; s < area; ++s) {
        const double d = x->host<float>()[positionIn(format, n, c, s, batch, channels, area)] - m;
        squares += d * d;
      }
      mean[n * channels + c] = m;
      variance[n * channels + c] = squares / area;
    }
  }
}

// Moments feeding InstanceNorm, both on packed tensors of every batch and channel count: each
// image and channel uses its own statistics and factors.
TEST(CpuNormalization, MomentsAndInstanceNormPerImageAndChannel) {
  CpuFixture cpu(4);
  forEachLayout({DataFormat_NC4HW4}, [&](DataFormat format, int batch, int channels) {
    SCOPED_TRACE(testing::Message() << "batch " << batch << " channels " << channels);
    // Must stay the product of the 2 x 3 plane in the shapes below, because naiveMoments takes it
    // as the number of positions to average.
    const int area = 6;
    auto x = randomTensor({batch, channels, 2, 3}, format, -2.0f, 5.0f, batch * 7 + channels);
    auto mean = hostTensor({batch, channels, 1, 1}, format);
    auto variance = hostTensor({batch, channels, 1, 1}, format);
    ASSERT_EQ(runOp(cpu, makeOp(OpType_Moments, MomentsParamT{}), {x.get()},
                    {mean.get(), variance.get()}),
              kNoError);
    std::vector<double> m, v;
    naiveMoments(x.get(), batch, channels, area, m, v);
    for (int n = 0; n < batch; ++n) {
      for (int c = 0; c < channels; ++c) {
        // The moments hold one pixel per channel, so the plane position is 0 and the area passed
        // is 1, not the 6 of the input.
        const size_t p = positionIn(format, n, c, 0, batch, channels, 1);
        ASSERT_NEAR(mean->host<float>()[p], m[n * channels + c], 1e-4);
        ASSERT_NEAR(variance->host<float>()[p], v[n * channels + c], 1e-4);
      }
    }
    BatchNormParamT param;
    param.channels = channels;
    param.epsilon = 0.01f;
    // Slope and bias differ from channel to channel (0.5 and -1 for channel 0, 1.5 and -0.75 for
    // channel 1), so an output computed with another channel's factors misses the tolerance.
    for (int c = 0; c < channels; ++c) {
      param.slopes.push_back(0.5f + c);
      param.biases.push_back(0.25f * c - 1.0f);
    }
    auto out = hostTensor({batch, channels, 2, 3}, format);
    // The operator reads the tensors Moments has just written, so the two must run in this order.
    // The expected values use m and v from the reference loop instead.
    ASSERT_EQ(runOp(cpu, makeOp(OpType_InstanceNorm, param), {x.get(), mean.get(), variance.get()},
                    {out.get()}),
              kNoError);
    forEachElement({batch, channels, 2, 3}, format, [&](int n, int c, int, size_t p) {
      // Epsilon is added to the variance inside the root, and 0.01 must match param.epsilon. With
      // slope 0.5 and variance 0.24, k is 0.5 / sqrt(0.25) = 1.
      const double k = param.slopes[c] / std::sqrt(v[n * channels + c] + 0.01);
      const double expected = (x->host<float>()[p] - m[n * channels + c]) * k + param.biases[c];
      ASSERT_NEAR(out->host<float>()[p], expected, 1e-4);
    });
  });
}

TEST(CpuNormalization, RefusesShortFactorsPlanarTensorsAndSmallOutputs) {
  CpuFixture cpu(2);
  auto x = hostTensor({1, 5, 2, 2}, DataFormat_NC4HW4);
  auto mean = hostTensor({1, 5, 1, 1}, DataFormat_NC4HW4);
  auto out = hostTensor({1, 5, 2, 2}, DataFormat_NC4HW4);
  // Three slopes agree with the three channels declared here, but the input has five; that
  // disagreement has to be refused.
  BatchNormParamT fewChannels;
  fewChannels.channels = 3;
  fewChannels.slopes.assign(3, 1.0f);
  EXPECT_EQ(runOp(cpu, makeOp(OpType_InstanceNorm, fewChannels), {x.get(), mean.get(), mean.get()},
                  {out.get()}),
            kInvalidValue);
  // Now the channel count matches the input and the list is what falls short: two slopes for five
  // channels.
  BatchNormParamT shortList;
  shortList.channels = 5;
  shortList.slopes.assign(2, 1.0f);
  EXPECT_EQ(runOp(cpu, makeOp(OpType_InstanceNorm, shortList), {x.get(), mean.get(), mean.get()},
                  {out.get()}),
            kInvalidValue);
  // An unsupported layout is reported as kNotSupported, while factors that do not fit the tensor
  // give kInvalidValue.
  auto planar = hostTensor({1, 5, 2, 2}, DataFormat_NCHW);
  auto planarMean = hostTensor({1, 5, 1, 1}, DataFormat_NCHW);
  EXPECT_EQ(runOp(cpu, makeOp(OpType_Moments, MomentsParamT{}), {planar.get()},
                  {planarMean.get(), planarMean.get()}),
            kNotSupported);
  // Moments sizes its outputs from the input's channels, not from the outputs' own extents.
  auto smallMean = hostTensor({1, 3, 1, 1}, DataFormat_NC4HW4);
  // The input has nine channels and the outputs have room for three, so results written for each
  // input channel would run past the end of smallMean.
  auto wide = hostTensor({1, 9, 2, 2}, DataFormat_NC4HW4);
  EXPECT_EQ(runOp(cpu, makeOp(OpType_Moments, MomentsParamT{}), {wide.get()},
                  {smallMean.get(), smallMean.get()}),
            kNotSupported);
  // Two scales for five channels are an invalid value on the packed tensor. The same parameters on
  // a planar tensor give kNotSupported, so the layout decides the answer when both are unsuitable.
  ScaleParamT scale;
  scale.scales = {1.0f, 2.0f};
  EXPECT_EQ(runOp(cpu, makeOp(OpType_Scale, scale), {x.get()}, {out.get()}), kInvalidValue);
  EXPECT_EQ(runOp(cpu, makeOp(OpType_Scale, scale), {planar.get()}, {planar.get()}), kNotSupported);
}

// On planes too small to cut and on planes cut into a run of positions a thread.
TEST(CpuNormalization, ScalePerChannelOnPackedTensors) {
  CpuFixture cpu(3);
  for (const auto& [height, width] : {std::pair{3, 2}, std::pair{7, 11}}) {
    forEachLayout({DataFormat_NC4HW4}, [&](DataFormat format, int batch, int channels) {
      SCOPED_TRACE(testing::Message() << "batch " << batch << " channels " << channels << ", "
                                      << height << " x " << width);
      ScaleParamT param;
      for (int c = 0; c < channels; ++c) {
        param.scales.push_back(1.5f - 0.25f * c);
        param.biases.push_back(0.1f * c);
      }
      const std::vector<int> shape = {batch, channels, height, width};
      auto x = randomTensor(shape, format, -3.0f, 3.0f, channels);
      auto out = hostTensor(shape, format);
      ASSERT_EQ(runOp(cpu, makeOp(OpType_Scale, param), {x.get()}, {out.get()}), kNoError);
      // The callback ignores image and position, since scale and bias depend on the channel alone.
      forEachElement(shape, format, [&](int, int c, int, size_t p) {
        ASSERT_NEAR(out->host<float>()[p], x->host<float>()[p] * param.scales[c] + param.biases[c],
                    1e-5);
      });
    });
  }
}

TEST(CpuNormalization, LayerNormRowsGroupsAndGammaBeta) {
  CpuFixture cpu(3);
  struct Case {
    std::vector<int> shape;
    int axes;
    int groups;
    bool gammaBeta;
    // Number of consecutive values normalised together: the product of the last `axes` extents
    // times the groups. For {3, 9, 4} with one axis and three groups that is 4 * 3 = 12, which
    // makes 108 / 12 = 9 rows; for {3, 4, 5} with two axes it is 20, which makes 3 rows.
    int inner;
  };
  const Case cases[] = {
      {{3, 4, 5}, 1, 1, false, 5}, {{3, 4, 5}, 2, 1, true, 20},  {{2, 3}, 2, 1, false, 6},
      {{1, 4, 2}, 1, 2, false, 4}, {{3, 9, 4}, 1, 3, false, 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "axes " << c.axes << " groups " << c.groups << " inner " << c.inner);
    LayerNormParamT param;
    // Two axes are passed as {-1, -1}. The expected row length follows from how many entries the
    // list has, not from their values.
    param.axes.assign(static_cast<size_t>(c.axes), -1);
    param.groups = c.groups;
    param.epsilon = 1e-5f;
    if (c.gammaBeta) {
      for (int i = 0; i < c.inner; ++i) {
        param.gamma.push_back(0.5f + 0.1f * i);
        param.beta.push_back(-0.2f * i);
      }
    }
    auto x = randomTensor(c.shape, DataFormat_NCHW, -4.0f, 4.0f, c.inner);
    auto out = hostTensor(c.shape, DataFormat_NCHW);
    ASSERT_EQ(runOp(cpu, makeOp(OpType_LayerNorm, param), {x.get()}, {out.get()}), kNoError);
    const float* in = x->host<float>();
    for (int r = 0; r < x->elementSize() / c.inner; ++r) {
      double sum = 0, squares = 0;
      for (int i = 0; i < c.inner; ++i) sum += in[r * c.inner + i];
      const double m = sum / c.inner;
      for (int i = 0; i < c.inner; ++i)
        squares += (in[r * c.inner + i] - m) * (in[r * c.inner + i] - m);
      // As in InstanceNorm, epsilon goes under the root, which keeps k finite for a row of equal
      // values. It must match param.epsilon.
      const double k = 1.0 / std::sqrt(squares / c.inner + 1e-5);
      for (int i = 0; i < c.inner; ++i) {
        double expected = (in[r * c.inner + i] - m) * k;
        // Gamma and beta apply after normalisation and are indexed by the position within the row,
        // so every row uses the same factors.
        if (c.gammaBeta) expected = expected * param.gamma[i] + param.beta[i];
        ASSERT_NEAR(out->host<float>()[r * c.inner + i], expected, 1e-4);
      }
    }
  }
  // Gamma shorter than a row is refused; so are gamma and beta of different lengths.
  LayerNormParamT shortGamma;
  shortGamma.axes = {-1};
  shortGamma.gamma = {1.0f, 1.0f};
  shortGamma.beta = {0.0f, 0.0f};
  auto x = hostTensor({2, 3}, DataFormat_NCHW);
  auto out = hostTensor({2, 3}, DataFormat_NCHW);
  EXPECT_EQ(runOp(cpu, makeOp(OpType_LayerNorm, shortGamma), {x.get()}, {out.get()}),
            kInvalidValue);
  // Gamma is still too short for the row, yet the code changes from kInvalidValue to
  // kNotSupported: unequal lengths decide the result here.
  shortGamma.beta = {0.0f, 0.0f, 0.0f};
  EXPECT_EQ(runOp(cpu, makeOp(OpType_LayerNorm, shortGamma), {x.get()}, {out.get()}),
            kNotSupported);
}

// ---- Reduction ---------------------------------------------------------------------------------

TEST(CpuReduction, EveryCodeAndAxisOnFloatAndInt) {
  CpuFixture cpu(3);
  struct Case {
    int8_t code;
    // Reference result computed from the values of one slice along the reduced axis, in axis
    // order.
    std::function<double(const std::vector<double>&)> f;
    // False for codes accepted on int32 only; the float run must then be answered with
    // kNotSupported.
    bool floatToo;
  };
  const Case cases[] = {
      {0,
       [](const std::vector<double>& v) {
         double s = 0;
         for (double x : v) s += x;
         return s;
       },
       true},
      {3,
       [](const std::vector<double>& v) {
         double s = 0;
         for (double x : v) s += x;
         return s / v.size();
       },
       true},
      {4, [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); }, true},
      {5, [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }, true},
      {6,
       [](const std::vector<double>& v) {
         double p = 1;
         for (double x : v) p *= x;
         return p;
       },
       true},
      {8,
       [](const std::vector<double>& v) {
         return std::all_of(v.begin(), v.end(), [](double x) { return x != 0; }) ? 1.0 : 0.0;
       },
       false},
      {9,
       [](const std::vector<double>& v) {
         // Code 9 asks for a value above zero, whereas code 8 asks for values other than zero. A
         // slice of -1, -2 and -3 therefore gives 0 here and 1 under code 8.
         return std::any_of(v.begin(), v.end(), [](double x) { return x > 0; }) ? 1.0 : 0.0;
       },
       false},
  };
  // Axis lengths up to 19 exercise the 8-value folds and their remainders; inside 4 the slice
  // sums.
  const std::vector<int> shape = {3, 19, 4};
  for (const bool isFloat : {true, false}) {
    auto x = hostTensor(shape, DataFormat_NCHW, isFloat ? ElementType::of<float>() : kI32);
    std::mt19937 random(5);
    for (int i = 0; i < x->elementSize(); ++i) {
      if (isFloat) {
        // Values close to 1 keep products moderate: over the longest axis, 19 values, they stay
        // between about 0.014 (0.8^19) and 69 (1.25^19).
        x->host<float>()[i] = std::uniform_real_distribution<float>(0.8f, 1.25f)(random);
      } else {
        // The range is bounded by the product over 19 values: 3^19 = 1162261467 still fits int32,
        // while 4^19 would overflow. Zeros and negative values are needed to tell codes 8 and 9
        // apart.
        x->host<int32_t>()[i] = std::uniform_int_distribution<int>(-3, 3)(random);
      }
    }
    for (const Case& c : cases) {
      for (int axis = 0; axis < 3; ++axis) {
        SCOPED_TRACE(testing::Message()
                     << "float " << isFloat << " code " << int{c.code} << " axis " << axis);
        ReductionParamT param;
        param.operation = c.code;
        param.dims = {axis};
        std::vector<int> outShape = shape;
        // The reduced axis stays in the shape with length 1, so the output holds outside * inside
        // elements.
        outShape[axis] = 1;
        auto out = hostTensor(outShape, DataFormat_NCHW, x->getType());
        const ErrorCode code = runOp(cpu, makeOp(OpType_Reduction, param), {x.get()}, {out.get()});
        // Checked before the assertion below, because a refusal is the right result for these
        // pairs and leaves no output to compare.
        if (isFloat && !c.floatToo) {
          EXPECT_EQ(code, kNotSupported);
          continue;
        }
        ASSERT_EQ(code, kNoError);
        // Extents before and after the axis. For axis 1 they are 3 and 4, and element k of slice
        // (o, i) lies at (o * 19 + k) * 4 + i: o = 2, k = 5, i = 1 gives 173.
        int outside = 1, inside = 1;
        for (int i = 0; i < axis; ++i) outside *= shape[i];
        for (int i = axis + 1; i < 3; ++i) inside *= shape[i];
        for (int o = 0; o < outside; ++o) {
          for (int i = 0; i < inside; ++i) {
            std::vector<double> v;
            for (int k = 0; k < shape[axis]; ++k) {
              const size_t at = (static_cast<size_t>(o) * shape[axis] + k) * inside + i;
              v.push_back(isFloat ? x->host<float>()[at] : x->host<int32_t>()[at]);
            }
            double expected = c.f(v);
            // The integer mean drops the fraction towards zero: a sum of -7 over 4 values is -1.75
            // and becomes -1, not the -2 that rounding down would give.
            if (!isFloat && c.code == 3) expected = std::trunc(expected);
            // The two arms of the conditional have the common type float, so a large int32 product
            // is rounded to float precision before it reaches the double. The tolerance, which
            // grows with the expected value, absorbs that.
            const double got =
                isFloat ? out->host<float>()[o * inside + i] : out->host<int32_t>()[o * inside + i];
            ASSERT_NEAR(got, expected, 1e-4 * (1 + std::fabs(expected))) << o << " " << i;
          }
        }
      }
    }
  }
}

TEST(CpuReduction, RefusedCodesTypesAndAxes) {
  CpuFixture cpu(2);
  auto x = hostTensor({2, 3}, DataFormat_NCHW);
  auto out = hostTensor({2, 1}, DataFormat_NCHW);
  // Type, axis and output shape are all acceptable here, so the operation code alone has to cause
  // the refusal.
  for (const int8_t code : {1, 2, 7, 12}) {
    ReductionParamT param;
    param.operation = code;
    param.dims = {1};
    EXPECT_EQ(runOp(cpu, makeOp(OpType_Reduction, param), {x.get()}, {out.get()}), kNotSupported);
  }
  // An empty axis list is refused rather than read as a reduction over every axis.
  ReductionParamT noDims;
  EXPECT_EQ(runOp(cpu, makeOp(OpType_Reduction, noDims), {x.get()}, {out.get()}), kNotSupported);
  auto bytes = hostTensor({2, 3}, DataFormat_NCHW, ElementType::of<uint8_t>());
  ReductionParamT sum;
  sum.dims = {1};
  EXPECT_EQ(runOp(cpu, makeOp(OpType_Reduction, sum), {bytes.get()}, {out.get()}), kNotSupported);
  ReductionParamT farAxis;
  // An axis beyond the tensor's two dimensions is an invalid value, not an unsupported one.
  farAxis.dims = {7};
  EXPECT_EQ(runOp(cpu, makeOp(OpType_Reduction, farAxis), {x.get()}, {out.get()}), kInvalidValue);
  // Reducing axis 1 of {2, 3} yields two values and this output holds one, so the operator must
  // stop before writing.
  auto tooSmall = hostTensor({1}, DataFormat_NCHW);
  EXPECT_EQ(runOp(cpu, makeOp(OpType_Reduction, sum), {x.get()}, {tooSmall.get()}), kSizeMismatch);
}

TEST(CpuReduction, SegmentMeansStayInsideTheOutput) {
  CpuFixture cpu(2);
  struct Case {
    // Segment number of each input row, in ascending order in these cases.
    std::vector<int32_t> ids;
    int outRows;
    std::vector<std::vector<int>> segments;  // input rows averaged into each output row
  };
  // The second case has a single output row, and all input rows are averaged into it, the one with
  // id 2 included. With two output rows, as in the third case, ids 2 and 3 contribute nothing.
  const Case cases[] = {
      {{0, 0, 1, 1, 1}, 2, {{0, 1}, {2, 3, 4}}},
      {{0, 0, 2}, 1, {{0, 1, 2}}},
      {{0, 1, 2, 3}, 2, {{0}, {1}}},  // ids past the last output row are dropped
      {{1, 1, 2}, 2, {{}, {0, 1}}},   // an empty segment stays zero
  };
  for (const Case& c : cases) {
    const int rows = static_cast<int>(c.ids.size());
    auto data = randomTensor({rows, 3}, DataFormat_NCHW, -1.0f, 1.0f, rows);
    auto ids = hostTensor({rows}, DataFormat_NCHW, kI32);
    std::copy(c.ids.begin(), c.ids.end(), ids->host<int32_t>());
    auto out = hostTensor({c.outRows, 3}, DataFormat_NCHW);
    ASSERT_EQ(runOp(cpu, makeOp(OpType_Segment), {data.get(), ids.get()}, {out.get()}), kNoError);
    for (int s = 0; s < c.outRows; ++s) {
      for (int i = 0; i < 3; ++i) {
        double sum = 0;
        for (int r : c.segments[s]) sum += data->host<float>()[r * 3 + i];
        // The empty segment needs its own branch, as 0.0 / 0 would make the expected value NaN and
        // the comparison would fail.
        const double expected = c.segments[s].empty() ? 0.0 : sum / c.segments[s].size();
        EXPECT_NEAR(out->host<float>()[s * 3 + i], expected, 1e-6) << s << " " << i;
      }
    }
  }
}

TEST(CpuReduction, ReduceJoinJoinsWithTheSeparator) {
  CpuFixture cpu(1);
  // A 64-bit handle element holds a char pointer, which is why the buffers below are accessed as
  // char*.
  const ElementType handle{TypeHandle, 64, 1};
  for (const char* separator : {"-", ""}) {
    auto in = hostTensor({2}, DataFormat_NCHW, handle);
    auto out = hostTensor({1}, DataFormat_NCHW, handle);
    // Each element gets its own heap copy, because string elements own what they point to; a
    // literal could not be freed.
    in->host<char*>()[0] = strdup("a");
    in->host<char*>()[1] = strdup("bc");
    ReduceJoinT param;
    param.separator = separator;
    ASSERT_EQ(runOp(cpu, makeOp(OpType_ReduceJoin, param), {in.get()}, {out.get()}), kNoError);
    EXPECT_STREQ(out->host<char*>()[0], separator[0] == '-' ? "a-bc" : "abc");
  }
}

// ---- ArgMax, ArgMin and Where ------------------------------------------------------------------

TEST(CpuArgMax, PlanarPositionsAlongEveryAxis) {
  CpuFixture cpu(2);
  const std::vector<int> shape = {3, 4, 5};
  auto x = randomTensor(shape, DataFormat_NCHW, -1.0f, 1.0f, 9);
  // Elements 2 and 7 are positions 0 and 1 of column 2 in the first block, since (0 * 4 + 1) * 5 +
  // 2 = 7.
  x->host<float>()[7] = x->host<float>()[2];  // a tie along axis 1
  for (const OpType type : {OpType_ArgMax, OpType_ArgMin}) {
    for (int axis = -1; axis < 3; ++axis) {
      ArgMaxT param;
      param.axis = axis;
      // Axis -1 counts from the end and must give the same result as axis 2.
      const int a = axis < 0 ? 2 : axis;
      std::vector<int> outShape = shape;
      outShape[a] = 1;
      auto out = hostTensor(outShape, DataFormat_NCHW, kI32);
      ASSERT_EQ(runOp(cpu, makeOp(type, param), {x.get()}, {out.get()}), kNoError);
      int outside = 1, inside = 1;
      for (int i = 0; i < a; ++i) outside *= shape[i];
      for (int i = a + 1; i < 3; ++i) inside *= shape[i];
      for (int o = 0; o < outside; ++o) {
        for (int i = 0; i < inside; ++i) {
          int best = 0;
          for (int k = 1; k < shape[a]; ++k) {
            const float v = x->host<float>()[(o * shape[a] + k) * inside + i];
            const float b = x->host<float>()[(o * shape[a] + best) * inside + i];
            // The strict comparison keeps the earlier position when values are equal, so the
            // operator must report the first of tied extremes.
            if (type == OpType_ArgMax ? v > b : v < b) best = k;
          }
          ASSERT_EQ(out->host<int32_t>()[o * inside + i], best) << type << " " << axis;
        }
      }
    }
  }
}

TEST(CpuArgMax, PackedTopKWithValuesThresholdAndSmallestForArgMin) {
  CpuFixture cpu(2);
  // One image of 3 channels and one pixel: the legacy rule reduces over the channels.
  const float row[] = {0.1f, 0.7f, 0.2f};
  struct Case {
    OpType type;
    int topK, outMaxVal, threshold;
    // Positions and values share one float output, so positions are expected as floats too, unlike
    // the int32 output of the planar test.
    std::vector<float> expected;
  };
  // The K positions come first and their K values follow. In the first case the largest are 0.7 at
  // channel 1 and 0.2 at channel 2, giving 1, 2, 0.7, 0.2. A candidate under the threshold leaves
  // 0 in both its slots.
  const Case cases[] = {
      {OpType_ArgMax, 2, 1, 0, {1, 2, 0.7f, 0.2f}},
      {OpType_ArgMin, 2, 1, 0, {0, 2, 0.1f, 0.2f}},
      {OpType_ArgMax, 2, 1, 1, {1, 0, 0.7f, 0.0f}},  // only 0.7 reaches 1 / 3
      {OpType_ArgMax, 1, 0, 0, {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.type << " " << c.topK << " " << c.threshold);
    auto x = hostTensor({1, 3, 1, 1}, DataFormat_NC4HW4);
    // Three channels of a single pixel fit in one pack of four and lie side by side, so a plain
    // copy fills them. The output, at most four channels wide, can be read by index for the same
    // reason.
    std::copy(row, row + 3, x->host<float>());
    const int width = static_cast<int>(c.expected.size());
    auto out = hostTensor({1, width, 1, 1}, DataFormat_NC4HW4);
    // The axis is left at its default to get the channel rule. setting0 asks for the values,
    // setting1 is K and setting3 switches the threshold on.
    ArgMaxT param;
    param.setting0 = c.outMaxVal;
    param.setting1 = c.topK;
    param.setting3 = c.threshold;
    ASSERT_EQ(runOp(cpu, makeOp(c.type, param), {x.get()}, {out.get()}), kNoError);
    for (int i = 0; i < width; ++i) EXPECT_FLOAT_EQ(out->host<float>()[i], c.expected[i]) << i;
  }
  // Axis 3 of a packed tensor: the K largest of each row along the width, in planar order.
  auto x = randomTensor({1, 3, 2, 6}, DataFormat_NC4HW4, -1.0f, 1.0f, 3);
  // The last extent is 4 because each row receives two positions followed by two values.
  auto out = hostTensor({1, 3, 2, 4}, DataFormat_NCHW);
  ArgMaxT param;
  param.axis = -1;
  param.setting0 = 1;
  param.setting1 = 2;
  ASSERT_EQ(runOp(cpu, makeOp(OpType_ArgMax, param), {x.get()}, {out.get()}), kNoError);
  for (int row2 = 0; row2 < 6; ++row2) {
    std::vector<std::pair<float, int>> values;
    for (int k = 0; k < 6; ++k) {
      values.emplace_back(x->host<float>()[positionIn(DataFormat_NC4HW4, 0, row2 / 2,
                                                      (row2 % 2) * 6 + k, 1, 3, 12)],
                          k);
    }
    // Descending order puts the two largest values first, each still paired with its position
    // along the width.
    std::sort(values.begin(), values.end(), [](auto a, auto b) { return a.first > b.first; });
    const float* got = out->host<float>() + row2 * 4;
    EXPECT_EQ(got[0], values[0].second);
    EXPECT_EQ(got[1], values[1].second);
    EXPECT_EQ(got[2], values[0].first);
    EXPECT_EQ(got[3], values[1].first);
  }
  ArgMaxT unsupported;
  // This axis is answered with kNotSupported, where Reduction answers an axis out of range with
  // kInvalidValue.
  unsupported.axis = 10000;
  EXPECT_EQ(runOp(cpu, makeOp(OpType_ArgMax, unsupported), {x.get()}, {out.get()}), kNotSupported);
  // Five of six values could be selected, but positions and values together need 10 places a row
  // and the output has 4.
  ArgMaxT tooMany;
  tooMany.axis = 3;
  tooMany.setting1 = 5;
  tooMany.setting0 = 1;
  EXPECT_EQ(runOp(cpu, makeOp(OpType_ArgMax, tooMany), {x.get()}, {out.get()}), kSizeMismatch);
}

TEST(CpuArgMax, WhereListsCoordinatesWithinTheOutput) {
  CpuFixture cpu(1);
  auto x = hostTensor({2, 3}, DataFormat_NCHW, kI32);
  // Positive values are the ones selected: 3 at (0, 1), 2 at (1, 0) and 5 at (1, 2). The -1 at (0,
  // 2) is left out, so being non-zero is not enough.
  const int32_t values[] = {0, 3, -1, 2, 0, 5};
  std::copy(values, values + 6, x->host<int32_t>());
  auto out = hostTensor({3, 2}, DataFormat_NCHW, kI32);
  ASSERT_EQ(runOp(cpu, makeOp(OpType_Where), {x.get()}, {out.get()}), kNoError);
  const int32_t expected[] = {0, 1, 1, 0, 1, 2};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(out->host<int32_t>()[i], expected[i]);
  // An output sized for fewer rows than the input selects receives only those rows.
  auto small = hostTensor({1, 2}, DataFormat_NCHW, kI32);
  auto guard = hostTensor({4}, DataFormat_NCHW, kI32);
  // Three coordinates are found and one fits. That still counts as success, and the row kept is
  // the first in memory order, (0, 1).
  ASSERT_EQ(runOp(cpu, makeOp(OpType_Where), {x.get()}, {small.get()}), kNoError);
  EXPECT_EQ(small->host<int32_t>()[0], 0);
  EXPECT_EQ(small->host<int32_t>()[1], 1);
}

}  // namespace
}  // namespace Tavro::test
