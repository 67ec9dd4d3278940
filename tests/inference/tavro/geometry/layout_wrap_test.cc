// Image operators wrapped in NC4HW4 temporaries, and the sampling that Interp and Resize get.
#include <algorithm>
#include <cmath>
#include <functional>
#include <map>

#include "inference/tavro/geometry/geometry_test_support.h"
#include "inference/tavro/geometry/geometry_views.h"

namespace Tavro::test {
namespace {

// Decomposes image operators on planar tensors and checks how the commands are wired as well as
// the values they give. The pooling tests find commands by op pointer and compare tensor pointers
// to tell whether a packed result was shared or copied. Where the context is lazy, the final
// output has to be materialised before the run, or nothing would fill it. The sampling test runs
// no commands; it reads the parameters of the first Interp operator in the list, which this
// function returns, or null when there is none.
const Interp* interpOf(const Decomposition& run) {
  for (const Command& command : run.commands.command) {
    if (command.op->type() == OpType_Interp) return command.op->main_as_Interp();
  }
  return nullptr;
}

// A 2 x 2 maximum with stride 2.
OpBuffer maxPool2x2() {
  // Pads and pool type stay at their defaults, which the tests below rely on to mean no padding
  // and a maximum.
  PoolT param;
  param.kernelX = param.kernelY = 2;
  param.strideX = param.strideY = 2;
  return makeOp(OpType_Pooling, param);
}

// A 2 x 2 maximum with stride 2 on NCHW and NHWC inputs of 3 and 9 channels, spare lanes set.
TEST(LayoutWrapGeometry, PoolingRunsOnPackedTemporaries) {
  CpuFixture cpu(2);
  const OpBuffer pool = maxPool2x2();
  for (const DataFormat format : {DataFormat_NCHW, DataFormat_NHWC}) {
    // With 3 channels one lane of the single block is spare; with 9, three lanes of the third
    // block are.
    for (const int channels : {3, 9}) {
      SCOPED_TRACE(testing::Message() << "format " << format << " channels " << channels);
      Decomposition run(cpu);
      const bool last = format == DataFormat_NHWC;
      const std::vector<int> in =
          last ? std::vector<int>{2, 4, 6, channels} : std::vector<int>{2, channels, 4, 6};
      const std::vector<int> out =
          last ? std::vector<int>{2, 2, 3, channels} : std::vector<int>{2, channels, 2, 3};
      auto input = countingTensor(in, format);
      auto output = shapedTensor(out, format);
      ASSERT_TRUE(run.decompose(pool.get(), {input.get()}, {output.get()}));
      // Points into the command list, so nothing may be appended to the list while it is in use;
      // run() just reads it.
      const Command* poolCommand = nullptr;
      for (const Command& command : run.commands.command) {
        // The pooling command keeps the caller's op, so its address tells it apart from the layout
        // conversions around it.
        if (command.op == pool.get()) poolCommand = &command;
      }
      ASSERT_NE(poolCommand, nullptr);
      // The caller's tensors are planar, so a packed format here means the operator was given
      // temporaries.
      EXPECT_EQ(TensorUtils::getDescription(poolCommand->inputs[0])->format, DataFormat_NC4HW4);
      EXPECT_EQ(TensorUtils::getDescription(poolCommand->outputs[0])->format, DataFormat_NC4HW4);
      ASSERT_EQ(run.run(), kNoError);
      // Takes the height and width as arguments to serve input and output alike. The last element
      // of an input with 3 channels shows both forms: ((4 + 3) * 6 + 5) * 3 + 2 and ((3 + 2) * 4 +
      // 3) * 6 + 5 are both 143.
      auto at = [&](int n, int c, int y, int x, int h, int w) {
        return last ? ((n * h + y) * w + x) * channels + c : ((n * channels + c) * h + y) * w + x;
      };
      for (int n = 0; n < 2; ++n) {
        for (int c = 0; c < channels; ++c) {
          for (int y = 0; y < 2; ++y) {
            for (int x = 0; x < 3; ++x) {
              float best = -1e30f;
              for (int dy = 0; dy < 2; ++dy) {
                for (int dx = 0; dx < 2; ++dx) {
                  // The index doubles as the value, because each input element holds its own
                  // logical index.
                  best = std::max(best, static_cast<float>(at(n, c, 2 * y + dy, 2 * x + dx, 4, 6)));
                }
              }
              ASSERT_EQ(output->host<float>()[at(n, c, y, x, 2, 3)], best)
                  << n << " " << c << " " << y << " " << x;
            }
          }
        }
      }
    }
  }
  // An input already packed runs the op on its own tensors.
  Decomposition run(cpu);
  auto input = countingTensor({1, 4, 4, 4}, DataFormat_NC4HW4);
  auto output = shapedTensor({1, 4, 2, 2}, DataFormat_NC4HW4);
  CommandBuffer buffer;
  // Calls the computer directly to see what it emits by itself: one command on the caller's own
  // tensors and no extra ones.
  ASSERT_TRUE(GeometryComputer::search(OpType_Pooling, 2)
                  ->compute(pool.get(), {input.get()}, {output.get()}, run.context, buffer));
  ASSERT_EQ(buffer.command.size(), 1u);
  EXPECT_EQ(buffer.command[0].inputs[0], input.get());
  EXPECT_EQ(buffer.command[0].outputs[0], output.get());
  EXPECT_TRUE(buffer.extras.empty());
}

// Two poolings on planar tensors: the second reads the first's packed result in place, with no copy
// between them, and still gives the maximum over 4 x 4 windows.
TEST(LayoutWrapGeometry, ChainedOpsShareThePackedTensor) {
  CpuFixture cpu(1);
  const OpBuffer first = maxPool2x2();
  const OpBuffer second = maxPool2x2();
  constexpr int kChannels = 6;
  // Lazy, as sessions decompose: a planar result is made only where something reads it.
  Decomposition run(cpu, ForwardType_CPU, true);
  auto input = countingTensor({1, kChannels, 8, 8}, DataFormat_NCHW);
  // Nothing reads this planar tensor apart from the second pooling, which should go to the packed
  // result behind it.
  auto middle = shapedTensor({1, kChannels, 4, 4}, DataFormat_NCHW);
  auto output = shapedTensor({1, kChannels, 2, 2}, DataFormat_NCHW);
  ASSERT_TRUE(run.decompose(first.get(), {input.get()}, {middle.get()}));
  ASSERT_TRUE(run.decompose(second.get(), {middle.get()}, {output.get()}));
  // Asks for the final output alone, so a planar `middle` would be made just if the second pooling
  // needed one.
  run.context.materializeRecursive(output.get(), run.commands);
  const Command* firstCommand = nullptr;
  const Command* secondCommand = nullptr;
  // The pointers are taken after materializeRecursive, which may append commands and so move the
  // list's elements.
  for (const Command& command : run.commands.command) {
    if (command.op == first.get()) firstCommand = &command;
    if (command.op == second.get()) secondCommand = &command;
  }
  ASSERT_NE(firstCommand, nullptr);
  ASSERT_NE(secondCommand, nullptr);
  EXPECT_EQ(secondCommand->inputs[0], firstCommand->outputs[0]);
  // Both point into the same list, so a distance of 1 means that no conversion stands between the
  // two poolings.
  EXPECT_EQ(secondCommand - firstCommand, 1);
  ASSERT_EQ(run.run(), kNoError);
  for (int c = 0; c < kChannels; ++c) {
    for (int y = 0; y < 2; ++y) {
      for (int x = 0; x < 2; ++x) {
        // The counting input grows along x and y, so a window's maximum is its last element.
        const float want = static_cast<float>((c * 8 + 4 * y + 3) * 8 + 4 * x + 3);
        EXPECT_EQ(output->host<float>()[(c * 2 + y) * 2 + x], want) << c << " " << y << " " << x;
      }
    }
  }
}

// After a packed op, unary and binary operators that keep zeros run on the packed results (the
// spare channels stay zero); one that does not, such as the sigmoid, reads a planar copy.
TEST(LayoutWrapGeometry, ElementwiseOpsAfterAPackedOpStayPacked) {
  CpuFixture cpu(1);
  const OpBuffer pool = maxPool2x2();
  UnaryOpParamT swishParam;
  swishParam.opType = GeometryViews::kUnaryHardSwish;
  const OpBuffer swish = makeOp(OpType_UnaryOp, swishParam);
  UnaryOpParamT sigmoidParam;
  sigmoidParam.opType = GeometryViews::kUnarySigmoid;
  const OpBuffer sigmoid = makeOp(OpType_UnaryOp, sigmoidParam);
  BinaryOpT addParam;
  addParam.opType = GeometryViews::kBinaryAdd;
  const OpBuffer add = makeOp(OpType_BinaryOp, addParam);
  constexpr int kChannels = 6;
  Decomposition run(cpu, ForwardType_CPU, true);
  // The 96 values run from -40 to 55, which puts pooled results on both flat sides of the
  // hard-swish ramp.
  auto input = countingTensor({1, kChannels, 4, 4}, DataFormat_NCHW, -40.0f);
  // The other three elements of this window are -39, -36 and -35, so it pools to -1.5; hard-swish
  // makes that 1.5 * -1.5 / 6 = -0.375 and the sum is -1.875.
  input->host<float>()[0] = -1.5f;  // a maximum inside the hard-swish ramp
  auto pooled = shapedTensor({1, kChannels, 2, 2}, DataFormat_NCHW);
  auto swished = shapedTensor({1, kChannels, 2, 2}, DataFormat_NCHW);
  auto sum = shapedTensor({1, kChannels, 2, 2}, DataFormat_NCHW);
  auto squashed = shapedTensor({1, kChannels, 2, 2}, DataFormat_NCHW);
  ASSERT_TRUE(run.decompose(pool.get(), {input.get()}, {pooled.get()}));
  ASSERT_TRUE(run.decompose(swish.get(), {pooled.get()}, {swished.get()}));
  // The pooled tensor has a second reader here, so its packed form must serve both the swish and
  // the addition.
  ASSERT_TRUE(run.decompose(add.get(), {pooled.get(), swished.get()}, {sum.get()}));
  ASSERT_TRUE(run.decompose(sigmoid.get(), {sum.get()}, {squashed.get()}));
  run.context.materializeRecursive(squashed.get(), run.commands);
  // Each operator has its own buffer, so the op addresses are distinct keys even for two operators
  // of the same type.
  std::map<const Op*, const Command*> commandOf;
  for (const Command& command : run.commands.command) commandOf[command.op] = &command;
  // Checked before the lookups below, because operator[] on a missing key would insert a null
  // command that is then dereferenced.
  ASSERT_EQ(commandOf.count(pool.get()) + commandOf.count(swish.get()) +
                commandOf.count(add.get()) + commandOf.count(sigmoid.get()),
            4u);
  const Tensor* packedPool = commandOf[pool.get()]->outputs[0];
  const Tensor* packedSwish = commandOf[swish.get()]->outputs[0];
  const Tensor* packedSum = commandOf[add.get()]->outputs[0];
  EXPECT_EQ(commandOf[swish.get()]->inputs[0], packedPool);
  // Comparing the whole input list also checks the operand order and that no further input was
  // added. The casts just match the list's element type.
  EXPECT_EQ(commandOf[add.get()]->inputs, (std::vector<Tensor*>{const_cast<Tensor*>(packedPool),
                                                                const_cast<Tensor*>(packedSwish)}));
  EXPECT_EQ(TensorUtils::getDescription(packedSum)->format, DataFormat_NC4HW4);
  // The sigmoid of 0 is 0.5, so running it on the packed tensor would leave nonzero values in the
  // spare lanes.
  EXPECT_NE(TensorUtils::getDescription(commandOf[sigmoid.get()]->inputs[0])->format,
            DataFormat_NC4HW4);
  ASSERT_EQ(run.run(), kNoError);
  for (int c = 0; c < kChannels; ++c) {
    for (int y = 0; y < 2; ++y) {
      for (int x = 0; x < 2; ++x) {
        float m = -1e30f;
        for (int dy = 0; dy < 2; ++dy) {
          for (int dx = 0; dx < 2; ++dx) {
            m = std::max(m, input->host<float>()[(c * 4 + 2 * y + dy) * 4 + 2 * x + dx]);
          }
        }
        // The three pieces of hard-swish: 0 up to -3, the input itself from 3 on, and (m + 3) * m
        // / 6 between. At 0 it gives 0, which is what lets it run on packed tensors.
        const float h = m <= -3.0f ? 0.0f : (m >= 3.0f ? m : ((m + 3.0f) * m) / 6.0f);
        const float want = 1.0f / (1.0f + std::exp(-(m + h)));  // to the engine exp's 1e-5
        EXPECT_NEAR(squashed->host<float>()[(c * 2 + y) * 2 + x], want, 2e-5f)
            << c << " " << y << " " << x;
      }
    }
  }
  // The spare channels of the packed sum's last block are zero.
  const float* packed = packedSum->host<float>();
  for (int pixel = 0; pixel < 4; ++pixel) {
    for (int lane = kChannels % 4; lane < 4; ++lane) {
      // A block holds 4 pixels of 4 lanes, so block 1 starts at 16. Channels 4 and 5 fill lanes 0
      // and 1, which leaves 18 and 19 as the spare positions of pixel 0.
      EXPECT_EQ(packed[4 * 4 * (kChannels / 4) + 4 * pixel + lane], 0.0f) << pixel << " " << lane;
    }
  }
}

// After a packed op, ReLU, a ReLU6 whose range holds zero and PReLU (one slope or one per channel)
// run on the packed result; a clamp above zero reads a planar copy.
TEST(LayoutWrapGeometry, ReluFamilyAfterAPackedOpStaysPacked) {
  CpuFixture cpu(1);
  ReluParamT leaky;
  leaky.slope = 0.25f;
  Relu6ParamT above;
  // With this lower bound a zero in a spare lane would turn into 1, so the operator cannot work on
  // the packed tensor.
  above.minValue = 1.0f;
  above.maxValue = 6.0f;
  PReluParamT oneSlope;
  oneSlope.slopeCount = 1;
  oneSlope.slopes = {0.5f};
  constexpr int kChannels = 6;
  PReluParamT perChannel;
  perChannel.slopeCount = kChannels;
  // Filled before the case table is built, since makeOp takes the parameters there. The last
  // case's lambda refers to this object too, so it has to outlive the table.
  for (int c = 0; c < kChannels; ++c) perChannel.slopes.push_back(0.1f * (c + 1));
  struct Case {
    const char* name;
    OpBuffer op;
    // Whether the operator is expected to read the pooling's own packed output.
    bool packed;
    std::function<float(float, int)> f;
  };
  const Case cases[] = {
      {"relu", makeOp(OpType_ReLU), true, [](float x, int) { return x < 0 ? 0.0f : x; }},
      {"leaky", makeOp(OpType_ReLU, leaky), true,
       [](float x, int) { return x < 0 ? x * 0.25f : x; }},
      {"relu6", makeOp(OpType_ReLU6), true, [](float x, int) { return std::clamp(x, 0.0f, 6.0f); }},
      {"clamp above zero", makeOp(OpType_ReLU6, above), false,
       [](float x, int) { return std::clamp(x, 1.0f, 6.0f); }},
      {"prelu, one slope", makeOp(OpType_PReLU, oneSlope), true,
       [](float x, int) { return x < 0 ? x * 0.5f : x; }},
      {"prelu, a slope per channel", makeOp(OpType_PReLU, perChannel), true,
       [&](float x, int c) { return x < 0 ? x * perChannel.slopes[c] : x; }},
  };
  const OpBuffer pool = maxPool2x2();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Decomposition run(cpu, ForwardType_CPU, true);
    // Values from -40 to 55 give pooled results on both sides of zero, so both branches of the
    // slopes and both ends of the clamps are reached.
    auto input = countingTensor({1, kChannels, 4, 4}, DataFormat_NCHW, -40.0f);
    auto pooled = shapedTensor({1, kChannels, 2, 2}, DataFormat_NCHW);
    auto output = shapedTensor({1, kChannels, 2, 2}, DataFormat_NCHW);
    ASSERT_TRUE(run.decompose(pool.get(), {input.get()}, {pooled.get()}));
    ASSERT_TRUE(run.decompose(c.op.get(), {pooled.get()}, {output.get()}));
    run.context.materializeRecursive(output.get(), run.commands);
    const Command* poolCommand = nullptr;
    const Command* reluCommand = nullptr;
    for (const Command& command : run.commands.command) {
      if (command.op == pool.get()) poolCommand = &command;
      if (command.op == c.op.get()) reluCommand = &command;
    }
    ASSERT_NE(poolCommand, nullptr);
    ASSERT_NE(reluCommand, nullptr);
    // Compares two booleans, so the test also fails when the clamp above zero does read the packed
    // tensor.
    EXPECT_EQ(reluCommand->inputs[0] == poolCommand->outputs[0], c.packed);
    ASSERT_EQ(run.run(), kNoError);
    for (int ch = 0; ch < kChannels; ++ch) {
      for (int y = 0; y < 2; ++y) {
        for (int x = 0; x < 2; ++x) {
          // The counting input grows along x and y, so a window's maximum is its last element.
          const float m = input->host<float>()[(ch * 4 + 2 * y + 1) * 4 + 2 * x + 1];
          EXPECT_EQ(output->host<float>()[(ch * 2 + y) * 2 + x], c.f(m, ch))
              << ch << " " << y << " " << x;
        }
      }
    }
    // The remaining check indexes lanes of a block, which does not apply to a planar result.
    if (!c.packed) continue;
    // The spare channels of the packed result's last block stay zero.
    const float* packed = reluCommand->outputs[0]->host<float>();
    for (int pixel = 0; pixel < 4; ++pixel) {
      for (int lane = kChannels % 4; lane < 4; ++lane) {
        // With one image, block 1 starts at 16 and its lanes 2 and 3 are spare: 18 and 19 for
        // pixel 0, 30 and 31 for pixel 3.
        EXPECT_EQ(packed[4 * 4 * (kChannels / 4) + 4 * pixel + lane], 0.0f) << pixel << " " << lane;
      }
    }
  }
}

// After a packed op, a binary operator with one value per channel (either input) runs on the
// packed result and a packed copy of the channel values, in two images of channels that do not
// fill the last block.
TEST(LayoutWrapGeometry, PerChannelBinaryAfterAPackedOpStaysPacked) {
  CpuFixture cpu(2);
  // Six channels leave two spare lanes at the end of each image, so the second image also tests
  // that the channel values are placed image by image.
  constexpr int kBatch = 2, kChannels = 6;
  BinaryOpT multiplyParam;
  multiplyParam.opType = GeometryViews::kBinaryMultiply;
  BinaryOpT subtractParam;
  subtractParam.opType = GeometryViews::kBinarySubtract;
  struct Case {
    const char* name;
    OpBuffer op;
    // Swaps the operator's inputs but not the arguments of `f`. Subtraction is tested both ways
    // because, unlike the product, its result changes when the operands are swapped.
    bool channelsFirst;
    std::function<float(float, float)> f;  // (pooled value, channel value)
  };
  const Case cases[] = {
      {"multiply", makeOp(OpType_BinaryOp, multiplyParam), false,
       [](float x, float c) { return x * c; }},
      {"channels minus pooled", makeOp(OpType_BinaryOp, subtractParam), true,
       [](float x, float c) { return c - x; }},
      {"pooled minus channels", makeOp(OpType_BinaryOp, subtractParam), false,
       [](float x, float c) { return x - c; }},
  };
  const OpBuffer pool = maxPool2x2();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Decomposition run(cpu, ForwardType_CPU, true);
    auto input = countingTensor({kBatch, kChannels, 4, 6}, DataFormat_NCHW, -100.0f);
    auto pooled = shapedTensor({kBatch, kChannels, 2, 3}, DataFormat_NCHW);
    // The values run from 0.5 to 11.5, and the second image starts at 6.5; reusing the first
    // image's six would give wrong results.
    auto weights = countingTensor({kBatch, kChannels, 1, 1}, DataFormat_NCHW, 0.5f);
    auto output = shapedTensor({kBatch, kChannels, 2, 3}, DataFormat_NCHW);
    ASSERT_TRUE(run.decompose(pool.get(), {input.get()}, {pooled.get()}));
    const std::vector<Tensor*> operands = c.channelsFirst
                                              ? std::vector<Tensor*>{weights.get(), pooled.get()}
                                              : std::vector<Tensor*>{pooled.get(), weights.get()};
    ASSERT_TRUE(run.decompose(c.op.get(), operands, {output.get()}));
    run.context.materializeRecursive(output.get(), run.commands);
    const Command* poolCommand = nullptr;
    const Command* binaryCommand = nullptr;
    for (const Command& command : run.commands.command) {
      if (command.op == pool.get()) poolCommand = &command;
      if (command.op == c.op.get()) binaryCommand = &command;
    }
    ASSERT_NE(poolCommand, nullptr);
    ASSERT_NE(binaryCommand, nullptr);
    // The pooled operand has to stay at the position the caller gave it, and be the pooling's
    // packed output itself.
    EXPECT_EQ(binaryCommand->inputs[c.channelsFirst ? 1 : 0], poolCommand->outputs[0]);
    // The result is packed as well, so the planar output is filled by a conversion after the
    // operator.
    EXPECT_EQ(TensorUtils::getDescription(binaryCommand->outputs[0])->format, DataFormat_NC4HW4);
    ASSERT_EQ(run.run(), kNoError);
    for (int n = 0; n < kBatch; ++n) {
      for (int ch = 0; ch < kChannels; ++ch) {
        for (int y = 0; y < 2; ++y) {
          for (int x = 0; x < 3; ++x) {
            // The counting input grows along x and y, so a window's maximum is its last element.
            const float m =
                input->host<float>()[((n * kChannels + ch) * 4 + 2 * y + 1) * 6 + 2 * x + 1];
            // For n = 1 and ch = 2 this is element 8, holding 8.5. With y = 1 and x = 2 the pooled
            // value is input element 215, which holds 115, so the multiply case expects 977.5.
            const float w = weights->host<float>()[n * kChannels + ch];
            EXPECT_EQ(output->host<float>()[((n * kChannels + ch) * 2 + y) * 3 + x], c.f(m, w))
                << n << " " << ch << " " << y << " " << x;
          }
        }
      }
    }
  }
}

