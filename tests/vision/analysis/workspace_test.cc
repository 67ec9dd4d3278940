// The analyses keep their pictures from one frame to the next. Frames of changing sizes through
// one workspace must measure exactly as each frame does alone, and the frames themselves must come
// out untouched (a frame small enough is read where it lies, never kept as a buffer to write).

#include <gtest/gtest.h>

#include <cstring>
#include <opencv2/core.hpp>
#include <vector>

#include "frames.h"
#include "vision/analysis/alg_autofilter.h"
#include "vision/analysis/alg_colorRange_cutout.h"
#include "vision/analysis/alg_green_screen.h"

namespace bellis::algorithm {
namespace {

using test::Frame;

cv::Mat Wrap(const Frame& frame) {
  return cv::Mat(frame.height, frame.width, CV_8UC3, const_cast<uint8_t*>(frame.bytes.data()));
}

// Larger and smaller than the working sizes, odd sides, a backdrop and none, in an order that
// shrinks and grows the kept pictures.
std::vector<Frame> Sequence() {
  std::vector<Frame> frames;
  frames.push_back(test::Noisy(1280, 720, {60, 80, 210}, 9, 1));
  // Read where it lies, then one that scales down to just its size.
  frames.push_back(test::Noisy(320, 240, {40, 170, 70}, 10, 2));
  frames.push_back(test::Noisy(640, 480, {40, 170, 70}, 12, 3));
  frames.push_back(test::Halves(333, 241, {200, 150, 120}, {30, 200, 60}));
  frames.push_back(test::Noisy(120, 320, {170, 120, 100}, 15, 4));
  frames.push_back(test::Noisy(640, 480, {90, 230, 60}, 6, 5));
  return frames;
}

void ExpectSameRange(const ColorRangeCutoutAlgData& a, const ColorRangeCutoutAlgData& b) {
  EXPECT_EQ(a.backdrop_hue, b.backdrop_hue);
  EXPECT_EQ(a.backdrop_saturation, b.backdrop_saturation);
  EXPECT_EQ(a.backdrop_value, b.backdrop_value);
  EXPECT_EQ(a.hue_low, b.hue_low);
  EXPECT_EQ(a.hue_high, b.hue_high);
  EXPECT_EQ(a.saturation_low, b.saturation_low);
  EXPECT_EQ(a.saturation_high, b.saturation_high);
  EXPECT_EQ(a.value_low, b.value_low);
  EXPECT_EQ(a.value_high, b.value_high);
  EXPECT_EQ(a.background_probability, b.background_probability);
}

TEST(AnalysisWorkspace, KeptPicturesMeasureAsFreshOnesAndLeaveTheFramesAlone) {
  const std::vector<Frame> frames = Sequence();
  std::vector<std::vector<uint8_t>> originals;
  for (const Frame& frame : frames) originals.push_back(frame.bytes);

  ColorRangeWorkspace range_workspace;
  GreenScreenWorkspace screen_workspace;
  AlgAutofilterTask kept_task;
  cv::Mat lookup(AlgAutofilter::kLookupSide, AlgAutofilter::kLookupSide, CV_8UC1);
  for (int y = 0; y < lookup.rows; ++y) {
    for (int x = 0; x < lookup.cols; ++x) lookup.at<uint8_t>(y, x) = (y * 7 + x * 13) % 256;
  }
  for (size_t round = 0; round < 2; ++round) {
    for (size_t i = 0; i < frames.size(); ++i) {
      SCOPED_TRACE(testing::Message() << "frame " << i << ", round " << round);
      const cv::Mat rgb = Wrap(frames[i]);
      const bool blue = (i + round) % 2 == 1;

      ColorRangeCutoutAlgData kept;
      ColorRangeCutoutAlgData fresh;
      AlgColorRangeCutoutTask::EstimateColorRange(rgb, kept, 0.333333f, 0.5f, range_workspace);
      AlgColorRangeCutoutTask::EstimateColorRange(rgb, fresh, 0.333333f, 0.5f);
      ExpectSameRange(kept, fresh);

      EXPECT_EQ(AlgGreenScreenTask::EstimateScreenGain(rgb, blue, 35.0f, screen_workspace),
                AlgGreenScreenTask::EstimateScreenGain(rgb, blue, 35.0f));

      // With the lookup, without it, and in the dark, where every pixel weighs.
      const int variant = static_cast<int>((i + round) % 3);
      AlgAutofilterTask fresh_task;
      for (AlgAutofilterTask* task : {&kept_task, &fresh_task}) {
        task->skin_lookup = variant == 1 ? cv::Mat() : lookup;
        task->exif_present = variant == 2 ? 1 : 0;
        task->brightness_value = variant == 2 ? -2.0f : 0.5f;
        rgb.copyTo(task->frame);
        task->Analyze();
      }
      const AutoImageFeatures& a = kept_task.features;
      const AutoImageFeatures& b = fresh_task.features;
      EXPECT_EQ(a.color_cast, b.color_cast);
      EXPECT_EQ(a.mean_l, b.mean_l);
      EXPECT_EQ(a.mean_a, b.mean_a);
      EXPECT_EQ(a.mean_b, b.mean_b);
      EXPECT_EQ(a.lightness_deviation, b.lightness_deviation);
      EXPECT_EQ(a.contrast, b.contrast);
    }
  }
  for (size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].bytes, originals[i]) << "frame " << i << " was written";
  }
}

}  // namespace
}  // namespace bellis::algorithm
