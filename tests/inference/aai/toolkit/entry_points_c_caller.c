/* The exported entry points of the aai toolkit and multiply, called the way a C host would:
 * through the public headers and the shared library only. Buffers that a refused call must not
 * touch are filled with a marker first. */
#include "entry_points_c_caller.h"

#include <math.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "nexo/effects/aai_kernels.h"
#include "nexo/effects/aai_toolkit.h"

/* Filler for output buffers; a byte that no longer holds it has been written. */
#define MARK 0xa5
/* Returns the case name from the enclosing function, so it fits only functions that return a
   string, and the first failure ends the group. The do/while wrapper makes it one statement that
   takes a semicolon. */
#define CHECK(name, condition)     \
  do {                             \
    if (!(condition)) return name; \
  } while (0)

/* Looks at raw bytes, so float and double buffers are checked without comparing their values as
   numbers. One changed byte is enough for a 0. */
static int untouched(const void* buffer, size_t bytes) {
  const unsigned char* p = (const unsigned char*)buffer;
  size_t i;
  for (i = 0; i < bytes; ++i) {
    if (p[i] != MARK) return 0;
  }
  return 1;
}

/* A host's own micro-kernel for panels of 2 rows and 3 columns. */
static void kernel_2x3(int depth, const float* a, const float* b, float* tile, int stride,
                       int depth_again, float alpha, float beta) {
  /* Both panels are packed by depth: step k supplies two values of A and three of B. A nonzero
     beta adds the old tile unscaled and alpha is ignored, which suffices because the calls here
     pass alpha 1 and beta 0 or 1. At beta 0 the tile is not read, so old contents such as NaN
     vanish. All six elements are written, even when C has fewer columns left. */
  int r, c, k;
  (void)depth_again;
  (void)alpha;
  for (r = 0; r < 2; ++r) {
    for (c = 0; c < 3; ++c) {
      float s = 0.0f;
      for (k = 0; k < depth; ++k) s += a[k * 2 + r] * b[k * 3 + c];
      tile[r * stride + c] = beta != 0.0f ? tile[r * stride + c] + s : s;
    }
  }
}

