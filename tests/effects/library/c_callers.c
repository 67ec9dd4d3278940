/* Calls the effects library's exported C entry points the way a C host would, through the public
 * headers only, and checks each result against a naive computation. */
#include "c_callers.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

#include "nexo/effects/aai_kernels.h"
#include "nexo/effects/aai_toolkit.h"
#include "nexo/effects/air_segmentation.h"

/* A host's own 2 x 2 micro-kernel: tile = (beta ? tile : 0) + A panel x B panel. */
static void host_kernel(int depth, const float* a, const float* b, float* tile, int tile_stride,
                        int depth_again, float alpha, float beta) {
  int r, c, k;
  (void)depth_again;
  (void)alpha;
  for (r = 0; r < 2; ++r) {
    for (c = 0; c < 2; ++c) {
      float sum = beta == 0.0f ? 0.0f : tile[r * tile_stride + c];
      for (k = 0; k < depth; ++k) sum += a[k * 2 + r] * b[k * 2 + c];
      tile[r * tile_stride + c] = sum;
    }
  }
}

static int fail(char* message, size_t size, const char* what) {
  snprintf(message, size, "%s", what);
  return 1;
}

int nexo_call_c_entry_points(char* message, size_t size) {
  /* Erosion: one 0 in a 9 x 9 mask of 255 becomes a 3 x 3 block with window 2. */
  unsigned char mask[81], eroded[81];
  int i, j, zeros = 0;
  memset(mask, 255, sizeof mask);
  mask[4 * 9 + 4] = 0;
  myenrode(mask, eroded, 9, 9, 2);
  for (i = 0; i < 81; ++i) zeros += eroded[i] == 0;
  if (zeros != 9 || eroded[3 * 9 + 3] != 0 || eroded[5 * 9 + 5] != 0) {
    return fail(message, size, "myenrode");
  }

  /* Halving: each value is the rounded mean of its 2 x 2 block. */
  {
    const uint8_t source[16] = {0, 1, 10, 20, 2, 3, 30, 40, 100, 100, 7, 7, 101, 100, 7, 8};
    uint8_t half[4] = {0, 0, 0, 0};
    if (resizer2_linear(half, 2, 2, 2, source, 4, 4, 4, 1) != 0) {
      return fail(message, size, "resizer2_linear refused");
    }
    if (half[0] != 2 || half[1] != 25 || half[2] != 100 || half[3] != 7) {
      return fail(message, size, "resizer2_linear");
    }
  }

  /* Column sums. */
  {
    const float rows[6] = {1, 2, 3, 4, 5, 6};
    float sums[3];
    sum_by_coln_real32(sums, rows, 2, 3, 3);
    if (sums[0] != 5 || sums[1] != 7 || sums[2] != 9) return fail(message, size, "sum_by_coln");
  }

  /* A 3 x 5 by 5 x 3 product with the host's micro-kernel, against a naive loop. */
  {
    float a[15], b[15], c[9], expected;
    for (i = 0; i < 15; ++i) {
      a[i] = (float)(i % 7) - 3;
      b[i] = (float)((i * 5) % 11) / 4;
    }
    for (i = 0; i < 9; ++i) c[i] = 99;
    blocked_mat_mul_row_major_real32(3, 3, 5, a, 5, b, 1.0f, 0.0f, 3, c, 3, 2, 2, host_kernel);
    for (i = 0; i < 3; ++i) {
      for (j = 0; j < 3; ++j) {
        int k;
        expected = 0;
        for (k = 0; k < 5; ++k) expected += a[i * 5 + k] * b[k * 3 + j];
        if (fabsf(c[i * 3 + j] - expected) > 1e-5f) {
          return fail(message, size, "blocked_mat_mul_row_major_real32");
        }
      }
    }
  }
  return 0;
}
