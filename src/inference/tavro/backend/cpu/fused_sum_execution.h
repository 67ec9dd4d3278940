#pragma once

// A step that takes a residual sum (core/fused_sum.h) for an execution that cannot add it while
// it writes: the execution runs on input 0 into the output, then the sum and its activation run
// over the whole packed output with the addend (input 1, of the output's channels or of its first
// whole channel blocks, the others adding zeros) in one pass; a sum without an addend runs its
// activation alone over the output. CPU backend only.

#include <memory>
#include <vector>

#include "inference/tavro/core/backend.h"

namespace Tavro {

class FusedSumExecution final : public Execution {
 public:
  FusedSumExecution(std::shared_ptr<Execution> inner, const FusedSum& sum);

  ErrorCode onResize(const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) override;
  ErrorCode onExecute(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs) override;
  bool onFuseSum(const FusedSum* sum) override;

 private:
  std::shared_ptr<Execution> mInner;
  FusedSum mSum;
  bool mWithSum = true;
  size_t mBlocks = 0;        // channel blocks of 4 floats in the output's padded layout
  size_t mAddendBlocks = 0;  // the first of them that the addend holds; the others add zeros
  std::vector<Tensor*> mInnerInputs;  // with an addend: input 0 alone, for the inner step
};

}  // namespace Tavro
