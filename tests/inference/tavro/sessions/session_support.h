#pragma once

// Whole nets through the engine's interpreter and CPU backend: one interpreter per model, inputs
// filled and outputs read in planar order whatever layout the session keeps them in, and the
// engine's own memory figures of a session (the planners' byte counts and every block they or the
// aligned heap helpers have handed out).

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "inference/tavro/backend/cpu/cpu_backend.h"
#include "inference/tavro/core/aligned_memory.h"
#include "inference/tavro/core/tensor_utils.h"
#include "inference/tavro/interpreter/interpreter.h"
#include "inference/tavro/interpreter/registries.h"
#include "inference/tavro/interpreter/session.h"

namespace Tavro::test {

struct InterpreterDeleter {
  void operator()(Interpreter* interpreter) const { Interpreter::destroy(interpreter); }
};
using InterpreterPtr = std::unique_ptr<Interpreter, InterpreterDeleter>;

inline InterpreterPtr loadModel(const std::vector<uint8_t>& model) {
  registerBackendsOnce();
  return InterpreterPtr(Interpreter::createFromBuffer(model.data(), model.size()));
}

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

// The planners under a session's CPU backends: the runtimes' static pools, from which the
// backends' dynamic pools take their chunks, and those dynamic pools.
inline std::vector<const BufferAllocator*> planners(const Session* session) {
  std::set<const BufferAllocator*> seen;
  std::vector<const BufferAllocator*> found;
  auto add = [&](const BufferAllocator* allocator) {
    if (allocator != nullptr && seen.insert(allocator).second) found.push_back(allocator);
  };
  for (const auto& pipeline : session->pipelines()) {
    for (const Backend* backend : {pipeline->mainBackend(), pipeline->backupBackend()}) {
      const auto* cpu = dynamic_cast<const CPUBackend*>(backend);
      if (cpu == nullptr) continue;
      add(cpu->runtime()->staticAllocator().get());
      add(cpu->getBufferAllocator());
    }
  }
  return found;
}

// Bytes of whole chunks each planner holds, in the order of planners().
inline std::vector<size_t> plannedBytes(const Session* session) {
  std::vector<size_t> bytes;
  for (const BufferAllocator* allocator : planners(session))
    bytes.push_back(allocator->totalSize());
  return bytes;
}

// Every block handed out so far by the session's planners and by the aligned heap helpers
// beneath all engine memory.
inline uint64_t engineAllocations(const Session* session) {
  uint64_t count = memoryAllocationCount();
  for (const BufferAllocator* allocator : planners(session)) count += allocator->allocationCount();
  return count;
}

}  // namespace Tavro::test
