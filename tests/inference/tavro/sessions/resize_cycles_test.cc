// Sessions resized through batch 1, 4 and 1, or two picture sizes, again and again: every run
// equals a fresh session of the same shape and the definitions of its operators, the planners hold
// no more memory in later cycles than once they have seen every shape, and no run takes memory of
// its own.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "inference/tavro/sessions/session_nets.h"
#include "inference/tavro/sessions/session_support.h"

namespace Tavro::test {
namespace {

constexpr int kThreads = 4;
constexpr int kCycles = 100;
constexpr int kBatches[] = {1, 4, 1};

struct Outputs {
  std::vector<float> fc, out;
  bool operator==(const Outputs&) const = default;
};

// Resizes both inputs to `batch`, fills them from the seed and runs once. The session's inputs
// are written after the resize: planning may have moved their memory.
Outputs resizeAndRun(Interpreter* interpreter, Session* session, int batch, uint32_t seed,
                     bool checkNoAllocation) {
  Tensor* x = interpreter->getSessionInput(session, "x");
  Tensor* ids = interpreter->getSessionInput(session, "ids");
  EXPECT_NE(x, nullptr);
  EXPECT_NE(ids, nullptr);
  if (x == nullptr || ids == nullptr) return {};
  interpreter->resizeTensor(
      x, {batch, ProductNet::kChannels, ProductNet::kHeight, ProductNet::kWidth});
  interpreter->resizeTensor(ids, {batch, ProductNet::kIdsPerImage});
  interpreter->resizeSession(session);
  EXPECT_FALSE(session->needResize());
  fillInput(interpreter, session, "x", ProductNet::images(batch, seed));
  fillInput(interpreter, session, "ids", ProductNet::ids(batch, seed));
  const uint64_t before = engineAllocations(session);
  EXPECT_EQ(interpreter->runSession(session), kNoError);
  if (checkNoAllocation) {
    EXPECT_EQ(engineAllocations(session), before) << "a run took memory at batch " << batch;
  }
  return {readOutput(interpreter, session, "fc"), readOutput(interpreter, session, "out")};
}

Outputs freshRun(const ProductNet& net, int batch, uint32_t seed) {
  InterpreterPtr interpreter = loadModel(net.model);
  EXPECT_NE(interpreter, nullptr);
  if (interpreter == nullptr) return {};
  Session* session = openSession(interpreter.get(), kThreads);
  EXPECT_NE(session, nullptr);
  if (session == nullptr) return {};
  return resizeAndRun(interpreter.get(), session, batch, seed, false);
}

// Inputs of the loop that the batched product became: A and B, and the two offset tables when B's
// matrices are broadcast.
size_t productLoopInputs(const Session* session) {
  for (const Command& command : session->pipelines()[0]->commands().command) {
    if (command.op != nullptr && command.op->type() == OpType_While && command.op->name() &&
        command.op->name()->str() == "bm") {
      return command.inputs.size();
    }
  }
  return 0;
}

void expectNear(const std::vector<float>& actual, const std::vector<double>& expected,
                double tolerance = 1e-4) {
  ASSERT_EQ(actual.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_NEAR(actual[i], expected[i], tolerance * std::max(1.0, std::abs(expected[i]))) << i;
  }
}

// Holds the planners of a session, step by step, to what they held in the second cycle, once they
// have seen every shape: a pool may keep a piece of a chunk that a larger shape split.
class PoolWatch {
 public:
  void check(const Session* session, int cycle, size_t step) {
    const std::vector<size_t> bytes = plannedBytes(session);
    ASSERT_FALSE(bytes.empty());
    if (mSettled.size() <= step) mSettled.resize(step + 1);
    if (cycle == 1) mSettled[step] = bytes;
    if (cycle < 2) return;
    ASSERT_EQ(bytes.size(), mSettled[step].size());
    for (size_t k = 0; k < bytes.size(); ++k) {
      ASSERT_LE(bytes[k], mSettled[step][k]) << "planner " << k;
    }
  }

