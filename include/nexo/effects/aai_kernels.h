/* Single-precision, row-major matrix multiplication from packed panels, as the aai inference
 * runtime uses it. C = A x B (beta 0) or C += A x B (beta non-zero). Every product is rounded
 * to float32 before it is added, terms are added in increasing depth order, and a depth above
 * 512 is summed block by block, so the results are the same bits on every processor.
 *
 * Matrices are float32, row-major, with leading dimensions in elements. Panels: packed A cuts
 * the M rows into ceil(M / mr) panels of mr x K values (for each k, the mr values of column k),
 * rows beyond M zero; packed B cuts the N columns into ceil(N / nr) panels of nr x K values (for
 * each k, nr consecutive values of row k), columns beyond N zero. Sizes of zero or less do
 * nothing, and so does a leading dimension below its row length (K for A, N for B and C) in a
 * matrix of more than one row. The routines keep no state and may run on any number of threads
 * at once. */
#pragma once

#include "nexo/export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Computes one full mr x nr tile from an A panel and a B panel of the same depth, storing it at
 * `tile` (row stride `tile_stride`) when beta is 0 and adding it otherwise. `depth_again`
 * repeats the depth; alpha is not applied. */
typedef void (*mat_mul_micro_kernel)(int depth, const float* a_panel, const float* b_panel,
                                     float* tile, int tile_stride, int depth_again, float alpha,
                                     float beta);

/* Writes packed A (panel rows mr) of the M x K matrix A: ceil(M / mr) x mr x K values. */
NEXO_EXPORT void copy_a_blocked(int rows, int depth, int panel_rows, const float* a, int lda,
                                float* destination);

/* Writes packed B (panel columns nr) of the K x N matrix B: ceil(N / nr) x nr x K values. */
NEXO_EXPORT void copy_b_blocked(int depth, int columns, int panel_columns, const float* b, int ldb,
                                float* destination);

/* C = A x B over the M x N part of C from panels packed with the same mr, nr and K; the values
 * of C outside that part are never written. Nothing happens for a null pointer, mr or nr below
 * 1, or a micro-kernel of this library given panel sizes other than its own. */
NEXO_EXPORT void mat_mul_kernel_row_major(int m, int n, int k, float* c, int ldc,
                                          const float* packed_a, float alpha, float beta,
                                          const float* packed_b, int panel_rows, int panel_columns,
                                          mat_mul_micro_kernel kernel);

/* The same product from unpacked A (M x K) and B (K x N), packed internally in blocks of 512
 * along each dimension. C is left unchanged when the scratch panels cannot be allocated. */
NEXO_EXPORT void blocked_mat_mul_row_major_real32(int m, int n, int k, const float* a, int lda,
                                                  const float* b, float alpha, float beta, int ldb,
                                                  float* c, int ldc, int panel_rows,
                                                  int panel_columns, mat_mul_micro_kernel kernel);

#ifdef __cplusplus
} /* extern "C" */
#endif
