// Column and row sums of raw row-major arrays, exported for outside callers.
#include "nexo/effects/aai_toolkit.h"

namespace {

template <typename T>
void SumColumns(T* out, const T* in, int32_t rows, int32_t cols, int32_t step) {
  if (!out || !in || cols <= 0 || rows < 0 || (rows > 1 && step < cols)) return;
  if (rows == 0) {
    for (int32_t j = 0; j < cols; ++j) out[j] = T(0);
    return;
  }
  for (int32_t j = 0; j < cols; ++j) out[j] = in[j];
  for (int32_t i = 1; i < rows; ++i) {
    const T* row = in + static_cast<int64_t>(i) * step;
    for (int32_t j = 0; j < cols; ++j) out[j] += row[j];
  }
}

template <typename T>
void SumRows(T* out, const T* in, int32_t rows, int32_t cols, int32_t step) {
  if (!out || !in || rows <= 0 || cols < 0 || (rows > 1 && step < cols)) return;
  for (int32_t i = 0; i < rows; ++i) {
    const T* row = in + static_cast<int64_t>(i) * step;
    if (cols < 4) {
      T sum = T(0);
      for (int32_t j = 0; j < cols; ++j) sum += row[j];
      out[i] = sum;
      continue;
    }
    // Two running sums over the leading multiple of four, even and odd positions apart.
    const int32_t paired = cols / 4 * 4;
    T even = T(0), odd = T(0);
    for (int32_t j = 0; j < paired; j += 2) {
      even += row[j];
      odd += row[j + 1];
    }
    T rest = T(0);
    for (int32_t j = paired; j < cols; ++j) rest += row[j];
    out[i] = ((odd + even) + T(0)) + rest;
  }
}

}  // namespace

extern "C" {

void sum_by_coln_real32(float* out, const float* in, int32_t rows, int32_t cols, int32_t step) {
  SumColumns(out, in, rows, cols, step);
}

void sum_by_coln_real64(double* out, const double* in, int32_t rows, int32_t cols, int32_t step) {
  SumColumns(out, in, rows, cols, step);
}

void sum_by_row_real32(float* out, const float* in, int32_t rows, int32_t cols, int32_t step) {
  SumRows(out, in, rows, cols, step);
}

void sum_by_row_real64(double* out, const double* in, int32_t rows, int32_t cols, int32_t step) {
  SumRows(out, in, rows, cols, step);
}

}  // extern "C"
