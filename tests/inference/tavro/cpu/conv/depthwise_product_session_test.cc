// A 1x1 product after a depthwise convolution that only it reads, through a real session: the
// pipeline gives the depthwise step to the product, which computes the depthwise output band by
// band, every channel block, in scratch of its own and at once the product of those pixels, and
// every output keeps the bits of the separate steps, which a net that also reads the depthwise
// output still runs.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "inference/tavro/backend/cpu/conv/pointwise_convolution.h"
#include "inference/tavro/compute/levels/level_kernels.h"
#include "inference/tavro/interpreter/pipeline.h"
#include "inference/tavro/interpreter/session.h"
#include "inference/tavro/support/model_builder.h"
#include "inference/tavro/support/net_session.h"

namespace Tavro::test {
namespace {

constexpr int kBinaryAdd = 0;

struct Case {
  const char* name;
  int channels;  // of the input and the depthwise step
  int outputs;   // of the product
  int height, width;
  int kernel, stride, pad;
  bool sum;  // the product's result plus the net's input, then a ReLU
};

// in -> depthwise (ReLU6) -> 1x1 product (ReLU unless a sum follows) [+ in, ReLU] = out. With
// `readDepthwise` the depthwise output is an output too, and so stays a step of its own.
ModelBuilder depthwiseNet(const Case& c, bool readDepthwise) {
  ConvolutionShape depthwise =
      ConvolutionShape::squareDepthwise(c.channels, c.kernel, c.stride, c.pad, 1);
  depthwise.relu6 = true;
  ConvolutionShape product;
  product.inputCount = c.channels;
  product.outputCount = c.outputs;
  product.relu = !c.sum;
  product.valueRange = 0.5f;
  ModelBuilder b;
  const int in = b.input("in", {1, c.channels, c.height, c.width}, DataFormat_NC4HW4);
  const int filtered = b.convolution("filtered", in, depthwise, 30);
  const int projected = b.convolution(c.sum ? "projected" : "out", filtered, product, 40);
  b.markOutput(c.sum ? b.relu("out", b.binary("sum", kBinaryAdd, projected, in)) : projected);
  if (readDepthwise) b.markOutput(filtered);
  return b;
}

// Whether a product of the session runs its depthwise producer within it.
bool productFused(const Session* session) {
  for (const auto& execution : session->pipelines()[0]->executions()) {
    const auto* product = dynamic_cast<const PointwiseConvolutionExecution*>(execution.get());
    if (product != nullptr && product->fusedProducer()) return true;
  }
  return false;
}

void expectTheSeparateStepsBits(const Case& c, int threads, bool fuses) {
  NetSession net(depthwiseNet(c, false), threads);
  NetSession separate(depthwiseNet(c, true), threads);
  ASSERT_TRUE(net.ready());
  ASSERT_TRUE(separate.ready());
  const std::vector<float> expected = separate.runSeeded("in", "out", 5);
  ASSERT_FALSE(expected.empty());
  // The second run takes nothing left over from the first.
  for (int run = 0; run < 2; ++run) {
    const std::vector<float> got = net.runSeeded("in", "out", 5);
    ASSERT_EQ(got.size(), expected.size());
    EXPECT_EQ(std::memcmp(got.data(), expected.data(), got.size() * sizeof(float)), 0);
  }
  EXPECT_EQ(productFused(net.session()), fuses);
  EXPECT_FALSE(productFused(separate.session()));
}

TEST(DepthwiseProductSession, AProductComputesItsDepthwiseInputBandByBandWithTheSameValues) {
  // Planes of 8192 pixels or more, from which the product takes the depthwise step over. The
  // products run straight on the C4 input: short reductions to any output channels, and deep ones
  // (more than 32 channels) to at most 24; reductions of 25 to 32 channels, which apart run on the
  // packed panels, run direct on the bands. Channel counts leave every tail of the blocks and of
  // the kernel's pairs of blocks; planes of one row, of fewer rows than the threads' bands (bands
  // of one row), and tall ones whose bands hold several rows. 3x3 at stride 1 runs through its
  // transformed weights, the others through the general core, flat planes with wide windows on a
  // padded copy. The bands are computed by the direct 1x1 kernel on several threads: one thread,
  // or a level without the kernel, runs the two steps apart, with the same bits.
  const bool kernel = levelVectorKernels().fewChannelConvolution != nullptr;
  const Case cases[] = {
      {"3x3, 90 x 100, 22 to 38", 22, 38, 90, 100, 3, 1, 1, false},
      {"3x3 at stride 2, 150 x 230, 13 to 7", 13, 7, 150, 230, 3, 2, 1, false},
      {"5x5, 7 x 1200, 37 to 21", 37, 21, 7, 1200, 5, 1, 2, false},
      {"5x5 at stride 2, 180 x 200, 40 to 24", 40, 24, 180, 200, 5, 2, 2, false},
      {"3x3 unpadded, 70 x 130, 36 to 5", 36, 5, 70, 130, 3, 1, 0, false},
      {"3x3, one row, 9 to 16", 9, 16, 1, 9000, 3, 1, 1, false},
      {"3x3 plus the input, 100 x 100, 24 to 24", 24, 24, 100, 100, 3, 1, 1, true},
      {"5x5 plus the input, 90 x 95, 18 to 18", 18, 18, 90, 95, 5, 1, 2, true},
      {"5x5, one column, 20 to 12", 20, 12, 9000, 1, 5, 1, 2, false},
      {"3x3, 112 x 112, 32 to 16", 32, 16, 112, 112, 3, 1, 1, false},
      {"3x3, 95 x 90, 25 to 38", 25, 38, 95, 90, 3, 1, 1, false},
      {"3x3 at stride 2, 190 x 180, 29 to 7", 29, 7, 190, 180, 3, 2, 1, false},
      {"5x5, 3 x 3000, 30 to 21", 30, 21, 3, 3000, 5, 1, 2, false},
      {"3x3 plus the input, 92 x 96, 28 to 28", 28, 28, 92, 96, 3, 1, 1, true},
      {"5x5 plus the input, 90 x 100, 32 to 32", 32, 32, 90, 100, 5, 1, 2, true},
  };
  for (const Case& c : cases) {
    for (const int threads : {1, 3, 4}) {
      SCOPED_TRACE(testing::Message() << c.name << ", " << threads << " threads");
      expectTheSeparateStepsBits(c, threads, kernel && threads > 1);
    }
  }
}

// A product on the packed panels (64 input channels to 64), and one of a small plane, run apart,
// with the separate steps' bits.
TEST(DepthwiseProductSession, AProductOnThePackedPanelsOrOfASmallPlaneRunsApart) {
  const Case cases[] = {
      {"3x3, 100 x 100, 64 to 64", 64, 64, 100, 100, 3, 1, 1, false},
      {"5x5, 14 x 14, 37 to 21", 37, 21, 14, 14, 5, 1, 2, false},
  };
  for (const Case& c : cases) {
    for (const int threads : {1, 4}) {
      SCOPED_TRACE(testing::Message() << c.name << ", " << threads << " threads");
      expectTheSeparateStepsBits(c, threads, false);
    }
  }
}

}  // namespace
}  // namespace Tavro::test
