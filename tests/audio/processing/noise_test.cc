/*
 * Checks the noise suppressor by the level that is left of plain noise, and by the error against a
 * known signal after undoing the delay. Run hands each 10 ms frame to Analyze before Process
 * changes it. Start initializes the same object again for each case, with a policy and a choice of
 * 10 or 20 ms blocks.
 */
#include <gtest/gtest.h>

#include "audio/processing/dsp/sample_math.h"
#include "audio/processing/noise/corvyn_denoise_impl.h"
#include "audio/processing/signals.h"

namespace corvyn_apm {
namespace {

using namespace nexo::test;

class NoiseTest : public testing::Test {
 protected:
  void Start(NsPolicy policy, bool use_20ms = true) {
    ASSERT_EQ(ns_.Init(16000), kNsOk);
    ASSERT_EQ(ns_.SetPolicy(static_cast<int>(policy)), kNsOk);
    ns_.SetFrameMode(use_20ms);
  }

  Pcm Run(PcmView in) {
    Pcm out;
    // Samples beyond the last whole frame of 160 are left out of the result.
    for (size_t i = 0; i < in.size() / 160; ++i) {
      FloatBands frame = FrameOf(in, i);
      ns_.Analyze(frame[0]);
      EXPECT_EQ(ns_.Process(frame), kNsOk);
      AppendLowBand(frame, out);
    }
    return out;
  }

  ApmLogCapture log_;
  CorvynNs ns_;
};

TEST_F(NoiseTest, EachPolicyComesCloseToItsFloor) {
  const struct {
    NsPolicy policy;
    double floor_db;
  } cases[] = {{NsPolicy::kStrong, -26.9}, {NsPolicy::kMild, -12}, {NsPolicy::kMusic, -18.1}};
  const Pcm noise = WhiteNoise(-35, 16);
  for (const auto& c : cases) {
    for (const bool use_20ms : {false, true}) {
      Start(c.policy, use_20ms);
      SCOPED_TRACE(testing::Message() << c.floor_db << (use_20ms ? " in 20 ms" : " in 10 ms"));
      const Pcm out = Run(noise);
      // Adding 35 turns the output level into the gain, as the noise comes in at -35 dB. With 20
      // ms blocks learning takes twice as long, so the window moves from 4 to 5 s to 8 to 10 s.
      // Both end at the 500th block.
      EXPECT_NEAR(RmsDb(Seconds(out, use_20ms ? 8 : 4, use_20ms ? 10 : 5)) + 35, c.floor_db, 2);
      // The thresholds are learned anew after 500 blocks.
      EXPECT_LT(RmsDb(Seconds(out, 14, 16)) + 35, -10);
    }
  }
}

TEST_F(NoiseTest, CleansSpeechThatWasNoisyFromTheStart) {
  const struct {
    bool use_20ms;
    size_t delay;
  } cases[] = {{false, 96}, {true, 192 + 160}};
  const Pcm speech = Speech(-10, 12);
  const Pcm noisy = Mixed(speech, WhiteNoise(-40, 12));
  for (const auto& c : cases) {
    Start(NsPolicy::kMusic, c.use_20ms);
    const Pcm out = Run(noisy);
    // The output is late by 96 samples, or by 352 with 20 ms blocks. It must be lined up before
    // subtracting, or the shift itself would count as error.
    const Pcm error = Mixed(std::span(out).subspan(c.delay), Scaled(speech, -1));
    RecordProperty("error_db_" + std::to_string(c.delay),
                   std::to_string(RmsDb(Seconds(error, 5, 11))));
    // What is left of the noise plus the distortion is less than the noise was.
    EXPECT_LT(RmsDb(Seconds(error, 5, 11)), -41);
  }
}

TEST_F(NoiseTest, MusicSwitchesPolicyZeroOnceAndSuspendsPolicyOne) {
  const Pcm noise = WhiteNoise(-50, 8);
  const Pcm music = Mixed(Chords(8), noise);
  Start(NsPolicy::kStrongUntilMusic);
  Run(music);
  EXPECT_TRUE(ns_.IsMusic());
  EXPECT_EQ(log_.Count("change to musicmode"), 1);

  Start(NsPolicy::kMild);
  const Pcm out = Run(music);
  const Pcm error = Mixed(std::span(out).subspan(192 + 160), Scaled(music, -1));
  // The noise lies at -50 dB, so an error below -80 dB means that it passes through along with the
  // music. The window stops at 7.9 s because the shift takes 22 ms off the end.
  EXPECT_LT(RmsDb(Seconds(error, 7, 7.9)), -80);
}

TEST_F(NoiseTest, RefusesWhatDoesNotFit) {
  EXPECT_EQ(ns_.Init(44100), kNsBadFormat);
  ASSERT_EQ(ns_.Init(48000), kNsOk);
  EXPECT_EQ(ns_.SetPolicy(4), kNsBadPolicy);
  EXPECT_EQ(ns_.SetPolicy(-1), kNsBadPolicy);
  // Two bands do not fit the three that 48 kHz audio is split into.
  FloatBands frame({2, 160});
  EXPECT_EQ(ns_.Process(frame), kNsBadFormat);
}

}  // namespace
}  // namespace corvyn_apm
