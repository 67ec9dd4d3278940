#pragma once

// A grouped convolution as one ordinary convolution per group: the C4 input is unpacked to planar
// channels once, each group's slice is packed into a private C4 input, the group's execution
// writes a private C4 output, and that is unpacked into the group's slice of a planar output,
// which is packed into the real output at the end. The groups run one after another and share
// the four scratch tensors; each parallelises inside.

#include <memory>
#include <vector>

#include "inference/tavro/core/backend.h"
#include "inference/tavro/core/tensor.h"

namespace Tavro {

class ConvolutionGroupExecution : public Execution {
 public:
  // Valid only when every group execution is.
  ConvolutionGroupExecution(Backend* backend, std::vector<std::shared_ptr<Execution>> groups);
  ~ConvolutionGroupExecution() override;

  // 1 when scratch memory is not obtainable; else the first group's failure, or 0.
  ErrorCode onResize(const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) override;
  ErrorCode onExecute(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs) override;

  const std::vector<std::shared_ptr<Execution>>& groups() const { return mGroups; }

 private:
  std::unique_ptr<Tensor> mInputPlanar;
  std::unique_ptr<Tensor> mOutputPlanar;
  std::unique_ptr<Tensor> mInputUnit;
  std::unique_ptr<Tensor> mOutputUnit;
  std::vector<Tensor*> mUnitInputs;
  std::vector<Tensor*> mUnitOutputs;
  std::vector<std::shared_ptr<Execution>> mGroups;
};

}  // namespace Tavro
