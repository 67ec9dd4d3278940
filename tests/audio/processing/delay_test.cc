/*
 * Checks how the delay between a far-end signal and its echo is found and then used to line the
 * two up. Speech goes in as the far end and a delayed copy as the near end, in frames of 160
 * samples at 16 kHz. The fixture counts the frames of each side separately, so that a test can let
 * one side run ahead.
 */
#include <gmock/gmock.h>

#include "audio/processing/delay/ec_align.h"
#include "audio/processing/signals.h"

namespace corvyn_apm {
namespace {

using namespace nexo::test;

PcmView Frame(const Pcm& samples, size_t index) {
  return std::span(samples).subspan(160 * index, 160);
}

Pcm Delayed(const Pcm& samples, size_t ms) {
  // At 16 kHz a millisecond is 16 samples, so 300 ms puts 4800 zeros in front.
  Pcm delayed(16 * ms);
  delayed.insert(delayed.end(), samples.begin(), samples.end());
  return delayed;
}

TEST(FingerprintExtractor, HasItsBandsAndWarmsUpForThreeHops) {
  FingerprintExtractor extractor(FingerprintMode::k46Ms, 5535);
  EXPECT_THAT(extractor.edge_bins(),
              testing::ElementsAreArray({14,  15,  17,  18,  20,  22,  24,  26,  28,  31, 33, 37,
                                         40,  44,  48,  52,  57,  62,  68,  74,  81,  88, 96, 105,
                                         115, 126, 137, 150, 164, 179, 195, 213, 233, 254}));
  // The 319 samples hold four hops of 64 and 63 left over. Each hop gives a level, but the first
  // word comes with the fourth. One more sample then completes the fifth hop.
  const Fingerprints first = extractor.Process(Pcm(4 * 64 + 63));
  EXPECT_EQ(first.level_count, 4u);
  EXPECT_EQ(first.word_count, 1u);
  EXPECT_EQ(first.words[0], 0u);
  EXPECT_EQ(extractor.Process(Pcm(1)).word_count, 1u);
}

TEST(ECDelay, FindsEchoesAcrossItsRangeAndNoneOfASilentFarEnd) {
  const Pcm speech = Speech(-6, 5);
  const auto estimate = [](const Pcm& far, const Pcm& near) {
    ECDelay estimator;
    std::optional<float> delay;
    for (size_t i = 0; i < far.size() / 160; ++i) {
      Int16Band dithered;
      estimator.ProcessFar(estimator.Dither(Frame(far, i), dithered));
      estimator.ProcessNear(Frame(near, i));
      delay = estimator.UpdateSmoothedDelay();
    }
    return delay;
  };
  for (const int delay_ms : {0, 90, 450, 950}) {
    // A missing estimate becomes -100, which is outside the tolerance even for a delay of 0.
    EXPECT_NEAR(estimate(speech, RoomEcho(speech, delay_ms)).value_or(-100), delay_ms, 12);
  }
  EXPECT_FALSE(estimate(Pcm(speech.size()), speech));
}

class AlignTest : public testing::Test {
 protected:
  AlignTest() {
    aligner_.Configure({.marginms = 30});
    aligner_.Reset();
  }

  void Far() { aligner_.ProcessFar(Frame(far_, far_frames_++)); }
  float Near(const Pcm& near) {
    return aligner_.ProcessNear(Frame(near, near_frames_++), aligned_);
  }
  void Run(const Pcm& near, int frames) {
    for (int i = 0; i < frames; ++i) {
      Far();
      Near(near);
    }
  }
  // By how much the last aligned frame came before its echo.
  double LeadMs(const Pcm& near) const {
    // The near end is an exact copy of the far end, so the aligned samples can be found in it. If
    // frame 100 starts at 15840 and the match at 16320, the lead is 480 / 16 = 30 ms.
    const auto echo = std::ranges::search(near, aligned_).begin() - near.begin();
    return (static_cast<double>(echo) - 160 * static_cast<double>(near_frames_ - 1)) / 16;
  }

  const Pcm far_ = Speech(-6, 8);
  ECAlign aligner_;
  Pcm aligned_ = Pcm(160);
  size_t far_frames_ = 0;
  size_t near_frames_ = 0;
};

TEST_F(AlignTest, LeadsTheEchoByTheMarginAndFollowsAChange) {
  for (const size_t delay_ms : {300, 120}) {
    const Pcm near = Delayed(far_, delay_ms);
    // Both rounds use one aligner and running frame counters, so the second is a change of delay
    // in mid-stream.
    Run(near, 300);
    EXPECT_NEAR(LeadMs(near), 30, 12);
  }
}

TEST_F(AlignTest, CatchesUpWhenTheFarEndHasRunAhead) {
  const Pcm near = Delayed(far_, 100);
  EXPECT_EQ(Near(near), ECAlign::kNoDelay);
  for (int i = 0; i < 40; ++i) Far();
  // The 40 frames fed without a near end leave 400 ms queued. Equal counters put both signals at
  // the same moment again, and the limit of 300 ends the loop if the jump never comes.
  near_frames_ = far_frames_;
  while (aligner_.jump() != AlignJump::kServedFromQueue && far_frames_ < 300) Run(near, 1);
  ASSERT_EQ(aligner_.jump(), AlignJump::kServedFromQueue);
  EXPECT_NEAR(LeadMs(near), 30, 12);
  Run(near, 200);
  EXPECT_NEAR(LeadMs(near), 30, 12);
}

}  // namespace
}  // namespace corvyn_apm
