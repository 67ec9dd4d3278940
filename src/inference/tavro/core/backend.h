#pragma once

// The interfaces through which sessions, pipelines and the geometry stage reach a backend:
// Runtime (one per runtime request; owns pooled memory and makes backends), Backend (makes one
// Execution per command, hands out tensor memory, copies tensors) and Execution (one step of a
// decomposed net). The CPU backend implements them; a test backend of another forward type may too.
//
// Threads: creating and resizing happen under the interpreter's lock, on the caller's thread; a
// run happens on the caller's thread. Nothing here locks.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "inference/tavro/core/error_code.h"
#include "inference/tavro/core/fused_sum.h"

namespace Tavro {

struct Op;
class Tensor;
class Backend;
class Runtime;

// Where a tensor's memory comes from.
enum class MemoryKind : int32_t {
  Static = 0,           // the runtime's persistent pool; survives onClearBuffer
  Dynamic = 1,          // planned per resize pass; a released block goes to later tensors of it
  DynamicSeparate = 2,  // never shared; kept until onClearBuffer
};

// Settings of a runtime and its backends, copied when a runtime is made.
struct BackendConfig {
  int32_t memoryMode = 0;
  int32_t powerMode = 0;
  int32_t precisionMode = 0;
  size_t flags = 0;  // 0, kBackendCheckValues or kBackendConstants
};

// BackendConfig::flags: check every float value around every execution, or make a backend that
// only holds constants.
inline constexpr size_t kBackendCheckValues = 1;
inline constexpr size_t kBackendConstants = 4;

// What one session may plan. Model files are downloaded, so a damaged one must not be able to
// ask for gigabytes of memory or minutes of work: a resize past any limit fails as it does for
// any model that cannot be planned (out of memory; a constant operator that cannot be folded; a
// run that is not supported), with a line in the library's log that names the limit, and gives
// back what it made. The
// defaults are many times what every network here needs: the largest holds 33 MB at once, its
// largest tensor is 26.5 MB, none folds any work, and the longest run takes 0.44 billion
// operations.
struct SessionLimits {
  // Bytes a session's runtime may hold at once: constants, folded constants, planned tensors and
  // the executions' working buffers.
  size_t memoryBytes = size_t{1} << 30;
  // Bytes of one tensor or working buffer.
  size_t tensorBytes = size_t{1} << 28;
  // Element operations (a multiply-add, a comparison, a copied value) that folding the constant
  // operators may take at one resize.
  uint64_t foldedOperations = uint64_t{1} << 28;
  // Element operations that one run of the planned commands may take.
  uint64_t runOperations = uint64_t{1} << 33;
};

// The description of one runtime to make, as a runtime creator receives it.
struct BackendInfo {
  int32_t forwardType = 0;  // a ForwardType
  int32_t threadCount = 4;
  const BackendConfig* config = nullptr;  // not kept past the creator's onCreate
  uint64_t mode = 0;                      // reset to 0 by a creator's validation
  SessionLimits limits;
};
using RuntimeRequest = BackendInfo;

// One executable step. Made by a backend's onCreate, owned by the pipeline.
class Execution {
 public:
  explicit Execution(Backend* backend) : mBackend(backend) {}
  virtual ~Execution() = default;
  Execution(const Execution&) = delete;
  Execution& operator=(const Execution&) = delete;

  // Plans the step for the current shapes: scratch memory, tables. Called once per resize.
  virtual ErrorCode onResize(const std::vector<Tensor*>& inputs,
                             const std::vector<Tensor*>& outputs) {
    (void)inputs;
    (void)outputs;
    return kNoError;
  }
  // Runs the step. Allocates no tensor memory.
  virtual ErrorCode onExecute(const std::vector<Tensor*>& inputs,
                              const std::vector<Tensor*>& outputs) = 0;
  // Makes in *dst a copy of this step for another backend and op; false when it cannot.
  virtual bool onClone(Backend* backend, const Op* op, std::unique_ptr<Execution>* dst) {
    (void)backend;
    (void)op;
    (void)dst;
    return false;
  }

