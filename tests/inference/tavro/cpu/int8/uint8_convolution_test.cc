// The unsigned 8-bit convolutions through real sessions on 1 and 3 threads against an exact
// integer model of their definition: (weight - filter zero) x (input - input zero) summed in 64
// bits with the bias, a Q31 multiplier with round-to-nearest, a rounding shift (ties away from
// zero), the output zero point and the activation clamp. The full convolution maps a weight byte
// 0 to 1 before its zero point is taken off, as its packing does.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

#include "inference/tavro/backend/cpu/conv/quantized_convolution.h"
#include "inference/tavro/cpu/int8/int8_session_support.h"

namespace Tavro::test {
namespace {

// One convolution shape with its zero points. The case tables fill it by position, so the order of
// the members matters. padMode 2 pads to in / stride rounded up and 1 does not pad; activation 1
// clamps below at the output zero point, 2 to -1..1 and 3 to 0..6 in real units.
struct QuantCase {
  const char* name;
  int batch, ic, oc, ih, iw, kx, ky, stride, dilate, padMode;
  bool depthwise = false;
  int activation = 0;
  int inputZero = 128, filterZero = 128, outputZero = 0;
};

// Input is in NCHW order and weight in [output][input][ky][kx]. In checkCase the bias and output
// scale drawn first are provisional, and fitToRange replaces both.
struct QuantData {
  std::vector<int32_t> input, weight, bias;
  float inputScale = 0.02f, filterScale = 0.01f, outputScale = 0.0f;
};

int inputsPerOutput(const QuantCase& c) { return c.depthwise ? 1 : c.ic; }

QuantData drawData(const QuantCase& c, uint32_t seed) {
  QuantData d;
  const size_t k = static_cast<size_t>(c.kx) * c.ky;
  d.input = seededIntegers(static_cast<size_t>(c.batch) * c.ic * c.ih * c.iw, seed, 0, 255);
  d.weight = seededIntegers(static_cast<size_t>(c.oc) * inputsPerOutput(c) * k, seed + 1, 0, 255);
  d.weight[d.weight.size() / 2] = 0;
  d.bias = seededIntegers(static_cast<size_t>(c.oc), seed + 2, -4000, 4000);
  // About one output step per 90 sqrt(n) of the sum.
  const double real = 1.0 / (90.0 * std::sqrt(static_cast<double>(inputsPerOutput(c) * k)));
  d.outputScale = static_cast<float>(d.inputScale * d.filterScale / real);
  return d;
}

std::unique_ptr<QuantizedParamT> quantParam(int zero, float scale) {
  auto q = std::make_unique<QuantizedParamT>();
  q->zeroPoint = zero;
  q->scale = scale;
  return q;
}

// Weights stored [ky][kx][input][output], or [ky][kx][channel] for the depthwise form.
TfQuantizedConv2DT quantTable(const QuantCase& c, const QuantData& d) {
  TfQuantizedConv2DT t;
  t.common = std::make_unique<Convolution2DCommonT>();
  t.common->kernelX = c.kx;
  t.common->kernelY = c.ky;
  t.common->strideX = t.common->strideY = c.stride;
  t.common->dilateX = t.common->dilateY = c.dilate;
  t.common->padMode = static_cast<int8_t>(c.padMode);
  t.common->outputCount = c.oc;
  t.common->inputCount = c.ic;
  const int inputs = inputsPerOutput(c);
  t.weight.resize(d.weight.size());
  for (int o = 0; o < c.oc; ++o) {
    for (int i = 0; i < inputs; ++i) {
      for (int tap = 0; tap < c.kx * c.ky; ++tap) {
        // Moves the output index from outermost to innermost. With 5 inputs, 6 outputs and a 3x3
        // kernel, output 3, input 2, tap 1 goes from (3 * 5 + 2) * 9 + 1 = 154 to (1 * 5 + 2) * 6
        // + 3 = 45.
        t.weight[(static_cast<size_t>(tap) * inputs + i) * c.oc + o] = static_cast<uint8_t>(
            d.weight[(static_cast<size_t>(o) * inputs + i) * c.kx * c.ky + tap]);
      }
    }
  }
  t.bias = d.bias;
  t.activationType = static_cast<int8_t>(c.activation);
  t.inputQuant = quantParam(c.inputZero, d.inputScale);
  t.filterQuant = quantParam(c.filterZero, d.filterScale);
  t.outputQuant = quantParam(c.outputZero, d.outputScale);
  return t;
}

std::vector<uint8_t> quantModel(const QuantCase& c, TfQuantizedConv2DT table) {
  ModelBuilder b;
  const int in = b.input("in", {c.batch, c.ic, c.ih, c.iw}, DataFormat_NC4HW4, DataType_UINT8);
  OpParameterUnion param;
  param.Set(std::move(table));
  const int out = b.op1(c.depthwise ? OpType_QuantizedDepthwiseConv2D : OpType_TfQuantizedConv2D,
                        "conv", {in}, param);
  b.markOutput(out);
  return b.finish();
}

// Padding mode 2 rounds in / stride up, 11 at stride 2 giving 6. Otherwise only whole dilated
// kernels count: 3 taps at dilation 2 span 5, which leaves 5 positions in 9.
int outputExtent(int in, int k, int stride, int dilate, int padMode) {
  if (padMode == 2) return (in + stride - 1) / stride;
  return (in - ((k - 1) * dilate + 1) + stride) / stride;
}

// Leading pad as each execution derives it from the sizes.
int leadingPad(const QuantCase& c, int in, int out, int k) {
  const int numerator = (out - 1) * c.stride + k - in;
  if (c.depthwise) return numerator >= 2 ? numerator / 2 : 0;
  // Valid padding can make the numerator negative: 9 inputs at dilation 2 with 5 outputs give 4 +
  // 3 - 9 = -2. Adding 1 first lets the division truncate -1 / 2 to 0, where -2 / 2 would shift
  // the window by one. The depthwise form reaches 0 through its threshold.
  return (numerator + (c.padMode == 1 ? 1 : 0)) / 2;
}

int64_t roundingShift(int64_t y, int exponent) {
  // A shift of 0 has no half to add, and 1 << -1 would be undefined.
  if (exponent == 0) return y;
  // Works on the magnitude so that ties move away from zero on both sides: -6 shifted by 2 is -((6
  // + 2) >> 2) = -2.
  const int64_t magnitude = ((y < 0 ? -y : y) + (int64_t{1} << (exponent - 1))) >> exponent;
  return y < 0 ? -magnitude : magnitude;
}

int32_t requantized(int64_t acc, const QuantCase& c, const QuantData& d) {
  const double real = static_cast<double>(d.inputScale * d.filterScale) / d.outputScale;
  int exponent = 0;
  // Splits the factor into q in [0.5, 1) and a power of two. A factor of 0.005 is 0.64 * 2^-7, so
  // a sum of 1000 becomes 640 and then (640 + 64) >> 7 = 5.
  const double q = std::frexp(real, &exponent);
  int64_t multiplier = std::llround(q * 2147483648.0);
  // A q just under 1 can round up to 2^31, one past the largest int32; halving it and raising the
  // exponent keeps the value.
  if (multiplier == (int64_t{1} << 31)) {
    multiplier >>= 1;
    ++exponent;
  }
  const int64_t x = exponent > 0 ? acc * (int64_t{1} << exponent) : acc;
  // With x below 2^31 in magnitude and the multiplier below 2^31, their product stays within 2^62
  // and cannot overflow p.
  EXPECT_LT(std::llabs(x), int64_t{1} << 31);
  const int64_t p = x * multiplier;
  // Division truncates toward zero, hence the separate offset for negative p. Exact halves go up:
  // 2^30 gives 1, while -2^30 gives (1 - 2^31) / 2^31 = 0.
  const int64_t y =
      (p + (p >= 0 ? (int64_t{1} << 30) : 1 - (int64_t{1} << 30))) / (int64_t{1} << 31);
  const int64_t z = roundingShift(y, exponent < 0 ? -exponent : 0) + c.outputZero;
  const float s = d.outputScale;
  int64_t low = 0, high = 255;
  if (c.activation == 3) {
    low = std::max<int64_t>(0, c.outputZero + std::llround(0.0f / s));
    high = std::min<int64_t>(255, c.outputZero + std::llround(6.0f / s));
  } else if (c.activation == 2) {
    low = std::max<int64_t>(0, c.outputZero + std::llround(-1.0f / s));
    high = std::min<int64_t>(255, c.outputZero + std::llround(1.0f / s));
  } else if (c.activation == 1) {
    low = std::max<int64_t>(0, c.outputZero);
  }
  return static_cast<int32_t>(std::clamp(z, low, high));
}

// The sums without bias, NCHW.
std::vector<int64_t> rawSums(const QuantCase& c, const QuantData& d, int oh, int ow) {
  const int padY = leadingPad(c, c.ih, oh, c.ky), padX = leadingPad(c, c.iw, ow, c.kx);
  const int inputs = inputsPerOutput(c);
  std::vector<int64_t> out(static_cast<size_t>(c.batch) * c.oc * oh * ow);
  for (int n = 0; n < c.batch; ++n) {
    for (int o = 0; o < c.oc; ++o) {
      for (int y = 0; y < oh; ++y) {
        for (int x = 0; x < ow; ++x) {
          int64_t acc = 0;
          for (int i = 0; i < inputs; ++i) {
            const int channel = c.depthwise ? o : i;
            for (int ky = 0; ky < c.ky; ++ky) {
              for (int kx = 0; kx < c.kx; ++kx) {
                const int iy = y * c.stride - padY + ky * c.dilate;
                const int ix = x * c.stride - padX + kx * c.dilate;
                // Leaving a padded position out equals padding with the input zero point, since v
                // - inputZero would be 0.
                if (iy < 0 || iy >= c.ih || ix < 0 || ix >= c.iw) continue;
                const int64_t v =
                    d.input[((static_cast<size_t>(n) * c.ic + channel) * c.ih + iy) * c.iw + ix];
                int64_t w =
                    d.weight[((static_cast<size_t>(o) * inputs + i) * c.ky + ky) * c.kx + kx];
                // With filter zero 200 a zero byte then weighs 1 - 200 = -199; the depthwise form
                // keeps -200.
                if (!c.depthwise && w == 0) w = 1;
                acc += (w - c.filterZero) * (v - c.inputZero);
              }
            }
          }
          out[((static_cast<size_t>(n) * c.oc + o) * oh + y) * ow + x] = acc;
        }
      }
    }
  }
  return out;
}

// Centres each channel's sums with its bias and scales the spread to about 100 output steps, so
// that outputs fill the range and a wrong sum cannot hide in a clamp.
void fitToRange(const QuantCase& c, const std::vector<int64_t>& sums, QuantData* d) {
  const size_t perChannel = sums.size() / static_cast<size_t>(c.batch * c.oc);
  // Starting at 1 keeps the output scale above zero when all sums are equal.
  int64_t spread = 1;
  for (int o = 0; o < c.oc; ++o) {
    int64_t total = 0;
    for (int n = 0; n < c.batch; ++n) {
      for (size_t i = 0; i < perChannel; ++i) total += sums[(n * c.oc + o) * perChannel + i];
    }
    const int64_t mean = total / static_cast<int64_t>(perChannel * c.batch);
    for (int n = 0; n < c.batch; ++n) {
      for (size_t i = 0; i < perChannel; ++i) {
        // One spread covers all channels because the tensor has a single output scale.
        spread =
            std::max<int64_t>(spread, std::llabs(sums[(n * c.oc + o) * perChannel + i] - mean));
      }
    }
    // Cancels the channel's mean but keeps a remainder of -199 to 199 from the drawn bias, so the
    // channels stay slightly off centre by different amounts.
    d->bias[static_cast<size_t>(o)] =
        static_cast<int32_t>(d->bias[static_cast<size_t>(o)] % 200 - mean);
  }
  // The requantising factor becomes 100 / spread: at a spread of 50000 it is 0.002, and a
  // deviation of 50000 is 100 output steps.
  d->outputScale = static_cast<float>(d->inputScale * d->filterScale * spread / 100.0);
}

std::vector<int32_t> reference(const QuantCase& c, const QuantData& d,
                               const std::vector<int64_t>& sums, int oh, int ow) {
  std::vector<int32_t> out(sums.size());
  const size_t plane = static_cast<size_t>(oh) * ow;
  for (size_t i = 0; i < sums.size(); ++i) {
    // Recovers the channel from the flat NCHW index: with 3 outputs and 25 positions each, element
    // 130 is in plane 5, which is batch 1, channel 2.
    const size_t o = (i / plane) % static_cast<size_t>(c.oc);
    out[i] = requantized(sums[i] + d.bias[o], c, d);
  }
  return out;
}

// The sums depend on neither bias nor output scale, so they come first; fitToRange then sets both,
// and only after that can the reference and the model be built from the same data.
void checkCase(const QuantCase& c) {
  SCOPED_TRACE(c.name);
  QuantData d = drawData(c, 29);
  const int oh = outputExtent(c.ih, c.ky, c.stride, c.dilate, c.padMode);
  const int ow = outputExtent(c.iw, c.kx, c.stride, c.dilate, c.padMode);
  const auto sums = rawSums(c, d, oh, ow);
  fitToRange(c, sums, &d);
  const auto expected = reference(c, d, sums, oh, ow);
  const auto model = quantModel(c, quantTable(c, d));
  // ReLU1 keeps only the steps within one real unit of the zero point.
  EXPECT_GT(std::set<int32_t>(expected.begin(), expected.end()).size(),
            std::min<size_t>(c.activation == 2 ? 4 : 8, expected.size() / 2));
  for (int threads : {1, 3}) {
    SCOPED_TRACE(testing::Message() << threads << " threads");
    const SessionRun run =
        runOnce(model, {c.batch, c.ic, c.ih, c.iw}, d.input, ElementType::of<uint8_t>(), threads);
    ASSERT_TRUE(run.created);
    ASSERT_EQ(run.code, kNoError);
    if (c.depthwise) {
      EXPECT_TRUE(ranExecution<QuantizedDepthwiseConvolution>(run));
    } else {
      EXPECT_TRUE(ranExecution<QuantizedConvolution>(run));
    }
    ASSERT_EQ(run.outputShape, (std::vector<int>{c.batch, c.oc, oh, ow}));
    size_t wrong = 0;
    for (size_t i = 0; i < expected.size(); ++i) wrong += run.output[i] != expected[i];
    EXPECT_EQ(wrong, 0u);
  }
}

TEST(Uint8Convolution, MatchesTheIntegerModel) {
  // The final three numbers are the input, filter and output zero points; where left out, 128, 128
  // and 0 apply. The 2x2 case uses 255 and 0, so each input difference is at most 0 and each
  // weight difference at least 1.
  const QuantCase cases[] = {
      {"3x3 same zero points", 1, 5, 6, 7, 6, 3, 3, 1, 1, 2, false, 0, 3, 200, 10},
      {"1x1 batch 3 centred zero points", 3, 16, 5, 4, 5, 1, 1, 1, 1, 2, false, 1},
      {"5x5 stride 2 relu6", 2, 3, 9, 9, 11, 5, 5, 2, 1, 2, false, 3, 100, 90, 60},
      {"3x3 valid stride 2 relu1", 1, 7, 4, 9, 8, 3, 3, 2, 1, 1, false, 2, 17, 130, 128},
      {"2x2 same", 1, 4, 4, 5, 5, 2, 2, 1, 1, 2, false, 0, 255, 0, 40},
      {"3x3 valid dilation 2", 2, 6, 3, 9, 9, 3, 3, 1, 2, 1, false, 1, 60, 70, 5},
  };
  for (const QuantCase& c : cases) checkCase(c);
}

TEST(Uint8Convolution, DepthwiseMatchesTheIntegerModel) {
  // Input and output counts match in each row, as each output reads its own channel. Counts of 9,
  // 5 and 6 leave the last block of four partly filled.
  const QuantCase cases[] = {
      {"3x3 same batch 3", 3, 9, 9, 6, 7, 3, 3, 1, 1, 2, true, 0, 3, 200, 10},
      {"5x5 stride 2 relu6", 1, 4, 4, 11, 9, 5, 5, 2, 1, 2, true, 3, 128, 128, 128},
      {"3x3 valid dilation 2 relu1", 2, 5, 5, 9, 10, 3, 3, 1, 2, 1, true, 2, 20, 30, 128},
      {"2x2 same", 1, 6, 6, 5, 4, 2, 2, 1, 1, 2, true, 1, 0, 255, 7},
      {"3x3 same stride 2", 1, 4, 4, 6, 6, 3, 3, 2, 1, 2, true, 0, 90, 100, 0},
  };
  for (const QuantCase& c : cases) checkCase(c);
}

TEST(Uint8Convolution, UnusableTablesAreRefused) {
  const QuantCase full = {"full", 1, 4, 4, 5, 5, 3, 3, 1, 1, 2};
  const QuantCase depthwise = {"depthwise", 1, 4, 4, 5, 5, 3, 3, 1, 1, 2, true};
  // Each entry spoils one field of a generated table. The full form has 4 * 4 * 9 = 144 weight
  // bytes and the depthwise form 4 * 9 = 36, so 143 and 35 are one short; four outputs need four
  // biases.
  const struct {
    const char* name;
    const QuantCase* shape;
    void (*mutate)(TfQuantizedConv2DT&);
  } cases[] = {
      {"weights not a whole kernel", &full, [](TfQuantizedConv2DT& t) { t.weight.pop_back(); }},
      {"short depthwise weights", &depthwise, [](TfQuantizedConv2DT& t) { t.weight.resize(35); }},
      {"short bias", &full, [](TfQuantizedConv2DT& t) { t.bias.resize(3); }},
      {"short depthwise bias", &depthwise, [](TfQuantizedConv2DT& t) { t.bias.resize(1); }},
      {"input zero point 300", &full, [](TfQuantizedConv2DT& t) { t.inputQuant->zeroPoint = 300; }},
      {"filter zero point -1", &depthwise,
       [](TfQuantizedConv2DT& t) { t.filterQuant->zeroPoint = -1; }},
      {"output scale 0", &full, [](TfQuantizedConv2DT& t) { t.outputQuant->scale = 0.0f; }},
      {"filter scale NaN", &depthwise, [](TfQuantizedConv2DT& t) { t.filterQuant->scale = NAN; }},
      {"input scale infinite", &full,
       [](TfQuantizedConv2DT& t) { t.inputQuant->scale = std::numeric_limits<float>::infinity(); }},
      {"multiplier below 2^-32", &depthwise,
       [](TfQuantizedConv2DT& t) { t.outputQuant->scale = 1e12f; }},
      {"no output count", &full, [](TfQuantizedConv2DT& t) { t.common->outputCount = 0; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const QuantData d = drawData(*c.shape, 5);
    TfQuantizedConv2DT table = quantTable(*c.shape, d);
    c.mutate(table);
    const SessionRun run = runOnce(quantModel(*c.shape, std::move(table)), {1, 4, 5, 5}, d.input,
                                   ElementType::of<uint8_t>(), 1);
    // Refusal may come at session creation or from the run; either is accepted, as long as neither
    // class turns up among the executions.
    EXPECT_FALSE(run.created && run.code == kNoError);
    EXPECT_FALSE(ranExecution<QuantizedConvolution>(run));
    EXPECT_FALSE(ranExecution<QuantizedDepthwiseConvolution>(run));
  }
}

TEST(Uint8Convolution, ActivationRanges) {
  // The arguments are activation, output zero point and output scale: 128 + 6 / 0.1 = 188.
  EXPECT_EQ(quantizedActivationRange(3, 128, 0.1f), (std::pair<int32_t, int32_t>{128, 188}));
  // The lower end, 0 - 10, is cut to the byte's 0.
  EXPECT_EQ(quantizedActivationRange(2, 0, 0.1f), (std::pair<int32_t, int32_t>{0, 10}));
  EXPECT_EQ(quantizedActivationRange(1, 7, 0.5f), (std::pair<int32_t, int32_t>{7, 255}));
  EXPECT_EQ(quantizedActivationRange(0, 7, 0.5f), (std::pair<int32_t, int32_t>{0, 255}));
}

}  // namespace
}  // namespace Tavro::test