TEST(LayoutWrapGeometry, InterpAndResizeSampling) {
  CpuFixture cpu(1);
  struct Case {
    OpType type;
    int mode;
    bool alignCorners;
    std::vector<int> in, out;
    std::vector<float> scales;  // float input 1, when any
    // A step is the distance in input pixels between neighbouring output pixels, and a start is
    // the input position of output pixel 0.
    float widthStep, heightStep, widthStart, heightStart;
    int resizeType;
  };
  // With aligned corners the end pixels coincide, so 3 to 5 pixels gives a step of (3 - 1) / (5 -
  // 1) = 0.5. The same case has an output height of 1, where that divisor would be 0, and expects
  // a step of 0.
  const std::vector<Case> cases = {
      {OpType_Resize, 0, false, {1, 1, 4, 4}, {1, 1, 8, 8}, {}, 0.5f, 0.5f, 0, 0, 2},
      {OpType_Interp, 0, true, {1, 1, 5, 3}, {1, 1, 1, 5}, {}, 0.5f, 0.0f, 0, 0, 2},
      {OpType_Interp, 2, false, {1, 1, 2, 2}, {1, 1, 4, 4}, {}, 0.5f, 0.5f, -0.25f, -0.25f, 2},
      {OpType_Interp, 5, false, {1, 1, 2, 2}, {1, 1, 4, 4}, {}, 0.5f, 0.5f, 0.25f, 0.25f, 2},
      {OpType_Interp, 4, false, {1, 1, 2, 2}, {1, 1, 4, 8}, {1, 1, 2, 2}, 0.5f, 0.5f, 0, 0, 2},
      // Two entries are output sizes, not scales: the steps come from the extents.
      {OpType_Interp, 4, false, {1, 1, 2, 2}, {1, 1, 4, 8}, {4, 8}, 0.25f, 0.5f, 0, 0, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << c.type << " mode " << c.mode);
    Decomposition run(cpu);
    InterpT interp;
    interp.resizeType = 2;
    interp.alignCorners = c.alignCorners;
    interp.coordinateTransformationMode = static_cast<int8_t>(c.mode);
    // A Resize carries default parameters here and is expected to come out as an Interp command,
    // so the same checks serve both types.
    const OpBuffer op = c.type == OpType_Interp ? makeOp(OpType_Interp, interp)
                                                : makeOp(OpType_Resize, ResizeParamT{});
    auto input = countingTensor(c.in, DataFormat_NCHW);
    auto output = shapedTensor(c.out, DataFormat_NCHW);
    std::vector<Tensor*> inputs = {input.get()};
    // Declared outside the branch because `inputs` keeps a bare pointer to it through the
    // decomposition.
    std::unique_ptr<Tensor> scales;
    if (!c.scales.empty()) {
      scales = hostTensor({static_cast<int>(c.scales.size())}, DataFormat_NCHW);
      std::copy(c.scales.begin(), c.scales.end(), scales->host<float>());
      inputs.push_back(scales.get());
    }
    ASSERT_TRUE(run.decompose(op.get(), inputs, {output.get()}));
    const Interp* built = interpOf(run);
    // Has to stop the test on null, as the checks below read through the pointer.
    ASSERT_NE(built, nullptr);
    // Four scales override the extents: a width from 2 to 8 with scale 2 has a step of 1 / 2, not
    // 2 / 8. Exact comparison works because the expected values are sums of powers of two.
    EXPECT_EQ(built->widthScale(), c.widthStep);
    EXPECT_EQ(built->heightScale(), c.heightStep);
    // Mode 2 centres the pixels, so the start is 0.5 * 0.5 - 0.5 = -0.25; mode 5 leaves out the
    // last shift and starts at 0.5 * 0.5 = 0.25.
    EXPECT_EQ(built->widthOffset(), c.widthStart);
    EXPECT_EQ(built->heightOffset(), c.heightStart);
    EXPECT_EQ(built->resizeType(), c.resizeType);
    for (const Command& command : run.commands.command) {
      if (command.op->type() == OpType_Interp) {
        // The scales end up in the operator's parameters, so the command must not keep their
        // tensor as a second input.
        EXPECT_EQ(command.inputs.size(), 1u);
      }
    }
  }
}

}  // namespace
}  // namespace Tavro::test
