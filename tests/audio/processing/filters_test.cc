/*
 * Checks the filters and resamplers against results that can be worked out by hand or predicted
 * from a tone's level. Signals are passed in blocks, often in place, so the tests also show that
 * history is carried correctly from one block to the next. Levels are taken near the end of a
 * tone, when the filters have settled.
 */
#include "audio/processing/filters/filters.h"

#include <gmock/gmock.h>

#include <cmath>

#include "audio/processing/dsp/sample_math.h"
#include "audio/processing/filters/band_splitter.h"
#include "audio/processing/filters/resample.h"
#include "audio/processing/filters/rmdc.h"
#include "audio/processing/filters/sparse_fir_filter.h"
#include "audio/processing/signals.h"

namespace corvyn_apm {
namespace {

using namespace nexo::test;
using testing::ElementsAre;

TEST(BandSplitter, PutsTonesInTheirBandsAndBringsThemBack) {
  const struct {
    int rate, hz;
    size_t band;
  } cases[] = {
      {48000, 1000, 0}, {48000, 12000, 1}, {48000, 20000, 2}, {32000, 1000, 0}, {32000, 12000, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.hz << " Hz at " << c.rate);
    const BandLayout layout = *BandLayoutFor(c.rate);
    BandSplitter splitter(layout);
    FloatBands bands(layout);
    Pcm tone = ToneAt(c.hz, -6, 0.05, c.rate);
    for (size_t i = 0; i < tone.size(); i += layout.frame_length()) {
      // The span points into the tone itself, so Merge overwrites the input with the rebuilt
      // signal, and the level check below reads that result.
      const auto frame = std::span(tone).subspan(i, layout.frame_length());
      splitter.Split(frame, bands);
      splitter.Merge(bands, frame);
    }
    EXPECT_GT(Energy(bands[c.band]) / (Energy(bands[0]) + Energy(bands[1]) + Energy(bands[2])),
              0.999);
    // A sine that peaks at -6 dB has an RMS level 3.01 dB lower, hence -9.01.
    EXPECT_NEAR(RmsDb(Seconds(tone, 0.04, 0.05, c.rate)), -9.01, 0.3);
  }
}

TEST(SparseFirFilter, IsAConvolutionHoweverTheSignalIsCut) {
  const Pcm noise = WhiteNoise(-40, 1, 55);
  const std::vector<float> in(noise.begin(), noise.end());
  std::vector<float> out(in.size());
  SparseFirFilter filter(std::array{1.f, -2.f, 4.f}, 3, 2);
  // Block lengths run from 0 to 10 and add up to the 55 samples of noise. The first block is
  // empty, and the last starts at 45.
  for (size_t start = 0, length = 0; length <= 10; start += length++) {
    filter.Filter(std::span(in).subspan(start, length), std::span(out).subspan(start, length));
  }
  // Samples before the start count as zero. Three coefficients spaced 3 apart after an offset of 2
  // act at delays 2, 5 and 8; whole-number inputs keep the floats exact, so EXPECT_EQ is enough.
  const auto x = [&](size_t i, size_t delay) { return i >= delay ? in[i - delay] : 0; };
  for (size_t i = 0; i < in.size(); ++i) EXPECT_EQ(out[i], x(i, 2) - 2 * x(i, 5) + 4 * x(i, 8));
}

TEST(SampleFilter, GivesEachTypeItsStepResponse) {
  const float b[] = {1, 1, 0, 0.5f, 0, 0};
  const float a[] = {1, -0.5f, 0, 1, 0, 0};
  const struct {
    SampleFilter::Config config;
    Pcm expected;
  } cases[] = {
      {{.type = FilterType::kFir, .numerator = b}, {4, 8, 8, 10}},
      {{.type = FilterType::kFir, .numerator = b, .channels = 2}, {4, 4, 8, 8}},
      {{FilterType::kIir, std::span(b).first(2), std::span(a).first(2)}, {4, 10, 13, 14}},
      {{FilterType::kSections, b, a}, {2, 5, 6, 7}},
      {{.type = FilterType::kMovingAverage, .window_length = 4}, {1, 2, 3, 4}},
  };
  // The input is a constant 4. For the IIR case each output is x[n] + x[n-1] + y[n-1] / 2, giving
  // 4, 10, 13 and 14.5, which is stored as 14. The second run must repeat the first, which shows
  // that Reset clears the history.
  for (const auto& c : cases) {
    SampleFilter filter(c.config);
    for (int run = 0; run < 2; ++run) {
      Pcm samples(4, 4);
      filter.Process(samples, samples);
      EXPECT_EQ(samples, c.expected);
      filter.Reset();
    }
  }
}

Pcm Resample(const RationalResampler::Config& config, PcmView in, size_t block) {
  RationalResampler resampler(config);
  // The input length must be a multiple of the block, since subspan may not reach past the end.
  // Each result is copied out before the next block reuses the buffer.
  Pcm all, out(resampler.MaxOutputSize(block));
  for (size_t i = 0; i < in.size(); i += block) {
    const auto written = resampler.Process(in.subspan(i, block), out);
    all.insert(all.end(), written.begin(), written.end());
  }
  return all;
}

TEST(RationalResampler, KeepsLengthAndLevelWithEveryKernel) {
  for (int choice = 0; choice <= 5; ++choice) {
    for (const auto& [from, to] :
         {std::pair{8000, 16000}, {48000, 16000}, {24000, 16000}, {16000, 16000}}) {
      SCOPED_TRACE(testing::Message() << "kernel " << choice << ", " << from << " to " << to);
      const Pcm out = Resample({from, to, 1, static_cast<KernelChoice>(choice)},
                               ToneAt(400, -10, 0.1, from), 100);
      ASSERT_EQ(out.size(), 1600u);
      EXPECT_NEAR(RmsDb(Seconds(out, 0.05, 0.1)), -13.01, 0.15);
      // A break at a block seam would show up as a larger step than a tone made directly at 16 kHz
      // has.
      EXPECT_LT(LargestStep(Seconds(out, 0.05, 0.1)), 1.02 * LargestStep(ToneAt(400, -10, 0.1)));
    }
  }
}

TEST(RationalResampler, FiltersAliasesUnlessToldOnlyToDecimate) {
  // 9 kHz lies above the 8 kHz that a 16 kHz output can hold, and unfiltered it would fold down to
  // 7 kHz.
  const Pcm high = ToneAt(9000, -3, 0.1, 48000);
  for (const KernelChoice kernel : {KernelChoice::kShannon, KernelChoice::kLinearFiltered}) {
    EXPECT_LT(RmsDb(Seconds(Resample({48000, 16000, 1, kernel}, high, 480), 0.05, 0.1)), -85);
  }
  // Every third stereo frame is kept: 0 and 3 from the first block of four frames, 6 from the
  // second. The position therefore has to carry over between blocks.
  const Pcm stereo = {0, -0, 1, -1, 2, -2, 3, -3, 4, -4, 5, -5, 6, -6, 7, -7};
  EXPECT_THAT(Resample({.input_rate = 3, .output_rate = 1, .channels = 2, .decimate_only = true},
                       stereo, 8),
              ElementsAre(0, 0, 3, -3, 6, -6));
}

TEST(DcRemover, ApproachesEachChannelsOffsetByATenthPerFrame) {
  DcRemover remover(2);
  Pcm frame;
  for (int i = 0; i < 2; ++i) {
    // Refilled each time because Process works in place. The offset estimate goes from 0 to 100
    // and then to 100 + 900 / 10 = 190, which leaves 810.
    frame = {1000, -500, 1000, -500};
    remover.Process(frame);
  }
  EXPECT_THAT(frame, ElementsAre(810, -405, 810, -405));
}

}  // namespace
}  // namespace corvyn_apm
