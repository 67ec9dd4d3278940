// Residual sums after convolutions, with and without the ReLU or ReLU6 that follows them, and
// hard-swish steps after convolutions and depthwise convolutions, through a real session: the
// pipeline gives each sum or hard-swish to its convolution (a 1x1 product applies it tile by tile,
// a depthwise convolution band by band, a 3x3 convolution after writing), and the values stay
// those of the separate steps, which a net whose convolution results are also read by the caller
// still runs.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "inference/tavro/backend/cpu/fused_sum_execution.h"
#include "inference/tavro/core/tensor_utils.h"
#include "inference/tavro/interpreter/pipeline.h"
#include "inference/tavro/interpreter/session.h"
#include "inference/tavro/support/model_builder.h"
#include "inference/tavro/support/net_session.h"

namespace Tavro::test {
namespace {

constexpr int kBinaryAdd = 0;
constexpr int kUnaryHardSwish = 31;
// Not a whole number of channel blocks: a short reduction, and a deep one to few channels, which
// the 1x1 products run straight on their input on every thread count at the levels with fused
// multiply-add.
constexpr int kChannelCounts[] = {10, 38};

// in -> a (1x1, ReLU) -> b (1x1) ; a + b -> leaky ReLU -> c (3x3) ; c + that -> ReLU6 -> d (1x1) ;
// the ReLU6's output + d is the output, each step of `channels` channels. With `readResults`, b, c
// and d are outputs too.
ModelBuilder residualNet(bool readResults, int channels) {
  ConvolutionShape pointwise;
  pointwise.inputCount = pointwise.outputCount = channels;
  ConvolutionShape first = pointwise;
  first.inputCount = 6;
  first.relu = true;
  ConvolutionShape wide = pointwise;
  wide.kernelX = wide.kernelY = 3;
  wide.padX = wide.padY = 1;
  ModelBuilder b;
  const int in = b.input("in", {1, 6, 9, 21}, DataFormat_NC4HW4);
  const int a = b.convolution("a", in, first, 10);
  const int bOut = b.convolution("b", a, pointwise, 20);
  const int relu = b.relu("relu", b.binary("sum1", kBinaryAdd, a, bOut), 0.25f);
  const int cOut = b.convolution("c", relu, wide, 30);
  const int relu6 = b.relu6("relu6", b.binary("sum2", kBinaryAdd, cOut, relu), -0.5f, 0.75f);
  const int dOut = b.convolution("d", relu6, pointwise, 40);
  b.markOutput(b.binary("out", kBinaryAdd, relu6, dOut));
  if (readResults) {
    for (const int result : {bOut, cOut, dOut}) b.markOutput(result);
  }
  return b;
}

// in -> a (1x1, ReLU) -> b (1x1, or 3x3 with `wide`, to twice the channels); a padded with zero
// channels + b -> ReLU is the output. With `readResults`, b is an output too.
ModelBuilder channelPadNet(bool readResults, bool wide) {
  ConvolutionShape first;
  first.inputCount = 6;
  first.outputCount = 8;
  first.relu = true;
  ConvolutionShape wider;
  wider.inputCount = 8;
  wider.outputCount = 16;
  if (wide) wider.kernelX = wider.kernelY = 3, wider.padX = wider.padY = 1;
  ModelBuilder b;
  const int in = b.input("in", {1, 6, 9, 21}, DataFormat_NC4HW4);
  const int a = b.convolution("a", in, first, 50);
  const int bOut = b.convolution("b", a, wider, 60);
  const int pads = b.constantInt("pads", {8}, {0, 0, 0, 8, 0, 0, 0, 0});
  const int padded = b.op1(OpType_Padding, "padded", {a, pads});
  b.markOutput(b.relu("out", b.binary("sum", kBinaryAdd, padded, bOut)));
  if (readResults) b.markOutput(bOut);
  return b;
}

// A 7 x 7 plane: in (48 channels) -> a (1x1 to `first` channels, ReLU) -> b (1x1 to 200) ; a,
// padded with zero channels to 200 where it has fewer, + b -> ReLU6 is the output. On several
// threads b runs straight on its input in shares of its output blocks at the levels with fused
// multiply-add, the sum's addend covering all of them or only the first shares and part of one.
// With `readResults`, b is an output too.
ModelBuilder smallPlaneSumNet(bool readResults, int first) {
  constexpr int kWide = 200;
  ConvolutionShape expand;
  expand.inputCount = 48;
  expand.outputCount = first;
  expand.relu = true;
  ConvolutionShape project;
  project.inputCount = first;
  project.outputCount = kWide;
  ModelBuilder b;
  const int in = b.input("in", {1, 48, 7, 7}, DataFormat_NC4HW4);
  int a = b.convolution("a", in, expand, 110);
  const int bOut = b.convolution("b", a, project, 120);
  if (first < kWide) {
    const int pads = b.constantInt("pads", {8}, {0, 0, 0, kWide - first, 0, 0, 0, 0});
    a = b.op1(OpType_Padding, "padded", {a, pads});
  }
  b.markOutput(b.relu6("out", b.binary("sum", kBinaryAdd, a, bOut), -0.5f, 0.75f));
  if (readResults) b.markOutput(bOut);
  return b;
}

// in -> a (1x1 to `channels`) -> hard-swish -> b (3x3) -> hard-swish -> c (1x1 to 6) -> hard-swish,
// the output. With `readResults`, a, b and c are outputs too.
ModelBuilder hardSwishNet(bool readResults, int channels) {
  ConvolutionShape first;
  first.inputCount = 6;
  first.outputCount = channels;
  ConvolutionShape wide;
  wide.inputCount = wide.outputCount = channels;
  wide.kernelX = wide.kernelY = 3;
  wide.padX = wide.padY = 1;
  ConvolutionShape last;
  last.inputCount = channels;
  last.outputCount = 6;
  ModelBuilder b;
  const int in = b.input("in", {1, 6, 9, 21}, DataFormat_NC4HW4);
  const int a = b.convolution("a", in, first, 70);
  const int bOut = b.convolution("b", b.unary("swish1", kUnaryHardSwish, a), wide, 80);
  const int cOut = b.convolution("c", b.unary("swish2", kUnaryHardSwish, bOut), last, 90);
  b.markOutput(b.unary("out", kUnaryHardSwish, cOut));
  if (readResults) {
    for (const int result : {a, bOut, cOut}) b.markOutput(result);
  }
  return b;
}

// in (`channels` channels, 34 x 30) -> a (depthwise 3x3) -> hard-swish -> b (depthwise 3x3,
// stride 2) -> hard-swish -> c (depthwise 5x5) -> hard-swish, the output: the 3x3 execution on
// transformed weights, and the general one with its border pixel by pixel (b) and through a copy
// widened with zeros (c, whose border is most of its plane). With `readResults`, a, b and c are
// outputs too.
ModelBuilder depthwiseHardSwishNet(bool readResults, int channels) {
  ConvolutionShape first = ConvolutionShape::squareDepthwise(channels, 3, 1, 1, 1);
  ConvolutionShape halving = ConvolutionShape::squareDepthwise(channels, 3, 2, 1, 1);
  ConvolutionShape wide = ConvolutionShape::squareDepthwise(channels, 5, 1, 2, 1);
  // Results past -3 and 3 too, where the hard-swish gives zero and its input.
  for (ConvolutionShape* shape : {&first, &halving, &wide}) shape->valueRange = 1.5f;
  ModelBuilder b;
  const int in = b.input("in", {1, channels, 34, 30}, DataFormat_NC4HW4);
  const int a = b.convolution("a", in, first, 100);
  const int bOut = b.convolution("b", b.unary("swish1", kUnaryHardSwish, a), halving, 110);
  const int cOut = b.convolution("c", b.unary("swish2", kUnaryHardSwish, bOut), wide, 120);
  b.markOutput(b.unary("out", kUnaryHardSwish, cOut));
  if (readResults) {
    for (const int result : {a, bOut, cOut}) b.markOutput(result);
  }
  return b;
}

constexpr int kBinaryMultiply = 2;

// in -> a (1x1 to `channels`) and b (3x3 to `channels`); a times a gate of one value a channel
// (on the right, or with `gateFirst` on the left), plus b
// (after the product, or with `addendFirst` before it) -> ReLU6 is the output; b is an output
// too, so that only the product can take the sum. With `readResults`, the product is an output
// too.
ModelBuilder gateNet(bool readResults, int channels, bool gateFirst, bool addendFirst) {
  ConvolutionShape pointwise;
  pointwise.inputCount = 6;
  pointwise.outputCount = channels;
  ConvolutionShape wide = pointwise;
  wide.kernelX = wide.kernelY = 3;
  wide.padX = wide.padY = 1;
  ModelBuilder b;
  const int in = b.input("in", {1, 6, 9, 21}, DataFormat_NC4HW4);
  int a = b.convolution("a", in, pointwise, 130);
  int bOut = b.convolution("b", in, wide, 140);
  // Planar tensors, as a converted network's: the gate stays one value a channel, which the
  // product repeats over each plane.
  const auto planar = [&](OpType type, const std::string& name, std::vector<int> inputs,
                          OpParameterUnion param) {
    return b.op(type, name, std::move(inputs), std::move(param), 1, DataFormat_NCHW).front();
  };
  const auto binary = [&](const std::string& name, int operation, int x, int y) {
    BinaryOpT param;
    param.opType = operation;
    OpParameterUnion value;
    value.Set(std::move(param));
    return planar(OpType_BinaryOp, name, {x, y}, std::move(value));
  };
  std::vector<float> weights;
  for (int c = 0; c < channels; ++c) weights.push_back(0.75f - 0.0625f * static_cast<float>(c));
  const int gate = b.constant("gate", {1, channels, 1, 1}, weights, DataFormat_NCHW);
  const auto planarView = [&](const std::string& name, int x) {
    TensorConvertParamT convert;
    convert.dest = DataFormat_NCHW;
    OpParameterUnion value;
    value.Set(std::move(convert));
    return planar(OpType_ConvertTensor, name, {x}, std::move(value));
  };
  a = planarView("a_planar", a);
  bOut = planarView("b_planar", bOut);
  const int gated = gateFirst ? binary("gated", kBinaryMultiply, gate, a)
                              : binary("gated", kBinaryMultiply, a, gate);
  const int sum =
      addendFirst ? binary("sum", kBinaryAdd, bOut, gated) : binary("sum", kBinaryAdd, gated, bOut);
  b.markOutput(b.relu6("out", sum, -0.25f, 0.5f));
  b.markOutput(bOut);
  if (readResults) b.markOutput(gated);
  return b;
}

// in (`channels` channels, 34 x 30) -> a (1x1) -> b (depthwise 3x3) ; a + b -> c (depthwise 5x5,
// through the general execution) ; that sum + c -> ReLU6 is the output: each depthwise result
// plus its own input. With `readResults`, b and c are outputs too.
ModelBuilder depthwiseResidualNet(bool readResults, int channels) {
  ConvolutionShape pointwise;
  pointwise.inputCount = pointwise.outputCount = channels;
  ConvolutionShape narrow = ConvolutionShape::squareDepthwise(channels, 3, 1, 1, 1);
  ConvolutionShape wide = ConvolutionShape::squareDepthwise(channels, 5, 1, 2, 1);
  ModelBuilder b;
  const int in = b.input("in", {1, channels, 34, 30}, DataFormat_NC4HW4);
  const int a = b.convolution("a", in, pointwise, 150);
  const int bOut = b.convolution("b", a, narrow, 160);
  const int sum = b.binary("sum1", kBinaryAdd, a, bOut);
  const int cOut = b.convolution("c", sum, wide, 170);
  b.markOutput(b.relu6("out", b.binary("sum2", kBinaryAdd, cOut, sum), -0.5f, 0.75f));
  if (readResults) {
    for (const int result : {bOut, cOut}) b.markOutput(result);
  }
  return b;
}

int countOf(const Session* session, int type) {
  int count = 0;
  for (const Command& command : session->pipelines()[0]->commands().command) {
    count += command.op->type() == type;
  }
  return count;
}

std::vector<float> runNet(NetSession& net, int batch, int channels = 6, int height = 9,
                          int width = 21) {
  Interpreter* interpreter = net.interpreter();
  Session* session = net.session();
  interpreter->resizeTensor(interpreter->getSessionInput(session, "in"), batch, channels, height,
                            width);
  interpreter->resizeSession(session);
  std::vector<float> out = net.runSeeded("in", "out", 5);
  EXPECT_FALSE(out.empty());
  return out;
}

// The fused net gives the separate one's values, bit for bit.
void ExpectTheSameBits(NetSession& fused, NetSession& separate, int batch, int channels = 6,
                       int height = 9, int width = 21) {
  const std::vector<float> expected = runNet(separate, batch, channels, height, width);
  const std::vector<float> got = runNet(fused, batch, channels, height, width);
  ASSERT_EQ(got.size(), expected.size());
  EXPECT_EQ(std::memcmp(got.data(), expected.data(), got.size() * sizeof(float)), 0);
}

TEST(FusedSumSession, ConvolutionsTakeTheirSumsWithTheSameValues) {
  for (const auto& [threads, channels] : {std::pair{1, kChannelCounts[0]},
                                          {3, kChannelCounts[0]},
                                          {1, kChannelCounts[1]},
                                          {3, kChannelCounts[1]}}) {
    SCOPED_TRACE(testing::Message() << threads << " threads, " << channels << " channels");
    NetSession fused(residualNet(false, channels), threads);
    NetSession separate(residualNet(true, channels), threads);
    ASSERT_TRUE(fused.ready());
    ASSERT_TRUE(separate.ready());
    for (const int batch : {1, 2}) {
      SCOPED_TRACE(testing::Message() << "batch " << batch);
      ExpectTheSameBits(fused, separate, batch);
      // The sums and activations are gone; the separate net keeps them.
      for (const int type : {OpType_BinaryOp, OpType_ReLU, OpType_ReLU6}) {
        EXPECT_EQ(countOf(fused.session(), type), 0) << type;
      }
      EXPECT_EQ(countOf(fused.session(), OpType_Convolution), 4);
      EXPECT_EQ(countOf(separate.session(), OpType_BinaryOp), 3);
      EXPECT_EQ(countOf(separate.session(), OpType_ReLU6), 1);
    }
  }
}

// A sum with a channel-padded operand reads the operand unpadded, the convolution adding zeros past
// its channels, and the pad is never written.
TEST(FusedSumSession, AChannelPaddedOperandIsReadUnpadded) {
  for (const int threads : {1, 3}) {
    for (const bool wide : {false, true}) {
      SCOPED_TRACE(testing::Message() << threads << " threads" << (wide ? ", 3x3" : ", 1x1"));
      NetSession fused(channelPadNet(false, wide), threads);
      NetSession separate(channelPadNet(true, wide), threads);
      ASSERT_TRUE(fused.ready());
      ASSERT_TRUE(separate.ready());
      ExpectTheSameBits(fused, separate, 1);
      for (const int type : {OpType_BinaryOp, OpType_ReLU, OpType_Raster}) {
        EXPECT_EQ(countOf(fused.session(), type), 0) << type;
      }
      EXPECT_EQ(countOf(separate.session(), OpType_BinaryOp), 1);
      EXPECT_EQ(countOf(separate.session(), OpType_Raster), 1);
    }
  }
}

// A product of a small plane that takes its sum gives the separate steps' bits on every thread
// count, its addend of all its output channels or of only the first 64 of 200, and each thread
// count the bits of one thread.
TEST(FusedSumSession, ASmallPlanesProductSharedByOutputBlocksTakesItsSum) {
  for (const int first : {200, 64}) {
    std::vector<float> oneThread;
    for (const int threads : {1, 3, 4}) {
      SCOPED_TRACE(testing::Message() << threads << " threads, " << first << " channels first");
      NetSession fused(smallPlaneSumNet(false, first), threads);
      NetSession separate(smallPlaneSumNet(true, first), threads);
      ASSERT_TRUE(fused.ready());
      ASSERT_TRUE(separate.ready());
      ExpectTheSameBits(fused, separate, 1, 48, 7, 7);
      EXPECT_EQ(countOf(fused.session(), OpType_BinaryOp), 0);
      EXPECT_EQ(countOf(fused.session(), OpType_ReLU6), 0);
      const std::vector<float> got = runNet(fused, 1, 48, 7, 7);
      if (threads == 1) {
        oneThread = got;
        continue;
      }
      ASSERT_EQ(got.size(), oneThread.size());
      EXPECT_EQ(std::memcmp(got.data(), oneThread.data(), got.size() * sizeof(float)), 0);
    }
  }
}

// A hard-swish step that alone reads a convolution's result is applied by the convolution as it
// writes (the 1x1 products on their tiles, on the thread that wrote each), so the step and its pass
// over the whole result are gone, on every thread count and on the 1x1 products' direct and
// planned runs, and each value is the step's own.
TEST(FusedSumSession, ConvolutionsTakeTheHardSwishAfterThemWithTheSameValues) {
  for (const int threads : {1, 3}) {
    for (const int channels : kChannelCounts) {
      SCOPED_TRACE(testing::Message() << threads << " threads, " << channels << " channels");
      NetSession fused(hardSwishNet(false, channels), threads);
      NetSession separate(hardSwishNet(true, channels), threads);
      ASSERT_TRUE(fused.ready());
      ASSERT_TRUE(separate.ready());
      for (const int batch : {1, 2}) {
        SCOPED_TRACE(testing::Message() << "batch " << batch);
        ExpectTheSameBits(fused, separate, batch);
        EXPECT_EQ(countOf(fused.session(), OpType_UnaryOp), 0);
        EXPECT_EQ(countOf(fused.session(), OpType_Convolution), 3);
        EXPECT_EQ(countOf(separate.session(), OpType_UnaryOp), 3);
      }
    }
  }
}

// A hard-swish step after a depthwise convolution is applied by it to each band of rows as the
// task that wrote the band finishes it (no pass of its own after the convolution), on each of
// the depthwise executions, on large planes and small ones, and each value is the step's own.
TEST(FusedSumSession, DepthwiseConvolutionsTakeTheHardSwishAfterThemWithTheSameValues) {
  for (const int threads : {1, 3}) {
    for (const int channels : kChannelCounts) {
      SCOPED_TRACE(testing::Message() << threads << " threads, " << channels << " channels");
      NetSession fused(depthwiseHardSwishNet(false, channels), threads);
      NetSession separate(depthwiseHardSwishNet(true, channels), threads);
      ASSERT_TRUE(fused.ready());
      ASSERT_TRUE(separate.ready());
      for (const int batch : {1, 2}) {
        SCOPED_TRACE(testing::Message() << "batch " << batch);
        ExpectTheSameBits(fused, separate, batch, channels, 34, 30);
        // A small plane, whose 3x3 and 5x5 steps run whole planes through their own kernel.
        ExpectTheSameBits(fused, separate, batch, channels, 7, 9);
        EXPECT_EQ(countOf(fused.session(), OpType_UnaryOp), 0);
        EXPECT_EQ(countOf(fused.session(), OpType_ConvolutionDepthwise), 3);
        EXPECT_EQ(countOf(separate.session(), OpType_UnaryOp), 3);
        for (const auto& execution : fused.session()->pipelines()[0]->executions()) {
          EXPECT_EQ(dynamic_cast<const FusedSumExecution*>(execution.get()), nullptr);
        }
      }
    }
  }
}

// A residual sum after a product by a per-channel gate is added by the product to each run of
// values it has just written, with the ReLU6 after it (no pass of their own over the product's
// result), whichever operand order either step takes, on every thread count, and each value is
// the separate steps' own. (The gate is of one image: it holds one value a channel of a batch of
// one only.)
TEST(FusedSumSession, GateProductsTakeTheSumAfterThemWithTheSameValues) {
  for (const int threads : {1, 3}) {
    for (const int channels : kChannelCounts) {
      for (const auto& [gateFirst, addendFirst] : {std::pair{false, false}, {true, true}}) {
        SCOPED_TRACE(testing::Message() << threads << " threads, " << channels << " channels"
                                        << (gateFirst ? ", operands turned" : ""));
        NetSession fused(gateNet(false, channels, gateFirst, addendFirst), threads);
        NetSession separate(gateNet(true, channels, gateFirst, addendFirst), threads);
        ASSERT_TRUE(fused.ready());
        ASSERT_TRUE(separate.ready());
        ExpectTheSameBits(fused, separate, 1);
        EXPECT_EQ(countOf(fused.session(), OpType_BinaryOp), 1);
        EXPECT_EQ(countOf(fused.session(), OpType_ReLU6), 0);
        EXPECT_EQ(countOf(separate.session(), OpType_BinaryOp), 2);
        for (const auto& execution : fused.session()->pipelines()[0]->executions()) {
          EXPECT_EQ(dynamic_cast<const FusedSumExecution*>(execution.get()), nullptr);
        }
      }
    }
  }
}

// A residual sum of a depthwise convolution's result and its own input, with the ReLU6 after it,
// is the convolution's: the 3x3 execution adds it to each band of rows as the task that wrote the
// band finishes it (no step of its own), the general one in a pass after writing; on every thread
// count and batch, on large planes and small ones, each value is the separate steps' own.
TEST(FusedSumSession, DepthwiseConvolutionsTakeTheirSumsWithTheSameValues) {
  for (const int threads : {1, 3}) {
    for (const int channels : kChannelCounts) {
      SCOPED_TRACE(testing::Message() << threads << " threads, " << channels << " channels");
      NetSession fused(depthwiseResidualNet(false, channels), threads);
      NetSession separate(depthwiseResidualNet(true, channels), threads);
      ASSERT_TRUE(fused.ready());
      ASSERT_TRUE(separate.ready());
      for (const int batch : {1, 2}) {
        SCOPED_TRACE(testing::Message() << "batch " << batch);
        ExpectTheSameBits(fused, separate, batch, channels, 34, 30);
        // A small plane, whose 3x3 and 5x5 steps run whole planes through their own kernel.
        ExpectTheSameBits(fused, separate, batch, channels, 7, 9);
        EXPECT_EQ(countOf(fused.session(), OpType_BinaryOp), 0);
        EXPECT_EQ(countOf(fused.session(), OpType_ReLU6), 0);
        EXPECT_EQ(countOf(separate.session(), OpType_BinaryOp), 2);
        int wrapped = 0;
        for (const auto& execution : fused.session()->pipelines()[0]->executions()) {
          wrapped += dynamic_cast<const FusedSumExecution*>(execution.get()) != nullptr;
        }
        EXPECT_EQ(wrapped, 1);  // the 5x5 one
      }
    }
  }
}

}  // namespace
}  // namespace Tavro::test
