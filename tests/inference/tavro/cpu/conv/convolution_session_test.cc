// A small convolution net through a real session on the engine's own registration: a Winograd
// 3x3, a 1x1 product and a grouped strided 3x3, against direct double-precision convolutions.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "inference/tavro/cpu/cpu_test_support.h"
#include "inference/tavro/interpreter/interpreter.h"
#include "inference/tavro/interpreter/registries.h"
#include "inference/tavro/support/model_builder.h"
#include "inference/tavro/support/net_session.h"

namespace Tavro::test {
namespace {

// NCHW in, NCHW out, weights [oc][ic / group][k][k] and bias as the builder seeds them.
std::vector<double> convolve(const std::vector<double>& in, int batch, int ic, int ih, int iw,
                             const ConvolutionShape& s, uint32_t seed, int* oh, int* ow) {
  // Weights take the seed and the bias the next one, the pairing the builder must also use for
  // both sides to hold the same numbers. The test's seeds 10, 20 and 30 lie far enough apart that
  // no two lists share one.
  const auto w = seededValues(static_cast<size_t>(s.weightCount()), seed);
  const auto bias = seededValues(static_cast<size_t>(s.outputCount), seed + 1);
  *oh = (ih + 2 * s.padY - s.kernelY) / s.strideY + 1;
  *ow = (iw + 2 * s.padX - s.kernelX) / s.strideX + 1;
  const int icg = ic / s.group, ocg = s.outputCount / s.group;
  // The cast comes first so that the whole product is computed in size_t, not int.
  std::vector<double> out(static_cast<size_t>(batch) * s.outputCount * *oh * *ow);
  for (int n = 0; n < batch; ++n) {
    for (int o = 0; o < s.outputCount; ++o) {
      for (int y = 0; y < *oh; ++y) {
        for (int x = 0; x < *ow; ++x) {
          double sum = bias[o];
          for (int c = 0; c < icg; ++c) {
            for (int ky = 0; ky < s.kernelY; ++ky) {
              for (int kx = 0; kx < s.kernelX; ++kx) {
                const int iy = y * s.strideY - s.padY + ky, ix = x * s.strideX - s.padX + kx;
                // Taps that fall in the padding are skipped, which equals padding with zeros; the
                // bias is still added in full.
                if (iy < 0 || iy >= ih || ix < 0 || ix >= iw) continue;
                // Evaluated left to right: the output's group, then that group's first input
                // channel, then c. With 6 inputs, 4 outputs and 2 groups, icg is 3 and ocg is 2,
                // so output 3 is in group 1 and reads channels 3 to 5.
                const int channel = o / ocg * icg + c;
                sum += in[((static_cast<size_t>(n) * ic + channel) * ih + iy) * iw + ix] *
                       w[((static_cast<size_t>(o) * icg + c) * s.kernelY + ky) * s.kernelX + kx];
              }
            }
          }
          // The clamp follows the bias and the full sum, so it acts once per output value.
          if (s.relu) sum = std::max(sum, 0.0);
          out[((static_cast<size_t>(n) * s.outputCount + o) * *oh + y) * *ow + x] = sum;
        }
      }
    }
  }
  return out;
}

TEST(ConvolutionSession, ThreeConvolutionsMatchTheDefinition) {
  registerBackendsOnce();
  ConvolutionShape a;
  a.inputCount = 5, a.outputCount = 8, a.kernelX = a.kernelY = 3, a.padX = a.padY = 1;
  a.relu = true;
  ConvolutionShape b;
  b.inputCount = 8, b.outputCount = 6;
  ConvolutionShape c;
  c.inputCount = 6, c.outputCount = 4, c.kernelX = c.kernelY = 3, c.strideX = c.strideY = 2;
  c.padX = c.padY = 1, c.group = 2;
  ModelBuilder builder;
  // Convolutions run on channel blocks; the model says so by its input's layout.
  const int in = builder.input("in", {1, 5, 14, 13}, DataFormat_NC4HW4);
  // The innermost call runs first, so the layers are added in the order a, b, c. Their seeds must
  // stay equal to those passed to convolve below.
  const int out = builder.convolution(
      "c", builder.convolution("b", builder.convolution("a", in, a, 10), b, 20), c, 30);
  builder.markOutput(out);
  NetSession net(builder, 3);
  ASSERT_TRUE(net.ready());
  Interpreter* interpreter = net.interpreter();
  Session* session = net.session();
  // The second pass resizes the same session from one image to two, so it also covers running
  // again after a shape change.
  for (const int batch : {1, 2}) {
    SCOPED_TRACE(testing::Message() << "batch " << batch);
    Tensor* input = interpreter->getSessionInput(session, "in");
    interpreter->resizeTensor(input, batch, 5, 14, 13);
    interpreter->resizeSession(session);
    ASSERT_NE(input->host<float>(), nullptr);
    // The input is laid out in blocks of four channels, so the NCHW values go through a
    // channel-first tensor and the copy rearranges them.
    Tensor staging(input, Tensor::kChannelFirst, true);
    const auto values = seededValues(static_cast<size_t>(TensorUtils::elementCount(input)), 3);
    std::copy(values.begin(), values.end(), staging.host<float>());
    ASSERT_TRUE(input->copyFromHostTensor(&staging));
    ASSERT_EQ(interpreter->runSession(session), kNoError);

    int h = 14, w = 13, oh = 0, ow = 0;
    std::vector<double> expected(values.begin(), values.end());
    expected = convolve(expected, batch, 5, h, w, a, 10, &oh, &ow);
    // The two pairs of extents swap roles from layer to layer: each call takes its input size by
    // value and writes the other pair. The plane goes from 14 x 13 to 14 x 13, again 14 x 13, then
    // 7 x 7, as (14 + 2 - 3) / 2 + 1 = 7.
    expected = convolve(expected, batch, 8, oh, ow, b, 20, &h, &w);
    expected = convolve(expected, batch, 6, h, w, c, 30, &oh, &ow);

    const Tensor* output = interpreter->getSessionOutput(session, nullptr);
    ASSERT_NE(output, nullptr);
    Tensor host(output, Tensor::kChannelFirst, true);
    ASSERT_TRUE(output->copyToHostTensor(&host));
    // Equal counts, 196 values an image, keep the loop below inside the host tensor.
    ASSERT_EQ(TensorUtils::elementCount(&host), static_cast<int>(expected.size()));
    double largest = 0, worst = 0;
    for (size_t i = 0; i < expected.size(); ++i) {
      largest = std::max(largest, std::abs(expected[i]));
      worst = std::max(worst, std::abs(expected[i] - host.host<float>()[i]));
    }
    // The error is measured against the largest output rather than value by value, since sums that
    // nearly cancel would have a large relative error of their own.
    EXPECT_LE(worst / largest, 1e-4);
  }
  EXPECT_TRUE(net.release());
}

}  // namespace
}  // namespace Tavro::test
