// The block of an inverted residual (a 1x1 expansion, a depthwise convolution that alone reads
// it, a 1x1 projection that alone reads that) through a real session: on several threads the
// pipeline gives the expansion and the depthwise step to the projection, which computes the
// expanded rows of each band and the band's depthwise output in scratch of its own and at once
// the projection of those pixels, and every output keeps the bits of the separate steps, which a
// net that also reads the expanded tensor and the depthwise output still runs.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "inference/tavro/backend/cpu/conv/pointwise_convolution.h"
#include "inference/tavro/compute/core_functions.h"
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
  int channels;  // of the input
  int expanded;  // of the expansion and the depthwise step
  int outputs;   // of the projection
  int height, width;
  int kernel, stride, pad;
  bool sum;  // the projection plus the net's input [then a ReLU]
  bool relu;
};

// in -> 1x1 expansion (ReLU6) -> depthwise (ReLU6) -> 1x1 projection [+ in [ReLU]] = out. With
// `readInside` the expanded tensor and the depthwise output are outputs too, and so every step
// runs on its own.
ModelBuilder blockNet(const Case& c, bool readInside) {
  ConvolutionShape expansion;
  expansion.inputCount = c.channels;
  expansion.outputCount = c.expanded;
  expansion.relu6 = true;
  expansion.valueRange = 0.5f;
  ConvolutionShape depthwise =
      ConvolutionShape::squareDepthwise(c.expanded, c.kernel, c.stride, c.pad, 1);
  depthwise.relu6 = true;
  ConvolutionShape projection;
  projection.inputCount = c.expanded;
  projection.outputCount = c.outputs;
  projection.valueRange = 0.25f;
  ModelBuilder b;
  const int in = b.input("in", {1, c.channels, c.height, c.width}, DataFormat_NC4HW4);
  const int wide = b.convolution("wide", in, expansion, 20);
  const int filtered = b.convolution("filtered", wide, depthwise, 30);
  const int projected = b.convolution(c.sum ? "projected" : "out", filtered, projection, 40);
  int out = projected;
  if (c.sum) {
    out = b.binary(c.relu ? "sum" : "out", kBinaryAdd, projected, in);
    if (c.relu) out = b.relu("out", out);
  }
  b.markOutput(out);
  if (readInside) {
    b.markOutput(wide);
    b.markOutput(filtered);
  }
  return b;
}

// Whether a product of the session runs a whole block within it.
bool blockFused(const Session* session) {
  for (const auto& execution : session->pipelines()[0]->executions()) {
    const auto* product = dynamic_cast<const PointwiseConvolutionExecution*>(execution.get());
    if (product != nullptr && product->fusedBlock()) return true;
  }
  return false;
}

void expectTheSeparateStepsBits(const Case& c, int threads, bool fuses) {
  NetSession net(blockNet(c, false), threads);
  NetSession separate(blockNet(c, true), threads);
  ASSERT_TRUE(net.ready());
  ASSERT_TRUE(separate.ready());
  const std::vector<float> expected = separate.runSeeded("in", "out", 7);
  ASSERT_FALSE(expected.empty());
  // The second run takes nothing left over from the first.
  for (int run = 0; run < 2; ++run) {
    const std::vector<float> got = net.runSeeded("in", "out", 7);
    ASSERT_EQ(got.size(), expected.size());
    EXPECT_EQ(std::memcmp(got.data(), expected.data(), got.size() * sizeof(float)), 0);
  }
  EXPECT_EQ(blockFused(net.session()), fuses);
  EXPECT_FALSE(blockFused(separate.session()));
}

