// The colour-range cut-out estimation: finds in the camera frame a plain backdrop whose hue lies
// near a configured backdrop hue, the HSV box that encloses it and the probability that such a
// backdrop is there at all; the colour-range cut-out component turns these into a matte on the
// GPU. It serves subscriptions of function type 0x800 and is released with the last one.
//
// Each frame's work is a task from a pool (AlgTaskPool), so a result a consumer still holds is
// never overwritten. DoRun runs on the frame thread; the task runs there too, or on the
// algorithm's task thread when the engine marks BizType 11 asynchronous. Callbacks must not
// subscribe to or unsubscribe from this algorithm from another thread while it delivers.

#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <opencv2/core.hpp>

#include "effects/base/ref.h"
#include "vision/analysis/alg_task_pool.h"
#include "vision/framework/alg_biz_base.h"
#include "vision/framework/alg_result.h"

namespace bellis::algorithm {

// Hues are fractions of a full turn (1.0 is one turn) and are not wrapped: they may lie below 0 or
// above 1. Saturations and values are 0..1. All 0 when made.
class ColorRangeCutoutAlgData : public AlgResult {
 public:
  static SharedRef<ColorRangeCutoutAlgData> Create(Engine* engine);

  float backdrop_hue = 0;  // The centre of the backdrop colour.
  float backdrop_saturation = 0;
  float backdrop_value = 0;
  float hue_low = 0;
  float hue_high = 0;
  float saturation_low = 0;
  float saturation_high = 0;
  float value_low = 0;
  float value_high = 0;
  // 0..1; the component applies the other fields only from 0.01 up.
  float background_probability = 0;
};

// (hue, saturation, value) on OpenCV's full-range byte scale: hue 0..255 a turn.
using Hsv = std::array<float, 3>;

struct PeakRange {
  int32_t low;
  int32_t high;
  int32_t peak;
};

// The bins around the peak of a 1 x N histogram that belong to it: each edge is the last bin
// before the histogram falls under 5 % of the mean of a peak threshold and an average threshold,
// or before a steep fall below that mean, or the border bin. A higher sensitivity gives a
// narrower range.
PeakRange FindPeakRange(const cv::Mat& histogram, int bins, float sensitivity);
// One edge of FindPeakRange, walking from `peak` by `step` (-1 or +1) towards `end` (-1 or N).
int32_t FindPeakEdge(const cv::Mat& histogram, int32_t peak, int32_t step, int32_t end,
                     float average, float sensitivity);

// The pictures of one estimation, kept from frame to frame so that a steady stream allocates
// none; each is sized again when the frame size changes. Never shared by two estimations at once.
struct ColorRangeWorkspace {
  cv::Mat picture;  // The frame at the working size, when it is scaled down.
  cv::Mat hsv;
  cv::Mat work;
  cv::Mat mask;
};

class AlgColorRangeCutoutTask : public Ref {
 public:
  static SharedRef<AlgColorRangeCutoutTask> Create(Engine* engine);

  // Made on first call and kept for the task's life.
  const SharedRef<ColorRangeCutoutAlgData>& GetResult();

  // Measures the H x W packed RGB picture into `result`.
  static void EstimateColorRange(const cv::Mat& rgb, ColorRangeCutoutAlgData& result,
                                 float backdrop_hue, float threshold);
  // The same, in the pictures of `workspace`.
  static void EstimateColorRange(const cv::Mat& rgb, ColorRangeCutoutAlgData& result,
                                 float backdrop_hue, float threshold,
                                 ColorRangeWorkspace& workspace);
  // The most common colour of the pixels inside the HSV window `lower` .. `lower` + `extent`
  // (hue taken round the circle), on a histogram of bin_factor x 16 bins an axis, and the count of
  // its bin. Returns the histogram, indexed [hue][saturation][value].
  static cv::Mat calcCenterColor(const cv::Mat& hsv, cv::Mat& work, cv::Mat& mask, const Hsv& lower,
                                 const Hsv& extent, float bin_factor, Hsv& centre,
                                 double& largest_count);
  // The HSV box of the peak of a 16 x 16 x 16 histogram, as a 3 x 2 float matrix (rows hue,
  // saturation, value; columns low, high); replaces `centre` by the refined centre. Changes the
  // histogram.
  static cv::Mat calcColorRange(cv::Mat& histogram, const Hsv& lower, const Hsv& extent,
                                Hsv& centre, float threshold);

  float backdrop_hue = 0.333333f;
  float threshold = 0.5f;
  SharedRef<AlgInputData> input;
  // Used by the one estimation that runs this task.
  ColorRangeWorkspace workspace;

 private:
  SharedRef<ColorRangeCutoutAlgData> result_;
};

class AlgColorRangeCutout : public AlgBizBase {
 public:
  static constexpr float kDefaultBackdropHue = 0.333333f;

  explicit AlgColorRangeCutout(AlgEngine* engine);
  // Stops the task thread before the tasks go.
  ~AlgColorRangeCutout() override;

  uint8_t GetInputFormat() override;
  // The estimation reads the frame's pixels.
  bool IsNeedImageData() override { return true; }
  bool IsSupportFuncType(AlgFuncType type) override { return (type & ~kFuncColorRangeCutout) == 0; }
  int GetBizType() override { return kAlgBizColorRangeCutout; }
  void DoRun(const SharedRef<AlgInputData>& input, int flag) override;

  // Written by the colour-range cut-out component, from any thread. The hue is a fraction of a
  // turn; the threshold is taken within 0..1 (a higher one widens the ranges).
  void SetBackdropHue(float hue) { backdrop_hue_.store(hue); }
  float GetBackdropHue() const { return backdrop_hue_.load(); }
  void SetThreshold(float threshold);
  float GetThreshold() const { return threshold_.load(); }

  // Queues the frame; false when a task is still pending (the frame is dropped).
  bool PushTask(const SharedRef<AlgInputData>& input, float backdrop_hue, float threshold);
  // Measures the pending task's frame and delivers its result.
  void RunFrontTask();
  void NotifyFuncs(const SharedRef<ColorRangeCutoutAlgData>& result);
  void FinishTask(const SharedRef<AlgColorRangeCutoutTask>& task);

  // Tasks made so far.
  size_t GetTaskCount() const { return tasks_.GetPoolSize(); }

 private:
  std::atomic<float> backdrop_hue_{kDefaultBackdropHue};
  std::atomic<float> threshold_{0.0f};
  AlgTaskPool<AlgColorRangeCutoutTask> tasks_;
};

}  // namespace bellis::algorithm
