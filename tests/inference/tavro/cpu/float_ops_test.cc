// The float operator families against loops written from each operator's definition, on the
// layouts each accepts, batches 1 and 3 and channels 3, 4 and 9.

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <utility>

#include "inference/tavro/backend/cpu/cpu_float_ops.h"
#include "inference/tavro/cpu/cpu_test_support.h"
#include "inference/tavro/cpu/float_ops_test_support.h"

namespace Tavro::test {
namespace {

// ---- ReLU, PReLU, ReLU6 ------------------------------------------------------------------------

TEST(CpuActivations, ReluLeakyReluAndRelu6MatchTheirDefinitions) {
  CpuFixture cpu(4);
  ReluParamT leaky;
  // The slope multiplies negative inputs only, so -2 becomes -0.2 while 2 stays 2.
  leaky.slope = 0.1f;
  Relu6ParamT narrow;
  narrow.minValue = -1.0f;
  narrow.maxValue = 1.0f;
  struct Case {
    const char* name;
    OpBuffer op;
    std::function<float(float)> f;
  };
  // The "relu" and "relu6" rows pass no parameters and so also pin the defaults: slope 0 and the
  // range 0 to 6. An input of -3 expects 0, -0.3, 0 and -1 down the four rows.
  const Case cases[] = {
      {"relu", makeOp(OpType_ReLU), [](float x) { return x < 0 ? 0.0f : x; }},
      {"leaky", makeOp(OpType_ReLU, leaky), [](float x) { return x < 0 ? x * 0.1f : x; }},
      {"relu6", makeOp(OpType_ReLU6), [](float x) { return std::clamp(x, 0.0f, 6.0f); }},
      {"clamp", makeOp(OpType_ReLU6, narrow), [](float x) { return std::clamp(x, -1.0f, 1.0f); }},
  };
  for (const Case& c : cases) {
    forEachLayout({DataFormat_NCHW, DataFormat_NC4HW4},
                  [&](DataFormat format, int batch, int channels) {
                    // Area 5 gives element counts that leave a partial pack in the planar layout.
                    SCOPED_TRACE(testing::Message() << c.name << " format " << format << " batch "
                                                    << batch << " channels " << channels);
                    const std::vector<int> shape = {batch, channels, 1, 5};
                    // The range reaches beyond both bounds of every clamp, 6 included. The seed
                    // differs for each batch and channel pair, from 13 for {1, 3} to 39 for {3,
                    // 9}.
                    auto x = randomTensor(shape, format, -8.0f, 8.0f, batch * 10 + channels);
                    auto out = hostTensor(shape, format);
                    // A fatal assertion inside a lambda returns from that lambda only, so a
                    // failure here ends this layout and forEachLayout goes on with the next.
                    ASSERT_EQ(runOp(cpu, c.op, {x.get()}, {out.get()}), kNoError);
                    // This walks memory order, not logical order, which is enough because the
                    // operators work value by value. All four functions map 0 to 0, so a spare
                    // lane that randomTensor left at zero expects zero too.
                    for (int i = 0; i < x->elementSize(); ++i) {
                      ASSERT_FLOAT_EQ(out->host<float>()[i], c.f(x->host<float>()[i])) << i;
                    }
                  });
  }
}

TEST(CpuActivations, Int8ReluClipsNegativeBytesOverBlocksAndTail) {
  CpuFixture cpu(3);
  const ElementType i8 = ElementType::of<int8_t>();
  // No length is a multiple of 8, so a kernel working in blocks of 8, 16, 32 or 64 has a remainder
  // each time, and 70 also holds at least one full block of each of those sizes.
  for (const int n : {5, 20, 70}) {
    auto x = hostTensor({1, n}, DataFormat_NCHW, i8);
    auto out = hostTensor({1, n}, DataFormat_NCHW, i8);
    // The cast wraps modulo 256, which mixes signs along the tensor: -128, -91, -54, -17, 20 and
    // so on, with index 7 giving 131, stored as -125.
    for (int i = 0; i < n; ++i) x->host<int8_t>()[i] = static_cast<int8_t>(i * 37 - 128);
    // The last element would otherwise be 20, 63 or 121 for the three lengths, and a tail that
    // merely copied it would pass. The lowest byte also has no positive counterpart in int8_t.
    x->host<int8_t>()[n - 1] = -128;
    ASSERT_EQ(runOp(cpu, makeOp(OpType_ReLU), {x.get()}, {out.get()}), kNoError);
    for (int i = 0; i < n; ++i) {
      const int8_t v = x->host<int8_t>()[i];
      ASSERT_EQ(out->host<int8_t>()[i], v < 0 ? 0 : v) << n << " " << i;
    }
  }
}

// On planes too small to cut (each thread a run of planes) and on planes cut into a run of pixels
// a thread, the last run longer.
TEST(CpuActivations, PreluUsesOneSlopePerChannelOnPackedTensors) {
  CpuFixture cpu(4);
  // The larger plane has 117 pixels, which cannot be split into 2 or 4 equal runs.
  for (const auto& [height, width] : {std::pair{3, 4}, std::pair{9, 13}}) {
    forEachLayout({DataFormat_NC4HW4}, [&](DataFormat format, int batch, int channels) {
      SCOPED_TRACE(testing::Message() << "batch " << batch << " channels " << channels << ", "
                                      << height << " x " << width);
      PReluParamT param;
      param.slopeCount = channels;
      // The slopes run 0.1, 0.2 up to 0.9 for nine channels. Since no two are equal, a kernel that
      // takes the slope of a neighbouring lane or block gives a wrong value.
      for (int c = 0; c < channels; ++c) param.slopes.push_back(0.1f * (c + 1));
      const std::vector<int> shape = {batch, channels, height, width};
      auto x = randomTensor(shape, format, -4.0f, 4.0f, channels);
      auto out = hostTensor(shape, format);
      ASSERT_EQ(runOp(cpu, makeOp(OpType_PReLU, param), {x.get()}, {out.get()}), kNoError);
      // Only logical elements are visited, each with its channel and its memory position. Nine
      // channels in packs of four fill three blocks of 12 lanes, and the 3 spare lanes have no
      // entry in slopes to compare with.
      forEachElement(shape, format, [&](int, int c, int, size_t p) {
        const float v = x->host<float>()[p];
        ASSERT_FLOAT_EQ(out->host<float>()[p], v < 0 ? v * param.slopes[c] : v);
      });
    });
  }
  // One slope is a leaky ReLU on any layout.
  PReluParamT one;
  // The tensor has three channels and one slope, so here a count below the channel count is valid:
  // the single slope serves every channel.
  one.slopeCount = 1;
  one.slopes = {0.5f};
  auto x = randomTensor({1, 3, 2, 2}, DataFormat_NCHW, -1.0f, 1.0f, 3);
  auto out = hostTensor({1, 3, 2, 2}, DataFormat_NCHW);
  ASSERT_EQ(runOp(cpu, makeOp(OpType_PReLU, one), {x.get()}, {out.get()}), kNoError);
  for (int i = 0; i < 12; ++i) {
    const float v = x->host<float>()[i];
    ASSERT_FLOAT_EQ(out->host<float>()[i], v < 0 ? v * 0.5f : v);
  }
}

TEST(CpuActivations, PreluRefusesShortSlopeListsAndPlanarTensors) {
  CpuFixture cpu(2);
  struct Case {
    int slopeCount;
    int slopes;
    DataFormat format;
    ErrorCode expected;
  };
  // Each row runs on a tensor of 9 channels. The last two rows differ in layout alone, so the
  // planar refusal cannot come from the slope list.
  const Case cases[] = {
      {9, 3, DataFormat_NC4HW4, kInvalidValue},  // fewer slopes than announced
      {3, 3, DataFormat_NC4HW4, kInvalidValue},  // fewer slopes than channels
      {1, 0, DataFormat_NC4HW4, kInvalidValue},  // one announced slope, none stored
      {9, 9, DataFormat_NCHW, kNotSupported},    // planar layout the kernel would overrun
      {9, 9, DataFormat_NC4HW4, kNoError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.slopeCount << " " << c.slopes << " " << c.format);
    PReluParamT param;
    param.slopeCount = c.slopeCount;
    param.slopes.assign(static_cast<size_t>(c.slopes), 0.25f);
    auto x = hostTensor({1, 9, 2, 3}, c.format);
    auto out = hostTensor({1, 9, 2, 3}, c.format);
    // Only the returned code matters here. Because runOp turns a failed creation into
    // kNotSupported, the kInvalidValue rows must be refused by onResize or onExecute, while the
    // planar row may be refused at any stage.
    EXPECT_EQ(runOp(cpu, makeOp(OpType_PReLU, param), {x.get()}, {out.get()}), c.expected);
  }
}

// ---- Softmax -----------------------------------------------------------------------------------

TEST(CpuSoftmax, EveryAxisOnBothLayoutsMatchesTheDefinition) {
  CpuFixture cpu(3);
  double worst = 0;
  forEachLayout({DataFormat_NCHW, DataFormat_NC4HW4}, [&](DataFormat format, int batch,
                                                          int channels) {
    const std::vector<int> shape = {batch, channels, 3, 5};
    auto x = randomTensor(shape, format, -6.0f, 6.0f, channels + batch);
    // Axis -1 counts from the end and must give the same result as axis 3.
    for (int axis = -1; axis < 4; ++axis) {
      SCOPED_TRACE(testing::Message() << "format " << format << " batch " << batch << " channels "
                                      << channels << " axis " << axis);
      AxisT param;
      param.axis = axis;
      auto out = hostTensor(shape, format);
      ASSERT_EQ(runOp(cpu, makeOp(OpType_Softmax, param), {x.get()}, {out.get()}), kNoError);
      const int a = axis < 0 ? 3 : axis;
      // Naive softmax in double over logical indices.
      std::vector<int> index(4);
      // The flat spatial index s splits into row and column of the 3 x 5 plane: s = 7 is row 1,
      // column 2.
      forEachElement(shape, format, [&](int n, int c, int s, size_t p) {
        const int logical[4] = {n, c, s / 5, s % 5};
        // The start value lies below any finite float, so the first value of the row replaces it.
        double maximum = -1e300, sum = 0;
        std::vector<double> row;
        for (int k = 0; k < shape[a]; ++k) {
          int at[4] = {logical[0], logical[1], logical[2], logical[3]};
          // Only the coordinate on the softmax axis moves. For axis 2 and s = 7, the values read
          // lie at spatial indices 2, 7 and 12, and positionIn maps them to memory for the layout
          // under test.
          at[a] = k;
          const size_t q = positionIn(format, at[0], at[1], at[2] * 5 + at[3], batch, channels, 15);
          row.push_back(x->host<float>()[q]);
          maximum = std::max(maximum, row.back());
        }
        // Subtracting the maximum leaves every exponent at or below 0. Each term is then at most 1
        // and the sum at least 1, so the reference neither overflows nor divides by zero.
        for (double v : row) sum += std::exp(v - maximum);
        const double expected = std::exp(x->host<float>()[p] - maximum) / sum;
        // The tolerance is absolute and leaves room for an approximate exponential in the kernel.
        // The largest error seen is kept in worst and recorded as a test property.
        ASSERT_NEAR(out->host<float>()[p], expected, 5e-4);
        worst = std::max(worst, std::abs(out->host<float>()[p] - expected));
      });
    }
  });
  RecordProperty("worst_error", testing::PrintToString(worst));
}

TEST(CpuSoftmax, SingleValueRowsAndHugeValues) {
  CpuFixture cpu(2);
  AxisT last;
  last.axis = -1;
  auto one = hostTensor({4, 1}, DataFormat_NCHW);
  auto oneOut = hostTensor({4, 1}, DataFormat_NCHW);
  // A row of one value has softmax exactly 1 whatever the value. The inputs 100, 200 and 300 have
  // exponentials beyond the float range, so dividing them without first subtracting the maximum
  // would give NaN.
  for (int i = 0; i < 4; ++i) one->host<float>()[i] = 100.0f * i;
  ASSERT_EQ(runOp(cpu, makeOp(OpType_Softmax, last), {one.get()}, {oneOut.get()}), kNoError);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(oneOut->host<float>()[i], 1.0f);
  auto big = hostTensor({1, 3}, DataFormat_NCHW);
  auto bigOut = hostTensor({1, 3}, DataFormat_NCHW);
  big->host<float>()[0] = 1.0f;
  // Less the maximum, the other two inputs become about -1e30, whose exponential is 0, so the
  // expected row is 0, 1, 0 with no infinity or NaN.
  big->host<float>()[1] = 1e30f;
  big->host<float>()[2] = 2.0f;
  ASSERT_EQ(runOp(cpu, makeOp(OpType_Softmax, last), {big.get()}, {bigOut.get()}), kNoError);
  EXPECT_NEAR(bigOut->host<float>()[0], 0.0f, 1e-6);
  EXPECT_NEAR(bigOut->host<float>()[1], 1.0f, 1e-6);
  EXPECT_NEAR(bigOut->host<float>()[2], 0.0f, 1e-6);
  AxisT outOfRange;
  outOfRange.axis = 5;
  EXPECT_EQ(runOp(cpu, makeOp(OpType_Softmax, outOfRange), {big.get()}, {bigOut.get()}),
            kInvalidValue);
}

// A packed vector has no channel blocks (its buffer holds its elements alone, in order): its
// softmax is the plain one, written over nothing past the output's elements.
TEST(CpuSoftmax, PackedVectorsArePlain) {
  CpuFixture cpu(2);
  AxisT axis;
  axis.axis = 0;
  // The output has 8 guard values after its 5 elements. Rounding 5 up to whole packs of four would
  // write 8 values, and the 3 extra ones would land in the guard.
  std::vector<float> in = {1.0f, 2.0f, 3.0f, 4.0f, 5.0f}, out(in.size() + 8, -1.0f);
  const int n = static_cast<int>(in.size());
  std::unique_ptr<Tensor> x(
      Tensor::create({n}, ElementType::of<float>(), in.data(), Tensor::kChannelPacked4));
  std::unique_ptr<Tensor> y(
      Tensor::create({n}, ElementType::of<float>(), out.data(), Tensor::kChannelPacked4));
  // The layout is set explicitly on both descriptions, so the operator sees a packed format on a
  // shape that has one dimension.
  TensorUtils::getDescription(x.get())->format = DataFormat_NC4HW4;
  TensorUtils::getDescription(y.get())->format = DataFormat_NC4HW4;
  ASSERT_EQ(runOp(cpu, makeOp(OpType_Softmax, axis), {x.get()}, {y.get()}), kNoError);
  double sum = 0;
  // The 5.0 is the largest input. The terms sum to about 1.571, which makes the last output about
  // 0.636.
  for (float v : in) sum += std::exp(double{v} - 5.0);
  for (int i = 0; i < n; ++i) EXPECT_NEAR(out[i], std::exp(double{in[i]} - 5.0) / sum, 5e-4);
  // Softmax values lie between 0 and 1, so a guard that still holds -1 was not overwritten by a
  // result.
  for (size_t i = in.size(); i < out.size(); ++i) EXPECT_EQ(out[i], -1.0f) << "past the end " << i;
}

// ---- Eltwise and Select ------------------------------------------------------------------------

TEST(CpuEltwise, FoldsThreeInputsLeftToRight) {
  CpuFixture cpu(3);
  struct Case {
    int8_t type;
    std::function<float(float, float)> f;
  };
  // Only subtraction depends on the fold order: 5, 2, 1 gives 2 from the left but 4 when the last
  // two are combined first.
  const Case cases[] = {
      {0, [](float a, float b) { return a * b; }},
      {1, [](float a, float b) { return a + b; }},
      {2, [](float a, float b) { return std::max(a, b); }},
      {3, [](float a, float b) { return a - b; }},
  };
  forEachLayout({DataFormat_NCHW, DataFormat_NC4HW4}, [&](DataFormat format, int batch,
                                                          int channels) {
    const std::vector<int> shape = {batch, channels, 3, 3};
    // Separate seeds keep the three inputs different, so a kernel that read one input twice or
    // skipped one would show.
    auto a = randomTensor(shape, format, -2.0f, 2.0f, 1);
    auto b = randomTensor(shape, format, -2.0f, 2.0f, 2);
    auto c = randomTensor(shape, format, -2.0f, 2.0f, 3);
    for (const Case& k : cases) {
      SCOPED_TRACE(testing::Message() << "format " << format << " batch " << batch << " channels "
                                      << channels << " type " << int{k.type});
      EltwiseParamT param;
      param.opKind = k.type;
      auto out = hostTensor(shape, format);
      ASSERT_EQ(runOp(cpu, makeOp(OpType_Eltwise, param), {a.get(), b.get(), c.get()}, {out.get()}),
                kNoError);
      // Zeroed spare lanes cause no mismatch in the reference, since each of the four functions
      // gives 0 for two zeros.
      for (int i = 0; i < out->elementSize(); ++i) {
        const float expected =
            k.f(k.f(a->host<float>()[i], b->host<float>()[i]), c->host<float>()[i]);
        ASSERT_NEAR(out->host<float>()[i], expected, 1e-5) << i;
      }
    }
  });
}

TEST(CpuEltwise, CoefficientsTypesAndSizes) {
  CpuFixture cpu(2);
  auto a = randomTensor({1, 5}, DataFormat_NCHW, -1.0f, 1.0f, 4);
  auto b = randomTensor({1, 5}, DataFormat_NCHW, -1.0f, 1.0f, 5);
  auto out = hostTensor({1, 5}, DataFormat_NCHW);
  EltwiseParamT copy;
  // Kind 9 is none of the four kinds tested above, yet the run must succeed: coefficients {1, 0}
  // ask for a copy of the first input, and the copy must be exact.
  copy.opKind = 9;
  copy.coefficients = {1.0f, 0.0f};
  ASSERT_EQ(runOp(cpu, makeOp(OpType_Eltwise, copy), {a.get(), b.get()}, {out.get()}), kNoError);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(out->host<float>()[i], a->host<float>()[i]);
  EltwiseParamT weighted;
  // Weights other than the copy pair are refused rather than dropped, since dropping them would
  // silently give an unweighted result.
  weighted.coefficients = {0.5f, 0.5f};
  EXPECT_EQ(runOp(cpu, makeOp(OpType_Eltwise, weighted), {a.get(), b.get()}, {out.get()}),
            kNotSupported);
  EltwiseParamT unknown;
  // Without coefficients the kind decides, and an unknown one is an error.
  unknown.opKind = 5;
  EXPECT_EQ(runOp(cpu, makeOp(OpType_Eltwise, unknown), {a.get(), b.get()}, {out.get()}),
            kSizeMismatch);
  EltwiseParamT sum;
  sum.opKind = 1;
  sum.coefficients = {2.0f};  // one value is ignored
  ASSERT_EQ(runOp(cpu, makeOp(OpType_Eltwise, sum), {a.get(), b.get()}, {out.get()}), kNoError);
  // Were the single coefficient applied, this element would be 2a + b instead of a + b.
  EXPECT_FLOAT_EQ(out->host<float>()[2], a->host<float>()[2] + b->host<float>()[2]);
  // A shorter second input would be read past its end.
  auto shortInput = hostTensor({1, 3}, DataFormat_NCHW);
  EXPECT_EQ(runOp(cpu, makeOp(OpType_Eltwise, sum), {a.get(), shortInput.get()}, {out.get()}),
            kSizeMismatch);
}

TEST(CpuSelect, PicksByConditionWithSingleValueInputs) {
  CpuFixture cpu(2);
  const ElementType i32 = ElementType::of<int32_t>();
  auto condition = hostTensor({4}, DataFormat_NCHW, i32);
  auto x = hostTensor({1}, DataFormat_NCHW);
  auto y = hostTensor({4}, DataFormat_NCHW);
  auto out = hostTensor({4}, DataFormat_NCHW);
  // Zero takes y and nonzero takes x. The 2 at index 2 must give 7 rather than y's 6, so the
  // condition is not a comparison with 1.
  const int32_t cond[] = {1, 0, 2, -1};
  std::copy(cond, cond + 4, condition->host<int32_t>());
  // The only value of x stands for all four positions, while y supplies 4, 5, 6 and 7 by index.
  x->host<float>()[0] = 7;
  for (int i = 0; i < 4; ++i) y->host<float>()[i] = 4.0f + i;
  ASSERT_EQ(runOp(cpu, makeOp(OpType_Select), {condition.get(), x.get(), y.get()}, {out.get()}),
            kNoError);
  const float expected[] = {7, 5, 7, 7};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(out->host<float>()[i], expected[i]);
  // Two conditions are neither one value to repeat nor one for each of the four outputs.
  auto shortCondition = hostTensor({2}, DataFormat_NCHW, i32);
  EXPECT_EQ(
      runOp(cpu, makeOp(OpType_Select), {shortCondition.get(), x.get(), y.get()}, {out.get()}),
      kSizeMismatch);
}

}  // namespace
}  // namespace Tavro::test
