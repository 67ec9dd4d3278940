/*
 * Finds hands with a tracking hand detector and keeps one stroke per track id, from which the pen
 * items of a frame are built. A call to process runs the detector, folds its records into the
 * strokes, ages and drops strokes whose hand has gone, then lists the strokes updated in that same
 * call. Speed and the pen's previous state live in the stroke, so the pen decision depends on
 * earlier frames, and frames must arrive in order on one context.
 */
#include "inference/aai/hand/aai_ar_writing.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "base/logging.h"
#include "inference/aai/hand/aai_hand_gestures.h"
#include "inference/aai/hand/aai_hand_keypoint_net.h"
#include "inference/aai/toolkit/memory.h"
#include "inference/aai/toolkit/status.h"

struct aai_ar_writing_context {
  aai_hand_detector_context* hands;
  aai_hand_info* hand_info;
  aai_ar_writing_stroke strokes[AAI_AR_WRITING_MAX_STROKES];
  int32_t stroke_count;
  int32_t max_stroke_age;
};

namespace {

constexpr int32_t kHandListCapacity = 8;
constexpr float kEps = std::numeric_limits<float>::epsilon();
constexpr float kPinchLimit = 30.0f;  // hand-size hundredths between thumb and index tips

// Fixes the detector settings that writing relies on: tracking mode supplies the track ids that
// strokes are keyed by, and the writing variant supplies the score tested in Update. With pose
// analysis off, the records carry distance 0 and no action.
aai_hand_detector_config HandConfig(const aai_ar_writing_config& c) {
  aai_hand_detector_config h{};
  h.mode = AAI_HAND_MODE_TRACKING;
  h.detection_preset = c.detection_preset;
  h.detection_threshold = 0.5f;
  h.detection_interval = c.detection_interval;
  h.reserved = 8;
  h.min_hand_size = 20;
  h.keypoint_threshold = 0.7f;
  h.portrait = 0;
  h.smoothing_speed = 0.5f;
  h.gesture_smoothing = 1;
  h.gesture_smoothing_weight = 0.8f;
  h.tracker_min_hits = 1.0f;
  h.tracker_max_age = 5.0f;
  h.pose_analysis = 0;
  h.field_of_view = 60.0f;
  h.keypoint_variant = AAI_HAND_KEYPOINT_WRITING;
  h.detection_model_path = c.detection_model_path;
  h.keypoint_model_path = c.keypoint_model_path;
  h.metal_library_path = c.metal_library_path;
  return h;
}

aai_ar_writing_context* Create(const aai_ar_writing_config* config,
                               const aai_hand_networks* networks, const aai_hand_backend* backend) {
  if (config == nullptr) return nullptr;
  // Zeroed memory gives a stroke_count of 0, so the stroke array starts out empty.
  auto* ctx = static_cast<aai_ar_writing_context*>(aai_calloc(1, sizeof(aai_ar_writing_context)));
  if (ctx == nullptr) return nullptr;
  const aai_hand_detector_config hand = HandConfig(*config);
  if (networks != nullptr) {
    ctx->hands = aai_hand_create_detector_context_with_networks(&hand, networks);
  } else if (backend != nullptr) {
    ctx->hands = aai_hand_create_detector_context_with_backend(&hand, backend);
  } else {
    ctx->hands = aai_hand_create_detector_context(&hand);
  }
  ctx->hand_info =
      ctx->hands != nullptr ? aai_hand_create_detector_info(kHandListCapacity) : nullptr;
  // A null hand_info stands for both failures, no detector or no record list, so the detector is
  // released here only if it was made.
  if (ctx->hand_info == nullptr) {
    if (ctx->hands != nullptr) aai_hand_destroy_detector_context(&ctx->hands);
    aai_free(ctx);
    return nullptr;
  }
  ctx->max_stroke_age = AAI_AR_WRITING_MAX_STROKE_AGE;
  return ctx;
}

// Moves a stroke to the hand's new pen point and decides the pen state. The pen is down when the
// tips are close, the palm's turn is positive and the score beats a threshold that depends on
// speed and the previous state.
void Update(aai_ar_writing_stroke* s, const aai_hand_record& h, double now, bool fresh) {
  const aai_hand_point* k = h.keypoints;
  const float size = aai_hand_palm_span(k) + kEps;
  // Converts pixels to hundredths of the palm span, so limits hold at any distance from the
  // camera. With a span of 200 pixels the scale is 0.5, and tips 60 pixels apart measure 30, which
  // still counts as a pinch.
  const float scale = 100.0f / size;
  const aai_hand_point& thumb = k[AAI_HAND_THUMB_TIP];
  const aai_hand_point& index = k[AAI_HAND_INDEX_TIP];
  const float pen_x = (thumb.x + index.x) / 2.0f;
  const float pen_y = (thumb.y + index.y) / 2.0f;
  float speed = 0.0f;
  // A fresh stroke is all zeros, so its pen point and time are no real earlier sample, and speed
  // stays 0. Otherwise 10 pixels in 20 ms at scale 0.5 gives 5 / 20 = 0.25.
  if (!fresh && s->track_id == h.track_id) {
    const float moved = std::sqrt((pen_x - s->pen_x) * (pen_x - s->pen_x) +
                                  (pen_y - s->pen_y) * (pen_y - s->pen_y));
    speed = moved * scale / static_cast<float>(now - s->time_ms);
  }
  s->pen_x = pen_x;
  s->pen_y = pen_y;
  s->frames_since_update = 0;
  // The old state is saved before the reset, because it selects the threshold and tells a new
  // touch from a continued one. Failing any test below leaves the pen up.
  const int32_t previous = s->pen_state;
  s->pen_state = 0;
  s->pen_down = 0;
  if (aai_hand_keypoint_distance(&thumb, &index) * scale <= kPinchLimit) {
    float diff = aai_hand_direction(&k[AAI_HAND_WRIST], &k[AAI_HAND_LITTLE_BASE]) -
                 aai_hand_direction(&k[AAI_HAND_WRIST], &k[AAI_HAND_INDEX_BASE]);
    // Brings the difference of two directions back into -180 to 180 degrees, so its sign gives the
    // turn: 170 - (-170) = 340 becomes -20.
    if (diff > 180.0f) diff -= 360.0f;
    if (diff < -180.0f) diff += 360.0f;
    // Hand type 2 has the opposite sense of turn, so flipping the sign lets one test serve both
    // hands.
    if (h.hand_type == 2) diff = -diff;
    if (diff > 0.0f && h.writing_score > aai_ar_writing_threshold(speed, previous)) {
      s->pen_state = 1;
      s->pen_down = previous == 0 ? 1 : 0;
    }
  }
  s->track_id = h.track_id;
  s->time_ms = now;
  std::memcpy(s->keypoints, h.keypoints, sizeof s->keypoints);
}

}  // namespace

