// Hair recolouring (BizType 22): a byte mask of the frame's size that says where hair is, handed
// to the hair-recolour component as SegmentData. The hair network runs on a crop around the faces
// that the face detector reports (the whole frame without faces), and only when the head pose has
// changed noticeably or 30 frames have passed since its last run; in between the last mask is
// delivered again.
//
// It takes its faces from the face detector by subscribing itself (a face-info subscription it
// owns) with its first subscription. The network reads the frame as it lies in the buffer, also
// one that comes turned (its mask lies where the frame's pixels do); the face detector reads such
// a frame turned upright, so the region around its faces is measured on that picture, and the
// pixels that the network would read of it there are laid back onto the buffer for the crop (the
// network reads the same pixels of a frame however it comes turned). DoRun and the face callback
// run on the thread of AlgEngine::Process. The record handed out shares the mask bytes, so a
// consumer that keeps it may read them after the algorithm is gone; the next run overwrites them in
// place.

#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "effects/base/ref.h"
#include "effects/base/time_cost.h"
#include "effects/base/types.h"
#include "os/page_memory.h"
#include "vision/framework/alg_biz_base.h"
#include "vision/framework/alg_result.h"
#include "vision/framework/upstream_subscription.h"
#include "vision/hair/hair_seg_model.h"

namespace bellis::algorithm {

class TFaceInfos;

// The hair mask record: SegmentData whose bytes it keeps alive.
class HairMaskData : public SegmentData {
 public:
  static SharedRef<HairMaskData> Create(Engine* engine);

  std::shared_ptr<const os::PageVector<uint8_t>> mask_owner;
};

class AlgHairRecolor : public AlgBizBase {
 public:
  // The network's input size.
  static constexpr int kNetworkSize = 224;
  // Frames between network runs while the pose is steady.
  static constexpr int kRunInterval = 30;
  // The model file below the model directory.
  static constexpr const char* kModelFile = "/model_hair_seg.tavro";

  explicit AlgHairRecolor(AlgEngine* engine);
  ~AlgHairRecolor() override;

  bool Init() override;
  uint8_t GetInputFormat() override { return static_cast<uint8_t>(PixelFormat::kRgb8); }
  bool IsNeedImageData() override { return true; }
  // Subscribes to the face detector before the first subscription; refuses it when that fails.
  bool RegisterFunc(const SharedRef<AlgBizFunc>& func) override;
  void UnRegisterFunc(const SharedRef<AlgBizFunc>& func) override;
  bool IsSupportFuncType(AlgFuncType type) override;
  int GetBizType() override { return kAlgBizHairRecolor; }
  void DoRun(const SharedRef<AlgInputData>& input, int flag) override;

  // The face callback: the pose change and the crop around the faces.
  void UpdateFaceInfos(const TFaceInfos* infos);

  bool InitModel(int width, int height);
  void AdaptBuffer(int width, int height);
  SharedRef<SegmentData> GetSegmentData();

  const std::vector<float>& GetCropRect() const { return crop_; }
  float GetPoseChanged() const { return pose_changed_; }
  int32_t GetFramesSinceRun() const { return frames_since_run_; }
  HairSegModel* GetModel() const { return model_.get(); }
  bool IsFaceSubscribed() const;

 protected:
  // Makes the network wrapper; tests put their own here.
  virtual std::unique_ptr<HairSegModel> MakeModel();

 private:
  void NotifyFuncs(const SharedRef<SegmentData>& data);

  std::unique_ptr<HairSegModel> model_;
  std::shared_ptr<os::PageVector<uint8_t>> mask_;  // frame-sized: pages of its own
  SSize model_size_;
  SharedRef<HairMaskData> segment_data_;
  std::vector<float> crop_;
  TimeCost time_cost_;
  // The latest frame's size, for a face callback that comes without a frame being processed;
  // until a frame has been seen such a callback does not crop.
  SSize frame_size_{360, 640, 0};
  bool frame_seen_ = false;
  Vec3 last_pose_;
  float pose_changed_ = 0;
  int32_t frames_since_run_ = 0;
  // Until the network first runs the mask holds no hair: the first frame runs it, with a face or
  // without one.
  bool has_run_ = false;
  bool mask_empty_ = true;     // No byte of the mask is above 0.
  bool tints_nothing_ = true;  // See SegmentData::tints_nothing.

  UpstreamSubscription faces_;
};

}  // namespace bellis::algorithm
