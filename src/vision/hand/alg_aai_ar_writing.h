// The AR-writing detector (BizType 21): hands held like pens, followed as strokes by the aai
// AR-writing models, each with 21 keypoints, a pen point between the first two fingertips, the
// pen's state and a track id; brought back to render coordinates and handed to the subscriptions
// of function type 0x200000 as one AAiArWritingData a frame. Runs on the engine's processing
// thread; the models load at the first run.

#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "effects/base/time_cost.h"
#include "inference/aai/hand/aai_ar_writing.h"
#include "vision/framework/alg_point_detect_base.h"
#include "vision/hand/hand_input.h"
#include "vision/hand/hand_network_backend.h"
#include "vision/hand/hand_results.h"

namespace bellis::algorithm {

// The stroke list, shared by the detector and the records it hands out.
using SharedArWritingInfo = std::shared_ptr<aai_ar_writing_info>;

// A view of the detector's stroke list, which the next detection overwrites.
class AAiArWritingData : public ArWritingData {
 public:
  AAiArWritingData(SharedArWritingInfo info, const AlgEngine* engine);

  int GetStrokeCount() const override;
  std::vector<float> GetPenPoints(bool origin, bool size, bool is_signed) const override;
  std::vector<float> GetStrokePoints(bool origin, bool size, bool is_signed) const override;
  std::vector<int32_t> GetStrokeStartFlags() const override;
  std::vector<int32_t> GetPenDownFlags() const override;
  std::vector<int32_t> GetTrackIds() const override;

 private:
  const SharedArWritingInfo info_;
  const HandFrameGeometry geometry_;
};

class AlgAaiArWriting : public AlgPointDetectBase {
 public:
  static constexpr int kStrokeCapacity = 8;

  explicit AlgAaiArWriting(AlgEngine* engine);
  ~AlgAaiArWriting() override;

  bool Init() override;
  uint8_t GetInputFormat() override { return static_cast<uint8_t>(PixelFormat::kRgb8); }
  bool IsNeedImageData() override { return true; }
  bool IsSupportFuncType(AlgFuncType type) override { return (type & ~kFuncArWriting) == 0; }
  int GetBizType() override { return kAlgBizArWriting; }
  void DoRun(const SharedRef<AlgInputData>& input, int flag) override;

  std::vector<float> GetNormalizedPoints(bool is_signed) override;
  std::vector<std::vector<Vec2>> GetDebugLines(bool is_signed) override;
  int GetDetectCount() override;
  std::span<const int32_t> GetPointGroups() override { return kPointGroups; }
  static constexpr int32_t kPointGroups[] = {kHandPointCount};
  void RotatePointBack(int detection, int group, int index, const Vec2& pivot, const Vec2& offset,
                       float radians) override;
  void MapPointToRender(int detection, int group, int index, bool flip_y,
                        const RenderMapping& mapping, SSize render_size) override;

  // Loads the models and makes the list when missing; failures are logged and retried on the
  // next run.
  void InitAAi();
  // Delivers one record of the current list to the subscriptions.
  void CallbackObserver();

  // The detector then runs these network stages in place of the model files, on the given clock
  // (null: the monotonic one). Before the first run.
  void UseNetworks(const aai_hand_networks& networks, aai_hand_clock clock, void* clock_user);
  // The detector reads this clock (null: the monotonic one), whatever networks it runs. Before
  // the first run.
  void UseClock(aai_hand_clock clock, void* clock_user);

  const aai_ar_writing_info* GetStrokeInfo() const { return info_.get(); }

 private:
  aai_ar_writing_context* context_ = nullptr;
  SharedArWritingInfo info_;
  aai_matrix image_{};
  std::vector<uint8_t> turned_;  // a turned frame's pixels, upright
  TimeCost time_cost_;
  HandNetworkOverride stages_;
  // The public networks the context runs on when the library's own model files are absent.
  std::unique_ptr<HandNetworkBackend> networks_;
  std::string networks_refused_;  // Why the public networks were refused; empty if not.
};

}  // namespace bellis::algorithm
