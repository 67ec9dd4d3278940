/*
 * Pins down the arithmetic of the audio helpers with small hand-computed cases: rounding,
 * saturation, empty input and refused arguments. The frame tools are tested on frames built from
 * sample lists, and the ring buffer is compared with a std::deque over random operations. The
 * fixed-point kernels and the mode table are checked against literal results.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <random>

#include "media/audio_engine_defaults.h"
#include "media/audio_frame_tools.h"
#include "media/audio_kernels.h"
#include "media/audio_ring_buffer.h"

namespace rtmedia {
namespace {

using namespace AudioFrameTools;
using testing::ElementsAre;
using Samples = std::vector<int16_t>;

FixedAudioFrame FrameOf(const Samples& samples, size_t channels) {
  FixedAudioFrame frame;
  frame.channels = channels;
  frame.samples_per_channel = samples.size() / channels;
  std::ranges::copy(samples, frame.mutable_data().begin());
  return frame;
}

Samples SamplesOf(const FixedAudioFrame& frame) {
  return {frame.samples().begin(), frame.samples().end()};
}

TEST(AudioFrameTools, RemixesBetweenChannelCounts) {
  FixedAudioFrame frame = FrameOf({-1, 0, 32767, 32767, 4, 2}, 2);
  EXPECT_EQ(RemixChannels(1, frame), 1u);
  // Averages round down and need more than 16 bits: (-1 + 0) / 2 gives -1, and two samples of
  // 32767 give 32767 rather than a wrapped sum.
  EXPECT_THAT(SamplesOf(frame), ElementsAre(-1, 32767, 3));
  EXPECT_EQ(RemixChannels(2, frame), 2u);
  EXPECT_THAT(SamplesOf(frame), ElementsAre(-1, -1, 32767, 32767, 3, 3));
  frame = FrameOf(Samples(1920), 1);
  // Stereo would take 3840 samples here; the call reports the unchanged count of 1 instead.
  EXPECT_EQ(RemixChannels(2, frame), 1u);

  const Samples quad = {1, 3, 10, 30};
  Samples output = {0, 0};
  EXPECT_TRUE(DownmixChannels(quad, 4, 2, output));
  EXPECT_FALSE(DownmixChannels(quad, 3, 1, output));
  EXPECT_THAT(output, ElementsAre(2, 20));
  EXPECT_TRUE(DownmixChannels(quad, 4, 1, output));
  // The mean of all four is 44 / 4 = 11. One output sample is written, so the 20 of the earlier
  // downmix stays.
  EXPECT_THAT(output, ElementsAre(11, 20));
}

TEST(AudioFrameTools, RampsEveryChannelAndLeavesMutedFramesAlone) {
  FixedAudioFrame frame = FrameOf({1000, -3, 1000, -3, 1000, -3, 1000, -3}, 2);
  // Over four sample pairs the gain is 0, 0.25, 0.5 and 0.75; the end value 1 is not reached. The
  // returned energy counts the left channel alone, as the right one's -1 and -2 add nothing to it.
  EXPECT_EQ(RampGain(frame, true, 0, 1), 250u * 250 + 500 * 500 + 750 * 750);
  // Products are cut toward zero: -3 * 0.25 gives 0 and -3 * 0.5 gives -1.
  EXPECT_THAT(SamplesOf(frame), ElementsAre(0, 0, 250, 0, 500, -1, 750, -2));
  // The frame holds 750 as well, so this is not a maximum over every sample.
  EXPECT_EQ(PeakAbsSample(frame), 250);

  frame = FrameOf({30000, -30000}, 1);
  // With false the ramp is still applied but the returned energy is 0. The gains 2 and 2.5 take
  // the samples past 16 bits, where they saturate.
  EXPECT_EQ(RampGain(frame, false, 2, 3), 0u);
  EXPECT_THAT(SamplesOf(frame), ElementsAre(32767, -32768));
  frame.Mute();
  EXPECT_EQ(RampGain(frame, true, 0, 1) + PeakAbsSample(frame), 0u);
  EXPECT_TRUE(frame.muted());
  EXPECT_EQ(frame.mutable_data()[0], 0);
}

TEST(AudioRingBuffer, BehavesLikeABoundedQueue) {
  // The fixed seed makes a failing step repeatable. Blocks of 0 to 9 against a capacity of 7
  // produce partial writes and reads as well as empty ones.
  std::mt19937 random(4);
  AudioRingBuffer<int> ring(7);
  std::deque<int> model;
  for (int step = 0; step < 2000; ++step) {
    std::vector<int> block(random() % 10);
    if (random() % 2) {
      std::ranges::generate(block, std::ref(random));
      const size_t count = std::min(block.size(), 7 - model.size());
      ASSERT_EQ(ring.Write(block), count);
      model.insert(model.end(), block.begin(), block.begin() + count);
    } else {
      // Both ways of reading must consume what they return, since the model drops the same
      // elements after either.
      const std::span<const int> read =
          random() % 2 ? ring.ReadView(block) : std::span(block).first(ring.Read(block));
      const auto end = model.begin() + std::min(block.size(), model.size());
      ASSERT_TRUE(std::ranges::equal(read, std::ranges::subrange(model.begin(), end)));
      model.erase(model.begin(), end);
    }
    ASSERT_EQ(ring.AvailableRead(), model.size());
  }
}

TEST(AudioRingBuffer, RewindsIntoWhatWasReadAndThenIntoSilence) {
  AudioRingBuffer<int16_t> ring(4);
  ring.Write(Samples{1, 2, 3});
  EXPECT_EQ(ring.MoveReadPosition(9), 3);
  // Moves are clamped: forward to the 3 unread samples, back to the capacity of 4. That lands one
  // slot before the first sample written, which reads as 0.
  EXPECT_EQ(ring.MoveReadPosition(-9), -4);
  Samples read(4);
  ring.Read(read);
  EXPECT_THAT(read, ElementsAre(0, 1, 2, 3));
}

TEST(AudioKernels, FindExtremes) {
  // -32768 has no positive 16-bit counterpart, so its absolute value saturates; the 32-bit kernel
  // does the same.
  EXPECT_EQ(audio_spl_max_abs_value_w16(Samples{5, -32768}), 32767);
  EXPECT_EQ(audio_spl_max_abs_value_w32(std::vector{5, INT32_MIN}), INT32_MAX);
  EXPECT_EQ(audio_spl_max_abs_value_w16({}), 0);
  EXPECT_EQ(audio_spl_max_value_w16(Samples{-7, -5}), -5);
  // An empty input yields the largest value, the neutral start of a minimum search.
  EXPECT_EQ(audio_spl_min_value_w32({}), INT32_MAX);
}

TEST(AudioKernels, CorrelateFilterAndMix) {
  const Samples input = {10, 20, 31, 32767, 32767};
  std::vector<int32_t> correlation(2);
  audio_spl_cross_correlation(correlation, Samples{1, 3}, &input[1], 1, -1);
  // Products are shifted right by 1: 20 * 1 and 31 * 3 give 10 + 46. The step of -1 then starts at
  // input[0], where 10 * 1 and 20 * 3 give 5 + 30.
  EXPECT_THAT(correlation, ElementsAre(10 + 46, 5 + 30));

  Samples output(3);
  const Samples taps = {4096, 2048};
  EXPECT_TRUE(audio_spl_downsample_fast(input, output, taps, 2, 0));
  // 4096 stands for 1.0, so the taps are 1 and 0.5, applied at every second input: 31 + 20 / 2 =
  // 41. The first output has no earlier sample to add, and the last saturates.
  EXPECT_THAT(output, ElementsAre(10, 41, 32767));
  // A delay of 1 would put the third output at input 1 + 2 * 2 = 5, past the end.
  EXPECT_FALSE(audio_spl_downsample_fast(input, output, taps, 2, 1));

  EXPECT_TRUE(audio_spl_scale_and_add_vectors_with_round(input, 2, input, -1, 2, output));
  // Half of the divisor is added before the shift by 2: (20 - 10 + 2) >> 2 = 3, where plain
  // shifting would give 2.
  EXPECT_THAT(output, ElementsAre(3, 5, 8));
  EXPECT_FALSE(audio_spl_scale_and_add_vectors_with_round(input, 1, input, 1, -1, output));
}

TEST(AudioEngineDefaults, ModesChooseTheSampleRate) {
  // Covers both sides of the step from 15 to 16, and mode 20, which drops back to 16000.
  for (const auto& [mode, rate] :
       {std::pair(0, 8000), {1, 16000}, {15, 16000}, {16, 48000}, {19, 48000}, {20, 16000}}) {
    EXPECT_EQ(AudioSampleRateForMode(mode), rate) << mode;
  }
}

}  // namespace
}  // namespace rtmedia
