// The int8 convolutions through real sessions on 1 and 3 threads against an exact integer model
// of their definition: pixels outside the input read the input zero point, the sum plus the bias
// is scaled per channel in float, rounded halves away from zero and clamped (from the output zero
// point upwards when a ReLU is fused). Sums stay below 2^24, so the float step is exact.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <set>
#include <string>

#include "inference/tavro/backend/cpu/conv/convolution_depthwise_int8.h"
#include "inference/tavro/backend/cpu/conv/convolution_int8_tiled.h"
#include "inference/tavro/backend/cpu/conv/convolution_int8_winograd.h"
#include "inference/tavro/compute/parallel_for.h"
#include "inference/tavro/cpu/int8/int8_session_support.h"

namespace Tavro::test {
namespace {

// The execution class a case has to run on. expectPath turns it into a check on the run, because
// two paths that are both correct give the same numbers.
enum class Path { kTiled, kWinograd, kDepthwise };

// One convolution with its drawing ranges. The tests fill it by position, so a new field has to go
// at the end or every table below shifts. Rows that stop early get full-range inputs, weights up
// to 127 and no ReLU.
struct ConvCase {
  const char* name;
  int batch, ic, oc, ih, iw, kx, ky, stride, pad, dilate;
  bool depthwise = false;
  bool relu = false;
  int inputZero = 0, outputZero = 0;
  int clampMin = -128, clampMax = 127;
  // 2 selects same padding, where outputExtent and leadingPad ignore pad. Other values use pad on
  // both sides.
  int padMode = 0;
  int inputLow = -128, inputHigh = 127;  // the input's quantised range
  int weightLimit = 127;
};

// Values are held as int32 in plain order: input as batch, channel, row, column and weight as
// output, input, row, column. reference indexes them this way, and convolutionTable narrows the
// weights to int8 without reordering.
struct ConvData {
  std::vector<int32_t> input, weight, bias;
  std::vector<float> scale;
};

// The inputs each output channel sums over, which sizes the weights, the scale spread and the
// reference's inner loop.
int perOutputInputs(const ConvCase& c) { return c.depthwise ? 1 : c.ic; }

// Input, weight and bias take consecutive seeds, so a case is reproducible and its three arrays
// come from separate draws.
ConvData drawData(const ConvCase& c, uint32_t seed) {
  ConvData d;
  const size_t k = static_cast<size_t>(c.kx) * c.ky;
  d.input = seededIntegers(static_cast<size_t>(c.batch) * c.ic * c.ih * c.iw, seed, c.inputLow,
                           c.inputHigh);
  // The first rows of the first channel alternate between the range ends, the pattern that
  // drives a tile transform furthest from zero (a 1x1 kernel has no tile).
  for (int y = 0; y < (k > 1 ? std::min(c.ih, 4) : 0); ++y) {
    for (int x = 0; x < c.iw; ++x) {
      // There is no batch or channel term in the index, so only image 0, channel 0 is overwritten.
      // The pattern is written over the random draw and stays within the declared range.
      d.input[static_cast<size_t>(y) * c.iw + x] = (x + y) % 2 == 0 ? c.inputHigh : c.inputLow;
    }
  }
  d.weight = seededIntegers(static_cast<size_t>(c.oc) * perOutputInputs(c) * k, seed + 1,
                            -c.weightLimit, c.weightLimit);
  d.bias = seededIntegers(static_cast<size_t>(c.oc), seed + 2, -3000, 3000);
  // About one output step per 90 sqrt(n) of the sum: most outputs inside the range, some clamped.
  const float spread = 1.0f / (90.0f * std::sqrt(static_cast<float>(perOutputInputs(c) * k)));
  // Each channel gets its own scale, channel 8 twice that of channel 0, so using a neighbour's
  // scale changes the outputs. With 5 inputs and a 3x3 kernel, n is 45 and channel 0 has 1 / (90 *
  // 6.71), about 0.00166.
  for (int o = 0; o < c.oc; ++o) d.scale.push_back(spread * (1.0f + 0.125f * o));
  return d;
}

// Builds the operator table from a case and its data. The refusal test spoils one entry of the
// result, so everything written here has to be consistent to begin with.
Convolution2DT convolutionTable(const ConvCase& c, const ConvData& d) {
  Convolution2DT conv;
  conv.common = std::make_unique<Convolution2DCommonT>();
  auto& m = *conv.common;
  m.kernelX = c.kx;
  m.kernelY = c.ky;
  m.strideX = m.strideY = c.stride;
  m.dilateX = m.dilateY = c.dilate;
  m.padX = m.padY = c.pad;
  m.padMode = static_cast<int8_t>(c.padMode);
  m.outputCount = c.oc;
  m.inputCount = c.ic;
  m.group = c.depthwise ? c.ic : 1;
  m.relu = c.relu;
  conv.int8Params = std::make_unique<Int8QuantParamT>();
  auto& q = *conv.int8Params;
  for (int32_t w : d.weight) q.values.push_back(static_cast<int8_t>(w));
  q.bias = d.bias;
  q.scale = d.scale;
  q.zeroPoint = static_cast<int8_t>(c.inputZero);
  // The output zero point travels in extraByte7, next to the input's in zeroPoint.
  q.extraByte7 = static_cast<int8_t>(c.outputZero);
  q.clampMin = static_cast<int8_t>(c.clampMin);
  q.clampMax = static_cast<int8_t>(c.clampMax);
  return conv;
}

// Wraps the table in a model with one input and one operator. A NaN inputZero means the case's own
// zero point. Passing a number makes the tensor's value differ from the table's, which is how the
// refusal test gets 300 in without narrowing it to int8.
std::vector<uint8_t> convolutionModel(const ConvCase& c, Convolution2DT conv,
                                      float inputScale = 0.5f, float inputZero = NAN,
                                      float outputScale = 0.25f) {
  ModelBuilder b;
  const int in = b.input("in", {c.batch, c.ic, c.ih, c.iw}, DataFormat_NC4HW4, DataType_INT8);
  // The declared minimum and maximum are the range the input was really drawn from. The choice of
  // Winograd rests on them, so they must not be narrower than the data.
  b.setQuant(in, inputScale, std::isnan(inputZero) ? static_cast<float>(c.inputZero) : inputZero,
             static_cast<float>(c.inputLow), static_cast<float>(c.inputHigh));
  OpParameterUnion param;
  param.Set(std::move(conv));
  const int out =
      b.op1(c.depthwise ? OpType_DepthwiseConvInt8 : OpType_ConvInt8, "conv", {in}, param);
  b.setQuant(out, outputScale, static_cast<float>(c.outputZero));
  b.markOutput(out);
  return b.finish();
}

// Same padding rounds in / stride up: 7 at stride 2 gives 4. Otherwise the dilated kernel covers
// (k - 1) * dilate + 1 pixels and the division rounds down: 11 with kernel 5, stride 2 and pad 2
// gives (15 - 5) / 2 + 1 = 6.
int outputExtent(int in, int k, int stride, int dilate, int pad, int padMode) {
  if (padMode == 2) return (in + stride - 1) / stride;
  return (in + 2 * pad - ((k - 1) * dilate + 1)) / stride + 1;
}

// Under same padding this is half of the total padding, cut toward zero, so an odd pixel lands on
// the trailing side. Kernel 3 at stride 2 over 7 needs 2 and leads with 1; over 6 it needs 1 and
// leads with 0.
int leadingPad(const ConvCase& c, int in, int out, int k) {
  if (c.padMode != 2) return c.pad;
  return ((k - 1) * c.dilate + (out - 1) * c.stride - in + 1) / 2;
}

// Computes the outputs straight from the definition, in batch, channel, row, column order. Neither
// zero point is subtracted or added in the sum: the input's is only the value of the padding, and
// the output's only the lower limit under a ReLU.
std::vector<int32_t> reference(const ConvCase& c, const ConvData& d, int oh, int ow) {
  const int padY = leadingPad(c, c.ih, oh, c.ky), padX = leadingPad(c, c.iw, ow, c.kx);
  const int inputs = perOutputInputs(c);
  std::vector<int32_t> out(static_cast<size_t>(c.batch) * c.oc * oh * ow);
  for (int n = 0; n < c.batch; ++n) {
    for (int o = 0; o < c.oc; ++o) {
      for (int y = 0; y < oh; ++y) {
        for (int x = 0; x < ow; ++x) {
          int64_t acc = d.bias[static_cast<size_t>(o)];
          for (int i = 0; i < inputs; ++i) {
            // A depthwise output reads the input channel of its own index, so depthwise cases need
            // as many inputs as outputs.
            const int channel = c.depthwise ? o : i;
            for (int ky = 0; ky < c.ky; ++ky) {
              for (int kx = 0; kx < c.kx; ++kx) {
                // A negative leading pad moves the first window inwards: with pad -1, kernel 1 and
                // stride 3, outputs 0 and 1 read pixels 1 and 4.
                const int iy = y * c.stride - padY + ky * c.dilate;
                const int ix = x * c.stride - padX + kx * c.dilate;
                const bool inside = iy >= 0 && iy < c.ih && ix >= 0 && ix < c.iw;
                const int64_t v =
                    inside
                        ? d.input[((static_cast<size_t>(n) * c.ic + channel) * c.ih + iy) * c.iw +
                                  ix]
                        : c.inputZero;
                acc +=
                    v * d.weight[((static_cast<size_t>(o) * inputs + i) * c.ky + ky) * c.kx + kx];
              }
            }
          }
          // Beyond this bound the cast below could round, as 2^24 + 1 becomes 2^24. The full-range
          // 5x5 case with 3 inputs stays far below it: 75 products of at most 128 * 127 plus a
          // bias of 3000 make about 1.2 million.
          EXPECT_LT(std::llabs(acc), int64_t{1} << 24);
          const float scaled = static_cast<float>(acc) * d.scale[static_cast<size_t>(o)];
          // With a ReLU and an output zero point of -10, a scaled sum of -40.5 rounds to -41 and
          // ends at -10. Under a ReLU clampMin plays no part, while clampMax applies either way.
          const int64_t lower = c.relu ? c.outputZero : c.clampMin;
          const int64_t q = std::clamp<int64_t>(std::llround(scaled), lower, c.clampMax);
          out[((static_cast<size_t>(n) * c.oc + o) * oh + y) * ow + x] = static_cast<int32_t>(q);
        }
      }
    }
  }
  return out;
}

// Without this check a case that fell back to another implementation would still match the
// reference, and the path it was written for would go untested.
void expectPath(const SessionRun& run, Path path) {
  if (path == Path::kDepthwise) {
    EXPECT_TRUE(ranExecution<ConvolutionDepthwiseInt8>(run));
  } else if (path == Path::kWinograd) {
    EXPECT_TRUE(ranExecution<ConvolutionInt8Winograd>(run));
  } else {
    EXPECT_TRUE(ranExecution<ConvolutionInt8TiledExecution>(run));
  }
}

// Draws the data, predicts the output with reference, then runs the same model once per thread
// count. A failed ASSERT leaves only this function, so the remaining cases of the calling test
// still run.
void checkCase(const ConvCase& c, Path path) {
  SCOPED_TRACE(c.name);
  const ConvData d = drawData(c, 17);
  const auto model = convolutionModel(c, convolutionTable(c, d));
  const int oh = outputExtent(c.ih, c.ky, c.stride, c.dilate, c.pad, c.padMode);
  const int ow = outputExtent(c.iw, c.kx, c.stride, c.dilate, c.pad, c.padMode);
  // The check below wants more than 8 distinct values, or more than half the element count when
  // the output is small: 12 outputs need at least 7.
  const auto expected = reference(c, d, oh, ow);
  // The scales spread the outputs over the range, so a wrong sum cannot hide in a clamp.
  EXPECT_GT(std::set<int32_t>(expected.begin(), expected.end()).size(),
            std::min<size_t>(8, expected.size() / 2));
  for (int threads : {1, 3}) {
    SCOPED_TRACE(testing::Message() << threads << " threads");
    // Read anew before each run, because only the change during that run matters and the runs on 3
    // threads may move the counter.
    const uint64_t offered = parallelLoopsOffered();
    const SessionRun run =
        runOnce(model, {c.batch, c.ic, c.ih, c.iw}, d.input, ElementType::of<int8_t>(), threads);
    // A session of one thread hands no loop to the pool, from its creation to its last output.
    if (threads == 1) {
      EXPECT_EQ(parallelLoopsOffered(), offered);
    }
    ASSERT_TRUE(run.created);
    ASSERT_EQ(run.code, kNoError);
    expectPath(run, path);
    // Shape and size are fatal checks because the loop below indexes run.output by the expected
    // size.
    ASSERT_EQ(run.outputShape, (std::vector<int>{c.batch, c.oc, oh, ow}));
    ASSERT_EQ(run.output.size(), expected.size());
    // Mismatches are counted, so a broken kernel reports one number per run instead of a failure
    // per element.
    size_t wrong = 0;
    for (size_t i = 0; i < expected.size(); ++i) wrong += run.output[i] != expected[i];
    EXPECT_EQ(wrong, 0u);
  }
}

TEST(Int8Convolution, TiledMatchesTheIntegerModel) {
  // The 3x3 case at stride 1 has a shape that Winograd could take too; its full input range keeps
  // it on the tiled path. In the last case same padding differs by axis: height 7 leads with 1
  // row, width 6 with no column.
  const ConvCase cases[] = {
      {"1x1 dense", 1, 8, 4, 7, 5, 1, 1, 1, 0, 1},
      {"1x1 batch 3 zero points", 3, 8, 6, 4, 5, 1, 1, 1, 0, 1, false, false, 7, -3},
      {"3x3 odd channels", 1, 5, 6, 6, 7, 3, 3, 1, 1, 1, false, false, -5, 4},
      {"5x5 stride 2 relu", 3, 3, 9, 11, 9, 5, 5, 2, 2, 1, false, true, 3, -10},
      {"3x3 dilation 2 clamp", 2, 4, 4, 9, 8, 3, 3, 1, 2, 2, false, false, -2, 0, -50, 60},
      {"3x2 kernel", 1, 9, 5, 5, 6, 3, 2, 1, 1, 1, false, false, 1, 1},
      {"1x1 stride 2", 1, 6, 5, 7, 7, 1, 1, 2, 0, 1},
      {"3x3 same stride 2", 2, 4, 3, 7, 6, 3, 3, 2, 0, 1, false, true, 0, 5, -128, 127, 2},
  };
  for (const ConvCase& c : cases) checkCase(c, Path::kTiled);
}

TEST(Int8Convolution, DepthwiseMatchesTheIntegerModel) {
  // Channel counts of 9, 5, 3 and 6 leave the last pack of four partly filled, and 4 fills it
  // exactly. Inputs equal outputs in each row, as reference requires.
  const ConvCase cases[] = {
      {"3x3 batch 3", 3, 9, 9, 6, 7, 3, 3, 1, 1, 1, true, false, 4, -2},
      {"5x5 stride 2 relu", 1, 4, 4, 9, 10, 5, 5, 2, 2, 1, true, true, -3, -10},
      {"3x3 dilation 2", 2, 5, 5, 8, 8, 3, 3, 1, 2, 2, true, false, 0, 0, -40, 90},
      // Same padding with kernel 1 and stride 3 over width 6 has a leading pad of -1.
      {"1x1 stride 3 same", 1, 3, 3, 6, 6, 1, 1, 3, 0, 1, true, false, 2, 0, -128, 127, 2},
      {"3x3 same", 2, 6, 6, 5, 4, 3, 3, 1, 0, 1, true, true, -7, 3, -128, 127, 2},
  };
  for (const ConvCase& c : cases) checkCase(c, Path::kDepthwise);
}

// Winograd is chosen only for inputs whose quantised range keeps the 8-bit source transform
// exact ([-32, 31] for square tiles, [-64, 63] along one axis) and weights whose transform fits.
TEST(Int8Convolution, WinogradMatchesTheIntegerModel) {
  // The last three numbers are the input range and the weight limit; losing them would bring back
  // the full range and fail the path check. In "3x1 pad" the padding also applies across the
  // kernel's width of 1, so output columns 0 and 5 see nothing but the zero point 11.
  const ConvCase cases[] = {
      {"3x3", 1, 5, 6, 6, 7, 3, 3, 1, 1, 1, false, false, -3, 2, -128, 127, 0, -32, 31, 14},
      {"3x3 batch 3", 3, 9, 4, 5, 5, 3, 3, 1, 1, 1, false, true, 6, -4, -128, 127, 0, -32, 31, 14},
      {"5x5 relu", 2, 4, 5, 9, 8, 5, 5, 1, 2, 1, false, true, 5, -10, -128, 127, 0, -32, 31, 14},
      {"2x2", 1, 8, 4, 7, 6, 2, 2, 1, 0, 1, false, false, -1, 0, -100, 100, 0, -32, 31, 30},
      {"4x4 with a 1x1 piece",
       1,
       6,
       7,
       9,
       9,
       4,
       4,
       1,
       1,
       1,
       false,
       false,
       9,
       3,
       -128,
       127,
       0,
       -32,
       31,
       14},
      {"1x3", 2, 4, 4, 5, 8, 3, 1, 1, 0, 1, false, false, -20, 1, -128, 127, 0, -64, 63, 40},
      {"3x1 pad", 1, 7, 3, 8, 4, 1, 3, 1, 1, 1, false, false, 11, 0, -128, 127, 0, -64, 63, 40},
      {"3x3 same", 1, 4, 4, 6, 6, 3, 3, 1, 0, 1, false, false, 2, 0, -128, 127, 2, -32, 31, 14},
  };
  for (const ConvCase& c : cases) checkCase(c, Path::kWinograd);
}

// Asks chooseUnits directly how a square kernel is cut into pieces, without running the
// convolution.
TEST(Int8Convolution, WinogradSplitsAsTheCostsSay) {
  CpuFixture fixture(1);
  const auto pieces = [&](int k, int low, int high, int weightLimit) {
    // A pad of k / 2 keeps 16x16 images at 16x16 for the odd kernels used here, which is why the
    // output tensor's shape is fixed.
    const ConvCase c = {"", 1, 8, 8, 16, 16, k, k, 1, k / 2, 1};
    ConvCase drawn = c;
    drawn.weightLimit = weightLimit;
    const ConvData d = drawData(drawn, 3);
    const OpBuffer op = makeOp(OpType_ConvInt8, convolutionTable(c, d));
    auto input = hostTensor({1, 8, 16, 16}, DataFormat_NC4HW4, ElementType::of<int8_t>());
    auto output = hostTensor({1, 8, 16, 16}, DataFormat_NC4HW4, ElementType::of<int8_t>());
    auto quant = std::make_shared<QuantAttr>();
    // The range is the only quantisation set, and it comes from the arguments rather than from the
    // drawn data, so each call varies one condition of the choice.
    quant->min = static_cast<float>(low);
    quant->max = static_cast<float>(high);
    TensorUtils::getDescription(input.get())->quantAttr = quant;
    // The shape is output, input, row, column, the order in which drawData lays the weights out,
    // so a flat copy is enough.
    std::unique_ptr<Tensor> weights(Tensor::create<int8_t>({8, 8, k, k}));
    for (size_t i = 0; i < d.weight.size(); ++i) {
      weights->host<int8_t>()[i] = static_cast<int8_t>(d.weight[i]);
    }
    // The list starts empty on each call and stays empty when the convolution gets no Winograd
    // split.
    std::vector<Int8WinogradUnitLayout> units;
    ConvolutionInt8Winograd::chooseUnits(op.get()->main_as_Convolution2D(), input.get(),
                                         weights.get(), output.get(), fixture.backend.get(),
                                         &units);
    return units;
  };
  using Units = std::vector<Int8WinogradUnitLayout>;
  // The expected numbers read as start and length along each axis, then the two output units.
  // Length and unit add up to 5 in these square pieces, 3 with 2 or 2 with 3, so each tile spans 4
  // pixels per axis. A 5x5 kernel is cut into 3 + 2 both ways, giving four pieces.
  EXPECT_EQ(pieces(3, -32, 31, 14), (Units{{0, 3, 0, 3, 2, 2}}));
  EXPECT_EQ(
      pieces(5, -32, 31, 14),
      (Units{{0, 3, 0, 3, 2, 2}, {0, 3, 3, 2, 2, 3}, {3, 2, 0, 3, 3, 2}, {3, 2, 3, 2, 3, 3}}));
  EXPECT_TRUE(pieces(1, -32, 31, 14).empty());
  // Outside the square range only the pieces along one axis stay exact.
  EXPECT_EQ(pieces(3, -40, 31, 14),
            (Units{{0, 1, 0, 3, 1, 2}, {1, 1, 0, 3, 1, 2}, {2, 1, 0, 3, 1, 2}}));
  // The full range also breaks the one-axis limit of [-64, 63], whereas the -40 above broke only
  // the square one.
  EXPECT_TRUE(pieces(3, -128, 127, 14).empty());
  // Taps of 100 overflow the weight transform.
  EXPECT_TRUE(pieces(3, -32, 31, 127).empty());
}

// A clone shares the prepared weights and the resource, and computes what its original does.
TEST(Int8Convolution, ClonesComputeLikeTheirOriginals) {
  // One case per execution class. The tiled one is settled by its stride of 2 and full input
  // range, the Winograd one needs its narrow range and small weights.
  const ConvCase cases[] = {
      {"winograd", 1, 5, 6, 6, 7, 3, 3, 1, 1, 1, false, false, -3, 2, -128, 127, 0, -32, 31, 14},
      {"tiled", 2, 5, 6, 6, 7, 3, 3, 2, 1, 1, false, true, 4, -6},
      {"depthwise", 2, 5, 5, 6, 7, 3, 3, 1, 1, 1, true, false, 1, 1},
  };
  for (const ConvCase& c : cases) {
    SCOPED_TRACE(c.name);
    CpuFixture fixture(3);
    const ConvData d = drawData(c, 41);
    const OpBuffer op =
        makeOp(c.depthwise ? OpType_DepthwiseConvInt8 : OpType_ConvInt8, convolutionTable(c, d));
    const int oh = outputExtent(c.ih, c.ky, c.stride, c.dilate, c.pad, c.padMode);
    const int ow = outputExtent(c.iw, c.kx, c.stride, c.dilate, c.pad, c.padMode);
    auto staging =
        hostTensor({c.batch, c.ic, c.ih, c.iw}, DataFormat_NCHW, ElementType::of<int8_t>());
    for (size_t i = 0; i < d.input.size(); ++i) {
      staging->host<int8_t>()[i] = static_cast<int8_t>(d.input[i]);
    }
    auto input =
        hostTensor({c.batch, c.ic, c.ih, c.iw}, DataFormat_NC4HW4, ElementType::of<int8_t>());
    // The data is drawn in plain channel order, so the backend does the packing into NC4HW4.
    ASSERT_EQ(fixture.backend->onCopyBuffer(staging.get(), input.get()), kNoError);
    auto inQuant = std::make_shared<QuantAttr>();
    inQuant->scale = 0.5f;
    inQuant->zero = static_cast<float>(c.inputZero);
    inQuant->min = static_cast<float>(c.inputLow);
    inQuant->max = static_cast<float>(c.inputHigh);
    // This has to be attached before onCreate, which already settles the execution class and
    // depends on the range to pick Winograd.
    TensorUtils::getDescription(input.get())->quantAttr = inQuant;
    auto first = hostTensor({c.batch, c.oc, oh, ow}, DataFormat_NC4HW4, ElementType::of<int8_t>());
    auto second = hostTensor({c.batch, c.oc, oh, ow}, DataFormat_NC4HW4, ElementType::of<int8_t>());
    auto outQuant = std::make_shared<QuantAttr>();
    outQuant->scale = 0.25f;
    outQuant->zero = static_cast<float>(c.outputZero);
    outQuant->min = -128;
    TensorUtils::getDescription(first.get())->quantAttr = outQuant;
    TensorUtils::getDescription(second.get())->quantAttr = outQuant;
    const auto* creator = CPUBackend::findCreator(op.get()->type());
    auto original =
        creator->onCreate({input.get()}, {first.get()}, op.get(), fixture.backend.get());
    ASSERT_NE(original, nullptr);
    std::unique_ptr<Execution> clone;
    // The clone is taken before the original has been resized or run, so it cannot lean on buffers
    // from an earlier run and needs its own onResize.
    ASSERT_TRUE(original->onClone(fixture.backend.get(), op.get(), &clone));
    ASSERT_NE(clone, nullptr);
    EXPECT_EQ(typeid(*clone), typeid(*original));
    // If the range or weights stopped qualifying, the case would quietly test the tiled class a
    // second time.
    if (std::string(c.name) == "winograd") {
      EXPECT_EQ(typeid(*original), typeid(ConvolutionInt8Winograd));
    }
    ASSERT_EQ(original->onResize({input.get()}, {first.get()}), kNoError);
    ASSERT_EQ(original->onExecute({input.get()}, {first.get()}), kNoError);
    // The clone writes to its own tensor, so results left by the original cannot pass for the
    // clone's.
    ASSERT_EQ(clone->onResize({input.get()}, {second.get()}), kNoError);
    ASSERT_EQ(clone->onExecute({input.get()}, {second.get()}), kNoError);
    const auto expected = reference(c, d, oh, ow);
    auto result = hostTensor({c.batch, c.oc, oh, ow}, DataFormat_NCHW, ElementType::of<int8_t>());
    for (const Tensor* out : {first.get(), second.get()}) {
      ASSERT_EQ(fixture.backend->onCopyBuffer(out, result.get()), kNoError);
      size_t wrong = 0;
      for (size_t i = 0; i < expected.size(); ++i)
        wrong += result->host<int8_t>()[i] != expected[i];
      EXPECT_EQ(wrong, 0u);
    }
  }
}

// Model tables that cannot describe the convolution give no execution, never a run.
TEST(Int8Convolution, UnusableModelsAreRefused) {
  const ConvCase base = {"base", 1, 4, 4, 5, 5, 3, 3, 1, 1, 1};
  const ConvCase depthwise = {"depthwise", 1, 4, 4, 5, 5, 3, 3, 1, 1, 1, true};
  const float inf = std::numeric_limits<float>::infinity();
  const struct {
    const char* name;
    const ConvCase* shape;
    // A plain function pointer accepts only lambdas without captures, so the infinite channel
    // scale is spelled out in its lambda instead of using inf.
    void (*mutate)(Convolution2DT&);
    float inputScale, inputZero;
  } cases[] = {
      {"channel scale 0", &base, [](Convolution2DT& t) { t.int8Params->scale[1] = 0.0f; }, 0.5f,
       0.0f},
      {"channel scale NaN", &base, [](Convolution2DT& t) { t.int8Params->scale[2] = NAN; }, 0.5f,
       0.0f},
      {"channel scale infinite", &depthwise,
       [](Convolution2DT& t) { t.int8Params->scale[0] = std::numeric_limits<float>::infinity(); },
       0.5f, 0.0f},
      {"short weights", &base, [](Convolution2DT& t) { t.int8Params->values.resize(100); }, 0.5f,
       0.0f},
      {"short depthwise weights", &depthwise,
       [](Convolution2DT& t) { t.int8Params->values.resize(35); }, 0.5f, 0.0f},
      {"short bias", &base, [](Convolution2DT& t) { t.int8Params->bias.resize(3); }, 0.5f, 0.0f},
      {"no output count", &base, [](Convolution2DT& t) { t.common->outputCount = 0; }, 0.5f, 0.0f},
      {"tensor zero point out of range", &base, [](Convolution2DT&) {}, 0.5f, 300.0f},
      {"tensor scale infinite", &depthwise, [](Convolution2DT&) {}, inf, 0.0f},
      {"tensor scale NaN", &base, [](Convolution2DT&) {}, NAN, 0.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The data is drawn for the intact shape and one thing is spoiled afterwards. The base needs 4
    // * 4 * 9 = 144 weights and gets 100; the depthwise one needs 36 and gets 35; the bias needs 4
    // and gets 3.
    const ConvData d = drawData(*c.shape, 5);
    Convolution2DT table = convolutionTable(*c.shape, d);
    c.mutate(table);
    const auto model = convolutionModel(*c.shape, std::move(table), c.inputScale, c.inputZero);
    const SessionRun run = runOnce(model, {1, 4, 5, 5}, d.input, ElementType::of<int8_t>(), 1);
    // A refusal may show up as a failed creation or as an error code from the run; either is
    // accepted.
    EXPECT_FALSE(run.created && run.code == kNoError);
    EXPECT_FALSE(ranExecution<ConvolutionInt8TiledExecution>(run));
    EXPECT_FALSE(ranExecution<ConvolutionDepthwiseInt8>(run));
  }
}

}  // namespace
}  // namespace Tavro::test
