#pragma once

// Whole nets through the engine's interpreter and CPU backend: one interpreter per model, inputs
// filled and outputs read in planar order whatever layout the session keeps them in.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "inference/tavro/core/tensor_utils.h"
#include "inference/tavro/interpreter/interpreter.h"
#include "inference/tavro/interpreter/registries.h"
#include "inference/tavro/interpreter/session.h"
#include "inference/tavro/support/net_session.h"
#include "inference/tavro/support/session_memory.h"

namespace Tavro::test {

inline Session* openSession(Interpreter* interpreter, int threads) {
  ScheduleConfig config;
  config.threadCount = threads;
  return interpreter->createSession(config);
}

// Copies planar (NCHW-ordered) values of floats or 32-bit integers into an input.
template <typename T>
void fillInput(Interpreter* interpreter, Session* session, const char* name,
               const std::vector<T>& values) {
  Tensor* input = interpreter->getSessionInput(session, name);
  ASSERT_NE(input, nullptr) << name;
  ASSERT_EQ(TensorUtils::elementCount(input), static_cast<int>(values.size())) << name;
  Tensor host(input, Tensor::kChannelFirst, true);
  std::memcpy(host.host<T>(), values.data(), values.size() * sizeof(T));
  ASSERT_TRUE(input->copyFromHostTensor(&host)) << name;
}

// An output's values in planar order; empty when it cannot be read.
inline std::vector<float> readOutput(Interpreter* interpreter, Session* session, const char* name) {
  const Tensor* output = interpreter->getSessionOutput(session, name);
  if (output == nullptr) return {};
  Tensor host(output, Tensor::kChannelFirst, true);
  if (!output->copyToHostTensor(&host)) return {};
  return {host.host<float>(), host.host<float>() + TensorUtils::elementCount(&host)};
}

}  // namespace Tavro::test
