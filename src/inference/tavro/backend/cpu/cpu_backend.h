#pragma once

// The processor backend of the engine: CPURuntime (one per runtime request; owns the static
// memory pool and the thread count), CPURuntimeMaker (its factory for forward type 0), and
// CPUBackend, which turns each command into an Execution through a registry of creators keyed by
// OpType, hands out tensor memory by kind and copies tensors across layouts and element types.
//
// Threads: the creator registry and the kernel tables are filled once by
// registerCPURuntimeCreator() and only read afterwards. A backend's allocators and cast cache are
// used while creating and resizing, under the interpreter's lock; executions fan their work out
// with parallelFor and read only the backend's fixed fields while they run.

#include <algorithm>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "inference/tavro/compute/core_functions.h"
#include "inference/tavro/compute/parallel_for.h"
#include "inference/tavro/core/backend.h"
#include "inference/tavro/core/buffer_allocator.h"
#include "inference/tavro/core/tensor.h"

namespace Tavro {

class CPURuntime;

// A backend whose float storage is described by a core function table (the CPU backend and
// backends of forward type 13). The transfer test reads the table's float width and pack.
class CoreFunctionsHolder {
 public:
  virtual ~CoreFunctionsHolder() = default;
  virtual const CoreFunctions* coreFunctions() const = 0;
};

class CPUBackend final : public Backend, public CoreFunctionsHolder {
 public:
  // Makes the execution of one OpType family; stateless, statically allocated.
  class Creator {
   public:
    virtual ~Creator() = default;
    virtual std::unique_ptr<Execution> onCreate(const std::vector<Tensor*>& inputs,
                                                const std::vector<Tensor*>& outputs, const Op* op,
                                                Backend* backend) const = 0;
  };

  // The signature of a function that is a whole creator.
  using CreateFunction = std::unique_ptr<Execution> (*)(const std::vector<Tensor*>& inputs,
                                                        const std::vector<Tensor*>& outputs,
                                                        const Op* op, Backend* backend);
  // A creator that only calls kCreate.
  template <CreateFunction kCreate>
  class FunctionCreator final : public Creator {
   public:
    std::unique_ptr<Execution> onCreate(const std::vector<Tensor*>& inputs,
                                        const std::vector<Tensor*>& outputs, const Op* op,
                                        Backend* backend) const override {
      return kCreate(inputs, outputs, op, backend);
    }
  };

  // Registers the creator of an OpType. The first registration stays; a second prints and gives
  // false. Only during the one-time registration.
  static bool addCreator(int opType, const Creator* creator);
  // The creator registered for an OpType, or null.
  static const Creator* findCreator(int opType);

  CPUBackend(const CPURuntime* runtime, int precision, size_t flags);
  ~CPUBackend() override;

  float onMeasure(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                  const Op* op) override;
  std::unique_ptr<Execution> onCreate(const std::vector<Tensor*>& inputs,
                                      const std::vector<Tensor*>& outputs, const Op* op) override;
  bool onAcquireBuffer(Tensor* tensor, MemoryKind kind) override;
  bool onReleaseBuffer(Tensor* tensor, MemoryKind kind) override;
  bool onClearBuffer() override;
  ErrorCode onCopyBuffer(const Tensor* src, Tensor* dst) const override;
  // A run keeps the pool threads of its loops awake from its first op to its last.
  void onExecuteBegin() const override;
  void onExecuteEnd() const override;

  // The element type an op computes in, given its quantised and its default type.
  ElementType getRunType(const Op* op, ElementType quantType, ElementType defaultType) const;

  int threadNumber() const { return mThreadNumber; }
  int precisionMode() const { return mPrecision; }
  const CPURuntime* runtime() const { return mRuntime; }
  const CoreFunctions* coreFunctions() const override { return mCore; }
  const CoreInt8Functions* int8Functions() const { return mInt8Core; }
  BufferAllocator* getBufferAllocator() const { return mDynamicAllocator.get(); }
  // The runtime's static pool, for memory that lasts as long as an execution's plan.
  const std::shared_ptr<BufferAllocator>& getStaticAllocator() const { return mStaticAllocator; }

