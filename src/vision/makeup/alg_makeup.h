// 3D makeup (BizType 3, function type 0x10): for every makeup part that has a picture, the makeup
// component subscribes an AlgMakeupFunc, and every frame this algorithm fits a face mesh of the
// kind that part needs over the detected faces and hands the subscriber a Face3dData: positions in
// frame pixels, texture coordinates in the standard face, triangles, and for eyeball makeup an
// eye mask.
//
// It takes its faces from the face detector through a face-info subscription of its own, held
// while it has subscribers, and conditions the landmarks for makeup first (mouth closing, lip
// smoothing, eyebrow widening; iris refinement for eyeball makeup, whose refined points the
// parts after it see too). It is kept alive once made.
//
// The face-info callback, DoRun and the subscriber callbacks run on the thread of
// AlgEngine::Process; subscriptions may come from any thread. A mesh handed to a subscriber is
// rewritten on the next frame; the eye mask bytes live as long as the algorithm.

#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "effects/base/ref.h"
#include "effects/base/types.h"
#include "vision/framework/alg_biz_base.h"
#include "vision/framework/alg_result.h"
#include "vision/makeup/face_mesh_fitter.h"
#include "vision/makeup/makeup_support.h"

namespace bellis::algorithm {

class TFaceInfos;

// The makeup part a subscription is for.
enum class MakeupType : int32_t {
  kWhole = 0,
  kHighlight = 1,
  kEyeBall = 2,
  kMouth = 3,
  kUnderEye = 4,
  kBrow = 5,
  kBlush = 6,
  kEyeShadow = 7,
  kEyeLiner = 8,
  kEyeLash = 9,
  kWholeHighlight = 10,
};
inline constexpr int kMakeupTypeCount = 11;

// The mesh kind the part's fitter uses. Eye shadow, eyeliner and eyelash ask for kinds 7 to 9, of
// which there is none: their fitters fit empty meshes.
int32_t MeshKindForMakeupType(MakeupType type);
// The part's name in the usage statistics; empty outside 0..10.
const char* MakeupTypeName(MakeupType type);

class AlgMakeup : public AlgBizBase {
 public:
  // Marks BizType 3 kept alive.
  explicit AlgMakeup(AlgEngine* engine);
  // Drops the fitters and the face-info subscription.
  ~AlgMakeup() override;

  uint8_t GetInputFormat() override { return 0; }
  bool IsNeedImageData() override { return false; }
  // Subscribes to the face detector first; makes the fitter of the part's type when it is the
  // first of its type. Refuses a subscription that is no AlgMakeupFunc or whose type lies outside
  // 0..10.
  bool RegisterFunc(const SharedRef<AlgBizFunc>& func) override;
  // Drops the type's fitter with its last subscription, and the face-info subscription with the
  // last of all.
  void UnRegisterFunc(const SharedRef<AlgBizFunc>& func) override;
  bool IsSupportFuncType(AlgFuncType type) override { return (type & ~kFuncMakeup) == 0; }
  int GetBizType() override { return kAlgBizMakeup; }
  void DoRun(const SharedRef<AlgInputData>& input, int flag) override;

  // The face-info callback.
  void UpdateFacePoints(const TFaceInfos* infos);
  // The eye mask buffer of exactly width x height bytes, made afresh (all 0) when the size
  // changes; null when the size is empty.
  uint8_t* GetMaskBuffer(int width, int height);

  bool HasFitter(MakeupType type);
  bool IsFaceInfoSubscribed() const { return face_info_.IsSubscribed(); }
  // The conditioned landmarks of the last face-info callback.
  const std::vector<Vec3>& GetPoints() const { return points_; }

 private:
  // The image bytes of the frame as packed RGB rows of the upright size; null when the frame
  // cannot be had as such.
  const uint8_t* PackedImage(AlgInputData& input, int width, int height);
  void FillEyeMask(AlgInputData& input, Face3dData& result);

  SSize frame_;
  std::vector<SharedRef<Face3dData>> results_;
  int32_t face_count_ = 0;
  std::vector<Vec3> points_;
  std::vector<std::vector<float>> angles_;
  uint32_t gender_bits_ = 0;
  FaceInfoSubscription face_info_;
  // Guarded by mutex_: made and dropped by the subscription calls, used by DoRun.
  std::array<std::unique_ptr<FaceMeshFitter>, kMakeupTypeCount> fitters_;
  std::vector<uint8_t> mask_;
  int mask_width_ = 0;
  int mask_height_ = 0;
  std::vector<Vec3> previous_points_;
  std::vector<uint8_t> packed_;
  // The subscriptions of the frame with their meshes, between fitting and delivery.
  std::vector<std::pair<const AlgBizFunc*, Face3dData*>> deliveries_;
};

}  // namespace bellis::algorithm
