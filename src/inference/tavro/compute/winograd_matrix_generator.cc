/*
 * Derives the Winograd transform matrices from a set of interpolation points and applies them to
 * convolution kernels. The constructor builds A and G as transposed tables of point powers, and B
 * as the inverse of the square table of that kind, through Lagrange polynomials. The weight
 * methods then take the transform size from B and the kernel transform from G, and only read the
 * matrices. A destination laid out without memory must be given some before it is filled.
 */
#include "inference/tavro/compute/winograd_matrix_generator.h"

#include <cmath>
#include <cstring>
#include <vector>

#include "inference/tavro/compute/matrix_ops.h"

namespace Tavro {
namespace {

float* data(const std::shared_ptr<Tensor>& m) { return m->host<float>(); }

// MatrixOps::create takes the column count first, so m's row count in first place gives the
// transposed shape.
std::shared_ptr<Tensor> transposed(const std::shared_ptr<Tensor>& m) {
  auto t = MatrixOps::create(m->length(0), m->length(1));
  MatrixOps::transpose(t.get(), m.get());
  return t;
}

}  // namespace

std::shared_ptr<Tensor> WinogradMatrixGenerator::powerMatrix(const float* points, int alpha,
                                                             int rows) {
  auto m = MatrixOps::create(alpha, rows);
  float* out = data(m);
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < alpha - 1; ++c) {
      out[r * alpha + c] = (r == 0 && c == 0) ? 1.0f : std::pow(points[c], static_cast<float>(r));
    }
    out[r * alpha + alpha - 1] = r == rows - 1 ? 1.0f : 0.0f;
  }
  return m;
}

WinogradMatrixGenerator::WinogradMatrixGenerator(int unit, int kernelSize, bool scaling,
                                                 float interpolationScale)
    : unit_(unit), kernelSize_(kernelSize) {
  const int alpha = unit + kernelSize - 1;
  const int n = alpha - 1;  // finite points

  std::vector<float> points(alpha, 0.0f);
  for (int i = 0; i + 1 < alpha; ++i) {
    const float sign = (i % 2 == 0) ? 1.0f : -1.0f;
    points[i + 1] = sign * static_cast<float>(i / 2 + 1) * interpolationScale;
  }

  auto fx = MatrixOps::create(alpha, 1);
  for (int i = 0; i < n; ++i) {
    float product = 1.0f;
    for (int j = 0; j < n; ++j) {
      if (j != i) product *= points[i] - points[j];
    }
    data(fx)[i] = product;
  }
  data(fx)[n] = 1.0f;
  // The sign can be dropped because G is divided and B multiplied by the same factor, which
  // cancels. Points 0, 1, -1 give products -1, 2, 2, so fx ends as 1, 2, 2, 1.
  if (data(fx)[0] < 0.0f) data(fx)[0] = -data(fx)[0];

  a_ = transposed(powerMatrix(points.data(), alpha, unit));
  g_ = transposed(powerMatrix(points.data(), alpha, kernelSize));
  if (scaling) MatrixOps::divideRows(g_.get(), g_.get(), fx.get());

  // Lagrange rows: the coefficients of prod over j != i of (x - P[j]), divided by
  // prod over j != i of (P[i] - P[j]).
  auto w = MatrixOps::create(n, n);
  for (int i = 0; i < n; ++i) {
    auto poly = MatrixOps::create(1, 1);
    data(poly)[0] = 1.0f;
    float denominator = 1.0f;
    for (int j = 0; j < n; ++j) {
      if (j == i) continue;
      auto factor = MatrixOps::create(2, 1);
      // Coefficients run from the lowest power up, so x - P[j] is {-P[j], 1}. The n - 1 factors
      // leave n coefficients, one row of w.
      data(factor)[0] = -points[j];
      data(factor)[1] = 1.0f;
      poly = MatrixOps::multiplyPolynomials(poly.get(), factor.get());
      denominator *= points[i] - points[j];
    }
    for (int c = 0; c < n; ++c) data(w)[i * n + c] = data(poly)[c] / denominator;
  }
  auto f = transposed(w);
  auto identity = MatrixOps::create(alpha, n);
  std::fill_n(data(identity), n * alpha, 0.0f);
  for (int i = 0; i < n; ++i) {
    data(identity)[i * alpha + i] = 1.0f;
    // Multiplied by f, this column becomes minus the interpolant of x^n, which equals prod of (x -
    // P[j]) without its leading term. Points 0, 1, -1 give x^3 - x, hence (0, -1, 0).
    data(identity)[i * alpha + n] = -std::pow(points[i], static_cast<float>(n));
  }
  auto l = MatrixOps::create(alpha, n);
  MatrixOps::multiply(l.get(), f.get(), identity.get());

  auto o = MatrixOps::create(alpha, alpha);
  std::fill_n(data(o), alpha * alpha, 0.0f);
  std::memcpy(data(o), data(l), sizeof(float) * n * alpha);
  // The leading 1 of that product. The rest of the row stays zero, since the Lagrange polynomials
  // stop at degree n - 1.
  data(o)[n * alpha + n] = 1.0f;

  if (scaling) {
    auto ot = transposed(o);
    MatrixOps::scaleRows(ot.get(), ot.get(), fx.get());
    b_ = transposed(ot);
  } else {
    b_ = o;
  }
}