TEST(ResidualBlockSession, AProjectionRunsItsWholeBlockBandByBandWithTheSameValues) {
  // On several threads at the levels with fused multiply-add: output planes of 784 pixels or
  // more; expansions that run straight on the C4 input over any reduction (deep ones to many
  // channels, which apart run on the packed panels, with the same bits); projections straight on
  // it and, deep to many channels, on the packed panels apart. Channel counts leave every tail of
  // the blocks and of the kernel's pairs of blocks. 3x3 at stride 1 runs through its transformed
  // weights (padded by 1, unpadded, and by 2, whose first rows see only the first input row), the
  // others through the general core, small planes with wide windows on a padded copy; strides of 2
  // make the output plane a quarter of the expanded one. Planes of fewer rows than the threads'
  // runs, of runs of one band and of several, whose bands keep the expanded rows the next one
  // shares. A depthwise input large enough for the depthwise step to take its own expansion (112 x
  // 112, 64 channels) still goes to the block whole. At the levels without fused multiply-add the
  // steps run apart, with the same bits.
  const bool kernel = levelVectorKernels().fewChannelConvolution != nullptr &&
                      processorKernelLevel() >= KernelLevel::kAvx2Fma;
  const Case cases[] = {
      {"3x3, 56 x 56, 16 to 96 to 16, plus the input", 16, 96, 16, 56, 56, 3, 1, 1, true, false},
      {"3x3, 57 x 43, 13 to 38 to 7", 13, 38, 7, 57, 43, 3, 1, 1, false, false},
      {"3x3 unpadded, 40 x 33, 22 to 50 to 9", 22, 50, 9, 40, 33, 3, 1, 0, false, false},
      {"3x3 padded by 2, 30 x 31, 5 to 20 to 12", 5, 20, 12, 30, 31, 3, 1, 2, false, false},
      {"5x5, 28 x 28, 24 to 144 to 24, plus the input, ReLU", 24, 144, 24, 28, 28, 5, 1, 2, true,
       true},
      {"5x5 at stride 2, 60 x 58, 16 to 96 to 24", 16, 96, 24, 60, 58, 5, 2, 2, false, false},
      {"3x3 at stride 2, 61 x 70, 24 to 72 to 21", 24, 72, 21, 61, 70, 3, 2, 1, false, false},
      {"3x3, 4 x 300, 9 to 30 to 9, plus the input", 9, 30, 9, 4, 300, 3, 1, 1, true, false},
      {"5x5, 200 x 6, 36 to 20 to 10", 36, 20, 10, 200, 6, 5, 1, 2, false, false},
      {"3x3, 30 x 30, 20 to 96 to 64", 20, 96, 64, 30, 30, 3, 1, 1, false, false},
      {"5x5, 29 x 29, 24 to 60 to 40", 24, 60, 40, 29, 29, 5, 1, 2, false, false},
      {"3x3 at stride 2, 112 x 112, 16 to 64 to 24", 16, 64, 24, 112, 112, 3, 2, 1, false, false},
      {"3x3, 28 x 28, 40 to 240 to 40", 40, 240, 40, 28, 28, 3, 1, 1, false, false},
      {"5x5, 28 x 28, 36 to 102 to 40, plus the input", 36, 102, 36, 28, 28, 5, 1, 2, true, false},
  };
  for (const Case& c : cases) {
    for (const int threads : {1, 3, 4}) {
      SCOPED_TRACE(testing::Message() << c.name << ", " << threads << " threads");
      expectTheSeparateStepsBits(c, threads, kernel && threads > 1);
    }
  }
}

// A block of a small output plane runs apart, with the separate steps' bits (the depthwise step
// may take its expansion there: FusedProducerSession).
TEST(ResidualBlockSession, ASmallPlaneRunsApart) {
  const Case cases[] = {
      {"5x5, 14 x 14, 16 to 96 to 16, plus the input", 16, 96, 16, 14, 14, 5, 1, 2, true, false},
      {"3x3, 14 x 14, 40 to 240 to 40", 40, 240, 40, 14, 14, 3, 1, 1, false, false},
      {"3x3 at stride 2, 40 x 40, 16 to 64 to 24", 16, 64, 24, 40, 40, 3, 2, 1, false, false},
  };
  for (const Case& c : cases) {
    for (const int threads : {1, 4}) {
      SCOPED_TRACE(testing::Message() << c.name << ", " << threads << " threads");
      expectTheSeparateStepsBits(c, threads, false);
    }
  }
}

// Bytes of a product's weights in one form: ic values of each of its blocks of four outputs.
size_t oneCopyBytes(int ic, int oc) {
  return static_cast<size_t>(ic) * static_cast<size_t>((oc + 3) / 4) * 4 * sizeof(float);
}

