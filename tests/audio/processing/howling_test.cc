/*
 * Checks howling detection on its own and inside a simulated feedback loop. Run adds the
 * detector's earlier output to the next input, so a detector that lowers the sound also weakens
 * what comes back later. Each run collects the result of every frame, and the tests compare these
 * and the output level for the different work modes.
 */
#include "audio/processing/howling/howling.h"

#include <gmock/gmock.h>

#include "audio/processing/dsp/sample_math.h"
#include "audio/processing/signals.h"

namespace corvyn_apm {
namespace {

using namespace nexo::test;

class HowlingTest : public testing::Test {
 protected:
  // Plays the output back into the input after 300 ms, times `feedback`.
  Pcm Run(HowlingDetector& detector, const Pcm& source, float feedback = 0) {
    constexpr size_t kLoopSamples = 300 * 16;
    // Frames are 10 ms at the detector's rate, but the loop length is fixed at 4800 samples, which
    // is 300 ms only at 16 kHz.
    const auto length = static_cast<size_t>(detector.config().samplerate / 100);
    Pcm out;
    results_.clear();
    for (size_t i = 0; i < source.size() / length; ++i) {
      FloatBands frame = FrameOf(source, i, length);
      // Nothing is fed back until 4800 samples of output exist. A frame is shorter than the loop,
      // so every sample read here has already been produced.
      for (size_t j = 0; j < length && out.size() >= kLoopSamples; ++j) {
        // With feedback above 1 the sum grows on every pass, and the clamp holds it within the
        // sample range.
        frame[0][j] = ClampSample(frame[0][j] + feedback * out[out.size() - kLoopSamples + j]);
      }
      results_.push_back(detector.Process(frame));
      // Once it howls, every multiple of the loop matches as well.
      if (!loop_delay_) loop_delay_ = detector.GetLoopDelay();
      AppendLowBand(frame, out);
    }
    return out;
  }

  ApmLogCapture log_;
  std::vector<int> results_;
  // Unlike results_, this is not cleared by Run, so it keeps the first delay found in the test.
  std::optional<float> loop_delay_;
};

TEST_F(HowlingTest, PitchIsFoundAndPassedOnOnlyWhenSteady) {
  for (const auto& [level_db, lag] : {std::pair{-20, 39}, {-70, 0}}) {
    PitchEstimator estimator;
    // At 8 kHz a 200 Hz period is 40 samples, which the estimator reports as 39. 160 samples hold
    // four whole periods, so the repeated frame joins up. At -70 dB the tone is too faint and
    // gives 0.
    const Pcm tone = ToneAt(200, level_db, 0.02, 8000);
    for (int i = 0; i < 3; ++i) estimator.Process(std::span(tone).first<160>());
    EXPECT_EQ(estimator.Process(std::span(tone).first<160>()), lag);
  }
  PitchTrackChecker checker;
  // Output trails the input by one lag: 53 appears when 54 comes in. The jump from 55 to 100
  // starts the wait again, and 102 passes only once 103 has followed it.
  std::vector<int> lags = {50, 51, 52, 53, 54, 55, 100, 101, 102, 103, 0};
  for (int& lag : lags) lag = checker.Process(lag);
  EXPECT_THAT(lags, testing::ElementsAre(0, 0, 0, 0, 53, 54, 0, 0, 0, 102, 0));
}

TEST_F(HowlingTest, ReportsASteadyToneButNotSpeech) {
  for (const int rate : {8000, 16000}) {
    SCOPED_TRACE(rate);
    HowlingDetector detector({.samplerate = rate, .workmode = HowlingMode::kDetectOnly});
    Run(detector, Speech(-6, 24, rate));
    EXPECT_EQ(std::ranges::count(results_, 1), 0);
    const Pcm tone = ToneAt(1000, -20, 3, rate);
    EXPECT_TRUE(Run(detector, tone) == tone);
    EXPECT_EQ(results_.back(), 1);
  }
}

TEST_F(HowlingTest, FindsAFeedbackLoopAndBreaksIt) {
  // A loop gain of 1.15 adds about 1.2 dB per pass, and 12 s allow about 40 passes, so a loop left
  // alone builds up to a howl.
  const Pcm room = Mixed(WhiteNoise(-55, 12), Speech(-15, 2));
  HowlingDetector listener({.workmode = HowlingMode::kDetectOnly});
  const double howl_db = RmsDb(Seconds(Run(listener, room, 1.15f), 10, 12));
  ASSERT_GT(howl_db, -15);
  EXPECT_NEAR(loop_delay_.value_or(0), 300, 25);

  for (const HowlingMode mode : {HowlingMode::kCancelFeedback, HowlingMode::kAttenuate}) {
    SCOPED_TRACE(static_cast<int>(mode));
    HowlingDetector detector({.workmode = mode});
    const double level_db = RmsDb(Seconds(Run(detector, room, 1.15f), 10, 12));
    RecordProperty("howl_removed_db_" + std::to_string(static_cast<int>(mode)),
                   std::to_string(howl_db - level_db));
    EXPECT_EQ(results_.back(), static_cast<int>(mode));
    EXPECT_LT(level_db, howl_db - 20);
  }
}

TEST_F(HowlingTest, LevelGatedModeAttenuatesOnlyWhileLoudAndShortlyAfter) {
  HowlingDetector detector({.workmode = HowlingMode::kAttenuateWhenLoud, .alwaysdetect = true});
  const Pcm loud = ToneAt(1000, -6, 3);
  EXPECT_NEAR(RmsDb(Seconds(Run(detector, loud), 2.5, 3)), RmsDb(loud) - 20, 0.1);
  // The same detector goes on with quiet noise. It must still be lowered by 20 dB after 1 to 2 s,
  // and be back at its own level from 3 s on, while the result stays at 3.
  const Pcm out = Run(detector, WhiteNoise(-40, 4));
  EXPECT_NEAR(RmsDb(Seconds(out, 1, 2)), -60, 0.5);
  EXPECT_NEAR(RmsDb(Seconds(out, 3, 4)), -40, 0.5);
  EXPECT_EQ(results_.back(), 3);
}

}  // namespace
}  // namespace corvyn_apm