std::shared_ptr<Tensor> WinogradMatrixGenerator::makeWeightTensor(const Tensor* source, int lP,
                                                                  int hP, bool allocate) const {
  const int alpha2 = b_->length(0) * b_->length(1);
  const int oc = source->length(0), ic = source->length(1);
  const std::vector<int> shape = {alpha2, (oc + hP - 1) / hP, (ic + lP - 1) / lP, lP, hP};
  const ElementType type = ElementType::of<float>();
  return std::shared_ptr<Tensor>(allocate ? Tensor::create(shape, type)
                                          : Tensor::createWithShape(shape, type));
}

void WinogradMatrixGenerator::fillTransformedWeights(Tensor* destination, const Tensor* source,
                                                     bool channelBlockMajor) const {
  const int alpha = b_->length(0);
  const int oc = source->length(0), ic = source->length(1), k = source->length(2);
  const int lP = destination->length(3), hP = destination->length(4);
  auto gT = transposed(g_);
  // Partly filled blocks have lanes that the loops below never write; they must read as zero.
  if (ic % lP != 0 || oc % hP != 0) {
    std::memset(destination->host<float>(), 0, destination->size());
  }
  auto m = MatrixOps::create(k, alpha);
  auto r = MatrixOps::create(alpha, alpha);
  float* out = destination->host<float>();
  const ptrdiff_t stride0 = destination->stride(0), stride1 = destination->stride(1),
                  stride2 = destination->stride(2);
  const float* weights = source->host<float>();
  for (int o = 0; o < oc; ++o) {
    for (int c = 0; c < ic; ++c) {
      auto kernel = MatrixOps::createView(
          k, k, const_cast<float*>(weights) + (static_cast<ptrdiff_t>(o) * ic + c) * k * k);
      // The source's k must equal the kernel size given to the constructor, or the shapes do not
      // match.
      MatrixOps::multiply(m.get(), g_.get(), kernel.get());
      MatrixOps::multiply(r.get(), m.get(), gT.get());
      // With hP 4 and lP 2, o = 5 and c = 3 give 1 * 2 + 1 = 3 when channelBlockMajor is set, else
      // 1 + 4 * 1 = 5.
      const ptrdiff_t inner =
          channelBlockMajor ? (o % hP) * lP + (c % lP) : (o % hP) + hP * (c % lP);
      const ptrdiff_t base = (o / hP) * stride1 + (c / lP) * stride2 + inner;
      // Each of the alpha² results goes to its own plane, stride0 floats apart.
      for (int q = 0; q < alpha * alpha; ++q) out[base + q * stride0] = data(r)[q];
    }
  }
}

}  // namespace Tavro
