/*
 * Checks the resamplers by measurement: a sine is synthesized, converted block by block, and split
 * into the part at an expected frequency and everything else. The two levels show lost gain,
 * distortion and aliasing without reference recordings. Further tests cover odd rates and block
 * lengths, saturation, interleaved stereo against a mono resampler, and refused calls.
 */
#include "media/audio_resampler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>

#include "media/push_resampler.h"

namespace rtmedia {
namespace {

// Leaves about 4 dB below full scale (32767 / 20000 is 1.64), so a filter's overshoot does not
// clip and count as distortion.
constexpr double kAmplitude = 20000;
using Samples = std::vector<int16_t>;

double Phase(double hz, int rate, size_t index) { return 2 * std::numbers::pi * hz * index / rate; }

Samples Tone(double hz, int rate, size_t length) {
  Samples tone(length);
  for (size_t i = 0; i < length; ++i)
    tone[i] = std::lround(kAmplitude * std::sin(Phase(hz, rate, i)));
  return tone;
}

// The second half of 400 ms of a tone, converted in place in blocks of 40 ms.
Samples Convert(double hz, int from, int to) {
  // One resampler serves all ten blocks, so a break in the state carried between blocks would show
  // up as noise in the measurement. The rates must be multiples of 25 for the blocks to end
  // exactly at the input's end.
  AudioResampler resampler;
  EXPECT_TRUE(resampler.Init(from, to));
  const Samples input = Tone(hz, from, from * 2 / 5);
  const size_t in_block = from / 25, out_block = to / 25;
  Samples output;
  for (auto next = input.begin(); next != input.end(); next += in_block) {
    Samples block(next, next + in_block);
    // The block is both source and destination, so it has to hold the longer of the two lengths.
    block.resize(std::max(in_block, out_block));
    EXPECT_EQ(resampler.OutputLength(in_block), out_block);
    EXPECT_TRUE(
        resampler.Process(std::span(block).first(in_block), std::span(block).first(out_block)));
    output.insert(output.end(), block.begin(), block.begin() + out_block);
  }
  // Drops the first 200 ms, where the filters still settle from silence. At 1000 Hz the rest spans
  // 200 whole cycles, which the correlation in Measure relies on.
  return Samples(output.begin() + output.size() / 2, output.end());
}

// Both relative to the power of the tone that went in.
struct Levels {
  double tone_db;
  double rest_db;
};

// Correlates the samples with a complex exponential at `hz`; the factor 2 / size makes the
// magnitude equal to the sine's amplitude, whatever its phase. That sine is then subtracted, and
// what remains is the rest.
Levels Measure(const Samples& samples, double hz, int rate) {
  std::complex<double> tone;
  for (size_t i = 0; i < samples.size(); ++i) {
    tone += std::polar(2.0 / samples.size(), -Phase(hz, rate, i)) * double(samples[i]);
  }
  double rest = 0;
  for (size_t i = 0; i < samples.size(); ++i) {
    rest += std::pow(samples[i] - (tone * std::polar(1.0, Phase(hz, rate, i))).real(), 2);
  }
  // A sine's power is half its squared amplitude, hence the factor 2. A residue of 200 RMS gives 2
  // * 40000 / 20000^2 = 0.0002, about -37 dB.
  return {20 * std::log10(std::abs(tone) / kAmplitude),
          10 * std::log10(2 * rest / samples.size() / kAmplitude / kAmplitude)};
}

TEST(AudioResampler, KeepsATonesLevelAndPurityOnEveryPath) {
  constexpr int kRates[] = {8000,  11025, 12000, 16000, 22050, 24000,
                            32000, 44100, 48000, 88200, 96000, 192000};
  for (const int from : kRates) {
    for (const int to : kRates) {
      SCOPED_TRACE(testing::Message() << from << " to " << to);
      const Levels levels = Measure(Convert(1000, from, to), 1000, to);
      // Half a decibel is about 6 percent in amplitude.
      EXPECT_NEAR(levels.tone_db, 0, 0.5);
      // Above 96 kHz each sample is repeated, which leaves an image at 95 kHz.
      EXPECT_LT(levels.rest_db, to > 96000 ? -35 : -45);
    }
  }
}

// Each tone lies below half the input rate but above half the output rate, so it should vanish.
// Unfiltered, 12000 Hz would fold to 4000 Hz at a rate of 16000.
TEST(AudioResampler, RemovesWhatWouldAlias) {
  const struct {
    int from, to;
    double hz;
  } cases[] = {{48000, 16000, 12000}, {48000, 32000, 20000}, {32000, 24000, 15000},
               {32000, 16000, 12000}, {32000, 12000, 9000},  {48000, 8000, 6000},
               {44100, 8000, 6000},   {44100, 16000, 12000}, {44100, 32000, 20000}};
  for (const auto& c : cases) {
    // Measured at 1000 Hz, where none of these tones folds to, so whatever leaks through counts as
    // rest.
    const Levels levels = Measure(Convert(c.hz, c.from, c.to), 1000, c.to);
    EXPECT_LT(levels.rest_db, -30) << c.from << " to " << c.to;
  }
}

TEST(AudioResampler, WritesExactlyItsLengthForAnyBlockAndSaturates) {
  for (const auto& [from, to] : {std::pair(22050, 48000),
                                 {48000, 22050},
                                 {191999, 8001},
                                 {8001, 191999},
                                 {96001, 96001},
                                 {48000, 8000},
                                 {44100, 8000}}) {
    AudioResampler resampler;
    ASSERT_TRUE(resampler.Init(from, to));
    Samples output;
    for (const size_t length : {0, 1, 3, 220, 7, 4801}) {
      // The expected length rounds down: 4801 samples from 191999 to 8001 Hz give 200. Length 0
      // gives an empty output, which Process must accept.
      output.assign(length * to / from, 0);
      ASSERT_TRUE(resampler.Process(Samples(length, INT16_MAX), output));
    }
    // A full-scale constant has to settle near full scale. Overshoot that wrapped instead of
    // saturating would turn negative, which the minimum catches; both checks see the last block.
    EXPECT_NEAR(output.back(), INT16_MAX, 20) << from << " to " << to;
    EXPECT_GT(std::ranges::min(output), 0) << from << " to " << to;
  }
}

TEST(PushResampler, KeepsTheChannelsApart) {
  PushResampler<int16_t> resampler;
  const Samples left = Tone(1000, 48000, 480);
  Samples stereo(960), output(320), expected(160);
  for (size_t i = 0; i < left.size(); ++i) stereo[2 * i] = left[i];
  AudioResampler mono;
  mono.Init(48000, 16000);
  for (int block = 0; block < 2; ++block) {
    // Configured again with the same values before the second block. The mono resampler runs on
    // without a restart, so the outputs match only if this keeps the filter state.
    ASSERT_EQ(resampler.Configure(48000, 16000, 2), 0);
    ASSERT_EQ(resampler.Resample(stereo, output), 320);
    mono.Process(left, expected);
    for (size_t i = 0; i < expected.size(); ++i) {
      ASSERT_EQ(output[2 * i], expected[i]);
      ASSERT_EQ(output[2 * i + 1], 0);
    }
  }
  Samples copy(960);
  // Equal rates must pass the samples through unchanged.
  ASSERT_EQ(resampler.Configure(96000, 96000, 2), 0);
  EXPECT_EQ(resampler.Resample(stereo, copy), 960);
  EXPECT_EQ(copy, stereo);
}

TEST(PushResampler, RefusesAgainAndWritesNothingItCannotFinish) {
  PushResampler<int16_t> resampler;
  const Samples input(441, 1000);
  Samples output(160, 7);
  ASSERT_EQ(resampler.Configure(44100, 16000, 1), 0);
  // 441 samples at 44100 Hz become 160 at 16000 Hz, so this output is one sample short.
  EXPECT_EQ(resampler.Resample(input, std::span(output).first(159)), -1);
  EXPECT_EQ(resampler.Configure(16000, 16000, 3), -1);
  EXPECT_EQ(resampler.Configure(7999, 16000, 1), -2);
  // Repeated because a refused setting must not be remembered as the current one and then
  // accepted. After it, Resample must fail as well.
  EXPECT_EQ(resampler.Configure(7999, 16000, 1), -2);
  EXPECT_EQ(resampler.Resample(input, output), -1);
  EXPECT_FALSE(AudioResampler().Process(input, output));
  // The fill value 7 shows that no refused call wrote even part of its result.
  EXPECT_EQ(output, Samples(160, 7));
}

}  // namespace
}  // namespace rtmedia
