// The two staggered windows that hold a layer to its maximum bitrate, against the arithmetic of
// their rules.

#include "h264/encoder/rate_control/frame_skipping.h"

#include <gtest/gtest.h>

#include <memory>

namespace h264 {
namespace {

// A five-second window at this rate holds 500'000 bits, which is 100 pictures of kPictureBits.
constexpr int kMaxBitrate = 100'000;
constexpr int kPictureBits = 5'000;  // At the maximum bitrate, and as the recent pictures went.

std::unique_ptr<SZuziEncoderContext> OneLayerContext() {
  SZuziSvcCodingParam param;
  param.bEnableFrameSkip = true;
  param.sSpatialLayers[0].iMaxSpatialBitrate = kMaxBitrate;
  auto ctx = std::make_unique<SZuziEncoderContext>(nullptr, param, 0);
  ctx->sLayerOrder.push_back({.iDependencyId = 0});
  SLayerRateControl& rc = ctx->pZuziSvcRc[0];
  // The three picture sizes are equal, so the expected results don't depend on which of them a
  // rule reads.
  rc.iMeanFrameBits = rc.iMeanFrameBitsAtMax = rc.iSmoothedFrameBits = kPictureBits;
  rc.iBufferSizeSkip = kMaxBitrate / 2;
  return ctx;
}

TEST(MaxBitrateWindows, RestartEveryFiveSecondsHalfAPeriodApart) {
  const auto ctx = OneLayerContext();
  SLayerRateControl& rc = ctx->pZuziSvcRc[0];
  rc.iWindowExcessA = rc.iWindowExcessB = rc.iBufferFullnessSkip = 7;
  // The first call clears both excesses and the fullness. Window B is then placed as though it had
  // begun 2500 ms earlier, at -1500, so it completes its five seconds at 3500 and window A at
  // 6000.
  RcAdvanceMaxBitrateWindows(*ctx, 1000);
  EXPECT_EQ(rc.iWindowExcessA, 0);
  EXPECT_EQ(rc.iWindowExcessB, 0);
  EXPECT_EQ(rc.iBufferFullnessSkip, 0);

  const struct {
    int64_t timestamp;
    int64_t elapsed_a, elapsed_b;
    bool a_restarts, b_restarts;
  } steps[] = {
      {2000, 1000, 3500, false, false}, {3500, 2500, 0, false, true},
      {4000, 3000, 500, false, false},  {6000, 0, 2500, true, false},
      {8000, 2000, 4500, false, false}, {8500, 2500, 0, false, true},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.timestamp);
    // Excesses and flags are set anew for each step, so a restart shows in its own step: the
    // excess drops to 0 and, having been positive, leaves the overflow flag set. Without a restart
    // neither changes.
    rc.iWindowExcessA = 300;
    rc.iWindowExcessB = 200;
    rc.bWindowAOverflowed = rc.bWindowBOverflowed = false;
    RcAdvanceMaxBitrateWindows(*ctx, step.timestamp);
    EXPECT_EQ(ctx->sWindowClock.iElapsedA, step.elapsed_a);
    EXPECT_EQ(ctx->sWindowClock.iElapsedB, step.elapsed_b);
    EXPECT_EQ(rc.iWindowExcessA, step.a_restarts ? 0 : 300);
    EXPECT_EQ(rc.bWindowAOverflowed, step.a_restarts);
    EXPECT_EQ(rc.iWindowExcessB, step.b_restarts ? 0 : 200);
    EXPECT_EQ(rc.bWindowBOverflowed, step.b_restarts);
  }
}

// At 2600 ms into a window 240'000 bits are left of its five seconds at the maximum bitrate.
TEST(MaxBitrateWindows, SkipOnlyInTheSecondHalfOfAWindow) {
  // One picture is counted on top of the excess: 236'000 + 5'000 exceeds 240'000, while 235'000 +
  // 5'000 equals it and passes. Once the other window has overflowed, two pictures count, so
  // 232'000 + 10'000 is too much, and 30 skips in a row no longer prevent another. Window B has a
  // say only after an overflowed A.
  const struct {
    const char* name;
    int64_t elapsed_a, elapsed_b;
    int64_t excess_a, excess_b;
    bool a_overflowed, b_overflowed;
    int continual_skips;
    bool skip;
  } cases[] = {
      {"A, first half", 2500, 0, 250'000, 0, false, false, 0, false},
      {"A, over", 2600, 0, 236'000, 0, false, false, 0, true},
      {"A, just within", 2600, 0, 235'000, 0, false, false, 0, false},
      {"A, as many skips as half its excess", 2600, 0, 236'000, 0, false, false, 24, true},
      {"A, more skips", 2600, 0, 236'000, 0, false, false, 25, false},
      {"A after an overflowed B, one picture more", 2600, 0, 232'000, 0, false, true, 30, true},
      {"A after a B within, one picture more", 2600, 0, 232'000, 0, false, false, 0, false},
      {"B after an overflowed A, first half", 0, 2500, 0, 240'000, true, false, 0, false},
      {"B after an overflowed A", 0, 2600, 0, 232'000, true, false, 30, true},
      {"B after an A within", 0, 2600, 0, 240'000, false, false, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto ctx = OneLayerContext();
    ctx->sWindowClock = {
        .bRcWindowStarted = true, .iElapsedA = c.elapsed_a, .iElapsedB = c.elapsed_b};
    SLayerRateControl& rc = ctx->pZuziSvcRc[0];
    rc.iWindowExcessA = c.excess_a;
    rc.iWindowExcessB = c.excess_b;
    rc.bWindowAOverflowed = c.a_overflowed;
    rc.bWindowBOverflowed = c.b_overflowed;
    // For an excess of 236'000 and one picture more, 241'000 bits make 48 pictures. Half of them,
    // 24, is the longest run of skips that still permits another.
    rc.iContinualSkipFrames = c.continual_skips;
    RcJudgeMaxBitrateSkip(*ctx, 0);
    EXPECT_EQ(rc.bSkipFlag, c.skip);
  }
}

}  // namespace
}  // namespace h264
