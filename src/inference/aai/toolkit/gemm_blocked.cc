// The blocked multiply for large operands: C in blocks of 512 rows, the inner index in blocks of
// 512 and the columns in blocks of 480; A packed into panels of 4 rows, B into panels of 12 (f64)
// or 24 (f32) columns; each tile summed in inner order by the tile kernel. Transposes only swap
// element steps.
#include <algorithm>
#include <cstring>

#include "inference/aai/toolkit/blas.h"
#include "inference/aai/toolkit/kernels.h"
#include "inference/aai/toolkit/memory.h"
#include "inference/aai/toolkit/status.h"

namespace {

// The row block must stay a multiple of the tile rows and the column block a multiple of both tile
// widths (480 = 40 * 12 = 20 * 24). The packing buffers have exactly the block size, and a
// zero-padded last panel would otherwise run past their end.
constexpr int64_t kRowBlock = 512;
constexpr int64_t kInnerBlock = 512;
constexpr int64_t kColBlock = 480;

// A view of op(X) in which a transpose is only an exchange of steps: plain storage has row_step =
// ld and col_step = 1, transposed storage the reverse.
template <typename T>
struct Operand {
  const T* data;
  int64_t row_step;  // element step between rows of op(X)
  int64_t col_step;  // element step between columns of op(X)
  T at(int64_t r, int64_t c) const { return data[r * row_step + c * col_step]; }
};

// Panels of 4 rows of op(A) over inner indexes p0 .. p0 + depth; short panels padded with zeros.
template <typename T>
void PackA(const Operand<T>& a, int64_t i0, int64_t rows, int64_t p0, int64_t depth, T* out) {
  // Each panel takes 4 * depth elements, so the one starting at row r0 begins at r0 * depth. Ten
  // rows make three panels, the last with two real rows and two of zeros.
  for (int64_t r0 = 0; r0 < rows; r0 += aai::kTileRows) {
    const int64_t valid = std::min<int64_t>(aai::kTileRows, rows - r0);
    for (int64_t p = 0; p < depth; ++p) {
      for (int64_t r = 0; r < aai::kTileRows; ++r) {
        *out++ = r < valid ? a.at(i0 + r0 + r, p0 + p) : T(0);
      }
    }
  }
}

// Stores kCols neighbouring columns together for each inner index, the order in which the tile
// kernel reads them.
template <typename T, int kCols>
void PackB(const Operand<T>& b, int64_t j0, int64_t cols, int64_t p0, int64_t depth, T* out) {
  for (int64_t c0 = 0; c0 < cols; c0 += kCols) {
    const int64_t valid = std::min<int64_t>(kCols, cols - c0);
    for (int64_t p = 0; p < depth; ++p) {
      for (int64_t c = 0; c < kCols; ++c) *out++ = c < valid ? b.at(p0 + p, j0 + c0 + c) : T(0);
    }
  }
}

template <typename T>
void Store(T* c, T sum, T alpha, T beta) {
  const T v = alpha == T(1) ? sum : alpha * sum;
  // With beta zero the old value is never read, so an uninitialised or NaN destination does not
  // leak into the result.
  if (beta == T(0)) {
    *c = v;
  } else if (beta == T(1)) {
    *c += v;
  } else {
    *c = beta * *c + v;
  }
}

// c must not overlap a or b, because parts of c are written before later blocks of a and b are
// packed.
template <typename T, int kCols>
int Blocked(int64_t m, int64_t n, int64_t k, T alpha, const T* a, int64_t lda, int ta, const T* b,
            int64_t ldb, int tb, T beta, T* c, int64_t ldc,
            void (*tile)(const T*, const T*, int64_t, T*)) {
  if (m <= 0 || n <= 0) return AAI_RET_OK;
  if ((alpha == T(0) || k <= 0) && beta == T(1)) return AAI_RET_OK;
  // Without a product only the scaling by beta remains, and neither a nor b is read.
  if (alpha == T(0) || k <= 0) {
    for (int64_t i = 0; i < m; ++i) {
      for (int64_t j = 0; j < n; ++j) c[i * ldc + j] = beta == T(0) ? T(0) : beta * c[i * ldc + j];
    }
    return AAI_RET_OK;
  }
  T* packed_a = static_cast<T*>(aai_malloc(kRowBlock * kInnerBlock * int64_t{sizeof(T)}));
  T* packed_b = static_cast<T*>(aai_malloc(kInnerBlock * kColBlock * int64_t{sizeof(T)}));
  // Nothing has been stored in c at this point, so a failed allocation leaves it unchanged.
  if (!packed_a || !packed_b) {
    aai_free(packed_a);
    aai_free(packed_b);
    return AAI_RET_ERR_MEMORY;
  }
  const Operand<T> op_a{a, ta ? 1 : lda, ta ? lda : 1};
  const Operand<T> op_b{b, tb ? 1 : ldb, tb ? ldb : 1};
  T sums[aai::kTileRows * kCols];
  for (int64_t i0 = 0; i0 < m; i0 += kRowBlock) {
    const int64_t rows = std::min(kRowBlock, m - i0);
    for (int64_t p0 = 0; p0 < k; p0 += kInnerBlock) {
      const int64_t depth = std::min(kInnerBlock, k - p0);
      // The caller's beta may act only once per element; later inner blocks add to what is there.
      // With k = 1200 the blocks start at 0, 512 and 1024, and only the first applies beta.
      const T block_beta = p0 == 0 ? beta : T(1);
      // Packed outside the column loop, so one packed block of A serves all column blocks.
      PackA(op_a, i0, rows, p0, depth, packed_a);
      for (int64_t j0 = 0; j0 < n; j0 += kColBlock) {
        const int64_t cols = std::min(kColBlock, n - j0);
        PackB<T, kCols>(op_b, j0, cols, p0, depth, packed_b);
        for (int64_t r0 = 0; r0 < rows; r0 += aai::kTileRows) {
          const T* a_panel = packed_a + r0 * depth;
          const int64_t valid_rows = std::min<int64_t>(aai::kTileRows, rows - r0);
          for (int64_t c0 = 0; c0 < cols; c0 += kCols) {
            tile(a_panel, packed_b + c0 * depth, depth, sums);
            const int64_t valid_cols = std::min<int64_t>(kCols, cols - c0);
            // The tile always computes a full set of sums; only the part inside the matrix is
            // stored, so padding never reaches c.
            for (int64_t r = 0; r < valid_rows; ++r) {
              T* c_row = c + (i0 + r0 + r) * ldc + j0 + c0;
              for (int64_t cc = 0; cc < valid_cols; ++cc) {
                Store(c_row + cc, sums[r * kCols + cc], alpha, block_beta);
              }
            }
          }
        }
      }
    }
  }
  aai_free(packed_a);
  aai_free(packed_b);
  return AAI_RET_OK;
}

}  // namespace

extern "C" {

// The width given to Blocked must match the tile kernel passed with it, since packing and the
// layout of sums both depend on it.
int aai_gemm_large_f64(int64_t m, int64_t n, int64_t k, double alpha, const double* a, int64_t lda,
                       int transpose_a, const double* b, int64_t ldb, int transpose_b, double beta,
                       double* c, int64_t ldc) {
  return Blocked<double, aai::kTileColsF64>(m, n, k, alpha, a, lda, transpose_a, b, ldb,
                                            transpose_b, beta, c, ldc,
                                            aai::Kernels().gemm_tile_f64);
}

int aai_gemm_large_f32(int64_t m, int64_t n, int64_t k, float alpha, const float* a, int64_t lda,
                       int transpose_a, const float* b, int64_t ldb, int transpose_b, float beta,
                       float* c, int64_t ldc) {
  return Blocked<float, aai::kTileColsF32>(m, n, k, alpha, a, lda, transpose_a, b, ldb, transpose_b,
                                           beta, c, ldc, aai::Kernels().gemm_tile_f32);
}

}  // extern "C"
