// A depthwise convolution after a 1x1 expansion of a large plane, through a real session: the
// pipeline gives the expansion to the depthwise step, which computes the expanded rows band by
// band in scratch of its own, and every output keeps the bits of the separate steps, which a net
// that also reads the expansion's result still runs.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "inference/tavro/backend/cpu/conv/pointwise_convolution.h"
#include "inference/tavro/compute/core_functions.h"
#include "inference/tavro/compute/levels/level_kernels.h"
#include "inference/tavro/core/tensor_utils.h"
#include "inference/tavro/interpreter/pipeline.h"
#include "inference/tavro/interpreter/session.h"
#include "inference/tavro/support/model_builder.h"
#include "inference/tavro/support/net_session.h"

namespace Tavro::test {
namespace {

constexpr int kInputs = 12;
constexpr int kExpanded = 38;  // not a whole number of channel blocks, an odd count of pairs

struct Case {
  const char* name;
  int height, width;
  int kernel, stride, pad, dilation;
  int inputs = kInputs, expanded = kExpanded;
};

// in -> 1x1 expansion (ReLU6) -> depthwise (ReLU6) = out. With `readExpansion` the expansion's
// result is an output too, and so stays a step of its own.
ModelBuilder expansionNet(const Case& c, bool readExpansion) {
  ConvolutionShape expand;
  expand.inputCount = c.inputs;
  expand.outputCount = c.expanded;
  expand.relu6 = true;
  ConvolutionShape depthwise =
      ConvolutionShape::squareDepthwise(c.expanded, c.kernel, c.stride, c.pad, c.dilation);
  depthwise.relu6 = true;
  ModelBuilder b;
  const int in = b.input("in", {1, c.inputs, c.height, c.width}, DataFormat_NC4HW4);
  const int expanded = b.convolution("expanded", in, expand, 70);
  b.markOutput(b.convolution("out", expanded, depthwise, 80));
  if (readExpansion) b.markOutput(expanded);
  return b;
}

std::vector<float> runNet(NetSession& net) {
  std::vector<float> out = net.runSeeded("in", "out", 9);
  EXPECT_FALSE(out.empty());
  return out;
}

// How many of the session's executions are a 1x1 product.
int productsRun(const Session* session) {
  int count = 0;
  for (const auto& execution : session->pipelines()[0]->executions()) {
    count += dynamic_cast<const PointwiseConvolutionExecution*>(execution.get()) != nullptr;
  }
  return count;
}

// The net of `c` gives, on two runs, the bits of the net that reads its expansion too, and so
// runs the two steps apart; `fuses` says whether the depthwise step takes the expansion over.
void expectTheSeparateStepsBits(const Case& c, int threads, bool fuses) {
  NetSession net(expansionNet(c, false), threads);
  NetSession separate(expansionNet(c, true), threads);
  ASSERT_TRUE(net.ready());
  ASSERT_TRUE(separate.ready());
  const std::vector<float> expected = runNet(separate);
  // The second run takes nothing left over from the first.
  for (int run = 0; run < 2; ++run) {
    const std::vector<float> got = runNet(net);
    ASSERT_EQ(got.size(), expected.size());
    EXPECT_EQ(std::memcmp(got.data(), expected.data(), got.size() * sizeof(float)), 0);
  }
  EXPECT_EQ(productsRun(net.session()), fuses ? 0 : 1);
  EXPECT_EQ(productsRun(separate.session()), 1);
}

TEST(FusedProducerSession, ADepthwiseStepComputesItsExpansionBandByBandWithTheSameValues) {
  // Each expansion is over the 3 MB from which the pipeline fuses. A narrow plane takes every
  // channel block in one group, a wide one cuts them into groups; the windows see one to five
  // rows, bands sharing some of them. The bands are computed by the direct 1x1 kernel: a level
  // without it runs the two steps apart, with the same bits.
  const bool fuses = levelVectorKernels().fewChannelConvolution != nullptr;
  const Case cases[] = {
      {"3x3 at stride 2", 161, 131, 3, 2, 1, 1},
      {"3x3 at stride 2, wide, unpadded", 37, 600, 3, 2, 0, 1},
      {"5x5", 40, 560, 5, 1, 2, 1},
      {"3x3 dilated by 2 at stride 3", 151, 139, 3, 3, 2, 2},
  };
  for (const Case& c : cases) {
    for (const int threads : {1, 3, 4}) {
      SCOPED_TRACE(testing::Message() << c.name << ", " << threads << " threads");
      expectTheSeparateStepsBits(c, threads, fuses);
    }
  }
}

// The output does not depend on the thread count, nor on which thread took which rows of which
// channel group: planes cut into several groups of channel blocks and into several segments of
// rows, on every thread count from one to five.
TEST(FusedProducerSession, EveryThreadCountGivesTheSameValues) {
  const Case cases[] = {
      {"3x3 at stride 2", 161, 131, 3, 2, 1, 1},
      {"3x3 at stride 2, wide, unpadded", 37, 600, 3, 2, 0, 1},
  };
  for (const Case& c : cases) {
    NetSession one(expansionNet(c, false), 1);
    ASSERT_TRUE(one.ready());
    const std::vector<float> expected = runNet(one);
    for (const int threads : {2, 3, 4, 5}) {
      SCOPED_TRACE(testing::Message() << c.name << ", " << threads << " threads");
      NetSession net(expansionNet(c, false), threads);
      ASSERT_TRUE(net.ready());
      const std::vector<float> got = runNet(net);
      ASSERT_EQ(got.size(), expected.size());
      EXPECT_EQ(std::memcmp(got.data(), expected.data(), got.size() * sizeof(float)), 0);
    }
  }
}

// A small output plane whose expansion is deep (more input channels than the direct kernel takes
// apart): on several threads at the levels with fused multiply-add each task takes whole channel
// groups over the whole plane, computing its expanded channels itself (the 3x3 stride-1 windows
// through their transformed rows, the others' border through the copy with zeros where they are
// wide for the plane), at stride 2 from an input plane four times larger; on one thread, at the
// other levels and where the output plane is larger, the steps run apart. Every thread count from
// one to five gives the bits of the steps apart on one thread. The expanded channels are no whole
// number of blocks; the group sizes leave a short last group on some thread counts.
TEST(FusedProducerSession, ASmallPlaneTakesItsDeepExpansionInWholeChannelGroups) {
  const bool level = levelVectorKernels().fewChannelConvolution != nullptr &&
                     processorKernelLevel() >= KernelLevel::kAvx2Fma;
  struct Small {
    Case c;
    bool fused;  // on several threads, at the levels that fuse
  };
  const Small cases[] = {
      {{"5x5 at 14 x 14", 14, 14, 5, 1, 2, 1, 40, 150}, true},
      {{"5x5 at 7 x 7", 7, 7, 5, 1, 2, 1, 48, 290}, true},
      {{"7x7 at 13 x 15", 13, 15, 7, 1, 3, 1, 36, 102}, true},
      {{"5x5 at 14 x 14, unpadded", 14, 14, 5, 1, 0, 1, 40, 66}, true},
      {{"5x5 dilated by 2 at 9 x 9", 9, 9, 5, 1, 4, 2, 40, 54}, true},
      {{"3x3 at 14 x 14", 14, 14, 3, 1, 1, 1, 40, 150}, true},
      {{"3x3 at 7 x 7, unpadded", 7, 7, 3, 1, 0, 1, 48, 290}, true},
      {{"3x3 at 2 x 98", 2, 98, 3, 1, 1, 1, 36, 102}, true},
      {{"5x5 at stride 2", 14, 14, 5, 2, 2, 1, 40, 150}, true},
      {{"3x3 at stride 2 from 28 x 28", 28, 28, 3, 2, 1, 1, 40, 150}, true},
      // The last windows reach two rows and columns past the input, which the blocks taken
      // together over the held rows read as zeros.
      {{"5x5 at stride 2 from 27 x 27, to 14 x 14", 27, 27, 5, 2, 2, 1, 40, 150}, true},
      {{"5x5 at stride 2 from 29 x 28, to 15 x 14", 29, 28, 5, 2, 2, 1, 40, 150}, false},
      {{"5x5 at 15 x 14", 15, 14, 5, 1, 2, 1, 40, 150}, false},
  };
  for (const Small& small : cases) {
    const Case& c = small.c;
    NetSession one(expansionNet(c, true), 1);
    ASSERT_TRUE(one.ready());
    const std::vector<float> expected = runNet(one);
    for (const int threads : {1, 2, 3, 4, 5}) {
      SCOPED_TRACE(testing::Message() << c.name << ", " << threads << " threads");
      NetSession net(expansionNet(c, false), threads);
      ASSERT_TRUE(net.ready());
      for (int run = 0; run < 2; ++run) {
        const std::vector<float> got = runNet(net);
        ASSERT_EQ(got.size(), expected.size());
        EXPECT_EQ(std::memcmp(got.data(), expected.data(), got.size() * sizeof(float)), 0);
      }
      const bool fuses = small.fused && level && threads > 1;
      EXPECT_EQ(productsRun(net.session()), fuses ? 0 : 1);
    }
  }
}

// Windows dilated by 40000 rows over as many rows of pads (a model's numbers, outside input): a
// band of eight output rows would hold 80001 expanded rows, scratch past what a tensor of the
// session may hold, so the two steps run apart and give the separate steps' bits.
TEST(FusedProducerSession, AStepWhoseBandsWouldHoldPastTheTensorLimitRunsApart) {
  const Case c = {"3x3 dilated by 40000", 161, 131, 3, 1, 40000, 40000};
  for (const int threads : {1, 3}) {
    SCOPED_TRACE(testing::Message() << threads << " threads");
    expectTheSeparateStepsBits(c, threads, false);
  }
}

}  // namespace
}  // namespace Tavro::test
