#include <gmock/gmock.h>

#include <cmath>
#include <list>
#include <numbers>

#include "audio/mixing/audio_capture_source.h"
#include "audio/mixing/cubic_resampler.h"
#include "audio/mixing/mix_session.h"
#include "audio/sound_fixtures.h"
#include "os/clock.h"

namespace audio_process {
namespace {

using namespace nexo::test;
using testing::Each;

constexpr platform::PcmFormat kMono = {48000, 1};
constexpr size_t kFrame = 480;

TEST(CubicResampler, FollowsAToneAcrossBlocksOfChangingLength) {
  const struct {
    int from, to;
  } cases[] = {{48000, 44100}, {44100, 48000}, {32000, 44100}, {16000, 48000}, {48000, 16000}};
  for (const auto [from, to] : cases) {
    SCOPED_TRACE(testing::Message() << from << " to " << to);
    const Samples tone = Tone(1000, from, from);
    CubicResampler resampler(from, to, 1);
    Samples output(to);
    size_t read = 0;
    size_t written = 0;
    for (const int ms : {10, 10, 30, 10, 20, 500, 10, 410}) {
      const auto block = std::span(tone).subspan(read, from / 100 * ms / 10);
      written += resampler.Process(block, std::span(output).subspan(written), 1).value();
      read += block.size();
    }
    ASSERT_EQ(written, output.size());

    double worst_error = 0;
    for (int i = 32; i < to; ++i) {
      const double position = (i + 0.5) * from / to - 0.5 - 4;
      const double ideal = 10000 * std::sin(2 * std::numbers::pi * 1000 * position / from);
      worst_error = std::max(worst_error, std::abs(output[i] - ideal));
    }
    EXPECT_LT(worst_error,
              from == 16000 ? 200 : 100);  // The kernel is rough at few samples a turn.
  }
}

TEST(CubicResampler, ConvertsChannelsWithinTheCapacity) {
  const Samples stereo = {-3, 0, 10, 20, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  Samples output(6);
  EXPECT_EQ(CubicResampler(8000, 8000, 2).Process(stereo, output, 1), 6u);
  EXPECT_EQ(output, (Samples{0, 0, 0, 0, -2, 15}));
  EXPECT_EQ(CubicResampler(8000, 48000, 1).Process(stereo, std::span(output).first(5), 2), 4u);
  EXPECT_FALSE(CubicResampler(8000, 8000, 2).Process(stereo, output, 3));
}

// The last of five frames mixed from sources of these steady levels.
Samples MixSteady(const std::vector<int16_t>& levels, platform::PcmFormat format = kMono) {
  AudioMixerImpl mixer(format);
  std::list<DefaultAudioSource> sources;
  Samples mixed(format.sample_rate / 100 * format.channels);
  for (const int16_t level : levels) {
    mixer.AddMixSource(sources.emplace_back(AudioSourceType::kExternal, 0, format));
    sources.back().PushData(Samples(5 * mixed.size(), level), format);
  }
  for (int i = 0; i < 5; ++i) mixer.MixInto(mixed);
  return mixed;
}

TEST(AudioMixer, SumsTheThreeLoudestExactly) {
  EXPECT_THAT(MixSteady({}), Each(0));
  EXPECT_THAT(MixSteady({-32768}), Each(-32768));
  EXPECT_THAT(MixSteady({1234, -34}, {44100, 2}), Each(1200));
  EXPECT_THAT(MixSteady({1, 1000, 10, -10000, 100}), Each(-8900));
  EXPECT_THAT(MixSteady({100, 100, -100, 100, 1000}), Each(1200));
}

TEST(AudioMixer, LimitsAlongTheClosedCurve) {
  for (const int16_t half : {15100, 15700, 16600, 17500, 18350, 25000, 32767}) {
    const double x = 20 * std::log10(2.0 * half / 32768);
    const double y = x < 0.25 ? x - 0.4 * std::pow(x + 0.75, 2) : std::min((x - 1) / 5, 0.0);
    EXPECT_NEAR(MixSteady({half, half}).back(), 32768 * std::pow(10, y / 20), 2) << half;
  }
}

TEST(AudioSource, GlidesToItsVolumeAndObeysMuteAndPause) {
  using Result = DefaultAudioSource::FetchResult;
  DefaultAudioSource source(AudioSourceType::kMusic, 0, kMono);
  rtmedia::FixedAudioFrame frame;
  source.PushData(Samples(10 * kFrame, 512), kMono);
  source.SetVolume(12);
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(source.FetchFrame(48000, frame), Result::kNormal);
    EXPECT_EQ(frame.samples().front(), std::min<int>(513 + i * kFrame, 2048));
  }
  source.SetMute(true);
  EXPECT_EQ(source.FetchFrame(48000, frame), Result::kMuted);
  source.SetPause(true);
  EXPECT_EQ(source.FetchFrame(48000, frame), Result::kError);
  source.SetPause(false);
  EXPECT_EQ(source.FetchFrame(48000, frame), Result::kError) << "the pause empties the buffer";
}

TEST(AudioSource, SurvivesAnyBlockFromTheApplication) {
  DefaultAudioSource source(AudioSourceType::kExternal, 0, kMono);
  const Samples block(30001);
  for (const platform::PcmFormat format :
       {platform::PcmFormat{0, 1}, {-1, 1}, {8000, 0}, {8000, 3}}) {
    EXPECT_FALSE(source.PushData(block, format));
  }
  source.PushData(block, {1, 1});
  source.PushData(block, kMono);
  source.PushData(block, {INT32_MAX, 2});
  EXPECT_FALSE(source.HasMoreThanOneFrame());
  source.PushData(block, {96000, 2});
  EXPECT_TRUE(source.HasMoreThanOneFrame());
}

// A second of a tone, in blocks whose length converts to no whole number of the source's frames,
// comes out as a second, following the tone across every block's end.
TEST(AudioSource, KeepsThePartOfAFrameThatEndsEachBlockOfAnotherRate) {
  using Result = DefaultAudioSource::FetchResult;
  const struct {
    int from, to;
    size_t channels, block;
  } cases[] = {{22050, 48000, 1, 220},  {44100, 48000, 2, 1024}, {11025, 48000, 1, 110},
               {48000, 44100, 1, 1000}, {96000, 48000, 2, 999},  {22050, 48000, 2, 3500}};
  for (const auto [from, to, channels, block] : cases) {
    SCOPED_TRACE(testing::Message() << from << " to " << to << " in blocks of " << block);
    const platform::PcmFormat format = {to, 1};
    DefaultAudioSource source(AudioSourceType::kExternal, 0, format);
    const Samples tone = Tone(1000, from, from);
    Samples input;
    for (const int16_t sample : tone) input.insert(input.end(), channels, sample);

    Samples output;
    rtmedia::FixedAudioFrame frame;
    for (size_t at = 0; at < input.size(); at += block * channels) {
      const size_t count = std::min(block * channels, input.size() - at);
      source.PushData(std::span(input).subspan(at, count), {from, channels});
      while (source.FetchFrame(to, frame) == Result::kNormal) {
        output.insert(output.end(), frame.samples().begin(), frame.samples().end());
      }
    }
    EXPECT_EQ(output.size(), static_cast<size_t>(to)) << "a second in, a second out";
    output.resize(to);

    double worst_error = 0;
    for (int i = 32; i < to; ++i) {
      const double position = (i + 0.5) * from / to - 0.5 - 4;
      const double ideal = 10000 * std::sin(2 * std::numbers::pi * 1000 * position / from);
      worst_error = std::max(worst_error, std::abs(output[i] - ideal));
    }
    // The kernel is rough at few samples a turn; a lost part of a frame costs thousands.
    EXPECT_LT(worst_error, from < 32000 ? 400 : 100) << "no click where a block ends";
  }

  // A block that the buffer can hold is taken even when what waits before it makes more.
  DefaultAudioSource source(AudioSourceType::kExternal, 0, kMono);
  const Samples tone = Tone(1000, 22050, 3863);
  source.PushData(std::span(tone).first(100), {22050, 1});
  source.PushData(std::span(tone).subspan(100), {22050, 1});  // 8191 frames at 48000 Hz.
  int fetched = 0;
  for (rtmedia::FixedAudioFrame frame; source.FetchFrame(48000, frame) == Result::kNormal;) {
    ++fetched;
  }
  EXPECT_EQ(fetched, 16);

  // While nobody reads a full buffer, small blocks of another rate are dropped as any block that
  // does not fit, not kept waiting without bound to be heard late.
  DefaultAudioSource unread(AudioSourceType::kExternal, 0, kMono);
  const Samples filler(DefaultAudioSource::kBufferFrames - 100);
  unread.PushData(filler, kMono);
  for (int block = 0; block < 1000; ++block) {
    unread.PushData(std::span(tone).first(10), {22050, 1});
  }
  rtmedia::FixedAudioFrame frame;
  while (unread.FetchFrame(48000, frame) == Result::kNormal) {
  }
  unread.PushData(std::span(tone).first(10), {22050, 1});
  int late = 0;
  while (unread.FetchFrame(48000, frame) == Result::kNormal) ++late;
  EXPECT_LE(late, 1) << "frames of the dropped blocks heard after the buffer emptied";
}

// An application that changes its blocks' format loses at most a frame at each change, not the
// frames that waited for a whole conversion in the format before.
TEST(AudioSource, KeepsWhatWaitsWhenTheNextBlockHasAnotherFormat) {
  using Result = DefaultAudioSource::FetchResult;
  const struct {
    platform::PcmFormat first, second;
    size_t first_block, second_block;
  } cases[] = {{{96000, 1}, {22050, 1}, 333, 220},
               {{22050, 1}, {22050, 2}, 220, 220},
               {{11025, 2}, {44100, 1}, 107, 441},
               {{22050, 1}, {48000, 1}, 1000, 480}};
  for (const auto [first, second, first_block, second_block] : cases) {
    SCOPED_TRACE(testing::Message() << first.sample_rate << "/" << first.channels << " then "
                                    << second.sample_rate << "/" << second.channels);
    DefaultAudioSource source(AudioSourceType::kExternal, 0, kMono);
    constexpr int kPairs = 60;
    double seconds = 0;
    size_t fetched = 0;
    rtmedia::FixedAudioFrame frame;
    for (int pair = 0; pair < kPairs; ++pair) {
      for (const auto& [format, frames] : {std::pair{first, first_block}, {second, second_block}}) {
        source.PushData(Samples(frames * format.channels, 1000), format);
        seconds += static_cast<double>(frames) / format.sample_rate;
      }
      while (source.FetchFrame(48000, frame) == Result::kNormal) fetched += kFrame;
    }
    const double expected = seconds * kMono.sample_rate;
    // Each change loses at most the part of a frame; at the end, less than 10 ms waits to be
    // fetched, and less than one whole conversion (under 7 ms here) to be converted.
    EXPECT_GE(static_cast<double>(fetched), expected - 2 * kPairs - kFrame - 320);
    EXPECT_LE(static_cast<double>(fetched), expected);
  }
}

TEST(CaptureSource, HidesTheVoiceWhileThePitchStageFills) {
  AudioCaptureSource source(0, kMono, AudioCaptureSource::kDenoisedScene);
  EXPECT_TRUE(source.IsDenoiseOn());
  ASSERT_EQ(source.SetVoiceChangerPreMode(1), 0);
  source.PushData(Tone(1000, 48000, 4 * kFrame), kMono);
  rtmedia::FixedAudioFrame frame;
  for (int i = 0; i < 4; ++i) {
    source.FetchFrame(48000, frame);
    EXPECT_THAT(frame.samples(), Each(0));
  }
  EXPECT_EQ(source.SetVoiceReverbPreMode(9), -2);
  EXPECT_EQ(AudioCaptureSource(0, {22050, 1}, 0).SetVoiceChangerPreMode(1), -1);
}

class MixSessionTest : public testing::Test {
 protected:
  MixSessionTest() {
    session_.SetSink([this](const auto& frame) { sent_.push_back(frame); });
    session_.AddSource(0, AudioSourceType::kExternal, 0);
  }

