// Face expressions of the algorithm engine (BizType 20): watches the first face and reports, frame
// by frame, which of five events its landmarks show (1 eyes closing, 2 cheeks moving, 3 brows
// raised, 4 mouth open, 5 lips moving). Each event compares a measure on the 106 landmarks with
// its own average over the last few frames, except the open mouth, which has a fixed bound.
//
// It takes its faces from the face detector by subscribing itself (a face-info subscription it
// owns) while it has subscribers of its own. Runs on the thread of AlgEngine::Process, where the
// face detector also calls it; subscriptions may come from any thread.

#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "effects/base/ref.h"
#include "effects/base/types.h"
#include "vision/framework/alg_biz_base.h"
#include "vision/framework/alg_result.h"
#include "vision/framework/upstream_subscription.h"

namespace bellis::algorithm {

class TFaceInfos;

// The events of one frame, in rule order (1 to 5); may be empty.
class FaceExpressionData : public AlgResult {
 public:
  static SharedRef<FaceExpressionData> Create(Engine* engine);

  std::vector<int32_t> expressions;
};

// The event ids.
enum FaceExpression : int32_t {
  kExpressionEyesClosed = 1,
  kExpressionCheeks = 2,
  kExpressionBrowsRaised = 3,
  kExpressionMouthOpen = 4,
  kExpressionLips = 5,
};

class AlgFaceExpression : public AlgBizBase {
 public:
  explicit AlgFaceExpression(AlgEngine* engine);
  // Drops its face-info subscription when it still holds one.
  ~AlgFaceExpression() override;

  uint8_t GetInputFormat() override { return 0; }
  bool IsNeedImageData() override { return false; }
  // Subscribes to the face detector before accepting the first subscription; refuses it when
  // that fails.
  bool RegisterFunc(const SharedRef<AlgBizFunc>& func) override;
  // Unsubscribes from the face detector when the last subscription leaves.
  void UnRegisterFunc(const SharedRef<AlgBizFunc>& func) override;
  bool IsSupportFuncType(AlgFuncType type) override;
  int GetBizType() override { return kAlgBizFaceExpression; }
  void DoRun(const SharedRef<AlgInputData>& input, int flag) override;

  // The face-info callback: keeps face 0's landmarks and angles.
  void UpdateFaceInfos(const TFaceInfos* infos);

  // The five rules over the kept face, in order; the ids that fired. Advances the histories.
  std::vector<int32_t> Evaluate();

 private:
  int32_t EyeRule();
  int32_t CheekRule();
  int32_t BrowRule();
  int32_t MouthOpenRule() const;
  int32_t LipRule();
  float D(int i, int j) const { return Vec2::Distance(landmarks_[i], landmarks_[j]); }
  void Unsubscribe();

  SSize render_size_;
  std::vector<Vec2> landmarks_;
  Vec3 pose_;  // (yaw, pitch, roll), radians.
  int32_t face_count_ = 0;
  std::deque<float> eye_history_;
  int32_t eye_run_ = 0;
  std::deque<float> cheek_history_;
  std::deque<float> brow_history_;
  int32_t brow_run_ = 0;
  std::deque<float> mouth_history_;

  UpstreamSubscription face_info_;
};

}  // namespace bellis::algorithm
