/*
 * Turns the largest detected face into face-shape strengths and hands them to a callback.
 * UpdateFaceInfos stores the face under face_mutex_; DoRun copies it and queues one task at a
 * time, with busy_ as the gate; FindShapeParams delivers a settled result, tests the pose, runs
 * Fit and keeps the most frontal accepted fit. Fit prepares two comparable point sets and has the
 * minimiser call ShapeLossFunc on them. Results and the state behind GetWaitingReason are shared
 * under result_mutex_. DoRun does nothing until Init has succeeded, and where both mutexes are
 * held, face_mutex_ is taken first.
 */
#include "vision/faceshape/alg_autofaceshape.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

#include "effects/base/log.h"
#include "effects/scene/engine.h"
#include "vision/faceshape/principal_axis.h"
#include "vision/framework/alg_engine.h"
#include "vision/framework/face_infos.h"

namespace bellis::algorithm {
namespace {

constexpr const char* kDefaultModelDir = "bellis_res/models/autofaceshape";
constexpr const char* kModelFile = "/faceshape.tavro";
constexpr const char* kDescriptorFile = "/faceshape.emb";
constexpr const char* kLandmarkFile = "/faceshape.lms";
constexpr const char* kPoseFile = "/faceshape.pose";
constexpr int kGridSide = 20;

constexpr float kMinFaceArea = 10.0f;
constexpr float kMaxPitch = 0.05235988f;  // 3 degrees
constexpr float kMaxYaw = 0.08726647f;    // 5 degrees
// Compared with a sum over 106 landmarks, so the mean value has to be above about 0.99: a few
// clearly low landmarks are enough to reject a face.
constexpr float kMinVisibility = 105.0f;
// Compared with the counter before it is incremented: it reads 0 on the first run after acceptance
// and 9 on the tenth, which delivers.
constexpr int kRunsBeforeDelivery = 9;
constexpr int kRejectionLogPeriod = 10;
constexpr float kPi = 3.14159265358979f;

constexpr float kFitTolerance = 0.003f;
constexpr float kFitMaxStep = 200.0f;
constexpr float kPairedSpread = 100.0f;  // adjustments 19 and 20 stay this close to their mean
constexpr int kCanthus1 = AAI_SHAPE_CANTHUS1;
constexpr int kEyeTdAngle = AAI_SHAPE_EYE_TD_ANGLE;

// Normalising landmarks: the face's width is landmarks 0 to 32, its origin landmark 43.
constexpr int kWidthFrom = 0;
constexpr int kWidthTo = 32;
constexpr int kOrigin = 43;

// One rejection warning every ten rejected runs, across the process.
std::atomic<int> rejection_counter{0};

// The landmarks relative to the origin landmark, in face widths, turned back by the roll.
std::vector<Vec2> NormaliseLandmarks(const std::vector<Vec2>& landmarks, float scale, float roll) {
  // A rotation by minus the roll: at a roll of 90 degrees c is 0 and s is 1, so the offset (0, 1)
  // becomes (1, 0). The caller has already ruled out a zero scale.
  const float c = std::cos(roll);
  const float s = std::sin(roll);
  std::vector<Vec2> normalised(kFaceShapeLandmarkCount);
  for (int i = 0; i < kFaceShapeLandmarkCount; ++i) {
    const float x = (landmarks[i].x - landmarks[kOrigin].x) / scale;
    const float y = (landmarks[i].y - landmarks[kOrigin].y) / scale;
    normalised[i] = {x * c + y * s, y * c - x * s};
  }
  return normalised;
}

// The landmarks as (x, y) fractions of a frame of `width` x `height`, into `fractions`.
void ToFractions(const std::vector<Vec2>& landmarks, float width, float height,
                 std::vector<float>& fractions) {
  for (int i = 0; i < kFaceShapeLandmarkCount; ++i) {
    fractions[2 * i] = landmarks[i].x / width;
    fractions[2 * i + 1] = landmarks[i].y / height;
  }
}

// Area of the axis-aligned box around the points. A NaN coordinate is passed over, because the
// running bound is the first argument of min and max, so the area does not reveal it; LayOnto
// tests the points themselves for that.
float BoxArea(const std::vector<Vec2>& points) {
  float x1 = std::numeric_limits<float>::max();
  float y1 = x1;
  float x2 = -x1;
  float y2 = -x1;
  for (const Vec2& p : points) {
    x1 = std::min(x1, p.x);
    y1 = std::min(y1, p.y);
    x2 = std::max(x2, p.x);
    y2 = std::max(y2, p.y);
  }
  return (x2 - x1) * (y2 - y1);
}

// The library's 59 shape points of `landmarks` (fractions of the image), or empty.
std::vector<Vec2> ShapePoints(const std::vector<float>& landmarks, float* pose, int width,
                              int height, aai_face_shape_beauty_context* context) {
  float* out = nullptr;
  // A non-zero status and a null output both count as failure; the empty vector is what Fit tests
  // for.
  if (aai_face_shape_beauty_compute_points(&out, landmarks.data(), pose, width, height, context) !=
          0 ||
      out == nullptr) {
    return {};
  }
  std::vector<Vec2> points(kFaceShapePointCount);
  for (int i = 0; i < kFaceShapePointCount; ++i) points[i] = {out[2 * i], out[2 * i + 1]};
  return points;
}

bool AllFinite(const std::vector<Vec2>& points) {
  return std::all_of(points.begin(), points.end(),
                     [](const Vec2& p) { return std::isfinite(p.x) && std::isfinite(p.y); });
}

// Lays the template's shape points onto the user's: the same box area, anchor on anchor. False
// when either box is empty or a point comes out of range.
bool LayOnto(std::vector<Vec2>& template_points, const std::vector<Vec2>& user_points) {
  const float template_area = BoxArea(template_points);
  const float user_area = BoxArea(user_points);
  // Written as negated comparisons so that a NaN area is refused along with zero.
  if (!(template_area > 0) || !(user_area > 0)) return false;
  // Areas grow with the square of lengths, hence the root: a template box of 100 against a user
  // box of 400 gives k = 2.
  const float k = std::sqrt(user_area / template_area);
  const int anchor = aai_face_shape_anchor_point_index();
  // A copy, not a reference: the loop overwrites the anchor point too, and later points would
  // otherwise be shifted by its new position.
  const Vec2 t = template_points[anchor];
  const Vec2 u = user_points[anchor];
  for (Vec2& p : template_points) p = {(p.x - t.x) * k + u.x, (p.y - t.y) * k + u.y};
  // Tested after the scaling, so that an overflow in the new template coordinates is caught as
  // well.
  return AllFinite(template_points) && AllFinite(user_points);
}

}  // namespace

AlgAutoFaceShape::AlgAutoFaceShape(AlgEngine* engine) : AlgBizBase(engine) {
  if (engine_ != nullptr) {
    engine_->SetKeepAlive(kAlgBizAutoFaceShape, true);
    engine_->SetAsync(kAlgBizAutoFaceShape, true);
  }
  model_dir_ = kDefaultModelDir;
}

// The thread is stopped here and not left to the base destructor, which runs only after the
// members of this class have been destroyed.
AlgAutoFaceShape::~AlgAutoFaceShape() {
  // A running fit uses the context, the network and the templates: it finishes first.
  StopTaskThread();
  if (shape_context_ != nullptr) aai_destroy_face_shape_beauty_context(&shape_context_);
}

bool AlgAutoFaceShape::Init(AutoFaceShapeCallback callback) {
  BELLIS_LOGE("AlgAutoFaceShape::Init()\n");
  if (engine_ != nullptr) {
    const std::string configured = engine_->GetModelPath(kAlgBizAutoFaceShape);
    // An empty configured path keeps the directory set by the constructor.
    if (!configured.empty()) model_dir_ = configured;
  }
  const auto full_path = [this](const char* name) { return ResolveModelPath(model_dir_ + name); };
  if (!ModelFilesPresent({full_path(kModelFile)})) return false;
  if (feature_extractor_.Init(full_path(kModelFile)) != 0) {
    BELLIS_LOGE("FaceShapeFeatureExtractor init failed\n");
    NoteModelLoad(false, full_path(kModelFile), feature_extractor_.Refusal());
    return false;
  }
  if (templates_.Load(full_path(kDescriptorFile), full_path(kLandmarkFile), full_path(kPoseFile)) !=
      0) {
    BELLIS_LOGE("FaceTemplates init failed\n");
    // The text recorded here is what GetWaitingReason later reports through GetModelProblem.
    SetModelProblem("the face templates " + full_path(kDescriptorFile) + ", " +
                    full_path(kLandmarkFile) + " and " + full_path(kPoseFile) +
                    " cannot be loaded");
    return false;
  }
  // A context from an earlier call is kept, so a repeated Init does not leak one; the destructor
  // destroys it.
  if (shape_context_ == nullptr) {
    shape_context_ = aai_create_face_shape_beauty_context(kGridSide, kGridSide);
  }
  if (shape_context_ == nullptr) {
    BELLIS_LOGE("cannot create aai_face_shape_beauty_context\n");
    return false;
  }
  // Stored before initialized_ turns true: DoRun schedules nothing until then, so no task meets a
  // callback that is still being set.
  callback_ = std::move(callback);
  initialized_ = AlgBizBase::Init();
  return initialized_;
}

void AlgAutoFaceShape::SetEnable(bool on) {
  // Only the change from off to on starts a new activation; enabling again while already on keeps
  // the result and the delivery count. The reset comes before enable_ is set, so whoever sees the
  // new activation on does not find the old one's done_.
  if (on && !enable_.load()) {
    std::lock_guard lock(result_mutex_);
    done_ = false;
    has_result_ = 0;
    runs_since_result_ = 0;
    best_pose_score_ = 1.0f;
    last_look_ = Look::kNone;
    face_handed_ = false;
    face_looked_ = false;
  }
  enable_ = on;
}

std::string AlgAutoFaceShape::GetWaitingReason() const {
  if (!enable_.load() || done_.load()) return {};
  if (!initialized_) {
    const std::string problem = GetModelProblem();
    return problem.empty() ? "its model could not be set up" : problem;
  }
  // A look under way at a face is news that the task thread is about to give: asked from there,
  // it cannot be waited for.
  const bool on_task_thread = IsOnTaskThread();
  std::unique_lock lock(result_mutex_);
  if (!on_task_thread) {
    // Waits only before the first look of an activation has ended, since face_looked_ then stays
    // set until the next reset. Each path that drops a handed-over face must go through EndLook,
    // or a caller would block here.
    face_looked_changed_.wait(lock, [this] { return !face_handed_ || face_looked_; });
  }
  const auto degrees = [](float radians) {
    char text[16];
    std::snprintf(text, sizeof(text), "%.1f", std::abs(radians) * 180.0f / kPi);
    return std::string(text);
  };
  switch (last_look_) {
    case Look::kNone:
      return "it has not looked at a face yet";
    case Look::kNoFace:
      return "no face found";
    case Look::kNotFrontal: {
      // Only the tests the face failed, each beside the gate's bound.
      const FaceShapeFitInput& face = looked_at_;
      std::string failed;
      const auto add = [&failed](const std::string& part) {
        failed += (failed.empty() ? "" : ", ") + part;
      };
      // Negated like the gate in FindShapeParams, so an angle that is NaN is named as a failed
      // test instead of leaving the list empty.
      if (!(std::abs(face.pose.x) < kMaxYaw)) {
        add("turned " + degrees(face.pose.x) + " degrees to the side (less than 5 taken)");
      }
      if (!(std::abs(face.pose.y) < kMaxPitch)) {
        add("tilted " + degrees(face.pose.y) + " degrees up or down (less than 3 taken)");
      }
      if (!(face.visibility > kMinVisibility)) {
        char sum[32];
        std::snprintf(sum, sizeof(sum), "%.1f", face.visibility);
        add("its 106 landmark values summing to " + std::string(sum) + " (more than 105 taken)");
      }
      return "no face was frontal and fully visible: the last was " + failed;
    }
    case Look::kNoFit: {
      // The loss is still infinite when Fit gave up before the minimiser ran, so there is no
      // number worth showing.
      if (!std::isfinite(last_loss_)) return "no template could be fitted to a frontal face";
      char text[96];
      std::snprintf(text, sizeof(text),
                    "no template fitted a frontal face: the closest fit's loss was %.3f",
                    last_loss_);
      return text + std::string(" (at most 0.17 taken)");
    }
    case Look::kAccepted:
      return "a fit was accepted and goes out after ten more looks at the face";
  }
  return {};
}

void AlgAutoFaceShape::UpdateFaceInfos(const TFaceInfos* infos) {
  if (infos == nullptr) return;
  const std::vector<Rect> rects = ToFaceRects(infos, true);
  int chosen = -1;
  float area = 0;
  for (size_t i = 0; i < rects.size(); ++i) {
    const float a = std::abs(rects[i].width * rects[i].height);
    // The first face is taken whatever its area, and a tie keeps the earlier face.
    if (chosen < 0 || a > area) {
      chosen = static_cast<int>(i);
      area = a;
    }
  }
  std::lock_guard lock(face_mutex_);
  face_.render_size = infos->frame;
  face_.face_area = chosen < 0 ? 0.0f : area;
  // With no face only the frame size and a zero area are stored. The area makes DoRun skip the
  // frame, while the pose stays for GetPose.
  if (chosen < 0) return;
  const float* points = infos->GetLandmarks(chosen);
  const float* values = infos->GetLandmarkValues(chosen);
  if (points == nullptr) return;
  // Without landmark values the sum stays 0, which fails the visibility gate, so such a face is
  // never fitted.
  float visibility = 0;
  if (values != nullptr) {
    for (int i = 0; i < kFaceShapeLandmarkCount; ++i) visibility += values[i];
  }
  face_.visibility = visibility;
  face_.pose = infos->GetEulerAngles(chosen);
  face_.landmarks.resize(kFaceShapeLandmarkCount);
  const bool flip = engine_ != nullptr && engine_->render_flip_y;
  const float height = static_cast<float>(face_.render_size.height);
  for (int i = 0; i < kFaceShapeLandmarkCount; ++i) {
    const float y = points[2 * i + 1];
    // Mirrors y within the frame when the engine renders flipped: at a height of 720, y = 100
    // becomes 620.
    face_.landmarks[i] = {points[2 * i], flip ? height - y : y};
  }
}

Vec3 AlgAutoFaceShape::GetPose() const {
  std::lock_guard lock(face_mutex_);
  return face_.pose;
}

void AlgAutoFaceShape::DoRun(const SharedRef<AlgInputData>& /*input*/, int /*flag*/) {
  if (!initialized_ || done_.load()) return;
  FaceShapeFitInput face;
  {
    std::lock_guard lock(face_mutex_);
    if (!(face_.face_area > kMinFaceArea)) {
      std::lock_guard result(result_mutex_);
      // Finding no face does not replace news of an accepted fit or of a frontal face that no
      // template fitted.
      if (has_result_ == 0 && last_look_ != Look::kNoFit) last_look_ = Look::kNoFace;
      return;
    }
    face = face_;
  }
  bool expected = false;
  // Claims the single task slot; a frame that arrives during a fit is dropped, not queued. From
  // here on each path has to clear busy_, or no further fit would be scheduled.
  if (!busy_.compare_exchange_strong(expected, true)) return;
  {
    std::lock_guard result(result_mutex_);
    // Set before the task is queued: set afterwards, it could come later than the end of the look
    // it announces.
    face_handed_ = true;
  }
  if (!RunTask([this, face = std::move(face)] {
        FindShapeParams(face);
        EndLook(true);
      })) {
    busy_ = false;
    EndLook(false);
  }
}

void AlgAutoFaceShape::StopTaskThread() {
  // From its own thread the base keeps the thread, and the look under way clears the flag.
  const bool own_thread = IsOnTaskThread();
  AlgBizBase::StopTaskThread();
  // The thread has ended: a look dropped with its queue never clears the flag itself.
  if (!own_thread) busy_ = false;
  EndLook(false);
}

// With `looked` false this withdraws the handed-over face, unless an earlier look in this
// activation has already ended. Waiters are woken either way, as both outcomes satisfy their
// condition.
void AlgAutoFaceShape::EndLook(bool looked) {
  {
    std::lock_guard lock(result_mutex_);
    if (looked) face_looked_ = true;
    // Nothing is under way any more that has not been looked at.
    if (!face_looked_) face_handed_ = false;
  }
  face_looked_changed_.notify_all();
}

void AlgAutoFaceShape::FindShapeParams(const FaceShapeFitInput& face) {
  // A settled result goes out on the tenth run after the first accepted fit.
  std::array<float, kFaceShapeAdjustmentCount> deliver{};
  bool due = false;
  {
    std::lock_guard lock(result_mutex_);
    if (has_result_ != 0) {
      // Counts every run after the first accepted fit, including runs whose face then fails the
      // gate, so delivery does not depend on the face staying frontal.
      due = runs_since_result_++ >= kRunsBeforeDelivery;
      deliver = best_strengths_;
    }
  }
  if (due && callback_) {
    std::array<signed char, kFaceShapeAdjustmentCount> flags;
    flags.fill(1);
    // Called on a copy and without result_mutex_, since a callback that asks GetWaitingReason
    // takes that mutex itself. Any answer but 0 leaves done_ unset, and the next run offers the
    // best strengths again.
    if (callback_(deliver.data(), flags.data()) == 0) done_ = true;
  }

  const float yaw = face.pose.x;
  const float pitch = face.pose.y;
  const float max_angle = std::max(std::abs(yaw), std::abs(pitch)) * 180.0f / kPi;
  const bool frontal =
      std::abs(pitch) < kMaxPitch && std::abs(yaw) < kMaxYaw && face.visibility > kMinVisibility;
  if (!frontal) {
    // Logs when the counter stands at 0, then advances it modulo 10: the first rejection is
    // logged, then the eleventh.
    if (rejection_counter.load() == 0) {
      BELLIS_LOGW("FindShapeParams faceVisbility106 = %.3f, maxYawPitch = %.3f degree, Not OK\n",
                  face.visibility, max_angle);
    }
    rejection_counter = (rejection_counter.load() + 1) % kRejectionLogPeriod;
    {
      std::lock_guard lock(result_mutex_);
      // A frontal face that no template fitted stays the news: a face turned since does not hide
      // it.
      if (has_result_ == 0 && last_look_ != Look::kNoFit) {
        last_look_ = Look::kNotFrontal;
        looked_at_.pose = face.pose;
        looked_at_.visibility = face.visibility;
      }
    }
    busy_ = false;
    return;
  }
  BELLIS_LOGI("FindShapeParams faceVisbility106 = %.3f, maxYawPitch = %.3f degree, OK\n",
              face.visibility, max_angle);
  const FaceShapeFit fit = Fit(face);
  // A loss that is not a number is no fit either.
  if (!fit.ok || !(fit.loss <= kFitAcceptanceBound)) {
    BELLIS_LOGW("FindShapeParams fit normLoss = %.4f (> %.2f), too large, fit failed\n", fit.loss,
                kFitAcceptanceBound);
    {
      std::lock_guard lock(result_mutex_);
      if (has_result_ == 0) {
        // The closest fit of this activation.
        if (last_look_ != Look::kNoFit || !std::isfinite(last_loss_) || fit.loss < last_loss_) {
          last_loss_ = fit.loss;
        }
        last_look_ = Look::kNoFit;
      }
    }
    busy_ = false;
    return;
  }
  BELLIS_LOGI("FindShapeParams fit normLoss = %.4f (<= %.2f), suitable, fit OK\n", fit.loss,
              kFitAcceptanceBound);
  const float score = yaw * yaw + pitch * pitch;
  {
    std::lock_guard lock(result_mutex_);
    // Among accepted fits the more frontal pose wins, not the smaller loss. The gate holds the
    // score below about 0.0104, far under the initial 1. A replacement does not restart the
    // delivery count.
    if (has_result_ == 0 || score < best_pose_score_) {
      best_strengths_ = SpreadStrengths(fit.strengths.data());
      has_result_ = 1;
      last_look_ = Look::kAccepted;
      best_pose_score_ = score;
    }
  }
  busy_ = false;
}

std::array<float, kFaceShapeAdjustmentCount> AlgAutoFaceShape::SpreadStrengths(
    const float* fitted) {
  std::array<float, kFaceShapeAdjustmentCount> all{};
  // Adjustments 8, 14, 15, 16 and 18 are not fitted and stay at 0.
  for (int i = 0; i < FitTypesNum; ++i) all[kFitAdjustments[i]] = fitted[i];
  const float mean = (all[kCanthus1] + all[kEyeTdAngle]) / 2;
  for (int i : {kCanthus1, kEyeTdAngle}) {
    // Limits the pair symmetrically, so their mean is unchanged: 300 and -100 have the mean 100
    // and become 200 and 0.
    all[i] = std::max(mean - kPairedSpread, std::min(all[i], mean + kPairedSpread));
  }
  return all;
}

FaceShapeFit AlgAutoFaceShape::Fit(const FaceShapeFitInput& face) {
  FaceShapeFit fit;
  // Every early return below hands back this infinite loss with ok false, which FindShapeParams
  // rejects.
  fit.loss = std::numeric_limits<float>::infinity();
  const std::vector<Vec2>& landmarks = face.landmarks;
  const int width = face.render_size.width;
  const int height = face.render_size.height;
  if (landmarks.size() != static_cast<size_t>(kFaceShapeLandmarkCount) || width < 1 || height < 1 ||
      !AllFinite(landmarks) || shape_context_ == nullptr || !templates_.IsLoaded()) {
    return fit;
  }
  // The face's pose is (yaw, pitch, roll), while the arrays for the library start with pitch;
  // swapping the two would raise no error.
  const float yaw = face.pose.x;
  const float pitch = face.pose.y;
  const float roll = face.pose.z;

  // The descriptor of the face, normalised for position, size and roll.
  const float scale = Vec2::Distance(landmarks[kWidthFrom], landmarks[kWidthTo]);
  if (!(scale > 0)) return fit;
  std::vector<float> descriptor;
  if (feature_extractor_.Inference(NormaliseLandmarks(landmarks, scale, roll), descriptor, pitch,
                                   yaw) != 0) {
    return fit;
  }

  // The nearest template, and both faces as the library's shape points.
  std::vector<Vec2> template_landmarks;
  const std::vector<float> template_pose =
      templates_.FindNearest(descriptor, pitch, yaw, template_landmarks);
  // A template pose of exactly two values, pitch and yaw, and a full landmark set are required
  // before either is indexed.
  if (template_pose.size() != 2 || template_landmarks.size() != landmarks.size()) return fit;
  std::vector<float> fractions(2 * kFaceShapeLandmarkCount);
  ToFractions(landmarks, static_cast<float>(width), static_cast<float>(height), fractions);
  float user_pose[3] = {pitch, yaw, roll};
  ShapeLossContext loss;
  loss.user_points = ShapePoints(fractions, user_pose, width, height, shape_context_);
  // The buffer can be reused because ShapePoints has already copied the user's points into its own
  // vector.
  ToFractions(template_landmarks, FaceTemplates::kFrameSide, FaceTemplates::kFrameSide, fractions);
  // The template is passed with a roll of 0.
  float template_pose_in[3] = {template_pose[0], template_pose[1], 0};
  const int side = static_cast<int>(FaceTemplates::kFrameSide);
  loss.template_points = ShapePoints(fractions, template_pose_in, side, side, shape_context_);
  if (loss.user_points.empty() || loss.template_points.empty()) return fit;

  // The area is tested because the loss divides by its root. Only the template is moved, so the
  // loss is measured at the user's scale.
  if (!(face.face_area > 0) || !LayOnto(loss.template_points, loss.user_points)) return fit;

  loss.shape_context = shape_context_;
  // Pitch and yaw are read back from the array that ShapePoints received as a writable pointer;
  // roll is the face's own value.
  loss.pose = Vec3(user_pose[0], user_pose[1], roll);
  loss.face_area = face.face_area;
  loss.working_points.resize(kFaceShapePointCount);
  // The search starts from all strengths at 0, and the minimiser leaves its answer in this array.
  std::array<float, FitTypesNum> strengths{};
  const PrincipalAxisResult result =
      MinimisePrincipalAxis(kFitTolerance, kFitMaxStep, FitTypesNum, strengths.data(),
                            &AlgAutoFaceShape::ShapeLossFunc, &loss);
  for (int i = 0; i < FitTypesNum; ++i) {
    BELLIS_LOGI("ShapeLossFunc params: %d, %.4f\n", i, strengths[i]);
  }
  fit.strengths = strengths;
  fit.loss = result.minimum;
  fit.ok = !result.svd_failed;
  return fit;
}

float AlgAutoFaceShape::ShapeLossFunc(const float* strengths, int n, void* context) {
  auto* loss = static_cast<ShapeLossContext*>(context);
  if (n != FitTypesNum || loss == nullptr || loss->shape_context == nullptr) {
    return std::numeric_limits<float>::infinity();
  }
  // The pair limit is applied inside the objective, and FindShapeParams spreads the result the
  // same way, so the strengths delivered are the ones that were scored.
  const std::array<float, kFaceShapeAdjustmentCount> all = SpreadStrengths(strengths);
  for (int i = 0; i < kFaceShapeAdjustmentCount; ++i) {
    // Each evaluation overwrites the strengths held in the shared context, so two fits must not
    // run on it at once.
    aai_face_shape_beauty_set_strength(i, loss->shape_context, all[i]);
    aai_face_shape_beauty_set_enabled(i, 1, loss->shape_context);
  }
  if (loss->user_points.size() != static_cast<size_t>(kFaceShapePointCount) ||
      loss->template_points.size() != loss->user_points.size()) {
    return std::numeric_limits<float>::infinity();
  }
  // A fresh copy for each evaluation: the library adjusts these points in place, and user_points
  // must stay as they were for the next trial.
  std::array<float, 2 * kFaceShapePointCount> points;
  for (int i = 0; i < kFaceShapePointCount; ++i) {
    points[2 * i] = loss->user_points[i].x;
    points[2 * i + 1] = loss->user_points[i].y;
  }
  const float pose[3] = {loss->pose.x, loss->pose.y, loss->pose.z};
  aai_face_shape_beauty_apply_adjustments(points.data(), pose, loss->shape_context);
  std::vector<Vec2>& work = loss->working_points;
  work.resize(kFaceShapePointCount);
  float sum = 0;
  for (int i = 0; i < kFaceShapePointCount; ++i) {
    work[i] = {points[2 * i], points[2 * i + 1]};
    const float dx = loss->template_points[i].x - work[i].x;
    const float dy = loss->template_points[i].y - work[i].y;
    sum += dx * dx + dy * dy;
  }
  // Dividing by the root of the area makes the loss independent of face size: a squared sum of 225
  // on an area of 10000 gives 15 / 100 = 0.15, within the bound of 0.17.
  return std::sqrt(sum) / std::sqrt(loss->face_area);
}

}  // namespace bellis::algorithm
