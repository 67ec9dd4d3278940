// The float convolutions through the real creator, against a direct convolution in double
// precision written from the definition. Scratch memory and outputs start as NaN, so that a value
// the executions should have written but did not shows.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "inference/tavro/backend/cpu/conv/convolution_group.h"
#include "inference/tavro/backend/cpu/conv/convolution_tiled.h"
#include "inference/tavro/backend/cpu/conv/pointwise_convolution.h"
#include "inference/tavro/backend/cpu/conv/winograd_float_convolution.h"
#include "inference/tavro/compute/levels/level_kernels.h"
#include "inference/tavro/cpu/cpu_test_support.h"

namespace Tavro::test {
namespace {

enum class Path { kPointwise, kWinograd, kTiled };

struct Shape {
  const char* name;
  int batch, ic, oc, ih, iw, kx, ky, sx, sy, dx, dy, padX, padY, group;
  bool relu, relu6;
  int inputCount = 0;  // declared input count; 0 keeps the declared group
};

struct Fixture {
  explicit Fixture(int threads, int memoryMode = 0) {
    registerCPURuntimeCreator();
    BackendConfig config;
    config.memoryMode = memoryMode;
    RuntimeRequest request;
    request.threadCount = threads;
    request.config = &config;
    runtime = std::make_unique<CPURuntime>(request);
    backend.reset(static_cast<CPUBackend*>(runtime->onCreate(&config).release()));
    // Every later scratch block is cut from this one, so unwritten scratch reads as NaN.
    BufferAllocator* allocator = backend->getBufferAllocator();
    const int32_t bytes = 16 << 20;
    const BufferAllocator::ChunkRef block = allocator->alloc(bytes);
    auto* values = reinterpret_cast<float*>(block.address());
    std::fill_n(values, bytes / 4, std::numeric_limits<float>::quiet_NaN());
    allocator->free(block);
  }
  std::unique_ptr<CPURuntime> runtime;
  std::unique_ptr<CPUBackend> backend;
};

std::vector<float> seeded(size_t n, unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> values(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (float& x : v) x = values(random);
  return v;
}

// A 1x1 product in NCHW as the kernels make it: the bias, then each input channel's product added
// in increasing order (by one fused multiply-add where `fused`), then the clamp.
std::vector<float> pointwiseProduct(const Shape& s, const std::vector<float>& in,
                                    const std::vector<float>& w, const std::vector<float>& bias,
                                    bool fused) {
  const int plane = s.ih * s.iw;
  std::vector<float> out(static_cast<size_t>(s.batch) * s.oc * plane);
  for (int n = 0; n < s.batch; ++n) {
    for (int o = 0; o < s.oc; ++o) {
      for (int p = 0; p < plane; ++p) {
        float sum = bias[o];
        for (int c = 0; c < s.ic; ++c) {
          const float x = in[(static_cast<size_t>(n) * s.ic + c) * plane + p];
          const float weight = w[static_cast<size_t>(o) * s.ic + c];
          sum = fused ? std::fma(x, weight, sum) : sum + x * weight;
        }
        if (s.relu || s.relu6) sum = std::max(sum, 0.0f);
        if (s.relu6) sum = std::min(sum, 6.0f);
        out[(static_cast<size_t>(n) * s.oc + o) * plane + p] = sum;
      }
    }
  }
  return out;
}

int outputExtent(int in, int k, int stride, int dilation, int pad) {
  return (in + 2 * pad - ((k - 1) * dilation + 1)) / stride + 1;
}

OpBuffer convolutionOp(const Shape& s, std::vector<float> weight, std::vector<float> bias) {
  Convolution2DT conv;
  conv.common = std::make_unique<Convolution2DCommonT>();
  auto& c = *conv.common;
  c.kernelX = s.kx;
  c.kernelY = s.ky;
  c.strideX = s.sx;
  c.strideY = s.sy;
  c.dilateX = s.dx;
  c.dilateY = s.dy;
  c.padX = s.padX;
  c.padY = s.padY;
  c.group = s.group;
  c.outputCount = s.oc;
  c.inputCount = s.inputCount;
  c.relu = s.relu;
  c.relu6 = s.relu6;
  conv.weight = std::move(weight);
  conv.bias = std::move(bias);
  OpT op;
  op.type = OpType_Convolution;
  op.name = "conv";
  op.main.Set(std::move(conv));
  return OpBuffer(op);
}

// out[n][o][y][x] in double, weights [oc][ic / group][ky][kx].
std::vector<double> naive(const Shape& s, int groups, const std::vector<float>& in,
                          const std::vector<float>& w, const std::vector<float>& bias, int oh,
                          int ow) {
  std::vector<double> out(static_cast<size_t>(s.batch) * s.oc * oh * ow);
  const int icg = s.ic / groups, ocg = s.oc / groups;
  for (int n = 0; n < s.batch; ++n) {
    for (int o = 0; o < s.oc; ++o) {
      const int g = o / ocg;
      for (int y = 0; y < oh; ++y) {
        for (int x = 0; x < ow; ++x) {
          double sum = bias[o];
          for (int c = 0; c < icg; ++c) {
            for (int ky = 0; ky < s.ky; ++ky) {
              for (int kx = 0; kx < s.kx; ++kx) {
                const int iy = y * s.sy - s.padY + ky * s.dy;
                const int ix = x * s.sx - s.padX + kx * s.dx;
                if (iy < 0 || iy >= s.ih || ix < 0 || ix >= s.iw) continue;
                const int channel = g * icg + c;
                sum +=
                    static_cast<double>(
                        in[((static_cast<size_t>(n) * s.ic + channel) * s.ih + iy) * s.iw + ix]) *
                    w[((static_cast<size_t>(o) * icg + c) * s.ky + ky) * s.kx + kx];
              }
            }
          }
          if (s.relu || s.relu6) sum = std::max(sum, 0.0);
          if (s.relu6) sum = std::min(sum, 6.0);
          out[((static_cast<size_t>(n) * s.oc + o) * oh + y) * ow + x] = sum;
        }
      }
    }
  }
  return out;
}

Path pathOf(const Execution* execution) {
  if (auto* group = dynamic_cast<const ConvolutionGroupExecution*>(execution)) {
    return pathOf(group->groups().front().get());
  }
  if (dynamic_cast<const PointwiseConvolutionExecution*>(execution)) return Path::kPointwise;
  if (dynamic_cast<const WinogradFloatConvolution*>(execution)) return Path::kWinograd;
  return Path::kTiled;
}

// The largest error against the largest output, and the NaN count, of one run.
struct Outcome {
  double relativeError = 0.0;
  int nans = 0;
};

Outcome compare(const Tensor& output, const std::vector<double>& expected, int batch, int oc,
                int plane) {
  Outcome r;
  double largest = 0.0, worst = 0.0;
  for (int n = 0; n < batch; ++n) {
    for (int o = 0; o < oc; ++o) {
      for (int p = 0; p < plane; ++p) {
        const double want = expected[(static_cast<size_t>(n) * oc + o) * plane + p];
        const float got =
            output.host<float>()[positionIn(DataFormat_NC4HW4, n, o, p, batch, oc, plane)];
        if (std::isnan(got)) ++r.nans;
        largest = std::max(largest, std::abs(want));
        worst = std::max(worst, std::abs(want - got));
      }
    }
  }
  r.relativeError = worst / std::max(largest, 1e-12);
  return r;
}

std::unique_ptr<Tensor> packedInput(const Shape& s, const std::vector<float>& in) {
  auto tensor = hostTensor({s.batch, s.ic, s.ih, s.iw}, DataFormat_NC4HW4);
  const int plane = s.ih * s.iw;
  for (int n = 0; n < s.batch; ++n) {
    for (int c = 0; c < s.ic; ++c) {
      for (int p = 0; p < plane; ++p) {
        tensor->host<float>()[positionIn(DataFormat_NC4HW4, n, c, p, s.batch, s.ic, plane)] =
            in[(static_cast<size_t>(n) * s.ic + c) * plane + p];
      }
    }
  }
  return tensor;
}

std::unique_ptr<Tensor> nanOutput(int batch, int oc, int oh, int ow) {
  auto tensor = hostTensor({batch, oc, oh, ow}, DataFormat_NC4HW4);
  std::fill_n(tensor->host<float>(), tensor->size() / 4, std::numeric_limits<float>::quiet_NaN());
  return tensor;
}

// One shape's packed input and NaN-filled output, in the lists an execution takes.
struct ShapeRun {
  std::unique_ptr<Tensor> input, output;
  std::vector<Tensor*> inputs, outputs;
};

ShapeRun runOf(const Shape& s, const std::vector<float>& in) {
  ShapeRun r{packedInput(s, in), nanOutput(1, s.oc, s.ih, s.iw), {}, {}};
  r.inputs = {r.input.get()};
  r.outputs = {r.output.get()};
  return r;
}

std::vector<float> valuesOf(const Tensor& t) {
  const float* v = t.host<float>();
  return std::vector<float>(v, v + t.size() / sizeof(float));
}

// The bound of each path against the largest output: direct sums 1e-5, a Strassen level or a
// Winograd transform of alpha 4 or 6 1e-4, alpha 8 3e-3. Read after the resize, which plans.
double toleranceFor(const Execution* execution) {
  const Execution* unit = execution;
  if (auto* group = dynamic_cast<const ConvolutionGroupExecution*>(execution)) {
    unit = group->groups().front().get();
  }
  if (auto* pointwise = dynamic_cast<const PointwiseConvolutionExecution*>(unit)) {
    for (const auto& u : pointwise->units()) {
      if (u.planner != nullptr && u.planner->plannedLevels() > 0) return 1e-4;
    }
    return 1e-5;
  }
  if (auto* winograd = dynamic_cast<const WinogradFloatConvolution*>(unit)) {
    return winograd->alpha() == 8 ? 3e-3 : 1e-4;
  }
  return 1e-5;
}

int alphaOf(const Execution* execution) {
  if (auto* group = dynamic_cast<const ConvolutionGroupExecution*>(execution)) {
    return alphaOf(group->groups().front().get());
  }
  auto* winograd = dynamic_cast<const WinogradFloatConvolution*>(execution);
  return winograd != nullptr ? winograd->alpha() : 0;
}

TEST(FloatConvolution, MatchesTheDefinitionOnEveryPath) {
  const struct {
    Shape shape;
    Path path;
  } cases[] = {
      {{"1x1, odd channels, batch 2", 2, 9, 7, 8, 8, 1, 1, 1, 1, 1, 1, 0, 0, 1, false, false},
       Path::kPointwise},
      {{"1x1 over many positions, relu", 1, 5, 6, 26, 25, 1, 1, 1, 1, 1, 1, 0, 0, 1, true, false},
       Path::kPointwise},
      // Two whole tiles and four positions, as a 6 x 6 layer ends, over one group of four output
      // blocks and a last three; a tile and six positions.
      {{"1x1 at 6 x 6, relu6", 1, 24, 28, 6, 6, 1, 1, 1, 1, 1, 1, 0, 0, 1, false, true},
       Path::kPointwise},
      {{"1x1 on 2 x 11", 1, 13, 9, 2, 11, 1, 1, 1, 1, 1, 1, 0, 0, 1, false, false},
       Path::kPointwise},
      {{"1x1 with stride 2", 1, 4, 5, 9, 9, 1, 1, 2, 2, 1, 1, 0, 0, 1, false, false}, Path::kTiled},
      {{"1x1 with a pad", 1, 4, 5, 6, 6, 1, 1, 1, 1, 1, 1, 1, 1, 1, false, false}, Path::kTiled},
      {{"3x3 pad 1", 1, 8, 8, 16, 16, 3, 3, 1, 1, 1, 1, 1, 1, 1, false, false}, Path::kWinograd},
      {{"3x3 large, batch 3, relu6", 3, 8, 8, 24, 24, 3, 3, 1, 1, 1, 1, 1, 1, 1, false, true},
       Path::kWinograd},
      {{"5x5 pad 2", 1, 6, 9, 20, 19, 5, 5, 1, 1, 1, 1, 2, 2, 1, false, false}, Path::kWinograd},
      // 45 tiles of 2 x 2: the last column tile of 13 is packed in one pass with 3 empty slots.
      {{"3x3, a nearly full last column", 1, 7, 6, 10, 18, 3, 3, 1, 1, 1, 1, 1, 1, 1, false, false},
       Path::kWinograd},
      {{"3x3 stride 2, odd channels", 2, 3, 5, 11, 10, 3, 3, 2, 2, 1, 1, 1, 1, 1, true, false},
       Path::kTiled},
      {{"3x3 dilation 2", 1, 5, 7, 12, 13, 3, 3, 1, 1, 2, 2, 2, 2, 1, false, false}, Path::kTiled},
      {{"5x3 stride 2x1, unequal pads", 1, 4, 6, 9, 14, 5, 3, 2, 1, 1, 1, 2, 0, 1, false, true},
       Path::kTiled},
      {{"a column: 1x3 kernel on width 1", 2, 5, 3, 20, 1, 1, 3, 1, 1, 1, 1, 0, 1, 1, false, false},
       Path::kTiled},
      {{"3x3 on a 1x1 input", 1, 4, 4, 1, 1, 3, 3, 1, 1, 1, 1, 1, 1, 1, false, false},
       Path::kTiled},
      {{"2 groups of 3x3", 1, 6, 10, 16, 16, 3, 3, 1, 1, 1, 1, 1, 1, 2, false, false},
       Path::kWinograd},
      {{"3 groups of 1x1, batch 2", 2, 9, 6, 7, 7, 1, 1, 1, 1, 1, 1, 0, 0, 3, false, false},
       Path::kPointwise},
      {{"2 groups, stride 2", 1, 4, 6, 9, 9, 3, 3, 2, 2, 1, 1, 1, 1, 2, true, false}, Path::kTiled},
      {{"input count 3 on 12 channels", 1, 12, 8, 6, 6, 3, 3, 2, 2, 1, 1, 1, 1, 1, false, false, 3},
       Path::kTiled},
      // One input block read in place: runs inside the input and runs at its borders, three,
      // two and one pairs of output blocks and a last single block.
      {{"3 channels, 3x3 stride 2, 24 outputs", 1, 3, 24, 35, 34, 3, 3, 2, 2, 1, 1, 1, 1, 1, false,
        true},
       Path::kTiled},
      {{"1 channel, 5x5 dilated, 28 outputs, batch 2", 2, 1, 28, 21, 23, 5, 5, 1, 1, 2, 1, 3, 2, 1,
        true, false},
       Path::kTiled},
  };
  std::set<int> alphasSeen;
  for (const auto& c : cases) {
    const Shape& s = c.shape;
    const int groups = s.inputCount > 0 ? s.ic / s.inputCount : s.group;
    const int oh = outputExtent(s.ih, s.ky, s.sy, s.dy, s.padY);
    const int ow = outputExtent(s.iw, s.kx, s.sx, s.dx, s.padX);
    const auto in = seeded(static_cast<size_t>(s.batch) * s.ic * s.ih * s.iw, 1);
    const auto w = seeded(static_cast<size_t>(s.oc) * (s.ic / groups) * s.ky * s.kx, 2);
    const auto bias = seeded(s.oc, 3);
    const auto expected = naive(s, groups, in, w, bias, oh, ow);
    const OpBuffer op = convolutionOp(s, w, bias);
    for (const int threads : {1, 3, 8}) {
      SCOPED_TRACE(std::string(s.name) + ", threads " + std::to_string(threads));
      Fixture cpu(threads);
      auto input = packedInput(s, in);
      auto output = nanOutput(s.batch, s.oc, oh, ow);
      const std::vector<Tensor*> inputs = {input.get()}, outputs = {output.get()};
      auto execution = cpu.backend->onCreate(inputs, outputs, op.get());
      ASSERT_NE(execution, nullptr);
      ASSERT_TRUE(execution->valid());
      EXPECT_EQ(pathOf(execution.get()), c.path);
      // The Winograd tile follows the cost, which counts the threads; every tile is seen.
      if (c.path == Path::kWinograd) alphasSeen.insert(alphaOf(execution.get()));
      ASSERT_EQ(execution->onResize(inputs, outputs), kNoError);
      ASSERT_EQ(execution->onExecute(inputs, outputs), kNoError);
      const Outcome r = compare(*output, expected, s.batch, s.oc, oh * ow);
      EXPECT_EQ(r.nans, 0);
      EXPECT_LE(r.relativeError, toleranceFor(execution.get()));

      // Weights packed for ic channels do not serve another channel count.
      if (groups == 1) {
        auto other = hostTensor({s.batch, s.ic + 1, s.ih, s.iw}, DataFormat_NC4HW4);
        const std::vector<Tensor*> otherInputs = {other.get()};
        EXPECT_EQ(execution->onResize(otherInputs, outputs), kSizeMismatch);
        ASSERT_EQ(execution->onResize(inputs, outputs), kNoError);
      }

      // Only channel-packed float tensors: the kernels would run past another layout or type,
      // which a model can declare for constants that it folds through a convolution.
      for (const auto& [format, type] : {std::pair{DataFormat_NCHW, ElementType::of<float>()},
                                         std::pair{DataFormat_NC4HW4, ElementType::of<int8_t>()}}) {
        auto odd = hostTensor({s.batch, s.ic, s.ih, s.iw}, format, type);
        const std::vector<Tensor*> oddInputs = {odd.get()};
        EXPECT_EQ(execution->onResize(oddInputs, outputs), kNotSupported);
      }
      ASSERT_EQ(execution->onResize(inputs, outputs), kNoError);

      // A clone shares the packed weights and gives the same values.
      std::unique_ptr<Execution> clone;
      if (execution->onClone(cpu.backend.get(), op.get(), &clone)) {
        auto again = nanOutput(s.batch, s.oc, oh, ow);
        const std::vector<Tensor*> cloneOutputs = {again.get()};
        ASSERT_EQ(clone->onResize(inputs, cloneOutputs), kNoError);
        ASSERT_EQ(clone->onExecute(inputs, cloneOutputs), kNoError);
        EXPECT_EQ(0, std::memcmp(again->host<float>(), output->host<float>(), output->size()));
      }
    }
  }
  EXPECT_EQ(alphasSeen, (std::set<int>{4, 6, 8}));
}

// A product large enough for the planner to take a Strassen level, with odd remainders on every
// side: 531 positions, 256 inputs, 262 outputs.
TEST(FloatConvolution, PointwiseProductThroughAStrassenLevel) {
  const Shape s{"", 1, 256, 262, 9, 59, 1, 1, 1, 1, 1, 1, 0, 0, 1, false, false};
  const auto in = seeded(static_cast<size_t>(s.ic) * s.ih * s.iw, 1);
  const auto w = seeded(static_cast<size_t>(s.oc) * s.ic, 2);
  const auto bias = seeded(s.oc, 3);
  const auto expected = naive(s, 1, in, w, bias, s.ih, s.iw);
  const OpBuffer op = convolutionOp(s, w, bias);
  std::vector<float> oneThread;
  for (const int threads : {1, 2, 3, 8}) {
    SCOPED_TRACE(testing::Message() << threads << " threads");
    Fixture cpu(threads);
    auto input = packedInput(s, in);
    auto output = nanOutput(1, s.oc, s.ih, s.iw);
    const std::vector<Tensor*> inputs = {input.get()}, outputs = {output.get()};
    auto execution = cpu.backend->onCreate(inputs, outputs, op.get());
    auto* pointwise = dynamic_cast<PointwiseConvolutionExecution*>(execution.get());
    ASSERT_NE(pointwise, nullptr);
    ASSERT_EQ(execution->onResize(inputs, outputs), kNoError);
    // The level is taken on every thread count: the whole product is planned once, its steps
    // split over the threads, rather than cut into shares too small for the level.
    ASSERT_EQ(pointwise->units().size(), 1u);
    EXPECT_GE(pointwise->units()[0].planner->plannedLevels(), 1);
    ASSERT_EQ(execution->onExecute(inputs, outputs), kNoError);
    const Outcome r = compare(*output, expected, 1, s.oc, s.ih * s.iw);
    EXPECT_EQ(r.nans, 0);
    EXPECT_LE(r.relativeError, 1e-4);
    const float* values = output->host<float>();
    const std::vector<float> got(values, values + output->size() / sizeof(float));
    if (threads == 1) {
      oneThread = got;
    } else {
      EXPECT_EQ(0, std::memcmp(got.data(), oneThread.data(), got.size() * sizeof(float)));
    }
  }
}

// On one thread, at a level with the direct kernel, a product of at most 24 input channels (of any
// depth at the levels with fused multiply-add, where the plan takes no Strassen level), or of
// more than 32 to at most 40 output channels (24 without fused multiply-add), reads its input
// straight from the C4 layout, and each output keeps the bits of the packed product: its bias, then
// each product added in increasing k, a multiply and then an add (one fused multiply-add at the
// levels with FMA), then the clamp. Odd block counts, pixels left after the kernel's groups,
// several runs of positions and a last short one, a batch of two, deep reductions to one or two
// groups of output blocks; the same bits on four threads, which run the deep reductions to few
// outputs direct too, and at the levels with fused multiply-add every product whose positions
// give each thread two quanta of 24, their runs shared among the threads (a whole number of runs
// a thread, the quanta of positions shared out evenly over them), and the others on the packed
// product, as 25 input channels do on one thread without fused multiply-add and every product at
// the levels without the direct kernel.
TEST(FloatConvolution, ShortReductionsRunOnTheC4InputWithThePackedProductsBits) {
  const Shape cases[] = {
      {"1 input, 5 outputs", 1, 1, 5, 7, 7, 1, 1, 1, 1, 1, 1, 0, 0, 1, false, false},
      {"3 inputs, 28 outputs, relu6", 1, 3, 28, 5, 19, 1, 1, 1, 1, 1, 1, 0, 0, 1, false, true},
      {"8 inputs, 32 outputs, batch 2", 2, 8, 32, 7, 7, 1, 1, 1, 1, 1, 1, 0, 0, 1, false, false},
      {"13 inputs, 9 outputs, relu, three runs", 1, 13, 9, 17, 23, 1, 1, 1, 1, 1, 1, 0, 0, 1, true,
       false},
      {"24 inputs, 40 outputs", 1, 24, 40, 3, 47, 1, 1, 1, 1, 1, 1, 0, 0, 1, false, true},
      {"25 inputs, 12 outputs", 1, 25, 12, 6, 6, 1, 1, 1, 1, 1, 1, 0, 0, 1, false, false},
      {"144 inputs, 24 outputs, relu6, two runs", 1, 144, 24, 13, 23, 1, 1, 1, 1, 1, 1, 0, 0, 1,
       false, true},
      {"144 inputs, 24 outputs, runs of unequal quanta", 1, 144, 24, 41, 39, 1, 1, 1, 1, 1, 1, 0, 0,
       1, false, false},
      {"97 inputs, 40 outputs", 1, 97, 40, 5, 11, 1, 1, 1, 1, 1, 1, 0, 0, 1, false, false},
      {"25 inputs, 44 outputs", 1, 25, 44, 6, 6, 1, 1, 1, 1, 1, 1, 0, 0, 1, false, false},
      {"33 inputs, 24 outputs", 1, 33, 24, 9, 9, 1, 1, 1, 1, 1, 1, 0, 0, 1, false, false},
      {"160 inputs, 100 outputs, relu6, 7 x 7", 1, 160, 100, 7, 7, 1, 1, 1, 1, 1, 1, 0, 0, 1, false,
       true},
  };
  // The levels with fused multiply-add round each product and sum once, in the same order.
  const bool fused = processorKernelLevel() >= KernelLevel::kAvx2Fma;
  const bool directKernel = levelVectorKernels().fewChannelConvolution != nullptr;
  for (const Shape& s : cases) {
    const int plane = s.ih * s.iw;
    const auto in = seeded(static_cast<size_t>(s.batch) * s.ic * plane, 1);
    const auto w = seeded(static_cast<size_t>(s.oc) * s.ic, 2);
    const auto bias = seeded(s.oc, 3);
    const std::vector<float> expected = pointwiseProduct(s, in, w, bias, fused);
    const OpBuffer op = convolutionOp(s, w, bias);
    for (const int threads : {1, 4}) {
      SCOPED_TRACE(std::string(s.name) + ", threads " + std::to_string(threads));
      Fixture cpu(threads);
      auto input = packedInput(s, in);
      auto output = nanOutput(s.batch, s.oc, s.ih, s.iw);
      const std::vector<Tensor*> inputs = {input.get()}, outputs = {output.get()};
      auto execution = cpu.backend->onCreate(inputs, outputs, op.get());
      auto* pointwise = dynamic_cast<PointwiseConvolutionExecution*>(execution.get());
      ASSERT_NE(pointwise, nullptr);
      ASSERT_EQ(execution->onResize(inputs, outputs), kNoError);
      const bool deepToFew = s.ic > 32 && s.oc <= (fused ? 40 : 24);
      const int quanta = (s.batch * plane + 23) / 24;
      const bool byPositions = threads > 1 && fused && quanta >= 2 * threads;
      EXPECT_EQ(pointwise->direct(), directKernel && (deepToFew || byPositions ||
                                                      (threads == 1 && (s.ic <= 24 || fused))));
      ASSERT_EQ(execution->onExecute(inputs, outputs), kNoError);
      int differing = 0;
      for (int n = 0; n < s.batch; ++n) {
        for (int o = 0; o < s.oc; ++o) {
          for (int p = 0; p < plane; ++p) {
            const float want = expected[(static_cast<size_t>(n) * s.oc + o) * plane + p];
            const float got =
                output->host<float>()[positionIn(DataFormat_NC4HW4, n, o, p, s.batch, s.oc, plane)];
            differing += std::memcmp(&want, &got, sizeof(float)) != 0;
          }
        }
      }
      EXPECT_EQ(differing, 0);
    }
  }
}

// Without a Strassen level the product is cut into shares in whole tiles of positions (when each
// thread gets two or more: then a tile a share, at most eight shares a thread) or whole blocks of
// output channels (a whole number of shares a thread, up to four, each of 16 blocks or more), no
// share more than one tile or block larger than another (only the last share by positions also
// takes the positions past the last tile); the values are those of one thread, bit for bit. At the
// levels with fused multiply-add and the direct kernel, a plane that gives each of the four threads
// two quanta of 24 positions runs direct instead (as the test above checks), and so does a smaller
// one whose output blocks give each thread three groups of four (as the test below checks), in the
// same bits.
TEST(FloatConvolution, PointwiseSharesAreEvenAndKeepTheValues) {
  int eP = 0, lP = 0, hP = 0;
  Fixture(1).backend->coreFunctions()->getMatMulPackMode(&eP, &lP, &hP);
  const struct {
    const char* name;
    int oc, ih, iw;
    bool byPositions;
    size_t shares;
    int ic = 12;
  } cases[] = {
      // One tile of positions: the whole product, each tile packed once and its 6 blocks of 4
      // output channels split among the threads.
      {"one tile", 24, 2, eP / 2, false, 1},
      // 49 positions, three tiles and one more, as a 7x7 projection has.
      {"three tiles and one position", 192, 7, 7, false, 1},
      // The same with 884 KB of weights: one thread runs runs of channel blocks over the panels,
      // and gives the bits that four give.
      {"three tiles and one position, large weights", 192, 7, 7, false, 1, 1152},
      // Two tiles for each thread, and as many positions as blocks of output channels: 256
      // blocks, four shares of 16 for each thread.
      {"by output channels", 1024, 1, 8 * eP, false, 16},
      // 128 blocks: two shares of 16 for each thread.
      {"by output channels, two shares a thread", 512, 1, 8 * eP, false, 8},
      // 37 tiles of positions and 5 more over 4 threads: eight shares for each, of one tile or
      // two.
      {"by positions", 8, 1, 37 * eP + 5, true, 32},
      // Two tiles for each thread and 3 more positions: shares by output channels would each
      // pack every position.
      {"by positions, two tiles a thread", 96, 1, 8 * eP + 3, true, 8},
      // 12 tiles: three shares of one for each thread, not six of two, which four threads would
      // take in two turns.
      {"by positions, a tile a share", 8, 1, 12 * eP + 4, true, 12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Shape s{"", 1, c.ic, c.oc, c.ih, c.iw, 1, 1, 1, 1, 1, 1, 0, 0, 1, false, false};
    const int e = c.ih * c.iw;
    const auto in = seeded(static_cast<size_t>(s.ic) * e, 1);
    const auto w = seeded(static_cast<size_t>(s.oc) * s.ic, 2);
    const auto bias = seeded(s.oc, 3);
    const OpBuffer op = convolutionOp(s, w, bias);
    std::vector<float> oneThread;
    for (const int threads : {1, 4}) {
      Fixture cpu(threads);
      auto input = packedInput(s, in);
      auto output = nanOutput(1, s.oc, s.ih, s.iw);
      const std::vector<Tensor*> inputs = {input.get()}, outputs = {output.get()};
      auto execution = cpu.backend->onCreate(inputs, outputs, op.get());
      auto* pointwise = dynamic_cast<PointwiseConvolutionExecution*>(execution.get());
      ASSERT_NE(pointwise, nullptr);
      ASSERT_EQ(execution->onResize(inputs, outputs), kNoError);
      ASSERT_EQ(execution->onExecute(inputs, outputs), kNoError);
      const float* values = output->host<float>();
      const std::vector<float> got(values, values + output->size() / sizeof(float));
      if (threads == 1) {
        oneThread = got;
        continue;
      }
      const bool direct = levelVectorKernels().fewChannelConvolution != nullptr &&
                          processorKernelLevel() >= KernelLevel::kAvx2Fma &&
                          ((e + 23) / 24 >= 2 * threads || (s.oc + 3) / 4 >= 12 * threads);
      EXPECT_EQ(pointwise->direct(), direct);
      if (direct) {
        EXPECT_EQ(0, std::memcmp(got.data(), oneThread.data(), got.size() * sizeof(float)));
        continue;
      }
      const size_t shares = c.shares;
      ASSERT_EQ(pointwise->units().size(), shares);
      // A share's C starts at its offset: a position is 16 bytes into a block of channels, a
      // block of channels 16 x e bytes into the output.
      const int32_t step = c.byPositions ? 16 * eP : 16 * e;
      const int32_t end = c.byPositions ? 16 * e : static_cast<int32_t>(output->size());
      std::vector<int32_t> whole;
      for (size_t i = 0; i < shares; ++i) {
        const int32_t from = pointwise->units()[i].cOffset;
        const int32_t to = i + 1 < shares ? pointwise->units()[i + 1].cOffset : end;
        ASSERT_EQ(from % step, 0) << "share " << i;
        whole.push_back((to - from) / step);
        if (i + 1 < shares) {
          EXPECT_EQ((to - from) % step, 0) << "share " << i;
        }
      }
      EXPECT_LE(*std::max_element(whole.begin(), whole.end()) -
                    *std::min_element(whole.begin(), whole.end()),
                1);
      EXPECT_EQ(0, std::memcmp(got.data(), oneThread.data(), got.size() * sizeof(float)));
    }
  }
}

// On several threads, at the levels with fused multiply-add and the direct kernel, a 1x1 product
// of too few positions to give each thread two quanta of 24 runs straight on the C4 input as on
// one thread where its output blocks give each thread three groups of four blocks or more: each
// thread takes whole groups over every position, with the bits of one thread, which are those of
// the packed product (bias, then each product added in increasing k by one fused multiply-add,
// then the clamp). The 7 x 7 and 12 x 12 projections of the hand and palm networks, a count of
// blocks that leaves an odd last share, a fully connected layer of one position whose blocks make
// two shares a thread, and a batch of two; on two, three and four threads.
TEST(FloatConvolution, SmallPlanesRunDirectInSharesOfTheirOutputBlocks) {
  const Shape cases[] = {
      {"1152 inputs, 192 outputs, 7 x 7", 1, 1152, 192, 7, 7, 1, 1, 1, 1, 1, 1, 0, 0, 1, false,
       false},
      {"256 inputs, 256 outputs, relu, 12 x 12", 1, 256, 256, 12, 12, 1, 1, 1, 1, 1, 1, 0, 0, 1,
       true, false},
      {"40 inputs, 202 outputs, relu6, 6 x 6", 1, 40, 202, 6, 6, 1, 1, 1, 1, 1, 1, 0, 0, 1, false,
       true},
      {"96 inputs, 1000 outputs, one position", 1, 96, 1000, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 1, false,
       false},
      {"72 inputs, 200 outputs, batch 2, 5 x 5", 2, 72, 200, 5, 5, 1, 1, 1, 1, 1, 1, 0, 0, 1, false,
       false},
  };
  const bool sharesDirect = levelVectorKernels().fewChannelConvolution != nullptr &&
                            processorKernelLevel() >= KernelLevel::kAvx2Fma;
  for (const Shape& s : cases) {
    const int plane = s.ih * s.iw;
    const auto in = seeded(static_cast<size_t>(s.batch) * s.ic * plane, 7);
    const auto w = seeded(static_cast<size_t>(s.oc) * s.ic, 8);
    const auto bias = seeded(s.oc, 9);
    const std::vector<float> expected = pointwiseProduct(s, in, w, bias, true);
    const OpBuffer op = convolutionOp(s, w, bias);
    std::vector<float> oneThread;
    for (const int threads : {1, 2, 3, 4}) {
      SCOPED_TRACE(std::string(s.name) + ", threads " + std::to_string(threads));
      Fixture cpu(threads);
      auto input = packedInput(s, in);
      auto output = nanOutput(s.batch, s.oc, s.ih, s.iw);
      const std::vector<Tensor*> inputs = {input.get()}, outputs = {output.get()};
      auto execution = cpu.backend->onCreate(inputs, outputs, op.get());
      auto* pointwise = dynamic_cast<PointwiseConvolutionExecution*>(execution.get());
      ASSERT_NE(pointwise, nullptr);
      ASSERT_EQ(execution->onResize(inputs, outputs), kNoError);
      ASSERT_EQ(execution->onExecute(inputs, outputs), kNoError);
      const float* values = output->host<float>();
      const std::vector<float> got(values, values + output->size() / sizeof(float));
      if (threads == 1) {
        oneThread = got;
        if (!sharesDirect) continue;
        EXPECT_TRUE(pointwise->direct());
        int differing = 0;
        for (int n = 0; n < s.batch; ++n) {
          for (int o = 0; o < s.oc; ++o) {
            for (int p = 0; p < plane; ++p) {
              const float want = expected[(static_cast<size_t>(n) * s.oc + o) * plane + p];
              const float value =
                  values[positionIn(DataFormat_NC4HW4, n, o, p, s.batch, s.oc, plane)];
              differing += std::memcmp(&want, &value, sizeof(float)) != 0;
            }
          }
        }
        EXPECT_EQ(differing, 0);
        continue;
      }
      EXPECT_EQ(pointwise->direct(), sharesDirect);
      EXPECT_EQ(0, std::memcmp(got.data(), oneThread.data(), got.size() * sizeof(float)));
    }
  }
}

// A 1x1 product keeps only the weights its plan runs: a plan straight on the C4 input the pairs of
// blocks that kernel reads, and not the packed weights as well; a plan on the packed panels (here
// through a Strassen level) the packed weights alone. Resized from one to the other and back, and
// cloned while only the pairs are held, it packs its weights again with the bits of a fresh
// execution of each shape, on one thread and on four.
TEST(FloatConvolution, APointwisePlanHoldsOnlyTheWeightsItRuns) {
  const Shape small{"", 1, 256, 262, 7, 7, 1, 1, 1, 1, 1, 1, 0, 0, 1, false, true};
  Shape large = small;
  large.ih = 9;
  large.iw = 59;
  const auto w = seeded(static_cast<size_t>(small.oc) * small.ic, 2);
  const auto bias = seeded(small.oc, 3);
  const OpBuffer op = convolutionOp(small, w, bias);
  const auto inSmall = seeded(static_cast<size_t>(small.ic) * small.ih * small.iw, 4);
  const auto inLarge = seeded(static_cast<size_t>(large.ic) * large.ih * large.iw, 5);
  const bool direct = levelVectorKernels().fewChannelConvolution != nullptr &&
                      processorKernelLevel() >= KernelLevel::kAvx2Fma;
  for (const int threads : {1, 4}) {
    SCOPED_TRACE(testing::Message() << threads << " threads");
    Fixture cpu(threads);
    int eP = 0, lP = 0, hP = 0;
    cpu.backend->coreFunctions()->getMatMulPackMode(&eP, &lP, &hP);
    const size_t pairBytes = sizeof(float) * small.ic * 4 * ((small.oc + 3) / 4);
    const size_t packedBytes =
        sizeof(float) * ((small.oc + hP - 1) / hP) * hP * ((small.ic + lP - 1) / lP) * lP;
    // Each shape's output from a fresh execution.
    const auto freshOf = [&](ShapeRun& r) {
      auto fresh = cpu.backend->onCreate(r.inputs, r.outputs, op.get());
      EXPECT_EQ(fresh->onResize(r.inputs, r.outputs), kNoError);
      EXPECT_EQ(fresh->onExecute(r.inputs, r.outputs), kNoError);
      return valuesOf(*r.output);
    };
    ShapeRun smallRun = runOf(small, inSmall), largeRun = runOf(large, inLarge);
    const std::vector<float> wantSmall = freshOf(smallRun), wantLarge = freshOf(largeRun);
    auto execution = cpu.backend->onCreate(smallRun.inputs, smallRun.outputs, op.get());
    auto* pointwise = dynamic_cast<PointwiseConvolutionExecution*>(execution.get());
    ASSERT_NE(pointwise, nullptr);
    const auto expectRun = [&](Execution* e, ShapeRun& r, const std::vector<float>& want) {
      std::fill_n(r.output->host<float>(), r.output->size() / 4,
                  std::numeric_limits<float>::quiet_NaN());
      ASSERT_EQ(e->onResize(r.inputs, r.outputs), kNoError);
      ASSERT_EQ(e->onExecute(r.inputs, r.outputs), kNoError);
      const std::vector<float> got = valuesOf(*r.output);
      EXPECT_EQ(0, std::memcmp(got.data(), want.data(), got.size() * sizeof(float)));
    };
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(testing::Message() << "round " << round);
      expectRun(execution.get(), smallRun, wantSmall);
      EXPECT_EQ(pointwise->direct(), direct);
      EXPECT_EQ(pointwise->heldWeightBytes(), direct ? pairBytes : packedBytes);
      expectRun(execution.get(), largeRun, wantLarge);
      EXPECT_FALSE(pointwise->direct());
      EXPECT_EQ(pointwise->heldWeightBytes(), packedBytes);
    }
    expectRun(execution.get(), smallRun, wantSmall);
    std::unique_ptr<Execution> clone;
    ASSERT_TRUE(execution->onClone(cpu.backend.get(), op.get(), &clone));
    ASSERT_NE(clone, nullptr);
    expectRun(clone.get(), largeRun, wantLarge);
    expectRun(execution.get(), smallRun, wantSmall);
    expectRun(clone.get(), smallRun, wantSmall);
  }
}

// Weights given back and asked for again by clones: a clone made on another thread while the
// first execution runs straight on the pairs, run there on the panels and dropped, gives the
// bits of a fresh execution of its shape while the first keeps its own; and once the first is
// gone, the last clone gives its packed weights back and packs them again from its own pairs.
// The output blocks are odd in number with a short last one, so that every lane of the
// repacked weights is checked.
TEST(FloatConvolution, ClonesAskForPackedWeightsWhileTheirSourceRunsAndOutliveIt) {
  const Shape small{"", 1, 256, 258, 7, 7, 1, 1, 1, 1, 1, 1, 0, 0, 1, false, true};
  Shape large = small;
  large.ih = 9;
  large.iw = 59;
  const auto w = seeded(static_cast<size_t>(small.oc) * small.ic, 6);
  const auto bias = seeded(small.oc, 7);
  const OpBuffer op = convolutionOp(small, w, bias);
  const auto inSmall = seeded(static_cast<size_t>(small.ic) * small.ih * small.iw, 8);
  const auto inLarge = seeded(static_cast<size_t>(large.ic) * large.ih * large.iw, 9);
  const bool direct = levelVectorKernels().fewChannelConvolution != nullptr &&
                      processorKernelLevel() >= KernelLevel::kAvx2Fma;
  for (const int threads : {1, 3}) {
    SCOPED_TRACE(testing::Message() << threads << " threads");
    Fixture cpu(threads);
    int eP = 0, lP = 0, hP = 0;
    cpu.backend->coreFunctions()->getMatMulPackMode(&eP, &lP, &hP);
    const size_t pairBytes = sizeof(float) * small.ic * 4 * ((small.oc + 3) / 4);
    const size_t packedBytes =
        sizeof(float) * ((small.oc + hP - 1) / hP) * hP * ((small.ic + lP - 1) / lP) * lP;
    ShapeRun smallRun = runOf(small, inSmall), largeRun = runOf(large, inLarge);
    const auto freshOf = [&](ShapeRun& r) {
      auto fresh = cpu.backend->onCreate(r.inputs, r.outputs, op.get());
      EXPECT_EQ(fresh->onResize(r.inputs, r.outputs), kNoError);
      EXPECT_EQ(fresh->onExecute(r.inputs, r.outputs), kNoError);
      return valuesOf(*r.output);
    };
    const std::vector<float> wantSmall = freshOf(smallRun), wantLarge = freshOf(largeRun);
    const auto same = [](const std::vector<float>& got, const std::vector<float>& want) {
      return got.size() == want.size() &&
             std::memcmp(got.data(), want.data(), got.size() * sizeof(float)) == 0;
    };
    auto execution = cpu.backend->onCreate(smallRun.inputs, smallRun.outputs, op.get());
    ASSERT_NE(dynamic_cast<PointwiseConvolutionExecution*>(execution.get()), nullptr);
    ASSERT_EQ(execution->onResize(smallRun.inputs, smallRun.outputs), kNoError);
    EXPECT_EQ(dynamic_cast<PointwiseConvolutionExecution*>(execution.get())->direct(), direct);
    // Each clone has a backend of its own, as a second session's would be.
    Fixture other(threads);
    std::unique_ptr<Execution> last;
    bool clonesRight = true;
    std::thread cloner([&] {
      ShapeRun mine = runOf(large, inLarge);
      for (int i = 0; i < 6; ++i) {
        std::unique_ptr<Execution> clone;
        if (!execution->onClone(other.backend.get(), op.get(), &clone) || clone == nullptr ||
            clone->onResize(mine.inputs, mine.outputs) != kNoError ||
            clone->onExecute(mine.inputs, mine.outputs) != kNoError ||
            !same(valuesOf(*mine.output), wantLarge)) {
          clonesRight = false;
        }
        if (i == 5) last = std::move(clone);
      }
    });
    bool sourceRight = true;
    for (int i = 0; i < 12; ++i) {
      sourceRight = execution->onExecute(smallRun.inputs, smallRun.outputs) == kNoError &&
                    same(valuesOf(*smallRun.output), wantSmall) && sourceRight;
    }
    cloner.join();
    EXPECT_TRUE(clonesRight);
    EXPECT_TRUE(sourceRight);
    ASSERT_NE(last, nullptr);
    execution.reset();
    auto* clone = dynamic_cast<PointwiseConvolutionExecution*>(last.get());
    ASSERT_NE(clone, nullptr);
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(testing::Message() << "round " << round);
      for (ShapeRun* r : {&smallRun, &largeRun}) {
        std::fill_n(r->output->host<float>(), r->output->size() / 4,
                    std::numeric_limits<float>::quiet_NaN());
        ASSERT_EQ(clone->onResize(r->inputs, r->outputs), kNoError);
        ASSERT_EQ(clone->onExecute(r->inputs, r->outputs), kNoError);
        // One copy of the weights, the pairs or the packed ones, whichever the plan runs.
        EXPECT_EQ(clone->direct(), direct && r == &smallRun);
        EXPECT_EQ(clone->heldWeightBytes(), direct ? pairBytes : packedBytes);
        EXPECT_TRUE(same(valuesOf(*r->output), r == &smallRun ? wantSmall : wantLarge));
      }
    }
  }
}

// A tiled convolution of fewer tiles of positions than threads (a fully connected layer's window
// over the whole input, as the pose networks end with) cuts each tile's output blocks into runs
// that the threads claim: every thread count gives the bits of one, over block counts that leave
// a short last block, one run of two blocks and tiles of a short rest.
TEST(FloatConvolution, FewTilesCutIntoRunsOfBlocksKeepTheBitsOfOneThread) {
  const Shape shapes[] = {
      {"2x2 window to one position", 1, 288, 195, 2, 2, 2, 2, 1, 1, 1, 1, 0, 0, 1, false, false},
      {"two tiles and a rest", 1, 9, 50, 13, 11, 3, 3, 2, 2, 1, 1, 1, 1, 1, true, false},
      {"two runs of two blocks, the last short", 2, 12, 15, 3, 3, 3, 3, 1, 1, 1, 1, 0, 0, 1, false,
       true},
  };
  for (const Shape& s : shapes) {
    SCOPED_TRACE(s.name);
    const int oh = outputExtent(s.ih, s.ky, s.sy, s.dy, s.padY);
    const int ow = outputExtent(s.iw, s.kx, s.sx, s.dx, s.padX);
    const auto in = seeded(static_cast<size_t>(s.batch) * s.ic * s.ih * s.iw, 4);
    const auto w = seeded(static_cast<size_t>(s.oc) * s.ic * s.kx * s.ky, 5);
    const auto bias = seeded(s.oc, 6);
    const OpBuffer op = convolutionOp(s, w, bias);
    std::vector<float> oneThread;
    for (const int threads : {1, 2, 3, 4, 7}) {
      Fixture cpu(threads);
      auto input = packedInput(s, in);
      auto output = nanOutput(s.batch, s.oc, oh, ow);
      const std::vector<Tensor*> inputs = {input.get()}, outputs = {output.get()};
      auto execution = cpu.backend->onCreate(inputs, outputs, op.get());
      ASSERT_NE(dynamic_cast<ConvolutionTiledExecution*>(execution.get()), nullptr);
      ASSERT_EQ(execution->onResize(inputs, outputs), kNoError);
      ASSERT_EQ(execution->onExecute(inputs, outputs), kNoError);
      const float* values = output->host<float>();
      const std::vector<float> got(values, values + output->size() / sizeof(float));
      if (threads == 1) {
        const Outcome r =
            compare(*output, naive(s, 1, in, w, bias, oh, ow), s.batch, s.oc, oh * ow);
        EXPECT_EQ(r.nans, 0);
        EXPECT_LE(r.relativeError, 1e-5);
        oneThread = got;
        continue;
      }
      EXPECT_EQ(0, std::memcmp(got.data(), oneThread.data(), got.size() * sizeof(float)))
          << threads << " threads";
    }
  }
}

// A convolution as the tiled convolution gathers it: each output's bias, then each window
// value's product in increasing k (tap by tap, each tap's channels in turn, a zero where the
// window lies outside the input), by one fused multiply-add where `fused`, then the clamp. NCHW,
// weights [oc][ic][ky][kx], one group.
std::vector<float> chainedProduct(const Shape& s, const std::vector<float>& in,
                                  const std::vector<float>& w, const std::vector<float>& bias,
                                  int oh, int ow, bool fused) {
  std::vector<float> out(static_cast<size_t>(s.batch) * s.oc * oh * ow);
  for (int n = 0; n < s.batch; ++n) {
    for (int o = 0; o < s.oc; ++o) {
      for (int y = 0; y < oh; ++y) {
        for (int x = 0; x < ow; ++x) {
          float sum = bias[o];
          for (int ky = 0; ky < s.ky; ++ky) {
            for (int kx = 0; kx < s.kx; ++kx) {
              for (int c = 0; c < s.ic; ++c) {
                const int iy = y * s.sy - s.padY + ky * s.dy;
                const int ix = x * s.sx - s.padX + kx * s.dx;
                const bool inside = iy >= 0 && iy < s.ih && ix >= 0 && ix < s.iw;
                const float v =
                    inside ? in[((static_cast<size_t>(n) * s.ic + c) * s.ih + iy) * s.iw + ix]
                           : 0.0f;
                const float weight =
                    w[((static_cast<size_t>(o) * s.ic + c) * s.ky + ky) * s.kx + kx];
                sum = fused ? std::fma(v, weight, sum) : sum + v * weight;
              }
            }
          }
          if (s.relu || s.relu6) sum = std::max(sum, 0.0f);
          if (s.relu6) sum = std::min(sum, 6.0f);
          out[((static_cast<size_t>(n) * s.oc + o) * oh + y) * ow + x] = sum;
        }
      }
    }
  }
  return out;
}

// The outputs of `expected` (NCHW) that `output` (NC4HW4) does not hold bit for bit.
int differingOutputs(const Tensor& output, const std::vector<float>& expected, const Shape& s,
                     int plane) {
  const std::vector<float> values = valuesOf(output);
  int differing = 0;
  for (int n = 0; n < s.batch; ++n) {
    for (int o = 0; o < s.oc; ++o) {
      for (int p = 0; p < plane; ++p) {
        const float want = expected[(static_cast<size_t>(n) * s.oc + o) * plane + p];
        const float got = values[positionIn(DataFormat_NC4HW4, n, o, p, s.batch, s.oc, plane)];
        differing += std::memcmp(&want, &got, sizeof(float)) != 0;
      }
    }
  }
  return differing;
}

// A single output channel of more than one input block at stride one runs on its input's channel
// planes at the levels with fused multiply-add, band by band of output rows, with the bits of the
// gathered product: rows of one and several registers of pixels and a short last one, windows
// over the border and inside, a partial input block, several bands, a batch of two, 1 to 4
// threads. No lane of the output is left unwritten.
TEST(FloatConvolution, OneOutputChannelRunsOnItsInputsPlanesWithTheGatheredProductsBits) {
  // The 5 x 5 window in the mode of little memory, where no Winograd transform takes it.
  const struct {
    Shape shape;
    int memoryMode;
  } cases[] = {
      {{"8 channels, 3 x 3, a row's last register short", 1, 8, 1, 37, 45, 3, 3, 1, 1, 1, 1, 1, 1,
        1, false, false},
       0},
      {{"13 channels, 5 x 5, relu6, batch 2", 2, 13, 1, 19, 21, 5, 5, 1, 1, 1, 1, 2, 2, 1, false,
        true},
       2},
      {{"6 channels, 3 x 2 unpadded, a full group of registers and a rest", 1, 6, 1, 9, 140, 3, 2,
        1, 1, 1, 1, 0, 0, 1, true, false},
       0},
      {{"8 channels, 71 rows in several bands", 1, 8, 1, 71, 20, 3, 3, 1, 1, 1, 1, 1, 1, 1, false,
        false},
       0},
      {{"5 channels, a single row, 3 x 1", 1, 5, 1, 1, 30, 3, 1, 1, 1, 1, 1, 1, 0, 1, false, false},
       0},
      {{"8 channels, a column one pixel wide", 1, 8, 1, 10, 1, 3, 3, 1, 1, 1, 1, 1, 1, 1, false,
        false},
       2},
      {{"5 channels, a 5 x 5 window over a 3 x 2 input", 1, 5, 1, 2, 3, 5, 5, 1, 1, 1, 1, 2, 2, 1,
        false, false},
       2},
      {{"7 channels, padding of the window less one", 1, 7, 1, 6, 17, 3, 3, 1, 1, 1, 1, 2, 2, 1,
        false, false},
       2},
      {{"9 channels, 2 x 2, batch 3", 3, 9, 1, 5, 33, 2, 2, 1, 1, 1, 1, 1, 1, 1, false, false}, 2},
      {{"64 channels, bands of two rows and a last of one", 1, 64, 1, 5, 200, 3, 3, 1, 1, 1, 1, 1,
        1, 1, false, false},
       2},
      {{"6 channels, 1 x 7, padded by 6 rows", 2, 6, 1, 4, 12, 1, 7, 1, 1, 1, 1, 0, 6, 1, false,
        false},
       2},
  };
  const bool fused = processorKernelLevel() >= KernelLevel::kAvx2Fma;
  const bool planes = levelVectorKernels().oneChannelRows != nullptr;
  for (const auto& [s, memoryMode] : cases) {
    const int oh = outputExtent(s.ih, s.ky, s.sy, s.dy, s.padY);
    const int ow = outputExtent(s.iw, s.kx, s.sx, s.dx, s.padX);
    const auto in = seeded(static_cast<size_t>(s.batch) * s.ic * s.ih * s.iw, 7);
    const auto w = seeded(static_cast<size_t>(s.ic) * s.kx * s.ky, 8);
    const auto bias = seeded(1, 9);
    const std::vector<float> expected = chainedProduct(s, in, w, bias, oh, ow, fused);
    const OpBuffer op = convolutionOp(s, w, bias);
    for (const int threads : {1, 3, 4}) {
      SCOPED_TRACE(std::string(s.name) + ", threads " + std::to_string(threads));
      Fixture cpu(threads, memoryMode);
      auto input = packedInput(s, in);
      auto output = nanOutput(s.batch, 1, oh, ow);
      const std::vector<Tensor*> inputs = {input.get()}, outputs = {output.get()};
      auto execution = cpu.backend->onCreate(inputs, outputs, op.get());
      auto* tiled = dynamic_cast<ConvolutionTiledExecution*>(execution.get());
      ASSERT_NE(tiled, nullptr);
      ASSERT_EQ(execution->onResize(inputs, outputs), kNoError);
      EXPECT_EQ(tiled->kernel()->runsOnChannelPlanes(), planes);
      ASSERT_EQ(execution->onExecute(inputs, outputs), kNoError);
      const std::vector<float> values = valuesOf(*output);
      EXPECT_EQ(std::count_if(values.begin(), values.end(), [](float v) { return std::isnan(v); }),
                0);
      if (!planes) {
        const Outcome r = compare(*output, naive(s, 1, in, w, bias, oh, ow), s.batch, 1, oh * ow);
        EXPECT_LE(r.relativeError, 1e-5);
        continue;
      }
      EXPECT_EQ(differingOutputs(*output, expected, s, oh * ow), 0);
    }
  }
}

// A convolution of one input block (the networks' first layers) reads its input in place, a
// tile of up to a whole output row at a time, and copies only the windows at the input's edges,
// with the bits of the gathered product at the levels with fused multiply-add: strides 1 and 2
// across (and 1 down under 2 across), pads and none, a dilated window, rows narrower than a
// tile, rows longer than one, tiles cut short for the threads, a batch of two, 1 to 4 threads.
// No lane of the output is left unwritten.
TEST(FloatConvolution, OneInputBlockReadInPlaceKeepsTheGatheredProductsBits) {
  const Shape cases[] = {
      {"3 channels, 3 x 3 stride 2, 16 outputs, relu6", 1, 3, 16, 40, 128, 3, 3, 2, 2, 1, 1, 1, 1,
       1, false, true},
      {"4 channels, 5 x 5 stride 2, 32 outputs, batch 2", 2, 4, 32, 23, 41, 5, 5, 2, 2, 1, 1, 2, 2,
       1, false, false},
      {"3 channels, 3 x 3, 24 outputs, rows longer than a tile", 1, 3, 24, 4, 300, 3, 3, 1, 1, 1, 1,
       1, 1, 1, true, false},
      {"2 channels, 3 x 3 unpadded, 8 outputs, rows narrower than a tile", 1, 2, 8, 12, 10, 3, 3, 1,
       1, 1, 1, 0, 0, 1, false, false},
      {"1 channel, 3 x 3 dilated 2 across, stride 2, 20 outputs", 1, 1, 20, 30, 57, 3, 3, 2, 2, 2,
       1, 2, 1, 1, false, false},
      {"3 channels, 3 x 3 stride 2 across and 1 down, 12 outputs", 1, 3, 12, 9, 50, 3, 3, 2, 1, 1,
       1, 1, 1, 1, false, true},
      {"3 channels, 3 x 3 stride 2, 24 outputs, unpadded, every window inside", 1, 3, 24, 17, 67, 3,
       3, 2, 2, 1, 1, 0, 0, 1, false, false},
  };
  const bool fused = processorKernelLevel() >= KernelLevel::kAvx2Fma;
  const bool inPlace = levelVectorKernels().fewChannelConvolution != nullptr;
  for (const Shape& s : cases) {
    const int oh = outputExtent(s.ih, s.ky, s.sy, s.dy, s.padY);
    const int ow = outputExtent(s.iw, s.kx, s.sx, s.dx, s.padX);
    const auto in = seeded(static_cast<size_t>(s.batch) * s.ic * s.ih * s.iw, 10);
    const auto w = seeded(static_cast<size_t>(s.oc) * s.ic * s.kx * s.ky, 11);
    const auto bias = seeded(s.oc, 12);
    const std::vector<float> expected = chainedProduct(s, in, w, bias, oh, ow, fused);
    const OpBuffer op = convolutionOp(s, w, bias);
    for (const int threads : {1, 3, 4}) {
      SCOPED_TRACE(std::string(s.name) + ", threads " + std::to_string(threads));
      // The mode of little memory, where no Winograd transform takes a window at stride one.
      Fixture cpu(threads, 2);
      auto input = packedInput(s, in);
      auto output = nanOutput(s.batch, s.oc, oh, ow);
      const std::vector<Tensor*> inputs = {input.get()}, outputs = {output.get()};
      auto execution = cpu.backend->onCreate(inputs, outputs, op.get());
      ASSERT_NE(dynamic_cast<ConvolutionTiledExecution*>(execution.get()), nullptr);
      ASSERT_EQ(execution->onResize(inputs, outputs), kNoError);
      ASSERT_EQ(execution->onExecute(inputs, outputs), kNoError);
      const std::vector<float> values = valuesOf(*output);
      EXPECT_EQ(std::count_if(values.begin(), values.end(), [](float v) { return std::isnan(v); }),
                0);
      if (!inPlace || !fused) {
        const Outcome r =
            compare(*output, naive(s, 1, in, w, bias, oh, ow), s.batch, s.oc, oh * ow);
        EXPECT_LE(r.relativeError, 1e-5);
        continue;
      }
      EXPECT_EQ(differingOutputs(*output, expected, s, oh * ow), 0);
    }
  }
}

TEST(FloatConvolution, WinogradUnitsFollowTheCost) {
  Fixture cpu(1);
  const struct {
    int size, kernel, channels, alpha;
  } cases[] = {
      {16, 3, 8, 6},  // unit 4
      {24, 3, 8, 8},  // unit 6
      {20, 5, 8, 8},  // unit 4
      {2, 3, 1, 0},   // too small to pay
      {32, 9, 8, 0},  // no alpha for a kernel of 9
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " kernel " + std::to_string(c.kernel));
    Shape s{"", 1, c.channels, c.channels,   c.size,       c.size, c.kernel, c.kernel, 1,
            1,  1, 1,          c.kernel / 2, c.kernel / 2, 1,      false,    false};
    const OpBuffer op = convolutionOp(s, seeded(c.channels * c.channels * c.kernel * c.kernel, 4),
                                      seeded(c.channels, 5));
    auto input = packedInput(s, seeded(c.channels * c.size * c.size, 6));
    auto output = nanOutput(1, c.channels, c.size, c.size);
    auto execution = cpu.backend->onCreate({input.get()}, {output.get()}, op.get());
    ASSERT_NE(execution, nullptr);
    auto* winograd = dynamic_cast<WinogradFloatConvolution*>(execution.get());
    if (c.alpha == 0) {
      EXPECT_EQ(winograd, nullptr);
    } else {
      ASSERT_NE(winograd, nullptr);
      EXPECT_EQ(winograd->alpha(), c.alpha);
    }
  }
}

TEST(FloatConvolution, LowMemoryModeNeverTakesWinograd) {
  Fixture cpu(1, 2);
  Shape s{"", 1, 8, 8, 16, 16, 3, 3, 1, 1, 1, 1, 1, 1, 1, false, false};
  const OpBuffer op = convolutionOp(s, seeded(8 * 8 * 9, 1), seeded(8, 2));
  auto input = packedInput(s, seeded(8 * 16 * 16, 3));
  auto output = nanOutput(1, 8, 16, 16);
  auto execution = cpu.backend->onCreate({input.get()}, {output.get()}, op.get());
  ASSERT_NE(execution, nullptr);
  EXPECT_EQ(pathOf(execution.get()), Path::kTiled);
}

TEST(FloatConvolution, RefusesListsThatDoNotFitTheParameters) {
  Fixture cpu(2);
  const Shape good{"", 1, 4, 6, 8, 8, 3, 3, 1, 1, 1, 1, 1, 1, 2, false, false};
  const int weights = 6 * 2 * 9;
  const struct {
    const char* name;
    Shape shape;
    int weightCount, biasCount;
  } cases[] = {
      {"short weights", good, weights - 1, 6},
      {"long weights", good, weights + 1, 6},
      {"short bias", good, weights, 5},
      {"output count 0", {"", 1, 4, 0, 8, 8, 3, 3, 1, 1, 1, 1, 1, 1, 2, false, false}, weights, 6},
      {"kernel 0", {"", 1, 4, 6, 8, 8, 0, 3, 1, 1, 1, 1, 1, 1, 2, false, false}, 0, 6},
      {"group 0", {"", 1, 4, 6, 8, 8, 3, 3, 1, 1, 1, 1, 1, 1, 0, false, false}, weights, 6},
      {"group 4 of 6 outputs",
       {"", 1, 4, 6, 8, 8, 3, 3, 1, 1, 1, 1, 1, 1, 4, false, false},
       weights,
       6},
      {"stride 0", {"", 1, 4, 6, 8, 8, 3, 3, 0, 1, 1, 1, 1, 1, 2, false, false}, weights, 6},
  };
  auto input = packedInput(good, seeded(4 * 64, 1));
  auto output = nanOutput(1, 6, 8, 8);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const OpBuffer op = convolutionOp(c.shape, seeded(c.weightCount, 2), seeded(c.biasCount, 3));
    EXPECT_EQ(cpu.backend->onCreate({input.get()}, {output.get()}, op.get()), nullptr);
  }
  // Planar tensors: every path reads whole channel blocks.
  {
    const OpBuffer op = convolutionOp(good, seeded(weights, 2), seeded(6, 3));
    auto planarIn = hostTensor({1, 4, 8, 8}, DataFormat_NCHW);
    auto planarOut = hostTensor({1, 6, 8, 8}, DataFormat_NCHW);
    EXPECT_EQ(cpu.backend->onCreate({planarIn.get()}, {output.get()}, op.get()), nullptr);
    EXPECT_EQ(cpu.backend->onCreate({input.get()}, {planarOut.get()}, op.get()), nullptr);
  }
  // A convolution with no weight list at all.
  OpT op;
  op.type = OpType_Convolution;
  Convolution2DT conv;
  conv.common = std::make_unique<Convolution2DCommonT>();
  conv.common->outputCount = 6;
  op.main.Set(std::move(conv));
  const OpBuffer bare(op);
  EXPECT_EQ(cpu.backend->onCreate({input.get()}, {output.get()}, bare.get()), nullptr);
}