  // Elements of a tensor's memory: every extent multiplied, dimension 1 rounded up to the pack
  // when the tensor is NC4HW4; 1 for no dimensions.
  int paddedElementCount(const Tensor* tensor) const;
  // Cuts `total` elements into chunks of a multiple of the pack, about one per thread:
  // (chunk, parts).
  std::pair<int, int> splitWork(int total) const;
  // CPUTensorConverter::convert of src into dst, cut over the backend's threads when large.
  ErrorCode convertShared(const Tensor* src, Tensor* dst) const;

  // Cast temporaries of this backend's cast wrappers by source tensor; emptied by onClearBuffer.
  std::map<const Tensor*, Tensor*>& castCache() { return mCastCache; }

 private:
  const CoreFunctions* mCore;
  const CoreInt8Functions* mInt8Core;
  std::shared_ptr<BufferAllocator> mStaticAllocator;
  std::shared_ptr<BufferAllocator> mDynamicAllocator;
  bool mCheck;
  const CPURuntime* mRuntime;
  int mThreadNumber;
  int mPrecision;
  std::map<const Tensor*, Tensor*> mCastCache;
};

// run(start, count) for runs of consecutive elements covering [0, total) on the backend's threads,
// for work whose every element stands alone: runs of whole packs, cut into the pieces of
// parallelForPieces that the threads claim as they finish the last, pool threads joining for large
// totals only. Called from an execution's onExecute.
template <typename Run>
void forEachRun(const CPUBackend& cpu, int total, Run&& run) {
  if (total <= 0) return;
  const auto pack = static_cast<size_t>(cpu.coreFunctions()->pack);
  const auto elements = static_cast<size_t>(total);
  parallelForPieces((elements + pack - 1) / pack, cpu.threadNumber(), elements,
                    [&](size_t first, size_t end) {
                      const size_t start = first * pack, stop = std::min(elements, end * pack);
                      if (stop > start) {
                        run(static_cast<int>(start), static_cast<int>(stop - start));
                      }
                    });
}

class CPURuntime final : public Runtime {
 public:
  explicit CPURuntime(const RuntimeRequest& request);

  int onGetCompileMode() const override { return 2; }
  std::unique_ptr<Backend> onCreate(const BackendConfig* config = nullptr) const override;
  void onGarbageCollect(int level) override;
  float onGetMemoryInMB() override;
  bool onSetCache(const void* buffer, size_t size) override;
  std::pair<const void*, size_t> onGetCache() override { return {nullptr, 0}; }

  int threadNumber() const { return mThreadNumber; }
  const std::shared_ptr<BufferAllocator>& staticAllocator() const { return mStaticAllocator; }
  // What its sessions may plan; the static pool, under which every backend's memory lies, holds
  // the memory limit.
  const SessionLimits& limits() const { return mLimits; }
  // The modes of the request's configuration, kept for the backends' callers.
  int memoryMode() const { return mMemoryMode; }
  int powerMode() const { return mPowerMode; }

 private:
  std::shared_ptr<BufferAllocator> mStaticAllocator;
  int mThreadNumber;
  SessionLimits mLimits;
  int mMemoryMode = 0;
  int mPowerMode = 0;
  int mPrecisionMode = 0;
  size_t mFlags = 0;
};

class CPURuntimeMaker final : public RuntimeCreator {
 public:
  std::unique_ptr<Runtime> onCreate(const BackendInfo& info) const override;
  bool onValidate(BackendInfo& info) const override;
};

// Fills the creator registry (registerCPUOps) and the kernel tables, once per process, and gives
// the runtime creator of forward type 0 for the engine's runtime registry. Any later call only
// gives the same creator.
RuntimeCreator* registerCPURuntimeCreator();
// Every CPU creator registration, one call per operator family.
void registerCPUOps();

// Sets a tensor's element type through its DataType code.
void setElementType(Tensor* tensor, ElementType type);
// Bytes of one element as the CPU stores it: the core float width for floats.
int cpuElementBytes(const Tensor* tensor, const CoreFunctions* core);

}  // namespace Tavro
