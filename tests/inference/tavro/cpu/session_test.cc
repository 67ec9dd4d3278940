// Element-wise nets through real sessions on the CPU backend, against their definitions.
#include <cmath>

#include "inference/tavro/backend/cpu/cpu_elementwise.h"
#include "inference/tavro/cpu/cpu_test_support.h"
#include "inference/tavro/interpreter/interpreter.h"
#include "inference/tavro/interpreter/registries.h"
#include "inference/tavro/support/model_builder.h"
#include "inference/tavro/support/net_session.h"

namespace Tavro::test {
namespace {

// in -> sigmoid "u" (output); in -> abs -> sqrt "r" (output); in -> square "q" (output). Batches 1
// and 3, channels 3, 4 and 9, a resize in between, 1 and 4 threads.
TEST(CpuSession, ElementwiseNetAgainstItsDefinition) {
  ASSERT_TRUE(cpuRuntimeInstalled());
  ModelBuilder b;
  const int in = b.input("in", {1, 3, 4, 5}, DataFormat_NCHW);
  const int u = b.unary("u", UnaryOperation_sigmoid, in);
  // The abs ahead of the root keeps negative inputs from turning into NaN, which compares unequal
  // even to itself and would fail the exact check below.
  const int r = b.unary("r", UnaryOperation_sqrt, b.unary("a", UnaryOperation_abs, in));
  const int q = b.unary("q", UnaryOperation_square, in);
  b.markOutput(u);
  b.markOutput(r);
  b.markOutput(q);
  const std::vector<uint8_t> model = b.finish();
  const InterpreterPtr interpreter = loadModel(model);
  ASSERT_NE(interpreter, nullptr);
  // Both sessions come from one interpreter, and each is released before the next thread count
  // starts. A session is resized through all six shapes, so every plan after the first replaces an
  // earlier one.
  for (const int threads : {1, 4}) {
    ScheduleConfig config;
    config.threadCount = threads;
    Session* session = interpreter->createSession(config);
    ASSERT_NE(session, nullptr);
    for (const int batch : {1, 3}) {
      for (const int channels : {3, 4, 9}) {
        SCOPED_TRACE(testing::Message()
                     << "threads " << threads << " batch " << batch << " channels " << channels);
        Tensor* input = interpreter->getSessionInput(session, "in");
        interpreter->resizeTensor(input, batch, channels, 4, 5);
        // The order matters: the new shape takes effect in the plan when the session is resized,
        // so the input's host pointer is fetched and filled after this call and before the run.
        interpreter->resizeSession(session);
        ASSERT_NE(input->host<float>(), nullptr);
        const std::vector<float> values = seededValues(TensorUtils::elementCount(input), 3);
        std::copy(values.begin(), values.end(), input->host<float>());
        ASSERT_EQ(interpreter->runSession(session), kNoError);
        const Tensor* sigmoid = interpreter->getSessionOutput(session, "u");
        const Tensor* root = interpreter->getSessionOutput(session, "r");
        const Tensor* square = interpreter->getSessionOutput(session, "q");
        ASSERT_NE(sigmoid, nullptr);
        ASSERT_NE(root, nullptr);
        ASSERT_NE(square, nullptr);
        ASSERT_EQ(TensorUtils::elementCount(sigmoid), static_cast<int>(values.size()));
        for (size_t i = 0; i < values.size(); ++i) {
          const double x = values[i];
          // Sigmoid is compared with a double-precision reference within 1e-4, leaving room for an
          // approximated exponential. Square root and square are single correctly rounded float
          // operations, so those two must match to the last bit. All three pair output element i
          // with input element i.
          ASSERT_NEAR(sigmoid->host<float>()[i], 1 / (1 + std::exp(-x)), 1e-4) << i;
          ASSERT_EQ(root->host<float>()[i], std::sqrt(std::fabs(values[i]))) << i;
          ASSERT_EQ(square->host<float>()[i], values[i] * values[i]) << i;
        }
      }
    }
    EXPECT_TRUE(interpreter->releaseSession(session));
  }
}

}  // namespace
}  // namespace Tavro::test