// A group that could not be built makes the whole grouped convolution invalid, so that the
// session drops it instead of resizing it.
TEST(FloatConvolution, AnInvalidGroupInvalidatesTheGroupedConvolution) {
  struct Broken : Execution {
    explicit Broken(Backend* backend) : Execution(backend) { mValid = false; }
    ErrorCode onExecute(const std::vector<Tensor*>&, const std::vector<Tensor*>&) override {
      return kNoError;
    }
  };
  Fixture cpu(1);
  const Shape s{"", 1, 4, 4, 6, 6, 3, 3, 1, 1, 1, 1, 1, 1, 2, false, false};
  const OpBuffer op = convolutionOp(s, seeded(4 * 2 * 9, 1), seeded(4, 2));
  auto input = packedInput(s, seeded(4 * 36, 3));
  auto output = nanOutput(1, 4, 6, 6);
  auto good = cpu.backend->onCreate({input.get()}, {output.get()}, op.get());
  auto* group = dynamic_cast<ConvolutionGroupExecution*>(good.get());
  ASSERT_NE(group, nullptr);
  EXPECT_TRUE(group->valid());
  ConvolutionGroupExecution broken(
      cpu.backend.get(), {group->groups()[0], std::make_shared<Broken>(cpu.backend.get())});
  EXPECT_FALSE(broken.valid());
}

