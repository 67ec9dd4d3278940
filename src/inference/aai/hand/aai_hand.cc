/*
 * Finds the hands of a frame in two stages, boxes first and then keypoints from a square crop of
 * each box, or takes both at once from a backend. Every-frame mode repeats the search on each call
 * and gives no track ids. Tracking mode predicts the known tracks, searches for new hands on
 * scheduled frames, smooths keypoints against the track's last state and hands the kept ones to
 * the tracker, whose track list becomes the result. Per-hand state travels through the tracker as
 * raw rows, and the caller's list is written only once the frame has succeeded.
 */
#include "inference/aai/hand/aai_hand.h"

#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "base/logging.h"
#include "inference/aai/detection/aai_square_crop.h"
#include "inference/aai/graph/aai_cg_core.h"
#include "inference/aai/graph/aai_metal_functions.h"
#include "inference/aai/hand/aai_hand_actions.h"
#include "inference/aai/hand/aai_hand_detection_net.h"
#include "inference/aai/hand/aai_hand_gestures.h"
#include "inference/aai/hand/aai_hand_keypoint_net.h"
#include "inference/aai/toolkit/memory.h"
#include "inference/aai/toolkit/status.h"
#include "inference/aai/toolkit/tracking.h"

namespace {

constexpr const char* kSource = "src/inference/aai/hand/aai_hand.cc";
constexpr float kEps = std::numeric_limits<float>::epsilon();
constexpr float kAssociationIou = 0.1f;
constexpr float kDuplicateIou = 0.5f;
// Far enough back that the first frames fall outside the re-detection window in Tracking: frame 1
// gives a distance of 1001, well above 9.
constexpr int64_t kNoDrop = -1000;
constexpr int32_t kMaxHands = AAI_HAND_MAX_HANDS;
constexpr float kCropScale = 2.0f;  // crop side per larger side of the hand box
// The tracking box covers at least this many palm spans around the palm's centre, each way.
constexpr float kPalmBoxHalf = 0.3f;
// Keeps the overlap of two empty boxes defined.
constexpr float kIouGuard = 0.00001f;

bool Croppable(const aai_hand_box& b, const aai_matrix* image) {
  const float corners[4] = {b.x1, b.y1, b.x2, b.y2};
  return aai_crop_box_is_sane(corners, image->cols, image->rows) != 0;
}

double MonotonicMs(void*) {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_nsec) / 1e6;
}

// The per-frame arrays hold kMaxHands entries, so counts derived from a caller's capacity pass
// through here first. Zero or a negative capacity becomes 1.
int32_t ClampCapacity(int32_t c) { return std::clamp(c, 1, kMaxHands); }

}  // namespace

// Hands come either from networks or from backend, never both. The detection and keypoint models
// and the Metal context are made and owned here only when the models are loaded from paths; the
// callbacks' user pointers are merely stored.
struct aai_hand_detector_context {
  aai_hand_detection_model* detection;
  aai_hand_keypoint_model* keypoints;
  aai_hand_networks networks;
  aai_hand_backend backend;  // find is null unless the detector runs on a backend
  int32_t mode;
  aai_multi_tracker* tracker;
  float keypoint_threshold;
  int32_t detection_interval;
  float association_iou;
  int32_t min_hand_size;
  aai_one_euro_params one_euro;
  int32_t gesture_smoothing;
  float gesture_smoothing_weight;
  int32_t pose_analysis;
  float field_of_view;
  // Scratch rows indexed by the hand's place in the current frame, not by track. The state that
  // lasts between frames is the copy the tracker returns with its track lists.
  aai_hand_track_state* slots;  // kMaxHands, tracking mode only
  int64_t last_drop_frame;
  // Hands written by the last successful tracking call, compared with the new count to notice a
  // lost hand.
  int64_t previous_count;
  double frame_time;
  int32_t variant;
  void* metal_context;
  aai_hand_clock clock;
  void* clock_user;
};

