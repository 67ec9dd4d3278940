#include "inference/tavro/weights/convolution_common.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "inference/tavro/core/tensor.h"
#include "inference/tavro/weights/half_float.h"

namespace Tavro {
namespace {

// An independent packer of the compressed weight formats, written from their description.
class Packer {
 public:
  void byte(int v) { bytes_.push_back(static_cast<uint8_t>(v)); }
  void u16(int v) {
    byte(v & 0xff);
    byte((v >> 8) & 0xff);
  }
  void i32(int32_t v) {
    for (int i = 0; i < 4; ++i) byte((static_cast<uint32_t>(v) >> (8 * i)) & 0xff);
  }
  // Values of `bits` bits, most significant bit first, across byte boundaries.
  void packed(const std::vector<uint32_t>& values, int bits) {
    const size_t total = (values.size() * bits + 7) / 8;
    std::vector<uint8_t> out(total, 0);
    size_t position = 0;
    for (uint32_t v : values) {
      for (int b = bits - 1; b >= 0; --b, ++position) {
        if ((v >> b) & 1u) out[position / 8] |= static_cast<uint8_t>(0x80u >> (position % 8));
      }
    }
    bytes_.insert(bytes_.end(), out.begin(), out.end());
  }
  std::vector<int8_t> bytes() const { return {bytes_.begin(), bytes_.end()}; }