extern "C" {

// Movement makes the pen keep its state. At speed 0 both thresholds are 0.2; at 0.25, t is 0.125,
// so a raised pen needs more than 0.7 while a lowered one stays down above 0.075. The fmax keeps
// pow away from a negative base.
float aai_ar_writing_threshold(float speed, int32_t pen_state) {
  const float t = std::pow(std::fmax(speed, 0.0f), 1.5f);
  return pen_state == 1 ? 0.2f - t : 0.2f + 4.0f * t;
}

aai_ar_writing_info* aai_create_ar_writing_info(int32_t capacity) {
  if (capacity <= 0) return nullptr;
  auto* info = static_cast<aai_ar_writing_info*>(aai_malloc(sizeof(aai_ar_writing_info)));
  if (info == nullptr) {
    NEXO_LOGF(LS_ERROR, "aai", "AAI_ERROR: %s", aai_result_message(AAI_RET_ERR_MEMORY));
    return nullptr;
  }
  info->capacity = std::min<int32_t>(capacity, AAI_AR_WRITING_MAX_STROKES);
  info->count = 0;
  info->items = static_cast<aai_ar_writing_item*>(
      aai_malloc(int64_t{info->capacity} * static_cast<int64_t>(sizeof(aai_ar_writing_item))));
  if (info->items == nullptr) {
    aai_free(info);
    return nullptr;
  }
  return info;
}

int32_t aai_destroy_ar_writing_info(aai_ar_writing_info** info) {
  if (info == nullptr || *info == nullptr) return AAI_RET_ERR_PARA;
  aai_free((*info)->items);
  aai_free(*info);
  return AAI_RET_OK;
}

aai_ar_writing_context* aai_create_ar_writing_context(const aai_ar_writing_config* config) {
  return Create(config, nullptr, nullptr);
}

aai_ar_writing_context* aai_create_ar_writing_context_with_networks(
    const aai_ar_writing_config* config, const aai_hand_networks* networks) {
  // Create reads null networks as a request to load models from the paths, so null must be refused
  // here.
  if (networks == nullptr) return nullptr;
  return Create(config, networks, nullptr);
}

aai_ar_writing_context* aai_create_ar_writing_context_with_backend(
    const aai_ar_writing_config* config, const aai_hand_backend* backend) {
  if (backend == nullptr) return nullptr;
  return Create(config, nullptr, backend);
}

int32_t aai_destroy_ar_writing_context(aai_ar_writing_context** context) {
  if (context == nullptr || *context == nullptr) return AAI_RET_ERR_PARA;
  aai_ar_writing_context* ctx = *context;
  aai_hand_destroy_detector_context(&ctx->hands);
  aai_hand_destroy_detector_info(&ctx->hand_info);
  aai_free(ctx);
  return AAI_RET_OK;
}

void aai_ar_writing_set_clock(aai_ar_writing_context* context, aai_hand_clock clock, void* user) {
  if (context != nullptr) aai_hand_set_detector_clock(context->hands, clock, user);
}

int32_t aai_ar_writing_process(aai_ar_writing_info* info, const aai_matrix* image,
                               aai_ar_writing_context* context) {
  if (info == nullptr || image == nullptr || context == nullptr || info->items == nullptr) {
    return AAI_RET_ERR_PARA;
  }
  aai_ar_writing_context& c = *context;
  // Taken before the networks run, so the gap between two calls is measured from start to start.
  const double now = aai_hand_detector_now(c.hands);
  if (int32_t status = aai_hand_detector_process(c.hand_info, image, c.hands)) return status;
  // Strokes added during this pass lie beyond this bound and are not searched.
  const int32_t existing = c.stroke_count;
  for (int32_t i = 0; i < c.hand_info->count; ++i) {
    const aai_hand_record& hand = c.hand_info->records[i];
    bool matched = false;
    for (int32_t s = 0; s < existing; ++s) {
      if (c.strokes[s].track_id != hand.track_id) continue;
      Update(&c.strokes[s], hand, now, false);
      matched = true;
    }
    // With all 32 strokes in use a new hand is skipped until an old stroke ages out.
    if (!matched && c.stroke_count < AAI_AR_WRITING_MAX_STROKES) {
      aai_ar_writing_stroke* s = &c.strokes[c.stroke_count++];
      std::memset(s, 0, sizeof *s);
      Update(s, hand, now, true);
    }
  }
  int32_t kept = 0;
  for (int32_t s = 0; s < c.stroke_count; ++s) {
    // An update sets the counter to 0, so a hand seen in this call reaches 1. With a limit of 5, a
    // stroke survives four missed frames and goes on the fifth; a hand that returns sooner under
    // the same id continues with its old pen state. Compacting in place keeps the order.
    if (++c.strokes[s].frames_since_update <= c.max_stroke_age) c.strokes[kept++] = c.strokes[s];
  }
  c.stroke_count = kept;
  info->count = 0;
  for (int32_t s = 0; s < c.stroke_count && info->count < info->capacity; ++s) {
    const aai_ar_writing_stroke& k = c.strokes[s];
    // A count of 1 means updated in this call; strokes waiting for a lost hand are kept but not
    // listed.
    if (k.frames_since_update != 1) continue;
    aai_ar_writing_item& item = info->items[info->count++];
    std::memcpy(item.keypoints, k.keypoints, sizeof item.keypoints);
    item.pen_x = k.pen_x;
    item.pen_y = k.pen_y;
    item.pen_state = k.pen_state;
    item.pen_down = k.pen_down;
    item.track_id = k.track_id;
  }
  return AAI_RET_OK;
}

}  // extern "C"
