// One session resized through batch 1, 4 and 1 again and again: every run equals a fresh session
// of the same shape and the definitions of its operators, the planners hold no more memory in
// later cycles than in the first, and no run takes memory of its own.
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

void expectNear(const std::vector<float>& actual, const std::vector<double>& expected) {
  ASSERT_EQ(actual.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_NEAR(actual[i], expected[i], 1e-4 * std::max(1.0, std::abs(expected[i]))) << i;
  }
}

TEST(ResizeCycles, ProductsAndGathersMatchFreshSessionsAndThePoolsStayPut) {
  const ProductNet net = ProductNet::make();
  InterpreterPtr interpreter = loadModel(net.model);
  ASSERT_NE(interpreter, nullptr);
  Session* session = openSession(interpreter.get(), kThreads);
  ASSERT_NE(session, nullptr);

  // What each step gave in the first cycle, and what the planners held in the second, once they
  // have seen every shape: a pool may keep a piece of a chunk that a larger batch split.
  Outputs first[std::size(kBatches)];
  std::vector<size_t> settled[std::size(kBatches)];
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
      const std::vector<size_t> bytes = plannedBytes(session);
      ASSERT_FALSE(bytes.empty());
      if (cycle == 1) settled[step] = bytes;
      if (cycle > 1) {
        ASSERT_EQ(bytes.size(), settled[step].size());
        for (size_t k = 0; k < bytes.size(); ++k) {
          ASSERT_LE(bytes[k], settled[step][k]) << "planner " << k;
        }
      }
      if (testing::Test::HasFatalFailure()) return;
    }
  }
  // Other inputs after all those cycles: the last run equals a fresh session's too.
  const Outputs last = resizeAndRun(interpreter.get(), session, 4, 7, true);
  EXPECT_EQ(last, freshRun(net, 4, 7));
}

}  // namespace
}  // namespace Tavro::test
