/*
 * Keeps the state, the model and the scratch space of a Kalman filter in one record whose matrices
 * are all allocated at creation. Predicting moves the posterior state and covariance through the
 * model into the prior ones, then copies them back as the new posterior, so it can be repeated
 * when no measurement arrives. Correcting starts from the prior values and overwrites the
 * posterior ones. Both return a matrix that the filter owns and that later calls change.
 */
#include "inference/aai/toolkit/kalman.h"

#include <cstring>
#include <initializer_list>

#include "inference/aai/toolkit/blas.h"
#include "inference/aai/toolkit/memory.h"
#include "inference/aai/toolkit/status.h"

namespace {

constexpr const char* kTrackingPath = "src/tracking/aai_tracking.c";

// Releases the matrices in creation order; absent ones are skipped.
void ReleaseAll(aai_kalman_filter* f) {
  for (aai_matrix** field :
       {&f->state_pre, &f->state_post, &f->transition, &f->process_noise, &f->measurement_matrix,
        &f->measurement_noise, &f->error_cov_pre, &f->error_cov_post, &f->gain, &f->control_matrix,
        &f->temp1, &f->temp2, &f->temp3, &f->temp4, &f->temp5}) {
    aai_matrix_release(field);
  }
}

size_t BufferBytes(const aai_matrix* m) {
  // Widening before the multiplication keeps large sizes from overflowing 32 bits. Row padding is
  // included.
  return static_cast<size_t>(m->rows) * m->stride * static_cast<size_t>(m->planes);
}

void Clear(aai_matrix* m) { std::memset(m->data, 0, BufferBytes(m)); }

// Sized by the source, so the target must have the same shape and stride; the pairs used here are
// created alike.
void CopyBuffer(aai_matrix* to, const aai_matrix* from) {
  std::memcpy(to->data, from->data, BufferBytes(from));
}

// A step's result: 0 goes on; a library result is reported with its message; either way a
// non-zero result ends the sequence.
bool Step(int result) {
  if (result == AAI_RET_OK) return true;
  // A result without a message is not reported, but it still ends the sequence.
  if (const char* message = aai_result_message(result)) AAI_REPORT(message, kTrackingPath);
  return false;
}

// The multiply takes its scalars by address, so they must have the element type of the filter.
int Gemm(aai_kalman_filter* f, aai_matrix* c, const aai_matrix* a, int ta, const aai_matrix* b,
         int tb, double alpha, double beta) {
  if (f->type == AAI_TYPE_F64) return aai_gemm(c, a, ta, b, tb, &alpha, &beta);
  const float alpha32 = static_cast<float>(alpha), beta32 = static_cast<float>(beta);
  return aai_gemm(c, a, ta, b, tb, &alpha32, &beta32);
}

}  // namespace