static const char* resizers(void) {
  uint8_t src[4 * 4 * 3], dst[4 * 4 * 3];
  int i;
  /* A pattern that differs between neighbouring pixels; the arrays hold 4 x 4 pixels of three
     channels, and the one-channel calls use the first 16 bytes. */
  for (i = 0; i < (int)sizeof src; ++i) src[i] = (uint8_t)(i * 5);
  /* name, destination width, height, stride; source width, height, stride */
  {
    static const struct {
      const char* name;
      int dw, dh, ds, sw, sh, ss;
    } refused[] = {
        {"gray: zero width", 0, 2, 2, 4, 4, 4},
        {"gray: negative height", 2, -1, 2, 4, 4, 4},
        {"gray: short destination stride", 2, 2, 1, 4, 4, 4},
        {"gray: short source stride", 2, 2, 2, 4, 4, 3},
        {"gray: zero source", 2, 2, 2, 0, 4, 4},
    };
    for (i = 0; i < (int)(sizeof refused / sizeof refused[0]); ++i) {
      /* Marked afresh for each case, so a stray write is reported under the name of the case that
         made it. */
      memset(dst, MARK, sizeof dst);
      CHECK(refused[i].name,
            gray_image_resizer_bilinear(dst, refused[i].dw, refused[i].dh, refused[i].ds, src,
                                        refused[i].sw, refused[i].sh, refused[i].ss) == 1);
      CHECK(refused[i].name, untouched(dst, sizeof dst));
    }
  }
  CHECK("gray: null destination", gray_image_resizer_bilinear(NULL, 2, 2, 2, src, 4, 4, 4) == 1);
  CHECK("gray: null source", gray_image_resizer_bilinear(dst, 2, 2, 2, NULL, 4, 4, 4) == 1);

  memset(dst, MARK, sizeof dst);
  CHECK("fast: null source", fast_bilinear_resizer(dst, 2, 2, 6, 3, NULL, 4, 4, 12, 0) == 1);
  CHECK("fast: zero channels", fast_bilinear_resizer(dst, 2, 2, 6, 0, src, 4, 4, 12, 0) == 1);
  CHECK("fast: negative channels", fast_bilinear_resizer(dst, 2, 2, 6, -3, src, 4, 4, 12, 0) == 1);
  /* Two pixels of three channels need 6 bytes per row, so 5 is one short; the source case below
     falls short in the same way with 11 of 12. */
  CHECK("fast: stride below a row", fast_bilinear_resizer(dst, 2, 2, 5, 3, src, 4, 4, 12, 0) == 1);
  CHECK("fast: source stride", fast_bilinear_resizer(dst, 2, 2, 6, 3, src, 4, 4, 11, 0) == 1);
  CHECK("fast: negative width", fast_bilinear_resizer(dst, -2, 2, 6, 3, src, 4, 4, 12, 0) == 1);
  CHECK("fast: refused calls write nothing", untouched(dst, sizeof dst));
  /* The geometry is valid here and only the last argument differs from the other calls, so the
     answer is 4 for unsupported and not 1 for bad parameters. */
  CHECK("fast: another element kind",
        fast_bilinear_resizer(dst, 2, 2, 6, 3, src, 4, 4, 12, 3) == 4);

  memset(dst, MARK, sizeof dst);
  CHECK("halve: null destination", resizer2_linear(NULL, 2, 2, 2, src, 4, 4, 4, 1) == 1);
  /* Halving to 3 columns needs 6 source columns and only 4 exist. */
  CHECK("halve: source too small", resizer2_linear(dst, 3, 2, 3, src, 4, 4, 4, 1) == 1);
  CHECK("halve: zero height", resizer2_linear(dst, 2, 0, 2, src, 4, 4, 4, 1) == 1);
  CHECK("halve: short source stride", resizer2_linear(dst, 2, 2, 6, src, 4, 4, 11, 3) == 1);
  CHECK("halve: short destination stride", resizer2_linear(dst, 2, 2, 5, src, 4, 4, 12, 3) == 1);
  CHECK("halve: refused calls write nothing", untouched(dst, sizeof dst));

  /* Valid calls: 2:1 gives the rounded mean of each 2 x 2 block. */
  CHECK("halve: valid", resizer2_linear(dst, 2, 2, 2, src, 4, 4, 4, 1) == 0);
  /* Output pixel 3 covers source bytes 50, 55, 70 and 75: (250 + 2) / 4 = 63, where plain
     truncation would give 62. */
  CHECK("halve: rounded mean",
        dst[3] == (uint8_t)((src[10] + src[11] + src[14] + src[15] + 2) / 4));
  CHECK("gray: valid", gray_image_resizer_bilinear(dst, 3, 3, 3, src, 4, 4, 4) == 0);
  CHECK("fast: valid", fast_bilinear_resizer(dst, 3, 3, 9, 3, src, 4, 4, 12, 0) == 0);
  return NULL;
}

static const char* sums(void) {
  float in[6] = {1, 2, 3, 4, 5, 6}, out[3];
  double ind[6] = {1, 2, 3, 4, 5, 6}, outd[3];
  static const struct {
    const char* name;
    int rows, cols, step;
  } refused[] = {
      {"sums: negative rows", -1, 3, 3},
      {"sums: negative columns", 2, -3, 3},
      {"sums: step below a row", 2, 3, 2},
  };
  int i;
  /* The sum functions return nothing, so the marked outputs are the only evidence of a refusal.
     All four share each bad shape, and a failure names the shape, not the function. */
  for (i = 0; i < 3; ++i) {
    memset(out, MARK, sizeof out);
    memset(outd, MARK, sizeof outd);
    sum_by_coln_real32(out, in, refused[i].rows, refused[i].cols, refused[i].step);
    sum_by_row_real32(out, in, refused[i].rows, refused[i].cols, refused[i].step);
    sum_by_coln_real64(outd, ind, refused[i].rows, refused[i].cols, refused[i].step);
    sum_by_row_real64(outd, ind, refused[i].rows, refused[i].cols, refused[i].step);
    CHECK(refused[i].name, untouched(out, sizeof out) && untouched(outd, sizeof outd));
  }
  /* No new marking is needed: the loop above has just proved both outputs untouched. */
  sum_by_coln_real32(NULL, in, 2, 3, 3);
  sum_by_row_real32(out, NULL, 2, 3, 3);
  sum_by_coln_real64(outd, NULL, 2, 3, 3);
  sum_by_row_real64(NULL, ind, 2, 3, 3);
  CHECK("sums: null buffers", untouched(out, sizeof out) && untouched(outd, sizeof outd));
  /* Zero rows are a valid empty input, unlike a negative count: each column gets the empty sum 0,
     replacing the marker. */
  sum_by_coln_real32(out, in, 0, 3, 3);
  CHECK("sums: no rows give zeros", out[0] == 0.0f && out[2] == 0.0f);
  sum_by_coln_real32(out, in, 2, 3, 3);
  /* Rows 1 2 3 and 4 5 6 give column sums 5, 7 and 9; the row sums below are 6 and 15. */
  CHECK("sums: columns", out[0] == 5.0f && out[1] == 7.0f && out[2] == 9.0f);
  sum_by_row_real64(outd, ind, 2, 3, 3);
  CHECK("sums: rows", outd[0] == 6.0 && outd[1] == 15.0);
  return NULL;
}

