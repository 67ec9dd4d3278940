/*
 * Validates matrix headers, then works on their rows through raw pointers and byte strides. Both
 * multiply entry points meet in GemmChecked, which checks types and shapes and chooses the
 * precision; Gemm then chooses between a small kernel and the blocked path by operand size.
 * Transpose and add choose their own loops from the element kind. The helpers in the unnamed
 * namespace that do the arithmetic and copying check nothing, so the tests in their callers must
 * come first.
 */
#include "inference/aai/toolkit/blas.h"

#include <cstring>

#include "inference/aai/toolkit/status.h"

namespace {

// Labels for the report macros, one for each group of operations.
constexpr const char* kL1Path = "src/matrix/aai_matrix_basic_l1.c";
constexpr const char* kL2Path = "src/matrix/aai_matrix_basic_l2.c";
constexpr const char* kL3Path = "src/matrix/aai_matrix_basic_l3.c";
constexpr const char* kCorePath = "src/matrix/aai_matrix_core.c";

// Strides are in bytes but the multiply kernels count in elements: 64 bytes of 4-byte elements
// give 16. The stride must be a whole number of elements, since the division drops any remainder.
int64_t LeadingDimension(const aai_matrix* m) {
  return static_cast<int64_t>(m->stride / static_cast<uint64_t>(m->elem_size));
}

// The offset is computed in 64 bits, so a large matrix does not overflow it. Row and column are
// not checked, and the address lies in the first plane.
uint8_t* Element(const aai_matrix* m, int64_t row, int64_t col) {
  return m->data + row * static_cast<int64_t>(m->stride) + col * m->elem_size;
}

// Transposes in tiles of 8 x 8 elements of `size` bytes.
void TransposeCopy(aai_matrix* d, const aai_matrix* s, int size) {
  // Tiling keeps both the rows read and the rows written to at most eight at a time, which suits
  // the cache. Edge tiles are cut short: 20 columns split into 0-7, 8-15 and 16-19.
  constexpr int kTile = 8;
  for (int32_t i0 = 0; i0 < s->rows; i0 += kTile) {
    for (int32_t j0 = 0; j0 < s->cols; j0 += kTile) {
      const int32_t i1 = i0 + kTile < s->rows ? i0 + kTile : s->rows;
      const int32_t j1 = j0 + kTile < s->cols ? j0 + kTile : s->cols;
      for (int32_t i = i0; i < i1; ++i) {
        for (int32_t j = j0; j < j1; ++j) std::memcpy(Element(d, j, i), Element(s, i, j), size);
      }
    }
  }
}

// Starting j at i + 1 swaps each pair across the diagonal once; a full sweep would swap every pair
// back. The matrix must be square, and tmp holds the largest element, 8 bytes.
void TransposeInPlace(aai_matrix* m, int size) {
  uint8_t tmp[8];
  for (int32_t i = 0; i < m->rows; ++i) {
    for (int32_t j = i + 1; j < m->cols; ++j) {
      std::memcpy(tmp, Element(m, i, j), size);
      std::memcpy(Element(m, i, j), Element(m, j, i), size);
      std::memcpy(Element(m, j, i), tmp, size);
    }
  }
}

// Planes are walked as further rows at the same stride, so 2 rows in 3 planes make 6 passes. A
// channel count of 0 is taken as 1.
template <typename T>
void AddRows(aai_matrix* c, const aai_matrix* a, const aai_matrix* b) {
  const int64_t values = int64_t{c->cols} * (c->channels > 0 ? c->channels : 1);
  const int64_t rows = int64_t{c->rows} * c->planes;
  for (int64_t r = 0; r < rows; ++r) {
    auto* cr = reinterpret_cast<T*>(c->data + r * static_cast<int64_t>(c->stride));
    const auto* ar = reinterpret_cast<const T*>(a->data + r * static_cast<int64_t>(a->stride));
    const auto* br = reinterpret_cast<const T*>(b->data + r * static_cast<int64_t>(b->stride));
    for (int64_t j = 0; j < values; ++j) cr[j] = ar[j] + br[j];
  }
}

// Matches the AAI_GEMM_KERNEL signature, where alpha and beta stand between n and ldb; the blocked
// path orders its arguments differently.
template <typename T>
using Kernel = void (*)(const T*, int32_t, int32_t, int64_t, const T*, int32_t, T, T, int64_t, T*,
                        int64_t);

// Expects shapes and types already checked by GemmChecked.
template <typename T>
int Gemm(aai_matrix* c, const aai_matrix* a, bool ta, const aai_matrix* b, bool tb, T alpha, T beta,
         const Kernel<T> (&kernels)[4],
         int (*large)(int64_t, int64_t, int64_t, T, const T*, int64_t, int, const T*, int64_t, int,
                      T, T*, int64_t)) {
  const int64_t lda = LeadingDimension(a);
  const int64_t ldb = LeadingDimension(b);
  const int64_t ldc = LeadingDimension(c);
  const auto* ad = reinterpret_cast<const T*>(a->data);
  const auto* bd = reinterpret_cast<const T*>(b->data);
  auto* cd = reinterpret_cast<T*>(c->data);
  // Counts stored operand elements, not the work of the multiply. Two 300 x 300 operands make
  // exactly 180000 and still take a kernel; two of 301 x 301 make 181202 and take the blocked
  // path.
  const int64_t small = int64_t{a->rows} * a->cols + int64_t{b->rows} * b->cols;
  if (small <= AAI_GEMM_SMALL_LIMIT) {
    // Transposing A adds 2 and transposing B adds 1, so the tables must be ordered nn, nt, tn, tt.
    // Only A transposed gives 2, the tn kernel.
    const int index = (ta ? 2 : 0) + (tb ? 1 : 0);
    // The kernel gets A's shape as stored, while the column count is that of op(B).
    kernels[index](ad, a->rows, a->cols, lda, bd, tb ? b->rows : b->cols, alpha, beta, ldb, cd,
                   ldc);
    return AAI_RET_OK;
  }
  // Unlike the kernels, the blocked path wants sizes after transposition: a stored 2 x 3 A,
  // transposed, gives m = 3 and k = 2.
  const int64_t m = ta ? a->cols : a->rows;
  const int64_t k = ta ? a->rows : a->cols;
  return large(m, c->cols, k, alpha, ad, lda, ta, bd, ldb, tb, beta, cd, ldc);
}

bool HasData(const aai_matrix* m) { return m->data != nullptr; }

// The checks and dispatch of aai_gemm, with alpha and beta given exactly in double.
int GemmChecked(aai_matrix* c, const aai_matrix* a, int transpose_a, const aai_matrix* b,
                int transpose_b, double alpha, double beta) {
  if (!c || !a || !b || a->type != c->type || b->type != c->type || a->planes != 1 ||
      b->planes != 1 || c->planes != 1 || !HasData(a) || !HasData(b) || !HasData(c)) {
    AAI_REPORT("AAI_RET_ERR_PARA", kL3Path);
    return AAI_RET_ERR_PARA;
  }
  const bool ta = transpose_a != 0;
  const bool tb = transpose_b != 0;
  // The inner lengths are the columns of op(A) and the rows of op(B). A 2 x 3 A, transposed, has
  // inner length 2, so op(B) needs 2 rows.
  const int32_t a_inner = ta ? a->rows : a->cols;
  const int32_t b_inner = tb ? b->cols : b->rows;
  if (a_inner != b_inner) return AAI_RET_ERR_PARA;
  if (c->rows != (ta ? a->cols : a->rows) || c->cols != (tb ? b->rows : b->cols)) {
    return AAI_RET_ERR_PARA;
  }
  if (c->type == AAI_TYPE_F64) {
    // The order is fixed by the index computed in Gemm.
    static constexpr Kernel<double> kKernels[4] = {aai_gemm_kernel_f64_nn, aai_gemm_kernel_f64_nt,
                                                   aai_gemm_kernel_f64_tn, aai_gemm_kernel_f64_tt};
    return Gemm<double>(c, a, ta, b, tb, alpha, beta, kKernels, aai_gemm_large_f64);
  }
  if (c->type == AAI_TYPE_F32) {
    static constexpr Kernel<float> kKernels[4] = {aai_gemm_kernel_f32_nn, aai_gemm_kernel_f32_nt,
                                                  aai_gemm_kernel_f32_tn, aai_gemm_kernel_f32_tt};
    // Narrowing loses nothing: the scalars were widened from float in aai_gemm, or are the 1 and 0
    // of aai_matrix_mul.
    return Gemm<float>(c, a, ta, b, tb, static_cast<float>(alpha), static_cast<float>(beta),
                       kKernels, aai_gemm_large_f32);
  }
  AAI_REPORT("AAI_RET_ERR_NOT_SUPPORT", kL3Path);
  return AAI_RET_ERR_NOT_SUPPORT;
}

}  // namespace

