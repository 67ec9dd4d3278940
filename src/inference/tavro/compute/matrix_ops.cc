/*
 * Nested loops over float matrices that find each row through the helpers below, so an operand
 * whose rows are padded works like a dense one. The operations keep no state and write into a
 * tensor the caller has already shaped, except the polynomial product, which allocates its result.
 */
#include "inference/tavro/compute/matrix_ops.h"

#include <algorithm>

namespace Tavro {
namespace {

int rows(const Tensor* m) { return m->length(0); }
int columns(const Tensor* m) { return m->dimensions() > 1 ? m->length(1) : m->length(0); }
// A one-dimensional tensor gets stride 0, so every row index lands on its single run of values.
int rowStride(const Tensor* m) { return m->dimensions() > 1 ? m->stride(0) : 0; }
float* row(const Tensor* m, int i) {
  // The index is widened before the multiplication so that a large offset does not overflow int.
  return m->host<float>() + static_cast<ptrdiff_t>(i) * rowStride(m);
}

}  // namespace

std::shared_ptr<Tensor> MatrixOps::create(int width, int height) {
  return std::shared_ptr<Tensor>(Tensor::create<float>({height, width}));
}

// The view holds only the pointer, so data must outlive it.
std::shared_ptr<Tensor> MatrixOps::createView(int width, int height, float* data) {
  return std::shared_ptr<Tensor>(Tensor::create<float>({height, width}, data));
}

// C must not share memory with A or B, whose values are still read after c[j] is written.
void MatrixOps::multiply(Tensor* C, const Tensor* A, const Tensor* B) {
  const int n = rows(A), inner = columns(A), m = columns(B);
  for (int i = 0; i < n; ++i) {
    const float* a = row(A, i);
    float* c = row(C, i);
    for (int j = 0; j < m; ++j) {
      float sum = 0.0f;
      for (int t = 0; t < inner; ++t) sum += a[t] * row(B, t)[j];
      c[j] = sum;
    }
  }
}

void MatrixOps::add(Tensor* C, const Tensor* A, const Tensor* B) {
  // Only the dimension count decides: a 1 x 4 B beside a 3 x 4 A is not broadcast and must have
  // three rows.
  const bool broadcast = B->dimensions() != A->dimensions();
  for (int i = 0; i < rows(A); ++i) {
    const float* a = row(A, i);
    const float* b = broadcast ? B->host<float>() : row(B, i);
    float* c = row(C, i);
    for (int j = 0; j < columns(A); ++j) c[j] = a[j] + b[j];
  }
}

// Not for use in place: D's writes would overwrite elements of S still to be read.
void MatrixOps::transpose(Tensor* D, const Tensor* S) {
  for (int i = 0; i < rows(D); ++i) {
    float* d = row(D, i);
    for (int j = 0; j < columns(D); ++j) d[j] = row(S, j)[i];
  }
}

void MatrixOps::scaleRows(Tensor* C, const Tensor* A, const Tensor* v) {
  const float* factors = v->host<float>();
  for (int i = 0; i < rows(C); ++i) {
    const float* a = row(A, i);
    float* c = row(C, i);
    for (int j = 0; j < columns(C); ++j) c[j] = a[j] * factors[i];
  }
}

void MatrixOps::divideRows(Tensor* C, const Tensor* A, const Tensor* v) {
  const float* divisors = v->host<float>();
  for (int i = 0; i < rows(C); ++i) {
    const float* a = row(A, i);
    float* c = row(C, i);
    for (int j = 0; j < columns(C); ++j) c[j] = a[j] / divisors[i];
  }
}

std::shared_ptr<Tensor> MatrixOps::multiplyPolynomials(const Tensor* a, const Tensor* b) {
  const int na = columns(a), nb = columns(b);
  auto r = create(na + nb - 1, 1);
  float* out = r->host<float>();
  // The sums below accumulate into memory that create leaves undefined.
  std::fill_n(out, na + nb - 1, 0.0f);
  const float* x = a->host<float>();
  const float* y = b->host<float>();
  for (int i = 0; i < nb; ++i) {
    // Degrees add, so {1, 2} times {3, 4} gives {3, 6 + 4, 8} = {3, 10, 8}.
    for (int j = 0; j < na; ++j) out[i + j] += x[j] * y[i];
  }
  return r;
}

}  // namespace Tavro