 private:
  std::vector<std::vector<size_t>> mSettled;
};

TEST(ResizeCycles, ProductsAndGathersMatchFreshSessionsAndThePoolsStayPut) {
  const ProductNet net = ProductNet::make();
  InterpreterPtr interpreter = loadModel(net.model);
  ASSERT_NE(interpreter, nullptr);
  Session* session = openSession(interpreter.get(), kThreads);
  ASSERT_NE(session, nullptr);

  Outputs first[std::size(kBatches)];
  PoolWatch pools;
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    for (size_t step = 0; step < std::size(kBatches); ++step) {
      const int batch = kBatches[step];
      SCOPED_TRACE(testing::Message() << "cycle " << cycle << ", batch " << batch);
      const uint32_t seed = 100 + static_cast<uint32_t>(step);
      const Outputs outputs = resizeAndRun(interpreter.get(), session, batch, seed, true);
      if (cycle == 0) {
        const std::vector<float> x = ProductNet::images(batch, seed);
        expectNear(outputs.fc, net.fullyConnected(x, batch));
        expectNear(outputs.out, net.output(x, ProductNet::ids(batch, seed), batch));
        EXPECT_EQ(outputs, freshRun(net, batch, seed));
        EXPECT_EQ(productLoopInputs(session), batch == 1 ? 2u : 4u);
        first[step] = outputs;
      } else {
        ASSERT_EQ(outputs, first[step]);
      }
      pools.check(session, cycle, step);
      if (testing::Test::HasFatalFailure()) return;
    }
  }
  // Other inputs after all those cycles: the last run equals a fresh session's too.
  const Outputs last = resizeAndRun(interpreter.get(), session, 4, 7, true);
  EXPECT_EQ(last, freshRun(net, 4, 7));
}

// Resizes the picture, fills it from the seed and runs once, taking no memory in the run.
std::vector<float> resizeAndRunPicture(Interpreter* interpreter, Session* session, int height,
                                       int width, uint32_t seed) {
  Tensor* image = interpreter->getSessionInput(session, "image");
  EXPECT_NE(image, nullptr);
  if (image == nullptr) return {};
  interpreter->resizeTensor(image, {1, 3, height, width});
  interpreter->resizeSession(session);
  EXPECT_FALSE(session->needResize());
  fillInput(interpreter, session, "image",
            seededValues(size_t(3) * height * width, seed, 0.0f, 1.0f));
  const uint64_t before = engineAllocations(session);
  EXPECT_EQ(interpreter->runSession(session), kNoError);
  EXPECT_EQ(engineAllocations(session), before) << "a run took memory at " << height;
  return readOutput(interpreter, session, "mask");
}

TEST(ResizeCycles, ConvolutionsAndResizesOverTwoPictureSizesKeepThePoolsPut) {
  constexpr int kSizes[][2] = {{40, 64}, {72, 128}, {40, 64}};
  const EncoderDecoderNet net = EncoderDecoderNet::make(kSizes[0][0], kSizes[0][1]);
  InterpreterPtr interpreter = loadModel(net.model);
  ASSERT_NE(interpreter, nullptr);
  Session* session = openSession(interpreter.get(), kThreads);
  ASSERT_NE(session, nullptr);
  std::vector<float> first[std::size(kSizes)];
  PoolWatch pools;
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    for (size_t step = 0; step < std::size(kSizes); ++step) {
      const auto [height, width] = kSizes[step];
      SCOPED_TRACE(testing::Message() << "cycle " << cycle << ", " << height << " x " << width);
      const uint32_t seed = 200 + static_cast<uint32_t>(step);
      const std::vector<float> mask =
          resizeAndRunPicture(interpreter.get(), session, height, width, seed);
      if (cycle == 0) {
        const std::vector<float> image = seededValues(size_t(3) * height * width, seed, 0.0f, 1.0f);
        expectNear(mask, net.reference(image, height, width), 1e-3);
        InterpreterPtr fresh = loadModel(net.model);
        ASSERT_NE(fresh, nullptr);
        EXPECT_EQ(mask, resizeAndRunPicture(fresh.get(), openSession(fresh.get(), kThreads), height,
                                            width, seed));
        first[step] = mask;
      } else {
        ASSERT_EQ(mask, first[step]);
      }
      pools.check(session, cycle, step);
      if (testing::Test::HasFatalFailure()) return;
    }
  }
}

// A 3x3 stride-1 depthwise convolution whose kept execution takes planes of two rows and columns
// at least: a session resized to fewer is given the execution that a session made for that shape
// chooses, and runs as that one does; back at the first shape it runs as it did there.
TEST(ResizeCycles, AKeptExecutionThatRefusesTheNewShapeIsMadeAgainForIt) {
  constexpr int kChannels = 8;
  // The same weights over an input of `dims`: a session made of it plans at once for them.
  const auto model = [](const std::vector<int>& dims) {
    ModelBuilder builder;
    const int in = builder.input("in", dims, DataFormat_NC4HW4);
    builder.markOutput(builder.convolution(
        "out", in, ConvolutionShape::squareDepthwise(kChannels, 3, 1, 1, 1), 31));
    return builder.finish();
  };

  const auto run = [&](Interpreter* interpreter, Session* session, const std::vector<int>& dims,
                       uint32_t seed) -> std::vector<float> {
    Tensor* input = interpreter->getSessionInput(session, "in");
    EXPECT_NE(input, nullptr);
    if (input == nullptr) return {};
    interpreter->resizeTensor(input, dims);
    interpreter->resizeSession(session);
    if (session->needResize()) return {};
    const size_t count = static_cast<size_t>(dims[0]) * dims[1] * dims[2] * dims[3];
    fillInput(interpreter, session, "in", seededValues(count, seed));
    if (interpreter->runSession(session) != kNoError) return {};
    return readOutput(interpreter, session, "out");
  };
  const struct {
    std::vector<int> first, then;
  } cases[] = {
      {{4, kChannels, 4, 300}, {4, kChannels, 1, 300}},
      {{4, kChannels, 4, 300}, {1, kChannels, 1, 300}},
      {{1, kChannels, 4, 300}, {1, kChannels, 1, 300}},
      {{1, kChannels, 4, 300}, {1, kChannels, 4, 1}},
  };
  for (const auto& c : cases) {
    for (const int threads : {1, 4}) {
      SCOPED_TRACE(testing::Message() << c.first[0] << " x " << c.first[2] << " x " << c.first[3]
                                      << " to " << c.then[0] << " x " << c.then[2] << " x "
                                      << c.then[3] << " on " << threads << " threads");
      InterpreterPtr fresh = loadModel(model(c.then));
      ASSERT_NE(fresh, nullptr);
      const std::vector<float> expected =
          run(fresh.get(), openSession(fresh.get(), threads), c.then, 5);
      ASSERT_FALSE(expected.empty()) << "a fresh session does not run the shape";

      InterpreterPtr interpreter = loadModel(model(c.first));
      ASSERT_NE(interpreter, nullptr);
      Session* session = openSession(interpreter.get(), threads);
      ASSERT_NE(session, nullptr);
      const std::vector<float> first = run(interpreter.get(), session, c.first, 3);
      ASSERT_FALSE(first.empty());
      EXPECT_EQ(run(interpreter.get(), session, c.then, 5), expected);
      EXPECT_EQ(run(interpreter.get(), session, c.first, 3), first);
    }
  }
}

}  // namespace
}  // namespace Tavro::test