  void Feed(int frames, int ssrc = 0, int16_t level = 1000) {
    session_.FindSource(ssrc)->PushData(Samples(frames * kFrame, level), kMono);
  }
  void Run(int ticks, int frames_per_tick, bool interrupted = false) {
    for (int i = 0; i < ticks; ++i) {
      clock_.AdvanceMs(10);
      Feed(frames_per_tick);
      session_.Tick(interrupted);
    }
  }
  double AheadMs() const {
    return Joined(sent_).size() / 48.0 - (clock_.NowMs() - ManualClock::kStartMs);
  }

  ManualClock clock_;
  MixSession session_{kMono};
  std::vector<std::shared_ptr<wend::WENDAudioFrame>> sent_;
};

TEST_F(MixSessionTest, StaysWithTheClockThroughInterruptionStallAndBurst) {
  Run(25, 0, true);
  EXPECT_EQ(sent_.size(), 25u) << "even before the first ordinary tick";
  Run(50, 1);
  EXPECT_EQ(AheadMs(), -10) << "one frame stays in the source";

  clock_.SetWallMicros(0);
  Run(10, 1);
  EXPECT_EQ(AheadMs(), -10) << "the time of day plays no part";
  Run(100, 0);
  Run(1, 1);
  EXPECT_NEAR(AheadMs(), 0, 10);
  Run(100, 3);
  EXPECT_NEAR(AheadMs(), 200, 10);
}

TEST_F(MixSessionTest, AnErrorThatStandsIsMadeUpAndJitterIsNot) {
  Run(50, 1);
  const size_t faded_in = Joined(sent_).size();
  for (int i = 0; i < 50; ++i) {
    Run(9, 0);
    Run(1, 10);
  }
  Run(5, 1);
  EXPECT_EQ(AheadMs(), -10);
  const Samples sound = Joined(sent_);
  EXPECT_THAT(Samples(sound.begin() + faded_in, sound.end()), Each(1000));

  // Sound that was lost, and sound that came after silence had been sent in its place.
  for (const int frames_per_tick : {0, 2}) {
    Run(15, frames_per_tick);
    Run(450, 1);
    EXPECT_NEAR(AheadMs(), -10, 10) << frames_per_tick;
  }
}

TEST_F(MixSessionTest, ANewLinkOwesNothingForTheTimeBefore) {
  Run(5, 1);
  clock_.AdvanceMs(600'000);
  sent_.clear();
  session_.SetSink([this](const auto& frame) { sent_.push_back(frame); });
  Run(5, 1);
  EXPECT_EQ(sent_.size(), 5u);
}

TEST_F(MixSessionTest, FollowsEachChangeOfTheOutputFormat) {
  for (const platform::PcmFormat format : {platform::PcmFormat{44100, 2}, {16000, 1}, kMono}) {
    session_.set_output_format(format);
    Run(4, 1);
    const auto samples = sent_.back()->frame->samples();
    EXPECT_EQ(samples.size(), format.sample_rate / 100 * format.channels);
    EXPECT_THAT(samples, Each(1000));
  }
}

TEST_F(MixSessionTest, PlaysTheMusicAloneOrWithEarBackTheMix) {
  session_.AddSource(1, AudioSourceType::kMusic, 0);
  Samples heard(320, 1);
  session_.ReadPlayout({16000, 2}, heard);
  EXPECT_THAT(heard, Each(0));
  for (const bool ear_back : {false, true}) {
    session_.set_ear_back(ear_back);
    for (int i = 0; i < 4; ++i) {
      Feed(1, 1, 50);
      Run(1, 1);
      session_.ReadPlayout({16000, 2}, heard);
    }
    EXPECT_THAT(heard, Each(ear_back ? 1050 : 50));
    EXPECT_THAT(sent_.back()->frame->samples(), Each(1050));
  }

  // The music inherits the pace.
  ASSERT_TRUE(session_.RemoveSource(0));
  Feed(2, 1, 50);
  session_.Tick(false);
  EXPECT_THAT(sent_.back()->frame->samples(), Each(50));
}

// The push's own sound paces the mix: music or a further stream that sends nothing holds none of
// it back, whether it came first or would come next once the source that paced the mix has gone.
TEST_F(MixSessionTest, ThePushsOwnSoundPacesTheMixWhateverElseIsMixed) {
  using enum AudioSourceType;
  const struct {
    const char* name;
    std::vector<AudioSourceType> added;  // As ssrc 1, 2 …; the last but one is removed if `remove`.
    bool remove;
  } cases[] = {
      {"a further stream first", {kMixed, kExternal}, false},
      {"music first", {kMusic, kExternal}, false},
      {"the microphone gone", {kExternal, kMicrophone, kMixed}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MixSession session(kMono);
    std::vector<std::shared_ptr<wend::WENDAudioFrame>> sent;
    session.SetSink([&sent](const auto& frame) { sent.push_back(frame); });
    for (size_t i = 0; i < c.added.size(); ++i) {
      session.AddSource(static_cast<int>(i) + 1, c.added[i], 0);
    }
    if (c.remove) {
      ASSERT_TRUE(session.RemoveSource(static_cast<int>(c.added.size()) - 1));
    }
    const int own = 1 + static_cast<int>(std::ranges::find(c.added, kExternal) - c.added.begin());
    for (int i = 0; i < 20; ++i) {
      clock_.AdvanceMs(10);
      session.FindSource(own)->PushData(Samples(kFrame, 1000), kMono);
      session.Tick(false);
    }
    ASSERT_GE(sent.size(), 19u);
    EXPECT_THAT(sent.back()->frame->samples(), Each(1000));
  }
}

TEST_F(MixSessionTest, EachFrameIsStampedWithTheCaptureOfItsFirstSample) {
  // A source that delivers block by block leaves one frame waiting behind the frame mixed.
  Run(50, 1);
  for (int i = 0; i < 5; ++i) {
    Run(1, 1);
    EXPECT_EQ(static_cast<int64_t>(sent_.back()->frame->pts()), os::WallMicros() - 20'000);
  }

  // A capture that delivers in bursts leaves many blocks waiting at the first mix, and the first
  // frame began their whole length ago; the frames after it follow on.
  for (const int blocks : {2, 4, 7, 12}) {
    SCOPED_TRACE(blocks);
    MixSession session(kMono);
    std::vector<std::shared_ptr<wend::WENDAudioFrame>> sent;
    session.SetSink([&sent](const auto& frame) { sent.push_back(frame); });
    session.AddSource(0, AudioSourceType::kMicrophone, 0);
    clock_.AdvanceMs(10);
    session.FindSource(0)->PushData(Samples(blocks * kFrame, 1000), kMono);
    session.Tick(false);
    ASSERT_FALSE(sent.empty());
    const int64_t now_us = os::WallMicros();
    const auto first = static_cast<int64_t>(sent.front()->frame->pts());
    EXPECT_NEAR(first, now_us - blocks * 10'000, 10'000);
    for (size_t i = 1; i < sent.size(); ++i) {
      EXPECT_EQ(static_cast<int64_t>(sent[i]->frame->pts()),
                first + static_cast<int64_t>(i) * 10'000)
          << i;
    }
  }
}

TEST_F(MixSessionTest, SoundThatWaitedThroughAStallGoesOutInsteadOfSilence) {
  constexpr int kStallTicks = 67;
  // What the source cannot hold is lost; the first tick after the stall still finds it full.
  constexpr size_t kHeldFrames = DefaultAudioSource::kBufferFrames / kFrame;
  constexpr size_t kLostFrames = kStallTicks + 1 - (kHeldFrames - 1);
  Run(50, 1);
  const size_t before = Joined(sent_).size();
  // The mixing thread stalls while the sound goes on arriving.
  for (int i = 0; i < kStallTicks; ++i) {
    clock_.AdvanceMs(10);
    Feed(1);
  }
  Run(10, 1);
  EXPECT_NEAR(AheadMs(), -10, 10) << "the sound waiting in the source catches up";
  Run(500, 1);
  EXPECT_NEAR(AheadMs(), -10, 10) << "and nothing is left to correct";

  const Samples sound = Joined(sent_);
  const auto silence = static_cast<size_t>(std::count(sound.begin() + before, sound.end(), 0));
  EXPECT_NEAR(silence, kLostFrames * kFrame, kFrame) << "silence only where sound was lost";
}

TEST_F(MixSessionTest, SoundThatComesAfterSilenceWasSentForItIsDropped) {
  Run(50, 1);
  // The application stalls; its first block after the stall finds silence sent for the time it
  // missed, and the rest of what it owes follows block by block at once.
  Run(67, 0);
  Run(1, 1);
  for (int i = 0; i < 66; ++i) Feed(1);
  Run(10, 1);
  EXPECT_NEAR(AheadMs(), -10, 10);
  Run(500, 1);
  EXPECT_NEAR(AheadMs(), -10, 10);
}

}  // namespace
}  // namespace audio_process