// A fused block holds one copy of each product's weights, the one the block runs: neither the
// projection nor the expansion keeps its packed weights, nor a copy for a plan of its own that
// does not run (each would double or treble what the two products hold), and the block keeps the
// separate steps' bits on every run. Expansions shallow and deep (which apart run on the packed
// panels), projections to few and to many channels, odd counts of blocks.
TEST(ResidualBlockSession, AFusedBlockHoldsOneCopyOfEachProductsWeights) {
  if (levelVectorKernels().fewChannelConvolution == nullptr ||
      processorKernelLevel() < KernelLevel::kAvx2Fma) {
    GTEST_SKIP() << "the steps run apart at this level";
  }
  const Case cases[] = {
      {"3x3, 56 x 56, 16 to 96 to 16, plus the input", 16, 96, 16, 56, 56, 3, 1, 1, true, false},
      {"3x3, 57 x 43, 13 to 38 to 7", 13, 38, 7, 57, 43, 3, 1, 1, false, false},
      {"3x3, 28 x 28, 40 to 240 to 40", 40, 240, 40, 28, 28, 3, 1, 1, false, false},
      {"3x3, 30 x 30, 20 to 96 to 64", 20, 96, 64, 30, 30, 3, 1, 1, false, false},
  };
  for (const Case& c : cases) {
    for (const int threads : {2, 4}) {
      SCOPED_TRACE(testing::Message() << c.name << ", " << threads << " threads");
      expectTheSeparateStepsBits(c, threads, true);
      NetSession net(blockNet(c, false), threads);
      ASSERT_TRUE(net.ready());
      int blocks = 0;
      for (const auto& execution : net.session()->pipelines()[0]->executions()) {
        const auto* product = dynamic_cast<const PointwiseConvolutionExecution*>(execution.get());
        if (product == nullptr || !product->fusedBlock()) continue;
        ++blocks;
        EXPECT_EQ(product->heldWeightBytes(), oneCopyBytes(c.expanded, c.outputs));
        ASSERT_NE(product->blockExpansion(), nullptr);
        EXPECT_EQ(product->blockExpansion()->heldWeightBytes(),
                  oneCopyBytes(c.channels, c.expanded));
      }
      EXPECT_EQ(blocks, 1);
    }
  }
}

// How many of the session's executions are a 1x1 product.
int productsRun(const Session* session) {
  int count = 0;
  for (const auto& execution : session->pipelines()[0]->executions()) {
    count += dynamic_cast<const PointwiseConvolutionExecution*>(execution.get()) != nullptr;
  }
  return count;
}

// A depthwise input of 3 MB or more (64 channels of 112 x 112) is offered to the block first;
// where the block runs apart (one thread, or a level without fused multiply-add) the depthwise
// step still takes its own expansion, so that one product is left either way, with the separate
// steps' bits. The bands are computed by the direct 1x1 kernel: a level without it runs the
// three steps apart.
TEST(ResidualBlockSession, ALargeDepthwiseInputGoesToTheBlockOrElseToTheDepthwiseStep) {
  const Case c = {
      "3x3 at stride 2, 112 x 112, 16 to 64 to 24", 16, 64, 24, 112, 112, 3, 2, 1, false, false};
  const bool direct = levelVectorKernels().fewChannelConvolution != nullptr;
  for (const int threads : {1, 2, 4}) {
    SCOPED_TRACE(testing::Message() << threads << " threads");
    NetSession net(blockNet(c, false), threads);
    ASSERT_TRUE(net.ready());
    EXPECT_EQ(productsRun(net.session()), direct ? 1 : 2);
  }
}

// The output does not depend on the thread count, nor on whether a thread's runs follow each
// other (keeping the expanded rows the next shares) or were taken from another's share: 5x5 and
// 3x3 windows at stride 1, whose runs share rows above and below, and 5x5 at stride 2, whose
// runs' windows overlap by three expanded rows; planes of two runs a thread and of one.
TEST(ResidualBlockSession, EveryThreadCountGivesTheSameValues) {
  const Case cases[] = {
      {"5x5, 45 x 39, 20 to 84 to 20, plus the input", 20, 84, 20, 45, 39, 5, 1, 2, true, false},
      {"3x3, 56 x 56, 24 to 144 to 24, plus the input", 24, 144, 24, 56, 56, 3, 1, 1, true, false},
      {"5x5 at stride 2, 56 x 56, 24 to 144 to 40", 24, 144, 40, 56, 56, 5, 2, 2, false, false},
      {"3x3 at stride 2, 112 x 112, 16 to 64 to 24", 16, 64, 24, 112, 112, 3, 2, 1, false, false},
  };
  for (const Case& c : cases) {
    NetSession one(blockNet(c, false), 1);
    ASSERT_TRUE(one.ready());
    const std::vector<float> expected = one.runSeeded("in", "out", 3);
    ASSERT_FALSE(expected.empty());
    for (const int threads : {2, 3, 4, 5}) {
      SCOPED_TRACE(testing::Message() << c.name << ", " << threads << " threads");
      NetSession net(blockNet(c, false), threads);
      ASSERT_TRUE(net.ready());
      const std::vector<float> got = net.runSeeded("in", "out", 3);
      ASSERT_EQ(got.size(), expected.size());
      EXPECT_EQ(std::memcmp(got.data(), expected.data(), got.size() * sizeof(float)), 0);
    }
  }
}

}  // namespace
}  // namespace Tavro::test
