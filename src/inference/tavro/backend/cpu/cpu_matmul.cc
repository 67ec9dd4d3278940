/*
 * Checks the shapes of a two-dimensional matrix product at resize, plans it there and later runs
 * that plan on the tensors' memory. Resize reduces both operands to the extents e, l and h, which
 * the plan is built from. Execution through tensors and callers holding raw pointers both end in
 * run, which does nothing unless the last resize succeeded. A successful resize must therefore
 * come before either, with pointers that match the planned shapes.
 */
#include "inference/tavro/backend/cpu/cpu_matmul.h"

#include "inference/tavro/core/tensor_utils.h"

namespace Tavro {

// The plan receives the address of mScratch, so the class must keep mScratch declared ahead of
// mPlan: members are initialised in declaration order.
MatMulExecution::MatMulExecution(Backend* backend, bool transposeA, bool transposeB,
                                 bool rowMajorOutput, bool multithread)
    : Execution(backend),
      mTransposeA(transposeA),
      mTransposeB(transposeB),
      mScratch(static_cast<CPUBackend*>(backend)->getBufferAllocator()),
      mPlan(static_cast<CPUBackend*>(backend)->coreFunctions(), &mScratch,
            static_cast<CPUBackend*>(backend)->threadNumber(), transposeA, transposeB,
            rowMajorOutput, multithread) {}

ErrorCode MatMulExecution::onResize(const std::vector<Tensor*>& inputs,
                                    const std::vector<Tensor*>& outputs) {
  // Cleared before the checks, so a refused resize cannot leave run using a plan for earlier
  // extents.
  mPlanned = false;
  if (inputs.size() < 2 || outputs.empty()) return kInvalidValue;
  const Tensor* A = inputs[0];
  const Tensor* B = inputs[1];
  const Tensor* C = outputs[0];
  if (A->dimensions() != 2 || B->dimensions() != 2) return kInvalidValue;
  // A of 3 x 5 with mTransposeA set gives e = 5 and l = 3, so op(B) must have 3 rows.
  const int e = mTransposeA ? A->length(1) : A->length(0);
  const int l = mTransposeA ? A->length(0) : A->length(1);
  const int lB = mTransposeB ? B->length(1) : B->length(0);
  const int h = mTransposeB ? B->length(0) : B->length(1);
  // The kernels read l of both operands and write e x h: refuse shapes that would overrun.
  if (e <= 0 || l < 0 || h <= 0 || l != lB) return kInvalidValue;
  // The product is taken in 64 bits, since e and h of 65536 would overflow an int; a larger C is
  // accepted.
  if (TensorUtils::elementCount(C) < static_cast<int64_t>(e) * h) return kInvalidValue;
  const bool hasBias = inputs.size() > 2;
  if (hasBias && TensorUtils::elementCount(inputs[2]) < h) return kInvalidValue;
  const int code =
      mPlan.plan(static_cast<size_t>(e), static_cast<size_t>(l), static_cast<size_t>(h), hasBias);
  if (code != 0) return kOutOfMemory;
  mPlanned = true;
  return kNoError;
}

ErrorCode MatMulExecution::onExecute(const std::vector<Tensor*>& inputs,
                                     const std::vector<Tensor*>& outputs) {
  const float* bias = inputs.size() > 2 ? inputs[2]->host<const float>() : nullptr;
  run(inputs[0]->host<const float>(), inputs[1]->host<const float>(), bias,
      outputs[0]->host<float>());
  return kNoError;
}

void MatMulExecution::run(const float* A, const float* B, const float* bias, float* C) {
  if (mPlanned) mPlan.run(A, B, bias, C);
}

std::unique_ptr<Execution> createMatMul(const std::vector<Tensor*>& inputs,
                                        const std::vector<Tensor*>& outputs, const Op* op,
                                        Backend* backend) {
  (void)inputs;
  (void)outputs;
  const MatMulParam* param = op != nullptr ? op->main_as_MatMulParam() : nullptr;
  if (param == nullptr) return nullptr;
  return std::make_unique<MatMulExecution>(backend, param->transposeA(), param->transposeB(), true,
                                           true);
}

void registerMatMulCreator() {
  static const CPUBackend::FunctionCreator<&createMatMul> creator;
  CPUBackend::addCreator(OpType_MatMul, &creator);
}

}  // namespace Tavro
