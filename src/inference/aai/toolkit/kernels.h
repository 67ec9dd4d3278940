// The row kernels behind the toolkit's hot loops: colour conversion, resizing, the multiply
// tile and the vector exponential. Each member has one body (kernel_bodies.h) that every
// instruction-set level compiles with its own flags; the compiler vectorises across pixels or
// columns, never across the terms of one sum, and -ffp-contract=off keeps every level's rounding
// equal to the portable one. Kernels() picks the highest level the processor has, once. For the
// toolkit's own loops; the kernels keep no state, so any thread may call them.
#pragma once

#include <cstdint>
#include <span>

namespace aai {

// Tile shapes of the blocked multiply: 4 rows by 12 f64 or 24 f32 columns.
inline constexpr int kTileRows = 4;
inline constexpr int kTileColsF64 = 12;
inline constexpr int kTileColsF32 = 24;

struct ToolkitKernels {
  const char* level;
  // 2 * pairs pixels of one row: Y, and U, V at half horizontal resolution, to B, G, R.
  void (*i420_to_bgr_row)(const uint8_t* y, const uint8_t* u, const uint8_t* v, uint8_t* bgr,
                          int32_t pairs);
  // Two rows of 2 * pairs B, G, R pixels to two Y rows and one row of U and of V.
  void (*bgr_to_i420_rows)(const uint8_t* bgr0, const uint8_t* bgr1, uint8_t* y0, uint8_t* y1,
                           uint8_t* u, uint8_t* v, int32_t pairs);
  // The rounded mean of 2 x 2 blocks of two source rows, `count` output values; `channels` is the
  // byte step between horizontal neighbours.
  void (*mean2_row)(const uint8_t* row0, const uint8_t* row1, uint8_t* out, int32_t count,
                    int32_t channels);
  // One output row of the 11-bit bilinear: value i reads columns off0[i] and off1[i] with weight
  // wx[i] in the top and bottom rows, then blends them with wy.
  void (*bilinear11_row)(const uint8_t* top, const uint8_t* bottom, const int32_t* off0,
                         const int32_t* off1, const int32_t* wx, int32_t wy, uint8_t* out,
                         int32_t count);
  // The vertical pass of the rounded-weight bilinear: (b0 r0 + b1 r1 + 2^21) >> 22.
  void (*bilinear22_vertical)(const int32_t* row0, const int32_t* row1, int32_t b0, int32_t b1,
                              uint8_t* out, int32_t count);
  // Sums of a packed 4-row A panel by a packed B panel over `depth` inner indexes, each in inner
  // order: sums[r * cols + c].
  void (*gemm_tile_f64)(const double* a_panel, const double* b_panel, int64_t depth, double* sums);
  void (*gemm_tile_f32)(const float* a_panel, const float* b_panel, int64_t depth, float* sums);
  // In place: x = e^x for `count` doubles.
  void (*exp_f64)(double* values, int64_t count);
};

// The active table, chosen at first use.
const ToolkitKernels& Kernels();

// Every table this processor can run, the portable one first. Tests hold each to the first.
std::span<const ToolkitKernels* const> AvailableKernels();

}  // namespace aai
