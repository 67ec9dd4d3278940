// The three matrices of Winograd minimal filtering F(a, k), found by polynomial interpolation
// through the points 0, s, -s, 2s, -2s, ... and the point at infinity: for an input run d of
// alpha = a + k - 1 values and a kernel g of k values, Aᵀ ((G g) ⊙ (Bᵀ d)) is the correlation
// y_i = Σ_t d_(i+t) g_t for i < a. Also lays out and fills a convolution's transformed weights.
// Built once, at construction of an execution; single-threaded.
#pragma once

#include <memory>

#include "inference/tavro/core/tensor.h"

namespace Tavro {

class WinogradMatrixGenerator {
 public:
  // With `scaling`, the rows of G and the columns of B are scaled by the interpolation products,
  // as the fixed transform kernels expect for interpolationScale 1.
  WinogradMatrixGenerator(int unit, int kernelSize, bool scaling, float interpolationScale);

  std::shared_ptr<Tensor> A() const { return a_; }  // alpha x unit
  std::shared_ptr<Tensor> G() const { return g_; }  // alpha x kernel size
  std::shared_ptr<Tensor> B() const { return b_; }  // alpha x alpha

  // A float tensor {alpha², ceil(oc / hP), ceil(ic / lP), lP, hP} for weights [oc][ic][k][k],
  // with memory of its own when `allocate` is set.
  std::shared_ptr<Tensor> makeWeightTensor(const Tensor* source, int lP, int hP,
                                           bool allocate) const;
  // Fills `destination` (made by makeWeightTensor) with G K Gᵀ of every kernel K. Within a block
  // of hP output and lP input channels, the input channel is the inner index when
  // channelBlockMajor is set, else the output channel.
  void fillTransformedWeights(Tensor* destination, const Tensor* source,
                              bool channelBlockMajor) const;

  // rows x alpha: entry (r, c) = points[c]^r for the finite points, and the point at infinity in
  // the last column (1 in the last row).
  static std::shared_ptr<Tensor> powerMatrix(const float* points, int alpha, int rows);

 private:
  std::shared_ptr<Tensor> a_;
  std::shared_ptr<Tensor> g_;
  std::shared_ptr<Tensor> b_;
  int unit_;
  int kernelSize_;
};

}  // namespace Tavro
