// The gesture detector (BizType 14): hands with 21 keypoints, hand type, gesture, action and
// distance from the aai hand models, brought back to render coordinates and handed to the
// subscriptions of function type 0x4000 as one AAIGestureData a frame. Runs on the engine's
// processing thread; the models load at the first run.

#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "effects/base/time_cost.h"
#include "inference/aai/hand/aai_hand.h"
#include "vision/framework/alg_point_detect_base.h"
#include "vision/hand/hand_input.h"
#include "vision/hand/hand_network_backend.h"
#include "vision/hand/hand_results.h"

namespace bellis::algorithm {

// The hand-info list, shared by the detector and the records it hands out.
using SharedHandInfo = std::shared_ptr<aai_hand_info>;

// A view of the detector's hand list, which the next detection overwrites.
class AAIGestureData : public GestureData {
 public:
  AAIGestureData(SharedHandInfo info, const AlgEngine* engine);

  int GetHandCount() const override;
  std::vector<int32_t> GetGestures() const override;
  std::vector<int32_t> GetActions() const override;
  std::vector<float> GetDistances() const override;
  std::vector<float> GetHandPoints(bool origin, bool size, bool is_signed) const override;
  std::vector<Mat4> GetHandRigMatrices(int rig_type) const override;

 private:
  const SharedHandInfo info_;
  const HandFrameGeometry geometry_;
};

class AlgAaiGestureDetect : public AlgPointDetectBase {
 public:
  static constexpr int kHandCapacity = 8;

  explicit AlgAaiGestureDetect(AlgEngine* engine);
  ~AlgAaiGestureDetect() override;

  uint8_t GetInputFormat() override { return static_cast<uint8_t>(PixelFormat::kRgb8); }
  bool IsNeedImageData() override { return true; }
  bool IsSupportFuncType(AlgFuncType type) override { return (type & ~kFuncGesture) == 0; }
  int GetBizType() override { return kAlgBizGesture; }
  // While the engine marks the detector asynchronous, the library's pass runs on the task thread
  // over the newest frame, and each frame hands out the newest hands found (those of an earlier
  // frame), converted onto the frame they were found on.
  void DoRun(const SharedRef<AlgInputData>& input, int flag) override;
  // Also joins a pass under way.
  void StopTaskThread() override;

  void ConvertPoints(const SharedRef<AlgInputData>& input) override;
  std::vector<float> GetNormalizedPoints(bool is_signed) override;
  std::vector<std::vector<Vec2>> GetDebugLines(bool is_signed) override;
  int GetDetectCount() override;
  std::span<const int32_t> GetPointGroups() override { return kPointGroups; }
  static constexpr int32_t kPointGroups[] = {kHandPointCount};
  void RotatePointBack(int detection, int group, int index, const Vec2& pivot, const Vec2& offset,
                       float radians) override;
  void MapPointToRender(int detection, int group, int index, bool flip_y,
                        const RenderMapping& mapping, SSize render_size) override;
  // The hand's box.
  Rect GetDetectionBox(int detection) override;

  // Loads the models when no context exists; a failure is logged and retried on the next run.
  void InitAAiModel();

  // The detector then runs these network stages in place of the model files, on the given clock
  // (null: the monotonic one). Before the first run.
  void UseNetworks(const aai_hand_networks& networks, aai_hand_clock clock, void* clock_user);
  // The detector reads this clock (null: the monotonic one), whatever networks it runs. Before
  // the first run.
  void UseClock(aai_hand_clock clock, void* clock_user);

  const aai_hand_info* GetHandInfo() const { return info_.get(); }

 private:
  static SharedHandInfo MakeHandList();
  static void CopyHands(const aai_hand_info& from, aai_hand_info* to);
  void DoRunBeside(const SharedRef<AlgInputData>& input);
  // Hands the public networks the people that the engine's body step found on the input's frame
  // or one at most kPeopleFramesApart from it, so that their search reads the hands about them
  // without finding them again; one search's worth, so a frame with none posted finds its own.
  void UsePeopleSeen(const AlgInputData& input);
  // People move little in that many frames, and the hands they hold out are read in regions
  // twice their size about the wrists, then followed from their own landmarks.
  static constexpr int64_t kPeopleFramesApart = 2;

  SharedHandInfo info_;
  // Beside the frames: the task thread's list and the frame it read, the task thread's while a
  // pass is under way.
  SharedHandInfo step_info_;
  SharedRef<AlgInputData> step_input_;
  // The newest hands found, as found, and the frame they were found on.
  SharedHandInfo found_info_;
  SharedRef<AlgInputData> found_on_;
  bool step_power_saving_ = false;  // the engine's flag when the step was offered
  aai_hand_detector_context* context_ = nullptr;
  aai_matrix image_{};
  std::vector<uint8_t> turned_;  // a turned frame's pixels, upright
  TimeCost time_cost_;
  HandNetworkOverride stages_;
  // The public networks the context runs on when the library's own model files are absent.
  std::unique_ptr<HandNetworkBackend> networks_;
  std::string networks_refused_;  // Why the public networks were refused; empty if not.
};

}  // namespace bellis::algorithm
