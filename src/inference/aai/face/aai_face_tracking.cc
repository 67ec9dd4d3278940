/*
 * Keeps faces consistent from frame to frame by matching detections to tracks and filtering
 * landmarks and head pose against the previous record of the same track. Track ids tie the steps
 * together: history holds the faces of the last stored frame, and history_ids names the track of
 * each record. Smoothing only reads that history, while an update runs the multi-tracker and then
 * replaces it. A frame therefore has to be smoothed before it goes to update; afterwards the same
 * slots would be compared with themselves and come out unchanged.
 */
#include "inference/aai/face/aai_face_tracking.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "inference/aai/toolkit/memory.h"
#include "inference/aai/toolkit/status.h"

namespace {

constexpr const char* kPath = "src/inference/aai/face/aai_face_tracking";
constexpr float kTiny = 1.1920929e-7f;
constexpr double kTwoPi = 6.283185307179586;
constexpr float kDegrees = 57.29578f;

// Maps a smoothing setting to a rate on a logarithmic scale: 0 gives 1e-6, 0.5 gives 0.01 and 1
// gives 100, the cap. A higher rate means a shorter step in SmoothFace, so a smaller Alpha and a
// result nearer to the previous value.
float Rate(float smooth) {
  return std::min(100.0f, 0.01f * std::pow(10000.0f, 2.0f * (smooth - 0.5f)));
}

// The smoothing factor for cutoff f at step te: rho / (1 + rho), rho = 2 pi f te.
float Alpha(float f, float te) {
  // With f = 1 and te = 1, rho is about 6.28 and the factor about 0.86; with te = 0.01 the factor
  // drops to about 0.06.
  const float rho = static_cast<float>(kTwoPi * f) * te;
  return rho / (1.0f + rho);
}

// One filtered value: u the current, v the previous, m the previous motion (same units).
float Filter(float u, float v, float m, float te, float d_cutoff, float beta, float min_cutoff) {
  const float a = Alpha(d_cutoff, te);
  // The change per step is low-passed with the fixed d_cutoff first, so a single noisy sample has
  // less effect on the cutoff below.
  const float d = a * (u - v) / te + (1.0f - a) * m;
  // As in the One Euro filter, the cutoff rises with speed: quick movement is followed closely,
  // slow movement is smoothed hard.
  const float f = min_cutoff + static_cast<float>(double{beta} * std::fabs(d));
  const float b = Alpha(f, te);
  return b * u + (1.0f - b) * v;
}

// Returns the first record with this id, or -1. The index holds only until the next
// aai_face_tracker_store_history, which reorders the records.
int32_t FindHistory(const aai_face_tracker& t, int32_t id) {
  for (int32_t j = 0; j < t.history_count; ++j) {
    if (t.history_ids[j] == id) return j;
  }
  return -1;
}

// Writes only the points and the three pose angles of out; its point count and scores stay as the
// caller left them. Each input value is read before its output is written, so out and in may be
// the same slot.
void SmoothFace(aai_face_landmark_slot& out, const aai_face_landmark_slot& in,
                const aai_face_track_history& h, const aai_face_tracker& t) {
  const float dp = (in.pitch - h.pitch) * kDegrees;
  const float dy = (in.yaw - h.yaw) * kDegrees;
  const float dr = (in.roll - h.roll) * kDegrees;
  // The pose change since the stored record picks the parameter set. A pitch change of 0.05
  // radians is about 2.9 degrees and counts as steady; 0.06 is about 3.4 and does not.
  const bool steady = std::fabs(dp) < 3.0f && std::fabs(dy) < 4.0f && std::fabs(dr) < 4.0f;
  const float r = std::max(steady ? t.rate_still : t.rate_moving, kTiny);
  const float te = 1.0f / r;
  const float d_cutoff = steady ? t.still_d_cutoff : t.moving_d_cutoff;
  const float beta = steady ? t.still_beta : t.moving_beta;
  const float min_cutoff = steady ? t.still_min_cutoff : t.moving_min_cutoff;
  float min_x = INFINITY, min_y = INFINITY, max_x = -INFINITY, max_y = -INFINITY;
  // The box around the leading points gives the face size. Dividing positions and motions by it
  // makes the filter's speed relative to the face instead of to the image.
  const int32_t extent = std::min(t.points, in.point_count);
  for (int32_t k = 0; k < extent; ++k) {
    min_x = std::min(min_x, in.points[2 * k]);
    max_x = std::max(max_x, in.points[2 * k]);
    min_y = std::min(min_y, in.points[2 * k + 1]);
    max_y = std::max(max_y, in.points[2 * k + 1]);
  }
  const float extent_w = max_x - min_x;
  const float extent_h = max_y - min_y;
  const int32_t count = std::min(in.point_count, h.point_count);
  for (int32_t k = 0; k < in.point_count; ++k) {
    const float px = in.points[2 * k];
    const float py = in.points[2 * k + 1];
    // Points the stored record does not have are passed through unfiltered.
    if (k >= count) {
      out.points[2 * k] = px;
      out.points[2 * k + 1] = py;
      continue;
    }
    const float qx = h.points[2 * k];
    const float qy = h.points[2 * k + 1];
    // Small shifts keep the old position exactly, which stops jitter. With a distance of 1.5, a
    // shift of (1, 1) is 1.41 long and is held, while (1.2, 1.2) is 1.70 and is filtered.
    if (std::hypot(px - qx, py - qy) <= t.still_distance) {
      out.points[2 * k] = qx;
      out.points[2 * k + 1] = qy;
      continue;
    }
    // An unmatched record may still hold the motion of another track, so it must count as zero
    // here.
    const float mx = h.matched ? h.motion[2 * k] / extent_w : 0.0f;
    const float my = h.matched ? h.motion[2 * k + 1] / extent_h : 0.0f;
    out.points[2 * k] =
        Filter(px / extent_w, qx / extent_w, mx, te, d_cutoff, beta, min_cutoff) * extent_w;
    out.points[2 * k + 1] =
        Filter(py / extent_h, qy / extent_h, my, te, d_cutoff, beta, min_cutoff) * extent_h;
  }
  // The pose uses its own step and the moving parameters even when the face is steady.
  const float te_pose = 0.1f / std::max(t.rate_pose, kTiny);
  const float previous[3] = {h.pitch, h.yaw, h.roll};
  const float current[3] = {in.pitch, in.yaw, in.roll};
  float smoothed[3];
  for (int i = 0; i < 3; ++i) {
    const float m = h.matched ? h.pose_change[i] : 0.0f;
    smoothed[i] = Filter(current[i], previous[i], m, te_pose, t.moving_d_cutoff, t.moving_beta,
                         t.moving_min_cutoff);
  }
  out.pitch = smoothed[0];
  out.yaw = smoothed[1];
  out.roll = smoothed[2];
}

}  // namespace

