// What a session may plan: a model that asks for more memory, a larger tensor, more folding at
// creation or more work a run than its limits allow is refused through the session's own error
// path, and keeps nothing of the plan it could not finish.
#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "inference/tavro/core/tensor.h"
#include "inference/tavro/core/tensor_utils.h"
#include "inference/tavro/interpreter/interpreter.h"
#include "inference/tavro/interpreter/session.h"
#include "inference/tavro/support/model_builder.h"
#include "inference/tavro/support/net_session.h"
#include "inference/tavro/support/session_memory.h"
#include "support/log_capture.h"

namespace Tavro::test {
namespace {

// in -> ReLU "a" -> ReLU "b" -> ReLU "c", all three outputs, so that each is held to the end of
// the plan (the input's memory goes to "b" once "a" has read it).
std::vector<uint8_t> threeReLUs(std::vector<int> dims) {
  ModelBuilder b;
  const int in = b.input("in", std::move(dims), DataFormat_NCHW);
  const int a = b.relu("a", in);
  const int r = b.relu("b", a);
  b.markOutput(a);
  b.markOutput(r);
  b.markOutput(b.relu("c", r));
  return b.finish();
}

// A convolution of a constant 8 x 8 image padded by 300000 columns on each side: folded while
// the session is made, 0.5 billion multiply-adds into a 77 MB result.
std::vector<uint8_t> paddedConstantConvolution() {
  ModelBuilder b;
  const int image = b.constant("image", {1, 3, 8, 8}, seededValues(3 * 8 * 8, 3));
  ConvolutionShape shape;
  shape.inputCount = 3;
  shape.outputCount = 4;
  shape.kernelX = shape.kernelY = 3;
  shape.padX = 300000;
  shape.padY = 1;
  b.markOutput(b.convolution("conv", image, shape, 5));
  return b.finish();
}

// A maximum over windows of 40000 x 40000 pixels, half of them padding, on every pixel of a
// 64 x 64 input: a run of 2.7e13 comparisons.
std::vector<uint8_t> vastPooling() {
  ModelBuilder b;
  const int in = b.input("in", {1, 4, 64, 64}, DataFormat_NC4HW4);
  b.markOutput(b.pool("pool", in, 40000, 1, 20000, false));
  return b.finish();
}

// An 8 x 8 picture padded by 2.6 million rows above and below: 500 MB of floats.
std::vector<uint8_t> tallPadding() {
  ModelBuilder b;
  const int in = b.input("in", {1, 3, 8, 8}, DataFormat_NCHW);
  const int pads = b.constantInt("pads", {8}, {0, 0, 0, 0, 2600000, 2600000, 0, 0});
  b.markOutput(b.op1(OpType_Padding, "pad", {in, pads}));
  return b.finish();
}

SessionLimits withMemory(size_t bytes) {
  SessionLimits limits;
  limits.memoryBytes = bytes;
  return limits;
}

size_t heldBytes(const Session* session) {
  const std::vector<size_t> bytes = plannedBytes(session);
  return std::accumulate(bytes.begin(), bytes.end(), size_t{0});
}

TEST(SessionLimits, RefuseWhatADamagedModelAsksAndKeepNothingOfThePlan) {
  ASSERT_TRUE(cpuRuntimeInstalled());
  const struct {
    const char* what;
    std::vector<uint8_t> model;
    SessionLimits limits;
    const char* message;
  } cases[] = {
      {"an input of 16 M x 8 floats",
       threeReLUs({16777216, 8}),
       {},
       "Tensor limit of 268435456 bytes: a has a tensor of 536870912"},
      {"a pad of 2.6 million rows",
       tallPadding(),
       {},
       "Tensor limit of 268435456 bytes: pad has a tensor of 499200768"},
      {"three results of 1 MiB under a limit of 2 MiB", threeReLUs({1, 4, 256, 256}),
       withMemory(size_t{2} << 20), "Memory limit of 2097152 bytes"},
      {"a padded convolution folded at creation",
       paddedConstantConvolution(),
       {},
       "Folding limit of 268435456 operations: conv asks"},
      {"pooling windows of 40000 x 40000",
       vastPooling(),
       {},
       "Run limit of 8589934592 operations: the plan takes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const InterpreterPtr interpreter = loadModel(c.model);
    ASSERT_NE(interpreter, nullptr);
    ScheduleConfig config;
    config.threadCount = 1;
    config.limits = c.limits;
    const nexo::test::LogCapture log(rtc::LS_ERROR);
    Session* session = interpreter->createSession(config);
    ASSERT_NE(session, nullptr);
    ASSERT_TRUE(session->needResize()) << "planned " << heldBytes(session) << " bytes";
    EXPECT_TRUE(log.Contains(std::string("[Tavro]") + c.message))
        << testing::PrintToString(log.lines());
    testing::internal::CaptureStderr();
    EXPECT_EQ(interpreter->runSession(session), kComputeSizeError);
    testing::internal::GetCapturedStderr();
    // Only the model's own constants stay: no planned tensor, no folded result, no execution.
    EXPECT_LT(heldBytes(session), size_t{64} << 10);
    for (const auto& [name, tensor] : session->inputs()) {
      EXPECT_EQ(tensor->host<float>(), nullptr) << name;
      EXPECT_EQ(TensorUtils::getDescription(tensor)->backend, nullptr) << name;
    }
  }
}

// The limits are what refuse: the same nets plan and run under larger ones, and a session
// refused for its input's size runs once the input is resized within them.
TEST(SessionLimits, ARefusedSessionPlansAgainWithinItsLimits) {
  ASSERT_TRUE(cpuRuntimeInstalled());
  {
    const InterpreterPtr interpreter = loadModel(threeReLUs({1, 4, 256, 256}));
    ASSERT_NE(interpreter, nullptr);
    ScheduleConfig config;
    config.limits = withMemory(size_t{4} << 20);
    Session* session = interpreter->createSession(config);
    ASSERT_NE(session, nullptr);
    EXPECT_FALSE(session->needResize());
  }
  const InterpreterPtr interpreter = loadModel(threeReLUs({16777216, 8}));
  ASSERT_NE(interpreter, nullptr);
  ScheduleConfig config;
  config.threadCount = 2;
  Session* session = interpreter->createSession(config);
  ASSERT_NE(session, nullptr);
  ASSERT_TRUE(session->needResize());
  Tensor* input = interpreter->getSessionInput(session, "in");
  ASSERT_NE(input, nullptr);
  interpreter->resizeTensor(input, {3, 8});
  interpreter->resizeSession(session);
  ASSERT_FALSE(session->needResize());
  ASSERT_NE(input->host<float>(), nullptr);
  for (int i = 0; i < 24; ++i) input->host<float>()[i] = static_cast<float>(i % 5) - 2.0f;
  ASSERT_EQ(interpreter->runSession(session), kNoError);
  Tensor* b = interpreter->getSessionOutput(session, "b");
  ASSERT_NE(b, nullptr);
  Tensor host(b, Tensor::kChannelFirst, true);
  ASSERT_TRUE(b->copyToHostTensor(&host));
  for (int i = 0; i < 24; ++i) {
    EXPECT_EQ(host.host<float>()[i], std::max(static_cast<float>(i % 5) - 2.0f, 0.0f)) << i;
  }
}

}  // namespace
}  // namespace Tavro::test
