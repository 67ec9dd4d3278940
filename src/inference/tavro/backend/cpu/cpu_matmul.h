#pragma once

// The matrix-multiply operator, C = op(A) x op(B) (+ bias) on two-dimensional float tensors, op
// transposing when its flag is set; a thin execution over the compute package's MatMulPlan. The
// loop execution builds one per matrix command and runs it on raw pointers.

#include <memory>
#include <vector>

#include "inference/tavro/backend/cpu/cpu_backend.h"
#include "inference/tavro/compute/matmul_plan.h"
#include "inference/tavro/compute/strassen_matrix_multiplier.h"

namespace Tavro {

class MatMulExecution final : public Execution {
 public:
  // rowMajorOutput: C is e rows of h (else h rows of e). multithread: use the backend's threads.
  MatMulExecution(Backend* backend, bool transposeA, bool transposeB, bool rowMajorOutput,
                  bool multithread);

  // inputs {A, B} or {A, B, bias}, outputs {C}; shapes are read, memory need not exist. 0, 1 when
  // scratch ran out, 5 when A's and B's reductions differ or the output cannot hold the product.
  ErrorCode onResize(const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) override;
  ErrorCode onExecute(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs) override;
  // Runs the last plan on raw pointers; bias may be null only when the plan has none.
  void run(const float* A, const float* B, const float* bias, float* C);

 private:
  bool mTransposeA;
  bool mTransposeB;
  StrassenMatrixMultiplier::PlannerScratch mScratch;
  MatMulPlan mPlan;
  bool mPlanned = false;
};

// The MatMul creator's function: the op's flags, C row-major, on the backend's threads.
std::unique_ptr<Execution> createMatMul(const std::vector<Tensor*>& inputs,
                                        const std::vector<Tensor*>& outputs, const Op* op,
                                        Backend* backend);

// Registers the MatMul creator (OpType 98).
void registerMatMulCreator();

}  // namespace Tavro
