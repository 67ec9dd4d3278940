/*
 * Finds the faces of a frame with their landmarks, either anew for each frame or with tracks
 * carried from frame to frame. aai_face_detector_process is the way in: it brings the image into a
 * usable format and hands it to the backend, to DetectEveryFrame or to aai_face_detect_and_track.
 * Boxes come from the detection model or the tracker's prediction, are refined by
 * aai_face_landmark_on_face and reach the caller's list through FillList. Models, tracker, work
 * buffers and frame counter all live in the context, so calls on one context must not overlap, and
 * tracking needs the frames in order.
 */
#include "inference/aai/face/aai_face.h"

#include <sys/time.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "inference/aai/detection/aai_square_crop.h"
#include "inference/aai/graph/aai_metal_functions.h"
#include "inference/aai/toolkit/memory.h"
#include "inference/aai/toolkit/status.h"

namespace {

constexpr const char* kPath = "src/inference/aai/face/aai_face";
constexpr float kCropScale = 1.2f;
// Scores are widened to double for this comparison. The float nearest to 0.8 is slightly above the
// double 0.8, so a score stored as 0.8f still counts as confident.
constexpr double kLandmarkScore = 0.8;
constexpr int32_t kMinConfidentPoints = 21;
// Keeps the frame counter from overflowing. The wrap to 0 starts a detection frame early when the
// interval does not divide 65536: with an interval of 50, the detection at 65500 is followed by
// one 36 frames later.
constexpr int32_t kCounterWrap = 65536;

// Reports a failing status (codes 1 to 258) and passes it on.
int32_t Fail(int32_t status, int line) {
  const char* message = aai_result_message(status);
  if (message != nullptr && status != 0) aai_report_error(message, kPath, line);
  return status;
}
// A macro, so that __LINE__ names the place of the failure and not a line inside Fail.
#define AAI_FACE_FAIL(status) Fail((status), __LINE__)

// Buffer sizes, region offsets and detection limits all use this clamped value, so a max_faces of
// 1000 works as 256. Existing buffers are not resized, so max_faces must not be raised once they
// are allocated.
int32_t Faces(const aai_face_detector_context& ctx) { return std::clamp(ctx.max_faces, 1, 256); }

// Views into the context's box and slot buffers, one run of Faces(ctx) entries each. They own
// nothing. Raw detections have no slots, because landmarks are fitted only to tracked and fresh
// faces.
struct Regions {
  aai_scored_box* detections;
  aai_scored_box* fresh;
  aai_scored_box* tracked;
  aai_scored_box* candidates;
  aai_scored_box* output;
  aai_face_landmark_slot* tracked_slots;
  aai_face_landmark_slot* fresh_slots;
  aai_face_landmark_slot* candidate_slots;
  aai_face_landmark_slot* output_slots;
};

// Valid only for buffers allocated in track mode, which hold 5n boxes and 4n slots; detect mode
// allocates n of each. With n = 50, tracked starts at box 100 and output_slots at slot 150.
Regions RegionsOf(const aai_face_detector_context& ctx) {
  const int32_t n = Faces(ctx);
  return Regions{ctx.boxes,
                 ctx.boxes + n,
                 ctx.boxes + 2 * n,
                 ctx.boxes + 3 * n,
                 ctx.boxes + 4 * n,
                 ctx.landmark_slots,
                 ctx.landmark_slots + n,
                 ctx.landmark_slots + 2 * n,
                 ctx.landmark_slots + 3 * n};
}

// Counts only the first AAI_FACE_POINTS scores, so the optional point sets have no influence on
// whether a face is kept. A slot emptied by ClearSlot yields 0 and therefore fails the check.
int32_t ConfidentPoints(const aai_face_landmark_slot& slot) {
  if (slot.point_count < AAI_FACE_POINTS) return 0;
  int32_t n = 0;
  for (int32_t i = 0; i < AAI_FACE_POINTS; ++i) {
    if (static_cast<double>(slot.scores[i]) > kLandmarkScore) ++n;
  }
  return n;
}

// Doubles the capacity until it suffices: from 10 to 50 it passes 20 and 40 and ends at 80. Each
// step replaces the array only after the copy, so a failed allocation leaves a valid list of the
// last size reached. Pointers to earlier records become invalid when the list grows.
int32_t GrowList(aai_face_info* list, int32_t needed) {
  while (list->capacity < needed) {
    // Doubling zero would never reach the needed size.
    if (list->capacity <= 0) return AAI_RET_ERR_PARA;
    const int32_t capacity = list->capacity * 2;
    auto* faces = static_cast<aai_face_record*>(aai_calloc(capacity, sizeof(aai_face_record)));
    if (faces == nullptr) return AAI_RET_ERR_MEMORY;
    std::memcpy(faces, list->faces, sizeof(aai_face_record) * list->capacity);
    aai_free(list->faces);
    list->faces = faces;
    list->capacity = capacity;
  }
  return AAI_RET_OK;
}

// Points are packed, while scores sit at fixed indices. With the 40 set off and the 134 set on,
// the 134 points follow directly after the first AAI_FACE_POINTS, but their scores are still read
// from AAI_FACE_SCORE_INDEX_134. Arrays of a disabled set are left as they were, so readers must
// go by the counts in the list.
void FillRecord(aai_face_record& r, const aai_scored_box& box, const aai_face_landmark_slot& s,
                const aai_face_detector_context& ctx) {
  r.x1 = box.x1;
  r.y1 = box.y1;
  r.x2 = box.x2;
  r.y2 = box.y2;
  std::memcpy(r.points_106, s.points, sizeof(r.points_106));
  int32_t next = AAI_FACE_POINTS;
  if (ctx.points_40 > 0) {
    std::memcpy(r.points_40, s.points + 2 * next, sizeof(r.points_40));
    next += AAI_FACE_POINTS_40;
  }
  // next has moved past the 40 set only if that set is enabled.
  if (ctx.points_134 > 0) std::memcpy(r.points_134, s.points + 2 * next, sizeof(r.points_134));
  std::memcpy(r.scores_106, s.scores, sizeof(r.scores_106));
  if (ctx.points_40 > 0) {
    std::memcpy(r.scores_40, s.scores + AAI_FACE_SCORE_INDEX_40, sizeof(r.scores_40));
  }
  if (ctx.points_134 > 0) {
    std::memcpy(r.scores_134, s.scores + AAI_FACE_SCORE_INDEX_134, sizeof(r.scores_134));
  }
  r.pitch = s.pitch;
  r.yaw = s.yaw;
  r.roll = s.roll;
}

// Copies the counts into the list, grows it for n faces and fills it with the faces that pass
// the size and landmark checks.
int32_t FillList(aai_face_info* list, const aai_scored_box* boxes,
                 const aai_face_landmark_slot* slots, int32_t n,
                 const aai_face_detector_context& ctx) {
  list->points = ctx.points;
  list->points_40 = ctx.points_40;
  list->points_134 = ctx.points_134;
  // Grown for all n before filtering, so that kept can never run past the array.
  if (int32_t s = GrowList(list, n)) return s;
  int32_t kept = 0;
  const float min_size = static_cast<float>(ctx.min_face_size);
  for (int32_t i = 0; i < n; ++i) {
    const aai_scored_box& b = boxes[i];
    if (min_size > b.x2 - b.x1 || min_size > b.y2 - b.y1) continue;
    if (ConfidentPoints(slots[i]) < kMinConfidentPoints) continue;
    FillRecord(list->faces[kept++], b, slots[i], ctx);
  }
  list->count = kept;
  return AAI_RET_OK;
}

// A slot that no crop could be made for: no points, no confident scores.
void ClearSlot(aai_face_landmark_slot& slot) {
  slot.point_count = 0;
  // Slots are reused for later frames, so the scores of an earlier face would otherwise pass the
  // landmark check for this one.
  std::fill(slot.scores, slot.scores + AAI_FACE_POINTS_ALL, 0.0f);
  slot.pitch = slot.yaw = slot.roll = 0.0f;
}

// Needs no tracker and keeps nothing between frames. The landmark step overwrites the detected
// boxes with the extents of the points, so FillList measures and reports those extents. A box that
// could not be cropped leaves here through its cleared slot, which has no confident points.
int32_t DetectEveryFrame(aai_face_info* list, const aai_matrix* image,
                         aai_face_detector_context* ctx) {
  // Checked up front, since GrowList would not notice an empty list on a frame without faces.
  if (list->capacity <= 0) return AAI_RET_ERR_PARA;
  if (ctx->boxes == nullptr || ctx->landmark_slots == nullptr) {
    if (int32_t s = aai_face_alloc_work_buffers(ctx)) return s;
  }
  int32_t n = 0;
  if (int32_t s =
          aai_face_run_detection_model(ctx->boxes, &n, Faces(*ctx), image, ctx->detection_model)) {
    return AAI_FACE_FAIL(s);
  }
  if (int32_t s = aai_face_landmark_on_face(ctx->landmark_slots, ctx->boxes, n, image,
                                            ctx->landmark_model)) {
    return AAI_FACE_FAIL(s);
  }
  if (int32_t s = FillList(list, ctx->boxes, ctx->landmark_slots, n, *ctx)) return AAI_FACE_FAIL(s);
  return AAI_RET_OK;
}

// The backend fills the list directly; the list grows to the context's face limit first.
int32_t FromBackend(aai_face_info* list, const aai_matrix* image,
                    const aai_face_detector_context& ctx) {
  list->points = ctx.points;
  list->points_40 = ctx.points_40;
  list->points_134 = ctx.points_134;
  if (int32_t s = GrowList(list, Faces(ctx))) return s;
  int32_t count = 0;
  const int32_t s = ctx.backend.process(ctx.backend.self, image, ctx.points_40 > 0,
                                        ctx.points_134 > 0, list->faces, Faces(ctx), &count);
  // The backend's count is not relied on: it is held to the number of records offered, and a
  // failed call leaves an empty list.
  list->count = s == AAI_RET_OK ? std::clamp(count, 0, Faces(ctx)) : 0;
  return s;
}

// Repairs what has a usable substitute; Valid then refuses the rest. A threshold of 0.3 becomes
// 0.5 and 1.7 becomes 1.0, while NaN fails both comparisons and ends at 0.5.
void Clamp(aai_face_detector_config& c) {
  if (c.mode != AAI_FACE_MODE_DETECT) c.mode = AAI_FACE_MODE_TRACK;
  // The unsigned cast turns negative values into large ones, so everything except 0 and 1 becomes
  // 2.
  if (static_cast<uint32_t>(c.size_preset) > 1u) c.size_preset = 2;
  c.score_threshold = c.score_threshold > 1.0f    ? 1.0f
                      : c.score_threshold >= 0.5f ? c.score_threshold
                                                  : 0.5f;
}

// Comparisons are written so that a NaN smoothing value fails them. The age is judged after
// truncation: 0.9 becomes 0 and is refused, because a track must be allowed an age of at least 1.
bool Valid(const aai_face_detector_config& c) {
  return c.detect_interval >= 0 && c.max_faces > 0 && c.min_face_size >= 0 &&
         (c.portrait == 0 || c.portrait == 1) && c.smooth_moving >= 0.0f &&
         c.smooth_still >= 0.0f && c.smooth_pose >= 0.0f &&
         static_cast<int32_t>(c.track_min_hits) >= 0 && static_cast<int32_t>(c.track_max_age) > 0 &&
         c.face_model_path != nullptr && c.landmark_model_path != nullptr;
}

// Converting a float outside the int32 range is undefined, so such values are replaced first.
// 2147483520 is the largest float below 2^31. The negated test also catches NaN, which gives -1
// like large negative values.
int32_t Truncated(float v) {
  if (!(v > -2147483520.0f && v < 2147483520.0f)) return v > 0 ? INT32_MAX : -1;
  return static_cast<int32_t>(v);
}

}  // namespace

