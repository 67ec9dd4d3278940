// Body shaping (BizType 16): turns the body key points of the body-pose detector into the
// deformation meshes of the body-shape render component. It follows one body, by its person id,
// and for each of the four mesh groups whose parameters are not all zero runs the body-shape
// engine; every frame it hands each subscription the meshes of its own group.
//
// It takes its bodies from the body-pose detector by subscribing itself (a body subscription it
// owns) when its first subscription arrives. The body callback and DoRun run on the thread of
// AlgEngine::Process; SetShapeParam comes from the media engine's settings, applied on that thread
// before the frame, so the two never overlap.
//
// The engine shapes an upright body: on a frame whose picture comes turned (its output angle, by
// which the body's points are turned back onto the frame, a right angle) the key points are laid
// on the picture turned upright first, and the meshes built there laid back on the frame.

#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "effects/base/ref.h"
#include "effects/base/time_cost.h"
#include "vision/body/body_shape_engine.h"
#include "vision/detectors/alg_ai_body_detect.h"
#include "vision/framework/alg_biz_base.h"
#include "vision/framework/alg_result.h"
#include "vision/framework/upstream_subscription.h"

namespace bellis::algorithm {

// The mesh groups, one render pass each: whole body, neck and waist, chest, arms.
inline constexpr int kBodyMeshGroups = 4;

class AlgBodyShape : public AlgBizBase {
 public:
  explicit AlgBodyShape(AlgEngine* engine);
  // Drops the body subscription when it still holds one.
  ~AlgBodyShape() override;

  // Creates the body-shape engine, then the base Init.
  bool Init() override;
  uint8_t GetInputFormat() override { return 0; }
  bool IsNeedImageData() override { return false; }
  // Subscribes to the body-pose detector before the first subscription; refuses it when that
  // fails.
  bool RegisterFunc(const SharedRef<AlgBizFunc>& func) override;
  void UnRegisterFunc(const SharedRef<AlgBizFunc>& func) override;
  bool IsSupportFuncType(AlgFuncType type) override;
  int GetBizType() override { return kAlgBizBodyShape; }
  void DoRun(const SharedRef<AlgInputData>& input, int flag) override;

  // Stores the value of a body-shape type (0 to 7 are used; others are kept and ignored).
  void SetShapeParam(int type, float value);
  // Whether some of `params` (type to value) moves a part of a body: a type that a mesh group
  // uses, of a magnitude above nearly zero. Without one, every mesh shows the picture as it is.
  static bool MovesAny(const std::map<int, float>& params);
  const std::map<int, float>& GetShapeParams() const { return params_; }

  // The body-pose callback: keeps the record and takes the followed body's key points.
  void UpdateBodyDetectData(const SharedRef<BodyDetectData>& data);

  int32_t GetTrackedBodyId() const { return tracked_body_id_; }
  int32_t GetBodiesUsed() const { return bodies_used_; }
  const std::vector<int32_t>& GetKeyPoints() const { return key_points_; }
  const std::vector<TriangleShapeData>& GetMeshes() const { return meshes_; }
  bool IsBodySubscribed() const;

 private:
  // The group's parameters at their type index; true when one is not (nearly) zero.
  bool GroupParams(int group, std::array<float, kBodyShapeParamSlots>& params) const;
  void Deliver(int group, int body_count, int first_index);
  // The key points of the frame's body laid on the picture turned clockwise by `turn` (90, 180
  // or 270), which is `width` x `height` unturned, into upright_points_.
  void TurnKeyPoints(int32_t turn, int width, int height);
  // A mesh built on that turned picture laid back on the unturned one.
  static void TurnMeshBack(TriangleShapeData& mesh, int32_t turn, int width, int height);

  std::unique_ptr<BodyShapeEngine> shape_engine_;
  SharedRef<BodyDetectData> body_data_;
  std::vector<int32_t> key_points_;
  std::vector<int32_t> upright_points_;  // key_points_ on a turned frame's upright picture
  int32_t bodies_used_ = 0;
  int32_t tracked_body_id_ = -1;
  std::vector<TriangleShapeData> meshes_;
  std::map<int, float> params_;
  TimeCost time_cost_;

  UpstreamSubscription bodies_;
};

}  // namespace bellis::algorithm
