// The row packers of the packed plan. For one column block of one output row y, a packer writes
// im2col rows in the panel format of packed B: kernel row ky of a channel is `kernel` rows of nb
// values, row kx holding in[y * stride + ky - pad][(x0 + j) * stride + kx - pad] for
// j = 0 .. nb - 1, and zero where that lies outside the input or where j is beyond the block's
// `valid` columns. The one-row packers write one kernel row from an input row; the 5x5 "rows"
// packers write all five kernel rows of a channel, zeros for input rows outside the image.
// Full and tail variants differ only in whether the block is the partial last one.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace aai_cpu {

template <int K, int S, bool kTail>
void Im2colRow(float* destination, const float* input_row, int in_w, int x0, int nb, int valid) {
  constexpr int P = (K - 1) / 2;
  const int columns = kTail ? valid : nb;
  for (int kx = 0; kx < K; ++kx) {
    float* out = destination + int64_t{kx} * nb;
    const int first = x0 * S + kx - P;  // input column of j = 0
    const int last = (x0 + columns - 1) * S + kx - P;
    if (first >= 0 && last < in_w) {
      if (S == 1) {
        std::memcpy(out, input_row + first, columns * sizeof(float));
      } else {
        for (int j = 0; j < columns; ++j) out[j] = input_row[first + j * S];
      }
    } else {
      for (int j = 0; j < columns; ++j) {
        const int c = first + j * S;
        out[j] = (c >= 0 && c < in_w) ? input_row[c] : 0.0f;
      }
    }
    if (kTail) std::fill(out + columns, out + nb, 0.0f);
  }
}

template <int K, int S, bool kTail>
void Im2colRows(float* destination, const float* plane, int in_w, int in_h, int y, int x0, int nb,
                int valid) {
  constexpr int P = (K - 1) / 2;
  for (int ky = 0; ky < K; ++ky) {
    float* out = destination + int64_t{ky} * K * nb;
    const int r = y * S + ky - P;
    if (r < 0 || r >= in_h) {
      std::fill(out, out + K * nb, 0.0f);
    } else {
      Im2colRow<K, S, kTail>(out, plane + int64_t{r} * in_w, in_w, x0, nb, valid);
    }
  }
}

using Im2colRowPacker = void (*)(float*, const float*, int, int, int, int);
using Im2colRowsPacker = void (*)(float*, const float*, int, int, int, int, int, int);

inline constexpr Im2colRowPacker aai_im2col_row_3x3s1 = Im2colRow<3, 1, false>;
inline constexpr Im2colRowPacker aai_im2col_row_3x3s1_tail = Im2colRow<3, 1, true>;
inline constexpr Im2colRowPacker aai_im2col_row_3x3s2 = Im2colRow<3, 2, false>;
inline constexpr Im2colRowPacker aai_im2col_row_3x3s2_tail = Im2colRow<3, 2, true>;
inline constexpr Im2colRowsPacker aai_im2col_rows_5x5s1 = Im2colRows<5, 1, false>;
inline constexpr Im2colRowsPacker aai_im2col_rows_5x5s1_tail = Im2colRows<5, 1, true>;
inline constexpr Im2colRowPacker aai_im2col_row_5x5s1 = Im2colRow<5, 1, false>;
inline constexpr Im2colRowPacker aai_im2col_row_5x5s1_tail = Im2colRow<5, 1, true>;
inline constexpr Im2colRowsPacker aai_im2col_rows_5x5s2 = Im2colRows<5, 2, false>;
inline constexpr Im2colRowsPacker aai_im2col_rows_5x5s2_tail = Im2colRows<5, 2, true>;
inline constexpr Im2colRowPacker aai_im2col_row_5x5s2 = Im2colRow<5, 2, false>;
inline constexpr Im2colRowPacker aai_im2col_row_5x5s2_tail = Im2colRow<5, 2, true>;

}  // namespace aai_cpu