extern "C" {

// Wall-clock milliseconds with the microseconds as fraction: 2 s and 500 us give 2000.5. Setting
// the system clock moves this value, so a difference of two readings can be negative.
double get_current_time(void) {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  return static_cast<double>(tv.tv_sec) * 1000.0 + static_cast<double>(tv.tv_usec) / 1000.0;
}

aai_face_info* aai_face_create_detector_info(void) {
  auto* list = static_cast<aai_face_info*>(aai_calloc(1, sizeof(aai_face_info)));
  if (list != nullptr) {
    list->faces =
        static_cast<aai_face_record*>(aai_calloc(AAI_FACE_INFO_CAPACITY, sizeof(aai_face_record)));
  }
  // In both failing cases there is no record array, so only the list itself has to be freed.
  if (list == nullptr || list->faces == nullptr) {
    AAI_REPORT_CODE(AAI_CODE_MEMORY, kPath);
    aai_free(list);
    return nullptr;
  }
  list->points = AAI_FACE_POINTS;
  list->capacity = AAI_FACE_INFO_CAPACITY;
  return list;
}

int32_t aai_face_destroy_detector_info(aai_face_info** list) {
  if (list == nullptr || *list == nullptr) return AAI_RET_ERR_PARA;
  // The array belongs to the list only while capacity is positive; with a capacity of 0 it is not
  // freed here.
  if ((*list)->capacity > 0) aai_free((*list)->faces);
  aai_free(*list);
  *list = nullptr;
  return AAI_RET_OK;
}

// Allocates only what is still null, so it can be called again before a frame. The sizes follow
// mode and max_faces at the time of the first call and must match the offsets in RegionsOf.
int32_t aai_face_alloc_work_buffers(aai_face_detector_context* ctx) {
  if (ctx == nullptr) return AAI_RET_ERR_PARA;
  const int32_t n = Faces(*ctx);
  const bool track = ctx->mode == AAI_FACE_MODE_TRACK;
  const int32_t boxes = track ? 5 * n : n;
  const int32_t slots = track ? 4 * n : n;
  if (ctx->boxes == nullptr) {
    ctx->boxes = static_cast<aai_scored_box*>(aai_calloc(boxes, sizeof(aai_scored_box)));
  }
  if (ctx->landmark_slots == nullptr) {
    ctx->landmark_slots =
        static_cast<aai_face_landmark_slot*>(aai_calloc(slots, sizeof(aai_face_landmark_slot)));
  }
  if (ctx->slot_points == nullptr) {
    // The slot count is widened first, so that the product is formed in 64 bits.
    ctx->slot_points = static_cast<float*>(aai_calloc(int64_t{slots} * 2 * AAI_FACE_POINTS_ALL, 4));
  }
  if (ctx->slot_scores == nullptr) {
    ctx->slot_scores = static_cast<float*>(aai_calloc(int64_t{slots} * AAI_FACE_POINTS_ALL, 4));
  }
  if (track && ctx->face_valid == nullptr)
    ctx->face_valid = static_cast<uint8_t*>(aai_calloc(n, 1));
  if (track && ctx->track_ids == nullptr) {
    ctx->track_ids = static_cast<int32_t*>(aai_calloc(n, sizeof(int32_t)));
  }
  if (ctx->boxes == nullptr || ctx->landmark_slots == nullptr || ctx->slot_points == nullptr ||
      ctx->slot_scores == nullptr ||
      (track && (ctx->face_valid == nullptr || ctx->track_ids == nullptr))) {
    AAI_REPORT_CODE(AAI_CODE_MEMORY, kPath);
    // All or nothing: buffers from an earlier call go too, and each pointer is cleared, so a later
    // call can start afresh and destroying the context frees nothing twice.
    for (void** p :
         {reinterpret_cast<void**>(&ctx->boxes), reinterpret_cast<void**>(&ctx->landmark_slots),
          reinterpret_cast<void**>(&ctx->slot_points), reinterpret_cast<void**>(&ctx->slot_scores),
          reinterpret_cast<void**>(&ctx->face_valid), reinterpret_cast<void**>(&ctx->track_ids)}) {
      aai_free(*p);
      *p = nullptr;
    }
    return AAI_RET_ERR_MEMORY;
  }
  // Slots own no storage; each points at its own stretch of the two shared blocks. Slot 2 has its
  // scores at 2 * AAI_FACE_POINTS_ALL and its points at twice that offset, as x and y alternate.
  for (int32_t i = 0; i < slots; ++i) {
    aai_face_landmark_slot& s = ctx->landmark_slots[i];
    s.points = ctx->slot_points + int64_t{i} * 2 * AAI_FACE_POINTS_ALL;
    s.scores = ctx->slot_scores + int64_t{i} * AAI_FACE_POINTS_ALL;
    s.point_count = AAI_FACE_POINTS_ALL;
  }
  return AAI_RET_OK;
}

// A null config yields null, because the defaults carry no model paths and Valid requires two. Any
// later failure goes through aai_face_destroy_detector_context, which copes with a half-built
// context.
aai_face_detector_context* aai_face_create_detector_context(
    const aai_face_detector_config* config) {
  aai_face_detector_config c{0,    1,    0.9f, 30,   128,  50,      0,       0,       0,
                             0.1f, 0.1f, 1.0f, 3.0f, 1.0f, nullptr, nullptr, nullptr, 1};
  const bool given = config != nullptr;
  if (given) c = *config;
  Clamp(c);
  if (!Valid(c)) return nullptr;
  auto* ctx =
      static_cast<aai_face_detector_context*>(aai_calloc(1, sizeof(aai_face_detector_context)));
  if (ctx == nullptr) return nullptr;
  ctx->mode = c.mode;
  ctx->points = AAI_FACE_POINTS;
  ctx->points_40 = given && c.enable_points_40 ? AAI_FACE_POINTS_40 : 0;
  ctx->points_134 = given && c.enable_points_134 ? AAI_FACE_POINTS_134 : 0;
  // In detect mode the minimum size goes only to the detection model, and FillList then works with
  // 0. In track mode it is also applied to the boxes taken from the landmarks.
  ctx->min_face_size = c.mode == AAI_FACE_MODE_TRACK ? c.min_face_size : 0;
  ctx->max_faces = c.max_faces;
  ctx->detect_interval = c.detect_interval;
  ctx->smooth_moving = c.smooth_moving;
  ctx->smooth_pose = c.smooth_pose;
  ctx->track_min_hits = static_cast<float>(Truncated(c.track_min_hits));
  ctx->track_max_age = static_cast<float>(Truncated(c.track_max_age));
  // Created before the models because both receive it. Failure to get one does not end creation
  // here.
  if (c.metallib_path != nullptr) ctx->metal_context = aai_metal_create_context(c.metallib_path);
  const aai_face_detection_config dc{
      1,          c.score_threshold, c.min_face_size, c.size_preset,
      c.portrait, c.face_model_path, c.metallib_path, ctx->metal_context,
      c.use_gpu};
  ctx->detection_model = aai_face_create_detection_model(&dc);
  const aai_face_landmark_config lc{1,
                                    given ? c.enable_points_40 : 1,
                                    given ? c.enable_points_134 : 1,
                                    c.landmark_model_path,
                                    c.metallib_path,
                                    ctx->metal_context,
                                    c.use_gpu,
                                    AAI_CONV_DIRECT};
  if (ctx->detection_model != nullptr) ctx->landmark_model = aai_face_create_landmark_model(&lc);
  bool ok = ctx->detection_model != nullptr && ctx->landmark_model != nullptr;
  // The tracker takes its input size from the detection model, so it can only be made after it.
  if (ok && c.mode == AAI_FACE_MODE_TRACK) {
    const aai_face_tracker_config tc{c.min_face_size,
                                     AAI_FACE_POINTS,
                                     ctx->points_40,
                                     ctx->points_134,
                                     ctx->detection_model->input_width,
                                     ctx->detection_model->input_height,
                                     Truncated(c.track_min_hits),
                                     Truncated(c.track_max_age),
                                     c.smooth_moving,
                                     c.smooth_still,
                                     c.smooth_pose};
    ctx->tracker = aai_face_tracker_create(&tc);
    ok = ctx->tracker != nullptr;
  }
  if (!ok || aai_face_alloc_work_buffers(ctx) != AAI_RET_OK) {
    aai_face_destroy_detector_context(&ctx);
    return nullptr;
  }
  return ctx;
}

// Such a context has no models, tracker or work buffers, and its mode is fixed to detect. The
// backend record is copied, but self remains the caller's: it must outlive the context and is not
// freed with it.
aai_face_detector_context* aai_face_create_detector_context_with_backend(
    const aai_face_detector_config* config, const aai_face_backend* backend) {
  if (config == nullptr || backend == nullptr || backend->process == nullptr ||
      config->max_faces <= 0) {
    return nullptr;
  }
  auto* ctx =
      static_cast<aai_face_detector_context*>(aai_calloc(1, sizeof(aai_face_detector_context)));
  if (ctx == nullptr) return nullptr;
  ctx->mode = AAI_FACE_MODE_DETECT;
  ctx->points = AAI_FACE_POINTS;
  ctx->points_40 = config->enable_points_40 ? AAI_FACE_POINTS_40 : 0;
  ctx->points_134 = config->enable_points_134 ? AAI_FACE_POINTS_134 : 0;
  ctx->max_faces = config->max_faces;
  ctx->backend = *backend;
  return ctx;
}

int32_t aai_face_destroy_detection_model(aai_face_detector_context* ctx) {
  if (ctx == nullptr || ctx->detection_model == nullptr) return AAI_RET_ERR_PARA;
  return aai_face_destroy_detection_model_record(&ctx->detection_model);
}

int32_t aai_face_destroy_detector_context(aai_face_detector_context** ctx) {
  if (ctx == nullptr || *ctx == nullptr) return AAI_RET_ERR_PARA;
  aai_face_detector_context* c = *ctx;
  // Models and tracker go before the GPU context that the models were given. Each member is
  // tested, since creation may have stopped at any of them.
  if (c->detection_model != nullptr) aai_face_destroy_detection_model(c);
  if (c->landmark_model != nullptr) aai_face_destroy_landmark_model(&c->landmark_model);
  if (c->tracker != nullptr) aai_face_tracker_destroy(&c->tracker);
  if (c->metal_context != nullptr) aai_metal_destroy_context(c->metal_context);
  aai_free(c->slot_points);
  aai_free(c->slot_scores);
  aai_free(c->boxes);
  aai_free(c->landmark_slots);
  aai_free(c->face_valid);
  aai_free(c->track_ids);
  aai_free(c);
  *ctx = nullptr;
  return AAI_RET_OK;
}

// The context's count and the model's switch must change together, because FillRecord uses the
// count to find the 134 set behind this one. The count is set first and stays changed if the model
// returns an error. A backend needs no switch, as it receives the flags with every call.
int32_t aai_face_enable_extra_points_40(int32_t enable, aai_face_detector_context* ctx) {
  if (ctx == nullptr) return AAI_RET_ERR_PARA;
  ctx->points_40 = enable ? AAI_FACE_POINTS_40 : 0;
  if (ctx->backend.process != nullptr) return AAI_RET_OK;
  return aai_face_set_landmark_40(enable ? 1 : 0, ctx->landmark_model);
}

int32_t aai_face_enable_extra_points_134(int32_t enable, aai_face_detector_context* ctx) {
  if (ctx == nullptr) return AAI_RET_ERR_PARA;
  ctx->points_134 = enable ? AAI_FACE_POINTS_134 : 0;
  if (ctx->backend.process != nullptr) return AAI_RET_OK;
  return aai_face_set_landmark_134(enable ? 1 : 0, ctx->landmark_model);
}

// Fits landmarks to each box, moves the points into frame coordinates and replaces the box with
// their extents. A box that cannot be cropped keeps its corners and gets an empty slot. An error
// stops the loop, with the earlier boxes already replaced.
int32_t aai_face_landmark_on_face(aai_face_landmark_slot* slots, aai_scored_box* boxes, int32_t n,
                                  const aai_matrix* image, aai_face_landmark_model* model) {
  if (n < 1) return AAI_RET_OK;
  if (slots == nullptr || boxes == nullptr || image == nullptr || model == nullptr) {
    return AAI_FACE_FAIL(AAI_RET_ERR_PARA);
  }
  const float W = static_cast<float>(image->cols);
  const float H = static_cast<float>(image->rows);
  for (int32_t i = 0; i < n; ++i) {
    aai_scored_box& box = boxes[i];
    aai_face_landmark_slot& slot = slots[i];
    const float corners[4] = {box.x1, box.y1, box.x2, box.y2};
    aai_matrix* crop = nullptr;
    aai_point2i origin{0, 0};
    if (int32_t s = aai_crop_square_around_box(&crop, &origin, corners, kCropScale, image)) {
      return AAI_FACE_FAIL(s);
    }
    if (crop == nullptr) {
      ClearSlot(slot);
      continue;
    }
    const int32_t s = aai_face_run_landmark_model(&slot, crop, model);
    // Released before the status is looked at, so a failed run does not leak the crop.
    aai_matrix_release(&crop);
    if (s != 0) return AAI_FACE_FAIL(s);
    // Starts inverted, so that the first point sets both sides. A slot without points leaves the
    // box inverted, with a negative size. A NaN coordinate loses both comparisons and leaves the
    // extents unchanged.
    float x1 = W - 1.0f, y1 = H - 1.0f, x2 = 0.0f, y2 = 0.0f;
    for (int32_t k = 0; k < slot.point_count; ++k) {
      float& x = slot.points[2 * k];
      float& y = slot.points[2 * k + 1];
      // The origin is negative where the crop began outside the frame: x = 30 with origin -10 lies
      // at frame column 20.
      x += static_cast<float>(origin.x);
      y += static_cast<float>(origin.y);
      x1 = std::min(x1, x);
      y1 = std::min(y1, y);
      x2 = std::max(x2, x);
      y2 = std::max(y2, y);
    }
    box.x1 = x1;
    box.y1 = y1;
    box.x2 = x2;
    box.y2 = y2;
  }
  return AAI_RET_OK;
}

// Predicted tracks come first, then new faces from a detection that runs only on some frames. Both
// get landmarks; only tracked faces are smoothed. All are joined as candidates for the tracker
// update, and those marked valid are listed.
int32_t aai_face_detect_and_track(aai_face_info* list, const aai_matrix* image,
                                  aai_face_detector_context* ctx) {
  if (list == nullptr || image == nullptr || ctx == nullptr || ctx->tracker == nullptr) {
    return AAI_FACE_FAIL(AAI_RET_ERR_PARA);
  }
  if (ctx->boxes == nullptr || ctx->landmark_slots == nullptr || ctx->face_valid == nullptr ||
      ctx->track_ids == nullptr) {
    if (int32_t s = aai_face_alloc_work_buffers(ctx)) return AAI_FACE_FAIL(s);
  }
  const int32_t N = Faces(*ctx);
  const Regions r = RegionsOf(*ctx);
  aai_track_list* tracks = aai_face_tracker_predict(ctx->tracker);
  if (tracks == nullptr) return AAI_FACE_FAIL(AAI_RET_ERR_MEMORY);
  // Frees the predicted tracks on every return below; their boxes and ids are read until the
  // update.
  struct ListGuard {
    aai_track_list* list;
    ~ListGuard() { aai_track_list_destroy(&list); }
  } guard{tracks};
  const int32_t K = std::min(N, tracks->count);
  for (int32_t j = 0; j < K; ++j) {
    const float* b = tracks->boxes + 4 * int64_t{j};
    r.tracked[j] = aai_scored_box{b[0], b[1], b[2], b[3], 1.0f};
  }
  // An interval of 0 detects on every frame, as 1 does.
  const int32_t interval = std::max(ctx->detect_interval, 1);
  int32_t fresh = 0;
  // Without tracks every frame is a detection frame. Otherwise an interval of 30 detects at
  // counter 0, 30, 60 and so on, and the frames between follow known faces only.
  if (K == 0 || ctx->frame_counter % interval == 0) {
    int32_t found = 0;
    if (int32_t s =
            aai_face_run_detection_model(r.detections, &found, N, image, ctx->detection_model)) {
      return AAI_FACE_FAIL(s);
    }
    if (found > 0) {
      // Only the K prepared boxes take part in the association.
      if (int32_t s = aai_face_tracker_find_new_faces(r.fresh, &fresh, r.detections, found,
                                                      tracks->boxes, K, ctx->tracker)) {
        return AAI_FACE_FAIL(s);
      }
    }
  }
  // A failed detection returns before this step, so the next call tries again at the same count.
  ctx->frame_counter = (ctx->frame_counter + 1) % kCounterWrap;
  // New faces only fill the places that tracks leave: N = 50, K = 48 and 5 fresh faces give M = 2.
  // This also keeps K + M within each region.
  const int32_t M = std::max(0, std::min(fresh, N - K));
  if (K + M > AAI_FACE_TRACK_HISTORY) return AAI_FACE_FAIL(AAI_RET_ERR_PARA);
  if (int32_t s =
          aai_face_landmark_on_face(r.tracked_slots, r.tracked, K, image, ctx->landmark_model)) {
    return AAI_FACE_FAIL(s);
  }
  if (int32_t s =
          aai_face_landmark_on_face(r.fresh_slots, r.fresh, M, image, ctx->landmark_model)) {
    return AAI_FACE_FAIL(s);
  }
  if (K > 0) {
    // Smoothed in place, matched by track id. Fresh faces have no id yet and are left out.
    if (int32_t s = aai_face_tracker_smooth(r.tracked_slots, r.tracked_slots, tracks->ids, K,
                                            ctx->tracker)) {
      return AAI_FACE_FAIL(s);
    }
  }
  // The landmark step set the boxes from unsmoothed points, so they are derived again to agree
  // with the smoothed ones.
  if (int32_t s = aai_face_boxes_from_landmarks(r.tracked, r.tracked_slots, K)) {
    return AAI_FACE_FAIL(s);
  }
  if (int32_t s = aai_face_boxes_from_landmarks(r.fresh, r.fresh_slots, M)) {
    return AAI_FACE_FAIL(s);
  }
  // No matching is needed, because candidate j was made from track j. With K = 2 and M = 1 the
  // pairs are (0, 0) and (1, 1), and candidate 2 is unmatched.
  aai_track_matches* matches = aai_track_matches_create(K, M);
  if (matches == nullptr) return AAI_FACE_FAIL(AAI_RET_ERR_MEMORY);
  const float min_size = static_cast<float>(ctx->min_face_size);
  for (int32_t j = 0; j < K + M; ++j) {
    const bool tracked = j < K;
    r.candidates[j] = tracked ? r.tracked[j] : r.fresh[j - K];
    aai_face_copy_landmark_slots(&r.candidate_slots[j],
                                 tracked ? &r.tracked_slots[j] : &r.fresh_slots[j - K], 1);
    if (tracked) {
      matches->matches[j] = aai_track_match{j, j};
    } else {
      matches->unmatched[j - K] = j;
    }
    const aai_scored_box& b = r.candidates[j];
    // The tracker receives every candidate together with this flag, so a face that fails the
    // checks still reaches the update but not the list.
    ctx->face_valid[j] = b.x2 - b.x1 >= min_size && b.y2 - b.y1 >= min_size &&
                         ConfidentPoints(r.candidate_slots[j]) >= kMinConfidentPoints;
  }
  const int32_t s = aai_face_tracker_update(r.candidates, r.candidate_slots, K + M, matches,
                                            ctx->track_ids, ctx->face_valid, ctx->tracker);
  aai_track_matches_destroy(&matches);
  if (s != 0) return AAI_FACE_FAIL(s);
  int32_t out = 0;
  for (int32_t j = 0; j < K + M; ++j) {
    if (!ctx->face_valid[j]) continue;
    r.output[out] = r.candidates[j];
    aai_face_copy_landmark_slots(&r.output_slots[out], &r.candidate_slots[j], 1);
    ++out;
  }
  // The faces already passed their checks.
  aai_face_detector_context view = *ctx;
  // With this minimum the size test in FillList can drop nothing, so the size is not judged twice.
  // The view is a shallow copy whose buffers still belong to ctx.
  view.min_face_size = INT32_MIN;
  if (int32_t s2 = FillList(list, r.output, r.output_slots, out, view)) return AAI_FACE_FAIL(s2);
  return AAI_RET_OK;
}

// The list is filled before the temporary image is released. A failure inside a called step may
// already have been reported there and is reported again here, so one error can show up with two
// line numbers.
int32_t aai_face_detector_process(aai_face_info* list, const aai_matrix* image,
                                  aai_face_detector_context* ctx) {
  if (ctx == nullptr) return AAI_FACE_FAIL(AAI_RET_ERR_PARA);
  if (image == nullptr) return AAI_RET_ERR_PARA;
  aai_matrix* rgb = nullptr;
  const aai_matrix* frame = image;
  // The square crop refuses four-channel images, so they are converted first.
  if (image->format == AAI_FORMAT_4CH_B) {
    rgb = aai_image_create(image->cols, image->rows, AAI_FORMAT_RGB);
    if (rgb == nullptr) return AAI_FACE_FAIL(AAI_RET_ERR_MEMORY);
    if (image->data == nullptr) {
      aai_matrix_release(&rgb);
      return AAI_FACE_FAIL(AAI_RET_ERR_PARA);
    }
    // Row by row, because the two images can have different strides.
    for (int32_t y = 0; y < image->rows; ++y) {
      aai_image_rgba_to_rgb(rgb->data + y * rgb->stride, image->data + y * image->stride,
                            image->cols, 1);
    }
    frame = rgb;
  }
  // Stays in force when a backend is set but the list is null.
  int32_t s = AAI_RET_ERR_PARA;
  if (ctx->backend.process != nullptr) {
    if (list != nullptr) s = FromBackend(list, frame, *ctx);
  } else {
    s = ctx->mode == AAI_FACE_MODE_DETECT
            ? (list == nullptr ? AAI_RET_ERR_PARA : DetectEveryFrame(list, frame, ctx))
            : aai_face_detect_and_track(list, frame, ctx);
  }
  if (rgb != nullptr) aai_matrix_release(&rgb);
  return s == 0 ? s : AAI_FACE_FAIL(s);
}

}  // extern "C"
