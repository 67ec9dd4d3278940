// The 8-bit operators outside the convolutions, through their creators on a real CPU backend:
// conversions against their formulas, the fixed-point operators within one output step of the
// real function, and pooling against hand-computed windows.

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

#include "inference/tavro/cpu/cpu_test_support.h"
#include "inference/tavro/cpu/int8/int8_session_support.h"

namespace Tavro::test {
namespace {

// Creates, resizes and runs the op's execution; the creation failing gives -1.
int runOp(CpuFixture& f, const OpBuffer& op, const std::vector<Tensor*>& inputs,
          const std::vector<Tensor*>& outputs) {
  // Goes through the registered creator, so operator lookup is tested too. A missing creator gives
  // -2, which keeps it apart from a creator that refuses the operator.
  const CPUBackend::Creator* creator = CPUBackend::findCreator(op.get()->type());
  if (creator == nullptr) return -2;
  auto execution = creator->onCreate(inputs, outputs, op.get(), f.backend.get());
  // An execution that exists but reports itself invalid counts as a failed creation.
  if (execution == nullptr || !execution->valid()) return -1;
  const ErrorCode code = execution->onResize(inputs, outputs);
  // A resize error is returned as its own code and onExecute is skipped, so callers can tell a
  // refusal at creation from one that depends on the tensors.
  if (code != kNoError) return code;
  return execution->onExecute(inputs, outputs);
}

// Copies the values in storage order with no layout conversion. For NC4HW4 the caller supplies the
// padding lanes as well: shape {2, 6, 1, 3} takes 2 * 8 * 3 = 48 values. More values than the
// tensor stores would write past its end.
template <typename T>
std::unique_ptr<Tensor> filled(std::vector<int> shape, DataFormat format,
                               const std::vector<T>& values) {
  auto t = hostTensor(std::move(shape), format, ElementType::of<T>());
  std::copy(values.begin(), values.end(), t->template host<T>());
  return t;
}

// Does no range check, which lets the addition test build a zero point of 300.
std::unique_ptr<QuantizedParamT> quant(int zero, float scale) {
  auto q = std::make_unique<QuantizedParamT>();
  q->zeroPoint = zero;
  q->scale = scale;
  return q;
}

TEST(Int8Conversions, FloatToInt8AndBackUseTheirChannelsScales) {
  CpuFixture f(3);
  Int8QuantParamT single;
  single.tensorScale = {0.5f};
  // At scale 0.5 these cover a plain value (50), saturation (-150 becomes -128), a half rounded
  // away from zero (1.5 becomes 2) and NaN, which has to come out as -128.
  auto in = filled<float>({1, 4, 1, 1}, DataFormat_NC4HW4, {100.0f, -300.0f, 3.0f, NAN});
  auto out = hostTensor({1, 4, 1, 1}, DataFormat_NC4HW4, ElementType::of<int8_t>());
  ASSERT_EQ(runOp(f, makeOp(OpType_FloatToInt8, single), {in.get()}, {out.get()}), 0);
  EXPECT_EQ(std::vector<int>(out->host<int8_t>(), out->host<int8_t>() + 4),
            (std::vector<int>{50, -128, 2, -128}));

  // Two images of six channels: the channel pack, not the image, picks the scales.
  Int8QuantParamT perChannel;
  perChannel.tensorScale = {1, 2, 3, 4, 5, 6};
  perChannel.zeroPoint = 1;
  // Six channels occupy two packs of four, so each image stores 8 lanes and the two spare ones are
  // filled too.
  std::vector<float> values(2 * 8 * 3);
  for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i % 7) - 3.0f;
  auto packed = filled<float>({2, 6, 1, 3}, DataFormat_NC4HW4, values);
  auto q = hostTensor({2, 6, 1, 3}, DataFormat_NC4HW4, ElementType::of<int8_t>());
  ASSERT_EQ(runOp(f, makeOp(OpType_FloatToInt8, perChannel), {packed.get()}, {q.get()}), 0);
  auto back = hostTensor({2, 6, 1, 3}, DataFormat_NC4HW4);
  Int8QuantParamT inverse;
  // These are not the reciprocals of the first table, so the way back is checked against its own
  // formula and does not restore the input.
  inverse.tensorScale = {1, 0.5f, 0.25f, 0.125f, 2, 4};
  inverse.zeroPoint = 1;
  ASSERT_EQ(runOp(f, makeOp(OpType_Int8ToFloat, inverse), {q.get()}, {back.get()}), 0);
  // The loop includes lanes 6 and 7, which have no scale in the table. They must behave as if it
  // were 0, giving 1 (the zero point) as int8 and 0 as float.
  for (int c = 0; c < 8; ++c) {
    for (int n = 0; n < 2; ++n) {
      for (int s = 0; s < 3; ++s) {
        const size_t e = positionIn(DataFormat_NC4HW4, n, c, s, 2, 8, 3);
        const float scale = c < 6 ? perChannel.tensorScale[c] : 0.0f;
        // For channel 5 and value 3 this is 3 * 6 + 1 = 19, and the way back gives (19 - 1) * 4 =
        // 72. The largest magnitude is 19, so no clamp is needed here.
        const int expected = static_cast<int>(std::round(values[e] * scale)) + 1;
        ASSERT_EQ(q->host<int8_t>()[e], expected) << c << " " << n << " " << s;
        const float inverseScale = c < 6 ? inverse.tensorScale[c] : 0.0f;
        EXPECT_EQ(back->host<float>()[e], static_cast<float>(expected - 1) * inverseScale);
      }
    }
  }
  // Fewer scales than channels would read past the table.
  auto wide = hostTensor({1, 12, 1, 1}, DataFormat_NC4HW4);
  auto wideOut = hostTensor({1, 12, 1, 1}, DataFormat_NC4HW4, ElementType::of<int8_t>());
  EXPECT_EQ(runOp(f, makeOp(OpType_FloatToInt8, perChannel), {wide.get()}, {wideOut.get()}),
            kInvalidValue);
  // An empty table is already refused at creation, while six scales for twelve channels pass
  // creation and fail with an error code.
  Int8QuantParamT none;
  EXPECT_EQ(runOp(f, makeOp(OpType_FloatToInt8, none), {wide.get()}, {wideOut.get()}), -1);
}

TEST(Int8Conversions, DequantizeModes) {
  CpuFixture f(1);
  // Runs one mode on two values with the range given as two one-element tensors. The affine form
  // further down takes a single input and its QuantizedParamT instead.
  const auto dequantize = [&](DataType type, int mode, std::unique_ptr<Tensor> q, float lo,
                              float hi) {
    DequantizeParamT p;
    p.srcType = type;
    p.mode = static_cast<int8_t>(mode);
    p.inputQuant = quant(0, 0);
    auto minT = filled<float>({1}, DataFormat_NCHW, {lo});
    auto maxT = filled<float>({1}, DataFormat_NCHW, {hi});
    // The -7 fill marks an output that was not written, which the unknown mode below relies on.
    auto out = filled<float>({2}, DataFormat_NCHW, {-7.0f, -7.0f});
    const int code = runOp(f, makeOp(OpType_Dequantize, std::move(p)),
                           {q.get(), minT.get(), maxT.get()}, {out.get()});
    return std::make_pair(code, std::vector<float>(out->host<float>(), out->host<float>() + 2));
  };
  using Result = std::pair<int, std::vector<float>>;
  // Mode 0 maps the ends of the source type onto the ends of the range: 0 and 255 for unsigned,
  // -128 and 127 for signed, both to -1 and 1.
  EXPECT_EQ(dequantize(DataType_QUINT8, 0, filled<uint8_t>({2}, DataFormat_NCHW, {0, 255}), -1, 1),
            (Result{0, {-1.0f, 1.0f}}));
  EXPECT_EQ(dequantize(DataType_QINT8, 0, filled<int8_t>({2}, DataFormat_NCHW, {-128, 127}), -1, 1),
            (Result{0, {-1.0f, 1.0f}}));
  // Mode 2 is symmetric around zero: 127 and -127 give 1 and -1, so the step is 1/127.
  EXPECT_EQ(dequantize(DataType_QINT8, 2, filled<int8_t>({2}, DataFormat_NCHW, {127, -127}), -1, 1),
            (Result{0, {1.0f, -1.0f}}));
  // With equal ends the range has no width, and each input has to give that one value.
  const Result same =
      dequantize(DataType_QUINT8, 1, filled<uint8_t>({2}, DataFormat_NCHW, {0, 9}), 0.3f, 0.3f);
  EXPECT_EQ(same, (Result{0, {0.3f, 0.3f}}));
  // An unknown mode leaves the output alone and says so.
  EXPECT_EQ(dequantize(DataType_QINT8, 3, filled<int8_t>({2}, DataFormat_NCHW, {1, 2}), -1, 1),
            (Result{kNotSupported, {-7.0f, -7.0f}}));

  DequantizeParamT affine;
  affine.srcType = DataType_QUINT8;
  affine.useInputQuant = 1;
  // The affine form is (q - zero) * scale: (130 - 128) * 0.5 = 1 and (120 - 128) * 0.5 = -4.
  affine.inputQuant = quant(128, 0.5f);
  auto q = filled<uint8_t>({2}, DataFormat_NCHW, {130, 120});
  auto out = hostTensor({2}, DataFormat_NCHW);
  ASSERT_EQ(runOp(f, makeOp(OpType_Dequantize, std::move(affine)), {q.get()}, {out.get()}), 0);
  EXPECT_EQ(out->host<float>()[0], 1.0f);
  EXPECT_EQ(out->host<float>()[1], -4.0f);
  // An unsupported source type is refused at creation, unlike the unknown mode, which gets an
  // execution that then returns kNotSupported.
  DequantizeParamT unknown;
  unknown.srcType = DataType_FLOAT;
  unknown.inputQuant = quant(0, 1);
  EXPECT_EQ(runOp(f, makeOp(OpType_Dequantize, std::move(unknown)), {q.get()}, {out.get()}), -1);
}

TEST(Int8Conversions, EltwiseAddsScaledImages) {
  CpuFixture f(3);
  EltwiseInt8T p;
  for (auto* side : {&p.input0Quant, &p.input1Quant, &p.outputQuant}) {
    *side = std::make_unique<Int8QuantParamT>();
  }
  // Channel 2 alone has a different scale, so a table read at the wrong lane shows. The output
  // table has a single entry that serves all five channels.
  p.input0Quant->tensorScale = {1, 1, 0.2f, 1, 1};
  p.input1Quant->tensorScale = {1, 1, 0.2f, 1, 1};
  p.outputQuant->tensorScale = {1};
  // Two images of five channels, one position each.
  std::vector<int8_t> a(16), b(16);
  for (int n = 0; n < 2; ++n) {
    a[positionIn(DataFormat_NC4HW4, n, 0, 0, 2, 8, 1)] = 100;
    b[positionIn(DataFormat_NC4HW4, n, 0, 0, 2, 8, 1)] = 100;
    a[positionIn(DataFormat_NC4HW4, n, 2, 0, 2, 8, 1)] = -4;
    b[positionIn(DataFormat_NC4HW4, n, 2, 0, 2, 8, 1)] = -4;
    // Channel 4 is the first lane of the second pack, and its value differs per image, 10 and 20,
    // so mixing up packs and images cannot go unnoticed.
    a[positionIn(DataFormat_NC4HW4, n, 4, 0, 2, 8, 1)] = static_cast<int8_t>(10 * (n + 1));
  }
  auto x = filled<int8_t>({2, 5, 1, 1}, DataFormat_NC4HW4, a);
  auto y = filled<int8_t>({2, 5, 1, 1}, DataFormat_NC4HW4, b);
  auto out = hostTensor({2, 5, 1, 1}, DataFormat_NC4HW4, ElementType::of<int8_t>());
  ASSERT_EQ(runOp(f, makeOp(OpType_EltwiseInt8, std::move(p)), {x.get(), y.get()}, {out.get()}), 0);
  for (int n = 0; n < 2; ++n) {
    // 100 + 100 saturates at 127.
    EXPECT_EQ(out->host<int8_t>()[positionIn(DataFormat_NC4HW4, n, 0, 0, 2, 8, 1)], 127);
    // -4 * 0.2 twice is -1.6, and the expected -1 shows that the sum is neither floored nor
    // rounded to the nearest integer.
    EXPECT_EQ(out->host<int8_t>()[positionIn(DataFormat_NC4HW4, n, 2, 0, 2, 8, 1)], -1);
    EXPECT_EQ(out->host<int8_t>()[positionIn(DataFormat_NC4HW4, n, 4, 0, 2, 8, 1)], 10 * (n + 1));
  }
}

TEST(Int8Pooling, PoolInt8PoolsEveryImage) {
  CpuFixture f(1);
  // Takes and returns plain channel order and lets the backend pack and unpack. Type 1 averages
  // and type 0 takes the maximum. The checks inside are EXPECT because a fatal ASSERT cannot be
  // used in a lambda that returns a value.
  const auto pool = [&](int kernel, int stride, int type, int padRule, std::vector<int> shape,
                        std::vector<int> outShape, const std::vector<int8_t>& nchw) {
    PoolT p;
    p.kernelX = p.kernelY = kernel;
    p.strideX = p.strideY = stride;
    p.poolType = static_cast<int8_t>(type);
    p.padRule = static_cast<int8_t>(padRule);
    auto staging = filled<int8_t>(shape, DataFormat_NCHW, nchw);
    auto in = hostTensor(shape, DataFormat_NC4HW4, ElementType::of<int8_t>());
    EXPECT_EQ(f.backend->onCopyBuffer(staging.get(), in.get()), kNoError);
    auto out = hostTensor(outShape, DataFormat_NC4HW4, ElementType::of<int8_t>());
    EXPECT_EQ(runOp(f, makeOp(OpType_PoolInt8, std::move(p)), {in.get()}, {out.get()}), 0);
    auto result = hostTensor(outShape, DataFormat_NCHW, ElementType::of<int8_t>());
    EXPECT_EQ(f.backend->onCopyBuffer(out.get(), result.get()), kNoError);
    return std::vector<int>(result->host<int8_t>(),
                            result->host<int8_t>() + TensorUtils::elementCount(result.get()));
  };
  // Means round halves away from zero, per image.
  EXPECT_EQ(pool(2, 2, 1, 0, {2, 1, 1, 2}, {2, 1, 1, 1}, {1, 2, -1, -2}),
            (std::vector<int>{2, -2}));
  // 7 / 4 = 1.75 gives 2. In the case above the 2x2 kernel meets a height of 1 and only the two
  // real pixels count: 3 / 2 = 1.5 gives 2.
  EXPECT_EQ(pool(2, 2, 1, 0, {1, 1, 2, 2}, {1, 1, 1, 1}, {1, 2, 2, 2}), (std::vector<int>{2}));
  // A kernel of 5 over 3 columns, same padding of the clipped kernel: pad 1.
  EXPECT_EQ(pool(5, 1, 0, 2, {1, 1, 1, 3}, {1, 1, 1, 3}, {-5, 7, -9}), (std::vector<int>{7, 7, 7}));
  // 400 values of 127 overflow 16 bits; 200 channels go in two chunks.
  const int channels = 200;
  std::vector<int8_t> big(static_cast<size_t>(channels) * 400);
  // Even channels hold -128 and odd ones 127. Each mean equals its own input, so a sum that wraps
  // or a channel taken from a neighbour shows at once; 400 * -128 = -51200 does not fit 16 bits
  // either.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<int8_t>(i / 400 % 2 ? 127 : -128);
  const auto means = pool(20, 20, 1, 0, {1, channels, 20, 20}, {1, channels, 1, 1}, big);
  for (int c = 0; c < channels; ++c) ASSERT_EQ(means[c], c % 2 ? 127 : -128) << c;
}

TEST(Int8Pooling, QuantizedPools) {
  CpuFixture f(1);
  QuantizedAvgPoolT avg;
  avg.kernelX = 3;
  avg.kernelY = 1;
  avg.strideX = 3;
  avg.strideY = 1;
  avg.outputMin = 0;
  avg.outputMax = 255;
  // Six channels, two packs; one row of six pixels: windows {1, 1, 2} and {1, 2, x}.
  std::vector<uint8_t> in(2 * 6 * 4, 0);
  const uint8_t row[] = {1, 1, 2, 1, 2, 2};
  for (int x = 0; x < 6; ++x) {
    for (int c = 0; c < 6; ++c) in[positionIn(DataFormat_NC4HW4, 0, c, x, 1, 8, 6)] = row[x];
  }
  auto input = filled<uint8_t>({1, 6, 1, 6}, DataFormat_NC4HW4, in);
  auto out = hostTensor({1, 6, 1, 2}, DataFormat_NC4HW4, ElementType::of<uint8_t>());
  ASSERT_EQ(runOp(f, makeOp(OpType_QuantizedAvgPool, avg), {input.get()}, {out.get()}), 0);
  // The window sums are 4 and 5, so the means 1.33 and 1.67 go to 1 and 2: the division rounds to
  // nearest rather than cutting off.
  for (int c = 0; c < 6; ++c) {
    EXPECT_EQ(out->host<uint8_t>()[positionIn(DataFormat_NC4HW4, 0, c, 0, 1, 8, 2)], 1);
    EXPECT_EQ(out->host<uint8_t>()[positionIn(DataFormat_NC4HW4, 0, c, 1, 1, 8, 2)], 2);
  }
  // The same pixels again under a narrower output range: the mean of 1 is lifted to the minimum of
  // 10.
  avg.outputMin = 10;
  avg.outputMax = 20;
  ASSERT_EQ(runOp(f, makeOp(OpType_QuantizedAvgPool, avg), {input.get()}, {out.get()}), 0);
  EXPECT_EQ(out->host<uint8_t>()[0], 10);

  QuantizedMaxPoolT max;
  max.kernelX = max.kernelY = 3;
  max.strideX = max.strideY = 1;
  max.padRule = 2;
  std::vector<uint8_t> image(16);
  std::iota(image.begin(), image.end(), 0);
  // Index 5 is row 1, column 1 of the 4x4 image. The 3x3 windows around pixels 0 and 10 include
  // it, while those around 3 and 15 do not and give their own largest values, 7 and 15. Read as
  // signed, 200 would be -56 and lose.
  image[5] = 200;
  auto nhwc = filled<uint8_t>({1, 4, 4, 1}, DataFormat_NHWC, image);
  auto pooled = hostTensor({1, 4, 4, 1}, DataFormat_NHWC, ElementType::of<uint8_t>());
  for (int run = 0; run < 2; ++run) {
    ASSERT_EQ(runOp(f, makeOp(OpType_QuantizedMaxPool, max), {nhwc.get()}, {pooled.get()}), 0);
    EXPECT_EQ(pooled->host<uint8_t>()[0], 200);  // pads of 1 from the first run on
    EXPECT_EQ(pooled->host<uint8_t>()[15], 15);
    EXPECT_EQ(pooled->host<uint8_t>()[3], 7);
    EXPECT_EQ(pooled->host<uint8_t>()[10], 200);  // 200 beats 10 and 15 unsigned
  }
}

TEST(FixedPointOperators, SoftmaxWithinOneStep) {
  CpuFixture f(1);
  QuantizedSoftmaxParamT p;
  p.beta = 1.0f;
  p.inputScale = 0.1f;
  // Splits the flat vector into equal rows and takes softmax over each one. Results are in steps
  // of 1/256.
  const auto softmax = [&](const std::vector<uint8_t>& row, int rows) {
    const int depth = static_cast<int>(row.size()) / rows;
    auto in = filled<uint8_t>({rows, depth}, DataFormat_NCHW, row);
    auto out = hostTensor({rows, depth}, DataFormat_NCHW, ElementType::of<uint8_t>());
    EXPECT_EQ(runOp(f, makeOp(OpType_QuantizedSoftmax, p), {in.get()}, {out.get()}), 0);
    return std::vector<int>(out->host<uint8_t>(), out->host<uint8_t>() + row.size());
  };
  // Four equal inputs share 256 as 64 each. A single input would get all 256, which does not fit a
  // byte and is held at 255.
  EXPECT_EQ(softmax({7, 7, 7, 7}, 1), (std::vector<int>{64, 64, 64, 64}));
  EXPECT_EQ(softmax({9}, 1), (std::vector<int>{255}));
  const auto values = seededIntegers(3 * 40, 8, 0, 255);
  const std::vector<uint8_t> rows(values.begin(), values.end());
  const auto result = softmax(rows, 3);
  double worst = 0;
  for (int r = 0; r < 3; ++r) {
    // Subtracting the row's maximum leaves the shares unchanged and keeps each exponent at or
    // below 0. It is taken per row, as the operator has to treat the three rows independently.
    const int maxIn = *std::max_element(rows.begin() + r * 40, rows.begin() + r * 40 + 40);
    double sum = 0;
    for (int c = 0; c < 40; ++c) sum += std::exp(0.1 * (rows[r * 40 + c] - maxIn));
    for (int c = 0; c < 40; ++c) {
      const double real = 256.0 * std::exp(0.1 * (rows[r * 40 + c] - maxIn)) / sum;
      // The real value is capped at 255 before comparing, as the byte output is. One step of error
      // is allowed, and the largest one seen is recorded as a test property.
      EXPECT_NEAR(result[r * 40 + c], std::min(real, 255.0), 1.0) << r << " " << c;
      worst = std::max(worst, std::abs(result[r * 40 + c] - std::min(real, 255.0)));
    }
  }
  RecordProperty("worst_steps", testing::PrintToString(worst));
  // A row long enough to pass 2^28 in the sum still gives its share (256 / 5000 rounds to 0).
  const auto flat = softmax(std::vector<uint8_t>(5000, 3), 1);
  EXPECT_EQ(flat[0], 0);
  // 256 / 300 is about 0.85 and rounds to 1, so a long row does not simply collapse to 0.
  EXPECT_EQ(softmax(std::vector<uint8_t>(300, 3), 1)[0], 1);
  // A scale so small that the input would need a right shift is refused.
  p.inputScale = 1e-9f;
  auto in = hostTensor({1, 4}, DataFormat_NCHW, ElementType::of<uint8_t>());
  auto out = hostTensor({1, 4}, DataFormat_NCHW, ElementType::of<uint8_t>());
  EXPECT_EQ(runOp(f, makeOp(OpType_QuantizedSoftmax, p), {in.get()}, {out.get()}), kInvalidValue);
}

TEST(FixedPointOperators, LogisticWithinOneStep) {
  CpuFixture f(1);
  QuantizedLogisticParamT p;
  p.inputQuant = quant(100, 0.05f);
  // Every possible byte is tried once, so the input value is also the index of its output.
  std::vector<uint8_t> all(256);
  std::iota(all.begin(), all.end(), 0);
  auto in = filled<uint8_t>({256}, DataFormat_NCHW, all);
  auto out = hostTensor({256}, DataFormat_NCHW, ElementType::of<uint8_t>());
  ASSERT_EQ(runOp(f, makeOp(OpType_QuantizedLogistic, std::move(p)), {in.get()}, {out.get()}), 0);
  // The zero point stands for 0, where the logistic function is one half, or 128 of 256.
  EXPECT_EQ(out->host<uint8_t>()[100], 128);
  double worst = 0;
  for (int v = 0; v < 256; ++v) {
    const double real = 256.0 / (1.0 + std::exp(-0.05 * (v - 100)));
    // Near the top the real value passes 255: input 255 stands for 7.75 and gives about 255.9,
    // hence the cap.
    EXPECT_NEAR(out->host<uint8_t>()[v], std::min(real, 255.0), 1.0) << v;
    worst = std::max(worst, std::abs(out->host<uint8_t>()[v] - std::min(real, 255.0)));
  }
  RecordProperty("worst_steps", testing::PrintToString(worst));
}

TEST(FixedPointOperators, AdditionWithinOneStep) {
  CpuFixture f(3);
  // Eight channels fill two packs exactly, so there are no padding lanes. Both operands and the
  // output share one layout, and the flat index i below pairs matching elements.
  const auto values0 = seededIntegers(2 * 8 * 5, 1, 0, 255);
  const auto values1 = seededIntegers(2 * 8 * 5, 2, 0, 255);
  const std::vector<uint8_t> a(values0.begin(), values0.end()), b(values1.begin(), values1.end());
  auto x = filled<uint8_t>({2, 8, 1, 5}, DataFormat_NC4HW4, a);
  auto y = filled<uint8_t>({2, 8, 1, 5}, DataFormat_NC4HW4, b);
  auto out = hostTensor({2, 8, 1, 5}, DataFormat_NC4HW4, ElementType::of<uint8_t>());
  // The cases cover equal input scales, unequal ones, and an output scale finer than the inputs.
  // In the last, the factors s0 / sOut and s1 / sOut are 4.25 and 1.275, while in the first two
  // they are below 1.
  const struct {
    float s0, s1, sOut;
    int z0, z1, zOut, activation;
  } cases[] = {{0.1f, 0.1f, 0.2f, 128, 100, 120, 0},
               {0.02f, 0.05f, 0.06f, 10, 200, 50, 0},
               {0.1f, 0.03f, 6.0f / 255.0f, 128, 128, 0, 3}};
  double worst = 0;
  for (const auto& c : cases) {
    QuantizedAddParamT p;
    p.activationType = static_cast<int8_t>(c.activation);
    p.input0Quant = quant(c.z0, c.s0);
    p.input1Quant = quant(c.z1, c.s1);
    p.outputQuant = quant(c.zOut, c.sOut);
    ASSERT_EQ(runOp(f, makeOp(OpType_QuantizedAdd, std::move(p)), {x.get(), y.get()}, {out.get()}),
              0);
    for (size_t i = 0; i < a.size(); ++i) {
      // In the first case inputs 138 and 110 are each 10 above their zero points, so the result is
      // 120 + (1 + 1) / 0.2 = 130.
      const double real = c.zOut + ((a[i] - c.z0) * c.s0 + (b[i] - c.z1) * c.s1) / c.sOut;
      const double low = c.activation == 3 ? 0.0 : 0.0, high = 255.0;
      EXPECT_NEAR(out->host<uint8_t>()[i], std::clamp(real, low, high), 1.0) << i;
      worst = std::max(worst, std::abs(out->host<uint8_t>()[i] - std::clamp(real, low, high)));
    }
  }
  RecordProperty("worst_steps", testing::PrintToString(worst));
  QuantizedAddParamT bad;
  // A zero point of 300 does not fit a byte. The execution is still created, and the error comes
  // back from resizing or running it.
  bad.input0Quant = quant(300, 0.1f);
  bad.input1Quant = quant(0, 0.1f);
  bad.outputQuant = quant(0, 0.1f);
  EXPECT_EQ(runOp(f, makeOp(OpType_QuantizedAdd, std::move(bad)), {x.get(), y.get()}, {out.get()}),
            kInvalidValue);
}

}  // namespace
}  // namespace Tavro::test
