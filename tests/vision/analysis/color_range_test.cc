/*
 * Drives the colour-range cut-out through a real engine with synthetic frames, and calls the
 * histogram helper FindPeakRange directly. The synchronous tests share CutoutRig: its constructor
 * subscribes, which creates the algorithm, and Run feeds one frame and returns what the callback
 * appended to the results. That relies on delivery happening before Process returns, so the test
 * with a task thread builds its own engine and waits on a condition variable instead. Consumers
 * mark a result as in use while they hold it, and that count decides which result a later frame
 * may write into.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <opencv2/imgproc.hpp>
#include <vector>

#include "frames.h"
#include "support/wait.h"
#include "vision/analysis/alg_colorRange_cutout.h"
#include "vision/analysis/analysis_algorithms.h"
#include "vision/framework/alg_engine.h"

namespace bellis::algorithm {
namespace {

using test::Frame;

// Only the address matters: it identifies the owner when subscribing and again in
// UnRegisterFuncByOwner.
int kOwner;

// An engine with the cut-out made by its subscription; `on_result` sees every delivery.
struct CutoutRig {
  explicit CutoutRig(
      std::function<void(const SharedRef<ColorRangeCutoutAlgData>&)> on_result = nullptr) {
    RegisterAnalysisAlgorithms();
    // The callback captures this, so a rig must stay where it was built; a copied or moved rig
    // would still deliver into the old object.
    engine.RegisterFunc(MakeFunc<AlgColorRangeCutoutFunc>(
        nullptr, &kOwner, [this, on_result](const SharedRef<ColorRangeCutoutAlgData>& result) {
          results.push_back(result);
          if (on_result) on_result(result);
        }));
    cutout = engine.GetAlgorithmAs<AlgColorRangeCutout>(kAlgBizColorRangeCutout);
  }
  // Processes one frame; the result delivered for it, or empty.
  SharedRef<ColorRangeCutoutAlgData> Run(const Frame& frame) {
    // Earlier deliveries stay in the list, so only growth proves that this frame produced one; a
    // skipped frame would otherwise return its predecessor's result.
    const size_t before = results.size();
    engine.SetCurrentInput(frame.Input());
    engine.Process(0);
    return results.size() > before ? results.back() : nullptr;
  }

  AlgEngine engine;
  std::shared_ptr<AlgColorRangeCutout> cutout;
  std::vector<SharedRef<ColorRangeCutoutAlgData>> results;
};

// The share of the frame's pixels whose HSV lies inside the result's box (hues compared round
// the circle, on the 0..255 scale of a turn).
double Coverage(const Frame& frame, const ColorRangeCutoutAlgData& r) {
  const cv::Mat rgb(frame.height, frame.width, CV_8UC3, const_cast<uint8_t*>(frame.bytes.data()));
  cv::Mat hsv;
  cv::cvtColor(rgb, hsv, cv::COLOR_RGB2HSV_FULL);
  const auto inside = [](double v, double low, double high) { return v >= low && v <= high; };
  int count = 0;
  for (int y = 0; y < hsv.rows; ++y) {
    for (int x = 0; x < hsv.cols; ++x) {
      const cv::Vec3b p = hsv.at<cv::Vec3b>(y, x);
      // A box may reach past either end of the hue scale, so each hue is also tried one turn up
      // and one turn down. With hue_low -0.05 and hue_high 0.05 the box is -12.75 to 12.75: a
      // pixel at 250 fails as it stands but passes as 250 - 256 = -6.
      const bool hue = inside(p[0], r.hue_low * 255, r.hue_high * 255) ||
                       inside(p[0] + 256.0, r.hue_low * 255, r.hue_high * 255) ||
                       inside(p[0] - 256.0, r.hue_low * 255, r.hue_high * 255);
      if (hue && inside(p[1], r.saturation_low * 255, r.saturation_high * 255) &&
          inside(p[2], r.value_low * 255, r.value_high * 255)) {
        ++count;
      }
    }
  }
  return static_cast<double>(count) / (hsv.rows * hsv.cols);
}

TEST(AlgColorRangeCutout, FindsANoisyBackdropAndNotGrey) {
  const struct {
    const char* name;
    test::Rgb colour;
    float backdrop_hue;
    bool backdrop;
  } cases[] = {
      {"green", {40, 170, 70}, 0.333333f, true},
      {"bright green", {90, 230, 60}, 0.333333f, true},
      // Near hue 0 the search window starts below 0 and wraps.
      {"red", {200, 40, 45}, 0.0f, true},
      {"grey", {128, 128, 128}, 0.333333f, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CutoutRig rig;
    ASSERT_NE(rig.cutout, nullptr);
    rig.cutout->SetBackdropHue(c.backdrop_hue);
    rig.cutout->SetThreshold(0.5f);
    const Frame frame = test::Noisy(640, 480, c.colour, 3.0, 7);
    const auto result = rig.Run(frame);
    ASSERT_TRUE(result);
    if (c.backdrop) {
      EXPECT_GT(result->background_probability, 0.9f);
      EXPECT_GE(Coverage(frame, *result), 0.9);
      EXPECT_LE(result->saturation_high, 1.0f);
      EXPECT_LE(result->saturation_low, result->saturation_high);
      EXPECT_LE(result->value_low, result->value_high);
    } else {
      EXPECT_EQ(result->background_probability, 0.0f);
    }
    // Coverage accepts a box written on either side of 0, so the sign of the lower end needs its
    // own check.
    if (c.backdrop_hue == 0.0f) {
      EXPECT_LT(result->hue_low, 0.0f);
    }
  }
}

TEST(AlgColorRangeCutout, AHigherThresholdWidensTheRangesAndIsClampedToOne) {
  const Frame frame = test::Noisy(320, 240, {40, 170, 70}, 6.0, 3);
  float widths[2];
  for (int i = 0; i < 2; ++i) {
    CutoutRig rig;
    rig.cutout->SetThreshold(i == 0 ? 0.0f : 1.0f);
    const auto result = rig.Run(frame);
    ASSERT_TRUE(result);
    // The three spans are summed, so the test asks for a wider box overall and not for growth in
    // each channel.
    widths[i] = (result->hue_high - result->hue_low) +
                (result->saturation_high - result->saturation_low) +
                (result->value_high - result->value_low);
  }
  EXPECT_GT(widths[1], widths[0]);

  CutoutRig rig;
  rig.cutout->SetThreshold(3.0f);  // The component's range reaches 3.
  EXPECT_EQ(rig.cutout->GetThreshold(), 1.0f);
  rig.cutout->SetThreshold(-1.0f);
  EXPECT_EQ(rig.cutout->GetThreshold(), 0.0f);
}

TEST(AlgColorRangeCutout, AHeldResultIsNeverOverwritten) {
  // Like the component: hold the latest result, let go of the one before.
  SharedRef<ColorRangeCutoutAlgData> held;
  CutoutRig rig([&](const SharedRef<ColorRangeCutoutAlgData>& result) {
    // The old result is let go before the new one is taken, but only once the new one is
    // delivered. While a frame is being analysed the previous result is therefore still in use,
    // which forces a second task.
    if (held) held->DecInUseCount();
    result->IncInUseCount();
    held = result;
  });
  const Frame green = test::Noisy(64, 48, {40, 170, 70}, 3.0, 1);
  const Frame grey = test::Uniform(64, 48, {128, 128, 128});
  const auto first = rig.Run(green);
  ASSERT_TRUE(first);
  // Copied by value, because comparing the object with itself later could not reveal an overwrite.
  const float kept = first->background_probability;
  const auto second = rig.Run(grey);
  ASSERT_TRUE(second);
  EXPECT_NE(first.get(), second.get());
  EXPECT_EQ(first->background_probability, kept);
  // The grey delivery released the first result, so this frame may reuse it. The references still
  // kept in first and in the rig's list do not prevent that; only the in-use count does.
  EXPECT_EQ(rig.Run(green).get(), first.get());  // Two tasks alternate.
  EXPECT_EQ(rig.Run(grey).get(), second.get());
  EXPECT_EQ(rig.cutout->GetTaskCount(), 2u);
  EXPECT_EQ(second->GetInUseCount(), 1);  // Only the consumer holds it now.

  // Released with the last subscription; the result the consumer holds stays its own.
  rig.cutout.reset();
  rig.engine.UnRegisterFuncByOwner(&kOwner);
  EXPECT_EQ(rig.engine.GetAlgorithm(kAlgBizColorRangeCutout), nullptr);
  EXPECT_EQ(held.get(), second.get());
  EXPECT_EQ(held->GetInUseCount(), 1);
}

TEST(AlgColorRangeCutout, ConvertsOtherFormatsOnceAndSkipsWhatItCannotRead) {
  const Frame rgb = test::Noisy(64, 48, {40, 170, 70}, 3.0, 5);
  CutoutRig rig;
  const auto from_rgb = rig.Run(rgb);
  ASSERT_TRUE(from_rgb);
  // Saved as plain numbers, since nobody marks this result as in use and the next frame may be
  // written into the same object.
  const float probability = from_rgb->background_probability;
  const float hue_low = from_rgb->hue_low;
  const auto from_bgra = rig.Run(test::ToBgra(rgb));
  ASSERT_TRUE(from_bgra);
  EXPECT_EQ(from_bgra->background_probability, probability);
  EXPECT_EQ(from_bgra->hue_low, hue_low);

  // One byte a pixel cannot be read as colour; a pending task must not be left behind.
  Frame grey{64, 48, 5, std::vector<uint8_t>(64 * 48, 128)};
  EXPECT_FALSE(rig.Run(grey));
  Frame empty{0, 0, 4, {}};
  EXPECT_FALSE(rig.Run(empty));
  // Comes back empty if either refused frame left its task pending.
  EXPECT_TRUE(rig.Run(rgb));
}

TEST(AlgColorRangeCutout, OnItsOwnThreadFramesPassWhileOneIsPending) {
  // What the task thread touches is made before the engine, which joins that thread.
  const Frame frame = test::Noisy(320, 240, {40, 170, 70}, 3.0, 2);
  std::mutex mutex;
  std::condition_variable delivered;
  SharedRef<ColorRangeCutoutAlgData> held;
  int count = 0;
  AlgEngine engine;
  // Set before the subscription, which is what creates the algorithm.
  engine.SetAsync(kAlgBizColorRangeCutout, true);
  ASSERT_TRUE(engine.RegisterFunc(MakeFunc<AlgColorRangeCutoutFunc>(
      nullptr, &kOwner, [&](const SharedRef<ColorRangeCutoutAlgData>& result) {
        // Runs on the task thread, so the held result and the count are touched only under the
        // mutex.
        std::lock_guard lock(mutex);
        if (held) held->DecInUseCount();
        result->IncInUseCount();
        held = result;
        ++count;
        delivered.notify_all();
      })));
  const auto cutout = engine.GetAlgorithmAs<AlgColorRangeCutout>(kAlgBizColorRangeCutout);
  // Frames keep coming until each round's result is in; most of them find a task pending.
  for (int round = 0; round < 3; ++round) {
    int before;
    {
      std::lock_guard lock(mutex);
      before = count;
    }
    const auto arrived = [&] {
      // Each poll submits a frame and then waits up to a millisecond. The mutex is taken only
      // after Process returns, because the callback needs it too.
      engine.SetCurrentInput(frame.Input());
      engine.Process(0);
      std::unique_lock lock(mutex);
      return delivered.wait_for(lock, std::chrono::milliseconds(1), [&] { return count > before; });
    };
    ASSERT_TRUE(nexo::test::WaitUntil(arrived));
  }
  // One task for the result being held and one for the frame being analysed are enough, however
  // many frames arrive.
  EXPECT_LE(cutout->GetTaskCount(), 2u);
  // A late delivery may still replace the held result. Being declared after the engine, this lock
  // is released before the engine's destructor joins the thread, so a callback waiting for the
  // mutex can finish.
  std::lock_guard lock(mutex);
  EXPECT_GT(held->background_probability, 0.9f);
}

TEST(FindPeakRange, StopsWhereThePeakFallsAway) {
  // The expected values are the low, high and peak bins, ends included. In "narrow" the 100 lies
  // in bin 3 with a 10 on each side, giving 2 to 4. Where all bins are equal nothing falls away,
  // so the range is 0 to 15 and the first bin counts as the peak.
  const struct {
    const char* name;
    std::vector<float> bins;
    PeakRange expected;
  } cases[] = {
      {"narrow", {0, 0, 10, 100, 10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {2, 4, 3}},
      {"empty", std::vector<float>(16, 0.0f), {0, 15, 0}},
      {"at the border", {100, 50, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {0, 1, 0}},
      {"flat", std::vector<float>(16, 5.0f), {0, 15, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Views the vector's floats in place, so each case must list 16 bins.
    const cv::Mat histogram(1, 16, CV_32F, const_cast<float*>(c.bins.data()));
    const PeakRange range = FindPeakRange(histogram, 16, 1.0f);
    EXPECT_EQ(range.low, c.expected.low);
    EXPECT_EQ(range.high, c.expected.high);
    EXPECT_EQ(range.peak, c.expected.peak);
  }
}

}  // namespace
}  // namespace bellis::algorithm
