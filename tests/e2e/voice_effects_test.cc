// The voice effects' C functions, called as a host calls them: through their header and the shared
// library alone.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nexo/voice_effects.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

namespace {

using ::testing::AllOf;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

// What `run` wrote to standard output, where the library's log lines go.
std::string LogOf(const std::function<void()>& run) {
  // Text still buffered from before would otherwise be written during the capture and be taken for
  // output of `run`.
  std::fflush(stdout);
  ::testing::internal::CaptureStdout();
  run();
  // The capture reads what has reached the file descriptor, so the buffer has to be emptied before
  // it ends.
  std::fflush(stdout);
  return ::testing::internal::GetCapturedStdout();
}

size_t Count(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

std::vector<int16_t> Ramp(size_t count) {
  std::vector<int16_t> samples(count);
  // The arithmetic is unsigned and wraps below zero; the cast brings it back to -10000 to 9999.
  // Sample 0 is -10000, and sample 541 is 20017 % 20000 - 10000 = -9983. As 37 and 20000 share no
  // factor, the first 20000 samples all differ, so a shifted or repeated sample shows up in a
  // comparison.
  for (size_t i = 0; i < count; ++i) samples[i] = static_cast<int16_t>(i * 37 % 20000 - 10000);
  return samples;
}

// Lets a unique_ptr own a handle of the C interface. A unique_ptr that holds null does not call
// its deleter, so a failed creation leads to no call of SoundEffect_Destroy.
struct HandleDeleter {
  void operator()(SoundEffectHandle* handle) const { SoundEffect_Destroy(handle); }
};
using Handle = std::unique_ptr<SoundEffectHandle, HandleDeleter>;

TEST(SoundEffectC, NullHandleGivesMinusOneAndSaysWhich) {
  int16_t sample = 0;
  int length = 0;
  const struct {
    // The exact text expected, with its space before the line break. The voice changer's line has
    // a space after "SoundEffect" where the others have an underscore.
    const char* line;
    std::function<int()> call;
  } cases[] = {
      {"SoundEffect_Destroy handle is NULL \n", [] { return SoundEffect_Destroy(nullptr); }},
      {"SoundEffect_Process handle is NULL \n",
       [&] { return SoundEffect_Process(nullptr, &sample, 1, &sample, &length); }},
      {"SoundEffect_SetTempoChange handle is NULL \n",
       [] { return SoundEffect_SetTempoChange(nullptr, 10); }},
      {"SoundEffect_SetRateChange handle is NULL \n",
       [] { return SoundEffect_SetRateChange(nullptr, 10); }},
      {"SoundEffect SetVoiceChangerPreMode handle is NULL \n",
       [] { return SoundEffect_SetVoiceChangerPreMode(nullptr, 1); }},
      {"SoundEffect_SetReverbPreMode handle is NULL \n",
       [] { return SoundEffect_SetReverbPreMode(nullptr, 1); }},
      {"SoundEffect_SetBeautifyPreMode handle is NULL \n",
       [] { return SoundEffect_SetBeautifyPreMode(nullptr, 1); }},
      {"SoundEffect_Clear handle is NULL \n", [] { return SoundEffect_Clear(nullptr); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    int result = 0;
    const std::string log = LogOf([&] { result = c.call(); });
    EXPECT_EQ(result, -1);
    EXPECT_THAT(log, AllOf(HasSubstr("[CorvynAem]: ("), HasSubstr(c.line)));
  }
  // This function returns a ratio and has no error code to give: for a null handle it answers 1,
  // as if the length were unchanged.
  float ratio = 0;
  EXPECT_THAT(LogOf([&] { ratio = SoundEffect_GetInputOutputSampleRatio(nullptr); }),
              HasSubstr("SoundEffect_GetInputOutputSampleRatio handle is NULL \n"));
  EXPECT_EQ(ratio, 1.0f);
}

TEST(SoundEffectC, CreatesOnlyWhatItCanProcess) {
  for (const int rate : {8000, 16000, 24000, 32000, 44100, 48000}) {
    SCOPED_TRACE(rate);
    // Declared inside the loop, so that one rate's handle is gone before the next is made.
    Handle handle;
    EXPECT_THAT(LogOf([&] { handle.reset(SoundEffect_Create(rate, 2)); }),
                HasSubstr("SoundEffect_Create \n"));
    EXPECT_NE(handle, nullptr);
    EXPECT_THAT(LogOf([&] { handle.reset(); }), HasSubstr("SoundEffect_Destroy \n"));
  }
  // One unsupported rate, then a channel count on either side of the two that are accepted.
  EXPECT_EQ(SoundEffect_Create(11025, 1), nullptr);
  EXPECT_EQ(SoundEffect_Create(48000, 0), nullptr);
  EXPECT_EQ(SoundEffect_Create(48000, 3), nullptr);
}

TEST(SoundEffectC, WithEveryStageOffSoundPassesWholeFrames) {
  const Handle mono(SoundEffect_Create(48000, 1));
  const std::vector<int16_t> input = Ramp(480);
  std::vector<int16_t> output(2048);
  // Starts at a value that no block can have, so a length left unwritten would be noticed.
  int length = -1;
  ASSERT_EQ(SoundEffect_Process(mono.get(), input.data(), 480, output.data(), &length), 0);
  ASSERT_EQ(length, 480);
  EXPECT_THAT(std::vector(output.begin(), output.begin() + 480), ElementsAreArray(input));

  // An odd last sample of a stereo block is left out; the same memory may be in and out.
  const Handle stereo(SoundEffect_Create(48000, 2));
  std::vector<int16_t> block = Ramp(2048);
  // Copied before the call, which overwrites `block`. Of the 961 samples, 960 make 480 whole
  // stereo frames.
  const std::vector<int16_t> expected(block.begin(), block.begin() + 960);
  ASSERT_EQ(SoundEffect_Process(stereo.get(), block.data(), 961, block.data(), &length), 0);
  EXPECT_EQ(length, 960);
  EXPECT_THAT(std::vector(block.begin(), block.begin() + 960), ElementsAreArray(expected));
}

TEST(SoundEffectC, RefusesBadBlocksAndModesAndSaysSo) {
  const Handle handle(SoundEffect_Create(48000, 2));
  std::vector<int16_t> samples(4096);
  int length = 0;
  int result = 0;
  EXPECT_THAT(LogOf([&] {
                result = SoundEffect_Process(handle.get(), nullptr, 10, samples.data(), &length);
              }),
              HasSubstr("SoundEffect_Process: input is erro in "));
  EXPECT_EQ(result, -2);
  // The vector holds 4096 samples, so memory is not what runs out. The length is judged as given:
  // it is not first cut to the 2048 samples of its whole frames, as 961 is cut to 960 in the test
  // above.
  EXPECT_EQ(SoundEffect_Process(handle.get(), samples.data(), 2049, samples.data(), &length), -2);
  EXPECT_EQ(length, 0);

  // Pairs a setter with a mode at or beyond an end of its range. An accepted mode and a refused
  // one log different lines, so both the text and the result tell which way the call went.
  const struct {
    int (*set)(SoundEffectHandle*, int);
    int mode;
    int result;
    const char* line;
  } cases[] = {
      {SoundEffect_SetVoiceChangerPreMode, 10, -2,
       "SoundEffect SetVoiceChangerPreMode:mode is erro!!! mode 10\n"},
      {SoundEffect_SetVoiceChangerPreMode, -1, -2,
       "SoundEffect SetVoiceChangerPreMode:mode is erro!!! mode -1\n"},
      {SoundEffect_SetVoiceChangerPreMode, 9, 0, "SoundEffect_SetVoiceChangerPreMode:mode 9\n"},
      {SoundEffect_SetReverbPreMode, 9, -2, "Reverb Reset PreMode:mode is erro!!! mode 9\n"},
      {SoundEffect_SetReverbPreMode, 3, 0, "SoundEffect_SetReverbPreMode:mode 3\n"},
      {SoundEffect_SetBeautifyPreMode, 0, -2, "VoiceBeautify PreMode:mode is erro!!! mode 0\n"},
      {SoundEffect_SetBeautifyPreMode, 12, -2, "VoiceBeautify PreMode:mode is erro!!! mode 12\n"},
      {SoundEffect_SetBeautifyPreMode, 11, 0, "SoundEffect_SetBeautifyPreMode:mode 11\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_THAT(LogOf([&] { result = c.set(handle.get(), c.mode); }), HasSubstr(c.line));
    EXPECT_EQ(result, c.result);
  }

  // Mode 0 of the room reverb is refused by the reverb of each channel, and still turns it off.
  std::string log = LogOf([&] { result = SoundEffect_SetReverbPreMode(handle.get(), 0); });
  EXPECT_EQ(result, 0);
  EXPECT_EQ(Count(log, "Reverb Reset PreMode:mode is erro!!! mode 0\n"), 2u);

  // The log shows the change asked for, which is then kept within -50 and 100.
  log = LogOf([&] { result = SoundEffect_SetTempoChange(handle.get(), 150); });
  EXPECT_EQ(result, 0);
  EXPECT_THAT(log, HasSubstr("SoundEffect_SetTempoChange,value 150 \n"));
  // The ratio is output over input. A change of 150 is held to 100 percent, which doubles the
  // speed and halves the number of samples.
  EXPECT_NEAR(SoundEffect_GetInputOutputSampleRatio(handle.get()), 1 / 2.0, 0.01);
  EXPECT_THAT(LogOf([&] { SoundEffect_SetRateChange(handle.get(), -80); }),
              HasSubstr("SoundEffect_SetRateChange,value -80 \n"));
  // -80 is held to -50, a factor of 0.5. It multiplies with the tempo's factor of 2 that is still
  // set, so the ratio is back at 1.
  EXPECT_NEAR(SoundEffect_GetInputOutputSampleRatio(handle.get()), 1 / (2.0 * 0.5), 0.01);
  EXPECT_EQ(SoundEffect_Clear(handle.get()), 0);
}

TEST(SoundEffectC, SlowedDownGivesTwiceTheSamplesWithinTheRoomAskedFor) {
  const Handle handle(SoundEffect_Create(16000, 1));
  ASSERT_EQ(SoundEffect_SetTempoChange(handle.get(), -50), 0);
  const std::vector<int16_t> input = Ramp(160);
  // Room for twice the block, which is what a tempo of -50 percent can give, and 16 samples more
  // that carry a marker. A write past the expected end would change the marker.
  std::vector<int16_t> output(2 * 160 + 16, 0x5555);
  int total = 0;
  for (int block = 0; block < 100; ++block) {
    int length = -1;
    ASSERT_EQ(SoundEffect_Process(handle.get(), input.data(), 160, output.data(), &length), 0);
    // 160 samples are 10 ms at 16000 Hz. Output comes in such steps: none while the stage is still
    // filling, and at most two for one block of input.
    ASSERT_TRUE(length == 0 || length == 160 || length == 320) << length;
    total += length;
  }
  // Twice the input would be 32000 samples. The bound of 24000 leaves room for what the stage
  // still holds back.
  EXPECT_GT(total, 100 * 160 * 3 / 2);
  EXPECT_THAT(std::vector(output.end() - 16, output.end()), Each(0x5555));
}

// A slowed-down block whose output would pass the most a call gives lost its second half, and
// the call said it succeeded: it is refused, and the sound around it comes out whole.
TEST(SoundEffectC, RefusesASlowedDownBlockWhoseOutputCannotFit) {
  constexpr int kLargest = SOUND_EFFECT_MAX_BLOCK_SAMPLES / 2;
  for (const int channels : {1, 2}) {
    SCOPED_TRACE(channels);
    const Handle handle(SoundEffect_Create(48000, channels));
    // LogOf keeps the setter's line out of the test's output. An ASSERT in the lambda leaves the
    // lambda only, not the test.
    LogOf([&] { ASSERT_EQ(SoundEffect_SetTempoChange(handle.get(), -50), 0); });
    std::vector<int16_t> output(SOUND_EFFECT_MAX_BLOCK_SAMPLES, 0x5555);
    // kLargest + channels is the shortest block of whole frames that no longer fits once its
    // length is doubled.
    for (const int length : {kLargest + channels, 1500, SOUND_EFFECT_MAX_BLOCK_SAMPLES}) {
      SCOPED_TRACE(length);
      const std::vector<int16_t> input = Ramp(length);
      int written = -1;
      int result = 0;
      const std::string log = LogOf([&] {
        result = SoundEffect_Process(handle.get(), input.data(), length, output.data(), &written);
      });
      EXPECT_EQ(result, -2);
      // A refusal reports a length of 0 and leaves the output as it was, so a caller that ignores
      // the result still plays nothing stale.
      EXPECT_EQ(written, 0);
      EXPECT_THAT(log, HasSubstr("SoundEffect_Process: input is erro"));
      EXPECT_THAT(output, Each(0x5555));
    }
    // The largest block that fits gives twice the samples, but for what the stage holds back.
    const std::vector<int16_t> input = Ramp(kLargest);
    long total = 0;
    for (int block = 0; block < 100; ++block) {
      int written = 0;
      ASSERT_EQ(SoundEffect_Process(handle.get(), input.data(), kLargest, output.data(), &written),
                0);
      total += written;
    }
    // Eight of the 100 blocks are allowed for the delay, so at least 92 blocks' worth has to come
    // out at double length.
    EXPECT_GT(total, (100L - 8) * 2 * kLargest);
  }
}

// Frees an engine when its owner goes, also when an ASSERT ends the test early.
struct EngineDeleter {
  void operator()(vc_channel_memory* engine) const { audio_voicechange_free(engine); }
};
using Engine = std::unique_ptr<vc_channel_memory, EngineDeleter>;

Engine MakeEngine(int channels, int rate) {
  vc_channel_memory* engine = nullptr;
  // EXPECT and not ASSERT: an ASSERT returns without a value, which a function that returns an
  // Engine does not allow.
  EXPECT_EQ(audio_voicechange_create(&engine), 0);
  // The last three arguments are the tempo change in percent, the pitch in semitones and the rate
  // change in percent. Here the voice is lowered by 7 semitones at an unchanged length.
  EXPECT_EQ(audio_voicechange_init(engine, channels, rate, 1, 0, -7, 0), 0);
  return Engine(engine);
}

// The ratio follows each change at once, before or after sound has passed: tempo and rate
// changes multiply, each held to -50 to 100 percent, and a voice-changer mode starts afresh.
TEST(SoundEffectC, TheSampleRatioFollowsEachChangeAtOnce) {
  const Handle handle(SoundEffect_Create(48000, 2));
  ASSERT_NE(handle, nullptr);
  std::vector<int16_t> block = Ramp(960);
  // The highest ratio in the table is 2, so twice the input is room enough for each step.
  std::vector<int16_t> output(2 * block.size());
  // The steps build on one another, so their order matters. After the tempo of 100, a rate of -80
  // is held to -50 and gives 1 / (2 * 0.5) = 1; tempo 0 then leaves the rate alone, 1 / 0.5 = 2.
  // The voice-changer mode drops both, and a tempo of 25 gives 1 / 1.25 = 0.8.
  const struct {
    std::function<void()> change;
    float ratio;
  } steps[] = {
      {[&] { SoundEffect_SetTempoChange(handle.get(), -50); }, 2.0f},
      {[&] { SoundEffect_SetTempoChange(handle.get(), 100); }, 0.5f},
      {[&] { SoundEffect_SetRateChange(handle.get(), -80); }, 1.0f},
      {[&] { SoundEffect_SetTempoChange(handle.get(), 0); }, 2.0f},
      {[&] { SoundEffect_SetVoiceChangerPreMode(handle.get(), 2); }, 1.0f},
      {[&] { SoundEffect_SetTempoChange(handle.get(), 25); }, 0.8f},
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    LogOf(steps[i].change);
    // Read before a block is processed, to show that the setter alone changes the ratio, and again
    // afterwards, to show that processing leaves it alone.
    EXPECT_FLOAT_EQ(SoundEffect_GetInputOutputSampleRatio(handle.get()), steps[i].ratio);
    int written = 0;
    LogOf([&] {
      EXPECT_EQ(SoundEffect_Process(handle.get(), block.data(), static_cast<int>(block.size()),
                                    output.data(), &written),
                0);
    });
    EXPECT_FLOAT_EQ(SoundEffect_GetInputOutputSampleRatio(handle.get()), steps[i].ratio);
  }
}

// The output has room for 5 times the input. Slowed down further, the engine dropped what did not
// fit and the shifter's queue ran over, where both said they succeeded: such a change is refused,
// and within it what a call has no room for comes out in the next.
TEST(VoiceChangeC, GivesAllOfASlowedDownVoiceOrRefusesTheChange) {
  constexpr int kLength = 960;
  constexpr int kBlocks = 300;
  const struct {
    float tempo, rate;
    // How many times longer the output is: 1 / ((1 + tempo / 100) * (1 + rate / 100)). Tempo -80
    // gives exactly 5 and is taken. Rate -81 gives 5.26, and -60 with -55 gives 1 / (0.4 * 0.45) =
    // 5.56, so both are refused, although neither part of the pair would be on its own.
    double slowing;  // 0: refused.
  } cases[] = {{-50, 0, 2}, {0, -75, 4}, {-80, 0, 5},   {-50, -50, 4},
               {-90, 0, 0}, {0, -81, 0}, {-60, -55, 0}, {-98.4375f, 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.tempo << " % " << c.rate << " %");
    vc_channel_memory* memory = nullptr;
    ASSERT_EQ(audio_voicechange_create(&memory), 0);
    const Engine engine(memory);
    VoiceChangerBySoundTouch_channel_memory shifter{};
    const int expected = c.slowing == 0 ? -2 : 0;
    ASSERT_EQ(audio_voicechange_init(engine.get(), 1, 48000, 0, c.tempo, 0, c.rate), expected);
    ASSERT_EQ(AU_st_init(&shifter, 1, 48000, 0, c.tempo, 0, c.rate), expected);
    if (c.slowing == 0) {
      // Release is called after a refused configuration too. The engine is freed by its owner.
      AU_st_release(&shifter);
      continue;
    }
    std::vector<int16_t> input(kLength);
    std::vector<int16_t> output(5 * kLength);
    long from_engine = 0;
    long from_shifter = 0;
    for (int block = 0; block < kBlocks; ++block) {
      for (int i = 0; i < kLength; ++i) {
        // The phase counts on from block to block, so the sine has no jumps where blocks meet.
        input[i] = static_cast<int16_t>(8000 * std::sin(0.05 * (block * kLength + i)));
      }
      int count = 0;
      ASSERT_EQ(audio_voicechange_proc(engine.get(), input.data(), kLength, output.data(), &count),
                0);
      from_engine += count;
      ASSERT_EQ(AU_st_proc(&shifter, input.data(), kLength, output.data(), &count), 0);
      from_shifter += count;
    }
    AU_st_release(&shifter);
    // All but what the shifter holds back at the end, some 0.1 s of the input.
    const double delivered = (static_cast<double>(kBlocks) - 8) * kLength * c.slowing;
    EXPECT_GT(from_engine, delivered);
    EXPECT_GT(from_shifter, delivered);
  }
}

TEST(VoiceChangeC, AnswersItsKeys) {
  const Engine engine = MakeEngine(1, 48000);
  int version = 0;
  // This key answers through the last argument, which the other keys here leave null.
  EXPECT_EQ(audio_voicechange_set(engine.get(), "getversion", 0, &version), 0);
  EXPECT_EQ(version, 5);
  EXPECT_EQ(audio_voicechange_set(engine.get(), "loud", 1, nullptr), AUDIO_VOICECHANGE_UNKNOWN_KEY);
  // A known key with a preset outside 1 to 6 gets the same answer as a key that does not exist.
  EXPECT_EQ(audio_voicechange_set(engine.get(), "key", 7, nullptr), AUDIO_VOICECHANGE_UNKNOWN_KEY);
  EXPECT_EQ(audio_voicechange_set(engine.get(), "key", 0, nullptr), AUDIO_VOICECHANGE_UNKNOWN_KEY);
  for (int preset = 1; preset <= 6; ++preset) {
    EXPECT_EQ(audio_voicechange_set(engine.get(), "key", preset, nullptr), 0) << preset;
  }
  EXPECT_EQ(audio_voicechange_set(engine.get(), "robot_AlphaGo", 0, nullptr), 0);
  EXPECT_EQ(audio_voicechange_set(engine.get(), "set", 0, nullptr), 0);
  EXPECT_EQ(AU_vc_clear(engine.get()), 0);
  EXPECT_EQ(AU_vc_cfg(engine.get()), 0);
}

TEST(VoiceChangeC, RefusesWhatItCannotRun) {
  vc_channel_memory* engine = nullptr;
  ASSERT_EQ(audio_voicechange_create(&engine), 0);
  const Engine owner(engine);
  std::vector<int16_t> samples(960);
  // Not 0, so that the zero expected after the failed call must have been written by it.
  int count = 7;
  // Until an init has succeeded, processing and setting give -1. Settings that cannot be run give
  // -2 instead.
  EXPECT_EQ(audio_voicechange_proc(engine, samples.data(), 960, samples.data(), &count), -1);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(audio_voicechange_set(engine, "set", 0, nullptr), -1);
  EXPECT_EQ(audio_voicechange_init(engine, 1, 22050, 1, 0, 0, 0), -2);
  EXPECT_EQ(audio_voicechange_init(engine, 3, 48000, 1, 0, 0, 0), -2);
  EXPECT_EQ(audio_voicechange_free(nullptr), -1);

  // The two refused inits before this one do not spoil the engine: it can still be configured.
  ASSERT_EQ(audio_voicechange_init(engine, 2, 16000, 1, 0, 0, 0), 0);
  // An odd count in stereo is refused here, whereas SoundEffect_Process leaves the odd sample out.
  EXPECT_EQ(audio_voicechange_proc(engine, samples.data(), 321, samples.data(), &count), -2);
  // At most 20 ms for one step of the engine.
  EXPECT_EQ(AU_vc_proc(engine, samples.data(), 642, samples.data(), &count), -2);
  // 20 ms at 16000 Hz are 320 frames, or 640 samples in stereo. The 642 refused above are one
  // frame more.
  EXPECT_EQ(AU_vc_proc(engine, samples.data(), 640, samples.data(), &count), 0);
  EXPECT_EQ(count, 640);
}

// The vibrato preset reads the sound from a delay that swings between 2 and 24 ms, so every block
// gives as much as it takes, and the first 2 ms are silent.
TEST(VoiceChangeC, VibratoKeepsTheLengthOfEveryBlock) {
  const Engine engine = MakeEngine(1, 48000);
  ASSERT_EQ(audio_voicechange_set(engine.get(), "key", 5, nullptr), 0);
  // A constant input: wherever the delay reads within sound already received, it finds 1000, and
  // before the sound's start it finds 0.
  const std::vector<int16_t> input(1000, 1000);
  std::vector<int16_t> output(5 * 1000);
  int count = 0;
  ASSERT_EQ(audio_voicechange_proc(engine.get(), input.data(), 1000, output.data(), &count), 0);
  EXPECT_EQ(count, 1000);
  // 96 samples are 2 ms at 48000 Hz, the shortest delay, so nothing of the input can have come
  // through yet.
  EXPECT_THAT(std::vector(output.begin(), output.begin() + 96), Each(0));
  // Asks for some sound in the rest, not for sound throughout, because the delay may have grown
  // beyond the 2 ms by then.
  EXPECT_THAT(std::vector(output.begin() + 96, output.begin() + 1000), Not(Each(0)));
}

TEST(VoiceChangeC, PitchShifterFillsWithSilenceWhileItWarmsUp) {
  VoiceChangerBySoundTouch_channel_memory shifter = {};
  ASSERT_EQ(AU_st_init(&shifter, 1, 16000, 1, 0, -6.7f, 0), 0);
  const std::vector<int16_t> input = Ramp(320);
  std::vector<int16_t> output(5 * 320);
  int count = 0;
  // The return value is the number of silent samples put in, while `count` is the length of the
  // whole output. At first the two are equal: the block is nothing but silence.
  EXPECT_EQ(AU_st_proc(&shifter, input.data(), 320, output.data(), &count), 320);
  EXPECT_EQ(count, 320);
  int silent = 320;
  // Stops at the first block that has some real output. 50 blocks of 20 ms give the shifter a
  // second to get there.
  for (int block = 0; block < 50 && silent == 320; ++block) {
    silent = AU_st_proc(&shifter, input.data(), 320, output.data(), &count);
  }
  EXPECT_LT(silent, 320);
  AU_st_release(&shifter);
  EXPECT_EQ(shifter.state, nullptr);

  // One that was never configured copies.
  VoiceChangerBySoundTouch_channel_memory bare = {};
  // Such a shifter has no state. It reports no silence and gives back as many samples as it took.
  EXPECT_EQ(AU_st_proc(&bare, input.data(), 320, output.data(), &count), 0);
  EXPECT_EQ(count, 320);
  EXPECT_EQ(output[17], input[17]);
  bare.channels = 3;
  EXPECT_EQ(AU_st_cfg(&bare), -2);
}

// The reverberator's equations, one sample at a time over a whole signal.
std::vector<int16_t> NaiveReverb(const std::vector<int16_t>& x, int rate, float dry, float wet,
                                 float ap1_ms, float ap2_ms, int reverberation_ms) {
  const size_t n = x.size();
  // The sum of the four combs, which then passes through the two all-passes one after the other.
  std::vector<double> s(n, 0);
  for (const int ms : {30, 35, 40, 45}) {
    const size_t d = static_cast<size_t>(rate * ms / 1000);
    // The gain at which a comb falls by 60 dB in `reverberation_ms`: the trips made in that time
    // multiply to 10^-3. For 30 ms and 1300 ms it is about 0.85. A longer comb makes fewer trips
    // and gets a smaller gain, so the four die away together.
    const double g = std::pow(10.0, -3.0 * ms / reverberation_ms);
    std::vector<double> y(n);
    // A comb adds its own output of d samples ago. Before sample d there is no history, and it
    // counts as 0.
    for (size_t t = 0; t < n; ++t) y[t] = x[t] + (t >= d ? g * y[t - d] : 0);
    for (size_t t = 0; t < n; ++t) s[t] += y[t];
  }
  for (const float ms : {ap1_ms, ap2_ms}) {
    // The fraction is cut off: 2.3 ms at 16000 Hz are 36.8 samples and become 36.
    const auto d = static_cast<size_t>(ms * rate / 1000);
    std::vector<double> z(n);
    for (size_t t = 0; t < n; ++t) {
      // An all-pass with a coefficient of 0.7: it spreads echoes in time and leaves the level of
      // each frequency as it was. It needs the old `s` at t - d, so the result goes to `z` and
      // replaces `s` after the loop.
      z[t] = 0.7 * s[t] + (t >= d ? s[t - d] - 0.7 * z[t - d] : 0);
    }
    s = z;
  }
  std::vector<int16_t> out(n);
  for (size_t t = 0; t < n; ++t) {
    // Clamped before the cast, since converting a value outside int16_t's range would not
    // saturate.
    out[t] = static_cast<int16_t>(std::clamp(dry * x[t] + wet * s[t], -32768.0, 32767.0));
  }
  return out;
}

TEST(EffectKernelsC, ReverbFollowsItsEquationsAcrossBlocks) {
  AU_reverb_record reverb = {.channels = 1,
                             .sample_rate = 16000,
                             .dry = 0.38f,
                             .wet = 0.09f,
                             .ap1_ms = 2.3f,
                             .ap2_ms = 1.2f,
                             .reverberation_ms = 1300,
                             .comb_form = 0};
  AU_reverb_clear(&reverb);
  ASSERT_EQ(AU_reverb_cfg(&reverb), 0);
  std::vector<int16_t> input(3200, 0);  // Twenty blocks of 10 ms.
  // The single impulse shows where the echoes fall and how strong they are. The burst of sine from
  // sample 1000 on then makes them overlap.
  input[0] = 20000;
  for (size_t i = 1000; i < 1400; ++i) input[i] = static_cast<int16_t>(8000 * std::sin(i * 0.3));
  std::vector<int16_t> output(input.size());
  for (size_t at = 0; at < input.size(); at += 160) {  // Its history carries between blocks.
    // The shortest comb is 480 samples long, three of these blocks, so each echo it gives depends
    // on history kept from an earlier call.
    AU_reverb_proc(&reverb, input.data() + at, 160, output.data() + at);
  }
  const std::vector<int16_t> expected = NaiveReverb(input, 16000, 0.38f, 0.09f, 2.3f, 1.2f, 1300);
  // A difference of 1 is allowed because the reference computes in double and the two may round
  // differently.
  for (size_t t = 0; t < input.size(); ++t) ASSERT_NEAR(output[t], expected[t], 1) << t;
  AU_reverb_release(&reverb);
  EXPECT_EQ(reverb.state, nullptr);

  AU_reverb_record backwards = reverb;
  backwards.state = nullptr;
  backwards.ap1_ms = 1.2f;
  backwards.ap2_ms = 2.3f;
  // The first all-pass may not be shorter than the second. The record stays unconfigured, and
  // processing then copies its input.
  EXPECT_EQ(AU_reverb_cfg(&backwards), -2);
  std::vector<int16_t> untouched = Ramp(64);
  std::vector<int16_t> copied(64);
  AU_reverb_proc(&backwards, untouched.data(), 64, copied.data());
  EXPECT_EQ(copied, untouched);
}

TEST(EffectKernelsC, EchoAndGeneratorCheckTheirSettings) {
  AU_echo_record echo = {.channels = 1,
                         .sample_rate = 48000,
                         .wet = 1,
                         .feedback = 0,
                         .dry = 0,
                         .delay_ms = 13,
                         .depth_ms = 11,
                         .modulation_hz = 2.461f};
  EXPECT_EQ(AU_echo_cfg(&echo), 0);
  AU_echo_record too_long = echo;
  // The copy was made while `echo` was configured and so holds the same state pointer. Without
  // this line two records would refer to one state.
  too_long.state = nullptr;
  too_long.delay_ms = 300;  // 14400 samples.
  EXPECT_EQ(AU_echo_cfg(&too_long), -2);
  AU_echo_release(&echo);
  // Without a swing, a delay of 0 ms configures, as a delay of one sample.
  AU_echo_record immediate = echo;
  immediate.state = nullptr;
  immediate.delay_ms = 0;
  immediate.depth_ms = 0;
  ASSERT_EQ(AU_echo_cfg(&immediate), 0);
  std::vector<int16_t> impulse = {1000, 0, 0, 0};
  AU_echo_proc(&immediate, impulse.data(), 4, impulse.data());
  // Without feedback the impulse comes back once, one sample later, and then there is silence.
  // Input and output are the same memory, so the input must be read before it is overwritten.
  EXPECT_THAT(impulse, ElementsAre(1000, 1000, 0, 0));
  AU_echo_release(&immediate);

  // The echo's swing: 624 samples plus 528 times the sine.
  AU2_gr_record swing = {.type = 8,
                         .level_db = -90.309f,
                         .frequency_hz = 2.461f,
                         .initial_phase = 0,
                         .sample_rate = 48000,
                         .channels = 1,
                         .mode = 0};
  AU2_gr_clear(&swing);
  // Configuring returns the generator's type. The level is relative to a full scale of 32768:
  // 32768 * 10^(-90.309 / 20) is 1, which is the amplitude used below.
  EXPECT_EQ(AU2_gr_cfg(&swing), 8);
  // Half a second at 2.461 Hz is about 1.2 turns of the sine, so the samples include both its
  // highest and its lowest point.
  std::vector<int32_t> delays(48000 / 2);
  AU2_gr_sinmono_f_proc(&swing, delays.data(), static_cast<int>(delays.size()), 624);
  const auto [low, high] = std::minmax_element(delays.begin(), delays.end());
  EXPECT_NEAR(*low, 624, 1);
  EXPECT_NEAR(*high, 624 + 1, 1);  // A unit amplitude: the level gives 1.0, not the depth.
  AU2_gr_release(&swing);

  AU2_gr_record unknown = {.type = 5, .sample_rate = 8000, .channels = 1};
  // A type that the generator does not know is returned like a known one. What tells them apart is
  // the output, which is silence.
  EXPECT_EQ(AU2_gr_cfg(&unknown), 5);
  std::vector<int16_t> silence(16, 3);
  AU2_gr_proc(&unknown, nullptr, 16, silence.data());
  EXPECT_THAT(silence, Each(0));
  AU2_gr_release(&unknown);
}

// A feedback of 1.5 drove the echo's history to infinity, and configuring keeps the history: with
// the feedback back at 0.2 the echo stayed at full scale until it was cleared.
TEST(EffectKernelsC, AnEchoThatGrewDiesAwayOnceItsFeedbackIsLess) {
  // Covers both a fixed delay and one that swings.
  for (const float depth_ms : {0.f, 1.f}) {
    SCOPED_TRACE(depth_ms);
    AU_echo_record echo = {.channels = 2,
                           .sample_rate = 48000,
                           .wet = 1,
                           .feedback = 1.5f,
                           .dry = 1,
                           .delay_ms = 5,
                           .depth_ms = depth_ms,
                           .modulation_hz = 2};
    ASSERT_EQ(AU_echo_cfg(&echo), 0);
    const std::vector<int16_t> loud = Ramp(960);
    std::vector<int16_t> out(loud.size());
    // 200 blocks of 480 frames are 2 s, or some 400 trips through a delay of 5 ms. A gain of 1.5 a
    // trip passes a float's largest value after about 220.
    for (int block = 0; block < 200; ++block) {
      AU_echo_proc(&echo, loud.data(), static_cast<int>(loud.size()), out.data());
    }
    echo.feedback = 0.2f;
    ASSERT_EQ(AU_echo_cfg(&echo), 0);
    const std::vector<int16_t> silence(960);
    // One second of silence is some 200 trips at a gain of 0.2. Even 3.4e38 falls below 1 within
    // 56 of them, so a history that is still finite dies away, while an infinite one would stay
    // infinite.
    for (int block = 0; block < 100; ++block) {
      AU_echo_proc(&echo, silence.data(), static_cast<int>(silence.size()), out.data());
    }
    EXPECT_THAT(out, Each(0));
    AU_echo_release(&echo);
  }
}

TEST(EffectKernelsC, UniformNoiseFollowsItsRecurrence) {
  AU2_gr_record noise = {.type = 1, .level_db = 0, .sample_rate = 8000, .channels = 1};
  AU2_gr_clear(&noise);
  ASSERT_EQ(AU2_gr_cfg(&noise), 1);
  std::vector<int16_t> out(4);
  AU2_gr_proc(&noise, nullptr, 4, out.data());
  // The value that the recurrence starts from after AU2_gr_clear. A change of seed or constants in
  // the library has to be repeated here.
  uint32_t state = 13579;
  for (size_t i = 0; i < out.size(); ++i) {
    // The product stays below 2^32, so nothing is lost before the remainder. The first step gives
    // (13579 * 2045 + 1) % 2^20 = 506080, which the next line turns into 506080 / 16 - 32768 =
    // -1138.
    state = (state * 2045 + 1) % (1u << 20);
    const double value = (state / double(1 << 20) * 2 - 1) * 32768;
    EXPECT_NEAR(out[i], std::clamp(value, -32768.0, 32767.0), 1) << i;
  }
  AU2_gr_release(&noise);
}

// Settings that are finite but whose amplitude or phase step no float holds are taken, and every
// sample they give is still a number: a sine of 0 Hz at any level is silence, also multiplied
// into a sound, and a sine of unit amplitude stays within a sample of its offset however far its
// phase or step reach. Before, such a sine gave -32768 (the saturation of a NaN) and a NaN turned
// into an integer.
TEST(EffectKernelsC, AGeneratorBeyondAFloatsRangeGivesNumbers) {
  const struct {
    const char* what;
    // A step is 2 * pi * frequency / rate. At 1 Hz sampling, 3.4e38 Hz gives about 2.1e39, beyond
    // a float's 3.4e38. In the last case the step of 1.9e38 fits, but adding it to the starting
    // phase of 3.4e38 does not.
    float level_db, frequency_hz, initial_phase;
    int32_t sample_rate;
  } cases[] = {
      {"0 Hz at 1e30 dB", 1e30f, 0, 0, 48000},
      {"0 Hz at the largest level", 3.4e38f, 0, 0, 8000},
      {"a step beyond a float", -90.309f, 3.4e38f, 0, 1},
      {"a phase that steps past a float", -90.309f, 3e37f, 3.4e38f, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    AU2_gr_record sine = {.type = 8,
                          .level_db = c.level_db,
                          .frequency_hz = c.frequency_hz,
                          .initial_phase = c.initial_phase,
                          .sample_rate = c.sample_rate,
                          .channels = 1};
    ASSERT_EQ(AU2_gr_cfg(&sine), 8);
    std::vector<int32_t> values(64);
    AU2_gr_sinmono_f_proc(&sine, values.data(), static_cast<int>(values.size()), 1000);
    // With a frequency and a phase of 0 the sine is 0 in each sample, so the offset comes out
    // exactly and the amplitude must not matter.
    if (c.frequency_hz == 0) {
      EXPECT_THAT(values, Each(1000));
      std::vector<int16_t> signal(64, 3);
      AU2_gr_proc(&sine, nullptr, 64, signal.data());
      EXPECT_THAT(signal, Each(0));
      // The mode takes effect through the next configuration, which is made on the same record
      // without releasing it first.
      sine.mode = 1;  // Multiplies.
      ASSERT_EQ(AU2_gr_cfg(&sine), 8);
      std::vector<int16_t> sound = {0, 100, -100, 32767};
      AU2_gr_proc(&sine, sound.data(), 4, sound.data());
      EXPECT_THAT(sound, Each(0));
    } else {
      EXPECT_THAT(values, Each(AllOf(::testing::Ge(999), ::testing::Le(1001))));
    }
    AU2_gr_release(&sine);
  }
}

TEST(LinearBuffersC, TakeFromTheFrontAndPadOrRefuse) {
  auto buffer = std::make_unique<AU2_buf16>();
  buffer->count = 0;
  bufclear2(buffer.get());
  const std::vector<int16_t> ramp = Ramp(1000);
  putinbuf2(buffer.get(), ramp.data(), 300);
  std::vector<int16_t> out(480, 1);
  // The return value is the number of samples that were missing: 480 asked for less 300 held. They
  // are filled with zeros, and the buffer ends up empty.
  EXPECT_EQ(putoutbuf2(buffer.get(), out.data(), 480), 180);
  EXPECT_EQ(buffer->count, 0);
  EXPECT_THAT(std::vector(out.begin(), out.begin() + 300),
              ElementsAreArray(ramp.begin(), ramp.begin() + 300));
  EXPECT_THAT(std::vector(out.begin() + 300, out.end()), Each(0));

  putinbuf2(buffer.get(), ramp.data(), 959);
  std::vector<int16_t> frame(960, 1);
  // One sample short of a frame, this call refuses: it returns 0 and touches neither the frame nor
  // the count.
  EXPECT_EQ(putoutAPI_ForReframe2(buffer.get(), frame.data(), 960), 0);
  EXPECT_EQ(buffer->count, 959);
  EXPECT_THAT(frame, Each(1));
  // This one returns 0 as well but fills the frame with silence. It too takes nothing, as the 459
  // samples left after the next call show.
  EXPECT_EQ(putout_forReframe_02(buffer.get(), frame.data(), 960), 0);
  EXPECT_THAT(frame, Each(0));
  EXPECT_EQ(putoutAPI_ForReframe2(buffer.get(), frame.data(), 500), 1);
  EXPECT_EQ(buffer->count, 459);
  EXPECT_EQ(frame[499], ramp[499]);
  // What is left moves to the front, so the next sample to take is at index 0 again.
  EXPECT_EQ(buffer->samples[0], ramp[500]);

  buffer->count = 0;
  const float values[] = {1.0f, -1.0f, 0.5f, -0.99999f, 2.0f};
  putinbuf_iNormalize2(buffer.get(), values, 5);
  // Values are multiplied by 32768, cut towards zero and saturated: 1.0 would be 32768 and becomes
  // 32767, and -0.99999 gives -32767.67 and becomes -32767.
  EXPECT_THAT(std::vector(buffer->samples, buffer->samples + 5),
              ElementsAre(32767, -32768, 16384, -32767, 32767));

  // A count that a host set beyond the end does not take the buffer outside itself.
  buffer->count = AU2_BUF_CAPACITY + 5;
  putinbuf2(buffer.get(), ramp.data(), 10);
  EXPECT_EQ(buffer->count, AU2_BUF_CAPACITY + 5);
  EXPECT_EQ(putoutbuf2(buffer.get(), out.data(), 10), 0);
  // Taking reads a count beyond the end as the capacity, so 10 samples fewer than the capacity
  // remain. Putting, just before, stored nothing and left the count alone.
  EXPECT_EQ(buffer->count, AU2_BUF_CAPACITY - 10);
}

TEST(LinearBuffersC, EntriesAndAllocatedBuffers) {
  auto entries = std::make_unique<AU2_buf32u>();
  entries->count = AU2_BUF_CAPACITY - 1;
  const int32_t values[] = {7, 8, 9};
  // There is room for one more entry. The return value is how many were taken; the other two are
  // dropped.
  EXPECT_EQ(putin_32uint2(entries.get(), values, 3), 1);
  EXPECT_EQ(entries->count, AU2_BUF_CAPACITY);
  entries->count = 3;
  std::copy(values, values + 3, entries->entries);
  // Drops the two oldest entries without giving them out, and the third moves to the front.
  // Dropping more than there are, as below, empties the buffer and does not make the count
  // negative.
  putout_32uint_nottooutput2(entries.get(), 2);
  EXPECT_EQ(entries->count, 1);
  EXPECT_EQ(entries->entries[0], 9u);
  putout_32uint_nottooutput2(entries.get(), 5);
  EXPECT_EQ(entries->count, 0);

  AU2_bufloc local = {};
  EXPECT_EQ(Bufcreateloc2(&local, 0), 0);
  // Returns the capacity made, and 0 for a buffer of no size. Samples beyond that capacity are
  // dropped, as the fifth is here.
  ASSERT_EQ(Bufcreateloc2(&local, 4), 4);
  const int16_t samples[] = {1, 2, 3, 4, 5};
  putinloc2(&local, samples, 5);
  EXPECT_EQ(local.count, 4);
  putout_onlymoveloc2(&local, 1);
  EXPECT_THAT(std::vector(local.data, local.data + 3), ElementsAre(2, 3, 4));
  putout_onlymoveloc2(&local, 9);
  EXPECT_EQ(local.count, 0);
  putinloc2(&local, samples, 2);
  // Discarding empties the buffer and keeps its memory, which is why the free after it still has
  // something to release.
  discardloc2(&local);
  EXPECT_EQ(local.count, 0);
  EXPECT_EQ(Buffreeloc2(&local), 1);
  EXPECT_EQ(Buffreeloc2(&local), 0);  // Freed once only.
  putinloc2(&local, samples, 2);      // And never written after.
}

TEST(LinearBuffersC, DelayLineDelaysByWholeFrames) {
  auto delay = std::make_unique<AU2_delay>();
  *delay = {};
  delay->channels = 2;
  delay->delay_frames = 2;
  // The delay in samples: 2 frames of 2 channels. The output below starts with that many zeros,
  // and the last four samples wait inside for the next call.
  ASSERT_EQ(AU2_delay_cfg(delay.get()), 4);
  AU2_delay_clear(delay.get());
  std::vector<int16_t> samples(8);
  std::iota(samples.begin(), samples.end(), 1);
  AU2_delay_proc(delay.get(), samples.data(), 8, samples.data());
  EXPECT_THAT(samples, ElementsAre(0, 0, 0, 0, 1, 2, 3, 4));
  std::vector<int16_t> next = {9, 10};
  AU2_delay_proc(delay.get(), next.data(), 2, next.data());
  EXPECT_THAT(next, ElementsAre(5, 6));

  delay->delay_frames = AU2_MAXDELAY / 2;
  EXPECT_EQ(AU2_delay_cfg(delay.get()), -1);
  // A delay that is too long is refused and the former one stays in force.
  EXPECT_EQ(delay->tao, 4);
  delay->sample_rate = 48000;
  delay->delay_ms = 10;
  // 10 ms at 48000 Hz are 480 frames, which makes 960 samples for two channels.
  EXPECT_EQ(AU2_delay_timein_cfg(delay.get()), 960);
  delay->delay_ms = 2000;
  EXPECT_EQ(AU2_delay_timein_cfg(delay.get()), -1);
}

// A setting that is not a finite number is out of range on every entry that takes one: NaN, which
// no comparison with a bound refuses, drove the reverb, the echo and the generator to full scale
// and the pitch shifter to a crash. Each refusal changes nothing.
TEST(VoiceEffectsC, SettingsNotFiniteOrBeyondReachAreRefused) {
  constexpr int kRefused = -2;
  const std::vector<int16_t> input = Ramp(480);
  for (const float bad : {NAN, INFINITY, -INFINITY}) {
    SCOPED_TRACE(bad);
    const Handle handle(SoundEffect_Create(48000, 1));
    EXPECT_EQ(SoundEffect_SetTempoChange(handle.get(), bad), kRefused);
    EXPECT_EQ(SoundEffect_SetRateChange(handle.get(), bad), kRefused);
    // Still 1, so neither refused change left a trace in the tempo or the rate.
    EXPECT_EQ(SoundEffect_GetInputOutputSampleRatio(handle.get()), 1.0f);

    vc_channel_memory* engine = nullptr;
    ASSERT_EQ(audio_voicechange_create(&engine), 0);
    const Engine owner(engine);
    // The value goes through tempo, pitch and rate in turn with the other two at 0, so each
    // refusal is due to one argument.
    EXPECT_EQ(audio_voicechange_init(engine, 1, 48000, 0, bad, 0, 0), kRefused);
    EXPECT_EQ(audio_voicechange_init(engine, 1, 48000, 0, 0, bad, 0), kRefused);
    EXPECT_EQ(audio_voicechange_init(engine, 1, 48000, 0, 0, 0, bad), kRefused);

    VoiceChangerBySoundTouch_channel_memory shifter{};
    EXPECT_EQ(AU_st_init(&shifter, 1, 48000, 0, 0, bad, 0), kRefused);
    std::vector<int16_t> output(5 * input.size());
    int count = 0;
    // After the refusal the shifter has no configuration and copies, which also means that no such
    // value reached its arithmetic.
    EXPECT_EQ(AU_st_proc(&shifter, input.data(), 480, output.data(), &count), 0);
    EXPECT_EQ(std::vector<int16_t>(output.begin(), output.begin() + count), input);
    AU_st_release(&shifter);

    const AU_reverb_record reverb = {.channels = 1,
                                     .sample_rate = 48000,
                                     .dry = 1,
                                     .wet = 0.3f,
                                     .ap1_ms = 4,
                                     .ap2_ms = 2,
                                     .reverberation_ms = 500};
    // Pointers to members let one body spoil one setting at a time in a fresh copy of a valid
    // record.
    for (float AU_reverb_record::*gain : {&AU_reverb_record::dry, &AU_reverb_record::wet}) {
      AU_reverb_record refused = reverb;
      refused.*gain = bad;
      EXPECT_EQ(AU_reverb_cfg(&refused), kRefused);
      AU_reverb_proc(&refused, input.data(), 480, output.data());
      EXPECT_TRUE(std::equal(input.begin(), input.end(), output.begin()));
      AU_reverb_release(&refused);
    }
    AU_reverb_record per_frame = reverb;
    ASSERT_EQ(AU_reverb_cfg(&per_frame), 0);
    std::vector<float> dry(480, 1), wet(480, 0.3f);
    // The gains are given per sample here. One bad value at sample 100 refuses the whole block:
    // even the 100 samples before it keep their 7.
    wet[100] = bad;
    std::vector<int16_t> untouched(480, 7);
    reverbforPLC_proc(&per_frame, input.data(), 480, untouched.data(), dry.data(), wet.data());
    EXPECT_THAT(untouched, Each(7));
    AU_reverb_release(&per_frame);

    const AU_echo_record echo = {.channels = 1,
                                 .sample_rate = 48000,
                                 .wet = 0.5f,
                                 .feedback = 0.2f,
                                 .dry = 1,
                                 .delay_ms = 5,
                                 .depth_ms = 1,
                                 .modulation_hz = 2};
    for (float AU_echo_record::*setting : {&AU_echo_record::wet, &AU_echo_record::feedback,
                                           &AU_echo_record::dry, &AU_echo_record::modulation_hz}) {
      AU_echo_record refused = echo;
      refused.*setting = bad;
      EXPECT_EQ(AU_echo_cfg(&refused), kRefused);
      AU_echo_release(&refused);
    }

    for (float AU2_gr_record::*setting :
         {&AU2_gr_record::level_db, &AU2_gr_record::frequency_hz, &AU2_gr_record::initial_phase}) {
      AU2_gr_record generator = {
          .type = 8, .level_db = -60, .frequency_hz = 440, .sample_rate = 48000, .channels = 1};
      generator.*setting = bad;
      // The return value is the type even when the settings are refused, so the refusal has to be
      // read from the output: silence, where an accepted 440 Hz would sound.
      EXPECT_EQ(AU2_gr_cfg(&generator), 8);
      std::vector<int16_t> signal(64, 3);
      AU2_gr_proc(&generator, nullptr, 64, signal.data());
      EXPECT_THAT(signal, Each(0));  // Not configured.
      std::vector<int32_t> values(4, 9);
      // The offset is checked as well. It has no integer to become, so the values are left as they
      // were.
      AU2_gr_sinmono_f_proc(&generator, values.data(), 4, bad);
      EXPECT_THAT(values, Each(9));
      AU2_gr_release(&generator);
    }

    // Static storage keeps the buffer off the stack. It is shared by the three passes, hence the
    // count set to 0 in each.
    static AU2_buf16 buffer;
    buffer.count = 0;
    const float samples[] = {bad, 0.5f};
    putinbuf_iNormalize2(&buffer, samples, 2);
    // NaN has no side to saturate to and becomes 0, while the infinities go to the ends of the
    // range. The sample after it is converted as usual.
    EXPECT_EQ(buffer.samples[0], std::isnan(bad) ? 0 : (bad > 0 ? INT16_MAX : INT16_MIN));
    EXPECT_EQ(buffer.samples[1], 16384);
  }
  // Finite changes beyond the shifter's reach crashed it too: each factor, and the rate's and the
  // pitch's together, speed the sound up or slow it down at most 64 times.
  const struct {
    // As factors, -72 and 72 semitones are 1/64 and 64, just within reach. -36 semitones are 1/8:
    // with a rate of -90 percent that makes 1/80, which is refused, and with -50 percent 1/16,
    // which is taken. Tempo -98.4375 is 1/64, and is accepted because the rate of 6300 percent, a
    // factor of 64, brings the length back to that of the input.
    float tempo, semitones, rate;
    int result;
  } reach[] = {{0, -400, 0, kRefused},  {0, 0, -100, kRefused},  {-100, 0, 0, kRefused},
               {0, 0, 1e30f, kRefused}, {0, -36, -90, kRefused}, {0, -72, 0, 0},
               {0, 72, 0, 0},           {-98.4375f, 0, 6300, 0}, {0, -36, -50, 0}};
  for (const auto& r : reach) {
    SCOPED_TRACE(::testing::Message()
                 << r.tempo << " % " << r.semitones << " st " << r.rate << " %");
    vc_channel_memory* engine = nullptr;
    ASSERT_EQ(audio_voicechange_create(&engine), 0);
    const Engine owner(engine);
    EXPECT_EQ(audio_voicechange_init(engine, 1, 48000, 0, r.tempo, r.semitones, r.rate), r.result);
    VoiceChangerBySoundTouch_channel_memory shifter{};
    EXPECT_EQ(AU_st_init(&shifter, 1, 48000, 0, r.tempo, r.semitones, r.rate), r.result);
    std::vector<int16_t> output(5 * input.size());
    for (int block = 0; block < 20; ++block) {
      int count = 0;
      // A refused engine would answer -1 here. A refused shifter copies, so it is run in either
      // case.
      if (r.result == 0) {
        EXPECT_EQ(audio_voicechange_proc(engine, input.data(), 480, output.data(), &count), 0);
      }
      EXPECT_GE(AU_st_proc(&shifter, input.data(), 480, output.data(), &count), 0);
    }
    AU_st_release(&shifter);
  }
  // A finite offset beyond int32_t's range saturates.
  AU2_gr_record unconfigured = {.type = 8, .sample_rate = 48000, .channels = 1};
  std::vector<int32_t> values(2);
  // This record was never configured, yet the finite offset is written. Compare the offsets above
  // that were not finite and left the values untouched.
  AU2_gr_sinmono_f_proc(&unconfigured, values.data(), 2, 1e30f);
  EXPECT_THAT(values, Each(INT32_MAX));
}

}  // namespace
