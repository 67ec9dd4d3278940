#pragma once

// Wraps an execution that reads tensors it cannot read in place (tensors of another backend, or
// of a CPU-like backend with another float width or pack): each such input, or region origin of
// a virtual input, is replaced by a copy on the execution's backend, planned around the inner
// resize and refreshed before every run. Copies between two backends that are both not the CPU
// go through an intermediate CPU copy. Constants are copied once, at resize, when asked.

#include <map>
#include <memory>
#include <vector>

#include "inference/tavro/core/backend.h"
#include "inference/tavro/core/tensor.h"

namespace Tavro {

// True when an execution on `target` must read a copy of `tensor` instead of the tensor itself.
bool needsBackendTransfer(const Tensor* tensor, const Backend* target);

class BackendTransferExecution final : public Execution {
 public:
  // cpuBackend: for intermediate copies and for tensors without a backend; not owned.
  BackendTransferExecution(Backend* cpuBackend, std::shared_ptr<Execution> inner, bool constFlag);

  // 0; 1 when a copy cannot be acquired (the inner execution is then not resized); otherwise the
  // inner execution's code.
  ErrorCode onResize(const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) override;
  // The first failed copy's code, else the inner execution's.
  ErrorCode onExecute(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs) override;

 private:
  struct Transfer {
    Backend* allocating;
    Backend* copying;
    std::shared_ptr<Tensor> copy;
    bool constant = false;
  };

  Tensor* copyFor(Tensor* tensor);
  std::shared_ptr<Tensor> makeCopy(const Tensor* tensor) const;

  Backend* mCpuBackend;
  std::shared_ptr<Execution> mInner;
  std::vector<Tensor*> mInputs;
  std::vector<std::shared_ptr<Tensor>> mVirtualProxies;
  std::map<Tensor*, Transfer> mTransfers;
  std::vector<Tensor*> mOrder;  // sources in the order their copies run
  bool mConstFlag;
};

}  // namespace Tavro
