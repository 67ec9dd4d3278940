#include "inference/segmentation/mask_smoother.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

#include "support/log_capture.h"

namespace air {
namespace {

TEST(MaskSmoother, PassesTheFirstStepAndHoldsAConstant) {
  MaskSmoother smoother(3, 3.0f, 1.0f, 2.0f, 1.0f);
  std::vector<float> values = {0.25f, 0.5f, 1.0f};
  const std::vector<float> first = values;
  smoother.Step(values.data());
  EXPECT_EQ(values, first);
  for (int i = 0; i < 5; ++i) {
    smoother.Step(values.data());
    EXPECT_EQ(values, first);
  }
  smoother.Reset();
  std::vector<float> other = {0.75f, 0.0f, 0.5f};
  const std::vector<float> passed = other;
  smoother.Step(other.data());
  EXPECT_EQ(other, passed);
}

// A jump from 0 to 1 at 3 steps a second: speed 3, filtered to about 2.03, a cutoff of about
// 5.06 and an output of about 0.91; the same after the reset that the runtime makes at once.
TEST(MaskSmoother, FollowsAJumpAsTheFilterPrescribes) {
  for (bool reset_first : {false, true}) {
    SCOPED_TRACE(reset_first);
    MaskSmoother smoother(1, 3.0f, 1.0f, 2.0f, 1.0f);
    if (reset_first) smoother.Reset();
    float value = 0;
    smoother.Step(&value);
    value = 1;
    smoother.Step(&value);
    const float a1 = smoother.SmoothingFactor(1.0f);
    EXPECT_NEAR(a1, 0.6768f, 1e-4);
    const float speed = 3.0f * a1;
    EXPECT_NEAR(speed, 2.03f, 0.005);
    EXPECT_NEAR(value, smoother.SmoothingFactor(speed * 2.0f + 1.0f), 1e-6);
    EXPECT_NEAR(value, 0.91f, 0.005);
  }
}

TEST(MaskSmoother, WarnsOfBadParametersAndIsMadeAllTheSame) {
  const nexo::test::LogCapture log(rtc::LS_WARNING);
  MaskSmoother smoother(0, 0.0f, 1.0f, 2.0f, 1.0f);
  EXPECT_EQ(log.Said("Segmentation"), "num should be > 0\nfreq should be > 0\n");
  smoother.Step(nullptr);  // nothing to filter
}

}  // namespace
}  // namespace air
