/*
 * Checks the echo canceller from its parts up to the whole: the arithmetic kernels, the MDF
 * filter, the preprocessor, skew handling, the front end, and the complete Aec in its modes. The
 * Run helpers cut long signals into frames, feed far and near end in step and join the output, so
 * a test can compare levels over chosen seconds. These windows lie late in the signal, because the
 * filters adapt while they run. Cancellers keep what they have learned between two runs on the
 * same object, and several tests rely on that for their second half.
 */
#include <gmock/gmock.h>

#include <cmath>
#include <random>

#include "audio/processing/dsp/sample_math.h"
#include "audio/processing/echo/corvyn_aec.h"
#include "audio/processing/echo/echo_cancellation_corvyn.h"
#include "audio/processing/signals.h"

namespace corvyn_apm {
namespace {

using namespace nexo::test;

// Framing, and the suppressor's overlap.
constexpr size_t kOutputDelay = 96 + 128;

class EchoTest : public testing::Test {
 protected:
  // gtest builds the fixture anew for each test; the tests below count messages through it.
  ApmLogCapture log_;
};

// Everything that the kernels of one set make of the same random input.
std::vector<AecBins> KernelResults(KernelSet set) {
  const AecKernels& kernels = AecKernelsFor(set);
  AecFft fft(set);
  // The fixed seed gives both kernel sets the same input, provided that random_spectrum is called
  // in the same order. A call added for one set only would shift all later values.
  std::mt19937 random(3);
  const auto random_spectrum = [&] {
    AecWindow samples;
    for (float& sample : samples) sample = static_cast<float>(random() % 2001) - 1000;
    return fft.Forward(samples);
  };
  SpectrumHistory far(4);
  for (int i = 0; i < 6; ++i) far.Push(random_spectrum());
  std::vector<Spectrum> filter(3);
  Spectrum error = random_spectrum();
  CoherenceState state;
  for (size_t i = 0; i < 3; ++i)
    kernels.update_coherence(0.1f, far[i + 1], random_spectrum(), far[i], state);

  AecBins near_error, near_far;
  kernels.coherence(state, near_error, near_far);
  AecBins overdriven = near_far;
  // Puts an exact zero among the inputs, which random data would hardly contain.
  overdriven[5] = 0;
  kernels.overdrive({0.5f, 0.3f}, 2.5f, overdriven);
  kernels.scale_error(state.sx, 1e-3f, 0.4f, error);
  kernels.adapt(far, error, fft, filter);
  kernels.add_gradient(far[3], error, 0.5f, filter[1]);
  Spectrum echo = kernels.filter_far(far, filter);
  kernels.suppress(near_error, echo);
  return {overdriven, near_error, near_far, echo.re, echo.im, {kernels.energy(echo)}};
}

TEST_F(EchoTest, VectorKernelsAgreeWithThePlainOnes) {
  const std::vector<AecBins> plain = KernelResults(KernelSet::kPlain);
  const std::vector<AecBins> vector = KernelResults(KernelSet::kSse2);
  // Result 0 is the overdriven gain, compared bin by bin to within 1% of its own size. The added
  // 1e-30 leaves a little room where the plain value is zero.
  for (size_t k = 0; k < kAecBins; ++k)
    EXPECT_NEAR(vector[0][k], plain[0][k], 0.01 * plain[0][k] + 1e-30);
  // The other results are allowed an error relative to their largest plain value, so tiny bins
  // need not match to their own precision.
  for (size_t i = 1; i < plain.size(); ++i) {
    EXPECT_THAT(vector[i], testing::Pointwise(
                               testing::FloatNear(1e-4f * std::ranges::max(plain[i])), plain[i]));
  }
}

Pcm RunMdf(MdfEcho& mdf, PcmView near, PcmView far) {
  Pcm out;
  // Samples after the last whole block are dropped, and the far end must be at least as long as
  // the whole blocks of the near end.
  for (size_t i = 0; i + kAecBlockLength <= near.size(); i += kAecBlockLength) {
    AecPcmBlock near_block, far_block;
    std::copy_n(&near[i], kAecBlockLength, near_block.begin());
    std::copy_n(&far[i], kAecBlockLength, far_block.begin());
    std::ranges::copy(mdf.Cancel(near_block, far_block), std::back_inserter(out));
  }
  return out;
}

TEST_F(EchoTest, MdfLearnsTheEchoPathAndKeepsItThroughDoubleTalk) {
  MdfEcho mdf(5376);
  mdf.Reset();
  const Pcm speech = Speech(-10, 2);
  // With a silent far end there is no echo to subtract, so the output must equal the input sample
  // for sample.
  EXPECT_TRUE(RunMdf(mdf, speech, Pcm(speech.size())) == speech);

  const Pcm far = WhiteNoise(-20, 7);
  const Pcm echo = RoomEcho(far, 60);
  const Pcm out = RunMdf(mdf, Seconds(echo, 0, 5), far);
  RecordProperty("mdf_removed_db", std::to_string(RmsDb(echo) - RmsDb(Seconds(out, 4.5, 5))));
  EXPECT_LT(RmsDb(Seconds(out, 4.5, 5)), RmsDb(echo) - 20);
  // The echo comes after 60 * 16 = 960 samples, and 960 / 128 = 7 in integer division, so block 7
  // must hold the strongest part. The next check looks at tap 960 itself.
  EXPECT_EQ(mdf.strongest_block(), 60 * 16 / 128);
  EXPECT_NEAR(mdf.ImpulseResponse()[60 * 16] / (32767.0 * 256), 0.5, 0.05);

  // Continues with seconds 5 to 7 on the same filter, now with speech on top. Subtracting the
  // speech from the output leaves the remaining echo, which would grow if the filter adapted to
  // the talker.
  const Pcm talking = RunMdf(mdf, Mixed(speech, Seconds(echo, 5, 7)), Seconds(far, 5, 7));
  EXPECT_LT(RmsDb(Mixed(talking, Scaled(speech, -1))), RmsDb(echo) - 20);
}

TEST_F(EchoTest, MdfSilencesBlownUpBlocksAndResetsAfterForty) {
  MdfEcho mdf(5376);
  // The length is exactly 40 blocks, so the single reset must have happened by the last of them.
  Pcm nyquist(40 * kAecBlockLength);
  for (size_t i = 0; i < nyquist.size(); ++i) nyquist[i] = i % 2 ? INT16_MAX : INT16_MIN;
  EXPECT_EQ(PeakAbs(RunMdf(mdf, nyquist, Pcm(nyquist.size()))), 0);
  EXPECT_TRUE(mdf.was_reset());
  EXPECT_EQ(mdf.reset_count(), 1);
}

TEST_F(EchoTest, PreprocessorPassesSoundWithoutEchoAndControlsGainOnRequest) {
  EXPECT_NEAR(HypergeometricGain(5) * std::sqrt(5.0001), 2.2969, 1e-4);
  const Pcm tone = ToneAt(700, -30, 4);
  for (const bool gain_control : {false, true}) {
    SpeechPreprocessor preprocessor(16000);
    preprocessor.Configure({.gain_control = gain_control});
    AecPcmBlock block;
    for (size_t i = 0; i < tone.size(); i += block.size()) {
      std::copy_n(&tone[i], block.size(), block.begin());
      preprocessor.Run(block);
    }
    // Only the last block is measured, after 4 s of settling. The tone peaks at -30 dB, which is
    // about -33 dB RMS; with gain control it must end at 20 * log10(8000 / 32768), about -12.2 dB.
    EXPECT_NEAR(RmsDb(block), gain_control ? 20 * std::log10(8000 / 32768.0) : RmsDb(tone), 0.5);
  }
}

TEST_F(EchoTest, SkewIsEstimatedDespiteGlitchesAndResampledAway) {
  SkewEstimator estimator(48000), hopeless(48000);
  for (int i = 0; i < 400; ++i) {
    // The regular values average about 3.5. The 8 glitches of 5000 would pull a plain mean above
    // 100, so the estimate has to leave them out. The first 400 updates return 0, and the estimate
    // comes with the next one.
    ASSERT_EQ(estimator.Update(i % 50 == 0 ? 5000 : 3 + i % 2), 0);
    hopeless.Update(INT32_MIN);
  }
  EXPECT_NEAR(estimator.Update(0).value(), 3.5, 0.05);
  EXPECT_FALSE(hopeless.Update(0));

  for (const float skew : {-0.5f, 0.01f, 1.f}) {
    SkewResampler resampler;
    // A skew of -0.5 turns 160 samples into 160 / 0.5 = 320, and one more place allows for the
    // fraction carried between frames.
    std::array<float, 321> out;
    size_t count = 0;
    for (int i = 0; i < 100; ++i) count += resampler.Resample(FloatBand{}, skew, out).size();
    EXPECT_NEAR(static_cast<double>(count), 16000 / (1 + skew), 1);
  }
}

Pcm RunFrontEnd(CorvynAec& aec, PcmView near, PcmView far, int delay_ms, size_t length = 160) {
  Pcm out;
  for (size_t i = 0; i < near.size() / length; ++i) {
    FloatBands frame = FrameOf(near, i, length);
    // The far end of each frame goes in before the near end is processed, so the echo's source is
    // already buffered.
    EXPECT_EQ(aec.BufferFarend(FrameOf(far, i, length)[0]), kAecOk);
    EXPECT_EQ(aec.Process(frame, delay_ms, 0), kAecOk);
    AppendLowBand(frame, out);
  }
  return out;
}

TEST_F(EchoTest, FrontEndCancelsWithAReportedDelayOnEitherFilter) {
  for (const int rate : {8000, 16000}) {
    const Pcm far = Speech(-6, 5, rate);
    // One unit of delay is 16 samples, as the MDF test shows, so it is scaled with the rate: 80 at
    // 16 kHz, and 40 at 8 kHz, where 40 * 16 = 640 samples are again 80 ms.
    const Pcm echo = RoomEcho(far, 80 * rate / 16000);
    for (const bool extended : {false, true}) {
      SCOPED_TRACE(testing::Message() << rate << (extended ? " extended" : " normal"));
      const auto aec = std::make_unique<CorvynAec>();
      ASSERT_EQ(aec->Init(rate, 48000), kAecOk);
      ASSERT_EQ(aec->SetConfig({.metrics_mode = 1}), kAecOk);
      aec->core().EnableExtendedFilter(extended);
      const Pcm out = RunFrontEnd(*aec, echo, far, 50, static_cast<size_t>(rate / 100));
      const double removed = RmsDb(Seconds(echo, 3, 5, rate)) - RmsDb(Seconds(out, 3, 5, rate));
      // Adding the flag to the rate keeps the property names apart: 8000, 8001, 16000 and 16001.
      RecordProperty("front_db_" + std::to_string(rate + extended), std::to_string(removed));
      EXPECT_GT(removed, 20);
      EXPECT_GT(aec->GetMetrics()->return_loss_enhancement.max, 10);
      EXPECT_NEAR(aec->GetMetrics()->return_loss.instant, 5, 4);
    }
  }
}

TEST_F(EchoTest, FrontEndChecksItsCallsAndDropsARunawayFarEnd) {
  const auto aec = std::make_unique<CorvynAec>();
  FloatBands frame, odd({1, 100});
  EXPECT_EQ(aec->Process(frame, 0, 0), kAecNotInitialized);
  EXPECT_EQ(aec->Init(44100, 48000), kAecBadParameter);
  EXPECT_EQ(aec->Init(16000, 0), kAecBadParameter);
  ASSERT_EQ(aec->Init(16000, 48000), kAecOk);
  EXPECT_EQ(aec->BufferFarend(odd[0]), kAecBadParameter);
  EXPECT_EQ(aec->Process(odd, 0, 0), kAecBadParameter);
  EXPECT_EQ(aec->Process(frame, -5, 0), kAecBadParameterWarning);
  EXPECT_EQ(aec->Process(frame, 501, 0), kAecBadParameterWarning);

  // Starts at 2 because two calls with a well-sized frame have gone through Process since Init.
  // Each 16th round buffers the far end twice, which adds 31 surplus frames by the end, yet just
  // one buffer reset may be logged.
  for (int i = 2; i < 500; ++i) {
    for (int copies = i % 16 == 0 ? 2 : 1; copies > 0; --copies) aec->BufferFarend(frame[0]);
    aec->Process(frame, 0, 0);
  }
  EXPECT_EQ(log_.Count("far buffer reset"), 1);
  EXPECT_EQ(aec->core().FarendBlocksReadable(), 0u);
}

// As the processing module sets it up.
void Start(Aec& aec, int nlp_mode, int rate = 16000) {
  // ASSERT_EQ needs a function that returns void, and on failure it leaves only this helper, not
  // the calling test.
  ASSERT_EQ(aec.Init(rate, nlp_mode, true), kAecOk);
  aec.EnableMdf(true);
  aec.EnableExtendedFilter(true);
  aec.SetDelayAgnostic(3);
}

Pcm RunAec(Aec& aec, PcmView near, PcmView far) {
  Pcm out;
  for (size_t i = 0; i < near.size() / 160; ++i) {
    FloatBands frame = FrameOf(near, i);
    aec.ProcessFarend(FrameOf(far, i)[0]);
    // The reported delay is 0 throughout, so the canceller has to find the true delay from the
    // signals.
    aec.Process(frame, 0, 0);
    AppendLowBand(frame, out);
  }
  return out;
}

// The far end talks for 10 s. The near end joins in at 7 s and goes on alone until 13 s.
TEST_F(EchoTest, FindsTheDelayRemovesTheEchoAndKeepsTheNearEndInEveryMode) {
  const Pcm speech = Speech(-6, 22);
  // The silence makes the far end last 13 s, like the near end, although its speech stops after 10
  // s.
  const Pcm far = Mixed(Pcm(13 * 16000), Seconds(speech, 0, 10));
  // 7 s of silence and 6 s of speech make 13 s. The speech comes from seconds 15 to 21, which the
  // far end does not use, so the two talkers differ.
  Pcm talker(7 * 16000);
  std::ranges::copy(Seconds(speech, 15, 21), std::back_inserter(talker));
  const Pcm near = Mixed(Mixed(RoomEcho(far, 200), talker), WhiteNoise(-70, 13));

  for (int mode = 0; mode <= 6; ++mode) {
    SCOPED_TRACE(mode);
    Aec aec;
    Start(aec, mode);
    const Pcm out = RunAec(aec, near, far);
    EXPECT_NEAR(aec.GetInfo().delay_ms, 200, 25);

    // From 4 to 5 s only the far end talks, so the drop in level is echo removed. From 7 to 10 s
    // both talk, and the drop shows how much of the talker is lost.
    const double removed = RmsDb(Seconds(near, 4, 5)) - RmsDb(Seconds(out, 4, 5));
    const double lost_in_double_talk = RmsDb(Seconds(talker, 7, 10)) - RmsDb(Seconds(out, 7, 10));
    // The output lags by 224 samples and is shifted back before the talker is subtracted. The
    // shift shortens it by 14 ms, so the window below ends at 12.9 s instead of 13 s.
    const Pcm error = Mixed(std::span(out).subspan(kOutputDelay), Scaled(talker, -1));
    const double fidelity = RmsDb(Seconds(talker, 11, 12.9)) - RmsDb(Seconds(error, 11, 12.9));
    RecordProperty("removed_lost_fidelity_db_" + std::to_string(mode),
                   testing::PrintToString(std::array{removed, lost_in_double_talk, fidelity}));
    EXPECT_GT(removed, 20);
    EXPECT_LT(lost_in_double_talk, 6);
    EXPECT_GT(fidelity, 15);
  }
}

TEST_F(EchoTest, UpperBandsFollowTheLowestOne) {
  const Pcm far = Mixed(Pcm(6 * 16000), Speech(-6, 4));
  const Pcm near = Mixed(RoomEcho(far, 100), WhiteNoise(-60, 6, 16000, 2));
  for (const int mode : {2, 4, 5}) {
    SCOPED_TRACE(mode);
    Aec aec;
    Start(aec, mode, 48000);
    Pcm top;
    for (size_t i = 0; i < near.size() / 160; ++i) {
      FloatBands frame(*BandLayoutFor(48000));
      // All three bands carry the same signal, while the far end is given for the lowest band
      // only. The top band can then be judged by how far it is turned down along with the lowest.
      for (size_t band = 0; band < 3; ++band)
        std::ranges::copy(FrameOf(near, i)[0], frame[band].begin());
      aec.ProcessFarend(FrameOf(far, i)[0]);
      aec.Process(frame, 0, 0);
      for (const float sample : frame[2]) top.push_back(SaturateToInt16(sample));
    }
    EXPECT_LT(RmsDb(Seconds(top, 3, 4)), RmsDb(Seconds(near, 3, 4)) - 15);
    // The far end has been silent since 4 s, so the noise must be back near its own -60 dB.
    EXPECT_NEAR(RmsDb(Seconds(top, 5.5, 6)), -60, 3);
  }
}

TEST_F(EchoTest, TrustsAHardwareCancellerUntilEchoLeaks) {
  const Pcm far = Speech(-6, 5);
  Aec aec;
  Start(aec, 4);
  aec.IsHardAecUsed(true);
  // A factor of 0.02 lowers the echo by 34 dB. While the hardware is trusted the output equals the
  // input exactly, even without the usual delay.
  const Pcm faint_echo = Scaled(RoomEcho(far, 100), 0.02);
  EXPECT_TRUE(RunAec(aec, faint_echo, far) == faint_echo);
  EXPECT_EQ(aec.GetInfo().leak_ms, 0);

  const Pcm echo = RoomEcho(far, 100);
  EXPECT_LT(RmsDb(Seconds(RunAec(aec, echo, far), 3, 5)), RmsDb(Seconds(echo, 3, 5)) - 20);
  EXPECT_EQ(log_.Count("hard aec have echo leak"), 1);
}

}  // namespace
}  // namespace corvyn_apm