extern "C" {

aai_face_tracker* aai_face_tracker_create(const aai_face_tracker_config* config) {
  aai_face_tracker_config c{10, AAI_FACE_POINTS, 0, 0, 0, 0, 3, 1, 0.1f, 0.1f, 1.0f};
  if (config != nullptr) c = *config;
  // Zeroed memory matters: history_count starts at 0, so no lookup succeeds before the first
  // store, and multi_tracker stays null for destroy to test if creation stops early.
  auto* t = static_cast<aai_face_tracker*>(aai_calloc(1, sizeof(aai_face_tracker)));
  if (t == nullptr) {
    AAI_REPORT_CODE(AAI_CODE_MEMORY, kPath);
    return nullptr;
  }
  t->history = static_cast<aai_face_track_history*>(
      aai_calloc(AAI_FACE_TRACK_HISTORY, sizeof(aai_face_track_history)));
  t->history_ids = static_cast<int32_t*>(aai_malloc(AAI_FACE_TRACK_HISTORY * sizeof(int32_t)));
  t->min_face_size = std::max(10, c.min_face_size);
  t->points = c.points;
  t->points_40 = c.points_40;
  t->points_134 = c.points_134;
  t->history_capacity = AAI_FACE_TRACK_HISTORY;
  t->input_width = c.input_width;
  t->input_height = c.input_height;
  t->still_distance = 1.5f;
  t->moving_d_cutoff = 1.0f;
  t->moving_beta = 50.0f;
  t->moving_min_cutoff = 1e-4f;
  t->rate_moving = Rate(c.smooth_moving);
  // Stored as given, not mapped through Rate; a value of 1 gives a pose step of 0.1.
  t->rate_pose = c.smooth_pose;
  t->rate_still = Rate(c.smooth_still);
  t->still_min_cutoff = 1e-4f;
  t->still_d_cutoff = 1.0f;
  t->still_beta = 50.0f;
  t->multi_tracker_config = aai_multi_tracker_params{c.track_max_age, c.track_min_hits, 0.1f, 0.0f};
  if (t->history != nullptr && t->history_ids != nullptr) {
    t->multi_tracker = aai_multi_tracker_create(t->multi_tracker_config);
  }
  if (t->history == nullptr || t->history_ids == nullptr || t->multi_tracker == nullptr) {
    AAI_REPORT_CODE(AAI_CODE_MEMORY, kPath);
    aai_face_tracker_destroy(&t);
    return nullptr;
  }
  std::fill(t->history_ids, t->history_ids + AAI_FACE_TRACK_HISTORY, -1);
  return t;
}

// Also takes a partly built tracker from create. The caller's pointer is cleared, so a second call
// returns AAI_RET_ERR_PARA.
int32_t aai_face_tracker_destroy(aai_face_tracker** tracker) {
  if (tracker == nullptr || *tracker == nullptr) return AAI_RET_ERR_PARA;
  aai_face_tracker* t = *tracker;
  if (t->multi_tracker != nullptr) aai_multi_tracker_destroy(&t->multi_tracker);
  aai_free(t->history);
  aai_free(t->history_ids);
  aai_free(t);
  *tracker = nullptr;
  return AAI_RET_OK;
}

aai_track_list* aai_face_tracker_predict(aai_face_tracker* tracker) {
  if (tracker == nullptr) return nullptr;
  return aai_multi_tracker_predict(tracker->multi_tracker);
}

// Copies the detections that match no tracked box. No capacity is passed, so out needs room for
// detection_count boxes. On an error *out_count is not written.
int32_t aai_face_tracker_find_new_faces(aai_scored_box* out, int32_t* out_count,
                                        const aai_scored_box* detections, int32_t detection_count,
                                        const float* tracked, int32_t tracked_count,
                                        aai_face_tracker* tracker) {
  if (tracker == nullptr || out == nullptr || out_count == nullptr) return AAI_RET_ERR_PARA;
  if (detection_count <= 0 || detections == nullptr) {
    *out_count = 0;
    return AAI_RET_OK;
  }
  if (tracked_count <= 0 || tracked == nullptr) {
    std::copy(detections, detections + detection_count, out);
    *out_count = detection_count;
    return AAI_RET_OK;
  }
  aai_track_matches* matches =
      aai_track_associate(detections, detection_count, tracked, tracked_count,
                          tracker->multi_tracker_config.iou_threshold);
  if (matches == nullptr) {
    AAI_REPORT_CODE(AAI_CODE_MEMORY, kPath);
    return AAI_RET_ERR_MEMORY;
  }
  int32_t n = 0;
  for (int32_t i = 0; i < matches->unmatched_count; ++i) {
    const int32_t d = matches->unmatched[i];
    if (d >= 0 && d < detection_count) out[n++] = detections[d];
  }
  *out_count = n;
  aai_track_matches_destroy(&matches);
  return AAI_RET_OK;
}

// A face whose id is not in the history leaves out[i] untouched, so fill out beforehand, for
// example with aai_face_copy_landmark_slots.
int32_t aai_face_tracker_smooth(aai_face_landmark_slot* out, const aai_face_landmark_slot* in,
                                const int32_t* track_ids, int32_t count,
                                aai_face_tracker* tracker) {
  if (out == nullptr || in == nullptr || track_ids == nullptr || tracker == nullptr ||
      count > AAI_FACE_TRACK_HISTORY) {
    return AAI_RET_ERR_PARA;
  }
  for (int32_t i = 0; i < count; ++i) {
    const int32_t j = FindHistory(*tracker, track_ids[i]);
    if (j < 0) continue;
    SmoothFace(out[i], in[i], tracker->history[j], *tracker);
  }
  return AAI_RET_OK;
}

// Points (2, 5) and (8, 1) give the box 2, 1, 8, 5. A slot without points leaves its box
// unchanged, and only the corners are written.
int32_t aai_face_boxes_from_landmarks(aai_scored_box* boxes, const aai_face_landmark_slot* slots,
                                      int32_t count) {
  if (boxes == nullptr || slots == nullptr || count > AAI_FACE_TRACK_HISTORY) {
    return AAI_RET_ERR_PARA;
  }
  for (int32_t i = 0; i < count; ++i) {
    const aai_face_landmark_slot& s = slots[i];
    if (s.point_count < 1) continue;
    float x1 = INFINITY, y1 = INFINITY, x2 = -INFINITY, y2 = -INFINITY;
    for (int32_t k = 0; k < s.point_count; ++k) {
      x1 = std::min(x1, s.points[2 * k]);
      x2 = std::max(x2, s.points[2 * k]);
      y1 = std::min(y1, s.points[2 * k + 1]);
      y2 = std::max(y2, s.points[2 * k + 1]);
    }
    boxes[i].x1 = x1;
    boxes[i].y1 = y1;
    boxes[i].x2 = x2;
    boxes[i].y2 = y2;
  }
  return AAI_RET_OK;
}

// Copies the full point and score arrays whatever point_count says. The two arrays must not
// overlap, as memcpy requires.
void aai_face_copy_landmark_slots(aai_face_landmark_slot* destination,
                                  const aai_face_landmark_slot* source, int32_t count) {
  if (destination == nullptr || source == nullptr) return;
  for (int32_t i = 0; i < count; ++i) {
    aai_face_landmark_slot& d = destination[i];
    const aai_face_landmark_slot& s = source[i];
    d.point_count = s.point_count;
    std::memcpy(d.points, s.points, sizeof(float) * 2 * AAI_FACE_POINTS_ALL);
    std::memcpy(d.scores, s.scores, sizeof(float) * AAI_FACE_POINTS_ALL);
    d.pitch = s.pitch;
    d.yaw = s.yaw;
    d.roll = s.roll;
    d.face_score = s.face_score;
  }
}

// Record i takes face i, so tracks can change places. If ids 7, 9 become 9, 7, record 0 needs the
// old points of record 1 and the reverse, hence two loops. Tracks absent from this call are
// forgotten, and a count of 0 empties the history.
int32_t aai_face_tracker_store_history(const aai_face_landmark_slot* slots,
                                       const int32_t* track_ids, int32_t count,
                                       aai_face_tracker* tracker) {
  if (slots == nullptr || track_ids == nullptr || tracker == nullptr || count < 0 ||
      count > AAI_FACE_TRACK_HISTORY) {
    return AAI_RET_ERR_PARA;
  }
  aai_face_tracker& t = *tracker;
  // The motions only read the points and poses of the previous records, which the second loop
  // overwrites.
  for (int32_t i = 0; i < count; ++i) {
    aai_face_track_history& h = t.history[i];
    h.matched = 0;
    const int32_t j = FindHistory(t, track_ids[i]);
    if (j < 0) continue;
    const aai_face_track_history& p = t.history[j];
    h.matched = 1;
    const int32_t n = std::min<int32_t>(slots[i].point_count, AAI_FACE_POINTS_ALL);
    for (int32_t k = 0; k < 2 * n; ++k) h.motion[k] = slots[i].points[k] - p.points[k];
    h.pose_change[0] = slots[i].pitch - p.pitch;
    h.pose_change[1] = slots[i].yaw - p.yaw;
    h.pose_change[2] = slots[i].roll - p.roll;
  }
  for (int32_t i = 0; i < count; ++i) {
    aai_face_track_history& h = t.history[i];
    h.point_count = std::min<int32_t>(slots[i].point_count, AAI_FACE_POINTS_ALL);
    std::memcpy(h.points, slots[i].points, sizeof(float) * 2 * h.point_count);
    h.pitch = slots[i].pitch;
    h.yaw = slots[i].yaw;
    h.roll = slots[i].roll;
  }
  // The ids and count change last because FindHistory needs the old ones in the first loop.
  std::copy(track_ids, track_ids + count, t.history_ids);
  t.history_count = count;
  return AAI_RET_OK;
}

// The multi-tracker runs first because the history is stored under the ids it leaves in track_ids.
int32_t aai_face_tracker_update(const aai_scored_box* boxes, const aai_face_landmark_slot* slots,
                                int32_t count, const aai_track_matches* matches, int32_t* track_ids,
                                uint8_t* valid, aai_face_tracker* tracker) {
  if (boxes == nullptr || slots == nullptr || matches == nullptr || track_ids == nullptr ||
      valid == nullptr || tracker == nullptr || count < 0 || count > AAI_FACE_TRACK_HISTORY) {
    return AAI_RET_ERR_PARA;
  }
  if (int32_t s = aai_multi_tracker_update(boxes, track_ids, valid, count, matches,
                                           tracker->multi_tracker)) {
    return s;
  }
  if (int32_t s = aai_face_tracker_store_history(slots, track_ids, count, tracker)) return s;
  aai_track_list* confirmed = aai_multi_tracker_get_tracks(tracker->multi_tracker);
  // The tracker and history are already updated here, so the call still succeeds and valid keeps
  // what the multi-tracker left in it.
  if (confirmed == nullptr) {
    AAI_REPORT_CODE(AAI_CODE_MEMORY, kPath);
    return AAI_RET_OK;
  }
  for (int32_t j = 0; j < count; ++j) {
    valid[j] = 0;
    for (int32_t k = 0; k < confirmed->count; ++k) {
      // With confirmed ids 4 and 9, track_ids of 9, -1, 4 give valid 1, 0, 1.
      if (confirmed->ids[k] == track_ids[j] && track_ids[j] >= 0) valid[j] = 1;
    }
  }
  aai_track_list_destroy(&confirmed);
  return AAI_RET_OK;
}

}  // extern "C"
