// The shared int8 convolution resource and the int8 Winograd tables, outside any session.

#include <gtest/gtest.h>

#include <cmath>

#include "inference/tavro/backend/cpu/conv/convolution_int8_resource.h"
#include "inference/tavro/backend/cpu/conv/int8_winograd_transforms.h"
#include "inference/tavro/cpu/cpu_test_support.h"

namespace Tavro::test {
namespace {

// Two output channels of a 1x1 convolution over two inputs.
OpBuffer smallConvolution(std::vector<float> scale, std::vector<int32_t> bias, int relu6 = 0) {
  Convolution2DT conv;
  conv.common = std::make_unique<Convolution2DCommonT>();
  conv.common->outputCount = 5;
  conv.common->inputCount = 2;
  conv.common->relu6 = relu6 != 0;
  conv.int8Params = std::make_unique<Int8QuantParamT>();
  // Two weights in a row belong to each of the five outputs, so the row sums are 1 + 2 = 3, 7, 1,
  // -1 and 19, which the first test expects as kernelSums.
  conv.int8Params->values = {1, 2, 3, 4, -5, 6, 7, -8, 9, 10};
  conv.int8Params->bias = std::move(bias);
  conv.int8Params->scale = std::move(scale);
  conv.int8Params->zeroPoint = 1;
  conv.int8Params->extraByte7 = 2;
  return makeOp(OpType_ConvInt8, std::move(conv));
}

TEST(Int8Resource, RescalesOnceForTheTensorsQuantisation) {
  CpuFixture fixture(1);
  const OpBuffer op = smallConvolution({0.5f, 0.25f, 1.0f, 2.0f, 4.0f}, {100, -50, 0, 7, 9}, 1);
  auto r = makeConvolutionInt8Resource(fixture.backend.get(), op.get()->main_as_Convolution2D(),
                                       {0.5f, 1.0f, -128.0f, 127.0f}, {0.25f, 2.0f, -128, 127});
  ASSERT_NE(r, nullptr);
  EXPECT_TRUE(r->reluFused);
  EXPECT_EQ(r->kernelSums, (std::vector<int32_t>{3, 7, 1, -1, 19}));
  // Five entries sit in tensors of length 8, so the loop below reads slots 0 to 4 and leaves the
  // padding alone.
  EXPECT_EQ(r->bias->length(0), 8);
  EXPECT_EQ(r->scale->length(0), 8);
  // Input scale 0.5 -> 1 (r_in 0.5), output 0.25 -> 0.125 (r_out 2), zero points 1 -> 3, 2 -> -4.
  ASSERT_TRUE(ConvolutionInt8Resource::updateScales(r.get(), {1.0f, 3.0f, -100.0f, 100.0f},
                                                    {0.125f, -4.0f, -90.0f, 90.0f}));
  const float* scale = r->scale->host<float>();
  const int32_t* bias = r->bias->host<int32_t>();
  const float oldScale[] = {0.5f, 0.25f, 1.0f, 2.0f, 4.0f};
  const int32_t oldBias[] = {100, -50, 0, 7, 9};
  for (int c = 0; c < 5; ++c) {
    SCOPED_TRACE(c);
    // Every scale and ratio here is a power of two, so exact float comparison holds. Channel 0
    // goes from 0.5 to 0.5 * 2 / 0.5 = 2.
    const float s = oldScale[c] * 2.0f / 0.5f;
    EXPECT_EQ(scale[c], s);
    // The old output zero point, folded into the bias as 2 / scale, comes out; the input zero
    // point's move of 2 is charged per unit of kernel sum; the new output zero point goes in.
    // Channel 0: 100 - 4 - 6 - 2 = 88, halved to 44. The casts truncate toward zero, as in channel
    // 4, where 9 - 0 - 38 - 0 = -29 gives -14.5 and is stored as -14.
    const int64_t sum = oldBias[c] - static_cast<int64_t>(2.0f / oldScale[c]) -
                        (3 - 1) * int64_t{r->kernelSums[c]} + static_cast<int64_t>(-4.0f / s);
    EXPECT_EQ(bias[c], static_cast<int32_t>(0.5f * static_cast<float>(sum)));
  }
  EXPECT_EQ(r->inputZeroPoint, 3);
  EXPECT_EQ(r->outputZeroPoint, -4);
  EXPECT_EQ(r->clampMin, -90);
  EXPECT_EQ(r->clampMax, 90);
  // The second call, whatever it asks, changes nothing.
  ASSERT_TRUE(ConvolutionInt8Resource::updateScales(r.get(), {2.0f, 0.0f, -1.0f, 1.0f},
                                                    {2.0f, 0.0f, -1.0f, 1.0f}));
  // Had the second call been applied, 2.0 would have become 2.0 * (2 / 1) * (0.125 / 2) = 0.25.
  EXPECT_EQ(scale[0], 2.0f);
  EXPECT_EQ(r->inputScale, 1.0f);
}

TEST(Int8Resource, UnknownScalesLeaveTheModelsOwn) {
  CpuFixture fixture(1);
  const OpBuffer op = smallConvolution({0.5f, 0.25f, 1.0f, 2.0f, 4.0f}, {1, 2, 3, 4, 5});
  // Made without tensors, the resource knows no scales; a later rescale would divide by them.
  auto r =
      makeConvolutionInt8Resource(fixture.backend.get(), op.get()->main_as_Convolution2D(), {}, {});
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->inputScale, 0.0f);
  ASSERT_TRUE(ConvolutionInt8Resource::updateScales(r.get(), {1.0f, 0.0f, -128, 127},
                                                    {1.0f, 0.0f, -128, 127}));
  EXPECT_EQ(r->scale->host<float>()[1], 0.25f);
  EXPECT_EQ(r->bias->host<int32_t>()[4], 5);
  // A tensor scale of 0 also leaves it alone; one that is not finite is refused.
  auto s = makeConvolutionInt8Resource(fixture.backend.get(), op.get()->main_as_Convolution2D(),
                                       {0.5f, 0, -128, 127}, {0.5f, 0, -128, 127});
  ASSERT_NE(s, nullptr);
  EXPECT_FALSE(
      ConvolutionInt8Resource::updateScales(s.get(), {NAN, 0, -128, 127}, {1.0f, 0, -128, 127}));
  ASSERT_TRUE(
      ConvolutionInt8Resource::updateScales(s.get(), {0.0f, 0, -128, 127}, {1.0f, 0, -128, 127}));
  // One read after both calls shows that neither the refused nor the ignored one touched the
  // model's 1.0.
  EXPECT_EQ(s->scale->host<float>()[2], 1.0f);
}

// Output counts near the top of the int range, with lists far too short for them: refused, and
// no destination is sized by a product that wrapped.
TEST(Int8Resource, RefusesOutputCountsTheDestinationsCannotHold) {
  CpuFixture fixture(1);
  // Rounding INT32_MAX or INT32_MAX - 2 up to a multiple of four passes the end of int, and 1 <<
  // 30 entries of four bytes are 2^32 bytes, which is 0 in 32 bits.
  for (const int32_t count : {INT32_MAX, INT32_MAX - 2, 1 << 30}) {
    SCOPED_TRACE(count);
    Convolution2DT conv;
    conv.common = std::make_unique<Convolution2DCommonT>();
    conv.common->outputCount = count;
    conv.common->inputCount = 1;
    conv.int8Params = std::make_unique<Int8QuantParamT>();
    conv.int8Params->values = {1, 2, 3, 4};
    conv.int8Params->bias = {1, 2, 3, 4};
    conv.int8Params->scale = {1.0f, 1.0f, 1.0f, 1.0f};
    const OpBuffer op = makeOp(OpType_ConvInt8, std::move(conv));
    EXPECT_EQ(makeConvolutionInt8Resource(fixture.backend.get(), op.get()->main_as_Convolution2D(),
                                          {}, {}),
              nullptr);
  }
}

TEST(Int8WinogradTables, TransformsAndRanges) {
  CpuFixture fixture(1);
  const CoreInt8Functions* core = fixture.backend->int8Functions();
  Convolution2DCommonT object;
  object.kernelX = object.kernelY = 3;
  object.outputCount = object.inputCount = 1;
  flatbuffers::FlatBufferBuilder builder;
  builder.Finish(Convolution2DCommon::Pack(builder, &object));
  // The table is a view into the builder's buffer, so the builder has to outlive it.
  const auto* common = flatbuffers::GetRoot<Convolution2DCommon>(builder.GetBufferPointer());
  std::unique_ptr<Tensor> weights(Tensor::create<int8_t>({1, 1, 3, 3}));
  // Puts the same tap in the first column of all three rows, so a transform that adds the rows
  // yields 3 * tap: 120 fits in an int8, 300 does not.
  const auto column = [&](int8_t tap) {
    std::fill_n(weights->host<int8_t>(), 9, int8_t{0});
    for (int r = 0; r < 3; ++r) weights->host<int8_t>()[r * 3] = tap;
    return int8WinogradWeightsOverflow(weights.get(), 2, 2, common, core);
  };
  EXPECT_FALSE(column(40));  // largest transformed value 120
  EXPECT_TRUE(column(100));  // 300

  // 2x2 kernels use unit 3: o2 = (x1 + x2) / 2 + x3.
  const auto dest = chooseInt8WinogradDestTransform(4, 3);
  ASSERT_NE(dest, nullptr);
  float source[16] = {}, out[12] = {};
  // Fills the first of four lanes at each point; the results sit four floats apart too. They are 1
  // + (2 + 3) / 2 = 3.5, (2 - 3) / 2 = -0.5 and (2 + 3) / 2 + 4 = 6.5.
  for (int p = 0; p < 4; ++p) source[p * 4] = static_cast<float>(p + 1);  // 1, 2, 3, 4
  dest(source, out, 4, 0, 4, 0, 1);
  EXPECT_EQ(out[0], 3.5f);
  EXPECT_EQ(out[4], -0.5f);
  EXPECT_EQ(out[8], 6.5f);
  EXPECT_EQ(chooseInt8WinogradWeightTransform(4, 4), nullptr);
  EXPECT_EQ(chooseInt8WinogradSourceTransform(6, 4, 16), nullptr);

  auto input = hostTensor({1, 4, 4, 4}, DataFormat_NC4HW4, ElementType::of<int8_t>());
  EXPECT_TRUE(int8WinogradInputOutOfRange(input.get(), 4, 4));  // no range at all
  auto quant = std::make_shared<QuantAttr>();
  quant->min = -70;
  quant->max = 60;
  // The tensor shares this object, so later writes through quant change the range it reports.
  TensorUtils::getDescription(input.get())->quantAttr = quant;
  EXPECT_TRUE(int8WinogradInputOutOfRange(input.get(), 4, 4));
  EXPECT_TRUE(int8WinogradInputOutOfRange(input.get(), 1, 4));
  // A growth of two per transformed dimension fits these results: -64 to 63 reaches -128 to 126
  // with one dimension of size 4, but -256 to 252 with two, and -32 to 31 stays inside int8 even
  // then.
  quant->min = -64;
  quant->max = 63;
  EXPECT_TRUE(int8WinogradInputOutOfRange(input.get(), 4, 4));
  EXPECT_FALSE(int8WinogradInputOutOfRange(input.get(), 4, 1));
  quant->min = -32;
  quant->max = 31;
  EXPECT_FALSE(int8WinogradInputOutOfRange(input.get(), 4, 4));
}

}  // namespace
}  // namespace Tavro::test
