// How the gain control learns the levels of speech, babble and music, and moves its gain by them.

#include "audio/processing/debug/module_log.h"
#include "audio/processing/dsp/sample_math.h"
#include "audio/processing/gain/corvyn_agc.h"

namespace corvyn_apm {
namespace {

// A window is evaluated once it holds this much of its kind.
constexpr int kSpeechWindowMs = 330;
constexpr int kNoiseWindowMs = 450;
constexpr int kMusicWindowMs = 450;

constexpr float kDenseSpeechRatio = 0.45f;
constexpr float kCeilingSpeechRatio = 0.5f;
constexpr float kCertainSpeechRatio = 0.6f;
constexpr float kCertainMusicRatio = 0.85f;

// A class is the number of these steps that a value exceeds.
constexpr float kSpeechReliableSteps[] = {0, 0.1f, 0.3f, 0.5f, 0.7f};
constexpr float kBabbleClassStepsDb[] = {-40, -32, -26, -20};

// The noise ratios of four windows in a row, oldest first, above which the sound is babble.
constexpr std::array kBabbleRatios = {0.6f, 0.65f, 0.65f, 0.7f};
constexpr std::array kAggressiveBabbleRatios = {0.8f, 0.85f, 0.85f, 0.9f};
constexpr float kBabbleGate = 0.2f;
constexpr int kBabbleHistory = 15;

constexpr float kMinCeilingDb = 8;
constexpr float kSpeechOverBabbleDb = 16;
constexpr float kWantedSpeechDbfs = -2;
constexpr int kHighGainDb = 22;
constexpr float kAudibleOutputDb = -35;
constexpr float kMaxOutputNoiseDb = -38;
constexpr float kMaxBabbleDb = -28;

int StepsBelow(std::span<const float> steps, float value) {
  return static_cast<int>(std::ranges::count_if(steps, [&](float step) { return value > step; }));
}

// The further the level has jumped, the faster it is followed.
float SpeechLevelRate(float jump_db) {
  if (jump_db >= 10) return 0.8f;
  if (jump_db >= 7) return 0.65f;
  return jump_db >= 4 ? 0.5f : 0.2f;
}

int ReducedGain(int gain_db) { return gain_db < 7 ? 4 : gain_db - 2; }

}  // namespace

void CorvynAgc::EvaluateSpeechWindow() {
  if (tracking_.speech.active_ms < kSpeechWindowMs) {
    if (tracking_.speech.stale()) tracking_.speechReliable = 0;
    return;
  }
  tracking_.speech_ratio = tracking_.speech.TakeRatio();
  tracking_.speechReliable = StepsBelow(kSpeechReliableSteps, tracking_.speech_ratio);
  if (tracking_.speech_ratio > kDenseSpeechRatio) {
    ++mic_.decisionCounter;
    TrackSpeechGatedLevels();
  }
}

void CorvynAgc::TrackSpeechLevel() {
  float& level = levels_.speechLevelDbfs;
  Track(level, input_meter_.level_db(), SpeechLevelRate(std::abs(input_meter_.level_db() - level)));
  if (std::isnan(level)) {
    level = kUnmeasuredLeveldB;
    tracking_.reinit_requested = true;
  }
}

void CorvynAgc::TrackSpeechGatedLevels() {
  const float rate = IsUnmeasured(levels_.rawDataLeveldB, 0.001f) ? 1 : 0.1f;
  Smooth(levels_.rawDataLeveldB, input_meter_.level_db(), rate);
  Smooth(levels_.procdDataLeveldB, output_meter_.level_db(), rate);
}

void CorvynAgc::EvaluateNoiseWindow() {
  if (tracking_.noise.active_ms < kNoiseWindowMs || tracking_.speechReliable > 2 ||
      tracking_.holdFrames > 0) {
    if (tracking_.noise.stale()) tracking_.noise_ratios = {};
    return;
  }
  PushBack(tracking_.noise_ratios, tracking_.noise.TakeRatio());
  const bool aggressive = settings_.requested_mode == CorvynAgcModeMainSpeakerAggressive;
  if (std::ranges::equal(tracking_.noise_ratios,
                         aggressive ? kAggressiveBabbleRatios : kBabbleRatios, std::greater())) {
    TrackBabble();
  }
}

void CorvynAgc::TrackBabble() {
  Smooth(levels_.babble_accumulator, output_meter_.level_db(), 0.2f);
  tracking_.babble_sum += levels_.babble_accumulator;
  if (++tracking_.babble_count < kBabbleHistory) return;
  Track(levels_.babbleLeveldB, tracking_.babble_sum / kBabbleHistory, 0.2f);
  tracking_.babble_class = StepsBelow(kBabbleClassStepsDb, levels_.babbleLeveldB);
  tracking_.babble_sum = 0;
  tracking_.babble_count = 0;
}

void CorvynAgc::EvaluateMusicWindow() {
  if (tracking_.music.active_ms < kMusicWindowMs || tracking_.holdFrames > 0) {
    if (tracking_.music.stale()) tracking_.music_ratio = 0;
    return;
  }
  tracking_.music_ratio = tracking_.music.TakeRatio();
  if (tracking_.music_ratio >= kCertainMusicRatio) TrackSpeechGatedLevels();
}

// Moves the ceiling toward the gain that would just bring the main speaker to full scale.
void CorvynAgc::AdaptCeiling() {
  if (settings_.gainAdaptiveMode < CorvynAgcModeMainSpeaker) return;
  if (tracking_.speech_ratio < kCeilingSpeechRatio) return;

  const bool certain = settings_.gainAdaptiveMode == CorvynAgcModeMainSpeaker
                           ? tracking_.speech_ratio > kCertainSpeechRatio
                           : tracking_.music_ratio > kCertainMusicRatio;
  float& ceiling = tracking_.mainSpeakerMaxGaindB;
  const float before = ceiling;
  const float needed = std::abs(levels_.speechLevelDbfs);
  const bool lowering = ceiling > needed;
  if (!lowering) {
    const bool little_noise =
        std::ranges::max(std::span(tracking_.noise_ratios).last(2)) < kBabbleGate;
    const bool stands_out = levels_.procdDataLeveldB - levels_.babbleLeveldB > kSpeechOverBabbleDb;
    if (!(little_noise || certain) || !stands_out) return;
  }

  float rate = 0.3f;
  if (!tracking_.converged && (certain || !lowering)) {
    tracking_.converged = true;
    rate = 0.8f;
  } else if (!lowering && mic_.noise_limit_events >= 3) {
    mic_.noise_limit_events = 0;
    rate = 0.4f;
  } else if (!lowering && levels_.babbleLeveldB >= kQuietRoomDb) {
    rate = 0.2f;
  }
  Smooth(ceiling, needed, rate);
  Smooth(tracking_.maxGainTrend, -ceiling, 0.2f);
  ceiling = lowering ? std::max(ceiling, kMinCeilingDb)
                     : std::min(ceiling, static_cast<float>(settings_.maxCompGain));
  if (std::abs(ceiling - before) > 1) {
    APM_LOG(":mainSpeakerMaxGaindB %s = %0.2f -> %0.2f\n", lowering ? "--" : "update++", before,
            ceiling);
  }
}

bool CorvynAgc::StepCompressionGain() {
  const int needed =
      static_cast<int>(std::abs(levels_.speechLevelDbfs - kWantedSpeechDbfs) / 2) * 2;
  const int target = std::max(std::min(needed, static_cast<int>(tracking_.mainSpeakerMaxGaindB)),
                              settings_.targetLevelDbfs + 1);
  settings_.tarCompGaindB = target;
  const bool quiet_output = levels_.outputNoiseLeveldB < kQuietRoomDb;
  if (target >= kHighGainDb && levels_.captureNoiseLeveldB < kQuietRoomDb && quiet_output &&
      tracking_.converged) {
    mic_.StartFastDecisions();
  }
  if (!settings_.adaptive()) return true;

  int gain = settings_.compressionGaindB;
  const int distance = std::abs(gain - target);
  const int step = tracking_.musicStrategy ? 0 : (distance < 5 ? 1 : (distance + 1) / 3);
  const bool may_rise =
      quiet_output && levels_.outputLeveldB > kAudibleOutputDb &&
      (tracking_.converged || settings_.gainAdaptiveMode < CorvynAgcModeMainSpeaker);
  if (gain > target) {
    gain -= step;
  } else if (gain < target && may_rise) {
    gain += step;
  }
  return SetCompressionGain(gain);
}

bool CorvynAgc::LimitOutputNoise() {
  if (levels_.outputNoiseLeveldB > kMaxOutputNoiseDb) {
    const int gain = ReducedGain(settings_.compressionGaindB);
    APM_LOG(":output noise level was limited, compressionGaindB --, %d, %0.2f\n", gain,
            levels_.outputNoiseLeveldB);
    if (!SetCompressionGain(gain)) return false;
  }
  if (levels_.babbleLeveldB <= kMaxBabbleDb || tracking_.converged) return true;
  const int gain = ReducedGain(settings_.compressionGaindB);
  APM_LOG(":output babble noise level was limited, compressionGaindB --, %d, %0.2f\n", gain,
          levels_.babbleLeveldB);
  return SetCompressionGain(gain);
}

}  // namespace corvyn_apm
