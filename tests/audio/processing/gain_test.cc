/*
 * Checks gain control from the inside out: the gain table, the activity and voicing estimators,
 * the digital stage, and then CorvynAgc as a whole. AgcTest plays the part of the audio device:
 * Run passes each frame through the three capture calls in order and feeds the recommended
 * microphone setting back in with the next frame. Start initializes the same object again, so one
 * test can go through several modes or configurations.
 */
#include <gmock/gmock.h>

#include <cmath>

#include "audio/processing/dsp/sample_math.h"
#include "audio/processing/gain/corvyn_agc.h"
#include "audio/processing/signals.h"

namespace corvyn_apm {
namespace {

using namespace nexo::test;
using testing::ElementsAre;

TEST(GainTable, FollowsTheCompressionCurve) {
  for (const int gain : {4, 10, 22, 31}) {
    SCOPED_TRACE(gain);
    // Entry i is the gain for an input about 3.01 * (i - 1) dB below full scale, with 65536 as
    // unity.
    const GainTable table = *CalculateGainTable(gain, 1, true, gain);
    const int knee = (2 * gain + 1) / 3;
    const auto soft_plus = [](double x) { return std::log(1 + std::exp(x)); };
    for (int i = 0; i < 32; ++i) {
      const double below_full_scale = 3.0103 * (i - 1);
      const double compressed =
          gain - 1 - knee * soft_plus(knee - below_full_scale * 2 / 3) / soft_plus(knee);
      // Loud entries get the gain that puts the output at -1 dB: an input 9 dB down gets about 8
      // dB. Quieter ones follow the soft knee and approach gain - 1. For a gain of 10, 10 * 8192 /
      // 24660 is 3, so entries 0 to 4 belong to the limiter.
      const double expected = i < 2 + gain * 8192 / 24660 ? below_full_scale - 1 : compressed;
      EXPECT_NEAR(20 * std::log10(table[static_cast<size_t>(i)] / 65536.0), expected, 0.25) << i;
    }
  }
  EXPECT_TRUE(CalculateGainTable(190, 0, false, 190));
  EXPECT_FALSE(CalculateGainTable(200, 1, true, 200));
}

TEST(ActivityEstimator, SaturatesAtAnOnsetAfterSilence) {
  for (const int32_t value : {1000, 65536, 123456789, -5000000, INT32_MIN}) {
    // Converting to double first matters for INT32_MIN, whose absolute value does not fit in 32
    // bits.
    const double root = std::sqrt(std::abs(static_cast<double>(value)));
    EXPECT_NEAR(FixedPointSqrt(value), root, 1 + root / 500);
  }
  ActivityEstimator estimator;
  // 1000 frames of 10 ms give the estimator 10 s of silence as background, against which the tone
  // stands out. By the third loud frame the result must sit exactly at 2048.
  for (int i = 0; i < 1000; ++i) estimator.Process(Pcm(160));
  const Pcm onset = ToneAt(1000, -3, 0.01);
  EXPECT_GT(estimator.Process(onset), 1024);
  estimator.Process(onset);
  EXPECT_EQ(estimator.Process(onset), 2048);
}

TEST(DigitalAgc, LimitsAFullScaleToneWithoutClipping) {
  DigitalAgc agc;
  agc.set_gain_table(*CalculateGainTable(30, 0, false, 30));
  Int16Bands frame;
  // 10 ms hold exactly 10 periods of 1 kHz, so repeating the frame gives an unbroken tone. It is
  // copied in again each time because Process overwrites it.
  const Pcm tone = ToneAt(1000, 0, 0.01);
  for (int i = 0; i < 5; ++i) {
    std::ranges::copy(tone, frame[0].begin());
    ASSERT_TRUE(agc.Process(frame, 16000));
  }
  EXPECT_NEAR(RmsDb(frame[0]), RmsDb(tone) - 0.25, 0.25);
  EXPECT_FALSE(agc.Process(frame, 44100));
}

TEST(VoicingEstimator, FindsThePeriodOfHarmonicSoundAndNoneInNoise) {
  const auto scores = [](const Pcm& signal, size_t length) {
    VoicingEstimator estimator;
    std::vector<float> all;
    // One estimator sees all frames of a signal in turn, so later scores build on earlier frames.
    for (size_t i = 0; i < signal.size(); i += length) {
      all.push_back(estimator.Process(std::span(signal).subspan(i, length)));
    }
    return all;
  };
  for (const int rate : {16000, 8000}) {
    for (const int period : {50, 77, 120, 160, 200}) {
      // Harmonics up to 2 kHz, as in a vowel.
      Pcm voice = WhiteNoise(-60, 0.2, rate);
      // The period is counted in samples at 16 kHz. For 50 the fundamental is 320 Hz, and 50 / 8 =
      // 6 harmonics reach 1920 Hz.
      for (int harmonic = 1; harmonic <= period / 8; ++harmonic) {
        voice = Mixed(
            voice, ToneAt(16000.0 * harmonic / period, -20 - 15 * std::log10(harmonic), 0.2, rate));
      }
      // The score is the period in milliseconds, whatever the rate: a period of 160 samples gives
      // 10, and 16 * 10 = 160 again.
      EXPECT_NEAR(16 * scores(voice, static_cast<size_t>(rate / 100)).back(), period, 2) << rate;
    }
  }
  EXPECT_THAT(scores(WhiteNoise(-20, 1), 160), testing::Each(0));
  EXPECT_THAT(scores(Pcm(1600), 160), testing::Each(0));
}

class AgcTest : public testing::Test {
 protected:
  void Start(AgcMode mode, const AgcConfig& config) {
    ASSERT_EQ(agc_.Init(16000, 1, 0, 255, mode), kAgcOk);
    ASSERT_EQ(agc_.SetConfig(config), kAgcOk);
  }

