/*
 * Checks the price of a picture size in bits per frame, the choice of a size for a bitrate, and
 * the proxy that turns steps up and down into pixels and frame rate. The price links them: a
 * bitrate divided by it gives the frame rate a size can have. The proxy tests alter config_ and
 * resolutions_ after the proxy is built and expect it to follow.
 */
#include <utility>

#include "realtime/qos/control/adaptive_resolution_framerate.h"
#include "realtime/qos/control/control_fixture.h"
#include "realtime/qos/control/video_source_proxy.h"

namespace rtqos {
namespace {

using Resolutions = AdaptiveResolutionAndFramerate;
using Step = VideoSourceProxy::Step;
using ResolutionTest = ControlTest;

TEST_F(ResolutionTest, PricesAFrameByItsSize) {
  // A setting of 3 halves the price in the middle of the range, 28,506 to 14,253, but not for the
  // two smallest sizes nor above 2,764,800 pixels. The ladder goes in steps, so 400,000 pixels
  // cost a round 15,000 there.
  const struct {
    int32_t pixels;
    uint32_t bits, halved_bits, ladder_bits;
  } cases[] = {
      {20'480, 2'000, 2'000, 1'000},        {30'000, 2'000, 2'000, 5'000},
      {307'200, 22'000, 11'000, 11'000},    {400'000, 28'506, 14'253, 15'000},
      {2'764'800, 100'000, 50'000, 50'000}, {3'000'000, 100'000, 100'000, 50'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pixels);
    Gray().enable_video_birate_perframe_ratio = 0;
    EXPECT_EQ(Resolutions::ResolutionToBitratePerFrame(c.pixels), c.bits);
    Gray().enable_video_birate_perframe_ratio = 3;
    EXPECT_EQ(Resolutions::ResolutionToBitratePerFrame(c.pixels), c.halved_bits);
    EXPECT_EQ(Resolutions::LadderBitratePerFrame(c.pixels), c.ladder_bits);
  }
}

TEST_F(ResolutionTest, FindsTheSizeThatABitrateCarries) {
  Resolutions resolutions;
  EXPECT_EQ(resolutions.ResolutionForBitrate(10'000), 20'480);
  EXPECT_EQ(resolutions.ResolutionForBitrate(300'000), 281'134);
  // Bitrates beyond the range end at the largest size, as 10,000 ends at the smallest.
  EXPECT_EQ(resolutions.ResolutionForBitrate(UINT32_MAX), Resolutions::kMaxPixels);

  resolutions.SetLowestResolution(76'800);
  EXPECT_EQ(resolutions.ResolutionForBitrate(10'000), 76'800);
  resolutions.SetFrameRatio(0.5f);
  // Half the frames need half the bitrate, so 150,000 buys what 300,000 bought above. A ratio over
  // one buys no less than one does.
  EXPECT_EQ(resolutions.ResolutionForBitrate(150'000), 281'134);
  resolutions.SetFrameRatio(1.5f);
  EXPECT_EQ(resolutions.ResolutionForBitrate(300'000), 281'134);
}

TEST_F(ResolutionTest, StepsDownAtOnceAndUpOnlyAfterFourSeconds) {
  const Resolutions resolutions;
  Resolutions::Position position{.pixels = 400'000};
  EXPECT_EQ(resolutions.DownResolution(300'000, 10'000, position), std::nullopt);
  // This step down leaves its time in position, and the wait for a step up counts from there:
  // 14,000 is still too soon, 14,001 is not.
  EXPECT_EQ(resolutions.DownResolution(220'000, 10'000, position), 307'200);

  EXPECT_EQ(resolutions.UpResolution(750'000, 14'000, position), std::nullopt);
  EXPECT_EQ(resolutions.UpResolutionByLadder(750'000, 14'000, position), std::nullopt);
  // The wait is over, but the bitrate is too low for a larger picture.
  EXPECT_EQ(resolutions.UpResolution(300'000, 14'001, position), std::nullopt);
  EXPECT_EQ(resolutions.UpResolution(750'000, 14'001, position), 691'200);
  // The ladder asks about half the price at these sizes, so the same bitrate reaches much further.
  EXPECT_EQ(resolutions.UpResolutionByLadder(750'000, 14'001, position), 2'337'280);
}

class VideoSourceProxyTest : public ControlTest {
 protected:
  using Target = std::pair<int32_t, int32_t>;  // Pixels and frame rate.

  VideoSourceProxyTest() { Restart(); }

  void Restart() {
    // Reset comes first, so that the full size set after it is the one that stays.
    proxy_.Reset();
    proxy_.SetLastResolution(config_.max_pix());
  }

  Target Take(Step step, uint32_t bitrate_bps) {
    proxy_.AdaptResolutionAndFramerate(step, bitrate_bps);
    return {proxy_.TargetPixels(), proxy_.TargetFramerate()};
  }

  EncoderConfig config_{.max_fps = 30, .max_w = 1280, .max_h = 720};
  Resolutions resolutions_;
  VideoSourceProxy proxy_{config_, resolutions_};
};

TEST_F(VideoSourceProxyTest, FollowsTheBitrateFreelyUntilItsFirstStepDown) {
  // A frame of 307,200 pixels costs 22,000 bits, and 330,000 / 22,000 = 15 frames a second.
  EXPECT_EQ(Take(Step::kUpForBandwidth, 330'000), Target(307'200, 15));
  EXPECT_EQ(Take(Step::kUpForBandwidth, 5'000'000), Target(921'600, 30));

  // At the same price 220,000 pays for 10 frames. From here on a larger size has to wait.
  EXPECT_EQ(Take(Step::kDown, 220'000), Target(307'200, 10));
  EXPECT_EQ(Take(Step::kUpForBandwidth, 750'000), Target(307'200, 30)) << "frame rate first";
  clock_.AdvanceMs(4'001);
  // With the wait over the size grows, and the frame rate falls to pay for it: 750,000 / 15 leaves
  // 50,000 bits a frame.
  EXPECT_EQ(Take(Step::kUpForBandwidth, 750'000), Target(691'200, 15));
  EXPECT_EQ(Take(Step::kUpForQuality, 750'000), Target(921'600, 23));
}

TEST_F(VideoSourceProxyTest, SomeStreamsGiveUpOnlyFrameRate) {
  Gray().video_quality_mode = kKeepResolution;
  // The size stays at 1280x720 however little there is, and the frame rate stops at its floor of
  // 5; the small stream below stops at 7.
  EXPECT_EQ(Take(Step::kDown, 100'000), Target(921'600, 5));

  Gray().video_quality_mode = kBalanced;
  config_.stream_kind = StreamType::kSmall;
  Restart();
  EXPECT_EQ(Take(Step::kDown, 100'000), Target(921'600, 7));
}

TEST_F(VideoSourceProxyTest, OnlyTheSmallestPictureRunsBelowSevenFramesASecond) {
  resolutions_.SetLowestResolution(76'800);
  EXPECT_EQ(Take(Step::kDown, 12'000), Target(76'800, 5));
  // With both switches off even the smallest picture keeps the ordinary floor of 7.
  Gray().enable_video_320_240_low_resolution = Gray().enable_video_min_resolution = 0;
  EXPECT_EQ(Take(Step::kDown, 12'000), Target(76'800, 7));
}

}  // namespace
}  // namespace rtqos