namespace {

using Context = aai_hand_detector_context;

aai_hand_detector_config Clamped(const aai_hand_detector_config& c) {
  aai_hand_detector_config k = c;
  k.detection_threshold = std::clamp(k.detection_threshold, 0.0f, 1.0f);
  // The interval is the divisor of a remainder in Tracking, so it must not be 0.
  k.detection_interval = std::max(k.detection_interval, 1);
  k.keypoint_threshold = std::clamp(k.keypoint_threshold, 0.0f, 1.0f);
  // Create divides by this speed, so it is kept above zero. The result is between 0.1, for a speed
  // of 10, and 10000, for 0.0001.
  if (static_cast<double>(k.smoothing_speed) < 0.0001) k.smoothing_speed = 0.0001f;
  k.smoothing_speed = std::min(k.smoothing_speed, 10.0f);
  k.gesture_smoothing_weight = std::clamp(k.gesture_smoothing_weight, 0.0f, 1.0f);
  // Written as a negated comparison so that a NaN also falls back to 60.
  if (!(k.field_of_view > 0.0f)) k.field_of_view = 60.0f;
  return k;
}

int32_t RealDetect(void* user, aai_hand_box* boxes, int32_t* count, int32_t max_boxes,
                   const aai_matrix* image) {
  auto* ctx = static_cast<Context*>(user);
  return aai_hand_run_detection_model(boxes, count, max_boxes, image, ctx->detection);
}

int32_t RealKeypoints(void* user, aai_hand_keypoint_result* result, const aai_matrix* crop) {
  auto* ctx = static_cast<Context*>(user);
  return aai_hand_run_keypoint_model(result, crop, ctx->keypoints, ctx->variant);
}

// Also serves contexts that Create gave up on halfway: they start zeroed, so a part not yet made
// is null. The models go before the Metal context they were created with.
void Destroy(Context* ctx) {
  if (ctx == nullptr) return;
  if (ctx->detection != nullptr) aai_hand_destroy_detection_model(&ctx->detection);
  if (ctx->keypoints != nullptr) aai_hand_destroy_keypoint_model(&ctx->keypoints, ctx->variant);
  if (ctx->tracker != nullptr) aai_multi_tracker_destroy(&ctx->tracker);
  aai_free(ctx->slots);
  if (ctx->metal_context != nullptr) aai_metal_destroy_context(ctx->metal_context);
  aai_free(ctx);
}

// Picks the source of hands in the order networks, backend, model paths. Model paths are required
// only for the last. On any failure the parts already made are released and null is returned.
Context* Create(const aai_hand_detector_config* config, const aai_hand_networks* networks,
                const aai_hand_backend* backend) {
  if (config == nullptr) return nullptr;
  const aai_hand_detector_config c = Clamped(*config);
  if (c.min_hand_size <= 0 || c.keypoint_variant < 0 || c.keypoint_variant > 2) return nullptr;
  if (networks == nullptr && backend == nullptr &&
      (c.detection_model_path == nullptr || c.keypoint_model_path == nullptr)) {
    return nullptr;
  }
  auto* ctx = static_cast<Context*>(aai_calloc(1, sizeof(Context)));
  if (ctx == nullptr) return nullptr;
  // Set before anything can fail, because Destroy needs the variant to release the keypoint model.
  ctx->variant = c.keypoint_variant;
  if (networks != nullptr) {
    ctx->networks = *networks;
  } else if (backend != nullptr) {
    ctx->backend = *backend;
  } else {
    if (c.metal_library_path != nullptr && c.metal_library_path[0] != '\0') {
      ctx->metal_context = aai_metal_create_context(c.metal_library_path);
    }
    const aai_hand_detection_config detection{1,
                                              c.detection_threshold,
                                              c.min_hand_size,
                                              c.detection_preset,
                                              c.portrait == 1 ? 1 : 0,
                                              c.detection_model_path,
                                              ctx->metal_context};
    ctx->detection = aai_hand_create_detection_model(&detection);
    const aai_hand_keypoint_config keypoints{1, c.keypoint_model_path, ctx->metal_context,
                                             AAI_CONV_DIRECT};
    ctx->keypoints = aai_hand_create_keypoint_model(&keypoints, c.keypoint_variant);
    if (ctx->detection == nullptr || ctx->keypoints == nullptr) {
      Destroy(ctx);
      return nullptr;
    }
    // The loaded models sit behind the same two callbacks as supplied networks, so the stages
    // below need no special case. The context is its own user pointer, so it must stay at this
    // address.
    ctx->networks = {RealDetect, RealKeypoints, ctx};
  }
  ctx->mode = c.mode;
  ctx->keypoint_threshold = c.keypoint_threshold;
  ctx->detection_interval = c.detection_interval;
  ctx->association_iou = kAssociationIou;
  ctx->min_hand_size = c.min_hand_size;
  // The last parameter is the inverse of the speed: a smoothing_speed of 0.5 gives 2.
  ctx->one_euro = {1.0f, 1.0f, 0.001f, 1.0f / c.smoothing_speed};
  ctx->gesture_smoothing = c.gesture_smoothing;
  ctx->gesture_smoothing_weight = c.gesture_smoothing_weight;
  ctx->pose_analysis = c.pose_analysis;
  ctx->field_of_view = c.field_of_view;
  ctx->last_drop_frame = kNoDrop;
  ctx->previous_count = 0;
  ctx->frame_time = -1.0;
  ctx->clock = MonotonicMs;
  // Any mode other than every-frame counts as tracking, the same test that
  // aai_hand_detector_process uses to choose the path.
  if (ctx->mode != AAI_HAND_MODE_EVERY_FRAME) {
    ctx->slots =
        static_cast<aai_hand_track_state*>(aai_calloc(kMaxHands, sizeof(aai_hand_track_state)));
    if (ctx->slots == nullptr) {
      Destroy(ctx);
      return nullptr;
    }
    // A tracking context without its tracker could only fail every frame.
    const aai_multi_tracker_params params{
        static_cast<int32_t>(c.tracker_max_age), static_cast<int32_t>(c.tracker_min_hits),
        ctx->association_iou, static_cast<float>(sizeof(aai_hand_track_state))};
    ctx->tracker = aai_multi_tracker_create(params);
    if (ctx->tracker == nullptr) {
      Destroy(ctx);
      return nullptr;
    }
  }
  return ctx;
}

// One frame's hands between the network stages and the result list.
struct Frame {
  // Parallel arrays: index i names the same hand in all of them, in the keypoint results and, when
  // tracking, in the context's slots. Removing a hand means moving all its entries together,
  // before keypoints are computed.
  aai_hand_box boxes[kMaxHands];
  int32_t ids[kMaxHands];
  int32_t since_update[kMaxHands];      // predictions only; 0 for detections
  int32_t prediction_index[kMaxHands];  // row of the predicted track list, or -1
  uint8_t keep[kMaxHands];
  int32_t count = 0;
};

// Starts from the first keypoint rather than from zero, so the frame's corner is not pulled into
// the box. The score is left at 0.
aai_hand_box KeypointBox(const aai_hand_keypoint_result& r) {
  aai_hand_box b{r.keypoints[0].x, r.keypoints[0].y, r.keypoints[0].x, r.keypoints[0].y, 0.0f};
  for (const aai_hand_point& p : r.keypoints) {
    b.x1 = std::fmin(b.x1, p.x);
    b.y1 = std::fmin(b.y1, p.y);
    b.x2 = std::fmax(b.x2, p.x);
    b.y2 = std::fmax(b.y2, p.y);
  }
  return b;
}

// A hand must reach the minimum size in both directions and at least one of handedness scores 1
// and 2 must reach the threshold. With a threshold of 0.7, scores 0.2 and 0.75 pass, while 0.5 and
// 0.45 do not.
bool Rejected(const Context& ctx, const aai_hand_box& b, const aai_hand_keypoint_result& r) {
  const float min = static_cast<float>(ctx.min_hand_size);
  return b.x2 - b.x1 < min || b.y2 - b.y1 < min ||
         (r.handedness[1] < ctx.keypoint_threshold && r.handedness[2] < ctx.keypoint_threshold);
}

// Crops every box and runs the keypoint stage, keypoints in frame pixels.
int32_t KeypointStage(Context* ctx, const aai_matrix* image, const aai_hand_box* boxes,
                      int32_t count, aai_hand_keypoint_result* results) {
  for (int32_t i = 0; i < count; ++i) {
    aai_matrix* crop = nullptr;
    aai_point2i origin{0, 0};
    const float corners[4] = {boxes[i].x1, boxes[i].y1, boxes[i].x2, boxes[i].y2};
    // The square's side is twice the larger side of the box, so a 100 by 60 box asks for a crop of
    // side 200. The origin returned is what maps the keypoints back to the frame.
    int32_t status = aai_crop_square_around_box(&crop, &origin, corners, kCropScale, image);
    if (status == AAI_RET_OK && crop == nullptr) status = AAI_RET_ERR_PARA;  // filtered before
    if (status == AAI_RET_OK) {
      // Cleared first, so a field the keypoint callback does not set reads as 0.
      std::memset(&results[i], 0, sizeof results[i]);
      status = ctx->networks.keypoints(ctx->networks.user, &results[i], crop);
      if (status != AAI_RET_OK)
        NEXO_LOGF(LS_ERROR, "aai", "AAI_ERROR: %s", aai_result_message(status));
    }
    // Released before the status is looked at, so a failed network run does not leak the crop.
    if (crop != nullptr) aai_matrix_destroy(&crop);
    if (status != AAI_RET_OK) return status;
    for (aai_hand_point& p : results[i].keypoints) {
      // From crop to frame pixels: x = 12 in a crop whose origin is at 100 becomes 112.
      p.x += static_cast<float>(origin.x);
      p.y += static_cast<float>(origin.y);
    }
  }
  return AAI_RET_OK;
}

// The backend's hands of the frame as keypoint results, at most n.
int32_t FindStage(Context* ctx, const aai_matrix* image, bool follow, bool search, int32_t n,
                  aai_hand_keypoint_result* results, int32_t* count) {
  aai_hand_found found[kMaxHands];
  *count = 0;
  // The count reported by the backend is clamped to 0..n before it is used as a loop bound.
  int32_t got = 0;
  const int32_t status =
      ctx->backend.find(ctx->backend.user, image, follow ? 1 : 0, search ? 1 : 0, found, &got, n);
  if (status != AAI_RET_OK) return status;
  *count = std::clamp(got, 0, n);
  for (int32_t i = 0; i < *count; ++i) {
    aai_hand_keypoint_result& r = results[i];
    std::memset(&r, 0, sizeof r);
    std::memcpy(r.keypoints, found[i].keypoints, sizeof r.keypoints);
    std::memcpy(r.handedness, found[i].handedness, sizeof r.handedness);
    std::memcpy(r.gesture_scores, found[i].gesture_scores, sizeof r.gesture_scores);
    // The writing score has a meaning only with the writing variant; elsewhere it is marked as -1.
    r.writing_score = ctx->variant == AAI_HAND_KEYPOINT_WRITING ? found[i].writing_score : -1.0f;
  }
  return AAI_RET_OK;
}

// Derives the classes from the scores in r, so in tracking it has to run after Smooth has blended
// them. Without pose analysis the distance is a plain 0.
void Classify(const Context& ctx, aai_hand_keypoint_result* r, const aai_matrix* image,
              bool pose_analysis) {
  aai_hand_classify_scores(r);
  r->distance = 0.0f;
  if (!pose_analysis) return;
  r->distance = aai_hand_distance(r, image->cols, image->rows, ctx.field_of_view);
  aai_hand_analyse_pose(r, ctx.frame_time);
}

aai_hand_record Record(const aai_hand_box& box, const aai_hand_keypoint_result& r, int32_t action,
                       int32_t track_id) {
  aai_hand_record rec{};
  rec.box[0] = box.x1;
  rec.box[1] = box.y1;
  rec.box[2] = box.x2;
  rec.box[3] = box.y2;
  std::memcpy(rec.keypoints, r.keypoints, sizeof rec.keypoints);
  rec.hand_type = r.hand_type;
  rec.hand_type_score = r.hand_type_score;
  rec.gesture = r.gesture;
  rec.gesture_score = r.gesture_score;
  rec.action = action;
  rec.distance = r.distance;
  rec.writing_score = r.writing_score;
  rec.track_id = track_id;
  return rec;
}

// Boxes that the crop can take, in order.
int32_t DropUncroppable(aai_hand_box* boxes, int32_t count, const aai_matrix* image) {
  // Compacts in place: kept never passes i, so no box is overwritten before it has been read.
  int32_t kept = 0;
  for (int32_t i = 0; i < count; ++i) {
    if (Croppable(boxes[i], image)) boxes[kept++] = boxes[i];
  }
  return kept;
}

int32_t Detect(Context* ctx, aai_hand_box* boxes, int32_t* count, int32_t n,
               const aai_matrix* image) {
  *count = 0;
  const int32_t status = ctx->networks.detect(ctx->networks.user, boxes, count, n, image);
  if (status != AAI_RET_OK) return status;
  *count = DropUncroppable(boxes, std::clamp(*count, 0, n), image);
  return AAI_RET_OK;
}

// Handles a frame with no memory of earlier ones: find, filter, classify, write. Track ids are -1
// and actions are none.
int32_t EveryFrame(aai_hand_info* info, const aai_matrix* image, Context* ctx) {
  const int32_t n = ClampCapacity(info->capacity);
  aai_hand_box boxes[kMaxHands];
  aai_hand_keypoint_result results[kMaxHands];
  int32_t count = 0;
  if (ctx->backend.find != nullptr) {
    // The backend is told not to follow earlier hands and to search the whole time, since nothing
    // is tracked here.
    if (int32_t status = FindStage(ctx, image, false, true, n, results, &count)) {
      AAI_REPORT_CODE(status, kSource);
      return status;
    }
  } else {
    if (int32_t status = Detect(ctx, boxes, &count, n, image)) {
      AAI_REPORT_CODE(status, kSource);
      return status;
    }
    if (int32_t status = KeypointStage(ctx, image, boxes, count, results)) {
      AAI_REPORT_CODE(status, kSource);
      return status;
    }
  }
  int32_t written = 0;
  for (int32_t i = 0; i < count; ++i) {
    // The reported box is rebuilt from the keypoints; the detector's box served only to place the
    // crop.
    const aai_hand_box box = KeypointBox(results[i]);
    if (Rejected(*ctx, box, results[i])) continue;
    Classify(*ctx, &results[i], image, false);
    info->records[written++] = Record(box, results[i], AAI_HAND_ACTION_NONE, -1);
  }
  info->count = written;
  return AAI_RET_OK;
}

// Overlap area over joint area. Two 10 by 10 boxes shifted by 5 along one axis share 50 of 150,
// about 0.33, which is enough to associate at 0.1 but not to count as a duplicate at 0.5. Boxes
// that do not meet give 0, because negative widths are raised to 0.
float Iou(const aai_hand_box& a, const aai_hand_box& b) {
  const float w = std::fmax(0.0f, std::fmin(a.x2, b.x2) - std::fmax(a.x1, b.x1));
  const float h = std::fmax(0.0f, std::fmin(a.y2, b.y2) - std::fmax(a.y1, b.y1));
  const float inter = w * h;
  const float area_a = (a.x2 - a.x1) * (a.y2 - a.y1);
  const float area_b = (b.x2 - b.x1) * (b.y2 - b.y1);
  return inter / (area_a + area_b - inter + kIouGuard);
}

// The keypoints' box grown to at least the square around the palm centre.
aai_hand_box TrackingBox(const aai_hand_keypoint_result& r) {
  aai_hand_box b = KeypointBox(r);
  const aai_hand_point* k = r.keypoints;
  // With a palm span of 100 and the palm's centre at (200, 200), the box reaches at least from 170
  // to 230 on both axes, even when the keypoints lie almost on a line.
  const float half = kPalmBoxHalf * aai_hand_palm_span(k);
  const float cx = (k[AAI_HAND_WRIST].x + k[AAI_HAND_MIDDLE_BASE].x) / 2.0f;
  const float cy = (k[AAI_HAND_WRIST].y + k[AAI_HAND_MIDDLE_BASE].y) / 2.0f;
  b.x1 = std::fmin(b.x1, cx - half);
  b.y1 = std::fmin(b.y1, cy - half);
  b.x2 = std::fmax(b.x2, cx + half);
  b.y2 = std::fmax(b.y2, cy + half);
  return b;
}

// Filters this frame's keypoints against the track's previous ones. Coordinates are divided by the
// hand's previous box size and multiplied back afterwards, so the filter sees movement relative to
// the hand: 4 pixels on a 200 pixel hand is 0.02. The stored derivatives are in the same relative
// units.
void Smooth(const Context& ctx, aai_hand_track_state* slot, const aai_hand_track_state& previous) {
  // The floor avoids a division by zero when the previous size is 0.
  const float s = std::fmax(previous.smoothing_scale, kEps);
  for (int j = 0; j < AAI_HAND_KEYPOINT_COUNT; ++j) {
    aai_hand_point& p = slot->current.keypoints[j];
    const aai_hand_point& q = previous.current.keypoints[j];
    p.x = aai_one_euro_filter_step(ctx.one_euro, &slot->derivatives[j].x, p.x / s, q.x / s,
                                   previous.derivatives[j].x) *
          s;
    p.y = aai_one_euro_filter_step(ctx.one_euro, &slot->derivatives[j].y, p.y / s, q.y / s,
                                   previous.derivatives[j].y) *
          s;
  }
  if (ctx.gesture_smoothing != 0) {
    const float w = ctx.gesture_smoothing_weight;
    for (int i = 0; i < AAI_HAND_GESTURE_CLASSES; ++i) {
      // The weight belongs to the past: at 0.8, an old score of 0.5 and a new one of 1.0 give 0.2
      // + 0.4 = 0.6.
      slot->current.gesture_scores[i] =
          (1.0f - w) * slot->current.gesture_scores[i] + w * previous.current.gesture_scores[i];
    }
  }
}

// Reads a track's state from the byte rows of a list. The pointer refers into the list, so it is
// valid only until that list is destroyed.
const aai_hand_track_state* StateOf(const aai_track_list* list, int32_t row) {
  return reinterpret_cast<const aai_hand_track_state*>(
      list->extra_rows + static_cast<size_t>(row) * sizeof(aai_hand_track_state));
}

// Predictions first, then detections that match no prediction; a matched detection moves a
// prediction whose track has missed two or more frames.
int32_t Merge(Context* ctx, Frame* f, const aai_track_list* predicted, int32_t n,
              const aai_matrix* image, bool detect) {
  const int32_t w = image->cols, h = image->rows;
  for (int32_t i = 0; i < std::min(predicted->count, n); ++i) {
    const float* b = predicted->boxes + 4 * i;
    // A prediction that has left the image is passed over for this frame. Rows of the frame and of
    // the predicted list can therefore differ, which is why prediction_index is stored.
    if (b[2] <= 0.0f || b[3] <= 0.0f || b[0] >= static_cast<float>(w) ||
        b[1] > static_cast<float>(h)) {
      continue;
    }
    f->boxes[f->count] = {b[0], b[1], b[2], b[3], 1.0f};
    f->ids[f->count] = predicted->ids[i];
    f->since_update[f->count] = predicted->times_since_update[i];
    f->prediction_index[f->count] = i;
    ++f->count;
  }
  if (!detect) return AAI_RET_OK;
  aai_hand_box found[kMaxHands];
  int32_t found_count = 0;
  if (int32_t status = Detect(ctx, found, &found_count, n, image)) return status;
  if (found_count == 0) return AAI_RET_OK;
  const int32_t predictions = f->count;
  // With nothing to match against, each detection starts as a new hand, marked by id -1, and
  // association is skipped.
  if (predictions == 0) {
    for (int32_t i = 0; i < found_count && f->count < kMaxHands; ++i) {
      f->boxes[f->count] = found[i];
      f->ids[f->count] = -1;
      f->since_update[f->count] = 0;
      f->prediction_index[f->count] = -1;
      ++f->count;
    }
    return AAI_RET_OK;
  }
  aai_scored_box detections[kMaxHands];
  float boxes[4 * kMaxHands];
  for (int32_t i = 0; i < found_count; ++i) {
    detections[i] = {found[i].x1, found[i].y1, found[i].x2, found[i].y2, found[i].score};
  }
  for (int32_t i = 0; i < predictions; ++i) {
    boxes[4 * i] = f->boxes[i].x1;
    boxes[4 * i + 1] = f->boxes[i].y1;
    boxes[4 * i + 2] = f->boxes[i].x2;
    boxes[4 * i + 3] = f->boxes[i].y2;
  }
  // The boxes come from the frame, not from the predicted list, so a match's track number is a row
  // of f here.
  aai_track_matches* matches =
      aai_track_associate(detections, found_count, boxes, predictions, ctx->association_iou);
  if (matches == nullptr) {
    AAI_REPORT("Allocating memory failure! ", kSource);
    return AAI_RET_ERR_MEMORY;
  }
  for (int32_t i = 0; i < matches->match_count; ++i) {
    const aai_track_match& m = matches->matches[i];
    if (m.track < 0 || m.track >= predictions || m.detection < 0 || m.detection >= found_count) {
      continue;
    }
    // A recently updated track keeps its predicted box and the matched detection is dropped, so a
    // hand is not entered twice. After two or more frames the fresh detection replaces the box,
    // while the id stays.
    if (f->since_update[m.track] >= 2) f->boxes[m.track] = found[m.detection];
  }
  // Leftover detections are added as new hands behind the predictions. The bound is the array
  // size, so the total may exceed n; Tracking limits the output later.
  for (int32_t i = 0; i < matches->unmatched_count && f->count < kMaxHands; ++i) {
    const int32_t d = matches->unmatched[i];
    if (d < 0 || d >= found_count) continue;
    f->boxes[f->count] = found[d];
    f->ids[f->count] = -1;
    f->since_update[f->count] = 0;
    f->prediction_index[f->count] = -1;
    ++f->count;
  }
  aai_track_matches_destroy(&matches);
  return AAI_RET_OK;
}

// The backend's hands of this frame, each with the track of the prediction it overlaps (IoU
// threshold 0.1) or none; the backend follows the hands itself and searches for new ones on the
// frames the detection schedule names.
int32_t BackendMerge(Context* ctx, Frame* f, aai_hand_keypoint_result* results,
                     const aai_track_list* predicted, int32_t n, const aai_matrix* image,
                     bool detect) {
  int32_t found = 0;
  if (int32_t status = FindStage(ctx, image, true, detect, n, results, &found)) return status;
  aai_scored_box detections[kMaxHands];
  for (int32_t i = 0; i < found; ++i) {
    // Keypoints are already known here, so the box used for matching is built like the one
    // TrackHand stores, and the two compare alike.
    const aai_hand_box b = TrackingBox(results[i]);
    detections[i] = {b.x1, b.y1, b.x2, b.y2, 1.0f};
    f->boxes[i] = {b.x1, b.y1, b.x2, b.y2, 1.0f};
    f->ids[i] = -1;
    f->since_update[i] = 0;
    f->prediction_index[i] = -1;
  }
  f->count = found;
  const int32_t predictions = std::min(predicted->count, n);
  if (found == 0 || predictions == 0) return AAI_RET_OK;
  aai_track_matches* matches =
      aai_track_associate(detections, found, predicted->boxes, predictions, ctx->association_iou);
  if (matches == nullptr) {
    AAI_REPORT("Allocating memory failure! ", kSource);
    return AAI_RET_ERR_MEMORY;
  }
  for (int32_t i = 0; i < matches->match_count; ++i) {
    const aai_track_match& m = matches->matches[i];
    if (m.track < 0 || m.track >= predictions || m.detection < 0 || m.detection >= found) {
      continue;
    }
    // A match passes on only the identity and the row of the earlier state; the box stays the one
    // from this frame.
    f->ids[m.detection] = predicted->ids[m.track];
    f->since_update[m.detection] = predicted->times_since_update[m.track];
    f->prediction_index[m.detection] = m.track;
  }
  aai_track_matches_destroy(&matches);
  return AAI_RET_OK;
}

// Removes boxes the crop would refuse, since one failed crop makes KeypointStage fail the whole
// frame. It has to run before that stage, while no results are lined up with the rows yet.
void DropUncroppable(Frame* f, const aai_matrix* image) {
  int32_t kept = 0;
  for (int32_t i = 0; i < f->count; ++i) {
    if (!Croppable(f->boxes[i], image)) continue;
    f->boxes[kept] = f->boxes[i];
    f->ids[kept] = f->ids[i];
    f->since_update[kept] = f->since_update[i];
    f->prediction_index[kept] = f->prediction_index[i];
    ++kept;
  }
  f->count = kept;
}

// Step 6 of the tracking flow for merged hand i: keep flag, slot and tracking box.
void TrackHand(Context* ctx, Frame* f, int32_t i, aai_hand_keypoint_result* result,
               const aai_track_list* predicted, const aai_matrix* image) {
  f->keep[i] = 0;
  const aai_hand_box box = KeypointBox(*result);
  // Leaves slot i as it was. Its content means nothing for this frame, because keep is 0.
  if (Rejected(*ctx, box, *result)) return;
  aai_hand_track_state* slot = &ctx->slots[i];
  const bool pose = ctx->pose_analysis != 0;
  if (f->ids[i] < 0 || f->prediction_index[i] < 0) {
    // A new hand starts with cleared derivatives and history, so nothing remains from whichever
    // hand used this slot before.
    std::memset(slot, 0, sizeof *slot);
    slot->current = *result;
    Classify(*ctx, &slot->current, image, pose);
    slot->action = AAI_HAND_ACTION_NONE;
    slot->current.action = AAI_HAND_ACTION_NONE;
  } else {
    const aai_hand_track_state* previous = StateOf(predicted, f->prediction_index[i]);
    // Copying the whole state brings over the derivatives and history, then only the current
    // result is replaced. The earlier state is read from the predicted list, so filling slots in a
    // different order cannot overwrite another hand's past.
    std::memcpy(slot, previous, sizeof *slot);
    slot->current = *result;
    Smooth(*ctx, slot, *previous);
    Classify(*ctx, &slot->current, image, pose);
    if (pose) {
      aai_hand_update_history(slot);
    } else {
      slot->action = AAI_HAND_ACTION_NONE;
      slot->current.action = AAI_HAND_ACTION_NONE;
    }
  }
  const aai_hand_box track = TrackingBox(slot->current);
  // Taken from the smoothed keypoints and stored with the track; the next frame's Smooth divides
  // by it.
  slot->smoothing_scale = std::fmax(track.x2 - track.x1, track.y2 - track.y1);
  // Of two hands overlapping by more than half, the one with the lower index stays. Merge puts
  // predictions first, so an existing track wins over a new detection of the same hand. The boxes
  // of kept earlier hands are already tracking boxes, so like is compared with like.
  for (int32_t j = 0; j < i; ++j) {
    if (f->keep[j] != 0 && Iou(track, f->boxes[j]) > kDuplicateIou) return;
  }
  f->boxes[i] = {track.x1, track.y1, track.x2, track.y2, f->boxes[i].score};
  f->keep[i] = 1;
}

// Runs one tracked frame: predict, gather hands, find keypoints, smooth, update the tracker, then
// list its tracks. The prediction comes before the frame counter is read and before any hand is
// matched.
int32_t Tracking(aai_hand_info* info, const aai_matrix* image, Context* ctx) {
  if (ctx->tracker == nullptr || ctx->slots == nullptr) {
    AAI_REPORT("Allocating memory failure! ", kSource);
    return AAI_RET_ERR_MEMORY;
  }
  ctx->frame_time = ctx->clock(ctx->clock_user);
  const int32_t n = ClampCapacity(info->capacity);
  aai_track_list* predicted = aai_multi_tracker_predict(ctx->tracker);
  if (predicted == nullptr) {
    AAI_REPORT_CODE(AAI_RET_ERR_MEMORY, kSource);
    return AAI_RET_ERR_MEMORY;
  }
  const int64_t frame = aai_multi_tracker_frame_count(ctx->tracker);
  const int64_t since_drop = frame - ctx->last_drop_frame;
  const bool detect =
      (frame - 1) % ctx->detection_interval == 0 || (since_drop >= 2 && since_drop <= 9);
  Frame f;
  aai_hand_keypoint_result results[kMaxHands];
  int32_t status = AAI_RET_OK;
  if (ctx->backend.find != nullptr) {
    status = BackendMerge(ctx, &f, results, predicted, n, image, detect);
  } else {
    status = Merge(ctx, &f, predicted, n, image, detect);
    if (status == AAI_RET_OK) DropUncroppable(&f, image);
    if (status == AAI_RET_OK) status = KeypointStage(ctx, image, f.boxes, f.count, results);
  }
  if (status != AAI_RET_OK) {
    // A failed association reports its own memory error, so that code is not reported again here.
    if (status != AAI_RET_ERR_MEMORY) AAI_REPORT_CODE(status, kSource);
    aai_track_list_destroy(&predicted);
    return status;
  }
  for (int32_t i = 0; i < f.count; ++i) TrackHand(ctx, &f, i, &results[i], predicted, image);
  // The earlier states used by TrackHand point into this list, so it can go only after the last
  // hand is done.
  aai_track_list_destroy(&predicted);

  aai_scored_box boxes[kMaxHands];
  for (int32_t i = 0; i < f.count; ++i) {
    boxes[i] = {f.boxes[i].x1, f.boxes[i].y1, f.boxes[i].x2, f.boxes[i].y2, f.boxes[i].score};
  }
  // Row i of boxes, ids, keep and slots describes the same hand. Rejected hands and duplicates are
  // still passed, with keep 0, so the rows stay aligned.
  status = aai_multi_tracker_update_keyed(
      boxes, f.ids, f.keep, f.count, reinterpret_cast<const uint8_t*>(ctx->slots), ctx->tracker);
  if (status != AAI_RET_OK) {
    AAI_REPORT_CODE(status, kSource);
    return status;
  }
  aai_track_list* tracks = aai_multi_tracker_get_tracks(ctx->tracker);
  if (tracks == nullptr) {
    AAI_REPORT_CODE(AAI_RET_ERR_MEMORY, kSource);
    return AAI_RET_ERR_MEMORY;
  }
  int32_t written = 0;
  for (int32_t i = 0; i < tracks->count && written < info->capacity; ++i) {
    const aai_hand_track_state* state = StateOf(tracks, i);
    const float* b = tracks->boxes + 4 * i;
    const aai_hand_box box{b[0], b[1], b[2], b[3], 0.0f};
    // The box and id come from the tracker, while keypoints, gesture and action come from the
    // state stored with the track.
    info->records[written++] = Record(box, state->current, state->action, tracks->ids[i]);
  }
  aai_track_list_destroy(&tracks);
  info->count = written;
  // Fewer hands than last time opens the re-detection window. The count is compared before it is
  // replaced, and a frame that fails earlier changes neither value.
  if (ctx->previous_count > written) ctx->last_drop_frame = frame;
  ctx->previous_count = written;
  return AAI_RET_OK;
}

}  // namespace

