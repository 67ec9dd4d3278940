/*
 * Turns a camera frame into one gain, from the most common level of the screen colour. DoRun
 * queues a task with the settings of that moment; RunFrontTask wraps its pixels, has
 * EstimateScreenGain measure them, delivers the record and finishes the task. The estimate runs
 * from calcScreenMap's half-size map to a histogram that the threshold splits into foreground and
 * screen. A queued task must be finished whatever happens, since a pending one makes the pool
 * refuse new frames.
 */
#include "vision/analysis/alg_green_screen.h"

#include <algorithm>
#include <opencv2/imgproc.hpp>

#include "effects/base/log.h"
#include "effects/base/types.h"
#include "vision/analysis/rgb_frame.h"
#include "vision/framework/alg_engine.h"

namespace bellis::algorithm {
namespace {

constexpr float kMapScale = 0.5f;
constexpr float kMinThreshold = 20;
constexpr float kMaxThreshold = 60;
constexpr int kLevels = 256;
// Below this share of screen pixels there is no screen; above the other, no foreground.
constexpr float kNoScreenShare = 0.01f;
constexpr float kAllScreenShare = 0.95f;
// The screen level moves away from the foreground level by this part of their distance.
constexpr float kForegroundPull = -0.03125f;
// The half-size map of a smaller frame is empty.
constexpr int kMinSide = 2;

}  // namespace

SharedRef<GreenScreenAlgData> GreenScreenAlgData::Create(Engine* engine) {
  return MakeRef<GreenScreenAlgData>(engine);
}

SharedRef<AlgGreenScreenTask> AlgGreenScreenTask::Create(Engine* engine) {
  return MakeRef<AlgGreenScreenTask>(engine);
}

const SharedRef<GreenScreenAlgData>& AlgGreenScreenTask::GetResult() {
  if (!result_) result_ = GreenScreenAlgData::Create(GetEngine());
  return result_;
}

cv::Mat AlgGreenScreenTask::calcScreenMap(const cv::Mat& rgb, bool blue, float scale) {
  GreenScreenWorkspace workspace;
  // The returned matrix shares reference-counted pixels, so they outlive the local workspace.
  return calcScreenMap(rgb, blue, scale, workspace);
}

const cv::Mat& AlgGreenScreenTask::calcScreenMap(const cv::Mat& rgb, bool blue, float scale,
                                                 GreenScreenWorkspace& workspace) {
  cv::resize(rgb, workspace.small,
             cv::Size(static_cast<int>(rgb.cols * scale), static_cast<int>(rgb.rows * scale)), 0, 0,
             cv::INTER_LINEAR);
  cv::Mat* channels = workspace.channels;
  cv::split(workspace.small, channels);
  // Pixel format 4 is R, G, B: the screen channel is G, or B for a blue screen.
  const cv::Mat& screen = blue ? channels[2] : channels[1];
  const cv::Mat& other = blue ? channels[1] : channels[2];
  cv::addWeighted(channels[0], 0.5, other, 0.5, 0, workspace.average);
  // For a green screen, R 40, G 120, B 60 average to 50 and give 2 x 120 - 2 x 50 = 140. Grey
  // pixels, and those where the other channels outweigh the screen channel, saturate to 0.
  cv::addWeighted(screen, 2.0, workspace.average, -2.0, 0, workspace.map);
  return workspace.map;
}

float AlgGreenScreenTask::EstimateScreenGain(const cv::Mat& rgb, bool blue, float threshold) {
  GreenScreenWorkspace workspace;
  return EstimateScreenGain(rgb, blue, threshold, workspace);
}

float AlgGreenScreenTask::EstimateScreenGain(const cv::Mat& rgb, bool blue, float threshold,
                                             GreenScreenWorkspace& workspace) {
  const cv::Mat& map = calcScreenMap(rgb, blue, kMapScale, workspace);
  const float level = std::clamp(threshold, kMinThreshold, kMaxThreshold);

  const int channels[] = {0};
  const int sizes[] = {kLevels};
  const float range[] = {0, 255};  // Level 255 (saturated) is left out.
  const float* ranges[] = {range};
  cv::Mat& histogram = workspace.histogram;
  // 256 bins over 0..255 are slightly narrower than a level, yet levels 0 to 254 still land in the
  // bin of their own number, so a row index below reads directly as a level.
  cv::calcHist(&map, 1, channels, cv::Mat(), histogram, 1, sizes, ranges, true, false);

  // A level of 35 gives 36: rows 0..35 are foreground, 36..255 screen. The clamp above keeps both
  // parts non-empty.
  const int split = static_cast<int>(level + 1);
  double screen_count = 0;
  cv::Point screen_at;
  cv::minMaxLoc(histogram.rowRange(split, kLevels), nullptr, &screen_count, nullptr, &screen_at);
  cv::Point foreground_at;
  cv::minMaxLoc(histogram.rowRange(0, split), nullptr, nullptr, nullptr, &foreground_at);
  const double total = cv::sum(histogram)[0];
  // Nothing is counted when the whole map is at 255; the share below would then divide by zero.
  if (total <= 0) return 1.0f;

  int screen_level = split + screen_at.y;
  int foreground_level = foreground_at.y;
  // The share is that of the fullest screen bin alone, not of all bins above the split.
  const double share = screen_count / total;
  if (share < kNoScreenShare) {
    // From level 0 the formula below cannot rise above 0, so the gain ends at 1.
    screen_level = 0;
  } else if (share > kAllScreenShare) {
    foreground_level = 255;
  }
  // Screen 140 and foreground 10 give 140 + 130 x 0.03125 = 144.06, a gain of about 1.77.
  const float k =
      std::clamp(screen_level + (foreground_level - screen_level) * kForegroundPull, 0.0f, 255.0f);
  return k > 0 ? 255 / k : 1.0f;
}

AlgGreenScreen::AlgGreenScreen(AlgEngine* engine) : AlgBizBase(engine) {}

AlgGreenScreen::~AlgGreenScreen() {
  BELLIS_LOGI("~AlgGreenScreen destroy");
  // Queued work holds a bare `this`, so the thread has to end while the members still exist.
  StopTaskThread();
  tasks_.Clear();
}

uint8_t AlgGreenScreen::GetInputFormat() { return static_cast<uint8_t>(PixelFormat::kRgb8); }

void AlgGreenScreen::DoRun(const SharedRef<AlgInputData>& input, int /*flag*/) {
  if (!IsAutoThreshold()) return;
  if (!PushTask(input, IsEnableBlue(), threshold_)) return;
  // If RunTask returns false, the task is finished here; left pending, it would block every later
  // frame.
  if (!RunTask([this] { RunFrontTask(); })) FinishTask(tasks_.Front());
}

bool AlgGreenScreen::PushTask(const SharedRef<AlgInputData>& input, bool blue, float threshold) {
  if (!input) return false;
  return tasks_.Push(engine_->GetEngine(), input, [&](AlgGreenScreenTask& task) {
    task.blue = blue;
    task.threshold = threshold;
  });
}

void AlgGreenScreen::RunFrontTask() {
  const SharedRef<AlgGreenScreenTask> task = tasks_.Front();
  if (!task) return;
  const SharedRef<GreenScreenAlgData>& result = task->GetResult();
  bool measured = false;
  if (task->input) {
    try {
      const cv::Mat rgb = WrapRgbFrame(*task->input, kMinSide);
      if (!rgb.empty()) {
        result->gain = AlgGreenScreenTask::EstimateScreenGain(rgb, task->blue, task->threshold,
                                                              task->workspace);
        BELLIS_LOGI("green_data_log_ %f", result->gain);
        measured = true;
      }
    } catch (const std::exception& e) {
      BELLIS_LOGW("AlgGreenScreen::RunFrontTask: %s", e.what());
    }
  }
  // A frame that could not be measured is not announced, because the reused record may still hold
  // an earlier gain.
  if (measured) NotifyFuncs(result);
  FinishTask(task);
}

void AlgGreenScreen::NotifyFuncs(const SharedRef<GreenScreenAlgData>& result) {
  Deliver<AlgGreenScreenFunc>(kFuncGreenScreen, result);
}

void AlgGreenScreen::FinishTask(const SharedRef<AlgGreenScreenTask>& task) { tasks_.Finish(task); }

}  // namespace bellis::algorithm