TEST(FloatConvolution, WithoutTensorsIsSizedForATwoByTwoOutput) {
  Fixture cpu(2);
  Shape s{"", 1, 4, 4, 5, 5, 3, 3, 2, 2, 1, 1, 0, 0, 1, false, false};
  s.inputCount = 4;
  const OpBuffer op = convolutionOp(s, seeded(4 * 4 * 9, 1), seeded(4, 2));
  auto execution = cpu.backend->onCreate({}, {}, op.get());
  ASSERT_NE(execution, nullptr);
  EXPECT_TRUE(execution->valid());
}

TEST(FloatConvolution, WeightsGivenAsInputs) {
  const Shape s{"", 2, 5, 6, 9, 8, 3, 2, 2, 1, 1, 1, 1, 0, 1, false, true};
  const int oh = outputExtent(s.ih, s.ky, s.sy, s.dy, s.padY);
  const int ow = outputExtent(s.iw, s.kx, s.sx, s.dx, s.padX);
  const auto in = seeded(static_cast<size_t>(s.batch) * s.ic * s.ih * s.iw, 1);
  const auto w = seeded(static_cast<size_t>(s.oc) * s.ic * s.ky * s.kx, 2);
  const auto bias = seeded(s.oc, 3);
  const auto expected = naive(s, 1, in, w, bias, oh, ow);
  for (const bool withBias : {true, false}) {
    SCOPED_TRACE(withBias ? "bias of 6" : "no bias");
    Fixture cpu(3);
    const OpBuffer op = convolutionOp(s, {}, {});
    auto input = packedInput(s, in);
    auto weight = hostTensor({s.oc, s.ic, s.ky, s.kx}, DataFormat_NCHW);
    std::copy(w.begin(), w.end(), weight->host<float>());
    auto biasTensor = hostTensor({s.oc}, DataFormat_NCHW);
    std::copy(bias.begin(), bias.end(), biasTensor->host<float>());
    auto output = nanOutput(s.batch, s.oc, oh, ow);
    std::vector<Tensor*> inputs = {input.get(), weight.get()};
    if (withBias) inputs.push_back(biasTensor.get());
    const std::vector<Tensor*> outputs = {output.get()};
    auto execution = cpu.backend->onCreate(inputs, outputs, op.get());
    ASSERT_NE(execution, nullptr);
    ASSERT_EQ(execution->onResize(inputs, outputs), kNoError);
    ASSERT_EQ(execution->onExecute(inputs, outputs), kNoError);
    std::vector<double> want = expected;
    if (!withBias) want = naive(s, 1, in, w, std::vector<float>(s.oc, 0.0f), oh, ow);
    const Outcome r = compare(*output, want, s.batch, s.oc, oh * ow);
    EXPECT_EQ(r.nans, 0);
    EXPECT_LE(r.relativeError, 1e-5);

    // Weights of another kernel size than the parameters say are refused at resize.
    auto wrong = hostTensor({s.oc, s.ic, 3, 3}, DataFormat_NCHW);
    const std::vector<Tensor*> wrongInputs = {input.get(), wrong.get()};
    EXPECT_EQ(execution->onResize(wrongInputs, outputs), kSizeMismatch);
  }
}

