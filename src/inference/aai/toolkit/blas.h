// Dense linear algebra on row-major aai_matrix values of f32 (type 6) or f64 (type 7): identity,
// transpose, add, the general multiply and the linear solve, plus the small-size multiply kernels
// on raw buffers that the multiply uses below 180001 combined operand elements. No shared state;
// each call allocates its own working storage, so any thread may call it. C must not overlap A
// or B.
#pragma once

#include <stdint.h>

#include "inference/aai/toolkit/matrix.h"

#ifdef __cplusplus
extern "C" {
#endif

// Operands above this many combined elements (A's rows x cols + B's) take the blocked path.
enum { AAI_GEMM_SMALL_LIMIT = 180000 };

// Clears the buffer and writes 1 on the diagonal. 0; 1 for a null or non-square matrix; 4 for a
// type other than 6 or 7 (the buffer then stays cleared).
int aai_matrix_set_identity(aai_matrix* matrix);
// D = S^T; in place for a square matrix sharing its data. 0; 1 on bad shapes; 4 for element
// kinds of 1 or 2 bytes.
int aai_matrix_transpose(aai_matrix* destination, const aai_matrix* source);
// C = A + B, element by element, each operand at its own stride. 0; 1; 4 for kinds other than
// f32 and f64.
int aai_matrix_add(aai_matrix* c, const aai_matrix* a, const aai_matrix* b);
// C = alpha op(A) op(B) + beta C; alpha and beta are read in the operands' precision. 0; 1 on
// bad arguments or mismatched lengths; 2 when the blocked path cannot get its buffers; 4 for
// other types. beta 0 never reads C.
int aai_gemm(aai_matrix* c, const aai_matrix* a, int transpose_a, const aai_matrix* b,
             int transpose_b, const void* alpha, const void* beta);
// C = op(A) op(B).
int aai_matrix_mul(aai_matrix* c, const aai_matrix* a, int transpose_a, const aai_matrix* b,
                   int transpose_b);
// Solves A X = B by Gaussian elimination with partial pivoting; A is overwritten, X may share
// B's data. 0; 1 on bad arguments; 4 for other types; 32 when A is not of full rank.
int aai_solve_linear(aai_matrix* x, aai_matrix* a, const aai_matrix* b);

// C = alpha op(A) op(B) + beta C on raw row-major buffers, leading dimensions in elements. The
// letters name op(A) and op(B): n as stored, t transposed. `n` is the number of columns of C.
#define AAI_GEMM_KERNEL(name, T)                                                            \
  void name(const T* a, int32_t a_rows, int32_t a_cols, int64_t lda, const T* b, int32_t n, \
            T alpha, T beta, int64_t ldb, T* c, int64_t ldc)
AAI_GEMM_KERNEL(aai_gemm_kernel_f32_nn, float);
AAI_GEMM_KERNEL(aai_gemm_kernel_f32_nt, float);
AAI_GEMM_KERNEL(aai_gemm_kernel_f32_tn, float);
AAI_GEMM_KERNEL(aai_gemm_kernel_f32_tt, float);
AAI_GEMM_KERNEL(aai_gemm_kernel_f64_nn, double);
AAI_GEMM_KERNEL(aai_gemm_kernel_f64_nt, double);
AAI_GEMM_KERNEL(aai_gemm_kernel_f64_tn, double);
AAI_GEMM_KERNEL(aai_gemm_kernel_f64_tt, double);
#undef AAI_GEMM_KERNEL

// The blocked path: C (m x n, ldc) = alpha op(A) op(B) + beta C with inner length k. 0, or 2
// when its pack buffers cannot be allocated (C then unchanged).
int aai_gemm_large_f64(int64_t m, int64_t n, int64_t k, double alpha, const double* a, int64_t lda,
                       int transpose_a, const double* b, int64_t ldb, int transpose_b, double beta,
                       double* c, int64_t ldc);
int aai_gemm_large_f32(int64_t m, int64_t n, int64_t k, float alpha, const float* a, int64_t lda,
                       int transpose_a, const float* b, int64_t ldb, int transpose_b, float beta,
                       float* c, int64_t ldc);

#ifdef __cplusplus
}  // extern "C"
#endif
