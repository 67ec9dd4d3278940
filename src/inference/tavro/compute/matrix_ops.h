// Plain single-threaded float matrix operations on two-dimensional tensors, for matrices built once
// at construction (the Winograd matrices and the strided deconvolution's weights). Dimension 0 is
// the row count, dimension 1 the column count, the stride of dimension 0 the row stride. Shapes are
// the caller's to get right: each operation loops over the extents it names.
#pragma once

#include <memory>

#include "inference/tavro/core/tensor.h"

namespace Tavro {

class MatrixOps {
 public:
  // A height x width matrix with memory of its own (contents undefined).
  static std::shared_ptr<Tensor> create(int width, int height);
  // A height x width matrix over the caller's memory, which it neither copies nor frees.
  static std::shared_ptr<Tensor> createView(int width, int height, float* data);

  // C = A B; each sum starts at 0 and adds in ascending order.
  static void multiply(Tensor* C, const Tensor* A, const Tensor* B);
  // C = A + B over A's extents; a B of another dimension count adds its first row to every row.
  static void add(Tensor* C, const Tensor* A, const Tensor* B);
  // D[i][j] = S[j][i] over D's extents.
  static void transpose(Tensor* D, const Tensor* S);
  // C[i][j] = A[i][j] x v[i] (or / v[i]) over C's extents; v is a one-row matrix. C may be A.
  static void scaleRows(Tensor* C, const Tensor* A, const Tensor* v);
  static void divideRows(Tensor* C, const Tensor* A, const Tensor* v);
  // The product of two one-row coefficient lists, lowest degree first.
  static std::shared_ptr<Tensor> multiplyPolynomials(const Tensor* a, const Tensor* b);
};

}  // namespace Tavro
