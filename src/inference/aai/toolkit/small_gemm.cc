// The small-size multiply kernels. Two evaluation forms fix the rounding: the row-update form
// (B as stored) scales C by beta and then adds (op(A)[i][k] alpha) op(B)[k][j] for each k in
// order; the dot form (B transposed) sums op(A)[i][k] op(B)[k][j] over k,
// then writes alpha sum (+ beta C). The transposed-A dot form copies eight columns of A at a time.
#include <cstring>

#include "inference/aai/toolkit/blas.h"
#include "inference/aai/toolkit/memory.h"
#include "inference/aai/toolkit/status.h"

namespace {

constexpr const char* kSmallPath = "src/matrix/aai_small_matrix_mul.c";

template <typename T>
void PrepareRow(T* c, int32_t n, T beta) {
  if (beta == T(0)) {
    for (int32_t j = 0; j < n; ++j) c[j] = T(0);
  } else if (beta != T(1)) {
    for (int32_t j = 0; j < n; ++j) c[j] *= beta;
  }
}

// Row-update form over B as stored: C[i][j] += (opA(i, p) alpha) B[p][j].
template <typename T, bool kTransA>
void RowUpdate(const T* a, int32_t a_rows, int32_t a_cols, int64_t lda, const T* b, int32_t n,
               T alpha, T beta, int64_t ldb, T* c, int64_t ldc) {
  const int32_t m = kTransA ? a_cols : a_rows;
  const int32_t depth = kTransA ? a_rows : a_cols;
  for (int32_t i = 0; i < m; ++i) {
    T* c_row = c + i * ldc;
    PrepareRow(c_row, n, beta);
    for (int32_t p = 0; p < depth; ++p) {
      T scaled = kTransA ? a[p * lda + i] : a[i * lda + p];
      if (alpha != T(1)) scaled *= alpha;
      const T* b_row = b + p * ldb;
      for (int32_t j = 0; j < n; ++j) c_row[j] += scaled * b_row[j];
    }
  }
}

template <typename T>
void StoreDot(T* c, T sum, T alpha, T beta) {
  if (alpha != T(1)) sum *= alpha;
  *c = beta == T(0) ? sum : sum + beta * *c;
}

// Dot form over B transposed: C[i][j] = alpha sum_p opA(i, p) B[j][p] (+ beta C[i][j]). Rows of
// op(A) are contiguous when A is as stored; a transposed A is first copied into `scratch`, eight
// of its columns at a time, so that the sums read contiguous memory.
template <typename T>
void DotRows(const T* a_rows, int64_t a_step, int32_t rows, int32_t depth, const T* b, int32_t n,
             T alpha, T beta, int64_t ldb, T* c, int64_t ldc) {
  for (int32_t i = 0; i < rows; ++i) {
    const T* a_row = a_rows + i * a_step;
    for (int32_t j = 0; j < n; ++j) {
      const T* b_row = b + j * ldb;
      T sum = T(0);
      for (int32_t p = 0; p < depth; ++p) sum += a_row[p] * b_row[p];
      StoreDot(c + i * ldc + j, sum, alpha, beta);
    }
  }
}

template <typename T>
void GemmNt(const T* a, int32_t a_rows, int32_t a_cols, int64_t lda, const T* b, int32_t n, T alpha,
            T beta, int64_t ldb, T* c, int64_t ldc) {
  DotRows(a, lda, a_rows, a_cols, b, n, alpha, beta, ldb, c, ldc);
}

template <typename T>
void GemmTt(const T* a, int32_t a_rows, int32_t a_cols, int64_t lda, const T* b, int32_t n, T alpha,
            T beta, int64_t ldb, T* c, int64_t ldc) {
  constexpr int32_t kBlock = 8;
  const int32_t m = a_cols;
  const int32_t depth = a_rows;
  auto* scratch = static_cast<T*>(aai_malloc(int64_t{depth} * kBlock * int64_t{sizeof(T)}));
  if (!scratch) {
    AAI_REPORT("memory error!", kSmallPath);
    return;
  }
  for (int32_t i0 = 0; i0 < m; i0 += kBlock) {
    const int32_t rows = m - i0 < kBlock ? m - i0 : kBlock;
    // Row r of the block of op(A) is column i0 + r of A.
    for (int32_t r = 0; r < rows; ++r) {
      for (int32_t p = 0; p < depth; ++p) scratch[r * depth + p] = a[p * lda + i0 + r];
    }
    DotRows<T>(scratch, depth, rows, depth, b, n, alpha, beta, ldb, c + i0 * ldc, ldc);
  }
  aai_free(scratch);
}

}  // namespace

extern "C" {

#define AAI_DEFINE_KERNEL(name, T, body)                                                    \
  void name(const T* a, int32_t a_rows, int32_t a_cols, int64_t lda, const T* b, int32_t n, \
            T alpha, T beta, int64_t ldb, T* c, int64_t ldc) {                              \
    body(a, a_rows, a_cols, lda, b, n, alpha, beta, ldb, c, ldc);                           \
  }
AAI_DEFINE_KERNEL(aai_gemm_kernel_f32_nn, float, (RowUpdate<float, false>))
AAI_DEFINE_KERNEL(aai_gemm_kernel_f32_tn, float, (RowUpdate<float, true>))
AAI_DEFINE_KERNEL(aai_gemm_kernel_f32_nt, float, GemmNt<float>)
AAI_DEFINE_KERNEL(aai_gemm_kernel_f32_tt, float, GemmTt<float>)
AAI_DEFINE_KERNEL(aai_gemm_kernel_f64_nn, double, (RowUpdate<double, false>))
AAI_DEFINE_KERNEL(aai_gemm_kernel_f64_tn, double, (RowUpdate<double, true>))
AAI_DEFINE_KERNEL(aai_gemm_kernel_f64_nt, double, GemmNt<double>)
AAI_DEFINE_KERNEL(aai_gemm_kernel_f64_tt, double, GemmTt<double>)
#undef AAI_DEFINE_KERNEL

}  // extern "C"
