// The ways Tavro tests hold an engine: an interpreter over a model's bytes, and a test net (a model
// built once from a ModelBuilder, its interpreter and one session) on the engine's own CPU
// registration. Tests derive their fill and read-back helpers from the net.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "inference/tavro/core/tensor_utils.h"
#include "inference/tavro/interpreter/interpreter.h"
#include "inference/tavro/interpreter/registries.h"
#include "inference/tavro/support/model_builder.h"

namespace Tavro::test {

struct InterpreterDeleter {
  void operator()(Interpreter* interpreter) const { Interpreter::destroy(interpreter); }
};
using InterpreterPtr = std::unique_ptr<Interpreter, InterpreterDeleter>;

// An interpreter over a model's bytes (copied), or null when the model fails its checks.
inline InterpreterPtr loadModel(const std::vector<uint8_t>& model) {
  registerBackendsOnce();
  return InterpreterPtr(Interpreter::createFromBuffer(model.data(), model.size()));
}

// True once the engine's registration has put in the CPU runtime.
inline bool cpuRuntimeInstalled() {
  registerBackendsOnce();
  return getRuntimeCreator(ForwardType_CPU) != nullptr;
}

class NetSession {
 public:
  explicit NetSession(const ModelBuilder& builder, int threads = 2)
      : mInterpreter(loadModel(builder.finish())) {
    if (mInterpreter == nullptr) return;
    ScheduleConfig config;
    config.threadCount = threads;
    mSession = mInterpreter->createSession(config);
  }
  ~NetSession() { release(); }
  NetSession(const NetSession&) = delete;
  NetSession& operator=(const NetSession&) = delete;

  bool ready() const { return mSession != nullptr; }
  Session* session() const { return mSession; }
  Interpreter* interpreter() const { return mInterpreter.get(); }
  ErrorCode run() { return mInterpreter->runSession(mSession); }
  // Runs the session on seededValues(seed) in its input `input`, in planar order, and gives back
  // its output `output` in planar order; empty when a copy or the run fails.
  std::vector<float> runSeeded(const char* input, const char* output, uint32_t seed) {
    Tensor* in = mInterpreter->getSessionInput(mSession, input);
    Tensor staging(in, Tensor::kChannelFirst, true);
    const auto values = seededValues(static_cast<size_t>(TensorUtils::elementCount(in)), seed);
    std::copy(values.begin(), values.end(), staging.host<float>());
    if (!in->copyFromHostTensor(&staging) || run() != kNoError) return {};
    const Tensor* out = mInterpreter->getSessionOutput(mSession, output);
    Tensor host(out, Tensor::kChannelFirst, true);
    if (!out->copyToHostTensor(&host)) return {};
    const float* data = host.host<float>();
    return std::vector<float>(data, data + TensorUtils::elementCount(&host));
  }
  // Gives the session back before the net ends; the interpreter's answer, false when none is held.
  bool release() {
    Session* session = std::exchange(mSession, nullptr);
    return session != nullptr && mInterpreter->releaseSession(session);
  }

 private:
  InterpreterPtr mInterpreter;
  Session* mSession = nullptr;
};

}  // namespace Tavro::test
