// A linear Kalman filter over aai_matrix values of f32 or f64, and a solver of the rectangular
// linear assignment problem on an f32 cost matrix: the two building blocks of the box tracker.
// Records come from aai_malloc; a filter belongs to one thread at a time.
#pragma once

#include <stdint.h>

#include "inference/aai/toolkit/matrix.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct aai_kalman_params {
  int32_t state_size;        // n > 0
  int32_t measurement_size;  // m > 0
  int32_t control_size;      // c >= 0
  int32_t type;              // 6 f32 or 7 f64
} aai_kalman_params;

// The filter owns every matrix. Users set transition, measurement_matrix, the noise
// covariances, error_cov_post and state_post after creation; predict must run before each
// correct.
typedef struct aai_kalman_filter {
  int32_t state_size;
  int32_t measurement_size;
  int32_t control_size;
  int32_t type;
  aai_matrix* state_pre;           // n x 1, zero
  aai_matrix* state_post;          // n x 1, zero
  aai_matrix* transition;          // n x n, identity
  aai_matrix* control_matrix;      // n x c, null when c = 0
  aai_matrix* measurement_matrix;  // m x n, zero
  aai_matrix* process_noise;       // n x n, identity
  aai_matrix* measurement_noise;   // m x m, identity
  aai_matrix* error_cov_pre;       // n x n, zero
  aai_matrix* gain;                // n x m, zero
  aai_matrix* error_cov_post;      // n x n, zero
  aai_matrix* temp1;               // n x n
  aai_matrix* temp2;               // m x n
  aai_matrix* temp3;               // m x m
  aai_matrix* temp4;               // m x n
  aai_matrix* temp5;               // m x 1
} aai_kalman_filter;

aai_kalman_filter* aai_kalman_create(const aai_kalman_params* params);
// 0; 1 when the address or the pointer is null. Clears the pointer.
int aai_kalman_destroy(aai_kalman_filter** filter);
// Advances the state; `control` (c x 1) may be null. The filter's state_pre, or null.
const aai_matrix* aai_kalman_predict(const aai_matrix* control, aai_kalman_filter* filter);
// Corrects with a measurement (m x 1). The filter's state_post, or null (a failing correct may
// leave the temporaries and the gain changed).
const aai_matrix* aai_kalman_correct(const aai_matrix* measurement, aai_kalman_filter* filter);

// (row, column) pairs of the caller's cost matrix, one per row of its smaller dimension, in
// increasing order of that index. Free with aai_assignment_destroy.
typedef struct aai_assignment_pair {
  int32_t row;
  int32_t col;
} aai_assignment_pair;

typedef struct aai_assignment {
  int32_t count;
  aai_assignment_pair* pairs;
} aai_assignment;

// The assignment of least (or, with `maximize`, greatest) total cost of an f32 matrix; null for a
// null or non-f32 matrix, an infeasible problem ("infeasible cost matrix" in the log) or
// memory failure.
aai_assignment* aai_linear_assignment(const aai_matrix* cost, int maximize);
void aai_assignment_destroy(aai_assignment** assignment);

#ifdef __cplusplus
}  // extern "C"
#endif
