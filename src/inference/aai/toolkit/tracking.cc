#include "inference/aai/toolkit/tracking.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "inference/aai/toolkit/blas.h"
#include "inference/aai/toolkit/memory.h"
#include "inference/aai/toolkit/scoped.h"
#include "inference/aai/toolkit/status.h"

namespace {

constexpr const char* kTrackingPath = "src/tracking/aai_tracking.c";
constexpr float kMinSide = 1e-7f;
constexpr int32_t kInitialSlots = 128;
constexpr int kStates = 7;
constexpr int kMeasures = 4;
// Boxes are compared at five times their size about their centres.
constexpr float kOverlapScale = 5.0f;

float AtLeastMinSide(float v) { return v > kMinSide ? v : kMinSide; }

struct Measure {
  float cx, cy, s, r;
};

Measure MeasureOfBox(const float* box) {
  const float w = AtLeastMinSide(box[2] - box[0]);
  const float h = AtLeastMinSide(box[3] - box[1]);
  return {w * 0.5f + box[0], h * 0.5f + box[1], w * h, w / h};
}

void BoxOfState(const float* state, float* box) {
  const float w = AtLeastMinSide(std::sqrt(state[2] * state[3]));
  const float h = state[2] / w;
  box[0] = state[0] - w * 0.5f;
  box[1] = state[1] - h * 0.5f;
  box[2] = box[0] + w;
  box[3] = box[1] + h;
}

// Element (r, c) of a 32-bit float matrix.
float& At(aai_matrix* m, int r, int c) {
  return reinterpret_cast<float*>(m->data + r * m->stride)[c];
}

void SetColumn(aai_matrix* m, const Measure& v) {
  At(m, 0, 0) = v.cx;
  At(m, 1, 0) = v.cy;
  At(m, 2, 0) = v.s;
  At(m, 3, 0) = v.r;
}

void LoadModel(aai_kalman_filter* f, const float* box) {
  aai_matrix_set_identity(f->transition);
  At(f->transition, 0, 4) = 1.0f;  // cx += vx
  At(f->transition, 1, 5) = 1.0f;  // cy += vy
  std::memset(f->measurement_matrix->data, 0,
              static_cast<size_t>(f->measurement_matrix->rows) * f->measurement_matrix->stride);
  for (int i = 0; i < kMeasures; ++i) At(f->measurement_matrix, i, i) = 1.0f;
  aai_matrix_set_identity(f->measurement_noise);
  for (int i = 0; i < kMeasures; ++i) At(f->measurement_noise, i, i) = 0.01f;
  constexpr float kCovariance[kStates] = {10, 10, 10, 10, 10000, 10000, 10000};
  constexpr float kProcess[kStates] = {1, 1, 1, 1, 0.01f, 0.01f, 0.0001f};
  aai_matrix_set_identity(f->error_cov_post);
  aai_matrix_set_identity(f->process_noise);
  for (int i = 0; i < kStates; ++i) {
    At(f->error_cov_post, i, i) = kCovariance[i];
    At(f->process_noise, i, i) = kProcess[i];
  }
  std::memset(f->state_post->data, 0, static_cast<size_t>(kStates) * f->state_post->stride);
  SetColumn(f->state_post, MeasureOfBox(box));
}

float ScaledOverlap(const float* a, const float* b) {
  auto scaled = [](const float* box, float* out) {
    const float cx = (box[0] + box[2]) * 0.5f;
    const float cy = (box[1] + box[3]) * 0.5f;
    const float hw = (box[2] - box[0]) * kOverlapScale * 0.5f;
    const float hh = (box[3] - box[1]) * kOverlapScale * 0.5f;
    out[0] = cx - hw;
    out[1] = cy - hh;
    out[2] = cx + hw;
    out[3] = cy + hh;
  };
  float p[4], q[4];
  scaled(a, p);
  scaled(b, q);
  const float iw = std::fmax(0.0f, std::fmin(p[2], q[2]) - std::fmax(p[0], q[0]));
  const float ih = std::fmax(0.0f, std::fmin(p[3], q[3]) - std::fmax(p[1], q[1]));
  const float inter = iw * ih;
  const float area_p = (p[2] - p[0]) * (p[3] - p[1]);
  const float area_q = (q[2] - q[0]) * (q[3] - q[1]);
  return inter / (area_p + area_q - inter + 1e-5f);
}

uint8_t* ExtraRow(const aai_multi_tracker* t, int64_t slot) {
  return t->extra_rows ? t->extra_rows + slot * t->extra_size : nullptr;
}

bool Grow(aai_multi_tracker* t) {
  int32_t capacity = 0;
  if (__builtin_mul_overflow(t->capacity, 2, &capacity)) return false;
  auto* slots = static_cast<aai_box_tracker**>(
      aai_realloc(t->slots, int64_t{capacity} * int64_t{sizeof(aai_box_tracker*)}));
  if (!slots) return false;
  t->slots = slots;
  if (t->extra_size > 0) {
    int64_t bytes = 0;
    if (__builtin_mul_overflow(int64_t{capacity}, t->extra_size, &bytes)) return false;
    auto* rows = static_cast<uint8_t*>(aai_realloc(t->extra_rows, bytes));
    if (!rows) return false;
    t->extra_rows = rows;
  }
  t->capacity = capacity;
  return true;
}

// Starts a track for `box` in slot `count`; the slot index, or -1 on memory failure.
int32_t AddTracker(aai_multi_tracker* t, const aai_scored_box& box) {
  if (t->count >= t->capacity && !Grow(t)) return -1;
  const float corners[4] = {box.x1, box.y1, box.x2, box.y2};
  aai_box_tracker* tracker =
      aai_box_tracker_create(corners, static_cast<int32_t>(static_cast<uint32_t>(t->next_id)));
  if (!tracker) return -1;
  const int32_t slot = t->count;
  t->slots[slot] = tracker;
  ++t->count;
  ++t->next_id;
  return slot;
}

void RemoveStale(aai_multi_tracker* t) {
  int32_t kept = 0;
  for (int32_t i = 0; i < t->count; ++i) {
    aai_box_tracker* tracker = t->slots[i];
    if (tracker && tracker->time_since_update > t->max_age) {
      aai_box_tracker_destroy(&tracker);
      continue;
    }
    if (kept != i) {
      t->slots[kept] = t->slots[i];
      if (t->extra_rows) {
        std::memmove(ExtraRow(t, kept), ExtraRow(t, i), static_cast<size_t>(t->extra_size));
      }
    }
    ++kept;
  }
  t->count = kept;
}

void CopyExtraRow(aai_multi_tracker* t, int32_t slot, const uint8_t* rows, int32_t detection) {
  if (!rows || !t->extra_rows) return;
  std::memcpy(ExtraRow(t, slot), rows + int64_t{detection} * t->extra_size,
              static_cast<size_t>(t->extra_size));
}

}  // namespace