static const char* decomposition(void) {
  /* A diagonal matrix, so its singular values are simply the entries 3 and 2. */
  double at[4] = {3, 0, 0, 2}, w[2], vt[4];
  float atf[4] = {3, 0, 0, 2}, wf[2];
  memset(w, MARK, sizeof w);
  memset(wf, MARK, sizeof wf);
  /* Each call spoils one argument of the valid call further down: a null matrix, a zero or
     negative size, a short step or a negative count. The steps are in bytes, so 16 is a row of two
     doubles and 8 only half of one. */
  jacobi_svd_dec_real64(NULL, 16, w, vt, 16, 2, 0, 1e-15, 2, 2);
  jacobi_svd_dec_real64(at, 16, w, vt, 16, 0, 0, 1e-15, 2, 2);
  jacobi_svd_dec_real64(at, 16, w, vt, 16, 2, 0, 1e-15, -2, 2);
  jacobi_svd_dec_real64(at, 8, w, vt, 16, 2, 0, 1e-15, 2, 2); /* row step below a row */
  jacobi_svd_dec_real64(at, 16, w, vt, 8, 2, 0, 1e-15, 2, 2);
  jacobi_svd_dec_real64(at, 16, w, vt, 16, 2, 0, 1e-15, 2, -1);
  /* The float form without vectors: a row of two floats takes 8 bytes, so a step of 4 is too
     short. */
  jacobi_svd_dec_real32(atf, 4, wf, NULL, 0, 2, 0, 1e-7f, 2, 0);
  CHECK("svd: refused calls write nothing", untouched(w, sizeof w) && untouched(wf, sizeof wf));
  /* Uses the same matrix as the refused calls, so one that had altered it could also show up in
     these values. */
  jacobi_svd_dec_real64(at, 16, w, vt, 16, 2, 0, 1e-15, 2, 2);
  CHECK("svd: valid", fabs(w[0] - 3) < 1e-12 && fabs(w[1] - 2) < 1e-12);
  return NULL;
}

