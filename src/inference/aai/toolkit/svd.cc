// One-sided Jacobi SVD: pairs of rows of A^T are rotated until they are orthogonal; their norms
// are the singular values and the accumulated rotations the right singular vectors. Sums of
// squares and dot products are formed in double, the rotations in the element type.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>

#include "inference/aai/toolkit/scoped.h"
#include "nexo/effects/aai_toolkit.h"

namespace {

constexpr uint32_t kCompletionSeed = 0x12345678;
constexpr int kCompletionAttempts = 100;

// The generator that completes left singular vectors: MT19937, one per call.
using Rng = std::mt19937;
void aai_rng_seed(Rng& rng, uint32_t seed) { rng.seed(seed); }
uint32_t aai_rng_next(Rng& rng) { return static_cast<uint32_t>(rng()); }

template <typename T>
T* RowAt(T* base, int64_t step_bytes, int64_t row) {
  return reinterpret_cast<T*>(reinterpret_cast<uint8_t*>(base) + row * step_bytes);
}

template <typename T>
double SumOfSquares(const T* row, int32_t length) {
  double sum = 0;
  for (int32_t k = 0; k < length; ++k) sum += static_cast<double>(row[k]) * row[k];
  return sum;
}

template <typename T>
double Dot(const T* x, const T* y, int32_t length) {
  double sum = 0;
  for (int32_t k = 0; k < length; ++k) sum += static_cast<double>(x[k]) * y[k];
  return sum;
}

template <typename T>
void Rotate(T* x, T* y, int32_t length, T c, T s) {
  for (int32_t k = 0; k < length; ++k) {
    const T xi = x[k], yi = y[k];
    x[k] = c * xi + s * yi;
    y[k] = c * yi - s * xi;
  }
}

template <typename T>
void Scale(T* row, int32_t length, T factor) {
  for (int32_t k = 0; k < length; ++k) row[k] *= factor;
}

// The power of two that brings the largest entry of A near 1 where its squares, or the products
// of two sums of them, would overflow or underflow a double; 1 otherwise, and for a matrix that is
// zero or holds no finite largest entry. A power of two scales every step exactly, so a scaled
// matrix decomposes as the unscaled one would have without the overflow.
template <typename T>
int ScaleExponent(T* at, int64_t astep, int32_t m, int32_t n) {
  constexpr int kLimitExponent = 250;  // (2^250)^4 stays far inside a double's range.
  double largest = 0;
  for (int32_t i = 0; i < n; ++i) {
    const T* row = RowAt(at, astep, i);
    for (int32_t k = 0; k < m; ++k) largest = std::max(largest, std::fabs(double{row[k]}));
  }
  if (largest == 0 || !std::isfinite(largest)) return 0;
  const double reach = largest * std::sqrt(static_cast<double>(m));
  if (reach <= std::ldexp(1.0, kLimitExponent) && largest >= std::ldexp(1.0, -kLimitExponent)) {
    return 0;
  }
  return std::ilogb(largest);
}

template <typename T>
void ScaleRows(T* at, int64_t astep, int32_t m, int32_t first, int32_t end, int exponent) {
  for (int32_t i = first; i < end; ++i) {
    T* row = RowAt(at, astep, i);
    for (int32_t k = 0; k < m; ++k) row[k] = std::ldexp(row[k], exponent);
  }
}

template <typename T>
void Decompose(T* at, int64_t astep, T* w, T* vt, int64_t vstep, int32_t m, double minval, T eps,
               int32_t n, int32_t u_count) {
  aai::ScopedArray<double> work(n);
  if (!work) return;
  // A is decomposed as A * 2^-exponent; the singular values and what stays of A scale back.
  const int exponent = ScaleExponent(at, astep, m, n);
  ScaleRows(at, astep, m, 0, n, -exponent);
  for (int32_t i = 0; i < n; ++i) {
    work[i] = SumOfSquares(RowAt(at, astep, i), m);
    if (vt) {
      T* v = RowAt(vt, vstep, i);
      std::fill(v, v + n, T(0));
      v[i] = T(1);
    }
  }
  const int sweeps = std::max(m, 30);
  for (int sweep = 0; sweep < sweeps; ++sweep) {
    bool changed = false;
    for (int32_t i = 0; i < n - 1; ++i) {
      for (int32_t j = i + 1; j < n; ++j) {
        T* ri = RowAt(at, astep, i);
        T* rj = RowAt(at, astep, j);
        const double a = work[i], b = work[j];
        const double p = Dot(ri, rj, m);
        if (std::fabs(p) <= eps * std::sqrt(a * b)) continue;
        const double p2 = 2 * p, beta = a - b;
        const double x = std::fabs(p2), y = std::fabs(beta);
        double gamma = 0;
        if (x > y) {
          gamma = x * std::sqrt(1 + (y / x) * (y / x));
        } else if (beta != 0) {
          gamma = y * std::sqrt(1 + (x / y) * (x / y));
        }
        double c = 0, s = 0;
        if (beta < 0) {
          s = std::sqrt((gamma - beta) * 0.5 / gamma);
          c = p2 / (gamma * s * 2);
        } else {
          c = std::sqrt((gamma + beta) / (2 * gamma));
          s = p2 / (gamma * c * 2);
        }
        Rotate(ri, rj, m, static_cast<T>(c), static_cast<T>(s));
        work[i] = SumOfSquares(ri, m);
        work[j] = SumOfSquares(rj, m);
        if (vt)
          Rotate(RowAt(vt, vstep, i), RowAt(vt, vstep, j), n, static_cast<T>(c), static_cast<T>(s));
        changed = true;
      }
    }
    if (!changed) break;
  }
  for (int32_t i = 0; i < n; ++i) work[i] = std::sqrt(SumOfSquares(RowAt(at, astep, i), m));
  for (int32_t i = 0; i + 1 < n; ++i) {
    int32_t best = i;
    for (int32_t j = i + 1; j < n; ++j) {
      if (work[j] > work[best]) best = j;
    }
    if (best == i) continue;
    std::swap(work[i], work[best]);
    if (vt) {
      std::swap_ranges(RowAt(at, astep, i), RowAt(at, astep, i) + m, RowAt(at, astep, best));
      std::swap_ranges(RowAt(vt, vstep, i), RowAt(vt, vstep, i) + n, RowAt(vt, vstep, best));
    }
  }
  for (int32_t i = 0; i < n; ++i) w[i] = static_cast<T>(std::ldexp(work[i], exponent));
  // The rows that are not made unit vectors are A rotated, at its own scale.
  ScaleRows(at, astep, m, vt ? std::min(u_count, n) : 0, n, exponent);
  if (!vt) return;

  Rng rng;
  aai_rng_seed(rng, kCompletionSeed);
  const T unit = T(1) / static_cast<T>(m);
  // Below this absolute sum (the vector starts at 1) a random vector has vanished in the
  // projections: what is left is rounding noise, which scaling up would pass off as a direction.
  const double cutoff = 100.0 * static_cast<double>(eps);
  for (int32_t i = 0; i < u_count; ++i) {
    T* row = RowAt(at, astep, i);
    // The row's norm in A's scale, `sd` at the scale the row is held at.
    double sd = i < n ? work[i] : 0.0;
    double singular_value = std::ldexp(sd, exponent);
    for (int attempt = 0; attempt < kCompletionAttempts && singular_value <= minval; ++attempt) {
      for (int32_t k = 0; k < m; ++k) row[k] = (aai_rng_next(rng) & 0x100) ? unit : -unit;
      for (int pass = 0; pass < 2; ++pass) {
        for (int32_t j = 0; j < i; ++j) {
          const T* other = RowAt(at, astep, j);
          const T d = static_cast<T>(Dot(row, other, m));
          for (int32_t k = 0; k < m; ++k) row[k] -= d * other[k];
        }
        double asum = 0;
        for (int32_t k = 0; k < m; ++k) asum += std::fabs(static_cast<double>(row[k]));
        Scale(row, m, asum > cutoff ? static_cast<T>(1.0 / asum) : T(0));
      }
      singular_value = sd = std::sqrt(SumOfSquares(row, m));
    }
    Scale(row, m, singular_value > minval ? static_cast<T>(1.0 / sd) : T(0));
  }
}

template <typename T>
bool Usable(const T* at, int64_t astep, const T* w, const T* vt, int64_t vstep, int32_t m,
            int32_t n, int32_t u_count) {
  const int64_t row = static_cast<int64_t>(sizeof(T));
  return at && w && m >= 1 && n >= 1 && u_count >= 0 && astep >= row * m &&
         (!vt || vstep >= row * n);
}

}  // namespace

extern "C" {

void jacobi_svd_dec_real64(double* at, int64_t astep, double* w, double* vt, int64_t vstep,
                           int32_t m, double minval, double eps, int32_t n, int32_t u_count) {
  if (!Usable(at, astep, w, vt, vstep, m, n, u_count)) return;
  Decompose(at, astep, w, vt, vstep, m, minval, eps, n, u_count);
}

void jacobi_svd_dec_real32(float* at, int64_t astep, float* w, float* vt, int64_t vstep, int32_t m,
                           double minval, float eps, int32_t n, int32_t u_count) {
  if (!Usable(at, astep, w, vt, vstep, m, n, u_count)) return;
  Decompose(at, astep, w, vt, vstep, m, minval, eps, n, u_count);
}

}  // extern "C"
