// Depthwise convolutions, deconvolutions and depthwise deconvolutions through real sessions on the
// engine's own registration, against loops in double precision written from the definitions: a
// depthwise convolution as a per-channel correlation, a deconvolution as the scatter of every
// input pixel times the kernel into the output. Outputs start as NaN before every run, so a value
// an execution should have written but did not shows; each case asserts which execution ran.

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

#include "inference/tavro/backend/cpu/conv/convolution_depthwise.h"
#include "inference/tavro/backend/cpu/conv/deconvolution.h"
#include "inference/tavro/backend/cpu/conv/deconvolution_depthwise.h"
#include "inference/tavro/backend/cpu/conv/deconvolution_strided.h"
#include "inference/tavro/backend/cpu/conv/depthwise_convolution_3x3.h"
#include "inference/tavro/cpu/cpu_test_support.h"
#include "inference/tavro/interpreter/interpreter.h"
#include "inference/tavro/interpreter/registries.h"
#include "inference/tavro/interpreter/session.h"
#include "inference/tavro/support/model_builder.h"
#include "inference/tavro/support/net_session.h"

namespace Tavro::test {
namespace {

constexpr int kPadSame = 2;

enum class Ran {
  kDepthwise3x3,
  kDepthwise,
  kDepthwiseInputs,
  kDeconvolution,
  kStrided,
  kDepthwiseDeconvolution,
  kDepthwiseDeconvolutionInputs,
  kDecomposed,  // weights as inputs: matrix product, sum and regions, no deconvolution execution
};

struct Case {
  const char* name;
  OpType type;
  Ran ran;
  int batch, ic, oc, ih, iw, kx, ky, sx, sy, dx, dy, padX, padY;
  int padMode = 0;
  bool relu = false, relu6 = false;
  DataFormat format = DataFormat_NC4HW4;
  bool weightsAsInputs = false;
};

bool isDeconvolution(const Case& c) { return c.type != OpType_ConvolutionDepthwise; }

size_t weightCount(const Case& c) {
  const size_t taps = static_cast<size_t>(c.kx) * c.ky;
  return c.type == OpType_Deconvolution ? taps * c.ic * c.oc : taps * c.oc;
}

Convolution2DT parameters(const Case& c, bool withLists) {
  Convolution2DT conv;
  conv.common = std::make_unique<Convolution2DCommonT>();
  auto& common = *conv.common;
  common.kernelX = c.kx;
  common.kernelY = c.ky;
  common.strideX = c.sx;
  common.strideY = c.sy;
  common.dilateX = c.dx;
  common.dilateY = c.dy;
  common.padX = c.padX;
  common.padY = c.padY;
  common.padMode = static_cast<int8_t>(c.padMode);
  common.outputCount = c.oc;
  common.inputCount = c.ic;
  common.group = c.type == OpType_Deconvolution ? 1 : c.ic;
  common.relu = c.relu;
  common.relu6 = c.relu6;
  if (withLists) {
    conv.weight = seededValues(weightCount(c), 11);
    conv.bias = seededValues(static_cast<size_t>(c.oc), 12);
  }
  return conv;
}

// `weights`, where given, stand in for the seeded weight list.
std::vector<uint8_t> model(const Case& c, const std::vector<float>* weights = nullptr) {
  ModelBuilder builder;
  const int in = builder.input("in", {-1, c.ic, c.ih, c.iw}, c.format);
  std::vector<int> inputs = {in};
  if (c.weightsAsInputs) {
    const std::vector<int> dims = c.type == OpType_Deconvolution
                                      ? std::vector<int>{c.ic, c.oc, c.ky, c.kx}
                                      : std::vector<int>{c.oc, 1, c.ky, c.kx};
    inputs.push_back(builder.constant("w", dims, seededValues(weightCount(c), 11)));
    inputs.push_back(builder.constant("b", {c.oc}, seededValues(static_cast<size_t>(c.oc), 12)));
  }
  OpParameterUnion param;
  Convolution2DT conv = parameters(c, !c.weightsAsInputs);
  if (weights != nullptr) conv.weight = *weights;
  param.Set(std::move(conv));
  const int out = builder.op1(c.type, "layer", inputs, std::move(param));
  builder.markOutput(out);
  return builder.finish();
}

// NCHW in and out; the output extents are the session's, checked by the caller.
std::vector<double> reference(const Case& c, int batch, const std::vector<float>& in, int oh,
                              int ow) {
  const auto w = seededValues(weightCount(c), 11);
  const auto bias = seededValues(static_cast<size_t>(c.oc), 12);
  std::vector<double> out(static_cast<size_t>(batch) * c.oc * oh * ow);
  auto outAt = [&](int n, int o, int y, int x) -> double& {
    return out[((static_cast<size_t>(n) * c.oc + o) * oh + y) * ow + x];
  };
  auto inAt = [&](int n, int ch, int y, int x) {
    return static_cast<double>(in[((static_cast<size_t>(n) * c.ic + ch) * c.ih + y) * c.iw + x]);
  };
  for (int n = 0; n < batch; ++n) {
    for (int o = 0; o < c.oc; ++o) {
      for (int y = 0; y < oh; ++y) {
        for (int x = 0; x < ow; ++x) outAt(n, o, y, x) = bias[o];
      }
    }
  }
  if (!isDeconvolution(c)) {
    int padX = c.padX, padY = c.padY;
    if (c.padMode == kPadSame) {
      padX = ((c.kx - 1) * c.dx + 1 + (ow - 1) * c.sx - c.iw) / 2;
      padY = ((c.ky - 1) * c.dy + 1 + (oh - 1) * c.sy - c.ih) / 2;
    }
    for (int n = 0; n < batch; ++n) {
      for (int o = 0; o < c.oc; ++o) {
        for (int y = 0; y < oh; ++y) {
          for (int x = 0; x < ow; ++x) {
            for (int ky = 0; ky < c.ky; ++ky) {
              for (int kx = 0; kx < c.kx; ++kx) {
                const int iy = y * c.sy - padY + ky * c.dy, ix = x * c.sx - padX + kx * c.dx;
                if (iy < 0 || iy >= c.ih || ix < 0 || ix >= c.iw) continue;
                outAt(n, o, y, x) += inAt(n, o, iy, ix) * w[(o * c.ky + ky) * c.kx + kx];
              }
            }
          }
        }
      }
    }
  } else {
    int padX = c.padX, padY = c.padY;
    if (c.padMode == kPadSame) {
      padX = ((c.iw - 1) * c.sx + c.kx - ow) / 2;
      padY = ((c.ih - 1) * c.sy + c.ky - oh) / 2;
    }
    const bool depthwise = c.type == OpType_DeconvolutionDepthwise;
    for (int n = 0; n < batch; ++n) {
      for (int ch = 0; ch < c.ic; ++ch) {
        for (int iy = 0; iy < c.ih; ++iy) {
          for (int ix = 0; ix < c.iw; ++ix) {
            const double v = inAt(n, ch, iy, ix);
            for (int o = 0; o < c.oc; ++o) {
              if (depthwise && o != ch) continue;
              for (int ky = 0; ky < c.ky; ++ky) {
                for (int kx = 0; kx < c.kx; ++kx) {
                  const int y = iy * c.sy - padY + ky * c.dy, x = ix * c.sx - padX + kx * c.dx;
                  if (y < 0 || y >= oh || x < 0 || x >= ow) continue;
                  const size_t tap =
                      depthwise ? (static_cast<size_t>(o) * c.ky + ky) * c.kx + kx
                                : ((static_cast<size_t>(ch) * c.oc + o) * c.ky + ky) * c.kx + kx;
                  outAt(n, o, y, x) += v * w[tap];
                }
              }
            }
          }
        }
      }
    }
  }
  for (double& v : out) {
    if (c.relu || c.relu6) v = std::max(v, 0.0);
    if (c.relu6) v = std::min(v, 6.0);
  }
  return out;
}

// The output extent the definitions give.
int expectedExtent(const Case& c, int in, int k, int s, int d, int pad) {
  if (isDeconvolution(c)) {
    if (c.padMode == kPadSame) return in * s;
    return s * (in - 1) + d * (k - 1) + 1 - 2 * pad;
  }
  if (c.padMode == kPadSame) return (in + s - 1) / s;
  return (in + 2 * pad - ((k - 1) * d + 1)) / s + 1;
}

template <typename T>
bool ranAs(Session* session) {
  for (const auto& pipeline : session->pipelines()) {
    for (const auto& execution : pipeline->executions()) {
      if (dynamic_cast<T*>(execution.get()) != nullptr) return true;
    }
  }
  return false;
}

bool ranAs(Session* session, Ran ran) {
  switch (ran) {
    case Ran::kDepthwise3x3:
      return ranAs<DepthwiseConvolution3x3>(session);
    case Ran::kDepthwise:
      return ranAs<CPUConvolutionDepthwise>(session);
    case Ran::kDepthwiseInputs:
      return ranAs<DepthwiseConvolutionMultiInput>(session);
    case Ran::kDeconvolution:
      return ranAs<FloatDeconvolution>(session) && !ranAs<DeconvolutionWithStride>(session);
    case Ran::kStrided:
      return ranAs<DeconvolutionWithStride>(session);
    case Ran::kDepthwiseDeconvolution:
      return ranAs<DepthwiseDeconvolution>(session);
    case Ran::kDepthwiseDeconvolutionInputs:
      return ranAs<DepthwiseDeconvolutionMultiInput>(session);
    case Ran::kDecomposed:
      return !ranAs<DeconvolutionBase>(session);
  }
  return false;
}

// Resizes the session to the case's shape and runs it twice against the reference.
void runShape(Interpreter* interpreter, Session* session, const Case& c, double tolerance) {
  Tensor* input = interpreter->getSessionInput(session, "in");
  interpreter->resizeTensor(input, c.batch, c.ic, c.ih, c.iw);
  interpreter->resizeSession(session);
  ASSERT_NE(input->host<float>(), nullptr);
  EXPECT_TRUE(ranAs(session, c.ran));

  Tensor* output = interpreter->getSessionOutput(session, nullptr);
  ASSERT_NE(output, nullptr);
  const int oh = output->height(), ow = output->width();
  const int padX = c.padX, padY = c.padY;
  EXPECT_EQ(oh, expectedExtent(c, c.ih, c.ky, c.sy, c.dy, padY));
  EXPECT_EQ(ow, expectedExtent(c, c.iw, c.kx, c.sx, c.dx, padX));
  EXPECT_EQ(output->channel(), c.oc);
  // Two runs with other values: what the first left behind must not leak into the second.
  for (const uint32_t seed : {3u, 4u}) {
    // The output may share the input's memory, which the run no longer needs once read: NaN
    // first, then the input.
    if (output->host<float>() != nullptr) {
      std::fill_n(output->host<float>(), output->size() / sizeof(float),
                  std::numeric_limits<float>::quiet_NaN());
    }
    Tensor staging(input, Tensor::kChannelFirst, true);
    const auto values = seededValues(static_cast<size_t>(TensorUtils::elementCount(input)), seed);
    std::copy(values.begin(), values.end(), staging.host<float>());
    ASSERT_TRUE(input->copyFromHostTensor(&staging));
    ASSERT_EQ(interpreter->runSession(session), kNoError);
    const std::vector<double> expected = reference(c, c.batch, values, oh, ow);
    Tensor host(output, Tensor::kChannelFirst, true);
    ASSERT_TRUE(output->copyToHostTensor(&host));
    ASSERT_EQ(TensorUtils::elementCount(&host), static_cast<int>(expected.size()));
    double largest = 0, worst = 0;
    size_t worstAt = 0;
    for (size_t i = 0; i < expected.size(); ++i) {
      largest = std::max(largest, std::abs(expected[i]));
      const double error = std::abs(expected[i] - host.host<float>()[i]);
      if (!(error <= worst)) {
        worst = error;
        worstAt = i;
      }
    }
    ASSERT_GT(largest, 0.0);
    EXPECT_LE(worst / largest, tolerance)
        << "at " << worstAt << ": " << host.host<float>()[worstAt] << " for " << expected[worstAt];
  }
}

void runCase(const Case& c, int threads, double tolerance) {
  registerBackendsOnce();
  const std::vector<uint8_t> bytes = model(c);
  const InterpreterPtr interpreter = loadModel(bytes);
  ASSERT_NE(interpreter, nullptr);
  ScheduleConfig config;
  config.threadCount = threads;
  Session* session = interpreter->createSession(config);
  ASSERT_NE(session, nullptr);
  // Again after a resize to another batch and picture size: every plan is rebuilt.
  Case grown = c;
  grown.batch = c.batch == 1 ? 2 : 1;
  grown.ih += 2;
  grown.iw += 1;
  for (const Case& shape : {c, grown}) {
    SCOPED_TRACE(testing::Message()
                 << "batch " << shape.batch << ", " << shape.ih << " x " << shape.iw);
    runShape(interpreter.get(), session, shape, tolerance);
    if (testing::Test::HasFatalFailure()) break;
  }
  EXPECT_TRUE(interpreter->releaseSession(session));
}

const OpType kDw = OpType_ConvolutionDepthwise;
const OpType kDe = OpType_Deconvolution;
const OpType kDd = OpType_DeconvolutionDepthwise;

// name, type, executor, batch, ic, oc, ih, iw, kx, ky, sx, sy, dx, dy, padX, padY, ...
const Case kDirectCases[] = {
    {"dw 3x3 pad 1", kDw, Ran::kDepthwise3x3, 1, 9, 9, 7, 11, 3, 3, 1, 1, 1, 1, 1, 1},
    {"dw 3x3 odd width, no pad", kDw, Ran::kDepthwise3x3, 3, 5, 5, 6, 9, 3, 3, 1, 1, 1, 1, 0, 0},
    {"dw 3x3 pad 1, two rows", kDw, Ran::kDepthwise3x3, 1, 4, 4, 2, 6, 3, 3, 1, 1, 1, 1, 1, 1},
    {"dw 3x3 pad 3, two rows", kDw, Ran::kDepthwise3x3, 1, 6, 6, 2, 5, 3, 3, 1, 1, 1, 1, 3, 3, 0,
     false, true},
    {"dw 3x3 same, planar",
     kDw,
     Ran::kDepthwise3x3,
     2,
     3,
     3,
     8,
     8,
     3,
     3,
     1,
     1,
     1,
     1,
     0,
     0,
     kPadSame,
     true,
     false,
     DataFormat_NCHW},
    {"dw 3x3 stride 2", kDw, Ran::kDepthwise, 3, 6, 6, 9, 10, 3, 3, 2, 2, 1, 1, 1, 1},
    // Small planes that the 3x3 step and the one with weights as inputs run whole, several a call.
    {"dw 3x3, 40 channels at 7 x 7, relu6", kDw, Ran::kDepthwise3x3, 1, 40, 40, 7, 7, 3, 3, 1, 1, 1,
     1, 1, 1, 0, false, true},
    {"dw 3x3 at 16 x 16, two images", kDw, Ran::kDepthwise3x3, 2, 8, 8, 16, 16, 3, 3, 1, 1, 1, 1, 1,
     1},
    {"dw 5x5 at 7 x 7, weights as inputs",
     kDw,
     Ran::kDepthwiseInputs,
     1,
     12,
     12,
     7,
     7,
     5,
     5,
     1,
     1,
     1,
     1,
     2,
     2,
     0,
     false,
     false,
     DataFormat_NC4HW4,
     true},
    {"dw 5x5 dilation 2", kDw, Ran::kDepthwise, 1, 7, 7, 13, 12, 5, 5, 1, 1, 2, 2, 2, 3},
    {"dw 4x2 stride 3 relu6", kDw, Ran::kDepthwise, 1, 4, 4, 11, 10, 4, 2, 3, 3, 1, 1, 1, 0, 0,
     false, true},
    {"dw kernel wider than input", kDw, Ran::kDepthwise, 1, 3, 3, 4, 3, 5, 5, 1, 1, 1, 1, 2, 2},
    {"dw one column", kDw, Ran::kDepthwise, 3, 5, 5, 9, 1, 1, 3, 1, 2, 1, 1, 0, 1},
    {"dw weights as inputs",
     kDw,
     Ran::kDepthwiseInputs,
     3,
     6,
     6,
     7,
     8,
     3,
     3,
     2,
     1,
     1,
     1,
     1,
     1,
     0,
     false,
     false,
     DataFormat_NCHW,
     true},
    {"de 3x3 stride 1", kDe, Ran::kDeconvolution, 1, 5, 7, 9, 7, 3, 3, 1, 1, 1, 1, 1, 1},
    {"de 4x4 stride 2 planar",
     kDe,
     Ran::kDeconvolution,
     3,
     3,
     9,
     5,
     6,
     4,
     4,
     2,
     2,
     1,
     1,
     1,
     1,
     0,
     true,
     false,
     DataFormat_NCHW},
    {"de 3x3 stride 3 dilation 2", kDe, Ran::kDeconvolution, 1, 4, 6, 4, 5, 3, 3, 3, 3, 2, 2, 1, 2},
    {"de 2x2 stride 2 tiles its output, relu", kDe, Ran::kDeconvolution, 2, 5, 6, 4, 5, 2, 2, 2, 2,
     1, 1, 0, 0, 0, true},
    {"de 3x2 stride 3x2 tiles its output", kDe, Ran::kDeconvolution, 1, 3, 9, 3, 4, 3, 2, 3, 2, 1,
     1, 0, 0},
    {"de 2x3 same relu6", kDe, Ran::kDeconvolution, 3, 6, 5, 5, 4, 2, 3, 2, 2, 1, 1, 0, 0, kPadSame,
     false, true},
    {"de weights as inputs",
     kDe,
     Ran::kDecomposed,
     3,
     3,
     5,
     4,
     5,
     3,
     3,
     2,
     2,
     1,
     1,
     1,
     0,
     0,
     true,
     false,
     DataFormat_NCHW,
     true},
    {"de weights as inputs, packed",
     kDe,
     Ran::kDecomposed,
     1,
     5,
     3,
     5,
     4,
     4,
     4,
     2,
     2,
     1,
     1,
     1,
     1,
     0,
     false,
     true,
     DataFormat_NC4HW4,
     true},
    {"dd 3x3 stride 2", kDd, Ran::kDepthwiseDeconvolution, 1, 6, 6, 5, 7, 3, 3, 2, 2, 1, 1, 1, 1},
    {"dd 4x4 dilation 2", kDd, Ran::kDepthwiseDeconvolution, 3, 9, 9, 4, 5, 4, 4, 2, 2, 2, 2, 1, 2},
    {"dd 5x5 relu6 planar",
     kDd,
     Ran::kDepthwiseDeconvolution,
     1,
     3,
     3,
     6,
     5,
     5,
     5,
     1,
     1,
     1,
     1,
     2,
     2,
     0,
     false,
     true,
     DataFormat_NCHW},
    {"dd large pad", kDd, Ran::kDepthwiseDeconvolution, 1, 5, 5, 4, 4, 2, 2, 3, 3, 1, 1, 2, 2},
    {"dd weights as inputs",
     kDd,
     Ran::kDepthwiseDeconvolutionInputs,
     3,
     5,
     5,
     4,
     6,
     3,
     3,
     2,
     2,
     1,
     1,
     1,
     1,
     0,
     false,
     false,
     DataFormat_NCHW,
     true},
};

// The strided deconvolution goes through minimal filtering for square phases.
const Case kStridedCases[] = {
    {"6x6 stride 2", kDe, Ran::kStrided, 1, 6, 5, 7, 8, 6, 6, 2, 2, 1, 1, 2, 2},
    {"7x7 stride 2", kDe, Ran::kStrided, 3, 4, 6, 5, 4, 7, 7, 2, 2, 1, 1, 3, 3, 0, true},
    {"1x6 stride 1x2", kDe, Ran::kStrided, 1, 3, 9, 4, 5, 1, 6, 1, 2, 1, 1, 0, 2},
    {"10x10 stride 3", kDe, Ran::kStrided, 1, 5, 3, 4, 7, 10, 10, 3, 3, 1, 1, 4, 4},
    {"8x8 stride 2 same planar",
     kDe,
     Ran::kStrided,
     3,
     3,
     4,
     7,
     5,
     8,
     8,
     2,
     2,
     1,
     1,
     0,
     0,
     kPadSame,
     false,
     true,
     DataFormat_NCHW},
};

TEST(DepthwiseDeconvolutionSession, MatchDefinitions) {
  for (const Case& c : kDirectCases) {
    for (const int threads : {1, 3, 8}) {
      SCOPED_TRACE(testing::Message() << c.name << ", threads " << threads);
      runCase(c, threads, 1e-5);
    }
  }
}

TEST(DepthwiseDeconvolutionSession, StridedDeconvolutionMatchesTheScatter) {
  for (const Case& c : kStridedCases) {
    for (const int threads : {1, 3, 8}) {
      SCOPED_TRACE(testing::Message() << c.name << ", threads " << threads);
      runCase(c, threads, 1e-4);
    }
  }
}

// The output of one seeded run of a case on `threads` threads, as the caller reads it; `levels`,
// where given, gets the Strassen levels of the column-to-image product, where one ran, and
// `direct` whether that product ran straight on the C4 input.
std::vector<float> outputOf(const Case& c, int threads, const std::vector<float>* weights = nullptr,
                            int* levels = nullptr, bool* direct = nullptr) {
  registerBackendsOnce();
  const std::vector<uint8_t> bytes = model(c, weights);
  const InterpreterPtr interpreter = loadModel(bytes);
  if (interpreter == nullptr) return {};
  ScheduleConfig config;
  config.threadCount = threads;
  Session* session = interpreter->createSession(config);
  if (session == nullptr) return {};
  Tensor* input = interpreter->getSessionInput(session, "in");
  interpreter->resizeTensor(input, c.batch, c.ic, c.ih, c.iw);
  interpreter->resizeSession(session);
  EXPECT_TRUE(ranAs(session, c.ran)) << c.name;
  if (levels != nullptr) *levels = 0;
  if (direct != nullptr) *direct = false;
  for (const auto& pipeline : session->pipelines()) {
    for (const auto& execution : pipeline->executions()) {
      const auto* packed = dynamic_cast<const FloatDeconvolution*>(execution.get());
      const auto* inner =
          packed ? dynamic_cast<const DeconvolutionGemmCol2Im*>(packed->inner()) : nullptr;
      if (inner == nullptr) continue;
      if (levels != nullptr) *levels = inner->plannedLevels();
      if (direct != nullptr) *direct = inner->productRunsDirect();
    }
  }
  Tensor staging(input, Tensor::kChannelFirst, true);
  const auto values = seededValues(static_cast<size_t>(TensorUtils::elementCount(input)), 5);
  std::copy(values.begin(), values.end(), staging.host<float>());
  std::vector<float> out;
  if (input->copyFromHostTensor(&staging) && interpreter->runSession(session) == kNoError) {
    Tensor* output = interpreter->getSessionOutput(session, nullptr);
    Tensor host(output, Tensor::kChannelFirst, true);
    if (output->copyToHostTensor(&host)) {
      out.assign(host.host<float>(), host.host<float>() + TensorUtils::elementCount(&host));
    }
  }
  interpreter->releaseSession(session);
  return out;
}

// With fewer blocks of output channels than threads the deconvolution's scatter also splits each
// block by output rows, and a depthwise convolution cuts its planes into row bands whenever the
// planes do not share out evenly, or into one band of rows a thread on tall planes, the bands
// crossing the border rows and the centre; every thread count gives the values of one thread, bit
// for bit.
TEST(DepthwiseDeconvolutionSession, GivesTheSameBitsOnEveryThreadCount) {
  const Case cases[] = {
      {"one block, stride 2", kDe, Ran::kDeconvolution, 2, 6, 2, 9, 7, 3, 3, 2, 2, 1, 1, 1, 1},
      {"two blocks, dilation 2", kDe, Ran::kDeconvolution, 1, 4, 7, 8, 6, 3, 3, 3, 3, 2, 2, 1, 2},
      {"dw 3x3, six blocks", kDw, Ran::kDepthwise3x3, 1, 24, 24, 13, 9, 3, 3, 1, 1, 1, 1, 1, 1},
      {"dw 3x3 pad 2, three planes, relu6", kDw, Ran::kDepthwise3x3, 3, 3, 3, 7, 6, 3, 3, 1, 1, 1,
       1, 2, 2, 0, false, true},
      {"dw 3x3 no pad, two rows", kDw, Ran::kDepthwise3x3, 1, 5, 5, 4, 5, 3, 3, 1, 1, 1, 1, 0, 0},
      {"dw 3x3 stride 2, six blocks", kDw, Ran::kDepthwise, 1, 24, 24, 17, 11, 3, 3, 2, 2, 1, 1, 1,
       1},
      {"dw 5x5 dilation 2, one block", kDw, Ran::kDepthwise, 1, 3, 3, 15, 12, 5, 5, 1, 1, 2, 2, 2,
       3},
      {"dw one column", kDw, Ran::kDepthwise, 1, 8, 8, 11, 1, 1, 3, 1, 1, 1, 1, 0, 1},
      {"dw 5x5 stride 2, tall, five blocks", kDw, Ran::kDepthwise, 1, 20, 20, 71, 9, 5, 5, 2, 2, 1,
       1, 2, 2},
  };
  for (const Case& c : cases) {
    const std::vector<float> one = outputOf(c, 1);
    ASSERT_FALSE(one.empty()) << c.name;
    for (const int threads : {2, 3, 4, 8}) {
      const std::vector<float> many = outputOf(c, threads);
      ASSERT_EQ(many.size(), one.size()) << c.name << ", threads " << threads;
      EXPECT_EQ(0, std::memcmp(many.data(), one.data(), one.size() * sizeof(float)))
          << c.name << ", threads " << threads;
    }
  }
}

// A deconvolution of a short reduction (at most 24 input channels) computes its column products
// straight from the C4 input with the level's few-channel kernel where the level has one, and a
// deeper one through the planned product. Where the taps tile the output, each output value is
// its tap's product plus the bias: at the levels with fused multiply-add, bit for bit the chain of
// products in increasing input channel from zero, each rounded once with its sum (the planned
// product's bits), whatever the threads and the channel blocks that a pixel's taps fill; elsewhere
// within the definition's bound.
TEST(DepthwiseDeconvolutionSession, AShortDeconvolutionProductRunsOnItsInputWithTheChainsBits) {
  const Case cases[] = {
      {"16 to 2, 2x2 stride 2", kDe, Ran::kDeconvolution, 1, 16, 2, 12, 10, 2, 2, 2, 2, 1, 1, 0, 0},
      {"3 to 5, 2x2 stride 2, two images, relu", kDe, Ran::kDeconvolution, 2, 3, 5, 7, 9, 2, 2, 2,
       2, 1, 1, 0, 0, 0, true},
      {"24 to 4, 3x3 stride 3", kDe, Ran::kDeconvolution, 1, 24, 4, 5, 6, 3, 3, 3, 3, 1, 1, 0, 0},
      {"8 to 12, 2x1 stride 2x1", kDe, Ran::kDeconvolution, 1, 8, 12, 4, 13, 2, 1, 2, 1, 1, 1, 0,
       0},
      {"25 to 2, 2x2 stride 2", kDe, Ran::kDeconvolution, 1, 25, 2, 6, 6, 2, 2, 2, 2, 1, 1, 0, 0},
  };
  const bool kernelAtLevel = levelVectorKernels().fewChannelConvolution != nullptr;
  const bool fusedLevel = processorKernelLevel() >= KernelLevel::kAvx2Fma;
  for (const Case& c : cases) {
    const bool shortReduction = c.ic <= 24;
    const int oh = c.ih * c.sy, ow = c.iw * c.sx;
    const auto in = seededValues(static_cast<size_t>(c.batch) * c.ic * c.ih * c.iw, 5);
    const auto w = seededValues(weightCount(c), 11);
    const auto bias = seededValues(static_cast<size_t>(c.oc), 12);
    const std::vector<double> exact = reference(c, c.batch, in, oh, ow);
    for (const int threads : {1, 3, 4}) {
      SCOPED_TRACE(testing::Message() << c.name << ", threads " << threads);
      bool direct = false;
      const std::vector<float> out = outputOf(c, threads, nullptr, nullptr, &direct);
      ASSERT_EQ(out.size(), exact.size());
      EXPECT_EQ(direct, shortReduction && kernelAtLevel);
      size_t wrong = 0;
      for (int n = 0; n < c.batch; ++n) {
        for (int o = 0; o < c.oc; ++o) {
          for (int y = 0; y < oh; ++y) {
            for (int x = 0; x < ow; ++x) {
              const size_t at = ((static_cast<size_t>(n) * c.oc + o) * oh + y) * ow + x;
              const int iy = y / c.sy, ky = y % c.sy, ix = x / c.sx, kx = x % c.sx;
              float chain = 0.0f;
              double magnitude = std::fabs(bias[o]);
              for (int ch = 0; ch < c.ic; ++ch) {
                const float v = in[((static_cast<size_t>(n) * c.ic + ch) * c.ih + iy) * c.iw + ix];
                const float k = w[((static_cast<size_t>(ch) * c.oc + o) * c.ky + ky) * c.kx + kx];
                chain = std::fma(v, k, chain);
                magnitude += std::fabs(static_cast<double>(v) * k);
              }
              float want = chain + bias[o];
              if (c.relu) want = std::max(want, 0.0f);
              const bool bitsHeld = std::memcmp(&out[at], &want, sizeof(float)) == 0;
              const bool close =
                  std::fabs(out[at] - exact[at]) <= 4.0 * (c.ic + 1) * FLT_EPSILON * magnitude;
              const bool right = direct && fusedLevel ? bitsHeld : close;
              if (!right && wrong++ == 0) {
                ADD_FAILURE() << "image " << n << ", channel " << o << ", (" << x << ", " << y
                              << "): " << out[at] << " against " << want << " (" << exact[at]
                              << " exactly)";
              }
            }
          }
        }
      }
      EXPECT_EQ(wrong, 0u);
    }
  }
}

// The bands of a depthwise run: one task on one thread; on several, one band a thread of eight
// tasks each where the run asks for it and the planes have eight rows a thread, else up to eight
// tasks a thread where that cuts the planes into no more bands than one task a thread would;
// every band of every plane taken by exactly one task.
TEST(DepthwiseDeconvolutionSession, RowBandsShareOutWithoutMoreBands) {
  const struct {
    int threads, planes, rows;
    bool bandPerThread;
    int tasks, bands;
  } cases[] = {
      {1, 12, 48, true, 1, 1},  {4, 12, 48, true, 32, 4}, {4, 12, 48, false, 12, 1},
      {4, 30, 20, true, 30, 1}, {4, 1, 40, true, 4, 4},   {4, 3, 32, true, 12, 4},
      {4, 6, 10, true, 6, 1},   {4, 1, 2, true, 2, 2},    {8, 3, 1, true, 3, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.threads << " threads, " << c.planes << " planes of "
                                    << c.rows << " rows" << (c.bandPerThread ? "" : ", by planes"));
    const DepthwiseRowBands b =
        DepthwiseRowBands::plan(c.threads, c.planes, c.rows, c.bandPerThread);
    EXPECT_EQ(b.tasks, c.tasks);
    EXPECT_EQ(b.bands, c.bands);
    EXPECT_EQ(b.seats, std::min(c.threads, c.planes * c.rows));
    std::vector<int> covered(static_cast<size_t>(c.planes) * c.rows);
    for (int t = 0; t < b.tasks; ++t) {
      b.forEachRange(t, [&](int plane, int first, int end) {
        for (int row = first; row < end; ++row)
          ++covered[static_cast<size_t>(plane) * c.rows + row];
      });
    }
    EXPECT_EQ(std::count(covered.begin(), covered.end(), 1), c.planes * c.rows);
  }
}

// A depthwise convolution in float as the engine sums it: each output pixel from +0 over the taps
// of its window inside the input, row by row, then the bias, then the clamp as the vector
// minimum and maximum take it (a NaN goes through). NCHW, the input outputOf gives the session.
std::vector<float> clippedWindows(const Case& c, const std::vector<float>& w, int oh, int ow) {
  const auto in = seededValues(static_cast<size_t>(c.batch) * c.ic * c.ih * c.iw, 5);
  const auto bias = seededValues(static_cast<size_t>(c.oc), 12);
  const float lower = c.relu || c.relu6 ? 0.0f : -std::numeric_limits<float>::max();
  const float upper = c.relu6 ? 6.0f : std::numeric_limits<float>::max();
  std::vector<float> out;
  for (int n = 0; n < c.batch; ++n) {
    for (int o = 0; o < c.oc; ++o) {
      const float* plane = in.data() + (static_cast<size_t>(n) * c.ic + o) * c.ih * c.iw;
      for (int y = 0; y < oh; ++y) {
        for (int x = 0; x < ow; ++x) {
          float sum = 0.0f;
          for (int ky = 0; ky < c.ky; ++ky) {
            for (int kx = 0; kx < c.kx; ++kx) {
              const int iy = y * c.sy - c.padY + ky * c.dy, ix = x * c.sx - c.padX + kx * c.dx;
              if (iy < 0 || iy >= c.ih || ix < 0 || ix >= c.iw) continue;
              sum = sum + plane[iy * c.iw + ix] * w[(o * c.ky + ky) * c.kx + kx];
            }
          }
          const float v = sum + bias[o];
          const float below = upper < v ? upper : v;
          out.push_back(lower > below ? lower : below);
        }
      }
    }
  }
  return out;
}

// The outputs that are neither the expected bits (NaN where NaN is due) nor, where a finite value
// is due, within `bound` of it.
size_t outputsApart(const std::vector<float>& out, const std::vector<float>& expected,
                    float bound) {
  size_t apart = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    const bool same = std::isnan(expected[i])
                          ? std::isnan(out[i])
                          : std::memcmp(&out[i], &expected[i], sizeof(float)) == 0;
    const bool near = std::isfinite(expected[i]) && std::fabs(out[i] - expected[i]) <= bound;
    if (!same && !near) ++apart;
  }
  return apart;
}

// The border of a depthwise convolution: a small plane runs over a copy of its input widened with
// zeros, or where its window is 5 x 5 at stride one with a border of half the window through the
// kernel of whole small planes (several planes a call, of a single image), a large one over
// strips of its border columns widened so and pixel by pixel elsewhere (a 5 x 5 window at stride
// two whose line runs two output rows at a time over the copy whatever its size), a
// plane with a weight that is not finite pixel by pixel throughout (a zero times it would be NaN),
// and so does a small plane whose copy would hold more floats than a tensor can count (a stride of
// 16384 rows over 49152 rows of pads: 98305 rows of 65536 pixels, a count that once wrapped to
// 262144 floats, written far past), or more bytes than a tensor of the session may hold (the same
// over 1024 columns: 1.6 GB of copy, for which the session was once refused).
// Each gives the clipped windows' bits (at the levels without FMA): with an infinite first tap the
// pixels whose window leaves it outside stay finite.
TEST(DepthwiseDeconvolutionSession, DepthwiseBorderGivesTheClippedWindowsBits) {
  const Case cases[] = {
      {"5x5 small plane", kDw, Ran::kDepthwise, 1, 8, 8, 9, 11, 5, 5, 1, 1, 1, 1, 2, 2},
      {"3x3 stride 2 relu6", kDw, Ran::kDepthwise, 2, 5, 5, 12, 9, 3, 3, 2, 2, 1, 1, 1, 1, 0, false,
       true},
      {"5x5 dilation 2, pads 3 and 4", kDw, Ran::kDepthwise, 1, 4, 4, 10, 13, 5, 5, 1, 1, 2, 2, 3,
       4},
      {"5x5 large plane", kDw, Ran::kDepthwise, 1, 4, 4, 72, 70, 5, 5, 1, 1, 1, 1, 2, 2},
      {"3x3 stride 2, large plane", kDw, Ran::kDepthwise, 1, 4, 4, 71, 69, 3, 3, 2, 2, 1, 1, 1, 1},
      {"5x5 stride 2, large plane", kDw, Ran::kDepthwise, 1, 8, 8, 64, 66, 5, 5, 2, 2, 1, 1, 2, 2},
      {"5x5, 48 channels at 7 x 7", kDw, Ran::kDepthwise, 1, 48, 48, 7, 7, 5, 5, 1, 1, 1, 1, 2, 2},
      {"5x5 at 14 x 16, two images", kDw, Ran::kDepthwise, 2, 8, 8, 14, 16, 5, 5, 1, 1, 1, 1, 2, 2},
      {"copy past a tensor's count", kDw, Ran::kDepthwise, 1, 4, 4, 1, 65536, 1, 1, 1, 16384, 1, 1,
       0, 49152},
      {"copy past the session's tensor limit", kDw, Ran::kDepthwise, 1, 4, 4, 1, 1024, 1, 1, 1,
       16384, 1, 1, 0, 49152},
  };
  // The levels with fused multiply-add round the window's products and sums once where the pixels
  // they run as lines go: each output stays within 2 n FLT_EPSILON M of the windows' sums, n = 26
  // terms (25 taps and the bias) of magnitudes M at most 26 (values in [-1, 1]). The others hold
  // the bits.
  const float bound =
      processorKernelLevel() >= KernelLevel::kAvx2Fma ? 2.0f * 26 * FLT_EPSILON * 26 : 0.0f;
  for (const Case& c : cases) {
    for (const bool infinite : {false, true}) {
      std::vector<float> weights = seededValues(weightCount(c), 11);
      if (infinite) weights[0] = std::numeric_limits<float>::infinity();
      const int oh = expectedExtent(c, c.ih, c.ky, c.sy, c.dy, c.padY);
      const int ow = expectedExtent(c, c.iw, c.kx, c.sx, c.dx, c.padX);
      const std::vector<float> expected = clippedWindows(c, weights, oh, ow);
      for (const int threads : {1, 3}) {
        SCOPED_TRACE(testing::Message()
                     << c.name << (infinite ? ", infinite tap" : "") << ", threads " << threads);
        const std::vector<float> out = outputOf(c, threads, &weights);
        ASSERT_EQ(out.size(), expected.size());
        EXPECT_EQ(outputsApart(out, expected, bound), 0u);
        if (infinite) {
          EXPECT_TRUE(std::isfinite(out[static_cast<size_t>(ow) - 1]));
        }
      }
    }
  }
}

// A 3 x 3 or 5 x 5 depthwise window at stride two over planes whose border the step copies with
// zeros gives every channel, on any thread count, its window's taps in order from zero over those
// zeros (each product rounded with its sum where the level fuses them), then the bias, bit for
// bit: where the level runs neighbouring planes together, whole groups of them, the planes left
// over and a plane whose weights are not finite (which takes its clipped window apart, and breaks
// a group) each keep their bits.
TEST(DepthwiseDeconvolutionSession, StrideTwoPlanesRunTogetherKeepEachChannelsBits) {
  const Case cases[] = {
      {"5x5, 20 channels at 14 x 14", kDw, Ran::kDepthwise, 1, 20, 20, 14, 14, 5, 5, 2, 2, 1, 1, 2,
       2},
      {"3x3, 36 channels at 28 x 28, relu6", kDw, Ran::kDepthwise, 1, 36, 36, 28, 28, 3, 3, 2, 2, 1,
       1, 1, 1, 0, false, true},
      {"5x5, 24 channels at 54 x 56", kDw, Ran::kDepthwise, 1, 24, 24, 54, 56, 5, 5, 2, 2, 1, 1, 2,
       2},
      {"5x5, 18 channels at 13 x 15", kDw, Ran::kDepthwise, 1, 18, 18, 13, 15, 5, 5, 2, 2, 1, 1, 2,
       2},
      {"5x5, 84 channels at 60 x 60", kDw, Ran::kDepthwise, 1, 84, 84, 60, 60, 5, 5, 2, 2, 1, 1, 2,
       2},
  };
  const bool fusedLevel = processorKernelLevel() >= KernelLevel::kAvx2Fma;
  for (const Case& c : cases) {
    const int oh = expectedExtent(c, c.ih, c.ky, c.sy, c.dy, c.padY);
    const int ow = expectedExtent(c, c.iw, c.kx, c.sx, c.dx, c.padX);
    const auto in = seededValues(static_cast<size_t>(c.ic) * c.ih * c.iw, 5);
    const auto bias = seededValues(static_cast<size_t>(c.oc), 12);
    for (const bool infinite : {false, true}) {
      std::vector<float> weights = seededValues(weightCount(c), 11);
      // Channel 8 (block 2) takes the infinite weight: its block is left unchecked.
      const int skipped = infinite ? 8 / 4 : -1;
      if (infinite)
        weights[static_cast<size_t>(8) * c.kx * c.ky] = std::numeric_limits<float>::infinity();
      std::vector<float> expected(static_cast<size_t>(c.oc) * oh * ow);
      for (int o = 0; o < c.oc; ++o) {
        for (int y = 0; y < oh; ++y) {
          for (int x = 0; x < ow; ++x) {
            float sum = 0.0f;
            for (int ky = 0; ky < c.ky; ++ky) {
              for (int kx = 0; kx < c.kx; ++kx) {
                const int iy = y * c.sy - c.padY + ky, ix = x * c.sx - c.padX + kx;
                const bool inside = iy >= 0 && iy < c.ih && ix >= 0 && ix < c.iw;
                const float a =
                    inside ? in[(static_cast<size_t>(o) * c.ih + iy) * c.iw + ix] : 0.0f;
                const float b = weights[(static_cast<size_t>(o) * c.ky + ky) * c.kx + kx];
                if (fusedLevel) {
                  sum = std::fma(a, b, sum);
                } else {
                  const float product = a * b;
                  sum += product;
                }
              }
            }
            sum += bias[static_cast<size_t>(o)];
            if (c.relu6) sum = std::min(std::max(sum, 0.0f), 6.0f);
            expected[(static_cast<size_t>(o) * oh + y) * ow + x] = sum;
          }
        }
      }
      for (const int threads : {1, 3, 4}) {
        SCOPED_TRACE(testing::Message()
                     << c.name << (infinite ? ", infinite tap" : "") << ", threads " << threads);
        const std::vector<float> out = outputOf(c, threads, &weights);
        ASSERT_EQ(out.size(), expected.size());
        size_t wrong = 0;
        for (size_t i = 0; i < out.size(); ++i) {
          const int channel = static_cast<int>(i / (static_cast<size_t>(oh) * ow));
          if (channel / 4 == skipped) continue;
          if (std::memcmp(&out[i], &expected[i], sizeof(float)) != 0 && wrong++ == 0) {
            ADD_FAILURE() << "channel " << channel << ", value " << i << ": " << out[i]
                          << " against " << expected[i];
          }
        }
        EXPECT_EQ(wrong, 0u);
      }
    }
  }
}

// Planes at stride two whose border is too small a share of the output to be copied with zeros
// are still taken together where the level runs neighbouring planes at once; each border pixel
// then keeps the sums of the plane run alone, so every channel has the same bits on any thread
// count (one thread takes the planes together, three and four cut them into bands taken one by
// one), with a block's weights finite or not, and is near the exact sums.
TEST(DepthwiseDeconvolutionSession, StrideTwoPlanesWithoutACopyKeepTheirBitsOnAnyThreads) {
  const Case cases[] = {
      {"3x3, 36 channels at 64 x 64", kDw, Ran::kDepthwise, 1, 36, 36, 64, 64, 3, 3, 2, 2, 1, 1, 1,
       1},
      {"3x3 same, 24 channels at 60 x 60, relu6", kDw, Ran::kDepthwise, 1, 24, 24, 60, 60, 3, 3, 2,
       2, 1, 1, 0, 0, kPadSame, false, true},
      {"3x3 same, 22 channels at 59 x 61", kDw, Ran::kDepthwise, 1, 22, 22, 59, 61, 3, 3, 2, 2, 1,
       1, 1, 1, kPadSame},
  };
  for (const Case& c : cases) {
    const int oh = expectedExtent(c, c.ih, c.ky, c.sy, c.dy, c.padY);
    const int ow = expectedExtent(c, c.iw, c.kx, c.sx, c.dx, c.padX);
    for (const bool infinite : {false, true}) {
      std::vector<float> weights = seededValues(weightCount(c), 11);
      if (infinite)
        weights[static_cast<size_t>(8) * c.kx * c.ky] = std::numeric_limits<float>::infinity();
      SCOPED_TRACE(testing::Message() << c.name << (infinite ? ", infinite tap" : ""));
      const std::vector<float> alone = outputOf(c, 1, &weights);
      ASSERT_EQ(alone.size(), static_cast<size_t>(c.oc) * oh * ow);
      if (!infinite) {
        const auto in = seededValues(static_cast<size_t>(c.ic) * c.ih * c.iw, 5);
        const std::vector<double> exact = reference(c, 1, in, oh, ow);
        double largest = 0.0, apart = 0.0;
        for (size_t i = 0; i < exact.size(); ++i) {
          const double e = c.relu6 ? std::clamp(exact[i], 0.0, 6.0) : exact[i];
          largest = std::max(largest, std::fabs(e));
          apart = std::max(apart, std::fabs(alone[i] - e));
        }
        EXPECT_LE(apart, 1e-5 * largest);
      }
      for (const int threads : {3, 4}) {
        const std::vector<float> out = outputOf(c, threads, &weights);
        ASSERT_EQ(out.size(), alone.size());
        size_t wrong = 0;
        for (size_t i = 0; i < out.size(); ++i) {
          if (std::memcmp(&out[i], &alone[i], sizeof(float)) != 0 && wrong++ == 0) {
            ADD_FAILURE() << "threads " << threads << ", channel "
                          << i / (static_cast<size_t>(oh) * ow) << ", value " << i << ": " << out[i]
                          << " against " << alone[i];
          }
        }
        EXPECT_EQ(wrong, 0u) << "threads " << threads;
      }
    }
  }
}

// The 3x3 step at stride one runs a transform that mixes each weight into its neighbours' sums and
// into the zeros past the border: with a weight that is not finite (model bytes are outside
// input) it gave NaN where the clipped window holds the weight past the edge only, or holds it
// not at all. Such a convolution runs the clipped windows instead, as every other depthwise path
// does, and gives their values at every level; with finite weights the 3x3 step still runs.
TEST(DepthwiseDeconvolutionSession, A3x3StepWithAWeightThatIsNotFiniteGivesTheClippedWindows) {
  const Case cases[] = {
      {"small plane", kDw, Ran::kDepthwise3x3, 1, 8, 8, 9, 11, 3, 3, 1, 1, 1, 1, 1, 1},
      {"large plane", kDw, Ran::kDepthwise3x3, 1, 4, 4, 40, 37, 3, 3, 1, 1, 1, 1, 1, 1},
      {"pads 0 and 2", kDw, Ran::kDepthwise3x3, 2, 4, 4, 12, 10, 3, 3, 1, 1, 1, 1, 0, 2},
  };
  // At the levels with fused multiply-add each output stays within 2 n FLT_EPSILON M of the
  // window's sum, n = 10 terms (9 taps and the bias) of magnitudes M at most 10; the others hold
  // the bits.
  const float bound =
      processorKernelLevel() >= KernelLevel::kAvx2Fma ? 2.0f * 10 * FLT_EPSILON * 10 : 0.0f;
  const float specials[] = {std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity(),
                            std::numeric_limits<float>::quiet_NaN()};
  for (const Case& finiteCase : cases) {
    const int oh = expectedExtent(finiteCase, finiteCase.ih, finiteCase.ky, finiteCase.sy,
                                  finiteCase.dy, finiteCase.padY);
    const int ow = expectedExtent(finiteCase, finiteCase.iw, finiteCase.kx, finiteCase.sx,
                                  finiteCase.dx, finiteCase.padX);
    {
      SCOPED_TRACE(finiteCase.name);
      EXPECT_EQ(outputOf(finiteCase, 1).size(),
                static_cast<size_t>(finiteCase.batch) * finiteCase.oc * oh * ow);
    }
    Case c = finiteCase;
    c.ran = Ran::kDepthwise;
    for (const float special : specials) {
      // The first tap of channel 0 and the last of channel 5 (block 1) or 3.
      std::vector<float> weights = seededValues(weightCount(c), 11);
      weights[0] = special;
      weights[static_cast<size_t>(std::min(5, c.oc - 1)) * 9 + 8] = special;
      const std::vector<float> expected = clippedWindows(c, weights, oh, ow);
      for (const int threads : {1, 3}) {
        SCOPED_TRACE(testing::Message()
                     << c.name << ", weight " << special << ", threads " << threads);
        const std::vector<float> out = outputOf(c, threads, &weights);
        ASSERT_EQ(out.size(), expected.size());
        EXPECT_EQ(outputsApart(out, expected, bound), 0u);
        // The top right pixel's window leaves channel 0's first tap past the edge.
        EXPECT_TRUE(std::isfinite(out[static_cast<size_t>(ow) - 1]));
      }
    }
  }
}

// Model files are outside input: parameters that do not fit the tensors give no execution, so the
// session does not run, and nothing is read past a list.
TEST(DepthwiseDeconvolutionSession, RefusesListsThatDoNotFit) {
  registerBackendsOnce();
  struct Bad {
    const char* name;
    Case c;
    int weightDelta;
    int biasDelta;
    int group;
  };
  const Case deconvolution = {"", kDe, Ran::kDeconvolution, 1, 6, 4, 5, 5, 3, 3, 2, 2, 1, 1, 1, 1};
  const Case strided = {"", kDe, Ran::kStrided, 1, 6, 4, 5, 5, 6, 6, 2, 2, 1, 1, 2, 2};
  const Case depthwise = {"", kDw, Ran::kDepthwise3x3, 1, 5, 5, 6, 6, 3, 3, 1, 1, 1, 1, 1, 1};
  const Case general = {"", kDw, Ran::kDepthwise, 1, 5, 5, 6, 6, 3, 3, 2, 2, 1, 1, 1, 1};
  const Case transposed = {"", kDd, Ran::kDepthwiseDeconvolution, 1, 5, 5, 6, 6, 3, 3, 2, 2, 1, 1,
                           1,  1};
  const Bad cases[] = {
      {"deconvolution short weights", deconvolution, -1, 0, 1},
      {"strided short weights", strided, -7, 0, 1},
      {"deconvolution long bias", deconvolution, 0, 3, 1},
      {"deconvolution group not dividing", deconvolution, 0, 0, 4},
      {"deconvolution group 0", deconvolution, 0, 0, 0},
      {"depthwise short weights", depthwise, -1, 0, 5},
      {"depthwise short bias", general, 0, -1, 5},
      {"depthwise deconvolution short weights", transposed, -2, 0, 5},
      {"depthwise deconvolution long bias", transposed, 0, 2, 5},
  };
  for (const Bad& bad : cases) {
    SCOPED_TRACE(bad.name);
    Convolution2DT conv = parameters(bad.c, true);
    conv.weight.resize(conv.weight.size() + bad.weightDelta);
    conv.bias.resize(conv.bias.size() + bad.biasDelta, 0.5f);
    conv.common->group = bad.group;
    ModelBuilder builder;
    const int in = builder.input("in", {1, bad.c.ic, bad.c.ih, bad.c.iw}, DataFormat_NC4HW4);
    OpParameterUnion param;
    param.Set(std::move(conv));
    builder.markOutput(builder.op1(bad.c.type, "layer", {in}, std::move(param)));
    const std::vector<uint8_t> bytes = builder.finish();
    const InterpreterPtr interpreter = loadModel(bytes);
    ASSERT_NE(interpreter, nullptr);
    ScheduleConfig config;
    config.threadCount = 3;
    Session* session = interpreter->createSession(config);
    if (session == nullptr) continue;
    EXPECT_NE(interpreter->runSession(session), kNoError);
  }
}

// With the weights as an input, the decomposition treats them as one group: a grouped one would
// be read past its end, so it is refused.
TEST(DepthwiseDeconvolutionSession, RefusesGroupedWeightsGivenAsAnInput) {
  registerBackendsOnce();
  const Case c = {"",    kDe,   Ran::kDecomposed, 1,   4, 4, 5, 5, 3, 3, 2, 2, 1, 1, 1, 1, 0,
                  false, false, DataFormat_NCHW,  true};
  ModelBuilder builder;
  const int in = builder.input("in", {1, c.ic, c.ih, c.iw}, c.format);
  // As many weights as an ungrouped deconvolution reads, so that only the group decides.
  const int weights =
      builder.constant("w", {c.ic, c.oc, c.ky, c.kx}, seededValues(weightCount(c), 11));
  Convolution2DT conv = parameters(c, false);
  conv.common->group = 2;
  OpParameterUnion param;
  param.Set(std::move(conv));
  builder.markOutput(builder.op1(c.type, "layer", {in, weights}, std::move(param)));
  const std::vector<uint8_t> bytes = builder.finish();
  const InterpreterPtr interpreter = loadModel(bytes);
  ASSERT_NE(interpreter, nullptr);
  ScheduleConfig config;
  Session* session = interpreter->createSession(config);
  if (session != nullptr) {
    EXPECT_NE(interpreter->runSession(session), kNoError);
  }
}

// The executions straight from their creators on a backend whose scratch memory starts as NaN,
// so that scratch an execution reads before writing shows.
TEST(DepthwiseDeconvolutionSession, ScratchStartingAsNaNIsNeverRead) {
  const Case cases[] = {
      {"3x3", kDw, Ran::kDepthwise3x3, 3, 6, 6, 7, 9, 3, 3, 1, 1, 1, 1, 1, 1},
      {"5x5", kDw, Ran::kDepthwise, 3, 6, 6, 7, 9, 5, 5, 1, 1, 1, 1, 2, 2},
      {"deconvolution", kDe, Ran::kDeconvolution, 3, 5, 6, 4, 5, 3, 3, 2, 2, 1, 1, 1, 1},
      {"strided", kDe, Ran::kStrided, 3, 5, 6, 7, 4, 7, 7, 2, 2, 1, 1, 3, 3},
      {"depthwise deconvolution", kDd, Ran::kDepthwiseDeconvolution, 3, 6, 6, 4, 5, 3, 3, 2, 2, 1,
       1, 1, 1},
  };
  for (const int threads : {1, 3, 8}) {
    CpuFixture fixture(threads);
    BufferAllocator* allocator = fixture.backend->getBufferAllocator();
    const int32_t bytes = 16 << 20;
    const BufferAllocator::ChunkRef block = allocator->alloc(bytes);
    std::fill_n(reinterpret_cast<float*>(block.address()), bytes / 4,
                std::numeric_limits<float>::quiet_NaN());
    allocator->free(block);
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << c.name << ", threads " << threads);
      OpT op;
      op.type = c.type;
      op.main.Set(parameters(c, true));
      const OpBuffer buffer(op);
      const int oh = expectedExtent(c, c.ih, c.ky, c.sy, c.dy, c.padY);
      const int ow = expectedExtent(c, c.iw, c.kx, c.sx, c.dx, c.padX);
      auto input = hostTensor({c.batch, c.ic, c.ih, c.iw}, DataFormat_NC4HW4);
      auto output = hostTensor({c.batch, c.oc, oh, ow}, DataFormat_NC4HW4);
      std::fill_n(output->host<float>(), output->size() / sizeof(float),
                  std::numeric_limits<float>::quiet_NaN());
      const int plane = c.ih * c.iw;
      const auto values = seededValues(static_cast<size_t>(c.batch) * c.ic * plane, 6);
      for (int n = 0; n < c.batch; ++n) {
        for (int ch = 0; ch < c.ic; ++ch) {
          for (int p = 0; p < plane; ++p) {
            input->host<float>()[positionIn(DataFormat_NC4HW4, n, ch, p, c.batch, c.ic, plane)] =
                values[(static_cast<size_t>(n) * c.ic + ch) * plane + p];
          }
        }
      }
      Backend* backend = fixture.backend.get();
      std::unique_ptr<Execution> execution;
      if (c.type == kDw) {
        execution =
            createConvolutionDepthwise({input.get()}, {output.get()}, buffer.get(), backend);
      } else if (c.type == kDe) {
        execution = createDeconvolution({input.get()}, {output.get()}, buffer.get(), backend);
      } else {
        execution =
            createDeconvolutionDepthwise({input.get()}, {output.get()}, buffer.get(), backend);
      }
      ASSERT_NE(execution, nullptr);
      ASSERT_EQ(execution->onResize({input.get()}, {output.get()}), kNoError);
      ASSERT_EQ(execution->onExecute({input.get()}, {output.get()}), kNoError);
      const std::vector<double> expected = reference(c, c.batch, values, oh, ow);
      double largest = 0, worst = 0;
      for (int n = 0; n < c.batch; ++n) {
        for (int o = 0; o < c.oc; ++o) {
          for (int p = 0; p < oh * ow; ++p) {
            const double want = expected[(static_cast<size_t>(n) * c.oc + o) * oh * ow + p];
            const float got =
                output
                    ->host<float>()[positionIn(DataFormat_NC4HW4, n, o, p, c.batch, c.oc, oh * ow)];
            largest = std::max(largest, std::abs(want));
            const double error = std::abs(want - got);
            if (!(error <= worst)) worst = error;
          }
        }
      }
      // Direct sums hold 1e-5; the strided deconvolution's minimal filtering 1e-4.
      EXPECT_LE(worst / largest, c.ran == Ran::kStrided ? 1e-4 : 1e-5);
    }
  }
}