static const char* multiply(void) {
  /* A is 3 x 4 with row step 5, B is 4 x 2 with row step 3, C is 3 x 2 with row step 4. */
  float a[15], b[12], c[12], packed_a[2 * 2 * 4], packed_b[3 * 4];
  int r, col, k;
  /* Small whole numbers, from -3 to 3 here and from -2 to 2 in B, keep all products and sums exact
     in float, so results can be compared with ==. */
  for (k = 0; k < 15; ++k) a[k] = (float)(k % 7) - 3.0f;
  for (k = 0; k < 12; ++k) b[k] = (float)(k % 5) - 2.0f;
  memset(c, MARK, sizeof c);
  /* Again one fault per call: a negative or zero size, a row step below the row of A, B or C, a
     null matrix, a null kernel and a zero panel height. */
  blocked_mat_mul_row_major_real32(-1, 2, 4, a, 5, b, 1, 0, 3, c, 4, 2, 3, kernel_2x3);
  blocked_mat_mul_row_major_real32(3, 0, 4, a, 5, b, 1, 0, 3, c, 4, 2, 3, kernel_2x3);
  blocked_mat_mul_row_major_real32(3, 2, 4, a, 3, b, 1, 0, 3, c, 4, 2, 3, kernel_2x3);
  blocked_mat_mul_row_major_real32(3, 2, 4, a, 5, b, 1, 0, 1, c, 4, 2, 3, kernel_2x3);
  blocked_mat_mul_row_major_real32(3, 2, 4, a, 5, b, 1, 0, 3, c, 1, 2, 3, kernel_2x3);
  blocked_mat_mul_row_major_real32(3, 2, 4, NULL, 5, b, 1, 0, 3, c, 4, 2, 3, kernel_2x3);
  blocked_mat_mul_row_major_real32(3, 2, 4, a, 5, b, 1, 0, 3, c, 4, 2, 3, NULL);
  blocked_mat_mul_row_major_real32(3, 2, 4, a, 5, b, 1, 0, 3, c, 4, 0, 3, kernel_2x3);
  CHECK("multiply: refused calls write nothing", untouched(c, sizeof c));

  memset(packed_a, MARK, sizeof packed_a);
  copy_a_blocked(3, 4, 2, a, 3, packed_a); /* row step below a row */
  copy_a_blocked(0, 4, 2, a, 5, packed_a);
  copy_a_blocked(3, -4, 2, a, 5, packed_a);
  copy_a_blocked(3, 4, 0, a, 5, packed_a);
  copy_a_blocked(3, 4, 2, NULL, 5, packed_a);
  CHECK("pack A: refused calls write nothing", untouched(packed_a, sizeof packed_a));
  memset(packed_b, MARK, sizeof packed_b);
  copy_b_blocked(4, 2, 3, b, 1, packed_b);
  copy_b_blocked(4, -2, 3, b, 3, packed_b);
  copy_b_blocked(4, 2, 3, b, 3, NULL);
  CHECK("pack B: refused calls write nothing", untouched(packed_b, sizeof packed_b));
  /* Valid packing at last; the panels serve the refused calls that follow and the beta check at
     the end. */
  copy_a_blocked(3, 4, 2, a, 5, packed_a);
  copy_b_blocked(4, 2, 3, b, 3, packed_b);
  /* Bad in turn: a step of 1 for the two columns of C, a null C and a negative panel height. */
  mat_mul_kernel_row_major(3, 2, 4, c, 1, packed_a, 1, 0, packed_b, 2, 3, kernel_2x3);
  mat_mul_kernel_row_major(3, 2, 4, NULL, 4, packed_a, 1, 0, packed_b, 2, 3, kernel_2x3);
  mat_mul_kernel_row_major(3, 2, 4, c, 4, packed_a, 1, 0, packed_b, -2, 3, kernel_2x3);
  CHECK("panels: refused calls write nothing", untouched(c, sizeof c));

  /* Valid: every value exact (small integers), C outside 3 x 2 untouched, also from NaN. */
  for (k = 0; k < 12; ++k) c[k] = (k % 4) < 2 ? NAN : c[k];
  blocked_mat_mul_row_major_real32(3, 2, 4, a, 5, b, 1, 0, 3, c, 4, 2, 3, kernel_2x3);
  for (r = 0; r < 3; ++r) {
    for (col = 0; col < 2; ++col) {
      float want = 0.0f;
      for (k = 0; k < 4; ++k) want += a[r * 5 + k] * b[k * 3 + col];
      /* The first element is (-3)(-2) + (-2)(1) + (-1)(-1) + 0 * 2 = 5. A NaN left over from C
         would compare unequal and fail. */
      CHECK("multiply: valid", c[r * 4 + col] == want);
    }
    /* The kernel writes three columns but C has two, so an edge tile must not go straight into C;
       the two floats behind each row have to keep the marker. */
    CHECK("multiply: beyond the columns", untouched(c + r * 4 + 2, 2 * sizeof(float)));
  }
  /* C already holds the product, so adding it once more with beta 1 doubles each element: 5
     becomes 10. */
  mat_mul_kernel_row_major(3, 2, 4, c, 4, packed_a, 1, 1, packed_b, 2, 3, kernel_2x3);
  for (r = 0; r < 3; ++r) {
    float want = 0.0f;
    for (k = 0; k < 4; ++k) want += a[r * 5 + k] * b[k * 3];
    CHECK("panels: beta adds", c[r * 4] == 2.0f * want);
  }
  return NULL;
}

/* A group runs only if the ones before it passed, so the result is the earliest failure. */
const char* nexo_aai_c_caller_first_failure(void) {
  const char* failure = resizers();
  if (failure == NULL) failure = sums();
  if (failure == NULL) failure = decomposition();
  if (failure == NULL) failure = multiply();
  return failure;
}