extern "C" {

aai_box_tracker* aai_box_tracker_create(const float box[4], int32_t id) {
  if (!box) {
    AAI_REPORT_CODE(AAI_CODE_PARA, kTrackingPath);
    return nullptr;
  }
  auto* tracker = static_cast<aai_box_tracker*>(aai_malloc(sizeof(aai_box_tracker)));
  if (!tracker) {
    AAI_REPORT_CODE(AAI_CODE_PARA, kTrackingPath);
    return nullptr;
  }
  *tracker = aai_box_tracker{};
  const aai_kalman_params params{kStates, kMeasures, 0, AAI_TYPE_F32};
  tracker->measurement = aai_matrix_create_with_data(kMeasures, 1, 1, AAI_TYPE_F32);
  tracker->filter = tracker->measurement ? aai_kalman_create(&params) : nullptr;
  if (!tracker->filter) {
    AAI_REPORT_CODE(AAI_CODE_PARA, kTrackingPath);
    aai_box_tracker_destroy(&tracker);
    return nullptr;
  }
  LoadModel(tracker->filter, box);
  tracker->id = id;
  tracker->hits = 1;
  tracker->hit_streak = 1;
  return tracker;
}

void aai_box_tracker_destroy(aai_box_tracker** tracker) {
  if (!tracker || !*tracker) return;
  aai_kalman_destroy(&(*tracker)->filter);
  aai_matrix_release(&(*tracker)->measurement);
  aai_free(*tracker);
  *tracker = nullptr;
}

int aai_box_tracker_predict(float box[4], aai_box_tracker* tracker) {
  if (!box || !tracker) return AAI_RET_ERR_PARA;
  aai_kalman_filter* f = tracker->filter;
  if (At(f->state_post, 2, 0) + At(f->state_post, 6, 0) <= 0) At(f->state_post, 6, 0) = 0;
  if (!aai_kalman_predict(nullptr, f)) return AAI_RET_ERR_UNKNOWN;
  ++tracker->age;
  if (tracker->time_since_update > 0) tracker->hit_streak = 0;
  ++tracker->time_since_update;
  const float state[4] = {At(f->state_pre, 0, 0), At(f->state_pre, 1, 0), At(f->state_pre, 2, 0),
                          At(f->state_pre, 3, 0)};
  float predicted[4];
  BoxOfState(state, predicted);
  SetColumn(f->state_pre, MeasureOfBox(predicted));
  const float clamped[4] = {At(f->state_pre, 0, 0), At(f->state_pre, 1, 0), At(f->state_pre, 2, 0),
                            At(f->state_pre, 3, 0)};
  BoxOfState(clamped, box);
  return AAI_RET_OK;
}

int aai_box_tracker_update(aai_box_tracker* tracker, const float box[4]) {
  if (!tracker || !box) return AAI_RET_ERR_PARA;
  tracker->time_since_update = 0;
  ++tracker->hits;
  ++tracker->hit_streak;
  SetColumn(tracker->measurement, MeasureOfBox(box));
  return aai_kalman_correct(tracker->measurement, tracker->filter) ? AAI_RET_OK
                                                                   : AAI_RET_ERR_UNKNOWN;
}

aai_multi_tracker* aai_multi_tracker_create(aai_multi_tracker_params params) {
  const bool extra_ok = params.extra_size >= 0.0f && params.extra_size < 2147483648.0f;
  if (params.max_age < 0 || params.min_hits <= 0 || !(params.iou_threshold >= 0.0f) ||
      !(params.iou_threshold < 1.0f) || !extra_ok) {
    AAI_REPORT_CODE(AAI_CODE_PARA, kTrackingPath);
    return nullptr;
  }
  auto* t = static_cast<aai_multi_tracker*>(aai_malloc(sizeof(aai_multi_tracker)));
  if (!t) {
    AAI_REPORT_CODE(AAI_CODE_MEMORY, kTrackingPath);
    return nullptr;
  }
  *t = aai_multi_tracker{};
  t->max_age = params.max_age;
  t->min_hits = params.min_hits;
  t->iou_threshold = params.iou_threshold;
  t->capacity = kInitialSlots;
  t->extra_size = static_cast<int64_t>(params.extra_size);
  t->slots = static_cast<aai_box_tracker**>(
      aai_calloc(kInitialSlots, static_cast<int64_t>(sizeof(aai_box_tracker*))));
  if (t->extra_size > 0)
    t->extra_rows = static_cast<uint8_t*>(aai_malloc(kInitialSlots * t->extra_size));
  if (!t->slots || (t->extra_size > 0 && !t->extra_rows)) {
    AAI_REPORT_CODE(AAI_CODE_MEMORY, kTrackingPath);
    aai_multi_tracker_destroy(&t);
    return nullptr;
  }
  return t;
}

int aai_multi_tracker_destroy(aai_multi_tracker** tracker) {
  if (!tracker || !*tracker) return AAI_RET_ERR_PARA;
  aai_multi_tracker* t = *tracker;
  if (t->slots) {
    for (int32_t i = 0; i < t->count; ++i) aai_box_tracker_destroy(&t->slots[i]);
  }
  aai_free(t->slots);
  aai_free(t->extra_rows);
  aai_free(t);
  *tracker = nullptr;
  return AAI_RET_OK;
}

aai_track_list* aai_multi_tracker_predict(aai_multi_tracker* tracker) {
  if (!tracker) {
    AAI_REPORT_CODE(AAI_CODE_PARA, kTrackingPath);
    return nullptr;
  }
  aai_track_list* list = aai_track_list_create(tracker->count, tracker->extra_size);
  if (!list) return nullptr;
  for (int32_t i = 0; i < tracker->count; ++i) {
    aai_box_tracker* track = tracker->slots[i];
    if (!track || aai_box_tracker_predict(list->boxes + 4 * i, track) != AAI_RET_OK) {
      aai_track_list_destroy(&list);
      return nullptr;
    }
    list->ids[i] = track->id;
    list->times_since_update[i] = track->time_since_update;
    if (list->extra_rows && tracker->extra_rows) {
      std::memcpy(list->extra_rows + int64_t{i} * tracker->extra_size, ExtraRow(tracker, i),
                  static_cast<size_t>(tracker->extra_size));
    }
  }
  ++tracker->frame_count;
  return list;
}

int64_t aai_multi_tracker_frame_count(const aai_multi_tracker* tracker) {
  return tracker ? tracker->frame_count : -1;
}

aai_track_matches* aai_track_matches_create(int32_t match_count, int32_t unmatched_count) {
  if (match_count < 0 || unmatched_count < 0) return nullptr;
  auto* m = static_cast<aai_track_matches*>(aai_malloc(sizeof(aai_track_matches)));
  if (!m) return nullptr;
  *m = aai_track_matches{};
  m->match_count = match_count;
  m->unmatched_count = unmatched_count;
  if (match_count > 0) {
    m->matches = static_cast<aai_track_match*>(
        aai_malloc(int64_t{match_count} * int64_t{sizeof(aai_track_match)}));
  }
  if (unmatched_count > 0) {
    m->unmatched =
        static_cast<int32_t*>(aai_malloc(int64_t{unmatched_count} * int64_t{sizeof(int32_t)}));
  }
  if ((match_count > 0 && !m->matches) || (unmatched_count > 0 && !m->unmatched)) {
    aai_track_matches_destroy(&m);
    return nullptr;
  }
  return m;
}

void aai_track_matches_destroy(aai_track_matches** matches) {
  if (!matches || !*matches) return;
  aai_free((*matches)->matches);
  aai_free((*matches)->unmatched);
  aai_free(*matches);
  *matches = nullptr;
}

aai_track_matches* aai_track_associate(const aai_scored_box* detections, int32_t detection_count,
                                       const float* boxes, int32_t box_count, float iou_threshold) {
  if (!detections || !boxes || detection_count <= 0 || box_count <= 0) {
    AAI_REPORT_CODE(AAI_CODE_PARA, kTrackingPath);
    return nullptr;
  }
  aai::ScopedMatrix overlap(
      aai_matrix_create_with_data(detection_count, box_count, 1, AAI_TYPE_F32));
  aai::ScopedArray<uint8_t> matched(detection_count);
  if (!overlap || !matched) {
    AAI_REPORT_CODE(AAI_CODE_MEMORY, kTrackingPath);
    return nullptr;
  }
  for (int32_t d = 0; d < detection_count; ++d) {
    const float det[4] = {detections[d].x1, detections[d].y1, detections[d].x2, detections[d].y2};
    for (int32_t b = 0; b < box_count; ++b)
      At(overlap.get(), d, b) = ScaledOverlap(det, boxes + 4 * b);
  }
  aai_assignment* assignment = aai_linear_assignment(overlap.get(), 1);
  if (!assignment) {
    AAI_REPORT_CODE(AAI_CODE_UNKNOWN, kTrackingPath);
    return nullptr;
  }
  std::memset(matched.get(), 0, static_cast<size_t>(detection_count));
  int32_t match_count = 0;
  for (int32_t k = 0; k < assignment->count; ++k) {
    const aai_assignment_pair& p = assignment->pairs[k];
    if (At(overlap.get(), p.row, p.col) > iou_threshold) {
      matched[p.row] = 1;
      ++match_count;
    }
  }
  aai_track_matches* result = aai_track_matches_create(match_count, detection_count - match_count);
  if (!result) {
    aai_assignment_destroy(&assignment);
    return nullptr;
  }
  int32_t next = 0;
  for (int32_t k = 0; k < assignment->count; ++k) {
    const aai_assignment_pair& p = assignment->pairs[k];
    if (At(overlap.get(), p.row, p.col) > iou_threshold) result->matches[next++] = {p.row, p.col};
  }
  next = 0;
  for (int32_t d = 0; d < detection_count; ++d) {
    if (!matched[d]) result->unmatched[next++] = d;
  }
  aai_assignment_destroy(&assignment);
  return result;
}

int aai_multi_tracker_update(const aai_scored_box* detections, int32_t* ids, const uint8_t* flags,
                             int32_t detection_count, const aai_track_matches* matches,
                             aai_multi_tracker* tracker) {
  if (!detections || !matches || !tracker || detection_count < 0) return AAI_RET_ERR_PARA;
  if (ids) {
    for (int32_t d = 0; d < detection_count; ++d) ids[d] = -1;
  }
  for (int32_t k = 0; k < matches->unmatched_count; ++k) {
    const int32_t d = matches->unmatched[k];
    if (d < 0 || d >= detection_count) return AAI_RET_ERR_PARA;
    if (flags && !flags[d]) continue;
    const int32_t slot = AddTracker(tracker, detections[d]);
    if (slot < 0) return AAI_RET_ERR_MEMORY;
    if (ids) ids[d] = tracker->slots[slot]->id;
  }
  for (int32_t k = 0; k < matches->match_count; ++k) {
    const aai_track_match& m = matches->matches[k];
    if (m.detection < 0 || m.detection >= detection_count || m.track < 0 ||
        m.track >= tracker->count || !tracker->slots[m.track]) {
      return AAI_RET_ERR_PARA;
    }
    aai_box_tracker* track = tracker->slots[m.track];
    if (!flags || flags[m.detection] == 1) {
      const aai_scored_box& det = detections[m.detection];
      const float box[4] = {det.x1, det.y1, det.x2, det.y2};
      if (aai_box_tracker_update(track, box) != AAI_RET_OK) return AAI_RET_ERR_UNKNOWN;
    }
    if (ids) ids[m.detection] = track->id;
  }
  RemoveStale(tracker);
  return AAI_RET_OK;
}

int aai_multi_tracker_update_keyed(const aai_scored_box* detections, const int32_t* ids,
                                   const uint8_t* flags, int32_t detection_count,
                                   const uint8_t* extra_rows, aai_multi_tracker* tracker) {
  if (!detections || !ids || !tracker || detection_count < 0) return AAI_RET_ERR_PARA;
  for (int32_t j = 0; j < detection_count; ++j) {
    const bool wanted = !flags || flags[j] == 1;
    if (ids[j] < 0) {
      if (!wanted) continue;
      const int32_t slot = AddTracker(tracker, detections[j]);
      if (slot < 0) {
        AAI_REPORT_CODE(AAI_CODE_MEMORY, kTrackingPath);
        return AAI_RET_ERR_MEMORY;
      }
      if (tracker->next_id > std::numeric_limits<int32_t>::max()) tracker->next_id = 0;
      CopyExtraRow(tracker, slot, extra_rows, j);
      continue;
    }
    if (tracker->count == 0) return AAI_RET_ERR_UNKNOWN;
    bool found = false;
    for (int32_t i = 0; i < tracker->count; ++i) {
      aai_box_tracker* track = tracker->slots[i];
      if (!track || track->id != ids[j]) continue;
      found = true;
      if (!wanted) continue;
      const aai_scored_box& det = detections[j];
      const float box[4] = {det.x1, det.y1, det.x2, det.y2};
      if (aai_box_tracker_update(track, box) != AAI_RET_OK) {
        AAI_REPORT_CODE(AAI_CODE_UNKNOWN, kTrackingPath);
        return AAI_RET_ERR_UNKNOWN;
      }
      CopyExtraRow(tracker, i, extra_rows, j);
    }
    if (!found) return AAI_RET_ERR_UNKNOWN;
  }
  RemoveStale(tracker);
  return AAI_RET_OK;
}

aai_track_list* aai_multi_tracker_get_tracks(const aai_multi_tracker* tracker) {
  if (!tracker) {
    AAI_REPORT_CODE(AAI_CODE_PARA, kTrackingPath);
    return nullptr;
  }
  aai_track_list* list = aai_track_list_create(tracker->count, tracker->extra_size);
  if (!list) return nullptr;
  int32_t reported = 0;
  for (int32_t i = 0; i < tracker->count; ++i) {
    const aai_box_tracker* track = tracker->slots[i];
    if (!track || track->time_since_update > 0) continue;
    if (track->hit_streak < tracker->min_hits && tracker->frame_count < track->hit_streak) continue;
    const aai_matrix* post = track->filter->state_post;
    const float state[4] = {reinterpret_cast<const float*>(post->data)[0],
                            reinterpret_cast<const float*>(post->data + post->stride)[0],
                            reinterpret_cast<const float*>(post->data + 2 * post->stride)[0],
                            reinterpret_cast<const float*>(post->data + 3 * post->stride)[0]};
    BoxOfState(state, list->boxes + 4 * reported);
    list->ids[reported] = track->id;
    if (list->extra_rows && tracker->extra_rows) {
      std::memcpy(list->extra_rows + int64_t{reported} * tracker->extra_size, ExtraRow(tracker, i),
                  static_cast<size_t>(tracker->extra_size));
    }
    ++reported;
  }
  list->count = reported;
  return list;
}

aai_track_list* aai_track_list_create(int32_t count, int64_t extra_size) {
  if (count < 0 || extra_size < 0) return nullptr;
  auto* list = static_cast<aai_track_list*>(aai_malloc(sizeof(aai_track_list)));
  if (!list) return nullptr;
  *list = aai_track_list{};
  list->count = count;
  if (count > 0) {
    list->boxes = static_cast<float*>(aai_calloc(int64_t{count} * 4, int64_t{sizeof(float)}));
    list->ids = static_cast<int32_t*>(aai_calloc(count, int64_t{sizeof(int32_t)}));
    list->times_since_update = static_cast<int32_t*>(aai_calloc(count, int64_t{sizeof(int32_t)}));
    if (extra_size > 0) list->extra_rows = static_cast<uint8_t*>(aai_calloc(count, extra_size));
    if (!list->boxes || !list->ids || !list->times_since_update ||
        (extra_size > 0 && !list->extra_rows)) {
      aai_track_list_destroy(&list);
      return nullptr;
    }
  }
  return list;
}

void aai_track_list_destroy(aai_track_list** list) {
  if (!list || !*list) return;
  aai_free((*list)->boxes);
  aai_free((*list)->ids);
  aai_free((*list)->times_since_update);
  aai_free((*list)->extra_rows);
  aai_free(*list);
  *list = nullptr;
}

float aai_one_euro_filter_step(aai_one_euro_params params, float* derivative_state, float x,
                               float previous_value, float previous_derivative) {
  constexpr double kTwoPi = 6.2831852;
  const float te = params.te;
  const float rd = static_cast<float>(static_cast<double>(te) *
                                      (static_cast<double>(params.derivative_cutoff) * kTwoPi));
  const float ad = rd / (rd + 1.0f);
  const float dx = (x - previous_value) / te;
  const float e = ad * dx + (1.0f - ad) * previous_derivative;
  if (derivative_state) *derivative_state = e;
  const float cutoff = static_cast<float>(static_cast<double>(params.min_cutoff) +
                                          static_cast<double>(params.beta) * std::fabs(e));
  const float r =
      static_cast<float>(static_cast<double>(te) * (static_cast<double>(cutoff) * kTwoPi));
  const float a = r / (r + 1.0f);
  return a * x + (1.0f - a) * previous_value;
}

}  // extern "C"
