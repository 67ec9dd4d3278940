// What becomes of the sound, as the server records it.

#include <gmock/gmock.h>

#include <algorithm>
#include <span>

#include "e2e/push_fixture.h"
#include "platform/sound/wav_writer.h"
#include "support/tones.h"

namespace nexo::test {
namespace {

using namespace std::chrono_literals;
using testing::ContainsRegex;

constexpr int kRate = Recording::kSampleRate;
constexpr double kLowHz = 400;
constexpr double kHighHz = 1500;

// A letter for each 20 ms: 'L' and 'H' for the two tones, 'B' for both, '-' for silence and '?'
// for anything else. A starved thread makes gaps, so tests look for short runs only.
std::string Transcribe(const Recording& recording) {
  // A fiftieth of a second. The loop's bound leaves out a last stretch that is shorter than a
  // window.
  constexpr size_t kWindow = kRate / 50;
  const std::vector<int16_t> sound = recording.Sound();
  std::string letters;
  for (size_t at = 0; at + kWindow <= sound.size(); at += kWindow) {
    const auto window = std::span(sound).subspan(at, kWindow);
    const bool low = FitTone(window, kLowHz, kRate).amplitude > 1500;
    const bool high = FitTone(window, kHighHz, kRate).amplitude > 1500;
    letters += low && high                     ? 'B'
               : low                           ? 'L'
               : high                          ? 'H'
               : std::ranges::max(window) < 30 ? '-'
                                               : '?';
  }
  return letters;
}

// Sets up an audio-only push whose microphone plays the low tone. A test that needs other sources
// changes config_ before it calls Push() or initWithConfig().
class SoundTest : public PushTest {
 protected:
  SoundTest() {
    config_.audioOnly = true;
    config_.microphone = ToneFile(kLowHz);
  }

  std::string ToneFile(int hz) {
    const std::string path = dir_.File(std::to_string(hz) + ".wav");
    // Two seconds of one channel: 2 * 48000 samples at 48000 Hz.
    platform::WavWriter::Create(path, {48000, 1})->Write(Tone(hz, 48000, 2 * 48000));
    return path;
  }

  // Returns when the mixer has put out something loud, or something silent, and more has followed.
  void AwaitLevel(bool loud) {
    // The threshold test is compared with the flag, so one wait serves both ways: with `loud`
    // false it ends once the volume is 1500 or less.
    ASSERT_TRUE(WaitUntil([&] { return (Stats().audioMixVolume > 1500) == loud; }));
    AwaitSound();
  }
};

TEST_F(SoundTest, MuteSilencesAnAudioOnlyPush) {
  // An audio-only push has to start although its camera's path leads nowhere.
  config_.frontCamera = "/missing/video0";
  Push();
  AwaitLevel(true);
  ASSERT_OK(pusher_->setMute(true));
  AwaitLevel(false);
  ASSERT_OK(pusher_->setMute(false));
  AwaitLevel(true);
  const Recording recording = Finish();
  EXPECT_THAT(recording.Probe("stream=codec_name,sample_rate"),
              testing::ElementsAre("aac", "48000"));
  // 15 windows of 20 ms make 300 ms of silence, with at least 40 ms of the tone on either side.
  EXPECT_THAT(Transcribe(recording), ContainsRegex("LL.*-{15}.*LL"));
}

TEST_F(SoundTest, MusicPlaysFromItsStartToItsStop) {
  // With a silent microphone, a tone in the recording can come from the music alone.
  config_.microphone = "silence";
  Push();
  // The call itself succeeds for a missing file; the failure arrives through the listener.
  ASSERT_OK(pusher_->startBGMAsync(dir_.File("missing.mp3")));
  ASSERT_TRUE(listener_->Await("MusicOpenFailed"));
  ASSERT_OK(pusher_->startBGMAsync(ToneFile(kHighHz)));
  AwaitLevel(true);
  ASSERT_OK(pusher_->startBGMAsync(ToneFile(kLowHz)));
  // The high tone may still keep the mixer loud here, so the start of the low one is awaited
  // before its level.
  ASSERT_TRUE(listener_->Await("MusicStarted", 2));
  AwaitLevel(true);
  ASSERT_OK(pusher_->stopBGMAsync());
  ASSERT_TRUE(listener_->Await("MusicStopped", 2));
  AwaitLevel(false);
  const std::string letters = Transcribe(Finish());
  EXPECT_THAT(letters, ContainsRegex("HH.*LL.*-{15}$"));
}

TEST_F(SoundTest, TheApplicationsStreamsAreMixedInEveryPush) {
  config_.externMainStream = true;
  ASSERT_OK(pusher_->initWithConfig(config_));
  ASSERT_OK(pusher_->startPreview());
  const auto [id, error] = pusher_->addMixAudio({32000, 1});
  ASSERT_OK(error);
  // Both blocks last 50 ms, the feeder's period, and hold whole cycles (20 at 400 Hz, 75 at 1500
  // Hz), so repeating them leaves no jump in the tone.
  const std::vector<int16_t> low = Tone(kLowHz, 48000, 2400, 6000);
  const std::vector<int16_t> high = Tone(kHighHz, 32000, 1600, 6000);
  const auto feeder = Every(50ms, [&, id = id](int) {
    pusher_->sendAudioFrame({low, 48000});
    pusher_->sendMixAudioSamples(id, high);
  });

  ASSERT_OK(pusher_->startPush(server_.Url("both")));
  AwaitLevel(true);
  EXPECT_THAT(Transcribe(Finish()), ContainsRegex("BB"));

  ASSERT_OK(pusher_->removeMixAudio(id));
  ASSERT_OK(pusher_->startPush(server_.Url("one")));
  AwaitLevel(true);
  // Once the stream is removed, no window with the high tone may come between this run of the low
  // one and the end.
  EXPECT_THAT(Transcribe(Finish()), ContainsRegex("LL[^BH]*$"));
}

// A stream that the application adds before its own sound has begun, and then leaves silent, holds
// none of that sound back.
TEST_F(SoundTest, AStreamThatSendsNothingHoldsUpNoneOfTheApplicationsSound) {
  config_.externMainStream = true;
  ASSERT_OK(pusher_->initWithConfig(config_));
  ASSERT_OK(pusher_->startPreview());
  ASSERT_OK(pusher_->addMixAudio({48000, 1}).error);
  const std::vector<int16_t> low = Tone(kLowHz, 48000, 2400, 6000);
  const auto feeder = Every(50ms, [&](int) { pusher_->sendAudioFrame({low, 48000}); });
  ASSERT_OK(pusher_->startPush(server_.Url("silent")));
  AwaitLevel(true);
  EXPECT_THAT(Transcribe(Finish()), ContainsRegex("LL"));
}

TEST_F(SoundTest, WhatTheSampleDelegateWritesIsPushed) {
  struct Replacer : NexoLivePusherAudioSampleDelegate {
    void onAudioSampleCallback(const NexoLivePusherAudioDataSample& sample) override {
      // Overwrites the block in place. The microphone still plays the low tone, so windows would
      // read 'B' if the two were mixed.
      std::ranges::copy(Tone(kHighHz, sample.sampleRate, sample.samples.size()),
                        sample.samples.begin());
    }
  };
  const auto replacer = std::make_shared<Replacer>();
  pusher_->setAudioSampleDelegate(replacer);
  Push();
  AwaitLevel(true);
  EXPECT_THAT(Transcribe(Finish()), ContainsRegex("HH"));
}

}  // namespace
}  // namespace nexo::test