  // Follows the recommended microphone setting, and records the levels that it passes through.
  Pcm Run(Pcm samples, bool music = false) {
    // Expects a multiple of 160 samples. The copy passed in is overwritten frame by frame and
    // returned as the output.
    for (size_t i = 0; i < samples.size(); i += 160) {
      std::array<Int16Bands, 1> frame;
      std::copy_n(&samples[i], 160, frame[0][0].begin());
      // Remembered here because ProcessCaptureAudio gets mic_ both as the current setting and as
      // the place for its recommendation.
      const int level = mic_.level;
      bool saturation = false;
      EXPECT_EQ(agc_.ProcessCaptureRawAudio(frame, frame, true, saturation), kAgcOk);
      EXPECT_EQ(agc_.AnalyzeCaptureAudio(frame, true), kAgcOk);
      EXPECT_EQ(agc_.ProcessCaptureAudio(frame, mic_, mic_, music), kAgcOk);
      if (mic_.level != level) levels_.push_back(mic_.level);
      std::ranges::copy(frame[0][0], &samples[i]);
    }
    return samples;
  }

  ApmLogCapture log_;
  CorvynAgc agc_;
  MicSetting mic_ = {.level = 210, .boost = -1};
  std::vector<int> levels_;
};

TEST_F(AgcTest, AdaptsItsGainToTheSpeechLevel) {
  for (const int16_t mode :
       {CorvynAgcModeHigh, CorvynAgcModeMainSpeaker, CorvynAgcModeMainSpeakerAggressive}) {
    SCOPED_TRACE(mode);
    Start(AgcMode::kAdaptiveDigital, {.gainAdaptiveMode = mode});
    // Start has to bring the gain back to 10 for each mode, although the previous round ended with
    // loud speech and a low gain.
    EXPECT_EQ(agc_.GetStatus().comGain, 10);
    Run(Speech(-25, 20));
    const int for_quiet = agc_.GetStatus().comGain;
    RecordProperty("quiet_gain_db_" + std::to_string(mode), std::to_string(for_quiet));
    EXPECT_GE(for_quiet, 20);
    EXPECT_NEAR(agc_.GetStatus().rawDataLeveldB, -28, 4);
    Run(Speech(-2, 20));
    EXPECT_LE(agc_.GetStatus().comGain, 6);
  }
  // In digital mode the microphone level must stay untouched in all three rounds.
  EXPECT_TRUE(levels_.empty());
}

TEST_F(AgcTest, LeavesTheGainAloneOnceTheSourceIsMusic) {
  Start(AgcMode::kAdaptiveDigital, {.gainAdaptiveMode = CorvynAgcModeHigh});
  Run(Speech(-25, 2), /*music=*/true);
  // The music flag is no longer set here, but the earlier finding must hold. Without it, speech at
  // this level raises the gain, as the previous test shows.
  Run(Speech(-25, 8));
  EXPECT_TRUE(agc_.GetStatus().musicStrategy);
  EXPECT_EQ(agc_.GetStatus().comGain, 10);
}

TEST_F(AgcTest, ScalesToTheTargetUnlessItIsOnlyALimiter) {
  const Pcm tone = ToneAt(500, -30, 1);
  const auto gain_with = [&](const AgcConfig& config) {
    Start(AgcMode::kAdaptiveDigital, config);
    return RmsDb(Run(tone)) - RmsDb(tone);
  };
  // Each call starts afresh, so the two runs do not affect each other. Targets of 1 and 9 dB below
  // full scale must differ by 8 dB in the output.
  EXPECT_NEAR(gain_with({.targetLevelDbfs = 1}) - gain_with({.targetLevelDbfs = 9}), 8, 0.05);
  EXPECT_NEAR(gain_with({.compressionGaindB = 0, .gainAdaptiveMode = 0}), 0, 1);
}

TEST_F(AgcTest, AnalogModeCalibratesThenBacksOffFromClipping) {
  Start(AgcMode::kAdaptiveAnalog, {.historyMicLevel = 250, .historyDigitalGain = 2});
  Run(Pcm(160));
  EXPECT_EQ(agc_.GetStatus().comGain, 4);
  // These are eight frames of full-scale tone, yet they must count as one saturation event.
  Run(ToneAt(500, 0, 0.08));
  Run(Pcm(32000));
  EXPECT_EQ(agc_.GetStatus().saturationEvents, 1);
  // Beginning at 210, the recommended level first goes to 225 and then falls by 16 and by 8.
  EXPECT_THAT(std::span(levels_).first(3), ElementsAre(225, 209, 201));
}

TEST_F(AgcTest, AnalogModeRaisesLevelAndThenBoostForQuietSpeech) {
  mic_ = {.level = 255, .boost = 0};
  Start(AgcMode::kAdaptiveAnalog, {.gainAdaptiveMode = CorvynAgcModeMainSpeaker,
                                   .maxBoostLevel = 30,
                                   .boostLevelStep = 10,
                                   .boostIsAvailable = 1});
  Run(Pcm(160));
  EXPECT_EQ(mic_, (MicSetting{.level = 225, .boost = 20}));
  const Pcm speech = Speech(-30, 24);
  // Stops as soon as the boost changes, or after 8 passes of 24 s, so a boost that does not move
  // fails the check below and cannot loop forever.
  for (int i = 0; i < 8 && mic_.boost == 20; ++i) Run(speech);
  EXPECT_EQ(mic_.boost, 30);
  // The level has to reach 255 and also take the value 255 - 83 = 172. Other levels in between,
  // and the order, are left open.
  EXPECT_THAT(levels_, testing::IsSupersetOf({255, 255 - 83}));
}

TEST_F(AgcTest, RefusesWhatIsOutOfRange) {
  // Nothing has been initialized yet, so even a default configuration is refused.
  EXPECT_EQ(agc_.SetConfig({}), kAgcRefused);
  EXPECT_EQ(agc_.Init(44100, 1, 0, 255, AgcMode::kAdaptiveDigital), kAgcBadFormat);
  EXPECT_EQ(agc_.Init(16000, 1, 0, 255, AgcMode{3}), kAgcBadMode);
  Start(AgcMode::kAdaptiveDigital, {});
  for (const AgcConfig& config :
       {AgcConfig{.targetLevelDbfs = 32}, {.compressionGaindB = -1}, {.limiterEnable = 2}}) {
    EXPECT_EQ(agc_.SetConfig(config), kAgcRefused);
  }
  // The refused configurations must not have altered the gain in use.
  EXPECT_EQ(agc_.GetStatus().comGain, 10);
  EXPECT_EQ(agc_.AnalyzeCaptureAudio(std::array{Int16Bands({1, 80})}, true), kAgcRefused);
  EXPECT_EQ(log_.Count("wrong input sub frame size(80), it should be 160"), 1);
}

}  // namespace
}  // namespace corvyn_apm
