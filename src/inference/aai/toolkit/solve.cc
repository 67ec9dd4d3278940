/*
 * Solves A X = B for one or more right-hand columns by Gaussian elimination with partial pivoting,
 * then back substitution. B is first copied into X, and the elimination then works in place on X
 * and A, so A's contents are destroyed. Float and double share one template.
 */
#include <cmath>
#include <cstring>
#include <limits>

#include "base/logging.h"
#include "inference/aai/toolkit/blas.h"
#include "inference/aai/toolkit/status.h"

namespace {

constexpr const char* kSolvePath = "src/matrix/aai_solve_linear.c";

template <typename T>
T* Row(aai_matrix* m, int64_t r) {
  return reinterpret_cast<T*>(m->data + r * static_cast<int64_t>(m->stride));
}

// For A = [2 1; 4 3] and B = [3; 7], the rows swap, g = -0.5 leaves -0.5 in both A and X, and back
// substitution gives 1, then (7 - 3) * 0.25 = 1.
template <typename T>
int Solve(aai_matrix* x, aai_matrix* a) {
  const int32_t n = a->rows;
  const int32_t k = x->cols;
  for (int32_t c = 0; c < n; ++c) {
    int32_t p = c;
    T best = std::fabs(Row<T>(a, c)[c]);
    for (int32_t r = c + 1; r < n; ++r) {
      const T v = std::fabs(Row<T>(a, r)[c]);
      if (v > best) {
        best = v;
        p = r;
      }
    }
    // The limit is absolute, not relative to the matrix. On this return A and X are already partly
    // changed.
    if (best < std::numeric_limits<T>::epsilon()) {
      NEXO_LOGF(LS_ERROR, "aai", "\nIt's not a full rank matrix");
      return AAI_RET_ERR_UNKNOWN;
    }
    if (p != c) {
      T* rc = Row<T>(a, c);
      T* rp = Row<T>(a, p);
      // Columns left of c are never read again, so they are not swapped.
      for (int32_t j = c; j < n; ++j) std::swap(rc[j], rp[j]);
      T* xc = Row<T>(x, c);
      T* xp = Row<T>(x, p);
      for (int32_t j = 0; j < k; ++j) std::swap(xc[j], xp[j]);
    }
    T* pivot_row = Row<T>(a, c);
    const T pivot = pivot_row[c];
    // The diagonal keeps the reciprocal, so back substitution multiplies instead of dividing.
    pivot_row[c] = T(1) / pivot;
    const T f = T(-1) / pivot;
    const T* x_pivot = Row<T>(x, c);
    for (int32_t r = c + 1; r < n; ++r) {
      T* row = Row<T>(a, r);
      const T g = row[c] * f;
      for (int32_t j = c + 1; j < n; ++j) row[j] += pivot_row[j] * g;
      T* xr = Row<T>(x, r);
      for (int32_t j = 0; j < k; ++j) xr[j] += x_pivot[j] * g;
    }
  }
  T* last = Row<T>(x, n - 1);
  for (int32_t t = 0; t < k; ++t) last[t] *= Row<T>(a, n - 1)[n - 1];
  for (int32_t i = n - 2; i >= 0; --i) {
    const T* ai = Row<T>(a, i);
    T* xi = Row<T>(x, i);
    for (int32_t t = 0; t < k; ++t) {
      T sum = T(0);
      for (int32_t j = i + 1; j < n; ++j) sum += ai[j] * Row<T>(x, j)[t];
      xi[t] = (xi[t] - sum) * ai[i];
    }
  }
  return AAI_RET_OK;
}

}  // namespace

extern "C" {

int aai_solve_linear(aai_matrix* x, aai_matrix* a, const aai_matrix* b) {
  if (!x || !a || !b || !x->data || !a->data || !b->data || x->type != a->type ||
      b->type != a->type || a->rows != a->cols || x->rows != a->rows || b->rows != a->rows ||
      x->cols != b->cols || x->planes != 1 || a->planes != 1 || b->planes != 1) {
    return AAI_RET_ERR_PARA;
  }
  // X may share its data with B, which is then overwritten by the solution.
  if (x->data != b->data) {
    // Row by row, each at its own stride.
    const size_t row_bytes = static_cast<size_t>(b->cols) * aai_type_pixel_size[b->type];
    for (int32_t r = 0; r < b->rows; ++r) {
      std::memcpy(x->data + r * static_cast<int64_t>(x->stride),
                  b->data + r * static_cast<int64_t>(b->stride), row_bytes);
    }
  }
  switch (x->type) {
    case AAI_TYPE_F32:
      return Solve<float>(x, a);
    case AAI_TYPE_F64:
      return Solve<double>(x, a);
    default:
      AAI_REPORT("Current version can not support!", kSolvePath);
      return AAI_RET_ERR_NOT_SUPPORT;
  }
}

}  // extern "C"
