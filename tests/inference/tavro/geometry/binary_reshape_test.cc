// Binary operators and shape-only operators decomposed on tensors and run on the CPU backend.
#include "inference/tavro/geometry/geometry_test_support.h"

namespace Tavro::test {
namespace {

OpBuffer addOp() {
  BinaryOpT param;
  param.opType = 0;  // addition
  return makeOp(OpType_BinaryOp, param);
}

// The format names the order in which the elements are read. It matters when the input is blocked,
// where NCHW and NHWC order give different sequences.
OpBuffer reshapeOp(DataFormat dimFormat) {
  ReshapeParamT param;
  param.dimFormat = dimFormat;
  return makeOp(OpType_Reshape, param);
}

// Logical index of `flat` of a shape in a broadcast source of `from` aligned to the right.
int broadcastSource(const std::vector<int>& from, const std::vector<int>& to, int flat) {
  // Leading ones bring `from` to the rank of `to`, so {3} against {2, 3} becomes {1, 3}. `from`
  // must not have the higher rank, because the unsigned difference would wrap around.
  std::vector<int> aligned(to.size() - from.size(), 1);
  aligned.insert(aligned.end(), from.begin(), from.end());
  const std::vector<int> dstStrides = logicalStrides(to);
  const std::vector<int> srcStrides = logicalStrides(aligned);
  int source = 0;
  for (size_t axis = 0; axis < to.size(); ++axis) {
    // An axis of size 1 adds nothing, so all output coordinates on it read the same source
    // element. For {2, 1} in {2, 3}, flat index 4 has coordinates (1, 1) and reads source element
    // 1.
    if (aligned[axis] != 1) source += flat / dstStrides[axis] % to[axis] * srcStrides[axis];
  }
  return source;
}

TEST(BinaryGeometry, BroadcastsAgainstTheIndexFormula) {
  CpuFixture cpu(2);
  const OpBuffer add = addOp();
  // Next to the shapes, a case fixes which form the decomposition takes, since a loop and a Raster
  // before the operator would give the same values.
  struct Case {
    std::vector<int> a, b, o;
    DataFormat format;
    int forwardType;
    int whileCommands;  // expected loop operators
    int rasters;        // expected Raster commands
  };
  // On the CPU, stretching one operand in a plain layout becomes a loop; the same shapes on OpenCL
  // take a Raster instead. When both operands stretch, each gets its own Raster, and blocked
  // layouts use a Raster too. Equal shapes and a one-element operand go to the operator as they
  // are.
  const std::vector<Case> cases = {
      {{2, 1}, {2, 3}, {2, 3}, DataFormat_NCHW, ForwardType_CPU, 1, 0},
      {{2, 3}, {2, 1}, {2, 3}, DataFormat_NCHW, ForwardType_CPU, 1, 0},
      {{2, 1}, {2, 3}, {2, 3}, DataFormat_NCHW, ForwardType_OPENCL, 0, 1},
      {{1, 3, 1, 4}, {2, 3, 5, 4}, {2, 3, 5, 4}, DataFormat_NHWC, ForwardType_CPU, 1, 0},
      {{2, 1, 5}, {1, 4, 1}, {2, 4, 5}, DataFormat_NCHW, ForwardType_CPU, 0, 2},
      // One channel against three in blocks of four: equal padded sizes, still a broadcast.
      {{2, 1, 3, 3}, {2, 3, 3, 3}, {2, 3, 3, 3}, DataFormat_NC4HW4, ForwardType_CPU, 0, 1},
      {{2, 3, 3, 3}, {1, 3, 1, 1}, {2, 3, 3, 3}, DataFormat_NC4HW4, ForwardType_CPU, 0, 1},
      {{3, 4}, {3, 4}, {3, 4}, DataFormat_NCHW, ForwardType_CPU, 0, 0},
      {{1}, {3, 4}, {3, 4}, DataFormat_NCHW, ForwardType_CPU, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "format " << c.format << " forward " << c.forwardType
                                    << " a rank " << c.a.size() << " b0 " << c.b[0]);
    Decomposition run(cpu, c.forwardType);
    auto a = countingTensor(c.a, c.format);
    auto b = countingTensor(c.b, c.format, 1000.0f);
    auto o = shapedTensor(c.o, c.format);
    ASSERT_TRUE(run.decompose(add.get(), {a.get(), b.get()}, {o.get()}));
    EXPECT_EQ(run.countOf(OpType_While), c.whileCommands);
    EXPECT_EQ(run.countOf(OpType_Raster), c.rasters);
    // With a loop, no separate BinaryOp remains among the commands; in the other forms there is
    // exactly one, after any Rasters.
    EXPECT_EQ(run.countOf(OpType_BinaryOp), c.whileCommands == 0 ? 1 : 0);
    ASSERT_EQ(run.run(), kNoError);
    const int count = TensorUtils::elementCount(o.get());
    for (int i = 0; i < count; ++i) {
      // In the first case, output element 4 adds a's element 1 and b's element 4: 1 + 1000 + 4 =
      // 1005.
      const float expected = static_cast<float>(broadcastSource(c.a, c.o, i)) + 1000.0f +
                             static_cast<float>(broadcastSource(c.b, c.o, i));
      ASSERT_EQ(logicalAt<float>(o.get(), i), expected) << i;
    }
  }
}

TEST(BinaryGeometry, IntegerAndMixedRankInputsTakeTheConversionForm) {
  CpuFixture cpu(1);
  const OpBuffer add = addOp();
  {
    Decomposition run(cpu);
    auto a = hostTensor({2, 1}, DataFormat_NCHW, ElementType::of<int32_t>());
    // These are the shapes of the first case of the broadcast test, which becomes a loop for
    // floats. Integers must not, which the While count below checks.
    auto b = hostTensor({2, 3}, DataFormat_NCHW, ElementType::of<int32_t>());
    auto o = shapedTensor({2, 3}, DataFormat_NCHW, ElementType::of<int32_t>());
    for (int i = 0; i < 2; ++i) a->host<int32_t>()[i] = 10 * (i + 1);
    for (int i = 0; i < 6; ++i) b->host<int32_t>()[i] = i;
    ASSERT_TRUE(run.decompose(add.get(), {a.get(), b.get()}, {o.get()}));
    EXPECT_EQ(run.countOf(OpType_While), 0);
    ASSERT_EQ(run.run(), kNoError);
    // Each row adds its own multiple of ten: element 4 lies in row 1 and is 10 * 2 + 4 = 24.
    for (int i = 0; i < 6; ++i) EXPECT_EQ(o->host<int32_t>()[i], 10 * (i / 3 + 1) + i) << i;
  }
  {
    // Input 1 has the output's count and blocked format but another rank.
    Decomposition run(cpu);
    // Both shapes hold 24 elements. No host memory is needed, since the commands are only
    // inspected and never run.
    auto a = shapedTensor({1, 4, 2, 3}, DataFormat_NC4HW4);
    auto b = shapedTensor({1, 4, 6}, DataFormat_NC4HW4);
    auto o = shapedTensor({1, 4, 2, 3}, DataFormat_NC4HW4);
    CommandBuffer buffer;
    // The computer is called directly, so the buffer shows the command just as it was emitted,
    // with the inputs it names.
    ASSERT_TRUE(GeometryComputer::search(OpType_BinaryOp, 2)
                    ->compute(add.get(), {a.get(), b.get()}, {o.get()}, run.context, buffer));
    ASSERT_EQ(buffer.command.size(), 1u);
    EXPECT_EQ(buffer.command[0].op->type(), OpType_BinaryOp);
    // Input 0 already matches the output and is passed on itself. Input 1 has to be replaced by
    // another tensor, because the same count in a blocked format does not mean the same
    // arrangement under another rank.
    EXPECT_EQ(buffer.command[0].inputs[0], a.get());
    EXPECT_NE(buffer.command[0].inputs[1], b.get());
  }
}

TEST(ReshapeGeometry, ReadsTheInputInOrder) {
  CpuFixture cpu(1);
  const OpBuffer reshape = reshapeOp(DataFormat_NCHW);
  Decomposition run(cpu);
  auto input = countingTensor({1, 2, 3}, DataFormat_NCHW);
  auto output = shapedTensor({6}, DataFormat_NCHW);
  // A reshape emits no command of its own. It only describes the output as a region of the input,
  // and the copy comes later or is folded away.
  CommandBuffer buffer;
  ASSERT_TRUE(GeometryComputer::search(OpType_Reshape, 2)
                  ->compute(reshape.get(), {input.get()}, {output.get()}, run.context, buffer));
  EXPECT_TRUE(buffer.command.empty());
  const auto& regions = TensorUtils::getDescription(output.get())->regions;
  ASSERT_EQ(regions.size(), 1u);
  // The order of the elements does not change, so one contiguous run of 6 covers the whole tensor.
  EXPECT_EQ(std::vector<int>(regions[0].size, regions[0].size + 3), (std::vector<int>{1, 1, 6}));
  EXPECT_EQ(regions[0].origin, input.get());
}

// A blocked input reshaped in NHWC order reads its NHWC element sequence, spare lanes aside.
TEST(ReshapeGeometry, BlockedInputInNhwcOrder) {
  CpuFixture cpu(2);
  // The shapes are n, c, h, w. Neither 2 nor 5 channels fill blocks of four, so the spare lanes
  // would show up in the output if they were copied.
  for (const auto& shape : {std::vector<int>{1, 2, 2, 3}, std::vector<int>{2, 5, 3, 1}}) {
    const OpBuffer reshape = reshapeOp(DataFormat_NHWC);
    Decomposition run(cpu);
    auto input = countingTensor(shape, DataFormat_NC4HW4);
    const int count = TensorUtils::elementCount(input.get());
    auto output = shapedTensor({shape[0], count / shape[0]}, DataFormat_NCHW);
    ASSERT_TRUE(run.decompose(reshape.get(), {input.get()}, {output.get()}));
    ASSERT_EQ(run.run(), kNoError);
    const int channels = shape[1];
    const int area = shape[2] * shape[3];
    for (int i = 0; i < count; ++i) {
      const int n = i / (area * channels);
      const int s = i / channels % area;
      const int c = i % channels;
      // The output runs over channels fastest, while the input's values count in NCHW order. For
      // {1, 2, 2, 3}, element 7 is channel 1 at position 3, so its value is 1 * 6 + 3 = 9.
      ASSERT_EQ(output->host<float>()[i], static_cast<float>((n * channels + c) * area + s)) << i;
    }
  }
}

// Shape operators over shape operators leave one Raster that reads the real input directly.
TEST(ReshapeGeometry, ChainsFoldIntoOneCopy) {
  CpuFixture cpu(1);
  const OpBuffer reshape = reshapeOp(DataFormat_NCHW);
  const OpBuffer squeeze = makeOp(OpType_Squeeze);
  const OpBuffer flatten = makeOp(OpType_Flatten);
  Decomposition run(cpu, ForwardType_CPU, true);
  auto input = countingTensor({2, 3, 4}, DataFormat_NCHW);
  auto first = shapedTensor({6, 4}, DataFormat_NCHW);
  auto second = shapedTensor({1, 24}, DataFormat_NCHW);
  auto third = shapedTensor({24}, DataFormat_NCHW);
  // Only the last tensor is marked as an output, and this must happen before it is decomposed. The
  // two in between may then stay mere descriptions with no command.
  TensorUtils::getDescription(third.get())->usage = UsageOutput;
  // The order matters: each step reads the regions that the step before it left on its output.
  ASSERT_TRUE(run.decompose(reshape.get(), {input.get()}, {first.get()}));
  ASSERT_TRUE(run.decompose(squeeze.get(), {first.get()}, {second.get()}));
  ASSERT_TRUE(run.decompose(flatten.get(), {second.get()}, {third.get()}));
  ASSERT_EQ(run.commands.command.size(), 1u);
  const Command& raster = run.commands.command[0];
  EXPECT_EQ(raster.op->type(), OpType_Raster);
  const auto& regions = TensorUtils::getDescription(raster.inputs[0])->regions;
  ASSERT_EQ(regions.size(), 1u);
  // The origin is the real input and not `first` or `second`, which shows that both steps in
  // between were folded away.
  EXPECT_EQ(regions[0].origin, input.get());
  ASSERT_EQ(run.run(), kNoError);
  for (int i = 0; i < 24; ++i) ASSERT_EQ(third->host<float>()[i], static_cast<float>(i));

  // A count that differs is refused.
  auto wrong = shapedTensor({5}, DataFormat_NCHW);
  // Squeeze may only rearrange the shape, and 24 elements do not fit in 5.
  EXPECT_FALSE(run.decompose(squeeze.get(), {input.get()}, {wrong.get()}));
}

}  // namespace
}  // namespace Tavro::test
