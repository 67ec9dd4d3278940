// The auto filter's image analysis: about every three seconds (every 90th processed frame) it
// measures how the skin of the frame looks in CIE L*a*b* (skin-weighted means, lightness spread,
// colour cast against a reference skin tone and local contrast) and hands the measures, with the
// camera's exposure values, to the automatic-filter and buffing components. The beauty media
// engine switches it on and off and keeps here a backup of the manual beauty settings that
// automatic filtering overrides.
//
// Kept alive and asynchronous: DoRun copies the frame on the frame thread, the analysis and the
// callbacks run on the algorithm's task thread. One analysis is in flight at a time.

#pragma once

#include <atomic>
#include <cstdint>
#include <opencv2/core.hpp>
#include <string>

#include "effects/base/ref.h"
#include "vision/framework/alg_biz_base.h"

namespace bellis::algorithm {

struct AutoImageFeatures {
  float reference_l = 70.0f;
  float reference_a = 14.1f;
  float reference_b = 9.8f;
  // Distance of the mean (a, b) from the reference (a, b) over the mean spread of a and b.
  float color_cast = 0;
  float mean_a = 0;  // About -128..127.
  float mean_b = 0;
  float mean_l = 0;  // 0..100.
  float lightness_deviation = 0;
  float contrast = 0;  // Mean gradient magnitude of L, / 100.
  uint32_t exif_present = 0;
  int32_t iso = 0;
  float brightness_value = 0;
};

// The manual settings that automatic filtering overrides.
struct AutoFilterBeautySettings {
  bool valid = false;
  bool skin_whiting_enabled = false;  // Beauty type 4.
  bool skin_buffing_enabled = false;  // Beauty type 0.
  float skin_whiting = 0;             // Beauty parameter 3.
  float skin_red = 0;                 // 14.
  float skin_buffing = 0;             // 1.
  float skin_sharpen = 0;             // 2.
};

// The data of one analysis. Written by DoRun only while no analysis is in flight.
class AlgAutofilterTask : public Ref {
 public:
  // Measures `frame` (8-bit R, G, B) with the skin lookup into `features`.
  void Analyze();

  cv::Mat skin_lookup;  // 512 x 512 bytes, or empty.
  uint32_t exif_present = 0;
  int32_t iso = 0;
  float brightness_value = 0;
  // Kept from one analysis to the next, like the pictures below, so that its copy allocates
  // nothing while the frame size stays.
  cv::Mat frame;
  AutoImageFeatures features;

 private:
  // The pictures of the analysis, sized again when the frame size changes.
  struct Workspace {
    cv::Mat small;
    cv::Mat mask;
    cv::Mat lab;
    cv::Mat lab_float;
    cv::Mat lab_smooth;
    cv::Mat planes[3];
    cv::Mat product;
    cv::Mat centred;
    cv::Mat gx;
    cv::Mat gy;
    cv::Mat gradient;
  };
  // The sum of `values` times the skin weights.
  double WeightedSum(const cv::Mat& values);
  // The weighted mean gradient magnitude of the lightness.
  double Contrast(double weight);

  Workspace work_;
};

class AlgAutofilter : public AlgBizBase {
 public:
  static constexpr const char* kSkinLookupPath = "bellis_res/lookups/skin_prob.png";
  static constexpr int kLookupSide = 512;
  static constexpr int kFramePeriod = 90;

  explicit AlgAutofilter(AlgEngine* engine);
  // Stops the task thread before the frame and lookup go.
  ~AlgAutofilter() override;

  // Loads the skin lookup; true even without it.
  bool Init() override;
  bool IsNeedRun() override;
  uint8_t GetInputFormat() override;
  // The analysis reads the frame's pixels.
  bool IsNeedImageData() override { return true; }
  bool IsSupportFuncType(AlgFuncType type) override { return (type & kFuncAutoFilter) == type; }
  int GetBizType() override { return kAlgBizAutoFilter; }
  void DoRun(const SharedRef<AlgInputData>& input, int flag) override;

  // Automatic filtering on or off (this hides the base's IsEnabled, which tells whether Init
  // ran). A change analyses the next processed frame. Any thread.
  void SetEnabled(bool enabled);
  bool IsEnabled();

  void SaveBeautySettings(const AutoFilterBeautySettings& settings);
  // The stored settings with their valid flag; clears the flag.
  AutoFilterBeautySettings TakeBeautySettings();

  bool HasSkinLookup() const { return !skin_lookup_.empty(); }

 private:
  void Analyze();

  std::atomic<bool> busy_{false};
  AlgAutofilterTask task_;
  cv::Mat skin_lookup_;
  int32_t frame_counter_ = -1;
  bool auto_enabled_ = false;
  AutoFilterBeautySettings backup_;
};

}  // namespace bellis::algorithm
