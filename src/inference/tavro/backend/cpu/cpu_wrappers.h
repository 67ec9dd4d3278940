#pragma once

// The two executions the CPU backend puts around an operator's own execution:
// CPUTypeAdapterExecution runs it in another element type, casting the inputs before each run;
// CPUValueGuardExecution refuses NaN and infinite float values around it (flags 1). Made only by
// the CPU backend's onCreate, on the thread that prepares the session; they run where the
// execution they wrap would.

#include <map>
#include <memory>
#include <vector>

#include "inference/tavro/backend/cpu/cpu_backend.h"

namespace Tavro {

class CPUTypeAdapterExecution final : public Execution {
 public:
  // Builds the inner execution as if every input had the run type. valid() is false when the
  // creator gave none.
  CPUTypeAdapterExecution(const CPUBackend::Creator* creator, const Op* op, Backend* backend,
                          const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                          ElementType runType);
  ~CPUTypeAdapterExecution() override;

  ErrorCode onResize(const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) override;
  ErrorCode onExecute(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs) override;
  bool onClone(Backend* backend, const Op* op, std::unique_ptr<Execution>* dst) override;

 private:
  CPUTypeAdapterExecution(Backend* backend, int opType, const CPUBackend::Creator* creator,
                          ElementType runType, std::shared_ptr<Execution> inner);

  int mOpType = 0;
  const CPUBackend::Creator* mCreator;
  ElementType mRunType;
  std::shared_ptr<Execution> mInner;
  Tensor* mRasterInput = nullptr;
  std::vector<Tensor*> mInputs;
  std::unique_ptr<Tensor> mRasterTensor;
  std::vector<std::unique_ptr<Tensor>> mTemporaries;
  std::map<Tensor*, Tensor*> mCasts;
};

class CPUValueGuardExecution final : public Execution {
 public:
  explicit CPUValueGuardExecution(std::unique_ptr<Execution> inner);

  ErrorCode onResize(const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) override {
    return mInner->onResize(inputs, outputs);
  }
  ErrorCode onExecute(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs) override;

 private:
  std::unique_ptr<Execution> mInner;
};

}  // namespace Tavro