extern "C" {

aai_hand_detector_context* aai_hand_create_detector_context(
    const aai_hand_detector_config* config) {
  return Create(config, nullptr, nullptr);
}

aai_hand_detector_context* aai_hand_create_detector_context_with_networks(
    const aai_hand_detector_config* config, const aai_hand_networks* networks) {
  if (networks == nullptr || networks->detect == nullptr || networks->keypoints == nullptr) {
    return nullptr;
  }
  return Create(config, networks, nullptr);
}

aai_hand_detector_context* aai_hand_create_detector_context_with_backend(
    const aai_hand_detector_config* config, const aai_hand_backend* backend) {
  if (backend == nullptr || backend->find == nullptr) return nullptr;
  return Create(config, nullptr, backend);
}

int32_t aai_hand_destroy_detector_context(aai_hand_detector_context** context) {
  if (context == nullptr || *context == nullptr) return AAI_RET_ERR_PARA;
  Destroy(*context);
  *context = nullptr;
  return AAI_RET_OK;
}

void aai_hand_set_detector_clock(aai_hand_detector_context* context, aai_hand_clock clock,
                                 void* user) {
  if (context == nullptr) return;
  // A null clock restores the monotonic one and discards the user pointer with it.
  context->clock = clock != nullptr ? clock : MonotonicMs;
  context->clock_user = clock != nullptr ? user : nullptr;
}

double aai_hand_detector_now(const aai_hand_detector_context* context) {
  if (context == nullptr) return MonotonicMs(nullptr);
  return context->clock(context->clock_user);
}

// The capacity is clamped rather than refused, so a request for 0 yields a list for one hand.
aai_hand_info* aai_hand_create_detector_info(int32_t capacity) {
  auto* info = static_cast<aai_hand_info*>(aai_calloc(1, sizeof(aai_hand_info)));
  if (info == nullptr) return nullptr;
  info->capacity = ClampCapacity(capacity);
  info->records =
      static_cast<aai_hand_record*>(aai_calloc(info->capacity, sizeof(aai_hand_record)));
  if (info->records == nullptr) {
    aai_free(info);
    return nullptr;
  }
  return info;
}

int32_t aai_hand_destroy_detector_info(aai_hand_info** info) {
  if (info == nullptr || *info == nullptr) return AAI_RET_ERR_PARA;
  aai_free((*info)->records);
  aai_free(*info);
  *info = nullptr;
  return AAI_RET_OK;
}

// Checks the arguments, brings the image to RGB if needed, runs the path for the context's mode
// and publishes the result.
int32_t aai_hand_detector_process(aai_hand_info* info, const aai_matrix* image,
                                  aai_hand_detector_context* context) {
  if (info == nullptr || image == nullptr || context == nullptr || info->records == nullptr ||
      image->data == nullptr) {
    AAI_REPORT_CODE(AAI_RET_ERR_PARA, kSource);
    return AAI_RET_ERR_PARA;
  }
  aai_matrix* rgb = nullptr;
  const aai_matrix* frame = image;
  if (image->format == AAI_FORMAT_4CH_B) {
    rgb = aai_image_create(image->cols, image->rows, AAI_FORMAT_RGB);
    if (rgb == nullptr) {
      AAI_REPORT_CODE(AAI_RET_ERR_MEMORY, kSource);
      return AAI_RET_ERR_MEMORY;
    }
    for (int32_t y = 0; y < image->rows; ++y) {
      // Converted one row at a time, because the two images have their own strides.
      aai_image_rgba_to_rgb(rgb->data + y * rgb->stride, image->data + y * image->stride,
                            image->cols, 1);
    }
    frame = rgb;
  }
  // The frame is written to a local array and copied out on success, so after an error the
  // caller's records and count are unchanged. The tracker may still have advanced. The clamped
  // capacity keeps writes within the local array.
  aai_hand_info staged = *info;
  aai_hand_record records[kMaxHands];
  staged.records = records;
  staged.capacity = ClampCapacity(info->capacity);
  const int32_t status = context->mode == AAI_HAND_MODE_EVERY_FRAME
                             ? EveryFrame(&staged, frame, context)
                             : Tracking(&staged, frame, context);
  // Released ahead of the status check so that both outcomes free the converted image.
  if (rgb != nullptr) aai_matrix_destroy(&rgb);
  if (status != AAI_RET_OK) return status;
  std::memcpy(info->records, records, sizeof(aai_hand_record) * static_cast<size_t>(staged.count));
  info->count = staged.count;
  return AAI_RET_OK;
}

}  // extern "C"
