/*
 * Measures the sound effects by their output: a known input, such as a tone, a ramp or a single
 * impulse, goes through, and the result is compared with a formula for pitch, delay, gain or
 * impulse response. Tones are judged on their last half second, after the effect has settled,
 * while impulses are compared sample by sample or at chosen positions. The later tests run the
 * building blocks directly and in place, without the block splitting that the tests of SoundEffect
 * share.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "audio/effects/beautify_curves.h"
#include "audio/effects/delay_effects.h"
#include "audio/effects/sound_effect.h"
#include "audio/effects/voice_changer.h"
#include "support/tones.h"

namespace audio {
namespace {

using nexo::test::FitTone;
using nexo::test::Tone;
using std::numbers::pi;
using Samples = std::vector<int16_t>;

constexpr int kRate = 48000;

Samples Impulse(size_t length) {
  Samples samples(length);
  samples[0] = 10000;
  return samples;
}

// A block counts samples, not frames, so stereo callers pass 960 for 10 ms. The output piece holds
// twice the input because slowed sound can come out at double length; count says how much was
// written. A rest shorter than a block is dropped: 30000 samples give 62 blocks of 480, or 29760.
Samples Apply(SoundEffect& effect, std::span<const int16_t> input, size_t block = 480) {
  Samples output;
  Samples piece(2 * block);
  for (size_t i = 0, count = 0; i + block <= input.size(); i += block) {
    EXPECT_EQ(effect.Process(input.subspan(i, block), piece, count), 0);
    output.insert(output.end(), piece.begin(), piece.begin() + count);
  }
  return output;
}

Samples ApplyVoice(int mode, std::span<const int16_t> input) {
  const auto effect = SoundEffect::Create(kRate, 1);
  EXPECT_EQ(effect->SetVoiceChangerPreMode(mode), 0);
  return Apply(*effect, input);
}

// Of the last half second.
double Frequency(std::span<const int16_t> samples) {
  samples = samples.last(kRate / 2);
  int rises = 0;
  // Counts steps from negative to non-negative: 500 of them in half a second mean 1000 Hz, and the
  // result is exact to about 2 Hz.
  for (size_t i = 1; i < samples.size(); ++i) rises += samples[i - 1] < 0 && samples[i] >= 0;
  return 2.0 * rises;
}
double Level(std::span<const int16_t> samples, double hz) {
  return FitTone(samples.last(kRate / 2), hz, kRate).amplitude;
}

TEST(SoundEffect, PassesSoundUntouchedUntilAValidModeIsSet) {
  EXPECT_EQ(SoundEffect::Create(22050, 1), nullptr);
  EXPECT_EQ(SoundEffect::Create(kRate, 3), nullptr);
  const auto effect = SoundEffect::Create(kRate, 2);
  effect->SetReverbPreMode(3);
  // Voice mode 0 has to undo the reverb just set, as the tone must come out unchanged below.
  effect->SetVoiceChangerPreMode(0);
  for (const int result : {effect->SetVoiceChangerPreMode(10), effect->SetVoiceChangerPreMode(-1),
                           effect->SetReverbPreMode(9), effect->SetBeautifyPreMode(0)}) {
    EXPECT_EQ(result, -2);
  }
  Samples tone = Tone(440, kRate, 9600);
  EXPECT_EQ(Apply(*effect, tone, 960), tone);
  size_t count = 0;
  EXPECT_EQ(effect->Process(tone, tone, count), -2);
}

TEST(SoundEffect, ShiftsThePitch) {
  const std::pair<int, double> cases[] = {{1, 0.75}, {2, 1.414}, {3, 1.6}, {5, 0.75}, {9, 0.75}};
  for (const auto& [mode, ratio] : cases) {
    const Samples output = ApplyVoice(mode, Tone(1000, kRate, kRate));
    EXPECT_NEAR(output.size(), kRate, 0.12 * kRate);
    EXPECT_NEAR(Frequency(output), 1000 * ratio, 20 * ratio) << mode;
  }
}

TEST(SoundEffect, HalvesTheTempoAtMostAndKeepsThePitch) {
  const auto effect = SoundEffect::Create(kRate, 1);
  // As a percentage, -80 would ask for 1 / 0.2 = 5 times the samples; the ratio stops at 2, which
  // is also what the output piece in Apply has room for.
  effect->SetTempoChange(-80);
  EXPECT_EQ(effect->GetInputOutputSampleRatio(), 2);
  const Samples output = Apply(*effect, Tone(1000, kRate, kRate));
  EXPECT_NEAR(output.size(), 2 * kRate, 0.2 * kRate);
  EXPECT_NEAR(Frequency(output), 1000, 10);
}

TEST(SoundEffect, EchoesEachChannelByItself) {
  const auto effect = SoundEffect::Create(kRate, 2);
  effect->SetVoiceChangerPreMode(7);
  Samples expected(kRate);
  // Repeats come every 9600 frames, or 200 ms: 5000, 2500 and 1250 at the interleaved positions 0,
  // 19200 and 38400. Odd positions stay 0, so nothing may leak into the right channel.
  for (int i = 0; i < 3; ++i) expected[2 * 9600 * i] = 5000 >> i;
  EXPECT_EQ(Apply(*effect, Impulse(kRate), 960), expected);
}

TEST(SoundEffect, ReverberatesLikeTheDifferenceEquations) {
  constexpr int kLength = 24000;
  const auto at = [](const std::vector<double>& signal, long t) { return t < 0 ? 0 : signal[t]; };
  std::vector<double> delayed(kLength), wet(kLength);
  delayed[480] = 10000;
  const double feedback = 1 - std::exp(-50.032065 / 28.12663);
  for (const int base : {1116, 1188, 1277, 1356, 1422, 1491, 1557, 1617}) {
    // The lengths are given for 44.1 kHz and scaled: 1116 becomes 0.865 * 1116 * 48000 / 44100 =
    // 1050.7, rounded to 1051.
    const long length = std::lround(0.865 * base * kRate / 44100);
    std::vector<double> line(kLength);
    double damped = 0;
    for (long t = 0; t < kLength; ++t) {
      wet[t] += at(line, t - length);
      damped = 0.65 * at(line, t - length) + 0.35 * damped;
      line[t] = delayed[t] + feedback * damped;
    }
  }
  // Unlike the combs above, which add up side by side, the all-passes run in series on wet.
  // line[t] must be set before wet[t] is overwritten, as it needs the old value.
  for (const int length : {605, 480, 371, 245}) {
    std::vector<double> line(kLength);
    for (long t = 0; t < kLength; ++t) {
      line[t] = wet[t] + 0.5 * at(line, t - length);
      wet[t] = at(line, t - length) - wet[t];
    }
  }

  const Samples output = ApplyVoice(6, Impulse(kLength));
  const double high_pole = std::exp(-2 * pi * 32.7032 / kRate);
  const double low_pole = std::exp(-2 * pi * 523.2511 * std::exp2(3.2) / kRate);
  double high = 0;
  double low = 0;
  for (long t = 0; t < kLength; ++t) {
    high = (1 + high_pole) / 2 * (wet[t] - at(wet, t - 1)) + high_pole * high;
    low = (1 - low_pole) * high + low_pole * low;
    // The dry impulse appears at t = 0 alone, lowered by 6 dB from 10000 to 5011.87; the wet part
    // starts no earlier than sample 480 + 1051. The margin leaves room for rounding to whole
    // numbers.
    ASSERT_NEAR(output[t], (t == 0 ? 5011.87 : 0) + 0.015 * low, 1.01) << t;
  }
}

TEST(SoundEffect, PhaserRepeatsItsInputEveryLoop) {
  const Samples output = ApplyVoice(4, Impulse(9600));
  const auto first = std::ranges::max_element(output);
  ASSERT_GT(*first, 5000);
  EXPECT_NEAR(first[626], 0.8 * first[0], 20);
  EXPECT_NEAR(first[2 * 626], 0.64 * first[0], 20);
}

TEST(SoundEffect, VibratoReadsFromASwingingDelay) {
  Samples ramp(30000);
  // A sample holds its own index, so output[t] names the input position that was read, and t -
  // output[t] is the delay. 30000 still fits int16_t.
  for (size_t t = 0; t < ramp.size(); ++t) ramp[t] = static_cast<int16_t>(t);
  const Samples output = ApplyVoice(8, ramp);
  // The delay swings between 624 - 528 = 96 and 624 + 528 = 1152 samples, so from 1200 on the
  // reads fall within the ramp.
  for (size_t t = 1200; t < output.size(); ++t) {
    ASSERT_NEAR(t - output[t], 624 + 528 * std::sin(2 * pi * 2.461 * t / kRate), 2) << t;
  }
}

TEST(SoundEffect, BeautifyShapesTheSpectrum) {
  const auto gain_db = [](int rate, int mode, double hz) {
    const auto effect = SoundEffect::Create(rate, 1);
    effect->SetBeautifyPreMode(mode);
    const Samples output = Apply(*effect, Tone(hz, rate, rate, 2000), rate / 100);
    return 20 * std::log10(FitTone(std::span(output).last(rate / 2), hz, rate).amplitude / 2000);
  };
  constexpr double kCentres[] = {30, 60, 125, 250, 500, 1000, 2000, 3999, 7999, 15999};
  for (int mode = 1; mode <= 11; ++mode) {
    const BeautifyCurve& curve = kBeautifyCurves[mode - 1];
    for (const double hz : {1000, 4000}) {
      double expected = curve.output_gain;
      for (size_t band = 0; band < kEqualizerBands; ++band) {
        const std::complex<double> s(
            0, std::tan(pi * hz / kRate) / std::tan(pi * kCentres[band] / kRate));
        // At the centre of a band s * s is -1, which cancels the 1.0, and the quotient becomes a *
        // a; for 6 dB a is 1.41 and the gain 2.0.
        const double a = std::pow(10, curve.gain_db[band] / 40);
        const auto width = s / double{curve.q[band]};
        expected *= std::abs((s * s + width * a + 1.0) / (s * s + width / a + 1.0));
      }
      EXPECT_NEAR(gain_db(kRate, mode, hz), 20 * std::log10(expected), 0.5) << mode << " " << hz;
    }
  }
  EXPECT_NEAR(gain_db(44100, 2, 500), 20 * std::log10(1.6), 0.05) << "only the output gain";
}

TEST(Tremolo, SwingsTheGain) {
  Tremolo tremolo;
  tremolo.SetParams(kRate, 40, 0.5);
  Samples samples(1200, 30000);
  tremolo.Process(samples);
  // One swing at 40 Hz takes 1200 samples, and the gain follows 0.7 + 0.5 * sin: 21000 at the
  // start, 1.2 * 30000 = 36000 limited to 32767 after a quarter, and 0.2 * 30000 = 6000 after
  // three quarters.
  EXPECT_NEAR(samples[0], 21000, 1);
  EXPECT_EQ(samples[300], 32767);
  EXPECT_NEAR(samples[900], 6000, 1);
}

TEST(Biquad, MatchesItsAnalogPrototype) {
  using Type = Biquad::Type;
  const double a = std::pow(10, 9.0 / 40);
  const double q = std::sqrt(0.5);
  for (const double hz : {300, 1000, 3000}) {
    const std::complex<double> s(0, std::tan(pi * hz / kRate) / std::tan(pi * 1000 / kRate));
    const auto skirt = std::sqrt(a) / q * s;
    const std::pair<Type, std::complex<double>> cases[] = {
        {Type::kLowPass, 1.0 / (s * s + s + 1.0)},
        {Type::kHighPass, s * s / (s * s + s + 1.0)},
        {Type::kPeaking, (s * s + s * a + 1.0) / (s * s + s / a + 1.0)},
        {Type::kLowShelf, a * (s * s + skirt + a) / (a * s * s + skirt + 1.0)},
        {Type::kHighShelf, a * (a * s * s + skirt + 1.0) / (s * s + skirt + a)},
    };
    for (const auto& [type, response] : cases) {
      Samples tone = Tone(hz, kRate, kRate, 5000);
      Biquad::Create({kRate, 1, type, 1000, 1, 9}).value().Process(tone);
      EXPECT_NEAR(20 * std::log10(Level(tone, hz) / 5000 / std::abs(response)), 0, 0.1);
    }
  }
  // 4001 Hz lies above half the sample rate, and a peak of 0 dB is refused too.
  EXPECT_FALSE(Biquad::Create({8000, 1, Type::kPeaking, 4001, 1, 3}));
  EXPECT_FALSE(Biquad::Create({8000, 1, Type::kPeaking, 1000, 1, 0}));
}

TEST(FftEqualizer, CrossFadesBetweenBands) {
  FftEqualizer equalizer(kRate);
  equalizer.SetBandGains({1, 1, 1, 1, 1, 1, 1, 0.5, 0.5, 0.5});
  // 3000 Hz falls between the last band at 1 and the first at 0.5, and gets their mean.
  for (const auto& [hz, gain] : {std::pair{500, 1.0}, {3000, 0.75}, {6000, 0.5}}) {
    Samples tone = Tone(hz, kRate, kRate);
    for (size_t i = 0; i < tone.size(); i += 480) equalizer.Process({&tone[i], 480});
    EXPECT_NEAR(Level(tone, hz), 10000 * gain, 20);
  }
}

TEST(VoiceChanger, RobotLowersAndRingModulates) {
  VoiceChanger changer(kRate, 1, {});
  ASSERT_EQ(changer.Set("robot_AlphaGo", 0), 0);
  EXPECT_EQ(changer.Set("key", 7), VoiceChanger::kUnknownSetting);
  Samples samples = Tone(1000, kRate, kRate + 40);
  changer.Process(samples);
  ASSERT_EQ(samples.size(), kRate + 40u);
  const double carrier = 1000 * std::exp2(-6.7 / 12);
  // Ring modulation splits the lowered tone, about 679 Hz, into sidebands near 662 and 696 Hz and
  // leaves little at 679 itself.
  EXPECT_GT(Level(samples, carrier - 16.74), 4000);
  EXPECT_GT(Level(samples, carrier + 16.74), 4000);
  EXPECT_LT(Level(samples, carrier), 1000);
}

TEST(VoiceChanger, ReverbPresetReturnsEachCombAtItsGain) {
  VoiceChanger changer(16000, 1, {});
  ASSERT_EQ(changer.Set("key", 6), 0);
  Samples samples = Impulse(1000);
  changer.Process(samples);
  const double through_all_passes = 10000 * 0.09 * 0.49;
  // 10000 * 0.09 * 0.49 is 441, so the four combs add 1764 to the direct 3800 at once; the returns
  // checked below come 480 and 560 samples later, 30 and 35 ms at 16 kHz.
  EXPECT_NEAR(samples[0], 3800 + 4 * through_all_passes, 1);
  EXPECT_NEAR(samples[480], 0.8526 * through_all_passes, 15);
  EXPECT_NEAR(samples[560], 0.8303 * through_all_passes, 15);
}

TEST(SampleDelay, DelaysByWholeFrames) {
  SampleDelay delay;
  // 0.25 ms at 8 kHz is 2 frames, or 4 interleaved samples.
  EXPECT_EQ(delay.SetMilliseconds(0.25f, 8000, 2), 4u);
  Samples samples = {1, 2, 3, 4, 5, 6, 7, 8};
  delay.Process(samples);
  EXPECT_THAT(samples, testing::ElementsAre(0, 0, 0, 0, 1, 2, 3, 4));
}

}  // namespace
}  // namespace audio