// Int8 weights kept as int8, with one alpha per output channel and an input scale of 1, so that
// integer inputs quantise exactly and the reference is the integer sum x alpha + bias.
TEST(FloatConvolution, Int8WeightsGiveTheIntegerSumTimesAlphaPlusBias) {
  const Shape shapes[] = {
      {"3x3 pad 1, 6 outputs, batch 2, relu", 2, 6, 6, 7, 6, 3, 3, 1, 1, 1, 1, 1, 1, 1, true,
       false},
      {"5x5 stride 2", 1, 5, 3, 11, 12, 5, 5, 2, 2, 1, 1, 2, 2, 1, false, false},
      {"2 groups, dilation 2", 1, 8, 6, 9, 9, 3, 3, 1, 1, 2, 2, 2, 2, 2, false, true},
  };
  for (const Shape& s : shapes) {
    const int oh = outputExtent(s.ih, s.ky, s.sy, s.dy, s.padY);
    const int ow = outputExtent(s.iw, s.kx, s.sx, s.dx, s.padX);
    const int icg = s.ic / s.group;
    std::mt19937 random(7);
    std::uniform_int_distribution<int> bytes(-127, 127);
    std::vector<int8_t> w(static_cast<size_t>(s.oc) * icg * s.ky * s.kx);
    for (int8_t& v : w) v = static_cast<int8_t>(bytes(random));
    // Inputs at and past both ends of the clamp range.
    std::vector<float> in(static_cast<size_t>(s.batch) * s.ic * s.ih * s.iw);
    for (size_t i = 0; i < in.size(); ++i) {
      in[i] = i % 11 == 0 ? 300.0f : i % 13 == 0 ? -127.0f : static_cast<float>(bytes(random));
    }
    std::vector<float> clamped(in.size());
    for (size_t i = 0; i < in.size(); ++i) clamped[i] = std::clamp(in[i], -127.0f, 127.0f);
    // Seeded factors, and factors for which every float step is exact: powers of two and
    // integer biases, so the output must equal the integer sum x alpha + bias exactly.
    for (const bool exact : {false, true}) {
      std::vector<float> alpha = seeded(s.oc, 8);
      std::vector<float> bias = seeded(s.oc, 9);
      if (exact) {
        for (int o = 0; o < s.oc; ++o) {
          alpha[o] = std::ldexp(1.0f, o % 4 - 2);
          bias[o] = static_cast<float>(o * 37 % 201 - 100);
        }
      }
      // sum x alpha + bias is the convolution of the clamped input with weights w x alpha.
      std::vector<float> scaled(w.size());
      for (size_t i = 0; i < w.size(); ++i) {
        scaled[i] = static_cast<float>(w[i]);
      }
      Shape plain = s;
      plain.relu = plain.relu6 = false;
      const auto sums =
          naive(plain, s.group, clamped, scaled, std::vector<float>(s.oc, 0.0f), oh, ow);
      std::vector<double> expected(sums.size());
      const size_t plane = static_cast<size_t>(oh) * ow;
      for (size_t i = 0; i < sums.size(); ++i) {
        const int o = static_cast<int>(i / plane % s.oc);
        double v = sums[i] * alpha[o] + bias[o];
        if (s.relu || s.relu6) v = std::max(v, 0.0);
        if (s.relu6) v = std::min(v, 6.0);
        expected[i] = v;
      }

      Convolution2DT conv;
      conv.common = std::make_unique<Convolution2DCommonT>();
      auto& c = *conv.common;
      c.kernelX = s.kx, c.kernelY = s.ky, c.strideX = s.sx, c.strideY = s.sy;
      c.dilateX = s.dx, c.dilateY = s.dy, c.padX = s.padX, c.padY = s.padY;
      c.group = s.group, c.outputCount = s.oc, c.relu = s.relu, c.relu6 = s.relu6;
      conv.bias = bias;
      conv.quantizedWeights = std::make_unique<QuantizedWeightsT>();
      auto& q = *conv.quantizedWeights;
      q.encoding = 4;
      q.keepInt8 = true;
      q.quantScale = 1.0f;
      q.zeroOffset = -127;
      q.extraInt3 = 127;
      q.buffer = w;
      q.alpha = alpha;
      OpT opT;
      opT.type = OpType_Convolution;
      opT.main.Set(std::move(conv));
      const OpBuffer op(opT);
      for (const int threads : {1, 3, 8}) {
        SCOPED_TRACE(std::string(s.name) + (exact ? ", exact" : "") + ", threads " +
                     std::to_string(threads));
        Fixture cpu(threads);
        auto input = packedInput(s, in);
        auto output = nanOutput(s.batch, s.oc, oh, ow);
        const std::vector<Tensor*> inputs = {input.get()}, outputs = {output.get()};
        auto execution = cpu.backend->onCreate(inputs, outputs, op.get());
        ASSERT_NE(execution, nullptr);
        ASSERT_TRUE(execution->valid());
        ASSERT_EQ(execution->onResize(inputs, outputs), kNoError);
        ASSERT_EQ(execution->onExecute(inputs, outputs), kNoError);
        const Outcome r = compare(*output, expected, s.batch, s.oc, oh * ow);
        EXPECT_EQ(r.nans, 0);
        if (exact) {
          EXPECT_EQ(r.relativeError, 0.0);
        } else {
          EXPECT_LE(r.relativeError, 1e-6);
        }
      }
    }
  }
}

}  // namespace
}  // namespace Tavro::test
