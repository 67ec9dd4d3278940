/*
 * Checks the signal processing building blocks one by one: transforms, windows, sample conversion,
 * queue, signal generator, log and dump writer. The transforms are compared with a direct sum over
 * all samples and then inverted to get their input back. The other tests use short sequences with
 * known results, where each call often depends on the state left by the one before.
 */
#include <gmock/gmock.h>

#include <cmath>
#include <complex>
#include <numbers>

#include "audio/processing/debug/module_log.h"
#include "audio/processing/debug/pcm_dump.h"
#include "audio/processing/dsp/fifo.h"
#include "audio/processing/dsp/real_fft.h"
#include "audio/processing/dsp/sample_math.h"
#include "audio/processing/dsp/scaled_fft.h"
#include "audio/processing/dsp/signal_generator.h"
#include "audio/processing/dsp/windows.h"
#include "audio/processing/signals.h"
#include "support/files.h"

namespace corvyn_apm {
namespace {

using namespace nexo::test;
using testing::ElementsAre;
using testing::FloatNear;
using testing::Pointwise;

std::vector<float> RandomBlock(size_t size) {
  // One second of noise at a rate of size samples per second gives exactly size samples.
  const Pcm noise = WhiteNoise(-20, 1, static_cast<int>(size));
  return {noise.begin(), noise.end()};
}

std::complex<double> NaiveBin(std::span<const float> x, size_t k) {
  std::complex<double> sum;
  for (size_t j = 0; j < x.size(); ++j) {
    const double turns = static_cast<double>(j * k) / static_cast<double>(x.size());
    sum += static_cast<double>(x[j]) * std::polar(1.0, -2 * std::numbers::pi * turns);
  }
  return sum;
}

TEST(RealFft, MatchesANaiveTransformAndInverts) {
  for (const KernelSet kernels : {KernelSet::kPlain, KernelSet::kSse2}) {
    for (size_t size = 4; size <= 512; size *= 2) {
      SCOPED_TRACE(size);
      const std::vector<float> samples = RandomBlock(size);
      std::vector<float> data = samples, real(size), imaginary(size);
      RealFft fft(size, kernels);
      fft.Forward(data);
      UnpackFullSpectrum(data, real, imaginary);
      // The packed form holds the imaginary part with the opposite sign to NaiveBin;
      // UnpackFullSpectrum gives the usual sign.
      EXPECT_NEAR(data[3], -NaiveBin(samples, 1).imag(), 0.1);
      for (size_t k = 0; k < size; ++k) {
        ASSERT_LT(std::abs(std::complex<double>(real[k], imaginary[k]) - NaiveBin(samples, k)),
                  0.1);
      }
      fft.Inverse(data);
      // Forward and Inverse together multiply the samples by size / 2, 256 for a size of 512,
      // which has to be divided out.
      for (float& sample : data) sample *= 2 / static_cast<float>(size);
      EXPECT_THAT(data, Pointwise(FloatNear(0.01f), samples));
    }
  }
}

TEST(ScaledFft, MatchesANaiveTransformAndInverts) {
  constexpr size_t kSize = 480;
  const std::vector<float> samples = RandomBlock(kSize);
  std::vector<float> data = samples;
  ScaledRealFft fft(kSize);
  fft.Forward(data, data);
  std::vector<std::complex<float>> bins(kSize);
  ScaledComplexFft(kSize).Forward(std::vector<std::complex<float>>(samples.begin(), samples.end()),
                                  bins);

  for (size_t k = 0; k <= kSize / 2; ++k) {
    // This transform divides by the size on the way forward, so the inverse below needs no factor.
    const auto expected = std::complex<float>(NaiveBin(samples, k) / double{kSize});
    const bool real = k == 0 || k == kSize / 2;
    // Bin k lies at 2k - 1 and 2k, with the real bin 0 alone at index 0. Bin 240 is real too and
    // sits at 479; its imaginary index would be 480, one past the end.
    const std::complex<float> packed(data[k == 0 ? 0 : 2 * k - 1], real ? 0 : data[2 * k]);
    ASSERT_LT(std::abs(packed - expected), 1e-3) << k;
    ASSERT_LT(std::abs(bins[k] - expected), 1e-3) << k;
  }
  fft.Inverse(data, data);
  EXPECT_THAT(data, Pointwise(FloatNear(0.01f), samples));
}

TEST(Windows, OverlapAddsToOne) {
  const std::vector<float> half = PowerComplementaryWindow(256);
  // Squares are summed because a window applied both before and after processing acts twice on
  // each sample.
  for (size_t i = 0; i < 128; ++i) EXPECT_NEAR(Square(half[i]) + Square(half[i + 128]), 1, 1e-4);
  const std::vector<float> ramp = SineRampWindow(512, 192);
  // The falling ramp starts at 512 - 192 = 320.
  for (size_t i = 0; i < 192; ++i) EXPECT_NEAR(Square(ramp[i]) + Square(ramp[i + 320]), 1, 1e-5);
}

TEST(SampleMath, SaturatesAndTruncatesTowardZero) {
  Pcm out(6);
  // 4e9 does not fit a 32-bit signed integer either, so the limits have to apply before the
  // conversion. NaN ends at the lower limit.
  FloatToInt16(std::array{1.9f, -1.9f, 4e9f, -4e9f, INFINITY, NAN}, out);
  EXPECT_THAT(out, ElementsAre(1, -1, 32767, -32768, 32767, -32768));
}

TEST(Fifo, KeepsOrderAndHandlesShortageAndOverflow) {
  Fifo<int> fifo(5);
  std::array<int, 3> out;
  fifo.Put(std::array{1, 2, 3, 4});
  EXPECT_TRUE(fifo.Get(out));
  // One value is still queued, so there is room for four and the 9 is dropped.
  fifo.Put(std::array{5, 6, 7, 8, 9});
  EXPECT_THAT(fifo.contents(), ElementsAre(4, 5, 6, 7, 8));
  EXPECT_EQ(fifo.KeepNewest(2), 3u);
  // With two values for three places this call fails, clears the output and leaves the queue
  // alone. GetAndFill then takes both and returns the number of zeros it added.
  EXPECT_FALSE(fifo.GetOrZero(out));
  EXPECT_THAT(out, ElementsAre(0, 0, 0));
  EXPECT_EQ(fifo.GetAndFill(out), 1u);
  EXPECT_THAT(out, ElementsAre(7, 8, 0));
  EXPECT_EQ(fifo.size(), 0u);
}

TEST(SignalGenerator, GivesItsKnownSequencesAndLevels) {
  Pcm samples(16000);
  SignalGenerator uniform({.type = SignalType::kUniformNoise, .channels = 2});
  uniform.Generate(samples);
  EXPECT_THAT(std::span(samples).first(2), ElementsAre(-1138, -1138));

  SignalGenerator({.type = SignalType::kGaussianNoise, .level_db = -20}).Generate(samples);
  // The measured level is 10 dB below the one requested.
  EXPECT_NEAR(RmsDb(samples), -30, 0.5);

  // The level is 20 log10(1 / 32768), which for this multiplying mode means a factor of one, so
  // 1000 keeps its size at the peaks of the sine.
  SignalGenerator sine({.type = SignalType::kSine,
                        .level_db = -90.309f,
                        .frequency_hz = 4000,
                        .start_phase = 0.001f,
                        .multiply = true});
  Pcm modulated(3, 1000);
  sine.Process(modulated, modulated);
  // This overwrites the middle sample with the fourth of the sequence. The phase is back at 0.001
  // after a full turn, and 1000 sin(0.001) is 1; a phase restarted for each call would give 1000.
  sine.Process(Pcm(1, 1000), std::span(modulated).subspan(1));
  EXPECT_THAT(modulated, Pointwise(FloatNear(1), {1000, 1, -1000}));

  uint32_t seed = 1;
  UniformRandomArray(std::span(samples).first(1), seed);
  EXPECT_EQ(samples[0], 1);
  EXPECT_EQ(seed, 69070u);
}

TEST(ModuleLog, PrefixesAndCutsLines) {
  const ApmLogCapture log;
  ApmLog().Line("unit.cc", 12, "value %d\n", 3);
  APM_LOG("%s", std::string(3000, 'x').c_str());
  EXPECT_EQ(log.lines().at(0), "[CorvynApm]: (unit.cc: 12) value 3\n");
  EXPECT_EQ(log.lines().at(1).size(), 2047u);
}

TEST(PcmDumpWriter, AppendsUntilClosedAndHonoursModesAndLimit) {
  const TempDir dir;
  PcmDumpWriter writer;
  const Pcm samples = {1, 2};
  for (int i = 0; i < 2; ++i) writer.Dump(dir.File("a"), samples);
  EXPECT_EQ(writer.Dump(dir.File("b"), samples, DumpMode::kOff), PcmDumpWriter::kDumpIsOff);
  writer.Dump(dir.File("b"), samples, DumpMode::kWriteIfExists);
  writer.CloseAll();
  // Two writes of two samples make 8 bytes, so the second was appended. The file is reopened below
  // and ends with 4, so opening it anew discards the old content.
  EXPECT_EQ(ReadBytes(dir.File("a")).size(), 8u);
  EXPECT_FALSE(std::filesystem::exists(dir.File("b")));

  writer.Dump(dir.File("a"), samples, DumpMode::kWriteIfExists);
  for (size_t i = 1; i <= PcmDumpWriter::kMaxOpenFiles; ++i) {
    // File a is open and takes a place, which leaves room for 49 more; the fiftieth writes
    // nothing.
    EXPECT_EQ(writer.Write(dir.File(std::to_string(i)), samples), i < 50 ? 2u : 0u);
  }
  writer.CloseAll();
  EXPECT_EQ(ReadBytes(dir.File("a")).size(), 4u);
}

}  // namespace
}  // namespace corvyn_apm
