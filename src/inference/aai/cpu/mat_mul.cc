// The blocked matrix multiply: panel packing, the tile loop over packed panels, and the driver
// that blocks unpacked matrices by 512 along every dimension.
#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "inference/aai/cpu/float4.h"
#include "inference/aai/cpu/mat_mul_micro_kernels.h"
#include "inference/aai/toolkit/memory.h"
#include "nexo/effects/aai_kernels.h"

namespace aai_cpu {
namespace {

// Multiplies row-major float matrices by copying A into panels of a few rows and B into panels of
// a few columns, then running a micro-kernel on each pair of panels to fill one tile of C. Plain
// matrices enter through blocked_mat_mul_row_major_real32, which packs block by block and hands
// each pair of blocks to mat_mul_kernel_row_major; callers that pack for themselves enter at the
// latter. Packed data carries no record of its panel size, so packing, tile loop and kernel must
// be given the same sizes. Bad arguments make a call return without writing, and no status is
// reported.
constexpr int kBlock = 512;
// The 8x8 and 1x16 tiles take 64 and 16 floats, so the heap is needed only for a foreign kernel
// with a larger tile.
constexpr int kStackTileFloats = 256;

// For values of zero or more: 13 with multiple 8 gives 20 / 8 * 8 = 16, and 512 stays 512.
int64_t RoundUp(int64_t value, int64_t multiple) {
  return (value + multiple - 1) / multiple * multiple;
}

// Stores a finished tile row (beta 0) or adds it to what C holds.
void Combine4(float* c, F4 sum, float beta) { Store4(c, beta == 0.0f ? sum : Load4(c) + sum); }

// Row r of the tile gathers in acc[r], split into two halves of four lanes; each depth step adds
// a[r] times the eight B values of that step. Multiply and add stay separate and k runs upwards,
// as in the AVX2 body, because both must round alike to give the same bits.
void Kernel8x8Portable(int depth, const float* a, const float* b, float* c, int ldc, int, float,
                       float beta) {
  F4 acc[8][2] = {};
  for (int k = 0; k < depth; ++k) {
    const F4 b0 = Load4(b + 8 * k), b1 = Load4(b + 8 * k + 4);
    for (int r = 0; r < 8; ++r) {
      const F4 ar = Splat4(a[8 * k + r]);
      acc[r][0] += ar * b0;
      acc[r][1] += ar * b1;
    }
  }
  // C is touched only here, after the whole depth, so a depth of 0 with beta 0 stores zeros.
  for (int r = 0; r < 8; ++r) {
    float* row = c + int64_t{r} * ldc;
    Combine4(row, acc[r][0], beta);
    Combine4(row + 4, acc[r][1], beta);
  }
}

// The tile is a single row, so the stride between tile rows has no use here and is left unnamed.
void Kernel1x16Portable(int depth, const float* a, const float* b, float* c, int, int, float,
                        float beta) {
  F4 acc[4] = {};
  for (int k = 0; k < depth; ++k) {
    const F4 ak = Splat4(a[k]);
    for (int j = 0; j < 4; ++j) acc[j] += ak * Load4(b + 16 * k + 4 * j);
  }
  for (int j = 0; j < 4; ++j) Combine4(c + 4 * j, acc[j], beta);
}

const MicroKernelSet kPortable = {"portable", Kernel8x8Portable, Kernel1x16Portable};

// The choice is made on the first call; C++ runs a local static's initialiser once even when
// threads race for it, and later calls only read the pointer.
const MicroKernelSet& Chosen() {
  static const MicroKernelSet* const chosen = [] {
    const MicroKernelSet* avx2 = Avx2MicroKernels();
    return avx2 != nullptr ? avx2 : &kPortable;
  }();
  return *chosen;
}

// A kernel of this library computes tiles of one size only; given other panel sizes it would
// write past the edge-tile scratch or the panels.
bool PanelsSuit(mat_mul_micro_kernel kernel, int mr, int nr) {
  if (kernel == nullptr || mr < 1 || nr < 1) return false;
  const MicroKernelSet* avx2 = Avx2MicroKernels();
  auto is = [&](mat_mul_micro_kernel wide, mat_mul_micro_kernel portable,
                mat_mul_micro_kernel exported) {
    // The same body can arrive under its exported name, which forwards to the chosen set, or as a
    // direct pointer from either set, so all these addresses are compared.
    return kernel == exported || kernel == portable || (avx2 != nullptr && kernel == wide);
  };
  if (is(avx2 ? avx2->kernel_8x8 : nullptr, kPortable.kernel_8x8, mat_mul_micro_kernel_8x8)) {
    return mr == 8 && nr == 8;
  }
  if (is(avx2 ? avx2->kernel_1x16 : nullptr, kPortable.kernel_1x16, mat_mul_micro_kernel_1x16)) {
    return mr == 1 && nr == 16;
  }
  // A kernel from elsewhere cannot be recognised, so its panel sizes are taken as the caller
  // states them.
  return true;
}

}  // namespace

const MicroKernelSet& PortableMicroKernels() { return kPortable; }

}  // namespace aai_cpu

