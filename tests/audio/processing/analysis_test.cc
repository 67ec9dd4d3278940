/*
 * Feeds generated 16-bit signals to the level meter, the noise estimator, the voice detector and
 * the music detector, and checks the numbers they return. The two detectors get their signal in
 * frames of 160 samples, 10 ms at 16 kHz. The objects under test carry state from one call to the
 * next, so the order of calls within a test is part of what it checks.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "audio/processing/analysis/music_detector.h"
#include "audio/processing/analysis/vadlevel.h"
#include "audio/processing/signals.h"

namespace corvyn_apm {
namespace {

using namespace nexo::test;

TEST(EnvelopeMeter, FallsEightyDecibelsInOneReleaseTime) {
  EnvelopeMeter meter(2, 16000);
  // The lowest 16-bit sample counts as 0 dB. The 4800 silent sample pairs after it last 0.3 s, and
  // a straight fall from 0 to -80 dB averages -40.
  EXPECT_EQ(meter.Process(Pcm{0, INT16_MIN}).peak, 0);
  EXPECT_NEAR(meter.Process(Pcm(2 * 4800)).mean, -40, 0.1);
  EXPECT_NEAR(meter.level_db(), -80, 0.1);
}

TEST(NoiseLevelEstimator, FallsAtOnceAndRisesSlowly) {
  NoiseLevelEstimator estimator(1, 16000);
  // The steps share one estimator, so their order matters: -30 dB has to last 100 frames before
  // the level moves, and then only from -50 to -43, while one frame of -52 brings it down at once.
  const struct {
    const char* what;
    int frames;
    float frame_db, expected_db;
  } steps[] = {{"first frame", 1, -50, -50},  {"dropout", 1, -65, -50},
               {"speech", 300, -25, -50},     {"louder noise", 99, -30, -50},
               {"full history", 1, -30, -43}, {"quieter noise", 1, -52, -52}};
  for (const auto& step : steps) {
    for (int i = 0; i < step.frames; ++i) estimator.Update(step.frame_db);
    EXPECT_EQ(estimator.noise_level_db(), step.expected_db) << step.what;
  }
}

TEST(LevelVad, TellsSpeechFromTheNoiseBeneathIt) {
  LevelVad vad(1, 16000, LevelVadPreset::kMinus56);
  const auto active_frames = [&](const Pcm& signal) {
    int count = 0;
    for (size_t i = 0; i < signal.size(); i += 160)
      count += vad.Process(std::span(signal).subspan(i, 160));
    return count;
  };
  const Pcm noise = WhiteNoise(-50, 3);
  // The detector settles on the noise here; in the next pass none of the 300 frames may count as
  // active.
  active_frames(noise);
  EXPECT_EQ(active_frames(noise), 0);
  EXPECT_GT(active_frames(Mixed(Speech(-10, 3), noise)), 200);
}

TEST(MusicNetwork, ActivationsFollowTheExactFunctions) {
  for (float x = -20; x < 20; x += 0.013f) {
    ASSERT_NEAR(TanhApprox(x), std::tanh(x), 1e-5);
    ASSERT_NEAR(SigmoidApprox(x), 1 / (1 + std::exp(-x)), 1e-5);
  }
  EXPECT_EQ(SigmoidApprox(NAN), 0.5f);
}

std::vector<MusicDecision> Decisions(CorvynMusicDetector& detector, const Pcm& signal) {
  std::vector<MusicDecision> decisions;
  // The signal length has to be a multiple of 160, or the last subspan would reach past the end.
  for (size_t i = 0; i < signal.size(); i += 160) {
    decisions.push_back(detector.Process(std::span(signal).subspan(i, 160)));
  }
  return decisions;
}

TEST(MusicDetector, NeverTakesSpeechNoiseOrSilenceForMusic) {
  const Pcm speech = Speech(-6, 24);
  const std::pair<std::string, Pcm> signals[] = {
      {"speech", speech},
      {"quiet_speech", Scaled(speech, 0.03)},
      {"noisy_speech", Mixed(speech, WhiteNoise(-35, 24))},
      {"reverberant_speech", Mixed(speech, RoomEcho(speech, 40))},
      {"noise", WhiteNoise(-30, 5)},
      {"silence", Pcm(32000)}};
  for (const auto mode : {MusicNetworkMode::kNoiseSuppressor, MusicNetworkMode::kGainControl}) {
    for (const auto& [name, signal] : signals) {
      CorvynMusicDetector detector(mode);
      const float highest =
          std::ranges::max(Decisions(detector, signal), {}, &MusicDecision::probability)
              .probability;
      EXPECT_LT(highest, 0.35) << name;
    }
  }
}

TEST(MusicDetector, FindsChordsAndHoldsTheDecision) {
  const Pcm music = Mixed(Chords(5), WhiteNoise(-55, 5));
  CorvynMusicDetector for_gain(MusicNetworkMode::kGainControl);
  const MusicDecision last = Decisions(for_gain, music).back();
  EXPECT_GT(last.probability, 0.85);
  // In this mode even a probability above 0.85 sets neither flag.
  EXPECT_FALSE(last.music_now || last.music_held);

  CorvynMusicDetector detector(MusicNetworkMode::kNoiseSuppressor);
  EXPECT_TRUE(Decisions(detector, music).back().music_now);
  const auto after = Decisions(detector, WhiteNoise(-40, 5));
  // After the chords stop, music_held outlasts music_now by 298 frames, or 2.98 s. This needs the
  // detector that has just heard the music.
  EXPECT_EQ(std::ranges::count_if(after, &MusicDecision::music_held),
            std::ranges::count_if(after, &MusicDecision::music_now) + 298);
}

}  // namespace
}  // namespace corvyn_apm
