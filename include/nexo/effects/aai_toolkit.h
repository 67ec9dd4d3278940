/* The exported entry points of the aai toolkit on raw buffers: image resizers, row and column
 * sums, and the singular value decomposition. Plain C; callable from C and C++, from any thread
 * on disjoint buffers (the decomposition excepted: see below). Widths and heights are in pixels,
 * strides in bytes unless said otherwise, and every pixel has `channels` consecutive bytes. */
#ifndef NEXO_EFFECTS_AAI_TOOLKIT_H_
#define NEXO_EFFECTS_AAI_TOOLKIT_H_

#include <stdint.h>

#include "nexo/export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One-channel 8-bit bilinear resize with 11-bit weights and half-pixel centres. 0; 1 for a null
 * buffer, a size below 1 or a stride shorter than a row; 2 when the working table cannot be
 * allocated. */
NEXO_EXPORT int gray_image_resizer_bilinear(uint8_t* dst, int32_t dst_width, int32_t dst_height,
                                            int32_t dst_stride, const uint8_t* src,
                                            int32_t src_width, int32_t src_height,
                                            int32_t src_stride);

/* Bilinear resize of 8-bit data with any channel count, weights rounded to 1/2048 and a row
 * cache. `elem_kind` must be 0 (unsigned 8-bit); other kinds return 4. 0; 1 on bad arguments; 2
 * when the working tables cannot be allocated. */
NEXO_EXPORT int fast_bilinear_resizer(uint8_t* dst, int32_t dst_width, int32_t dst_height,
                                      int32_t dst_stride, int32_t channels, const uint8_t* src,
                                      int32_t src_width, int32_t src_height, int32_t src_stride,
                                      int32_t elem_kind);

/* Halves one- or three-channel data: each output value is the rounded mean of its 2 x 2 source
 * block. The source must be at least twice the destination in each direction. 0; 1 on bad
 * arguments; other channel counts leave the destination untouched and return 0. */
NEXO_EXPORT int resizer2_linear(uint8_t* dst, int32_t dst_width, int32_t dst_height,
                                int32_t dst_stride, const uint8_t* src, int32_t src_width,
                                int32_t src_height, int32_t src_stride, int32_t channels);

/* out[j] = the sum of column j over `rows` rows, rows in order; `step` is the input row step in
 * elements. No rows give zeros. Null buffers, a negative size, or a step below the row's length
 * over more than one row (rows that overlap) do nothing, for the row sums too. */
NEXO_EXPORT void sum_by_coln_real32(float* out, const float* in, int32_t rows, int32_t cols,
                                    int32_t step);
NEXO_EXPORT void sum_by_coln_real64(double* out, const double* in, int32_t rows, int32_t cols,
                                    int32_t step);

/* out[i] = the sum of row i: below 4 columns in order, otherwise even and odd positions of the
 * first 4 * (cols / 4) in two running sums, then the rest in order. */
NEXO_EXPORT void sum_by_row_real32(float* out, const float* in, int32_t rows, int32_t cols,
                                   int32_t step);
NEXO_EXPORT void sum_by_row_real64(double* out, const double* in, int32_t rows, int32_t cols,
                                   int32_t step);

/* Singular value decomposition by one-sided Jacobi rotations of the m x n matrix A, given
 * transposed in `at` (n rows of m elements, row step `astep` bytes; room for u_count rows when
 * u_count is above n). w receives the n singular values in decreasing order. With `vt` (n x n,
 * row step `vstep` bytes), row i of vt is the right singular vector of w[i] and the first
 * `u_count` rows of `at` become unit, orthogonal left singular vectors (those beyond n completed
 * from random vectors); without it `at` is left rotated and unsorted. Rows that cannot be completed
 * beyond `minval` become 0. Null buffers or sizes below 1 do nothing. Each call completes left
 * vectors from its own generator, seeded alike, so calls may run at once and agree. */
NEXO_EXPORT void jacobi_svd_dec_real64(double* at, int64_t astep, double* w, double* vt,
                                       int64_t vstep, int32_t m, double minval, double eps,
                                       int32_t n, int32_t u_count);
NEXO_EXPORT void jacobi_svd_dec_real32(float* at, int64_t astep, float* w, float* vt, int64_t vstep,
                                       int32_t m, double minval, float eps, int32_t n,
                                       int32_t u_count);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* NEXO_EFFECTS_AAI_TOOLKIT_H_ */
