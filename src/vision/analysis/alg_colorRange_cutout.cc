#include "vision/analysis/alg_colorRange_cutout.h"

#include <algorithm>
#include <cmath>
#include <opencv2/imgproc.hpp>

#include "effects/base/log.h"
#include "effects/base/types.h"
#include "vision/analysis/rgb_frame.h"
#include "vision/framework/alg_engine.h"

namespace bellis::algorithm {
namespace {

constexpr int kHue = 0;
constexpr int kSaturation = 1;
constexpr int kValue = 2;

// The frame is measured at this many pixels on its short side, or smaller.
constexpr float kWorkingSide = 240.0f;
// The fine histogram has this many bins an axis.
constexpr int kFineBins = 16;

// A first, coarse look for the backdrop within a hue window of a quarter turn around the
// configured hue, and a second, finer one around its colour.
constexpr float kCoarseHueReach = 32;
constexpr Hsv kCoarseExtent = {64, 208, 208};
constexpr float kCoarseFloor = 48;
constexpr float kFineHueReach = 40;
constexpr Hsv kFineExtent = {80, 112, 144};
// The coarse histogram has half as many bins an axis as the fine one.
constexpr float kCoarseBinFactor = 0.5f;
constexpr float kFineBinFactor = 1.0f;
// The fine window starts this far below the coarse centre's saturation and value, and stays
// inside the 256 levels.
constexpr float kLevels = 256.0f;
constexpr float kFineSaturationBelow = 56;
constexpr float kFineValueBelow = 72;

// A peak's edge: where the histogram falls below a threshold made of these shares of the peak and
// of the average, and then drops by more than this ratio; at once below this share of the
// threshold.
constexpr float kPeakShare = 0.1f;
constexpr float kAverageShare = 0.68f;
constexpr float kHardShare = 0.05f;
constexpr double kEdgeDropRatio = 2.2;
// The saturation peak is found with this much more sensitivity.
constexpr float kSaturationSensitivity = 1.5f;

// The range: bins run from their start to this fraction of their width; a centre lies at the
// middle of its bin. Saturation and value start at least at these levels.
constexpr float kBinWidth = 1.0f / kFineBins;
constexpr float kBinTop = 0.9f;
constexpr float kBinMiddle = 0.5f;
constexpr float kMinSaturationLevel = 36.0f;
constexpr float kMinValueLevel = 40.0f;
constexpr float kMaxLevel = 255.0f;

// The presence probability: the coarse peak's share of the pixels against this share, a
// saturation ramp from this level over as many levels, and the exponent of the product.
constexpr double kPresentPixelShare = 0.03;
constexpr float kGreySaturation = 20;
constexpr float kProbabilityExponent = 1.3f;

// How far the threshold (0..1) raises the presence probability: 0.4 at 0, 1 at 0.5, 2 at 1.
float ProbabilityGain(float threshold) {
  if (threshold < 0.5f) return static_cast<float>(threshold * 1.2 + 0.4);
  return (threshold - 0.5f) * 2 + 1;
}

// 3 at threshold 0, 1 at 0.5, 0.2 at 1.
float Sensitivity(float threshold) {
  const float t = 1 - threshold;
  return t < 0.5f ? 1.6f * t + 0.2f : 4 * (t - 0.5f) + 1.0f;
}

// A 1 x N view of a histogram kept as N x 1 or 1 x N.
cv::Mat AsRow(const cv::Mat& histogram) { return histogram.reshape(1, 1); }

}  // namespace

SharedRef<ColorRangeCutoutAlgData> ColorRangeCutoutAlgData::Create(Engine* engine) {
  return MakeRef<ColorRangeCutoutAlgData>(engine);
}

int32_t FindPeakEdge(const cv::Mat& histogram, int32_t peak, int32_t step, int32_t end,
                     float average, float sensitivity) {
  const float* h = histogram.ptr<float>(0);
  const float peak_threshold = h[peak] * kPeakShare * sensitivity;
  const float average_threshold = average * kAverageShare * sensitivity;
  BELLIS_LOGD("maxThr: %d(max location: %d), avg thr: %d", static_cast<int>(peak_threshold), peak,
              static_cast<int>(average_threshold));
  int32_t c = peak + step;
  if (c == end) return peak;
  const float threshold = (average_threshold + peak_threshold) * 0.5f;
  const float hard = threshold * kHardShare;
  float last = h[peak];
  float val = h[c];
  int32_t edge;
  if (val < hard) {
    edge = peak;
  } else {
    for (;;) {
      if (val<threshold&& static_cast<double>(std::pow(threshold / val, val / last))>
              kEdgeDropRatio) {
        edge = c - step;
        break;
      }
      if (c == end - step) return c;
      last = val;
      c += step;
      val = h[c];
      if (val < hard) {
        edge = c - step;
        break;
      }
    }
  }
  BELLIS_LOGD("stop at %d(offset: %d): last: %d, val: %d, threshold: %d, thresholdHard: %d", c,
              step, static_cast<int>(last), static_cast<int>(val), static_cast<int>(threshold),
              static_cast<int>(hard));
  return edge;
}

PeakRange FindPeakRange(const cv::Mat& histogram, int bins, float sensitivity) {
  const cv::Mat row = AsRow(histogram);
  const float average = static_cast<float>(cv::sum(row)[0] / bins);
  cv::Point peak_at;
  cv::minMaxLoc(row, nullptr, nullptr, nullptr, &peak_at);
  const int32_t peak = peak_at.x;
  return {FindPeakEdge(row, peak, -1, -1, average, sensitivity),
          FindPeakEdge(row, peak, +1, bins, average, sensitivity), peak};
}

SharedRef<AlgColorRangeCutoutTask> AlgColorRangeCutoutTask::Create(Engine* engine) {
  return MakeRef<AlgColorRangeCutoutTask>(engine);
}

const SharedRef<ColorRangeCutoutAlgData>& AlgColorRangeCutoutTask::GetResult() {
  if (!result_) result_ = ColorRangeCutoutAlgData::Create(GetEngine());
  return result_;
}

cv::Mat AlgColorRangeCutoutTask::calcCenterColor(const cv::Mat& hsv, cv::Mat& work, cv::Mat& mask,
                                                 const Hsv& lower, const Hsv& extent,
                                                 float bin_factor, Hsv& centre,
                                                 double& largest_count) {
  hsv.copyTo(work);
  // Turn the hue circle so that the window starts at 0.
  // The whole turns are dropped before the truncation, so any configured hue stays in range.
  const int shift = (static_cast<int>(std::fmod(256 - lower[kHue], 256.0f)) + 256) % 256;
  // On this thread, not in OpenCV's pool: the pool hands rows over in code the thread sanitizer
  // cannot see, so it would take our own writes there for races with the next copy into `work`.
  for (int y = 0; y < work.rows; ++y) {
    cv::Vec3b* pixel = work.ptr<cv::Vec3b>(y);
    for (int x = 0; x < work.cols; ++x) {
      pixel[x][kHue] = static_cast<uint8_t>((pixel[x][kHue] + shift) & 0xff);
    }
  }
  cv::inRange(work, cv::Scalar(0, lower[kSaturation], lower[kValue]),
              cv::Scalar(extent[kHue] - 1, lower[kSaturation] + extent[kSaturation] - 1,
                         lower[kValue] + extent[kValue] - 1),
              mask);

  const int n = static_cast<int>(bin_factor * kFineBins);
  const int channels[] = {kHue, kSaturation, kValue};
  const int sizes[] = {n, n, n};
  const float hue_range[] = {0, extent[kHue]};
  const float saturation_range[] = {lower[kSaturation], lower[kSaturation] + extent[kSaturation]};
  const float value_range[] = {lower[kValue], lower[kValue] + extent[kValue]};
  const float* ranges[] = {hue_range, saturation_range, value_range};
  cv::Mat histogram;
  cv::calcHist(&work, 1, channels, mask, histogram, 3, sizes, ranges, true, false);

  const cv::Mat flat(n, n * n, CV_32F, histogram.ptr<float>());
  cv::Point at;
  cv::minMaxLoc(flat, nullptr, &largest_count, nullptr, &at);
  centre[kHue] = std::fmod((at.y + 0.5f) * extent[kHue] / n + lower[kHue] + 256, 256.0f);
  centre[kSaturation] = (at.x / n + 0.5f) * extent[kSaturation] / n + lower[kSaturation];
  centre[kValue] = (at.x % n + 0.5f) * extent[kValue] / n + lower[kValue];
  return histogram;
}

cv::Mat AlgColorRangeCutoutTask::calcColorRange(cv::Mat& histogram, const Hsv& lower,
                                                const Hsv& extent, Hsv& centre, float threshold) {
  constexpr int n = kFineBins;
  const float sensitivity = Sensitivity(threshold);
  float* bins = histogram.ptr<float>();
  // Rows hue bins, columns saturation bin x 16 + value bin.
  cv::Mat hue_view(n, n * n, CV_32F, bins);

  cv::Mat hue_sums;
  cv::reduce(hue_view, hue_sums, 1, cv::REDUCE_SUM);
  const PeakRange hue = FindPeakRange(hue_sums, n, sensitivity);
  for (int row = 0; row < n; ++row) {
    if (row < hue.low || row > hue.high) hue_view.row(row).setTo(0);
  }

  cv::Mat column_sums;
  cv::reduce(hue_view, column_sums, 0, cv::REDUCE_SUM);
  cv::Mat sv_table = column_sums.reshape(1, n).clone();  // Rows saturation, columns value.
  cv::Mat saturation_sums;
  cv::reduce(sv_table, saturation_sums, 1, cv::REDUCE_SUM);
  const PeakRange saturation =
      FindPeakRange(saturation_sums, n, kSaturationSensitivity * sensitivity);
  for (int row = 0; row < n; ++row) {
    if (row < saturation.low || row > saturation.high) sv_table.row(row).setTo(0);
  }
  cv::Mat value_sums;
  cv::reduce(sv_table, value_sums, 0, cv::REDUCE_SUM);
  const PeakRange value = FindPeakRange(value_sums, n, sensitivity);

  for (int h = 0; h < n; ++h) {
    for (int s = 0; s < n; ++s) {
      for (int v = 0; v < n; ++v) {
        const bool outside =
            s < saturation.low || s > saturation.high || v < value.low || v > value.high;
        if (outside) bins[(h * n + s) * n + v] = 0;
      }
    }
  }
  cv::reduce(hue_view, hue_sums, 1, cv::REDUCE_SUM);
  const PeakRange hue2 = FindPeakRange(hue_sums, n, sensitivity);

  const auto at = [&](int axis, float bin) { return lower[axis] + bin * extent[axis] * kBinWidth; };
  cv::Mat range(3, 2, CV_32F);
  range.at<float>(kHue, 0) = at(kHue, static_cast<float>(hue2.low));
  range.at<float>(kHue, 1) = at(kHue, hue2.high + kBinTop);
  const float saturation_low = std::clamp(at(kSaturation, static_cast<float>(saturation.low)),
                                          kMinSaturationLevel, kMaxLevel);
  range.at<float>(kSaturation, 0) = saturation_low;
  range.at<float>(kSaturation, 1) =
      std::min(std::max(saturation_low, at(kSaturation, saturation.high + kBinTop)), kMaxLevel);
  const float value_low =
      std::clamp(at(kValue, static_cast<float>(value.low)), kMinValueLevel, kMaxLevel);
  range.at<float>(kValue, 0) = value_low;
  range.at<float>(kValue, 1) =
      std::min(std::max(value_low, at(kValue, value.high + kBinTop)), kMaxLevel);

  centre = {at(kHue, hue2.peak + kBinMiddle), at(kSaturation, saturation.peak + kBinMiddle),
            at(kValue, value.peak + kBinMiddle)};
  return range;
}

void AlgColorRangeCutoutTask::EstimateColorRange(const cv::Mat& rgb,
                                                 ColorRangeCutoutAlgData& result,
                                                 float backdrop_hue, float threshold) {
  ColorRangeWorkspace workspace;
  EstimateColorRange(rgb, result, backdrop_hue, threshold, workspace);
}

void AlgColorRangeCutoutTask::EstimateColorRange(const cv::Mat& rgb,
                                                 ColorRangeCutoutAlgData& result,
                                                 float backdrop_hue, float threshold,
                                                 ColorRangeWorkspace& workspace) {
  // A frame small enough is read where it lies; the workspace never holds the caller's bytes.
  const cv::Mat* picture = &rgb;
  const float scale = kWorkingSide / static_cast<float>(std::min(rgb.rows, rgb.cols));
  if (scale < 1) {
    cv::resize(rgb, workspace.picture,
               cv::Size(static_cast<int>(rgb.cols * scale), static_cast<int>(rgb.rows * scale)), 0,
               0, cv::INTER_NEAREST);
    picture = &workspace.picture;
  }
  cv::Mat& hsv = workspace.hsv;
  cv::cvtColor(*picture, hsv, cv::COLOR_RGB2HSV_FULL);
  cv::Mat& work = workspace.work;
  work.create(hsv.rows, hsv.cols, CV_8UC3);
  cv::Mat& mask = workspace.mask;
  mask.create(hsv.rows, hsv.cols, CV_8UC1);

  const float hue = 255 * backdrop_hue;
  const Hsv coarse_lower = {hue - kCoarseHueReach, kCoarseFloor, kCoarseFloor};
  Hsv coarse_centre{};
  double coarse_count = 0;
  calcCenterColor(hsv, work, mask, coarse_lower, kCoarseExtent, kCoarseBinFactor, coarse_centre,
                  coarse_count);
  BELLIS_LOGD("bg color near(1): [%.1f, %.1f, %.1f], maxVal: %d\xef\xbc\x8c color ratio: %f",
              coarse_centre[kHue], coarse_centre[kSaturation], coarse_centre[kValue],
              static_cast<int>(coarse_count), backdrop_hue);

  const float gain = ProbabilityGain(threshold);
  const Hsv fine_lower = {
      hue - kFineHueReach,
      std::clamp(coarse_centre[kSaturation] - kFineSaturationBelow, 0.0f,
                 kLevels - kFineExtent[kSaturation]),
      std::clamp(coarse_centre[kValue] - kFineValueBelow, 0.0f, kLevels - kFineExtent[kValue])};
  Hsv centre{};
  double fine_count = 0;
  cv::Mat histogram =
      calcCenterColor(hsv, work, mask, fine_lower, kFineExtent, kFineBinFactor, centre, fine_count);
  BELLIS_LOGD("bg color near(2): [%.1f, %.1f, %.1f], maxVal: %d\xef\xbc\x8c color ratio: %f",
              centre[kHue], centre[kSaturation], centre[kValue], static_cast<int>(fine_count),
              backdrop_hue);
  const int pixels = hsv.rows * hsv.cols;

  const cv::Mat range = calcColorRange(histogram, fine_lower, kFineExtent, centre, threshold);
  const float p1 =
      static_cast<float>(std::min(gain * coarse_count / (pixels * kPresentPixelShare), 1.0));
  const float p2 =
      std::clamp((centre[kSaturation] - kGreySaturation) / kGreySaturation, 0.0f, 1.0f);
  const float probability = std::pow(p1 * p2, kProbabilityExponent);
  BELLIS_LOGD("bg color st: [%f, %f, %f], range: [%f, %f, %f] -> [%f, %f, %f], prob: %f",
              centre[kHue], centre[kSaturation], centre[kValue], range.at<float>(0, 0),
              range.at<float>(1, 0), range.at<float>(2, 0), range.at<float>(0, 1),
              range.at<float>(1, 1), range.at<float>(2, 1), probability);

  result.backdrop_hue = centre[kHue] / 255;
  result.backdrop_saturation = centre[kSaturation] / 255;
  result.backdrop_value = centre[kValue] / 255;
  result.hue_low = range.at<float>(0, 0) / 255;
  result.hue_high = range.at<float>(0, 1) / 255;
  result.saturation_low = range.at<float>(1, 0) / 255;
  result.saturation_high = range.at<float>(1, 1) / 255;
  result.value_low = range.at<float>(2, 0) / 255;
  result.value_high = range.at<float>(2, 1) / 255;
  result.background_probability = probability;
}

AlgColorRangeCutout::AlgColorRangeCutout(AlgEngine* engine) : AlgBizBase(engine) {}

AlgColorRangeCutout::~AlgColorRangeCutout() {
  BELLIS_LOGI("~AlgColorRangeCutout destroy");
  StopTaskThread();
  tasks_.Clear();
}

uint8_t AlgColorRangeCutout::GetInputFormat() { return static_cast<uint8_t>(PixelFormat::kRgb8); }

void AlgColorRangeCutout::SetThreshold(float threshold) {
  // The component's range reaches 3, but above 1 the peak sensitivity would turn negative.
  threshold_.store(std::isnan(threshold) ? 0.0f : std::clamp(threshold, 0.0f, 1.0f));
}

void AlgColorRangeCutout::DoRun(const SharedRef<AlgInputData>& input, int /*flag*/) {
  if (!PushTask(input, GetBackdropHue(), GetThreshold())) return;
  if (!RunTask([this] { RunFrontTask(); })) FinishTask(tasks_.Front());
}

bool AlgColorRangeCutout::PushTask(const SharedRef<AlgInputData>& input, float backdrop_hue,
                                   float threshold) {
  if (!input) return false;
  return tasks_.Push(engine_->GetEngine(), input, [&](AlgColorRangeCutoutTask& task) {
    task.backdrop_hue = backdrop_hue;
    task.threshold = threshold;
  });
}

void AlgColorRangeCutout::RunFrontTask() {
  const SharedRef<AlgColorRangeCutoutTask> task = tasks_.Front();
  if (!task) return;
  const SharedRef<ColorRangeCutoutAlgData>& result = task->GetResult();
  bool measured = false;
  if (task->input) {
    try {
      const cv::Mat rgb = WrapRgbFrame(*task->input, 1);
      if (!rgb.empty()) {
        AlgColorRangeCutoutTask::EstimateColorRange(rgb, *result, task->backdrop_hue,
                                                    task->threshold, task->workspace);
        measured = true;
      }
    } catch (const std::exception& e) {
      BELLIS_LOGW("AlgColorRangeCutout::RunFrontTask: %s", e.what());
    }
  }
  if (measured) NotifyFuncs(result);
  FinishTask(task);
}

void AlgColorRangeCutout::NotifyFuncs(const SharedRef<ColorRangeCutoutAlgData>& result) {
  Deliver<AlgColorRangeCutoutFunc>(kFuncColorRangeCutout, result);
}

void AlgColorRangeCutout::FinishTask(const SharedRef<AlgColorRangeCutoutTask>& task) {
  tasks_.Finish(task);
}

}  // namespace bellis::algorithm
