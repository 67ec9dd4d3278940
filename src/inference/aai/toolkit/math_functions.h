// The vector exponential, the matrix sigmoid and the real parts of a quartic's roots. No shared
// state; any thread.
#pragma once

#include <stdint.h>

#include "inference/aai/toolkit/matrix.h"

#ifdef __cplusplus
extern "C" {
#endif

// values[i] = e^values[i] by table and polynomial: within 1e-12 relative on -700..700, infinity
// above about 709.8, 0 (never a subnormal) below about -708.4.
void aai_exp_real64(double* values, int64_t count);

// D = 1 / (1 + e^-S) element by element, f32 or f64, written completely; 1 where e^x
// overflows. 0; 1 on bad arguments; 4 for other element kinds (D then holds a copy of S).
int aai_matrix_sigmoid(aai_matrix* destination, const aai_matrix* source);

// The real parts of the four roots of c[0] x^4 + c[1] x^3 + c[2] x^2 + c[3] x + c[4] by Ferrari's
// method, in a fixed order; complex roots are not filtered out. A zero leading coefficient gives
// non-finite outputs.
void aai_solve_quartic(const double coefficients[5], double roots[4]);

#ifdef __cplusplus
}  // extern "C"
#endif
