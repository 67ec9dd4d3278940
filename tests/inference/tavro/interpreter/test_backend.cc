/*
 * Serves element-wise float operators to a session from plain host memory and records what the
 * session asked for. A runtime creator makes a runtime, the runtime makes backends, and a backend
 * makes one execution per supported op and owns the blocks it hands to tensors. Backends and
 * executions report to one process-wide log, whose lists are guarded by its mutex while its two
 * counters are atomic. The install functions let the engine register its own backends first and
 * then offer the creator for a forward type.
 */
#include "test_backend.h"

#include <cmath>
#include <map>

#include "inference/tavro/core/aligned_memory.h"
#include "inference/tavro/core/tensor.h"
#include "inference/tavro/interpreter/registries.h"
#include "inference/tavro/schema/model.h"

namespace Tavro::test {
namespace {

class UnaryExecution : public Execution {
 public:
  UnaryExecution(Backend* backend, int type) : Execution(backend), mType(type) {}
  ErrorCode onExecute(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs) override {
    testBackendLog().executions++;
    const float* in = inputs[0]->host<float>();
    float* out = outputs[0]->host<float>();
    // The output decides the count, so the input must hold at least as many floats in the same
    // layout.
    const int count = outputs[0]->elementSize();
    for (int i = 0; i < count; ++i) {
      const float x = in[i];
      switch (mType) {
        case OpType_ReLU:
          out[i] = x > 0 ? x : 0;
          break;
        case OpType_TanH:
          out[i] = std::tanh(x);
          break;
        // Sigmoid lands here, because onCreate passes on just three types; x = 0 gives 1 / (1 + 1)
        // = 0.5.
        default:
          out[i] = 1.0f / (1.0f + std::exp(-x));
          break;
      }
    }
    return kNoError;
  }

 private:
  int mType;
};

class TestBackend : public Backend {
 public:
  TestBackend() : Backend(0) {}
  ~TestBackend() override {
    // Frees the dynamic blocks, and also adds one to clears in the log, so destroying a backend
    // shows up in that counter.
    onClearBuffer();
    for (auto& [tensor, block] : mStatic) memoryFreeAlign(block);
  }

  std::unique_ptr<Execution> onCreate(const std::vector<Tensor*>& inputs,
                                      const std::vector<Tensor*>& outputs, const Op* op) override {
    (void)outputs;
    const int type = op->type();
    if (inputs.size() != 1) return nullptr;
    if (type == OpType_ReLU || type == OpType_TanH || type == OpType_Sigmoid) {
      return std::make_unique<UnaryExecution>(this, type);
    }
    // TanH and Sigmoid arrive decomposed into unary commands of codes 29 and 30.
    if (type == OpType_UnaryOp && op->main_as_UnaryOpParam() != nullptr) {
      const int code = op->main_as_UnaryOpParam()->opType();
      if (code == 29) return std::make_unique<UnaryExecution>(this, OpType_TanH);
      if (code == 30) return std::make_unique<UnaryExecution>(this, OpType_Sigmoid);
    }
    return nullptr;
  }

  bool onAcquireBuffer(Tensor* tensor, MemoryKind kind) override {
    const int size = tensor->size();
    // Refused sizes and failed allocations return before the log entry, so acquired lists
    // successful requests only.
    if (size <= 0) return false;
    void* block = memoryCallocAlign(static_cast<size_t>(size));
    if (block == nullptr) return false;
    tensor->buffer.host = static_cast<uint8_t*>(block);
    {
      std::lock_guard<std::mutex> guard(testBackendLog().lock);
      testBackendLog().acquired.emplace_back(tensor, kind);
    }
    if (kind == MemoryKind::Static) {
      mStatic[tensor] = block;
    } else {
      mDynamic.push_back(block);
    }
    return true;
  }

  bool onReleaseBuffer(Tensor* tensor, MemoryKind kind) override {
    {
      std::lock_guard<std::mutex> guard(testBackendLog().lock);
      // Logged before the lookup, so a static release of an unknown tensor appears in released
      // although the call returns false.
      testBackendLog().released.emplace_back(tensor, kind);
    }
    if (kind == MemoryKind::Static) {
      const auto found = mStatic.find(tensor);
      if (found == mStatic.end()) return false;
      memoryFreeAlign(found->second);
      // The entry must go with its block, or the destructor would free the block a second time.
      mStatic.erase(found);
      tensor->buffer.host = nullptr;
    }
    // Dynamic blocks stay readable until the next clear, as the planner promises.
    return true;
  }

  // Static blocks are left alone. Tensors that held dynamic blocks keep their old host pointers,
  // which must not be read after this call.
  bool onClearBuffer() override {
    testBackendLog().clears++;
    for (void* block : mDynamic) memoryFreeAlign(block);
    mDynamic.clear();
    return true;
  }

  ErrorCode onCopyBuffer(const Tensor* src, Tensor* dst) const override {
    return copyHostTensor(src, dst) ? kNoError : kInvalidValue;
  }

 private:
  std::map<const Tensor*, void*> mStatic;
  std::vector<void*> mDynamic;
};

class TestRuntime : public Runtime {
 public:
  int onGetCompileMode() const override { return 2; }
  std::unique_ptr<Backend> onCreate(const BackendConfig* config) const override {
    (void)config;
    return std::make_unique<TestBackend>();
  }
  void onGarbageCollect(int level) override { (void)level; }
  float onGetMemoryInMB() override { return 0.0f; }
  bool onSetCache(const void* buffer, size_t size) override {
    (void)buffer;
    (void)size;
    return true;
  }
  std::pair<const void*, size_t> onGetCache() override { return {nullptr, 0}; }
};

class TestRuntimeCreator : public RuntimeCreator {
 public:
  std::unique_ptr<Runtime> onCreate(const BackendInfo& info) const override {
    (void)info;
    return std::make_unique<TestRuntime>();
  }
};

}  // namespace

void BackendLog::clear() {
  std::lock_guard<std::mutex> guard(lock);
  acquired.clear();
  released.clear();
  clears = 0;
  executions = 0;
}

BackendLog& testBackendLog() {
  static BackendLog log;
  return log;
}

bool installTestBackend() {
  static const bool installed = [] {
    registerBackendsOnce();
    // The registry is given a raw pointer, so the creator has to be static to outlive this call.
    static TestRuntimeCreator creator;
    return insertRuntimeCreator(0, &creator, false);
  }();
  return installed;
}

bool installTestBackendAs(int forwardType) {
  registerBackendsOnce();
  static TestRuntimeCreator creator;
  // On a repeat call the slot may already be taken; comparing the registered pointer still gives
  // true when this creator holds it.
  return insertRuntimeCreator(forwardType, &creator, false) ||
         getRuntimeCreator(forwardType) == &creator;
}

}  // namespace Tavro::test
