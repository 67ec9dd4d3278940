// Sessions that read the model's constants in place, and executions that read tensors of
// another backend through a copy.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "inference/tavro/core/tensor_utils.h"
#include "inference/tavro/interpreter/interpreter.h"
#include "inference/tavro/interpreter/registries.h"
#include "inference/tavro/interpreter/session.h"
#include "inference/tavro/support/model_builder.h"
#include "inference/tavro/support/net_session.h"
#include "test_backend.h"

namespace Tavro {
namespace {

using test::InterpreterPtr;
using test::loadModel;
using test::ModelBuilder;
using test::seededValues;

constexpr int kAddend = 1 << 16;  // floats of the constant

// in + c, with c a constant of 2^16 floats.
std::vector<uint8_t> addConstantNet() {
  ModelBuilder b;
  const int in = b.input("in", {1, 4, 128, 128});
  const int c = b.constant("c", {1, 4, 128, 128}, seededValues(kAddend, 3));
  b.markOutput(b.binary("sum", 0, in, c));
  return b.finish();
}

std::vector<float> runOnce(Interpreter* interpreter, Session* session,
                           const std::vector<float>& x) {
  Tensor* input = interpreter->getSessionInput(session, "in");
  std::memcpy(input->host<float>(), x.data(), x.size() * sizeof(float));
  EXPECT_EQ(interpreter->runSession(session), kNoError);
  const Tensor* out = interpreter->getSessionOutput(session, "sum");
  return std::vector<float>(out->host<float>(), out->host<float>() + x.size());
}

TEST(ModelReference, ConstantsReadInPlaceGiveTheSameResultsWithoutTheirCopies) {
  registerBackendsOnce();
  const std::vector<uint8_t> model = addConstantNet();
  const std::vector<float> x = seededValues(kAddend, 4);
  const std::vector<float> c = seededValues(kAddend, 3);
  float memory[2] = {};
  for (const auto mode : {Interpreter::kInputCopyConstants, Interpreter::kInputReferenceModel}) {
    SCOPED_TRACE(mode);
    InterpreterPtr interpreter = loadModel(model);
    ASSERT_NE(interpreter, nullptr);
    interpreter->setInputMode(mode);
    ScheduleConfig config;
    config.threadCount = 1;
    Session* session = interpreter->createSession(config);
    ASSERT_NE(session, nullptr);
    memory[mode == Interpreter::kInputReferenceModel] = session->memoryInMB();
    // The sessions keep the model bytes that constants point into.
    interpreter->releaseModel();
    const std::vector<float> sum = runOnce(interpreter.get(), session, x);
    for (int i = 0; i < kAddend; ++i) ASSERT_EQ(sum[i], x[i] + c[i]) << i;
  }
  EXPECT_LE(memory[1] * 1048576.0f + kAddend * sizeof(float), memory[0] * 1048576.0f);
}

// in - 0.5 runs on the CPU backend; the ReLU after it on the CPU or on a backend of another
// forward type, which reads the difference through a copy. The constant is a whole tensor or a
// single value that the operator repeats, on either side and beside a planar or a channel-block
// input; the difference takes the layout of the operator's first input.
TEST(BackendBridging, AnExecutionOnAnotherBackendReadsTheCpuResultThroughACopy) {
  registerBackendsOnce();
  ASSERT_TRUE(test::installTestBackendAs(ForwardType_VULKAN));
  const struct {
    const char* name;
    std::vector<int> constantShape;
    bool constantFirst;
    DataFormat format = DataFormat_NCHW;
  } cases[] = {
      {"whole constant", {1, 3, 4, 5}, false},
      {"one-element constant", {1}, false},
      {"one-element constant first", {1}, true},
      {"constant of no dimensions", {}, false},
      {"packed input, one-element constant", {1, 1, 1, 1}, false, DataFormat_NC4HW4},
      {"packed input, one-element constant first", {1, 1, 1, 1}, true, DataFormat_NC4HW4},
      {"packed input, constant of no dimensions", {}, true, DataFormat_NC4HW4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t count = 1;
    for (const int e : c.constantShape) count *= static_cast<size_t>(e);
    ModelBuilder b;
    const int in = b.input("in", {1, 3, 4, 5}, c.format);
    const int half = b.constant("half", c.constantShape, std::vector<float>(count, 0.5f));
    const int difference =
        c.constantFirst ? b.binary("d", 1, half, in) : b.binary("d", 1, in, half);
    b.markOutput(b.op1(OpType_ReLU, "r", {difference}));
    const std::vector<uint8_t> model = b.finish();
    InterpreterPtr interpreter = loadModel(model);
    ASSERT_NE(interpreter, nullptr);
    for (const int forward : {ForwardType_CPU, ForwardType_VULKAN}) {
      SCOPED_TRACE(forward);
      ScheduleConfig config;
      config.forwardType = forward;
      Session* session = interpreter->createSession(config);
      ASSERT_NE(session, nullptr);
      ASSERT_FALSE(session->needResize());
      const std::vector<float> x = seededValues(60, 5);
      for (int run = 0; run < 2; ++run) {
        Tensor* input = interpreter->getSessionInput(session, "in");
        Tensor staging(input, Tensor::kChannelFirst, true);
        std::memcpy(staging.host<float>(), x.data(), x.size() * sizeof(float));
        ASSERT_TRUE(input->copyFromHostTensor(&staging));
        ASSERT_EQ(interpreter->runSession(session), kNoError);
        const Tensor* out = interpreter->getSessionOutput(session, "r");
        Tensor host(out, Tensor::kChannelFirst, true);
        ASSERT_TRUE(out->copyToHostTensor(&host));
        ASSERT_EQ(host.elementSize(), static_cast<int>(x.size()));
        for (size_t i = 0; i < x.size(); ++i) {
          const float d = c.constantFirst ? 0.5f - x[i] : x[i] - 0.5f;
          ASSERT_EQ(host.host<float>()[i], std::max(0.0f, d)) << i;
        }
      }
    }
  }
}

}  // namespace
}  // namespace Tavro
