#pragma once

// One-operator 8-bit nets through real sessions, and the exact integer models the 8-bit
// convolutions are held to. Inputs and outputs are staged in NCHW; the session tensors are in
// blocks of four channels.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <typeinfo>
#include <vector>

#include "inference/tavro/cpu/cpu_test_support.h"
#include "inference/tavro/interpreter/interpreter.h"
#include "inference/tavro/interpreter/registries.h"
#include "inference/tavro/interpreter/session.h"
#include "inference/tavro/support/model_builder.h"
#include "inference/tavro/support/net_session.h"

namespace Tavro::test {

// `n` integers in [low, high] from `seed`, with both ends always present when n >= 2.
inline std::vector<int32_t> seededIntegers(size_t n, uint32_t seed, int low, int high) {
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> values(low, high);
  std::vector<int32_t> v(n);
  for (auto& x : v) x = values(random);
  if (n >= 2) {
    v[0] = low;
    v[n - 1] = high;
  }
  return v;
}

// The result of running a net once: the output in NCHW as integers, the session's executions.
struct SessionRun {
  ErrorCode code = kNoError;
  bool created = false;
  std::vector<int32_t> output;
  std::vector<int> outputShape;
  std::vector<const std::type_info*> executions;  // the dynamic types, in command order
};

// Runs the model with input "in" of shape {N, C, H, W} holding `values` (NCHW) of element type
// `type` (int8 or uint8), reading the model's first output.
inline SessionRun runOnce(const std::vector<uint8_t>& model, const std::vector<int>& shape,
                          const std::vector<int32_t>& values, ElementType type, int threads) {
  registerBackendsOnce();
  SessionRun run;
  const InterpreterPtr interpreter = loadModel(model);
  if (interpreter == nullptr) return run;
  ScheduleConfig config;
  config.threadCount = threads;
  Session* session = interpreter->createSession(config);
  if (session == nullptr) return run;
  run.created = true;
  Tensor* input = interpreter->getSessionInput(session, "in");
  if (input == nullptr || input->host<void>() == nullptr) {
    run.code = kNotSupported;
    return run;
  }
  auto staging = hostTensor(shape, DataFormat_NCHW, type);
  for (size_t i = 0; i < values.size(); ++i) {
    if (type.code == TypeInt) {
      staging->host<int8_t>()[i] = static_cast<int8_t>(values[i]);
    } else {
      staging->host<uint8_t>()[i] = static_cast<uint8_t>(values[i]);
    }
  }
  EXPECT_TRUE(input->copyFromHostTensor(staging.get()));
  run.code = interpreter->runSession(session);
  for (const auto& pipeline : session->pipelines()) {
    for (const auto& execution : pipeline->executions())
      run.executions.push_back(&typeid(*execution));
  }
  const Tensor* output = interpreter->getSessionOutput(session, nullptr);
  if (output == nullptr) return run;
  run.outputShape = output->shape();
  auto result = hostTensor(run.outputShape, DataFormat_NCHW, output->getType());
  EXPECT_TRUE(output->copyToHostTensor(result.get()));
  const int count = TensorUtils::elementCount(result.get());
  run.output.resize(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    run.output[static_cast<size_t>(i)] =
        output->getType().code == TypeInt ? result->host<int8_t>()[i] : result->host<uint8_t>()[i];
  }
  return run;
}

// Whether the session ran an execution of exactly that type.
template <typename T>
bool ranExecution(const SessionRun& run) {
  for (const std::type_info* type : run.executions) {
    if (*type == typeid(T)) return true;
  }
  return false;
}

}  // namespace Tavro::test
