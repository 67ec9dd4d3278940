/*
 * Provides the elementwise exponential, the matrix sigmoid built on it, and a closed-form quartic
 * solver. The sigmoid first copies the source into the destination, then works in place row by
 * row: f64 rows go through the active kernel table, f32 rows through std::exp. The quartic solver
 * is independent of both and uses complex arithmetic throughout, so it needs no separate path for
 * complex roots.
 */
#include "inference/aai/toolkit/math_functions.h"

#include <cmath>
#include <complex>
#include <cstring>

#include "inference/aai/toolkit/kernels.h"
#include "inference/aai/toolkit/status.h"

namespace {

constexpr const char* kMathPath = "src/matrix/aai_math.c";

using Complex = std::complex<double>;

template <typename T>
T* RowOf(aai_matrix* m, int64_t r) {
  return reinterpret_cast<T*>(m->data + r * static_cast<int64_t>(m->stride));
}

// e / (e + 1), with 1 where e overflowed.
template <typename T>
T Logistic(T e) {
  // Infinity divided by infinity would be NaN, hence the explicit 1. An input of 0 gives e = 1 and
  // so 0.5.
  return std::isinf(e) && e > 0 ? T(1) : e / (e + T(1));
}

}  // namespace

extern "C" {

void aai_exp_real64(double* values, int64_t count) {
  if (!values || count <= 0) return;
  aai::Kernels().exp_f64(values, count);
}

int aai_matrix_sigmoid(aai_matrix* destination, const aai_matrix* source) {
  aai_matrix* d = destination;
  const aai_matrix* s = source;
  if (!d || !s || !d->data || !s->data || d->rows != s->rows || d->cols != s->cols ||
      d->planes != s->planes || d->type != s->type) {
    AAI_REPORT_CODE(AAI_CODE_PARA, kMathPath);
    return AAI_RET_ERR_PARA;
  }
  // Planes follow one another at rows * stride bytes, so all planes can be walked as one run of
  // rows.
  const int64_t rows = int64_t{d->rows} * d->planes;
  const int64_t row_bytes = int64_t{d->cols} * aai_type_pixel_size[d->type & 31];
  // Equal data pointers mean an in-place call and need no copy. Otherwise the two buffers must not
  // overlap, since memcpy does not allow it.
  if (d->data != s->data) {
    // Row by row, each image at its own stride.
    for (int64_t r = 0; r < rows; ++r) {
      std::memcpy(d->data + r * static_cast<int64_t>(d->stride),
                  s->data + r * static_cast<int64_t>(s->stride), static_cast<size_t>(row_bytes));
    }
  }
  const uint32_t kind = d->type & 7;
  if (kind == AAI_TYPE_F64) {
    // Counts channel values, not pixels: a row of 5 three-channel f64 pixels has 120 bytes and so
    // 15 values.
    const int64_t values = row_bytes / 8;
    for (int64_t r = 0; r < rows; ++r) {
      double* row = RowOf<double>(d, r);
      aai_exp_real64(row, values);
      for (int64_t i = 0; i < values; ++i) row[i] = Logistic(row[i]);
    }
    return AAI_RET_OK;
  }
  if (kind == AAI_TYPE_F32) {
    const int64_t values = row_bytes / 4;
    for (int64_t r = 0; r < rows; ++r) {
      float* row = RowOf<float>(d, r);
      for (int64_t i = 0; i < values; ++i) row[i] = Logistic(std::exp(row[i]));
    }
    return AAI_RET_OK;
  }
  AAI_REPORT_CODE(AAI_CODE_NOT_SUPPORT, kMathPath);
  return AAI_RET_ERR_NOT_SUPPORT;
}

void aai_solve_quartic(const double coefficients[5], double roots[4]) {
  if (!coefficients || !roots) return;
  const double a = coefficients[0], b = coefficients[1], c = coefficients[2], d = coefficients[3],
               e = coefficients[4];
  // Substituting x = h + v, with h = -b / (4a), removes the cubic term and leaves v^4 + alpha v^2
  // + beta v + gamma. For roots 1, 2, 3, 4 (coefficients 1, -10, 35, -50, 24) this gives alpha =
  // -2.5, beta = 0, gamma = 0.5625 and h = 2.5.
  const double alpha = (8 * a * c - 3 * b * b) / (8 * a * a);
  const double beta = (8 * a * a * d + b * b * b - 4 * a * b * c) / (8 * a * a * a);
  const double gamma =
      (16 * a * b * b * c + 256 * a * a * a * e - 3 * b * b * b * b - 64 * a * a * b * d) /
      (256 * a * a * a * a);
  const double t = (72 * alpha * gamma - 2 * alpha * alpha * alpha - 27 * beta * beta) / 432;
  const double s = (gamma + alpha * alpha / 12) / 3;
  const double discriminant = t * t - s * s * s;
  const Complex root_d = std::sqrt(Complex(discriminant, 0.0));
  // The sign is chosen so that, with a real square root, both terms have the same sign and no
  // digits cancel.
  const Complex r = t >= 0 ? -t - root_d : -t + root_d;
  double y = 0;
  if (r.imag() == 0) {
    // The two cube roots of the resolvent multiply to s, so the second is s / u without another
    // cbrt.
    const double u = std::cbrt(r.real());
    // A zero cube root comes with s = 0 (a triple root of the resolvent): its term is 0.
    y = 2 * (u + (u == 0 ? 0.0 : s / u));
  } else {
    const Complex u = std::exp(std::log(r) / 3.0);
    // With a negative discriminant the two cube roots are conjugates, so their sum is twice the
    // real part. The example above gives y = 2.3333, w = 2 and k = -1.
    y = 4 * u.real();
  }
  // A biquadratic (beta = 0) whose resolvent root is 2 alpha / 3 has w = 0, where 2 beta / w is
  // undefined: its pairs split by the discriminant instead. Rounding can leave y a few units
  // away from 2 alpha / 3, so such a w counts as 0 too.
  const double w_squared = y - 2 * alpha / 3;
  const double scale = std::fabs(y) + std::fabs(alpha) + std::sqrt(std::fabs(gamma));
  const bool w_vanishes = w_squared == 0 || (beta == 0 && std::fabs(w_squared) <= 1e-12 * scale);
  const Complex w = w_vanishes ? Complex(0.0, 0.0) : std::sqrt(Complex(w_squared, 0.0));
  const double k = 4 * alpha / 3 + y;
  const Complex z =
      w_vanishes ? 2.0 * std::sqrt(Complex(alpha * alpha - 4 * gamma, 0.0)) : 2.0 * beta / w;
  const double h = -b / (4 * a);
  const Complex p1 = std::sqrt(-(k + z));
  const Complex p2 = std::sqrt(-(k - z));
  // The +w pair uses k + z and the -w pair k - z; swapping them would break the factorisation. In
  // the example z = 0 and p1 = p2 = 1, so the outputs are 4, 3, 2, 1 in that order.
  roots[0] = h + w.real() / 2 + p1.real() / 2;
  roots[1] = h + w.real() / 2 - p1.real() / 2;
  roots[2] = h - w.real() / 2 + p2.real() / 2;
  roots[3] = h - w.real() / 2 - p2.real() / 2;
}

}  // extern "C"
