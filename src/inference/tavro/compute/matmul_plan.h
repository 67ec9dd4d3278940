// The matrix-multiply operator on raw pointers: C = op(A) x op(B) (+ bias) for plain row-major
// float matrices, op transposing when its flag is set. A single output column or row goes to the
// vector kernels; any other product is packed into the operand layouts of the Strassen multiplier,
// multiplied, and laid back out, C as e rows of h (rowMajorOutput) or h rows of e. Planned once per
// shape, then run any number of times on new memory; the execution of the operator and the loop
// executor both drive one. Plan and run on one thread at a time; the units use the parallel loop.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "inference/tavro/compute/core_functions.h"
#include "inference/tavro/compute/strassen_matrix_multiplier.h"

namespace Tavro {

class MatMulPlan {
 public:
  MatMulPlan(const CoreFunctions* core, StrassenMatrixMultiplier::ScratchAllocator* scratch,
             int threads, bool transposeA, bool transposeB, bool rowMajorOutput, bool multithread);

  // e rows of C, reduction l, h columns of C; with a bias of h values when hasBias. Returns 0, or
  // 1 when the scratch allocator ran out (the plan must then not be run).
  int plan(size_t e, size_t l, size_t h, bool hasBias);

  // bias may be null only when the plan has none.
  void run(const float* A, const float* B, const float* bias, float* C);

 private:
  using Unit = std::function<void(size_t thread, const float* A, const float* B, const float* bias,
                                  float* C)>;

  void record(std::vector<std::pair<Unit, size_t>>& list, Unit unit, size_t count) {
    list.emplace_back(std::move(unit), count);
  }
  void releaseScratch();

  const CoreFunctions* core_;
  StrassenMatrixMultiplier::ScratchAllocator* scratch_;
  size_t threads_;
  bool transposeA_;
  bool transposeB_;
  bool rowMajorOutput_;
  std::vector<std::pair<Unit, size_t>> prepareFunctions_;
  std::vector<std::pair<Unit, size_t>> finishFunctions_;
  StrassenMatrixMultiplier multiplier_;
  // Values a product with a vector reads (0 for the packed product), for the pool threads
  // that join it.
  size_t loopElements_ = 0;
  bool useBiasDirectly_ = false;
  bool planned_ = false;
  std::vector<uint8_t*> heldScratch_;
};

}  // namespace Tavro