using aai_cpu::kBlock;

extern "C" void mat_mul_micro_kernel_8x8(int depth, const float* a_panel, const float* b_panel,
                                         float* tile, int tile_stride, int depth_again, float alpha,
                                         float beta) {
  aai_cpu::Chosen().kernel_8x8(depth, a_panel, b_panel, tile, tile_stride, depth_again, alpha,
                               beta);
}

extern "C" void mat_mul_micro_kernel_1x16(int depth, const float* a_panel, const float* b_panel,
                                          float* tile, int tile_stride, int depth_again,
                                          float alpha, float beta) {
  aai_cpu::Chosen().kernel_1x16(depth, a_panel, b_panel, tile, tile_stride, depth_again, alpha,
                                beta);
}

// Element (i, k) lands at (i / panel_rows) * panel_rows * depth + k * panel_rows + i % panel_rows.
// The destination must hold the rows rounded up to whole panels: 10 rows of depth 3 in panels of 8
// write 2 * 8 * 3 = 48 floats.
extern "C" void copy_a_blocked(int rows, int depth, int panel_rows, const float* a, int lda,
                               float* destination) {
  if (a == nullptr || destination == nullptr || rows < 1 || depth < 1 || panel_rows < 1) return;
  if (rows > 1 && lda < depth) return;  // rows would overlap and the last run past the matrix
  const int full = rows / panel_rows, rest = rows % panel_rows;
  float* out = destination;
  for (int p = 0; p < full; ++p) {
    const float* panel = a + int64_t{p} * panel_rows * lda;
    for (int k = 0; k < depth; ++k) {
      for (int r = 0; r < panel_rows; ++r) *out++ = panel[int64_t{r} * lda + k];
    }
  }
  if (rest == 0) return;
  const float* panel = a + int64_t{full} * panel_rows * lda;
  for (int k = 0; k < depth; ++k) {
    for (int r = 0; r < rest; ++r) *out++ = panel[int64_t{r} * lda + k];
    // The kernel reads whole panels, so missing rows must hold zeros; their results are dropped
    // when the edge tile is cut.
    out = std::fill_n(out, panel_rows - rest, 0.0f);
  }
}

// The counterpart for B: each panel holds, for every depth step, panel_columns neighbouring values
// of that row. With 20 columns and panels of 8, panels start at columns 0, 8 and 16, and the last
// has four values and four zeros per step.
extern "C" void copy_b_blocked(int depth, int columns, int panel_columns, const float* b, int ldb,
                               float* destination) {
  if (b == nullptr || destination == nullptr || depth < 1 || columns < 1 || panel_columns < 1) {
    return;
  }
  if (depth > 1 && ldb < columns) return;
  const int full = columns / panel_columns, rest = columns % panel_columns;
  float* out = destination;
  for (int q = 0; q < full; ++q) {
    for (int k = 0; k < depth; ++k) {
      out = std::copy_n(b + int64_t{k} * ldb + int64_t{q} * panel_columns, panel_columns, out);
    }
  }
  if (rest == 0) return;
  for (int k = 0; k < depth; ++k) {
    out = std::copy_n(b + int64_t{k} * ldb + int64_t{full} * panel_columns, rest, out);
    out = std::fill_n(out, panel_columns - rest, 0.0f);
  }
}