 private:
  std::vector<uint8_t> bytes_;
};

int bitsFor(int n) {
  int b = 1;
  while ((1 << b) < n) ++b;
  return b;
}

// A finished QuantizedWeights table, kept alive with its buffer.
struct Table {
  flatbuffers::FlatBufferBuilder builder;
  const QuantizedWeights* get() {
    return flatbuffers::GetRoot<QuantizedWeights>(builder.GetBufferPointer());
  }
};

std::unique_ptr<Table> makeTable(const QuantizedWeightsT& t) {
  auto table = std::make_unique<Table>();
  table->builder.Finish(QuantizedWeights::Pack(table->builder, &t));
  return table;
}

// Dense: rank, shape, table as listed, indexes.
std::vector<int8_t> packDense(const std::vector<int>& shape, const std::vector<int8_t>& listed,
                              const std::vector<uint32_t>& indexes) {
  Packer p;
  p.byte(static_cast<int>(shape.size()));
  for (int e : shape) p.u16(e);
  p.byte(listed.size() == 256 ? 0 : static_cast<int>(listed.size()));
  for (int8_t v : listed) p.byte(static_cast<uint8_t>(v));
  p.packed(indexes, bitsFor(static_cast<int>(listed.size())));
  return p.bytes();
}

std::vector<int8_t> packSparse(const std::vector<int>& shape, const std::vector<uint32_t>& steps,
                               int stepBits, const std::vector<int8_t>& listed,
                               const std::vector<uint32_t>& indexes) {
  Packer p;
  p.byte(static_cast<int>(shape.size()));
  for (int e : shape) p.u16(e);
  p.i32(static_cast<int32_t>(steps.size()));
  p.byte(stepBits);
  p.packed(steps, stepBits);
  p.byte(listed.size() == 256 ? 0 : static_cast<int>(listed.size()));
  for (int8_t v : listed) p.byte(static_cast<uint8_t>(v));
  p.packed(indexes, bitsFor(static_cast<int>(listed.size())));
  return p.bytes();
}

TEST(WeightPacker, MatchesTheWorkedExample) {
  Packer p;
  p.packed({0, 1, 2, 0, 1}, 2);
  EXPECT_EQ(p.bytes(), (std::vector<int8_t>{0x18, 0x40}));
}

TEST(ConvolutionWeights, DenseTableDecodesToTheSortedTableEntries) {
  const struct {
    std::vector<int8_t> listed;
    int count;
  } cases[] = {
      {{9, -3, 5}, 5},              // 2-bit indexes, the worked example's size
      {{42}, 17},                   // one value, 1-bit indexes
      {{}, 300},                    // filled below with all 256 values: 8-bit indexes
      {{-128, 127, 0, 1, -1}, 40},  // 3-bit indexes crossing bytes
  };
  for (auto c : cases) {
    if (c.listed.empty()) {
      for (int v = 127; v >= -128; --v) c.listed.push_back(static_cast<int8_t>(v));
    }
    SCOPED_TRACE(c.listed.size());
    std::vector<int8_t> sorted = c.listed;
    std::sort(sorted.begin(), sorted.end());
    std::mt19937 random(7);
    std::vector<uint32_t> indexes(c.count);
    for (auto& i : indexes) i = random() % c.listed.size();
    QuantizedWeightsT t;
    t.encoding = 1;
    t.keepInt8 = true;
    t.alpha = {0.5f};
    t.buffer = packDense({c.count}, c.listed, indexes);
    auto table = makeTable(t);
    auto decoded = ConvolutionCommon::load(table->get(), false, false);
    ASSERT_NE(decoded, nullptr);
    ASSERT_EQ(decoded->weight.size(), c.count);
    for (int i = 0; i < c.count; ++i) EXPECT_EQ(decoded->weight.get()[i], sorted[indexes[i]]) << i;
    ASSERT_EQ(decoded->alpha.size(), 1);
    EXPECT_EQ(decoded->weightFloat.get(), nullptr);
  }
}

TEST(ConvolutionWeights, DequantisesPerChannel) {
  // Two output channels of six weights each.
  const std::vector<int8_t> listed = {-7, 3, 100, -128};
  std::vector<uint32_t> indexes(12);
  for (int i = 0; i < 12; ++i) indexes[i] = (i * 5) % 4;
  std::vector<int8_t> sorted = listed;
  std::sort(sorted.begin(), sorted.end());

  QuantizedWeightsT symmetric;
  symmetric.encoding = 1;
  symmetric.quantScale = 0.25f;
  symmetric.alpha = {0.5f, -2.0f};
  symmetric.buffer = packDense({2, 3, 2}, listed, indexes);
  auto table = makeTable(symmetric);
  auto decoded = ConvolutionCommon::load(table->get(), false, false);
  ASSERT_NE(decoded, nullptr);
  ASSERT_EQ(decoded->weightFloat.size(), 12);
  EXPECT_EQ(decoded->weight.get(), nullptr);
  EXPECT_EQ(decoded->alpha.get(), nullptr);
  for (int i = 0; i < 12; ++i) {
    const float q = sorted[indexes[i]];
    EXPECT_EQ(decoded->weightFloat.get()[i], q * symmetric.alpha[i / 6] * 0.25f) << i;
  }

  // Asymmetric with zeroOffset 0: the offset is -128, alpha holds (offset, scale) pairs.
  QuantizedWeightsT asym = symmetric;
  asym.asymmetric = 1;
  asym.alpha = {0.5f, 0.01f, -1.0f, 0.02f};
  table = makeTable(asym);
  decoded = ConvolutionCommon::load(table->get(), false, false);
  ASSERT_NE(decoded, nullptr);
  for (int i = 0; i < 12; ++i) {
    const int c = i / 6;
    const float q = sorted[indexes[i]];
    const float expected = ((q - -128.0f) * asym.alpha[2 * c + 1] + asym.alpha[2 * c]) * 0.25f;
    EXPECT_EQ(decoded->weightFloat.get()[i], expected) << i;
  }

  // keepInt8, unless floats are forced.
  asym.keepInt8 = true;
  table = makeTable(asym);
  decoded = ConvolutionCommon::load(table->get(), false, false);
  ASSERT_NE(decoded, nullptr);
  EXPECT_NE(decoded->weight.get(), nullptr);
  EXPECT_EQ(decoded->alpha.size(), 4);
  decoded = ConvolutionCommon::load(table->get(), true, false);
  ASSERT_NE(decoded, nullptr);
  EXPECT_NE(decoded->weightFloat.get(), nullptr);
}

TEST(ConvolutionWeights, SparseWritesListedPositionsOverTheChannelFill) {
  // Two channels of 4 weights; stored steps 0, 3, 1 reach positions 0, 3, 4.
  const std::vector<int8_t> listed = {20, -5, 20, 60};  // duplicates leave the table
  const std::vector<int8_t> distinct = {-5, 20, 60};
  QuantizedWeightsT t;
  t.encoding = 2;
  t.keepInt8 = true;
  t.alpha = {0.0f, 0.5f, 2.0f, 0.0f};  // channel 0 fills round(0 / 0.5) - 128; channel 1 -128
  t.buffer = packSparse({2, 2, 2}, {0, 3, 1}, 2, listed, {2, 0, 1});
  auto table = makeTable(t);
  auto decoded = ConvolutionCommon::load(table->get(), false, false);
  ASSERT_NE(decoded, nullptr);
  ASSERT_EQ(decoded->weight.size(), 8);
  const std::vector<int8_t> expected = {60, -128, -128, -5, 20, -128, -128, -128};
  EXPECT_EQ(std::vector<int8_t>(decoded->weight.get(), decoded->weight.get() + 8), expected);

  // Without a pair per channel the fill is 0; a fill code from the pair's offset.
  t.alpha = {-12.8f, 0.1f, 1.0f, 1.0f};
  table = makeTable(t);
  decoded = ConvolutionCommon::load(table->get(), false, false);
  ASSERT_NE(decoded, nullptr);
  EXPECT_EQ(decoded->weight.get()[1], 0);     // round(12.8 / 0.1) - 128 = 0
  EXPECT_EQ(decoded->weight.get()[5], -128);  // round(-1) - 128, held to the int8 range
  t.alpha = {1.0f};
  table = makeTable(t);
  decoded = ConvolutionCommon::load(table->get(), false, false);
  ASSERT_NE(decoded, nullptr);
  EXPECT_EQ(decoded->weight.get()[1], 0);
}

TEST(ConvolutionWeights, HalfAndPlainInt8) {
  QuantizedWeightsT half;
  half.encoding = 3;
  const std::vector<uint16_t> codes = {0x3c00, 0xc000, 0x0001, 0x7bff, 0x8000, 0x3555};
  for (uint16_t c : codes) {
    half.buffer.push_back(static_cast<int8_t>(c & 0xff));
    half.buffer.push_back(static_cast<int8_t>(c >> 8));
  }
  auto table = makeTable(half);
  auto decoded = ConvolutionCommon::load(table->get(), false, false);
  ASSERT_NE(decoded, nullptr);
  ASSERT_EQ(decoded->weightFloat.size(), 6);
  const float expected[] = {1.0f,     -2.0f, std::ldexp(1.0f, -24),
                            65504.0f, -0.0f, std::ldexp(1.0f + 341.0f / 1024, -2)};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(decoded->weightFloat.get()[i], expected[i]) << i;

  // Legacy int8: no zero offset, no scale: asymmetric pairs with factor 1 and offset -128.
  QuantizedWeightsT plain;
  plain.encoding = 4;
  plain.buffer = {-128, 0, 127, 5};
  plain.alpha = {1.0f, 0.5f, -1.0f, 2.0f};
  table = makeTable(plain);
  decoded = ConvolutionCommon::load(table->get(), false, false);
  ASSERT_NE(decoded, nullptr);
  const float legacy[] = {(0 * 0.5f + 1.0f), (128 * 0.5f + 1.0f), (255 * 2.0f - 1.0f),
                          (133 * 2.0f - 1.0f)};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(decoded->weightFloat.get()[i], legacy[i]) << i;
}

TEST(HalfFloat, EveryCodeConvertsExactly) {
  for (uint32_t code = 0; code < 65536; ++code) {
    const int sign = (code >> 15) ? -1 : 1;
    const int exponent = (code >> 10) & 0x1f;
    const int mantissa = code & 0x3ff;
    const float value = halfToFloat(static_cast<uint16_t>(code));
    if (exponent == 31) {
      if (mantissa == 0) {
        EXPECT_TRUE(std::isinf(value) && std::signbit(value) == (sign < 0)) << code;
      } else {
        EXPECT_TRUE(std::isnan(value)) << code;
      }
      continue;
    }
    const double magnitude =
        exponent == 0 ? std::ldexp(mantissa, -24) : std::ldexp(1024 + mantissa, exponent - 25);
    EXPECT_EQ(value, static_cast<float>(sign * magnitude)) << code;
    EXPECT_EQ(std::signbit(value), sign < 0) << code;
  }
}

TEST(ConvolutionWeights, MalformedTablesFailTheLoad) {
  const std::vector<int8_t> listed = {1, 2, 3};
  QuantizedWeightsT good;
  good.alpha = {1.0f, 2.0f};
  good.keepInt8 = false;

  std::vector<QuantizedWeightsT> cases;
  auto add = [&](int encoding, std::vector<int8_t> buffer, std::vector<float> alpha) {
    QuantizedWeightsT t = good;
    t.encoding = encoding;
    t.buffer = std::move(buffer);
    t.alpha = std::move(alpha);
    cases.push_back(t);
  };
  add(1, packDense({4}, listed, {0, 1, 3, 2}), {1.0f});        // index equal to the table size
  add(1, packDense({2, 2, 2, 2, 2}, listed, {0}), {1.0f});     // rank 5
  add(1, packDense({}, listed, {}), {1.0f});                   // rank 0
  add(1, packDense({4}, listed, {0, 1, 2, 2}), {});            // no alpha to dequantise with
  add(1, packDense({2}, listed, {0, 1}), {1.0f, 1.0f, 1.0f});  // more channels than weights
  add(2, packSparse({2, 2}, {1, 2, 1}, 2, listed, {0, 1, 2}), {1.0f});  // position 4 past N
  add(2, packSparse({2, 2}, {0, 1}, 1, listed, {0, 3}), {1.0f});        // index past the table
  add(2, packSparse({0}, {}, 1, listed, {}), {});  // zero channels, empty alpha
  add(4, {}, {1.0f});                              // nothing stored
  add(3, {}, {});
  add(7, {1, 2, 3}, {1.0f});  // unknown encoding
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    auto table = makeTable(cases[i]);
    EXPECT_EQ(ConvolutionCommon::load(table->get(), false, false), nullptr);
  }
}

TEST(ConvolutionWeights, TruncatedBuffersNeverReadPastTheirEnd) {
  std::mt19937 random(3);
  std::vector<uint32_t> indexes(37);
  for (auto& i : indexes) i = random() % 5;
  const std::vector<int8_t> listed = {4, -4, 8, -8, 0};
  const std::vector<std::pair<int, std::vector<int8_t>>> whole = {
      {1, packDense({37}, listed, indexes)},
      {2, packSparse({37}, {0, 2, 3, 1, 5}, 3, listed, {0, 1, 2, 3, 4})},
  };
  for (const auto& [encoding, buffer] : whole) {
    for (size_t length = 0; length < buffer.size(); ++length) {
      SCOPED_TRACE(length);
      QuantizedWeightsT t;
      t.encoding = encoding;
      t.keepInt8 = true;
      t.alpha = {1.0f};
      t.buffer.assign(buffer.begin(), buffer.begin() + length);
      auto table = makeTable(t);
      EXPECT_EQ(ConvolutionCommon::load(table->get(), false, false), nullptr);
    }
  }
}

struct Conv {
  flatbuffers::FlatBufferBuilder builder;
  const Convolution2D* get() {
    return flatbuffers::GetRoot<Convolution2D>(builder.GetBufferPointer());
  }
};

std::unique_ptr<Conv> makeConv(const Convolution2DT& t) {
  auto conv = std::make_unique<Conv>();
  conv->builder.Finish(Convolution2D::Pack(conv->builder, &t));
  return conv;
}

TEST(ConvolutionWeights, FloatParametersPreferDecodedWeights) {
  Convolution2DT t;
  t.common = std::make_unique<Convolution2DCommonT>();
  t.weight = {1.0f, 2.0f, 3.0f};
  auto conv = makeConv(t);
  std::shared_ptr<ConvolutionCommon::DecodedWeights> holder;
  const float* weights = nullptr;
  int count = -1;
  ConvolutionCommon::getConvParameters(&holder, conv->get(), &weights, &count);
  ASSERT_EQ(count, 3);
  EXPECT_EQ(weights[2], 3.0f);

  t.quantizedWeights = std::make_unique<QuantizedWeightsT>();
  t.quantizedWeights->encoding = 3;
  t.quantizedWeights->buffer = {0, 0x3c, 0, 0x40};  // 1, 2
  conv = makeConv(t);
  ConvolutionCommon::getConvParameters(&holder, conv->get(), &weights, &count);
  ASSERT_EQ(count, 2);
  EXPECT_EQ(weights[1], 2.0f);

  t.quantizedWeights->encoding = 9;  // a failed load falls back to the float list
  conv = makeConv(t);
  ConvolutionCommon::getConvParameters(&holder, conv->get(), &weights, &count);
  EXPECT_EQ(count, 3);
}

TEST(ConvolutionWeights, Int8ParametersComeForEveryOutputChannel) {
  Convolution2DT t;
  t.common = std::make_unique<Convolution2DCommonT>();
  t.common->outputCount = 2;
  t.int8Params = std::make_unique<Int8QuantParamT>();
  t.int8Params->values = {1, -2, 3, 4};
  t.int8Params->bias = {10, 20};
  t.int8Params->scale = {0.5f, 0.25f};
  float scale[2] = {};
  int32_t bias[2] = {};
  std::shared_ptr<ConvolutionCommon::DecodedWeights> holder;
  const int8_t* weights = nullptr;
  int count = 0;
  auto conv = makeConv(t);
  ASSERT_TRUE(ConvolutionCommon::getConvInt8Parameters(conv->get(), &holder, &weights, &count,
                                                       scale, bias, 1.0f, 1.0f, 0, 0));
  EXPECT_EQ(count, 4);
  EXPECT_EQ(bias[1], 20);
  EXPECT_EQ(scale[1], 0.25f);

  t.int8Params->bias = {10};  // shorter than the output count
  conv = makeConv(t);
  EXPECT_FALSE(ConvolutionCommon::getConvInt8Parameters(conv->get(), &holder, &weights, &count,
                                                        scale, bias, 1.0f, 1.0f, 0, 0));

  // From the float bias and the table's alpha: zero points and fallback scales.
  t.int8Params->bias.clear();
  t.int8Params->scale.clear();
  t.bias = {3.0f, -1.0f};
  t.quantizedWeights = std::make_unique<QuantizedWeightsT>();
  t.quantizedWeights->encoding = 4;
  t.quantizedWeights->buffer = {1, -2, 3, 4};
  t.quantizedWeights->alpha = {0.5f, 0.0f};
  t.quantizedWeights->extraFloat1 = 0.1f;
  conv = makeConv(t);
  ASSERT_TRUE(ConvolutionCommon::getConvInt8Parameters(conv->get(), &holder, &weights, &count,
                                                       scale, bias, 0.0f, 2.0f, 3, 1));
  const float inputScale = 0.1f;
  const float a[2] = {0.5f, 1e-6f};
  const int sums[2] = {(1 - 2) * 3, (3 + 4) * 3};
  const float floatBias[2] = {3.0f, -1.0f};
  for (int c = 0; c < 2; ++c) {
    const float s = (inputScale / 2.0f) * a[c];
    EXPECT_EQ(scale[c], s);
    EXPECT_EQ(bias[c], static_cast<int32_t>(std::trunc(floatBias[c] / (a[c] * inputScale))) -
                           sums[c] + static_cast<int32_t>(std::trunc(1 / s)));
  }

  t.quantizedWeights->alpha = {0.5f};  // one channel short
  conv = makeConv(t);
  EXPECT_FALSE(ConvolutionCommon::getConvInt8Parameters(conv->get(), &holder, &weights, &count,
                                                        scale, bias, 0.0f, 2.0f, 3, 1));
}

TEST(ConvolutionPads, FollowThePadMode) {
  const struct {
    int inputWidth, outputWidth, kernel, stride, dilate, mode;
    std::vector<int> pads;
    int padX, padY, padRight;
  } cases[] = {
      {224, 112, 3, 2, 1, 2, {}, 0, 0, 1},   {226, 112, 3, 2, 1, 2, {}, 0, 0, 0},
      {220, 112, 3, 2, 1, 2, {}, 2, 2, 3},   {10, 10, 3, 1, 2, 2, {}, 2, 2, 2},
      {10, 10, 3, 1, 1, 0, {1, 2}, 2, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.inputWidth);
    std::unique_ptr<Tensor> input(
        Tensor::createWithShape({1, 1, c.inputWidth, c.inputWidth}, ElementType::of<float>()));
    std::unique_ptr<Tensor> output(
        Tensor::createWithShape({1, 1, c.outputWidth, c.outputWidth}, ElementType::of<float>()));
    Convolution2DCommonT common;
    common.kernelX = common.kernelY = c.kernel;
    common.strideX = common.strideY = c.stride;
    common.dilateX = common.dilateY = c.dilate;
    common.padMode = static_cast<int8_t>(c.mode);
    common.pads = c.pads;
    flatbuffers::FlatBufferBuilder builder;
    builder.Finish(Convolution2DCommon::Pack(builder, &common));
    const auto* table = flatbuffers::GetRoot<Convolution2DCommon>(builder.GetBufferPointer());
    const auto [pad, end] = ConvolutionCommon::convolutionPadFull(input.get(), output.get(), table);
    EXPECT_EQ(pad.first, c.padX);
    EXPECT_EQ(pad.second, c.padY);
    EXPECT_EQ(end.first, c.padRight);
  }
  // Transposed, same-size rule: ((in - 1) * stride + kernel - out) / 2.
  std::unique_ptr<Tensor> input(Tensor::createWithShape({1, 1, 5, 5}, ElementType::of<float>()));
  std::unique_ptr<Tensor> output(Tensor::createWithShape({1, 1, 10, 10}, ElementType::of<float>()));
  Convolution2DCommonT common;
  common.kernelX = common.kernelY = 4;
  common.strideX = common.strideY = 2;
  common.padMode = 2;
  flatbuffers::FlatBufferBuilder builder;
  builder.Finish(Convolution2DCommon::Pack(builder, &common));
  const auto* table = flatbuffers::GetRoot<Convolution2DCommon>(builder.GetBufferPointer());
  EXPECT_EQ(ConvolutionCommon::convolutionTransposePad(input.get(), output.get(), table),
            std::make_pair(1, 1));
}

}  // namespace
}  // namespace Tavro
