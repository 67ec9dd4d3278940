// Automatic face-shape estimation: looks at the user's largest face while it is frontal and
// fully visible and chooses, once per activation, the face-shape adjustment strengths that bring
// its shape closest to a reference face. A feature network describes the face's shape, the
// nearest reference face of the same pose is taken from the template store, both are turned into
// the face-shape library's 59 points, the reference is laid onto the user's face, and 16 of the
// 21 strengths are searched by a derivative-free minimiser so that the library, applying them to
// the user's points, lands on the reference's points.
//
// Owned by the face-shape warper (AlgFaceAai), which forwards face information to it and calls
// DoRun on the frames it processes; it is not held in an engine slot. The fits run on its own
// task thread (BizType 23 is asynchronous), one at a time, on a copy of the face data taken when
// the fit is scheduled. The result callback runs on that thread. Destruction stops the thread
// before anything a running fit uses goes.

#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "effects/base/types.h"
#include "inference/aai/face/aai_face_shape_beauty.h"
#include "vision/faceshape/face_shape_feature_extractor.h"
#include "vision/framework/alg_biz_base.h"

namespace bellis::algorithm {

class TFaceInfos;

inline constexpr int kFaceShapeAdjustmentCount = AAI_FACE_SHAPE_ADJUSTMENTS;  // 21
inline constexpr int kFaceShapePointCount = AAI_FACE_SHAPE_POINTS;            // 59
// The strengths the fit searches, and the library adjustment each one is.
inline constexpr int FitTypesNum = 16;
inline constexpr std::array<int, FitTypesNum> kFitAdjustments = {0, 1,  2,  3,  4,  5,  6,  7,
                                                                 9, 10, 11, 12, 13, 17, 19, 20};
// A fit whose loss, over the square root of the face area, exceeds this is not used.
inline constexpr float kFitAcceptanceBound = 0.17f;

// Called with the 21 strengths and 21 enable flags; 0 tells the estimator it is done.
using AutoFaceShapeCallback = std::function<int(float* strengths, signed char* flags)>;

// What the shape loss compares: the user's and the aligned template's 59 points.
struct ShapeLossContext {
  aai_face_shape_beauty_context* shape_context = nullptr;
  Vec3 pose;  // (pitch, yaw, roll) as the library uses it
  float face_area = 0;
  std::vector<Vec2> user_points;
  std::vector<Vec2> working_points;
  std::vector<Vec2> template_points;
};

// The face a fit works on, copied when it is scheduled.
struct FaceShapeFitInput {
  SSize render_size;
  std::vector<Vec2> landmarks;  // 106, render pixels
  Vec3 pose;                    // (yaw, pitch, roll), radians
  float visibility = 0;
  float face_area = 0;
};

// The strengths a fit found and its loss over the square root of the face area; not ok when a
// step could not be done (missing store or network, degenerate face, failed decomposition).
struct FaceShapeFit {
  bool ok = false;
  std::array<float, FitTypesNum> strengths{};
  float loss = 0;
};

class AlgAutoFaceShape : public AlgBizBase {
 public:
  explicit AlgAutoFaceShape(AlgEngine* engine);
  ~AlgAutoFaceShape() override;

  // Loads the network and the templates from the model directory and makes the library context;
  // false (logged) when any of them fails, and then no fit is ever scheduled.
  bool Init(AutoFaceShapeCallback callback);
  // The base's: sets the enabled flag.
  using AlgBizBase::Init;
  bool IsInitialized() const { return initialized_; }

  void SetEnable(bool on);
  bool IsEnable() const { return enable_.load(); }

  // Why no strengths have gone out in this activation, for the application: its files cannot be
  // used, no face was found, the last face was not frontal or fully visible enough (its pose and
  // visibility against the gate's), a frontal face was fitted but too far from its template (the
  // closest fit's loss, kept while later faces are not frontal), or an accepted fit still waits
  // for its delivery. Empty once the strengths went out, and while off. Once a face has been
  // handed to the task thread, the reason waits until the task thread has looked at one, so that
  // it never says that no face was looked at while one is being looked at.
  // Any thread.
  std::string GetWaitingReason() const;

  // Keeps the largest face; processing thread.
  void UpdateFaceInfos(const TFaceInfos* infos);
  // (yaw, pitch, roll) of the face last looked at.
  Vec3 GetPose() const;

  bool IsNeedRun() override { return enable_.load() && !done_.load(); }
  uint8_t GetInputFormat() override { return 0; }
  bool IsNeedImageData() override { return false; }
  bool IsSupportFuncType(AlgFuncType type) override { return (type & kFuncAutoFaceShape) == type; }
  int GetBizType() override { return kAlgBizAutoFaceShape; }
  // Schedules one fit when a face is there and no fit is in flight.
  void DoRun(const SharedRef<AlgInputData>& input, int flag) override;
  // The base's; a look dropped with the queue is no longer awaited, and the next frame may
  // schedule one again.
  void StopTaskThread() override;

  // The task body: delivery of a settled result, the pose gate, the fit and its acceptance.
  void FindShapeParams(const FaceShapeFitInput& face);
  // The fit itself, on the task thread (public for tests).
  FaceShapeFit Fit(const FaceShapeFitInput& face);

  // The objective of the minimiser: 16 strengths against `context` (a ShapeLossContext).
  static float ShapeLossFunc(const float* strengths, int n, void* context);
  // The 16 fitted strengths spread over the 21 adjustments, 19 and 20 kept within 100 of their
  // mean.
  static std::array<float, kFaceShapeAdjustmentCount> SpreadStrengths(const float* fitted);

  // Test access to what the fit uses.
  FaceShapeFeatureExtractor& feature_extractor() { return feature_extractor_; }
  FaceTemplates& templates() { return templates_; }
  aai_face_shape_beauty_context* shape_context() const { return shape_context_; }

 private:
  FaceShapeFeatureExtractor feature_extractor_;
  FaceTemplates templates_;
  aai_face_shape_beauty_context* shape_context_ = nullptr;

  mutable std::mutex face_mutex_;  // Guards face_.
  FaceShapeFitInput face_;

  AutoFaceShapeCallback callback_;
  bool initialized_ = false;
  std::atomic<bool> enable_{false};
  std::atomic<bool> done_{false};
  std::atomic<bool> busy_{false};
  // Guards the result state below: the task thread keeps it, SetEnable resets it.
  mutable std::mutex result_mutex_;
  std::array<float, kFaceShapeAdjustmentCount> best_strengths_{};
  // What became of the looks at faces, for GetWaitingReason.
  enum class Look { kNone, kNoFace, kNotFrontal, kNoFit, kAccepted };
  Look last_look_ = Look::kNone;
  FaceShapeFitInput looked_at_;  // its pose and visibility
  float last_loss_ = 0;          // the closest rejected fit's
  int32_t has_result_ = 0;
  int32_t runs_since_result_ = 0;
  float best_pose_score_ = 1.0f;
  // In this activation: a face was handed to the task thread, and a look at one has ended there.
  bool face_handed_ = false;
  bool face_looked_ = false;
  mutable std::condition_variable face_looked_changed_;
  // Ends a look that DoRun handed over, or one it could not hand over.
  void EndLook(bool looked);
};

}  // namespace bellis::algorithm
