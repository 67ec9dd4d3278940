// Shape rules driving real sessions: the outputs a resize gives follow the broadcast rule
// through batch and channel changes, and the values follow the broadcast's index formula.

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include "inference/tavro/backend/cpu/cpu_backend.h"
#include "inference/tavro/core/tensor_utils.h"
#include "inference/tavro/interpreter/interpreter.h"
#include "inference/tavro/interpreter/registries.h"
#include "inference/tavro/support/model_builder.h"
#include "inference/tavro/support/net_session.h"

namespace Tavro::test {
namespace {

// in + a one-element constant "s" (output): the constant stretches over every axis.
TEST(SessionShapes, ResizesFollowTheBroadcastFormulas) {
  ASSERT_TRUE(cpuRuntimeInstalled());
  constexpr int kHeight = 9, kWidth = 7;
  ModelBuilder b;
  const int in = b.input("in", {1, 3, kHeight, kWidth}, DataFormat_NCHW);
  const std::vector<float> row = seededValues(1, 5);
  const int s = b.binary("s", 0 /* add */, in, b.constant("row", {1}, row));
  b.markOutput(s);
  const std::vector<uint8_t> model = b.finish();
  const InterpreterPtr interpreter = loadModel(model);
  ASSERT_NE(interpreter, nullptr);
  Session* session = interpreter->createSession(ScheduleConfig{});
  ASSERT_NE(session, nullptr);
  for (const int batch : {1, 3}) {
    for (const int channels : {3, 9}) {
      SCOPED_TRACE(testing::Message() << "batch " << batch << " channels " << channels);
      Tensor* input = interpreter->getSessionInput(session, "in");
      interpreter->resizeTensor(input, batch, channels, kHeight, kWidth);
      interpreter->resizeSession(session);
      ASSERT_NE(input->host<float>(), nullptr);
      const std::vector<float> values = seededValues(TensorUtils::elementCount(input), 9);
      std::copy(values.begin(), values.end(), input->host<float>());
      ASSERT_EQ(interpreter->runSession(session), kNoError);
      const Tensor* sum = interpreter->getSessionOutput(session, "s");
      ASSERT_EQ(sum->shape(), (std::vector<int>{batch, channels, kHeight, kWidth}));
      const auto at = [&](int n, int c, int y, int x) {
        return values[((n * channels + c) * kHeight + y) * kWidth + x];
      };
      for (int n = 0; n < batch; ++n) {
        for (int c = 0; c < channels; ++c) {
          for (int y = 0; y < kHeight; ++y) {
            for (int x = 0; x < kWidth; ++x) {
              EXPECT_EQ(sum->host<float>()[((n * channels + c) * kHeight + y) * kWidth + x],
                        at(n, c, y, x) + row[0]);
            }
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace Tavro::test