extern "C" {

int aai_matrix_set_identity(aai_matrix* matrix) {
  if (!matrix || matrix->rows != matrix->cols || !HasData(matrix)) {
    AAI_REPORT_CODE(AAI_CODE_PARA, kL1Path);
    return AAI_RET_ERR_PARA;
  }
  // Clears whole strides, padding included, in every plane, and does so before the type is
  // examined. The ones below go into the first plane.
  std::memset(
      matrix->data, 0,
      static_cast<size_t>(matrix->rows) * matrix->stride * static_cast<size_t>(matrix->planes));
  if (matrix->type == AAI_TYPE_F64) {
    for (int32_t i = 0; i < matrix->rows; ++i)
      *reinterpret_cast<double*>(Element(matrix, i, i)) = 1.0;
  } else if (matrix->type == AAI_TYPE_F32) {
    for (int32_t i = 0; i < matrix->rows; ++i)
      *reinterpret_cast<float*>(Element(matrix, i, i)) = 1.0f;
  } else {
    AAI_REPORT_CODE(AAI_CODE_NOT_SUPPORT, kL1Path);
    return AAI_RET_ERR_NOT_SUPPORT;
  }
  return AAI_RET_OK;
}

int aai_matrix_transpose(aai_matrix* destination, const aai_matrix* source) {
  aai_matrix* d = destination;
  const aai_matrix* s = source;
  if (!d || !s || d->planes != 1 || s->planes != 1 || s->channels != 1 || d->type != s->type ||
      d->rows != s->cols || d->cols != s->rows || !HasData(d) || !HasData(s)) {
    AAI_REPORT_CODE(AAI_CODE_PARA, kL2Path);
    return AAI_RET_ERR_PARA;
  }
  // The low three bits of the type give the element kind.
  const uint32_t kind = s->type & 7;
  // Only equal data pointers count as in place; buffers must not overlap in any other way.
  const bool in_place = d->data == s->data;
  // The in-place swap uses one header for both halves, so it needs a square matrix and a common
  // stride.
  if (in_place && (s->rows != s->cols || d->stride != s->stride)) {
    AAI_REPORT_CODE(AAI_CODE_PARA, kL2Path);
    return AAI_RET_ERR_PARA;
  }
  if (kind < AAI_TYPE_U32) {
    AAI_REPORT_CODE(AAI_CODE_NOT_SUPPORT, kL2Path);
    return AAI_RET_ERR_NOT_SUPPORT;
  }
  // The smaller kinds are gone by now, leaving 4-byte elements and f64. Elements are moved as
  // bytes, so integers and floats need no separate code.
  const int size = kind == AAI_TYPE_F64 ? 8 : 4;
  if (in_place) {
    TransposeInPlace(d, size);
  } else {
    TransposeCopy(d, s, size);
  }
  return AAI_RET_OK;
}

int aai_matrix_add(aai_matrix* c, const aai_matrix* a, const aai_matrix* b) {
  if (!c || !a || !b || !HasData(c) || !HasData(a) || !HasData(b) || a->rows != c->rows ||
      b->rows != c->rows || a->cols != c->cols || b->cols != c->cols || a->planes != c->planes ||
      b->planes != c->planes || a->type != c->type || b->type != c->type) {
    AAI_REPORT("parameters error!", kCorePath);
    return AAI_RET_ERR_PARA;
  }
  switch (c->type & 7) {
    case AAI_TYPE_F64:
      AddRows<double>(c, a, b);
      return AAI_RET_OK;
    case AAI_TYPE_F32:
      AddRows<float>(c, a, b);
      return AAI_RET_OK;
    default:
      AAI_REPORT("can not support!", kCorePath);
      return AAI_RET_ERR_NOT_SUPPORT;
  }
}

int aai_gemm(aai_matrix* c, const aai_matrix* a, int transpose_a, const aai_matrix* b,
             int transpose_b, const void* alpha, const void* beta) {
  // Tested here because the scalars are dereferenced before GemmChecked sees the matrices.
  if (!alpha || !beta) {
    AAI_REPORT("AAI_RET_ERR_PARA", kL3Path);
    return AAI_RET_ERR_PARA;
  }
  // Scalars are read in the operands' own precision; a float widens to double exactly.
  const bool f64 = c && c->type == AAI_TYPE_F64;
  // A null c takes the float branch; GemmChecked then rejects the call and the value goes unused.
  const double alpha_value = f64 ? *static_cast<const double*>(alpha)
                                 : static_cast<double>(*static_cast<const float*>(alpha));
  const double beta_value = f64 ? *static_cast<const double*>(beta)
                                : static_cast<double>(*static_cast<const float*>(beta));
  return GemmChecked(c, a, transpose_a, b, transpose_b, alpha_value, beta_value);
}

int aai_matrix_mul(aai_matrix* c, const aai_matrix* a, int transpose_a, const aai_matrix* b,
                   int transpose_b) {
  if (!a) return AAI_RET_ERR_PARA;
  // With beta 0, c may hold anything beforehand; it needs the right type and shape, not initial
  // values.
  return GemmChecked(c, a, transpose_a, b, transpose_b, 1.0, 0.0);
}

}  // extern "C"