// A clone shares the packed weights: once the execution it came from is gone, it still gives
// what a fresh execution gives.
TEST(DepthwiseDeconvolutionSession, ClonesOutliveTheirOrigin) {
  CpuFixture fixture(2);
  const Case cases[] = {
      {"3x3", kDw, Ran::kDepthwise3x3, 2, 6, 6, 5, 7, 3, 3, 1, 1, 1, 1, 1, 1},
      {"general", kDw, Ran::kDepthwise, 2, 6, 6, 5, 7, 3, 3, 2, 2, 1, 1, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpT op;
    op.type = c.type;
    op.main.Set(parameters(c, true));
    const OpBuffer buffer(op);
    auto input = hostTensor({c.batch, c.ic, c.ih, c.iw}, DataFormat_NC4HW4);
    const auto values = seededValues(static_cast<size_t>(input->size()) / sizeof(float), 5);
    std::copy(values.begin(), values.end(), input->host<float>());
    const int oh = expectedExtent(c, c.ih, c.ky, c.sy, c.dy, c.padY);
    const int ow = expectedExtent(c, c.iw, c.kx, c.sx, c.dx, c.padX);
    auto fresh = hostTensor({c.batch, c.oc, oh, ow}, DataFormat_NC4HW4);
    auto cloned = hostTensor({c.batch, c.oc, oh, ow}, DataFormat_NC4HW4);
    std::unique_ptr<Execution> origin = createConvolutionDepthwise(
        {input.get()}, {fresh.get()}, buffer.get(), fixture.backend.get());
    ASSERT_NE(origin, nullptr);
    std::unique_ptr<Execution> clone;
    ASSERT_TRUE(origin->onClone(fixture.backend.get(), buffer.get(), &clone));
    ASSERT_NE(clone, nullptr);
    origin.reset();
    std::unique_ptr<Execution> reference = createConvolutionDepthwise(
        {input.get()}, {fresh.get()}, buffer.get(), fixture.backend.get());
    ASSERT_EQ(reference->onResize({input.get()}, {fresh.get()}), kNoError);
    ASSERT_EQ(reference->onExecute({input.get()}, {fresh.get()}), kNoError);
    ASSERT_EQ(clone->onResize({input.get()}, {cloned.get()}), kNoError);
    ASSERT_EQ(clone->onExecute({input.get()}, {cloned.get()}), kNoError);
    const size_t count = static_cast<size_t>(fresh->size()) / sizeof(float);
    EXPECT_TRUE(
        std::equal(fresh->host<float>(), fresh->host<float>() + count, cloned->host<float>()));
  }
}

// The column-to-image scatter, cut into bands and blocks that the threads claim, and the strided
// deconvolution, whose groups the threads claim and whose overlapping footprints go into the
// output in the order of the groups, give the bits of one thread on every thread count; so does a
// product through one and two Strassen levels, whose fixed weights' block sums are made once when
// planned.
TEST(DeconvolutionSession, EveryThreadCountGivesTheBitsOfOne) {
  struct Split {
    Case c;
    int levels;  // the Strassen levels planned for the column-to-image product
    std::vector<int> threads;
  };
  const std::vector<Split> splits = {
      {{"2x2 stride 2 tiles, one block in bands", kDe, Ran::kDeconvolution, 1, 16, 2, 37, 29, 2, 2,
        2, 2, 1, 1, 0, 0},
       0,
       {2, 3, 4, 7}},
      {{"3x3 stride 1 scatter, two blocks", kDe, Ran::kDeconvolution, 2, 5, 7, 19, 23, 3, 3, 1, 1,
        1, 1, 1, 1},
       0,
       {2, 3, 4, 7}},
      {{"strided 10x10 stride 2, footprints over four tiles", kDe, Ran::kStrided, 2, 6, 5, 20, 17,
        10, 10, 2, 2, 1, 1, 3, 3},
       0,
       {2, 3, 4, 7}},
      {{"strided 6x7 stride 2x3", kDe, Ran::kStrided, 1, 9, 6, 16, 31, 7, 6, 3, 2, 1, 1, 0, 0},
       0,
       {3, 4}},
      {{"one Strassen level", kDe, Ran::kDeconvolution, 1, 256, 66, 27, 20, 2, 2, 2, 2, 1, 1, 0, 0},
       1,
       {3}},
      {{"two Strassen levels", kDe, Ran::kDeconvolution, 1, 512, 520, 44, 25, 1, 1, 1, 1, 1, 1, 0,
        0},
       8,  // one at the top, and one in each of its seven products
       {3}},
  };
  for (const Split& split : splits) {
    SCOPED_TRACE(split.c.name);
    int levels = -1;
    const std::vector<float> one = outputOf(split.c, 1, nullptr, &levels);
    ASSERT_FALSE(one.empty());
    EXPECT_EQ(levels, split.levels);
    for (const int threads : split.threads) {
      const std::vector<float> several = outputOf(split.c, threads, nullptr, &levels);
      ASSERT_EQ(several.size(), one.size()) << threads << " threads";
      EXPECT_EQ(levels, split.levels) << threads << " threads";
      EXPECT_EQ(std::memcmp(several.data(), one.data(), one.size() * sizeof(float)), 0)
          << threads << " threads";
    }
  }
}

}  // namespace
}  // namespace Tavro::test
