// The microphone and boost levels that the gain control recommends. The decisions run in either
// mode, since they also pace its statistics, but only the analog mode acts on the level.

#include "audio/processing/debug/module_log.h"
#include "audio/processing/gain/corvyn_agc.h"

namespace corvyn_apm {
namespace {

constexpr int kFloorMicLevel = 25;
constexpr int kSlowStep = 8;
constexpr unsigned kSlowDecisionPeriod = 8;
constexpr int kSaturationStepFrames = 100;
// This many decisions at an end of the level's range move the boost instead.
constexpr int kDecisionsForBoost = 6;

constexpr float kQuietSpeechDbfs = -16;
constexpr float kLoudSpeechDbfs = -8;
constexpr float kTrendForLessBoost = -5;
constexpr float kTrendForMoreBoost = -23;
constexpr float kNoisyCaptureDb = -35;
constexpr float kNoisyCaptureBeforeConvergenceDb = -38;
constexpr uint64_t kCaptureNoiseCheckFrames = 1000;

constexpr int kMinStartLevel = 80;
constexpr int kMaxStartLevel = 225;
constexpr int kMinStartGainDb = 4;
constexpr int kMaxStartGainDb = 20;

bool HasRoomBelow(int level, int step) { return level - step > kFloorMicLevel; }

int16_t Blend(int16_t learned, int value) {
  return static_cast<int16_t>((value + 4 * learned) / 5);
}

}  // namespace

bool CorvynAgc::SteerMicrophone(MicSetting& next) {
  const int level = mic_.current.level;
  if (mic_.decisionCounter % mic_.decision_period == 0 || mic_.saturation_hold > 0) {
    DecideMicLevel(next);
  }
  if (mode_ != AgcMode::kAdaptiveAnalog) {
    next = mic_.current;
    return true;
  }

  if (tracking_.frames % kCaptureNoiseCheckFrames == 0 && !tracking_.converged &&
      levels_.captureNoiseLeveldB > kNoisyCaptureBeforeConvergenceDb &&
      HasRoomBelow(level, kSlowStep)) {
    next.level = level - kSlowStep;
    ++mic_.noise_limit_events;
    APM_LOG(":capture noise was limited, outMicLevel --, %d, %d, %0.2f\n", next.level,
            tracking_.converged, levels_.captureNoiseLeveldB);
  }
  if (!tracking_.converged && tracking_.holdFrames > 0) next.level = std::min(next.level, level);
  if (!mic_.calibrated && !Calibrate(next)) return false;
  if (tracking_.musicStrategy) next = mic_.current;
  LearnForNextRun(next);
  return true;
}

void CorvynAgc::DecideMicLevel(MicSetting& next) {
  const int level = mic_.current.level;
  if (mic_.saturation_hold > 0) {
    BackOffFromSaturation(next);
  } else {
    FollowSpeechLevel(next);
    if (applied_.boostIsAvailable == 1) AdjustBoost(next);
    if (levels_.captureNoiseLeveldB > kNoisyCaptureDb && tracking_.converged &&
        HasRoomBelow(level, kSlowStep)) {
      next.level = level - kSlowStep;
      ++mic_.noise_limit_events;
      APM_LOG("::capture noise was limited, outMicLevel --, %d, %0.2f\n", next.level,
              levels_.captureNoiseLeveldB);
    }
  }

  if (mic_.fast_decisions_left <= 0 || next.level == level) {
    mic_.micLevelStep = kSlowStep;
    mic_.decision_period = kSlowDecisionPeriod;
  } else {
    --mic_.fast_decisions_left;
  }
  ++mic_.decisionCounter;
}

void CorvynAgc::BackOffFromSaturation(MicSetting& next) {
  if (!HasRoomBelow(mic_.current.level, mic_.micLevelStep)) {
    next.level = kFloorMicLevel;
    if (++mic_.at_floor_count >= kDecisionsForBoost) mic_.boost_lower_requested = true;
  } else if (mic_.saturation_hold % kSaturationStepFrames == 0) {
    next.level = mic_.current.level - mic_.micLevelStep;
  }
  --mic_.saturation_hold;
}

void CorvynAgc::FollowSpeechLevel(MicSetting& next) {
  const int level = mic_.current.level;
  if (levels_.speechLevelDbfs < kQuietSpeechDbfs && levels_.captureNoiseLeveldB < kQuietRoomDb) {
    next.level = std::min(level + mic_.micLevelStep, mic_.maxMicLevel);
    if (next.level < mic_.maxMicLevel) {
      mic_.at_floor_count = 0;
    } else {
      ++mic_.at_maximum_count;
    }
  } else if (levels_.speechLevelDbfs > kLoudSpeechDbfs) {
    next.level = std::max(level - mic_.micLevelStep, kFloorMicLevel);
    if (next.level > kFloorMicLevel) {
      mic_.at_maximum_count = 0;
    } else {
      ++mic_.at_floor_count;
    }
  }
}

// The level moves the other way by about as much as the boost changes, 25 steps for each 3 dB.
void CorvynAgc::AdjustBoost(MicSetting& next) {
  const int boost = mic_.current.boost;
  const int step = applied_.boostLevelStep;
  const int compensation = step * 25 / 3;
  const auto change_to = [&](MicSetting setting, const char* direction) {
    next = setting;
    mic_.StartFastDecisions();
    APM_LOG(
        ":corvyn agc boost gain had been adjusted more %s, outMicBoostLevel = %d, "
        "outMicLevel = %d, boostAdjustCounter = %d\n",
        direction, next.boost, next.level, ++mic_.boostAdjustCounter);
  };

  if (mic_.at_floor_count >= kDecisionsForBoost && boost - step >= applied_.minBoostLevel &&
      (tracking_.maxGainTrend > kTrendForLessBoost || mic_.boost_lower_requested)) {
    mic_.at_floor_count = 0;
    mic_.boost_lower_requested = false;
    change_to({std::min(kFloorMicLevel + compensation, mic_.maxMicLevel), boost - step}, "lower");
  }
  if (mic_.at_maximum_count >= kDecisionsForBoost && boost + step <= applied_.maxBoostLevel &&
      tracking_.maxGainTrend < kTrendForMoreBoost) {
    mic_.at_maximum_count = 0;
    change_to({std::max(mic_.maxMicLevel - compensation, kFloorMicLevel), boost + step}, "higher");
  }
}

// What an earlier run learned holds only for the boost that it was learned with.
void CorvynAgc::ChooseStartingPoint(MicSetting& next) {
  const int step = applied_.boostLevelStep;
  const bool has_boost = applied_.boostIsAvailable == 1 && step > 0;
  const bool same_boost = mic_.current.boost == saved_.historyBoostLevel;
  if (same_boost || (!has_boost && mic_.current.boost == 0)) {
    next.level = saved_.historyMicLevel >= 1 ? saved_.historyMicLevel : mic_.current.level;
    applied_.compressionGaindB = saved_.historyDigitalGain >= 1
                                     ? saved_.historyDigitalGain
                                     : static_cast<int16_t>(settings_.compressionGaindB);
    APM_LOG(
        ":boost is %s, history mic level: %d, histoy boost level: %d, histoy digital gain: %d\n",
        has_boost ? "availabled" : "disabled", saved_.historyMicLevel, saved_.historyBoostLevel,
        saved_.historyDigitalGain);
  } else if (has_boost) {
    const int steps = std::max(1, static_cast<int>(applied_.maxBoostLevel * 0.67 / step));
    next.boost = std::min<int>(steps * step, applied_.maxBoostLevel);
    applied_.compressionGaindB = static_cast<int16_t>(settings_.compressionGaindB);
    mic_.boostAdjustCounter = 1;
    APM_LOG(
        ":windows boost level was inited:inMicBoostLevel = %d, outMicBoostLevel = %d, "
        "boostLevelStep = %d, maxBoostLevel = %d\n",
        mic_.current.boost, next.boost, step, applied_.maxBoostLevel);
  }
}

bool CorvynAgc::Calibrate(MicSetting& next) {
  ChooseStartingPoint(next);

  const int level = std::clamp(next.level, kMinStartLevel, kMaxStartLevel);
  APM_LOG(":do calibration for miclevel, the history miclevel is %d, changed to %d\n", next.level,
          level);
  next.level = level;

  const int gain = std::clamp<int>(applied_.compressionGaindB, kMinStartGainDb, kMaxStartGainDb);
  APM_LOG(":do calibration for digitalgain, the history digitalgain is %ddB, changed to %ddB\n",
          applied_.compressionGaindB, gain);
  mic_.calibrated = SetCompressionGain(gain);
  return mic_.calibrated;
}

void CorvynAgc::LearnForNextRun(const MicSetting& next) {
  if (mic_.decisionCounter < kDecisionsBeforeLearning) return;
  if (mic_.decisionCounter == kDecisionsBeforeLearning) {
    applied_.historyMicLevel = static_cast<int16_t>(next.level);
    applied_.historyDigitalGain = static_cast<int16_t>(settings_.compressionGaindB);
  }
  applied_.historyBoostLevel = static_cast<int16_t>(next.boost);
  applied_.historyMicLevel = Blend(applied_.historyMicLevel, next.level);
  applied_.historyDigitalGain = Blend(applied_.historyDigitalGain, settings_.compressionGaindB);
}

}  // namespace corvyn_apm
