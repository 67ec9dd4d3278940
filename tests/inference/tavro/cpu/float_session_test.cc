// Activation and softmax nets through real sessions on the engine's own CPU registration.
#include <algorithm>
#include <cmath>

#include "inference/tavro/cpu/cpu_test_support.h"
#include "inference/tavro/interpreter/interpreter.h"
#include "inference/tavro/interpreter/registries.h"
#include "inference/tavro/support/model_builder.h"
#include "inference/tavro/support/net_session.h"

namespace Tavro::test {
namespace {

// in -> leaky ReLU "l" -> ReLU6 "c" (output) -> softmax over channels "s" (output), and
// in -> TanH "t" (output) as the model states it.
TEST(CpuFloatSession, ActivationsAndSoftmaxThroughTheEngineRegistration) {
  // Registration comes first, as the lookup below and the session both need the CPU creator in
  // place.
  registerBackendsOnce();
  ASSERT_NE(getRuntimeCreator(ForwardType_CPU), nullptr);
  ModelBuilder b;
  const int in = b.input("in", {1, 3, 4, 5}, DataFormat_NCHW);
  // The inner call adds the leaky ReLU and the outer one clamps its result to -1 and 2: an input
  // of -4 gives -1, -2 gives -0.5 and 3 gives 2.
  const int c = b.relu6("c", b.relu("l", in, 0.25f), -1.0f, 2.0f);
  const int s = b.softmax("s", c, 1);
  const int t = b.op1(OpType_TanH, "t", {in});
  // This node is also the softmax's input, so marking it as an output checks that its values are
  // still readable after the run.
  b.markOutput(c);
  b.markOutput(s);
  b.markOutput(t);
  NetSession net(b, 3);
  ASSERT_TRUE(net.ready());
  Interpreter* interpreter = net.interpreter();
  Session* session = net.session();
  for (const int batch : {1, 3}) {
    for (const int channels : {3, 4, 9}) {
      SCOPED_TRACE(testing::Message() << "batch " << batch << " channels " << channels);
      Tensor* input = interpreter->getSessionInput(session, "in");
      // The new shape takes effect through resizeSession, so the input is filled only after both
      // calls.
      interpreter->resizeTensor(input, batch, channels, 4, 5);
      interpreter->resizeSession(session);
      ASSERT_NE(input->host<float>(), nullptr);
      const std::vector<float> values = seededValues(TensorUtils::elementCount(input), 11, -4, 4);
      std::copy(values.begin(), values.end(), input->host<float>());
      ASSERT_EQ(interpreter->runSession(session), kNoError);
      const Tensor* clamp = interpreter->getSessionOutput(session, "c");
      const Tensor* softmax = interpreter->getSessionOutput(session, "s");
      const Tensor* tanh = interpreter->getSessionOutput(session, "t");
      ASSERT_NE(clamp, nullptr);
      ASSERT_NE(softmax, nullptr);
      ASSERT_NE(tanh, nullptr);
      ASSERT_EQ(TensorUtils::elementCount(softmax), static_cast<int>(values.size()));
      const auto activation = [](float x) {
        return std::clamp(x < 0 ? x * 0.25f : x, -1.0f, 2.0f);
      };
      const int area = 20;
      for (int n = 0; n < batch; ++n) {
        for (int p = 0; p < area; ++p) {
          // No maximum is subtracted here: activations lie between -1 and 2, so each term is at
          // most about 7.4.
          double sum = 0;
          for (int k = 0; k < channels; ++k) {
            sum += std::exp(activation(values[(n * channels + k) * area + p]));
          }
          for (int k = 0; k < channels; ++k) {
            // Outputs are read in planar order like the input. With 3 channels, n = 1, k = 2 and p
            // = 7 give (3 + 2) * 20 + 7 = 107.
            const size_t i = (static_cast<size_t>(n) * channels + k) * area + p;
            const float a = activation(values[i]);
            ASSERT_FLOAT_EQ(clamp->host<float>()[i], a);
            ASSERT_NEAR(softmax->host<float>()[i], std::exp(a) / sum, 5e-4);
            // The tanh branch starts at the input, so it is compared with the raw value and not
            // the clamped one.
            ASSERT_NEAR(tanh->host<float>()[i], std::tanh(values[i]), 2e-4);
          }
        }
      }
    }
  }
  // Release comes last, after the final read of the session's tensors.
  EXPECT_TRUE(net.release());
}

}  // namespace
}  // namespace Tavro::test
