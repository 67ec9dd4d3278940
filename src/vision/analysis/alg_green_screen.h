// The green-screen gain estimation: measures how strongly the screen colour (green, or blue for a
// blue screen) dominates the pixels of the screen, as one gain that the green-screen component
// applies to its own per-pixel screen measure while its automatic threshold is on. It serves
// subscriptions of function type 0x200 and is released with the last one.
//
// Tasks, queue and threads as for the colour-range cut-out: DoRun on the frame thread, the task
// there or on the algorithm's task thread when BizType 9 is asynchronous.

#pragma once

#include <atomic>
#include <cstdint>
#include <opencv2/core.hpp>

#include "effects/base/ref.h"
#include "vision/analysis/alg_task_pool.h"
#include "vision/framework/alg_biz_base.h"
#include "vision/framework/alg_result.h"

namespace bellis::algorithm {

class GreenScreenAlgData : public AlgResult {
 public:
  static SharedRef<GreenScreenAlgData> Create(Engine* engine);

  float gain = 1.0f;  // Multiplies the component's screen measure.
};

// The pictures of one measure, kept from frame to frame so that a steady stream allocates none;
// each is sized again when the frame size changes. Never shared by two measures at once.
struct GreenScreenWorkspace {
  cv::Mat small;
  cv::Mat channels[3];
  cv::Mat average;
  cv::Mat map;
  cv::Mat histogram;
};

class AlgGreenScreenTask : public Ref {
 public:
  static SharedRef<AlgGreenScreenTask> Create(Engine* engine);

  // Made on first call and kept for the task's life.
  const SharedRef<GreenScreenAlgData>& GetResult();

  // The gain of a packed RGB picture: 255 over the screen level less a thirty-second of its
  // distance to the foreground level, or 1 without a screen.
  static float EstimateScreenGain(const cv::Mat& rgb, bool blue, float threshold);
  static float EstimateScreenGain(const cv::Mat& rgb, bool blue, float threshold,
                                  GreenScreenWorkspace& workspace);
  // Twice the screen channel less twice the rounded mean of the other two, clipped to 0..255, on
  // the picture scaled by `scale` (bilinear).
  static cv::Mat calcScreenMap(const cv::Mat& rgb, bool blue, float scale);
  // The same, made in `workspace` (its `map`).
  static const cv::Mat& calcScreenMap(const cv::Mat& rgb, bool blue, float scale,
                                      GreenScreenWorkspace& workspace);

  bool blue = false;
  float threshold = 35.0f;
  SharedRef<AlgInputData> input;
  // Used by the one measure that runs this task.
  GreenScreenWorkspace workspace;

 private:
  SharedRef<GreenScreenAlgData> result_;
};

class AlgGreenScreen : public AlgBizBase {
 public:
  explicit AlgGreenScreen(AlgEngine* engine);
  // Stops the task thread before the tasks go.
  ~AlgGreenScreen() override;

  uint8_t GetInputFormat() override;
  // The measure reads the frame's pixels.
  bool IsNeedImageData() override { return true; }
  bool IsSupportFuncType(AlgFuncType type) override { return (type & ~kFuncGreenScreen) == 0; }
  int GetBizType() override { return kAlgBizGreenScreen; }
  void DoRun(const SharedRef<AlgInputData>& input, int flag) override;

  // Written by the green-screen component, from any thread. Without the automatic threshold
  // nothing is measured.
  void SetEnableBlue(bool blue) { blue_.store(blue); }
  bool IsEnableBlue() const { return blue_.load(); }
  void SetAutoThreshold(bool on) { auto_threshold_.store(on); }
  bool IsAutoThreshold() const { return auto_threshold_.load(); }
  float GetThreshold() const { return threshold_; }

  bool PushTask(const SharedRef<AlgInputData>& input, bool blue, float threshold);
  void RunFrontTask();
  void NotifyFuncs(const SharedRef<GreenScreenAlgData>& result);
  void FinishTask(const SharedRef<AlgGreenScreenTask>& task);

  size_t GetTaskCount() const { return tasks_.GetPoolSize(); }

 private:
  std::atomic<bool> blue_{false};
  // The screen level that parts screen from foreground (used within 20..60).
  const float threshold_ = 35.0f;
  std::atomic<bool> auto_threshold_{true};
  AlgTaskPool<AlgGreenScreenTask> tasks_;
};

}  // namespace bellis::algorithm