  // Takes over a residual sum and its activation from the steps after it (null: none): the
  // step's inputs then carry the addend as input 1. Called before each resize. False when the
  // execution cannot; the default takes none.
  virtual bool onFuseSum(const FusedSum* sum) { return sum == nullptr; }

  // Takes over the step before it whose output is this step's input 0 and is read by no other
  // step: `producer` (resized, and bare of any wrapper) then runs within this step, from
  // `producerInputs`, and the pipeline skips it. The step's inputs then carry producerInputs[0]
  // after its own, so that it stays alive until this step has run. Called after each resize of
  // both; a resize undoes it. False when the execution cannot; the default takes none.
  virtual bool onFuseProducer(const std::shared_ptr<Execution>& producer,
                              const std::vector<Tensor*>& producerInputs) {
    (void)producer;
    (void)producerInputs;
    return false;
  }

  // False when construction failed; such an execution must not be resized or run.
  bool valid() const { return mValid; }
  Backend* backend() const { return mBackend; }

 protected:
  bool mValid = true;

 private:
  Backend* mBackend;  // not owned
};

class Backend {
 public:
  explicit Backend(int32_t forwardType) : mType(forwardType) {}
  virtual ~Backend() = default;
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;

  // The estimated cost of an operator in milliseconds; 0 when the backend does not estimate.
  virtual float onMeasure(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                          const Op* op) {
    (void)inputs;
    (void)outputs;
    (void)op;
    return 0.0f;
  }
  // A new execution for the command, or null when the backend has none.
  virtual std::unique_ptr<Execution> onCreate(const std::vector<Tensor*>& inputs,
                                              const std::vector<Tensor*>& outputs,
                                              const Op* op) = 0;

  virtual void onResizeBegin() {}
  virtual void onResizeEnd() {}
  virtual void onExecuteBegin() const {}
  virtual void onExecuteEnd() const {}

  // Gives the tensor memory of the kind asked for (its host pointer, on the CPU); false when the
  // tensor's size is 0 or less or no memory is left.
  virtual bool onAcquireBuffer(Tensor* tensor, MemoryKind kind) = 0;
  // Gives the tensor's memory back to the pool it came from; false when it has none.
  virtual bool onReleaseBuffer(Tensor* tensor, MemoryKind kind) = 0;
  // Drops all dynamic memory; called at the start of every memory-planning pass.
  virtual bool onClearBuffer() = 0;
  // Copies src into dst across layouts and element types. Does nothing when either has no memory.
  // Returns the code of a failed conversion, so that a failed copy is never taken for a good one.
  virtual ErrorCode onCopyBuffer(const Tensor* src, Tensor* dst) const = 0;

  int32_t type() const { return mType; }  // the ForwardType this backend serves

 private:
  const int32_t mType;
};

// Made once per runtime request; owns the pooled memory that its backends share.
class Runtime {
 public:
  Runtime() = default;
  virtual ~Runtime() = default;
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Which geometry computers decompose for this runtime (2 on the CPU).
  virtual int onGetCompileMode() const = 0;
  // A new backend with the config's settings, or the runtime's own when the config is null. The
  // backend must not outlive the runtime.
  virtual std::unique_ptr<Backend> onCreate(const BackendConfig* config = nullptr) const = 0;
  // Gives pooled memory that nothing uses back to the system.
  virtual void onGarbageCollect(int level) = 0;
  virtual float onGetMemoryInMB() = 0;
  // A blob the runtime may keep between runs of a process (none on the CPU).
  virtual bool onSetCache(const void* buffer, size_t size) = 0;
  virtual std::pair<const void*, size_t> onGetCache() = 0;
};

// Makes runtimes of one forward type; registered once per process.
class RuntimeCreator {
 public:
  RuntimeCreator() = default;
  virtual ~RuntimeCreator() = default;
  RuntimeCreator(const RuntimeCreator&) = delete;
  RuntimeCreator& operator=(const RuntimeCreator&) = delete;

  // A new runtime, or null.
  virtual std::unique_ptr<Runtime> onCreate(const BackendInfo& info) const = 0;
  // Whether runtimes of this kind can be made here; may adjust the request.
  virtual bool onValidate(BackendInfo& info) const {
    info.mode = 0;
    return true;
  }
};

}  // namespace Tavro