extern "C" void mat_mul_kernel_row_major(int m, int n, int k, float* c, int ldc,
                                         const float* packed_a, float alpha, float beta,
                                         const float* packed_b, int panel_rows, int panel_columns,
                                         mat_mul_micro_kernel kernel) {
  if (c == nullptr || packed_a == nullptr || packed_b == nullptr) return;
  if (!aai_cpu::PanelsSuit(kernel, panel_rows, panel_columns)) return;
  if (m < 1 || n < 1) return;
  if (m > 1 && ldc < n) return;
  const int mr = panel_rows, nr = panel_columns;
  // Widening before the addition keeps the rounding up from overflowing when m or n is near the
  // int limit.
  const int64_t panels_m = (int64_t{m} + mr - 1) / mr, panels_n = (int64_t{n} + nr - 1) / nr;
  const int depth = std::max(k, 0);

  // Edge tiles are computed whole into a scratch tile and then cut.
  float stack_tile[aai_cpu::kStackTileFloats];
  float* scratch = stack_tile;
  const int64_t tile_floats = int64_t{mr} * nr;
  if (tile_floats > aai_cpu::kStackTileFloats) {
    scratch = static_cast<float*>(std::malloc(tile_floats * sizeof(float)));
    if (scratch == nullptr) return;
  }
  for (int64_t p = 0; p < panels_m; ++p) {
    // With m = 20 and mr = 8 the third panel has 4 rows; with m = 16 the remainder is 0 and the
    // last panel is full.
    const int rows = (p == panels_m - 1 && m % mr != 0) ? m % mr : mr;
    const float* a_panel = packed_a + p * mr * depth;
    for (int64_t q = 0; q < panels_n; ++q) {
      const int cols = (q == panels_n - 1 && n % nr != 0) ? n % nr : nr;
      const float* b_panel = packed_b + q * nr * depth;
      float* tile = c + p * mr * ldc + q * nr;
      if (rows == mr && cols == nr) {
        kernel(depth, a_panel, b_panel, tile, ldc, depth, alpha, beta);
        continue;
      }
      // The scratch tile starts uninitialised, so the kernel must overwrite it; the caller's beta
      // is applied in the copy below, which touches only the rows and columns that belong to C.
      kernel(depth, a_panel, b_panel, scratch, nr, depth, alpha, 0.0f);
      for (int r = 0; r < rows; ++r) {
        float* out = tile + int64_t{r} * ldc;
        const float* in = scratch + int64_t{r} * nr;
        for (int j = 0; j < cols; ++j) out[j] = beta == 0.0f ? in[j] : out[j] + in[j];
      }
    }
  }
  if (scratch != stack_tile) std::free(scratch);
}

extern "C" void blocked_mat_mul_row_major_real32(int m, int n, int k, const float* a, int lda,
                                                 const float* b, float alpha, float beta, int ldb,
                                                 float* c, int ldc, int panel_rows,
                                                 int panel_columns, mat_mul_micro_kernel kernel) {
  if (a == nullptr || b == nullptr || c == nullptr) return;
  if (!aai_cpu::PanelsSuit(kernel, panel_rows, panel_columns)) return;
  // A k below 1 leaves C as it was even with beta 0, whereas the tile loop above runs its kernels
  // at depth 0.
  if (m < 1 || n < 1 || k < 1) return;
  // A leading dimension below its row length makes rows overlap and the last one run past the
  // matrix; such a call does nothing, like the other arguments that describe no matrix.
  if (m > 1 && (lda < k || ldc < n)) return;
  if (k > 1 && ldb < n) return;
  // Sized for the largest block with its padding: panels of 8 need 512 * 512 floats, panels of 6
  // need 516 * 512.
  float* pack_a = static_cast<float*>(
      aai_malloc(aai_cpu::RoundUp(kBlock, panel_rows) * kBlock * int64_t{sizeof(float)}));
  float* pack_b = static_cast<float*>(
      aai_malloc(aai_cpu::RoundUp(kBlock, panel_columns) * kBlock * int64_t{sizeof(float)}));
  if (pack_a != nullptr && pack_b != nullptr) {
    for (int i = 0; i < m; i += kBlock) {
      const int mi = std::min(kBlock, m - i);
      // k = 1300 is cut into 512, 512 and 276. Every column block of C meets j = 0 first, so the
      // caller's beta takes effect exactly once per element.
      for (int j = 0; j < k; j += kBlock) {
        const int kj = std::min(kBlock, k - j);
        // One packed block of A serves all column blocks of the loop below, while B is packed
        // again for each.
        copy_a_blocked(mi, kj, panel_rows, a + int64_t{i} * lda + j, lda, pack_a);
        // Later depth blocks add to what the first one stored.
        const float block_beta = j == 0 ? beta : 1.0f;
        for (int q = 0; q < n; q += kBlock) {
          const int nq = std::min(kBlock, n - q);
          copy_b_blocked(kj, nq, panel_columns, b + int64_t{j} * ldb + q, ldb, pack_b);
          mat_mul_kernel_row_major(mi, nq, kj, c + int64_t{i} * ldc + q, ldc, pack_a, alpha,
                                   block_beta, pack_b, panel_rows, panel_columns, kernel);
        }
      }
    }
  }
  aai_free(pack_a);
  aai_free(pack_b);
}