extern "C" {

aai_kalman_filter* aai_kalman_create(const aai_kalman_params* params) {
  if (!params || (params->type != AAI_TYPE_F32 && params->type != AAI_TYPE_F64) ||
      params->state_size <= 0 || params->measurement_size <= 0 || params->control_size < 0) {
    AAI_REPORT_CODE(AAI_CODE_PARA, kTrackingPath);
    return nullptr;
  }
  auto* f = static_cast<aai_kalman_filter*>(aai_malloc(sizeof(aai_kalman_filter)));
  if (!f) return nullptr;
  *f = aai_kalman_filter{};
  const int32_t n = params->state_size;
  const int32_t m = params->measurement_size;
  const int32_t c = params->control_size;
  const uint32_t type = static_cast<uint32_t>(params->type);
  const struct {
    aai_matrix** field;
    int32_t rows, cols;
  } shapes[] = {
      {&f->state_pre, n, 1},
      {&f->state_post, n, 1},
      {&f->transition, n, n},
      {&f->process_noise, n, n},
      {&f->measurement_matrix, m, n},
      {&f->measurement_noise, m, m},
      {&f->error_cov_pre, n, n},
      {&f->error_cov_post, n, n},
      {&f->gain, n, m},
      {&f->control_matrix, n, c},
      {&f->temp1, n, n},
      {&f->temp2, m, n},
      {&f->temp3, m, m},
      {&f->temp4, m, n},
      {&f->temp5, m, 1},
  };
  for (const auto& shape : shapes) {
    // The field stays null without control inputs, and predict tests for that.
    if (shape.field == &f->control_matrix && c == 0) continue;
    *shape.field = aai_matrix_create_with_data(shape.rows, shape.cols, 1, type);
    // The record was zeroed before the loop, so fields not reached yet are null and a partly built
    // filter can go through the normal release.
    if (!*shape.field) {
      AAI_REPORT_CODE(AAI_CODE_MEMORY, kTrackingPath);
      ReleaseAll(f);
      aai_free(f);
      return nullptr;
    }
  }
  aai_matrix_set_identity(f->transition);
  aai_matrix_set_identity(f->process_noise);
  aai_matrix_set_identity(f->measurement_noise);
  // The control matrix and the temporaries are not set here; the control matrix needs values
  // before a control is passed to predict.
  for (aai_matrix* cleared : {f->state_pre, f->state_post, f->measurement_matrix, f->error_cov_pre,
                              f->error_cov_post, f->gain}) {
    Clear(cleared);
  }
  f->state_size = n;
  f->measurement_size = m;
  f->control_size = c;
  f->type = params->type;
  return f;
}

int aai_kalman_destroy(aai_kalman_filter** filter) {
  if (!filter || !*filter) return AAI_RET_ERR_PARA;
  ReleaseAll(*filter);
  aai_free(*filter);
  *filter = nullptr;
  return AAI_RET_OK;
}

const aai_matrix* aai_kalman_predict(const aai_matrix* control, aai_kalman_filter* filter) {
  aai_kalman_filter* f = filter;
  if (!f) {
    AAI_REPORT_CODE(AAI_CODE_PARA, kTrackingPath);
    return nullptr;
  }
  // Computes x = F x from the posterior state.
  if (!Step(aai_matrix_mul(f->state_pre, f->transition, 0, f->state_post, 0))) return nullptr;
  if (control && f->control_matrix) {
    // A control of the wrong shape is refused by the multiply and leaves the prediction as is.
    Gemm(f, f->state_pre, f->control_matrix, 0, control, 0, 1.0, 1.0);
  }
  // P = F P F^T + Q, with temp1 holding F P. A failure here returns with state_pre already
  // advanced but the posterior pair untouched.
  if (!Step(aai_matrix_mul(f->temp1, f->transition, 0, f->error_cov_post, 0)) ||
      !Step(aai_matrix_mul(f->error_cov_pre, f->temp1, 0, f->transition, 1)) ||
      !Step(aai_matrix_add(f->error_cov_pre, f->error_cov_pre, f->process_noise))) {
    return nullptr;
  }
  CopyBuffer(f->state_post, f->state_pre);
  CopyBuffer(f->error_cov_post, f->error_cov_pre);
  return f->state_pre;
}

const aai_matrix* aai_kalman_correct(const aai_matrix* measurement, aai_kalman_filter* filter) {
  aai_kalman_filter* f = filter;
  const aai_matrix* z = measurement;
  // The type must match too, because elements are copied below as raw bytes.
  if (!f || !z || !z->data || z->rows != f->measurement_size || z->cols != 1 || z->planes != 1 ||
      z->type != static_cast<uint32_t>(f->type)) {
    AAI_REPORT_CODE(AAI_CODE_PARA, kTrackingPath);
    return nullptr;
  }
  // Forms S = H P H^T + R and solves S X = H P instead of inverting S. As S and P are symmetric,
  // the transpose of X is the gain P H^T S^-1.
  if (!Step(aai_matrix_mul(f->temp2, f->measurement_matrix, 0, f->error_cov_pre, 0)) ||
      !Step(aai_matrix_mul(f->temp3, f->temp2, 0, f->measurement_matrix, 1)) ||
      !Step(aai_matrix_add(f->temp3, f->temp3, f->measurement_noise)) ||
      !Step(aai_solve_linear(f->temp4, f->temp3, f->temp2)) ||
      !Step(aai_matrix_transpose(f->gain, f->temp4))) {
    return nullptr;
  }
  const size_t value = static_cast<size_t>(f->temp5->elem_size);
  // Copied row by row, since the stride of the measurement may differ from that of temp5.
  for (int32_t r = 0; r < z->rows; ++r) {
    std::memcpy(f->temp5->data + r * f->temp5->stride, z->data + r * z->stride, value);
  }
  // temp5 turns from z into the innovation z - H x. In one dimension with H = 1, prior x = 2, P =
  // 2, R = 2 and z = 6, the gain is 0.5, the innovation 4 and the new state 4.
  Gemm(f, f->temp5, f->measurement_matrix, 0, f->state_pre, 0, -1.0, 1.0);
  CopyBuffer(f->state_post, f->state_pre);
  Gemm(f, f->state_post, f->gain, 0, f->temp5, 0, 1.0, 1.0);
  CopyBuffer(f->error_cov_post, f->error_cov_pre);
  // P - K (H P) reuses temp2 from the first step, so nothing in between may overwrite it. The
  // example above gives 2 - 0.5 * 2 = 1.
  Gemm(f, f->error_cov_post, f->gain, 0, f->temp2, 0, -1.0, 1.0);
  return f->state_post;
}

}  // extern "C"
